/*
 * Answers questions about views and windows that the themed controls depend on, and holds
 * geometry, colour and product mark helpers. Hover checks combine the blocking overlays in a
 * window's content view with a table that links auxiliary windows to their owners. That table and
 * the list of excluded window sources are shared state that lasts as long as the program. The
 * geometry helpers handle empty or tiny input explicitly, and the mark is built as a path, stroked
 * to an outline and used as a clip.
 */
#include "Vistrel/ui/ViewHelpers.h"

#include <cmath>
#include <map>

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPathStroker>

#include "Vistrel/colour/ColourMaths.h"
#include "platform/core/MainThread.h"
#include "platform/core/System.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

namespace vistrel {

using platform::ui::Application;
using platform::ui::View;
using platform::ui::Window;

View* InputBlockingOverlayView::hitTest(QPointF point) {
    platform::assertMainThread();
    // The point is compared with the frame, so it has to be in the superview's coordinates.
    if (isHidden() || !frame().contains(point)) return nullptr;
    return View::hitTest(point);
}

// A null view, or one without a window or content view, counts as reachable, because nothing can
// cover it.
bool isReachableThroughOverlay(const View* view) {
    if (!view) return true;
    Window* window = view->window();
    if (!window || !window->contentView()) return true;
    auto subs = window->contentView()->subviews();
    // Going backwards, the last visible overlay in the list decides alone. A view inside an
    // earlier overlay is blocked as well, because the loop returns before it gets there.
    for (auto it = subs.rbegin(); it != subs.rend(); ++it) {
        auto* overlay = dynamic_cast<InputBlockingOverlayView*>(*it);
        if (!overlay || overlay->isHidden()) continue;
        for (const View* v = view; v; v = v->superview())
            if (v == overlay) return true;
        return false;
    }
    return true;
}

bool hasVisibleBlockingOverlay(const Window* window) {
    if (!window || !window->contentView()) return false;
    for (View* sub : window->contentView()->subviews())
        if (auto* overlay = dynamic_cast<InputBlockingOverlayView*>(sub); overlay && !overlay->isHidden()) return true;
    return false;
}

namespace {
// Window numbers, so an entry dies with either window.
std::map<int, int>& ownerTable() {
    static std::map<int, int> table;
    return table;
}
}  // namespace

// Each auxiliary window has one owner: a second call replaces the first, and a null owner removes
// the link.
void setWindowOwner(const Window* auxiliary, const Window* owner) {
    if (!auxiliary) return;
    if (owner) ownerTable()[auxiliary->windowNumber()] = owner->windowNumber();
    else ownerTable().erase(auxiliary->windowNumber());
}

Window* windowOwner(const Window* auxiliary) {
    if (!auxiliary) return nullptr;
    auto& table = ownerTable();
    auto it = table.find(auxiliary->windowNumber());
    if (it == table.end()) return nullptr;
    auto& app = Application::shared();
    // Entries of closed windows are dropped here, during lookup. Both numbers are resolved again
    // each time, so the table never hands out a pointer to a window that has gone.
    if (!app.windowWithNumber(it->first)) {
        table.erase(it);
        return nullptr;
    }
    Window* owner = app.windowWithNumber(it->second);
    if (!owner) table.erase(it);
    return owner;
}

bool isPointerOverOwnWindow(const Window* window, platform::Point screenPoint) {
    if (!window) return false;
    Window* owned = windowOwner(window);
    // A window without an owner stands as its own. An auxiliary window is judged by its owner's
    // state: it is the owner that must be key, visible, not miniaturized and free of a sheet.
    const Window* owner = owned ? owned : window;
    auto& app = Application::shared();
    if (!app.isActive() || app.keyWindow() != owner || !owner->isVisible() || owner->isMiniaturized() ||
        owner->attachedSheet())
        return false;
    const int top = app.topmostWindowNumber(screenPoint);
    if (top < 1) return false;
    if (top == window->windowNumber()) return true;
    // From here the topmost window is a different one. That is accepted only for views in the
    // owner itself, when the window on top is one of its auxiliaries. A view in an auxiliary
    // window needs that very window on top.
    if (window != owner) return false;
    Window* topWindow = app.windowWithNumber(top);
    return topWindow && windowOwner(topWindow) == owner;
}

void invalidateCursorRectsRecursively(View* view) {
    if (!view) return;
    if (Window* w = view->window()) w->invalidateCursorRectsForView(view);
    for (View* sub : view->subviews()) invalidateCursorRectsRecursively(sub);
}

// Searches depth first, the root before its subviews, and compares areas by address, so an equal
// copy of an area does not match.
View* viewOwningTrackingArea(const platform::ui::TrackingArea* area, View* root) {
    if (!root || !area) return nullptr;
    for (const auto& a : root->trackingAreas())
        if (a.get() == area) return root;
    for (View* sub : root->subviews())
        if (View* owner = viewOwningTrackingArea(area, sub)) return owner;
    return nullptr;
}

bool rectsNearlyEqual(const platform::Rect& a, const platform::Rect& b) {
    return std::abs(a.minX() - b.minX()) < 1 && std::abs(a.minY() - b.minY()) < 1 &&
           std::abs(a.width() - b.width()) < 1 && std::abs(a.height() - b.height()) < 1;
}

// Either match returns the alternative, never the observed size. With expected 800 x 600 and
// alternative 1600 x 1200, an observed 800.4 x 600 gives 1600 x 1200, while 900 x 600 gives
// nothing. A zero, negative or non-finite value in any of the sizes also gives nothing.
std::optional<platform::Size> confirmedSize(platform::Size observed, platform::Size expected, platform::Size alternative) {
    for (double v : {observed.width, observed.height, expected.width, expected.height, alternative.width, alternative.height})
        if (!std::isfinite(v) || !(v > 0)) return std::nullopt;
    auto matches = [&](platform::Size s) {
        return std::abs(observed.width - s.width) < 1 && std::abs(observed.height - s.height) < 1;
    };
    if (matches(expected) || matches(alternative)) return alternative;
    return std::nullopt;
}

platform::Rect clampRect(platform::Rect rect, const platform::Rect& bounds) {
    if (!(bounds.width() > 0) || !(bounds.height() > 0)) return rect;
    // The size has to shrink before the origin moves, or the upper limit for the origin could fall
    // below the lower one. A 50 wide rectangle at x = 90 within 0 to 100 keeps its width and moves
    // to x = 50.
    rect.size.width = std::min(rect.width(), bounds.width());
    rect.size.height = std::min(rect.height(), bounds.height());
    rect.origin.x = std::min(std::max(rect.minX(), bounds.minX()), bounds.maxX() - rect.width());
    rect.origin.y = std::min(std::max(rect.minY(), bounds.minY()), bounds.maxY() - rect.height());
    return rect;
}

QRectF curvePlotRect(const QRectF& rect) {
    const double w = rect.width(), h = rect.height();
    // The margins give way before the plot does: 14 at the sides and top, 26 at the bottom, and
    // less when space is short. A 200 x 100 rectangle yields a 172 x 60 plot. At height 20 the top
    // and bottom margins are 9.5 each and the plot is 1 high.
    const double ix = std::max(0.0, std::min((w - 1) / 2, 14.0));
    const double iy = std::max(0.0, std::min((h - 1) / 2, 14.0));
    const double b = std::max(0.0, std::min(h - iy - 1, 26.0));
    return QRectF(rect.x() + ix, rect.y() + iy, std::max(w - 2 * ix, 1.0), std::max(h - iy - b, 1.0));
}

std::optional<platform::ScreenInfo> screen(const DisplayInfo& display) {
    if (!platform::System::hasCurrent()) return std::nullopt;
    auto* screens = platform::System::current().find<platform::Screens>();
    if (!screens) return std::nullopt;
    // A capture ID takes precedence over the display's own ID when there is one.
    const std::uint32_t wanted = display.captureID ? *display.captureID : display.id;
    for (const auto& s : screens->screens())
        if (s.displayID == wanted) return s;
    return std::nullopt;
}

namespace {
std::vector<std::function<std::set<std::uint32_t>()>>& excludedSources() {
    static std::vector<std::function<std::set<std::uint32_t>()>> sources;
    return sources;
}
}  // namespace

void registerExcludedWindowSource(std::function<std::set<std::uint32_t>()> source) {
    // Sources are kept for good, so whatever a callback captures must stay valid for the rest of
    // the run.
    excludedSources().push_back(std::move(source));
}

std::set<std::uint32_t> excludedWindowNumbers(const std::set<std::uint32_t>& adding) {
    std::set<std::uint32_t> out = adding;
    // The sources are asked anew on each call, and a number reported twice appears once in the
    // set.
    for (const auto& source : excludedSources()) out.merge(source());
    return out;
}

QColor hsbColour(double hue, double saturation, double brightness) {
    // The colour maths wraps any real hue into one turn and reads non-finite
    // components as 0 (a non-finite sector index would be undefined).
    const auto rgb = hsbToRGB(hue, saturation, brightness);
    return QColor::fromRgbF(static_cast<float>(rgb[0]), static_cast<float>(rgb[1]), static_cast<float>(rgb[2]), 1.0f);
}

namespace {
// Measured from the corner point. The control points therefore lie 5.523 from the ends of the arc,
// the usual cubic approximation of a quarter circle.
constexpr double kCorner = 4.477;  // control point distance of a radius-10 corner

// A corner from `from` (already current) to `to`, turning around `corner`.
void cornerTo(QPainterPath& path, QPointF corner, QPointF to) {
    const QPointF from = path.currentPosition();
    auto toward = [](QPointF a, QPointF b, double d) {
        const QPointF v = b - a;
        const double len = std::hypot(v.x(), v.y());
        return len > 0 ? a + v * (d / len) : a;
    };
    path.cubicTo(toward(from, corner, 10 - kCorner), toward(to, corner, 10 - kCorner), to);
}
}  // namespace

// Two open rounded rectangles that interlock. The first leaves a gap on its right side from y = 35
// to 55, where the second's top edge passes at 45. The second leaves one on its left side from 59
// to 79 for the first's bottom edge at 69. cornerTo starts from the current position, so the order
// of the calls matters.
QPainterPath productMarkPath() {
    QPainterPath p;
    p.moveTo(77, 35);
    p.lineTo(77, 30);
    cornerTo(p, {77, 20}, {67, 20});
    p.lineTo(17, 20);
    cornerTo(p, {7, 20}, {7, 30});
    p.lineTo(7, 59);
    cornerTo(p, {7, 69}, {17, 69});
    p.lineTo(67, 69);
    cornerTo(p, {77, 69}, {77, 59});
    p.lineTo(77, 55);
    p.moveTo(39, 59);
    p.lineTo(39, 55);
    cornerTo(p, {39, 45}, {49, 45});
    p.lineTo(99, 45);
    cornerTo(p, {109, 45}, {109, 55});
    p.lineTo(109, 84);
    cornerTo(p, {109, 94}, {99, 94});
    p.lineTo(49, 94);
    cornerTo(p, {39, 94}, {39, 84});
    p.lineTo(39, 79);
    return p;
}

QPainterPath productMarkOutline() {
    QPainterPathStroker stroker;
    stroker.setWidth(6.5);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    stroker.setMiterLimit(2);
    QPainterPath outline = stroker.createStroke(productMarkPath()).simplified();
    outline.setFillRule(Qt::WindingFill);
    return outline;
}

void drawProductMark(QPainter& painter, const std::optional<QColor>& fill, const QRectF& rect) {
    painter.save();
    const QPainterPath outline = productMarkOutline();
    const QRectF box = outline.boundingRect();
    if (box.width() > 0 && box.height() > 0) {
        // The smaller ratio fits the whole mark without distortion. The offset then brings the
        // scaled box centre onto the centre of the rectangle, which works only with the
        // translation applied before the scale.
        const double s = std::min(rect.height() / box.height(), rect.width() / box.width());
        const QPointF t = rect.center() - box.center() * s;
        painter.translate(t);
        painter.scale(s, s);
        painter.setClipPath(outline, Qt::IntersectClip);
        if (fill) {
            painter.fillRect(box, *fill);
        } else {
            // The gradient runs between the top and bottom lines of the path. The stroke reaches
            // 3.25 units beyond them, and the pad spread gives those parts the end colours.
            QLinearGradient g(QPointF(58, 20), QPointF(58, 94));
            g.setColorAt(0, QColor(109, 59, 238));
            g.setColorAt(1, QColor(192, 38, 213));
            g.setSpread(QGradient::PadSpread);
            painter.fillRect(box.adjusted(-2, -2, 2, 2), g);
        }
    }
    painter.restore();
}

}  // namespace vistrel
