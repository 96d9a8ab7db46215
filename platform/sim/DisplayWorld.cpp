/*
 * Models the displays of the simulated window server: modes, arrangement, mirroring, gamma tables
 * and virtual displays. Queries read state_, while a change to modes, origins, mirroring or the
 * online set is a mutation applied to a copy. transition() normalizes that copy, compares it with
 * state_ to derive notices and log lines, and then swaps it in, so a refused change leaves state_
 * untouched. Gamma tables and newly created virtual displays, which do not affect the arrangement,
 * are written to state_ directly. Transactions, callbacks, gamma tables and virtual displays
 * belong to a connection, and connectionClosed() clears them.
 */
#include "platform/sim/DisplayWorld.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace platform::sim {

namespace {

// Whole numbers print without decimals (60 gives "60"), others with %g and its six significant
// digits (59.94 gives "59.94"). The finite check comes first so that infinities and NaN go to %g.
std::string displayLogNumber(double v) {
    char buf[64];
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) std::snprintf(buf, sizeof buf, "%.0f", v);
    else std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// The text is the key under which virtualModes() recognises a mode, so two modes with equal text
// count as the same one. A 1920x1080 mode backed by 3840x2160 pixels at 60 gives
// "1920x1080/3840x2160@60".
std::string modeText(const DisplayMode& m) {
    std::string text = std::to_string(m.width) + "x" + std::to_string(m.height);
    if (m.pixelWidth != m.width) text += "/" + std::to_string(m.pixelWidth) + "x" + std::to_string(m.pixelHeight);
    return text + "@" + displayLogNumber(m.refreshRate);
}

// Finds offline displays as well. The pointer goes into the state's vector, so it is void once
// displays are added or erased.
SimDisplay* findIn(DisplayState& state, DisplayID id) {
    for (auto& d : state.displays)
        if (d.id == id) return &d;
    return nullptr;
}

const SimDisplay* findIn(const DisplayState& state, DisplayID id) {
    for (const auto& d : state.displays)
        if (d.id == id) return &d;
    return nullptr;
}

// The lookup for anything that needs a display taking part in the arrangement; an offline display
// looks the same as a missing one.
SimDisplay* onlineIn(DisplayState& state, DisplayID id) {
    SimDisplay* d = findIn(state, id);
    return d && d->online ? d : nullptr;
}

const SimDisplay* onlineIn(const DisplayState& state, DisplayID id) {
    const SimDisplay* d = findIn(state, id);
    return d && d->online ? d : nullptr;
}

// A mirroring display is online but not active: it has no place of its own in the arrangement.
bool isActiveIn(const SimDisplay& d) { return d.online && d.mirrorOf == 0; }

// Right edge of every active display but `except`, at the main display's top.
Point rightEdge(const DisplayState& state, DisplayID except) {
    bool any = false;
    double maxX = 0;
    for (const auto& d : state.displays) {
        if (!isActiveIn(d) || d.id == except) continue;
        Rect b = boundsIn(state, d);
        // The first display sets the maximum instead of being compared with 0, because the
        // arrangement may lie wholly at negative x. A display at x -3000 that is 1920 wide ends at
        // -1080, which a start value of 0 would hide.
        maxX = any ? std::max(maxX, b.maxX()) : b.maxX();
        any = true;
    }
    return {any ? maxX : 0, 0};
}

// Deterministic UUID from a virtual display's identity (as the Mac derives it).
Uuid uuidFromIdentity(std::uint32_t vendor, std::uint32_t product, std::uint32_t serial, const std::string& salt) {
    // This is 64-bit FNV-1a: xor the byte in, then multiply by the prime.
    auto fnv = [](std::uint64_t seed, const std::string& text) {
        std::uint64_t h = seed;
        for (unsigned char c : text) {
            h ^= c;
            h *= 1099511628211ull;
        }
        return h;
    };
    // The separators keep neighbouring numbers apart, so 1 and 23 do not hash like 12 and 3. Equal
    // identities give equal UUIDs, hence two live displays may share one; resolve() allows for
    // that.
    std::string text = salt + ":" + std::to_string(vendor) + ":" + std::to_string(product) + ":" + std::to_string(serial);
    std::uint64_t a = fnv(14695981039346656037ull, text);
    // The second half is seeded from the first and hashes a longer text, so the two halves differ.
    std::uint64_t b = fnv(a ^ 0x9E3779B97F4A7C15ull, text + "#");
    std::array<std::uint8_t, 16> bytes{};
    for (int i = 0; i < 8; ++i) {
        // Writes each hash with its most significant byte first, so the UUID does not depend on
        // the machine's byte order.
        bytes[i] = static_cast<std::uint8_t>(a >> (56 - 8 * i));
        bytes[8 + i] = static_cast<std::uint8_t>(b >> (56 - 8 * i));
    }
    // Sets the version nibble to 4 and, in byte 8, the two variant bits, giving a well-formed
    // UUID. A byte 6 of 0xAB becomes 0x4B, and a byte 8 of 0xFF becomes 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
}

}  // namespace

// ---- Helpers -----------------------------------------------------------------

const DisplayMode* SimDisplay::mode(std::int32_t modeID) const {
    // Returns null for an unknown id; callers use that as the test of whether a display offers a
    // mode.
    for (const auto& m : modes)
        if (m.modeID == modeID) return &m;
    return nullptr;
}

// The display must belong to the given state, because a mirror takes the rectangle of its source
// there. One step to the source is enough: normalize() has collapsed longer chains.
Rect boundsIn(const DisplayState& state, const SimDisplay& display) {
    if (!display.online) return {};
    const SimDisplay* shown = &display;
    if (display.mirrorOf) {
        const SimDisplay* source = onlineIn(state, display.mirrorOf);
        if (source) shown = source;
    }
    const DisplayMode* m = shown->currentMode();
    // Without a current mode the display has a position but no area.
    if (!m) return Rect(shown->origin.x, shown->origin.y, 0, 0);
    double w = m->width, h = m->height;
    long turn = std::lround(shown->rotation) % 360;
    // A quarter turn swaps the sides: 1920x1080 at 90 degrees covers 1080x1920. The remainder
    // keeps its sign in C++, so the negative turns are listed too.
    if (turn == 90 || turn == 270 || turn == -90 || turn == -270) std::swap(w, h);
    return Rect(shown->origin.x, shown->origin.y, w, h);
}

TransferTable identityTable(std::uint32_t samples) {
    TransferTable t;
    for (std::uint32_t i = 0; i < samples; ++i) {
        // Spreads the samples evenly from 0 to 1: five give 0, 0.25, 0.5, 0.75 and 1. A single
        // sample is 0, which avoids dividing by zero.
        float v = samples > 1 ? static_cast<float>(i) / static_cast<float>(samples - 1) : 0.0f;
        t.red.push_back(v);
    }
    t.green = t.red;
    t.blue = t.red;
    return t;
}

