#pragma once
// The views other subsystems build for the controls panel, as the panel uses
// them: the resolution panel, the unified wallpaper section, the retro
// filters, the floating clarity duplicate, the arrangement's display
// highlight and the guide. Each comes with a placeholder the panel uses
// until its subsystem hands in the real one (ControlsParts). Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QRectF>
#include <QSizeF>

#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "platform/ui/View.h"

namespace vistrel {

class CaptureCPUSettings;
class ControlsView;

// "Resolution, clarity & text size" in Manage displays.
class ResolutionSection : public platform::ui::View {
public:
    using View::View;
    // Called when the pointer enters or leaves the slider row.
    std::function<void()> onSliderHoverChanged;
    // The height the panel gives it for a width: its layout + 12 (+ 110 with the portrait choice).
    virtual double preferredHeight(double width) const = 0;
    // The slider row in the section's coordinates (empty: none).
    virtual QRectF sliderHighlightFrame() const { return {}; }
};

// The unified wallpaper section with its arrangement preview.
class WallpaperSection : public platform::ui::View {
public:
    using View::View;
    // A display chosen in the section or in its arrangement preview.
    std::function<void(const std::string& displayKey)> onSelectDisplay;
    virtual void setDisplays(const std::vector<DisplayInfo>&) {}
    virtual void refresh(bool /*visible*/) {}
    virtual void updateAddSidecarButton() {}
    // Whether a reload may run now: active, not applying or importing, no
    // preparation running and a change allowed.
    virtual bool mayReloadWallpapers() const { return false; }
    virtual void reloadWallpapers() {}
    virtual void reloadArrangementPreview() {}
    // The selected display of the section and of its preview (redraws the preview).
    virtual void setSelectedDisplayKey(const std::optional<std::string>&) {}
    // Hides the wallpaper hover preview.
    virtual void dismissHoverPreview() {}
};

// The "Retro filters" section.
class RetroSection : public platform::ui::View {
public:
    using View::View;
    std::function<void(const RetroSettings&)> onChange;
    // A frame preview to show; none ends it.
    std::function<void(const std::optional<RetroSettings>&)> onFramePreview;
    std::function<void()> onHeightChanged;
    virtual double contentHeight(double width) const = 0;
    // The display the previews use (none: not attached), its adjustment and size in points.
    virtual void setPreview(const std::optional<DisplayInfo>&, const DisplayAdjustment&, QSizeF /*displaySize*/) {}
    // Rebuilds the rows for the settings; `displayCanApply`: the display can take a filter.
    virtual void update(const RetroSettings&, bool /*displayCanApply*/) {}
    // Keeps hover previews off until the pointer leaves; hides the running one at once.
    virtual void suppressHover() {}
};

// What the clarity duplicate needs to know when the panel asks it to show.
struct ClarityRequest {
    std::vector<DisplayInfo> displays;
    std::optional<std::string> selectedDisplayKey;
    platform::ui::Window* controlsWindow = nullptr;
};

// The floating copy of the resolution panel with the rulers along the shared edge.
class ClarityDuplicate {
public:
    virtual ~ClarityDuplicate() = default;
    // Closing the duplicate's card returns the panel to Colours.
    std::function<void()> onClose;
    // Whether a display edge is dragged or hovered in the arrangement.
    virtual bool edgeActive() const { return false; }
    // Shows or moves the duplicate for an open Manage displays section.
    virtual void show(const ClarityRequest&) {}
    // Orders the duplicate out and hides the rulers (clears any prepared preview).
    virtual void hide() {}
};

// The placeholders: empty views of the sizes the panel lays out.
class PlaceholderResolutionSection final : public ResolutionSection {
public:
    using ResolutionSection::ResolutionSection;
    double preferredHeight(double) const override { return 232; }
};

class PlaceholderRetroSection final : public RetroSection {
public:
    using RetroSection::RetroSection;
    double contentHeight(double) const override { return 420; }
};

// The views and services the panel hosts; absent ones get placeholders.
// The panel takes ownership of the views.
struct ControlsParts {
    // The stored processing level; none: the shared one.
    CaptureCPUSettings* cpu = nullptr;
    ResolutionSection* resolution = nullptr;
    WallpaperSection* wallpaper = nullptr;
    RetroSection* retro = nullptr;
    std::shared_ptr<ClarityDuplicate> clarity;
    // Highlights the real display with the key (none clears); the display menu's hover preview.
    std::function<void(const std::optional<std::string>&)> highlightDisplay;
    // Opens the guide over the panel's window.
    std::function<void(ControlsView&)> showGuide;
    // Hides every hover preview of the arrangement (arrows, highlight) before the guide opens.
    std::function<void()> hideArrangementPreviews;
};

}  // namespace vistrel
