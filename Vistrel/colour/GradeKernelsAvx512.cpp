// Built with the x86-64-v4 instruction set (see CMakeLists.txt).
#if defined(__AVX512F__)
#define GRADE_KERNELS_GETTER gradeKernelsAvx512
#include "Vistrel/colour/GradeKernels.inl"
#else
#include "Vistrel/colour/GradeKernels.h"
namespace vistrel::grade {
const GradeKernels& gradeKernelsAvx512() { return gradeKernelsBase(); }
}  // namespace vistrel::grade
#endif
