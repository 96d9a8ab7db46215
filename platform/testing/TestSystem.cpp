/*
 * Runs queued work and timers on one thread against a clock that moves only when told. Queues post
 * labelled blocks to the manual loop, timers wait in a map ordered by due time, and runUntilIdle
 * takes posted blocks, readable descriptors and due timers in that order; advance steps the clock
 * from timer to timer. Queues reach the loop through a shared link that the loop's destructor
 * clears, so they may outlive it. Locks are taken link first, then loop, and blocks run with
 * neither held. TestSystem adds a private folder tree and makes itself the current system.
 */
#include "platform/testing/TestSystem.h"

#include <poll.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/core/Dispatch.h"
#include "platform/core/Files.h"

namespace platform::testing {

// ---------------------------------------------------------------- VirtualClock

HostTime VirtualClock::hostReading() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return host_;
}

// Host time plus all time slept, so sleep() moves this reading while hostReading() stands still.
Uptime VirtualClock::uptimeReading() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return Uptime(host_.time_since_epoch() + slept_);
}

double VirtualClock::now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The wall clock is kept as an offset from host time, so step() and set() carry it along
    // without touching it.
    return (host_.time_since_epoch() + wallOffset_).count();
}

void VirtualClock::set(HostTime time) {
    std::lock_guard<std::mutex> lock(mutex_);
    host_ = time;
}

void VirtualClock::step(Seconds length) {
    std::lock_guard<std::mutex> lock(mutex_);
    host_ += length;
}

void VirtualClock::sleep(Seconds length) {
    std::lock_guard<std::mutex> lock(mutex_);
    slept_ += length;
    // The wall clock goes on during sleep but host time does not, so the offset takes up the
    // difference. After sleep(10) wall time and uptime are 10 seconds on, and timers, which are
    // due by host time, are no nearer.
    wallOffset_ += length;
}

void VirtualClock::setWallClock(WallTime time) {
    std::lock_guard<std::mutex> lock(mutex_);
    // With host time at 100 and a wall time of 1000 the offset becomes 900, so now() gives 1000,
    // and 1005 after a step of 5. Timers do not notice the change.
    wallOffset_ = time.time_since_epoch() - host_.time_since_epoch();
}

// --------------------------------------------------------------- ManualRunLoop

struct ManualRunLoop::TimerEntry {
    std::mutex mutex;  // guards block
    // Shared, so that a repeating timer's block stays alive while it runs even if it cancels its
    // own timer.
    std::shared_ptr<Block> block;
    Seconds interval{};  // zero: fires once
    std::string label;
    // Atomic because handles read and set these flags without the loop's mutex.
    std::atomic<bool> cancelled{false};
    std::atomic<bool> fired{false};
};

// The handle a caller gets for a timer. The loop's map holds the entry too, so the timer does not
// depend on the handle being kept.
class ManualRunLoop::TimerImpl final : public Timer {
public:
    explicit TimerImpl(std::shared_ptr<TimerEntry> entry) : entry_(std::move(entry)) {}
    // The entry stays in the heap until the loop next looks at it; it never
    // fires, and its block (with what it captured) is released now.
    void cancel() override {
        entry_->cancelled = true;
        std::shared_ptr<Block> released;
        // Declared after released, so the mutex is let go before the block is destroyed; a
        // capture's destructor may then cancel this same timer without a deadlock.
        std::lock_guard<std::mutex> lock(entry_->mutex);
        released.swap(entry_->block);
    }
    bool isValid() const override { return !entry_->cancelled && !entry_->fired; }

private:
    std::shared_ptr<TimerEntry> entry_;
};

namespace {
// A loop that never gets idle is a fault in the test or the code under test.
constexpr std::size_t kRunawayLimit = 10'000'000;
}  // namespace

// The constructing thread becomes the loop's main thread. Its wait pump is set to pumpQueueWork,
// and the one it replaces is kept for the destructor to put back.
ManualRunLoop::ManualRunLoop(VirtualClock& clock) : clock_(clock), thread_(std::this_thread::get_id()) {
    link_->loop = this;
    previousPump_ = setThreadWaitPump(
        [](void* loop) { return static_cast<ManualRunLoop*>(loop)->pumpQueueWork(); }, this);
}

