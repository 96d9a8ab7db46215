// Built with the x86-64-v4 instruction set (see CMakeLists.txt).
#if defined(__AVX512F__)
#define FILTER_ROWS_GETTER filterRowsAvx512
#include "platform/imaging/FilterRows.inl"
#else
#include "platform/imaging/FilterRows.h"
namespace platform::imaging {
const FilterRows& filterRowsAvx512() { return filterRowsBase(); }
}  // namespace platform::imaging
#endif
