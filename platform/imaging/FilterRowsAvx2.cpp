// Built with the x86-64-v3 instruction set (see CMakeLists.txt), eight
// lanes: a value of sixteen takes two registers, and g++ moves such values
// through memory in these loops.
#define PLATFORM_LANE_COUNT 8
#if defined(__AVX2__)
#define FILTER_ROWS_GETTER filterRowsAvx2
#include "platform/imaging/FilterRows.inl"
#else
#include "platform/imaging/FilterRows.h"
namespace platform::imaging {
const FilterRows& filterRowsAvx2() { return filterRowsBase(); }
}  // namespace platform::imaging
#endif