// Stretches or shrinks a curve by linear interpolation, keeping the first sample and, for two or
// more results, the last one.
std::vector<float> resample(const std::vector<float>& samples, std::size_t count) {
    // An equal count returns a plain copy. Empty input returns an empty vector whatever the count,
    // since there is nothing to interpolate.
    if (samples.size() == count || samples.empty()) return std::vector<float>(samples.begin(), samples.begin() + std::min(samples.size(), count));
    std::vector<float> out(count);
    // One sample has no neighbour to interpolate with, and size() - 2 below would wrap around, so
    // its value fills the result.
    if (samples.size() == 1) {
        std::fill(out.begin(), out.end(), samples[0]);
        return out;
    }
    for (std::size_t i = 0; i < count; ++i) {
        // Maps the output index onto the input range. Going from {0, 0.5, 1} to five samples,
        // index 1 lies at 1 * 2 / 4 = 0.5, halfway between the first two, and gives 0.25.
        double position = count > 1 ? static_cast<double>(i) * static_cast<double>(samples.size() - 1) / static_cast<double>(count - 1) : 0;
        // The last output falls exactly on the last input; capping k one below it keeps samples[k
        // + 1] in range, and t becomes 1.
        std::size_t k = std::min(static_cast<std::size_t>(position), samples.size() - 2);
        double t = position - static_cast<double>(k);
        out[i] = static_cast<float>(samples[k] + t * (samples[k + 1] - samples[k]));
    }
    return out;
}

// Turns the requested sizes into the modes the display can offer. It writes new ids to the display
// passed in, so applyVirtualSettings() hands it a copy. The result is empty when no size fits.
std::vector<DisplayMode> virtualModes(SimDisplay& display, const VirtualDisplaySettings& settings) {
    std::vector<DisplayMode> modes;
    auto add = [&](const VirtualDisplayMode& vm, std::uint32_t scale, bool duplicate) {
        // Multiplied in 64 bits so that a doubled size cannot wrap around and slip under the
        // descriptor's maximum.
        std::uint64_t pw = std::uint64_t(vm.width) * scale, ph = std::uint64_t(vm.height) * scale;
        if (vm.width == 0 || vm.height == 0 || pw > display.descriptor.maxPixelsWide || ph > display.descriptor.maxPixelsHigh)
            return false;
        DisplayMode m;
        m.width = vm.width;
        m.height = vm.height;
        m.pixelWidth = static_cast<std::uint32_t>(pw);
        m.pixelHeight = static_cast<std::uint32_t>(ph);
        // A rate that is negative or not finite becomes 0.
        m.refreshRate = std::isfinite(vm.refreshRate) && vm.refreshRate > 0 ? vm.refreshRate : 0;
        m.duplicateLowResolution = duplicate;
        std::string size = modeText(m);
        for (const auto& existing : modes)
            if (modeText(existing) == size) return true;
        // A size keeps its id for the life of the display, even if one set of settings drops it
        // and a later one offers it again. That lets the current mode survive new settings which
        // still contain it.
        auto it = display.modeIDsBySize.find(size);
        if (it == display.modeIDsBySize.end()) it = display.modeIDsBySize.emplace(size, display.nextModeID++).first;
        m.modeID = it->second;
        modes.push_back(m);
        return true;
    };
    for (const auto& vm : settings.modes) {
        // With hiDPI, 1920x1080 is first offered backed by 3840x2160 pixels, then plain and marked
        // as its low-resolution duplicate. If 3840x2160 exceeds the maximum, the plain mode stands
        // alone and is not marked.
        bool hiDPIOffered = settings.hiDPI && add(vm, 2, false);
        add(vm, 1, hiDPIOffered);
    }
    // The first mode offered is the default, so the order of the requested modes matters.
    if (!modes.empty()) modes.front().ioFlags |= kDisplayModeDefaultFlag;
    return modes;
}

// ---- Scenario ----------------------------------------------------------------

