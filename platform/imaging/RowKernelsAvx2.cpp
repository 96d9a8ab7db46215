// Built with the x86-64-v3 instruction set (see CMakeLists.txt), eight
// lanes: a value of sixteen takes two registers, and g++ moves such values
// through memory in these loops.
#define PLATFORM_LANE_COUNT 8
#if defined(__AVX2__)
#define ROW_KERNELS_GETTER rowKernelsAvx2
#include "platform/imaging/RowKernels.inl"
#else
#include "platform/imaging/RowKernels.h"
namespace platform::imaging {
const RowKernels& rowKernelsAvx2() { return rowKernelsBase(); }
}  // namespace platform::imaging
#endif
