#pragma once
// The display refresh's pure steps: the list signature that tells geometry
// changes apart, the debounce of connection changes, and the notice's
// progress target and task line.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/core/Duration.h"

namespace vistrel {

struct DisplayInfo;

// Records sorted by key, each "key|id|capture id|(x, y, w, h)|(w, h)" with
// the capture output size last, joined by ";"; numbers in their shortest
// form with at least one fraction digit. An empty list gives "".
std::string displayTopologySignature(const std::vector<DisplayInfo>& displays);

// Debouncing of display connection changes during the display refresh: a
// new set of connected display keys is accepted once it has been seen,
// unchanged, for one second.
struct DisplayConnectionChange {
    static constexpr platform::Seconds kSettleSeconds{1.0};

    std::optional<std::set<std::string>> baseline;
    std::optional<std::set<std::string>> candidate;
    platform::Uptime candidateSince{};

    // One refresh's set at `now`; true when it became the new baseline.
    bool observe(const std::set<std::string>& keys, platform::Uptime now);
};

// The settle test of one settled topology event: the signature must stay
// the same, with nothing busy and no display waiting, for 1.2 s.
struct SettleRecord {
    static constexpr platform::Seconds kQuietSeconds{1.2};

    std::optional<std::string> signature;
    std::optional<platform::HostTime> since;

    // One poll at media time `now`; true once settled.
    bool observe(const std::string& current, bool busy, bool waiting, platform::HostTime now);
};

// The notice's progress target for a recall phase (0 idle: 0.6 while the
// start-up capture is held, else 0.94; 1: 0.08; 2: 0.12 + 0.53 x the
// pending resolution fraction; 3: 0.72; 4, 5: 0.85; other: 0.93), within
// 0 ... 0.97. Callers only ever raise the notice's target with it.
double restorationProgressTarget(int recallPhase, bool startupCaptureHeld, double pendingResolutionFraction);

// The target a change of the setup (start-up, recall, reconnection) raises
// the notice to when it begins: phase 0 0.28, 1 0.08, 2 0.12 + 0.53 x the
// pending fraction, 3 0.72, 4 and 5 0.85, other 0.93; within 0 ... 0.97.
double setupChangeProgressTarget(int recallPhase, double pendingResolutionFraction);

struct TaskLineState {
    bool closing = false;
    bool sidecarStartupPending = false;
    std::optional<std::string> progressTitle;  // the scaling controller's step
    int recallPhase = 0;
    bool startupCaptureHeld = false;
    std::optional<std::string> awaitingFilterName;  // the first display still awaiting its filter
    bool wallpaperBusy = false;
};

// The first rule that applies, from "Restoring your original display
// settings" down to "Checking the final display layout".
std::string restorationTaskLine(const TaskLineState& state);

// The name shown for a display whose filter is awaited: its stored physical
// name, else its name without " (Vistrel)".
std::string withoutProductSuffix(std::string name);

}  // namespace vistrel
