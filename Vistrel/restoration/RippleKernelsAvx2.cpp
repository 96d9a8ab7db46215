// Built with the x86-64-v3 instruction set (see CMakeLists.txt), eight
// lanes: a value of sixteen takes two registers, and g++ moves such values
// through memory in this kernel.
#define PLATFORM_LANE_COUNT 8
#if defined(__AVX2__)
#define RIPPLE_KERNELS_GETTER rippleKernelsAvx2
#include "Vistrel/restoration/RippleKernels.inl"
#else
#include "Vistrel/restoration/RippleKernels.h"
namespace vistrel::ripple {
const RippleKernels& rippleKernelsAvx2() { return rippleKernelsBase(); }
}  // namespace vistrel::ripple
#endif
