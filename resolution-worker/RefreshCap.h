#pragma once
// The refresh-rate cap and its journal of original modes.
#include <optional>
#include <string>

#include "resolution-worker/WorkerJson.h"

namespace brannock {

// uuid a string, originalMode and cappedMode objects of the same resolution.
bool isValidRefreshRecord(const Json& record);

// The journal at `path`: an empty path or a missing file is an empty list; a
// foreign, oversized, unreadable or non-array file is none.
std::optional<Json> readRefreshJournal(const std::string& path);
// Atomic, flushed to disk; an empty path succeeds without writing.
bool writeRefreshJournal(const Json& records, const std::string& path);

// The capped mode for a physical mode among mode records with "usable":
// the physical mode itself when it already runs at or below `hz`, else the
// usable mode of the same resolution with the highest rate at or below it.
std::optional<Json> cappedModeFor(const Json& physicalMode, const Json& modes, double hz);

// Journal after capping: a new record replaces the one of its display, or is added.
Json mergeRefreshRecords(const Json& journal, const Json& newRecords);

}  // namespace brannock
