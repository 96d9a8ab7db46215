/*
 * Grades displays by rewriting their hardware transfer tables, with all state held in maps under
 * the display key. A pass of applyColourBalance chooses the displays that need the route, releases
 * the active ones that no longer do, then has ensureOriginal secure the table found before any
 * write. Grading starts from that original rather than the table now showing, so repeated passes
 * do not compound. checkExternalChanges later compares the hardware with the table read back after
 * the write, and restoreOriginalRamps ends the grading and forgets the held tables.
 */
#include "Vistrel/colour/GammaRampController.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "Vistrel/colour/CurvePoints.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/DisplayConflictMonitor.h"
#include "platform/core/Clock.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/display/GammaTables.h"

namespace vistrel {
namespace {

// Two tables match when each value differs by at most 0x10001 x 2^-32 (about 1/65535).
constexpr double kMatchTolerance = 65537.0 / 4294967296.0;

// The number of entries all three channels can supply; longer channels have their tail ignored.
std::size_t shortest(const GammaRampController::Ramp& r) { return std::min({r.red.size(), r.green.size(), r.blue.size()}); }

bool rampsMatch(const GammaRampController::Ramp& current, const GammaRampController::Ramp& expected) {
    if (shortest(current) != shortest(expected)) return false;
    auto channel = [](const std::vector<float>& a, const std::vector<float>& b) {
        std::size_t n = std::min(a.size(), b.size());
        // The test is a negated <= so that a NaN difference counts as a mismatch; a plain > would
        // let it pass.
        for (std::size_t i = 0; i < n; ++i)
            if (!(std::fabs(double(a[i]) - double(b[i])) <= kMatchTolerance)) return false;
        return true;
    };
    return channel(current.red, expected.red) && channel(current.green, expected.green) && channel(current.blue, expected.blue);
}

// The shortest text that reads back as the same 32-bit float, with ".0" on whole numbers ("0.25", "-1.0").
std::string floatText(float v) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    std::string text(buffer, result.ptr);
    // Only digits and a minus sign means a whole number: 3 becomes "3.0", while "1e+20", "inf" and
    // "nan" hold other characters and stay as they are.
    if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
    return text;
}

double clampedAmount(double v) {
    // std::clamp would hand a NaN straight through, as its comparisons are all false. Zero makes
    // the mix fall back to the original table.
    if (std::isnan(v)) return 0;
    return std::clamp(v, 0.0, 1.0);
}

}  // namespace

void paintRefreshWindow(MirrorRefreshWindow& window, double alpha) {
    window.setBackgroundBlack(alpha);
    window.displayNow();
}

FiltersPausedAlert makeFiltersPausedAlert(const std::string& reason) {
    return {"Vistrel filters paused", reason + "\n\nRestart Vistrel to resume filtering. Your settings and presets will be kept.",
            {"Restart app"}};
}

GammaRampController::Services GammaRampController::Services::from(platform::System& system) {
    return {system.get<platform::GammaTables>(), system.get<platform::DisplayServices>(), system.mainRunLoop(), system.clock()};
}

GammaRampController::GammaRampController(platform::System& system, GammaRecoveryMonitor& recovery, DisplayConflictMonitor& conflicts,
                                         Hooks hooks)
    : GammaRampController(Services::from(system), recovery, conflicts, std::move(hooks)) {}

GammaRampController::GammaRampController(platform::System& system, GammaRecoveryMonitor& recovery, DisplayConflictMonitor& conflicts)
    : GammaRampController(system, recovery, conflicts, Hooks()) {}

GammaRampController::GammaRampController(Services services, GammaRecoveryMonitor& recovery, DisplayConflictMonitor& conflicts,
                                         Hooks hooks)
    : services_(services), recovery_(recovery), conflicts_(conflicts), hooks_(std::move(hooks)) {
    // The pointer then refers to a member of this object, and scheduleMirrorRefresh can use it
    // without a null test.
    if (!hooks_.mirrorRefresh) hooks_.mirrorRefresh = &ownMirrorRefresh_;
}

