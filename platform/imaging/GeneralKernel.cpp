#include "platform/imaging/GeneralKernel.h"

#include <map>
#include <mutex>

#include "platform/imaging/KernelSource.h"

namespace platform::imaging {
namespace {

template <class Definition>
struct Registry {
    std::mutex mutex;
    std::map<std::string, Definition> entries;
};
Registry<GeneralKernelDefinition>& generalRegistry() {
    static Registry<GeneralKernelDefinition> r;
    return r;
}
Registry<WarpKernelDefinition>& warpRegistry() {
    static Registry<WarpKernelDefinition> r;
    return r;
}

class GeneralKernelNode final : public ImageNode {
public:
    GeneralKernelNode(Rect extent, GeneralKernelFunction function, std::vector<Image> images, std::vector<Rect> regions,
                      std::vector<std::array<float, 4>> vectors)
        : ImageNode(extent),
          function_(function),
          images_(std::move(images)),
          regions_(std::move(regions)),
          vectors_(std::move(vectors)) {}

    void evaluate(Evaluation&, int x0, int y, int n, PixelSpan out) const override {
        std::call_once(once_, [this] {
            samplers_.reserve(images_.size());
            for (std::size_t i = 0; i < images_.size(); ++i) samplers_.push_back(Sampler::read(images_[i], regions_[i]));
        });
        GeneralKernelCall call{samplers_.data(), static_cast<int>(samplers_.size()),
                               reinterpret_cast<const float(*)[4]>(vectors_.data()), static_cast<int>(vectors_.size()), x0, y, n, out};
        function_(call);
    }

private:
    GeneralKernelFunction function_;
    std::vector<Image> images_;
    std::vector<Rect> regions_;
    std::vector<std::array<float, 4>> vectors_;
    mutable std::once_flag once_;
    mutable std::vector<Sampler> samplers_;
};

// The registered definition a source names, with its declaration.
template <class Definition>
struct Found {
    KernelDeclaration declaration;
    Definition definition;
};
template <class Definition>
Result<Found<Definition>> lookUp(Registry<Definition>& registry, std::string_view source, const char* returnType) {
    auto parsed = parseKernelDeclaration(source);
    if (!parsed) return parsed.error();
    if (parsed->returnType != returnType) return Error("kernel kind does not match: " + parsed->name, 7, "imaging");
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.entries.find(parsed->name);
    if (it == registry.entries.end()) return Error("unknown kernel: " + parsed->name, 5, "imaging");
    if (it->second.accepts && !it->second.accepts(parsed->parameters))
        return Error("kernel parameters do not match: " + parsed->name, 6, "imaging");
    return Found<Definition>{*parsed, it->second};
}

}  // namespace

void registerGeneralKernel(GeneralKernelDefinition definition) {
    auto& r = generalRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::string name = definition.name;
    r.entries[name] = std::move(definition);
}

void registerWarpKernel(WarpKernelDefinition definition) {
    auto& r = warpRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::string name = definition.name;
    r.entries[name] = std::move(definition);
}

Result<GeneralKernel> GeneralKernel::make(std::string_view source) {
    auto found = lookUp(generalRegistry(), source, "vec4");
    if (!found) return found.error();
    GeneralKernel kernel;
    kernel.name_ = found->declaration.name;
    kernel.parameters_ = found->declaration.parameters;
    kernel.function_ = found->definition.function;
    return kernel;
}

std::optional<Image> GeneralKernel::apply(Rect extent, const RegionOfInterest& roi, const std::vector<KernelArgument>& arguments) const {
    if (!function_ || extent.isEmpty()) return std::nullopt;
    std::vector<Image> images;
    std::vector<std::array<float, 4>> vectors;
    if (!splitKernelArguments(parameters_, arguments, images, vectors)) return std::nullopt;
    std::vector<Rect> regions;
    for (std::size_t i = 0; i < images.size(); ++i) regions.push_back(roi ? roi(static_cast<int>(i), extent) : extent);
    return Image(std::make_shared<GeneralKernelNode>(extent, function_, std::move(images), std::move(regions), std::move(vectors)));
}

Result<WarpKernel> WarpKernel::make(std::string_view source) {
    auto found = lookUp(warpRegistry(), source, "vec2");
    if (!found) return found.error();
    WarpKernel kernel;
    kernel.name_ = found->declaration.name;
    kernel.parameters_ = found->declaration.parameters;
    kernel.function_ = found->definition.function;
    return kernel;
}

std::optional<Image> WarpKernel::apply(Rect extent, const RegionOfInterest& roi, const Image& image,
                                       const std::vector<KernelArgument>& arguments) const {
    if (!function_ || extent.isEmpty() || image.isEmpty()) return std::nullopt;
    std::vector<Image> images;
    std::vector<std::array<float, 4>> vectors;
    if (!splitKernelArguments(parameters_, arguments, images, vectors) || !images.empty()) return std::nullopt;
    auto function = function_;
    Image warped = image.warped(extent, roi ? roi(0, extent) : extent,
                                [function, vectors](double x, double y, double& sx, double& sy) {
                                    function(reinterpret_cast<const float(*)[4]>(vectors.data()), static_cast<int>(vectors.size()),
                                             x, y, sx, sy);
                                });
    if (warped.isEmpty()) return std::nullopt;
    return warped;
}

}  // namespace platform::imaging
