#pragma once
// One-shot runs of the resolution worker and the text that log lines quote
// after "reply=".
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Duration.h"
#include "platform/core/JsonFwd.h"

namespace platform {
class System;
}

namespace vistrel {

// A run may last this long before it gets SIGTERM, and SIGKILL this much later.
inline constexpr platform::Seconds kScalingCommandTimeLimit{15.0};
inline constexpr platform::Seconds kScalingCommandKillGrace{2.0};

using ScalingCommandCompletion = std::function<void(std::optional<platform::json::Json> reply, bool succeeded)>;

// Runs the worker (`executable`, or the bundle's Contents/Helpers/Brannock)
// with `arguments` on the global queue; returns at once. The completion runs
// exactly once on the main thread (also during modal panels) with the JSON
// object on the last non-empty line of standard output (none otherwise) and
// whether the worker exited with status 0.
void runScalingCommand(platform::System& system, std::vector<std::string> arguments,
                       std::optional<std::string> executable, ScalingCommandCompletion completion);

// The reply of one run's standard output: the last non-empty line as a JSON
// object; none for invalid UTF-8, no line, or anything but an object.
std::optional<platform::json::Json> scalingReplyFromOutput(const std::string& output);

// "none"; the redacted value as compact JSON with sorted keys; a string as
// itself; a number in decimal; else "(unlogged reply)".
std::string scalingReplyLogText(const std::optional<platform::json::Json>& reply);

// <Application Support>/Vistrel/refresh-cap.json
std::string refreshCapJournalPath(const platform::System& system);
// The journal is a JSON array holding at least one element, all of them objects.
bool refreshCapJournalHasRecords(const std::string& journalPath);
// The same for the current System's journal.
bool refreshCapJournalHasRecords();

// The cap of the medium CPU mode, and the rate above which a display counts
// as running above it.
inline constexpr double kRefreshCapRate = 60.0;
inline constexpr double kRefreshCapTolerance = 60.1;

// Main thread. Restores every display the journal lists through the worker
// (`executable`, or the bundle's), logging the outcome, then runs `then`; with
// an empty journal `then` runs at once and nothing is logged.
void restoreRefreshCap(platform::System& system, std::optional<std::string> executable, std::function<void()> then);
// Main thread. With a rate: caps the physical displays at `hz` (creating the
// journal's folder first); without one: restores a journalled cap. The worker
// is `executable`, or the bundle's. `then` runs once either way, also when the
// worker fails.
void applyRefreshCap(platform::System& system, std::optional<double> hz, std::function<void()> then,
                     std::optional<std::string> executable = std::nullopt);
// The CPU mode is medium and an online physical, unmirrored display that is
// not one of the worker's virtual displays runs above kRefreshCapTolerance.
bool refreshCapStillNeeded(platform::System& system, bool mediumMode);

// The decimal text of a rate as the worker takes it: 60 gives "60.0".
std::string refreshRateArgument(double hz);

}  // namespace vistrel
