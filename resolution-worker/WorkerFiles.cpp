#include "resolution-worker/WorkerFiles.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/Uuid.h"

namespace brannock {

bool writeFileAtomically(const std::string& path, const std::string& bytes, bool flush) {
    std::string temporary =
        path + "." + std::to_string(static_cast<unsigned>(::getpid())) + "." + platform::Uuid::generate().toString();
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 1) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    if (ok && flush && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

std::optional<std::string> readOwnedFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid() || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxOwnedFileBytes) {
        ::close(fd);
        return std::nullopt;
    }
    std::string bytes;
    char chunk[8192];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
        if (bytes.size() > kMaxOwnedFileBytes) {  // grew while being read
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return bytes;
}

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
