/*
 * Drives one tip bubble from a small state machine. Notifications, menu tracking, monitored events
 * and a repeating timer all lead to update(), which asks findCandidate what has help under the
 * pointer and compares the answer with gate_. The gate remembers whose tip it is, where and since
 * when the pointer has rested, and whether the tip is shown or blocked. When the rest is long
 * enough, showBubble lays out the panel and brings it forward; fadeOut dims it and later orders it
 * out. The generation_ counter and the hide and fade timers keep an old fade from hiding a newer
 * bubble. Callbacks hold a weak reference to alive_ and do nothing once the object is gone.
 */
#include "Vistrel/ui/AppHoverHelp.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "Vistrel/ui/HoverHelp.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "platform/core/Clock.h"
#include "platform/core/MainThread.h"
#include "platform/core/System.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Window.h"

namespace vistrel {

using platform::ui::Application;
using platform::ui::EventType;
using platform::ui::View;
using platform::ui::Window;

namespace {

// The pointer rests this long before a tip shows.
constexpr platform::Seconds kRestBeforeTip{0.7};
// Help a view reported itself counts this long.
constexpr platform::Seconds kExternalHelpLife{0.12};
// Shorter than the 0.18 s after which fadeOut orders the panel out, so the alpha can reach 0
// before the panel goes.
constexpr platform::Seconds kFadeOut{0.16};

// The bubble's content: a rounded translucent card holding the label.
class BubbleView : public View {
public:
    bool dark = false;
    void drawRect(QPainter& painter, const QRectF&) override {
        QPainterPath card;
        card.addRoundedRect(bounds(), 6, 6);
        painter.fillPath(card, dark ? QColor(44, 44, 52, 240) : QColor(246, 246, 248, 240));
        painter.setPen(QPen(dark ? QColor(255, 255, 255, 30) : QColor(0, 0, 0, 28), 1));
        painter.drawPath(card);
    }
};

// Of these, mouseMoved alone does not dismiss a tip by itself; handleMonitoredEvent treats every
// other type here as a dismissal. Button releases are not in the mask.
constexpr std::uint64_t kMonitoredEvents =
    platform::ui::eventMaskBit(EventType::leftMouseDown) | platform::ui::eventMaskBit(EventType::rightMouseDown) |
    platform::ui::eventMaskBit(EventType::mouseMoved) | platform::ui::eventMaskBit(EventType::leftMouseDragged) |
    platform::ui::eventMaskBit(EventType::rightMouseDragged) | platform::ui::eventMaskBit(EventType::keyDown) |
    platform::ui::eventMaskBit(EventType::scrollWheel) | platform::ui::eventMaskBit(EventType::otherMouseDragged);

// Empty text counts as no help, which lets the search in findCandidate go on to the superview.
bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

AppHoverHelp::AppHoverHelp() = default;

AppHoverHelp::~AppHoverHelp() {
    // A timer exists only after it was first needed, hence the null checks.
    for (auto* t : {timer_.get(), hideTimer_.get(), fadeTimer_.get()})
        if (t) t->cancel();
    if (eventMonitor_) Application::shared().removeMonitor(*eventMonitor_);
    // The observer slot is static, so it is cleared only if start() filled it; an instance that
    // never started leaves it alone.
    if (started_) platform::ui::Menu::trackingObserver = nullptr;
}

platform::HostTime AppHoverHelp::now() const { return platform::System::current().clock().hostReading(); }

void AppHoverHelp::start() {
    platform::assertMainThread();
    // A second call would register each observer and the event monitor twice.
    if (started_) return;
    started_ = true;
    auto& centre = platform::System::current().notificationCenter();
    // The callbacks capture a plain `this`, so each one tests this weak reference before it
    // touches a member.
    std::weak_ptr<int> alive = alive_;
    auto guarded = [this, alive](void (AppHoverHelp::*member)()) {
        return [this, alive, member](const platform::Notification&) {
            if (!alive.expired()) (this->*member)();
        };
    };
    observers_.push_back(centre.addObserver(platform::ui::kWindowDidUpdateNotification, guarded(&AppHoverHelp::scan)));
    observers_.push_back(centre.addObserver(platform::ui::kWindowDidBecomeKeyNotification, guarded(&AppHoverHelp::scan)));
    observers_.push_back(centre.addObserver(platform::ui::kApplicationDidBecomeActiveNotification, guarded(&AppHoverHelp::activate)));
    observers_.push_back(centre.addObserver(platform::ui::kApplicationDidResignActiveNotification, guarded(&AppHoverHelp::deactivate)));
    platform::ui::Menu::trackingObserver = [this, alive](platform::ui::Menu* menu, bool began) {
        if (alive.expired()) return;
        if (began) menuBegan(menu);
        else menuEnded(menu);
    };
    eventMonitor_ = Application::shared().addLocalMonitor(kMonitoredEvents, [this, alive](const platform::ui::Event& e)
                                                              -> std::optional<platform::ui::Event> {
        if (alive.expired()) return e;
        return handleMonitoredEvent(e);
    });
    // Windows that are already open get their flag here rather than at the next window
    // notification. startTimer does nothing while the application is inactive; activate() then
    // starts the ticking.
    scan();
    startTimer();
}

// Turns on mouse-moved events so that the monitor hears of pointer motion in ordinary windows. The
// bubble and click-through windows are left out. If changing a window leads to another update
// notification within the loop, scanning_ makes the nested call return at once.
void AppHoverHelp::scan() {
    if (scanning_) return;
    scanning_ = true;
    for (Window* w : Application::shared().windows())
        if (w != panel_.get() && !w->ignoresMouseEvents()) w->setAcceptsMouseMovedEvents(true);
    scanning_ = false;
}

void AppHoverHelp::activate() { startTimer(); }

// Turns a shown tip into a dismissed one and changes nothing otherwise. A key pressed 0.3 s into
// the rest therefore neither blocks the tip nor restarts the wait. The block lasts until update()
// finds another identity or text and makes a new gate.
void AppHoverHelp::blockShown() {
    platform::assertMainThread();
    if (gate_.shown) {
        gate_.blocked = true;
        gate_.shown = false;
    }
}

void AppHoverHelp::deactivate() {
    platform::assertMainThread();
    // The pointer must be reset as well as cancelled, because startTimer takes a non-null timer_
    // to mean that ticking is under way.
    if (timer_) timer_->cancel();
    timer_.reset();
    blockShown();
    fadeOut();
}

void AppHoverHelp::menuBegan(platform::ui::Menu* menu) {
    platform::assertMainThread();
    // Erasing first keeps each menu in the list once and puts the latest to begin at the back,
    // where findCandidate looks.
    std::erase(trackingMenus_, menu);
    trackingMenus_.push_back(menu);
    blockShown();
    fadeOut();
}

void AppHoverHelp::menuEnded(platform::ui::Menu* menu) {
    platform::assertMainThread();
    // Removal is by value, so menus may end in any order; an enclosing menu still in the list
    // becomes the current one again.
    std::erase(trackingMenus_, menu);
    blockShown();
    fadeOut();
}

// Ticks are needed because a resting pointer sends no events, so nothing else would notice that
// the rest is complete.
void AppHoverHelp::startTimer() {
    if (!Application::shared().isActive() || timer_) return;
    std::weak_ptr<int> alive = alive_;
    timer_ = platform::System::current().mainRunLoop().scheduleRepeating(platform::Seconds(0.05), [this, alive] {
        if (!alive.expired()) update();
    }, platform::Seconds(0.01));
}

platform::ui::Event AppHoverHelp::handleMonitoredEvent(const platform::ui::Event& event) {
    // A move is not a dismissal here: update() compares positions and decides whether it restarts
    // the rest or hides a tip.
    if (event.type != EventType::mouseMoved) {
        blockShown();
        fadeOut();
    }
    update();
    return event;
}

// One report lasts 0.12 s, less than the 0.7 s rest, so a view has to repeat it for its tip to
// appear and stay. The window is kept by number and looked up again at each use, and the QPointer
// turns null if the view is destroyed, so neither can dangle.
void AppHoverHelp::setExternalHelp(const std::string& text, View* view, Window* window) {
    platform::assertMainThread();
    externalView_ = view;
    externalText_ = text;
    externalWindow_ = window ? window->windowNumber() : 0;
    externalAt_ = now();
    update();
}

void AppHoverHelp::clearExternalHelp() {
    platform::assertMainThread();
    // Views clear on every tick of their own; with nothing to clear, the
    // pointer need not be asked of the window server again.
    if (!externalText_ && !externalView_ && !externalWindow_) return;
    // Updating right away, not at the next tick, lets the gate see the loss of this help and fade
    // its bubble at once.
    externalView_ = nullptr;
    externalWindow_ = 0;
    externalText_.reset();
    externalAt_ = now();
    update();
}

// Sources are tried in a fixed order: a tracking menu, then fresh external help, then the views
// under the pointer. A result without identity means there is no tip.
AppHoverHelp::Candidate AppHoverHelp::findCandidate(platform::Point M, platform::HostTime t) {
    auto& app = Application::shared();
    Candidate c;
    // An open menu ends the search even if its highlighted item has no help, so controls behind
    // the menu offer no tips.
    if (!trackingMenus_.empty()) {
        c.menuMode = true;
        c.anchorWindow = app.keyWindow() ? app.keyWindow() : app.mainWindow();
        if (auto* item = trackingMenus_.back()->highlightedItem(); item && nonEmpty(hoverHelpText(item))) {
            c.identity = item;
            c.tip = hoverHelpText(item);
        }
        return c;
    }
    Window* external = externalWindow_ ? app.windowWithNumber(externalWindow_) : nullptr;
    if (externalAt_ && t - *externalAt_ < kExternalHelpLife && externalView_ && external && external->isVisible() && isPointerOverOwnWindow(external, M)) {
        c.identity = externalView_.data();
        c.tip = externalText_;
        c.anchorWindow = external;
        return c;
    }
    for (Window* w : app.windows()) {
        if (w == panel_.get() || !w->isVisible() || w->ignoresMouseEvents() || !w->frame().contains(M)) continue;
        if (!isPointerOverOwnWindow(w, M) || !w->contentView()) continue;
        // Starts at the deepest view hit and climbs, so the nearest ancestor with text wins: a
        // plain label inside a button with help gives the button's tip, anchored to the button.
        for (View* v = w->contentView()->hitTest(w->convertFromScreen(M)); v; v = v->superview()) {
            if (auto text = hoverHelpText(v); nonEmpty(text)) {
                c.identity = v;
                c.tip = text;
                c.anchorWindow = w;
                c.view = v;
                break;
            }
        }
        // The first window to pass the tests ends the search, with or without help found; others
        // under the same point are not consulted.
        break;
    }
    return c;
}

void AppHoverHelp::update() {
    auto& app = Application::shared();
    if (!app.isActive()) {
        deactivate();
        return;
    }
    const platform::Point M = app.pointerLocation();
    const platform::HostTime t = now();
    const Candidate c = findCandidate(M, t);
    const bool wasShown = gate_.shown;
    // The text is compared too, so a control whose help changes under a still pointer starts a new
    // rest and loses any earlier block.
    if (c.identity != gate_.identity || c.tip != gate_.tip) {
        gate_ = HoverHelpGate{c.identity, c.tip, false, false, M, t};
        if (wasShown) fadeOut();
    } else if (!c.identity) {
        // Nothing with help under the pointer.
    } else if (!gate_.point || !(*gate_.point == M)) {
        gate_.point = M;
        gate_.stillSince = t;
        gate_.shown = false;
        // Moving before the tip shows only restarts the rest; moving while it shows also blocks it
        // for this control.
        if (wasShown) {
            gate_.blocked = true;
            fadeOut();
        }
    } else if (gate_.blocked || wasShown) {
        // Dismissed for this tip, or already showing.
    } else if (t - gate_.stillSince < kRestBeforeTip) {
        // Not rested long enough yet.
    } else {
        // Set even when a pressed button keeps the bubble away. The check at the end of this
        // method then turns it into a block, so a button held until the rest is over uses up the
        // tip for this control.
        gate_.shown = true;
        if (!app.isMouseButtonPressed() && c.tip) {
            Window* anchor = c.anchorWindow;
            const bool dark = anchor ? anchor->effectiveAppearanceIsDark() : app.effectiveAppearanceIsDark();
            if (c.menuMode) {
                // A menu item offers no view rectangle here, so the anchor is a 1 x 1 spot beside
                // the pointer. With y growing upward, the bubble's top lands 26 below the pointer:
                // 18 here plus the gap of 8.
                showBubble(*c.tip, 102, dark, platform::Rect(M.x + 10, M.y - 18, 1, 1));
            } else if (c.view && anchor) {
                showBubble(*c.tip, anchor->level() + 1, dark, anchor->convertRectToScreen(c.view->convertRectToWindow(c.view->bounds())));
            } else if (anchor) {
                // Reached for external help, which names a view but not the region within it, so
                // the pointer serves as anchor.
                showBubble(*c.tip, anchor->level() + 1, dark, platform::Rect(M.x, M.y, 1, 1));
            }
        }
    }
    if (app.isMouseButtonPressed()) {
        blockShown();
        gate_.shown = false;
        fadeOut();
    }
}

void AppHoverHelp::showBubble(const std::string& text, int level, bool dark, platform::Rect A) {
    // A hide left over from the previous tip would order out the new bubble. The new generation
    // also defeats a hide callback that still gets to run.
    if (hideTimer_) hideTimer_->cancel();
    hideTimer_.reset();
    if (fadeTimer_) fadeTimer_->cancel();
    fadeTimer_.reset();
    ++generation_;
    const platform::Point centre{A.minX() + A.width() / 2, A.minY() + A.height() / 2};
    const auto screens = Application::shared().screens();
    // Used only if no screen is reported: the anchor grown by 400 at each side and 300 above and
    // below.
    platform::Rect V(A.minX() - 400, A.minY() - 300, A.width() + 800, A.height() + 600);
    if (!screens.empty()) {
        V = screens.front().visibleFrame;
        // The full frame decides which screen holds the anchor, but the bubble is kept within the
        // visible frame. If no screen contains the centre, the first one stands.
        for (const auto& s : screens)
            if (s.frame.contains(centre)) {
                V = s.visibleFrame;
                break;
            }
    }
    const QFont font = resizedFont(themedFont(systemFont(12)), 12 * textSizeScale());
    const double Wmax = std::min(std::max(V.width() - 40, 1.0), 360.0);
    QFontMetricsF metrics(font);
    const QString qtext = QString::fromStdString(text);
    const QRectF measured = metrics.boundingRect(QRectF(0, 0, Wmax, 10000), Qt::TextWordWrap, qtext);
    const double Tw = std::min(std::max(std::ceil(measured.width()) + 4, 1.0), Wmax);
    // Height is measured again at the final width, since the words may wrap differently there than
    // at Wmax.
    const double Th = std::ceil(metrics.boundingRect(QRectF(0, 0, Tw, 10000), Qt::TextWordWrap, qtext).height()) + 2;
    // Twice the label's inset of 10 across and 8 down, which must match the label frame set below.
    const double Pw = Tw + 20, Ph = Th + 16;
    double x = A.minX();
    // Below the anchor by preference: with its bottom at 500 and a height of 32, y is 460 and the
    // gap 8. If that falls under the visible frame, the bubble goes above.
    double y = A.minY() - Ph - 8;
    if (y < V.minY()) y = A.maxY() + 8;
    // The outer max wins, so a bubble too large for the screen keeps its left and bottom edges in
    // view. With a right edge of 1440 and a width of 200, an x of 1400 becomes 1236.
    x = std::max(V.minX() + 4, std::min(x, V.maxX() - Pw - 4));
    y = std::max(V.minY() + 4, std::min(y, V.maxY() - Ph - 4));
    // Made for the first tip and reused. Ignoring the mouse matters to the logic: a bubble that
    // caught the pointer would come between it and the control it explains.
    if (!panel_) {
        panel_ = std::make_unique<ClickThroughCaptureWindow>(platform::Rect(), platform::ui::style::nonactivatingPanel);
        panel_->setOpaque(false);
        panel_->setHasShadow(true);
        panel_->setIgnoresMouseEvents(true);
        panel_->setHidesOnDeactivate(true);
        panel_->setSharingType(platform::ui::SharingType::none);
        panel_->setCollectionBehavior(platform::ui::collection::canJoinAllSpaces | platform::ui::collection::stationary |
                                      platform::ui::collection::ignoresCycle | platform::ui::collection::fullScreenAuxiliary);
    }
    panel_->setLevel(level);
    panel_->setAppearanceDark(dark);
    panel_->setFrame(platform::Rect(x, y, Pw, Ph), false);
    auto* card = new BubbleView();
    card->dark = dark;
    auto* label = new platform::ui::TextField();
    label->setLineBreak(platform::ui::LineBreak::wordWrap);
    label->setFont(font);
    label->setText(text);
    label->setTextColour(dark ? QColor(236, 236, 244) : QColor(28, 28, 40));
    card->addSubview(label);
    panel_->setContentView(card);
    label->setFrame(QRectF(10, 8, Tw, Th));
    // An interrupted fade may have left the panel partly transparent.
    panel_->setAlphaValue(1);
    panel_->orderFrontRegardless();
    bubbleText_ = text;
}

void AppHoverHelp::fadeOut() {
    // A pending hide means a fade is already running; without this test, repeated calls from ticks
    // and events would keep starting it again.
    if (!panel_ || !panel_->isVisible() || hideTimer_) return;
    const int G = ++generation_;
    auto& loop = platform::System::current().mainRunLoop();
    const platform::HostTime start = now();
    std::weak_ptr<int> alive = alive_;
    fadeTimer_ = loop.scheduleRepeating(platform::Seconds(1.0 / 60), [this, alive, start] {
        if (alive.expired() || !panel_) return;
        // Progress follows elapsed time, not the number of ticks, so late ticks do not lengthen
        // the fade: 0.08 s after the start the alpha is 0.5.
        const double f = std::clamp((now() - start) / kFadeOut, 0.0, 1.0);
        panel_->setAlphaValue(1 - f);
        if (f >= 1 && fadeTimer_) {
            fadeTimer_->cancel();
            fadeTimer_.reset();
        }
    });
    hideTimer_ = loop.scheduleOnce(platform::Seconds(0.18), [this, alive, G] {
        if (alive.expired()) return;
        // A different generation means that a later show or fade has taken over, and hideTimer_ is
        // then no longer this callback's to reset. Resetting it on a match allows the next
        // fadeOut.
        if (generation_ == G && panel_) {
            panel_->orderOut();
            hideTimer_.reset();
        }
    });
}

}  // namespace vistrel
