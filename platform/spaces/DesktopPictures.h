#pragma once
// Desktop pictures: the picture file and its display options of each screen,
// kept per Space (a screen shows the picture of the Space it shows now, and
// setting one changes that Space's). Screens are named by display id, as
// their device description does. Main thread, as the workspace is used.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/Result.h"
#include "platform/display/DisplayTypes.h"

namespace platform {

// How a picture is fitted to its screen (the image scaling option).
enum class DesktopImageScaling : std::uint32_t {
    proportionallyDown = 0,
    axesIndependently = 1,  // stretched to the screen
    none = 2,               // centred at its own size
    proportionallyUpOrDown = 3,
};

// Red, green, blue and alpha in sRGB, 0 to 1.
struct DesktopColour {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
    bool operator==(const DesktopColour&) const = default;
};

// The desktop image options; an absent member is an option not given.
struct DesktopImageOptions {
    std::optional<std::uint32_t> imageScaling;  // a DesktopImageScaling value
    std::optional<bool> allowClipping;          // proportional scaling may fill the screen and cut
    std::optional<DesktopColour> fillColor;     // around a picture that does not cover the screen
    bool operator==(const DesktopImageOptions&) const = default;
};

// The domain of the errors the workspace reports for desktop pictures.
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";

class DesktopPictures {
public:
    virtual ~DesktopPictures() = default;
    // The file URL ("file:///...") of the picture the screen shows; none when
    // there is no such screen or its picture is not a file.
    virtual std::optional<std::string> desktopImageURL(DisplayID screen) = 0;
    // Its options; none when there is no such screen.
    virtual std::optional<DesktopImageOptions> desktopImageOptions(DisplayID screen) = 0;
    // Sets the picture of the Space the screen shows now. Fails with the
    // workspace's error (domain and code) when the screen is gone, the URL is
    // not a file URL or no readable picture is there; the screen may show the
    // new picture only a moment later.
    virtual Status setDesktopImageURL(const std::string& url, DisplayID screen, const DesktopImageOptions& options) = 0;
};

}  // namespace platform