void DisplayWorld::loadScenario(const ScenarioField& root) {
    menuBarHeight_ = root.uint32Or("menuBarHeight", 24);
    dockHeight_ = root.uint32Or("dockHeight", 0);
    virtualSupport_ = root.booleanOr("virtualDisplaySupport", true);
    settleDelay_ = Seconds(root.numberOr("settleDelay", 0));
    if (settleDelay_ < Seconds::zero()) root["settleDelay"].fail("expected a number of at least 0");
    scenarioVirtualSupport_ = virtualSupport_;
    scenarioSettleDelay_ = settleDelay_;

    ScenarioField list = root["displays"];
    std::size_t count = list.size();
    if (count == 0) list.fail("expected at least one display");
    // Mirror references wait until every display has been read, so one may name a display further
    // down the list. They carry the key rather than a pointer, as the display vector still grows.
    std::vector<std::pair<ScenarioField, std::string>> mirrorRefs;
    DisplayID requestedMain = 0;
    // Runs parallel to the display list by index: one entry is pushed for each display.
    std::vector<bool> hasOrigin;
    for (std::size_t i = 0; i < count; ++i) {
        ScenarioField f = list.at(i);
        f.requireObject();
        SimDisplay d;
        // Zero means "no display" in mirrorOf and main, so it cannot serve as an id.
        d.id = f["id"].uint32(1);
        if (findIn(state_, d.id)) f["id"].fail("display id " + std::to_string(d.id) + " is used twice");
        d.key = f.stringOr("key", "display-" + std::to_string(d.id));
        for (const auto& other : state_.displays)
            if (other.key == d.key) f["key"].fail("key \"" + d.key + "\" is used twice");
        if (f.has("uuid")) {
            auto uuid = Uuid::parse(f["uuid"].string());
            if (!uuid) f["uuid"].fail("expected a UUID in 8-4-4-4-12 form");
            d.uuid = uuid;
        }
        d.builtIn = f.booleanOr("builtIn", false);
        d.safeAreaTop = f.numberOr("safeAreaTop", 0);
        // Written as a negated comparison so that NaN is refused as well.
        if (!(d.safeAreaTop >= 0)) f["safeAreaTop"].fail("expected a number of points, 0 or more");
        d.name = f.stringOr("name", d.builtIn ? "Built-in Display" : "Display");
        d.vendor = f.uint32Or("vendor", 0);
        d.model = f.uint32Or("model", 0);
        d.serial = f.uint32Or("serial", 0);
        d.online = f.booleanOr("online", true);
        d.rotation = f.numberOr("rotation", 0);
        long turn = std::lround(d.rotation);
        // Comparing with the unrounded value refuses an angle such as 90.4, which would otherwise
        // pass as 90.
        if (d.rotation != static_cast<double>(turn) || (turn != 0 && turn != 90 && turn != 180 && turn != 270))
            f["rotation"].fail("expected 0, 90, 180 or 270");
        if (f.has("sizeMillimetres")) {
            ScenarioField mm = f["sizeMillimetres"];
            if (mm.size() != 2) mm.fail("expected [width, height]");
            d.sizeMillimetres = {mm.at(0).number(), mm.at(1).number()};
        }
        d.gammaCapacity = f.uint32Or("gammaCapacity", 1024);
        // A capacity of 0 is accepted: gamma tables of such a display then answer cannotComplete.
        if (d.gammaCapacity > 65536) f["gammaCapacity"].fail("expected at most 65536");

        ScenarioField modes = f["modes"];
        if (modes.size() == 0) modes.fail("expected at least one mode");
        std::int32_t defaultMode = 0;
        for (std::size_t m = 0; m < modes.size(); ++m) {
            ScenarioField mf = modes.at(m);
            mf.requireObject();
            DisplayMode mode;
            // A mode without an id takes its position, counted from 1. This can clash with an
            // explicit id: if the first mode says 2 and the second says nothing, the second is
            // refused as a duplicate.
            mode.modeID = mf.has("id") ? mf["id"].int32() : static_cast<std::int32_t>(m + 1);
            if (d.mode(mode.modeID)) mf["id"].fail("mode id " + std::to_string(mode.modeID) + " is used twice");
            mode.width = mf["width"].uint32(1);
            mode.height = mf["height"].uint32(1);
            mode.pixelWidth = mf["pixelsWide"].uint32(1);
            mode.pixelHeight = mf["pixelsHigh"].uint32(1);
            mode.refreshRate = mf.numberOr("refreshRate", 0);
            if (mode.refreshRate < 0) mf["refreshRate"].fail("expected a number of at least 0");
            mode.ioFlags = mf.uint32Or("ioFlags", kDisplayModeValidFlag | kDisplayModeSafeFlag);
            if (mf.booleanOr("native", false)) mode.ioFlags |= kDisplayModeNativeFlag;
            if (mf.booleanOr("default", false)) {
                mode.ioFlags |= kDisplayModeDefaultFlag;
                // When several modes are flagged as default, the first one counts.
                if (!defaultMode) defaultMode = mode.modeID;
            }
            mode.usableForDesktop = mf.booleanOr("usable", true);
            mode.duplicateLowResolution = mf.booleanOr("duplicateLowResolution", false);
            d.modes.push_back(mode);
        }
        if (f.has("currentMode")) {
            d.currentModeID = f["currentMode"].int32();
            if (!d.mode(d.currentModeID)) f["currentMode"].fail("names no mode of this display");
        } else {
            // Without an explicit current mode the default one is used, else the first in the
            // list.
            d.currentModeID = defaultMode ? defaultMode : d.modes.front().modeID;
        }
        // The stored mode is the one plug() goes back to; temporary mode changes leave it alone.
        d.storedModeID = d.currentModeID;
        hasOrigin.push_back(f.has("origin"));
        if (f.has("origin")) {
            ScenarioField o = f["origin"];
            if (o.size() != 2) o.fail("expected [x, y]");
            d.origin = {o.at(0).number(), o.at(1).number()};
        }
        if (f.booleanOr("main", false)) {
            if (requestedMain) f["main"].fail("only one display can be main");
            if (!d.online) f["main"].fail("an offline display cannot be main");
            requestedMain = d.id;
        }
        if (f.has("mirrorOf")) mirrorRefs.emplace_back(f["mirrorOf"], d.key);
        // Keeps the counter above the scenario's ids, so displays created or renumbered later get
        // fresh ones. An id of 7 moves it to at least 8.
        nextDisplayID_ = std::max(nextDisplayID_, d.id + 1);
        state_.displays.push_back(std::move(d));
    }
    for (auto& [ref, key] : mirrorRefs) {
        SimDisplay* self = nullptr;
        for (auto& d : state_.displays)
            if (d.key == key) self = &d;
        const SimDisplay* source = resolve(ref.value);
        if (!source || !source->online) ref.fail("names no online display");
        if (source->id == self->id) ref.fail("a display cannot mirror itself");
        // For an offline display the reference is checked and then dropped, since mirroring
        // applies to online displays.
        if (self->online) self->mirrorOf = source->id;
    }
    // A scenario with a mirror chain is refused here, whereas a chain that arises later is
    // collapsed by normalize(). The inner lookup cannot fail, because each mirrorOf was resolved
    // above.
    for (const auto& d : state_.displays)
        if (d.mirrorOf && findIn(state_, d.mirrorOf)->mirrorOf)
            list.fail("display " + std::to_string(d.id) + " mirrors a display that mirrors another");

    // Displays without an origin go to the right edge, in order.
    for (std::size_t i = 0; i < state_.displays.size(); ++i) {
        SimDisplay& d = state_.displays[i];
        // Displays still waiting for their place count towards the edge too, so the row need not
        // start at 0. If 1920 and 1280 wide displays land at 1280 and 3200, normalize() shifts
        // them to 0 and 1920 once the first is main.
        if (!hasOrigin[i] && d.online && !d.mirrorOf) d.origin = rightEdge(state_, d.id);
    }
    // The main display is the one the scenario requests, else the first active one at (0, 0), else
    // the first active one.
    state_.main = requestedMain;
    if (!state_.main) {
        for (const auto& d : state_.displays)
            if (isActiveIn(d) && d.origin == Point{0, 0}) {
                state_.main = d.id;
                break;
            }
    }
    if (!state_.main) {
        for (const auto& d : state_.displays)
            if (isActiveIn(d)) {
                state_.main = d.id;
                break;
            }
    }
    if (!state_.main) list.fail("expected at least one online display");
    // Normalizes a copy because normalize() reads state_ as the arrangement before the change.
    // Both hold the same online displays here, so none is treated as a newcomer, and no notice or
    // log line results.
    DisplayState next = state_;
    Placement placement;
    if (normalize(next, placement) != DisplayError::success) list.fail("the displays cannot be arranged");
    state_ = std::move(next);
}

// ---- Queries -----------------------------------------------------------------

const SimDisplay* DisplayWorld::known(DisplayID id) const { return id ? findIn(state_, id) : nullptr; }
const SimDisplay* DisplayWorld::online(DisplayID id) const { return id ? onlineIn(state_, id) : nullptr; }

// The main display leads and the others keep their stored order; a client that asks for a limited
// list relies on this.
std::vector<DisplayID> DisplayWorld::onlineList() const {
    std::vector<DisplayID> ids;
    if (online(state_.main)) ids.push_back(state_.main);
    for (const auto& d : state_.displays)
        if (d.online && d.id != state_.main) ids.push_back(d.id);
    return ids;
}

