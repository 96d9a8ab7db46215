// The section view: construction, layout, drawing, pointer tracking, the
// hover gate and the folder colour buttons.
#include "Vistrel/wallpaper/GiantWallpaperView.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

#include "Vistrel/displays/DisplayArrangementView.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/HoverHelp.h"
#include "Vistrel/ui/ScalableLabel.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "Vistrel/ui/ThemedButton.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "Vistrel/wallpaper/AddWallpaperButton.h"
#include "Vistrel/wallpaper/FolderTintChoiceButton.h"
#include "Vistrel/wallpaper/FolderTintController.h"
#include "Vistrel/wallpaper/GiantWallpaperFollower.h"
#include "Vistrel/wallpaper/GiantWallpaperPresenter.h"
#include "Vistrel/wallpaper/WallpaperCancellation.h"
#include "Vistrel/wallpaper/WallpaperHoverGalleryScroll.h"
#include "Vistrel/wallpaper/WallpaperHoverPresenter.h"
#include "Vistrel/wallpaper/WallpaperThumbnail.h"
#include "platform/core/Dispatch.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "platform/windows/WindowServer.h"

namespace vistrel {

namespace ui = platform::ui;

namespace giant_wallpaper_view {

// The tag in the tracking area's userInfo. removeHoverTracking removes areas by this key, so
// installing and removing must use the same string.
constexpr const char* kTrackingKey = "VistrelWallpaperSection";
constexpr const char* kPrepareQueue = "Vistrel.giant-wallpaper.prepare";

// The height of a text at a width in the section's fonts: rounded up, + 2.
double textHeight(const QFont& font, const std::string& text, double width) {
    // A width of zero or less is measured as 1, so a very narrow section still gives a usable
    // height.
    return std::ceil(wrappedTextHeight(font, text, std::max(width, 1.0))) + 2;
}

// The top of the lower half, 18 below the height that layout aims the map's bottom at. A width of
// 600 gives 270, raised to 340, so 358; a width of 1000 gives 450, so 468. From about 1044 on it
// stays at 488. The same limits of 340 and 470 stand in layout, and both places must change
// together.
double resolutionTop(double width) {
    const double y = 0.45 * width;
    return y < 470 ? std::max(y, 340.0) + 18 : 488;
}

}  // namespace giant_wallpaper_view

QFont GiantWallpaperView::sectionFont(bool semibold) {
    return themedFont(themeFont(13 * textSizeScale(), semibold ? fontWeight::semibold : fontWeight::regular));
}

// Takes off 36 at either side and fits one to three columns with gaps of 8. For g = 400, 328 / 145
// gives 2 columns, each (328 - 8) / 2 = 160 wide and 90 high at 16:9, with a stride of 98. The
// width is positive only for g above 72; layout passes at least 124.
GiantWallpaperView::GalleryGrid GiantWallpaperView::galleryGrid(double g) {
    GalleryGrid grid;
    grid.columns = std::clamp(static_cast<int>(std::floor((g - 72) / 145)), 1, 3);
    grid.width = (g - 72 - (grid.columns - 1) * 8) / grid.columns;
    grid.height = grid.width * 9 / 16;
    grid.stride = grid.height + 8;
    return grid;
}

// The preferences are a reference, so they are bound in the initialiser list and must outlive the
// view. The folder tint and the preview are dereferenced here without a test, so both must be set.
GiantWallpaperView::GiantWallpaperView(platform::System& system, const QRectF& frame, GiantWallpaperParts parts)
    : wallpaperPreferences(parts.preferences ? *parts.preferences : appDefaults()), system_(system) {
    using namespace giant_wallpaper_view;
    // The stored state.
    alignmentTitleField = makeThemedLabel("Drag to align", 13, fontWeight::semibold);
    addSidecarButton = new ThemedButton();
    addSidecarButton->setTitle("+ Add Sidecar iPad");
    sidecarAdd = parts.sidecarAdd;
    alignmentHelpField = makeThemedLabel(alignmentHelp, 13, fontWeight::regular);
    wallpaperTitleField = makeThemedLabel(wallpaperHeading, 13, fontWeight::semibold);
    wallpaperHelpField = makeThemedLabel(wallpaperHelp, 13, fontWeight::regular);
    // The untinted choice 0 comes last, so a button's position is not its index: position 0 holds
    // index 1. layout hands out the row's frames by position.
    for (int index : {1, 2, 3, 4, 5, 0}) folderTintButtons.push_back(new FolderTintChoiceButton(index));
    folderTintLabel = makeThemedLabel("Matching folder colours", 13, fontWeight::semibold);
    folderTintHelpField = makeThemedLabel("Choose a folder colour that matches your background.", 13, fontWeight::regular);
    folderTint = parts.folderTint;
    statusField = makeThemedLabel("", 11, fontWeight::regular);
    scroll = new WallpaperHoverGalleryScroll();
    gallery = new WallpaperGallery();
    preview = parts.preview;
    addWallpaperButton = new AddWallpaperButton();
    const std::string support = parts.applicationSupport.value_or(system.paths().applicationSupport());
    wallpaperLibrary.folder = support + "/Vistrel/CustomWallpapers";
    preparationRoot = support + "/Vistrel/Wallpapers";
    queue = system.makeQueue(kPrepareQueue);
    if (parts.follower) {
        // Held weakly, so the closure does not keep the follower alive; once it is gone the answer
        // is no selection. With no follower given, currentSelection stays an empty function.
        std::weak_ptr<GiantWallpaperFollower> follower = parts.follower;
        currentSelection = [follower]() -> std::optional<GiantWallpaperSelection> {
            auto f = follower.lock();
            return f ? f->currentSelection() : std::nullopt;
        };
    }
    canChange = parts.scalingSettled ? parts.scalingSettled : [] { return true; };
    hoverPresenter_ = parts.hoverPresenter;
    std::weak_ptr<WallpaperHoverPresenter> hover = hoverPresenter_;
    hoverWallpaper = [hover](const std::string& url, bool show) {
        auto presenter = hover.lock();
        if (!presenter) return;
        if (show) presenter->show(url);
        else presenter->hide(false, url);  // leaving a thumbnail: a fading hide of that picture only
    };
    if (parts.presenter) {
        std::weak_ptr<GiantWallpaperPresenter> presenter = parts.presenter;
        present = [presenter](const GiantWallpaperPrepared& p, PresentCompletion completion) {
            if (auto shown = presenter.lock()) shown->present(p, std::move(completion));
        };
    }
    scalingClosing_ = parts.scalingClosing ? parts.scalingClosing : [] { return false; };
    builtInFolder_ = parts.builtInFolder ? parts.builtInFolder : builtInWallpaperFolder();

    // The view.
    setFrame(frame);
    // The callbacks below capture a bare `this` and can outlive the view. Each first checks this
    // token, whose only owner is alive_; after the destructor resets it they do nothing. The
    // wrapper returns nothing, so a callback with a result has to check the token itself, as
    // onDrop does.
    std::weak_ptr<int> alive = alive_;
    auto whileAlive = [alive](auto body) {
        return [alive, body](auto&&... args) {
            if (alive.lock()) body(std::forward<decltype(args)>(args)...);
        };
    };
    // The status line's accessibility identifier.
    statusField->setObjectName("VistrelDynamicStatus");
    // The Sidecar button.
    addSubview(addSidecarButton);
    // Hidden until updateAddSidecarButton, run by the observer below, decides otherwise. layout
    // reads this state to share out the heading's line.
    addSidecarButton->setHidden(true);
    addSidecarButton->setLabelPointSize(11);
    addSidecarButton->setSubduedStyle(true);
    addSidecarButton->action = whileAlive([this] { addSidecar(); });
    addSidecarButton->accessibilityLabel = "Add Sidecar iPad";
    setHoverHelp("Use an available USB-connected iPad as a Sidecar display.", addSidecarButton);
    // The Sidecar button follows what can be added.
    sidecarObserver = system.notificationCenter().addObserver(
        kSidecarAddChangedNotification, whileAlive([this](const platform::Notification&) { updateAddSidecarButton(); }));
    // The folder tint.
    setHoverHelp("Tints your folders with a colour from the wallpaper. In Tinted icon style it also affects icons and widgets.",
                 folderTintLabel);
    // The folder colour buttons.
    for (FolderTintChoiceButton* button : folderTintButtons) {
        button->action = whileAlive([this, button] { changeFolderTint(*button); });
        addSubview(button);
    }
    // Sets the buttons' first state; the observer below runs only on later changes.
    updateFolderTintButtons();
    // The folder colour buttons follow a tint chosen elsewhere.
    folderTintObserver = system.notificationCenter().addObserver(
        folderTintChangedNotification, whileAlive([this](const platform::Notification&) { updateFolderTintButtons(); }));
    // The labels.
    for (ScalableLabel* label : {alignmentTitleField, alignmentHelpField, wallpaperTitleField, wallpaperHelpField, folderTintLabel,
                                 folderTintHelpField, statusField}) {
        label->setLineBreak(ui::LineBreak::wordWrap);
        addSubview(label);
    }
    // The map in wallpaper mode.
    preview->wallpaperMode = true;
    // A refresh of the map may pick up the current selection only while nothing else is changing
    // it: not during an apply, an import or a pending preparation, nor while scaling is unsettled.
    preview->onWallpaperRefresh = whileAlive([this] {
        if (active && !applying && !importingWallpaper && !work && canChange()) syncSelection(false);
    });
    // The gallery's scroll view, then the map.
    scroll->setDocumentView(gallery);
    scroll->drawsBackground = false;
    addSubview(scroll);
    addSubview(preview);
    // The add tile.
    gallery->addSubview(addWallpaperButton);
    addWallpaperButton->action = whileAlive([this] { chooseCustomWallpaper(); });
    // Checks the token by hand because the drop needs an answer; a drop after the view is gone is
    // refused.
    addWallpaperButton->onDrop = [this, alive](const std::string& url) { return alive.lock() ? addWallpaper(url) : false; };
    addWallpaperButton->onInteraction = whileAlive([this] {
        endHoverAudition();
        hoverPresenter_->dismiss();
    });
    // The scroll view's callbacks.
    scroll->onHoverExit = whileAlive([this] { updateHover(false, false); });
    scroll->onNavigationEnd = whileAlive([this] { updateHover(false, false); });
    // Decides whether previews go on during a scroll. The wheel over the pictures keeps them
    // running and lifts any suppression; every other interaction, or a wheel elsewhere, holds them
    // until the pointer moves.
    scroll->onScrollInteraction = whileAlive([this](WallpaperScrollInteraction kind) {
        ui::Window* w = window();
        std::optional<QPointF> inView;
        if (w) inView = convertFromWindow(w->mouseLocationOutsideOfEventStream());
        bool overGallery = false;
        if (w) {
            const QPointF inScroll = scroll->convertFromWindow(w->mouseLocationOutsideOfEventStream());
            // isOverControls takes a point in the navigation's own coordinates, hence the
            // subtraction of its origin. The controls lie over the pictures, so being inside the
            // clip view is not enough.
            overGallery = scroll->contentView().frame().contains(inScroll) &&
                          !scroll->navigation->isOverControls(inScroll - scroll->navigation->frame().topLeft());
        }
        if (kind == WallpaperScrollInteraction::wheel && overGallery) {
            wheelPreviewActive = true;
            scrollPreviewHeld = false;
            hoverSuppressedUntilPointerMoves = false;
        } else {
            wheelPreviewActive = false;
            scrollPreviewHeld = true;
            hoverSuppressedUntilPointerMoves = true;
        }
        // Where the pointer stood at this interaction, in the section's coordinates; unset when
        // there is no window.
        hoverPointer = inView;
    });
    // The geometry observers.
    scroll->onClipBoundsChanged = whileAlive([this] {
        // The choices window is brought in line before the hover is worked out, since scrolling
        // moves thumbnails under a resting pointer.
        syncChoicesWindow();
        updateHover(false, true);
    });
    // A token around a plain callback, so that the scroll connection ends in the destructor in the
    // same way as the notification observers.
    choiceScrollObserver = platform::ObserverToken([this, alive] {
        if (alive.lock()) scroll->onClipBoundsChanged = nullptr;
    });
    choiceWindowObserver = system.notificationCenter().addObserver(
        platform::kWindowDidMoveNotification, whileAlive([this](const platform::Notification&) { syncChoicesWindow(); }));
}

GiantWallpaperView::~GiantWallpaperView() {
    // A host that holds this view is being torn down with it: only a host
    // elsewhere still needs the area removed.
    for (QObject* o = QObject::parent(); o && hoverTrackingHost; o = o->parent())
        if (o == hoverTrackingHost.data()) hoverTrackingHost = nullptr;
    // With the host cleared above, this removes only the mouse monitor and leaves the dying host's
    // tracking areas alone.
    removeHoverTracking();
    // Preparation runs on its own queue, so both the cancellation flag and the work item are told
    // to stop before the view goes.
    if (cancellation) cancellation->stop();
    if (work) work->cancel();
    sidecarObserver.reset();
    folderTintObserver.reset();
    choiceScrollObserver.reset();
    choiceWindowObserver.reset();
    // Last, because the scroll observer's closure clears its callback only while this token is
    // alive.
    alive_.reset();
}

// ---- Layout and drawing ---------------------------------------------------------------------------

void GiantWallpaperView::layout() {
    platform::assertMainThread(system_.mainRunLoop());
    using namespace giant_wallpaper_view;
    const double W = bounds().width(), H = bounds().height();
    // Half the width after margins of 16 and a gap of 16. At W = 1000 it is 476: the left column
    // spans 16 to 492, the right one 508 to 984. Below W = 248 it stays at 100.
    const double C = std::max(W - 48, 200.0) * 0.5;
    const double y0 = resolutionTop(W);
    const QFont semibold = sectionFont(true), regular = sectionFont(false);

    // The Sidecar button's size from its title.
    const QFont label = resizedFont(themedFont(addSidecarButton->labelFont()),
                                    fontPointSize(addSidecarButton->labelFont()) * textSizeScale());
    const double bw = std::ceil(textWidth(label, addSidecarButton->title())) + 2 * addSidecarButton->labelPadding() + 14;
    const double bh = std::max(std::ceil(ascender(label) - descender(label)) + 10, 28.0);
    const double tw = textWidth(semibold, "Drag to align");
    const bool shown = !addSidecarButton->isHidden();
    // True when the heading has the whole line, either because the button is hidden or because the
    // two do not fit. With W = 400, a button of 150 and a heading of 90, 368 is not below 262, so
    // they share the line: the heading gets 200 and ends at 216, 18 before the button at 234.
    const bool ownLine = !shown || W - 32 < bw + std::ceil(tw) + 4 + 18;
    const double b = ownLine ? W - 32 : W - 50 - bw;
    // Measured 4 narrower than the frame, so a text that only just fits is given the height of its
    // wrapped form. The other texts do likewise.
    alignmentTitleRect = QRectF(16, 10, b, textHeight(semibold, "Drag to align", b - 4));
    const double by = ownLine ? alignmentTitleRect.bottom() + 6 : 5;
    // The lower limit of 16 keeps a button wider than the section at the left margin.
    addSidecarButton->setFrame(QRectF(std::max(W - 16 - bw, 16.0), by, bw, bh));
    wallpaperTitleRect = QRectF(C + 32, y0 + 2, C, textHeight(semibold, wallpaperHeading, C - 4));
    // The help text goes below the lower of heading and button. A hidden button still gets a frame
    // but must not push the text down.
    double e = alignmentTitleRect.bottom();
    if (shown) e = std::max(e, addSidecarButton->frame().bottom());
    alignmentHelpRect = QRectF(16, e + 6, W - 32, textHeight(regular, alignmentHelp, W - 36));
    wallpaperHelpRect = QRectF(C + 32, wallpaperTitleRect.bottom() + 6, C, textHeight(regular, wallpaperHelp, C - 4));

    // The row belongs to the host's layout; without that function its frames are left as they are.
    if (folderTintSectionLayout) {
        const FolderTintRowFrames row = folderTintSectionLayout(W);
        folderTintLabel->setFrame(row.title);
        folderTintHelpField->setFrame(row.help);
        // Bounded by both lists, so a layout with fewer frames leaves the remaining buttons where
        // they were.
        for (std::size_t i = 0; i < folderTintButtons.size() && i < row.buttons.size(); ++i)
            folderTintButtons[i]->setFrame(row.buttons[i]);
    }
    alignmentTitleField->setFrame(alignmentTitleRect);
    alignmentHelpField->setFrame(alignmentHelpRect);
    wallpaperTitleField->setFrame(wallpaperTitleRect);
    wallpaperHelpField->setFrame(wallpaperHelpRect);
    statusField->setFrame(QRectF(16, H - 22, W - 32, 18));

    const double T = alignmentHelpRect.bottom() + 12;
    // The map's intended bottom, with the limits of resolutionTop. At W = 1000 it is 450; with T =
    // 100 the map is 350 high. When the texts above leave less than 120, the map keeps 120 and
    // reaches below P.
    const double P = 0.45 * W < 470 ? std::max(0.45 * W, 340.0) : 470;
    preview->setFrame(QRectF(16, T, W - 32, std::max(P - T, 120.0)));

    const double B = wallpaperHelpRect.bottom();
    // Extends 12 beyond the right column on each side: at W = 1000 it runs from 496 to 996 around
    // 508 to 984. The inner area ends at H - 28, above the status line at H - 22, unless the
    // minimum height of 100 applies.
    scroll->setFrame(QRectF(C + 20, B + 12, C + 24, std::max(H - (B + 24) - 28, 100.0) + 24));
    const double G = C + 24;
    const GalleryGrid grid = galleryGrid(G);
    scroll->rowStride = grid.stride;
    // Filled row by row; the division is between whole numbers before the conversion to double.
    // With G = 500 there are 2 columns of 210 and a stride of 126.125, so j = 3 lands at x = 254,
    // y = 126.125.
    for (std::size_t j = 0; j < buttons.size(); ++j)
        buttons[j]->setFrame(QRectF((grid.width + 8) * double(j % grid.columns) + 36, grid.stride * double(j / grid.columns),
                                    grid.width, grid.height));
    // The add tile takes the slot after the last thumbnail, or the first slot when there are none.
    const std::size_t k = buttons.size();
    const AddWallpaperFonts fonts = addWallpaperFonts(grid.width);
    // The tile may be taller than a thumbnail so that its title and wrapped note fit. Being last,
    // it has nothing below it to overlap.
    const double tileHeight =
        std::max(grid.height, std::ceil(ascender(fonts.title) - descender(fonts.title)) + 24 + 6 +
                                  textHeight(fonts.detail, kAddWallpaperNote, grid.width - 24));
    addWallpaperButton->setFrame(QRectF((grid.width + 8) * double(k % grid.columns) + 36,
                                        grid.stride * double(k / grid.columns), grid.width, tileHeight));
    // At least as high as the clip view, so a short gallery still fills it. This reads the clip's
    // frame, so the scroll view must have its new frame already.
    gallery->setFrame(QRectF(0, 0, G, std::max(scroll->contentView().frame().height(), addWallpaperButton->frame().bottom() + 8)));
    scroll->contentView().placeDocument();
    scroll->updateEdgeMask();
    setNeedsDisplay();
    syncChoicesWindow();
}

void GiantWallpaperView::drawRect(QPainter& painter, const QRectF&) {
    platform::assertMainThread(system_.mainRunLoop());
    // The colours are taken afresh at each drawing, so a changed theme needs only a redraw.
    const AppTheme theme = AppTheme::current();
    painter.fillRect(bounds(), theme.surfaceColour());
    for (ScalableLabel* heading : {alignmentTitleField, wallpaperTitleField, folderTintLabel})
        heading->setTextColour(theme.foregroundColour());
    for (ScalableLabel* help : {alignmentHelpField, wallpaperHelpField, folderTintHelpField, statusField})
        help->setTextColour(theme.secondaryColour());
    // The `status` string reaches its label only here, so whoever changes it must also ask for a
    // redraw. The text is set only when it differs, to avoid needless label updates during
    // drawing.
    if (statusField->text() != status) statusField->setText(status);
    statusField->setHidden(status.empty());
}

// ---- Live resize and pointer tracking -------------------------------------------------------------

void GiantWallpaperView::viewWillStartLiveResize() {
    platform::assertMainThread(system_.mainRunLoop());
    inLiveResize = true;
    // Outlasts the resize itself, so a thumbnail that slides under a resting pointer does not
    // start a preview.
    hoverSuppressedUntilPointerMoves = true;
    endHoverAudition();
    hoverPresenter_->dismiss();
}

void GiantWallpaperView::viewDidEndLiveResize() {
    platform::assertMainThread(system_.mainRunLoop());
    inLiveResize = false;
    // Set again because a wheel scroll over the gallery during the resize clears it.
    hoverSuppressedUntilPointerMoves = true;
}

// May be called repeatedly, or with nothing installed. The host is a guarded pointer, so a
// destroyed host is simply skipped.
void GiantWallpaperView::removeHoverTracking() {
    if (hoverMouseMonitor) ui::Application::shared().removeMonitor(*hoverMouseMonitor);
    hoverMouseMonitor.reset();
    if (auto* host = dynamic_cast<ui::View*>(hoverTrackingHost.data()); host && hoverTrackingArea)
        host->removeTrackingAreas(giant_wallpaper_view::kTrackingKey);
    hoverTrackingHost = nullptr;
    hoverTrackingArea.reset();
}

// Expects removeHoverTracking to have run: the stored monitor number is overwritten, and an
// earlier monitor could then no longer be removed.
void GiantWallpaperView::installHoverTracking() {
    ui::Window* w = window();
    if (!w || !w->contentView()) return endHoverAudition();
    w->setAcceptsMouseMovedEvents(true);
    ui::TrackingArea area;
    area.options = ui::tracking::mouseEnteredAndExited | ui::tracking::activeInKeyWindow | ui::tracking::inVisibleRect;
    area.userInfo = {{giant_wallpaper_view::kTrackingKey, true}};
    // The area covers the window's whole content but reports to this view, so leaving the window
    // arrives in mouseExited.
    area.owner = this;
    w->contentView()->addTrackingArea(area);
    hoverTrackingHost = w->contentView();
    // The area just added is the last in the host's list.
    hoverTrackingArea = w->contentView()->trackingAreas().back();
    std::weak_ptr<int> alive = alive_;
    hoverMouseMonitor = ui::Application::shared().addLocalMonitor(
        ui::eventMaskBit(ui::EventType::mouseMoved) | ui::eventMaskBit(ui::EventType::leftMouseDragged),
        [this, alive](const ui::Event& event) -> std::optional<ui::Event> {
            if (!alive.lock()) return event;
            return handleHoverEvent(event);  // never swallowed
        });
}

void GiantWallpaperView::viewDidMoveToWindow() {
    platform::assertMainThread(system_.mainRunLoop());
    // The old window's monitor and area go before new ones are made. On leaving a window without
    // entering another, installHoverTracking only ends the preview.
    removeHoverTracking();
    installHoverTracking();
}

void GiantWallpaperView::mouseExited(const ui::Event&) {
    platform::assertMainThread(system_.mainRunLoop());
    updateHover(false, false);
}

bool GiantWallpaperView::isApplicationActiveAndKey() const {
    const ui::Window* w = window();
    return w && w->isKeyWindow() && ui::Application::shared().isActive();
}

// Whether a preview may start at this moment. A pressed mouse button also rules it out, so
// dragging across thumbnails previews nothing.
bool GiantWallpaperView::canPreviewHover() const {
    platform::assertMainThread(system_.mainRunLoop());
    if (sidecarMenuOpen || hoverSuppressedUntilPointerMoves) return false;
    if (hasVisibleBlockingOverlay(window())) return false;
    if (inLiveResize) return false;
    return !ui::Application::shared().isMouseButtonPressed();
}

// Ends the current preview and clears the scroll state, even when no picture is being shown. The
// suppression until the pointer moves is deliberately not touched, since viewWillStartLiveResize
// sets it just before calling this.
void GiantWallpaperView::endHoverAudition() {
    platform::assertMainThread(system_.mainRunLoop());
    scrollPreviewHeld = false;
    wheelPreviewActive = false;
    hoverPointer.reset();
    if (!auditionURL) return;
    const std::string old = *auditionURL;
    // Cleared before the callback, so a nested call finds no preview and does not hide the same
    // picture twice.
    auditionURL.reset();
    hoverWallpaper(old, false);
}

// The gate for hover updates: updateGalleryHover runs only when the section is active, visible and
// uncovered, in the key window of the active application, with the pointer over that window.
// Otherwise the preview ends.
void GiantWallpaperView::updateHover(bool pointerMoved, bool scrolled) {
    platform::assertMainThread(system_.mainRunLoop());
    ui::Window* w = window();
    const bool eligible = active && !applying && !isHiddenOrHasHiddenAncestor() && w && isReachableThroughOverlay(this) &&
                          isPointerOverOwnWindow(w, ui::Application::shared().pointerLocation()) &&
                          !hasVisibleBlockingOverlay(w) && isApplicationActiveAndKey();
    if (eligible) {
        updateGalleryHover(pointerMoved, scrolled, convertFromWindow(w->mouseLocationOutsideOfEventStream()));
        return;
    }
    // The point lies outside the view, so no side scroller counts as being under the pointer.
    scroll->navigation->revealSideScrollers(false, QPointF(-1, -1));
    endHoverAudition();
}

void GiantWallpaperView::thumbnailHover(bool entered, WallpaperThumbnail* thumbnail, const GiantWallpaperAsset& asset) {
    platform::assertMainThread(system_.mainRunLoop());
    // These early returns leave a running preview as it is; the tests on the pointer's position
    // further down end it.
    if (!active || applying || !canPreviewHover() || scrollPreviewHeld) return;
    ui::Window* w = window();
    if (w && (!w->isKeyWindow() || !ui::Application::shared().isActive())) return;
    // Leaving a thumbnail ends nothing here; updateHover and the scroll view's exit callback see
    // to that.
    if (!entered) return;
    if (!w) return endHoverAudition();
    const QPointF pointer = w->mouseLocationOutsideOfEventStream();
    const QPointF inScroll = scroll->convertFromWindow(pointer);
    // A thumbnail can be partly scrolled out of the clip view or lie under the scroll controls,
    // where entering it must not start a preview.
    if (!scroll->contentView().frame().contains(inScroll) ||
        scroll->navigation->isOverControls(inScroll - scroll->navigation->frame().topLeft()))
        return endHoverAudition();
    // Over the delete zone the preview is dismissed as well as ended. Thumbnails without onDelete
    // have no such zone.
    if (thumbnail && thumbnail->onDelete && thumbnail->inDeleteZone(thumbnail->convertFromWindow(pointer))) {
        endHoverAudition();
        hoverPresenter_->dismiss();
        return;
    }
    // Runs before auditionURL is set, because it may end the preview; in the other order it could
    // hide the picture just chosen.
    updateHover(false, false);
    syncChoicesWindow();
    auditionURL = asset.url;
    hoverWallpaper(asset.url, true);
}

// ---- Folder colour buttons ------------------------------------------------------------------------

void GiantWallpaperView::updateFolderTintButtons() {
    platform::assertMainThread(system_.mainRunLoop());
    const auto& palette = folderTint->palette();
    const int choice = folderTint->choice();
    for (FolderTintChoiceButton* button : folderTintButtons) {
        const bool chosen = button->index == choice;
        if (button->chosen != chosen) {
            button->chosen = chosen;
            button->setNeedsDisplay();
        }
        std::optional<Colour3> colour;
        // Palette entries count from 0 and buttons from 1, so index 3 shows colours[2]. Index 0,
        // or an index beyond the palette, gets no colour.
        if (palette && button->index >= 1 && button->index <= int(palette->colours.size()))
            colour = palette->colours[std::size_t(button->index - 1)];
        if (button->colour != colour) {
            button->colour = colour;
            // The cached image was made for the previous colour and must be dropped with it.
            button->folderImage.reset();
            button->setNeedsDisplay();
        }
        // Index 0 needs no colour and stays available without a palette. During an apply, or while
        // the tint controller reports a stage, all are disabled.
        button->setEnabled(!applying && !folderTint->stage() && (button->index == 0 || colour.has_value()));
        button->accessibilityValue = chosen ? "Selected" : "";
    }
}

void GiantWallpaperView::changeFolderTint(FolderTintChoiceButton& sender) {
    platform::assertMainThread(system_.mainRunLoop());
    ui::Window* w = window();
    // The window test comes first in effect: isApplicationActiveAndKey is false without a window.
    if (isApplicationActiveAndKey() && !hasVisibleBlockingOverlay(w) && !applying) {
        endHoverAudition();
        folderTint->setChoice(sender.tag);
        return;
    }
    // A refused click puts the buttons back to the stored choice. An accepted one is not refreshed
    // here but through folderTintObserver.
    updateFolderTintButtons();
}

// ---- Screen geometry --------------------------------------------------------------------------------

QRectF GiantWallpaperView::screenRect(const ui::View* view, const QRectF& rect) const {
    // Goes through this section's window, so `view` must be in the same one. Without a window or a
    // view the result is an empty rectangle.
    const ui::Window* w = window();
    if (!w || !view) return {};
    const platform::Rect r = w->convertRectToScreen(view->convertRectToWindow(rect));
    return QRectF(r.minX(), r.minY(), r.width(), r.height());
}

std::uint32_t GiantWallpaperView::mainDisplayID() const {
    auto* services = system_.find<platform::DisplayServices>();
    // 0 stands for no main display known, when the system has no display services.
    return services ? services->mainDisplayID() : 0;
}

}  // namespace vistrel
