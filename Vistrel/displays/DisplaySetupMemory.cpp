/*
 * Records the layout, sizes and wallpaper of a set of displays and brings them back when a
 * matching set is connected. The tick, observe, restarts the recall when the display keys change
 * and otherwise runs the step of the current phase once things have settled. Phases go from 1,
 * choosing a record, through 2, sizes, and 3, arrangement, to 4 and 5, wallpaper, then back to 0,
 * where the settled layout is recorded. Slow work reports through callbacks that hold a weak
 * reference. While preserveDesired_ is set, the saved record is not overwritten with what is there
 * now.
 */
#include "Vistrel/displays/DisplaySetupMemory.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <sys/stat.h>

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/foundation/DisplayIdentity.h"
#include "Vistrel/foundation/DisplayInventory.h"
#include "Vistrel/foundation/GeometryRecords.h"
#include "Vistrel/foundation/Orderings.h"
#include "platform/core/Clock.h"
#include "platform/core/Defaults.h"
#include "platform/core/Json.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayReadings.h"
#include "platform/display/DisplayServices.h"

namespace vistrel {

using platform::json::Json;

SetupRecallScaling::~SetupRecallScaling() = default;

namespace {

// NaN and infinity fail here, which matters because the accepted values go on to llround.
bool inSizeRange(double v) { return std::isfinite(v) && v >= 1 && v <= 32768; }

std::string number(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? separator : "") + parts[i];
    return text;
}


double numberOr0(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Forwards the recall's requests to the live scaling controller. It holds plain references, so the
// controller and the system must outlive it.
class ControllerRecallScaling final : public SetupRecallScaling {
public:
    ControllerRecallScaling(DisplayScalingController& controller, platform::System& system)
        : controller_(controller), system_(system) {}
    bool canBeginChange() const override { return controller_.canBeginChange(); }
    bool busy() const override {
        return controller_.isChangingDisplays();
    }
    bool setupDiscovery() const override { return controller_.isSetupDiscovering(); }
    void setSetupDiscovery(bool value) override { controller_.setSetupDiscovery(value); }
    void applySavedSizes() override { controller_.applySavedSizes(); }
    std::set<std::string> pendingResolutionKeys() const override { return controller_.pendingResolutionKeys(); }
    bool anySetupRecallPending() const override {
        return std::any_of(controller_.sessions().begin(), controller_.sessions().end(),
                           [](const auto& entry) { return entry.second->setupRecallPending(); });
    }
    void markSetupRecallPending(const std::string& key) override { controller_.session(key)->setSetupRecallPending(true); }
    void clearSetupRecallPending() override {
        for (auto& [key, session] : controller_.sessions()) session->setSetupRecallPending(false);
    }
    std::optional<DisplayScalingController::CurrentAndNativeSize> currentAndNativeSize(
        const std::string& key) const override {
        return controller_.currentAndNativeSize(key);
    }
    void configureNativeSize(const std::string& key, std::uint32_t displayID, std::int64_t width, std::int64_t height,
                             std::function<void(bool)> completion) override {
        controller_.configureNativeSize(key, displayID, width, height, std::move(completion));
    }
    void requestArrangement(const std::string& key, std::vector<Json> before, std::vector<Json> desired,
                            std::function<void(bool)> completion) override {
        controller_.requestArrangement(key, std::move(before), std::move(desired), std::move(completion));
    }
    std::optional<std::string> selectedKey() const override { return controller_.selectedKey(); }
    void runWorker(std::vector<std::string> arguments, ScalingCommandCompletion completion) override {
        runScalingCommand(system_, std::move(arguments), std::nullopt, std::move(completion));
    }

private:
    DisplayScalingController& controller_;
    platform::System& system_;
};

}  // namespace

std::unique_ptr<SetupRecallScaling> makeControllerRecallScaling(DisplayScalingController& controller,
                                                                platform::System& system) {
    return std::make_unique<ControllerRecallScaling>(controller, system);
}

SetupRecallDisplayFacts windowServerDisplayFacts(platform::System& system) {
    // The closures keep this pointer and ask the system again on each call, so the system must
    // outlive the facts and no answer is cached here.
    platform::System* s = &system;
    SetupRecallDisplayFacts facts;
    facts.mainDisplayID = [s] { return s->get<platform::DisplayServices>().mainDisplayID(); };
    facts.isBuiltIn = [s](std::uint32_t id) { return s->get<platform::DisplayServices>().isBuiltin(id); };
    facts.mirrorRelations = [s] {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
        for (const MirrorTriple& t : mirrorTargets(DisplayInventory(*s).onlineDisplayMirrors()))
            pairs.emplace_back(t.display, t.mirrorOf);
        return pairs;
    };
    facts.inMirrorSet = [s](std::uint32_t id) { return s->get<platform::DisplayServices>().isInMirrorSet(id); };
    facts.fileExists = [](const std::string& path) {
        struct stat st {};
        // Only a regular file counts. A folder at the path gives false, while a link to a file
        // passes because stat follows links.
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    facts.displayKey = [s](std::uint32_t id) { return DisplayInventory(*s).displayUUIDKey(id); };
    return facts;
}

std::shared_ptr<DisplaySetupMemory> DisplaySetupMemory::create(platform::Defaults& preferences,
                                                               platform::System& system,
                                                               std::unique_ptr<SetupRecallScaling> scaling,
                                                               SetupRecallDisplayFacts facts) {
    // The steps call weak_from_this for their callbacks, which needs an object owned by a
    // shared_ptr from the start.
    return std::shared_ptr<DisplaySetupMemory>(
        new DisplaySetupMemory(preferences, system, std::move(scaling), std::move(facts)));
}

DisplaySetupMemory::DisplaySetupMemory(platform::Defaults& preferences, platform::System& system,
                                       std::unique_ptr<SetupRecallScaling> scaling, SetupRecallDisplayFacts facts)
    : store_(DisplaySetupStore::load(preferences)),
      preferences_(preferences),
      system_(system),
      scaling_(std::move(scaling)),
      facts_(std::move(facts)) {}

platform::Uptime DisplaySetupMemory::now() const { return system_.clock().uptimeReading(); }

bool DisplaySetupMemory::exists(const std::optional<std::string>& url) const {
    if (!url) return false;
    auto path = fileURLPath(*url);
    return path && facts_.fileExists(*path);
}

DisplaySetupProfile DisplaySetupMemory::currentProfile() const {
    DisplaySetupProfile profile;
    profile.wallpaper = wallpaper_;
    if (displays_.empty()) return profile;
    // The reference display is the main one, else the first built-in one, else the first in the
    // list. Its top edge becomes y 0 for the whole profile.
    const std::uint32_t mainID = facts_.mainDisplayID();
    const DisplayInfo* reference = nullptr;
    for (const auto& d : displays_) {
        if (d.id == mainID || d.captureID == mainID) {
            reference = &d;
            break;
        }
    }
    if (!reference) {
        for (const auto& d : displays_) {
            if (facts_.isBuiltIn(d.id)) {
                reference = &d;
                break;
            }
        }
    }
    if (!reference) reference = &displays_.front();
    const double bottom = reference->frame.maxY();
    const auto sizes = readSavedSizeMap(preferences_, "enhancedDisplaySizes");
    for (const auto& d : displays_) {
        DisplaySetupScreen screen;
        screen.key = d.key;
        screen.name = d.name;
        screen.builtIn = facts_.isBuiltIn(d.id);
        screen.x = d.frame.minX();
        // Frames count y upwards and profiles count it downwards from the reference's top. With a
        // reference whose maxY is 900, a display whose maxY is 1080 gets y -180.
        screen.y = bottom - d.frame.maxY();
        screen.width = d.frame.width();
        screen.height = d.frame.height();
        const platform::Size pixels = d.rasterSize.value_or(d.pixelSize);
        screen.panelArea = pixels.width * pixels.height;
        // A display with no saved entry keeps an empty size, which stepChoose later reads as a
        // reason to erase the entry.
        if (auto it = sizes.find(d.key); it != sizes.end()) screen.size = it->second;
        profile.screens.push_back(std::move(screen));
    }
    return profile;
}

bool DisplaySetupMemory::anyMirrored() const { return !facts_.mirrorRelations().empty(); }

// ---- The tick ----------------------------------------------------------------------------------

void DisplaySetupMemory::observe(const std::vector<DisplayInfo>& list) {
    platform::assertMainThread(system_.mainRunLoop());
    // An empty list is ignored, so a moment without displays does not count as a new set.
    if (stopped_ || list.empty()) return;
    const platform::Uptime t = now();
    // While the engine is changing displays, the passing list is not taken over and the settling
    // time starts again. The very first list is let through even then, as there is nothing to
    // compare it with.
    if (!keys_.empty() && scaling_->busy()) {
        changedAt_ = t;
        return;
    }
    displays_ = list;
    std::vector<DisplayInfo> sorted = list;
    // Sorting makes the texts below independent of the list's order, so the same displays in
    // another order are no change.
    sortDisplayInfosByKey(sorted);
    std::vector<std::string> keyList;
    std::vector<std::string> geometryList;
    for (const auto& d : sorted) {
        keyList.push_back(d.key);
        geometryList.push_back(d.key + ":(" + number(d.frame.minX()) + ", " + number(d.frame.minY()) + ", " +
                               number(d.frame.width()) + ", " + number(d.frame.height()) + "):(" +
                               number(d.pixelSize.width) + ", " + number(d.pixelSize.height) + ")");
    }
    const std::string keyText = joined(keyList, ";");
    const std::string geometryText = joined(geometryList, ";");

    if (keyText != keys_) {
        // The old set's layout is written out before its state is replaced, unless its saved
        // record is being preserved.
        if (lastStable_ && !preserveDesired_) saveLastStableWithSavedSizes();
        keys_ = keyText;
        geometry_ = geometryText;
        changedAt_ = began_ = t;
        phase_ = 1;
        // A new generation makes the size, arrangement and wallpaper callbacks of the previous
        // recall return without effect.
        ++generation_;
        pending_.reset();
        lastStable_.reset();
        preserveDesired_ = false;
        wallpaperAttempts_ = 0;
        ownSizeAttempted_.clear();
        overdue_ = false;
        scaling_->setSetupDiscovery(true);
        wallpaperFollower.cancel();
    } else if (geometryText != geometry_) {
        // A move or a new size among the same displays restarts the settling time but leaves the
        // phase alone.
        geometry_ = geometryText;
        changedAt_ = t;
    }

    // A recall has a time limit. Phase 2 gets a longer one: past kStepLimit it gives up waiting
    // for queued sizes once, through overdue_, and goes on with the sizes in place. Past
    // kSavedSizeLimit, or past kStepLimit in the other phases, the recall is deferred.
    if (phase_ != 0 && t - began_ > kStepLimit) {
        if (phase_ == 2 && t - began_ < kSavedSizeLimit) {
            if (!overdue_ && scaling_->canBeginChange()) {
                overdue_ = true;
                scaling_->clearSetupRecallPending();
                std::vector<std::string> pendingKeys;
                for (const auto& key : scaling_->pendingResolutionKeys()) pendingKeys.push_back(key.substr(0, 8));
                appLog("setup recall: saved sizes still queued after 120 s for " + joined(pendingKeys, ",") +
                       "; arranging with the sizes there now");
            }
        } else {
            deferRecall();
            return;
        }
    }

    // A step runs only when the displays have been still long enough, the engine can take a change
    // and no separation is under way. Every place that sets changedAt_ therefore also delays the
    // next step.
    if (t - changedAt_ < kStableSeconds || !scaling_->canBeginChange() || separating_) return;
    switch (phase_) {
        case 0: stepRemember(); break;
        case 1: stepChoose(); break;
        case 2: stepSizes(); break;
        case 4: stepWallpaper(); break;
        default: break;  // 3 and 5 wait for their completions
    }
}

void DisplaySetupMemory::stepRemember() {
    if (wallpaperFollower.presenterBusy() || preserveDesired_) return;
    // Only reads the displays (the mirrors, the main one, which are built in):
    // from one reading of one moment.
    const auto reading = platform::holdOneReading(system_.find<platform::DisplayReadings>());
    // A mirrored layout is not recorded, so a saved setup that has these displays apart stays as
    // it was.
    if (anyMirrored()) return;
    lastStable_ = currentProfile();
    store_.save(*lastStable_);
}

// The saved sizes are the user's own choices, written at once; the stable
// layout may predate the latest one (picked just before Quit or an unplug, or
// while remembering was held off). The next recall of these records goes over
// the saved sizes, so they must not be older than them.
void DisplaySetupMemory::saveLastStableWithSavedSizes() {
    const auto sizes = readSavedSizeMap(preferences_, "enhancedDisplaySizes");
    for (auto& screen : lastStable_->screens) {
        auto it = sizes.find(screen.key);
        // A display without a saved size gets an empty entry, so an old size in the record does
        // not come back at the next recall.
        screen.size = it != sizes.end() ? it->second : EnhancedSizeEntry{};
    }
    store_.save(*lastStable_);
}

std::optional<std::string> DisplaySetupMemory::appliedWallpaperSource() const {
    for (const auto& d : displays_) {
        if (!facts_.isBuiltIn(d.id)) continue;
        // Only the first built-in display is asked. Without one, or without a picture on it, there
        // is no source.
        auto picture = wallpaperFollower.currentPicture(d.captureID.value_or(d.id));
        if (!picture) return std::nullopt;
        return wallpaperFollower.cropSource(*picture);
    }
    return std::nullopt;
}

void DisplaySetupMemory::stepChoose() {
    DisplaySetupProfile current = currentProfile();
    const auto relations = facts_.mirrorRelations();
    bool separationRun = false;
    if (!relations.empty()) {
        // The keys of all mirrored displays identify this mirroring, so that one attempt to
        // separate it can be told from a new case.
        std::set<std::string> mirroredKeys;
        for (const auto& [display, of] : relations) {
            mirroredKeys.insert(facts_.displayKey(display));
            mirroredKeys.insert(facts_.displayKey(of));
        }
        std::vector<std::pair<std::uint32_t, std::uint32_t>> apart;
        for (const auto& relation : relations) {
            const std::string a = facts_.displayKey(relation.first);
            const std::string b = facts_.displayKey(relation.second);
            // A pair is separated only if some saved profile holds both displays as screens of
            // their own.
            for (const auto& profile : store_.profiles()) {
                auto keys = DisplaySetupStore::screenKeys(profile);
                if (keys.count(a) && keys.count(b)) {
                    apart.push_back(relation);
                    break;
                }
            }
        }
        // If the same displays are still mirrored after an attempt, the recall goes on without a
        // record instead of trying again and again.
        if (apart.empty() || separatedKeys_ == mirroredKeys) {
            appLog(std::string("setup recall skipped: ") +
                   (apart.empty() ? "a display is mirrored onto one it has never been saved apart from"
                                  : "displays still mirrored after separating them"));
            pending_.reset();
            wallpaper_ = appliedWallpaperSource();
        } else {
            separatedKeys_ = mirroredKeys;
            // This blocks every step until the worker replies. The phase stays at 1, so the next
            // settled tick chooses again, now with the displays as the worker left them.
            separating_ = true;
            std::vector<std::string> pairs;
            std::vector<std::string> arguments{"--separate"};
            // For display 5 mirroring display 2, the log says "5 from 2" and the worker gets
            // --separate 5.
            for (const auto& [display, of] : apart) {
                pairs.push_back(std::to_string(display) + " from " + std::to_string(of));
                arguments.push_back(std::to_string(display));
            }
            appLog("setup recall: separating mirrored displays " + joined(pairs, ", ") +
                   "; saved setups have them apart");
            std::weak_ptr<DisplaySetupMemory> weak = weak_from_this();
            scaling_->runWorker(arguments, [weak](std::optional<Json> reply, bool succeeded) {
                auto self = weak.lock();
                if (!self || self->stopped_) return;
                appLog(std::string("setup recall: mirrored displays separated ok=") + (succeeded ? "true" : "false") +
                       " reply=" + scalingReplyLogText(reply));
                self->separating_ = false;
                self->changedAt_ = self->now();
            });
            separationRun = true;
        }
    } else {
        // With no mirrors left the attempt is forgotten, so the same displays can be separated
        // again if they are mirrored later.
        separatedKeys_.reset();
        pending_ = store_.bestMatch(current);
        if (!pending_) {
            bool resumed = false;
            // Without a matching record, one is built from the resume geometry kept with the saved
            // sizes. Screens that lack any part of it keep their present place.
            for (auto& screen : current.screens) {
                const double w = screen.size.resumeWidth.value_or(NAN);
                const double h = screen.size.resumeHeight.value_or(NAN);
                const double x = screen.size.resumeX.value_or(NAN);
                const double y = screen.size.resumeY.value_or(NAN);
                // Missing values are NaN here. Writing the test as !(w > 0) rejects NaN along with
                // zero and negative sizes.
                if (std::isnan(x) || std::isnan(y) || !(w > 0) || !(h > 0)) continue;
                screen.x = x;
                screen.y = y;
                screen.width = w;
                screen.height = h;
                resumed = true;
            }
            current.wallpaper.reset();
            if (auto selection = wallpaperFollower.selection()) {
                std::set<std::string> fileKeys;
                for (const auto& [key, url] : selection->files) fileKeys.insert(key);
                // The follower's selection counts only when it has files for exactly the displays
                // connected now.
                if (fileKeys == DisplaySetupStore::screenKeys(current)) current.wallpaper = selection->source;
            }
            if (resumed || current.wallpaper) {
                pending_ = current;
                store_.save(current);
            }
        }
        // The profile is read again because current may have been overwritten with the resume
        // geometry above.
        if (pending_) adaptPending(currentProfile());
        // The saved wallpaper is used while its file exists; otherwise the picture now on the
        // built-in display stands in.
        wallpaper_ = pending_ && exists(pending_->wallpaper) ? pending_->wallpaper : appliedWallpaperSource();

        if (pending_) {
            const DisplaySetupProfile now = currentProfile();
            const auto currentKeys = DisplaySetupStore::screenKeys(now);
            // The recalled sizes are merged into the stored dictionary. Entries of displays that
            // are not connected stay, and an empty recalled size removes the entry.
            platform::plist::Dictionary sizes = preferences_.dictionary("enhancedDisplaySizes").value_or(platform::plist::Dictionary{});
            for (const auto& screen : pending_->screens) {
                if (!currentKeys.count(screen.key)) continue;
                if (screen.size.empty())
                    sizes.erase(screen.key);
                else
                    sizes[screen.key] = propertyList(screen.size);
            }
            preferences_.set("enhancedDisplaySizes", sizes);
            const auto keys = DisplaySetupStore::screenKeys(*pending_);
            appLog("setup recall matched anchor=" + DisplaySetupStore::anchorKey(*pending_).value_or("built-in") +
                   " screens=" + std::to_string(keys.size()));
            setupRecalledEvent(static_cast<std::int64_t>(keys.size()));
            // Each connected display is marked as pending, and stepSizes waits until no mark is
            // left or the wait is overdue.
            for (const auto& key : currentKeys) scaling_->markSetupRecallPending(key);
        }
    }
    // After starting a separation the recall stays in phase 1; entering the sizes phase now would
    // skip the choice.
    if (separationRun) return;
    enterSavedSizes();
}

void DisplaySetupMemory::enterSavedSizes() {
    // Discovery is switched off before the sizes are applied, and both clocks restart so that
    // phase 2 gets its full time.
    scaling_->setSetupDiscovery(false);
    phase_ = 2;
    changedAt_ = began_ = now();
    scaling_->applySavedSizes();
}

void DisplaySetupMemory::adaptPending(const DisplaySetupProfile& current) {
    // Fits the chosen record to the panels now attached. Built-in displays and screens that are
    // not connected keep their recorded values.
    for (auto& s : pending_->screens) {
        auto cs = std::find_if(current.screens.begin(), current.screens.end(),
                               [&](const DisplaySetupScreen& c) { return c.key == s.key; });
        if (cs == current.screens.end() || cs->builtIn) continue;
        auto d = std::find_if(displays_.begin(), displays_.end(), [&](const DisplayInfo& i) { return i.key == s.key; });
        if (d == displays_.end()) continue;

        double width = 0, height = 0, nativeWidth = 0, nativeHeight = 0;
        bool panelKnown = false;
        if (auto known = scaling_->currentAndNativeSize(s.key)) {
            width = static_cast<double>(known->width);
            height = static_cast<double>(known->height);
            nativeWidth = static_cast<double>(known->nativeWidth);
            nativeHeight = static_cast<double>(known->nativeHeight);
            panelKnown = known->panelReported;
        } else {
            // Without an answer from the engine, the inventory's sizes serve instead, but not for
            // a display that is captured or mirrored.
            if (d->captureID || facts_.inMirrorSet(d->id)) continue;
            const platform::Size raster = d->rasterSize.value_or(d->pixelSize);
            nativeWidth = raster.width;
            nativeHeight = raster.height;
            width = cs->width;
            height = cs->height;
            if (!inSizeRange(width) || !inSizeRange(height) || !inSizeRange(nativeWidth) || !inSizeRange(nativeHeight))
                continue;
        }

        const EnhancedSizeEntry record =
            rescaleGeometryRecord(s.size, std::llround(width), std::llround(height), std::llround(nativeWidth),
                                  std::llround(nativeHeight), panelKnown);
        if (record == s.size) continue;
        // If just the other fields differ, the new record is kept and the screen's layout size is
        // left as it is.
        const bool sameSizes = record.baseWidth == s.size.baseWidth && record.baseHeight == s.size.baseHeight &&
                               record.width == s.size.width && record.height == s.size.height;
        s.size = record;
        if (sameSizes) continue;
        const double newWidth = record.width.value_or(NAN);
        const double newHeight = record.height.value_or(NAN);
        // An enabled record states the size itself, so it replaces the layout size and the aspect
        // correction below is not needed.
        if (EnhancedSizeEntry::isSet(record.enabled) && inSizeRange(newWidth) && inSizeRange(newHeight)) {
            s.width = newWidth;
            s.height = newHeight;
            continue;
        }
        // The saved size is turned to match the panel. A saved 1920 by 1080 on a native 1440 by
        // 2560 becomes 1080 by 1920, which already has the right aspect.
        if ((nativeHeight < nativeWidth) != (s.height < s.width)) std::swap(s.width, s.height);
        // For a different aspect the width is kept and the height follows. A width of 1920 on a
        // native 2560 by 1600 gives a height of 1200.
        if (!sizeMatchesAspect(s.width, s.height, std::llround(nativeWidth), std::llround(nativeHeight)) &&
            nativeWidth > 0)
            s.height = std::round(s.width * nativeHeight / nativeWidth);
    }
}

void DisplaySetupMemory::stepSizes() {
    // Phase 2 comes here on each settled tick, so the sizes are asked for again until the step is
    // done.
    if (!scaling_->setupDiscovery()) scaling_->applySavedSizes();
    const DisplaySetupProfile current = currentProfile();
    bool done = overdue_;
    if (!done) {
        done = !scaling_->anySetupRecallPending();
        const auto pendingKeys = scaling_->pendingResolutionKeys();
        // Only the displays connected now hold the step back; a queued size for an absent one does
        // not.
        for (const auto& screen : current.screens) done = done && !pendingKeys.count(screen.key);
    }
    if (!done) return;
    if (!pending_) {
        phase_ = 4;
        return;
    }
    auto mismatch = firstSavedSizeMismatch(pending_->screens, displays_, ownSizeAttempted_, portraitTargetKey(),
                                           facts_.inMirrorSet);
    if (mismatch) {
        // The key is noted before the request, and the set is handed to the search, so a size that
        // fails is not asked for endlessly. The callback just restarts the settling time, and the
        // next tick looks for another mismatch.
        ownSizeAttempted_.insert(mismatch->key);
        std::weak_ptr<DisplaySetupMemory> weak = weak_from_this();
        const int generation = generation_;
        scaling_->configureNativeSize(mismatch->key, mismatch->id, std::llround(mismatch->width),
                                      std::llround(mismatch->height), [weak, generation](bool) {
                                          auto self = weak.lock();
                                          if (self && !self->stopped_ && self->generation_ == generation)
                                              self->changedAt_ = self->now();
                                      });
        return;
    }
    // When a size could not be reached, the arrangement still goes ahead, but the saved record is
    // protected from being replaced by the lesser result.
    if (!savedSizesApplied(pending_->screens, current.screens)) {
        preserveDesired_ = true;
        appLog("setup recall: one or more saved sizes unavailable; retaining desired profile for the next connection");
    } else {
        preserveDesired_ = false;
    }
    // The phase changes before the worker starts, so ticks wait for its reply. The profile is
    // copied because pending_ may be reset in the meantime.
    phase_ = 3;
    began_ = now();
    std::weak_ptr<DisplaySetupMemory> weak = weak_from_this();
    const int generation = generation_;
    const DisplaySetupProfile pending = *pending_;
    scaling_->runWorker({"--list"}, [weak, generation, pending](std::optional<Json> reply, bool succeeded) {
        if (auto self = weak.lock()) self->arrange(reply, succeeded, generation, pending);
    });
}

void DisplaySetupMemory::arrangementUnavailable() {
    // A failed arrangement does not end the recall: the wallpaper step follows, and the saved
    // record is kept for another time.
    preserveDesired_ = true;
    appLog("setup arrangement unavailable; continuing wallpaper on actual settled displays");
    phase_ = 4;
}

void DisplaySetupMemory::arrange(const std::optional<Json>& reply, bool succeeded, int generation,
                                 const DisplaySetupProfile& pending) {
    // A reply from an earlier generation describes displays that may have changed since, so it
    // must not move the phase.
    if (stopped_ || generation != generation_) return;
    const Json* list = nullptr;
    // The reply is used only if its displays field is an array made up entirely of objects, which
    // the lookups below depend on.
    if (succeeded && reply && reply->is_object()) {
        auto it = reply->find("displays");
        if (it != reply->end() && it->is_array() &&
            std::all_of(it->begin(), it->end(), [](const Json& d) { return d.is_object(); }))
            list = &*it;
    }
    if (!list) return arrangementUnavailable();

    const DisplaySetupProfile current = currentProfile();
    std::set<std::string> uuids;
    for (const Json& d : *list) {
        auto uuid = d.find("uuid");
        if (uuid != d.end() && uuid->is_string()) uuids.insert(uuid->get<std::string>());
    }
    // The worker's displays must be exactly those of the current profile, or the origins would be
    // worked out for a different set.
    if (uuids != DisplaySetupStore::screenKeys(current)) return arrangementUnavailable();

    std::map<std::string, platform::Point> targets = setupArrangementOrigins(pending, current.screens);
    const std::uint32_t mainID = facts_.mainDisplayID();
    auto reference = std::find_if(displays_.begin(), displays_.end(),
                                  [&](const DisplayInfo& d) { return d.id == mainID || d.captureID == mainID; });
    if (reference != displays_.end()) {
        auto target = targets.find(reference->key);
        if (target != targets.end() && (target->second.x != 0 || target->second.y != 0)) {
            // All origins are shifted to put the main display at 0, 0. If its target is -1920, 0,
            // a display with target 0, 0 goes to 1920, 0. Displays without a target are shifted
            // from their listed position. The base is a copy because the loop rewrites the entry
            // it came from.
            const platform::Point base = target->second;
            for (const Json& d : *list) {
                auto uuid = d.find("uuid");
                if (uuid == d.end() || !uuid->is_string()) continue;
                const std::string key = uuid->get<std::string>();
                platform::Point origin{numberOr0(d, "x"), numberOr0(d, "y")};
                if (auto t = targets.find(key); t != targets.end()) origin = t->second;
                targets[key] = platform::Point{origin.x - base.x, origin.y - base.y};
            }
        }
    }

    std::vector<Json> before(list->begin(), list->end());
    std::vector<Json> desired = before;
    bool moves = false;
    for (Json& d : desired) {
        auto uuid = d.find("uuid");
        if (uuid == d.end() || !uuid->is_string()) continue;
        auto target = targets.find(uuid->get<std::string>());
        if (target == targets.end()) continue;
        auto x = d.find("x");
        auto y = d.find("y");
        // A missing or non-numeric coordinate counts as a move, since it cannot be shown to match
        // the target.
        if (x == d.end() || y == d.end() || !x->is_number() || !y->is_number() ||
            x->get<double>() != target->second.x || y->get<double>() != target->second.y)
            moves = true;
        d["x"] = target->second.x;
        d["y"] = target->second.y;
    }
    // If everything is in place already, no request is made and the wallpaper comes next.
    if (!moves) {
        phase_ = 4;
        return;
    }
    // The request needs a display key: the selected one, else the first screen of the record, else
    // an empty string.
    std::string key = scaling_->selectedKey().value_or(pending.screens.empty() ? std::string() : pending.screens.front().key);
    std::weak_ptr<DisplaySetupMemory> weak = weak_from_this();
    scaling_->requestArrangement(key, std::move(before), std::move(desired), [weak, generation](bool ok) {
        if (auto self = weak.lock()) self->arrangementFinished(ok, generation);
    });
}

void DisplaySetupMemory::arrangementFinished(bool succeeded, int generation) {
    if (stopped_ || generation != generation_) return;
    if (!succeeded) return arrangementUnavailable();
    phase_ = 4;
}

void DisplaySetupMemory::stepWallpaper() {
    if (!wallpaperFollower.isSettled()) return;
    // The file is checked again because it may have gone since stepChoose.
    if (!exists(wallpaper_)) wallpaper_ = appliedWallpaperSource();
    // With no source or no action to restore it, the recall finishes here. The follower's
    // selection is cleared only when there is no source.
    if (!wallpaper_ || !restoreWallpaperAction) {
        if (!wallpaper_) wallpaperFollower.clearSelection();
        finishRecall();
        return;
    }
    // The phase is set before the action is called, so a callback that runs at once is not
    // overwritten.
    phase_ = 5;
    ++wallpaperAttempts_;
    std::weak_ptr<DisplaySetupMemory> weak = weak_from_this();
    const int generation = generation_;
    restoreWallpaperAction(*wallpaper_, displays_, [weak, generation](bool ok) {
        auto self = weak.lock();
        if (!self || self->stopped_ || self->generation_ != generation) return;
        if (ok) return self->finishRecall();
        // The first and second failures go back to phase 4 and wait for the desktop to settle. The
        // third defers the recall.
        if (self->wallpaperAttempts_ > 2) return self->deferRecall();
        self->phase_ = 4;
        self->changedAt_ = self->now();
        appLog("setup wallpaper recall waiting for settled desktop; attempt=" + std::to_string(self->wallpaperAttempts_));
    });
}

// ---- Ends ----------------------------------------------------------------------------------------

void DisplaySetupMemory::finishRecall() {
    phase_ = 0;
    pending_.reset();
    changedAt_ = now();
    // If some part of the recall was not reached, the saved record stays untouched; otherwise the
    // result is recorded at once.
    if (preserveDesired_) return;
    lastStable_ = currentProfile();
    store_.save(*lastStable_);
}

void DisplaySetupMemory::deferRecall() {
    platform::assertMainThread(system_.mainRunLoop());
    // Late callbacks are cut off, and preserveDesired_ keeps stepRemember from writing the present
    // layout over the saved one. That lasts until the display set changes, the recall is cancelled
    // or a wallpaper is recorded.
    ++generation_;
    preserveDesired_ = true;
    phase_ = 0;
    pending_.reset();
    scaling_->setSetupDiscovery(false);
    scaling_->clearSetupRecallPending();
    appLog("setup recall deferred after a topology change; saved setup retained");
}

void DisplaySetupMemory::cancelRecall() {
    platform::assertMainThread(system_.mainRunLoop());
    if (stopped_) return;
    // Cleared even when no recall is running, so after a deferred recall the present layout is
    // remembered again from the next settled tick.
    preserveDesired_ = false;
    if (phase_ == 0) return;
    phase_ = 0;
    ++generation_;
    pending_.reset();
    scaling_->setSetupDiscovery(false);
    scaling_->clearSetupRecallPending();
}

void DisplaySetupMemory::recordWallpaper(const std::optional<std::string>& url) {
    platform::assertMainThread(system_.mainRunLoop());
    if (stopped_) return;
    // The wallpaper is set first because currentProfile reads it. During a recall nothing is saved
    // here, which leaves the recording to its end.
    wallpaper_ = url;
    preserveDesired_ = false;
    if (phase_ != 0 || displays_.empty()) return;
    lastStable_ = currentProfile();
    store_.save(*lastStable_);
}

void DisplaySetupMemory::stop() {
    platform::assertMainThread(system_.mainRunLoop());
    if (stopped_) return;
    // The last layout is saved before stopped_ is set. From then on observe and the callbacks
    // return early, and a second call to stop does nothing.
    if (!preserveDesired_ && lastStable_) saveLastStableWithSavedSizes();
    stopped_ = true;
    ++generation_;
    scaling_->setSetupDiscovery(false);
}

}  // namespace vistrel
