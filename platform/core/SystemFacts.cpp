/*
 * Answers questions about the operating system and the hardware from the running Linux host, and
 * chooses between those answers and the ones a System provides. The host class keeps no state:
 * uname or a sysfs file is read afresh when a query needs it, and a failed read comes back as an
 * empty string, zeros or no value.
 */
#include "platform/core/SystemFacts.h"

#include <cstdio>
#include <sys/utsname.h>

#include "platform/core/Files.h"
#include "platform/core/System.h"

namespace platform {

namespace {

class HostSystemFacts final : public SystemFacts {
public:
    std::string operatingSystemVersionString() const override {
        struct utsname name {};
        if (::uname(&name) != 0) return {};
        return std::string(name.sysname) + " " + name.release;
    }
    Version operatingSystemVersion() const override {
        struct utsname name {};
        Version version;
        // A release of "6.1.0-18-amd64" scans to 6, 1 and 0. Scanning stops at the first mismatch,
        // and the fields not reached keep their zeros.
        if (::uname(&name) == 0) std::sscanf(name.release, "%d.%d.%d", &version.major, &version.minor, &version.patch);
        return version;
    }
    std::optional<std::int32_t> controlValue(const std::string& name) const override {
        if (name == "hw.optional.arm64") {
            struct utsname info {};
            if (::uname(&info) != 0) return std::nullopt;
            return std::string(info.machine) == "aarch64" ? 1 : 0;
        }
        if (name == "sysctl.proc_translated") return 0;  // nothing runs translated here
        return std::nullopt;
    }
    std::optional<std::string> controlText(const std::string& name) const override {
        if (name != "hw.model") return std::nullopt;
        auto bytes = files::readSystemFile("/sys/class/dmi/id/product_name", 4096);
        if (!bytes) return std::nullopt;
        std::string text = *bytes;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        // A file holding only blanks gives an empty string, which differs from the nullopt of a
        // failed read.
        return text;
    }
};

}  // namespace

SystemFacts& hostSystemFacts() {
    static HostSystemFacts facts;
    return facts;
}

SystemFacts& systemFacts(const System& system) {
    // The reference points into the System's own service, so it must not be kept past that
    // service's release.
    if (SystemFacts* provided = system.find<SystemFacts>()) return *provided;
    return hostSystemFacts();
}

}  // namespace platform
