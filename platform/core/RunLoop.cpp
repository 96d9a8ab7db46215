#include "platform/core/RunLoop.h"

#include "platform/core/Duration.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cmath>
#include <mutex>

namespace platform {

struct RunLoopPoster::Link {
    std::mutex mutex;
    RunLoop* loop = nullptr;  // null once the loop has begun to go
};

RunLoopPoster::RunLoopPoster(RunLoop* loop) : link_(std::make_shared<Link>()) { link_->loop = loop; }

bool RunLoopPoster::post(RunLoop::Block block) {
    {
        // Held across the post, so the loop cannot go while it takes the block.
        std::lock_guard<std::mutex> lock(link_->mutex);
        if (link_->loop) {
            link_->loop->post(std::move(block));
            return true;
        }
    }
    return false;  // `block` is destroyed here, outside the lock
}

RunLoop::RunLoop() : poster_(new RunLoopPoster(this)) {}

void RunLoop::retirePoster() {
    std::lock_guard<std::mutex> lock(poster_->link_->mutex);
    poster_->link_->loop = nullptr;
}

void assertMainThread(const RunLoop& loop) {
    assert(loop.isMainThread() && "must be called on the main thread");
    (void)loop;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// Qt takes whole milliseconds in an int; longer waits are re-armed in steps.
constexpr Seconds kMaxStep{86400};

int toMilliseconds(double seconds, bool roundUp) {
    if (!(seconds > 0)) return 0;
    double ms = Milliseconds(std::min(Seconds(seconds), kMaxStep)).count();
    return static_cast<int>(roundUp ? std::ceil(ms) : std::round(ms));
}

// One timer. Its QTimer lives on the main thread and is only touched there;
// `cancelled` may be set from any thread. The QTimer's slot holds this state,
// so a timer keeps firing when the caller drops its handle (as a run loop
// retains its timers).
class QtTimer final : public Timer, public std::enable_shared_from_this<QtTimer> {
public:
    QtTimer(QObject* context, bool repeating, double seconds, double tolerance, RunLoop::Block block)
        : context_(context),
          repeating_(repeating),
          interval_(seconds),
          tolerance_(tolerance),
          deadline_(SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                             std::chrono::duration<double>(std::min(seconds, 1e9)))),
          block_(std::make_shared<RunLoop::Block>(std::move(block))) {}

    void cancel() override {
        if (cancelled_.exchange(true)) return;
        if (QThread::currentThread() == context_->thread()) {
            release();
        } else {
            auto self = shared_from_this();
            QMetaObject::invokeMethod(context_, [self] { self->release(); }, Qt::QueuedConnection);
        }
    }

    bool isValid() const override { return !cancelled_ && !fired_; }

    // Main thread: creates and starts the QTimer unless cancelled meanwhile.
    void arm() {
        if (cancelled_) return;
        timer_ = new QTimer(context_);
        auto self = shared_from_this();
        QObject::connect(timer_, &QTimer::timeout, timer_, [self] { self->onTimeout(); });
        if (repeating_) {
            // Coarse timers may fire a little early or late; only when the
            // caller allows a real tolerance.
            timer_->setTimerType(tolerance_ >= interval_ * 0.05 ? Qt::CoarseTimer : Qt::PreciseTimer);
            timer_->setSingleShot(false);
            timer_->start(toMilliseconds(interval_, false));
        } else {
            timer_->setTimerType(Qt::PreciseTimer);
            timer_->setSingleShot(true);
            startForRemaining();
        }
    }

private:
    double remaining() const {
        return std::chrono::duration<double>(deadline_ - SteadyClock::now()).count();
    }

    void startForRemaining() { timer_->start(toMilliseconds(remaining(), true)); }

    void onTimeout() {
        if (cancelled_) {
            release();
            return;
        }
        if (!repeating_) {
            // Long delays are waited in steps; Qt's millisecond rounding can
            // also wake a hair early.
            if (remaining() > 0.001) {
                startForRemaining();
                return;
            }
            fired_ = true;
            auto block = std::move(block_);
            release();
            if (block && *block) (*block)();
            return;
        }
        auto block = block_;  // the block may cancel its own timer
        if (block && *block) (*block)();
    }

    // Main thread: stops and frees the QTimer (later, as this may run inside
    // its own timeout signal) and the block.
    void release() {
        if (timer_) {
            timer_->stop();
            timer_->disconnect();
            timer_->deleteLater();
            timer_ = nullptr;
        }
        block_.reset();
    }

    QObject* context_;
    const bool repeating_;
    const double interval_;
    const double tolerance_;
    const SteadyClock::time_point deadline_;
    std::shared_ptr<RunLoop::Block> block_;  // main thread only after construction
    QTimer* timer_ = nullptr;                // main thread only
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> fired_{false};
};

// One descriptor watch: a socket notifier on the main thread, freed once it
// has fired or been cancelled.
class QtReadableWatch final : public Timer, public std::enable_shared_from_this<QtReadableWatch> {
public:
    explicit QtReadableWatch(RunLoop::Block block) : block_(std::move(block)) {}
    ~QtReadableWatch() override { delete notifier_; }