ManualRunLoop::~ManualRunLoop() {
    retirePoster();
    {
        std::lock_guard<std::mutex> lock(link_->mutex);
        // From here on queues find no loop and drop their work. Taking the link's mutex also waits
        // for a queue that is posting at this moment.
        link_->loop = nullptr;
    }
    // The pump belongs to a thread, so it is put back only when the destructor runs on the one
    // that set it.
    if (isMainThread()) setThreadWaitPump(previousPump_.first, previousPump_.second);
    // Blocks are destroyed outside the lock: their captures may post again.
    std::deque<std::pair<std::string, Block>> posted;
    decltype(timers_) timers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        posted.swap(posted_);
        timers.swap(timers_);
    }
}

void ManualRunLoop::post(Block block) { postLabelled(std::string(), std::move(block)); }

void ManualRunLoop::postLabelled(const std::string& label, Block block) {
    if (!block) return;
    // Notified under the lock: the loop may finish its test and go away as
    // soon as this block is seen.
    std::lock_guard<std::mutex> lock(mutex_);
    posted_.emplace_back(label, std::move(block));
    arrived_.notify_all();
}

std::shared_ptr<Timer> ManualRunLoop::addTimer(const std::string& label, Seconds delay, Seconds interval,
                                               Block block) {
    auto entry = std::make_shared<TimerEntry>();
    entry->block = std::make_shared<Block>(std::move(block));
    entry->interval = interval;
    entry->label = label;
    // Due times are fixed in host time when the timer is made. The sequence number in the key lets
    // timers due at the same moment fire in the order they were added.
    const HostTime due = clock_.hostReading() + delay;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        timers_.emplace(std::make_pair(due, sequence_++), entry);
        arrived_.notify_all();
    }
    return std::make_shared<TimerImpl>(std::move(entry));
}

std::shared_ptr<Timer> ManualRunLoop::scheduleOnce(Seconds delay, Block block, Seconds) {
    return addTimer(std::string(), clampedDelay(delay), Seconds::zero(), std::move(block));
}

std::shared_ptr<Timer> ManualRunLoop::scheduleRepeating(Seconds interval, Block block, Seconds) {
    const Seconds every = clampedInterval(interval);
    return addTimer(std::string(), every, every, std::move(block));
}

std::shared_ptr<Timer> ManualRunLoop::scheduleLabelled(const std::string& label, Seconds delay, Block block,
                                                       Seconds interval) {
    return addTimer(label, clampedDelay(delay), interval > Seconds::zero() ? clampedInterval(interval) : Seconds::zero(),
                    std::move(block));
}

// Gives a queue's sync its order on the loop's own thread. With A and C waiting for this label and
// B for another, a sync of D runs A, C, D and leaves B posted. The waiting blocks are taken out
// under the lock but run after it, since they may post.
void ManualRunLoop::runLabelledNow(const std::string& label, Block block) {
    assert(isMainThread());
    std::vector<Block> waiting;
    // Called from the queue's own block, the block runs alone, as it would
    // on a real serial queue; the waiting blocks come after the current one.
    if (!isActive(label)) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = posted_.begin(); it != posted_.end();) {
            if (it->first == label) {
                waiting.push_back(std::move(it->second));
                it = posted_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& earlier : waiting) runUnderLabel(label, earlier);
    if (block) runUnderLabel(label, block);
}

// Looks through all nested labels, not just the innermost: when a block of queue a syncs onto
// queue b, both are active while only b is current.
bool ManualRunLoop::isActive(const std::string& label) const {
    return std::find(activeLabels_.begin(), activeLabels_.end(), label) != activeLabels_.end();
}

void ManualRunLoop::runUnderLabel(const std::string& label, const Block& block) {
    std::string saved = std::exchange(currentLabel_, label);
    if (!label.empty()) activeLabels_.push_back(label);
    block();
    if (!label.empty()) activeLabels_.pop_back();
    currentLabel_ = std::move(saved);
}

// Does one piece of work while the main thread waits. Unlabelled main-loop work and queues already
// in the middle of a block are passed over, which keeps each queue serial. Timers count only up to
// the present reading, so waiting does not move virtual time.
bool ManualRunLoop::pumpQueueWork() {
    return runOnePosted(true) || fireOneDueTimer(clock_.hostReading(), true);
}

// A one-time watch on a descriptor, serving both as the loop's entry and as the caller's handle.
// done is set by firing or cancelling, whichever comes first.
struct ManualRunLoop::WatchEntry final : Timer {
    WatchEntry(int fd, Block block) : fd(fd), block(std::move(block)) {}
    void cancel() override {
        done = true;
        Block released;
        std::lock_guard<std::mutex> lock(mutex);
        released.swap(block);
    }
    bool isValid() const override { return !done; }
    const int fd;
    std::mutex mutex;  // guards block
    Block block;
    std::atomic<bool> done{false};
};

