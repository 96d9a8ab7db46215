/*
 * Turns pointer and key input into a two-dimensional colour offset and paints the wheel that shows
 * it. Positions pass through view points, then disc coordinates (origin at the centre, y upwards,
 * rim at length 1), then the offset; wheelValue leads to the offset and wheelHandlePosition back,
 * unless a snap function or direct positions replace them. Input ends in setOffset, which redraws
 * and calls onChange. Label opacity is computed from the clock at draw time, so the timer just
 * requests redraws and stops when the fade is over.
 */
#include "Vistrel/ui/ColourWheelView.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/ControlDragSession.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "Vistrel/ui/ThemedButton.h"
#include "Vistrel/ui/ThemedDrawing.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "platform/core/Clock.h"
#include "platform/core/MainThread.h"
#include "platform/core/System.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

namespace vistrel {

using platform::ui::Application;
using platform::ui::CursorKind;
using platform::ui::Event;
using platform::ui::Key;

namespace {
// Eases 0 to 1 with a flat start and end; 0.25 gives about 0.16 and 0.5 gives 0.5.
double smooth(double s) { return s * s * (3 - 2 * s); }
double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }
// A wheel without width or height divides by zero; the result becomes 0 here before it can reach
// an offset.
double finiteOr0(double v) { return std::isfinite(v) ? v : 0.0; }

// The labels show for the hold after their introduction, then fade out; a
// hover fades them in or out.
constexpr platform::Seconds kIntroductionHold{3};
// Must stay the hold plus half a second, because opacities runs the fade at double speed. If this
// were shorter, the timer would stop before the labels are gone.
constexpr platform::Seconds kIntroductionEnd{3.5};  // the fade's end
constexpr platform::Seconds kHoverFade{0.2};
}  // namespace

// A hover fade takes precedence over the introduction and stays in force after it ends: its
// progress is clamped at 1, so the labels rest at the target. Fading from 0.4 to 1, they are at
// 0.7 after 0.1 seconds.
std::array<double, 2> TemperatureLabelAnimation::opacities(platform::HostTime t) const {
    if (hoverFade) {
        const double s = smooth(clamp01((t - hoverFade->start) / kHoverFade));
        return {hoverFade->from[0] + s * (hoverFade->target - hoverFade->from[0]),
                hoverFade->from[1] + s * (hoverFade->target - hoverFade->from[1])};
    }
    if (introduction) {
        // The introduction at 3.25 seconds gives u = 0.5 and opacity 0.5; before 3 seconds the
        // clamp holds u at 0 and the labels at full opacity.
        const double u = clamp01((t - *introduction - kIntroductionHold).count() * 2);
        const double v = 1 - smooth(u);
        return {v, v};
    }
    return {0, 0};
}

// Tells whether the opacity is still changing, not whether labels are visible: after a finished
// fade-in they stay on screen and need no more redraws.
bool TemperatureLabelAnimation::isRunning(platform::HostTime t) const {
    if (hoverFade) return t < hoverFade->start + kHoverFade;
    return introduction && t < *introduction + kIntroductionEnd;
}

