/*
 * Turns numbers, sizes and rectangles into log text, with the latter two built on the form for a
 * number.
 */
#include "Vistrel/capture/CaptureSessionSupport.h"

#include <charconv>
#include <cmath>


namespace vistrel::capture_support {

std::string describe(double value) {
    // Without these two early returns the suffix below would make "nan.0" and "inf.0".
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char text[64];
    auto [end, error] = std::to_chars(text, text + sizeof text, value);
    std::string out(text, end);
    // An exponent form such as 1e+30 is left alone.
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

std::string describe(const platform::Size& size) { return "(" + describe(size.width) + ", " + describe(size.height) + ")"; }

std::string describe(const platform::Rect& rect) {
    return "(" + describe(rect.minX()) + ", " + describe(rect.minY()) + ", " + describe(rect.width()) + ", " + describe(rect.height()) + ")";
}

}  // namespace vistrel::capture_support