std::shared_ptr<Timer> ManualRunLoop::watchReadableOnce(int fd, Block block) {
    auto watch = std::make_shared<WatchEntry>(fd, std::move(block));
    std::lock_guard<std::mutex> lock(mutex_);
    // This does not wake waitFor, which notices a new watch on its next round, after its short
    // slice at the latest.
    watches_.push_back(watch);
    return watch;
}

bool ManualRunLoop::fireOneReadyWatch() {
    std::shared_ptr<WatchEntry> ready;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase_if(watches_, [](const auto& w) { return w->done.load(); });
        for (auto it = watches_.begin(); it != watches_.end(); ++it) {
            pollfd entry{(*it)->fd, POLLIN, 0};
            // A zero timeout makes this a look and not a wait. An error or hang-up on the
            // descriptor counts as ready too, as poll reports those unasked.
            if (::poll(&entry, 1, 0) == 1) {
                ready = *it;
                watches_.erase(it);
                break;
            }
        }
    }
    // The exchange claims the watch, so a cancel that came between the unlock and here still wins
    // and the block does not run.
    if (!ready || ready->done.exchange(true)) return false;
    Block block;
    {
        std::lock_guard<std::mutex> lock(ready->mutex);
        block.swap(ready->block);
    }
    if (block) block();
    return true;
}

bool ManualRunLoop::isMainThread() const { return std::this_thread::get_id() == thread_; }

// Returns as soon as the loop is idle instead of waiting for stop(), which only notes the exit
// code and the request.
int ManualRunLoop::run() {
    runUntilIdle();
    return exitCode_;
}

void ManualRunLoop::stop(int exitCode) {
    exitCode_ = exitCode;
    stopRequested_ = true;
}

// The caller holds the loop's mutex and passes a vector that outlives the lock, so that entries,
// and whatever they still hold, are destroyed after it is released.
void ManualRunLoop::purgeCancelledLocked(std::vector<std::shared_ptr<TimerEntry>>& released) {
    for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->second->cancelled) {
            released.push_back(std::move(it->second));
            it = timers_.erase(it);
        } else {
            ++it;
        }
    }
}

bool ManualRunLoop::eligible(const std::string& label, bool queueWorkOnly) const {
    return !queueWorkOnly || (!label.empty() && !isActive(label));
}

bool ManualRunLoop::runOnePosted(bool queueWorkOnly) {
    std::pair<std::string, Block> item;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = posted_.begin();
        while (it != posted_.end() && !eligible(it->first, queueWorkOnly)) ++it;
        if (it == posted_.end()) return false;
        item = std::move(*it);
        posted_.erase(it);
    }
    runUnderLabel(item.first, item.second);
    return true;
}

// Fires the earliest timer due by the given time that may run now; false when there is none. The
// map is sorted by due time, so the search ends at the first key beyond the limit.
bool ManualRunLoop::fireOneDueTimer(HostTime until, bool queueWorkOnly) {
    std::shared_ptr<TimerEntry> entry;
    std::vector<std::shared_ptr<TimerEntry>> released;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        purgeCancelledLocked(released);
        auto first = timers_.begin();
        while (first != timers_.end() && first->first.first <= until && !eligible(first->second->label, queueWorkOnly))
            ++first;
        if (first == timers_.end() || first->first.first > until) return false;
        const HostTime due = first->first.first;
        entry = first->second;
        timers_.erase(first);
        // Moves the clock forward to the timer's moment, so its block reads the time it was due; a
        // late timer leaves the clock alone.
        if (due > clock_.hostReading()) clock_.set(due);
        if (entry->interval > Seconds::zero()) {
            // Like a run-loop timer, one that missed several fire dates fires
            // once and then keeps to its schedule.
            const HostTime now = clock_.hostReading();
            HostTime next = due + entry->interval;
            // Due at 10 with an interval of 2 and the clock at 15, floor(5 / 2) + 1 is 3, so the
            // next date is 16: still on the old schedule and past the present.
            if (next <= now) next = due + entry->interval * (std::floor((now - due) / entry->interval) + 1);
            // Put back before the block runs, so that the block can cancel its own timer and
            // nextTimerTime() already sees the next date.
            timers_.emplace(std::make_pair(next, sequence_++), entry);
        } else {
            entry->fired = true;
        }
    }
    released.clear();
    std::shared_ptr<Block> block;
    {
        std::lock_guard<std::mutex> lock(entry->mutex);
        // A one-time block is moved out, so its captures go when this call ends. A cancel from
        // another thread may have emptied it already, which the check below allows for.
        block = entry->interval > Seconds::zero() ? entry->block : std::move(entry->block);
    }
    if (block && *block) runUnderLabel(entry->label, *block);
    return true;
}

