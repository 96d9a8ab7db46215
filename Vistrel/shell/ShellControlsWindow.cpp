// The controls library's window behind the shell's interface: built on the
// first show from the delegate's state, with the unified wallpaper section in
// its seam, then kept for the process.
#include <algorithm>
#include <memory>

#include <QPointer>

#include "Vistrel/controls/ChangelogPanel.h"
#include "Vistrel/controls/ColourFilterToggle.h"
#include "Vistrel/controls/ControlsLayout.h"
#include "Vistrel/controls/ControlsSections.h"
#include "Vistrel/controls/ControlsView.h"
#include "Vistrel/controls/ControlsWindowController.h"
#include "Vistrel/displays/ArrangementArrows.h"
#include "Vistrel/displays/ArrangementHoverPresenter.h"
#include "Vistrel/displays/DisplayArrangementView.h"
#include "Vistrel/displays/ResolutionControlView.h"
#include "Vistrel/displays/SidecarPortraitController.h"
#include "Vistrel/retro/interaction/RetroFiltersView.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/scaling/ResolutionStableWindow.h"
#include "Vistrel/shell/ShellServices.h"
#include "Vistrel/shell/ShellWallpaper.h"
#include "Vistrel/ui/HoverHelp.h"
#include "Vistrel/wallpaper/GiantWallpaperView.h"
#include "Vistrel/wallpaper/WallpaperHoverPresenter.h"

namespace vistrel {

namespace {

// The unified wallpaper section in the controls window's seam: the
// wallpaper library's view filling the section, its folder colour row laid
// under the panel's resolution section.
class ShellWallpaperSection final : public WallpaperSection {
public:
    // `partsOf` builds the view's parts before any member is ready, and the section keeps its own
    // share of the hover presenter. `resolution_` is still null here; it arrives later through
    // `setResolutionSection`.
    ShellWallpaperSection(platform::System& system, const UnifiedWallpaper& wallpaper, const ControlsWindowServices& services)
        : view_(new GiantWallpaperView(system, {}, partsOf(system, wallpaper, services))), hover_(wallpaper.hover) {
        addSubview(view_);
        // One handler serves both the view and its arrangement preview, so a pick in either leaves
        // through the same callback. `onSelectDisplay` is tested on each call, so it may be
        // assigned after construction.
        auto select = [this](const std::string& key) {
            if (onSelectDisplay) onSelectDisplay(key);
        };
        view_->onSelectDisplay = select;
        view_->preview->onSelectDisplay = select;
        // The row's top is the manage resolution top for this width, plus the panel's preferred
        // height, plus a gap of 20. A panel 180 high puts the row 200 below that top; with no
        // panel set, the height counts as 0 and the row sits 20 below it.
        view_->folderTintSectionLayout = [this](double width) {
            const double panel = resolution_ ? resolution_->preferredHeight(resolutionColumnWidth(width)) : 0;
            const FolderTintLayout row = folderTintSectionLayout(width, manageResolutionTop(width) + panel + 20);
            return FolderTintRowFrames{row.title, row.help, {row.buttons.begin(), row.buttons.end()}};
        };
    }
    // The panel's resolution section, whose height places the folder colour row.
    void setResolutionSection(ResolutionControlView* resolution) {
        // The panel's height counts only from here on, so the view is laid out again to replace a
        // row position worked out with height 0.
        resolution_ = resolution;
        view_->layout();
    }
    void layout() override { view_->setFrame(bounds()); }
    void setDisplays(const std::vector<DisplayInfo>& displays) override { view_->setDisplays(displays); }
    void refresh(bool visible) override { view_->refresh(visible); }
    void updateAddSidecarButton() override { view_->updateAddSidecarButton(); }
    bool mayReloadWallpapers() const override { return view_->mayReloadWallpapers(); }
    void reloadWallpapers() override { view_->syncSelection(false); }
    void reloadArrangementPreview() override { view_->preview->reload(); }
    void setSelectedDisplayKey(const std::optional<std::string>& key) override { view_->setSelectedDisplayKey(key); }
    // The view was given this same presenter in `partsOf`, so its audition is ended first and the
    // shared preview is dismissed after that.
    void dismissHoverPreview() override {
        view_->endHoverAudition();
        hover_->dismiss();
    }

private:
    // Static because it runs inside the constructor's initialiser list, where it may use its
    // arguments but no member.
    static GiantWallpaperParts partsOf(platform::System& system, const UnifiedWallpaper& wallpaper,
                                       const ControlsWindowServices& services) {
        GiantWallpaperParts parts;
        parts.sidecarAdd = services.sidecarAdd;
        parts.folderTint = wallpaper.folderTint;
        parts.hoverPresenter = wallpaper.hover;
        parts.follower = wallpaper.follower;
        parts.presenter = wallpaper.presenter;
        // The pointer is copied out so the two callbacks below hold the controller itself and not
        // the `services` reference, which need not outlast this call. The controller must outlive
        // the view that keeps them.
        DisplayScalingController* scaling = services.scaling;
        // Scaling, arrows and arrangement hover are dereferenced here, so all three must be
        // non-null by the time the section is built.
        parts.preview = new DisplayArrangementView(system, *scaling, *services.arrows, *services.arrangementHover,
                                                   services.setupMemory);
        parts.scalingSettled = [scaling] { return scaling->isSettled(); };
        parts.scalingClosing = [scaling] { return scaling->isClosing(); };
        return parts;
    }

