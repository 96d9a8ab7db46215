/*
 * Makes in memory what the installation tests feed to the updater: a list of ZipEntry values
 * becomes archive bytes in makeZip, and SigningKey and sha256Of give the signature and digest that
 * a feed states for them. bundleEntries returns a good bundle as such a list, so a test can spoil
 * it by adding or replacing entries before zipping. Entries are written as given, without checks,
 * which is what lets an archive carry paths, links and sizes that the updater must refuse.
 */
#pragma once
// Builds for the installation tests: zip archives written here (stored
// entries with Unix modes, so links, FIFOs and hostile names can be made),
// application bundles, and an Ed25519 key pair made by the test.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zlib.h>

#include <QByteArray>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/PropertyList.h"

namespace corvane::testing {

// The factories set the file type bits in `mode`; since content is stored alike for all, these
// bits are what tells a link or a FIFO from a plain file.
struct ZipEntry {
    std::string name;
    std::string content;  // a link's target for links
    std::uint32_t mode = S_IFREG | 0644;
    // Replaces the uncompressed size in both headers while the stored size stays true, so 4096
    // bytes can claim to be 10.
    std::optional<std::uint32_t> declaredSize;  // the uncompressed size written, when not the content's

    static ZipEntry file(std::string name, std::string content, std::uint32_t perm = 0644) {
        return {std::move(name), std::move(content), S_IFREG | perm, std::nullopt};
    }
    // The slash at the end marks a folder in a zip by its name.
    static ZipEntry folder(std::string name) { return {std::move(name) + "/", "", S_IFDIR | 0755, std::nullopt}; }
    static ZipEntry link(std::string name, std::string target) { return {std::move(name), std::move(target), S_IFLNK | 0777, std::nullopt}; }
    static ZipEntry special(std::string name, std::uint32_t type) { return {std::move(name), "", type | 0644, std::nullopt}; }
    static ZipEntry declaring(std::string name, std::string content, std::uint32_t declared) {
        return {std::move(name), std::move(content), S_IFREG | 0644, declared};
    }
};

// Little-endian, as the zip format asks; bits above the sixteenth are dropped.
inline void put16(std::string& out, std::uint32_t value) {
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>((value >> 8) & 0xff);
}
// Low half first, so 0x04034b50 comes out as the bytes 50 4b 03 04.
inline void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

// A zip of stored entries made on a Unix system (modes in the external attributes).
inline std::string makeZip(const std::vector<ZipEntry>& entries) {
    // One pass fills both: `out` takes each local header with its content, `central` the matching
    // directory record, which is appended after the last entry.
    std::string out, central;
    for (const auto& entry : entries) {
        auto crc = static_cast<std::uint32_t>(
            ::crc32(0, reinterpret_cast<const Bytef*>(entry.content.data()), static_cast<uInt>(entry.content.size())));
        auto size = static_cast<std::uint32_t>(entry.content.size());
        auto declared = entry.declaredSize.value_or(size);
        // Taken before the header is written, as the directory record must point at the header's
        // first byte; the first entry's is 0.
        auto offset = static_cast<std::uint32_t>(out.size());
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        put16(out, 0x21);
        put32(out, crc);
        put32(out, size);
        put32(out, declared);
        put16(out, static_cast<std::uint32_t>(entry.name.size()));
        put16(out, 0);
        out += entry.name + entry.content;
        put32(central, 0x02014b50);
        // The high byte 3 names Unix as the making system, which tells a reader to look for a mode
        // in the external attributes.
        put16(central, (3u << 8) | 20);
        put16(central, 20);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, size);
        put32(central, declared);
        put16(central, static_cast<std::uint32_t>(entry.name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        // The mode sits in the upper half: a plain 0644 file, 0x81a4, becomes 0x81a40000.
        put32(central, entry.mode << 16);
        put32(central, offset);
        central += entry.name;
    }
    auto centralOffset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // Entries on this disk and entries in all are the same number, as the archive has one part;
    // put16 limits it to 65535.
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, centralOffset);
    put16(out, 0);
    return out;
}

inline std::string infoPlist(const std::string& identifier, const std::string& build, const std::string& executable) {
    platform::plist::Dictionary info{{"CFBundleIdentifier", identifier},
                                     {"CFBundleVersion", build},
                                     {"CFBundleShortVersionString", "2.0"},
                                     {"CFBundleExecutable", executable}};
    return platform::plist::toXml(platform::plist::Value(info));
}

// The entries of "<prefix>Vistrel.app" whose executable, when started,
// leaves a file "reopened" beside the bundle.
inline std::vector<ZipEntry> bundleEntries(const std::string& identifier, const std::string& build,
                                           const std::string& prefix = "") {
    // From Contents/MacOS the script climbs three levels, through Contents and Vistrel.app, to the
    // folder that holds the bundle, and writes its build there so that a test sees which build
    // ran. `helper` has set-id bits that unpacking must drop, and `Current` is a link that stays
    // inside the bundle and must be accepted.
    return {ZipEntry::folder(prefix + "Vistrel.app"),
            ZipEntry::folder(prefix + "Vistrel.app/Contents"),
            ZipEntry::file(prefix + "Vistrel.app/Contents/Info.plist", infoPlist(identifier, build, "Vistrel")),
            ZipEntry::folder(prefix + "Vistrel.app/Contents/MacOS"),
            ZipEntry::file(prefix + "Vistrel.app/Contents/MacOS/Vistrel",
                           "#!/bin/sh\necho " + build + " > \"$(dirname \"$0\")/../../../reopened\"\n", 0755),
            ZipEntry::file(prefix + "Vistrel.app/Contents/MacOS/helper", "set-id\n", 06755),
            ZipEntry::link(prefix + "Vistrel.app/Contents/Current", "MacOS")};
}

class SigningKey {
public:
    // Each object gets a fresh random key, so a second SigningKey() serves as another signer.
    SigningKey() {
        std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                       EVP_PKEY_CTX_free);
        EVP_PKEY* made = nullptr;
        if (context && EVP_PKEY_keygen_init(context.get()) == 1) EVP_PKEY_keygen(context.get(), &made);
        key_.reset(made);
    }
    // The key of a fixed 32-byte seed (64 hexadecimal digits): a build's
    // test key whose private half the tests hold.
    explicit SigningKey(const std::string& seedHex) {
        unsigned char seed[32] = {};
        // Two digits give one byte, "0a" gives 10. A short text leaves the remaining bytes zero,
        // and digits past the 64th are ignored.
        for (std::size_t i = 0; i < sizeof seed && 2 * i + 1 < seedHex.size(); ++i)
            seed[i] = static_cast<unsigned char>(std::stoi(seedHex.substr(2 * i, 2), nullptr, 16));
        key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed));
    }
    std::string publicKeyHex() const {
        unsigned char raw[32];
        std::size_t length = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_.get(), raw, &length);
        static const char* kHex = "0123456789abcdef";
        std::string text;
        for (std::size_t i = 0; i < length; ++i) text += {kHex[raw[i] >> 4], kHex[raw[i] & 15]};
        return text;
    }
    // Base64 of the signature over `bytes`.
    std::string sign(const std::string& bytes) const {
        std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        unsigned char signature[64];
        std::size_t length = sizeof signature;
        // Ed25519 does its own hashing, so no digest is named and the whole message is signed in
        // one call.
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get());
        EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size());
        return QByteArray(reinterpret_cast<const char*>(signature), static_cast<qsizetype>(length)).toBase64().toStdString();
    }

private:
    struct Free {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    std::unique_ptr<EVP_PKEY, Free> key_;
};

// Lowercase, 64 digits; a test that wants another case must convert it.
inline std::string sha256Of(const std::string& bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* kHex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) text += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
    return text;
}

}  // namespace corvane::testing
