// The settings funnel: one reduction of the colours a pass, handed to the
// retro sizes, the overlay sessions and the gamma route.
#include "Vistrel/shell/ColourApplier.h"

#include <algorithm>
#include <iterator>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/capture/OverlayController.h"
#include "Vistrel/capture/SingleDisplayOverlayController.h"
#include "Vistrel/colour/GammaRampController.h"
#include "Vistrel/controls/DisplayColourSettings.h"
#include "Vistrel/controls/MirrorRefreshFlash.h"
#include "Vistrel/displays/ArrangementArrows.h"
#include "Vistrel/displays/ArrangementHoverPresenter.h"
#include "Vistrel/displays/ClarityRulers.h"
#include "Vistrel/retro/FullscreenSpaceBezels.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/scaling/DisplayScalingSession.h"
#include "Vistrel/shell/ShellServices.h"
#include "Vistrel/ui/TerminalAppearanceOverride.h"
#include "platform/core/Defaults.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/display/GammaTables.h"

namespace vistrel {

namespace {

// The stored filter choice: a Bool under the key, else on.
bool storedFiltersEnabled(const platform::Defaults& defaults) {
    return defaults.boolean("colourFiltersEnabled").value_or(true);
}

// The CPU modes that run the retro filters (and so their retro sizes and frame previews).
bool runsRetroFilters(CaptureCPUMode mode) {
    return mode == CaptureCPUMode::normal || mode == CaptureCPUMode::medium;
}

}  // namespace

ColourApplier::ColourApplier(platform::System& system, platform::Defaults& defaults, const ShellServices& services,
                             CaptureCPUSettings& cpu, OverlayController& overlays, DisplayColourSettings& colour,
                             const std::vector<DisplayInfo>& displays, Host host)
    : system_(system), defaults_(defaults), services_(services), cpu_(cpu), overlays_(overlays), colour_(colour),
      displays_(displays), host_(std::move(host)) {
    // The eyedropper is shared; the retro pointer belongs to the live retro features (services_.retro).
    if (services_.recovery && services_.conflicts && system_.find<platform::GammaTables>() &&
        system_.find<platform::DisplayServices>()) {
        GammaRampController::Hooks hooks;
        if (MirrorRefreshFlash* flash = services_.mirrorRefreshFlash) {
            hooks.flashMirrorRefreshWindow = [flash](std::uint32_t displayID) { flash->flashMirrorRefreshWindows(displayID); };
        }
        hooks.mirrorRefresh = services_.mirrorRefresh;
        gamma_ = std::make_unique<GammaRampController>(system_, *services_.recovery, *services_.conflicts, hooks);
    }
    activation_.requestedEnabled = storedFiltersEnabled(defaults_);
    activation_.safetyPaused = false;
}

ColourApplier::~ColourApplier() = default;

void ColourApplier::applySettings() { applyPass(true); }

void ColourApplier::applyColour() { applyPass(false); }

void ColourApplier::edit(const std::function<void(DisplayAdjustment&)>& change) {
    platform::assertMainThread(system_.mainRunLoop());
    colour_.edit(change);
    applyColour();
}

void ColourApplier::edit(const std::string& displayKey, const DisplayAdjustment& adjustment) {
    platform::assertMainThread(system_.mainRunLoop());
    colour_.edit(displayKey, adjustment);
    applyColour();
}

void ColourApplier::resetSelected() {
    edit([](DisplayAdjustment& adjustment) { adjustment = DisplayAdjustment(); });
    const BoostSettings& settings = colour_.settings;
    DisplayScalingController* scaling = services_.scaling;
    if (!scaling || !settings.selectedDisplayKey || !runsRetroFilters(cpu_.mode())) return;
    auto session = scaling->session(*settings.selectedDisplayKey);
    if (!session) return;
    session->setRetroWanted(false);
    session->updateRetroResolution();
}

void ColourApplier::applyPass(bool wholeDisplayList) {
    platform::assertMainThread(system_.mainRunLoop());
    if (!host_.mayApply()) return;
    if (wholeDisplayList) host_.refreshDisplays();
    const BoostSettings& settings = colour_.settings;
    // The one reduction of this pass; the lower modes skip the retro size
    // below, so in the modes that reach it the list holds the full settings.
    const std::vector<DisplayColour> colours = cpu_.reducedColours(displays_, settings);
    std::vector<RetroFilter> filters;
    for (const DisplayColour& colour : colours) filters.push_back(colour.adjustment.retro.filter);
    if (services_.terminalAppearance) services_.terminalAppearance->update(filters);
    DisplayScalingController* scaling = services_.scaling;
    if (scaling && wholeDisplayList) scaling->selectDisplay(settings.selectedDisplayKey);
    if (scaling && runsRetroFilters(cpu_.mode())) {
        const auto restoration = defaults_.dictionary("retroDesktopRestoration");
        for (const DisplayColour& colour : colours) {
            const DisplayInfo& display = colour.display;
            const RetroFilter filter = colour.adjustment.retro.filter;
            if (filter == RetroFilter::off && !scaling->sessions().count(display.key) &&
                !(restoration && !restoration->empty() && restoration->count(display.key)))
                continue;
            auto session = scaling->session(display.key);
            if (!session) continue;
            const bool wants = isTerminalFilter(filter) || filter == RetroFilter::colourCRT ||
                               filter == RetroFilter::monochromeTV || filter == RetroFilter::vhs;
            session->setRetroWanted(wants);
            session->updateRetroResolution();
        }
    }
    if (wholeDisplayList) {
        if (services_.wallpaper.hoverPreviews) services_.wallpaper.hoverPreviews(displays_);
        updateDisplayPanels();
        if (services_.wallpaper.applyDisplays) services_.wallpaper.applyDisplays(displays_);
    }
    overlays_.apply(colours, settings.selectedDisplayKey);
    if (gamma_) {
        double blend = overlays_.gammaOnly->bypassAmount;
        if (overlays_.sessions.empty()) blend = std::max(blend, 0.0);
        for (const auto& [key, session] : overlays_.sessions) blend = std::max(blend, session->bypassAmount);
        // Paused for safety, no table either: the gamma-only session starts
        // at a bypass amount of 1 and only fades to 0 on later ticks, so the
        // blend alone would put the grade up for a moment on a paused launch.
        // The portrait target is the iPad's own picture and takes no table.
        const auto portrait = services_.capture.portraitTargetID ? services_.capture.portraitTargetID() : std::nullopt;
        const auto isPortrait = [&](const DisplayColour& c) { return portrait && c.display.id == *portrait; };
        if (std::none_of(colours.begin(), colours.end(), isPortrait)) {
            applyGammaRoute(colours, blend > 0, blend);
        } else {
            std::vector<DisplayColour> graded;
            std::copy_if(colours.begin(), colours.end(), std::back_inserter(graded),
                         [&](const DisplayColour& c) { return !isPortrait(c); });
            applyGammaRoute(graded, blend > 0, blend);
        }
    }
    host_.updateRetroLiveFeatures();
    if (services_.controls && services_.controls->exists()) refreshControls();
    colour_.refreshPresetMenu();
    host_.refreshMenuState();
}

void ColourApplier::applyOverlays() {
    const BoostSettings& settings = colour_.settings;
    overlays_.apply(cpu_.reducedColours(displays_, settings), settings.selectedDisplayKey);
}

void ColourApplier::previewRetroFrame(const std::optional<RetroSettings>& retro) {
    const BoostSettings& settings = colour_.settings;
    if (runsRetroFilters(cpu_.mode()) && settings.selectedDisplayKey && retro)
        overlays_.framePreview = std::make_pair(*settings.selectedDisplayKey, *retro);
    else
        overlays_.framePreview.reset();
    applyOverlays();
}

void ColourApplier::bypassAmountChanged(double amount) {
    if (gamma_) applyGammaRoute(cpu_.reducedColours(displays_, colour_.settings), amount > 0, amount);
}

void ColourApplier::applyGammaRoute(const std::vector<DisplayColour>& colours, bool enabled, double amount) {
    gamma_->applyColourBalance({colours, enabled && !activation_.safetyPaused, overlays_.bypassAmounts(),
                                overlays_.overviewAmounts(), amount});
}

// The prepared panels follow the display list: a panel per display, gone
// ones dropped; the arrows and the hover highlight hide only when a frame changed.
void ColourApplier::updateDisplayPanels() {
    const DisplayPanels& panels = services_.panels;
    std::map<std::string, platform::Rect> frames;
    std::map<std::string, DisplayInfo> byKey;
    for (const auto& display : displays_) {
        frames.emplace(display.key, display.frame);
        byKey.emplace(display.key, display);
    }
    if (panels.arrows) panels.arrows->setDisplays(frames);
    if (panels.rulers) panels.rulers->setDisplays(frames);
    if (panels.hover) panels.hover->setDisplays(byKey);
}

// The controls show the settings with each fullscreen Space's remembered
// frame choice (read through the owner's colour source): the displays and
// their Spaces are found again first, over the colour state's settings.
void ColourApplier::refreshControls() {
    std::vector<DisplayColour> colours = displayColours(displays_, colour_.settings);
    services_.spaceBezels->applyChoices(colours);
    services_.controls->update(displays_);
}

void ColourApplier::setRequestedEnabled(bool enabled) {
    activation_.requestedEnabled = enabled;
    defaults_.set("colourFiltersEnabled", platform::plist::Value(enabled));
}

void ColourApplier::enableOverlaysAsChosen() { overlays_.isEnabled = filtersRun(); }

void ColourApplier::restoreOriginalTables() {
    if (gamma_) gamma_->restoreOriginalRamps();
}

void ColourApplier::checkExternalTableChanges() {
    if (gamma_) gamma_->checkExternalChanges();
}

}  // namespace vistrel
