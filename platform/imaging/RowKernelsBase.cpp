#define ROW_KERNELS_GETTER rowKernelsBase
#include "platform/imaging/RowKernels.inl"

namespace platform::imaging {

const RowKernels& rowKernels() {
    static const RowKernels& chosen = [] () -> const RowKernels& {
        switch (gpu::cpuLaneLevel()) {
            case gpu::LaneLevel::avx512: return rowKernelsAvx512();
            case gpu::LaneLevel::avx2: return rowKernelsAvx2();
            default: return rowKernelsBase();
        }
    }();
    return chosen;
}

}  // namespace platform::imaging