std::vector<DisplayID> DisplayWorld::activeList() const {
    std::vector<DisplayID> ids;
    for (DisplayID id : onlineList())
        if (isActiveIn(*online(id))) ids.push_back(id);
    return ids;
}

// An offline or unknown display gives an empty rectangle.
Rect DisplayWorld::bounds(DisplayID id) const {
    const SimDisplay* d = online(id);
    return d ? boundsIn(state_, *d) : Rect();
}

// Takes the state as a parameter so that transition() can build the screens both before and after
// a change. Mirroring displays get no screen, and without a main display the list is empty.
std::vector<ScreenInfo> DisplayWorld::screensOf(const DisplayState& state) const {
    std::vector<ScreenInfo> result;
    const SimDisplay* main = onlineIn(state, state.main);
    if (!main) return result;
    double top = boundsIn(state, *main).height();
    std::vector<const SimDisplay*> order{main};
    for (const auto& d : state.displays)
        if (isActiveIn(d) && d.id != main->id) order.push_back(&d);
    for (const SimDisplay* d : order) {
        Rect b = boundsIn(state, *d);
        ScreenInfo s;
        s.displayID = d->id;
        // Display bounds count y downwards from the main display's top, screen frames upwards from
        // its bottom. With a main height of 1080, a display at y -900 and 900 high has maxY 0, so
        // its frame starts at y 1080, just above the main screen.
        s.frame = Rect(b.minX(), top - b.maxY(), b.width(), b.height());
        s.visibleFrame = s.frame;
        // Each screen loses the menu bar at its top, which changes the height alone. Taking the
        // smaller value keeps a tiny screen from getting a negative height.
        double bar = std::min<double>(menuBarHeight_, s.visibleFrame.height());
        s.visibleFrame.size.height -= bar;
        if (d == main) {
            double dock = std::min<double>(dockHeight_, s.visibleFrame.height());
            // The Dock sits at the bottom of the main screen, so it raises the origin as well. A
            // 1080 high screen with a bar of 24 and a Dock of 70 keeps 986, starting at y 70.
            s.visibleFrame.origin.y += dock;
            s.visibleFrame.size.height -= dock;
        }
        const DisplayMode* m = d->currentMode();
        // Pixels per point: 3840 pixels over a width of 1920 give 2.
        s.backingScaleFactor = m && m->width ? static_cast<double>(m->pixelWidth) / m->width : 1.0;
        s.localizedName = d->name;
        result.push_back(s);
    }
    return result;
}

std::vector<ScreenInfo> DisplayWorld::screens() const { return screensOf(state_); }

// Answers in three steps: an unknown id gets the bare flags, an offline display adds its identity,
// and an online one adds geometry, mode and mirroring. Readers must expect the later fields to be
// absent.
Json DisplayWorld::info(DisplayID id) const {
    const SimDisplay* d = known(id);
    Json j{{"id", id}, {"known", d != nullptr}, {"online", d && d->online}};
    if (!d) return j;
    if (d->uuid) j["uuid"] = d->uuid->toString();
    j["vendor"] = d->vendor;
    j["model"] = d->model;
    j["serial"] = d->serial;
    j["builtIn"] = d->builtIn;
    if (!d->online) return j;
    j["active"] = isActiveIn(*d);
    j["main"] = d->id == state_.main;
    j["bounds"] = toJson(boundsIn(state_, *d));
    j["rotation"] = d->rotation;
    j["sizeMillimetres"] = Json::array({d->sizeMillimetres.width, d->sizeMillimetres.height});
    if (const DisplayMode* m = d->currentMode()) j["mode"] = toJson(*m);
    j["mirrorOf"] = d->mirrorOf;
    bool isSource = false;
    // A source does not record its mirrors, so the list is searched for displays that point at
    // this one.
    for (const auto& other : state_.displays)
        if (other.online && other.mirrorOf == d->id) isSource = true;
    j["inMirrorSet"] = isSource || d->mirrorOf != 0;
    j["primary"] = d->mirrorOf ? d->mirrorOf : d->id;
    j["gammaCapacity"] = d->gammaCapacity;
    return j;
}

// The fuller description behind describe(). Unlike info() it covers key, name and owner, and gives
// a missing UUID as null instead of leaving the field out.
Json DisplayWorld::describeDisplay(const SimDisplay& d) const {
    Json j{{"id", d.id},           {"key", d.key},         {"name", d.name},
           {"vendor", d.vendor},   {"model", d.model},     {"serial", d.serial},
           {"builtIn", d.builtIn}, {"online", d.online},   {"virtual", d.isVirtual},
           {"main", d.id == state_.main && d.online},      {"mirrorOf", d.mirrorOf},
           {"rotation", d.rotation}, {"gammaCapacity", d.gammaCapacity},
           {"gammaSet", d.gamma.has_value()}};
    j["uuid"] = d.uuid ? Json(d.uuid->toString()) : Json();
    if (d.online) j["bounds"] = toJson(boundsIn(state_, d));
    if (const DisplayMode* m = d.currentMode()) j["mode"] = toJson(*m);
    if (d.isVirtual) j["owner"] = world_.processName(d.owner);
    return j;
}

// Accepts a number, "main", a string of digits, a key or a UUID. Apart from "main" it can return
// an offline display, so callers that need an online one must check.
const SimDisplay* DisplayWorld::resolve(const Json& reference) const {
    if (reference.is_number_integer() || reference.is_number_unsigned()) {
        auto v = reference.get<std::int64_t>();
        // The range is checked before the cast; otherwise 4294967297 would wrap around to display
        // 1.
        return v > 0 && v <= 0xFFFFFFFFll ? known(static_cast<DisplayID>(v)) : nullptr;
    }
    if (!reference.is_string()) return nullptr;
    std::string text = reference.get<std::string>();
    if (text == "main") return online(state_.main);
    // At most ten digits reach stoll, which therefore cannot overflow. A digit string within the
    // id range is taken as an id, so a key such as "42" is not searched for.
    if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        text.size() < 11) {
        auto v = std::stoll(text);
        if (v > 0 && v <= 0xFFFFFFFFll) return known(static_cast<DisplayID>(v));
    }
    auto uuid = Uuid::parse(text);
    // Prefer an online display when several share a key or UUID.
    const SimDisplay* found = nullptr;
    for (const auto& d : state_.displays) {
        bool match = d.key == text || (uuid && d.uuid && *d.uuid == *uuid);
        if (match && (!found || (d.online && !found->online))) found = &d;
    }
    return found;
}

// ---- Transitions ---------------------------------------------------------------

