/*
 * Scales the selected display by running one worker process at a time and saving the size it
 * reaches in preferences. A wanted size passes through the drag steps to applySize, which either
 * sends it to a ready worker or parks it in pending_ for the next inventory reading to start a
 * worker with. The worker's output lines become events that move run_ from setup to ready and
 * kept. When a worker exits, a separate restore run follows on a background queue, and the main
 * thread then decides between a retry, an error message and a fresh inventory. Session state such
 * as run_, drag_, pending_ and inventory_ belongs to the main thread. activate has to come first,
 * because without its timer no inventory is read.
 */
#include "Vistrel/scaling/DisplayScalingSession.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/foundation/CollectionFilters.h"
#include "Vistrel/foundation/DisplayConflictMonitor.h"
#include "Vistrel/foundation/DisplayInventory.h"
#include "Vistrel/foundation/GeometryRecords.h"
#include "Vistrel/foundation/MainRunLoopTimers.h"
#include "Vistrel/foundation/Orderings.h"
#include "Vistrel/scaling/ScalingCommands.h"
#include "Vistrel/scaling/ScalingKeepAlive.h"
#include "platform/core/Bundle.h"
#include "platform/core/BuildSlowdown.h"
#include "platform/core/Clock.h"
#include "platform/core/Defaults.h"
#include "platform/core/Dispatch.h"
#include "platform/core/Files.h"
#include "platform/core/LaunchedProcess.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/core/Uuid.h"
#include "resolution-worker/protocol/SessionRequest.h"

