/*
 * Turns a downloaded zip into an unpacked app beside the installed one, or into an error that
 * leaves no staging folder in use. prepareUpdate() runs the steps in order: size, digest and
 * signature of the archive, write access to the target, unpacking, then the app's identifier and
 * build. Unpacking reads the archive twice through one descriptor: planUnpacking() checks each
 * entry and writes nothing, then unpackInto() writes only entries that match that plan. The
 * archive is removed at the end of prepareUpdate() whether it succeeds or fails.
 */
#include "CorvaneBetaKit/updates/PrepareUpdate.h"

#include <QByteArray>
#include <archive.h>
#include <archive_entry.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "CorvaneBetaKit/updates/UpdateFeed.h"
#include "platform/core/Bundle.h"
#include "platform/core/Files.h"
#include "platform/core/Posix.h"
#include "platform/core/Uuid.h"

namespace corvane {

namespace {

// The size of the read buffer in sha256Hex(), 1 MiB, so memory use does not grow with the archive.
constexpr std::size_t kChunk = 1u << 20;
constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

// Cuts the last extension: "Sample.app" gives "Sample". A name whose only dot comes first, such as
// ".hidden", is kept whole.
std::string stem(const std::string& path) {
    std::string name = platform::files::lastComponent(path);
    auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Returns -1 for a missing path and for anything but a regular file. lstat() does not follow a
// symbolic link, so a link also gives -1.
std::int64_t fileSize(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

platform::Error archiveRefused(const std::string& reason) {
    return betaUpdateError("The new build couldn\u2019t be checked (archive " + reason + ").");
}

// Accepts digits of either case, two to a byte: "a0" becomes 10 * 16 + 0 = 160. An odd length or
// another character gives nullopt. Empty text gives an empty list, so the caller has to check the
// length.
std::optional<std::vector<unsigned char>> fromHex(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<unsigned char> bytes;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = digit(text[i]), low = digit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return bytes;
}

// Splits a relative entry path into its components; none for an absolute
// path or one with a ".." component ("." and empty components dropped).
std::optional<std::vector<std::string>> safeComponents(const std::string& path) {
    // The result is a cleaned form: "./Sample.app//Contents/" gives "Sample.app" and "Contents".
    // Both readings compare names in this form.
    if (path.empty() || path.front() == '/') return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // A path such as "./" has no component left and is refused like an absolute one.
    if (parts.empty()) return std::nullopt;
    return parts;
}

// Joins the first count components. The count must not exceed the number of parts.
std::string joined(const std::vector<std::string>& parts, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) path += (i ? "/" : "") + parts[i];
    return path;
}

// The number of leading components of `parts` that make up its bundle: up to
// and including the first one named *.app, or none outside a bundle. A
// bundle is moved out of the staging folder whole, so what its links reach
// must lie within it.
std::size_t bundleDepth(const std::vector<std::string>& parts) {
    // The last component is left out, because an entry named *.app is not inside itself.
    // "dist/Sample.app/Contents/x" gives 2, while "Sample.app" alone gives 0.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string& part = parts[i];
        if (part.size() > 4 && part.compare(part.size() - 4, 4, ".app") == 0) return i + 1;
    }
    return 0;
}

// The archive's links by path (components joined with '/') to their target text.
using LinkTable = std::map<std::string, std::string>;

// Follows `target` from the folder `at` the way the kernel will once every
// entry is on disk: through the other links of the archive, ".." taken
// after each link is followed. False when it would leave the first `floor`
// components, is absolute, or follows too many links (a loop).
bool resolvesWithin(std::vector<std::string>& at, const std::string& target, std::size_t floor,
                    const LinkTable& links, int& budget) {
    if (target.empty() || target.front() == '/') return false;
    std::size_t start = 0;
    while (start <= target.size()) {
        std::size_t slash = target.find('/', start);
        std::string part = target.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") {
            // At the floor a further ".." would leave the permitted folder. From
            // "Sample.app/Contents" with floor 1, "../x" is accepted, but "../../x" is refused at
            // its second "..".
            if (at.size() <= floor) return false;
            at.pop_back();
        } else if (!part.empty() && part != ".") {
            at.push_back(part);
            // Looked up after each component, so links in the middle of a target are followed as
            // well as one at its end.
            auto link = links.find(joined(at, at.size()));
            if (link != links.end()) {
                // The budget is shared by the whole recursion. Two links that point at each other
                // use it up and are refused, where the recursion would otherwise not end.
                if (--budget < 0) return false;
                // A link's target is relative to the folder that holds the link, so the link's own
                // name is taken off first. The recursive call then leaves the resolved place in
                // at, and the remaining components continue from there.
                at.pop_back();
                if (!resolvesWithin(at, link->second, floor, links, budget)) return false;
            }
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return true;
}

// What the first reading of the archive found of one entry; the second
// reading, which writes, must meet the same entries.
struct PlannedEntry {
    // The cleaned path from safeComponents(), not the raw text in the archive.
    std::string name;
    mode_t type = 0;
    std::int64_t size = 0;  // declared; data beyond it is refused
    std::string link;
};

// These helpers assemble little-endian numbers byte by byte, so neither the alignment of the
// buffer nor the byte order of the machine matters: 0x34 0x12 gives 0x1234. The caller must have
// checked that enough bytes follow.
std::uint32_t little16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t little32(const unsigned char* p) { return little16(p) | (little16(p + 2) << 16); }
std::uint64_t little64(const unsigned char* p) { return little32(p) | (std::uint64_t{little32(p + 4)} << 32); }

// Fills the buffer completely or returns false, also when the file ends early. pread() leaves the
// descriptor's position alone, so it does not disturb the zip reader that uses the same
// descriptor.
bool readAt(int fd, std::uint64_t offset, std::size_t length, std::vector<unsigned char>& out) {
    out.resize(length);
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The file types the archive's central directory gives its entries (the
// high half of the external attributes). The zip reader turns some types,
// a FIFO among them, into regular files, so they are read here. nullopt
// when the directory cannot be found or read within bounds.
std::optional<std::vector<mode_t>> centralDirectoryTypes(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 22) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The end record is 22 bytes plus a comment of at most 65535, so it must start within the last
    // 65557 bytes. A smaller file is read whole.
    const std::size_t tailLength = static_cast<std::size_t>(std::min<std::uint64_t>(size, 22 + 65535));
    std::vector<unsigned char> tail;
    if (!readAt(fd, size - tailLength, tailLength, tail)) return std::nullopt;
    // The end record whose comment reaches exactly to the end of the file.
    std::optional<std::size_t> end;
    // Searches backwards from the last position where a whole record fits: with a tail of 100
    // bytes the first index tried is 78. The decrement in the condition lets index 0 be tried
    // without the unsigned counter wrapping in the body.
    for (std::size_t i = tailLength - 22 + 1; i-- > 0;) {
        if (little32(&tail[i]) == 0x06054b50 && i + 22 + little16(&tail[i + 20]) == tailLength) {
            end = i;
            break;
        }
    }
    if (!end) return std::nullopt;
    std::uint64_t count = little16(&tail[*end + 10]);
    std::uint64_t length = little32(&tail[*end + 12]);
    std::uint64_t offset = little32(&tail[*end + 16]);
    // A field with all bits set means that the real value is in the zip64 record, which is found
    // through a locator of 20 bytes directly before the end record.
    if (count == 0xffff || length == 0xffffffff || offset == 0xffffffff) {
        // Converts the index in the tail to an offset in the file. For 100000 bytes, a tail of
        // 65557 and an end record at index 65535, this is 34443 + 65535 = 99978, which is 22 bytes
        // before the end.
        const std::uint64_t locatorAt = size - tailLength + *end;
        std::vector<unsigned char> locator, record;
        if (locatorAt < 20 || !readAt(fd, locatorAt - 20, 20, locator) || little32(locator.data()) != 0x07064b50)
            return std::nullopt;
        const std::uint64_t recordAt = little64(&locator[8]);
        // The offset comes from the archive, so it is compared with the size before the
        // subtraction, which would wrap if the offset were larger.
        if (recordAt > size || size - recordAt < 56 || !readAt(fd, recordAt, 56, record) ||
            little32(record.data()) != 0x06064b50)
            return std::nullopt;
        count = little64(&record[32]);
        length = little64(&record[40]);
        offset = little64(&record[48]);
    }
    // Limits the entry count and caps the directory at 64 MiB before memory is allocated for it.
    // The test of offset against size must come first, so that size - offset cannot wrap.
    if (count > static_cast<std::uint64_t>(kMaxArchiveEntries) || length > (64u << 20) || offset > size ||
        length > size - offset)
        return std::nullopt;
    std::vector<unsigned char> directory;
    if (!readAt(fd, offset, static_cast<std::size_t>(length), directory)) return std::nullopt;
    std::vector<mode_t> types;
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        // at never exceeds the directory size here, because the check at the end of the loop body
        // returns first. The subtraction therefore cannot wrap.
        if (directory.size() - at < 46 || little32(&directory[at]) != 0x02014b50) return std::nullopt;
        // The upper 16 bits hold the Unix mode: 0x81A40000 gives 0x81A4, octal 100644, and the
        // mask leaves S_IFREG. An entry without a Unix type gives 0, which planUnpacking()
        // accepts.
        types.push_back(static_cast<mode_t>((little32(&directory[at + 38]) >> 16) & S_IFMT));
        // A header is 46 fixed bytes followed by name, extra field and comment. With lengths 10, 4
        // and 0 the next header starts 60 bytes further on.
        at += 46 + std::size_t{little16(&directory[at + 28])} + little16(&directory[at + 30]) +
              little16(&directory[at + 32]);
        if (at > directory.size()) return std::nullopt;
    }
    return types;
}

// Frees the reader on each way out, so the many early returns need no cleanup of their own.
struct ReadArchive {
    archive* handle = archive_read_new();
    ~ReadArchive() { archive_read_free(handle); }
};
// libarchive also closes a writer that is still open when it is freed, which covers the paths that
// stop early.
struct WriteDisk {
    archive* handle = archive_write_disk_new();
    ~WriteDisk() { archive_write_free(handle); }
};

bool openReader(ReadArchive& reader, int fd) {
    // Seekable only: entries, types and sizes come from the central directory.
    archive_read_support_format_zip_seekable(reader.handle);
    // Both readings share one descriptor, and the first one moves its position, so each starts by
    // going back to the beginning.
    return ::lseek(fd, 0, SEEK_SET) == 0 && archive_read_open_fd(reader.handle, fd, 64 * 1024) == ARCHIVE_OK;
}

// The first reading: every entry is checked before anything is written.
platform::Result<std::vector<PlannedEntry>> planUnpacking(int fd, const std::string& folder) {
    // Returns the entries in the order in which the reader delivers them, since unpackInto()
    // compares by index. Checks that concern one entry run in the loop. Those that need the full
    // list of links, the central directory or the total size follow it.
    ReadArchive reader;
    if (!openReader(reader, fd)) return archiveRefused("unreadable");
    std::vector<PlannedEntry> plan;
    std::set<std::string> names;
    LinkTable links;
    std::int64_t declared = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        int r = archive_read_next_header(reader.handle, &entry);
        if (r == ARCHIVE_EOF) break;
        // Warnings from libarchive are refused too, not only errors.
        if (r != ARCHIVE_OK) return archiveRefused("unreadable");
        if (static_cast<std::int64_t>(plan.size()) >= kMaxArchiveEntries) return archiveRefused("too large");
        const char* name = archive_entry_pathname(entry);
        auto parts = safeComponents(name ? name : "");
        if (!parts) return archiveRefused("path");
        if (archive_entry_hardlink(entry)) return archiveRefused("hard link");
        PlannedEntry planned{joined(*parts, parts->size()), archive_entry_filetype(entry), 0, {}};
        // Compared in cleaned form, so "a/b" and "a//b" count as the same path and the second is
        // refused.
        if (!names.insert(planned.name).second) return archiveRefused("path");
        if (planned.type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target) return archiveRefused("link");
            planned.link = target;
            // Collected now and judged after the loop, because a link may come later in the
            // archive than the entries or links it affects.
            links[planned.name] = planned.link;
        } else if (planned.type == AE_IFREG) {
            // The declared size is needed as the upper bound for the data in the second reading,
            // so an entry without one is refused.
            if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0) return archiveRefused("entry");
            planned.size = archive_entry_size(entry);
            // Written as a subtraction so that the sum cannot overflow. With a limit of 100 and 80
            // already declared, 20 more bytes pass and 21 are refused.
            if (planned.size > kMaxUnpackedBytes - declared) return archiveRefused("too large");
            declared += planned.size;
        } else if (planned.type != AE_IFDIR) {
            return archiveRefused("special file");
        }
        plan.push_back(std::move(planned));
        if (archive_read_data_skip(reader.handle) != ARCHIVE_OK) return archiveRefused("unreadable");
    }
    // The two lists are matched by count, not by position. Each type must be acceptable in itself,
    // so it does not matter which entry it belongs to.
    auto types = centralDirectoryTypes(fd);
    if (!types || types->size() != plan.size()) return archiveRefused("unreadable");
    for (mode_t type : *types)
        if (type != 0 && type != S_IFREG && type != S_IFDIR && type != S_IFLNK) return archiveRefused("special file");

    // Links resolved together, as they will be on disk: no entry lies behind
    // a link, and no link reaches out of its bundle (or the folder).
    for (const PlannedEntry& planned : plan) {
        auto parts = *safeComponents(planned.name);
        // Looks at each parent of the entry: for "a/b/c" these are "a" and "a/b". If one were a
        // link, the entry would be written wherever that link points.
        for (std::size_t depth = 1; depth < parts.size(); ++depth)
            if (links.count(joined(parts, depth))) return archiveRefused("link");
        if (planned.type != AE_IFLNK) continue;
        // Resolution starts in the folder that contains the link, with a fresh budget of 40
        // followed links for each one.
        std::vector<std::string> at(parts.begin(), parts.end() - 1);
        int budget = 40;
        if (!resolvesWithin(at, planned.link, bundleDepth(parts), links, budget)) return archiveRefused("link");
    }

    // What is declared must fit beside what the volume keeps free.
    struct statvfs volume {};
    // The staging folder lies beside the app to be replaced, so its parent gives the volume that
    // has to hold the unpacked files.
    if (::statvfs(platform::files::parent(folder).c_str(), &volume) == 0) {
        const auto available = static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
        if (static_cast<std::uint64_t>(declared) + kUnpackReserveBytes > available) return archiveRefused("too large");
    }
    return plan;
}

