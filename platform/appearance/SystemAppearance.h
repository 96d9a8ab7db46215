#pragma once
// The system appearance as the window server's private framework reads and
// sets it (light or dark, automatic switching), and the accessibility
// setting that asks to reduce motion. Any thread.
#include <optional>

namespace platform {

// Posted on the System's NotificationCenter when the system's light or dark
// appearance changes (no object).
inline constexpr const char* kInterfaceThemeChangedNotification = "AppleInterfaceThemeChangedNotification";

// The framework functions behind the four calls below, by the names the
// window server's private framework exports them under.
namespace appearance_function {
inline constexpr const char* getTheme = "SLSGetAppearanceThemeLegacy";
inline constexpr const char* getSwitchesAutomatically = "SLSGetAppearanceThemeSwitchesAutomatically";
inline constexpr const char* setThemeNotifying = "SLSSetAppearanceThemeNotifying";
inline constexpr const char* setSwitchesAutomatically = "SLSSetAppearanceThemeSwitchesAutomatically";
}  // namespace appearance_function

// The workspace's notification after an accessibility display option (Reduce
// Motion among them) changed; posted on the System's NotificationCenter.
inline constexpr const char* kAccessibilityDisplayOptionsChangedNotification =
    "NSWorkspaceAccessibilityDisplayOptionsDidChangeNotification";

class SystemAppearance {
public:
    virtual ~SystemAppearance() = default;
    // Whether the dark appearance is selected; none when the framework's
    // function is missing.
    virtual std::optional<bool> darkAppearance() = 0;
    // Whether the system switches between light and dark by itself; none
    // when the framework's function is missing.
    virtual std::optional<bool> switchesAutomatically() = 0;
    // Selects the dark or light appearance; `notify` asks the system to tell
    // the applications. False when it could not be set (also when the
    // framework's function is missing).
    virtual bool setDarkAppearance(bool dark, bool notify) = 0;
    virtual bool setSwitchesAutomatically(bool automatic) = 0;
    // The "Reduce motion" accessibility setting.
    virtual bool reduceMotion() = 0;
};

}  // namespace platform
