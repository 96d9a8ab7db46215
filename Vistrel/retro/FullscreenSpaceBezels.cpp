/*
 * Matches each display to the fullscreen Space it shows and swaps that Space's remembered frame
 * choice into the display's settings. Choices are decoded from the defaults once, at construction.
 * readSnapshot turns the window server's list into live and active Space keys, and refreshSpaces
 * stores that snapshot and drops choices whose Space has gone. applyChoices must run first for a
 * display, since it fills displayUUIDs, which currentSpace uses to look displays up in the
 * snapshot. State, displayUUIDs and tracking are shared by these steps without a lock, hence the
 * main-thread assertions.
 */
#include "Vistrel/retro/FullscreenSpaceBezels.h"

#include <algorithm>
#include <cmath>

#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/retro/ArcadeGridTracker.h"
#include "platform/core/Clock.h"
#include "platform/core/Defaults.h"
#include "platform/core/Notifications.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/core/Uuid.h"
#include "platform/display/DisplayServices.h"
#include "platform/spaces/SpacesServices.h"

namespace vistrel {
namespace plist = platform::plist;

namespace {

// The pointer leads into `d` and is valid only while that dictionary lives unchanged.
const plist::Value* field(const plist::Dictionary& d, const char* key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : &it->second;
}

std::optional<double> number(const plist::Value* v) {
    if (!v || !(v->is(plist::Value::Type::Integer) || v->is(plist::Value::Type::Real))) return std::nullopt;
    return v->asNumber();
}

std::string upper(std::string s) {
    // The unsigned char parameter matters: std::toupper is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

}  // namespace

std::optional<std::string> spaceKey(const plist::Dictionary& space) {
    const plist::Value* id = field(space, "ManagedSpaceID");
    // "id64" is consulted only when "ManagedSpaceID" is absent; one that is present but malformed
    // yields no key at all.
    if (!id) id = field(space, "id64");
    if (!id) return std::nullopt;
    std::uint64_t value = 0;
    if (id->is(plist::Value::Type::Integer)) {
        auto i = id->asInteger();
        if (!i) return std::nullopt;
        value = static_cast<std::uint64_t>(*i);
    } else if (auto d = number(id); d && std::isfinite(*d) && *d >= 0 && *d < 1.8e19) {
        value = static_cast<std::uint64_t>(*d);
    } else {
        return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    const plist::Value* uuid = field(space, "uuid");
    const std::string* text = uuid ? uuid->asString() : nullptr;
    // A Space numbered 42 with uuid "AB" becomes "42:AB"; without a uuid it is "42:", so the colon
    // is there in both cases.
    return std::to_string(value) + ":" + (text ? *text : std::string());
}

// Bad entries are skipped one by one and the rest kept. "show" must be a real Boolean, so an
// integer 1 drops its entry, while a missing or non-string text field is merely read as empty.
std::map<std::string, SpaceBezelChoice> decodeSpaceBezelChoices(const plist::Dictionary& stored) {
    std::map<std::string, SpaceBezelChoice> out;
    for (const auto& [space, value] : stored) {
        const plist::Dictionary* entry = value.asDictionary();
        if (!entry) continue;
        const plist::Value* show = field(*entry, "show");
        if (!show || !show->is(plist::Value::Type::Boolean)) continue;
        SpaceBezelChoice choice;
        choice.show = show->asBool().value_or(false);
        auto text = [&](const char* key) -> std::string {
            const plist::Value* v = field(*entry, key);
            const std::string* s = v ? v->asString() : nullptr;
            return s ? *s : std::string();
        };
        choice.style = retroFilterFromString(text("style"));
        const std::string custom = text("custom");
        // The stored text itself is kept, not a reformatted UUID; text that does not parse leaves
        // `custom` unset.
        if (platform::Uuid::parse(custom)) choice.custom = custom;
        choice.artwork = arcadeFrameArtworkFromString(text("artwork"));
        out[space] = choice;
    }
    return out;
}

FullscreenSpaceBezels::FullscreenSpaceBezels(platform::System* system, platform::Defaults* preferences, std::function<bool()> lowCPU,
                                             ArcadeFullscreenGrids* grids)
    : system_(system), preferences_(preferences), lowCPU_(std::move(lowCPU)), grids_(grids) {
    // The whole stored value must be a dictionary of dictionaries.
    if (auto stored = this->preferences().object(key)) {
        const plist::Dictionary* d = stored->asDictionary();
        bool shaped = d != nullptr;
        // One value that is not a dictionary discards the whole store here, before the
        // entry-by-entry leniency of decodeSpaceBezelChoices can apply.
        if (d)
            for (const auto& [k, v] : *d) shaped = shaped && v.asDictionary();
        if (shaped) state.choices = decodeSpaceBezelChoices(*d);
    }
}

FullscreenSpaceBezels::~FullscreenSpaceBezels() {
    // The timer is held by shared pointer, so dropping this reference alone need not end it.
    if (timer) timer->cancel();
}

platform::System& FullscreenSpaceBezels::system() const { return system_ ? *system_ : platform::System::current(); }
platform::Defaults& FullscreenSpaceBezels::preferences() const { return preferences_ ? *preferences_ : appDefaults(); }

// All or nothing: a malformed entry fails the whole read. A partial list would make Spaces look
// missing, and refreshSpaces would start counting down to forget their choices; on failure it
// keeps the previous snapshot instead.
std::optional<FullscreenSpaceSnapshot> FullscreenSpaceBezels::readSnapshot() const {
    auto* spaces = system().find<platform::SpacesServices>();
    if (!spaces) return std::nullopt;
    const std::optional<plist::Value> copied = spaces->copyManagedDisplaySpaces();
    const plist::Array* displays = copied ? copied->asArray() : nullptr;
    if (!displays || displays->empty()) return std::nullopt;
    FullscreenSpaceSnapshot snapshot;
    // Current Spaces are set aside until `live` is complete, because one may be listed under a
    // display that comes later. The pointers lead into `copied`, which must outlive this vector.
    std::vector<std::pair<std::string, const plist::Dictionary*>> currents;
    for (const plist::Value& entryValue : *displays) {
        const plist::Dictionary* entry = entryValue.asDictionary();
        if (!entry) return std::nullopt;
        const plist::Value* identifier = field(*entry, "Display Identifier");
        if (!identifier || !identifier->asString()) return std::nullopt;
        const plist::Value* list = field(*entry, "Spaces");
        const plist::Array* spacesList = list ? list->asArray() : nullptr;
        if (!spacesList) return std::nullopt;
        for (const plist::Value& spaceValue : *spacesList) {
            const plist::Dictionary* space = spaceValue.asDictionary();
            if (!space) return std::nullopt;
            auto type = number(field(*space, "type"));
            // A listed Space with no numeric type is passed over like an ordinary one, whereas a
            // current Space without a type fails the read.
            if (!type || *type != platform::kFullscreenSpaceType) continue;
            auto k = spaceKey(*space);
            if (!k) return std::nullopt;
            snapshot.live.insert(*k);
        }
        const plist::Value* currentValue = field(*entry, "Current Space");
        const plist::Dictionary* current = currentValue ? currentValue->asDictionary() : nullptr;
        if (!current || !number(field(*current, "type"))) return std::nullopt;
        currents.emplace_back(upper(*identifier->asString()), current);
    }
    // Current Spaces are checked against every display's fullscreen Spaces.
    for (const auto& [identifier, current] : currents) {
        // A display showing an ordinary Space gets no entry in `active`; that absence is how
        // currentSpace knows it is not in fullscreen.
        if (*number(field(*current, "type")) != platform::kFullscreenSpaceType) continue;
        auto k = spaceKey(*current);
        if (!k || !snapshot.live.count(*k)) return std::nullopt;
        snapshot.active[identifier] = *k;
    }
    return snapshot;
}

// `force` decides only whether onChange may be called, not whether the Spaces are read. In a low
// CPU mode nothing is read, so the last snapshot stays in use and no choice expires.
void FullscreenSpaceBezels::refreshSpaces(bool force) {
    platform::assertMainThread(system().mainRunLoop());
    const bool low = lowCPU_ ? lowCPU_() : [&] {
        auto mode = preferences().string("captureCPUMode");
        return mode && (*mode == "lowerCPU" || *mode == "veryLowCPU");
    }();
    if (low) return;
    // With no arcadePortrait display and no remembered choice, there is nothing to substitute or
    // to forget.
    if (!tracking && state.choices.empty()) return;
    const std::size_t before = state.choices.size();
    bool notify = false;
    if (auto fresh = readSnapshot()) {
        const platform::Uptime now = system().clock().uptimeReading();
        const std::optional<FullscreenSpaceSnapshot> old = state.snapshot;
        state.snapshot = fresh;
        // Forgetting takes at least two successful reads. A Space first found missing at 10.0 s is
        // only marked; a read at 11.5 s keeps it and one at 12.0 s erases it. If it is seen again
        // in between, the mark is removed and the wait starts over.
        for (auto it = state.choices.begin(); it != state.choices.end();) {
            if (fresh->live.count(it->first)) {
                state.missingSince.erase(it->first);
                ++it;
                continue;
            }
            auto missing = state.missingSince.find(it->first);
            if (missing == state.missingSince.end()) {
                state.missingSince[it->first] = now;
                ++it;
            } else if (now - missing->second >= platform::Seconds(2)) {
                state.missingSince.erase(missing);
                it = state.choices.erase(it);
            } else {
                ++it;
            }
        }
        // The loop only erases, so a different size means precisely that some choice was
        // forgotten.
        const bool changed = !old || old->active != fresh->active || old->live != fresh->live || state.choices.size() != before;
        notify = force && changed;
    }
    syncGrids();
    if (state.choices.size() != before) saveChoices();
    // Called last, so the callback finds the snapshot, the grids and the stored choices already up
    // to date.
    if (notify && onChange) onChange();
}

std::optional<std::string> FullscreenSpaceBezels::currentSpace(const std::string& displayKey) const {
    platform::assertMainThread(system().mainRunLoop());
    if (!state.snapshot) return std::nullopt;
    // Identifiers are tried in the order applyChoices listed them, and the first with an active
    // Space wins.
    if (auto it = displayUUIDs.find(displayKey); it != displayUUIDs.end())
        for (const std::string& identifier : it->second)
            if (auto a = state.snapshot->active.find(identifier); a != state.snapshot->active.end()) return a->second;
    auto* spaces = system().find<platform::SpacesServices>();
    // With separate Spaces, an unmatched display is simply not in fullscreen, and borrowing the
    // main display's Space would give it the wrong frame. Otherwise "MAIN" stands for all
    // displays; it is upper case because readSnapshot upper-cases identifiers.
    if (spaces && spaces->screensHaveSeparateSpaces()) return std::nullopt;
    if (auto a = state.snapshot->active.find("MAIN"); a != state.snapshot->active.end()) return a->second;
    return std::nullopt;
}

void FullscreenSpaceBezels::applyChoices(std::vector<DisplayColour>& colours) {
    platform::assertMainThread(system().mainRunLoop());
    const bool wasTracking = tracking;
    // Set before refreshSpaces below, which returns early when nothing is tracked and no choice
    // exists.
    tracking = std::any_of(colours.begin(), colours.end(), [](const DisplayColour& c) {
        return c.adjustment.retro.filter == RetroFilter::arcadePortrait;
    });
    auto* services = system().find<platform::DisplayServices>();
    displayUUIDs.clear();
    for (const DisplayColour& c : colours) {
        const DisplayInfo& d = c.display;
        std::vector<std::string> ids;
        auto uuidOf = [&](std::uint32_t id) -> std::optional<std::string> {
            if (!services) return std::nullopt;
            auto uuid = services->displayUUID(id);
            return uuid ? std::optional<std::string>(upper(uuid->toString())) : std::nullopt;
        };
        // A display shown directly is both: asked once.
        const std::optional<std::string> own = uuidOf(d.id);
        // A display 3 captured through display 7 lists the UUID of 7, then that of 3, then its own
        // key. When both are the same display its UUID is listed twice, which changes nothing, as
        // the first match wins.
        if (auto u = d.captureID && *d.captureID != d.id ? uuidOf(*d.captureID) : own) ids.push_back(*u);
        if (own) ids.push_back(*own);
        ids.push_back(upper(d.key));
        displayUUIDs[d.key] = std::move(ids);
    }
    // Reads the Spaces only for the first snapshot or when tracking begins; other passes reuse the
    // last one. It must follow the rebuilding of displayUUIDs, which the refresh uses to sync the
    // grids.
    if (!state.snapshot || (tracking && !wasTracking)) refreshSpaces(false);
    // Still needed after the refresh, which can be skipped or return before its own sync, while
    // the displays may have changed.
    syncGrids();
    for (DisplayColour& c : colours) c.adjustment = shownAdjustment(c.display.key, std::move(c.adjustment));
}

DisplayAdjustment FullscreenSpaceBezels::shownAdjustment(const std::string& displayKey, DisplayAdjustment adjustment) const {
    RetroSettings& retro = adjustment.retro;
    // The displayUUIDs test keeps an unknown key from reaching currentSpace's "MAIN" fallback and
    // taking a frame from there.
    if (retro.filter != RetroFilter::arcadePortrait || !displayUUIDs.count(displayKey)) return adjustment;
    if (auto space = currentSpace(displayKey))
        if (auto choice = state.choices.find(*space); choice != state.choices.end()) {
            // All four fields are replaced together, so a choice with no style, custom frame or
            // artwork also overrides what the settings held.
            retro.showFrame = choice->second.show;
            retro.frameStyle = choice->second.style;
            retro.customFrameID = choice->second.custom;
            retro.arcadeFrameArtwork = choice->second.artwork;
        }
    return adjustment;
}

// Only the settings are a copy: the call to the other overload still updates tracking,
// displayUUIDs and possibly the snapshot. Displays without an entry of their own in
// adjustmentsByDisplayKey gain one.
BoostSettings FullscreenSpaceBezels::applyChoices(BoostSettings s, const std::vector<DisplayInfo>& displays) {
    std::vector<DisplayColour> colours = displayColours(displays, s);
    applyChoices(colours);
    for (DisplayColour& c : colours) {
        if (s.selectedDisplayKey == c.display.key) s.adjustment = std::move(c.adjustment);
        else s.adjustmentsByDisplayKey[c.display.key] = std::move(c.adjustment);
    }
    return s;
}

void FullscreenSpaceBezels::syncGrids() {
    platform::assertMainThread(system().mainRunLoop());
    // Until a first snapshot exists the grids are left as they are, rather than told that no Space
    // is live.
    if (!state.snapshot || !grids_) return;
    std::map<std::string, std::string> active;
    for (const auto& [displayKey, ids] : displayUUIDs)
        if (auto space = currentSpace(displayKey)) active[displayKey] = *space;
    grids_->setSpaces(std::move(active), state.snapshot->live);
}

// Replaces the whole stored dictionary. Unset fields are written as empty strings, and "show" has
// to stay a Boolean or decodeSpaceBezelChoices drops the entry. missingSince is not stored, so the
// two-second wait begins afresh in a new process.
void FullscreenSpaceBezels::saveChoices() {
    platform::assertMainThread(system().mainRunLoop());
    plist::Dictionary out;
    for (const auto& [space, c] : state.choices)
        out[space] = plist::Dictionary{{"show", c.show},
                                       {"style", c.style ? std::string(toString(*c.style)) : std::string()},
                                       {"custom", c.custom.value_or(std::string())},
                                       {"artwork", c.artwork ? std::string(toString(*c.artwork)) : std::string()}};
    preferences().set(key, plist::Value(std::move(out)));
}

}  // namespace vistrel
