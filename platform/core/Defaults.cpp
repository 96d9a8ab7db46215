#include "platform/core/Defaults.h"

#include <cerrno>

#include "platform/core/FileLock.h"
#include "platform/core/Files.h"
#include "platform/core/Json.h"

namespace platform {

namespace {

// The domain's values, or nullopt when the file exists but cannot be used.
// A missing file is an empty domain. Entries that are no property-list value
// (edited by hand, written by something else) are skipped one by one, so one
// bad entry does not cost the others.
std::optional<plist::Dictionary> load(const std::string& path) {
    auto text = files::readOwnedRegularFile(path, Defaults::kMaxFileBytes);
    if (!text) {
        if (files::isMissing(text.error())) return plist::Dictionary{};
        return std::nullopt;
    }
    auto parsed = json::parse(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    plist::Dictionary values;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        // Typed JSON escapes a leading '$' by doubling it; undo that per entry.
        std::string key = it.key();
        if (!key.empty() && key[0] == '$') {
            if (key.size() < 2 || key[1] != '$') continue;
            key.erase(0, 1);
        }
        auto value = plist::fromTypedJson(it.value());
        if (value) values.insert_or_assign(std::move(key), std::move(value).value());
    }
    return values;
}

}  // namespace

Defaults::Defaults(std::string folder, std::string domain)
    : folder_(std::move(folder)), domain_(std::move(domain)), path_(files::join(folder_, domain_ + ".json")) {
    values_ = load(path_).value_or(plist::Dictionary{});
}

std::optional<plist::Value> Defaults::object(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void Defaults::set(const std::string& key, plist::Value value) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastWrite_ = commitLocked(key, value);
}

void Defaults::remove(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastWrite_ = commitLocked(key, std::nullopt);
}

bool Defaults::contains(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_.count(key) != 0;
}

std::vector<std::string> Defaults::keys() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> result;
    result.reserve(values_.size());
    for (const auto& entry : values_) result.push_back(entry.first);
    return result;
}

std::optional<bool> Defaults::boolean(const std::string& key) const {
    auto v = object(key);
    return v ? v->asBool() : std::nullopt;
}

std::optional<std::int64_t> Defaults::integer(const std::string& key) const {
    auto v = object(key);
    return v ? v->asInteger() : std::nullopt;
}

std::optional<double> Defaults::real(const std::string& key) const {
    auto v = object(key);
    if (!v || !v->is(plist::Value::Type::Real)) return std::nullopt;
    return v->asNumber();
}

std::optional<double> Defaults::number(const std::string& key) const {
    auto v = object(key);
    return v ? v->asNumber() : std::nullopt;
}

std::optional<std::string> Defaults::string(const std::string& key) const {
    auto v = object(key);
    if (!v || !v->asString()) return std::nullopt;
    return *v->asString();
}

std::optional<plist::Data> Defaults::data(const std::string& key) const {
    auto v = object(key);
    if (!v || !v->asData()) return std::nullopt;
    return *v->asData();
}

std::optional<plist::Array> Defaults::array(const std::string& key) const {
    auto v = object(key);
    if (!v || !v->asArray()) return std::nullopt;
    return *v->asArray();
}

std::optional<plist::Dictionary> Defaults::dictionary(const std::string& key) const {
    auto v = object(key);
    if (!v || !v->asDictionary()) return std::nullopt;
    return *v->asDictionary();
}

void Defaults::reload() {
    auto fresh = load(path_);
    std::lock_guard<std::mutex> lock(mutex_);
    // A file that cannot be read or parsed keeps what this process knows.
    if (fresh) values_ = std::move(*fresh);
}

Status Defaults::lastWriteStatus() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastWrite_;
}

Status Defaults::commitLocked(const std::string& key, const std::optional<plist::Value>& value) {
    // This process sees its change whatever happens to the file.
    auto apply = [&](plist::Dictionary& values) {
        if (value) values.insert_or_assign(key, *value);
        else values.erase(key);
    };
    apply(values_);
    if (auto made = files::ensurePrivateFolder(folder_); !made) return made;
    FileLock domainLock(path_ + ".lock");
    if (auto locked = domainLock.lock(); !locked) return locked;
    // Merge into the file as it is now, so keys other processes wrote since
    // this one last read survive. A damaged file is replaced by what this
    // process knows.
    std::optional<plist::Dictionary> onDisk = load(path_);
    plist::Dictionary merged = onDisk ? *onDisk : values_;
    apply(merged);
    values_ = merged;
    if (onDisk && merged == *onDisk) return {};  // nothing to change
    json::Json object = plist::toTypedJson(plist::Value(merged));
    std::string text = object.dump(2, ' ', false, json::Json::error_handler_t::replace);
    text += '\n';
    return files::atomicWrite(path_, text, files::kPrivateFileMode);
}

}  // namespace platform