QImage makeColourWheelImage(WheelTone tone) {
    const double levels[] = {0.24, 0.52, 0.77, 1.0, 0.645};
    // The tone's numeric value indexes this table as well as the images in colourWheelImages, so
    // both must keep the enum's order.
    const double L = levels[static_cast<int>(tone)];
    QImage image(256, 256, QImage::Format_RGBA8888_Premultiplied);
    image.fill(Qt::transparent);
    for (int r = 0; r < 256; ++r) {
        uchar* row = image.scanLine(r);
        for (int c = 0; c < 256; ++c) {
            // Samples pixel centres and flips y, so the top row is near +1 and the left column
            // near -1 (0.5 / 128 - 1 = -0.996).
            const double y = 1 - (r + 0.5) / 128, x = (c + 0.5) / 128 - 1;
            const double d = std::hypot(x, y);
            // The distance to the rim in pixels serves as coverage: a centre half a pixel inside
            // gets 0.5, one outside gets 0. This smooths the edge.
            const double a = clamp01((1 - d) * 128);
            double mx = x, my = y;
            if (tone == WheelTone::grey) {
                // Squaring the radius keeps more of the grey wheel near neutral: halfway out it
                // shows the colour for a quarter of the way.
                const double radius = std::pow(std::min(d, 1.0), 2);
                mx = d > 0 ? x / d * radius : 0;
                my = d > 0 ? y / d * radius : 0;
            } else if (d > 1) {
                mx = x / d, my = y / d;
            }
            mx = finiteOr0(mx), my = finiteOr0(my);
            // Dividing by at least 1 leaves inner points alone and pulls back any that rounding
            // has pushed just past the rim.
            const double len = std::max(std::hypot(mx, my), 1.0);
            const ColourOffset V = wheelValue({mx / len, my / len});
            const auto chroma = wheelChromaVector(V.x, V.y);
            const double R = chroma.values[0], G = chroma.values[1], B = chroma.values[2];
            const double vlen = std::hypot(V.x, V.y);
            double out[3];
            if (tone == WheelTone::white) {
                const double m = std::max({R, G, B});
                const double k = 0.45 * std::pow(vlen, 2.4);
                const double in[3] = {R, G, B};
                // The strongest channel has exponent 0 and stays at 1, and the others fall below
                // it, so white is tinted by darkening. At the rim k is 0.45, and a channel 1 below
                // the strongest becomes about 0.73.
                for (int i = 0; i < 3; ++i) out[i] = std::exp2(k * (in[i] - m));
            } else {
                const double g = tone == WheelTone::grey ? 0.2 : 0.2 * (1.25 + 0.65 * vlen * vlen);
                const double comp[3] = {g * R, g * G, g * B};
                // D is the largest factor up to 1 that keeps every channel within 0 to 1. Sharing
                // one factor preserves the ratios between the channels, where clipping them singly
                // would shift the hue. With L = 0.77 and a component of 0.38, D is 0.23 / 0.38,
                // about 0.605, and that channel lands on 1.
                double D = 1;
                for (double v : comp) {
                    // Components near zero cannot leave the range and would make the division blow
                    // up.
                    if (std::abs(v) <= 1e-6) continue;
                    D = std::min(D, v > 0 ? (1 - L) / v : L / std::abs(v));
                }
                for (int i = 0; i < 3; ++i) out[i] = L + D * comp[i];
            }
            // The format is premultiplied, so the colour is multiplied by the coverage before
            // rounding.
            for (int i = 0; i < 3; ++i) row[c * 4 + i] = static_cast<uchar>(std::lround(clamp01(a * out[i]) * 255));
            row[c * 4 + 3] = static_cast<uchar>(std::lround(a * 255));
        }
    }
    return image;
}

// Built on the first call, which therefore computes five images of 256 x 256 pixels; later calls
// return the same ones.
const std::array<QImage, 5>& colourWheelImages() {
    static const std::array<QImage, 5> images = {makeColourWheelImage(WheelTone::dark), makeColourWheelImage(WheelTone::mid),
                                                 makeColourWheelImage(WheelTone::light), makeColourWheelImage(WheelTone::white),
                                                 makeColourWheelImage(WheelTone::grey)};
    return images;
}

ColourWheelView::ColourWheelView(const QRectF& frame) { setFrame(frame); }

ColourWheelView::~ColourWheelView() {
    if (temperatureTimer_) temperatureTimer_->cancel();
}

platform::HostTime ColourWheelView::now() const { return platform::System::current().clock().hostReading(); }

void ColourWheelView::setEnabled(bool enabled) {
    platform::assertMainThread();
    enabled_ = enabled;
    applyEnabledState();
}

