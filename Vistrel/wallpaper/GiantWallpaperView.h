#pragma once
// The "Manage displays" section of the controls window: the "Drag to align"
// heading with "+ Add Sidecar iPad", the arrangement map in its wallpaper
// mode, and below it the folder colour row (left, under the resolution panel
// the controls window lays there) and the unified wallpaper gallery
// (right), with a status line along the bottom. Choosing a thumbnail cuts
// the picture for the displays on "Vistrel.giant-wallpaper.prepare" and
// hands the crops to the presenter; resting on one previews it on every
// display. Made only in code; main thread only.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QPointF>
#include <QPointer>

#include "Vistrel/displays/SidecarAddController.h"
#include "Vistrel/displays/WallpaperSelection.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "Vistrel/wallpaper/GiantWallpaperPreparation.h"
#include "Vistrel/wallpaper/UserWallpaperLibrary.h"
#include "Vistrel/wallpaper/WallpaperFiles.h"
#include "Vistrel/wallpaper/WallpaperScrollNavigation.h"
#include "platform/core/Notifications.h"
#include "platform/core/Result.h"
#include "platform/ui/Menu.h"
#include "platform/ui/View.h"

namespace platform {
class Defaults;
class DispatchQueue;
class DispatchWorkItem;
class System;
}  // namespace platform

namespace vistrel {

class AddWallpaperButton;
class DisplayArrangementView;
class FolderTintChoiceButton;
class FolderTintController;
class GiantWallpaperFollower;
class GiantWallpaperPresenter;
class ScalableLabel;
class ThemedButton;
class WallpaperCancellation;
class WallpaperGallery;
class WallpaperHoverGalleryScroll;
class WallpaperHoverPresenter;
class WallpaperThumbnail;

// The frames of the folder colour row for a section width, in the
// section's coordinates: the controls window's layout of the row under its
// resolution panel.
struct FolderTintRowFrames {
    QRectF title;
    QRectF help;
    std::vector<QRectF> buttons;  // six, in the order of the buttons
};

// What the section works with beyond its own state. The Sidecar add
// controller, the folder tint, the hover presenter and the arrangement
// preview are required; an absent follower shows no selection, an absent
// presenter leaves `present` to the owner, absent scaling answers read as
// settled and not closing; absent folders and preferences are the app's.
struct GiantWallpaperParts {
    std::shared_ptr<SidecarAddController> sidecarAdd;
    std::shared_ptr<FolderTintController> folderTint;
    std::shared_ptr<WallpaperHoverPresenter> hoverPresenter;
    std::shared_ptr<GiantWallpaperFollower> follower;
    std::shared_ptr<GiantWallpaperPresenter> presenter;
    DisplayArrangementView* preview = nullptr;  // taken over
    platform::Defaults* preferences = nullptr;  // the app defaults when absent
    std::optional<std::string> applicationSupport;  // the user's Application Support folder
    std::optional<std::string> builtInFolder;       // the bundle's "Wallpapers" folder
    std::function<bool()> scalingSettled;            // the scaling controller's isSettled
    std::function<bool()> scalingClosing;            // the scaling controller's closing
};

class GiantWallpaperView : public platform::ui::View {
public:
    using PresentCompletion = std::function<void(std::optional<platform::Error>)>;

    explicit GiantWallpaperView(platform::System& system, const QRectF& frame = {}, GiantWallpaperParts parts = {});
    ~GiantWallpaperView() override;

    // ---- Stored state, in declaration order ----
    std::string alignmentHelp = "Drag an external display until the arrows line up.";
    std::string wallpaperHeading = "Select a unified 12K wallpaper";
    std::string wallpaperHelp = "Unclutter your view with a large, continuous space.";
    QRectF alignmentTitleRect;
    QRectF alignmentHelpRect;
    QRectF wallpaperTitleRect;
    QRectF wallpaperHelpRect;
    ScalableLabel* alignmentTitleField = nullptr;
    ThemedButton* addSidecarButton = nullptr;
    std::shared_ptr<SidecarAddController> sidecarAdd;
    platform::ObserverToken sidecarObserver;
    ScalableLabel* alignmentHelpField = nullptr;
    ScalableLabel* wallpaperTitleField = nullptr;
    ScalableLabel* wallpaperHelpField = nullptr;
    std::vector<FolderTintChoiceButton*> folderTintButtons;
    ScalableLabel* folderTintLabel = nullptr;
    ScalableLabel* folderTintHelpField = nullptr;
    std::shared_ptr<FolderTintController> folderTint;
    platform::ObserverToken folderTintObserver;
    ScalableLabel* statusField = nullptr;
    WallpaperHoverGalleryScroll* scroll = nullptr;
    WallpaperGallery* gallery = nullptr;
    DisplayArrangementView* preview = nullptr;
    std::optional<std::string> auditionURL;
    bool hoverSuppressedUntilPointerMoves = false;
    bool scrollPreviewHeld = false;
    bool wheelPreviewActive = false;
    bool sidecarMenuOpen = false;
    std::optional<QPointF> hoverPointer;
    std::optional<int> hoverMouseMonitor;
    // Held as the QObject: while the host is torn down its view part is gone
    // first, and a QPointer<View> would then cast to a type it no longer has.
    QPointer<QObject> hoverTrackingHost;
    std::shared_ptr<platform::ui::TrackingArea> hoverTrackingArea;
    std::function<void(const std::string& displayKey)> onSelectDisplay;
    std::optional<std::string> selectedDisplayKey;
    AddWallpaperButton* addWallpaperButton = nullptr;
    UserWallpaperLibrary wallpaperLibrary;
    std::string preparationRoot;
    bool importingWallpaper = false;
    std::optional<std::string> pendingDeletion;
    platform::Defaults& wallpaperPreferences;
    std::set<std::string> builtInURLs;
    std::vector<GiantWallpaperAsset> assets;
    std::vector<WallpaperThumbnail*> buttons;
    std::vector<DisplayInfo> displays;
    std::optional<std::size_t> selected;
    std::optional<GiantWallpaperPrepared> prepared;
    std::shared_ptr<platform::DispatchWorkItem> work;
    int generation = 0;
    bool active = false;
    bool applying = false;
    std::shared_ptr<WallpaperCancellation> cancellation;
    std::string status;
    std::map<std::string, GiantWallpaperPrepared> cache;
    std::shared_ptr<platform::DispatchQueue> queue;
    platform::ObserverToken choiceScrollObserver;
    platform::ObserverToken choiceWindowObserver;
    std::optional<std::vector<GiantWallpaperAsset>> assetsForTest;
    std::function<std::optional<GiantWallpaperSelection>()> currentSelection;
    std::optional<GiantWallpaperSelection> syncedSelection;
    std::optional<double> syncedSourceDate;
    bool didSyncSelection = false;
    std::function<bool()> canChange;
    std::function<void(const std::string& url, bool show)> hoverWallpaper;
    std::function<void(const GiantWallpaperPrepared&, PresentCompletion)> present;

