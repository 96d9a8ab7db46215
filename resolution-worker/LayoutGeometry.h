#pragma once
// Comparison, prediction and placement over layouts: lists of display records
// as the inventory lists them, read as LayoutEntry records. Entries are
// matched by "uuid", never by position or identifier, since identifiers
// change when displays reconnect.
// Everything here reads only its arguments and, where a DisplayQueries is
// passed, the live state of the displays.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/display/DisplayTypes.h"
#include "resolution-worker/DisplayQueries.h"
#include "resolution-worker/LayoutEntry.h"
#include "resolution-worker/WorkerJson.h"

namespace brannock {

// Entry accessors of a display record.
std::uint32_t entryID(const Json& entry);
std::string entryUUID(const Json& entry);
std::uint32_t entryMirrorOf(const Json& entry);
std::int64_t entryIntX(const Json& entry);  // "x" and "y" taken as integers
std::int64_t entryIntY(const Json& entry);

// The first entry whose "uuid" equals `uuid`, or nullptr.
const Json* entryForUUID(const Json& layout, const std::string& uuid);

bool sameDisplaySet(const Json& a, const Json& b);
bool sameLayout(const Json& expected, const Json& actual);
bool isValidLayout(const Json& layout, const DisplayQueries& displays);
bool mirrorsOwned(const Json& layout, const DisplayQueries& displays);
bool mirrorGeometryConsistent(const Json& entry);
bool mirrorGeometryConsistent(const LayoutEntry& entry);
bool allMirrorGeometryConsistent(const Json& layout);
bool mirrorGeometryBroken(const Json& wanted, const Json& current);
bool mirrorGeometryBroken(const LayoutEntry& wanted, const LayoutEntry& current);
bool originMatches(std::uint32_t id, const Json& entry, const DisplayQueries& displays);
bool originMatches(std::uint32_t id, const LayoutEntry& entry, const DisplayQueries& displays);
bool sameUUIDSet(const Json& a, const Json& b);
bool layoutNeedsRepair(const Json& recorded, const Json& current, bool strict);
bool layoutUsable(bool anySetAllowed, const Json& recorded, const Json& current);
bool targetRestored(const Json& before, const Json& current, const std::string& uuid, std::uint32_t source);
bool externalMirrorEvidence(std::uint32_t expectedSource, std::uint32_t observedSource, std::uint32_t observedVendor,
                            bool primaryFallback);

// The entry's frame: its position and the size in points of its mode (of
// `overrideWidth` x `overrideHeight` for display `overrideID`).
platform::Rect entryRect(const Json& entry, std::uint32_t overrideID = 0, double overrideWidth = 0,
                         double overrideHeight = 0);
// Overlap of more than half a point both ways.
bool rectsOverlap(const platform::Rect& a, const platform::Rect& b);
// Edges within a point of each other, with the other axis overlapping.
bool rectsTouch(const platform::Rect& a, const platform::Rect& b);

// Where a display of `width` x `height` goes at the right edge of the layout.
std::optional<platform::Rect> rightEdgeSlot(const Json& layout, double width, double height);

// The layout after display `id` changes to `width` x `height`, with its
// neighbours moved so that they stay attached; nullopt without that display.
std::optional<Json> resizedLayout(const Json& layout, std::uint32_t id, std::uint32_t width, std::uint32_t height);

// Moves entries that float apart next to the group attached to `anchor`.
void reattachIslands(Json& layout, std::uint32_t anchor, std::uint32_t resizedID, double width, double height);

}  // namespace brannock
