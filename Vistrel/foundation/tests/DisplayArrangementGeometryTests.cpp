#include <gtest/gtest.h>

#include "Vistrel/foundation/DisplayArrangementGeometry.h"

namespace vistrel {
namespace {

using platform::Rect;
using DisplayArrangementGeometry::resizeInArrangement;

TEST(ResizeInArrangement, NeighboursKeepTheirAttachmentToTheMainDisplay) {
    const Rect main(0, 0, 1512, 982);
    struct Row {
        const char* name;
        std::vector<Rect> rects;
        std::size_t index;
        double width, height;
        std::vector<Rect> expected;
    };
    const Row rows[] = {
        {"index outside the list", {main}, 3, 10, 10, {main}},
        {"right of the main display keeps its left edge", {main, Rect(1512, 0, 1920, 1080)}, 1, 2560, 1440,
         {main, Rect(1512, 0, 2560, 1440)}},
        {"left of the main display keeps its right edge", {main, Rect(-1920, 100, 1920, 1080)}, 1, 1280, 720,
         {main, Rect(-1280, 100, 1280, 720)}},
        {"above keeps its bottom edge and the point over the centre", {main, Rect(-204, -1080, 1920, 1080)}, 1, 960,
         540, {main, Rect(276, -540, 960, 540)}},
        {"below and overlapping stays centred", {main, Rect(-204, 982, 1920, 1080)}, 1, 3840, 2160,
         {main, Rect(-1164, 982, 3840, 2160)}},
        {"a resized main display carries right, below and centred neighbours",
         {main, Rect(1512, 0, 1920, 1080), Rect(0, 982, 1512, 982), Rect(-204, -1080, 1920, 1080)}, 0, 1800, 1169,
         {Rect(0, 0, 1800, 1169), Rect(1800, 0, 1920, 1080), Rect(144, 1169, 1512, 982), Rect(-60, -1080, 1920, 1080)}},
    };
    for (const Row& row : rows) EXPECT_EQ(resizeInArrangement(row.rects, row.index, row.width, row.height), row.expected) << row.name;
}

}  // namespace
}  // namespace vistrel
