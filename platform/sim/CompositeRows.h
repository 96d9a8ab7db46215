#pragma once
// The compositor's per-row loops over 8-bit premultiplied BGRA, compiled once
// per instruction-set level; compositeRows() is the variant for this
// processor. All of them give the same bytes.
#include <cstddef>
#include <cstdint>
#include <utility>

namespace platform::sim {

struct CompositeRows {
    // `source` over `destination`, `count` pixels, the source first scaled by
    // `alpha` (0 to 255): d = s' + d * (255 - s'.alpha) / 255, rounded.
    void (*blend)(std::uint8_t* destination, const std::uint8_t* source, int count, unsigned alpha);
    // Whether every alpha byte of `count` pixels is 255.
    bool (*opaque)(const std::uint8_t* pixels, int count);
    // `count` pixels of a resampled row, each the rounded mean of a block of
    // `rows` rows of `source` (`rowBytes` apart) over its own source columns
    // [first, last).
    void (*average)(std::uint8_t* destination, const std::uint8_t* source, std::size_t rowBytes, int rows,
                    const std::pair<int, int>* columns, int count);
};

const CompositeRows& compositeRows();
const CompositeRows& compositeRowsBase();
const CompositeRows& compositeRowsAvx2();
const CompositeRows& compositeRowsAvx512();

}  // namespace platform::sim
