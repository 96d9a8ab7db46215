#pragma once
// The sections the controls panel hosts from subsystems above this layer:
// the unified wallpaper section and the retro filters. Their subsystems
// implement them; the panel uses the placeholders until they are handed in.
// Main thread only.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QRectF>
#include <QSizeF>

#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "platform/ui/View.h"

namespace vistrel {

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
    // The frame of a control's slider row ("scanlines", "mask") in the
    // section's coordinates, after layout; none when the section has no such row.
    virtual std::optional<QRectF> sliderRowFrame(const std::string& /*control*/) const { return std::nullopt; }
};

// The placeholder: an empty view of the size the panel lays out.
class PlaceholderRetroSection final : public RetroSection {
public:
    using RetroSection::RetroSection;
    double contentHeight(double) const override { return 420; }
};

}  // namespace vistrel