    GiantWallpaperView* view_;
    // Becomes null by itself when the panel is destroyed, so the layout callback falls back to
    // height 0 instead of reading a dead view.
    QPointer<ResolutionControlView> resolution_;
    std::shared_ptr<WallpaperHoverPresenter> hover_;
};

// `controller_` stays null until a `show` succeeds. Until then queries answer false or null and
// most commands do nothing, but the owner and the colour state are stored for the build.
class ShellControlsWindow final : public ControlsWindow {
public:
    ShellControlsWindow(platform::System& system, std::shared_ptr<UnifiedWallpaper> wallpaper, ControlsWindowServices services)
        : system_(system), wallpaper_(std::move(wallpaper)), services_(std::move(services)) {}

    // `show` reads the owner only while it builds the controller, so the owner has to be in place
    // before the first `show`.
    void setOwner(ControlsWindowOwner owner) override { owner_ = std::move(owner); }

    void show() override {
        if (!controller_) {
            // Without these three callbacks nothing is built and no window appears. `controller_`
            // stays null, so a later `show` with a complete owner tries again.
            if (!owner_.displays || !owner_.colour.selectedDisplayKey || !owner_.colour.adjustment) return;
            ControlsParts parts;
            parts.cpu = services_.cpu;
            parts.scaling = services_.scaling;
            parts.picker = services_.picker;
            parts.hoverHelp = services_.hoverHelp;
            // Locals are captured here and below so that the callbacks hold the service pointers
            // directly and do not depend on `this`.
            ArrangementHoverPresenter* highlight = services_.arrangementHover;
            parts.highlightDisplay = [highlight](const std::optional<std::string>& key) { highlight->show(key, nullptr); };
            ArrangementArrows* arrows = services_.arrows;
            parts.hideArrangementArrows = [arrows] { arrows->hide(false); };
            if (owner_.portrait) parts.portrait = owner_.portrait->panelBinding();
            // The plain pointer is kept because `parts` is moved away below, while the section
            // still needs its resolution view afterwards.
            auto* wallpaper = new ShellWallpaperSection(system_, *wallpaper_, services_);
            parts.wallpaper = wallpaper;
            RetroFiltersView::Environment retro;
            retro.cpu = services_.cpu;
            retro.thumbnails = services_.retroThumbnails;
            retro.frames = services_.retroFrames;
            retro.reflections = services_.reflections;
            DisplayScalingController* scaling = services_.scaling;
            retro.hover.scalingSettled = [scaling] { return scaling->isSettled(); };
            retro.hover.hoverHelp = services_.hoverHelp;
            parts.retro = new RetroFiltersView(system_, std::move(retro));
            controller_ = std::make_unique<ControlsWindowController>(system_, owner_.displays(), owner_.colour,
                                                                     owner_.callbacks, std::move(parts));
            // The resolution view belongs to the controls view, which exists only once the
            // controller is built, so the section cannot receive it any earlier.
            wallpaper->setResolutionSection(controller_->controlsView().resolutionView);
            // Brings in a colour state that was set before the window existed and so far was only
            // stored.
            applyColourState();
        }
        controller_->showWindow();
    }
    bool exists() const override { return controller_ != nullptr; }
    platform::ui::Window* window() override { return controller_ ? &controller_->window() : nullptr; }
    bool hasSheet() const override { return controller_ && controller_->window().attachedSheet(); }
    void showInstructions() override {
        if (controller_) controller_->controlsView().showInstructions();
    }
    // A state sent before the first successful `show` is dropped, unlike the colour state, so it
    // has to be sent again once the window exists.
    void setReloadState(bool enabled, bool busy, std::function<void()> action) override {
        if (controller_) controller_->controlsView().setReloadState(enabled, busy, std::move(action));
    }
    void setColourState(bool requestedEnabled, bool safetyPaused, bool recovering, std::function<void()> onBypass) override {
        // The values fill `ColourState` by position, so their order must match its fields. Storing
        // comes before applying, which does nothing while there is no controller.
        colour_ = {requestedEnabled, safetyPaused, recovering, std::move(onBypass)};
        applyColourState();
    }
    void showChangelog() override { services_.changelog->show(); }
    PresetMenuHost* presetMenu() override { return controller_ ? &controller_->controlsView() : nullptr; }
    void update(const std::vector<DisplayInfo>& displays) override {
        if (controller_) controller_->update(displays);
    }
    void fitToBestScreen() override {
        if (controller_) controller_->window().fitToBestScreen();
    }
    // The scroll comes after the mode switch, so it acts on the manage section and not on the mode
    // being left.
    void showManageSection() override {
        if (!controller_) return;
        controller_->leaveImageMatch();
        controller_->controlsView().setMode(ControlsMode::manage, false);
        controller_->scrollView().scrollToPoint({0, 0});
    }

private:
    // These defaults are what a window shows if it is built before any `setColourState`: filter
    // on, not paused, not recovering, no bypass action.
    struct ColourState {
        bool requestedEnabled = true, paused = false, recovering = false;
        std::function<void()> onBypass;
    };

