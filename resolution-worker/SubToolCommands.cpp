// The isolated display operations that sub-tool children run: "--list",
// "--mode", "--mirror-links", "--detach", "--configure", "--mirror" and
// "--activate". None takes the scaling lock: they run under their parent's.
#include <algorithm>
#include <limits>

#include "resolution-worker/DisplayTransaction.h"
#include "resolution-worker/Inventory.h"
#include "resolution-worker/ScalingLock.h"
#include "resolution-worker/protocol/Commands.h"
#include "resolution-worker/SubToolRunner.h"
#include "resolution-worker/Topology.h"
#include "resolution-worker/WorkerCommands.h"

namespace brannock {

// Values outside 32 unsigned bits become 0 instead of wrapping: 4294967295 is kept, while
// 4294967296 and -1 both give 0. A caller cannot tell such an argument from a literal 0.
std::uint32_t decimalArgument(const std::string& text) {
    std::int64_t value = protocol::leadingInteger(text);
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) return 0;
    return static_cast<std::uint32_t>(value);
}

ScalingLock& scalingLock(WorkerEnvironment& env) { return env.scalingLock(); }

HealthFile& healthFile(WorkerEnvironment& env) { return env.healthFile(); }

// freshLayout reads only "displays" from this reply and answers none when that member is not an
// array.
int commandList(WorkerEnvironment& env, const Arguments&) {
    printJSONLine(Json{{"displays", listDisplays(env)}, {"limits", env.renderingLimits().toJson()}});
    return 0;
}

int commandMode(WorkerEnvironment& env, const Arguments& args) {
    printJSONLine(Json{{"mode", currentModeRecord(env, decimalArgument(args[2]))}});
    return 0;
}

int commandMirrorLinks(WorkerEnvironment& env, const Arguments& args) {
    std::uint32_t id = decimalArgument(args[2]);
    auto& ds = env.displays();
    // The links of one moment, read at once.
    const auto reading = env.holdOneReading();
    Json links = Json::array();
    for (std::uint32_t display : onlineDisplays(env, 128)) {
        std::uint32_t source = ds.mirrorsDisplay(display);
        if (source == 0) continue;
        // A link counts from either end: asked about display 5, the reply holds both "5 mirrors 9"
        // and "7 mirrors 5".
        if (display == id || source == id) links.push_back(Json{{"sink", display}, {"source", source}});
    }
    // "online" travels beside the links so that commandDetach can tell a present display without
    // links from one that is gone; both would otherwise show an empty list.
    printJSONLine(Json{{"links", links}, {"online", isDisplayOnline(env, id)}});
    return 0;
}

// Alternates between a child's fresh look at the links and a transaction that breaks them, until
// three looks in a row find the display online and free. A successful commit alone does not end
// the loop; the following looks have to confirm it.
int commandDetach(WorkerEnvironment& env, const Arguments& args) {
    std::uint32_t id = decimalArgument(args[2]);
    std::uint32_t vendor = env.displays().vendorNumber(id);
    // A display of any other vendor number ends here with 2, before a transaction begins and
    // without a JSON line.
    if (vendor != kScalingVendor && vendor != kPortraitVendor) return 2;
    const platform::HostTime started = env.hostReading();
    int attempts = 0;
    int emptyAnswers = 0;
    std::int32_t lastError = 0;
    Json lastState = Json::object();
    for (;;) {
        auto reply = runSubTool(env, {"--mirror-links", std::to_string(id)}, platform::Seconds(2.5));
        ++attempts;
        lastState = reply ? *reply : Json::object();
        bool online = reply && flag(*reply, "online");
        Json links = reply ? arrayMember(*reply, "links") : Json::array();
        // A link that shows up again restarts the count: two empty answers, one link, and three
        // more empty answers are needed. A failed child or an offline display resets it as well.
        if (online && !links.empty()) {
            emptyAnswers = 0;
            DisplayTransaction transaction(env.displays());
            std::int32_t error = transaction.begin();
            for (const Json& link : links) {
                if (error != 0) break;
                error = transaction.setMirror(u32(link, "sink"), 0);
            }
            // The first failing step skips the remaining links, and the whole transaction is
            // cancelled; the next round starts over from a new reading.
            if (error == 0) error = transaction.complete();
            else transaction.cancel();
            // Kept across rounds and not cleared by a later success, so the time-out reports the
            // latest failure. Without one it reports kNoMatchingMode.
            if (error != 0) lastError = error;
        } else if (online) {
            if (++emptyAnswers >= 3) {
                printJSONLine(Json{{"error", 0}, {"source", id}, {"detached", true}});
                return 0;
            }
        } else {
            emptyAnswers = 0;
        }
        env.runFor(platform::Seconds(0.08));
        // Checked only after a full round, so a slow child can carry the command past 8 seconds.
        if (env.hostReading() - started >= platform::Seconds(8)) {
            printJSONLine(Json{{"error", lastError != 0 ? lastError : kNoMatchingMode},
                               {"source", id},
                               {"detached", false},
                               {"attempts", attempts},
                               {"lastState", lastState}});
            return 2;
        }
    }
}

