#define RIPPLE_KERNELS_GETTER rippleKernelsBase
#include "Vistrel/restoration/RippleKernels.inl"

#include "platform/gpu/Lanes.h"

namespace vistrel::ripple {

const RippleKernels& rippleKernels() {
    static const RippleKernels& chosen = []() -> const RippleKernels& {
        switch (platform::gpu::cpuLaneLevel()) {
            case platform::gpu::LaneLevel::avx512: return rippleKernelsAvx512();
            case platform::gpu::LaneLevel::avx2: return rippleKernelsAvx2();
            default: return rippleKernelsBase();
        }
    }();
    return chosen;
}

}  // namespace vistrel::ripple
