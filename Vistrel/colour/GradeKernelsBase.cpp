#define GRADE_KERNELS_GETTER gradeKernelsBase
#include "Vistrel/colour/GradeKernels.inl"

namespace vistrel {
namespace grade {

GradeArguments GradeArguments::from(const float (*v)[4]) {
    GradeArguments a{};
    auto copy = [](float* dst, const float* src) {
        dst[0] = src[0];
        dst[1] = src[1];
        dst[2] = src[2];
    };
    copy(a.dark, v[0]);
    copy(a.mid, v[1]);
    copy(a.light, v[2]);
    copy(a.balance, v[3]);
    copy(a.grey, v[4]);
    a.anyBand = false;
    for (int i = 0; i < 8; ++i) {
        const float* b = v[5 + i];
        bool active = std::fabs(b[0]) + std::fabs(b[1]) + std::fabs(b[2]) >= 0.000001f;
        a.bands[i] = {b[0], b[1], b[2], active};
        a.bandHueStep[i] = b[0] * 0.125f;
        a.bandSaturationFactor[i] = 1.0f + b[1];
        a.bandBrightness[i] = b[2];
        a.anyBand = a.anyBand || active;
    }
    copy(a.global, v[13]);
    a.balanceMax = std::fmax(a.balance[0], std::fmax(a.balance[1], a.balance[2]));
    return a;
}

PickedTargets PickedTargets::from(const float (*v)[4], int count) {
    PickedTargets t;
    t.count = std::clamp(count, 0, 16);
    for (int k = 0; k < t.count; ++k) {
        RGB<float> source = decode(RGB<float>{v[2 * k][0], v[2 * k][1], v[2 * k][2]});
        RGB<float> lab = okLab(source);
        t.lab[k][0] = lab.r;
        t.lab[k][1] = lab.g;
        t.lab[k][2] = lab.b;
        for (int i = 0; i < 4; ++i) t.edit[k][i] = v[2 * k + 1][i];
    }
    return t;
}

const GradeKernels& gradeKernels() {
    static const GradeKernels& chosen = platform::gpu::forCpuLaneLevel(gradeKernelsBase, gradeKernelsAvx2, gradeKernelsAvx512);
    return chosen;
}

}  // namespace grade

std::shared_ptr<const void> makeGradeUniforms(const float (*v)[4]) {
    return std::make_shared<grade::GradeArguments>(grade::GradeArguments::from(v));
}

std::shared_ptr<const void> makePickedUniforms(const float (*v)[4], int count) {
    return std::make_shared<grade::PickedTargets>(grade::PickedTargets::from(v, count));
}

}  // namespace vistrel
