#pragma once
// Facts of the operating system and the machine that reports carry: the
// version, the model and the system control values a report reads. The
// simulated world provides its own (scenario field "system"); off the
// simulation the host's values stand.
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

class System;

class SystemFacts {
public:
    struct Version {
        int major = 0;
        int minor = 0;
        int patch = 0;
    };
    virtual ~SystemFacts() = default;
    // The version as a person reads it ("Linux 6.1.0-18-amd64").
    virtual std::string operatingSystemVersionString() const = 0;
    virtual Version operatingSystemVersion() const = 0;
    // The major number of the desktop system the program was made for, which
    // gates features that need a recent one. The simulated world answers its
    // scenario's "systemVersion" (27 unless it says otherwise); this host,
    // which is no such system, answers its own major number.
    virtual int systemVersion() const { return operatingSystemVersion().major; }
    // A 32-bit system control value by name ("hw.optional.arm64",
    // "sysctl.proc_translated"); none when it cannot be read.
    virtual std::optional<std::int32_t> controlValue(const std::string& name) const = 0;
    // A text control value ("hw.model"); none when it cannot be read.
    virtual std::optional<std::string> controlText(const std::string& name) const = 0;
};

// This machine's own facts: uname, the board's product name, the processor.
SystemFacts& hostSystemFacts();
// The System's facts when it provides them, else the host's.
SystemFacts& systemFacts(const System& system);

}  // namespace platform
