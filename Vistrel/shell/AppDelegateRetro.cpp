// The live retro features (pointer, key sounds) of the current settings, the
// frame's dials and power button, and the pointer's recovery lease.
#include <cmath>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/capture/OverlayController.h"
#include "Vistrel/capture/SingleDisplayOverlayController.h"
#include "Vistrel/controls/DisplayColourSettings.h"
#include "Vistrel/foundation/CollectionFilters.h"
#include "Vistrel/retro/FullscreenSpaceBezels.h"
#include "Vistrel/shell/AppDelegate.h"
#include "platform/core/Notifications.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/spaces/SpacesServices.h"

namespace vistrel {
namespace {

// The pointer set is wider than the key sound set below: monochromeTV and vhs get a retro pointer
// but no key sounds.
bool hasPointer(RetroFilter f) {
    return isTerminalFilter(f) || f == RetroFilter::colourCRT || f == RetroFilter::monochromeTV || f == RetroFilter::vhs;
}
bool clacks(RetroFilter f) { return isTerminalFilter(f) || f == RetroFilter::colourCRT; }

// Volume has no RetroControl here and would fall through to saturation, so both callers deal with
// the volume dial before they call this.
RetroControl controlOf(RetroLiveFeatures::Dial dial) {
    switch (dial) {
        case RetroLiveFeatures::Dial::brightness: return RetroControl::brightness;
        case RetroLiveFeatures::Dial::contrast: return RetroControl::contrast;
        default: return RetroControl::saturation;
    }
}

}  // namespace

// Rebuilds everything from the current settings and display list, then hands it to the retro
// service as whole lists, so a display that no longer qualifies drops out by being absent.
void AppDelegate::updateRetroLiveFeatures() {
    platform::assertMainThread(system_.mainRunLoop());
    RetroLiveFeatures* retro = services_.retro.get();
    if (!retro) return;
    // In a lower CPU mode both features are stopped and nothing is rebuilt; a later call in
    // another mode sets them up again from the settings.
    if (isLowerCPUMode(cpu().mode())) {
        retro->stopPointer();
        retro->stopKeyClack();
        return;
    }
    // The callbacks hold the delegate weakly, so one that fires after the delegate has gone does
    // nothing, and the dial query answers with no value.
    std::weak_ptr<AppDelegate*> weak = self_;
    RetroLiveFeatures::FrameCallbacks callbacks;
    callbacks.powerOff = [weak](const std::string& key) {
        if (auto self = weak.lock()) (*self)->retroFramePowerOff(key);
    };
    callbacks.dialValue = [weak](const std::string& key, RetroLiveFeatures::Dial dial) -> std::optional<double> {
        if (auto self = weak.lock()) return (*self)->retroFrameDialValue(key, dial);
        return std::nullopt;
    };
    callbacks.dialChange = [weak](const std::string& key, RetroLiveFeatures::Dial dial, double value) {
        if (auto self = weak.lock()) (*self)->retroFrameDialChanged(key, dial, value);
    };
    retro->installFrameCallbacks(std::move(callbacks));

    std::vector<RetroLiveFeatures::PointerTarget> targets;
    std::vector<RetroLiveFeatures::KeyClackProfile> profiles;
    for (const auto& display : displays) {
        const DisplayAdjustment adjustment = settings.adjustmentForDisplayKey(display.key);
        const RetroSettings& r = adjustment.retro;
        if (hasPointer(r.filter) && overlayController->isEnabled) {
            RetroLiveFeatures::PointerTarget t;
            t.frame = display.frame;
            const auto rgb = wheelRGB(r.tint.x, r.tint.y);
            t.style = RetroCursorStyle{rgb[0], rgb[1], rgb[2], r.originalColours};
            t.useRetroArtwork = isTerminalFilter(r.filter) || r.filter == RetroFilter::colourCRT;
            // effectiveRetro is an optional hook. When it is set, the curvature comes from its
            // result instead of the stored settings; otherwise the stored value is used.
            t.curvature = overlayController->neighbours.effectiveRetro ? overlayController->neighbours.effectiveRetro(r).value(RetroControl::curvature)
                                                                        : r.value(RetroControl::curvature);
            t.key = display.key;
            t.filter = r.filter;
            // Without a chosen frame style the filter itself names the frame. Every arcade style
            // is then folded into arcadeLandscape, so an arcadePortrait choice reaches the pointer
            // as landscape too.
            RetroFilter style = r.frameStyle.value_or(r.filter);
            t.frameStyle = isArcadeFilter(style) ? RetroFilter::arcadeLandscape : style;
            // This is a function and not a fixed answer, so a session that is later suspended or
            // bypassed is judged at the moment of asking, without new targets.
            t.isEnabled = retroTargetEnabledTest(display);
            targets.push_back(std::move(t));
        }
        // Every display gets a profile. The volume stays 0 for a filter without key sounds, and is
        // 0.5 for one that has them but no stored keyClackVolume.
        double volume = 0;
        if (clacks(r.filter)) {
            auto stored = r.values.find("keyClackVolume");
            volume = stored != r.values.end() ? stored->second : 0.5;
        }
        profiles.push_back({display.key, display.frame, volume});
    }
    retro->setPointerTargets(std::move(targets));
    // With the overlay off the list is emptied before the comparison, so profiles set earlier
    // count as a change and are replaced by none.
    if (!overlayController->isEnabled) profiles.clear();
    // Both parts must match to skip the call: with equal profiles, a new selected display alone
    // still passes them on again.
    if (profiles == retro->keyClackProfiles() && settings.selectedDisplayKey == retro->keyClackSelected()) return;
    retro->setKeyClack(std::move(profiles), settings.selectedDisplayKey);
}

// The result holds the overlay controller weakly but the CPU settings by plain pointer, so those
// settings must outlive it. The display key is copied, as the DisplayInfo may be gone by the time
// it runs.
std::function<bool()> AppDelegate::retroTargetEnabledTest(const DisplayInfo& display) const {
    std::weak_ptr<OverlayController> weak = overlayController;
    CaptureCPUSettings* settings = &cpu();
    return [weak, settings, key = display.key] {
        auto controller = weak.lock();
        if (!controller || isLowerCPUMode(settings->mode()) || !controller->isEnabled || controller->startupHeld ||
            controller->allResolutionsSuspended)
            return false;
        auto it = controller->sessions.find(key);
        // A display without a session counts as not enabled, and the lookup result is not
        // dereferenced before this check.
        if (it == controller->sessions.end()) return false;
        const auto& session = *it->second;
        FilterSessionFacts facts{session.captureController != nullptr,
                                 session.captureController && session.captureController->showsFilteredPicture(),
                                 session.activeShowsOverlay, session.isEnabled, session.bypassAmount};
        return visibleFilterSessionPredicate(key, facts, controller->resolutionSuspended, controller->routeDiagnosisHeld,
                                             controller->previewDisplayKey);
    };
}

// Returns false when there is no recovery service, otherwise what recordCursor reports. An empty
// lease is passed on like any other.
bool AppDelegate::publishCursorLease(const std::optional<RetroCursorLease>& lease) {
    platform::assertMainThread(system_.mainRunLoop());
    return services_.recovery && services_.recovery->recordCursor(lease);
}

// May be called repeatedly: onChange is replaced each time, while the timer check keeps the
// observer and timer from being registered twice.
void AppDelegate::installSpaceBezels() {
    platform::assertMainThread(system_.mainRunLoop());
    FullscreenSpaceBezels& bezels = *services_.spaceBezels;
    std::weak_ptr<AppDelegate*> weak = self_;
    bezels.onChange = [weak] {
        if (auto self = weak.lock()) (*self)->applySettings();
    };
    if (bezels.timer) return;
    installedSpaceBezels_ = true;
    // The bezels live for the process; this delegate removes both at its end.
    FullscreenSpaceBezels* held = &bezels;
    bezels.observer = std::make_shared<platform::ObserverToken>(system_.notificationCenter().addObserver(
        platform::kActiveSpaceDidChangeNotification, [held](const platform::Notification&) { held->refreshSpaces(true); }));
    // Setting this timer is what makes later calls return early. It runs the same refresh as the
    // observer, twice a second.
    bezels.timer = system_.mainRunLoop().scheduleRepeating(platform::Seconds(0.5), [held] { held->refreshSpaces(true); }, platform::Seconds(0.1));
}

// Files the frame choice under the selected display's current space, but only when the filter is
// arcadePortrait both before and after. Switching into or out of that filter records nothing.
void AppDelegate::recordSpaceChoice(const RetroSettings& previous, const RetroSettings& changed) {
    platform::assertMainThread(system_.mainRunLoop());
    if (!settings.selectedDisplayKey) return;
    FullscreenSpaceBezels& bezels = *services_.spaceBezels;
    // This comes before currentSpace so that the lookup works on refreshed spaces.
    bezels.refreshSpaces(false);
    const std::optional<std::string> space = bezels.currentSpace(*settings.selectedDisplayKey);
    if (previous.filter == RetroFilter::arcadePortrait && changed.filter == RetroFilter::arcadePortrait && space) {
        const SpaceBezelChoice chosen{changed.showFrame, changed.frameStyle, changed.customFrameID, changed.arcadeFrameArtwork};
        auto existing = bezels.state.choices.find(*space);
        // The new choice is compared with the space's own entry if it has one, else with the
        // previous settings. With no entry, turning showFrame from true to false adds one, while
        // changing only a dial adds none.
        const SpaceBezelChoice before = existing != bezels.state.choices.end()
                                            ? existing->second
                                            : SpaceBezelChoice{previous.showFrame, previous.frameStyle, previous.customFrameID,
                                                               previous.arcadeFrameArtwork};
        if (chosen != before) bezels.state.choices[*space] = chosen;
    }
    bezels.saveChoices();
}

// A change made on a display's frame: an edit of that display's adjustment
// (the edited one when it is the selected display), applied as colour only.
void AppDelegate::storeFrameAdjustment(const std::string& displayKey, const DisplayAdjustment& adjustment) {
    platform::assertMainThread(system_.mainRunLoop());
    // This must run before the edit, because the previous settings are read from the stored
    // adjustment that the edit is about to change. Other displays are skipped, since the choice is
    // filed under the selected display's space.
    if (settings.selectedDisplayKey == displayKey)
        recordSpaceChoice(settings.adjustmentForDisplayKey(displayKey).retro, adjustment.retro);
    colour_->edit(displayKey, adjustment);
}

// Only the filter changes; frame style, tint and dial values stay in the adjustment. As the new
// filter is off, no space choice is recorded.
void AppDelegate::retroFramePowerOff(const std::string& displayKey) {
    platform::assertMainThread(system_.mainRunLoop());
    DisplayAdjustment adjustment = settings.adjustmentForDisplayKey(displayKey);
    adjustment.retro.filter = RetroFilter::off;
    storeFrameAdjustment(displayKey, adjustment);
}

std::optional<double> AppDelegate::retroFrameDialValue(const std::string& displayKey, RetroLiveFeatures::Dial dial) {
    platform::assertMainThread(system_.mainRunLoop());
    // Volume is the output volume of the retro service, not a per-display setting, so the display
    // key plays no part.
    if (dial == RetroLiveFeatures::Dial::volume) return services_.retro ? services_.retro->outputVolume() : std::nullopt;
    RetroSettings retro = settings.adjustmentForDisplayKey(displayKey).retro;
    if (overlayController->neighbours.effectiveRetro) retro = overlayController->neighbours.effectiveRetro(retro);
    return retro.value(controlOf(dial));
}

void AppDelegate::retroFrameDialChanged(const std::string& displayKey, RetroLiveFeatures::Dial dial, double value) {
    platform::assertMainThread(system_.mainRunLoop());
    if (dial == RetroLiveFeatures::Dial::volume) {
        // Without a readable output volume the turn is ignored.
        if (!services_.retro || !services_.retro->outputVolume()) return;
        // NaN is tested first because its comparisons are all false, so clamp cannot bring it into
        // range. For example 1.3 becomes 1, and both -0.2 and NaN become 0.
        const double clamped = std::isnan(value) ? 0 : std::clamp(value, 0.0, 1.0);
        if (services_.retro->setOutputVolume(clamped)) applySettings();
        return;
    }
    // The edit starts from the full stored adjustment, so the other controls keep their values.
    DisplayAdjustment adjustment = settings.adjustmentForDisplayKey(displayKey);
    adjustment.retro.setValue(value, controlOf(dial));
    storeFrameAdjustment(displayKey, adjustment);
}

}  // namespace vistrel
