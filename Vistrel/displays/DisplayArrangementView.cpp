/*
 * Draws a scaled map of the connected displays and keeps it current while active. setActive(true)
 * asks for a reload and starts a repeating timer; reload() requests the layout through listLayout,
 * and applyLayoutReply() turns the reply into screens, passes them to the scaling controller and
 * refreshes the wallpaper thumbnails. The generation number and the alive_ token let late replies
 * be dropped. layoutTransform() serves both drawing and edge hit testing, so the two agree. While
 * a drag or resolution change is under way, drawRect() shows draft rectangles in place of the
 * stored ones.
 */
#include "Vistrel/displays/DisplayArrangementView.h"

#include <algorithm>
#include <cmath>

#include <QPainter>
#include <QPainterPath>
#include <QUrl>

#include "Vistrel/displays/ArrangementArrows.h"
#include "Vistrel/displays/ArrangementHoverPresenter.h"
#include "Vistrel/displays/DisplaySetupMemory.h"
#include "Vistrel/displays/WallpaperSelection.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/foundation/DisplayArrangementGeometry.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/scaling/ScalingCommands.h"
#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/HoverLift.h"
#include "Vistrel/ui/ScalableLabel.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/display/Screens.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/imaging/ImageFile.h"
#include "platform/spaces/DesktopPictures.h"
#include "platform/ui/Window.h"

