// Built with the x86-64-v4 instruction set (see CMakeLists.txt).
#if defined(__AVX512F__)
#define ROW_KERNELS_GETTER rowKernelsAvx512
#include "platform/imaging/RowKernels.inl"
#else
#include "platform/imaging/RowKernels.h"
namespace platform::imaging {
const RowKernels& rowKernelsAvx512() { return rowKernelsBase(); }
}  // namespace platform::imaging
#endif