// Disabling in the middle of a drag must also end the drag session, or it would stay open with
// this view as owner. The owner is checked so that another control's session is left running.
void ColourWheelView::applyEnabledState() {
    platform::assertMainThread();
    setAlphaValue(enabled_ ? 1.0 : 0.35);
    if (!enabled_) {
        hovering = false;
        pointerLocation.reset();
        draggingHandle = false;
        auto& session = ControlDragSession::shared();
        if (session.owner() == this) session.end();
        stopTemperatureLabels();
    }
    if (auto* w = window()) w->invalidateCursorRectsForView(this);
}

QRectF ColourWheelView::wheelRect() const {
    platform::assertMainThread();
    return bounds().adjusted(5, 5, -5, -5);
}

// For bounds of 210 x 210 the wheel's radius is 100 around (105, 105), so the point (155, 55)
// becomes (0.5, 0.5). Values beyond the rim are returned unclamped; wheelPoint is the inverse.
ColourOffset ColourWheelView::discCoordinates(QPointF p) const {
    platform::assertMainThread();
    const QRectF W = wheelRect();
    return {finiteOr0((p.x() - W.center().x()) / (W.width() / 2)), finiteOr0((W.center().y() - p.y()) / (W.height() / 2))};
}

QPointF ColourWheelView::wheelPoint(ColourOffset v) const {
    platform::assertMainThread();
    const QRectF W = wheelRect();
    return QPointF(W.center().x() + v.x * W.width() / 2, W.center().y() - v.y * W.height() / 2);
}

QPointF ColourWheelView::handleCentre() const {
    platform::assertMainThread();
    return wheelPoint(usesDirectPositions ? offset : wheelHandlePosition(offset));
}

// Stores the offset as given, without clamping, and calls onChange even when the value is
// unchanged. The spoken strength is cut, not rounded: 0.456 reads as 45 percent.
void ColourWheelView::setOffset(double x, double y) {
    platform::assertMainThread();
    offset = {x, y};
    update();
    const double length = std::hypot(x, y);
    accessibilityValue = length == 0 ? "Neutral" : "Strength " + std::to_string(static_cast<int>(length * 100)) + " percent";
    if (onChange) onChange(offset);
}

void ColourWheelView::introduceTemperatureLabels(platform::HostTime mediaTime) {
    platform::assertMainThread();
    if (!enabled_ || !showsTemperatureLabels) return;
    temperatureLabels.introduction = mediaTime;
    temperatureLabels.hoverFade.reset();
    // Clearing the flag lets the next pointer move over the disc count as a change and start a
    // fade-in.
    temperatureLabels.hovered = false;
    update();
    startTemperatureLabelTimer();
}

void ColourWheelView::stopTemperatureLabels() {
    platform::assertMainThread();
    if (temperatureTimer_) temperatureTimer_->cancel();
    temperatureTimer_.reset();
    temperatureLabels = TemperatureLabelAnimation{};
    update();
}

bool ColourWheelView::isShownInVisibleWindow() const {
    auto* w = window();
    return w && w->isVisible() && !isHiddenOrHasHiddenAncestor();
}

void ColourWheelView::startTemperatureLabelTimer() {
    platform::assertMainThread();
    // At most one timer exists, and none starts for a view that is not shown or for a fade already
    // over.
    if (temperatureTimer_ || !isShownInVisibleWindow() || !temperatureLabels.isRunning(now())) return;
    std::weak_ptr<int> alive = alive_;
    temperatureTimer_ = platform::System::current().mainRunLoop().scheduleRepeating(platform::Seconds(1.0 / 60), [this, alive] {
        // The token is tested before the view is touched, so a callback that outlives the view
        // does nothing.
        if (!alive.expired()) temperatureLabelTick();
    });
}

void ColourWheelView::temperatureLabelTick() {
    platform::assertMainThread();
    if (isShownInVisibleWindow()) {
        // Redraws before testing for the end, so the last tick still paints the final opacity.
        update();
        if (!temperatureLabels.isRunning(now())) {
            if (temperatureTimer_) temperatureTimer_->cancel();
            temperatureTimer_.reset();
        }
    } else {
        stopTemperatureLabels();
    }
}