namespace vistrel {

namespace geometry = DisplayArrangementGeometry;
using platform::Rect;
using platform::json::Json;

namespace {

QImage thumbnail(const std::string& path) {
    platform::imaging::ImageReadLimits limits;
    limits.maxDeliveredSide = 800;
    auto picture = platform::imaging::readImageFile(path, limits);
    if (!picture) return QImage();
    const auto& b = **picture;
    // This constructor only wraps the reader's pixels, so copy() is needed before `picture` goes
    // out of scope and may free them.
    return QImage(b.baseAddress(), b.width(), b.height(), static_cast<qsizetype>(b.bytesPerRow()),
                  QImage::Format_ARGB32_Premultiplied)
        .copy();
}

QColor fromSRGB(int r, int g, int b, double alpha = 1) { return QColor(r, g, b, static_cast<int>(std::lround(alpha * 255))); }

}  // namespace

DisplayArrangementView::DisplayArrangementView(platform::System& system, DisplayScalingController& scaling,
                                               ArrangementArrows& arrows, ArrangementHoverPresenter& presenter,
                                               DisplaySetupMemory* setupMemory, const QRectF& frame)
    : system_(system), scaling_(scaling), arrows_(arrows), presenter_(presenter) {
    setFrame(frame);
    emptyField = makeThemedLabel("", 13, fontWeight::regular);
    emptyField->setLineBreak(platform::ui::LineBreak::wordWrap);
    emptyField->setObjectName("VistrelDynamicStatus");  // its accessibility identifier
    addSubview(emptyField);
    accessibilityLabel =
        "Arrange Displays. Drag external display. Use the arrows to perfectly line up the external display with your main display";
    hoverLift = std::make_unique<HoverLift>(system, [] { return reduceMotionEnabled(); });
    // The default listing runs the scaling command; it captures only the system, and the view's
    // lifetime is guarded by the completion that reload() passes in.
    listLayout = [&system](std::function<void(std::optional<Json>, bool)> completion) {
        runScalingCommand(system, {"--list"}, std::nullopt, std::move(completion));
    };
    // setupMemory may be null, in which case cancelling does nothing.
    cancelSetupRecall = [setupMemory] {
        if (setupMemory) setupMemory->cancelRecall();
    };
    std::weak_ptr<int> alive = alive_;
    resolutionObserver_ = system.notificationCenter().addObserver(kResolutionChangedNotification, [this, alive](const platform::Notification&) {
        if (alive.lock()) previewResolutionChange();
    });
}

DisplayArrangementView::~DisplayArrangementView() {
    if (timer) timer->cancel();
    // The callbacks hold weak copies of this token, so once it is gone a late reply, timer tick or
    // notification returns without touching the view.
    alive_.reset();
}

void DisplayArrangementView::viewDidMoveToWindow() {
    platform::assertMainThread(system_.mainRunLoop());
    // Leaving a window also switches the view off, which stops the timer and frees the pictures.
    // Entering one does not switch it on; that takes a call of setActive(true).
    if (platform::ui::Window* w = window()) w->setAcceptsMouseMovedEvents(true);
    else setActive(false);
}

// ---- Activation, layout and thumbnails -----------------------------------------------------------

void DisplayArrangementView::setActive(bool active) {
    platform::assertMainThread(system_.mainRunLoop());
    if (active == enabled) return;
    enabled = active;
    // Raised on both switching on and off. A listing requested at generation 3 comes back to
    // generation 5 after an off and on, and is ignored.
    ++generation;
    if (!active) {
        if (timer) timer->cancel();
        timer.reset();
        setHoverKey(std::nullopt);
        endEdgeResize(false);
        endDrag(false);
        updateEdgeResizeHover(std::nullopt);
        resolutionDraft.reset();
        resolutionTransform.reset();
        resolutionKey.reset();
        resolutionAwaitingCommit = false;
        // Both maps are cleared together: refreshThumbnails() skips a display whose URL is already
        // known, so a URL left without its image would keep the picture missing.
        images.clear();
        wallpaperURLs.clear();
        return;
    }
    reload();
    std::weak_ptr<int> alive = alive_;
    timer = system_.mainRunLoop().scheduleRepeating(
        platform::Seconds(1.0),
        [this, alive] {
            if (!alive.lock()) return;
            // Without a windowVisible handler the window counts as visible; a hidden one costs no
            // picture reads.
            if (!windowVisible || windowVisible()) refreshThumbnails();
        },
        platform::Seconds(0.2));
}

// Checked both when a listing is requested and when it arrives, so one that returns in the middle
// of a change is not applied.
bool DisplayArrangementView::engineIdle() const {
    return !scaling_.isSelectedDragging() && !scaling_.isSelectedChangeInProgress() && !scaling_.isChangingDisplays();
}

void DisplayArrangementView::reload() {
    platform::assertMainThread(system_.mainRunLoop());
    // dragIndex points into screens, so the list must not be replaced during a drag; the wish to
    // reload is only noted.
    if (dragIndex) {
        refreshAfterDrag = true;
        return;
    }
    // The loading flag allows one listing at a time.
    if (!enabled || loading || busy || !engineIdle() || !listLayout) return;
    loading = true;
    const int requested = generation;
    std::weak_ptr<int> alive = alive_;
    listLayout([this, alive, requested](std::optional<Json> reply, bool succeeded) {
        if (alive.lock()) applyLayoutReply(reply, succeeded, requested);
    });
}

void DisplayArrangementView::applyLayoutReply(const std::optional<Json>& reply, bool succeeded, int requested) {
    platform::assertMainThread(system_.mainRunLoop());
    // Cleared before any check, since a rejected reply would otherwise block every later reload.
    loading = false;
    if (!enabled || requested != generation || !engineIdle() || !succeeded || !reply || !reply->is_object()) return;
    auto list = reply->find("displays");
    if (list == reply->end() || !list->is_array()) return;
    // All entries are checked before anything is stored, so one malformed entry leaves the
    // previous map whole.
    for (const Json& d : *list)
        if (!d.is_object()) return;
    // A drag or other work may have begun while the listing ran. The reply is then discarded, and
    // a drag notes that a new one is needed.
    if (dragIndex || busy) {
        refreshAfterDrag = dragIndex.has_value();
        return;
    }
    snapshot.assign(list->begin(), list->end());
    // Entries that cannot be converted are left out of screens but stay in snapshot, so an index
    // into one list need not fit the other. Without display services the map is empty.
    screens.clear();
    if (auto* displays = system_.find<platform::DisplayServices>())
        for (const Json& d : snapshot)
            if (auto screen = ArrangementScreen::fromWorkerDisplay(d, *displays, appDefaults())) screens.push_back(*screen);
    // The draft is drawn until this point and ends in the same pass that brings the new
    // rectangles, so the map does not fall back to the old ones in between.
    if (resolutionAwaitingCommit) {
        resolutionDraft.reset();
        resolutionTransform.reset();
        resolutionKey.reset();
        resolutionAwaitingCommit = false;
    }
    scaling_.setArrangementForResolution(screens);
    setNeedsDisplay();
    if (platform::ui::Window* w = window()) w->invalidateCursorRectsForView(this);
    refreshThumbnails();
}

void DisplayArrangementView::refreshThumbnails() {
    platform::assertMainThread(system_.mainRunLoop());
    if (!enabled) return;
    if (onWallpaperRefresh) onWallpaperRefresh();
    auto* screenList = system_.find<platform::Screens>();
    auto* pictures = system_.find<platform::DesktopPictures>();
    // One listing of the screens for every thumbnail.
    const std::vector<platform::ScreenInfo> shown =
        screenList && pictures && !screens.empty() ? screenList->screens() : std::vector<platform::ScreenInfo>();
    for (const ArrangementScreen& s : screens) {
        std::optional<std::string> url;
        // A display missing from the current screens gets no URL and loses its thumbnail below.
        // The listing is empty when pictures is null, so this test also protects the call that
        // follows.
        if (std::any_of(shown.begin(), shown.end(), [&](const platform::ScreenInfo& i) { return i.displayID == s.source; }))
            url = pictures->desktopImageURL(s.source);
        const QUrl parsed(url ? QString::fromStdString(*url) : QString());
        if (!url || !parsed.isLocalFile()) {
            images.erase(s.key);
            wallpaperURLs.erase(s.key);
            setNeedsDisplay();
            continue;
        }
        // Without this, each timer tick would decode every picture again. Only the URL is
        // compared.
        if (auto known = wallpaperURLs.find(s.key); known != wallpaperURLs.end() && known->second == *url) continue;
        QImage image = thumbnail(parsed.toLocalFile().toStdString());
        // The URL is forgotten along with the image, so a failed read is tried again on the next
        // refresh.
        if (image.isNull()) {
            images.erase(s.key);
            wallpaperURLs.erase(s.key);
        } else {
            images[s.key] = image;
            wallpaperURLs[s.key] = *url;
        }
        setNeedsDisplay();
    }
}

// ---- Geometry --------------------------------------------------------------------------------------

DisplayArrangementView::Transform DisplayArrangementView::layoutTransform() const {
    platform::assertMainThread(system_.mainRunLoop());
    // A held transform comes before the fitted one. Otherwise the scale and centre would shift
    // with every change to the rectangles during the interaction.
    if (resolutionTransform) return *resolutionTransform;
    if (fixedTransform) return *fixedTransform;
    if (screens.empty()) return {1, 0, 0};
    double minX = screens[0].rect.minX(), minY = screens[0].rect.minY(), maxX = screens[0].rect.maxX(),
           maxY = screens[0].rect.maxY();
    for (const auto& s : screens) {
        minX = std::min(minX, s.rect.minX());
        minY = std::min(minY, s.rect.minY());
        maxX = std::max(maxX, s.rect.maxX());
        maxY = std::max(maxY, s.rect.maxY());
    }
    const QRectF area = bounds().adjusted(8, 8, -8, -8);
    // The tighter axis decides. Displays spanning 4000 x 1000 in a 400 x 200 area give min(0.1,
    // 0.2) * 0.96 = 0.096, a map 384 points wide. The lower limit of 1 prevents division by zero.
    const double scale =
        0.96 * std::min(area.width() / std::max(maxX - minX, 1.0), area.height() / std::max(maxY - minY, 1.0));
    // Puts the middle of the displays' union on the middle of the area: with a centre at x 208 and
    // a span of 0 to 4000 at 0.096, offsetX is 208 - 192 = 16.
    return {scale, area.center().x() - scale * (minX + maxX) / 2, area.center().y() - scale * (minY + maxY) / 2};
}

QRectF DisplayArrangementView::viewRect(const Rect& r) const {
    platform::assertMainThread(system_.mainRunLoop());
    const Transform t = layoutTransform();
    return QRectF(t.offsetX + t.scale * r.minX(), t.offsetY + t.scale * r.minY(), t.scale * r.width(),
                  t.scale * r.height());
}

std::optional<std::pair<std::size_t, DisplayArrangementView::ResizeHandle>> DisplayArrangementView::edgeHandle(
    QPointF p) const {
    platform::assertMainThread(system_.mainRunLoop());
    auto handleOf = [&](const QRectF& r) {
        ResizeHandle h;
        // -1 is the left band, 1 the right and 0 neither; both axes set means a corner. For a
        // display from 100 to 200, x = 195 gives 1 and x = 150 gives 0.
        h.x = p.x() <= r.left() + 6 ? -1 : p.x() >= r.right() - 6 ? 1 : 0;
        h.y = p.y() <= r.top() + 6 ? -1 : p.y() >= r.bottom() - 6 ? 1 : 0;
        return h;
    };
    auto contains = [](const QRectF& r, QPointF p) {
        return p.x() >= r.left() && p.x() <= r.right() && p.y() >= r.top() && p.y() <= r.bottom();
    };
    // Searched backwards because later displays are painted over earlier ones. The first one that
    // holds the point settles the answer, so a point in its middle does not reach the edge of a
    // display beneath.
    for (std::size_t i = screens.size(); i-- > 0;) {
        const QRectF r = viewRect(screens[i].rect);
        if (!contains(r, p)) continue;
        // Above 18 points the two 6-point bands leave more than 6 in the middle that belongs to no
        // edge. Smaller displays offer no handle.
        if (!(r.width() > 18) || !(r.height() > 18)) return std::nullopt;
        const ResizeHandle h = handleOf(r);
        if (h.x == 0 && h.y == 0) return std::nullopt;
        return std::pair{i, h};
    }
    // Reached only by points inside no display. The grab area extends 4 points outwards, and since
    // the point lies outside the rectangle, at least one axis of the handle is set.
    for (std::size_t i = screens.size(); i-- > 0;) {
        const QRectF r = viewRect(screens[i].rect);
        if (!(r.width() > 18) || !(r.height() > 18) || !contains(r.adjusted(-4, -4, 4, 4), p)) continue;
        return std::pair{i, handleOf(r)};
    }
    return std::nullopt;
}

std::size_t DisplayArrangementView::mainIndex() const {
    for (std::size_t i = 0; i < screens.size(); ++i)
        if (screens[i].main) return i;
    // Also the answer for an empty list, so a caller must check screens before using the index.
    return 0;
}

// ---- Drawing ---------------------------------------------------------------------------------------

void DisplayArrangementView::drawRect(QPainter& painter, const QRectF&) {
    platform::assertMainThread(system_.mainRunLoop());
    const AppTheme theme = AppTheme::current();
    painter.fillRect(bounds(), theme.surfaceColour());
    painter.setRenderHint(QPainter::Antialiasing);

    emptyField->setHidden(!screens.empty());
    emptyField->setFrame(QRectF(20, 95, width() - 40, 25));
    const std::string empty = loading ? "Loading displays\u2026" : "No displays available";
    if (emptyField->text() != empty) emptyField->setText(empty);
    emptyField->setTextColour(theme.secondaryColour());

    const Transform t = layoutTransform();
    auto shownRect = [&](std::size_t i) -> Rect {
        // The dragged display shows the raw swap position while a swap is offered, otherwise its
        // draft. Resolution drafts apply to the displays that are not dragged.
        if (dragIndex && *dragIndex == i) {
            if (swapIndex && swapRaw) return *swapRaw;
            return draft.value_or(screens[i].rect);
        }
        if (resolutionDraft)
            if (auto it = resolutionDraft->find(screens[i].key); it != resolutionDraft->end()) return it->second;
        return screens[i].rect;
    };
    auto toView = [&](const Rect& r) {
        return QRectF(t.offsetX + t.scale * r.minX(), t.offsetY + t.scale * r.minY(), t.scale * r.width(),
                      t.scale * r.height());
    };
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < screens.size(); ++i)
        if (!dragIndex || *dragIndex != i) order.push_back(i);
    // Last, so the dragged display is painted over the others.
    if (dragIndex && *dragIndex < screens.size()) order.push_back(*dragIndex);
    const bool lifts = !dragIndex && !resolutionDraft && !busy && !reduceMotionEnabled() && hoverLift->amount > 0;
    // The unified wallpaper covers the union of the shown rectangles (turned y up for the crop rule).
    const bool unified = wallpaperMode && wallpaperImage && !wallpaperImage->isNull();
    // A rectangle at y 100 with height 200 becomes one at y -300: its bottom edge turns into the
    // new minimum.
    auto upward = [](const Rect& r) { return Rect{r.minX(), -r.maxY(), r.width(), r.height()}; };
    Rect shownUnion;
    if (unified && !screens.empty()) {
        double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
        for (std::size_t i = 0; i < screens.size(); ++i) {
            const Rect r = upward(shownRect(i));
            x0 = std::min(x0, r.minX());
            y0 = std::min(y0, r.minY());
            x1 = std::max(x1, r.maxX());
            y1 = std::max(y1, r.maxY());
        }
        shownUnion = Rect(x0, y0, x1 - x0, y1 - y0);
    }
    for (std::size_t i : order) {
        QRectF r = toView(shownRect(i));
        // Raises the hovered display by up to 2 points as the animation's amount goes to 1.
        if (lifts && animatedHoverKey == screens[i].key) r.translate(0, -2 * hoverLift->amount);
        painter.save();
        QPainterPath clip;
        clip.addRoundedRect(r, 7, 7);
        painter.setClipPath(clip);
        // A dark base that stands alone where no picture is available and darkens the partly
        // transparent picture otherwise.
        painter.fillRect(r, QColor(0, 0, 0, static_cast<int>(std::lround(0.85 * 255))));
        if (unified) {
            // The crop follows the shown rectangles, so the shared picture is divided anew while a
            // display is dragged or resized.
            const Rect crop = wallpaperCropRect(platform::Size{double(wallpaperImage->width()), double(wallpaperImage->height())},
                                                upward(shownRect(i)), shownUnion);
            painter.setOpacity(busy && !dragIndex ? 0.4 : 0.85);
            painter.drawImage(r, *wallpaperImage, QRectF(crop.minX(), crop.minY(), crop.width(), crop.height()));
        } else if (auto image = images.find(screens[i].key); image != images.end()) {
            painter.setOpacity(busy && !dragIndex ? 0.4 : 0.85);
            painter.drawImage(r, image->second);
        }
        // Drops the clip and the opacity, which would otherwise cut and fade the selection
        // outline.
        painter.restore();
        if (wallpaperMode && selectedDisplayKey == screens[i].key) {
            painter.save();
            painter.setPen(QPen(theme.accentColour(), 2));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(r.adjusted(1, 1, -1, -1), 6, 6);
            painter.restore();
        }
    }