// Works off everything that is due without moving the clock. Posted blocks are looked for again
// after each piece of work, so what a timer's block posts runs before the next timer.
std::size_t ManualRunLoop::runUntilIdle() {
    std::size_t count = 0;
    while (runOnePosted(false) || fireOneReadyWatch() || fireOneDueTimer(clock_.hostReading(), false)) {
        if (++count == kRunawayLimit) {
            std::fprintf(stderr, "ManualRunLoop: work keeps arriving; %zu blocks without getting idle\n", count);
            std::abort();
        }
    }
    std::vector<std::shared_ptr<TimerEntry>> released;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        purgeCancelledLocked(released);
    }
    return count;
}

// With timers at 1 and 3 and the clock at 0, advance(2) fires the first at 1, works off what it
// posted, then sets the clock to 2. Timers that blocks add on the way fire too if they fall within
// the span. A negative length counts as zero.
void ManualRunLoop::advance(Seconds length) {
    const HostTime target = clock_.hostReading() + (length > Seconds::zero() ? length : Seconds::zero());
    runUntilIdle();
    while (fireOneDueTimer(target, false)) runUntilIdle();
    if (clock_.hostReading() < target) clock_.set(target);
    runUntilIdle();
}

bool ManualRunLoop::hasDueTimerLocked() const {
    const HostTime now = clock_.hostReading();
    for (const auto& [key, entry] : timers_) {
        if (key.first > now) return false;
        if (!entry->cancelled) return true;
    }
    return false;
}

bool ManualRunLoop::waitFor(const std::function<bool()>& done, Seconds realTimeout) {
    using Steady = std::chrono::steady_clock;
    // The cap of a million seconds keeps the conversion to the clock's integer ticks from
    // overflowing. A zero time-out still runs the loop and asks done once.
    const auto deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                              std::min(std::max(realTimeout, Seconds::zero()), Seconds(1e6)));
    while (true) {
        runUntilIdle();
        if (done()) return true;
        auto now = Steady::now();
        if (now >= deadline) return false;
        // Woken by work from other threads; the slice also notices a condition
        // that another thread makes true without posting.
        auto slice = std::min(deadline, now + std::chrono::milliseconds(5));
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition is tested under the lock before sleeping, so a block posted since
        // runUntilIdle returned is not missed. Virtual time stays where it is throughout.
        arrived_.wait_until(lock, slice, [this] { return !posted_.empty() || hasDueTimerLocked(); });
    }
}

std::size_t ManualRunLoop::pendingTimers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t count = 0;
    for (const auto& [key, entry] : timers_) {
        // Cancelled entries stay in the map until the loop purges them, so they are left out of
        // the count here.
        if (!entry->cancelled) ++count;
    }
    return count;
}

std::optional<HostTime> ManualRunLoop::nextTimerTime() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, entry] : timers_) {
        if (!entry->cancelled) return key.first;
    }
    return std::nullopt;
}

// ------------------------------------------------------------------ TestQueue

namespace {

// Handed out when the loop is gone, so that callers of scheduleTimer still get a handle they can
// use.
class DeadTimer final : public Timer {
public:
    void cancel() override {}
    bool isValid() const override { return false; }
};

// A queue whose blocks run on the manual loop, in order with everything else,
// under the queue's label. Work sent once the loop has begun to go is dropped
// (and destroyed on the sending thread).
class TestQueue final : public DispatchQueue {
public:
    TestQueue(ManualRunLoop& loop, std::string label) : link_(loop.link()), label_(std::move(label)) {}

    const std::string& label() const override { return label_; }

    void async(Block block) override {
        // Held across the post, so the loop cannot be destroyed between the test and the call.
        std::lock_guard<std::mutex> lock(link_->mutex);
        if (link_->loop) link_->loop->postLabelled(label_, std::move(block));
    }

    void asyncAfter(Seconds delay, Block block) override {
        std::lock_guard<std::mutex> lock(link_->mutex);
        if (link_->loop) link_->loop->scheduleLabelled(label_, delay, std::move(block));
    }