bool ColourWheelView::isPointerOnHandle() const {
    platform::assertMainThread();
    if (!enabled_) return false;
    // During a drag the handle counts as held even when the pointer has run beyond the rim and the
    // handle cannot follow.
    if (draggingHandle) return true;
    if (!pointerLocation) return false;
    const QPointF d = *pointerLocation - handleCentre();
    // The reach of 10 is wider than the drawn radius of 6, which makes the handle easier to grab.
    return std::hypot(d.x(), d.y()) <= 10;
}

void ColourWheelView::startFade(double target, bool hovered) {
    const platform::HostTime t = now();
    // The current opacities are read before the old fade and the introduction are discarded, so
    // the new fade sets out from what is on screen and reversing halfway causes no jump.
    temperatureLabels.hoverFade = TemperatureLabelAnimation::HoverFade{t, temperatureLabels.opacities(t), target};
    temperatureLabels.hovered = hovered;
    temperatureLabels.introduction.reset();
}

void ColourWheelView::updateHover(const Event& event) {
    platform::assertMainThread();
    auto* w = window();
    const bool allowed = enabled_ && !isHiddenOrHasHiddenAncestor() && isReachableThroughOverlay(this) &&
                         isPointerOverOwnWindow(w, Application::shared().pointerLocation());
    if (!allowed) {
        leaveHover();
        return;
    }
    const QPointF p = convertFromWindow(event.locationInWindow);
    hovering = bounds().contains(p);
    pointerLocation = hovering ? std::optional<QPointF>(p) : std::nullopt;
    const QRectF W = wheelRect();
    const ColourOffset disc = discCoordinates(p);
    // The size test is needed because discCoordinates reports the centre for a wheel without size,
    // which would count as over the disc.
    const bool overDisc = W.width() > 0 && W.height() > 0 && std::hypot(disc.x, disc.y) <= 1;
    if (enabled_ && showsTemperatureLabels) {
        // Fades start just when the pointer crosses the rim; restarting on every move would hold
        // the fade at its beginning.
        if (overDisc != temperatureLabels.hovered) startFade(overDisc ? 1 : 0, overDisc);
        startTemperatureLabelTimer();
    }
    update();
}

void ColourWheelView::track(const Event& event) {
    platform::assertMainThread();
    const ColourOffset P = discCoordinates(convertFromWindow(event.locationInWindow));
    // A pointer outside the disc is drawn back to the rim along its own direction: (3, 4) has
    // length 5 and becomes (0.6, 0.8). Inside, the divisor is 1.
    const double L = std::max(std::hypot(P.x, P.y), 1.0);
    const ColourOffset Q{P.x / L, P.y / L};
    const ColourOffset value = snapPointerPosition ? snapPointerPosition(Q) : wheelValue(Q);
    setOffset(value.x, value.y);
}

bool ColourWheelView::becomeFirstResponder() {
    platform::assertMainThread();
    if (enabled_) update();
    return enabled_;
}

bool ColourWheelView::resignFirstResponder() {
    platform::assertMainThread();
    update();
    return true;
}

void ColourWheelView::viewDidMoveToWindow() {
    platform::assertMainThread();
    // Mouse-moved events must be switched on for the window, as hovering relies on them; leaving
    // the window stops the label timer.
    if (auto* w = window()) w->setAcceptsMouseMovedEvents(true);
    else stopTemperatureLabels();
}

void ColourWheelView::resetCursorRects() {
    platform::assertMainThread();
    if (enabled_ && isReachableThroughOverlay(this)) addCursorRect(bounds(), CursorKind::openHand);
}

void ColourWheelView::updateTrackingAreas() {
    platform::assertMainThread();
    installHoverTrackingArea(*this, platform::ui::tracking::mouseMoved | platform::ui::tracking::enabledDuringMouseDrag);
}

void ColourWheelView::mouseEntered(const Event& event) {
    platform::assertMainThread();
    updateHover(event);
}
void ColourWheelView::mouseMoved(const Event& event) {
    platform::assertMainThread();
    updateHover(event);
}