DisplayError DisplayWorld::normalize(DisplayState& next, const Placement& placement) const {
    // Mirrors of displays that went away stop mirroring; chains collapse onto
    // the final source.
    for (auto& d : next.displays) {
        // After this loop each mirrorOf that is not 0 names an online display, which is why the
        // source below is used without a null check.
        if (!d.online) d.mirrorOf = 0;
        if (d.mirrorOf && !onlineIn(next, d.mirrorOf)) d.mirrorOf = 0;
    }
    for (std::size_t round = 0; round <= next.displays.size(); ++round) {
        bool changed = false;
        for (auto& d : next.displays) {
            if (!d.mirrorOf) continue;
            const SimDisplay* source = onlineIn(next, d.mirrorOf);
            if (source->mirrorOf) {
                // If 3 mirrors 2 and 2 mirrors 1, then 3 ends up mirroring 1. A longer chain may
                // need further rounds, and the round count bounds the loop.
                d.mirrorOf = source->mirrorOf;
                changed = true;
            }
            // A cycle leads a display back to itself: when 1 mirrors 2 and 2 mirrors 1, following
            // 1's source gives 1 again, and the change is refused.
            if (d.mirrorOf == d.id) return DisplayError::illegalArgument;
        }
        if (!changed) break;
        if (round == next.displays.size()) return DisplayError::illegalArgument;
    }

    // The main display.
    const SimDisplay* oldMain = onlineIn(state_, state_.main);
    SimDisplay* main = onlineIn(next, next.main);
    // A main display that now mirrors another hands the role to its source, which the collapse
    // above has made a non-mirror.
    if (main && main->mirrorOf) main = onlineIn(next, main->mirrorOf);
    if (!main) {
        // If the main display went away, a former mirror of it that is now independent takes over
        // first, then an active built-in display, then the first active one.
        if (oldMain)
            for (const auto& d : state_.displays)
                if (d.online && d.mirrorOf == oldMain->id)
                    if (SimDisplay* candidate = onlineIn(next, d.id); candidate && !candidate->mirrorOf) {
                        main = candidate;
                        break;
                    }
        if (!main)
            for (auto& d : next.displays)
                if (isActiveIn(d) && d.builtIn) {
                    main = &d;
                    break;
                }
        if (!main)
            for (auto& d : next.displays)
                if (isActiveIn(d)) {
                    main = &d;
                    break;
                }
    }
    // A display the change puts at (0, 0) takes the main role, also from a main
    // display that merely stays there; one the change itself keeps at (0, 0)
    // holds it.
    auto placedAtOrigin = [&](const SimDisplay* d) {
        return std::find(placement.explicitOrigins.begin(), placement.explicitOrigins.end(), d->id) !=
                   placement.explicitOrigins.end() &&
               d->origin == Point{0, 0};
    };
    if (main && !placedAtOrigin(main)) {
        // Tested before the origins are shifted, so (0, 0) is as the change wrote it. Moving a
        // second display there makes it main, and the old main, now overlapping, goes to the right
        // edge. The first such display in the change wins.
        for (DisplayID id : placement.explicitOrigins) {
            SimDisplay* d = onlineIn(next, id);
            if (d && isActiveIn(*d) && d != main && d->origin == Point{0, 0}) {
                main = d;
                break;
            }
        }
    }
    // With no active display left, main becomes 0 and the change still succeeds, as there is
    // nothing to arrange.
    next.main = main ? main->id : 0;
    if (!main) return DisplayError::success;

    // Global coordinates start at the main display's top-left corner.
    Point shift = main->origin;
    // The shift was copied by value because the loop also moves the main display itself. If main
    // was at x 1920 and another at 0, they end at 0 and -1920.
    if (!(shift == Point{0, 0}))
        for (auto& d : next.displays)
            if (d.online) {
                d.origin.x -= shift.x;
                d.origin.y -= shift.y;
            }

    // No two active displays overlap: later ones move to the right edge. Those
    // the change placed come first and displays that just came online last, so
    // a newcomer goes beside the arrangement (mirror sets included) instead of
    // pushing a display that was there.
    std::vector<SimDisplay*> order{main};
    // The earliest pass that offers a display fixes its rank; inactive displays are left out since
    // they take no room.
    auto addOnce = [&](SimDisplay* d) {
        if (d && isActiveIn(*d) && std::find(order.begin(), order.end(), d) == order.end()) order.push_back(d);
    };
    // Depends on state_ still holding the old arrangement, so normalize() must run before state_
    // is replaced.
    auto cameOnline = [&](const SimDisplay& d) { return !onlineIn(state_, d.id); };
    for (DisplayID id : placement.explicitOrigins)
        if (SimDisplay* d = onlineIn(next, id); d && !cameOnline(*d)) addOnce(d);
    for (auto& d : next.displays)
        if (!cameOnline(d)) addOnce(&d);
    for (DisplayID id : placement.explicitOrigins) addOnce(onlineIn(next, id));
    for (auto& d : next.displays) addOnce(&d);
    // The main display is placed first and does not move, which keeps it at (0, 0).
    std::vector<Rect> placed{boundsIn(next, *main)};
    for (std::size_t i = 1; i < order.size(); ++i) {
        SimDisplay* d = order[i];
        Rect r = boundsIn(next, *d);
        bool overlaps = std::any_of(placed.begin(), placed.end(), [&](const Rect& p) { return p.intersects(r); });
        if (overlaps) {
            // Starting at 0 is enough here because the main display's left edge is already 0. With
            // displays covering 0 to 1920 and 1920 to 3200, an overlapping one goes to x 3200, y
            // 0.
            double maxX = 0;
            for (const Rect& p : placed) maxX = std::max(maxX, p.maxX());
            d->origin = {maxX, 0};
            r = boundsIn(next, *d);
        }
        // The final rectangle is recorded, so later displays avoid the corrected place, not the
        // requested one.
        placed.push_back(r);
    }
    return DisplayError::success;
}

// Tells whether a change would be accepted right now, without notices, log lines or an effect on
// state_.
DisplayError DisplayWorld::dryRun(const Mutation& mutate) const {
    DisplayState next = state_;
    Placement placement;
    DisplayError error = mutate(next, placement);
    if (error != DisplayError::success) return error;
    return normalize(next, placement);
}

// A connection gets one event however many callbacks it registered, and none once its last
// callback is removed.
void DisplayWorld::notify(DisplayID display, DisplayChangeFlags flags) {
    Json event{{"event", "display.reconfigured"}, {"display", display}, {"flags", flags}};
    for (const auto& [connection, ids] : callbacks_)
        if (!ids.empty()) world_.send(connection, event);
}

