#pragma once
// The program's modal alert, placed on the screen under the pointer.
#include <optional>
#include <string>
#include <vector>

namespace platform {
class System;
}

namespace vistrel {

struct AlertButton {
    AlertButton(std::string title) : title(std::move(title)) {}
    AlertButton(const char* title) : title(title) {}
    std::string title;
    bool enabled = true;
    // Hover help and accessibility help (why a disabled button cannot act).
    std::string help;
};

// A text field shown under the texts; it is the alert's first responder.
struct AlertTextField {
    std::string text;
    std::string placeholder;
    double width = 320;
    double height = 24;
};

struct AlertContent {
    std::string messageText;
    std::string informativeText;
    std::vector<AlertButton> buttons;
    // Index of the button that Return chooses; none: the first.
    std::optional<std::size_t> defaultButton;
    // Index of the button that Escape chooses; none: the platform's choice.
    std::optional<std::size_t> escapeButton;
    std::optional<AlertTextField> accessory;
    // The window level of the alert (0 normal); above 0 it stays in front of normal windows.
    int level = 0;
};

// Modal responses: 1000 for the first button, 1001 the second, 1002 the third.
inline constexpr int kAlertFirstButtonReturn = 1000;

// Runs the alert modally (main thread), centred on the pointer and clamped
// into the visible frame of the screen nearest to it; the placement is
// applied again once the modal loop runs. Returns the modal response, 0 when
// the alert was closed without a button. With an accessory, its final text
// is written to `accessoryText` when given.
int runAlertNearPointer(platform::System& system, const AlertContent& alert, std::string* accessoryText = nullptr);

}  // namespace vistrel
