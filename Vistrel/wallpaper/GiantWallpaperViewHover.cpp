// The section's hover rule over the gallery, the choices window's items and
// the local monitor's handler.
#include <algorithm>
#include <cmath>

#include "Vistrel/ui/ViewHelpers.h"
#include "Vistrel/wallpaper/AddWallpaperButton.h"
#include "Vistrel/wallpaper/GiantWallpaperView.h"
#include "Vistrel/wallpaper/WallpaperHoverGalleryScroll.h"
#include "Vistrel/wallpaper/WallpaperHoverPresenter.h"
#include "Vistrel/wallpaper/WallpaperThumbnail.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

namespace vistrel {

namespace ui = platform::ui;

namespace giant_wallpaper_hover {

// Positive inside `r` (distance to the nearest edge), negative outside
// (the straight distance to `r`).
double signedDistance(const QRectF& r, QPointF p) {
    // On an edge the smallest difference is 0, so the sign changes exactly at the border of `r`.
    if (r.contains(p))
        return std::min({p.x() - r.left(), r.right() - p.x(), p.y() - r.top(), r.bottom() - p.y()});
    // Each axis gives its gap to `r`, or 0 when p lies within that span. A point 3 to the left and
    // 4 above gets -5.
    const double dx = std::max({r.left() - p.x(), 0.0, p.x() - r.right()});
    const double dy = std::max({r.top() - p.y(), 0.0, p.y() - r.bottom()});
    return -std::hypot(dx, dy);
}

double distance(QPointF a, QPointF b) { return std::hypot(a.x() - b.x(), a.y() - b.y()); }

}  // namespace giant_wallpaper_hover

// Only the corner is converted and the size is carried over, so the result holds while view and
// section share one scale.
QRectF GiantWallpaperView::sectionRect(const ui::View* view, const QRectF& rect) const {
    return QRectF(convertFromWindow(view->convertToWindow(rect.topLeft())), rect.size());
}

// Eases from 0 at 16 units outside to 1 at 24 units inside. At d = 4, s is 20 / 40 = 0.5 and the
// result is 0.5 too.
double GiantWallpaperView::hoverStrength(double d) {
    const double s = std::clamp((d + 16) / 40, 0.0, 1.0);
    return s * s * (3 - 2 * s);
}

void GiantWallpaperView::updateGalleryHover(bool moved, bool scrolled, QPointF p) {
    platform::assertMainThread(system_.mainRunLoop());
    using namespace giant_wallpaper_hover;
    // Saved before the overwrite below, because the held-preview test compares the old and new
    // positions.
    const std::optional<QPointF> previous = hoverPointer;
    if (moved) hoverPointer = p;
    // p is in the section's coordinates and q in the scroll view's; the controls and the clip
    // frame are tested with q.
    const QPointF q = scroll->convertFromWindow(convertToWindow(p));
    WallpaperScrollNavigation& navigation = *scroll->navigation;
    navigation.revealSideScrollers(auditionURL.has_value(), q);
    // Runs ahead of the early returns so that the choices window follows the gallery on every
    // path.
    syncChoicesWindow();
    // Dragging a side scroller freezes the current preview at full opacity, and the hold remains
    // after the drag ends.
    if (navigation.isDraggingSideScroller()) {
        scrollPreviewHeld = true;
        wheelPreviewActive = false;
        hoverPresenter_->setHoverOpacity(1);
        return;
    }
    const auto audition = [this](const std::string& url) {
        auditionURL = url;
        hoverWallpaper(url, true);
    };
    if (sectionRect(addWallpaperButton, addWallpaperButton->bounds()).adjusted(-4, -4, 4, 4).contains(p)) return endHoverAudition();
    for (WallpaperThumbnail* thumbnail : buttons) {
        if (!thumbnail->onDelete) continue;
        // A delete mark, with a margin of 2 around it, also dismisses the presenter, so aiming at
        // deletion shows no preview.
        const QRectF mark = sectionRect(thumbnail, thumbnail->deleteFrame()).adjusted(-2, -2, 2, 2);
        if (mark.contains(p)) {
            endHoverAudition();
            hoverPresenter_->dismiss();
            return;
        }
    }
    const ui::ClipView& clip = scroll->contentView();
    const QRectF g = sectionRect(&clip, clip.bounds());
    // The widening affects only the fade; `g` stays as it is for deciding which thumbnails are
    // visible. With the left scroller shown, a point on the gallery's old left edge counts as 24
    // inside and gets full strength unless the top or bottom edge is nearer.
    QRectF widened = g;
    if (navigation.left->enabled && navigation.left->revealed) widened.setLeft(widened.left() - 24);
    if (navigation.right->enabled && navigation.right->revealed) widened.setRight(widened.right() + 24);
    if (widened.isEmpty()) return endHoverAudition();
    const double s = hoverStrength(signedDistance(widened, p));
    if (s <= 0) return endHoverAudition();

    bool overContent = clip.frame().contains(q);
    // Controls lying over the content do not count as content. The hold set here keeps the preview
    // steady when the pointer leaves them again.
    if (overContent && navigation.isOverControls(q - navigation.frame().topLeft())) {
        overContent = false;
        scrollPreviewHeld = true;
        wheelPreviewActive = false;
        hoverPointer = p;
    }
    std::vector<std::size_t> visible;
    for (std::size_t i = 0; i < buttons.size(); ++i)
        if (sectionRect(buttons[i], buttons[i]->bounds()).intersects(g)) visible.push_back(i);
    std::optional<std::size_t> nearest;
    {
        std::size_t found = buttons.size();
        double best = 0;
        for (std::size_t i : visible) {
            const double d = distance(sectionRect(buttons[i], buttons[i]->bounds()).center(), p);
            // found == buttons.size() means none yet; on equal distances the lower index stays.
            if (found == buttons.size() || d < best) {
                found = i;
                best = d;
            }
        }
        // buttons and assets run in parallel, so this bound makes the later assets[*nearest]
        // valid.
        if (found < buttons.size() && found < assets.size()) nearest = found;
    }

    // A hold ends only on a real pointer movement over the content, into or towards the nearest
    // thumbnail, and only if that one is not already auditioned. Going from 60 to 50 units from
    // its centre counts as towards. Until then only the opacity changes.
    if (scrollPreviewHeld) {
        if (overContent && canPreviewHover() && moved && previous && *previous != p && nearest) {
            const QRectF frame = sectionRect(buttons[*nearest], buttons[*nearest]->bounds());
            const bool towards = frame.contains(p) || distance(frame.center(), p) < distance(frame.center(), *previous);
            const std::string& url = assets[*nearest].url;
            if (towards && auditionURL != url) {
                scrollPreviewHeld = false;
                audition(url);
            }
        }
        if (auditionURL) hoverPresenter_->setHoverOpacity(s);
        return;
    }
    if (!canPreviewHover()) return endHoverAudition();
    if (overContent) {
        hoverPresenter_->setHoverOpacity(s);
        // After a wheel scroll the thumbnail right under the pointer is auditioned; over a gap the
        // previous audition stays.
        if (scrolled && wheelPreviewActive) {
            for (std::size_t i : visible) {
                if (!sectionRect(buttons[i], buttons[i]->bounds()).contains(p)) continue;
                if (i < assets.size() && auditionURL != assets[i].url) audition(assets[i].url);
                break;
            }
            return;
        }
        // Starts an audition where there is none, and leaves a running one alone.
        if (!auditionURL && nearest) audition(assets[*nearest].url);
        return;
    }
    // Beside the content a running audition fades with distance, but none is started.
    if (auditionURL) hoverPresenter_->setHoverOpacity(s);
}

void GiantWallpaperView::syncChoicesWindow() {
    platform::assertMainThread(system_.mainRunLoop());
    ui::Window* w = window();
    if (!active || !w || !w->isVisible()) return;
    const ui::ClipView& clip = scroll->contentView();
    const QRectF viewport = screenRect(&clip, clip.bounds());
    std::vector<WallpaperChoicesView::Item> items;
    for (std::size_t i = 0; i < buttons.size() && i < assets.size(); ++i) {
        WallpaperThumbnail* thumbnail = buttons[i];
        const QRectF frame = screenRect(thumbnail, thumbnail->bounds());
        // Thumbnails scrolled fully out of the viewport get no item.
        if (!frame.intersects(viewport)) continue;
        WallpaperChoicesView::Item item;
        item.url = assets[i].url;
        item.image = assets[i].image;
        item.frame = frame;
        item.chosen = thumbnail->chosen;
        // deleteFrame is filled in only for pictures that can be deleted.
        if (thumbnail->onDelete) item.deleteFrame = screenRect(thumbnail, thumbnail->deleteFrame());
        items.push_back(std::move(item));
    }
    hoverPresenter_->setChoices(std::move(items), scroll, viewport);
}

// Every path returns the event itself, so watching the pointer takes nothing away from other
// handlers.
ui::Event GiantWallpaperView::handleHoverEvent(const ui::Event& event) {
    platform::assertMainThread(system_.mainRunLoop());
    if (event.window != window() || hasVisibleBlockingOverlay(window())) return event;
    if (event.type == ui::EventType::leftMouseDragged) {
        if (scroll->navigation->isDraggingSideScroller()) {
            updateHover(false, false);
        } else {
            // Any other drag ends the preview and suppresses hovering until a later event arrives
            // with no button pressed and no live resize.
            hoverSuppressedUntilPointerMoves = true;
            endHoverAudition();
            hoverPresenter_->dismiss();
        }
        return event;
    }
    if (!inLiveResize && !ui::Application::shared().isMouseButtonPressed()) {
        hoverSuppressedUntilPointerMoves = false;
        wheelPreviewActive = false;
    }
    updateHover(true, false);
    return event;
}

}  // namespace vistrel