DisplayError DisplayWorld::transition(const Mutation& mutate) {
    // The mutation and normalize() work on this copy, so an early return on an error needs no
    // undo.
    DisplayState next = state_;
    Placement placement;
    DisplayError error = mutate(next, placement);
    if (error == DisplayError::success) error = normalize(next, placement);
    if (error != DisplayError::success) return error;

    std::vector<std::pair<DisplayID, DisplayChangeFlags>> notices;
    std::vector<std::string> lines;
    std::vector<DisplayID> ids;
    // Collects displays online before or after the change, so that removed ones get a notice too.
    for (const auto& d : state_.displays)
        if (d.online) ids.push_back(d.id);
    for (const auto& d : next.displays)
        if (d.online && std::find(ids.begin(), ids.end(), d.id) == ids.end()) ids.push_back(d.id);
    for (DisplayID id : ids) {
        const SimDisplay* o = onlineIn(state_, id);
        const SimDisplay* n = onlineIn(next, id);
        DisplayChangeFlags flags = 0;
        if (!o && n) flags |= display_change::add | display_change::desktopShapeChanged;
        else if (o && !n) flags |= display_change::remove | display_change::desktopShapeChanged;
        else {
            if (o->mirrorOf != n->mirrorOf) {
                // Going straight from one source to another sets the mirror flag, not unMirror.
                flags |= n->mirrorOf ? display_change::mirror : display_change::unMirror;
                lines.push_back(n->mirrorOf ? "mirror " + std::to_string(id) + " -> " + std::to_string(n->mirrorOf)
                                            : "unmirror " + std::to_string(id));
            }
            if (o->currentModeID != n->currentModeID) {
                flags |= display_change::setMode;
                lines.push_back("configure display=" + std::to_string(id) + " mode=" + std::to_string(n->currentModeID));
            }
            // A mirror has its source's bounds, so it is flagged as moved when the source moves.
            // The log line below uses the display's own origin and skips mirrors.
            Rect ob = boundsIn(state_, *o), nb = boundsIn(next, *n);
            if (!(ob.origin == nb.origin)) flags |= display_change::moved;
            if (!(ob == nb)) flags |= display_change::desktopShapeChanged;
            if (isActiveIn(*n) && !(o->origin == n->origin))
                lines.push_back("move display=" + std::to_string(id) + " x=" + displayLogNumber(n->origin.x) + " y=" + displayLogNumber(n->origin.y));
        }
        // The flag goes to the display that gains the main role; the one losing it is flagged just
        // for what else changed.
        if (n && next.main == id && state_.main != id) flags |= display_change::setMain;
        if (flags) notices.emplace_back(id, flags);
    }
    if (next.main != state_.main && next.main) lines.push_back("main display=" + std::to_string(next.main));

    // Must be taken before state_ is replaced, for the comparison at the end.
    std::vector<ScreenInfo> before = screensOf(state_);
    // Every display with a notice gets beginConfiguration while state_ is still the old one and
    // its real flags after the swap. Keep this order.
    for (const auto& [id, flags] : notices) notify(id, display_change::beginConfiguration);
    // Pointers into the old display list are void from here on; callers that need a display
    // afterwards look it up again.
    state_ = std::move(next);
    for (auto& line : lines) world_.log(std::move(line));
    for (const auto& [id, flags] : notices) notify(id, flags);
    std::vector<ScreenInfo> after = screensOf(state_);
    bool screensChanged = before.size() != after.size();
    for (std::size_t i = 0; !screensChanged && i < before.size(); ++i) {
        const auto &a = before[i], &b = after[i];
        screensChanged = a.displayID != b.displayID || !(a.frame == b.frame) || !(a.visibleFrame == b.visibleFrame) ||
                         a.backingScaleFactor != b.backingScaleFactor || a.localizedName != b.localizedName;
    }
    // Sent once per transition, after the display notices and to all connections, and only if
    // something a screen reports has changed.
    if (screensChanged) world_.broadcast(Json{{"event", "screens.changed"}});
    return DisplayError::success;
}

// ---- Transactions ----------------------------------------------------------------

DisplayError DisplayWorld::applyChangeList(DisplayState& next, Placement& placement,
                                           const std::vector<DisplayChange>& changes, bool permanent) const {
    // Applies the changes in list order, so a later one for the same display wins. A failure can
    // leave next half edited, which is harmless because callers discard it on an error.
    for (const auto& c : changes) {
        SimDisplay* d = onlineIn(next, c.display);
        if (!d) return DisplayError::illegalArgument;
        switch (c.kind) {
            case DisplayChange::Kind::mode:
                if (!d->mode(c.modeID)) return DisplayError::illegalArgument;
                d->currentModeID = c.modeID;
                if (permanent) d->storedModeID = c.modeID;
                break;
            case DisplayChange::Kind::origin:
                d->origin = {static_cast<double>(c.x), static_cast<double>(c.y)};
                // Records that the change itself placed this display, which normalize() weighs
                // when it chooses the main display and resolves overlaps.
                placement.explicitOrigins.push_back(d->id);
                break;
            case DisplayChange::Kind::mirror:
                if (c.source == d->id) return DisplayError::illegalArgument;
                // A source of 0 skips the lookup and ends the mirroring.
                if (c.source && !onlineIn(next, c.source)) return DisplayError::illegalArgument;
                d->mirrorOf = c.source;
                break;
        }
    }
    return DisplayError::success;
}

DisplayConfigRef DisplayWorld::beginConfiguration(ConnectionID connection) {
    // One counter serves all connections, so no two open transactions share a reference.
    DisplayConfigRef ref = nextConfig_++;
    transactions_[connection][ref] = Transaction{};
    return ref;
}

DisplayError DisplayWorld::addChange(ConnectionID connection, DisplayConfigRef config, const DisplayChange& change) {
    auto& open = transactions_[connection];
    auto it = open.find(config);
    if (it == open.end()) return DisplayError::illegalArgument;
    // Checks against the world as it is now to report a bad change early. applyChangeList() checks
    // again on completion, as displays may have gone in between. A refused change leaves the
    // transaction open with its earlier changes.
    const SimDisplay* d = online(change.display);
    if (!d) return DisplayError::illegalArgument;
    if (change.kind == DisplayChange::Kind::mode && !d->mode(change.modeID)) return DisplayError::illegalArgument;
    if (change.kind == DisplayChange::Kind::mirror &&
        (change.source == change.display || (change.source && !online(change.source))))
        return DisplayError::illegalArgument;
    it->second.changes.push_back(change);
    return DisplayError::success;
}