    // The toggle and the preset title show the filter state.
    void applyColourState() {
        if (!controller_) return;
        ControlsView& view = controller_->controlsView();
        view.colourOff = !colour_.requestedEnabled;
        view.colourPaused = colour_.paused;
        view.colourRecovering = colour_.recovering;
        view.onBypass = colour_.onBypass;
        ColourFilterToggle& toggle = *view.bypassButton;
        toggle.requestedEnabled = colour_.requestedEnabled;
        toggle.setOn(colour_.requestedEnabled);
        // The toggle has a single paused flag, so recovery counts as a pause here, while the view
        // receives the two separately. With the filter requested and a safety pause, the toggle is
        // on and paused, and `colourOff` is false.
        toggle.paused = colour_.paused || colour_.recovering;
        // The text names what a click would do, so it is the opposite of the current state. Hover
        // help and accessibility share it.
        const char* help = colour_.requestedEnabled ? "Switch off colour filter" : "Switch on colour filter";
        setHoverHelp(help, &toggle);
        toggle.accessibilityHelp = help;
        // The attention update, the redraw and the title follow the assignments, so whatever they
        // read is already new.
        toggle.updateAttention();
        toggle.setNeedsDisplay();
        view.updatePresetTitle();
    }

    platform::System& system_;
    std::shared_ptr<UnifiedWallpaper> wallpaper_;
    ControlsWindowServices services_;
    ControlsWindowOwner owner_;
    ColourState colour_;
    // Set once by `show` and not reset in this class, so a non-null value means the window has
    // been built.
    std::unique_ptr<ControlsWindowController> controller_;
};

}  // namespace

// Callers get only the `ControlsWindow` interface. The result has no owner yet, so `setOwner` must
// come before `show`.
std::shared_ptr<ControlsWindow> makeControlsWindow(platform::System& system, std::shared_ptr<UnifiedWallpaper> wallpaper,
                                                   ControlsWindowServices services) {
    return std::make_shared<ShellControlsWindow>(system, std::move(wallpaper), std::move(services));
}

}  // namespace vistrel
