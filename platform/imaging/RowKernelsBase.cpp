/*
 * Builds the baseline row kernels, sorts bilinear column tables into shapes, and picks the kernel
 * set for this processor once, on first use.
 */
#include <bit>

#define ROW_KERNELS_GETTER rowKernelsBase
#include "platform/imaging/RowKernels.inl"

namespace platform::imaging {

BilinearColumns::Shape bilinearShape(const int* column, const float* weight, int n) {
    using Shape = BilinearColumns::Shape;
    auto follows = [&](int period, int step) {
        for (int i = period; i < n; ++i)
            if (column[i] != column[i - period] + step ||
                std::bit_cast<std::uint32_t>(weight[i]) != std::bit_cast<std::uint32_t>(weight[i - period]))
                return false;
        return true;
    };
    // The first match wins: a single pixel has no earlier one to differ from, so it counts as
    // unitStep.
    if (follows(1, 1)) return Shape::unitStep;
    if (follows(1, 2)) return Shape::doubleStep;
    // Columns 3, 4, 4, 5 with weights repeating in pairs match here.
    if (follows(2, 1)) return Shape::halfStep;
    return Shape::general;
}

const RowKernels& rowKernels() {
    static const RowKernels& chosen = gpu::forCpuLaneLevel(rowKernelsBase, rowKernelsAvx2, rowKernelsAvx512);
    return chosen;
}

}  // namespace platform::imaging
