#include "folder-colour/FolderTintRestore.h"

#include "platform/core/Files.h"
#include "platform/core/Json.h"

namespace huemont {

std::string folderTintRestorePath(const std::string& applicationSupport) {
    return applicationSupport + "/Vistrel/FolderTintRestore.json";
}

FolderTintRestoreRead readFolderTintRestore(const std::string& path) {
    FolderTintRestoreRead read;
    platform::Result<std::string> bytes = platform::files::readOwnedRegularFile(path, kMaxFolderTintRestoreBytes);
    if (!bytes.ok()) return read;
    read.dataRead = true;
    std::optional<Json> parsed = platform::json::parse(*bytes);
    if (parsed && parsed->is_object()) read.record = std::move(*parsed);
    return read;
}

platform::Status writeFolderTintRestore(const std::string& path, const Json& record) {
    platform::Status folder = platform::files::createFolders(platform::files::parent(path));
    if (!folder.ok()) return folder;
    return platform::files::atomicWrite(path, platform::json::compact(record));
}

Json makeFolderTintRestoreRecord(const Json& current, const Json& record, const Json& desired) {
    auto applied = record.find("applied");
    bool owned = applied != record.end() && folderColoursMatch(&current, &*applied);
    Json original = current;
    if (owned) {
        auto recorded = record.find("original");
        original = recorded == record.end() ? Json(nullptr) : *recorded;
    }
    return Json{{"original", original}, {"applied", desired}};
}

}  // namespace huemont