// Linear interpolation over evenly spaced samples spanning 0...1. With samples {0, 0.2, 1} and x =
// 0.75, a is 1.5 and k is 1, giving 0.2 + 0.5 * 0.8 = 0.6.
float GammaRampController::sampleTransferCurve(const std::vector<float>& s, float x) {
    // One sample or none cannot form a segment, so the curve acts as the identity; it also keeps
    // size() - 2 below from wrapping round.
    if (s.size() < 2) return std::isnan(x) ? 0.0f : std::clamp(x, 0.0f, 1.0f);
    float cx = std::isnan(x) ? 0.0f : std::clamp(x, 0.0f, 1.0f);
    float a = cx * static_cast<float>(s.size() - 1);
    // At x = 1 the floor lands on the last sample, which has no successor. The cap selects the
    // last segment with a fraction of 1 instead, keeping s[k + 1] in range.
    std::size_t k = std::min(static_cast<std::size_t>(std::floor(a)), s.size() - 2);
    float v = s[k] + (a - static_cast<float>(k)) * (s[k + 1] - s[k]);
    return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
}

// Moves each sample of a the fraction t towards b: 0.2 and 0.6 at t = 0.25 give 0.3. The output is
// as long as the shorter input, and t is not clamped here, so callers bring it into 0...1 first.
std::vector<float> GammaRampController::mixSamples(const std::vector<float>& a, const std::vector<float>& b, float t) {
    std::size_t n = std::min(a.size(), b.size());
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] + t * (b[i] - a[i]);
    return out;
}

// Gives three channels of equal length, between 2 and 4096 entries, or nothing when the capacity
// is below 2, the read fails or a channel comes back with fewer than two samples.
std::optional<GammaRampController::Ramp> GammaRampController::readGammaRamp(std::uint32_t displayID) {
    platform::GammaTables& tables = services_.gammaTables;
    std::uint32_t capacity = tables.gammaTableCapacity(displayID);
    std::uint32_t size;
    if (capacity > 2) size = std::min<std::uint32_t>(capacity, 4096);
    else if (capacity == 2) size = 2;
    else return std::nullopt;
    auto result = tables.transferTable(displayID, size);
    if (result.error != platform::DisplayError::success) return std::nullopt;
    const platform::TransferTable& t = result.value;
    std::size_t returned = std::min({t.red.size(), t.green.size(), t.blue.size()});
    if (returned < 2) return std::nullopt;
    // The reply may be shorter or longer than asked. With 1024 requested and channels of 256, 256
    // and 255 returned, n is 255, and the zero filling beyond it is cut off by the resizes below.
    std::size_t n = std::min<std::size_t>(size, returned);
    Ramp ramp{std::vector<float>(size, 0.0f), std::vector<float>(size, 0.0f), std::vector<float>(size, 0.0f)};
    std::copy_n(t.red.begin(), n, ramp.red.begin());
    std::copy_n(t.green.begin(), n, ramp.green.begin());
    std::copy_n(t.blue.begin(), n, ramp.blue.begin());
    ramp.red.resize(n);
    ramp.green.resize(n);
    ramp.blue.resize(n);
    return ramp;
}

// Cuts the channels to their common length before writing. False means the table was too short or
// the platform refused it; in both cases no mirror refresh is queued.
bool GammaRampController::applyTransferTable(std::uint32_t displayID, const std::vector<float>& red, const std::vector<float>& green,
                                             const std::vector<float>& blue) {
    std::size_t n = std::min({red.size(), green.size(), blue.size()});
    if (n <= 1) return false;
    platform::TransferTable table{std::vector<float>(red.begin(), red.begin() + n), std::vector<float>(green.begin(), green.begin() + n),
                                  std::vector<float>(blue.begin(), blue.begin() + n)};
    if (services_.gammaTables.setTransferTable(displayID, table) != platform::DisplayError::success) return false;
    refreshMirrorAfterTableChange(displayID);
    return true;
}

void GammaRampController::refreshMirrorAfterTableChange(std::uint32_t displayID) {
    if (services_.displays.mirrorsDisplay(displayID) == 0) return;
    std::weak_ptr<bool> alive = lifetime_;
    // The refresh takes two posts: this one reaches scheduleMirrorRefresh, which posts the flash
    // itself. Requests for a display that arrive before its flash has run merge into one.
    services_.mainRunLoop.post([this, alive, displayID] {
        if (alive.lock()) scheduleMirrorRefresh(displayID);
    });
}