int commandConfigure(WorkerEnvironment& env, const Arguments& args) {
    std::uint32_t physical = decimalArgument(args[2]);
    std::uint32_t virtualID = decimalArgument(args[3]);
    std::uint32_t width = decimalArgument(args[4]);
    std::uint32_t height = decimalArgument(args[5]);
    // Optional tenth argument; it has to be set before the scale is worked out below.
    if (args.size() == 10 && args[9] == "1") env.lowResolution = true;
    env.renderingLimits();
    int scale = hidpiScaleFor(width, height, env.subToolScaleContext());
    auto& ds = env.displays();
    if (!isDisplayOnline(env, physical) || !isDisplayOnline(env, virtualID)) return 2;
    // The vendor number alone is not enough: the serial number is checked together with the UUID
    // of the physical display named in the same command.
    if (ds.vendorNumber(virtualID) != kScalingVendor ||
        !ownsVirtualDisplay(ds.vendorNumber(virtualID), ds.serialNumber(virtualID), displayUUIDString(env, physical)))
        return 2;

    // With a scale of 2, a wanted 1920 x 1080 asks for 3840 x 2160 pixels.
    Json wanted{{"width", width}, {"height", height}, {"pixelsWide", width * scale}, {"pixelsHigh", height * scale}};
    auto mode = bestModeFor(env, virtualID, wanted);
    if (!mode) {
        printJSONLine(Json{{"error", "Requested mode was not advertised."},
                           {"availableModes", modeRecordsWithUsable(env, virtualID)}});
        return 2;
    }
    // From here on the advertised mode that was found is the yardstick, not the requested numbers.
    Json chosen = modeRecord(*mode);
    const bool modeChanges = !modeMatches(currentModeRecord(env, virtualID), chosen);
    // A mode change needs the mirror detached; a virtual display already in the
    // chosen mode may still be mirrored by its own physical display (the
    // roll-back to the size in use rebuilds that mirror).
    const std::uint32_t physicalSource = ds.mirrorsDisplay(physical);
    if (ds.mirrorsDisplay(virtualID) != 0 || (physicalSource != 0 && (modeChanges || physicalSource != virtualID))) {
        printJSONLine(Json{{"error", "Mirror must be detached before changing its source mode."}});
        return 2;
    }
    // Skipped when the chosen mode is already in use, which leaves an existing mirror of this
    // virtual display untouched.
    if (modeChanges) {
        DisplayTransaction transaction(ds);
        std::int32_t error = transaction.begin();
        if (error == 0) error = transaction.setMode(virtualID, *mode);
        error = transaction.finish(error);
        if (error != 0) {
            printJSONLine(Json{{"error", error}});
            return 2;
        }
    }
    // Runs even when no mode was set, so the mirror is only built on a mode that three child
    // readings in a row have confirmed.
    if (!waitForModeSettled(env, virtualID, chosen)) {
        printJSONLine(Json{{"error", "The independent virtual framebuffer did not settle."}});
        return 2;
    }
    // Text that is no JSON array becomes an empty list instead of an error here; restoreTopology
    // answers none if the list is still empty after annotateMirror.
    Json layout = platform::json::parse(args[8]).value_or(Json::array());
    if (!layout.is_array()) layout = Json::array();
    Json wantedLayout = annotateMirror(env, layout, physical, virtualID, chosen);
    auto repair = restoreTopology(env, wantedLayout, 0);
    Json after;
    if (repair) after = (*repair)["after"];
    else after = freshLayout(env).value_or(Json::array());
    // kNoMatchingMode stands for every failed restoration here, whatever the cause; "after" then
    // holds a fresh reading, or an empty list if that fails too.
    printJSONLine(Json{{"error", repair ? 0 : kNoMatchingMode},
                       {"after", after},
                       {"actual", freshMode(env, virtualID)},
                       {"repaired", repair ? (*repair)["repaired"] : Json(false)}});
    return repair ? 0 : 2;
}

