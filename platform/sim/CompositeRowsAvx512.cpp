// Built with the x86-64-v4 instruction set (see CMakeLists.txt).
#if defined(__AVX512BW__)
#define COMPOSITE_ROWS_GETTER compositeRowsAvx512
#include "platform/sim/CompositeRows.inl"
#else
#include "platform/sim/CompositeRows.h"
namespace platform::sim {
const CompositeRows& compositeRowsAvx512() { return compositeRowsBase(); }
}  // namespace platform::sim
#endif
