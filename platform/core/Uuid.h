#pragma once
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class Uuid {
public:
    Uuid() = default;  // all zero
    explicit Uuid(std::array<std::uint8_t, 16> bytes) : bytes_(bytes) {}

    // A random (version 4) UUID.
    static Uuid generate();
    // Accepts the 8-4-4-4-12 hexadecimal form, either case; nothing else.
    static std::optional<Uuid> parse(std::string_view text);

    // Canonical upper-case 8-4-4-4-12 text.
    std::string toString() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    bool operator==(const Uuid&) const = default;
    auto operator<=>(const Uuid&) const = default;  // byte order, for ordered containers

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace platform
