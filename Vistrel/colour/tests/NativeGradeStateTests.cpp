// The native pass through a display's state: cached colours and kept tiles
// must give the plain pass's picture bit for bit, whatever came before.
#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "NativePassFixture.h"
#include "TestUuids.h"
#include "Vistrel/colour/ColourGrade.h"
#include "Vistrel/colour/NativeColourPass.h"
#include "Vistrel/colour/NativeGradeState.h"
#include "platform/gpu/Device.h"
#include "bench/support/GradeFixtures.h"
#include "platform/testing/Artifacts.h"

namespace vistrel {
namespace {
namespace gpu = platform::gpu;
using Route = NativeGradeState::Route;
using PB = std::shared_ptr<gpu::PixelBuffer>;
using TX = std::shared_ptr<gpu::Texture>;

std::uint32_t mixBits(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    return x ^ (x >> 16);
}

PB makeFrame(int width, int height, const std::function<std::uint32_t(int x, int y)>& texel, bool p3 = false) {
    auto pb = gpu::PixelBuffer::make(width, height);
    pb->setAttachment(gpu::PixelBufferAttachment::colourSpace, p3 ? gpu::ColourSpace::displayP3() : gpu::ColourSpace::sRGB());
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(pb->baseAddress() + y * pb->bytesPerRow());
        for (int x = 0; x < width; ++x) row[x] = texel(x, y);
    }
    return pb;
}

std::uint32_t opaque(int r, int g, int b) {
    return 0xff000000u | static_cast<std::uint32_t>(r) << 16 | static_cast<std::uint32_t>(g) << 8 | static_cast<std::uint32_t>(b);
}

// Every control at or near its end.
DisplayAdjustment extremeGrade() {
    DisplayAdjustment a;
    a.colourWheels = {{1, 0}, {0, -1}, {-0.7, 0.7}, {0.7, 0.7}, {-1, 0}};
    for (int i = 0; i < kBandCount; ++i) a.selectiveColours[i] = {i % 2 ? 4.0 : -4.0, i % 3 ? 1.0 : -1.0, i % 4 < 2 ? 1.0 : -1.0};
    for (int k = 0; k < 16; ++k) {
        auto src = hsbToRGB(k / 16.0, k % 2 ? 1.0 : 0.05, k % 3 ? 1.0 : 0.1);
        a.customColours.push_back({uuid(k), k + 1, {src[0], src[1], src[2]}, {src[0], src[1], src[2]}, {k % 2 ? 4.0 : -4.0, 1, -1}});
    }
    a.saturationIndex = 8;
    a.temperature = -1;
    a.tint = 1;
    a.curvePoints = {0, 0.4f, 0.1f, 0.9f, 0.2f, 1, 0, 0.5f, 0.95f, 0.05f, 1, 0.6f};
    return a;
}

class NativeGradeStateTest : public NativePassTest {
public:
    NativeColourPass::Prepared prepare(const DisplayAdjustment& a) {
        auto grade = ColourGrade::prepare(a);
        auto p = pass->prepare(a, grade.arguments, grade.custom.arguments);
        EXPECT_TRUE(p);
        return p.value_or(NativeColourPass::Prepared{});
    }
    TX drawable(const PB& pb) {
        auto t = device->makeTexture({gpu::PixelFormat::bgra8Unorm, pb->width(), pb->height(), gpu::TextureUsage::shaderWrite});
        for (int y = 0; y < pb->height(); ++y) std::memset(t->row(y), 0x55, t->bytesPerRow());
        return t;
    }
    // Grades into `out` through the state, or plainly without one.
    void render(const PB& pb, const NativeColourPass::Prepared& p, NativeGradeState* state, const TX& out, std::uint64_t key = 0) {
        auto buffer = queue->makeCommandBuffer();
        EXPECT_TRUE(state ? pass->encode(pb, out, p, gpu::ColourSpace::deviceRGB(), buffer, *state, key)
                          : pass->encode(pb, out, p, gpu::ColourSpace::deviceRGB(), buffer));
        buffer->commit();
        buffer->waitUntilCompleted();
    }
    TX direct(const PB& pb, const NativeColourPass::Prepared& p) {
        auto out = drawable(pb);
        render(pb, p, nullptr, out);
        return out;
    }
    TX through(NativeGradeState& state, const PB& pb, const NativeColourPass::Prepared& p) {
        auto out = drawable(pb);
        render(pb, p, &state, out);
        return out;
    }
    // The first row and column where two pictures differ, or none.
    static std::optional<std::pair<int, int>> difference(const gpu::Texture& a, const gpu::Texture& b) {
        for (int y = 0; y < a.height(); ++y)
            if (std::memcmp(a.row(y), b.row(y), 4 * static_cast<std::size_t>(a.width())) != 0)
                for (int x = 0; x < a.width(); ++x)
                    if (std::memcmp(a.row(y) + 4 * x, b.row(y) + 4 * x, 4) != 0) return std::make_pair(x, y);
        return std::nullopt;
    }
    // Whether `a` is `b` transposed (both square). Compared a tile at a
    // time: a column walk through `b` misses the cache at every texel.
    static bool transposedEqual(const gpu::Texture& a, const gpu::Texture& b) {
        constexpr int kTile = 64;
        const int side = a.width();
        std::vector<const std::uint32_t*> rowsA(static_cast<std::size_t>(side)), rowsB(static_cast<std::size_t>(side));
        for (int y = 0; y < side; ++y) {
            rowsA[static_cast<std::size_t>(y)] = reinterpret_cast<const std::uint32_t*>(a.row(y));
            rowsB[static_cast<std::size_t>(y)] = reinterpret_cast<const std::uint32_t*>(b.row(y));
        }
        const std::uint32_t* const* columnsB = rowsB.data();
        for (int ty = 0; ty < side; ty += kTile)
            for (int tx = 0; tx < side; tx += kTile) {
                const int yEnd = std::min(ty + kTile, side), xEnd = std::min(tx + kTile, side);
                for (int y = ty; y < yEnd; ++y) {
                    const std::uint32_t* rowA = rowsA[static_cast<std::size_t>(y)];
                    for (int x = tx; x < xEnd; ++x)
                        if (rowA[x] != columnsB[x][y]) return false;
                }
            }
        return true;
    }
    // The state's picture equals the plain pass's.
    ::testing::AssertionResult exact(NativeGradeState& state, const PB& pb, const NativeColourPass::Prepared& p) {
        auto got = through(state, pb, p);
        auto want = direct(pb, p);
        if (auto at = difference(*got, *want)) return ::testing::AssertionFailure() << "first difference at " << at->first << ", " << at->second;
        return ::testing::AssertionSuccess();
    }
};

// Every colour once as one 4096 x 4096 frame, through the table while it
// fills, then transposed (every tile new, every colour found) while it
// serves; one state for all grades, as a display keeps it.
TEST_F(NativeGradeStateTest, EveryColourOfTheCubeGradesAsThePlainPass) {
    constexpr int kSide = 4096;
    // Filled in place: a callback per texel costs seconds in the unoptimised test build.
    auto frame = gpu::PixelBuffer::make(kSide, kSide), transposed = gpu::PixelBuffer::make(kSide, kSide);
    for (int y = 0; y < kSide; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(frame->baseAddress() + y * frame->bytesPerRow());
        auto* column = reinterpret_cast<std::uint32_t*>(transposed->baseAddress() + y * transposed->bytesPerRow());
        for (int x = 0; x < kSide; ++x) {
            row[x] = 0xff000000u | static_cast<std::uint32_t>(y) << 12 | static_cast<std::uint32_t>(x);
            column[x] = 0xff000000u | static_cast<std::uint32_t>(x) << 12 | static_cast<std::uint32_t>(y);
        }
    }
    TX want = drawable(frame), got = drawable(frame);
    NativeGradeState state(Route::table);
    struct Case {
        const char* name;
        DisplayAdjustment adjustment;
        bool p3;
    };
    for (const Case& c : {Case{"neutral", DisplayAdjustment(), false}, Case{"neutral P3", DisplayAdjustment(), true},
                          Case{"benchmark", bench::fullGrade(), false}, Case{"extreme P3", extremeGrade(), true}}) {
        SCOPED_TRACE(c.name);
        for (const PB& pb : {frame, transposed})
            pb->setAttachment(gpu::PixelBufferAttachment::colourSpace, c.p3 ? gpu::ColourSpace::displayP3() : gpu::ColourSpace::sRGB());
        NativeColourPass::Prepared p = prepare(c.adjustment);
        std::uint64_t framesBefore = state.statistics().frames;
        render(frame, p, nullptr, want);
        render(frame, p, &state, got);
        EXPECT_FALSE(difference(*got, *want));
        render(transposed, p, &state, got);
        EXPECT_TRUE(transposedEqual(*got, *want));
        auto s = state.statistics();
        if (!c.p3 && c.adjustment == DisplayAdjustment()) {
            EXPECT_EQ(s.frames, framesBefore);  // a copy has nothing to keep
        } else {
            EXPECT_EQ(s.keptTiles, 0u);
            EXPECT_EQ(s.cachedPixels, std::uint64_t{kSide} * kSide);
            EXPECT_EQ(s.gradedPixels, 0u);
        }
        EXPECT_LE(s.cacheBytes, std::size_t{64} << 20);
    }
}

// Translucent texels, valid and invalid premultiplied, are graded each time
// (never entered by their colour bits) amid opaque ones of the same bits.
TEST_F(NativeGradeStateTest, TranslucentAndInvalidTexelsKeepThePlainResult) {
    const int alphas[] = {0, 1, 77, 128, 254, 255};
    for (Route route : {Route::adaptive, Route::table}) {
        NativeGradeState state(route);
        NativeColourPass::Prepared p = prepare(bench::fullGrade());
        for (std::uint32_t shift = 0; shift < 4; ++shift) {
            auto frame = makeFrame(150, 70, [&](int x, int y) {
                std::uint32_t h = mixBits(static_cast<std::uint32_t>(x * 7 + y * 131) + shift);
                std::uint32_t a = static_cast<std::uint32_t>(alphas[h % 6]);
                std::uint32_t colour = (h >> 8) % 37 * 0x030507u;  // few colour bits, shared across opacities
                return a << 24 | (colour & 0xffffff);              // colour bytes above alpha: invalid premultiplied
            });
            EXPECT_TRUE(exact(state, frame, p)) << "frame " << shift;
        }
    }
}

// The render queue grades while the main thread prepares new adjustments:
// every frame is the plain pass's picture for the state it was encoded with.
TEST_F(NativeGradeStateTest, ANewAdjustmentNeverServesTheOldOnesResults) {
    auto frame = makeFrame(200, 130, [](int x, int y) { return opaque((x / 10) * 12, (y / 10) * 19, ((x + y) / 20) * 21); });
    NativeGradeState state;
    // The same frame under another grade: kept tiles must not be reused either.
    NativeColourPass::Prepared a = prepare(bench::fullGrade()), b = prepare(extremeGrade());
    EXPECT_TRUE(exact(state, frame, a));
    EXPECT_TRUE(exact(state, frame, b));
    EXPECT_TRUE(exact(state, frame, a));
    // A colour profile changes the picture of the same texels.
    auto p3 = makeFrame(200, 130, [](int x, int y) { return opaque((x / 10) * 12, (y / 10) * 19, ((x + y) / 20) * 21); }, true);
    EXPECT_TRUE(exact(state, p3, a));
    EXPECT_TRUE(exact(state, frame, a));

    std::mutex lock;
    NativeColourPass::Prepared current = a;
    std::atomic<bool> done{false};
    std::thread mainThread([&] {
        for (int i = 0; i < 60; ++i) {
            NativeColourPass::Prepared next = prepare(i % 2 ? bench::fullGrade() : extremeGrade());
            std::lock_guard<std::mutex> guard(lock);
            current = next;
        }
        done = true;
    });
    int frames = 0;
    while (!done || frames < 10) {
        NativeColourPass::Prepared snapshot;
        {
            std::lock_guard<std::mutex> guard(lock);
            snapshot = current;
        }
        ASSERT_TRUE(exact(state, frame, snapshot)) << "frame " << frames;
        ++frames;
    }
    mainThread.join();
}

// More grades than the table has tags: entries of a grade 255 grades ago
// are gone before its tag comes round again.
TEST_F(NativeGradeStateTest, TagsComingRoundAgainFindNoOldEntries) {
    NativeGradeState state(Route::table);
    DisplayAdjustment warm = bench::fullGrade(), cold = extremeGrade();
    // Colours spread over the whole table: one set for the first grade and
    // every 255th, another for the grades between (a new grade keeps no tile).
    auto first = makeFrame(64, 16, [&](int x, int y) { return opaque(x * 4, y * 16, (x * 7 + y * 3) % 256); });
    auto between = makeFrame(64, 16, [&](int x, int y) { return opaque(x * 4 + 1, y * 16, (x * 5 + y * 9) % 256); });
    for (int i = 0; i < 520; ++i) {
        ASSERT_TRUE(exact(state, i % 255 ? between : first, prepare(i % 2 ? warm : cold))) << "grade " << i;
        ASSERT_EQ(state.statistics().gradedPixels, std::uint64_t{64} * 16) << "a new grade finds nothing";
    }
}

// Windows moving over a desktop, with text on them.
struct MovingWindow {
    int x, y, w, h;
    std::uint32_t colour;
};

PB desktopWith(int width, int height, const std::vector<MovingWindow>& windows, bool p3 = false) {
    return makeFrame(width, height, [&](int x, int y) {
        for (auto it = windows.rbegin(); it != windows.rend(); ++it)
            if (x >= it->x && x < it->x + it->w && y >= it->y && y < it->y + it->h)
                return (x - it->x) % 9 < 2 && (y - it->y) % 13 < 9 ? opaque(30, 30, 30) : it->colour;  // text on a window
        return opaque(40 + x % 150, 90 + y % 120, 200 - (x + y) % 90);
    }, p3);
}

// The order in which a layer hands its drawables back, and whether they are
// known to keep their pixels.
struct ReuseOrder {
    const char* name;
    std::vector<int> order;  // drawable indices, repeated
    bool keyed = true;
};

class DrawableReuseTest : public NativeGradeStateTest, public ::testing::WithParamInterface<ReuseOrder> {};

// Each frame, whatever the drawable held, equals a full grade: windows move,
// the front one changes, the picture stands still (a new buffer and the same
// one again), the adjustment and the colour profile change.
TEST_P(DrawableReuseTest, EveryFrameEqualsAFullGrade) {
    const ReuseOrder& row = GetParam();
    constexpr int kWidth = 520, kHeight = 330;
    NativeGradeState state;
    NativeColourPass::Prepared p = prepare(bench::fullGrade());
    std::vector<TX> drawables;
    for (int i = 0; i < 4; ++i) drawables.push_back(drawable(makeFrame(kWidth, kHeight, [](int, int) { return 0u; })));
    std::vector<MovingWindow> windows{{20, 30, 200, 150, opaque(250, 250, 250)}, {300, 120, 180, 200, opaque(28, 30, 34)}};
    std::size_t kept = 0;
    PB frame;
    for (int step = 0; step < 22; ++step) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        if (step < 8 || step > 11) {
            windows[0].x += 7;
            windows[1].y -= 3;
        }
        if (step == 6) std::swap(windows[0], windows[1]);  // the other window comes to the front
        if (step == 13) p = prepare(extremeGrade());
        if (step == 15) p = prepare(bench::fullGrade());
        const bool p3 = step == 17;
        if (step != 10) frame = desktopWith(kWidth, kHeight, windows, p3);  // step 10 hands in the same buffer again
        const int index = row.order[static_cast<std::size_t>(step) % row.order.size()];
        render(frame, p, &state, drawables[static_cast<std::size_t>(index)], row.keyed ? static_cast<std::uint64_t>(index) + 1 : 0);
        auto want = direct(frame, p);
        auto at = difference(*drawables[static_cast<std::size_t>(index)], *want);
        EXPECT_FALSE(at) << "first difference at " << at->first << ", " << at->second;
        auto s = state.statistics();
        EXPECT_EQ(s.keptTiles + s.cachedTiles + s.directTiles, s.tiles);
        if (step >= 8 && step <= 11) {
            EXPECT_EQ(s.unchangedTiles, s.tiles) << "the picture stands still";
        }
        if (!row.keyed) {
            EXPECT_EQ(s.keptTiles, 0u);
        }
        kept += s.keptTiles;
    }
    if (row.keyed) {
        EXPECT_GT(kept, 0u);
    }

