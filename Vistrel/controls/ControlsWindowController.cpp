/*
 * Builds the controls window around a scrolled ControlsView and runs its side-by-side match.
 * Entering the match moves the scroll view into a split root beside a board, spreads the window
 * over the reference display and stands a second, borderless board window on the selected display;
 * leaving undoes this and brings the earlier frame back. Display updates and capture CPU changes
 * both end in refreshImageMatch, which refits a running match or ends it when its conditions no
 * longer hold. The two displays are looked up afresh from the stored list and keys each time, so
 * those must be current before a refresh. Callbacks given to the window, boards and animations
 * test a weak token before touching the controller.
 */
#include "Vistrel/controls/ControlsWindowController.h"

#include <algorithm>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/controls/ImageMatchBoard.h"
#include "Vistrel/controls/ImageMatchModel.h"
#include "Vistrel/controls/ImageMatchRoot.h"
#include "Vistrel/ui/HoverLift.h"
#include "Vistrel/scaling/ResolutionStableWindow.h"
#include "Vistrel/ui/AppHoverHelp.h"
#include "Vistrel/ui/AppTheme.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/display/Screens.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Window.h"

namespace vistrel {

// Leaves 70 free below the visible height, with a floor of 500 and a ceiling of 860. A visible
// height of 900 gives 830, 1000 gives 930 and is cut to 860, and 540 gives 470 and is raised to
// 500. Without a screen the height is 830.
double controlsWindowHeight(std::optional<double> mainVisibleHeight) {
    const double height = mainVisibleHeight ? std::max(*mainVisibleHeight - 70, 500.0) : 830;
    return std::min(height, 860.0);
}

namespace {

// Takes the first listed screen as the main one. A missing Screens service and an empty list both
// give none, and the constructor then uses the fallback height and skips the centring.
std::optional<platform::ScreenInfo> mainScreen(platform::System& system) {
    auto* screens = system.find<platform::Screens>();
    if (!screens) return std::nullopt;
    auto list = screens->screens();
    if (list.empty()) return std::nullopt;
    return list.front();
}

}  // namespace

ControlsWindowController::ControlsWindowController(platform::System& system, const std::vector<DisplayInfo>& displays,
                                                   ControlsColourSource colour, ControlsCallbacks callbacks,
                                                   ControlsParts parts)
    : system_(system) {
    // Read out now because parts is moved into the view below, while the hover help is started
    // only near the end of the constructor.
    AppHoverHelp* hoverHelp = parts.hoverHelp;
    // The pictures of side-by-side match.
    matchModel = std::make_unique<ImageMatchModel>(system);
    // The panel, filled and switched to Manage displays.
    controlsView_ = new ControlsView(displays, std::move(colour), std::move(callbacks), std::move(parts));

    // The window.
    const auto screen = mainScreen(system);
    const double height =
        controlsWindowHeight(screen ? std::optional<double>(screen->visibleFrame.height()) : std::nullopt);
    namespace style = platform::ui::style;
    window_ = std::make_unique<ResolutionStableWindow>(
        platform::Rect(0, 0, kControlsWindowWidth, height),
        style::titled | style::closable | style::miniaturizable | style::resizable, system.clock());
    window_->setTitle("Vistrel");
    window_->setCollectionBehavior(platform::ui::collection::moveToActiveSpace | platform::ui::collection::fullScreenAuxiliary |
                                   platform::ui::collection::canJoinAllApplications);
    window_->setContentMinSize({560, 540});
    window_->setContentMaxSize({1440, 1180});

    // The scrolled panel.
    scrollView_ = new ControlsScrollView();
    window_->setContentView(scrollView_);
    controlsView_->setFrame(QRectF(0, 0, kControlsWindowWidth, 860));
    scrollView_->setDocumentView(controlsView_);
    controlsView_->viewDidMoveToWindow();
    // The argument is the view's own list, so update receives a reference to the very member it
    // refills.
    controlsView_->update(controlsView_->displays);
    controlsView_->setMode(ControlsMode::manage, false);
    scrollView_->tile();
    scrollView_->scrollToPoint({0, 0});
    // Lambdas keep this as a raw pointer and test the token first. The destructor resets the
    // token, so a callback that outlives the controller does nothing.
    std::weak_ptr<int> alive = alive_;
    window_->scrollContentToTop = [this, alive] {
        if (!alive.expired()) scrollView_->scrollToPoint({0, 0});
    };

    // Level, sharing, centred on the main screen.
    window_->setLevel(0);
    window_->setSharingType(platform::ui::SharingType::readOnly);
    if (screen) {
        const platform::Rect v = screen->visibleFrame;
        window_->setFrame(platform::Rect(v.origin.x + (v.width() - kControlsWindowWidth) / 2,
                                         v.origin.y + (v.height() - height) / 2, kControlsWindowWidth, height),
                          false);
    }

    // Match state, hover help, observers.
    matchDisplays = displays;
    // Read from the view after its refill, since the view and not this controller knows which
    // display is selected.
    matchSelectedKey = controlsView_->selectedDisplayKey();
    if (hoverHelp) hoverHelp->start();
    controlsView_->onImageMatch = [this, alive] {
        if (!alive.expired()) enterImageMatch();
    };
    observers_.push_back(system.notificationCenter().addObserver(
        kCaptureCPUChangedNotification, [this, alive](const platform::Notification&) {
            if (!alive.expired()) cpuModeChanged();
        }));
    // The close notification names its window by number in text form, so the comparison below
    // keeps other windows' closing from ending this window's match.
    const std::string number = std::to_string(window_->windowNumber());
    observers_.push_back(system.notificationCenter().addObserver(
        platform::ui::kWindowWillCloseNotification, [this, alive, number](const platform::Notification& n) {
            if (!alive.expired() && n.object == number) windowWillClose();
        }));
    window_->onMatchEscape = [this, alive] {
        if (!alive.expired()) leaveImageMatch();
    };
    // Sets the match button's first state, which needs the display list and selected key stored
    // above.
    refreshImageMatch();
}

// The token goes first, so any callback that still fires while the observers and animations are
// let go finds it expired.
ControlsWindowController::~ControlsWindowController() {
    alive_.reset();
    observers_.clear();
    frameAnimation_.reset();
    duplicateFade_.reset();
    if (duplicateWindow) duplicateWindow->orderOut();
}

// The introduction flag is set before the mode is tested, so the first showing uses it up in any
// mode. The constructor leaves the panel in manage mode, where the labels are not introduced.
void ControlsWindowController::showWindow() {
    platform::assertMainThread(system_.mainRunLoop());
    window_->makeKeyAndOrderFront();
    window_->fitToBestScreen();
    if (controlsView_->hasPresentedTemperatureIntroduction) return;
    controlsView_->hasPresentedTemperatureIntroduction = true;
    if (controlsView_->controlsMode == ControlsMode::detailed) controlsView_->introduceFineLabels();
}

// The view is refilled first because the selected key is read back from it. The refresh comes
// last, as it works from the new list and key and may end the match if one of its displays has
// gone.
void ControlsWindowController::update(const std::vector<DisplayInfo>& displays) {
    platform::assertMainThread(system_.mainRunLoop());
    controlsView_->update(displays);
    matchDisplays = displays;
    matchSelectedKey = controlsView_->selectedDisplayKey();
    refreshImageMatch();
}

void ControlsWindowController::windowWillClose() {
    platform::assertMainThread(system_.mainRunLoop());
    leaveImageMatch();
}

void ControlsWindowController::cpuModeChanged() {
    platform::assertMainThread(system_.mainRunLoop());
    refreshImageMatch();
}

// MARK: - Side-by-side match

namespace controls_window_detail {

bool cpuAllowsMatch(CaptureCPUMode mode) { return mode == CaptureCPUMode::normal || mode == CaptureCPUMode::medium; }

// The display's screen's visible frame, or the display's frame without a screen.
platform::Rect visibleFrameOf(platform::System& system, const DisplayInfo& display) {
    if (auto* screens = system.find<platform::Screens>())
        if (auto screen = screens->screen(display.id)) return screen->visibleFrame;
    return display.frame;
}

// Mixes origin and size separately: p 0 gives a and p 1 gives b. Halfway from x 100, width 460 to
// x 0, width 1440 lies x 50, width 950.
platform::Rect interpolated(const platform::Rect& a, const platform::Rect& b, double p) {
    auto mix = [p](double x, double y) { return x + (y - x) * p; };
    return platform::Rect(mix(a.minX(), b.minX()), mix(a.minY(), b.minY()), mix(a.width(), b.width()),
                          mix(a.height(), b.height()));
}

constexpr platform::Seconds kMatchAnimation{0.35};

}  // namespace controls_window_detail

// Lets go of the earlier animation before reading the frame, so a move begun midway starts from
// where the window stands. Under Reduce Motion the duration is zero. The token is tested here on
// behalf of the completion, so a caller's completion may capture a plain this.
void ControlsWindowController::animateWindowFrame(const platform::Rect& target, std::function<void()> completion) {
    frameAnimation_.reset();
    const platform::Rect start = window_->frame();
    const platform::Seconds duration = reduceMotionEnabled() ? platform::Seconds::zero() : controls_window_detail::kMatchAnimation;
    std::weak_ptr<int> alive = alive_;
    frameAnimation_ = platform::ui::Animation::start(
        system_, {.duration = duration, .curve = platform::AnimationCurve::easeInEaseOut},
        [this, alive, start, target](double p) {
            if (alive.expired()) return;
            const platform::Rect frame = controls_window_detail::interpolated(start, target, p);
            if (!(window_->frame() == frame)) window_->setFrame(frame, true);
        },
        [alive, completion = std::move(completion)] {
            if (!alive.expired() && completion) completion();
        });
}

// Starts the match, or ends it when one is running. Every check comes before the first change, so
// a refused start leaves the window and the stored state as they were.
void ControlsWindowController::enterImageMatch() {
    platform::assertMainThread(system_.mainRunLoop());
    // The button toggles.
    if (matchRoot) {
        leaveImageMatch();
        return;
    }
    // Only the modes that grade the live picture can match it.
    if (!controls_window_detail::cpuAllowsMatch(controlsView_->cpuSettings().mode())) return;
    // Both displays are needed and they differ, because matchSelectedDisplay gives none when the
    // selection is the reference itself.
    const auto reference = matchReferenceDisplay();
    const auto selected = matchSelectedDisplay();
    auto* scroll = dynamic_cast<ControlsScrollView*>(window_->contentView());
    if (!reference || !selected || !scroll) return;
    // What leaving the match puts back.
    matchReferenceKey = reference->key;
    // Taken before the spread begins, since leaveImageMatch animates back to this frame.
    normalFrame = window_->frame();
    normalScroll = scroll;
    // The split content: the controls on the far side, the board towards the selected display.
    std::weak_ptr<int> alive = alive_;
    auto leave = [this, alive] {
        if (!alive.expired()) leaveImageMatch();
    };
    auto* board = new ImageMatchBoard(*matchModel);
    // The window gives up the scroll view before the root takes it in, as the same view moves from
    // one parent to the other.
    window_->releaseContentView();
    auto* root = new ImageMatchRoot(scroll, board);
    // A selected display at x -1920 beside a reference at 0 puts the controls right and the board
    // left, next to that display. Equal left edges, as with stacked displays, also put the
    // controls right.
    root->controlsRight = selected->frame.minX() <= reference->frame.minX();
    board->onClose = leave;
    // Each layout of the root moves the duplicate along. Layouts that run while the match is still
    // being built have no effect, because placeDuplicateBoard returns until the root, the
    // duplicate window and its board are all set.
    root->onLayout = [this, alive] {
        if (!alive.expired()) placeDuplicateBoard();
    };
    matchRoot = root;
    // The window holds the split content and may grow past the panel's limits.
    window_->matchingImages = true;
    window_->setContentMinSize({400, 300});
    window_->setContentMaxSize({20000, 20000});
    window_->setContentView(root);
    // The duplicate board's borderless window.
    auto* duplicate = new ImageMatchBoard(*matchModel);
    duplicate->onClose = leave;
    duplicateWindow = std::make_unique<platform::ui::Window>(platform::Rect(0, 0, 1, 1), platform::ui::style::borderless);
    duplicateWindow->setLevel(0);
    duplicateWindow->setSharingType(platform::ui::SharingType::readOnly);
    duplicateWindow->setHasShadow(true);
    duplicateWindow->setTitle("Side by side match");
    duplicateWindow->setContentView(duplicate);
    // Starts transparent, so the window can be placed and ordered front before the fade brings it
    // in.
    duplicateWindow->setAlphaValue(0);
    duplicateBoard = duplicate;
    // The button shows the match as on; the duplicate board stands on the selected display.
    matchAnimation = true;
    controlsView_->updateImageMatchButton(true, true);
    root->layout();
    placeDuplicateBoard();
    duplicateWindow->orderFront();
    duplicateFade_ = platform::ui::Animation::start(
        system_, {.duration = reduceMotionEnabled() ? platform::Seconds::zero() : controls_window_detail::kMatchAnimation, .curve = platform::AnimationCurve::linear},
        [this, alive](double p) {
            if (!alive.expired() && duplicateWindow) duplicateWindow->setAlphaValue(p);
        });
    // The window spreads over the reference display.
    animateWindowFrame(controls_window_detail::visibleFrameOf(system_, *reference), [this] {
        // The match may have been left during the spread. Clearing matchAnimation before the fit
        // lets it set the frame, which picks up a reference frame that changed after the
        // animation's target was fixed.
        if (!matchRoot) return;
        matchAnimation = false;
        fitImageMatchWindow();
        matchRoot->layout();
        placeDuplicateBoard();
    });
    // The window comes forward with the keys.
    window_->makeKeyAndOrderFront();
}

// Brings a running match in line with the current displays: the side of the controls, the window's
// frame and the duplicate's place. Does nothing without a match or when either display is missing.
void ControlsWindowController::fitImageMatchWindow() {
    platform::assertMainThread(system_.mainRunLoop());
    if (!matchRoot) return;
    const auto reference = matchReferenceDisplay();
    const auto selected = matchSelectedDisplay();
    if (!reference || !selected) return;
    matchRoot->controlsRight = selected->frame.minX() <= reference->frame.minX();
    const platform::Rect target = controls_window_detail::visibleFrameOf(system_, *reference);
    // While the spread runs, the frame belongs to the animation; setting it here would jump ahead
    // of it.
    if (!matchAnimation && !(window_->frame() == target)) window_->setFrame(target, true);
    matchRoot->layout();
    placeDuplicateBoard();
}

// Places the duplicate on the selected display as a scaled copy of the root's board, at the edge
// nearest the reference and level with the original. It depends on the board's present screen
// position, so it has to follow any move or layout of the main window.
void ControlsWindowController::placeDuplicateBoard() {
    platform::assertMainThread(system_.mainRunLoop());
    if (!matchRoot || !duplicateWindow || !duplicateBoard) return;
    const auto reference = matchReferenceDisplay();
    const auto selected = matchSelectedDisplay();
    if (!reference || !selected) return;
    // The root board on screen.
    ImageMatchBoard* board = matchRoot->board;
    const platform::Rect B = window_->convertRectToScreen(board->convertRectToWindow(board->bounds()));
    // A board without an area, as before its first layout, gives nothing to scale or align to.
    if (!(B.width() > 0 && B.height() > 0)) return;
    // Scaled down to the selected display's visible frame, never up.
    const platform::Rect V = controls_window_detail::visibleFrameOf(system_, *selected);
    const platform::Rect& S = selected->frame;
    const platform::Rect& R = reference->frame;
    // A 1200 by 1300 board on a 1920 by 1040 visible frame gives 0.8 by height and 1.6 by width,
    // so 0.8 wins and the copy is 960 by 1040. Sizes under 1 are not divided by, which keeps the
    // ratios from blowing up.
    const double scale = std::min({B.height() < 1 ? V.height() : V.height() / B.height(), V.width() / std::max(B.width(), 1.0), 1.0});
    const double w = B.width() * scale, h = B.height() * scale;
    // At the edge facing the reference display.
    double x = 0, y = 0;
    // Larger y counts as above. The slack of 1 accepts edges that miss each other slightly: with a
    // reference ending at 1080, a display starting at 1079 is still above.
    const bool above = S.minY() >= R.maxY() - 1, below = S.maxY() <= R.minY() + 1;
    if (above || below) {
        // Stacked displays share a horizontal edge, so the copy is centred on the board's middle
        // in x and sits at the bottom of an upper display or the top of a lower one.
        x = B.minX() + B.width() / 2 - w / 2;
        y = above ? V.minY() : V.maxY() - h;
    } else {
        // A display to the left uses its right edge and one to the right its left edge, with the
        // copy centred on the board's middle in y.
        x = S.minX() <= R.minX() ? V.maxX() - w : V.minX();
        y = B.minY() + B.height() / 2 - h / 2;
    }
    // Kept inside the visible frame.
    x = std::min(std::max(x, V.minX()), V.maxX() - w);
    // The scale already holds w and h within the visible frame, so the upper limit does not fall
    // below the lower one.
    y = std::min(std::max(y, V.minY()), V.maxY() - h);
    // The same picture, scaled.
    duplicateWindow->setFrame(platform::Rect(x, y, w, h), true);
    duplicateBoard->setFrame(QRectF(0, 0, w, h));
    // The frame has the scaled size while the bounds keep the original board's size, so both
    // boards lay out in the same coordinates: 1200 by 1300 units shown in 960 by 1040.
    duplicateBoard->setBoundsSize(board->bounds().size());
    duplicateBoard->layout();
}

// Ends the match from the button, either board's close, Escape, the window closing or a refresh.
// Without a match it returns at once, so callers need not check first.
void ControlsWindowController::leaveImageMatch() {
    platform::assertMainThread(system_.mainRunLoop());
    if (!matchRoot || !normalScroll) return;
    // The duplicate goes (deleted on a later pass: its board may be running the close).
    duplicateFade_.reset();
    if (duplicateWindow) {
        duplicateWindow->orderOut();
        duplicateWindow->close();
        // Shared ownership makes the closure copyable and keeps the window alive until the posted
        // pass has run, while the member is already empty for everything that tests it.
        std::shared_ptr<platform::ui::Window> doomed(duplicateWindow.release());
        system_.mainRunLoop().post([doomed] {});
    }
    duplicateBoard = nullptr;
    // The scroll view back as the content.
    ImageMatchRoot* root = matchRoot;
    // Kept in locals because the members are cleared before the scroll view goes back into the
    // window.
    ControlsScrollView* scroll = normalScroll;
    window_->releaseContentView();
    // Taken out of the root before the root is deleted, since the scroll view lives on as the
    // window's content.
    scroll->removeFromSuperview();
    root->hide();
    // Deleted on a later pass for the same reason as the duplicate: the root's own board may be
    // the one calling.
    system_.mainRunLoop().post([root] { delete root; });
    matchRoot = nullptr;
    normalScroll = nullptr;
    // With the key cleared, the button update below finds the reference by the normal order again
    // instead of the one held for the match.
    matchReferenceKey.reset();
    matchAnimation = false;
    window_->matchingImages = false;
    // The same limits as in the constructor; the two places have to change together.
    window_->setContentMinSize({560, 540});
    window_->setContentMaxSize({1440, 1180});
    window_->setContentView(scroll);
    // The mode shown before matching comes back.
    controlsView_->updateImageMatchButton(matchSelectedDisplay().has_value(), false);
    // The window goes back to its frame before the match, then settles on its best screen.
    std::weak_ptr<int> alive = alive_;
    // Runs after the return animation, by which time a new match may have started; its frame must
    // then be left alone.
    auto settle = [this, alive] {
        if (alive.expired() || matchRoot) return;
        scrollView_->tile();
        window_->fitToBestScreen();
    };
    if (normalFrame) {
        const platform::Rect back = *normalFrame;
        normalFrame.reset();
        scrollView_->tile();
        animateWindowFrame(back, settle);
    } else {
        frameAnimation_.reset();
        settle();
    }
}

// Updates the button first, then ends the match if the CPU mode or either display no longer allows
// it, or else refits it. leaveImageMatch sets the button again itself.
void ControlsWindowController::refreshImageMatch() {
    platform::assertMainThread(system_.mainRunLoop());
    controlsView_->updateImageMatchButton(matchSelectedDisplay().has_value(), isMatching());
    if (!isMatching()) return;
    if (!controls_window_detail::cpuAllowsMatch(controlsView_->cpuSettings().mode()) || !matchSelectedDisplay() ||
        !matchReferenceDisplay()) {
        leaveImageMatch();
        return;
    }
    fitImageMatchWindow();
}

// During a match the reference is held by key, and a display that has gone gives none rather than
// another one, which makes the refresh end the match. Otherwise the order is the built-in display,
// the main display, then the first in the list.
std::optional<DisplayInfo> ControlsWindowController::matchReferenceDisplay() const {
    platform::assertMainThread(system_.mainRunLoop());
    auto byKey = [&](const std::string& key) -> std::optional<DisplayInfo> {
        for (const DisplayInfo& d : matchDisplays)
            if (d.key == key) return d;
        return std::nullopt;
    };
    if (matchReferenceKey) return byKey(*matchReferenceKey);
    if (matchDisplays.empty()) return std::nullopt;
    if (auto* services = system_.find<platform::DisplayServices>()) {
        for (const DisplayInfo& d : matchDisplays)
            if (services->isBuiltin(d.id)) return d;
        const platform::DisplayID main = services->mainDisplayID();
        // The capture ID, where there is one, stands in for the display's own: with ID 12 and
        // capture ID 7, the display matches a main display of 7.
        for (const DisplayInfo& d : matchDisplays)
            if (d.captureID.value_or(d.id) == main) return d;
    }
    return matchDisplays.front();
}

// Gives none without a selection, when the selected key is not in the list, and when the selection
// is the reference, as a display is not matched with itself. The button's availability follows
// from this result.
std::optional<DisplayInfo> ControlsWindowController::matchSelectedDisplay() const {
    platform::assertMainThread(system_.mainRunLoop());
    if (!matchSelectedKey) return std::nullopt;
    const auto reference = matchReferenceDisplay();
    for (const DisplayInfo& d : matchDisplays)
        if (d.key == *matchSelectedKey) {
            if (reference && reference->key == d.key) return std::nullopt;
            return d;
        }
    return std::nullopt;
}

}  // namespace vistrel
