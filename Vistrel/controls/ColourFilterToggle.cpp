/*
 * Draws a two-sided switch and decides which clicks on it reach the button base class. The code
 * here only reads requestedEnabled, paused and attention; it does not set them. updateAttention()
 * turns those fields and the focus state into border_, which drawRect() paints last. A pulsing
 * border needs a timer, but the timer merely asks for repaints: the alpha comes from the clock at
 * drawing time. Moving to another window renews the observers and the border.
 */
#include "Vistrel/controls/ColourFilterToggle.h"

#include <cmath>

#include <QPainter>
#include <QPainterPath>

#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/BrandMarks.h"
#include "Vistrel/ui/HoverLift.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "platform/core/Clock.h"
#include "platform/core/MainThread.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

namespace vistrel {

namespace {

constexpr platform::Seconds kPulseDuration{1.4};

// Alpha of the pulsing border: 0.12 to 1 and back, 1.4 s each way.
double pulseAlpha(platform::Seconds elapsed) {
    // The remainder over 2.8 s gives a phase from 0 to 2, and the part above 1 is folded back. At
    // 2.1 s the phase is 1.5, folded to 0.5, for an alpha of 0.56. A negative elapsed time counts
    // as 0.
    double phase = std::fmod(std::max(elapsed.count(), 0.0), 2 * kPulseDuration.count()) / kPulseDuration.count();
    if (phase > 1) phase = 2 - phase;
    return 0.12 + (1 - 0.12) * phase;
}

QFont switchFont() {
    const double k = textSizeScale();
    const QFont base = AppTheme::current().isQuenlixFamily() ? interFont(11, 432) : systemFont(11, fontWeight::medium);
    // The theme is applied to the font at its base size of 11, and the text scale goes in last.
    return resizedFont(themedFont(base), 11 * k);
}

}  // namespace

ColourFilterToggle::ColourFilterToggle(const QRectF& frame) {
    setFrame(frame);
    setBordered(false);
    setButtonType(platform::ui::ButtonType::toggle);
    setTitle("");
    accessibilityLabel = "Colour filters";
}

ColourFilterToggle::~ColourFilterToggle() {
    // Stops the repaints; the timer's and observers' closures also hold a weak pointer to alive_,
    // as they capture this.
    if (pulseTimer_) pulseTimer_->cancel();
}

void ColourFilterToggle::mouseDown(const platform::ui::Event& event) {
    platform::assertMainThread();
    const QPointF point = convertFromWindow(event.locationInWindow);
    // The right half stands for on, and the exact centre belongs to it. With the filters on, a
    // click on the right is swallowed and one on the left goes to the button.
    const bool rightHalf = point.x() >= bounds().center().x();
    if (rightHalf == requestedEnabled) {
        swallowClick_ = true;
        if (platform::ui::Window* w = window()) w->makeFirstResponder(this);
        return;
    }
    swallowClick_ = false;
    Button::mouseDown(event);
}

void ColourFilterToggle::mouseUp(const platform::ui::Event& event) {
    platform::assertMainThread();
    // The press never reached the button, so its release is kept from it too, and the flag is
    // cleared for the next click.
    if (swallowClick_) {
        swallowClick_ = false;
        return;
    }
    Button::mouseUp(event);
}

void ColourFilterToggle::viewDidMoveToWindow() {
    platform::assertMainThread();
    Button::viewDidMoveToWindow();
    // The old observers are tied to the previous window's number, so they go before new ones are
    // added. This also runs when the view has left its window; then only the application is
    // observed.
    observers_.clear();
    if (platform::System::hasCurrent()) {
        auto& centre = platform::System::current().notificationCenter();
        std::weak_ptr<int> alive = alive_;
        auto refresh = [this, alive](const platform::Notification&) {
            if (!alive.expired()) refreshAttention();
        };
        observers_.push_back(centre.addObserver(platform::ui::kApplicationDidResignActiveNotification, refresh));
        if (platform::ui::Window* w = window()) {
            const std::string number = std::to_string(w->windowNumber());
            observers_.push_back(centre.addObserver(platform::ui::kWindowDidResignKeyNotification,
                                                    [this, alive, number](const platform::Notification& n) {
                                                        // The notification names its window by number as
                                                        // text, so other windows losing key status are
                                                        // ignored.
                                                        if (!alive.expired() && n.object == number) refreshAttention();
                                                    }));
        }
    }
    // The observers above cover only the loss of focus. When focus returns, or after attention or
    // requestedEnabled is changed, updateAttention() has to be called for the border to follow.
    updateAttention();
}

void ColourFilterToggle::updateAttention() {
    platform::assertMainThread();
    // Starts from no timer and no border, so repeated calls never leave two timers running. The
    // repaint is asked for before the early returns, because a border that has just gone must be
    // erased as well.
    if (pulseTimer_) pulseTimer_->cancel();
    pulseTimer_.reset();
    border_ = AttentionBorder{};
    update();
    platform::ui::Window* w = window();
    auto& application = platform::ui::Application::shared();
    if (!attention || requestedEnabled || !w || application.keyWindow() != w || !application.isActive()) return;
    border_.cornerRadius = 8;
    border_.width = 1.5;
    // Leaving here with a width but an empty pulse gives a steady border at the accent colour's
    // own alpha.
    if (reduceMotionEnabled() || !platform::System::hasCurrent()) return;
    platform::System& system = platform::System::current();
    border_.pulse = kColourFilterAttentionAnimation;
    // A new start time puts the pulse back at its faintest, so a call during a pulse restarts it.
    border_.pulseStart = system.clock().hostReading();
    std::weak_ptr<int> alive = alive_;
    pulseTimer_ = system.mainRunLoop().scheduleRepeating(platform::Seconds(1.0 / 30), [this, alive] {
        if (!alive.expired()) update();
    });
}

QRectF ColourFilterToggle::trackRect() const {
    platform::assertMainThread();
    const double s = textSizeScale();
    const double w = statusSwitchSize().width();
    const QRectF b = bounds();
    // Centred on the bounds, whatever their size; a text scale of 1.25 makes the track 35 high.
    return QRectF(b.center().x() - w / 2, b.center().y() - 14 * s, w, 28 * s);
}

void ColourFilterToggle::drawRect(QPainter& painter, const QRectF&) {
    platform::assertMainThread();
    const AppTheme theme = AppTheme::current();
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track = trackRect();
    const double radius = track.height() / 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(theme.insetColour());
    painter.drawRoundedRect(track, radius, radius);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(theme.borderColour(), 1));
    // Half the pen width inwards, so the 1 point line stays inside the track.
    const QRectF outline = track.adjusted(0.5, 0.5, -0.5, -0.5);
    painter.drawRoundedRect(outline, outline.height() / 2, outline.height() / 2);

