#pragma once
// System-wide hot keys: a key combination registered by one process is
// delivered to that process whichever application is frontmost. Presses
// arrive on the main run loop.
#include <cstdint>
#include <functional>

#include "platform/core/Result.h"

namespace platform {

// Modifier bits of a hot key (the keyboard's modifier mask).
inline constexpr std::uint32_t kHotKeyCommand = 256;
inline constexpr std::uint32_t kHotKeyShift = 512;
inline constexpr std::uint32_t kHotKeyOption = 2048;
inline constexpr std::uint32_t kHotKeyControl = 4096;

struct HotKeyID {
    std::uint32_t signature = 0;  // four characters, most significant first
    std::uint32_t number = 0;
    bool operator==(const HotKeyID&) const = default;
};

inline constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

class HotKeys {
public:
    using HandlerRef = std::uint64_t;
    using HotKeyRef = std::uint64_t;
    virtual ~HotKeys() = default;
    // Installs the handler of hot-key presses of this process (main run loop).
    virtual Result<HandlerRef> installHandler(std::function<void(HotKeyID)> pressed) = 0;
    virtual void removeHandler(HandlerRef handler) = 0;
    // Registers a combination (virtual key code, modifier mask) under `id`.
    virtual Result<HotKeyRef> registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, HotKeyID id) = 0;
    virtual void unregisterHotKey(HotKeyRef hotKey) = 0;
};

}  // namespace platform