namespace vistrel {

using platform::json::Json;

namespace {

// Compared with message_ in refreshInventory, so a display list that keeps failing posts one
// change and not one per poll.
constexpr const char* kInventoryUnavailable = "Display information unavailable.";
// The inventory is read again this long after a worker ends without a change
// and after a change has been applied.
constexpr platform::Seconds kInventoryRefreshAfterChange{1.0};
constexpr platform::Seconds kInventoryRefreshAfterApply{1.1};

// A requested side as the worker reads it: out of its unsigned range reads as 0.
std::uint32_t requestSide(std::int64_t side) {
    // The bound is 4294967295: that value passes unchanged, while -1 and 4294967296 both become 0.
    return side < 0 || side > 0xFFFFFFFFll ? 0 : static_cast<std::uint32_t>(side);
}

// Tests for a finite value first, so NaN and infinities are refused. Callers rely on this before
// casting a stored double to a 64-bit integer.
bool inSideRange(double v) { return std::isfinite(v) && v >= 1 && v <= kMaxSizeSide; }

ChipLimits chip(const ScalingLimits& limits) { return {limits.maxWidth, limits.maxHeight, limits.maxPixels}; }

// Both sides have to be present and positive. Callers dereference the two optionals after this
// check without testing them again.
bool panelReported(const ScalingDisplay& d) {
    return d.panelWidth && d.panelHeight && *d.panelWidth > 0 && *d.panelHeight > 0;
}

// The entry adapted to the display's current mode and panel (external displays only).
EnhancedSizeEntry rescaled(const EnhancedSizeEntry& entry, const ScalingDisplay& d) {
    // Built-in displays keep their entry exactly as stored, and so do displays without a known
    // panel size. The adaptation is therefore a no-op for them, and comparing the entry before and
    // after shows no change.
    if (d.builtIn != 0) return entry;
    auto panel = d.panelSize();
    if (!panel) return entry;
    return rescaleGeometryRecord(entry, d.mode.width, d.mode.height, panel->width, panel->height, panelReported(d));
}

std::string floatText(double v) {
    char buffer[64];
    // One decimal is right for whole values, so 1920 prints as 1920.0. It would shorten 1706.25,
    // which is why values with a fraction, and non-finite ones, are replaced by the JSON rendering
    // below.
    std::snprintf(buffer, sizeof buffer, "%.1f", v);
    std::string text = buffer;
    // The platform's default rendering: shortest text that reads back, with ".0" for whole values.
    if (v != std::floor(v) || !std::isfinite(v)) text = platform::json::compact(Json(v));
    return text;
}

// Falls back to an empty dictionary when the entry's property list is not a dictionary, so the
// retro record can store the result without a check.
platform::plist::Dictionary entryPropertyList(const EnhancedSizeEntry& entry) {
    auto value = propertyList(entry);
    const auto* dictionary = value.asDictionary();
    return dictionary ? *dictionary : platform::plist::Dictionary{};
}

// Joins several lambdas into one visitor for std::visit in handleEvent. An event type that no
// lambda accepts then fails to compile and is not dropped silently.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// clang 14 does not deduce an aggregate's arguments by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Guards the get<double> calls in handleEvent: one member that is not a number rejects the whole
// object. An empty object is rejected too, so it cannot mark a saved entry as changed.
bool isNumberMap(const Json& value) {
    if (!value.is_object() || value.empty()) return false;
    for (const auto& [key, member] : value.items())
        if (!member.is_number()) return false;
    return true;
}

}  // namespace

// ---- Services and small types ---------------------------------------------------

std::string withoutVistrelSuffix(std::string name) {
    const std::string suffix = " (Vistrel)";
    // Searches from the start again after each removal, so repeated suffixes go as well: "Studio
    // (Vistrel) (Vistrel)" becomes "Studio". Each pass shortens the name, which ends the loop.
    for (auto at = name.find(suffix); at != std::string::npos; at = name.find(suffix)) name.erase(at, suffix.size());
    return name;
}

// Returns the lines completed by this chunk and keeps the rest in pending_ for the next call. With
// "ab\ncd" it returns "ab" and holds "cd" until a newline arrives. The lock lets chunks come from
// different threads.
std::vector<std::string> LogLines::append(const std::string& chunk) {
    std::lock_guard<std::mutex> guard(lock_);
    pending_ += chunk;
    std::vector<std::string> lines;
    for (auto at = pending_.find('\n'); at != std::string::npos; at = pending_.find('\n')) {
        // Dumping with the replace handler turns invalid UTF-8 into replacement characters, and
        // parsing the result back gives a plain string again. This happens on whole lines, so a
        // character split between two chunks is joined before it is judged.
        lines.push_back(platform::json::Json(pending_.substr(0, at)).dump(-1, ' ', false, Json::error_handler_t::replace));
        lines.back() = Json::parse(lines.back()).get<std::string>();
        pending_.erase(0, at + 1);
    }
    return lines;
}

// Hands out the text after the last newline, which append would hold back for good once the output
// has ended. A second call returns nothing, because the buffer is cleared.
std::optional<std::string> LogLines::drain() {
    std::lock_guard<std::mutex> guard(lock_);
    if (pending_.empty()) return std::nullopt;
    std::string text = Json::parse(Json(pending_).dump(-1, ' ', false, Json::error_handler_t::replace)).get<std::string>();
    pending_.clear();
    return text;
}

// Logs just the lines that are complete, so a caller has to pass the same LogLines for each chunk
// of one stream. Lines that parse as JSON go through the reply formatter, and others are logged as
// they came.
void logWorkerErrors(LogLines& lines, const std::string& chunk) {
    for (const std::string& line : lines.append(chunk)) {
        if (line.empty()) continue;
        auto parsed = platform::json::parse(line);
        appLog("resolution worker: " + (parsed ? scalingReplyLogText(*parsed) : line));
    }
}

// Refuses a line at three points: as output, as JSON and as a session event. handleWorkerOutput
// skips a refused line. The parsed object is kept beside the typed event because the log and the
// mirror evidence need the raw form.
std::optional<ScalingSessionEvent> ScalingSessionEvent::decode(const std::string& line) {
    if (!scalingReplyFromOutput(line)) return std::nullopt;  // one valid UTF-8 JSON object
    auto parsed = platform::json::parse(line);
    if (!parsed) return std::nullopt;
    auto value = brannock::protocol::decodeSessionEvent(*parsed);
    if (!value) return std::nullopt;
    return ScalingSessionEvent{std::move(*value), std::move(*parsed)};
}

// ---- Life -------------------------------------------------------------------------------

std::shared_ptr<DisplayScalingSession> DisplayScalingSession::create(ScalingServices& services) {
    // The session has to be owned by a shared_ptr, since its timers and callbacks take
    // weak_from_this(). Without such an owner those weak pointers would be empty and the callbacks
    // would do nothing.
    return std::shared_ptr<DisplayScalingSession>(new DisplayScalingSession(services));
}

DisplayScalingSession::DisplayScalingSession(ScalingServices& services) : services_(services) {}

// Cancels the two repeating timers. Their callbacks hold weak pointers, so one that still fires
// afterwards finds no session and returns.
DisplayScalingSession::~DisplayScalingSession() {
    if (timer_) timer_->cancel();
    if (poll_) poll_->cancel();
}

// Wall time serves the worker's setup limit and the retry delay. tick measures the gap between its
// own calls with uptime() instead.
platform::WallTime DisplayScalingSession::now() const { return services_.system.clock().wallReading(); }
platform::Uptime DisplayScalingSession::uptime() const { return services_.system.clock().uptimeReading(); }

void DisplayScalingSession::post() {
    services_.system.notificationCenter().post(kResolutionChangedNotification, std::string(kResolutionChangedSession));
}

// Lets a delayed callback ask whether its worker is still the current one. Returns null once run_
// is empty or belongs to another process. The pointer leads into run_ and is dead after run_ is
// reset.
DisplayScalingSession::WorkerRun* DisplayScalingSession::runOf(const std::shared_ptr<platform::LaunchedProcess>& process) {
    return run_ && run_->process == process ? &*run_ : nullptr;
}

// Reports a state, not a count: a stop during setup sends true a second time before the next
// false, so a listener must not pair the calls.
void DisplayScalingSession::topology(bool changing) {
    if (hooks_.onTopologyChange) hooks_.onTopologyChange(changing);
}

// Runs the work on the main run loop with a live session, or not at all if the session has gone by
// then. The lambda should use the reference it is given and not capture this.
void DisplayScalingSession::later(platform::Seconds delay, std::function<void(DisplayScalingSession&)> work) {
    std::weak_ptr<DisplayScalingSession> weak = weak_from_this();
    services_.system.mainRunLoop().scheduleOnce(platform::Seconds(delay), [weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

// ---- Saved sizes ------------------------------------------------------------------------

const char* DisplayScalingSession::savedSizesKey() const {
    platform::assertMainThread(services_.system.mainRunLoop());
    // The native HiDPI mode has its own set of sizes, so switching nativeHiDPIOnly_ does not
    // overwrite the regular ones. The key is chosen anew on each read and write.
    return nativeHiDPIOnly_ ? "nativeHiDPIOnlyDisplaySizes" : "enhancedDisplaySizes";
}

std::map<std::string, EnhancedSizeEntry> DisplayScalingSession::savedSizes() const {
    platform::assertMainThread(services_.system.mainRunLoop());
    // Gives a fresh copy, so edits count once they are passed to writeSavedSizes. Keeping a copy
    // across a call that saves, such as saveSize, and then writing it back would undo that save.
    return readSavedSizeMap(services_.preferences, savedSizesKey());
}

void DisplayScalingSession::writeSavedSizes(const std::map<std::string, EnhancedSizeEntry>& sizes) {
    platform::assertMainThread(services_.system.mainRunLoop());
    // Skips a write that would change nothing, which matters because handleInventory calls this on
    // repeated polls. An absent key is still written, so an empty map creates it the first time.
    if (sizes == savedSizes() && services_.preferences.contains(savedSizesKey())) return;
    writeSavedSizeMap(services_.preferences, savedSizesKey(), sizes);
}

// Does nothing in native HiDPI mode or without a selection, so a caller cannot assume the flag was
// stored.
void DisplayScalingSession::setSavedLowResolution(bool lowResolution) {
    platform::assertMainThread(services_.system.mainRunLoop());
    if (nativeHiDPIOnly_ || !selectedKey_) return;
    auto sizes = savedSizes();
    // Creates an entry holding just this flag when the display has none. toggleRenderingQuality
    // and restoreResolution therefore save a full entry before they call this.
    sizes[*selectedKey_].lowResolution = lowResolution ? 1 : 0;
    writeSavedSizes(sizes);
}

// Starts from the stored entry, so fields not set here survive. With enabled false the old width
// and height stay in place and the entry is just switched off, which lets a later session still
// know the last target.
void DisplayScalingSession::saveSize(const ScalingDisplay& display, bool enabled, const std::optional<ScalingPlan>& plan) {
    platform::assertMainThread(services_.system.mainRunLoop());
    auto sizes = savedSizes();
    EnhancedSizeEntry entry = sizes.count(display.uuid) ? sizes[display.uuid] : EnhancedSizeEntry{};
    ScalingPlan base = baseSize(display);
    entry.baseWidth = static_cast<double>(base.width);
    entry.baseHeight = static_cast<double>(base.height);
    // With a plan the percentage comes from its width: 1440 on a base of 1920 gives 75. Without a
    // plan the percentage shown at the moment is stored. The lower bound of 1 avoids a division by
    // zero.
    entry.percent = plan ? static_cast<double>(plan->width) * 100.0 / static_cast<double>(std::max<std::int64_t>(base.width, 1))
                            : percent_;
    entry.enabled = enabled ? 1 : 0;
    entry.native = display.builtIn != 0 ? 1 : 0;
    if (enabled && plan) {
        entry.width = static_cast<double>(plan->width);
        entry.height = static_cast<double>(plan->height);
        entry.backingScale = activeLowResolution_ ? 1 : 2;
    }
    // Records the mode to return to once, and just while the display stands at its base size. A
    // later save made at a scaled size must not replace it, or the original mode would be lost.
    if (!entry.restoreWidth && display.mode.width == base.width && display.mode.height == base.height) {
        entry.restoreWidth = static_cast<double>(base.width);
        entry.restoreHeight = static_cast<double>(base.height);
        entry.restorePixelsWide = static_cast<double>(display.mode.pixelsWide);
        entry.restorePixelsHigh = static_cast<double>(display.mode.pixelsHigh);
        entry.restoreRefreshRate = display.mode.refreshRate;
    }
    // Adapts the entry last, so what is stored fits the display's present mode and panel.
    entry = rescaled(entry, display);
    sizes[display.uuid] = entry;
    writeSavedSizes(sizes);
}

// Prefers the exact saved size, but just if it is still on offer. Otherwise it falls back to the
// size nearest the saved percentage. The result is empty when no size is available at all.
std::optional<ScalingPlan> DisplayScalingSession::savedTargetSize(const ScalingDisplay& display) const {
    platform::assertMainThread(services_.system.mainRunLoop());
    auto sizes = savedSizes();
    EnhancedSizeEntry entry = sizes.count(display.uuid) ? sizes[display.uuid] : EnhancedSizeEntry{};
    auto w = entry.width, h = entry.height;
    ScalingPlan base = baseSize(display);
    double baseWidth = static_cast<double>(std::max<std::int64_t>(base.width, 1));
    // The comparisons and the upper bound keep the later casts to integers in range, and a missing
    // value counts as unusable.
    auto usable = [](std::optional<double> v) { return v && std::isfinite(*v) && *v > 0 && *v < 100000; };
    if (usable(w) && usable(h)) {
        double width = std::trunc(*w);
        // Looks the saved width up by percentage and then demands an exact match. With base 1920
        // and a saved 1440x810 the lookup asks for 75%; if that yields 1440x900, the heights
        // differ and the percentage path decides.
        auto nearest = nearestSize(width * 100.0 / baseWidth, display);
        if (nearest && nearest->width == static_cast<std::int64_t>(width) &&
            nearest->height == static_cast<std::int64_t>(std::trunc(*h)))
            return nearest;
    }
    // A display without a saved percentage asks for 100, which is its base width.
    return nearestSize(entry.percent.value_or(100), display);
}

// ---- Sizes -------------------------------------------------------------------------------

ScalingPlan DisplayScalingSession::baseSize(const ScalingDisplay& d) const {
    // Gives the size that counts as 100%. Percentages throughout the class are widths divided by
    // this one, so a changed base shifts the meaning of saved percentages. reconcileSavedGeometry
    // recomputes them for that reason.
    platform::assertMainThread(services_.system.mainRunLoop());
    auto sizes = savedSizes();
    EnhancedSizeEntry entry;
    if (auto it = sizes.find(d.uuid); it != sizes.end()) {
        entry = it->second;
    } else {
        // Without a saved entry the current mode serves as the base.
        entry = {.baseWidth = static_cast<double>(d.mode.width), .baseHeight = static_cast<double>(d.mode.height)};
    }
    entry = rescaled(entry, d);
    double width = entry.baseWidth.value_or(static_cast<double>(d.mode.width));
    double height = entry.baseHeight.value_or(static_cast<double>(d.mode.height));
    if (d.builtIn != 0) {
        // A built-in display's saved base counts when the entry is marked native and holds whole,
        // positive sides. Otherwise the base is derived from the offered HiDPI sizes.
        if (EnhancedSizeEntry::isSet(entry.native) && width > 0 && height > 0 && width == std::floor(width) &&
            height == std::floor(height))
            return {static_cast<std::int64_t>(width), static_cast<std::int64_t>(height)};
        auto offered = offeredHiDPIPlans(d);
        if (offered.empty()) return {d.mode.width, d.mode.height};
        // Picks the offered size whose width is nearest the current mode. For a mode width of 1500
        // with 1440 and 1680 on offer, the distances are 60 and 180, so 1440 wins. On a tie the
        // earlier one stays.
        const ScalingPlan* best = &offered.front();
        for (const ScalingPlan& plan : offered)
            if (std::llabs(plan.width - d.mode.width) < std::llabs(best->width - d.mode.width)) best = &plan;
        return *best;
    }
    // Non-finite values cannot be cast, so they fall back to the current mode. The casts on the
    // next line cut fractions: 1706.7 becomes 1706.
    if (!std::isfinite(width) || !std::isfinite(height)) return {d.mode.width, d.mode.height};
    return {static_cast<std::int64_t>(width), static_cast<std::int64_t>(height)};
}

// Builds the list for external displays from three sources: the percentage steps, the saved size
// if it still fits, and the alignment sizes of the current drag.
std::vector<ScalingPlan> DisplayScalingSession::offeredSizes(const ScalingDisplay& display, const ScalingLimits& limits) const {
    platform::assertMainThread(services_.system.mainRunLoop());
    ScalingPlan base = baseSize(display);
    const std::int64_t W = base.width, H = base.height;
    ChipLimits l = chip(limits);
    std::vector<ScalingPlan> list;
    // Both sides have to exceed 524, so a step of 933x524 is dropped although its width is ample.
    for (const ScalingPlan& plan : scalePercentSteps(W, H, l))
        if (plan.width > 524 && plan.height > 524) list.push_back(plan);

    auto sizes = savedSizes();
    // Requires a base width of at least 1, because the saved percentage below divides by it.
    if (auto it = sizes.find(display.uuid); it != sizes.end() && W >= 1) {
        auto w = it->second.width, h = it->second.height;
        if (w && h && inSideRange(*w) && inSideRange(*h)) {
            auto sw = static_cast<std::int64_t>(*w), sh = static_cast<std::int64_t>(*h);
            double sp = static_cast<double>(sw) * 100.0 / static_cast<double>(W);
            bool add = false;
            // Admits the saved size in two ways: it equals the computed step for its percentage,
            // or it lies within the listed range and keeps the base's aspect ratio. For base
            // 1920x1080, a saved 1366x768 passes the second test, since 1080 * 1366 / 1920 is
            // 768.375 and rounds to 768.
            if (sw >= 525 && sh >= 525) {
                if (auto step = percentStepSize(sp, W, H, l); step && step->width == sw && step->height == sh) add = true;
                if (!add && H >= 1 && !list.empty() && list.front().width <= sw && sw <= list.back().width &&
                    sh <= list.back().height &&
                    (sh == roundHalfAway(static_cast<double>(H) * static_cast<double>(sw) / static_cast<double>(W)) ||
                     sw == roundHalfAway(static_cast<double>(W) * static_cast<double>(sh) / static_cast<double>(H))))
                    add = true;
            }
            if (add) {
                // Removes listed sizes that round to the same whole percentage, so the saved size
                // takes their place. With base 1920 a saved 1366 is 71.1%, and a listed width of
                // 1363 also rounds to 71 and goes.
                std::int64_t key = roundHalfAway(sp);
                list.erase(std::remove_if(list.begin(), list.end(),
                                          [&](const ScalingPlan& p) {
                                              return roundHalfAway(static_cast<double>(p.width) * 100.0 /
                                                                   static_cast<double>(W)) == key;
                                          }),
                           list.end());
                list.push_back({sw, sh});
                scalingPlanStableSort(list);
            }
        }
    }
    for (const ScalingPlan& plan : alignmentPlans_)
        if (std::find(list.begin(), list.end(), plan) == list.end()) list.push_back(plan);
    // Sorting again is needed after the alignment sizes were appended, because percentRange reads
    // the first and last entries as the ends of the slider.
    scalingPlanStableSort(list);
    return list;
}

// Builds the list for built-in displays by merging computed percentage steps with the sizes the
// display itself offers. Native HiDPI mode takes a separate list and does not need an inventory.
std::vector<ScalingPlan> DisplayScalingSession::hiDPIPlans(const ScalingDisplay& display) const {
    platform::assertMainThread(services_.system.mainRunLoop());
    if (nativeHiDPIOnly_) return nativeHiDPIPlans(display);
    if (!inventory_) return {};
    auto offered = offeredHiDPIPlans(display);
    if (offered.empty()) return {};
    // The first and last offered sizes bound the computed steps, so this relies on the offered
    // list being in order of width.
    std::int64_t low = offered.front().width, high = offered.back().width;
    ScalingPlan base = baseSize(display);
    double baseWidth = static_cast<double>(std::max<std::int64_t>(base.width, 1));
    // Keyed by the rounded percentage, so at most one size survives per whole percent. Offered
    // sizes are entered second and replace steps: with base 1440, an offered 1680 is 116.7% and
    // takes key 117 from a computed 1685.
    std::map<std::int64_t, ScalingPlan> table;
    for (const ScalingPlan& step : scalePercentSteps(base.width, base.height, chip(inventory_->limits)))
        if (step.width >= low && step.width <= high)
            table[roundHalfAway(static_cast<double>(step.width) * 100.0 / baseWidth)] = step;
    // Offered sizes have to fit the chip's limits as well, in width, height and total pixels.
    const ScalingLimits& l = inventory_->limits;
    for (const ScalingPlan& plan : offered)
        if (plan.width <= l.maxWidth && plan.height <= l.maxHeight && plan.width * plan.height <= l.maxPixels)
            table[roundHalfAway(static_cast<double>(plan.width) * 100.0 / baseWidth)] = plan;
    std::vector<ScalingPlan> plans;
    for (const auto& [key, plan] : table) plans.push_back(plan);
    scalingPlanStableSort(plans);
    return plans;
}

// Snaps a percentage to an available size. Without an inventory or candidates the result is empty,
// and callers treat that as nothing to apply.
std::optional<ScalingPlan> DisplayScalingSession::nearestSize(double wanted, const ScalingDisplay& display) const {
    platform::assertMainThread(services_.system.mainRunLoop());
    std::vector<ScalingPlan> candidates;
    if (nativeHiDPIOnly_ || display.builtIn != 0) {
        candidates = hiDPIPlans(display);
    } else if (inventory_) {
        candidates = offeredSizes(display, inventory_->limits);
    }
    double baseWidth = static_cast<double>(baseSize(display).width);
    std::optional<ScalingPlan> best;
    double bestDistance = 0;
    for (const ScalingPlan& plan : candidates) {
        double distance = std::fabs(static_cast<double>(plan.width) * 100.0 / baseWidth - wanted);
        // The strict comparison keeps the candidate listed first on a tie. With base 1920 and 72.5
        // wanted, 1344 (70%) and 1440 (75%) are equally far, and whichever comes first in the list
        // stays.
        if (!best || distance < bestDistance) {
            best = plan;
            bestDistance = distance;
        }
    }
    return best;
}

// Returns 2 when the size can be drawn with two pixels per point and 1 when it cannot. An unknown
// panel size or a missing inventory gives 1.
int DisplayScalingSession::renderingQualityChoice(std::int64_t width, std::int64_t height,
                                                  const ScalingDisplay& display) const {
    platform::assertMainThread(services_.system.mainRunLoop());
    if (!inventory_ || !panelReported(display)) return 1;
    if (!(width < *display.panelWidth && height < *display.panelHeight)) return 1;
    const ScalingLimits& l = inventory_->limits;
    // Checks the doubled size against the limits. For 1920x1080 that means 3840x2160, or 8294400
    // pixels, which is the 4 * width * height term.
    if (2 * width > l.maxWidth || 2 * height > l.maxHeight || 4 * width * height > l.maxPixels) return 1;
    return 2;
}

// A stored low resolution choice wins over what the display could do. Without one, a size is low
// resolution when HiDPI does not fit. Native HiDPI mode ignores both.
bool DisplayScalingSession::wouldBeLowResolution(std::int64_t width, std::int64_t height,
                                                 const ScalingDisplay& display) const {
    platform::assertMainThread(services_.system.mainRunLoop());
    if (nativeHiDPIOnly_) return false;
    if (selectedKey_) {
        auto sizes = savedSizes();
        if (auto it = sizes.find(*selectedKey_); it != sizes.end() && EnhancedSizeEntry::isSet(it->second.lowResolution))
            return true;
    }
    return renderingQualityChoice(width, height, display) != 2;
}

// Tells whether the size can be had as one of the display's own modes. The answer goes into the
// worker's request, and applySize compares it with the running worker to see if that worker can be
// reused.
bool DisplayScalingSession::isNativeMode(std::int64_t width, std::int64_t height, const ScalingDisplay& display) const {
    platform::assertMainThread(services_.system.mainRunLoop());
    bool q = wouldBeLowResolution(width, height, display);
    // Pixels per point the mode must have: 1 for low resolution, 2 for HiDPI.
    std::int64_t s = q ? 1 : 2;
    if (display.builtIn == 0 && !nativeHiDPIOnly_) {
        // A worker already driving this external display in a non-native way keeps that way for
        // its following sizes.
        if (run_ && run_->key == display.uuid && !run_->native) return false;
        auto sizes = savedSizes();
        // The comparison with 0.0 is false for an absent value, so an enabled entry blocks native
        // modes just when it was explicitly saved as non-native.
        if (auto it = sizes.find(display.uuid);
            it != sizes.end() && EnhancedSizeEntry::isSet(it->second.enabled) && it->second.native == 0.0)
            return false;
        if (!q && display.vendor == platform::kSystemVirtualVendorNumber) return false;
    }
    if (display.mirrored != 0) return false;
    if (!display.nativeModes) return false;
    // Points and pixels have to match exactly: 1920x1080 in HiDPI needs a listed mode of 3840x2160
    // pixels.
    for (const auto& m : *display.nativeModes)
        if (m.width == width && m.height == height && m.pixelsWide == s * width && m.pixelsHigh == s * height) return true;
    return false;
}

// Produces text such as 1920x1080:2, where the last digit is the pixels per point. Two equal texts
// mean the same saved mode, which forgetAttemptIfSavedModeChanged uses to detect a changed choice.
std::string DisplayScalingSession::savedModeSignature(const ScalingDisplay& display, std::int64_t width,
                                                      std::int64_t height) const {
    platform::assertMainThread(services_.system.mainRunLoop());
    return std::to_string(width) + "x" + std::to_string(height) + ":" +
           (wouldBeLowResolution(width, height, display) ? "1" : "2");
}

// Brings the saved base of a display in line with its present panel. It also keeps a second record
// keyed by vendor, model and serial, so a base can be found again when the display returns under
// another uuid.
void DisplayScalingSession::reconcileSavedGeometry(const ScalingDisplay& d) {
    platform::assertMainThread(services_.system.mainRunLoop());
    auto sizes = savedSizes();
    auto found = sizes.find(d.uuid);
    std::optional<EnhancedSizeEntry> stored;
    if (found != sizes.end()) stored = found->second;
    // A built-in display's stored entry is left alone here, and the next check keeps one without
    // an entry from getting one.
    if (stored && d.builtIn != 0) return;
    EnhancedSizeEntry entry;
    if (stored) {
        entry = *stored;
    } else {
        if (d.builtIn != 0 || d.mirrored != 0) return;
        // A display seen for the first time gets its current mode as base and stays switched off,
        // so recording it does not scale it.
        entry = {.baseWidth = static_cast<double>(d.mode.width),
                 .baseHeight = static_cast<double>(d.mode.height),
                 .enabled = 0,
                 .native = 0};
    }
    entry = rescaled(entry, d);

    // Zero in vendor, model or serial counts as unknown, since such a number could belong to
    // several displays and would make them share one record.
    bool hasIdentity = d.vendor && d.model && d.serial && *d.vendor && *d.model && *d.serial;
    if (hasIdentity && inventory_) {
        std::string identity = std::to_string(*d.vendor) + ":" + std::to_string(*d.model) + ":" + std::to_string(*d.serial);
        // Counts the external displays with this identity, this one included. With two of them the
        // record could not tell them apart, so the baseline is used and written just when the
        // count is exactly 1.
        int same = 0;
        for (const ScalingDisplay& other : inventory_->displays)
            if (other.builtIn == 0 && other.vendor == d.vendor && other.model == d.model && other.serial == d.serial) ++same;
        if (same == 1) {
            auto baselines = readSavedSizeMap(services_.preferences, "physicalResolutionBaselines");
            auto names = services_.physicalNames ? services_.physicalNames() : std::map<std::string, std::string>{};
            std::set<std::string> inventoryKeys;
            for (const ScalingDisplay& other : inventory_->displays) inventoryKeys.insert(other.uuid);
            if (d.builtIn == 0 && panelReported(d)) {
                std::optional<std::pair<double, double>> baseline;
                // A record for this identity decides alone: if its panel size does not match, the
                // base stays as it is and the search by name is not tried.
                if (auto it = baselines.find(identity); it != baselines.end()) {
                    if (panelSizeMatches(it->second, d)) {
                        auto bw = it->second.baseWidth, bh = it->second.baseHeight;
                        if (bw && bh) baseline = std::pair{*bw, *bh};
                    }
                } else if (auto name = names.find(d.uuid); name != names.end() && !name->second.empty()) {
                    std::set<std::pair<double, double>> pairs;
                    for (const auto& [key, record] : sameSizedPanelRecords(sizes, inventoryKeys, d, names, name->second)) {
                        auto bw = record.baseWidth, bh = record.baseHeight;
                        if (bw && bh && inSideRange(*bw) && inSideRange(*bh)) pairs.insert({*bw, *bh});
                    }
                    // Records of displays with the same name count when they agree on one base.
                    // Two different bases leave the question open and change nothing.
                    if (pairs.size() == 1) baseline = *pairs.begin();
                }
                if (baseline && inSideRange(baseline->first) && inSideRange(baseline->second)) {
                    double bw = baseline->first, bh = baseline->second;
                    bool panelWide = *d.panelWidth >= *d.panelHeight;
                    // Turns the base to the panel's orientation. A base of 1080x1920 becomes
                    // 1920x1080 on a 3840x2160 panel, and 1920x1080 becomes 1080x1920 on a panel
                    // that is higher than wide.
                    if ((bw < bh) == panelWide) std::swap(bw, bh);
                    if (sizeMatchesAspect(static_cast<double>(*d.panelWidth), static_cast<double>(*d.panelHeight),
                                          static_cast<std::int64_t>(bw), static_cast<std::int64_t>(bh))) {
                        // Takes the target width before the base changes, so the percentage can be
                        // recomputed to keep it. A base of 1600 at 75% means 1200; with the new
                        // base 1920 the entry becomes 62.5%. The order of these assignments
                        // matters for that reason.
                        double u = entry.width
                                       .value_or(entry.baseWidth.value_or(static_cast<double>(d.mode.width)) *
                                                 entry.percent.value_or(100) / 100.0);
                        entry.baseWidth = bw;
                        entry.baseHeight = bh;
                        if (inSideRange(u)) entry.percent = u * 100.0 / bw;
                    }
                }
            }
            auto bw = entry.baseWidth, bh = entry.baseHeight;
            if (d.mirrored == 0 && bw && bh && inSideRange(*bw) && inSideRange(*bh) && panelReported(d)) {
                EnhancedSizeEntry record{.baseWidth = *bw,
                                         .baseHeight = *bh,
                                         .panelWidth = static_cast<double>(*d.panelWidth),
                                         .panelHeight = static_cast<double>(*d.panelHeight)};
                // Indexing adds an empty record when there is none. That differs from the new one,
                // so the first baseline is written and later equal ones are not.
                if (baselines[identity] != record) {
                    baselines[identity] = record;
                    writeSavedSizeMap(services_.preferences, "physicalResolutionBaselines", baselines);
                }
            }
        }
    }
    // An unchanged entry is neither written nor logged, which keeps repeated polls quiet.
    if (stored && entry == *stored) return;
    sizes[d.uuid] = entry;
    writeSavedSizes(sizes);
    appLog("saved display geometry reconciled display=" + d.uuid + " base=" +
           floatText(entry.baseWidth.value_or(0)) + "x" + floatText(entry.baseHeight.value_or(0)) +
           " target=" + floatText(entry.width.value_or(0)) + "x" +
           floatText(entry.height.value_or(0)));
}

// Finds the state saved before the switch to the retro size for the selected display. A stored
// value that is not a dictionary counts as no record.
std::optional<platform::plist::Dictionary> DisplayScalingSession::retroRestorationRecord() const {
    platform::assertMainThread(services_.system.mainRunLoop());
    if (!selectedKey_) return std::nullopt;
    auto records = services_.preferences.dictionary("retroDesktopRestoration");
    if (!records) return std::nullopt;
    auto it = records->find(*selectedKey_);
    if (it == records->end() || !it->second.asDictionary()) return std::nullopt;
    return *it->second.asDictionary();
}

// Stores or, with nullopt, removes the record of the selected display. The whole dictionary is
// read, edited and written back, so the records of other displays survive.
void DisplayScalingSession::setRetroRestorationRecord(const std::optional<platform::plist::Dictionary>& record) {
    platform::assertMainThread(services_.system.mainRunLoop());
    if (!selectedKey_) return;
    auto records = services_.preferences.dictionary("retroDesktopRestoration").value_or(platform::plist::Dictionary{});
    if (record) {
        records[*selectedKey_] = *record;
    } else {
        records.erase(*selectedKey_);
    }
    services_.preferences.set("retroDesktopRestoration", platform::plist::Value(std::move(records)));
}

// Ends a drag before the selection changes, because endDrag puts back the percentage of the old
// display and would otherwise overwrite the new one.
void DisplayScalingSession::select(const std::string& key) {
    platform::assertMainThread(services_.system.mainRunLoop());
    endDrag();
    selectedKey_ = key;
    message_.clear();
    if (!isDragging()) {
        if (const ScalingDisplay* d = selectedDisplay()) {
            double shown = (run_ && run_->key == key) ? static_cast<double>(run_->plan.width)
                                                      : static_cast<double>(d->mode.width);
            // Shows the worker's size if it drives this display, else the current mode. A width of
            // 1440 on base 1920 gives 75.
            percent_ = shown * 100.0 / static_cast<double>(std::max<std::int64_t>(baseSize(*d).width, 1));
        }
    }
}

// Repeating the same wish leaves retroAttempted_ set, so a failed attempt is not started again on
// each call. A changed wish clears it and allows one new attempt.
void DisplayScalingSession::setRetroWanted(bool wanted) {
    platform::assertMainThread(services_.system.mainRunLoop());
    if (retroActive_ && *retroActive_ == wanted) return;
    retroActive_ = wanted;
    retroAttempted_ = false;
}

// Moves the selected display to or from the retro size, driven by tick and handleInventory.
// Returns true when a change has been started, and handleInventory then leaves pending and saved
// sizes for later.
bool DisplayScalingSession::updateRetroResolution() {
    platform::assertMainThread(services_.system.mainRunLoop());
    CaptureCPUMode mode = services_.cpu.mode();
    if (nativeHiDPIOnly_ || isLowerCPUMode(mode) || !retroActive_)
        return false;
    const ScalingDisplay* d = selectedDisplay();
    if (!d || !canAdjust() || drag_) return false;
    // Copied because d points into inventory_, which a later reading replaces.
    const ScalingDisplay display = *d;
    ScalingPlan base = baseSize(display);
    double baseWidth = static_cast<double>(std::max<std::int64_t>(base.width, 1));
    auto sizes = savedSizes();
    auto savedEntry = sizes.find(display.uuid);
    auto shown = shownSize();
    if (*retroActive_) {
        // The retro size is the offered size nearest 75% of the base, so with base 1920 it aims at
        // a width of 1440.
        auto target = nearestSize(75, display);
        if (!target || retroAttempted_) return false;
        // Written just if there is no record yet. A second attempt must not replace it, or the
        // retro size itself would be remembered as the size to go back to.
        if (!retroRestorationRecord()) {
            ScalingPlan before = shown.value_or(ScalingPlan{display.mode.width, display.mode.height});
            platform::plist::Dictionary saved;
            if (savedEntry != sizes.end()) saved = entryPropertyList(savedEntry->second);
            setRetroRestorationRecord(platform::plist::Dictionary{
                {"width", before.width},
                {"height", before.height},
                {"lowResolution", renderingQuality() == "Low Res"},
                {"hadWorker",
                 run_.has_value() || (savedEntry != sizes.end() && EnhancedSizeEntry::isSet(savedEntry->second.enabled))},
                {"saved", saved},
                {"hadSaved", savedEntry != sizes.end()}});
        }
        // Set before the request, because tick calls this method repeatedly and would otherwise
        // ask for the size again and again.
        retroAttempted_ = true;
        setSavedLowResolution(false);
        std::string wantedQuality = renderingQualityChoice(target->width, target->height, display) == 2 ? "HiDPI" : "Low Res";
        if (shown == target && renderingQuality() == wantedQuality) return false;
        requestSize(*target, true);
        return true;
    }
    auto record = retroRestorationRecord();
    if (!record) return false;
    auto width = record->count("width") ? (*record)["width"].asInteger() : std::nullopt;
    auto height = record->count("height") ? (*record)["height"].asInteger() : std::nullopt;
    if (!width || !height) return false;
    bool lowResolution = record->count("lowResolution") && (*record)["lowResolution"].asBool().value_or(false);
    ScalingPlan previous{*width, *height};
    // Leaving retro takes two passes: one requests the previous size, and a later one finds it
    // reached and gets here. Then the saved entry is put back as it was, or erased if there had
    // been none, and the record is dropped. This check has to stand before the one for
    // retroAttempted_, which the first pass has set.
    if (shown == previous && (renderingQuality() == "Low Res") == lowResolution) {
        bool hadSaved = record->count("hadSaved") && (*record)["hadSaved"].asBool().value_or(false);
        if (hadSaved) {
            const auto* saved = record->count("saved") ? (*record)["saved"].asDictionary() : nullptr;
            auto entry = saved ? enhancedSizeEntry(platform::plist::Value(*saved)) : std::nullopt;
            sizes[display.uuid] = entry.value_or(EnhancedSizeEntry{});
        } else {
            sizes.erase(display.uuid);
        }
        writeSavedSizes(sizes);
        setRetroRestorationRecord(std::nullopt);
        retroAttempted_ = false;
        return false;
    }
    if (retroAttempted_) return false;
    retroAttempted_ = true;
    bool hadWorker = record->count("hadWorker") && (*record)["hadWorker"].asBool().value_or(false);
    // If no worker was active before, stopping the present one is enough to return. pending_ is
    // cleared first so the worker's end does not start another size.
    if (!hadWorker && run_) {
        pending_.reset();
        automatic_ = false;
        retroTransition_ = false;
        stopWorker(stop_reason::retroUndone);
        return true;
    }
    setSavedLowResolution(lowResolution);
    // If the previous size is not on offer, the record stays for a later try. retroAttempted_
    // remains set, so that try waits until the wish changes.
    if (nearestSize(static_cast<double>(previous.width) * 100.0 / baseWidth, display) != previous) {
        appLog("retro resolution restore retained: previous size is not currently available");
        return false;
    }
    requestSize(previous, false);
    return true;
}

// ---- Queries ------------------------------------------------------------------------------

const ScalingDisplay* DisplayScalingSession::selectedDisplay() const {
    // The pointer leads into inventory_ and holds until handleInventory installs a new one.
    // Methods that go on to change the display copy the value first.
    platform::assertMainThread(services_.system.mainRunLoop());
    return inventory_ ? inventory_->display(selectedKey_) : nullptr;
}

// Gives the ends of the slider in percent: widths from 960 to 2880 on base 1920 give 50 and 150.
// With fewer than two distinct ends it returns nothing, and canAdjust is then false.
std::optional<std::pair<double, double>> DisplayScalingSession::percentRange() const {
    platform::assertMainThread(services_.system.mainRunLoop());
    const ScalingDisplay* d = selectedDisplay();
    if (!d) return std::nullopt;
    double base = static_cast<double>(baseSize(*d).width);
    std::vector<ScalingPlan> plans;
    if (nativeHiDPIOnly_ || d->builtIn != 0) {
        plans = hiDPIPlans(*d);
        if (plans.size() < 2) return std::nullopt;
    } else {
        plans = offeredSizes(*d, inventory_->limits);
        if (plans.empty() || plans.front() == plans.back()) return std::nullopt;
    }
    return std::pair{static_cast<double>(plans.front().width) * 100.0 / base,
                     static_cast<double>(plans.back().width) * 100.0 / base};
}

// True from the moment a run is set up for the selected display, before its worker is ready, and
// false as soon as a stop has been asked for.
bool DisplayScalingSession::isScalingActive() const { return run_ && run_->key == selectedKey_ && !run_->stopping; }

// Asks the process itself, since run_ is filled before the launch and stays in place until the
// restore run after the exit has finished.
bool DisplayScalingSession::isWorkerRunning() const { return run_ && run_->process->isRunning(); }

// A drag takes precedence, then the running worker's plan, then the current mode. During a drag
// the percentage is snapped to an offered size, so the result is empty if there is none.
std::optional<ScalingPlan> DisplayScalingSession::shownSize() const {
    platform::assertMainThread(services_.system.mainRunLoop());
    const ScalingDisplay* d = selectedDisplay();
    if (drag_) return d ? nearestSize(percent_, *d) : std::nullopt;
    if (isScalingActive()) return run_->plan;
    if (!d) return std::nullopt;
    return ScalingPlan{d->mode.width, d->mode.height};
}

// updateRetroResolution and toggleRenderingQuality compare these texts, so rewording them here
// alone would break both.
std::string DisplayScalingSession::renderingQuality() const {
    platform::assertMainThread(services_.system.mainRunLoop());
    const ScalingDisplay* d = selectedDisplay();
    if (!d) return "";
    if (isScalingActive() && !drag_) return activeLowResolution_ ? "Low Res" : "HiDPI";
    if (drag_) {
        if (auto size = nearestSize(percent_, *d))
            return wouldBeLowResolution(size->width, size->height, *d) ? "Low Res" : "HiDPI";
    }
    // Without a worker the mode decides: 1920 points drawn with 3840 pixels is HiDPI, and other
    // ratios count as low resolution.
    return d->mode.pixelsWide == 2 * d->mode.width ? "HiDPI" : "Low Res";
}

// Gates the drags, steps and requests. A waiting size, a stop in progress or a closing session
// blocks them, so changes do not overlap.
bool DisplayScalingSession::canAdjust() const {
    platform::assertMainThread(services_.system.mainRunLoop());
    const ScalingDisplay* d = selectedDisplay();
    if (!d || !percentRange() || closing_ || isStopping() || pending_) return false;
    if (!hooks_.mayChange()) return false;
    if (!(nativeHiDPIOnly_ || d->builtIn != 0 || d->mode.refreshRate > 0)) return false;
    // With a worker, it has to drive the selected display and be ready; mirroring is not tested
    // then. Without one, a mirrored display cannot be adjusted.
    if (run_) return run_->key == selectedKey_ && run_->isReady();
    return d->mirrored == 0;
}

// ---- Activation and closing --------------------------------------------------------------

void DisplayScalingSession::activate() {
    platform::assertMainThread(services_.system.mainRunLoop());
    // timer_ doubles as the mark of an active session, so a second call does nothing and no second
    // set of timers is made.
    if (timer_) return;
    std::weak_ptr<DisplayScalingSession> weak = weak_from_this();
    auto& loop = services_.system.mainRunLoop();
    // SIGPIPE is ignored process-wide by the process layer once a worker starts.
    timer_ = loop.scheduleRepeating(
        kSessionTickInterval,
        [weak] {
            if (auto self = weak.lock()) self->tick();
        },
        platform::Seconds(0.05));
    poll_ = loop.scheduleRepeating(
        kSessionPollInterval,
        [weak] {
            if (auto self = weak.lock()) self->refreshInventory(true);
        },
        platform::Seconds(0.4));
    // Leaving the application cancels an open drag without applying it.
    resignObserver_ = services_.system.notificationCenter().addObserver(
        "NSApplicationDidResignActiveNotification", [weak](const platform::Notification&) {
            if (auto self = weak.lock()) self->endDrag();
        });
    // Has to come after timer_ is set, because refreshInventory returns at once without it.
    refreshInventory(false);
}

// Returns true when a worker has to end first, in which case completion is called later. With
// false there was nothing to wait for and completion is not called, so the caller goes on by
// itself.
bool DisplayScalingSession::close(std::function<void()> completion) {
    platform::assertMainThread(services_.system.mainRunLoop());
    endDrag();
    pending_.reset();
    // Set before the worker is stopped, so its end neither retries nor refreshes but leads to the
    // completion.
    closing_ = true;
    if (timer_) timer_->cancel();
    if (poll_) poll_->cancel();
    timer_.reset();
    poll_.reset();
    if (!run_) return false;
    // Stored before stopWorker. If a stop is already under way, that call returns at once, and the
    // completion still runs when the earlier stop finishes.
    quitCompletion_ = std::move(completion);
    stopWorker(stop_reason::teardown);
    return true;
}

void DisplayScalingSession::applySavedSize() {
    platform::assertMainThread(services_.system.mainRunLoop());
    if (!timer_ || !hooks_.mayChange()) return;
    // The flag stays set until the saved setup has really been considered. A missing display or a
    // worker still in setup returns with it set, so a later call or inventory takes it up again.
    if (setupRecallPending_ && inventory_) {
        const ScalingDisplay* d = selectedDisplay();
        if (!d) {
            refreshInventory(false);
            return;
        }
        ScalingDisplay display = *d;
        reconcileSavedGeometry(display);
        forgetAttemptIfSavedModeChanged(display);
        if (run_) {
            if (!run_->isReady() || !run_->kept || run_->stopping) return;
            setupRecallPending_ = false;
            auto sizes = savedSizes();
            auto it = sizes.find(display.uuid);
            if (it != sizes.end() && EnhancedSizeEntry::isSet(it->second.enabled)) {
                auto target = savedTargetSize(display);
                if (!target) return;
                // A worker already showing the saved size and quality is left running. A different
                // target is requested from it, and a saved entry that is switched off stops it.
                if (run_->plan == *target &&
                    activeLowResolution_ == wouldBeLowResolution(target->width, target->height, display)) {
                    refreshInventory(false);
                } else {
                    requestSize(*target);
                }
            } else {
                stopWorker(stop_reason::savedSetupUnscaled);
            }
            return;
        }
        setupRecallPending_ = false;
    }
    refreshInventory(false);
}

// ---- Drag, quality, restore ------------------------------------------------------------------

void DisplayScalingSession::beginDrag(std::optional<bool> transition, const std::vector<ArrangementScreen>& arrangement) {
    platform::assertMainThread(services_.system.mainRunLoop());
    const ScalingDisplay* d = selectedDisplay();
    // When the display cannot be adjusted, drag_ is not set, and requestSize reads that as a
    // refusal.
    if (!canAdjust() || !d) return;
    retroTransition_ = transition;
    // Dropped before new ones are computed, because offeredSizes adds these sizes to its list and
    // would go on offering those of an earlier arrangement.
    alignmentPlans_.clear();
    auto at = std::find_if(arrangement.begin(), arrangement.end(),
                           [&](const ArrangementScreen& screen) { return screen.key == d->uuid; });
    // Alignment sizes need the display's place in the arrangement. requestSize passes an empty
    // one, so a direct request gets none.
    if (at != arrangement.end() && inventory_) {
        const bool nativeSizes = d->builtIn != 0 || nativeHiDPIOnly_;
        const ChipLimits limits = chip(inventory_->limits);
        const ScalingPlan base = baseSize(*d);
        std::vector<ScalingPlan> candidates;
        if (nativeSizes) {
            candidates = hiDPIPlans(*d);
        } else {
            for (const ScalingPlan& step : scalePercentSteps(base.width, base.height, limits))
                if (step.width > 524 && step.height > 524) candidates.push_back(step);
        }
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const ScalingPlan& a, const ScalingPlan& b) { return a.width < b.width; });
        std::vector<platform::Rect> rects;
        for (const ArrangementScreen& screen : arrangement) rects.push_back(screen.rect);
        alignmentPlans_ = vistrel::alignmentPlans(rects, static_cast<std::size_t>(at - arrangement.begin()), base,
                                                 candidates, nativeSizes, limits);
    }
    // Keeps the starting width for the preview's scale and the starting percentage for endDrag to
    // return to.
    drag_ = Drag{d->uuid, (run_ && run_->key == d->uuid) ? run_->plan.width : d->mode.width, percent_};
    if (hooks_.onPreview) hooks_.onPreview(drag_->key, 1);
    post();
}

// Changes the percentage and the preview; the display itself stays as it is until applySize.
void DisplayScalingSession::dragTo(const ScalingPlan& size) {
    platform::assertMainThread(services_.system.mainRunLoop());
    const ScalingDisplay* d = selectedDisplay();
    if (!drag_ || !d) return;
    percent_ = static_cast<double>(size.width) * 100.0 / static_cast<double>(std::max<std::int64_t>(baseSize(*d).width, 1));
    // The preview factor is the starting width over the new one: going from 1920 to 1440 gives
    // 1.33, so content is previewed larger.
    if (hooks_.onPreview)
        hooks_.onPreview(drag_->key, static_cast<double>(drag_->startWidth) / static_cast<double>(std::max<std::int64_t>(size.width, 1)));
    post();
}

// Cancels the drag and returns to the starting percentage. applySize resets drag_ itself, and so
// keeps the new percentage.
void DisplayScalingSession::endDrag() {
    platform::assertMainThread(services_.system.mainRunLoop());
    if (!drag_) return;
    percent_ = drag_->startPercent;
    drag_.reset();
    if (hooks_.onPreview) hooks_.onPreview(std::nullopt, 1);
    post();
}

// Applies the offered size nearest the drag's percentage. If there is none, the drag is cancelled
// and the old percentage returns.
void DisplayScalingSession::applyDraggedSize() {
    platform::assertMainThread(services_.system.mainRunLoop());
    const ScalingDisplay* d = selectedDisplay();
    if (auto size = d ? nearestSize(percent_, *d) : std::nullopt) {
        applySize(*size);
    } else {
        endDrag();
    }
}

// Changes the size without a pointer by opening a drag, moving it and applying it in one go, so
// direct requests meet the same checks as a real drag. The plan's width chooses the offered size;
// its height is not used.
void DisplayScalingSession::requestSize(const ScalingPlan& plan, std::optional<bool> transition) {
    platform::assertMainThread(services_.system.mainRunLoop());
    beginDrag(transition, {});
    const ScalingDisplay* d = drag_ ? selectedDisplay() : nullptr;
    if (!d) return;
    // The offered size of the plan's width: without the alignment sizes the
    // drag dropped, no two offered sizes share a width.
    const double baseWidth = static_cast<double>(std::max<std::int64_t>(baseSize(*d).width, 1));
    auto size = nearestSize(static_cast<double>(plan.width) * 100.0 / baseWidth, *d);
    if (!size) {
        endDrag();
        return;
    }
    dragTo(*size);
    applySize(*size);
}

// Needs an open drag and a display that may be changed now; otherwise the drag is cancelled. The
// drag is consumed here.
void DisplayScalingSession::applySize(const ScalingPlan& size) {
    const ScalingDisplay* d = selectedDisplay();
    if (!hooks_.mayChange() || !drag_ || !d) {
        endDrag();
        return;
    }
    ScalingDisplay display = *d;
    bool lowRes = wouldBeLowResolution(size.width, size.height, display);
    std::string key = drag_->key;
    drag_.reset();
    // An explicit choice ends the automatic mode and marks the display as attempted, so
    // handleInventory does not put the saved size back over it.
    automatic_ = false;
    automaticAttempted_.insert(key);
    // The same size in the same quality, already kept by the worker, just needs the preview
    // removed. A changed quality goes on, which is how toggleRenderingQuality works at an
    // unchanged size.
    if (run_ && run_->key == key && run_->plan == size && run_->kept && activeLowResolution_ == lowRes) {
        if (hooks_.onPreview) hooks_.onPreview(std::nullopt, 1);
        post();
        return;
    }
    reconnectAttempts_ = 0;
    // Marks a change in progress, which allows workerFinished one retry. handleReady clears it
    // once the new size stands.
    changingPlan_ = true;
    message_ = "Applying resolution…";
    appLog("resolution release target=" + std::to_string(size.width) + "x" + std::to_string(size.height));
    // A ready worker takes the new size by command when its kind, native or not, stays the same. A
    // change of kind needs a new worker and goes through pending_.
    if (run_ && run_->key == key && run_->isReady() && run_->native == isNativeMode(size.width, size.height, display)) {
        run_->plan = size;
        run_->state = WorkerRun::State::settingUp;
        run_->kept = false;
        // Restarts the setup limit that tick measures; with the old time a worker that has run for
        // long would be stopped at once.
        run_->started = now();
        topology(true);
        std::weak_ptr<DisplayScalingSession> weak = weak_from_this();
        brannock::protocol::Resize command{size.width, size.height, lowRes};
        hooks_.beforeChange([weak, command] {
            if (auto self = weak.lock()) self->sendCommand(command);
        });
    } else {
        // Stored before the stop, so that after the old worker's end the next inventory finds the
        // size and starts a worker for it.
        pending_ = std::pair{key, size};
        if (run_) {
            stopWorker(stop_reason::newSize);
        } else {
            refreshInventory(false);
        }
    }
    post();
}

// Returns false when the display is not stepped by this list, so the caller can treat the input
// otherwise. Returns true for a display that is, even if no change was possible.
bool DisplayScalingSession::step(int by) {
    platform::assertMainThread(services_.system.mainRunLoop());
    const ScalingDisplay* d = selectedDisplay();
    if (!d || !(nativeHiDPIOnly_ || d->builtIn != 0)) return false;
    if (!canAdjust()) return true;
    auto plans = hiDPIPlans(*d);
    auto current = nearestSize(percent_, *d);
    auto at = current ? std::find(plans.begin(), plans.end(), *current) : plans.end();
    if (at == plans.end()) return true;
    // Clamps at the ends of the list: with five sizes, index 4 and by 2 stay at 4, and then no
    // request is made.
    auto index = std::clamp<std::ptrdiff_t>((at - plans.begin()) + by, 0, static_cast<std::ptrdiff_t>(plans.size()) - 1);
    ScalingPlan target = plans[static_cast<std::size_t>(index)];
    if (target != *current) requestSize(target);
    return true;
}

// Turns the alignment sizes of the current drag into slider positions, using the range that
// percentRange gives the slider. Without a display or a range the list is empty.
std::vector<double> DisplayScalingSession::alignmentSliderTargets() const {
    platform::assertMainThread(services_.system.mainRunLoop());
    const ScalingDisplay* d = selectedDisplay();
    auto range = percentRange();
    if (!d || !range) return {};
    auto [low, high] = *range;
    double baseWidth = static_cast<double>(std::max<std::int64_t>(baseSize(*d).width, 1));
    std::vector<double> targets;
    for (const ScalingPlan& plan : alignmentPlans_)
        targets.push_back(percentToSliderValue(static_cast<double>(plan.width) * 100.0 / baseWidth, low, high));
    return targets;
}

void DisplayScalingSession::toggleRenderingQuality() {
    platform::assertMainThread(services_.system.mainRunLoop());
    const ScalingDisplay* d = selectedDisplay();
    if (nativeHiDPIOnly_ || !d) return;
    auto shown = shownSize();
    // Offers the switch just where the shown size could be HiDPI, since elsewhere there is one
    // quality to choose from.
    if (!shown || !canAdjust() || renderingQualityChoice(shown->width, shown->height, *d) != 2) return;
    ScalingDisplay display = *d;
    if (!savedSizes().count(display.uuid)) saveSize(display, false, std::nullopt);
    // Stores the opposite of what is shown before asking for the same size again. applySize reads
    // the quality from the saved entry, so the order matters.
    setSavedLowResolution(renderingQuality() == "HiDPI");
    requestSize(*shown);
}

// With toBase the display goes to its base size in the best quality, provided it can be adjusted.
// Otherwise scaling is switched off in the saved entry and the worker is stopped.
void DisplayScalingSession::restoreResolution(bool toBase) {
    platform::assertMainThread(services_.system.mainRunLoop());
    retroTransition_.reset();
    const ScalingDisplay* d = selectedDisplay();
    if (toBase && canAdjust() && d) {
        ScalingDisplay display = *d;
        if (!savedSizes().count(display.uuid)) saveSize(display, false, std::nullopt);
        setSavedLowResolution(false);
        requestSize(baseSize(display));
        return;
    }
    endDrag();
    pending_.reset();
    automatic_ = false;
    if (d) {
        ScalingDisplay display = *d;
        // Saving the entry as switched off and marking the display as attempted keep the next
        // inventory from scaling it again.
        saveSize(display, false, std::nullopt);
        automaticAttempted_.insert(display.uuid);
    }
    stopWorker(stop_reason::restore);
}

// ---- Worker -------------------------------------------------------------------------------------

void DisplayScalingSession::tick() {
    platform::assertMainThread(services_.system.mainRunLoop());
    const platform::Uptime current = uptime();
    // A gap of more than two seconds between ticks means the main loop was held up, so it is
    // logged while a worker runs. The first tick has nothing to compare with.
    if (run_ && lastTick_ && current - *lastTick_ > platform::Seconds(2)) {
        char gap[32];
        std::snprintf(gap, sizeof gap, "%.1f", (current - *lastTick_).count());
        appLog("resolution timer late display=" + run_->key + " gap=" + gap + "s");
    }
    lastTick_ = current;
    updateRetroResolution();
    if (run_ && !run_->stopping && !run_->isReady() && now() - run_->started > kWorkerSetupLimit) {
        // Tells workerFinished that this stop came from the limit. It then still allows the retry,
        // which an ordinary stop rules out.
        run_->setupTimedOut = true;
        message_ = "Setup took too long; restoring display.";
        stopWorker(stop_reason::setupTimeout);
    }
}

// Uses the stored name if there is one, else the reported name without the suffix. The display is
// added even if the inventory lacks it, and names are then compared so that equal ones can be told
// apart.
std::string DisplayScalingSession::monitorName(const ScalingDisplay& display) const {
    auto stored = services_.physicalNames ? services_.physicalNames() : std::map<std::string, std::string>{};
    std::map<std::string, std::string> names;
    auto nameOf = [&](const ScalingDisplay& d) {
        auto it = stored.find(d.uuid);
        return it != stored.end() ? it->second : withoutVistrelSuffix(d.name);
    };
    if (inventory_) {
        for (const ScalingDisplay& d : inventory_->displays) names[d.uuid] = nameOf(d);
    }
    names[display.uuid] = nameOf(display);
    return disambiguateDisplayNames(display.uuid, names);
}

// Starts a worker for a display that has none. The request file and run_ are prepared now, while
// the launch itself waits in the beforeChange hook.
void DisplayScalingSession::startWorker(const ScalingDisplay& display, std::int64_t width, std::int64_t height) {
    platform::assertMainThread(services_.system.mainRunLoop());
    if (run_ || closing_) return;
    // The stored inventory describes the modes before this change, so it must not answer a later
    // poll.
    services_.cache.forget();
    if (!hooks_.mayChange()) {
        // If changes are not allowed now, the size is parked again, and a later inventory reading
        // makes the next attempt.
        pending_ = std::pair{display.uuid, ScalingPlan{width, height}};
        post();
        return;
    }
    ScalingPlan base = baseSize(display);
    double baseWidth = static_cast<double>(std::max<std::int64_t>(base.width, 1));
    // The display may have changed since the size was chosen, so it has to be on offer exactly.
    // The lookup goes by width, and the comparison covers the height as well.
    if (nearestSize(static_cast<double>(width) * 100.0 / baseWidth, display) != ScalingPlan{width, height}) {
        message_ = "This resolution is not available for the selected display.";
        post();
        return;
    }
    // Saved while the display is still in its old mode, so saveSize can record that mode as the
    // one to return to.
    if (!savedSizes().count(display.uuid)) saveSize(display, false, std::nullopt);

    // The session folder and its request live in the per-user private temporary folder.
    std::string folder = services_.system.paths().temporary + "Vistrel-Resolution-" + platform::Uuid::generate().toString();
    if (auto made = platform::files::createPrivateFolder(folder); !made) {
        launchFailed(made.error());
        return;
    }
    std::string request = folder + "/session.json";
    brannock::protocol::SessionRequest contents;
    contents.displayID = display.id;
    contents.uuid = display.uuid;
    contents.monitorName = monitorName(display);
    contents.width = requestSide(width);
    contents.height = requestSide(height);
    contents.restoreMode = Json{{"width", static_cast<double>(display.mode.width)},
                                {"height", static_cast<double>(display.mode.height)},
                                {"pixelsWide", static_cast<double>(display.mode.pixelsWide)},
                                {"pixelsHigh", static_cast<double>(display.mode.pixelsHigh)},
                                {"refreshRate", display.mode.refreshRate}};
    contents.x = display.x;
    contents.y = display.y;
    contents.native = isNativeMode(width, height, display);
    contents.nativeHiDPIOnly = nativeHiDPIOnly_;
    contents.refreshRateCap = refreshRateCap_.value_or(0);
    contents.lowResolution = wouldBeLowResolution(width, height, display);
    auto sizes = savedSizes();
    // Passes on the frame noted when an earlier connection was lost. All four values have to be
    // present, as a partial frame could not place the display.
    if (auto it = sizes.find(display.uuid);
        it != sizes.end() && EnhancedSizeEntry::isSet(it->second.connectionInterrupted)) {
        auto rx = it->second.resumeX, ry = it->second.resumeY;
        auto rw = it->second.resumeWidth, rh = it->second.resumeHeight;
        if (rx && ry && rw && rh) contents.resumeFrame = platform::Rect(*rx, *ry, *rw, *rh);
    }
    if (auto written = platform::files::atomicWrite(request, platform::json::compact(brannock::protocol::encodeSessionRequest(contents)), 0600); !written) {
        launchFailed(written.error());
        return;
    }

    platform::LaunchOptions options;
    options.executable = services_.worker;
    options.arguments = {request};
    options.pipeStandardInput = true;
    options.captureStandardOutput = true;
    options.captureStandardError = true;
    options.outputEndsAtExit = true;     // a grandchild holding the pipes never holds the session
    options.queueStandardInput = false;  // a worker that stopped reading counts as gone
    auto process = platform::LaunchedProcess::create(services_.system, options);

    // Filled before the launch, because the callbacks and the hook below recognise their worker by
    // looking at run_.
    run_ = WorkerRun{};
    run_->process = process;
    run_->key = display.uuid;
    run_->plan = ScalingPlan{width, height};
    run_->native = contents.native;
    run_->started = now();
    run_->requestFile = request;
    percent_ = static_cast<double>(width) * 100.0 / baseWidth;
    message_ = "Applying resolution…";

    std::weak_ptr<DisplayScalingSession> weak = weak_from_this();
    // The plain pointer serves for comparing identities. Holding the shared pointer in the
    // process's own callbacks would make it keep itself alive.
    const platform::LaunchedProcess* identity = process.get();
    process->onLine = [weak, identity](const std::string& line) {
        // The newline is added back because handleWorkerOutput splits its buffer at newlines and
        // would otherwise wait for one.
        if (auto self = weak.lock()) self->handleWorkerOutput(line + "\n", identity);
    };
    process->onErrorLine = [errors = std::make_shared<LogLines>()](const std::string& line) {
        logWorkerErrors(*errors, line + "\n");
    };
    // Passed apart from the session, since the end of the worker is handled even without it. The
    // services therefore have to outlive the process.
    ScalingServices* services = &services_;
    process->onTermination = [weak, identity, services, display, folder, request](const platform::Termination& end) {
        // Runs also when the session is gone: the restore run and the folder handling still happen.
        workerEnded(*services, weak, identity, end, display, folder, request);
    };

    topology(true);
    hooks_.beforeChange([weak, process] {
        auto self = weak.lock();
        // The run may have been dropped or replaced while the hook waited, and then this process
        // must not be launched.
        if (!self || !self->runOf(process)) return;
        // The CPU mode is read again at launch, because the request was written for the earlier
        // setting of nativeHiDPIOnly_.
        bool veryLow = self->services_.cpu.mode() == CaptureCPUMode::veryLowCPU;
        if (self->nativeHiDPIOnly_ != veryLow) {
            self->launchFailed(platform::Error("CPU mode changed before resolution setup.", 1, "VistrelCPUResolution"));
            return;
        }
        if (auto launched = process->launch(); !launched) {
            self->launchFailed(launched.error());
            return;
        }
        // Registered after a successful launch, so a process that did not start is not kept alive.
        self->services_.keepAlive.registerWorker(process);
        self->post();
    });
}

// Clears the callbacks before the run is dropped, so that this process cannot report an end and
// set off a restore run. The topology change announced by startWorker is closed here.
void DisplayScalingSession::launchFailed(const platform::Error& error) {
    platform::assertMainThread(services_.system.mainRunLoop());
    if (run_) {
        run_->process->onLine = nullptr;
        run_->process->onTermination = nullptr;
    }
    run_.reset();
    message_ = "Could not change resolution: " + error.message;
    topology(false);
    // The transition is kept while another size waits, since it belongs to that change too.
    if (!pending_) retroTransition_.reset();
    post();
}

void DisplayScalingSession::sendCommand(const brannock::protocol::SessionCommand& command) {
    platform::assertMainThread(services_.system.mainRunLoop());
    // A command for a missing, ended or no longer reading worker is dropped without an error; the
    // worker's end is handled by its own callback.
    if (!run_ || !run_->process->isRunning() || !run_->input) return;
    // Never blocks: a pipe the worker has not emptied fails the write as a closed one does.
    if (!run_->process->write(brannock::protocol::commandLine(command))) {
        // Remembers the failed pipe, so later commands are not tried and the message is logged
        // once per run.
        run_->input = false;
        appLog("resolution helper command pipe closed");
    }
}

// Asks the worker to end and returns at once; run_ stays until workerFinished. A second stop does
// nothing, so the first reason is the one logged.
void DisplayScalingSession::stopWorker(const std::string& reason) {
    platform::assertMainThread(services_.system.mainRunLoop());
    if (!run_ || run_->stopping) return;
    run_->stopping = true;
    topology(true);
    post();
    appLog("resolution stop display=" + run_->key + " reason=" + reason);
    // Held as a shared pointer, so the deadlines below still have a valid process after run_ has
    // been reset.
    auto process = run_->process;
    // Unregistered with a grace period first, because the hook may take a while. Once Stop has
    // been sent, it is unregistered again with none.
    services_.keepAlive.unregisterWorker(process.get(), kKeepAliveStopGrace.count());
    std::weak_ptr<DisplayScalingSession> weak = weak_from_this();
    ScalingKeepAlive* keepAlive = &services_.keepAlive;
    auto global = services_.system.globalQueue();
    hooks_.beforeChange([weak, process, keepAlive, global] {
        if (auto self = weak.lock()) self->sendCommand(brannock::protocol::Stop{});
        keepAlive->unregisterWorker(process.get(), 0);
        // The deadlines touch only the process, which signals only its own child.
        global->asyncAfter(kStopTerminateAfter, [process] {
            if (process->isRunning()) process->terminate();
        });
        global->asyncAfter(kStopKillAfter, [process] {
            if (process->isRunning()) process->kill();
        });
    });
}

void DisplayScalingSession::requestWidth(std::int64_t width) {
    platform::assertMainThread(services_.system.mainRunLoop());
    const ScalingDisplay* d = selectedDisplay();
    if (!d) return;
    ScalingPlan base = baseSize(*d);
    // Derives the height from the base's aspect ratio: 1440 on base 1920x1080 gives 810. Without a
    // usable base width the base height is taken.
    std::int64_t height = base.width > 0 ? roundHalfAway(static_cast<double>(width) * static_cast<double>(base.height) /
                                                         static_cast<double>(base.width))
                                         : base.height;
    requestSize(ScalingPlan{width, height});
}

void DisplayScalingSession::handleWorkerOutput(const std::string& chunk, const platform::LaunchedProcess* producer) {
    platform::assertMainThread(services_.system.mainRunLoop());
    // Output that still arrives from a replaced worker is dropped, so it cannot act on the new
    // one's run.
    if (!run_ || run_->process.get() != producer) return;
    run_->bytes += chunk;
    bool handled = false;
    for (auto at = run_->bytes.find('\n'); at != std::string::npos; at = run_->bytes.find('\n')) {
        std::string line = run_->bytes.substr(0, at);
        // The line is taken out before it is handled, because the event may end the run and with
        // it this buffer. A partial line stays for the next chunk.
        run_->bytes.erase(0, at + 1);
        auto event = ScalingSessionEvent::decode(line);
        // Lines that are not events are skipped, and they do not count as handled.
        if (!event) continue;
        handleEvent(*event);
        handled = true;
        if (!run_ || run_->process.get() != producer) return;  // the event ended this worker's run
    }
    // A chunk without a whole event line changed nothing a view shows.
    if (handled) post();
}

void DisplayScalingSession::handleEvent(const ScalingSessionEvent& e) {
    // The raw object is logged for each decoded event, also for those of a type that changes
    // nothing below.
    appLog("resolution " + scalingReplyLogText(e.object));
    namespace protocol = brannock::protocol;
    if (!run_) return;  // events come only from the running worker
    WorkerRun& run = *run_;
    std::visit(
        Overloaded{
            [&](const protocol::Starting& starting) {
                progressOperation_ = "Preparing resolution";
                const Json& mode = starting.restoreMode;
                if (!isNumberMap(mode)) return;
                auto sizes = savedSizes();
                EnhancedSizeEntry& entry = sizes[run.key];
                using Member = std::optional<double> EnhancedSizeEntry::*;
                static const std::pair<const char*, Member> keys[] = {
                    {"width", &EnhancedSizeEntry::restoreWidth},
                    {"height", &EnhancedSizeEntry::restoreHeight},
                    {"pixelsWide", &EnhancedSizeEntry::restorePixelsWide},
                    {"pixelsHigh", &EnhancedSizeEntry::restorePixelsHigh},
                    {"refreshRate", &EnhancedSizeEntry::restoreRefreshRate}};
                // Members missing from the message leave the stored values as they are, unlike the
                // frame of a lost connection further down.
                for (const auto& [from, to] : keys)
                    if (mode.contains(from)) entry.*to = mode[from].get<double>();
                writeSavedSizes(sizes);
            },
            [&](const protocol::BootstrapDetached&) { progressOperation_ = "Applying resolution"; },
            [&](const protocol::MirrorResult&) { progressOperation_ = "Verifying resolution"; },
            [&](const protocol::ConnectionLost& lost) {
                progressOperation_ = "Reconnecting display";
                run.connectionInterrupted = true;
                const Json& frame = lost.frame;
                if (isNumberMap(frame)) {
                    auto sizes = savedSizes();
                    EnhancedSizeEntry& entry = sizes[run.key];
                    entry.connectionInterrupted = 1;
                    using Member = std::optional<double> EnhancedSizeEntry::*;
                    static const std::pair<const char*, Member> keys[] = {{"x", &EnhancedSizeEntry::resumeX},
                                                                          {"y", &EnhancedSizeEntry::resumeY},
                                                                          {"width", &EnhancedSizeEntry::resumeWidth},
                                                                          {"height", &EnhancedSizeEntry::resumeHeight}};
                    // Here a missing member clears the stored one, so the frame cannot mix old and
                    // new values. startWorker resumes a frame just when all four are set.
                    for (const auto& [from, to] : keys) {
                        if (frame.contains(from)) {
                            entry.*to = frame[from].get<double>();
                        } else {
                            entry.*to = std::nullopt;
                        }
                    }
                    writeSavedSizes(sizes);
                }
                if (hooks_.onConnectionRecovery) hooks_.onConnectionRecovery(true);
            },
            [&](const protocol::ConnectionRestored&) {
                // Evidence gathered before the reconnection no longer describes the present state,
                // so a later conflict must not be judged by it.
                run.mirrorConflictEvidence.reset();
                progressOperation_ = "Checking restored display";
                run.connectionInterrupted = false;
                {
                    auto sizes = savedSizes();
                    // Looks the entry up without creating one, since a display with nothing saved
                    // has no interruption to clear.
                    if (auto it = sizes.find(run.key); it != sizes.end()) it->second.connectionInterrupted = 0;
                    writeSavedSizes(sizes);
                }
                if (hooks_.onConnectionRecovery) hooks_.onConnectionRecovery(false);
            },
            [&](const protocol::Ready& ready) {
                run.mirrorConflictEvidence.reset();
                progressOperation_ = "Restoring window positions";
                handleReady(ready);
            },
            [&](const protocol::Kept&) {
                progressOperation_ = "Restoring window positions";
                // The size is saved as enabled here and not when it is requested, so a size the
                // worker did not keep is not brought back later.
                run.kept = true;
                automatic_ = false;
                if (const ScalingDisplay* d = inventory_ ? inventory_->display(run.key) : nullptr) {
                    ScalingDisplay display = *d;
                    saveSize(display, true, run.plan);
                    // Read again after saveSize has written, as an older copy would undo that
                    // save.
                    auto sizes = savedSizes();
                    if (auto it = sizes.find(display.uuid); it != sizes.end()) it->second.connectionInterrupted = 0;
                    writeSavedSizes(sizes);
                }
            },
            [&](const protocol::ExternalMirrorEvidence&) { run.mirrorConflictEvidence = e.object; },
            [&](const protocol::Error& error) { message_ = protocol::endText(error).value_or("Display restored."); },
            [&](const protocol::Stopped& stopped) {
                message_ = protocol::endText(stopped).value_or("Display restored.");
                // The comparison needs the exact text, so the worker's message and this one have
                // to change together. A stop the session asked for is not reported as a conflict.
                if (message_ == "Mirror changed externally; scaling stopped." && !run.stopping && services_.conflicts)
                    services_.conflicts->noteMirroringMismatch(run.key, run.mirrorConflictEvidence);
            },
            [&](const protocol::OtherEvent&) {},
        },
        e.value);
}

void DisplayScalingSession::handleReady(const brannock::protocol::Ready& ready) {
    const Json& actual = ready.actual;
    if (actual.is_object()) {
        auto width = platform::json::getInt64(actual, "width"), height = platform::json::getInt64(actual, "height");
        if (width && height) {
            // Takes over the size the worker reports, which may differ from the requested one. A
            // message without width and height leaves the plan unchanged.
            run_->plan = ScalingPlan{*width, *height};
            // As many pixels as points across means low resolution: 1920 and 1920, against 3840
            // for HiDPI.
            activeLowResolution_ = platform::json::getInt64(actual, "pixelsWide") == *width;
            if (const ScalingDisplay* d = selectedDisplay()) {
                // After a rollback on an external display the saved quality follows what is really
                // shown, or the next change would ask for the quality that was just given up.
                if (d->builtIn == 0 && ready.rolledBack == true) setSavedLowResolution(activeLowResolution_);
                d = selectedDisplay();
                if (d)
                    percent_ = static_cast<double>(*width) * 100.0 /
                              static_cast<double>(std::max<std::int64_t>(baseSize(*d).width, 1));
            }
        }
    }
    std::string text = ready.message.value_or("");

    // Tells the worker to keep the size. Its Kept answer then saves it, and until then run_->kept
    // is false.
    sendCommand(brannock::protocol::Keep{});
    std::weak_ptr<DisplayScalingSession> weak = weak_from_this();
    auto process = run_->process;
    hooks_.afterChange([weak, process, text] {
        auto self = weak.lock();
        WorkerRun* run = self ? self->runOf(process) : nullptr;
        // A stop or a new worker may have come while the hook waited, and the old result must not
        // mark that run as ready.
        if (!run || run->stopping) return;
        run->state = WorkerRun::State::ready;
        // From here on an unexpected end counts as a failure of a standing size and is not
        // retried.
        self->changingPlan_ = false;
        self->message_ = text;
        self->topology(false);
        if (!self->pending_) self->retroTransition_.reset();
        self->post();
    });
}

// Runs after each worker's end, whatever the reason, and works from copies so that it can finish
// without the session. It restores in the background and then reports to the main thread.
void DisplayScalingSession::workerEnded(ScalingServices& services, std::weak_ptr<DisplayScalingSession> weak,
                                        const platform::LaunchedProcess* identity, const platform::Termination& end,
                                        ScalingDisplay display, std::string folder, std::string request) {
    // An end that was not a normal exit, such as a signal, becomes -1, so workerFinished cannot
    // take it for success.
    int exitCode = end.exitedNormally() ? end.exitCode : -1;
    std::string worker = services.worker;
    double exitedAt = services.system.clock().now();
    // The restore run blocks a thread of the global queue, never the main thread.
    services.system.globalQueue()->async([weak, identity, exitCode, display, folder, request, worker, exitedAt] {
        // Adds the time of the exit to the request file before the restore run reads the same
        // file. If the file cannot be read or parsed, the restore run is still tried.
        if (auto record = platform::files::readOwnedRegularFile(request, 16 * 1024 * 1024)) {
            if (auto parsed = platform::json::parse(record.value()); parsed && parsed->is_object()) {
                (*parsed)["workerExitedAt"] = exitedAt;
                (void)platform::files::atomicWrite(request, platform::json::compact(*parsed), 0600);
            }
        }
        platform::LaunchOptions options;
        options.executable = worker;
        options.arguments = {"--restore", request};
        options.pipeStandardInput = false;
        options.captureStandardError = true;
        options.outputEndsAtExit = true;
        options.timeLimit = kRestoreRunLimit * platform::kBuildSlowdown;  // the worker is of this build
        options.killGrace = platform::Seconds::zero();
        auto run = platform::runProcess(options);
        bool restored = false;
        if (run) {
            LogLines errors;
            logWorkerErrors(errors, run->standardError);
            // A last line without a newline would stay in the buffer, so it is drained and logged
            // with one added.
            if (auto rest = errors.drain(); rest && !rest->empty()) logWorkerErrors(errors, *rest + "\n");
            int status = run->termination.exitedNormally() ? run->termination.exitCode : -1;
            std::string text = run->standardOutput;
            auto first = text.find_first_not_of(" \t\r\n"), last = text.find_last_not_of(" \t\r\n");
            // Output of nothing but white space becomes an empty text, which avoids calculating
            // with positions that were not found.
            text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
            auto parsed = platform::json::parse(text);
            appLog("resolution restore status=" + std::to_string(status) + " " +
                   (parsed ? scalingReplyLogText(*parsed) : text));
            // Restored means an exit status of 0 within the time limit. A restore run that could
            // not be launched leaves this false.
            restored = status == 0 && !run->termination.timedOut;
        } else {
            appLog("resolution restore could not launch: " + run.error().message);
        }
        scheduleMainRunLoopTimer(
            [weak, identity, exitCode, display, folder, request, restored] {
                if (auto self = weak.lock()) self->workerFinished(identity, exitCode, display, restored);
                // The folder goes when the display was restored, with or without a session.
                // Otherwise it stays, because its request file holds what a later recovery would
                // need.
                if (restored) {
                    (void)platform::files::removeAll(folder);
                } else {
                    appLog("resolution unverified recovery journal retained: " + request);
                }
            },
            platform::Seconds::zero());
    });
}

void DisplayScalingSession::workerFinished(const platform::LaunchedProcess* ended, int exitCode,
                                           const ScalingDisplay& display, bool restored) {
    platform::assertMainThread(services_.system.mainRunLoop());
    // Done before the identity check, so the registration is released even when the session has
    // moved on to another worker.
    services_.keepAlive.unregisterWorker(ended, 0);
    if (!run_ || run_->process.get() != ended) return;
    services_.cache.forget();
    WorkerRun run = std::move(*run_);
    // Emptied before anything else happens, because refreshInventory and startWorker refuse to
    // work while a run exists. The rest of the method uses the moved copy.
    run_.reset();
    run.process->onLine = nullptr;
    bool unkept = automatic_ && !run.kept;
    bool retry = false;
    // One retry is allowed when a change was under way, the old desktop is back and the worker
    // ended by itself or ran into the setup limit. An automatic size that was not kept is not
    // retried.
    if (!closing_ && (!run.stopping || run.setupTimedOut) && !unkept && changingPlan_ && restored &&
        reconnectAttempts_ < 1) {
        reconnectAttempts_ += 1;
        // finishChange refreshes after 1.1 seconds, just past this one-second mark, so its reading
        // is not turned away by the check in refreshInventory.
        retryAfter_ = now() + platform::Seconds(1);
        retry = true;
    }
    bool wasStopping = run.stopping;
    bool interrupted = run.connectionInterrupted;
    automatic_ = false;
    if (!retry) {
        // A requested stop and an exit code of 0 count as orderly. If the old resolution was not
        // verified, the waiting size is dropped, so no new change is stacked on an uncertain
        // state.
        if (wasStopping || exitCode == 0) {
            if (restored) {
                message_.clear();
            } else {
                pending_.reset();
                message_ = "The previous resolution could not be verified. Check the display before continuing.";
                automaticAttempted_.insert(display.uuid);
            }
        } else {
            pending_.reset();
            message_ = restored ? "Scaling stopped unexpectedly. Your display has been restored."
                               : "Scaling stopped unexpectedly. The previous resolution could not be verified.";
            // Keeps the saved size from being applied again right away to a display on which the
            // worker has just failed.
            automaticAttempted_.insert(display.uuid);
        }
    } else {
        // The same size is parked, and the next inventory starts a new worker for it.
        pending_ = std::pair{display.uuid, run.plan};
        automatic_ = unkept;
        message_.clear();
        appLog("resolution retry after cold sink detach: " + std::to_string(run.plan.width) + "x" +
               std::to_string(run.plan.height) + ", previous desktop verified restored");
    }
    // A worker that ended while the connection was lost overrides the outcome above: retry,
    // message and waiting size are all dropped. The saved interruption mark stays, so the next
    // worker can resume the frame.
    if (interrupted) {
        automaticAttempted_.insert(display.uuid);
        pending_.reset();
        message_.clear();
        if (hooks_.onConnectionRecovery) hooks_.onConnectionRecovery(false);
        post();
        if (closing_) {
            // Moved out and cleared before the call, so it runs once even if it leads back into
            // the session.
            auto completion = std::move(quitCompletion_);
            quitCompletion_ = nullptr;
            if (completion) completion();
        } else {
            later(kInventoryRefreshAfterChange, [](DisplayScalingSession& self) { self.refreshInventory(false); });
        }
        return;
    }
    if (!message_.empty()) appLog("resolution diagnostic: " + message_);
    std::weak_ptr<DisplayScalingSession> weak = weak_from_this();
    hooks_.afterChange([weak] {
        if (auto self = weak.lock()) self->finishChange();
    });
}

void DisplayScalingSession::finishChange() {
    // Closes a change after the afterChange hook. When closing, it calls the completion and
    // schedules no further refresh.
    platform::assertMainThread(services_.system.mainRunLoop());
    topology(false);
    if (!pending_) retroTransition_.reset();
    post();
    if (closing_) {
        auto completion = std::move(quitCompletion_);
        quitCompletion_ = nullptr;
        if (completion) completion();
        return;
    }
    // This reading is also what starts a parked size, so a new size after a stop begins about a
    // second later.
    later(kInventoryRefreshAfterApply, [](DisplayScalingSession& self) { self.refreshInventory(false); });
}

// ---- Inventory ---------------------------------------------------------------------------------

void DisplayScalingSession::refreshInventory(bool useCache) {
    platform::assertMainThread(services_.system.mainRunLoop());
    // No reading is started while a worker runs or a drag is open, and refreshing_ keeps two list
    // runs from overlapping.
    if (!timer_ || refreshing_ || run_ || drag_ || closing_) return;
    // Holds back readings until the retry delay has passed, since a reading could start the parked
    // size too early.
    if (now() < retryAfter_) return;
    if (useCache) {
        // Polls may use the stored inventory and then need no process. Calls with useCache false
        // ask the worker for the present state.
        if (auto cached = services_.cache.read()) {
            handleInventory(*cached);
            return;
        }
    }
    refreshing_ = true;
    std::weak_ptr<DisplayScalingSession> weak = weak_from_this();
    std::string worker = services_.worker;
    services_.system.globalQueue()->async([weak, worker] {
        platform::LaunchOptions options;
        options.executable = worker;
        options.arguments = {"--list"};
        options.pipeStandardInput = false;
        options.outputEndsAtExit = true;
        options.timeLimit = kInventoryRunLimit * platform::kBuildSlowdown;
        options.killGrace = platform::Seconds(1.0);
        auto run = platform::runProcess(options);
        std::optional<ScalingInventory> result;
        if (run) result = decodeScalingInventory(std::string_view(run->standardOutput));
        scheduleMainRunLoopTimer(
            [weak, result] {
                auto self = weak.lock();
                if (!self) return;
                // Cleared before the checks below, because returning first would block later
                // readings for good.
                self->refreshing_ = false;
                // The state may have changed while the list run was out. A list taken before a
                // worker started or a drag began is discarded.
                if (self->closing_ || self->run_ || self->drag_) return;
                if (result) {
                    self->services_.cache.store(*result);
                    self->handleInventory(*result);
                } else if (self->message_ != kInventoryUnavailable) {
                    self->message_ = kInventoryUnavailable;
                    self->post();
                }
            },
            platform::Seconds::zero());
    });
}

// Installs a new inventory, tidies the saved entries and then starts at most one change, in this
// order: retro, a waiting size, the saved size.
void DisplayScalingSession::handleInventory(ScalingInventory fresh) {
    platform::assertMainThread(services_.system.mainRunLoop());
    bool first = !inventory_;
    // The poll finds the same world most of the time; then nothing a view
    // shows changed and nothing is posted (the views' refreshes redraw).
    const bool sameInventory = !first && *inventory_ == fresh;
    const double percentBefore = percent_;
    const std::string messageBefore = message_;
    const auto sizesBefore = savedSizes();
    inventory_ = std::move(fresh);
    if (first && hooks_.onInitialInventory) hooks_.onInitialInventory();

    if (nativeHiDPIOnly_) {
        // Entering native HiDPI mode, displays without an entry of their own are given one based
        // on the regular sizes. Existing entries are not touched, so a choice made in this mode
        // lasts.
        auto regular = readSavedSizeMap(services_.preferences, "enhancedDisplaySizes");
        auto own = savedSizes();
        for (const ScalingDisplay& d : inventory_->displays) {
            if (own.count(d.uuid)) continue;
            EnhancedSizeEntry entry = regular.count(d.uuid) ? regular[d.uuid] : EnhancedSizeEntry{};
            entry = rescaled(entry, d);
            double b = entry.baseWidth.value_or(static_cast<double>(d.mode.width));
            // The width aimed at is the saved one, else base times percentage: 1920 at 75% gives
            // 1440. The native size nearest to it is taken, and a display without native sizes
            // gets no entry.
            double m = entry.width.value_or(entry.percent ? b * *entry.percent / 100 : b);
            auto plans = nativeHiDPIPlans(d);
            if (plans.empty()) continue;
            const ScalingPlan* best = &plans.front();
            for (const ScalingPlan& plan : plans)
                if (std::fabs(static_cast<double>(plan.width) - m) < std::fabs(static_cast<double>(best->width) - m))
                    best = &plan;
            entry.baseWidth = b;
            entry.baseHeight = entry.baseHeight.value_or(static_cast<double>(d.mode.height));
            entry.width = static_cast<double>(best->width);
            entry.height = static_cast<double>(best->height);
            // The base is cut to a whole number as baseSize does, so the percentage agrees with
            // later lookups.
            entry.percent = static_cast<double>(best->width) * 100.0 / std::max(std::trunc(b), 1.0);
            entry.enabled = 1;
            entry.lowResolution = 0;
            entry.backingScale = 2;
            entry.native = 1;
            own[d.uuid] = entry;
        }
        writeSavedSizes(own);
    }
    {
        // Entries of built-in displays that are not marked native are switched off, so the
        // automatic step below does not apply them.
        auto sizes = savedSizes();
        for (const ScalingDisplay& d : inventory_->displays)
            if (d.builtIn != 0)
                if (auto it = sizes.find(d.uuid); it != sizes.end() && !EnhancedSizeEntry::isSet(it->second.native))
                    it->second.enabled = 0;
        writeSavedSizes(sizes);
    }
    // Runs over a copy, so the loop does not depend on inventory_ staying in place while entries
    // are written.
    for (const ScalingDisplay& d : std::vector<ScalingDisplay>(inventory_->displays))
        if (d.builtIn == 0) reconcileSavedGeometry(d);

    // Leaves the percentage alone during a drag, where it follows the drag and not the display.
    auto updatePercent = [this] {
        if (drag_) return;
        if (const ScalingDisplay* d = selectedDisplay()) {
            double w = (run_ && run_->key == selectedKey_) ? static_cast<double>(run_->plan.width)
                                                          : static_cast<double>(d->mode.width);
            percent_ = w * 100.0 / static_cast<double>(std::max<std::int64_t>(baseSize(*d).width, 1));
        }
    };
    updatePercent();

    if (hooks_.mayChange()) {
        if (setupRecallPending_) {
            if (const ScalingDisplay* d = selectedDisplay()) forgetAttemptIfSavedModeChanged(ScalingDisplay(*d));
            setupRecallPending_ = false;
        }
        if (updateRetroResolution()) {
            post();
            return;
        }
        if (pending_) {
            auto [key, plan] = *pending_;
            // Cleared before startWorker, which may park the size again when changes are not
            // allowed; clearing afterwards would lose it.
            pending_.reset();
            const ScalingDisplay* d = inventory_->display(key);
            if (d && d->mirrored == 0) {
                startWorker(ScalingDisplay(*d), plan.width, plan.height);
                return;
            }
            message_ = "Display unavailable or already mirrored. Previous settings retained.";
        } else if (hooks_.mayChange() && hooks_.mayRestoreSaved()) {
            const ScalingDisplay* d = selectedDisplay();
            auto sizes = savedSizes();
            // A saved size is applied automatically once per display. Explicit changes and
            // failures mark the display too, so none of them is overridden by the next poll.
            if (d && !automaticAttempted_.count(d->uuid) && d->mirrored == 0 && sizes.count(d->uuid) &&
                EnhancedSizeEntry::isSet(sizes[d->uuid].enabled)) {
                ScalingDisplay display = *d;
                // Marked before the attempt, so an attempt that leads nowhere is not repeated on
                // the next inventory.
                automaticAttempted_.insert(display.uuid);
                if (auto target = savedTargetSize(display)) {
                    attemptedSavedModes_[display.uuid] = savedModeSignature(display, target->width, target->height);
                    std::int64_t q = wouldBeLowResolution(target->width, target->height, display) ? 1 : 2;
                    // If the display already stands in exactly this native mode, in points and
                    // pixels, no worker is needed and the screen is not disturbed.
                    if (isNativeMode(target->width, target->height, display) && display.mode.width == target->width &&
                        display.mode.height == target->height && display.mode.pixelsWide == q * target->width &&
                        display.mode.pixelsHigh == q * target->height) {
                        updatePercent();
                        post();
                        appLog("startup native resolution already matches; skipping transition display=" + display.uuid);
                        return;
                    }
                    std::uint32_t vendor = display.vendor.value_or(0);
                    auto online = services_.onlineVendors ? services_.onlineVendors() : std::nullopt;
                    appLog("saved resolution step display=" + display.uuid + " vendor=" + std::to_string(vendor) +
                           " class=" + (vendor == platform::kSidecarVendorNumber ? "2" : vendor == platform::kSystemVirtualVendorNumber ? "1" : "0") +
                           " online=" + std::to_string(online ? online->size() : 0));
                    // Marks the run as automatic until the worker reports the size as kept. If it
                    // ends before that, workerFinished does not try again.
                    automatic_ = true;
                    reconnectAttempts_ = 0;
                    startWorker(display, target->width, target->height);
                    return;
                }
            }
        }
    }
    // Compares with the state taken at the start, so a poll that changed nothing causes no redraw.
    if (!sameInventory || percent_ != percentBefore || message_ != messageBefore || savedSizes() != sizesBefore) post();
}

// Allows a new automatic attempt when the saved mode is not the one last tried. After 1920x1080:2
// was tried, a saved 1600x900:2 clears the mark, while the same text leaves it. With a worker in
// place nothing is cleared.
void DisplayScalingSession::forgetAttemptIfSavedModeChanged(const ScalingDisplay& display) {
    platform::assertMainThread(services_.system.mainRunLoop());
    if (run_) return;
    auto target = savedTargetSize(display);
    if (!target) return;
    auto it = attemptedSavedModes_.find(display.uuid);
    if (it != attemptedSavedModes_.end() && it->second == savedModeSignature(display, target->width, target->height))
        return;
    automaticAttempted_.erase(display.uuid);
}

}  // namespace vistrel
