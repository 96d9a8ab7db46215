#pragma once
// Colour kernels: per-pixel functions written in C++ and registered by name;
// "compiling" a kernel source finds the registered function its declaration
// names ("kernel vec4 <name>(<parameters>)") and checks the parameter list.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/Result.h"
#include "platform/imaging/Image.h"
#include "platform/imaging/Vector.h"

namespace platform::imaging {

enum class ParameterType { sample, float1, vec2, vec3, vec4 };

struct KernelParameter {
    ParameterType type;
    std::string name;
    bool operator==(const KernelParameter&) const = default;
};

// What a registered row function is given for one row segment: the image
// arguments' pixels (premultiplied linear working values) and the other
// arguments as four floats each, in parameter order; `count` pixels to write
// to `out`, a whole number of lanes.
struct ColourKernelCall {
    const PixelSpan* samples;
    int sampleCount;
    const float (*vectors)[4];
    int vectorCount;
    const void* uniforms;  // what the definition's prepareUniforms made, or null
    PixelSpan out;
    int count;
    // The segment's first destination centre is (x0 + 0.5, y + 0.5).
    int x0 = 0;
    int y = 0;
};
using ColourKernelFunction = void (*)(const ColourKernelCall& call);

struct ColourKernelDefinition {
    std::string name;
    // True when a declared parameter list fits the function.
    std::function<bool(const std::vector<KernelParameter>&)> accepts;
    ColourKernelFunction function = nullptr;
    // Optional: derives per-kernel constants from the vector arguments once
    // per application instead of once per row.
    std::function<std::shared_ptr<const void>(const float (*vectors)[4], int count)> prepareUniforms;
};
// Any thread; a later registration of the same name replaces the earlier one.
void registerColourKernel(ColourKernelDefinition definition);
// Makes the next compilations fail (as a compiler error would), for tests.
void setColourKernelCompilationFails(bool fails);

using KernelArgument = std::variant<Image, Vector, double>;

class ColourKernel {
public:
    static Result<ColourKernel> make(std::string_view source);

    const std::string& name() const { return name_; }
    const std::vector<KernelParameter>& parameters() const { return parameters_; }

    // The kernel over `extent`; none when the arguments do not fit the parameters.
    std::optional<Image> apply(Rect extent, const std::vector<KernelArgument>& arguments) const;

private:
    std::string name_;
    std::vector<KernelParameter> parameters_;
    ColourKernelFunction function_ = nullptr;
    std::function<std::shared_ptr<const void>(const float (*)[4], int)> prepareUniforms_;
};

}  // namespace platform::imaging
