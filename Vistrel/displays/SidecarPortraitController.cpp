/*
 * Shows a landscape Sidecar iPad in portrait by running the Tiltwell helper and covering the iPad
 * with a panel that draws a turned capture of another display. start() checks the conditions and
 * launches the helper, whose JSON "ready" line names the display to capture; showPortrait() then
 * builds the surface and panel, and the first captured frame reveals them and moves windows
 * across. A one-second beat pings the helper, follows the iPad's frame and enforces the setup
 * limit. stop() undoes this in order and waits for the helper to exit, after which finishStop()
 * resets the state. Callbacks carry the generation of their run so that late ones from an earlier
 * run are dropped.
 */
#include "Vistrel/displays/SidecarPortraitController.h"

#include <algorithm>
#include <cmath>
#include <unistd.h>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/displays/PortraitSurface.h"
#include "Vistrel/displays/ResolutionControlView.h"
#include "Vistrel/displays/StreamPanel.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/foundation/DisplayInventory.h"
#include "Vistrel/scaling/ResolutionWindowKeeper.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "platform/core/Bundle.h"
#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/core/Json.h"
#include "platform/core/LaunchedProcess.h"
#include "platform/core/Notifications.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/core/SystemFacts.h"
#include "platform/display/DisplayServices.h"
#include "platform/permissions/Permissions.h"
#include "platform/ui/Button.h"
#include "platform/ui/Slider.h"
#include "resolution-worker/protocol/Commands.h"
#include "platform/ui/TextField.h"
#include "platform/ui/View.h"

