#pragma once
// A persistent per-domain key-value store of property-list values, one JSON
// file per domain (<preferences folder>/<domain>.json, 0600, in a private
// folder), written atomically on every change. Several processes may share a
// domain: each change is merged per key into the file as it is then, under a
// lock of the domain ("<domain>.json.lock"), so no process loses another's
// keys. Thread-safe. Other processes' changes are seen after reload() or after
// this process's next change.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/PropertyList.h"
#include "platform/core/Result.h"

namespace platform {

class Defaults {
public:
    // Opens `domain` in `folder`; the file is read now (a missing or unreadable
    // file is an empty domain). The file is read only when it is a regular file
    // of this user of at most kMaxFileBytes.
    Defaults(std::string folder, std::string domain);

    static constexpr std::uint64_t kMaxFileBytes = 32u << 20;

    const std::string& domain() const { return domain_; }
    const std::string& filePath() const { return path_; }

    std::optional<plist::Value> object(const std::string& key) const;
    void set(const std::string& key, plist::Value value);
    void remove(const std::string& key);
    bool contains(const std::string& key) const;
    std::vector<std::string> keys() const;

    // Typed reads: nullopt when absent or of another type. integer() and
    // real() do not convert between each other; number() accepts both.
    std::optional<bool> boolean(const std::string& key) const;
    std::optional<std::int64_t> integer(const std::string& key) const;
    std::optional<double> real(const std::string& key) const;
    std::optional<double> number(const std::string& key) const;
    std::optional<std::string> string(const std::string& key) const;
    std::optional<plist::Data> data(const std::string& key) const;
    std::optional<plist::Array> array(const std::string& key) const;
    std::optional<plist::Dictionary> dictionary(const std::string& key) const;

    // Re-reads the file (another process may have written it).
    void reload();
    // The result of the last write; writes happen on every change.
    Status lastWriteStatus() const;

private:
    // Applies one change (a value, or nullopt for a removal) to the file.
    Status commitLocked(const std::string& key, const std::optional<plist::Value>& value);
    std::string folder_;
    std::string domain_;
    std::string path_;
    mutable std::mutex mutex_;
    plist::Dictionary values_;
    Status lastWrite_;
};

}  // namespace platform
