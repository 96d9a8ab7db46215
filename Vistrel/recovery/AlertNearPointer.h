#pragma once
// The program's modal alert, placed on the screen under the pointer.
#include <string>
#include <vector>

namespace platform {
class System;
}

namespace vistrel {

struct AlertContent {
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttons;  // first is the default
};

// Modal responses: 1000 for the first button, 1001 the second, 1002 the third.
inline constexpr int kAlertFirstButtonReturn = 1000;

// Runs the alert modally (main thread), centred on the pointer and clamped
// into the visible frame of the screen nearest to it; the placement is
// applied again once the modal loop runs. Returns the modal response, 0 when
// the alert was closed without a button.
int runAlertNearPointer(platform::System& system, const AlertContent& alert);

}  // namespace vistrel
