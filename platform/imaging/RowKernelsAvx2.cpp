// Built with the x86-64-v3 instruction set (see CMakeLists.txt).
#if defined(__AVX2__)
#define ROW_KERNELS_GETTER rowKernelsAvx2
#include "platform/imaging/RowKernels.inl"
#else
#include "platform/imaging/RowKernels.h"
namespace platform::imaging {
const RowKernels& rowKernelsAvx2() { return rowKernelsBase(); }
}  // namespace platform::imaging
#endif