    // The ring around the display whose edge is dragged or rested on.
    std::optional<std::size_t> ring = edgeResize ? std::optional<std::size_t>(edgeResize->index) : resizeHoverIndex;
    if (!dragIndex && !busy && ring && *ring < screens.size()) {
        // Growing by half the 1.5-point stroke puts the ring wholly outside the display; the
        // radius grows from 7 to 7.75 to match.
        const QRectF r = toView(shownRect(*ring)).adjusted(-0.75, -0.75, 0.75, 0.75);
        QPainterPath outline;
        outline.addRoundedRect(r, 7.75, 7.75);
        QPainterPathStroker stroker;
        stroker.setWidth(1.5);
        stroker.setCapStyle(Qt::RoundCap);
        stroker.setJoinStyle(Qt::RoundJoin);
        stroker.setMiterLimit(2);
        const QPainterPath band = stroker.createStroke(outline);
        painter.save();
        painter.translate(0.75, 0.75);
        // Strokes of width 3, 2 and 1 lie over each other at a third of the strength, so the
        // shadow is darkest near the band and fades outwards.
        for (int blur = 3; blur >= 1; --blur)
            painter.strokePath(band, QPen(QColor(0, 0, 0, static_cast<int>(0.5 * 255 / 3)), blur));
        painter.fillPath(band, QColor(0, 0, 0, static_cast<int>(std::lround(0.3 * 255))));
        painter.restore();
        const Gradient accent = accentGradient();
        QLinearGradient gradient(r.topLeft(), r.bottomRight());
        gradient.setColorAt(0, accent.start);
        gradient.setColorAt(1, accent.end);
        gradient.setSpread(QGradient::PadSpread);
        painter.fillPath(band, gradient);
    }

