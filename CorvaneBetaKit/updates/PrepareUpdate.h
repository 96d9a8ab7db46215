#pragma once
// Verifying a downloaded build and staging it beside the application: the
// archive's size and SHA-256, its Ed25519 signature against the configured
// public key, the location, a confined unpacking into a new hidden staging
// folder, the application inside and its build. Blocking; never on the main
// thread. Every failure leaves no archive and no staging folder.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/Result.h"

namespace corvane {

struct UpdateArchive {
    std::string path;                      // the downloaded zip; removed whatever happens
    std::int64_t bytes = 0;                // expected size
    std::string sha256;                    // expected digest, hexadecimal, either case
    std::string build;                     // expected CFBundleVersion
    std::optional<std::string> signature;  // Base64 of the 64-byte Ed25519 signature
};

// The staged application's path inside "<target folder>/.<name>-update-<8 hex>".
platform::Result<std::string> prepareUpdate(const UpdateArchive& archive, const std::string& target,
                                            const std::string& publicKeyHex, const std::string& maker);

// SHA-256 of the file, 64 lower-case hexadecimal digits, read in 1 MiB chunks.
platform::Result<std::string> sha256Hex(const std::string& path);

// The archive's exact bytes against the signature and the key (32 bytes as
// hexadecimal). No signature, an undecodable one or no key: "couldn’t be
// checked"; a signature that does not verify: "isn’t signed by <maker>…".
platform::Status checkSignature(const std::string& archivePath, const std::optional<std::string>& signature,
                                const std::string& publicKeyHex, const std::string& maker);

// Unpacks the zip into `folder`, which it creates (0700, exclusively).
// Every entry is checked before any is written: absolute paths, ".."
// components, names given twice, entries behind a link, links that (followed
// through the archive's other links) reach out of their bundle or the
// folder, hard links, devices, FIFOs and sockets are refused, and so is a
// declared size beyond kMaxUnpackedBytes or beyond what the volume has free
// (less kUnpackReserveBytes). No entry is written beyond its declared size.
// Set-id bits dropped, owners not restored. A refusal fails with "The new
// build couldn’t be checked (archive <reason>)." and removes the folder.
platform::Status unpackArchive(const std::string& archivePath, const std::string& folder);

// The first bundle named *.app directly in `folder` or one level below with
// the identifier; links are never followed.
platform::Result<std::string> findApp(const std::string& folder, const std::string& bundleIdentifier);

// Whether `name` is a staging folder's name for `target`:
// "." + target's name without extension + "-update-" + 8 hexadecimal digits.
bool isStagingFolderName(const std::string& name, const std::string& target);

// Removes a file or folder (links removed, not followed); errors ignored.
void removeQuietly(const std::string& path);

inline constexpr std::int64_t kMaxUnpackedBytes = 8ll << 30;
inline constexpr std::int64_t kMaxArchiveEntries = 200000;
// Left free on the volume after unpacking.
inline constexpr std::uint64_t kUnpackReserveBytes = 256ull << 20;

}  // namespace corvane