// Opens the archive once and uses that descriptor for both readings, so putting another file at
// the path in between does not change what is read. On an error, entries already written stay in
// the folder, and unpackArchive() removes them.
platform::Status unpackInto(const std::string& archivePath, const std::string& folder) {
    auto opened = platform::files::openOwnedRegularFile(archivePath, kNoLimit);
    if (!opened) return opened.error();
    // Declared before the reader and writer, so it is destroyed after them and the descriptor
    // stays open as long as they need it.
    struct CloseFd {
        int fd;
        ~CloseFd() { ::close(fd); }
    } closeFd{*opened};
    auto plan = planUnpacking(closeFd.fd, folder);
    if (!plan) return plan.error();

    ReadArchive reader;
    WriteDisk writer;
    // Owners are not restored; links are never written through. Entry names
    // are checked above and written under the folder's absolute path.
    archive_write_disk_set_options(writer.handle, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                      ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                      ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                      ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (!openReader(reader, closeFd.fd)) return archiveRefused("unreadable");
    platform::Status status;
    archive_entry* entry = nullptr;
    for (std::size_t index = 0;; ++index) {
        int r = archive_read_next_header(reader.handle, &entry);
        if (r == ARCHIVE_EOF) {
            // An archive that ends before all planned entries were met is refused, even though
            // each entry so far matched.
            if (index != plan->size()) status = archiveRefused("unreadable");
            break;
        }
        const char* name = archive_entry_pathname(entry);
        // A failed read gives no parts, so the comparison below handles it together with a
        // mismatch.
        auto parts = r == ARCHIVE_OK ? safeComponents(name ? name : "") : std::nullopt;
        // The same entries as the first reading, or nothing more is written.
        if (!parts || index >= plan->size() || joined(*parts, parts->size()) != (*plan)[index].name ||
            archive_entry_filetype(entry) != (*plan)[index].type ||
            (archive_entry_filetype(entry) == AE_IFLNK &&
             (!archive_entry_symlink(entry) || (*plan)[index].link != archive_entry_symlink(entry))) ||
            (archive_entry_filetype(entry) == AE_IFREG && archive_entry_size(entry) != (*plan)[index].size)) {
            status = archiveRefused("unreadable");
            break;
        }
        const PlannedEntry& planned = (*plan)[index];
        std::string full = folder;
        for (const auto& part : *parts) full += "/" + part;
        archive_entry_set_pathname(entry, full.c_str());
        // Keeps only the read, write and execute bits. A mode of 04755 becomes 0755, so
        // set-user-ID, set-group-ID and sticky bits are not carried over.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        archive_entry_set_uid(entry, ::geteuid());
        archive_entry_set_gid(entry, ::getegid());
        if (archive_write_header(writer.handle, entry) != ARCHIVE_OK) {
            status = archiveRefused("entry");
            break;
        }
        if (planned.type == AE_IFREG) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            std::int64_t written = 0;
            // Set when the next block would exceed the declared size: with 100 declared and 90
            // written, a block of 20 is refused before any of it is written.
            bool beyondDeclared = false;
            int d;
            while ((d = archive_read_data_block(reader.handle, &block, &size, &offset)) == ARCHIVE_OK) {
                // Never more than the entry declared: the reader only notices afterwards.
                if (static_cast<std::int64_t>(size) > planned.size - written) {
                    beyondDeclared = true;
                    break;
                }
                written += static_cast<std::int64_t>(size);
                if (archive_write_data_block(writer.handle, block, size, offset) != ARCHIVE_OK) {
                    // A failed write leaves the loop with a value other than ARCHIVE_EOF, so the
                    // check below refuses the archive as it does for a failed read.
                    d = ARCHIVE_FATAL;
                    break;
                }
            }
            if (beyondDeclared) {
                status = archiveRefused("too large");
                break;
            }
            if (d != ARCHIVE_EOF) {
                status = archiveRefused("unreadable");
                break;
            }
        }
        if (archive_write_finish_entry(writer.handle) != ARCHIVE_OK) {
            status = archiveRefused("entry");
            break;
        }
    }
    // Closing applies work that libarchive puts off until the end, such as the times and
    // permissions of folders, so its result counts as well. After an earlier error the first
    // status is kept.
    if (status && archive_write_close(writer.handle) != ARCHIVE_OK) status = archiveRefused("entry");
    archive_read_close(reader.handle);
    return status;
}

}  // namespace