void GammaRampController::scheduleMirrorRefresh(std::uint32_t displayID) {
    MirrorRefreshState* state = hooks_.mirrorRefresh;
    // A failed insert means a flash for this display is already queued, and that one will serve
    // this request too.
    if (!state->pending.insert(displayID).second) return;
    auto flash = hooks_.flashMirrorRefreshWindow;
    std::weak_ptr<bool> alive = lifetime_;
    services_.mainRunLoop.post([state, flash, alive, displayID] {
        // Checked before state is touched, because state may be a member of the controller and
        // gone with it.
        if (!alive.lock()) return;
        // Erased before the flash, so a request made while the hook runs queues a new flash
        // instead of being swallowed.
        state->pending.erase(displayID);
        if (flash) flash(displayID);
    });
}

// Clears everything held for grading under the key, but not loggedBalance_, which only serves to
// suppress repeated log lines.
void GammaRampController::dropKey(const std::string& key) {
    originalRampsByDisplayKey_.erase(key);
    activeDisplayKeys_.erase(key);
    expectedRampsByDisplayKey_.erase(key);
    requestedRampsByDisplayKey_.erase(key);
    writtenRampsByDisplayKey_.erase(key);
}

// Takes a display off the route. A null display means it is no longer listed; otherwise the held
// original is written back and then dropped, so a later grade reads the hardware afresh.
void GammaRampController::release(const std::string& key, const DisplayInfo* display) {
    expectedRampsByDisplayKey_.erase(key);
    // Without this, a later pass asking for the same ramp would take it as already in place and
    // skip the write.
    requestedRampsByDisplayKey_.erase(key);
    if (!display) {
        // The display left the list: the hardware is not touched and the
        // recovery monitor keeps its record. The original stays held
        // (inactive) so that the display, back under the same identifier,
        // is graded from the table found first, never from our own.
        activeDisplayKeys_.erase(key);
        return;
    }
    auto original = originalRampsByDisplayKey_.find(key);
    if (original != originalRampsByDisplayKey_.end()) {
        const Ramp& r = original->second.ramp;
        (void)applyTransferTable(display->id, r.red, r.green, r.blue);
        recovery_.forgetGamma(key);
        originalRampsByDisplayKey_.erase(original);
        writtenRampsByDisplayKey_.erase(key);
    }
    activeDisplayKeys_.erase(key);
}

// True means an original is held under the display's current identifier and the table may be
// changed. False leaves nothing held for the key, and applyColourBalance then passes the display
// over.
bool GammaRampController::ensureOriginal(const DisplayInfo& display) {
    const std::string& key = display.key;
    auto held = originalRampsByDisplayKey_.find(key);
    if (held != originalRampsByDisplayKey_.end() && held->second.displayID == display.id) return true;

    // Copied out first, because dropKey clears both maps before the hardware is compared with
    // them.
    std::optional<StoredRamp> heldOriginal;
    std::optional<Ramp> written;
    if (held != originalRampsByDisplayKey_.end()) {
        heldOriginal = held->second;
        auto w = writtenRampsByDisplayKey_.find(key);
        if (w != writtenRampsByDisplayKey_.end()) written = w->second;
    }
    dropKey(key);
    std::optional<Ramp> current = readGammaRamp(display.id);
    if (!current) return false;
    if (heldOriginal && written && rampsMatch(*current, *written)) {
        // The display came back under a new identifier still showing the
        // table this controller wrote: what it found first is still the
        // original, and the recovery monitor keeps that record.
        originalRampsByDisplayKey_[key] = {display.id, heldOriginal->ramp};
        writtenRampsByDisplayKey_[key] = *written;
        return true;
    }
    GammaRecoveryRecord record{display.id, key, current->red, current->green, current->blue};
    // The record must be written before the original is held: on failure the caller never reaches
    // the table write, so no display is altered without a record to restore it from.
    if (!recovery_.recordGamma(record)) return false;
    originalRampsByDisplayKey_[key] = {display.id, *current};
    return true;
}

