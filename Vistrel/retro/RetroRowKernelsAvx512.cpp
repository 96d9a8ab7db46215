// Built with the x86-64-v4 instruction set (see CMakeLists.txt).
#if defined(__AVX512F__)
#define RETRO_ROW_KERNELS_GETTER retroRowKernelsAvx512
#include "Vistrel/retro/RetroRowKernels.inl"
#else
#include "Vistrel/retro/RetroRowKernels.h"
namespace vistrel::retro {
const RetroRowKernels& retroRowKernelsAvx512() { return retroRowKernelsBase(); }
}  // namespace vistrel::retro
#endif