    drawGuides(painter, t);
    drawSwapBadge(painter);
}

void DisplayArrangementView::drawGuides(QPainter& painter, const Transform& t) {
    using ArrangementGuides::Line;
    std::vector<Line> lines;
    // Collects the rectangles to align with, leaving out the display that moves; `drafted` chooses
    // the resolution draft where there is one.
    auto others = [&](std::size_t skip, bool drafted) {
        std::vector<Rect> list;
        for (std::size_t i = 0; i < screens.size(); ++i) {
            if (i == skip) continue;
            Rect r = screens[i].rect;
            if (drafted && resolutionDraft)
                if (auto it = resolutionDraft->find(screens[i].key); it != resolutionDraft->end()) r = it->second;
            list.push_back(r);
        }
        return list;
    };
    auto indexOf = [&](const std::optional<std::string>& key) -> std::optional<std::size_t> {
        // An absent key ends the loop before its first step and gives no index.
        for (std::size_t i = 0; key && i < screens.size(); ++i)
            if (screens[i].key == *key) return i;
        return std::nullopt;
    };
    if (!dragIndex && scaling_.isResizeAlignmentHeld() && resolutionDraft) {
        if (auto i = indexOf(resolutionKey); i && resolutionDraft->count(screens[*i].key)) {
            auto after = ArrangementGuides::lines(resolutionDraft->at(screens[*i].key), others(*i, true), true, true);
            const auto before = ArrangementGuides::lines(screens[*i].rect, others(*i, false), true, true);
            // Alignments that already held before the resize are left out, so only those it
            // creates are marked.
            for (const auto& [pair, line] : after)
                if (!before.count(pair)) lines.push_back(line);
        }
    } else if (dragIndex && !swapIndex && detents && *dragIndex < screens.size()) {
        // A held corner fixes both axes, so it asks for lines in both directions.
        const bool corner = detents->corner.held.has_value();
        const bool vertical = detents->x.held.has_value() || corner, horizontal = detents->y.held.has_value() || corner;
        if (vertical || horizontal) {
            const Rect moving = draft.value_or(screens[*dragIndex].rect);
            for (const auto& [pair, line] : ArrangementGuides::lines(moving, others(*dragIndex, false), vertical, horizontal))
                lines.push_back(line);
        }
    }
    if (lines.empty()) return;
    // Lines of one orientation at one coordinate become one, from the first start to the last end.
    std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
        return std::tie(a.vertical, a.at, a.from, a.to) < std::tie(b.vertical, b.at, b.from, b.to);
    });
    std::vector<Line> merged;
    for (const Line& l : lines) {
        // Sorting has put equal lines next to each other, so comparing with the last one is
        // enough. Spans 0 to 500 and 800 to 1200 at one coordinate become 0 to 1200, gap included.
        if (!merged.empty() && merged.back().vertical == l.vertical && merged.back().at == l.at) {
            merged.back().from = std::min(merged.back().from, l.from);
            merged.back().to = std::max(merged.back().to, l.to);
        } else {
            merged.push_back(l);
        }
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    // The wide dark pen goes first; the coloured line on top leaves 1 point of it on either side
    // as contrast against the pictures.
    for (const QPen& pen : {QPen(QColor(0, 0, 0, static_cast<int>(std::lround(0.35 * 255))), 3),
                            QPen(fromSRGB(192, 38, 213), 1)}) {
        painter.setPen(pen);
        for (const Line& l : merged) {
            if (l.vertical) {
                // With antialiasing off, the half point sets the line on the middle of a pixel
                // column: 120.3 becomes 120.5.
                const double x = std::round(t.offsetX + t.scale * l.at) + 0.5;
                painter.drawLine(QPointF(x, t.offsetY + t.scale * l.from - 10), QPointF(x, t.offsetY + t.scale * l.to + 10));
            } else {
                const double y = std::round(t.offsetY + t.scale * l.at) + 0.5;
                painter.drawLine(QPointF(t.offsetX + t.scale * l.from - 10, y), QPointF(t.offsetX + t.scale * l.to + 10, y));
            }
        }
    }
    painter.restore();
}

void DisplayArrangementView::drawSwapBadge(QPainter& painter) {
    if (!dragIndex || !swapIndex) return;
    const QString text = QString::fromUtf8("\u2190  Swap  \u2192");
    const QFont font = themeFont(12, fontWeight::semibold);
    const QFontMetricsF metrics(font);
    const double w = std::ceil(metrics.horizontalAdvance(text)) + 24, h = 24;
    // The right limit is applied before the left one, so in a view too narrow for the pill its
    // left end stays visible.
    double x = std::min(swapPoint.x() - w / 2, bounds().right() - 4 - w);
    x = std::max(x, bounds().left() + 4);
    // The pill floats 14 points above swapPoint. With the view's top at 0, a point at y 30 would
    // give -8 and is held at 4.
    const double y = std::max(swapPoint.y() - 14 - h, bounds().top() + 4);
    const QRectF pill(x, y, w, h);
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, static_cast<int>(std::lround(0.78 * 255))));
    // A radius of half the height of 24 makes the ends fully round.
    painter.drawRoundedRect(pill, 12, 12);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(pill, Qt::AlignCenter, text);
    painter.restore();
}

}  // namespace vistrel