// The order matters: the route is worked out first, displays outside it are released next, and
// only then does the enabled flag decide whether tables are written.
void GammaRampController::applyColourBalance(const ColourBalance& balance) {
    platform::assertMainThread(services_.mainRunLoop);
    const std::vector<float>& identity = defaultCurvePoints();
    const std::map<std::string, double>& bypassAmounts = balance.bypassAmounts;
    const std::map<std::string, double>& overviewAmounts = balance.overviewAmounts;

    // Borrows from balance.displays, so entries are valid only during this call.
    struct RouteDisplay {
        const DisplayInfo* display;
        const DisplayAdjustment* adjustment;
        std::vector<float> curve;
    };
    std::vector<RouteDisplay> route;
    std::set<std::string> routeKeys;
    for (const DisplayColour& colour : balance.displays) {
        const DisplayInfo& display = colour.display;
        const DisplayAdjustment& adjustment = colour.adjustment;
        // A display with a retro filter stays out of the route, and the release loop below puts
        // its original back if it was active.
        if (adjustment.retro.filter != RetroFilter::off) continue;
        std::vector<float> curve;
        // When the user's own points are the default, the effective curve goes into the table
        // whole. Otherwise it enters only as far as the overview amount says: 0.25 moves a quarter
        // of the way from the identity, and no entry leaves the identity, so the table carries
        // temperature and tint alone.
        if (normalizedCurvePoints(adjustment.curvePoints) == identity) {
            curve = adjustment.effectiveCurvePoints();
        } else {
            curve = identity;
            auto o = overviewAmounts.find(display.key);
            double overview = o != overviewAmounts.end() ? o->second : 0.0;
            if (overview > 0) curve = mixSamples(identity, adjustment.effectiveCurvePoints(), static_cast<float>(std::min(overview, 1.0)));
        }
        // Nothing would change on this display, so it is left off the route and keeps or regains
        // its original table.
        if (curve == identity && adjustment.temperature == 0 && adjustment.tint == 0) continue;
        routeKeys.insert(display.key);
        route.push_back({&display, &adjustment, std::move(curve)});
    }

    auto displayWithKey = [&](const std::string& key) -> const DisplayInfo* {
        for (const DisplayColour& c : balance.displays)
            if (c.display.key == key) return &c.display;
        return nullptr;
    };
    // Loops over a copy because release erases from activeDisplayKeys_, which would invalidate
    // both the iteration and the key passed by reference.
    for (const std::string& key : std::vector<std::string>(activeDisplayKeys_.begin(), activeDisplayKeys_.end()))
        if (!routeKeys.count(key)) release(key, displayWithKey(key));

    // Any key still active here is a route key and so has an entry in displays; this loop
    // therefore empties the active set.
    if (!balance.enabled) {
        for (const DisplayColour& c : balance.displays)
            if (activeDisplayKeys_.count(c.display.key)) release(c.display.key, &c.display);
        return;
    }

    for (const auto& entry : route) {
        const DisplayInfo& display = *entry.display;
        const std::string& key = display.key;
        const DisplayAdjustment& adjustment = *entry.adjustment;
        if (!ensureOriginal(display)) continue;
        const Ramp& original = originalRampsByDisplayKey_[key].ramp;

        // At least two entries keeps the divisor n - 1 below from being zero.
        std::size_t n = std::clamp<std::size_t>(shortest(original), 2, 4096);
        auto gains = whiteBalanceGains(adjustment.temperature, adjustment.tint);
        const bool balanced = adjustment.temperature != 0 || adjustment.tint != 0;
        Ramp graded{std::vector<float>(n), std::vector<float>(n), std::vector<float>(n)};
        for (std::size_t j = 0; j < n; ++j) {
            float t = static_cast<float>(j) / static_cast<float>(n - 1);
            // Without temperature or tint the three channels share one curve value, so the curve
            // is evaluated once per entry.
            if (!balanced) {
                float e = interpolateCurve(entry.curve, t);
                graded.red[j] = sampleTransferCurve(original.red, e);
                graded.green[j] = sampleTransferCurve(original.green, e);
                graded.blue[j] = sampleTransferCurve(original.blue, e);
            } else {
                // The gain scales the input, the curve shapes it, and the original table is
                // sampled last, which keeps the display's own calibration. At t = 0.5 a gain of
                // 0.8 reads the curve at 0.4.
                graded.red[j] = sampleTransferCurve(original.red, interpolateCurve(entry.curve, static_cast<float>(t * gains.x())));
                graded.green[j] = sampleTransferCurve(original.green, interpolateCurve(entry.curve, static_cast<float>(t * gains.y())));
                graded.blue[j] = sampleTransferCurve(original.blue, interpolateCurve(entry.curve, static_cast<float>(t * gains.z())));
            }
        }
        auto bypass = bypassAmounts.find(key);
        // A bypass entry takes precedence over blend, even when it is 0. Amount 0 yields the
        // original table and 1 the graded one.
        float amount = static_cast<float>(clampedAmount(bypass != bypassAmounts.end() ? bypass->second : balance.blend));
        Ramp ramp{mixSamples(original.red, graded.red, amount), mixSamples(original.green, graded.green, amount),
                  mixSamples(original.blue, graded.blue, amount)};

        // Skips the write, the read-back and the mirror refresh when nothing changed. The ramps
        // are compared exactly, so small fade steps still get through, and a new mode or
        // identifier forces a write even for an equal ramp.
        auto requested = requestedRampsByDisplayKey_.find(key);
        if (requested != requestedRampsByDisplayKey_.end() && requested->second.displayID == display.id &&
            requested->second.modeID == display.modeID && requested->second.ramp == ramp)
            continue;

        // A refused write records nothing, so the next pass does not mistake this ramp for one in
        // place and tries again.
        if (!applyTransferTable(display.id, ramp.red, ramp.green, ramp.blue)) continue;
        requestedRampsByDisplayKey_[key] = {display.id, display.modeID, ramp};
        activeDisplayKeys_.insert(key);
        writtenRampsByDisplayKey_[key] = ramp;
        // The hardware may hand back slightly different values or another length than were
        // written. Comparing later reads with this one stops checkExternalChanges from taking that
        // difference for another program's change.
        std::optional<Ramp> readBack = readGammaRamp(display.id);
        expectedRampsByDisplayKey_[key] = {display.id, readBack ? *readBack : ramp};

        if (balanced) {
            std::string line = "colour balance applied route=hardware-gamma physical=" + std::to_string(display.id) +
                               " temperature=" + floatText(adjustment.temperature) + " tint=" + floatText(adjustment.tint) +
                               " captureNeeded=" + (adjustment.needsCapture() ? "true" : "false");
            // Logs a balance only when its text differs from the last one for the key. The fade
            // amount is not part of the line, so a fade does not fill the log.
            auto logged = loggedBalance_.find(key);
            if (logged == loggedBalance_.end() || logged->second != line) {
                loggedBalance_[key] = line;
                appLog(line);
            }
        } else {
            // Forgotten so that a balance switched on again later is logged even if its values are
            // the same.
            loggedBalance_.erase(key);
        }
    }
}