    void arm(QObject* context, int fd) {
        notifier_ = new QSocketNotifier(static_cast<qintptr>(fd), QSocketNotifier::Read);
        notifier_->moveToThread(context->thread());
        std::weak_ptr<QtReadableWatch> weak = weak_from_this();
        QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [weak] {
            if (auto self = weak.lock()) self->fire();
        });
        // Held by its own connection until it fires or is cancelled.
        self_ = shared_from_this();
    }

    void cancel() override {
        if (done_.exchange(true)) return;
        release();
    }
    bool isValid() const override { return !done_; }

private:
    void fire() {
        if (done_.exchange(true)) return;
        auto block = std::move(block_);
        auto keep = self_;  // this object lives through the block
        release();
        if (block) block();
    }
    void release() {
        if (notifier_) {
            notifier_->setEnabled(false);
            notifier_->disconnect();
            notifier_->deleteLater();
            notifier_ = nullptr;
        }
        block_ = nullptr;
        self_.reset();
    }

    RunLoop::Block block_;
    QSocketNotifier* notifier_ = nullptr;
    std::shared_ptr<QtReadableWatch> self_;
    std::atomic<bool> done_{false};
};

class QtRunLoop final : public RunLoop {
public:
    QtRunLoop() {
        auto* app = QCoreApplication::instance();
        assert(app && "a QCoreApplication must exist before the main run loop");
        context_ = new QObject;
        if (app && context_->thread() != app->thread()) context_->moveToThread(app->thread());
    }

    ~QtRunLoop() override {
        retirePoster();
        // Deletes every QTimer (children of the context) and with them the
        // blocks they hold.
        if (QThread::currentThread() == context_->thread()) {
            delete context_;
        } else {
            context_->deleteLater();
        }
    }

    void post(Block block) override {
        QMetaObject::invokeMethod(
            context_, [block = std::move(block)] { if (block) block(); }, Qt::QueuedConnection);
    }

    std::shared_ptr<Timer> scheduleOnce(Seconds delay, Block block, Seconds tolerance) override {
        return schedule(false, clampedDelay(delay).count(), std::move(block), tolerance.count());
    }

    std::shared_ptr<Timer> scheduleRepeating(Seconds interval, Block block, Seconds tolerance) override {
        return schedule(true, clampedInterval(interval).count(), std::move(block), tolerance.count());
    }

    std::shared_ptr<Timer> watchReadableOnce(int fd, Block block) override {
        assertMainThread(*this);
        auto watch = std::make_shared<QtReadableWatch>(std::move(block));
        watch->arm(context_, fd);
        return watch;
    }

    bool isMainThread() const override { return QThread::currentThread() == context_->thread(); }

    void runFor(Seconds length) override {
        assertMainThread(*this);
        const double seconds = length.count();
        if (!(seconds > 0)) {
            QCoreApplication::processEvents();
            return;
        }
        QEventLoop nested;
        QTimer limit;
        limit.setSingleShot(true);
        limit.setTimerType(Qt::PreciseTimer);
        QObject::connect(&limit, &QTimer::timeout, &nested, &QEventLoop::quit);
        limit.start(toMilliseconds(seconds, true));
        nested.exec();  // also ends early when stop() exits every loop
    }

    int run() override {
        assertMainThread(*this);
        return QCoreApplication::exec();
    }

    void stop(int exitCode) override {
        // exit() only ends a loop that runs; a stop requested before run(), or
        // from another thread, is delivered as a posted call inside exec().
        if (isMainThread() && QThread::currentThread()->loopLevel() > 0) {
            QCoreApplication::exit(exitCode);
        } else {
            QMetaObject::invokeMethod(
                context_, [exitCode] { QCoreApplication::exit(exitCode); }, Qt::QueuedConnection);
        }
    }

private:
    std::shared_ptr<Timer> schedule(bool repeating, double seconds, Block block, double tolerance) {
        auto timer = std::make_shared<QtTimer>(context_, repeating, seconds, tolerance, std::move(block));
        if (isMainThread()) {
            timer->arm();
        } else {
            // The QTimer is made on the main thread; posting also wakes the loop.
            QMetaObject::invokeMethod(context_, [timer] { timer->arm(); }, Qt::QueuedConnection);
        }
        return timer;
    }

    QObject* context_ = nullptr;
};

}  // namespace

std::unique_ptr<RunLoop> makeQtRunLoop() { return std::make_unique<QtRunLoop>(); }

}  // namespace platform
