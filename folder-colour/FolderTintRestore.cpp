/*
 * Keeps the restore record on disk and decides which original it remembers. Reading never fails
 * outright: a file that cannot be read or understood gives an empty record, and `dataRead` tells
 * the two cases apart. Writing creates the folder first and passes back the first failure.
 */
#include "folder-colour/FolderTintRestore.h"

#include "platform/core/Files.h"
#include "platform/core/Json.h"

namespace huemont {

void to_json(Json& json, const FolderTintRestoreRecord& record) {
    // Starts from an object because a default Json is null, and an empty record has to be written
    // as {}.
    json = Json::object();
    if (record.original) json["original"] = *record.original;
    if (record.applied) json["applied"] = *record.applied;
}

void from_json(const Json& json, FolderTintRestoreRecord& record) {
    // Clears both members first, so nothing from an earlier value survives when the input lacks
    // them.
    record = {};
    if (!json.is_object()) return;
    if (auto original = json.find("original"); original != json.end())
        record.original = folderColourStateFromJson(*original);
    if (auto applied = json.find("applied"); applied != json.end()) record.applied = folderColourStateFromJson(*applied);
}

std::string folderTintRestorePath(const std::string& applicationSupport) {
    return applicationSupport + "/Vistrel/FolderTintRestore.json";
}

FolderTintRestoreRead readFolderTintRestore(const std::string& path) {
    FolderTintRestoreRead read;
    platform::Result<std::string> bytes = platform::files::readOwnedRegularFile(path, kMaxFolderTintRestoreBytes);
    if (!bytes.ok()) return read;
    // Set before parsing: a readable file with broken content still counts as data, which lets a
    // restore replace it with {}.
    read.dataRead = true;
    if (std::optional<Json> parsed = platform::json::parse(*bytes)) read.record = parsed->get<FolderTintRestoreRecord>();
    return read;
}

platform::Status writeFolderTintRestore(const std::string& path, const FolderTintRestoreRecord& record) {
    platform::Status folder = platform::files::createFolders(platform::files::parent(path));
    if (!folder.ok()) return folder;
    return platform::files::atomicWrite(path, platform::json::compact(Json(record)));
}

FolderTintRestoreRecord makeFolderTintRestoreRecord(const FolderColourState& current,
                                                    const FolderTintRestoreRecord& record,
                                                    const FolderColourState& desired) {
    const bool owned = folderColoursMatch(current, record.applied);
    // Say the user has tint 3 and applies twice: the second time the current state matches
    // "applied", so tint 3 stays the original. Had the user picked tint 5 in between, tint 5 would
    // become the original.
    return FolderTintRestoreRecord{owned ? record.original : current, desired};
}

}  // namespace huemont
