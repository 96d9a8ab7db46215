/*
 * Turns a kernel declaration into a call of a C++ function registered under the same name.
 * ColourKernel::make parses the source, looks the name up in a registry guarded by a mutex and
 * copies the function out, so registration has to come first. apply then sorts the arguments into
 * images and float vectors, prepares the uniforms once and returns an image whose node calls the
 * function for each row segment.
 */
#include "platform/imaging/ColourKernel.h"

#include "platform/imaging/KernelSource.h"

#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

namespace platform::imaging {
namespace {

// The mutex and the map are function-local statics, built at first use, so a kernel can be
// registered during static initialisation whatever the order of the translation units.
std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, ColourKernelDefinition>& registry() {
    static std::map<std::string, ColourKernelDefinition> r;
    return r;
}
std::atomic<bool> compilationFails{false};

// Gives none for an unknown word, which parseKernelDeclaration reports as error 4.
std::optional<ParameterType> parameterType(const std::string& word) {
    if (word == "__sample" || word == "sampler" || word == "sample_t") return ParameterType::sample;
    if (word == "float") return ParameterType::float1;
    if (word == "vec2") return ParameterType::vec2;
    if (word == "vec3") return ParameterType::vec3;
    if (word == "vec4") return ParameterType::vec4;
    return std::nullopt;
}

class ColourKernelNode final : public ImageNode {
public:
    ColourKernelNode(Rect extent, ColourKernelFunction function, std::vector<Image> images, std::vector<std::array<float, 4>> vectors,
                     std::shared_ptr<const void> uniforms)
        : ImageNode(extent),
          function_(function),
          images_(std::move(images)),
          vectors_(std::move(vectors)),
          uniforms_(std::move(uniforms)) {}

    void evaluate(Evaluation& e, int x0, int y, int n, PixelSpan out) const override {
        // Fixed storage on the stack avoids an allocation per segment. ColourKernel::apply refuses
        // more than 8 images, so the limit drops none of the images it passes on.
        PixelSpan samples[8];
        int count = static_cast<int>(std::min<std::size_t>(images_.size(), 8));
        for (int i = 0; i < count; ++i) samples[i] = e.input(images_[i], x0, y, n);
        ColourKernelCall call{samples, count, reinterpret_cast<const float(*)[4]>(vectors_.data()),
                              static_cast<int>(vectors_.size()), uniforms_.get(), out, paddedLength(n), x0, y};
        function_(call);
    }

private:
    ColourKernelFunction function_;
    std::vector<Image> images_;
    std::vector<std::array<float, 4>> vectors_;
    std::shared_ptr<const void> uniforms_;
};

}  // namespace

// Kernels made earlier hold their own copies of the function and of prepareUniforms, so replacing
// a name affects only later calls of make.
void registerColourKernel(ColourKernelDefinition definition) {
    std::lock_guard<std::mutex> lock(registryMutex());
    std::string name = definition.name;
    registry()[name] = std::move(definition);
}

void setColourKernelCompilationFails(bool fails) { compilationFails = fails; }

// Matches arguments to parameters by position and keeps the order within each output list. A
// number fills the first lane, so 0.5 becomes {0.5, 0, 0, 0}. When this returns false the lists
// may already be partly filled, and the caller must discard them.
bool splitKernelArguments(const std::vector<KernelParameter>& parameters, const std::vector<KernelArgument>& arguments,
                          std::vector<Image>& images, std::vector<std::array<float, 4>>& vectors) {
    if (arguments.size() != parameters.size()) return false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        if (parameters[i].type == ParameterType::sample) {
            const Image* image = std::get_if<Image>(&argument);
            if (!image || image->isEmpty()) return false;
            images.push_back(*image);
        } else if (const Vector* v = std::get_if<Vector>(&argument)) {
            vectors.push_back({float(v->x()), float(v->y()), float(v->z()), float(v->w())});
        } else if (const double* d = std::get_if<double>(&argument)) {
            vectors.push_back({float(*d), 0, 0, 0});
        } else {
            return false;
        }
    }
    return true;
}

Result<KernelDeclaration> parseKernelDeclaration(std::string_view source) {
    if (compilationFails) return Error("kernel source could not be compiled", 1, "imaging");
    // Both return types pass here; ColourKernel::make then turns vec2 away. The parameter list
    // ends at the first closing bracket, so it cannot contain brackets itself.
    static const std::regex declaration(R"(kernel\s+(vec4|vec2)\s+([A-Za-z_][A-Za-z0-9_]*)\s*\(([^)]*)\))");
    std::string text(source);
    std::smatch m;
    if (!std::regex_search(text, m, declaration)) return Error("kernel source has no kernel declaration", 2, "imaging");
    KernelDeclaration d;
    d.returnType = m[1];
    d.name = m[2];
    std::stringstream list(m[3].str());
    std::string item;
    // For "__sample s, float k" this yields a sample named s and a float1 named k. An empty list
    // yields no parameters.
    while (std::getline(list, item, ',')) {
        std::stringstream words(item);
        std::vector<std::string> tokens;
        for (std::string w; words >> w;) tokens.push_back(w);
        if (tokens.size() < 2) return Error("kernel parameter could not be read: " + item, 3, "imaging");
        // Type and name are the last two words, so qualifiers in front of them are ignored:
        // "uniform float k" reads as float k.
        auto type = parameterType(tokens[tokens.size() - 2]);
        if (!type) return Error("unknown kernel parameter type: " + tokens[tokens.size() - 2], 4, "imaging");
        d.parameters.push_back({*type, tokens.back()});
    }
    return d;
}

Result<ColourKernel> ColourKernel::make(std::string_view source) {
    auto declaration = parseKernelDeclaration(source);
    if (!declaration) return declaration.error();
    if (declaration->returnType != "vec4") return Error("not a colour kernel: " + declaration->name, 7, "imaging");
    ColourKernel kernel;
    kernel.name_ = declaration->name;
    kernel.parameters_ = declaration->parameters;
    // Held until return, which keeps the iterator valid against registrations on other threads.
    // The accepts callback runs under this lock, so it must not register a kernel itself.
    std::lock_guard<std::mutex> lock(registryMutex());
    auto it = registry().find(kernel.name_);
    if (it == registry().end()) return Error("unknown kernel: " + kernel.name_, 5, "imaging");
    // A definition without an accepts callback takes whatever parameter list was declared.
    if (it->second.accepts && !it->second.accepts(kernel.parameters_))
        return Error("kernel parameters do not match: " + kernel.name_, 6, "imaging");
    kernel.function_ = it->second.function;
    kernel.prepareUniforms_ = it->second.prepareUniforms;
    return kernel;
}

std::optional<Image> ColourKernel::apply(Rect extent, const std::vector<KernelArgument>& arguments) const {
    if (!function_ || arguments.size() != parameters_.size() || extent.isEmpty()) return std::nullopt;
    std::vector<Image> images;
    std::vector<std::array<float, 4>> vectors;
    if (!splitKernelArguments(parameters_, arguments, images, vectors)) return std::nullopt;
    if (images.size() > 8) return std::nullopt;
    std::shared_ptr<const void> uniforms;
    // Has to run before the vectors are moved into the node below.
    if (prepareUniforms_) uniforms = prepareUniforms_(reinterpret_cast<const float(*)[4]>(vectors.data()), static_cast<int>(vectors.size()));
    return Image(std::make_shared<ColourKernelNode>(extent, function_, std::move(images), std::move(vectors), std::move(uniforms)));
}

}  // namespace platform::imaging
