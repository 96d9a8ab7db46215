// Builds the row loops for the base instruction set and picks, once, the variant this processor
// runs.
#define COMPOSITE_ROWS_GETTER compositeRowsBase
#include "platform/sim/CompositeRows.inl"

#include "platform/gpu/Lanes.h"

namespace platform::sim {

const CompositeRows& compositeRows() {
    static const CompositeRows& chosen = gpu::forCpuLaneLevel(compositeRowsBase, compositeRowsAvx2, compositeRowsAvx512);
    return chosen;
}

}  // namespace platform::sim