namespace vistrel {

using platform::Rect;

namespace {

constexpr int kMinimumSystemVersion = 27;
// The resolution worker's virtual displays and Tiltwell's portrait display.
constexpr std::uint32_t kWorkerVendors[] = {platform::kSystemVirtualVendorNumber, kWorkerVirtualDisplayVendor, kPortraitVirtualDisplayVendor};

// Shown for any failed condition in the first group that start() tests, including a missing
// accessibility or screen capture permission.
constexpr const char* kLandscapeOnly =
    "Use an independent landscape Sidecar display; restore its resolution first if it is mirrored.";
constexpr const char* kShowingStatus =
    "Portrait test: turn the iPad upright. Tap, drag or use two fingers to scroll. Filters are paused on this iPad.";

// Works byte by byte. The unsigned char parameter matters: passing a negative char, as UTF-8 bytes
// above 0x7F can be, to std::tolower is undefined.
std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The touch test's content, laid out from the window's corners (unflipped
// positions turned into the view's top-left coordinates).
class TouchTestView final : public platform::ui::View {
public:
    // Filled in by showTouchTest() after construction, so layout() has to accept null here.
    platform::ui::TextField* label = nullptr;
    platform::ui::Button* targets[4] = {};
    platform::ui::Slider* slider = nullptr;
    // Positions count from the top. With H = 600 the middle is 300, so the label spans 260 to 300
    // and the slider 325 to 355. The 90 by 70 targets keep a margin of 20: with W = 800 the right
    // column starts at 690 and ends at 780. Widths are held at zero or more for very narrow
    // windows.
    void layout() override {
        const double W = frame().width(), H = frame().height(), middle = H / 2;
        if (label) label->setFrame(QRectF(24, H - (middle + 40), std::max(W - 48, 0.0), 40));
        const QPointF corners[4] = {{20, 20}, {W - 110, 20}, {20, H - 90}, {W - 110, H - 90}};
        for (int i = 0; i < 4; ++i)
            if (targets[i]) targets[i]->setFrame(QRectF(corners[i], QSizeF(90, 70)));
        if (slider) slider->setFrame(QRectF(24, H - (middle - 55 + 30), std::max(W - 48, 0.0), 30));
        View::layout();
    }
};

}  // namespace

// The object must be owned by a shared_ptr, because its callbacks are built from weak_from_this().
std::shared_ptr<SidecarPortraitController> SidecarPortraitController::create(platform::System& system) {
    platform::assertMainThread(system.mainRunLoop());
    return std::shared_ptr<SidecarPortraitController>(new SidecarPortraitController(system));
}

// The default hooks are restrictive: with no selected key nothing is offered, and
// canAdjustSelected answers false, so the owner has to install real ones before start() can
// succeed. A change of screens drops the cached offer, since frames or displays may differ
// afterwards.
SidecarPortraitController::SidecarPortraitController(platform::System& system) : system_(system) {
    screensChanged_ = system_.notificationCenter().addObserver(platform::kScreenParametersChangedNotification,
                                                               [this](const platform::Notification&) { offeredScreen_.reset(); });
    cpuMode = [] { return CaptureCPUMode::normal; };
    selectedKey = [] { return std::optional<std::string>(); };
    canAdjustSelected = [] { return false; };
    // Under a foreign bundle identifier there is no path. start() then sees an empty executable
    // and ends with the "Could not start portrait" status.
    helperURL = []() -> std::optional<std::string> {
        const platform::Bundle& bundle = platform::Bundle::main();
        if (!isOwnBundleIdentifier(bundle.identifier())) return std::nullopt;
        return bundle.helperPath("Tiltwell");
    };
}

SidecarPortraitController::~SidecarPortraitController() {
    if (heartbeat) heartbeat->cancel();
    if (surface) surface->stop();
}

void SidecarPortraitController::post() {
    system_.notificationCenter().post(kSidecarPortraitChangedNotification, std::string("SidecarPortraitController"));
}

// The mode is read anew at each call, so a switch to very low CPU during setup is noticed in
// showPortrait() and again at the first frame. An unset hook counts as not very low.
bool SidecarPortraitController::veryLow() const { return cpuMode && cpuMode() == CaptureCPUMode::veryLowCPU; }

std::optional<platform::ScreenInfo> SidecarPortraitController::screen(platform::DisplayID display) const {
    auto* screens = system_.find<platform::Screens>();
    if (!screens) return std::nullopt;
    return screens->screen(display);
}

// The first screen in the list is the reference for the flip, so an empty list gives no result.
std::optional<Rect> SidecarPortraitController::globalFrame(const platform::ScreenInfo& info) const {
    auto* screens = system_.find<platform::Screens>();
    if (!screens) return std::nullopt;
    auto all = screens->screens();
    if (all.empty()) return std::nullopt;
    return platform::flippedFrame(info.frame, all.front().frame);
}

// ---- Offering ------------------------------------------------------------------------------------

std::optional<platform::ScreenInfo> SidecarPortraitController::selectedSidecarScreen() const {
    // Finds the screen by the text of its display UUID, then requires that it is not built in, not
    // one of the virtual displays, and has "sidecar" or "ipad" in its name in any letter case. A
    // screen called "My iPad" passes; an ordinary external monitor with the right key does not.
    platform::assertMainThread(system_.mainRunLoop());
    const auto key = selectedKey ? selectedKey() : std::nullopt;
    auto* screens = system_.find<platform::Screens>();
    auto* displays = system_.find<platform::DisplayServices>();
    if (!key || !screens || !displays) return std::nullopt;
    for (const platform::ScreenInfo& s : screens->screens()) {
        const platform::DisplayID id = s.displayID;
        auto uuid = displays->displayUUID(id);
        if (!uuid || uuid->toString() != *key) continue;
        if (displays->isBuiltin(id)) continue;
        const std::uint32_t vendor = displays->vendorNumber(id);
        // Without this test a virtual display whose name happens to mention an iPad could be taken
        // for the real one.
        if (std::find(std::begin(kWorkerVendors), std::end(kWorkerVendors), vendor) != std::end(kWorkerVendors)) continue;
        const std::string name = lowercase(s.localizedName);
        if (name.find("sidecar") != std::string::npos || name.find("ipad") != std::string::npos) return s;
    }
    return std::nullopt;
}

// Compares the key recorded by start() with the present selection. Selecting another display makes
// this false while the helper keeps running for the first one.
bool SidecarPortraitController::targetsSelectedDisplay() const {
    platform::assertMainThread(system_.mainRunLoop());
    return process && targetKey == (selectedKey ? selectedKey() : std::nullopt);
}

// While a run serves the selected display the answer stays true without looking at its shape, so
// the way back to landscape remains on offer. Otherwise the width must exceed the height: 1366 by
// 1024 is offered, 1024 by 1366 and a square are not.
bool SidecarPortraitController::isPortraitOffered() const {
    platform::assertMainThread(system_.mainRunLoop());
    if (platform::systemFacts(system_).systemVersion() < kMinimumSystemVersion) return false;
    if (process && targetsSelectedDisplay()) return true;
    const auto key = selectedKey ? selectedKey() : std::nullopt;
    // The lookup is cached per key, including a result of no screen, so repeated questions do not
    // walk the displays again. A new key or a screen change notification forces a fresh lookup.
    if (!offeredScreen_ || offeredScreen_->key != key) offeredScreen_ = OfferedScreen{key, selectedSidecarScreen()};
    const auto& s = offeredScreen_->screen;
    return s && s->frame.width() > s->frame.height();
}

// ---- Start ---------------------------------------------------------------------------------------

void SidecarPortraitController::start() {
    platform::assertMainThread(system_.mainRunLoop());
    // These cases return without touching the status. The process is kept until finishStop(), so a
    // start during a stop is ignored too.
    if (veryLow() || platform::systemFacts(system_).systemVersion() < kMinimumSystemVersion || process || busy) return;
    auto s = selectedSidecarScreen();
    if (!s) return;
    const platform::DisplayID display = s->displayID;
    auto* permissions = system_.find<platform::Permissions>();
    auto& displays = system_.get<platform::DisplayServices>();
    // The screen was looked up afresh above rather than taken from the offer's cache, so its shape
    // is tested again here along with what capture and input need.
    if (!permissions || !permissions->isProcessTrusted() || !permissions->preflightScreenCaptureAccess() ||
        !displays.isOnline(display) || displays.isInMirrorSet(display) || !(s->frame.width() > s->frame.height())) {
        status = kLandscapeOnly;
        post();
        return;
    }
    if (canAdjustSelected && !canAdjustSelected()) {
        status = "Wait for the current display change to finish.";
        post();
        return;
    }

    // The target is recorded before the launch because later steps look the iPad up by this ID,
    // and stop() needs the frame to move windows back.
    targetID = display;
    auto uuid = displays.displayUUID(display);
    targetKey = uuid ? std::optional<std::string>(uuid->toString()) : std::nullopt;
    targetFrame = displays.bounds(display);
    busy = true;
    stopping = false;
    firstFrame = false;
    // Callbacks of this run capture the new number. If run 1 left an exit block queued and run 2
    // has begun, the block carries 1, finds 2 and does nothing.
    const int current = ++generation;
    started = system_.clock().hostReading();
    status = "Starting iPad portrait\u2026";
    post();

    platform::LaunchOptions options;
    options.executable = helperURL ? helperURL().value_or(std::string()) : std::string();
    // The height goes before the width, which gives the portrait size: an iPad of 1366 by 1024 is
    // passed as "1024" "1366". Truncating to an integer avoids the decimals std::to_string would
    // print for a double.
    options.arguments = {"--tiltwell", std::to_string(display),
                         std::to_string(static_cast<long long>(std::trunc(s->frame.height()))),
                         std::to_string(static_cast<long long>(std::trunc(s->frame.width())))};
    // The input pipe carries the pings of beat() and the stop command of endHelper().
    options.pipeStandardInput = true;
    options.queueStandardInput = false;
    options.outputEndsAtExit = true;
    process = platform::LaunchedProcess::create(system_, options);
    // The process holds these callbacks and this object holds the process, so a strong capture
    // would form a cycle.
    std::weak_ptr<SidecarPortraitController> weak = weak_from_this();
    process->onLine = [weak, current](const std::string& line) {
        if (auto self = weak.lock()) self->handleLine(line, current);
    };
    process->onTermination = [weak, current](const platform::Termination&) {
        if (auto self = weak.lock()) self->helperEnded(current);
    };
    platform::Status launched = options.executable.empty() || ::access(options.executable.c_str(), X_OK) != 0
                          ? platform::Status(platform::Error("The file \u201cTiltwell\u201d doesn\u2019t exist."))
                          : process->launch();
    // A missing executable and a failed launch end here alike. finishStop() leaves this message in
    // place, as it rewrites just a status beginning with "Returning".
    if (!launched.ok()) {
        status = "Could not start portrait: " + launched.error().message;
        finishStop();
        return;
    }
    heartbeat = system_.mainRunLoop().scheduleRepeating(platform::Seconds(1.0), [weak] {
        if (auto self = weak.lock()) self->beat();
    });
}

// Lines from an earlier run, lines arriving during a stop, and anything but a JSON object with a
// string "event" are dropped. Other event names are logged and have no effect.
void SidecarPortraitController::handleLine(const std::string& line, int expected) {
    if (generation != expected || stopping || !process) return;
    auto parsed = platform::json::parse(line);
    if (!parsed || !parsed->is_object()) return;
    auto event = parsed->find("event");
    if (event == parsed->end() || !event->is_string()) return;
    // The line parsed as JSON, so it is valid UTF-8.
    appLog("sidecar portrait " + line);
    const std::string name = event->get<std::string>();
    if (name == "error") {
        auto message = parsed->find("message");
        // The status is set first and the stop is quiet, so the helper's message is not replaced
        // by the "Returning" text.
        status = message != parsed->end() && message->is_string() ? message->get<std::string>() : "Portrait setup failed.";
        stop(true);
    } else if (name == "ready") {
        // A "ready" without a numeric source starts nothing, and the setup limit in beat() then
        // ends the run.
        auto source = parsed->find("sourceID");
        if (source != parsed->end() && source->is_number()) showPortrait(source->get<platform::DisplayID>());
    }
}

// Time has passed since start(), so the iPad may be gone or the CPU mode changed; both lead back
// to landscape before anything is built.
void SidecarPortraitController::showPortrait(platform::DisplayID source) {
    platform::assertMainThread(system_.mainRunLoop());
    auto ipad = screen(targetID);
    if (veryLow() || !ipad) {
        stop(false);
        return;
    }
    sourceID = source;
    if (auto* displays = system_.find<platform::DisplayServices>()) sourceFrame = displays->bounds(source);
    // The surface gets the iPad's size at origin zero, as it draws within the panel, while the
    // panel itself takes the iPad's real position.
    auto made = PortraitSurface::make(system_, source, turn, Rect(0, 0, ipad->frame.width(), ipad->frame.height()),
                                      ipad->backingScaleFactor);
    if (!made) {
        status = made.error().message;
        stop(true);
        return;
    }
    surface = *made;
    auto p = std::make_shared<StreamPanel>(ipad->frame);
    p->setHidesOnDeactivate(false);
    p->setLevel(1001);
    p->setCollectionBehavior(platform::window_collection::canJoinAllSpaces | platform::window_collection::stationary |
                             platform::window_collection::fullScreenAuxiliary);
    p->setSurface(surface);
    // The panel is ordered in at once but is practically invisible, so the landscape desktop shows
    // through until onFirstFrame raises the alpha to 1.
    p->setAlphaValue(0.001);
    panel = p;
    const int current = generation;
    std::weak_ptr<SidecarPortraitController> weak = weak_from_this();
    surface->onFailure = [weak, current](const std::string& message) {
        auto self = weak.lock();
        if (!self || self->generation != current || self->stopping) return;
        self->status = "Portrait capture stopped: " + message;
        self->stop(true);
    };
    // Setting firstFrame ends the setup limit and permits the touch test. Windows move only now,
    // when there is a picture in which the user can see them.
    surface->onFirstFrame = [weak, current] {
        auto self = weak.lock();
        if (!self || self->generation != current || self->stopping) return;
        if (self->veryLow()) {
            self->stop(false);
            return;
        }
        self->firstFrame = true;
        if (self->panel) self->panel->setAlphaValue(1);
        self->busy = false;
        self->status = kShowingStatus;
        self->post();
        if (self->targetFrame && self->sourceFrame) self->moveWindows(*self->targetFrame, *self->sourceFrame, nullptr);
    };
    panel->orderFrontRegardless();
    // Capture starts in a later turn of the run loop, after the panel has been ordered in. The
    // block holds its own reference, which keeps the surface alive even if the member has been
    // reset by then.
    system_.mainRunLoop().post([weak, current, started = surface] {
        started->start([weak, current](platform::Status outcome) {
            auto self = weak.lock();
            if (!self || outcome.ok() || self->generation != current || self->stopping) return;
            self->status = "Portrait capture could not start: " + outcome.error().message;
            self->stop(true);
        });
    });
}

void SidecarPortraitController::beat() {
    if (stopping) return;
    auto ipad = screen(targetID);
    // The iPad was disconnected.
    if (!ipad) {
        stop(false);
        return;
    }
    // Measured from start(), so the limit covers the helper's launch, its "ready" line and the
    // wait for a frame together.
    if (!firstFrame && system_.clock().hostReading() - started > setupLimit) {
        status = "Portrait setup did not finish; returning to landscape.";
        stop(true);
        return;
    }
    if (panel) {
        panel->setFrame(ipad->frame, true);
        panel->updateWindowServerPicture();
    }
    // The result of the write is ignored, since the helper's exit is reported through
    // onTermination.
    if (process) (void)process->write(brannock::protocol::commandLine(brannock::protocol::Ping{}));
}

// finishStop() clears the handler this call comes from and releases the process, so it is put off
// to a later turn instead of running inside that handler. During a stop the status is left alone,
// which preserves an earlier error text.
void SidecarPortraitController::helperEnded(int expected) {
    std::weak_ptr<SidecarPortraitController> weak = weak_from_this();
    system_.mainRunLoop().scheduleOnce(platform::Seconds::zero(), [weak, expected] {
        auto self = weak.lock();
        if (!self || self->generation != expected) return;
        if (!self->stopping) self->status = "Portrait test stopped. The ordinary Sidecar desktop is available again.";
        self->finishStop();
    });
}

// ---- Stop ----------------------------------------------------------------------------------------

void SidecarPortraitController::stop(bool quietly, std::function<void()> completion) {
    // Without a process the completion runs before this returns. During a stop already under way a
    // further call just adds its completion, and all of them run in finishStop(). A quiet stop
    // keeps the status its caller has set.
    platform::assertMainThread(system_.mainRunLoop());
    if (completion) stopCompletions.push_back(std::move(completion));
    if (!process) {
        finishStop();
        return;
    }
    if (stopping) return;
    stopping = true;
    busy = true;
    if (!quietly) status = "Returning iPad to landscape\u2026";
    post();
    if (surface) surface->stop();
    surface.reset();
    closeWindows();
    auto* displays = system_.find<platform::DisplayServices>();
    // Windows go back while the helper still runs and its portrait display exists; the helper is
    // told to stop from the completion. If the source was never reported or the iPad is offline,
    // there is nothing to move between and the helper ends directly.
    if (sourceFrame && targetFrame && displays && displays->isOnline(targetID)) {
        std::weak_ptr<SidecarPortraitController> weak = weak_from_this();
        moveWindows(*sourceFrame, *targetFrame, [weak] {
            if (auto self = weak.lock()) self->endHelper();
        });
    } else {
        endHelper();
    }
}

// Asks first, with the stop command and the end of its input, and terminates the helper if it
// still runs after the delay. The state is not reset here: that waits for the exit to arrive
// through helperEnded().
void SidecarPortraitController::endHelper() {
    auto running = process;
    if (!running) return;
    (void)running->write(brannock::protocol::commandLine(brannock::protocol::Stop{}));
    running->closeStandardInput();
    // The delayed terminate touches only the process it captured.
    system_.globalQueue()->asyncAfter(terminateDelay, [running] {
        if (running->isRunning()) running->terminate();
    });
}

void SidecarPortraitController::closeWindows() {
    if (panel) {
        panel->setSurface(nullptr);
        panel->orderOut();
    }
    panel.reset();
    if (testWindow) testWindow->orderOut();
    testWindow.reset();
    // This raw pointer leads into the test window's view, so it must not outlive that window.
    testLabel = nullptr;
}

// The common end of a failed launch, a helper exit and a stop without a process. The handlers are
// cleared before the process is released so that it cannot call back into a finished run.
void SidecarPortraitController::finishStop() {
    if (heartbeat) heartbeat->cancel();
    heartbeat.reset();
    if (process) {
        process->onLine = nullptr;
        process->onTermination = nullptr;
    }
    process.reset();
    if (surface) surface->stop();
    surface.reset();
    closeWindows();
    targetID = 0;
    sourceID = 0;
    targetKey.reset();
    sourceFrame.reset();
    targetFrame.reset();
    busy = false;
    stopping = false;
    firstFrame = false;
    // A prefix test: "Returning iPad to landscape…" becomes "Landscape restored.", while an error
    // text set before a quiet stop stays visible.
    if (status.rfind("Returning", 0) == 0) status = "Landscape restored.";
    post();
    // The list is moved out and the state already reset, so a completion may call stop() or
    // start() without disturbing this loop.
    auto completions = std::move(stopCompletions);
    stopCompletions.clear();
    for (auto& completion : completions)
        if (completion) completion();
}

void SidecarPortraitController::moveWindows(const Rect& from, const Rect& to, std::function<void()> completion) {
    if (windowKeeper) {
        windowKeeper->movePortraitWindows(from, to, std::move(completion));
        return;
    }
    // With no window keeper the completion must still run, or stop() would never reach
    // endHelper(). It comes in a later turn, not inside this call.
    if (completion) system_.mainRunLoop().scheduleOnce(platform::Seconds::zero(), std::move(completion));
}

// ---- Touch test ----------------------------------------------------------------------------------

void SidecarPortraitController::showTouchTest() {
    platform::assertMainThread(system_.mainRunLoop());
    // Before the first frame the panel is invisible, and a window on the source display could not
    // be seen on the iPad.
    if (!firstFrame || sourceID == 0) return;
    auto virtualScreen = screen(sourceID);
    if (!virtualScreen) return;
    if (testWindow) testWindow->orderOut();
    const Rect visible = virtualScreen->visibleFrame;
    // Leaves 24 at the sides and 40 above and below: a visible area of 834 by 1194 gives a content
    // of 786 by 1114.
    const Rect content(visible.minX() + 24, visible.minY() + 40, std::max(visible.width() - 48, 0.0),
                       std::max(visible.height() - 80, 0.0));
    namespace style = platform::ui::style;
    auto window = std::make_shared<platform::ui::Window>(content, style::titled | style::closable | style::resizable);
    window->setTitle("iPad touch test \u2014 drag this window");
    auto* view = new TouchTestView();
    view->label = new platform::ui::TextField(view);
    view->label->setText("Tap a corner or drag the slider");
    view->label->setSelectable(true);
    std::weak_ptr<SidecarPortraitController> weak = weak_from_this();
    // Tags count from 0 and titles from 1, so the button with tag 2 reads "3" and hit() reports
    // "Target 3".
    for (int tag = 0; tag < 4; ++tag) {
        auto* button = new platform::ui::Button(view);
        button->setCell(std::make_unique<platform::ui::PushButtonCell>(systemFont(32, fontWeight::bold)));
        button->setTitle(std::to_string(tag + 1));
        button->tag = tag;
        button->action = [weak, tag] {
            if (auto self = weak.lock()) self->hit(tag);
        };
        view->targets[tag] = button;
    }
    view->slider = new platform::ui::Slider(view);
    view->slider->setRange(0, 100);
    view->slider->setValue(50);
    // The raw slider pointer is captured by the slider's own action, so it is valid whenever the
    // slider calls it.
    view->slider->action = [weak, slider = view->slider] {
        if (auto self = weak.lock()) self->slid(slider->value());
    };
    window->setContentView(view);
    testLabel = view->label;
    testWindow = window;
    window->orderFront();
}

void SidecarPortraitController::hit(int tag) {
    platform::assertMainThread(system_.mainRunLoop());
    if (testLabel) testLabel->setText("Target " + std::to_string(tag + 1) + " received a click");
}

void SidecarPortraitController::slid(double value) {
    platform::assertMainThread(system_.mainRunLoop());
    // The fraction is cut off, not rounded: 73.9 shows as 73.
    if (testLabel) testLabel->setText("Slider: " + std::to_string(static_cast<long long>(std::trunc(value))));
}

// The closures hold the controller weakly, so the panel may outlive it; they then answer false, 0
// or an empty text, and the commands do nothing.
ResolutionPanelPortrait SidecarPortraitController::panelBinding() {
    platform::assertMainThread(system_.mainRunLoop());
    std::weak_ptr<SidecarPortraitController> weak = weak_from_this();
    ResolutionPanelPortrait p;
    p.isPortraitOffered = [weak] {
        auto self = weak.lock();
        return self && self->isPortraitOffered();
    };
    p.runsForSelected = [weak] {
        auto self = weak.lock();
        return self && self->targetsSelectedDisplay();
    };
    p.processRunning = [weak] {
        auto self = weak.lock();
        return self && self->process;
    };
    p.busy = [weak] {
        auto self = weak.lock();
        return self && self->busy;
    };
    p.turn = [weak] {
        auto self = weak.lock();
        return self ? static_cast<int>(self->turn) : 0;
    };
    p.status = [weak] {
        auto self = weak.lock();
        return self ? self->status : std::string();
    };
    // Item 0 returns to landscape, 1 turns clockwise and any other value counterclockwise. A turn
    // chosen while the helper runs does not relaunch it: before the surface exists the value is
    // stored and showPortrait() uses it, afterwards the surface is changed in place.
    p.choose = [weak](int item) {
        auto self = weak.lock();
        if (!self) return;
        if (item == 0) {
            self->stop(false);
            return;
        }
        if (self->veryLow()) return;
        self->turn = item == 1 ? PortraitTurn::clockwise : PortraitTurn::counterclockwise;
        if (self->surface) {
            // The button is released before the mapping changes, so a press made under the old
            // turn does not end at a position computed with the new one.
            self->surface->releaseButton();
            self->surface->mapping.turn = self->turn;
            self->surface->draw();
        }
        self->post();
        if (!self->process) self->start();
    };
    p.showTouchTest = [weak] {
        if (auto self = weak.lock()) self->showTouchTest();
    };
    return p;
}

}  // namespace vistrel