    const double w = track.width();
    // The knob fills one half less a margin of 2 all round: on a track 100 wide it is 46 wide and
    // starts at 2 when off, 52 when on.
    QRectF knob(track.left() + 2 + (requestedEnabled ? w / 2 : 0), track.top() + 2, w / 2 - 4, track.height() - 4);
    painter.setPen(Qt::NoPen);
    painter.setBrush(requestedEnabled ? theme.accentColour() : theme.secondaryColour(0.25));
    painter.drawRoundedRect(knob, knob.height() / 2, knob.height() / 2);

    painter.setFont(switchFont());
    const QRectF left(track.left(), track.top(), w / 2, track.height());
    const QRectF right(track.center().x(), track.top(), w / 2, track.height());
    painter.setPen(themeIconColour());
    painter.drawText(left, Qt::AlignCenter, "Off");
    // When on, this label lies over the accent-coloured knob and so turns nearly white; "Off"
    // keeps the icon colour in both states.
    painter.setPen(requestedEnabled ? QColor::fromRgbF(1, 1, 1, 0.92) : themeIconColour());
    painter.drawText(right, Qt::AlignCenter, "Active");

    // A small dot in the top right corner marks the pause, shown only while the filters are on.
    if (paused && requestedEnabled) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(theme.secondaryColour());
        painter.drawEllipse(QRectF(bounds().right() - 4, 2, 3, 3));
    }
    drawAttention(painter);
}

void ColourFilterToggle::drawAttention(QPainter& painter) const {
    if (border_.width <= 0) return;
    QColor colour = AppTheme::current().accentColour();
    if (!border_.pulse.empty() && platform::System::hasCurrent())
        colour.setAlphaF(colour.alphaF() * pulseAlpha(platform::System::current().clock().hostReading() - border_.pulseStart));
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(colour, border_.width));
    // Half the line width, 0.75 for a width of 1.5, keeps the stroke from being cut off at the
    // bounds.
    const double inset = border_.width / 2;
    painter.drawRoundedRect(bounds().adjusted(inset, inset, -inset, -inset), border_.cornerRadius, border_.cornerRadius);
}

void ControlsToolbarView::drawRect(QPainter& painter, const QRectF&) {
    platform::assertMainThread();
    // Fills the whole bounds, not just the dirty part, and reads the theme afresh at each draw.
    painter.fillRect(bounds(), AppTheme::current().backgroundColour());
}

}  // namespace vistrel
