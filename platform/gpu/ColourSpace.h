#pragma once
// Named colour spaces, compared by name (the system's named colour spaces).
#include <string>

namespace platform::gpu {

class ColourSpace {
public:
    static ColourSpace sRGB() { return ColourSpace("sRGB"); }
    static ColourSpace displayP3() { return ColourSpace("displayP3"); }
    static ColourSpace extendedLinearSRGB() { return ColourSpace("extendedLinearSRGB"); }
    static ColourSpace linearSRGB() { return ColourSpace("linearSRGB"); }
    // The display's own RGB space; encoded like sRGB here.
    static ColourSpace deviceRGB() { return ColourSpace("deviceRGB"); }
    static ColourSpace genericGray() { return ColourSpace("genericGray"); }

    explicit ColourSpace(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }
    // Values are stored linearly (no transfer function).
    bool isLinear() const { return name_ == "extendedLinearSRGB" || name_ == "linearSRGB"; }
    bool isDisplayP3() const { return name_ == "displayP3"; }
    bool operator==(const ColourSpace&) const = default;

private:
    std::string name_;
};

}  // namespace platform::gpu
