/*
 * Runs the timed verification: startIfRequested() reads the switches, fills the State and
 * schedules a repeating timer whose callback is tickOnce(). Each tick picks a display, draws the
 * card there, may request the next width, and on every fourth tick appends a status row and
 * rewrites the report. The timer holds the run weakly, so the run lives just as long as someone
 * keeps the returned pointer. Once the time is up, finishRun() drops timer and window, while the
 * collected rows stay readable.
 */
#include "Vistrel/capture/CaptureVerificationRun.h"

#include <algorithm>

#include "Vistrel/foundation/AppLog.h"
#include "platform/core/Clock.h"
#include "platform/core/Files.h"
#include "platform/core/Json.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/windows/WindowServer.h"

namespace vistrel {
namespace {

constexpr platform::Seconds kTick{0.5};
constexpr double kActive = 150;

}  // namespace

struct CaptureVerificationRun::State {
    std::string reportPath;
    CaptureVerificationCard card;
    int ticks = 0;
    bool resizeSequence = false;
    // Index into kResizeWidths of the next width to request; the sequence is over when it reaches
    // the array's size.
    std::size_t nextStep = 0;
    std::optional<std::string> requestedKey;
    std::function<std::vector<DisplayInfo>()> displays;
    std::function<platform::json::Json()> status;
    Resizer resizer;
    std::vector<platform::json::Json> rows;
};

// An argument equal to the prefix gives an empty string, which differs from none: the switch was
// present but without a value. An argument shorter than the prefix is no problem, as substr clamps
// its length.
std::optional<std::string> switchValue(const std::vector<std::string>& arguments, std::string_view prefix) {
    for (const auto& argument : arguments)
        if (std::string_view(argument).substr(0, prefix.size()) == prefix) return argument.substr(prefix.size());
    return std::nullopt;
}

bool hasSwitch(const std::vector<std::string>& arguments, std::string_view whole) {
    return std::find(arguments.begin(), arguments.end(), whole) != arguments.end();
}

CaptureVerificationRun::CaptureVerificationRun(platform::System& system, std::string reportPath)
    : system_(system), state_(std::make_unique<State>()) {
    state_->reportPath = std::move(reportPath);
}

// Covers a run dropped before its time is up; after finishRun() both pointers are null and nothing
// is left to do.
CaptureVerificationRun::~CaptureVerificationRun() {
    if (timer) timer->cancel();
    if (window) window->close();
}

std::vector<platform::json::Json>& CaptureVerificationRun::rows() { return state_->rows; }

std::shared_ptr<CaptureVerificationRun> CaptureVerificationRun::startIfRequested(
    platform::System& system, const std::vector<std::string>& arguments, std::function<std::vector<DisplayInfo>()> displays,
    std::function<platform::json::Json()> status, Resizer resizer) {
    const double began = system.clock().hostTime();
    auto path = switchValue(arguments, kVerifyLiveCaptureSwitch);
    if (!path) return nullptr;
    auto run = std::make_shared<CaptureVerificationRun>(system, *path);
    run->began = began;
    State& state = *run->state_;
    state.resizeSequence = hasSwitch(arguments, kVerifyResizeSequenceSwitch);
    state.requestedKey = switchValue(arguments, kVerifyDisplaySwitch);
    state.displays = std::move(displays);
    state.status = std::move(status);
    state.resizer = std::move(resizer);
    std::weak_ptr<CaptureVerificationRun> weak = run;
    // The callback has to be able to cancel its own timer, which doesn't exist until
    // scheduleRepeating() returns, so the holder is filled afterwards. Both references are weak: a
    // strong one to the run would form a cycle through `timer` and keep the run alive.
    auto holder = std::make_shared<std::weak_ptr<platform::Timer>>();
    run->timer = system.mainRunLoop().scheduleRepeating(kTick, [weak, holder] {
        if (auto self = weak.lock()) self->tickOnce();
        else if (auto timer = holder->lock()) timer->cancel();
    });
    *holder = run->timer;
    return run;
}

// Works on a copy, so the caller's status is untouched. Anything but an object becomes an empty
// object, because erase and find by key need one.
platform::json::Json CaptureVerificationRun::stripped(const platform::json::Json& status) {
    platform::json::Json capture = status.is_object() ? status : platform::json::Json::object();
    capture.erase("sessionsByDisplay");
    auto session = capture.find("session");
    if (session != capture.end() && session->is_object()) {
        auto performance = session->find("recentPerformance");
        if (performance != session->end() && performance->is_object()) performance->erase("seconds");
    }
    return capture;
}

void CaptureVerificationRun::showCard(const DisplayInfo& target) {
    auto* services = system_.find<platform::DisplayServices>();
    auto* server = system_.find<platform::WindowServer>();
    if (!services || !server) return;
    const platform::Rect frame = services->bounds(target.id);
    // The window is made once and reused by later ticks; if it can't be made, the next tick tries
    // again.
    if (!window) {
        platform::WindowAttributes attributes;
        attributes.frame = frame;
        attributes.level = platform::window_level::normal;
        attributes.ignoresMouseEvents = true;
        attributes.title = "Vistrel verification pattern";
        window = server->makeWindow(attributes);
        if (!window) return;
        window->orderFront();
    }
    // Follows a display that moved or changed its mode. This has to come before display(), which
    // takes the card's size from the window's frame.
    if (!(window->frame() == frame)) window->setFrame(frame);
    state_->card.display(*window);
}

void CaptureVerificationRun::tickOnce() {
    State& state = *state_;
    const double elapsed = system_.clock().hostTime() - began;
    const std::vector<DisplayInfo> displays = state.displays ? state.displays() : std::vector<DisplayInfo>{};
    std::optional<DisplayInfo> target;
    auto* services = system_.find<platform::DisplayServices>();
    for (const auto& display : displays) {
        // A requested key must match exactly, and if no display has it, no card is drawn while the
        // report still goes on. Without a key the first display that isn't built in is taken.
        const bool matches = state.requestedKey ? display.key == *state.requestedKey
                                                : !(services && services->isBuiltin(display.id));
        if (matches) {
            target = display;
            break;
        }
    }
    ++state.ticks;
    state.card.tick = state.ticks;
    if (target) showCard(*target);

    constexpr std::size_t kSteps = std::size(kResizeWidths);
    // The steps fall due after 40, 65, 90 and 115 seconds. While canAdjustSelected() says no,
    // nextStep stays put and the next tick asks again, so a late step is postponed rather than
    // skipped. At most one width is requested per tick.
    if (state.resizeSequence && state.nextStep < kSteps && elapsed > 40 + 25.0 * static_cast<double>(state.nextStep) &&
        state.resizer.canAdjustSelected && state.resizer.canAdjustSelected()) {
        const int width = kResizeWidths[state.nextStep];
        appLog("verification: requesting width " + std::to_string(width));
        if (state.resizer.requestWidth) state.resizer.requestWidth(width);
        ++state.nextStep;
    }

    // Four ticks of 0.5 s make one row every two seconds. The file is rewritten whole with all
    // rows so far, so it is a complete JSON array after each write, even if the run is cut short.
    if (state.ticks % 4 == 0) {
        platform::json::Json row{{"elapsed", elapsed},
                                 {"capture", stripped(state.status ? state.status() : platform::json::Json::object())}};
        state.rows.push_back(std::move(row));
        platform::json::Json all = state.rows;
        // A failed write is tried again with the next row.
        (void)platform::files::atomicWrite(state.reportPath, all.dump(-1, ' ', false, platform::json::Json::error_handler_t::replace));
    }
    if (elapsed > kActive) finishRun();
}

// Called from within the timer's own callback, where the locked `self` keeps the run alive.
// Resetting both pointers also keeps the destructor from cancelling and closing a second time.
void CaptureVerificationRun::finishRun() {
    if (timer) timer->cancel();
    timer.reset();
    if (window) window->close();
    window.reset();
    appLog("verification: moving pattern finished");
}

}  // namespace vistrel
