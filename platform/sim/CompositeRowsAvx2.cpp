// Built with the x86-64-v3 instruction set (see CMakeLists.txt).
#if defined(__AVX2__)
#define COMPOSITE_ROWS_GETTER compositeRowsAvx2
#include "platform/sim/CompositeRows.inl"
#else
#include "platform/sim/CompositeRows.h"
namespace platform::sim {
const CompositeRows& compositeRowsAvx2() { return compositeRowsBase(); }
}  // namespace platform::sim
#endif