    // On the loop's thread the block runs at once, after this queue's waiting
    // blocks; from another thread it waits until the loop runs it.
    void sync(Block block) override {
        if (!block) return;
        DispatchSemaphore done;
        {
            std::unique_lock<std::mutex> lock(link_->mutex);
            ManualRunLoop* loop = link_->loop;
            if (!loop) return;
            if (loop->isMainThread()) {
                // The block may use this or another queue, which takes the link's mutex again;
                // holding it here would deadlock.
                lock.unlock();  // the loop's own thread: it cannot go meanwhile
                loop->runLabelledNow(label_, std::move(block));
                return;
            }
            // Capturing by reference is possible because sync does not return before the block has
            // signalled.
            loop->postLabelled(label_, [&] {
                block();
                done.signal();
            });
        }
        done.wait(kWaitForever);
    }

    std::shared_ptr<Timer> scheduleTimer(Seconds delay, Seconds interval, Block block, Seconds) override {
        std::lock_guard<std::mutex> lock(link_->mutex);
        if (!link_->loop) return std::make_shared<DeadTimer>();
        return link_->loop->scheduleLabelled(label_, delay, std::move(block), interval);
    }

    bool isCurrent() const override {
        std::lock_guard<std::mutex> lock(link_->mutex);
        // Compares with the innermost label only, so a queue whose block is syncing onto another
        // is not current meanwhile.
        return link_->loop && link_->loop->isMainThread() && link_->loop->currentLabel() == label_;
    }

private:
    std::shared_ptr<ManualRunLoop::Link> link_;
    std::string label_;
};

namespace files = platform::files;

std::string makeRoot() {
    std::error_code error;
    std::string base = std::filesystem::temp_directory_path(error).string();
    // Unix socket paths are short; keep the root near the top.
    if (error || base.empty() || base.size() > 40) base = "/tmp";
    auto root = files::createUniquePrivateFolder(files::join(base, "vistrel-test"));
    if (!root) {
        std::fprintf(stderr, "TestSystem: %s\n", root.error().message.c_str());
        std::abort();
    }
    return *root;
}

void makeFolder(const std::string& path) {
    if (auto made = files::ensurePrivateFolder(path); !made) {
        std::fprintf(stderr, "TestSystem: %s\n", made.error().message.c_str());
        std::abort();
    }
}

}  // namespace

// ------------------------------------------------------------------ TestSystem

TestSystem::TestSystem() {
    auto clock = std::make_unique<VirtualClock>();
    // The plain pointers are taken before ownership moves on. The loop keeps a reference to this
    // clock, so both must be the same object.
    virtualClock_ = clock.get();
    clock_ = clock.get();
    ownedClock_ = std::move(clock);
    mainRunLoop_ = std::make_unique<ManualRunLoop>(*virtualClock_);

    root_ = makeRoot();
    paths_.home = root_ + "/home";
    paths_.preferences = paths_.home + "/.config/vistrel/Preferences";
    paths_.temporary = root_ + "/tmp/";
    paths_.runtime = root_ + "/run";
    makeFolder(paths_.home);
    makeFolder(paths_.preferences);
    makeFolder(paths_.temporary);
    makeFolder(paths_.runtime);

    // Remembered so that test systems can nest: the destructor hands the place back to the outer
    // one.
    previous_ = hasCurrent() ? &current() : nullptr;
    setCurrent(this);
}

// Keeps the virtual clock and the manual main loop, but its queues come from makeThreadQueue and
// makeConcurrentQueue, so their work does not wait for the loop to be run.
ThreadedTestSystem::ThreadedTestSystem() {
    auto clock = std::make_unique<VirtualClock>();
    mainRunLoop_ = std::make_unique<ManualRunLoop>(*clock);
    clock_ = clock.get();
    ownedClock_ = std::move(clock);
    setCurrent(this);
}

ThreadedTestSystem::~ThreadedTestSystem() { releaseServices(); }

std::shared_ptr<DispatchQueue> ThreadedTestSystem::makeQueue(const std::string& label) { return makeThreadQueue(label); }

std::shared_ptr<DispatchQueue> ThreadedTestSystem::makeGlobalQueue(const std::string& label) { return makeConcurrentQueue(label); }

TestSystem::~TestSystem() {
    releaseServices();
    // Left alone if another system has become current since. The services are released before
    // this, while the system still has its place and its folders.
    if (hasCurrent() && &current() == this) setCurrent(previous_);
    std::error_code error;
    std::filesystem::remove_all(root_, error);
}

// Queues are told apart by label alone: two made with the same label share their waiting blocks in
// sync and are current together.
std::shared_ptr<DispatchQueue> TestSystem::makeQueue(const std::string& label) {
    return std::make_shared<TestQueue>(loop(), label);
}

}  // namespace platform::testing
