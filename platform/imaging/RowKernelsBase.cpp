#define ROW_KERNELS_GETTER rowKernelsBase
#include "platform/imaging/RowKernels.inl"

namespace platform::imaging {

const RowKernels& rowKernels() {
    static const RowKernels& chosen = gpu::forCpuLaneLevel(rowKernelsBase, rowKernelsAvx2, rowKernelsAvx512);
    return chosen;
}

}  // namespace platform::imaging
