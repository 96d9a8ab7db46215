#include "platform/gpu/Lanes.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && defined(__clang__)
#include <cpuid.h>
#endif

namespace platform::gpu {

namespace {
LaneLevel processorLaneLevel() {
#if defined(__x86_64__) && defined(__clang__)
    // clang 14 knows no level names and cannot ask for F16C, MOVBE or LZCNT,
    // which code built for the avx2 level may use; those come from cpuid.
    __builtin_cpu_init();
    unsigned a = 0, b = 0, c = 0, d = 0;
    const bool level1 = __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) && (c & bit_MOVBE);
    const bool extended = __get_cpuid(0x80000001, &a, &b, &c, &d) && (c & bit_LZCNT);
    const bool v3 = level1 && extended && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                    __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    const bool v4 = v3 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                    __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512dq") &&
                    __builtin_cpu_supports("avx512vl");
    if (v4) return LaneLevel::avx512;
    if (v3) return LaneLevel::avx2;
#elif defined(__x86_64__) && defined(__GNUC__)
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
