// Compiles the base row loops and selects the table filterRows() hands out.
#define FILTER_ROWS_GETTER filterRowsBase
#include "platform/imaging/FilterRows.inl"

namespace platform::imaging {

const FilterRows& filterRows() {
    // Chosen once, on the first call; later calls reuse it.
    static const FilterRows& chosen = gpu::forCpuLaneLevel(filterRowsBase, filterRowsAvx2, filterRowsAvx512);
    return chosen;
}

}  // namespace platform::imaging
