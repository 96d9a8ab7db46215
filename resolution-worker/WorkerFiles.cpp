/*
 * Wraps the platform's file calls for the worker and reduces their errors to false or none. JSON
 * reading builds on the bounded read, so the owner and size rules hold there too.
 */
#include "resolution-worker/WorkerFiles.h"

#include "platform/core/Files.h"

namespace brannock {

bool writeFileAtomically(const std::string& path, const std::string& bytes, bool flush) {
    return platform::files::atomicWrite(path, bytes, platform::files::kPrivateFileMode, flush).ok();
}

std::optional<std::string> readOwnedFile(const std::string& path) {
    auto bytes = platform::files::readOwnedRegularFile(path, kMaxOwnedFileBytes);
    if (!bytes) return std::nullopt;
    return std::move(bytes).value();
}

// An unreadable file, broken JSON and the wrong top-level kind all give none.
std::optional<Json> readJSONFile(const std::string& path, JsonKind kind) {
    auto bytes = readOwnedFile(path);
    if (!bytes) return std::nullopt;
    auto parsed = platform::json::parse(*bytes);
    if (!parsed) return std::nullopt;
    if (kind == JsonKind::Object && !parsed->is_object()) return std::nullopt;
    if (kind == JsonKind::Array && !parsed->is_array()) return std::nullopt;
    return parsed;
}

}  // namespace brannock
