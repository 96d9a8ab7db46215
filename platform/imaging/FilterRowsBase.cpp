#define FILTER_ROWS_GETTER filterRowsBase
#include "platform/imaging/FilterRows.inl"

namespace platform::imaging {

const FilterRows& filterRows() {
    static const FilterRows& chosen = []() -> const FilterRows& {
        switch (gpu::cpuLaneLevel()) {
            case gpu::LaneLevel::avx512: return filterRowsAvx512();
            case gpu::LaneLevel::avx2: return filterRowsAvx2();
            default: return filterRowsBase();
        }
    }();
    return chosen;
}

}  // namespace platform::imaging
