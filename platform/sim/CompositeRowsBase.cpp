#define COMPOSITE_ROWS_GETTER compositeRowsBase
#include "platform/sim/CompositeRows.inl"

#include "platform/gpu/Lanes.h"

namespace platform::sim {

const CompositeRows& compositeRows() {
    static const CompositeRows& chosen = []() -> const CompositeRows& {
        switch (gpu::cpuLaneLevel()) {
            case gpu::LaneLevel::avx512: return compositeRowsAvx512();
            case gpu::LaneLevel::avx2: return compositeRowsAvx2();
            default: return compositeRowsBase();
        }
    }();
    return chosen;
}

}  // namespace platform::sim