void GammaRampController::checkExternalChanges() {
    platform::assertMainThread(services_.mainRunLoop);
    // Iterates over a copy, so the loop holds even if a call made from its body alters the map.
    for (const auto& [key, expected] : std::map<std::string, StoredRamp>(expectedRampsByDisplayKey_)) {
        if (!activeDisplayKeys_.count(key)) continue;
        std::optional<Ramp> current = readGammaRamp(expected.displayID);
        // An unreadable table is no evidence of a change; the display is looked at again on the
        // next check.
        if (!current) continue;
        if (rampsMatch(*current, expected.ramp)) continue;
        const platform::Uptime now = services_.clock.uptimeReading();
        bool burst = conflicts_.evidence.record("colour/gamma:" + key + ":unknown", now, 3, conflicts_.isSettling(now));
        // Only the report depends on the burst; the table is written back below either way. If
        // that write fails, the expected ramp stays, and the next check finds the mismatch again.
        if (burst) conflicts_.reportUnattributedConflict("colour/gamma", key);
        if (applyTransferTable(expected.displayID, expected.ramp.red, expected.ramp.green, expected.ramp.blue))
            appLog("restored gamma after external change display=" + std::to_string(expected.displayID));
    }
}

void GammaRampController::restoreOriginalRamps() {
    platform::assertMainThread(services_.mainRunLoop);
    // Only active displays are written. An original held for a display that left the list is
    // inactive and is just forgotten below.
    for (const std::string& key : activeDisplayKeys_) {
        auto original = originalRampsByDisplayKey_.find(key);
        if (original == originalRampsByDisplayKey_.end()) continue;
        const StoredRamp& stored = original->second;
        // The guard keeps its record while the table could not be put back,
        // so that a later crash still restores the display.
        if (applyTransferTable(stored.displayID, stored.ramp.red, stored.ramp.green, stored.ramp.blue))
            recovery_.forgetGamma(key);
    }
    // With all five containers empty, a later applyColourBalance begins anew, reading and
    // recording each display's table before changing it.
    activeDisplayKeys_.clear();
    expectedRampsByDisplayKey_.clear();
    requestedRampsByDisplayKey_.clear();
    originalRampsByDisplayKey_.clear();
    writtenRampsByDisplayKey_.clear();
}

}  // namespace vistrel