// The result is dropped on purpose, so that a failed cleanup does not take the place of the error
// being reported.
void removeQuietly(const std::string& path) { (void)platform::files::removeAll(path); }

// Reads the file in chunks and returns 64 lowercase hex digits. Callers must lowercase the digest
// they compare it with.
platform::Result<std::string> sha256Hex(const std::string& path) {
    auto opened = platform::files::openOwnedRegularFile(path, kNoLimit);
    if (!opened) return opened.error();
    int fd = *opened;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        ::close(fd);
        return platform::Error("Could not compute a digest of " + path);
    }
    std::vector<unsigned char> chunk(kChunk);
    for (;;) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        // A read interrupted by a signal is repeated, not treated as an error.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved before close(), which may change errno.
            int err = errno;
            ::close(fd);
            return platform::posixError(err, "Could not read " + path);
        }
        if (n == 0) break;
        EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    static const char* kHex = "0123456789abcdef";
    std::string text;
    // Each byte gives two digits, the high half first: 0xaf gives 10 and 15, so "af".
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

// Checks an Ed25519 signature over the archive's bytes. A signature that is missing or malformed,
// or a key that cannot be used, gives the "couldn't be checked" error. A failed verification gives
// the message naming the maker.
platform::Status checkSignature(const std::string& archivePath, const std::optional<std::string>& signature,
                                const std::string& publicKeyHex, const std::string& maker) {
    platform::Error unreadable = betaUpdateError("The new build\u2019s signature couldn\u2019t be checked.");
    if (!signature) return unreadable;
    auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(*signature),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    auto key = fromHex(publicKeyHex);
    // Ed25519 uses signatures of 64 bytes and public keys of 32, so the key text must have 64 hex
    // digits.
    if (!decoded || decoded.decoded.size() != 64 || !key || key->size() != 32) return unreadable;
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()), EVP_PKEY_free);
    if (!pkey) return unreadable;
    auto opened = platform::files::openOwnedRegularFile(archivePath, kNoLimit);
    if (!opened) return opened.error();
    int fd = *opened;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return unreadable;
    }
    // Ed25519 signs the whole message: the archive is mapped read-only.
    auto size = static_cast<std::size_t>(st.st_size);
    // mmap() refuses a length of 0, so an empty file is not mapped. An existing mapping stays
    // valid after the descriptor is closed.
    void* mapped = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
    ::close(fd);
    if (size && mapped == MAP_FAILED) return unreadable;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Gives the verifier a valid pointer for an empty message, whose length is still passed as 0.
    static const unsigned char kEmpty = 0;
    const auto* message = size ? static_cast<const unsigned char*>(mapped) : &kEmpty;
    // No digest is named because Ed25519 does its own hashing. The results are compared with 1
    // because OpenSSL reports some errors as negative numbers, which would count as true.
    bool verified = context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                    EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(decoded.decoded.constData()),
                                     64, message, size) == 1;
    if (size) ::munmap(mapped, size);
    if (!verified)
        return betaUpdateError("The new build isn\u2019t signed by " + maker + "\u2019s developer, so it wasn\u2019t installed.");
    return {};
}

