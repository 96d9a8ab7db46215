// Built with the x86-64-v4 instruction set (see CMakeLists.txt).
#if defined(__AVX512F__)
#define RIPPLE_KERNELS_GETTER rippleKernelsAvx512
#include "Vistrel/restoration/RippleKernels.inl"
#else
#include "Vistrel/restoration/RippleKernels.h"
namespace vistrel::ripple {
const RippleKernels& rippleKernelsAvx512() { return rippleKernelsBase(); }
}  // namespace vistrel::ripple
#endif