    // ---- Set by the host ----
    // The folder colour row's frames for a width (the controls window's
    // layout under its resolution panel); without it the row starts below
    // the left column's resolution panel top.
    std::function<FolderTintRowFrames(double width)> folderTintSectionLayout;
    // The host's live resize of the window (the platform has no hook of its own).
    bool inLiveResize = false;

    // ---- Platform view operations ----
    void layout() override;
    void drawRect(QPainter& painter, const QRectF& dirty) override;
    void viewWillStartLiveResize();
    void viewDidEndLiveResize();
    void viewDidMoveToWindow() override;
    void mouseExited(const platform::ui::Event& event) override;
    void addSidecar();
    void changeFolderTint(FolderTintChoiceButton& sender);
    void chooseCustomWallpaper();
    void choose(WallpaperThumbnail& sender);

    // ---- Section (hover, folder buttons) ----
    bool canPreviewHover() const;
    void endHoverAudition();
    void updateHover(bool pointerMoved, bool scrolled);
    void updateFolderTintButtons();
    void thumbnailHover(bool entered, WallpaperThumbnail* thumbnail, const GiantWallpaperAsset& asset);
    void updateGalleryHover(bool moved, bool scrolled, QPointF at);
    void syncChoicesWindow();
    platform::ui::Event handleHoverEvent(const platform::ui::Event& event);

    // ---- Library and selection ----
    void refresh(bool visible);
    void setDisplays(const std::vector<DisplayInfo>& list);
    void syncSelection(bool force);
    void addThumbnail(const GiantWallpaperAsset& asset, std::size_t index);
    // The preview's reload condition of the controls window: active, nothing
    // applied or imported, no preparation pending and a change allowed.
    bool mayReloadWallpapers() const;
    void setSelectedDisplayKey(const std::optional<std::string>& key);

    // ---- Choose and apply ----
    void chooseWallpaper(std::size_t index);
    void preparationFinished(platform::Result<GiantWallpaperPrepared> result, int forGeneration, const std::string& key);
    void applyPrepared();
    void presentationFinished(const std::optional<platform::Error>& error, const GiantWallpaperPrepared& applied);

    // ---- Import and delete ----
    bool addWallpaper(const std::string& url);
    void openPanelFinished(int response, const std::optional<std::string>& path);
    void importFinished(platform::Result<GiantWallpaperAsset> result);
    void requestDeletion(const GiantWallpaperAsset& asset);
    void deleteWallpaper(const std::string& url);

    // ---- Sidecar ----
    void updateAddSidecarButton();
    std::unique_ptr<platform::ui::Menu> makeSidecarMenu(const std::vector<SidecarAddController::Candidate>& candidates);
    void chooseSidecar(platform::ui::MenuItem& item);
    void connectSidecar(const std::string& id);
    // The connect's end as the controller reports it: none on success, else the text to show.
    void finishSidecarConnect(const std::optional<std::string>& message);
    void showSidecarAlert(const std::optional<std::string>& message);
    // The open menu of several iPads (kept while it shows).
    platform::ui::Menu* sidecarMenu() const { return sidecarMenu_.get(); }

    // Layout numbers the tests read.
    struct GalleryGrid {
        int columns = 1;
        double width = 0;
        double height = 0;
        double stride = 0;
    };
    static GalleryGrid galleryGrid(double galleryWidth);
    // The hover strength at a signed distance from the (widened) gallery.
    static double hoverStrength(double distance);
    // The thirteen-point fonts of the texts, at the text-size step.
    static QFont sectionFont(bool semibold);

private:
    void installHoverTracking();
    void removeHoverTracking();
    bool isApplicationActiveAndKey() const;
    std::uint32_t mainDisplayID() const;
    QRectF screenRect(const platform::ui::View* view, const QRectF& rect) const;
    // A rectangle of a view in the section's coordinates.
    QRectF sectionRect(const platform::ui::View* view, const QRectF& rect) const;
    void setGalleryEnabled(bool enabled);
    std::optional<std::size_t> builtInReplacement() const;
    void rememberBuiltIn(const std::string& url);
    std::optional<std::size_t> sameFileEntry(const std::string& source) const;

    platform::System& system_;
    std::shared_ptr<WallpaperHoverPresenter> hoverPresenter_;
    std::function<bool()> scalingClosing_;
    std::optional<std::string> builtInFolder_;
    std::unique_ptr<platform::ui::Menu> sidecarMenu_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace vistrel
