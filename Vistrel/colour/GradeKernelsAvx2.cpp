// Built with the x86-64-v3 instruction set (see CMakeLists.txt), eight
// lanes: one register a value, where g++ lowers sixteen-lane comparisons
// and selects one element at a time.
#define PLATFORM_LANE_COUNT 8
#if defined(__AVX2__)
#define GRADE_KERNELS_GETTER gradeKernelsAvx2
#include "Vistrel/colour/GradeKernels.inl"
#else
#include "Vistrel/colour/GradeKernels.h"
namespace vistrel::grade {
const GradeKernels& gradeKernelsAvx2() { return gradeKernelsBase(); }
}  // namespace vistrel::grade
#endif
