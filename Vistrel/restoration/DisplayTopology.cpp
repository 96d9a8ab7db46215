/*
 * Turns display lists, connected keys and recall state into text, flags and progress values,
 * without reading a clock or changing a display. The two observe methods keep state between calls
 * and take the time from the caller, so their answers depend on being polled repeatedly. The other
 * functions depend on their arguments alone.
 */
#include "Vistrel/restoration/DisplayTopology.h"

#include <algorithm>

#include "Vistrel/capture/CaptureGeometry.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "platform/core/Json.h"

namespace vistrel {
namespace {

// The shortest text that reads back exactly, with ".0" for whole numbers.
std::string number(double value) { return platform::json::Json(value).dump(); }

std::string pair(double a, double b) { return "(" + number(a) + ", " + number(b) + ")"; }

}  // namespace

std::string displayTopologySignature(const std::vector<DisplayInfo>& displays) {
    std::vector<const DisplayInfo*> sorted;
    for (const DisplayInfo& display : displays) sorted.push_back(&display);
    // Makes the signature independent of the order in which displays are listed; records with
    // equal keys keep their given order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->key < b->key; });
    std::string out;
    for (const DisplayInfo* d : sorted) {
        if (!out.empty()) out += ";";
        const platform::Size output = captureOutputSize(*d);
        out += d->key + "|" + std::to_string(d->id) + "|" + std::to_string(d->captureID.value_or(d->id)) + "|(" +
               number(d->frame.minX()) + ", " + number(d->frame.minY()) + ", " + number(d->frame.width()) + ", " +
               number(d->frame.height()) + ")|" + pair(output.width, output.height);
    }
    return out;
}

// With baseline {A}, a set {A, B} first seen at 10.0 s gives false at 10.5 s and true at 11.0 s,
// once. The first non-empty set becomes the baseline silently. An empty set drops the candidate
// but keeps the baseline, so losing and regaining the same displays is no change.
bool DisplayConnectionChange::observe(const std::set<std::string>& keys, platform::Uptime now) {
    if (keys.empty()) {
        candidate.reset();
    } else if (!baseline) {
        baseline = keys;
    } else if (keys == *baseline) {
        candidate.reset();
    } else if (!candidate || *candidate != keys) {
        // A different candidate restarts the wait, so a set that keeps changing is not accepted.
        candidate = keys;
        candidateSince = now;
    } else if (now - candidateSince >= kSettleSeconds) {
        baseline = keys;
        candidate.reset();
        return true;
    }
    return false;
}

// The first poll only stores the signature; the next equal, quiet one starts the clock. Polls at 0
// s and 0.1 s thus settle from 1.3 s on, and the answer stays true until something changes.
bool SettleRecord::observe(const std::string& current, bool busy, bool waiting, platform::HostTime now) {
    if (signature && *signature == current && !busy && !waiting) {
        if (!since) since = now;
        return now - *since >= kQuietSeconds;
    }
    signature = current;
    since.reset();
    return false;
}

double restorationProgressTarget(int recallPhase, bool startupCaptureHeld, double pendingResolutionFraction) {
    double target = 0.93;
    switch (recallPhase) {
    case 0: target = startupCaptureHeld ? 0.6 : 0.94; break;
    case 1: target = 0.08; break;
    // Half of the resolutions pending gives 0.12 + 0.265 = 0.385.
    case 2: target = 0.12 + 0.53 * pendingResolutionFraction; break;
    case 3: target = 0.72; break;
    case 4:
    case 5: target = 0.85; break;
    default: break;
    }
    // Keeps an out-of-range fraction in bounds: 2 would give 1.18 and becomes 0.97.
    return std::clamp(target, 0.0, 0.97);
}

double setupChangeProgressTarget(int recallPhase, double pendingResolutionFraction) {
    // Idle would otherwise map to 0.94, a nearly full bar for a change that is just beginning.
    return recallPhase == 0 ? 0.28 : restorationProgressTarget(recallPhase, false, pendingResolutionFraction);
}

std::string restorationTaskLine(const TaskLineState& s) {
    if (s.closing) return "Restoring your original display settings";
    if (s.sidecarStartupPending) return "Connecting Sidecar iPad";
    if (s.progressTitle && !s.progressTitle->empty()) return *s.progressTitle;
    switch (s.recallPhase) {
    case 1: return "Detecting connected displays";
    case 2: return "Checking saved resolutions";
    case 3: return "Restoring display positions";
    case 4:
    case 5: return "Restoring wallpapers";
    default: break;
    }
    if (s.startupCaptureHeld) return "Checking saved display settings";
    if (s.awaitingFilterName) return "Checking colour filter — " + *s.awaitingFilterName;
    if (s.wallpaperBusy) return "Updating wallpapers";
    return "Checking the final display layout";
}

std::string withoutProductSuffix(std::string name) {
    // Removes the 10-character text wherever it occurs, not just at the end; the search restarts
    // from the front after each removal.
    for (std::size_t at; (at = name.find(" (Vistrel)")) != std::string::npos;) name.erase(at, 10);
    return name;
}

}  // namespace vistrel