void ColourWheelView::leaveHover() {
    hovering = false;
    pointerLocation.reset();
    // A hovered label state fades out; the timer restarts in any case.
    if (enabled_ && showsTemperatureLabels) {
        if (temperatureLabels.hovered) startFade(0, false);
        startTemperatureLabelTimer();
    }
    update();
}

void ColourWheelView::mouseExited(const Event&) {
    platform::assertMainThread();
    leaveHover();
}

void ColourWheelView::mouseDown(const Event& event) {
    platform::assertMainThread();
    if (!enabled_) return;
    if (auto* w = window()) w->makeFirstResponder(this);
    updateHover(event);
    if (event.clickCount == 2) {
        // With the flag down, moving the mouse after a double click does not drag the handle away
        // from neutral.
        draggingHandle = false;
        if (onResetNeutral) onResetNeutral();
        else setOffset(neutralOffset.x, neutralOffset.y);
        return;
    }
    draggingHandle = true;
    // The session begins before the first track, so the change made by the press itself already
    // falls inside it.
    ControlDragSession::shared().begin(this);
    track(event);
}

void ColourWheelView::mouseDragged(const Event& event) {
    platform::assertMainThread();
    auto& session = ControlDragSession::shared();
    // A drag counts just while this view still owns an active session, so moves after disabling or
    // after another control has taken over are dropped.
    if (!enabled_ || !draggingHandle || !session.active() || session.owner() != this) return;
    updateHover(event);
    track(event);
}

void ColourWheelView::mouseUp(const Event& event) {
    platform::assertMainThread();
    draggingHandle = false;
    auto& session = ControlDragSession::shared();
    if (session.owner() == this) session.end();
    // Refreshes pointerLocation, which the cursor choice below reads; if hovering is no longer
    // allowed it is empty and the arrow is set.
    updateHover(event);
    bool onDisc = false;
    if (pointerLocation) {
        const ColourOffset d = discCoordinates(*pointerLocation);
        onDisc = std::hypot(d.x, d.y) <= 1;
    }
    Application::shared().setCursor(enabled_ && onDisc ? CursorKind::openHand : CursorKind::arrow);
}

bool ColourWheelView::keyDown(const Event& event) {
    platform::assertMainThread();
    if (!enabled_) return true;  // ignored
    const double step = (event.modifierFlags & platform::ui::modifier::shift) ? 0.1 : 0.02;
    double x = offset.x, y = offset.y;
    switch (event.key) {
        case Key::deleteBackward:
        case Key::deleteForward:
        case Key::escape: setOffset(neutralOffset.x, neutralOffset.y); return true;
        case Key::leftArrow: x -= step; break;
        case Key::rightArrow: x += step; break;
        case Key::downArrow: y -= step; break;
        case Key::upArrow: y += step; break;
        default: return false;
    }
    x = finiteOr0(x), y = finiteOr0(y);
    const double L = std::max(std::hypot(x, y), 1.0);
    // Keys move the stored offset itself, without wheelValue, and stay within length 1: from
    // (0.98, 0) a shifted right arrow reaches 1.08 and is brought back to 1.
    setOffset(x / L, y / L);
    return true;
}

