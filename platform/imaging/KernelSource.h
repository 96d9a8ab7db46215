#pragma once
// The declaration a kernel source names ("kernel vec4 <name>(<parameters>)",
// "kernel vec2 ..." for warps), shared by the three kernel kinds.
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Result.h"
#include "platform/imaging/ColourKernel.h"

namespace platform::imaging {

struct KernelDeclaration {
    std::string returnType;
    std::string name;
    std::vector<KernelParameter> parameters;
};
// Fails as a compiler would on a source without a readable declaration, and
// whenever setColourKernelCompilationFails(true) is in force.
Result<KernelDeclaration> parseKernelDeclaration(std::string_view source);
// Splits arguments into images and four-float vectors in parameter order;
// false when one does not fit its parameter (or an image is empty).
bool splitKernelArguments(const std::vector<KernelParameter>& parameters, const std::vector<KernelArgument>& arguments,
                          std::vector<Image>& images, std::vector<std::array<float, 4>>& vectors);

}  // namespace platform::imaging
