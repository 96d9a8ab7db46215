#pragma once
// Rebuilding a wanted layout in two phases (undo the mirrors in the way,
// then apply mirrors, modes and positions), each in a fresh sub-tool, and
// verified against what a fresh process sees afterwards.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "resolution-worker/WorkerEnvironment.h"
#include "resolution-worker/WorkerJson.h"

namespace brannock {

// {"after": layout seen, "repaired": 0 | 1 | true}, or none (the reason is on
// standard error). `extraID` is a new virtual display to place at the right edge.
std::optional<Json> restoreTopology(WorkerEnvironment& env, const Json& wanted, std::uint32_t extraID);

// Sets the origins of a layout in one transaction; 0 or the error code.
std::int32_t applyArrangement(WorkerEnvironment& env, const Json& layout);

// A session's planned size change of a scaled display through "--configure".
using ResizePlanner = std::function<std::optional<Json>(const Json& planned)>;
std::optional<Json> resizeViaTopology(WorkerEnvironment& env, const Json& layout, const std::string& uuid,
                                      std::uint32_t physicalID, std::uint32_t virtualID,
                                      const std::string& virtualUUID, const Json& wantedMode,
                                      const ResizePlanner& planner);

}  // namespace brannock