DisplayError DisplayWorld::completeConfiguration(ConnectionID connection, DisplayConfigRef config, bool permanent) {
    auto& open = transactions_[connection];
    auto it = open.find(config);
    if (it == open.end()) return DisplayError::illegalArgument;
    std::vector<DisplayChange> changes = std::move(it->second.changes);
    // The reference is used up here, before the changes are tried, so a failed completion cannot
    // be repeated with it.
    open.erase(it);
    // Captures the list by value because a delayed transition runs after this call has returned.
    Mutation mutate = [this, changes, permanent](DisplayState& next, Placement& placement) {
        return applyChangeList(next, placement, changes, permanent);
    };
    if (settleDelay_ > Seconds::zero()) {
        // Tries the changes first so that the client hears of an error at once instead of after
        // the delay.
        DisplayError error = dryRun(mutate);
        if (error != DisplayError::success) return error;
        // The change shows later; checked again then, against the world as it is.
        world_.schedule(settleDelay_, [this, mutate] { (void)transition(mutate); });
        return DisplayError::success;
    }
    return transition(mutate);
}

DisplayError DisplayWorld::cancelConfiguration(ConnectionID connection, DisplayConfigRef config) {
    auto& open = transactions_[connection];
    return open.erase(config) ? DisplayError::success : DisplayError::illegalArgument;
}

// Applies changes at once, without a transaction or the settle delay, and stores the modes
// permanently. Capturing by reference is fine because transition() finishes with the mutation
// before it returns.
DisplayError DisplayWorld::applyChanges(const std::vector<DisplayChange>& changes) {
    return transition([this, &changes](DisplayState& next, Placement& placement) {
        return applyChangeList(next, placement, changes, true);
    });
}

// ---- Plugging ----------------------------------------------------------------------

DisplayError DisplayWorld::plug(DisplayID id, bool newID, DisplayID& pluggedAs) {
    const SimDisplay* d = known(id);
    // Virtual displays are refused: they come online through applyVirtualSettings().
    if (!d || d->online || d->isVirtual) return DisplayError::illegalArgument;
    // With newID the same display returns under a fresh id and keeps its key and UUID.
    DisplayID assigned = newID ? nextDisplayID_++ : id;
    DisplayError error = transition([&](DisplayState& next, Placement&) {
        SimDisplay* n = findIn(next, id);
        n->id = assigned;
        n->online = true;
        // Returns to the permanent mode: a display stored with mode 1 and temporarily set to 3
        // comes back in mode 1.
        if (n->mode(n->storedModeID)) n->currentModeID = n->storedModeID;
        n->mirrorOf = 0;
        n->gamma.reset();
        n->gammaOwner = 0;
        return DisplayError::success;
    });
    if (error == DisplayError::success) {
        pluggedAs = assigned;
        // Looked up again because the transition replaced the list that d pointed into.
        const SimDisplay* now = known(assigned);
        world_.log("plug display=" + std::to_string(assigned) + (now->uuid ? " uuid=" + now->uuid->toString() : ""));
    }
    return error;
}

DisplayError DisplayWorld::unplug(DisplayID id) {
    const SimDisplay* d = online(id);
    if (!d || d->isVirtual) return DisplayError::illegalArgument;
    // The last online display cannot be unplugged. When others mirror the only active one,
    // unplugging is allowed: normalize() ends their mirroring and makes one of them main.
    if (activeList().size() == 1 && isActiveIn(*d)) {
        bool othersMirror = false;
        for (const auto& o : state_.displays)
            if (o.online && o.mirrorOf == id) othersMirror = true;
        if (!othersMirror && onlineList().size() == 1) return DisplayError::invalidOperation;
    }
    DisplayError error = transition([&](DisplayState& next, Placement&) {
        SimDisplay* n = findIn(next, id);
        // The display stays in the list as offline, so plug() can find it with its modes and
        // stored mode.
        n->online = false;
        n->mirrorOf = 0;
        n->gamma.reset();
        n->gammaOwner = 0;
        return DisplayError::success;
    });
    if (error == DisplayError::success) world_.log("unplug display=" + std::to_string(id));
    return error;
}

// ---- Callbacks ----------------------------------------------------------------------

std::uint64_t DisplayWorld::registerCallback(ConnectionID connection) {
    std::uint64_t id = nextCallback_++;
    callbacks_[connection].insert(id);
    return id;
}

bool DisplayWorld::removeCallback(ConnectionID connection, std::uint64_t id) {
    auto it = callbacks_.find(connection);
    // The connection's set stays behind even when empty; notify() skips it.
    return it != callbacks_.end() && it->second.erase(id) > 0;
}

// ---- Gamma ----------------------------------------------------------------------------

DisplayResult<TransferTable> DisplayWorld::transferTable(DisplayID id, std::uint32_t capacity) const {
    const SimDisplay* d = online(id);
    if (!d) return {DisplayError::illegalArgument, {}};
    if (capacity == 0) return {DisplayError::rangeCheck, {}};
    if (d->gammaCapacity == 0) return {DisplayError::cannotComplete, {}};
    // Without a table of its own the display reads as the identity ramp.
    TransferTable table = d->gamma ? *d->gamma : identityTable(d->gammaCapacity);
    // A larger capacity gets just the samples there are. A smaller one gets the whole curve
    // resampled: 256 out of 1024 span the full range instead of its first quarter.
    std::size_t n = std::min<std::size_t>(capacity, table.red.size());
    if (n < table.red.size()) {
        table.red = resample(table.red, n);
        table.green = resample(table.green, n);
        table.blue = resample(table.blue, n);
    }
    return {DisplayError::success, std::move(table)};
}

DisplayError DisplayWorld::setTransferTable(DisplayID id, const TransferTable& table, ConnectionID owner) {
    SimDisplay* d = onlineIn(state_, id);
    if (!d) return DisplayError::illegalArgument;
    std::size_t n = table.red.size();
    if (n == 0 || table.green.size() != n || table.blue.size() != n) return DisplayError::illegalArgument;
    // Non-finite samples are refused up front because clamping would let NaN through.
    for (const auto* channel : {&table.red, &table.green, &table.blue})
        for (float v : *channel)
            if (!std::isfinite(v)) return DisplayError::illegalArgument;
    if (d->gammaCapacity == 0) return DisplayError::cannotComplete;
    TransferTable stored;
    auto clampAll = [](std::vector<float> v) {
        for (float& x : v) x = std::clamp(x, 0.0f, 1.0f);
        return v;
    };
    // Stored at the display's own capacity whatever the sample count sent, so transferTable() can
    // rely on that size.
    stored.red = clampAll(resample(table.red, d->gammaCapacity));
    stored.green = clampAll(resample(table.green, d->gammaCapacity));
    stored.blue = clampAll(resample(table.blue, d->gammaCapacity));
    d->gamma = std::move(stored);
    // The latest setter becomes the owner, so an earlier one can no longer restore this display's
    // gamma.
    d->gammaOwner = owner;
    world_.log("set-gamma display=" + std::to_string(id) + " samples=" + std::to_string(n));
    return DisplayError::success;
}

