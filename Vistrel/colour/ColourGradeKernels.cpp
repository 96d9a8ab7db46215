// Registration of the Core Image grade kernels; their row functions are in
// GradeKernels.inl, built per instruction-set level.
#include <memory>
#include <mutex>

#include "Vistrel/colour/ColourGrade.h"
#include "Vistrel/colour/GradeKernels.h"

namespace vistrel {
namespace {

using platform::imaging::KernelParameter;
using platform::imaging::ParameterType;

// The size check comes first, so the indexing below stays inside p, and a surplus or missing
// parameter is refused just like a wrong type.
bool samplesThen(const std::vector<KernelParameter>& p, std::size_t samples, std::vector<ParameterType> rest) {
    if (p.size() != samples + rest.size()) return false;
    for (std::size_t i = 0; i < samples; ++i)
        if (p[i].type != ParameterType::sample) return false;
    for (std::size_t i = 0; i < rest.size(); ++i)
        if (p[samples + i].type != rest[i]) return false;
    return true;
}

bool acceptsCustom(const std::vector<KernelParameter>& p) {
    // Accepted sizes are the even numbers from 4 to 34: two samples, then 1 to 16 source/edit
    // pairs. Testing for fewer than 4 first keeps the unsigned size() - 2 from wrapping.
    if (p.size() < 4 || (p.size() - 2) % 2 != 0 || (p.size() - 2) / 2 > 16) return false;
    if (p[0].type != ParameterType::sample || p[1].type != ParameterType::sample) return false;
    for (std::size_t k = 0; k < (p.size() - 2) / 2; ++k) {
        const auto& source = p[2 + 2 * k];
        const auto& edit = p[3 + 2 * k];
        // Names count as well as types, numbered from 0 (source0, edit0, source1, edit1), so
        // swapped or renumbered pairs are refused.
        if (source.type != ParameterType::vec3 || source.name != "source" + std::to_string(k)) return false;
        if (edit.type != ParameterType::vec4 || edit.name != "edit" + std::to_string(k)) return false;
    }
    return true;
}

}  // namespace

void registerColourGradeKernels() {
    static std::once_flag once;
    // Repeated or concurrent calls register the kernels once; a concurrent caller waits here until
    // the first has finished.
    std::call_once(once, [] {
        using platform::imaging::registerColourKernel;
        const grade::GradeKernels& k = grade::gradeKernels();
        std::vector<ParameterType> fourteen(14, ParameterType::vec3);
        registerColourKernel({"colourGrade", [fourteen](const auto& p) { return samplesThen(p, 2, fourteen); }, k.colourGrade,
                              [](const float (*v)[4], int n) -> std::shared_ptr<const void> {
                                  // makeGradeUniforms receives no count, so a short vector list
                                  // has to be turned away before v is passed on.
                                  if (n < 14) return nullptr;
                                  return makeGradeUniforms(v);
                              }});
        registerColourKernel({"colourBalance", [](const auto& p) { return samplesThen(p, 1, {ParameterType::vec3}); },
                              k.colourBalance, nullptr});
        registerColourKernel({"nonnegative", [](const auto& p) { return samplesThen(p, 1, {}); }, k.nonnegative, nullptr});
        // Each custom colour takes two vectors, source and edit, so n / 2 is the number of
        // colours: n = 6 means three.
        registerColourKernel({"customColours", &acceptsCustom, k.customColours, [](const float (*v)[4], int n) -> std::shared_ptr<const void> {
                                  return makePickedUniforms(v, n / 2);
                              }});
    });
}

}  // namespace vistrel
