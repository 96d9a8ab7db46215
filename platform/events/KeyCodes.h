// The keys of the US keyboard by their virtual key codes and the modifier
// flags of key events: the one table that the world's typing, the viewer's
// keys and the delivery into windows all read.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace platform::keys {

// Modifier flags of a key or mouse event.
inline constexpr std::uint64_t kCapsLock = 1u << 16;
inline constexpr std::uint64_t kShift = 1u << 17;
inline constexpr std::uint64_t kControl = 1u << 18;
inline constexpr std::uint64_t kOption = 1u << 19;
inline constexpr std::uint64_t kCommand = 1u << 20;
inline constexpr std::uint64_t kNumericPad = 1u << 21;

// A key that types a character: plain, and with Shift.
struct PrintableKey {
    std::uint16_t code;
    char plain, shifted;
};

// The main block's printable keys, the space bar included.
inline constexpr PrintableKey kMainKeys[] = {
    {0, 'a', 'A'},  {1, 's', 'S'},  {2, 'd', 'D'},   {3, 'f', 'F'},  {4, 'h', 'H'},  {5, 'g', 'G'},   {6, 'z', 'Z'},
    {7, 'x', 'X'},  {8, 'c', 'C'},  {9, 'v', 'V'},   {11, 'b', 'B'}, {12, 'q', 'Q'}, {13, 'w', 'W'},  {14, 'e', 'E'},
    {15, 'r', 'R'}, {16, 'y', 'Y'}, {17, 't', 'T'},  {18, '1', '!'}, {19, '2', '@'}, {20, '3', '#'},  {21, '4', '$'},
    {22, '6', '^'}, {23, '5', '%'}, {24, '=', '+'},  {25, '9', '('}, {26, '7', '&'}, {27, '-', '_'},  {28, '8', '*'},
    {29, '0', ')'}, {30, ']', '}'}, {31, 'o', 'O'},  {32, 'u', 'U'}, {33, '[', '{'}, {34, 'i', 'I'},  {35, 'p', 'P'},
    {37, 'l', 'L'}, {38, 'j', 'J'}, {39, '\'', '"'}, {40, 'k', 'K'}, {41, ';', ':'}, {42, '\\', '|'}, {43, ',', '<'},
    {44, '/', '?'}, {45, 'n', 'N'}, {46, 'm', 'M'},  {47, '.', '>'}, {49, ' ', ' '}, {50, '`', '~'},
};

// The numeric keypad's printable keys.
inline constexpr PrintableKey kKeypadKeys[] = {
    {65, '.', '.'}, {67, '*', '*'}, {69, '+', '+'}, {75, '/', '/'}, {78, '-', '-'}, {81, '=', '='}, {82, '0', '0'},
    {83, '1', '1'}, {84, '2', '2'}, {85, '3', '3'}, {86, '4', '4'}, {87, '5', '5'}, {88, '6', '6'}, {89, '7', '7'},
    {91, '8', '8'}, {92, '9', '9'},
};

// Keys named by what they do.
inline constexpr std::uint16_t kReturn = 36, kTab = 48, kSpace = 49, kDelete = 51, kEscape = 53, kRightCommand = 54,
                               kCommandKey = 55, kShiftKey = 56, kCapsLockKey = 57, kOptionKey = 58, kControlKey = 59,
                               kRightShift = 60, kRightOption = 61, kRightControl = 62, kKeypadClear = 71,
                               kKeypadEnter = 76, kHelp = 114, kHome = 115, kPageUp = 116, kForwardDelete = 117,
                               kEnd = 119, kPageDown = 121, kLeftArrow = 123, kRightArrow = 124, kDownArrow = 125,
                               kUpArrow = 126;

// The key of the main block that types `c`, and whether it needs Shift.
constexpr std::optional<std::pair<std::uint16_t, bool>> keyTyping(char c) {
    for (const PrintableKey& k : kMainKeys) {
        if (k.plain == c) return std::pair{k.code, false};
        if (k.shifted == c) return std::pair{k.code, true};
    }
    return std::nullopt;
}

// The printable key of a code, from either block; null for other keys.
constexpr const PrintableKey* printableKey(std::uint16_t code) {
    for (const PrintableKey& k : kMainKeys)
        if (k.code == code) return &k;
    for (const PrintableKey& k : kKeypadKeys)
        if (k.code == code) return &k;
    return nullptr;
}

// The modifier flag a modifier key holds down; 0 for other keys.
constexpr std::uint64_t modifierFlagOfKey(std::uint16_t code) {
    switch (code) {
        case kCommandKey: case kRightCommand: return kCommand;
        case kShiftKey: case kRightShift: return kShift;
        case kCapsLockKey: return kCapsLock;
        case kOptionKey: case kRightOption: return kOption;
        case kControlKey: case kRightControl: return kControl;
        default: return 0;
    }
}

}  // namespace platform::keys
