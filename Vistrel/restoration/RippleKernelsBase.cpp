// Builds the row kernel's base variant and picks, once per process, the variant for the
// processor's lane level.
#define RIPPLE_KERNELS_GETTER rippleKernelsBase
#include "Vistrel/restoration/RippleKernels.inl"

#include "platform/gpu/Lanes.h"

namespace vistrel::ripple {

const RippleKernels& rippleKernels() {
    static const RippleKernels& chosen = platform::gpu::forCpuLaneLevel(rippleKernelsBase, rippleKernelsAvx2, rippleKernelsAvx512);
    return chosen;
}

}  // namespace vistrel::ripple