// Undoes the tables set by one connection. Owner 0 means that nobody owns the table, so it is not
// accepted as a match.
void DisplayWorld::restoreGamma(ConnectionID owner) {
    for (auto& d : state_.displays)
        if (d.gamma && d.gammaOwner == owner && owner != 0) {
            d.gamma.reset();
            d.gammaOwner = 0;
            world_.log("restore-gamma display=" + std::to_string(d.id));
        }
}

// Drops the table whoever set it, unlike restoreGamma(). Without a table it succeeds and logs
// nothing.
DisplayError DisplayWorld::resetGamma(DisplayID id) {
    SimDisplay* d = onlineIn(state_, id);
    if (!d) return DisplayError::illegalArgument;
    if (d->gamma) {
        d->gamma.reset();
        d->gammaOwner = 0;
        world_.log("restore-gamma display=" + std::to_string(id));
    }
    return DisplayError::success;
}

// ---- Virtual displays --------------------------------------------------------------------

DisplayResult<DisplayID> DisplayWorld::createVirtual(ConnectionID owner, const VirtualDisplayDescriptor& descriptor) {
    if (!virtualSupport_) return {DisplayError::notImplemented, 0};
    if (descriptor.maxPixelsWide == 0 || descriptor.maxPixelsHigh == 0) return {DisplayError::illegalArgument, 0};
    SimDisplay d;
    d.id = nextDisplayID_++;
    d.key = "virtual-" + std::to_string(d.id);
    d.isVirtual = true;
    d.owner = owner;
    // Starts offline because it has no modes yet, which is why it can be added without a
    // transition or notices.
    d.online = false;
    d.descriptor = descriptor;
    d.name = descriptor.name;
    d.vendor = descriptor.vendorID;
    d.model = descriptor.productID;
    d.serial = descriptor.serialNumber;
    d.sizeMillimetres = descriptor.sizeInMillimetres;
    d.uuid = uuidFromIdentity(descriptor.vendorID, descriptor.productID, descriptor.serialNumber, "virtual");
    state_.displays.push_back(d);
    world_.log("create-virtual display=" + std::to_string(d.id) + " vendor=" + std::to_string(d.vendor) +
               " name=\"" + d.name + "\"");
    return {DisplayError::success, d.id};
}

DisplayError DisplayWorld::applyVirtualSettings(ConnectionID owner, DisplayID id, const VirtualDisplaySettings& settings) {
    const SimDisplay* current = known(id);
    // An offline virtual display is accepted, since its first settings are what bring it online.
    if (!current || !current->isVirtual || current->owner != owner) return DisplayError::illegalArgument;
    // virtualModes() hands out mode ids on this copy, so refused settings use none up.
    SimDisplay probe = *current;
    std::vector<DisplayMode> modes = virtualModes(probe, settings);
    if (modes.empty()) return DisplayError::rangeCheck;
    std::string list;
    // Logs the modes as requested, including those that were too large to be offered.
    for (const auto& m : settings.modes)
        list += (list.empty() ? "" : ",") + std::to_string(m.width) + "x" + std::to_string(m.height) + "@" + displayLogNumber(m.refreshRate);
    DisplayError error = transition([&](DisplayState& next, Placement& placement) {
        SimDisplay* d = findIn(next, id);
        // The ids handed out on the copy take effect together with the modes that use them.
        d->modeIDsBySize = probe.modeIDsBySize;
        d->nextModeID = probe.nextModeID;
        d->modes = modes;
        d->hiDPI = settings.hiDPI;
        // Keeps the current mode if the new settings still offer it, which works because a size
        // retains its id.
        if (!d->mode(d->currentModeID)) d->currentModeID = modes.front().modeID;
        if (!d->online) {
            d->online = true;
            // The first settings put the display to the right of the active ones: beside a single
            // 1920 wide main display it starts at x 1920. Later settings leave the origin to
            // normalize().
            d->origin = rightEdge(next, d->id);
            placement.explicitOrigins.push_back(d->id);
        }
        return DisplayError::success;
    });
    if (error == DisplayError::success)
        world_.log("virtual-settings display=" + std::to_string(id) + " hidpi=" + (settings.hiDPI ? "1" : "0") +
                   " modes=" + list);
    return error;
}

// Removes all of an owner's virtual displays, or just the given one, in a single transition, so
// clients see one reconfiguration.
DisplayError DisplayWorld::removeVirtuals(ConnectionID owner, std::optional<DisplayID> only) {
    std::vector<DisplayID> gone;
    for (const auto& d : state_.displays)
        if (d.isVirtual && d.owner == owner && (!only || d.id == *only)) gone.push_back(d.id);
    // Covers an unknown id, a display that is not virtual and one of another owner alike.
    if (gone.empty()) return DisplayError::illegalArgument;
    DisplayError error = transition([&](DisplayState& next, Placement&) {
        // Displays that mirrored a removed one need no care here: normalize() clears a mirrorOf
        // that names no online display.
        next.displays.erase(std::remove_if(next.displays.begin(), next.displays.end(),
                                           [&](const SimDisplay& d) {
                                               return std::find(gone.begin(), gone.end(), d.id) != gone.end();
                                           }),
                            next.displays.end());
        return DisplayError::success;
    });
    if (error == DisplayError::success)
        for (DisplayID id : gone) world_.log("destroy-virtual display=" + std::to_string(id));
    return error;
}

DisplayError DisplayWorld::destroyVirtual(ConnectionID owner, DisplayID id) { return removeVirtuals(owner, id); }

// ---- Connections ----------------------------------------------------------------------------

void DisplayWorld::connectionClosed(ConnectionID connection) {
    // Callbacks go before the virtual displays, so the closing connection gets no notices about
    // their removal. A completed configuration still waiting out the settle delay is not withdrawn
    // here.
    transactions_.erase(connection);
    callbacks_.erase(connection);
    restoreGamma(connection);
    (void)removeVirtuals(connection, std::nullopt);
}

void DisplayWorld::describe(Json& state) const {
    Json displays = Json::array();
    // Online displays come first with main at the head, then the offline ones, so the order can
    // differ from the stored list.
    for (DisplayID id : onlineList()) displays.push_back(describeDisplay(*online(id)));
    for (const auto& d : state_.displays)
        if (!d.online) displays.push_back(describeDisplay(d));
    state["displays"] = displays;
    state["main"] = state_.main;
    state["settleDelay"] = settleDelay_.count();
    state["virtualDisplaySupport"] = virtualSupport_;
    Json screens = Json::array();
    for (const auto& s : screensOf(state_)) screens.push_back(toJson(s));
    state["screens"] = screens;
}

}  // namespace platform::sim