void ColourWheelView::drawCurvedLabel(QPainter& painter, const std::string& word, const QColor& colour, const QFont& font,
                                      double A, double s, double R) {
    platform::assertMainThread();
    const QRectF W = wheelRect();
    const QString text = QString::fromStdString(word);
    QFontMetricsF metrics(font);
    std::vector<double> widths;
    // T becomes the whole length along the arc: the letters' advances plus one gap s between
    // neighbours.
    double T = s * (text.size() - 1);
    for (QChar ch : text) {
        widths.push_back(metrics.horizontalAdvance(ch));
        T += widths.back();
    }
    double a = 0;
    painter.save();
    painter.setFont(font);
    painter.setPen(colour);
    for (int i = 0; i < text.size(); ++i) {
        // Arc length divided by R is the angle. Letters run clockwise with the word centred on A:
        // with T = 40, R = 100 and a first letter 10 wide, its centre lies at A + 0.15.
        const double angle = A + (T / 2 - a - widths[i] / 2) / R;
        painter.save();
        painter.translate(W.center().x() + R * std::cos(angle), W.center().y() - R * std::sin(angle));
        // Turns each letter's top away from the centre: no rotation at the top of the wheel, 90
        // degrees clockwise at the right.
        painter.rotate((std::numbers::pi / 2 - angle) * 180 / std::numbers::pi);
        painter.drawText(QPointF(-widths[i] / 2, (metrics.ascent() - metrics.descent()) / 2), QString(text[i]));
        painter.restore();
        a += s + widths[i];
    }
    painter.restore();
}

void ColourWheelView::drawRect(QPainter& painter, const QRectF&) {
    platform::assertMainThread();
    const QRectF W = wheelRect();
    const QImage& disc = previewImage ? *previewImage : colourWheelImages()[static_cast<int>(tone)];
    painter.drawImage(W, disc);
    const double side = std::min(W.width(), W.height());
    // On a wheel smaller than 62 the labels are left out.
    if (showsTemperatureLabels && side >= 62) {
        const auto O = temperatureLabels.opacities(now());
        if (O[0] > 0 || O[1] > 0) {
            // The floor of 7.5 applies before the text scale and the cap of 12 after it: a side of
            // 200 gives 11, and at a scale of 1.2 the 13.2 is cut to 12.
            const QFont font = systemFont(std::min(std::max(0.055 * side, 7.5) * textSizeScale(), 12.0), fontWeight::medium);
            const double size = fontPointSize(font);
            // White letters would be hard to read on the two brightest discs, so these get darker
            // warm and cool tones.
            const bool tinted = !previewImage && (tone == WheelTone::light || tone == WheelTone::white);
            QColor warm = tinted ? QColor(167, 91, 48) : QColor(Qt::white);
            QColor cool = tinted ? QColor(45, 101, 128) : QColor(Qt::white);
            const double factor = tinted ? 0.63 : 0.67;
            warm.setAlphaF(static_cast<float>(clamp01(factor * O[0])));
            cool.setAlphaF(static_cast<float>(clamp01(factor * O[1])));
            // The angles are in radians, counter-clockwise from the right: WARM sits at 129.6
            // degrees, upper left, and COOL at -15 degrees, right and just below the middle.
            if (O[0] > 0) drawCurvedLabel(painter, "WARM", warm, font, 2.261946710584651, 0.2 * size, 0.415 * side);
            if (O[1] > 0) drawCurvedLabel(painter, "COOL", cool, font, -0.2617993877991494, 0.2 * size, 0.415 * side);
        }
    }
    const QPointF H = handleCentre();
    if (hovering || isFirstResponder()) {
        const QPointF N = wheelPoint(neutralOffset);
        QPainterPath marker;
        marker.addEllipse(N, 5, 5);
        painter.fillPath(marker, QColor::fromRgbF(1, 1, 1, 0.12f));
        const ColourOffset hp = usesDirectPositions ? offset : wheelHandlePosition(offset);
        // The line is left out while the handle is within a tenth of the radius of neutral, where
        // the marker and the handle nearly cover it.
        if (std::hypot(hp.x - neutralOffset.x, hp.y - neutralOffset.y) > 0.1) {
            painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.2f), 1));
            painter.drawLine(N, H);
        }
    }
    // The handle is painted last, so it stays on top of the labels, the marker and the line.
    const bool onHandle = isPointerOnHandle();
    QPainterPath handle;
    handle.addEllipse(H, onHandle ? 7.5 : 6, onHandle ? 7.5 : 6);
    fillWithShadow(painter, handle, Qt::white, onHandle ? 0.55 : 0.45, onHandle ? 5 : 4);
}

}  // namespace vistrel
