#pragma once
// The restore record "Vistrel/FolderTintRestore.json" in Application
// Support: {"original": state, "applied": state}, or {} when there is
// nothing to put back. Only Huemont reads or writes it, one run at a time.
#include <cstdint>
#include <optional>
#include <string>

#include "folder-colour/FolderColourState.h"
#include "platform/core/Json.h"
#include "platform/core/Result.h"

namespace huemont {

struct FolderTintRestoreRecord {
    std::optional<FolderColourState> original;  // before the first of a row of applies
    std::optional<FolderColourState> applied;   // what Huemont applied last
};

// Absent members are left out, so an empty record is {}.
void to_json(Json& json, const FolderTintRestoreRecord& record);
// Anything that is not an object is the empty record; a member that is no
// state is absent.
void from_json(const Json& json, FolderTintRestoreRecord& record);

struct FolderTintRestoreRead {
    FolderTintRestoreRecord record;  // empty for anything unusable
    bool dataRead = false;           // the file's bytes could be read at all
};

// <applicationSupport>/Vistrel/FolderTintRestore.json
std::string folderTintRestorePath(const std::string& applicationSupport);

// The record is read only when it is a regular file of this user (not a link,
// not a FIFO) of at most this size; anything else reads as {}.
inline constexpr std::uint64_t kMaxFolderTintRestoreBytes = 1048576;
FolderTintRestoreRead readFolderTintRestore(const std::string& path);

// Creates the record's folder with its parents, then writes the record as
// compact JSON atomically.
platform::Status writeFolderTintRestore(const std::string& path, const FolderTintRestoreRecord& record);

// The record to write before applying `desired`: keeps the record's
// "original" while the current state is still the one Huemont applied, so a
// row of applies remembers the colour from before the first of them.
FolderTintRestoreRecord makeFolderTintRestoreRecord(const FolderColourState& current,
                                                    const FolderTintRestoreRecord& record,
                                                    const FolderColourState& desired);

}  // namespace huemont
