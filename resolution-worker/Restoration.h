#pragma once
// Putting recorded layouts back onto the displays present now.
#include <cstdint>
#include <optional>
#include <string>

#include "resolution-worker/DisplayTransaction.h"
#include "resolution-worker/WorkerEnvironment.h"
#include "resolution-worker/WorkerJson.h"

namespace brannock {

// The recorded entries mapped onto the displays present now by UUID; strict
// rebinding fails when a recorded display or mirror source is missing.
std::optional<Json> rebindLayout(WorkerEnvironment& env, const Json& recorded, const Json& current, bool strict);
// The entries of `a` whose "uuid" is found in `b`.
Json entriesPresentIn(const Json& a, const Json& b);

// Restores the display standing alone in `restoreMode` within the recorded
// layout (rebound to the displays present now). False when the display is
// gone, copies a source other than `allowedSource`, or the repair failed.
bool restoreRecordedLayout(WorkerEnvironment& env, std::uint32_t id, const std::string& uuid, const Json& recorded,
                           std::uint32_t allowedSource, const std::optional<Json>& restoreMode);

// Whether the display's present mirror of S is macOS's fallback to the main
// display after the owned virtual display vanished with its worker.
bool fallbackMirror(const Json& record, std::uint32_t source, const std::string& sourceUUID, std::uint32_t mainID,
                    bool ownedOnline, platform::WallTime now);

// Sets the origins of `layout` inside an open transaction; 0 or the error code.
std::int32_t applyLayoutOrigins(WorkerEnvironment& env, DisplayTransaction& transaction, const Json& layout,
                                std::uint32_t targetID, std::uint32_t targetSource);

// The shutdown plan for the recovery records, or none.
std::optional<Json> shutdownPlan(WorkerEnvironment& env, const Json& current, const Json& records, platform::WallTime now);

}  // namespace brannock
