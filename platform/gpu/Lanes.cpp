#include "platform/gpu/Lanes.h"

#include <cstdlib>
#include <cstring>

namespace platform::gpu {

namespace {
LaneLevel processorLaneLevel() {
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("x86-64-v4")) return LaneLevel::avx512;
    if (__builtin_cpu_supports("x86-64-v3")) return LaneLevel::avx2;
#endif
    return LaneLevel::base;
}
}  // namespace

LaneLevel cpuLaneLevel() {
    static const LaneLevel level = [] {
        const LaneLevel best = processorLaneLevel();
        // A lower level on request, so a machine can measure and test the
        // variants below its best; never one the processor lacks.
        const char* wanted = std::getenv(kLaneLevelVariable);
        if (!wanted) return best;
        LaneLevel cap = best;
        if (std::strcmp(wanted, "base") == 0) cap = LaneLevel::base;
        else if (std::strcmp(wanted, "avx2") == 0) cap = LaneLevel::avx2;
        return cap < best ? cap : best;
    }();
    return level;
}

const char* laneLevelName(LaneLevel level) {
    switch (level) {
        case LaneLevel::avx512: return "avx512";
        case LaneLevel::avx2: return "avx2";
        default: return "base";
    }
}

}  // namespace platform::gpu