int commandMirror(WorkerEnvironment& env, const Arguments& args) {
    std::uint32_t sink = decimalArgument(args[2]);
    std::uint32_t source = decimalArgument(args[3]);
    auto coordinate = [](const std::string& text) {
        // Positions may be negative, so decimalArgument does not fit. Values are clamped to the
        // 32-bit range: 3000000000 becomes 2147483647.
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(protocol::leadingInteger(text), INT32_MIN, INT32_MAX));
    };
    auto x = coordinate(args[4]);
    auto y = coordinate(args[5]);
    auto& ds = env.displays();
    if (!isDisplayOnline(env, sink) || ds.vendorNumber(source) != kScalingVendor) return 2;
    Json before = listDisplays(env);
    DisplayTransaction transaction(ds);
    std::int32_t error = transaction.begin();
    // The source is released from any mirror before the sink is pointed at it. All three steps
    // share one transaction, and the first error skips the rest.
    if (error == 0) error = transaction.setMirror(source, 0);
    if (error == 0) error = transaction.setMirror(sink, source);
    if (error == 0) error = transaction.setOrigin(source, x, y);
    error = transaction.finish(error);
    printJSONLine(Json{{"error", error}, {"before", before}, {"after", listDisplays(env)}});
    return error == 0 ? 0 : 2;
}

int commandActivate(WorkerEnvironment& env, const Arguments& args) {
    std::uint32_t id = decimalArgument(args[2]);
    std::uint32_t width = decimalArgument(args[3]);
    std::uint32_t height = decimalArgument(args[4]);
    auto& ds = env.displays();
    std::uint32_t vendor = ds.vendorNumber(id);
    if (vendor != kScalingVendor) {
        printJSONLine(Json{{"error", "Not owned"}, {"vendor", vendor}});
        return 2;
    }
    auto modes = ds.allModes(id, true);
    auto found = std::find_if(modes.begin(), modes.end(), [&](const platform::DisplayMode& m) {
        // Only an exact double counts: 1920 x 1080 needs 3840 x 2160 pixels, and a mode of the
        // same size with 1920 x 1080 pixels is passed over.
        return m.width == width && m.height == height && m.pixelWidth == 2 * width && m.pixelHeight == 2 * height;
    });
    if (found == modes.end()) {
        // The refusal lists what was advertised, so the caller can see why nothing matched.
        Json available = Json::array();
        for (const auto& m : modes)
            available.push_back(Json{{"width", m.width}, {"height", m.height}, {"pixelsWide", m.pixelWidth},
                                     {"pixelsHigh", m.pixelHeight}});
        printJSONLine(Json{{"mode", currentModeRecord(env, id)},
                           {"available", available},
                           {"error", "Requested HiDPI mode was not advertised."}});
        return 2;
    }
    DisplayTransaction transaction(ds);
    std::int32_t error = transaction.begin();
    if (error == 0) error = transaction.setMirror(id, 0);
    if (error == 0) error = transaction.setMode(id, *found);
    error = transaction.finish(error);
    // The mode is read again after the transaction, so a failed change reports the mode really in
    // use, not the requested one.
    printJSONLine(Json{{"mode", currentModeRecord(env, id)}, {"error", error}});
    return error == 0 ? 0 : 2;
}

}  // namespace brannock
