// The chain of dirty rectangles from the picture last graded to the one
// being graded: what the grade may skip reading.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Vistrel/capture/PictureChanges.h"

namespace vistrel {
namespace {

using Region = KnownChanges::Region;
using Rects = std::optional<std::vector<platform::Rect>>;

// Pictures are told apart by identity only.
const platform::gpu::PixelBuffer* picture(int n) { return reinterpret_cast<const platform::gpu::PixelBuffer*>(std::uintptr_t(16 * n)); }

KnownChanges changes(const Rects& rects) {
    KnownChanges c;
    c.add(rects);
    return c;
}

// Keeps two answers apart: "unknown" when there is no answer at all, and "none" when it is known
// that nothing changed. Regions are printed in their stored order, so the expected strings depend
// on that order too.
std::string text(const std::optional<NativeGradeState::Changes>& c) {
    if (!c) return "unknown";
    std::string s;
    for (const Region& r : c->regions) s += std::to_string(r.x0) + "," + std::to_string(r.y0) + "-" + std::to_string(r.x1) + "," + std::to_string(r.y1) + " ";
    return s.empty() ? "none" : s.substr(0, s.size() - 1);
}

struct Step {
    int picture;
    // No value makes the step unknown, while an empty list says that nothing changed.
    Rects dirty;  // against the picture taken before it
    bool lost = false;  // a picture before it never reached the renderer
};

struct ChangeCase {
    const char* name;
    std::vector<Step> taken;
    int graded, now;
    const char* expected;
};

TEST(PictureChanges, TheChangesSinceTheGradedPictureAreTheUnionOfEveryStepOrUnknown) {
    // The second rectangle has fractional edges: x runs from 100.5 to 103.7 and is widened outward
    // to 100 and 104, so no touched pixel is left out.
    const platform::Rect a(10, 10, 5, 5), b(100.5, 0, 3.2, 2), c(0, 50, 1, 1);
    // With several steps the newest step's regions come first. The graded picture's own rectangles
    // do not count, which is why a first entry without any does no harm: only steps after it, up
    // to the current picture, are joined.
    const std::vector<ChangeCase> cases = {
        {"one step", {{1, std::nullopt}, {2, std::vector{a}}}, 1, 2, "10,10-15,15"},
        {"two steps, the middle one never graded", {{1, std::nullopt}, {2, std::vector{a}}, {3, std::vector{b}}}, 1, 3,
         "100,0-104,2 10,10-15,15"},
        {"nothing changed", {{1, std::nullopt}, {2, std::vector<platform::Rect>{}}}, 1, 2, "none"},
        {"the same picture again", {{1, std::nullopt}}, 1, 1, "none"},
        {"a step without dirty rectangles", {{1, std::nullopt}, {2, std::nullopt}, {3, std::vector{a}}}, 1, 3, "unknown"},
        {"a picture lost on the way", {{1, std::nullopt}, {2, std::vector{a}, true}}, 1, 2, "unknown"},
        {"graded picture not taken", {{2, std::vector{a}}}, 1, 2, "unknown"},
        {"graded after the picture", {{1, std::nullopt}, {2, std::vector{a}}}, 2, 1, "unknown"},
        // An address used again: the newest entry is the live picture.
        {"an address used again", {{1, std::nullopt}, {2, std::vector{a}}, {1, std::vector{c}}, {3, std::vector{b}}}, 1, 3, "100,0-104,2"},
    };
    for (const ChangeCase& row : cases) {
        SCOPED_TRACE(row.name);
        PictureChanges chain;
        for (const Step& step : row.taken) {
            KnownChanges pending;
            // Losing comes before adding, so the case also proves that later rectangles do not
            // make a lost step known again.
            if (step.lost) pending.lose();
            pending.add(step.dirty);
            chain.taken(picture(step.picture), pending);
        }
        EXPECT_EQ(text(chain.since(picture(row.graded), picture(row.now))), row.expected);
        // A known answer must also name the picture it is measured from, not just the regions.
        if (auto known = chain.since(picture(row.graded), picture(row.now))) {
            EXPECT_EQ(known->since, picture(row.graded));
        }
    }
}

TEST(PictureChanges, ManyRegionsBecomeTheirBoundsAndOldPicturesAreForgotten) {
    std::vector<platform::Rect> many;
    // One rectangle more than the limit. They lie 8 apart in x, so only their number can merge
    // them; the last starts at 10 * kMaxRegions and is 2 wide, which gives the right edge expected
    // below.
    for (int i = 0; i < int(KnownChanges::kMaxRegions) + 1; ++i) many.push_back(platform::Rect(10 * i, i, 2, 2));
    EXPECT_EQ(changes(many).regions.size(), 1u);
    EXPECT_EQ(changes(many).regions.front().x1, 10 * int(KnownChanges::kMaxRegions) + 2);

    PictureChanges chain;
    chain.taken(picture(1), changes(std::nullopt));
    // Together with picture 1 this takes kRemembered + 1 pictures, one too many, so picture 1
    // drops out and picture 2 is the oldest still known. The empty steps make sure that only
    // forgetting can cause an unknown answer.
    for (int n = 2; n < 2 + int(PictureChanges::kRemembered); ++n) chain.taken(picture(n), changes(std::vector<platform::Rect>{}));
    EXPECT_FALSE(chain.since(picture(1), picture(1 + int(PictureChanges::kRemembered))));
    EXPECT_TRUE(chain.since(picture(2), picture(1 + int(PictureChanges::kRemembered))));
    chain.clear();
    EXPECT_FALSE(chain.since(picture(2), picture(3)));
}

}  // namespace
}  // namespace vistrel