    // Another size: new drawables (a layer numbers them anew), every tile at first, still exact.
    auto small = desktopWith(333, 257, windows);
    std::vector<TX> smaller{drawable(small), drawable(small)};
    for (std::size_t i = 0; i < 4; ++i) {
        render(small, p, &state, smaller[i % 2], row.keyed ? 11 + i % 2 : 0);
        EXPECT_FALSE(difference(*smaller[i % 2], *direct(small, p))) << "frame " << i << " at the new size";
        EXPECT_EQ(state.statistics().keptTiles, row.keyed && i >= 2 ? state.statistics().tiles : 0u);
    }
    const TX& last = drawables[static_cast<std::size_t>(row.order.back())];
    QImage image(last->row(0), last->width(), last->height(), static_cast<qsizetype>(last->bytesPerRow()), QImage::Format_ARGB32_Premultiplied);
    EXPECT_FALSE(platform::testing::saveArtifact(image, "colour", std::string("drawable-reuse-") + row.name).empty());
}

INSTANTIATE_TEST_SUITE_P(Orders, DrawableReuseTest,
                         ::testing::Values(ReuseOrder{"roundRobinOfThree", {0, 1, 2}}, ReuseOrder{"pingPong", {0, 1}},
                                           ReuseOrder{"sameDrawable", {0}}, ReuseOrder{"irregular", {0, 1, 1, 2, 0, 2, 2, 1, 0, 0, 1, 2}},
                                           // Drawable 3 comes back after more frames than the state remembers.
                                           ReuseOrder{"longAbsence", {3, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
                                           ReuseOrder{"unkeyed", {0, 1, 2}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the caller knows of a frame's changes is used only against the frame
// it names, and only while the state holds that frame: honest changes give
// the full grade, and changes named against another frame (or after a
// reset) are not trusted, though the picture changed outside them.
TEST_F(NativeGradeStateTest, KnownChangesCountOnlyAgainstTheHeldFrameTheyName) {
    constexpr int kWidth = 520, kHeight = 330;
    NativeGradeState state;
    const NativeColourPass::Prepared p = prepare(bench::fullGrade());
    auto out = drawable(makeFrame(kWidth, kHeight, [](int, int) { return 0u; }));
    auto grade = [&](const PB& frame, const std::optional<NativeGradeState::Changes>& changes) {
        auto buffer = queue->makeCommandBuffer();
        EXPECT_TRUE(pass->encode(frame, out, p, gpu::ColourSpace::deviceRGB(), buffer, state, 1, changes ? &*changes : nullptr));
        buffer->commit();
        buffer->waitUntilCompleted();
        auto at = difference(*out, *direct(frame, p));
        EXPECT_FALSE(at) << "first difference at " << at->first << ", " << at->second;
    };
    MovingWindow window{20, 30, 100, 80, opaque(250, 250, 250)};
    auto around = [](const MovingWindow& a, const MovingWindow& b) {
        return NativeGradeState::Changes::Region{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x + a.w, b.x + b.w),
                                                 std::max(a.y + a.h, b.y + b.h)};
    };
    PB before = desktopWith(kWidth, kHeight, {window});
    grade(before, std::nullopt);
    PB older;
    for (int step = 0; step < 4; ++step) {
        SCOPED_TRACE(testing::Message() << "honest step " << step);
        MovingWindow moved = window;
        moved.x += 70;
        PB frame = desktopWith(kWidth, kHeight, {moved});
        grade(frame, NativeGradeState::Changes{before.get(), {around(window, moved)}});
        EXPECT_GE(state.statistics().unchangedTiles, state.statistics().tiles / 2);
        older = std::exchange(before, frame);
        window = moved;
    }
    // Named against the frame before the held one: the move since the held
    // frame lies outside the regions given.
    MovingWindow far = window;
    far.y += 150;
    PB frame = desktopWith(kWidth, kHeight, {far});
    grade(frame, NativeGradeState::Changes{older.get(), {{0, 0, 8, 8}}});
    // After a reset the state holds nothing to count from.
    state.reset();
    grade(desktopWith(kWidth, kHeight, {window}), NativeGradeState::Changes{frame.get(), {}});
}

// A drawable drawn another way after a reset, while a frame encoded before
// the reset was still in flight: nothing of the old pictures is relied on.
TEST_F(NativeGradeStateTest, AResetForgetsFramesStillInFlight) {
    NativeGradeState state;
    NativeColourPass::Prepared p = prepare(bench::fullGrade());
    auto frame = desktopWith(300, 200, {{40, 30, 120, 90, opaque(250, 250, 250)}});
    auto same = desktopWith(300, 200, {{40, 30, 120, 90, opaque(250, 250, 250)}});
    auto out = drawable(frame);
    render(frame, p, &state, out, 1);
    auto buffer = queue->makeCommandBuffer();
    ASSERT_TRUE(pass->encode(frame, out, p, gpu::ColourSpace::deviceRGB(), buffer, state, 1));
    state.reset();
    buffer->commit();
    buffer->waitUntilCompleted();
    for (int y = 0; y < out->height(); ++y) std::memset(out->row(y), 0x55, 4 * static_cast<std::size_t>(out->width()));  // drawn otherwise
    render(same, p, &state, out, 1);
    EXPECT_FALSE(difference(*out, *direct(same, p)));
    EXPECT_EQ(state.statistics().keptTiles, 0u);
    // A frame the pass only copies: the drawable is the plain pass's, and the state starts afresh.
    render(same, prepare(DisplayAdjustment()), &state, out, 1);
    EXPECT_FALSE(state.statistics().frameHeld);
    render(same, p, &state, out, 1);
    EXPECT_FALSE(difference(*out, *direct(same, p)));
}

// Noise under a grade that changes every frame leaves the table (bar a
// sample of tiles); under a kept grade it goes through the table, and a
// colour graded once is found from then on, however noisy the frames; a
// desktop-like frame comes back to the table; the memory goes with reset().
TEST_F(NativeGradeStateTest, NoiseLeavesTheTableOnlyWhileTheGradeChanges) {
    NativeGradeState state;
    auto noise = [](std::uint32_t seed) {
        return makeFrame(512, 512, [seed](int x, int y) { return mixBits(static_cast<std::uint32_t>(y * 512 + x) * 2654435761u + seed) | 0xff000000u; });
    };
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        NativeColourPass::Prepared p = prepare(bench::fullGrade());
        EXPECT_TRUE(exact(state, noise(seed), p));
        EXPECT_FALSE(state.statistics().cacheChosen);
    }
    auto s = state.statistics();
    EXPECT_LE(s.cachedTiles, s.tiles / 16) << "only the sampled tiles";
    EXPECT_GT(s.directTiles, s.tiles / 2);

    NativeColourPass::Prepared p = prepare(bench::fullGrade());
    EXPECT_TRUE(exact(state, noise(4), p));
    for (std::uint32_t seed : {5u, 6u}) {
        EXPECT_TRUE(exact(state, noise(seed), p));
        s = state.statistics();
        EXPECT_EQ(s.cachedTiles, s.tiles) << "a kept grade fills its table";
    }
    EXPECT_TRUE(exact(state, noise(5), p));
    s = state.statistics();
    EXPECT_EQ(s.cachedTiles, s.tiles);
    EXPECT_EQ(s.cachedPixels, 512u * 512u);
    EXPECT_EQ(s.gradedPixels, 0u) << "every colour of a frame seen before is found";

    auto flat = [](std::uint32_t shift) {
        return [shift](int x, int y) { return opaque(((x + static_cast<int>(shift)) / 64) * 30, (y / 64) * 40, 128); };
    };
    for (std::uint32_t shift = 0; shift < 3; ++shift) EXPECT_TRUE(exact(state, makeFrame(512, 512, flat(shift)), p));
    EXPECT_TRUE(state.statistics().cacheChosen);
    EXPECT_GT(state.statistics().cachedTiles, state.statistics().tiles / 2);

    // Translucent texels are never entered: under the same grade, such noise leaves the table.
    for (std::uint32_t seed = 7; seed <= 9; ++seed) {
        auto translucent = makeFrame(512, 512, [seed](int x, int y) {
            return (mixBits(static_cast<std::uint32_t>(y * 512 + x) * 2654435761u + seed) & 0x007f7f7fu) | 0x80000000u;
        });
        EXPECT_TRUE(exact(state, translucent, p));
    }
    s = state.statistics();
    EXPECT_FALSE(s.cacheChosen);
    EXPECT_GT(s.directTiles, s.tiles / 2) << "translucent noise does not fill the table";

    EXPECT_EQ(state.statistics().cacheBytes, NativeGradeState::kCacheBytes);
    EXPECT_LE(NativeGradeState::kCacheBytes, std::size_t{64} << 20);
    EXPECT_TRUE(state.statistics().frameHeld);
    state.reset();
    EXPECT_EQ(state.statistics().cacheBytes, 0u);
    EXPECT_FALSE(state.statistics().frameHeld);
    EXPECT_TRUE(exact(state, makeFrame(512, 512, flat(0)), p));  // usable again after a reset
}

// A state destroyed while its frame waits in a command buffer: the frame is
// still graded in full.
TEST_F(NativeGradeStateTest, AFrameInFlightOutlivesItsState) {
    auto frame = makeFrame(130, 90, [](int x, int y) { return opaque(x * 2, y * 2, 77); });
    NativeColourPass::Prepared p = prepare(bench::fullGrade());
    auto out = drawable(frame);
    auto buffer = queue->makeCommandBuffer();
    {
        NativeGradeState state;
        EXPECT_TRUE(exact(state, frame, p));
        ASSERT_TRUE(pass->encode(frame, out, p, gpu::ColourSpace::deviceRGB(), buffer, state));
    }
    buffer->commit();
    buffer->waitUntilCompleted();
    EXPECT_FALSE(difference(*out, *direct(frame, p)));
}

// A command buffer that fails ends the pass through a state as it does the plain one.
TEST_F(NativeGradeStateTest, AFailedCommandBufferEndsThePass) {
    auto frame = makeFrame(40, 20, [](int x, int y) { return opaque(x, y, 9); });
    NativeColourPass::Prepared p = prepare(bench::fullGrade());
    NativeGradeState state;
    device->failures().commandBufferError = true;
    auto buffer = queue->makeCommandBuffer();
    ASSERT_TRUE(pass->encode(frame, drawable(frame), p, gpu::ColourSpace::deviceRGB(), buffer, state));
    buffer->commit();
    buffer->waitUntilCompleted();
    device->failures().commandBufferError = false;
    EXPECT_TRUE(pass->failed());
    EXPECT_FALSE(pass->encode(frame, drawable(frame), p, gpu::ColourSpace::deviceRGB(), queue->makeCommandBuffer(), state));
}

}  // namespace
}  // namespace vistrel
