// Built with the x86-64-v3 instruction set (see CMakeLists.txt), eight
// lanes: one register a value, since the raster keeps dozens live.
#define PLATFORM_LANE_COUNT 8
#if defined(__AVX2__)
#define RETRO_ROW_KERNELS_GETTER retroRowKernelsAvx2
#include "Vistrel/retro/RetroRowKernels.inl"
#else
#include "Vistrel/retro/RetroRowKernels.h"
namespace vistrel::retro {
const RetroRowKernels& retroRowKernelsAvx2() { return retroRowKernelsBase(); }
}  // namespace vistrel::retro
#endif
