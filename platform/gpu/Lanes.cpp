#include "platform/gpu/Lanes.h"

namespace platform::gpu {

LaneLevel cpuLaneLevel() {
#if defined(__x86_64__) && defined(__GNUC__)
    static const LaneLevel level = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("x86-64-v4")) return LaneLevel::avx512;
        if (__builtin_cpu_supports("x86-64-v3")) return LaneLevel::avx2;
        return LaneLevel::base;
    }();
    return level;
#else
    return LaneLevel::base;
#endif
}

}  // namespace platform::gpu