// The folder is removed again if unpacking fails, so the caller finds either a complete result or
// none. If creating it fails, nothing is removed.
platform::Status unpackArchive(const std::string& archivePath, const std::string& folder) {
    if (auto created = platform::files::createPrivateFolder(folder); !created) return created.error();
    platform::Status unpacked = unpackInto(archivePath, folder);
    if (!unpacked) removeQuietly(folder);
    return unpacked;
}

// Looks for the app in the folder itself and one level below, with the top level first, and
// returns the first bundle whose identifier matches. An app nested deeper is not found.
platform::Result<std::string> findApp(const std::string& folder, const std::string& bundleIdentifier) {
    // lstat() does not follow links, so a link to a folder does not count as a real one, neither
    // for the bundle nor for its Contents.
    auto isRealFolder = [](const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    std::vector<std::string> candidates;
    std::vector<std::string> top;
    for (const auto& name : platform::files::listFolder(folder)) top.push_back(platform::files::join(folder, name));
    candidates = top;
    for (const auto& entry : top) {
        if (!isRealFolder(entry)) continue;
        for (const auto& name : platform::files::listFolder(entry)) candidates.push_back(platform::files::join(entry, name));
    }
    for (const auto& candidate : candidates) {
        // The length is checked first, because size() - 4 would wrap for a shorter name.
        if (candidate.size() < 4 || candidate.compare(candidate.size() - 4, 4, ".app") != 0) continue;
        if (!isRealFolder(candidate) || !isRealFolder(candidate + "/Contents")) continue;
        auto identifier = platform::Bundle::atPath(candidate).identifier();
        if (identifier && *identifier == bundleIdentifier) return candidate;
    }
    return betaUpdateError("The download doesn\u2019t contain this app. Please try again later.");
}

// Recognises the names that prepareUpdate() gives its staging folders. For a target "Sample.app"
// this is ".Sample-update-" and exactly eight hex digits, such as ".Sample-update-1A2B3C4D". The
// two must be changed together.
bool isStagingFolderName(const std::string& name, const std::string& target) {
    std::string prefix = "." + stem(target) + "-update-";
    if (name.size() != prefix.size() + 8 || name.compare(0, prefix.size(), prefix) != 0) return false;
    for (std::size_t i = prefix.size(); i < name.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

platform::Result<std::string> prepareUpdate(const UpdateArchive& archive, const std::string& target,
                                            const std::string& publicKeyHex, const std::string& maker) {
    // The archive never survives the call.
    struct RemoveArchive {
        // Holds a reference, not a copy, so the archive argument must stay valid until the
        // function returns. The destructor runs on each return, including the early ones.
        const std::string& path;
        ~RemoveArchive() { removeQuietly(path); }
    } removeArchive{archive.path};

    platform::Error notIntact = betaUpdateError(kDownloadNotIntact);
    // The size is compared first because it is cheap, while the digest and signature read the
    // whole file. A missing file gives -1 and so does not match a real size.
    if (fileSize(archive.path) != archive.bytes) return notIntact;
    auto digest = sha256Hex(archive.path);
    if (!digest) return digest.error();
    if (*digest != lower(archive.sha256)) return notIntact;
    if (auto signed_ = checkSignature(archive.path, archive.signature, publicKeyHex, maker); !signed_)
        return signed_.error();

    // The staging folder is created in the target's parent, so that folder must be writable as
    // well as the app itself. macOS may run a downloaded app from a temporary read-only path
    // containing "AppTranslocation", where it cannot be replaced.
    std::string targetFolder = platform::files::parent(target);
    if (target.find("/AppTranslocation/") != std::string::npos || ::access(targetFolder.c_str(), W_OK) != 0 ||
        ::access(target.c_str(), W_OK) != 0)
        return betaUpdateError("This copy of " + stem(target) +
                               " can\u2019t be replaced where it is. Move it to your Applications folder and try "
                               "again, or download the new beta from the website.");
    std::string staging = platform::files::join(
        targetFolder, "." + stem(target) + "-update-" + platform::Uuid::generate().toString().substr(0, 8));
    if (auto unpacked = unpackArchive(archive.path, staging); !unpacked) return unpacked.error();

    // From here on the staging folder exists, so later errors must go through this helper or the
    // folder would be left behind.
    auto fail = [&](platform::Error error) -> platform::Result<std::string> {
        removeQuietly(staging);
        return error;
    };
    std::string identifier = platform::Bundle::atPath(target).identifier().value_or("");
    auto app = findApp(staging, identifier);
    if (!app) return fail(app.error());
    // Compared as text with the expected build, so "0120" does not match "120".
    auto version = platform::Bundle::atPath(*app).infoString("CFBundleVersion");
    if (!version || *version != archive.build)
        return fail(betaUpdateError("The download isn\u2019t the build it should be. Please try again later."));
    // The app still lies inside the staging folder, which is kept on success and has to be cleaned
    // up after the swap.
    return *app;
}

}  // namespace corvane
