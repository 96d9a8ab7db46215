#pragma once
// The worker's read-only view of the displays: mode records, mode lists,
// panel sizes, the display records that "--list" prints and the best mode
// for a wanted size. Every query asks the display services afresh.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/display/DisplayTypes.h"
#include "resolution-worker/ModeRules.h"
#include "resolution-worker/WorkerEnvironment.h"
#include "resolution-worker/WorkerJson.h"

namespace brannock {

bool isDisplayOnline(WorkerEnvironment& env, std::uint32_t id);
std::string displayUUIDString(WorkerEnvironment& env, std::uint32_t id);

Json modeRecord(const platform::DisplayMode& mode);
// Empty object when the display has no current mode.
Json currentModeRecord(WorkerEnvironment& env, std::uint32_t id);

// Modes offered at backing scale `scale` at the display's (capped) refresh rate, one per width.
Json scaleModes(WorkerEnvironment& env, std::uint32_t id, int scale);
Json nativeModeList(WorkerEnvironment& env, std::uint32_t id);
std::optional<PanelSize> panelSize(WorkerEnvironment& env, std::uint32_t id);

Json listDisplays(WorkerEnvironment& env);

// The mode to set for a wanted mode record, or none.
std::optional<platform::DisplayMode> bestModeFor(WorkerEnvironment& env, std::uint32_t id, const Json& wanted);

// A copy of the layout in which the sink's entry carries the mirror it will have.
Json annotateMirror(WorkerEnvironment& env, const Json& layout, std::uint32_t sink, std::uint32_t source,
                    const Json& mode);

// Every mode (duplicate low-resolution ones included) as a record with "usable".
Json modeRecordsWithUsable(WorkerEnvironment& env, std::uint32_t id);

// Online display identifiers, at most `maxCount`.
std::vector<std::uint32_t> onlineDisplays(WorkerEnvironment& env, std::uint32_t maxCount);

}  // namespace brannock
