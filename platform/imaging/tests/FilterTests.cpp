#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numbers>
#include <set>
#include <string>
#include <thread>

#include "platform/gpu/Device.h"
#include "platform/imaging/Bands.h"
#include "platform/imaging/Context.h"
#include "platform/imaging/Filters.h"
#include "platform/imaging/FramePaths.h"
#include "platform/imaging/GeneralKernel.h"
#include "platform/imaging/QtImages.h"
#include "platform/imaging/Sampler.h"

namespace platform::imaging {
namespace {

// A filter over a picture, and the extent its values are compared over.
struct FilterCase {
    const char* name;
    std::function<Image(const Image&)> make;
    Rect over;
};

struct FilterTest : ::testing::Test {
    std::shared_ptr<gpu::Device> device = gpu::Device::create({"filter test", 2});
    Context context{device};

    // Channel k of pixel (x, y) of a w x h fixture, y counted from the bottom.
    static float fixtureValue(int x, int y, int k) { return float((x * 7 + y * 3 + k * 5) % 11) / 10.0f; }
    static Image fixture(int w, int h) {
        std::vector<float> px;
        for (int row = 0; row < h; ++row)
            for (int x = 0; x < w; ++x) {
                const int y = h - 1 - row;
                px.insert(px.end(), {fixtureValue(x, y, 0), fixtureValue(x, y, 1), fixtureValue(x, y, 2), 1});
            }
        return Image::fromLinearPixels(w, h, px);
    }
    // Channel k at (x, y) from the bottom of a render of `r`.
    static float at(const std::vector<float>& px, const Rect& r, int x, int y, int k) {
        const int row = int(r.height) - 1 - (y - int(r.y));
        return px[4 * (std::size_t(row) * int(r.width) + (x - int(r.x))) + k];
    }
    // The filter gives the same values over `a` as over `b`, bit for bit,
    // read whole into memory and rendered as it streams.
    void expectSameValues(const FilterCase& f, const Image& a, const Image& b, const std::string& label) {
        const Sampler x = Sampler::read(f.make(a), f.over), y = Sampler::read(f.make(b), f.over);
        ASSERT_EQ(x.width() * x.height(), y.width() * y.height()) << label;
        EXPECT_TRUE(std::equal(x.data(), x.data() + 4 * x.width() * x.height(), y.data())) << label << ", whole";
        EXPECT_EQ(context.renderLinear(f.make(a), f.over), context.renderLinear(f.make(b), f.over)) << label << ", streamed";
    }
};

TEST_F(FilterTest, ClampRepeatsTheEdgePixels) {
    const Image image = fixture(5, 4).clampedToExtent();
    const Rect around{-3, -2, 11, 8};
    const auto px = context.renderLinear(image, around);
    for (int y = -2; y < 6; ++y)
        for (int x = -3; x < 8; ++x)
            for (int k = 0; k < 4; ++k)
                ASSERT_EQ(at(px, around, x, y, k), k == 3 ? 1 : fixtureValue(std::clamp(x, 0, 4), std::clamp(y, 0, 3), k)) << x << "," << y;
}

// A filter's first pass reads its source a row at a time, on several
// threads: each row is the picture's, transparent outside its extent, as a
// read into memory gives it.
TEST_F(FilterTest, RowsReadAsTheyGoAreThePicturesRows) {
    const int w = 6, h = 40;
    const Image image = fixture(w, h);
    setEvaluationConcurrency(3);
    std::vector<float> rows(4 * std::size_t(w + 4) * (h + 2), -1.f);
    forEachBandOfRows(image, -2, -1, w + 4, h + 2, [&](int first, int last, RowReader& reader) {
        for (int r = first; r < last; ++r) std::copy_n(reader.row(r), 4 * (w + 4), rows.begin() + 4 * std::ptrdiff_t(w + 4) * r);
    });
    setEvaluationConcurrency(1);
    for (int r = 0; r < h + 2; ++r)
        for (int c = 0; c < w + 4; ++c)
            for (int k = 0; k < 4; ++k) {
                const int x = c - 2, y = r - 1;
                const bool inside = x >= 0 && y >= 0 && x < w && y < h;
                ASSERT_EQ(rows[4 * (std::size_t(w + 4) * r + c) + k], !inside ? 0.f : k == 3 ? 1.f : fixtureValue(x, y, k)) << x << "," << y;
            }
}

// Readers that take rows as 4 floats a pixel (row reads, reads into memory,
// general kernels' row inputs) copy a picture kept in memory instead of
// evaluating it: moved by whole pixels, cropped, clamped or put over a
// colour, it reads as the same recipe over the picture itself.
TEST_F(FilterTest, KeptPicturesReadAsTheirRecipes) {
    const int w = 7, h = 5;
    const Image plain = fixture(w, h), kept = materialised(fixture(w, h));
    const Image black = Image::constantColour(0.1f, 0.2f, 0.3f, 1).cropped({-1, 0, 9, 4});
    const struct {
        const char* name;
        std::function<Image(const Image&)> recipe;
    } cases[] = {
        {"as it is", [](const Image& i) { return i; }},
        {"clamped", [](const Image& i) { return i.clampedToExtent(); }},
        {"cropped and clamped", [](const Image& i) { return i.cropped({1, 1, 4, 2}).clampedToExtent(); }},
        {"cropped and moved", [](const Image& i) { return i.cropped({1, 1, 4, 3}).transformed(1, 1, -1, 2); }},
        {"moved by whole pixels", [](const Image& i) { return i.transformed(1, 1, 2, -1).clampedToExtent(); }},
        {"over a colour", [&](const Image& i) { return i.cropped({0, 0, 4, 5}).composited(black); }},
    };
    const Rect around{-3, -2, 13, 9};
    setEvaluationConcurrency(2);
    for (const auto& c : cases) {
        const auto expected = context.renderLinear(c.recipe(plain), around);
        EXPECT_EQ(context.renderLinear(c.recipe(kept), around), expected) << c.name;
        std::vector<float> rows(expected.size(), -1.f);
        const Image read = c.recipe(kept);
        forEachBandOfRows(read, -3, -2, 13, 9, [&](int first, int last, RowReader& reader) {
            for (int r = first; r < last; ++r) std::copy_n(reader.row(r), 4 * 13, rows.begin() + 4 * 13 * std::ptrdiff_t(8 - r));
        });
        EXPECT_EQ(rows, expected) << c.name;
        const Sampler store = Sampler::read(read, around);
        for (int y = -2; y < 7; ++y)
            for (int x = -3; x < 10; ++x)
                for (int k = 0; k < 4; ++k) ASSERT_EQ(store.pixel(x, y)[k], at(expected, around, x, y, k)) << c.name << " " << x << "," << y;
        // Sampled between pixels, inside and across the edges.
        auto between = [](int x0, int y, int n, double* sx, double* sy) {
            for (int i = 0; i < n; ++i) sx[i] = x0 + i + 0.3 - 0.2 * y, sy[i] = y + 0.5 + 0.35 * (i % 3);
        };
        EXPECT_EQ(context.renderLinear(warpedByRows(read, around, around, between), around),
                  context.renderLinear(warpedByRows(c.recipe(plain), around, around, between), around))
            << c.name;
    }
    setEvaluationConcurrency(1);
    // A whole-pixel move is the picture's own pixels elsewhere.
    const auto moved = context.renderLinear(plain.transformed(1, 1, 2, -1), around);
    for (int y = -2; y < 7; ++y)
        for (int x = -3; x < 10; ++x) {
            const bool inside = x >= 2 && x < w + 2 && y >= -1 && y < h - 1;
            ASSERT_EQ(at(moved, around, x, y, 0), inside ? fixtureValue(x - 2, y + 1, 0) : 0.f) << x << "," << y;
        }
    // A read of the kept pixels themselves shares them, and so does a read of
    // a moved crop of them, over a wider store's rows.
    const Sampler whole = Sampler::read(kept, kept.extent());
    EXPECT_EQ(Sampler::read(kept, kept.extent()).data(), whole.data());
    const Sampler part = Sampler::read(kept.cropped({1, 1, 4, 3}).transformed(1, 1, -1, 2), around);
    EXPECT_EQ(part.data(), whole.row(1) + 4);
    EXPECT_EQ(part.stride(), w);
    // Its bilinear samples step up a row by the wider store's stride.
    for (const auto& [dx, dy] : {std::pair{0.5, 0.5}, {1.7, 1.3}, {2.25, 0.9}}) {
        const double x = part.left() + dx, y = part.bottom() + dy;
        const Texel t = sampleTexel(part, x, y);
        const std::array<float, 4> expected = part.sample(x, y);
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(t[c], expected[c], 1e-6) << dx << "," << dy << " channel " << c;
    }
}

// Picture stores go back to a pool when their last owner lets go: the next
// frame's blur is computed into the same memory, with the same values.
TEST_F(FilterTest, ASecondFrameReusesTheFirstFramesStores) {
    const int w = 40, h = 30;
    const Rect e{0, 0, double(w), double(h)};
    auto frame = [&] {
        const Image blurred = gaussianBlurred(fixture(w, h).clampedToExtent(), 2.0, e);
        const Sampler store = Sampler::read(blurred, e);
        return std::make_pair(store.data(), std::vector<float>(store.data(), store.data() + 4 * w * h));
    };
    const auto first = frame();
    const auto second = frame();
    EXPECT_EQ(second.first, first.first);
    EXPECT_EQ(second.second, first.second);
    // A store far larger than asked for stays in the pool for a request it fits.
    const float* bigAt = acquirePixelStore(std::size_t(1) << 20).get();
    const auto small = acquirePixelStore(1000);
    EXPECT_NE(small.get(), bigAt);
    EXPECT_EQ(acquirePixelStore(std::size_t(1) << 20).get(), bigAt);
}

// A sampler's identity is its store's alone: stores made later in the same
// memory (the pool's, or pixels kept elsewhere) are told apart, and a copy,
// which shares the pixels, is the same.
TEST_F(FilterTest, EachStoreHasItsOwnIdentity) {
    const int w = 40, h = 30;
    const Rect e{0, 0, double(w), double(h)};
    auto read = [&] {
        const Sampler store = Sampler::read(gaussianBlurred(fixture(w, h).clampedToExtent(), 2.0, e), e);
        return std::make_pair(store.data(), store.identity());
    };
    const auto first = read(), second = read();
    EXPECT_EQ(second.first, first.first);
    const std::vector<float> pixels(4 * w * h);
    const Sampler over = Sampler::over(e, 0, 0, w, h, pixels.data()), again = Sampler::over(e, 0, 0, w, h, pixels.data());
    const PartialRead partial(fixture(w, h), e);
    const std::set<std::uint64_t> identities{first.second, second.second, over.identity(), again.identity(),
                                             partial.sampler().identity(), Sampler().identity()};
    EXPECT_EQ(identities.size(), 6u);
    EXPECT_EQ(Sampler().identity(), 0u);
    const Sampler copy = over;
    EXPECT_EQ(copy.identity(), over.identity());
    EXPECT_EQ(Sampler(partial.sampler()).identity(), partial.sampler().identity());
}

// A blur read row after row (bands of a read into memory, of a render) is
// made from a ring of its source rows as it goes, one read out of order
// from its whole store. Every way gives the store's values bit for bit.
TEST_F(FilterTest, PicturesStreamedRowByRowHaveTheirStoresValues) {
    const int w = 23, h = 70;
    const Rect e{0, 0, double(w), double(h)};
    const Image source = fixture(w, h).clampedToExtent();
    const struct {
        const char* name;
        std::function<Image()> make;
    } cases[] = {
        {"blur", [&] { return gaussianBlurred(source, 1.6, e); }},
        {"unsharp mask", [&] { return unsharpMasked(source, 1.2, 0.7, e); }},
    };
    for (const auto& c : cases) {
        const Sampler store = Sampler::read(materialised(c.make()), e);
        auto expectRows = [&](const std::vector<float>& rows, const char* how) {
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    for (int k = 0; k < 4; ++k)
                        ASSERT_EQ(rows[4 * (std::size_t(y) * w + x) + k], store.pixel(x, y)[k]) << c.name << ", " << how << ": " << x << "," << y;
        };
        // Bands of rows in order, on three threads.
        setEvaluationConcurrency(3);
        std::vector<float> rows(4 * std::size_t(w) * h, -1.f);
        const Image inOrder = c.make();
        forEachBandOfRows(inOrder, 0, 0, w, h, [&](int first, int last, RowReader& reader) {
            for (int r = first; r < last; ++r) std::copy_n(reader.row(r), 4 * w, rows.begin() + 4 * std::ptrdiff_t(w) * r);
        });
        setEvaluationConcurrency(1);
        expectRows(rows, "in order");
        // Rows far apart, some twice.
        std::fill(rows.begin(), rows.end(), -1.f);
        const Image scattered = c.make();
        for (int i = 0; i < 2 * h; ++i) {
            const int y = (i * 37) % h;
            ASSERT_TRUE(copyRowInterleaved(*scattered.node(), 0, y, w, rows.data() + 4 * std::ptrdiff_t(w) * y)) << c.name;
        }
        expectRows(rows, "scattered");
        // A render, in bands of rows.
        const auto rendered = context.renderLinear(c.make(), e);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int k = 0; k < 4; ++k) ASSERT_EQ(at(rendered, e, x, y, k), store.pixel(x, y)[k]) << c.name << ", render: " << x << "," << y;
    }
}

// Bands cover the work once, in order, each no longer than the one before
// (but the last) and no shorter than the least, and the last round is short:
// the threads that take them in turn finish close together.
TEST(BandCutsTest, CutTheWorkIntoShorterAndShorterBands) {
    const struct {
        int count, threads, least;
    } cases[] = {{2160, 8, 8}, {2160, 3, 8}, {13, 8, 1}, {13, 3, 1}, {5, 4, 8}, {1, 8, 1}, {0, 8, 8}};
    for (const auto& c : cases) {
        const std::vector<int> cuts = bandCuts(c.count, c.threads, c.least);
        const std::string name = std::to_string(c.count) + " on " + std::to_string(c.threads);
        ASSERT_GE(cuts.size(), 1u) << name;
        EXPECT_EQ(cuts.front(), 0) << name;
        EXPECT_EQ(cuts.back(), c.count) << name;
        for (std::size_t i = 1; i < cuts.size(); ++i) {
            const int band = cuts[i] - cuts[i - 1];
            ASSERT_GT(band, 0) << name;
            if (i + 1 < cuts.size()) {
                EXPECT_GE(band, std::min(c.least, c.count)) << name;
            }
            if (i >= 2 && i + 1 < cuts.size()) {
                EXPECT_LE(band, cuts[i - 1] - cuts[i - 2]) << name;
            }
        }
        if (c.count >= 16 * c.threads * c.least) {
            for (std::size_t i = cuts.size() - std::size_t(c.threads); i < cuts.size(); ++i)
                EXPECT_LE(cuts[i] - cuts[i - 1], c.count / (8 * c.threads)) << name;
        }
    }
}

// A partial read asked for many rows at once makes them in bands over the
// threads, passing over the rows made before: whatever was asked first, the
// rows hold what a whole read stores, bit for bit.
TEST_F(FilterTest, PartialReadsHoldTheWholeReadsRowsHoweverTheyAreAsked) {
    const int w = 5, h = 64 * 7 + 10;
    const Rect e{0, 0, double(w), double(h)};
    const Image source = gaussianBlurred(fixture(w, h).clampedToExtent(), 1.6, e);
    const Sampler store = Sampler::read(materialised(source), e);
    const struct {
        const char* name;
        std::vector<std::pair<int, int>> asked;  // rows [first, last), in turn
    } cases[] = {
        {"whole", {{0, h}}},
        {"middle first", {{200, 260}, {0, h}}},
        {"both ends first", {{0, 70}, {h - 5, h}, {0, h}}},
        {"again", {{0, h}, {0, h}, {100, 400}}},
    };
    auto expectStored = [&](const PartialRead& partial, const char* name) {
        const Sampler& s = partial.sampler();
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int k = 0; k < 4; ++k) ASSERT_EQ(s.pixel(x, y)[k], store.pixel(x, y)[k]) << name << ": " << x << "," << y;
    };
    setEvaluationConcurrency(3);
    for (const auto& c : cases) {
        PartialRead partial(source, e);
        for (const auto& [first, last] : c.asked) partial.ensure(first, last);
        expectStored(partial, c.name);
    }
    setEvaluationConcurrency(1);
    // Readers on several threads at once, each over rows its neighbours ask for too.
    PartialRead shared(source, e);
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&, i] {
            for (int first = i * 40; first < h; first += 90) shared.ensure(first, first + 150);
            shared.ensure(0, h);
        });
    for (auto& reader : readers) reader.join();
    expectStored(shared, "readers at once");
}

// Over a picture kept in memory, a filter sums the stored rows where they
// lie (the columns past its edges from the edge columns' sums) instead of
// reading them into its ring: the values are those it gives over the same
// picture read row by row, bit for bit, whole and streamed.
TEST_F(FilterTest, FiltersOverAStoredPictureGiveTheValuesOfItsRows) {
    const int w = 23, h = 40;
    const Rect e{0, 0, double(w), double(h)}, wider{-3, -2, double(w + 6), double(h + 4)}, inside{2, 3, double(w - 5), double(h - 7)};
    const FilterCase cases[] = {
        {"blur", [&](const Image& s) { return gaussianBlurred(s.clampedToExtent(), 1.6, e); }, e},
        {"blur inside", [&](const Image& s) { return gaussianBlurred(s.clampedToExtent(), 2.2, inside); }, inside},
        {"blur past the edges", [&](const Image& s) { return gaussianBlurred(s.clampedToExtent(), 1.6, wider); }, wider},
        {"unsharp mask", [&](const Image& s) { return unsharpMasked(s.clampedToExtent(), 1.2, 0.7, e); }, e},
        {"lanczos", [&](const Image& s) { return lanczosScaled(s.clampedToExtent(), 0.6, 1.3, Rect{0, 0, 17, 24}); }, Rect{0, 0, 17, 24}},
    };
    for (const auto& c : cases) expectSameValues(c, fixture(w, h), materialised(fixture(w, h)), c.name);
}

// A nearest-cell enlargement is each pixel of the cell its tables name
// (transparent outside the cells), and a blur or unsharp mask of it, which
// sums the cells' own rows over their own columns, gives the values it
// gives over those pixels stored as they are, bit for bit, whole and streamed.
TEST_F(FilterTest, NearestCellEnlargementsAreTheirCellsPixels) {
    const int w = 23, h = 14;
    const Image cells = fixture(7, 5).transformed(1, 1, 2, -1);  // columns 2...8, rows -1...3
    const Rect over{-1, 3, double(w), double(h)}, around{-3, 1, double(w + 5), double(h + 4)};
    auto even = [](int cellCount, int count, int from) {
        std::vector<int> t(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) t[static_cast<std::size_t>(i)] = from + (2 * i + 1) * cellCount / (2 * count);
        return t;
    };
    std::vector<int> shuffled(static_cast<std::size_t>(w)), outside = even(7, w, 2);
    for (int i = 0; i < w; ++i) shuffled[static_cast<std::size_t>(i)] = 2 + (i * 5) % 7;
    outside[0] = 1, outside[static_cast<std::size_t>(w - 1)] = 9;
    const struct {
        const char* name;
        std::vector<int> columns, rows;
    } tables[] = {
        {"even cells", even(7, w, 2), even(5, h, -1)},
        {"out of order", shuffled, {3, 3, 0, -1, 2, 2, 2, 1, 3, 0, 0, 1, -1, 3}},
        {"partly outside", outside, {-2, -1, -1, 0, 1, 1, 2, 3, 3, 4, 0, 1, 2, 3}},
    };
    const FilterCase filters[] = {
        {"blur", [&](const Image& s) { return gaussianBlurred(s.clampedToExtent(), 1.6, over); }, over},
        {"blur inside", [&](const Image& s) { return gaussianBlurred(s.clampedToExtent(), 2.2, Rect{2, 5, 15, 7}); }, Rect{2, 5, 15, 7}},
        {"unsharp mask", [&](const Image& s) { return unsharpMasked(s.clampedToExtent(), 1.2, 0.7, over); }, over},
        {"unsharp mask past the edges", [&](const Image& s) { return unsharpMasked(s.clampedToExtent(), 1.2, 0.7, around); }, around},
    };
    for (const auto& t : tables) {
        std::vector<float> px;
        for (int row = 0; row < h; ++row)
            for (int x = 0; x < w; ++x) {
                const int c = t.columns[static_cast<std::size_t>(x)], r = t.rows[static_cast<std::size_t>(h - 1 - row)];
                const bool inside = c >= 2 && c < 9 && r >= -1 && r < 4;
                for (int k = 0; k < 4; ++k) px.push_back(!inside ? 0.f : k == 3 ? 1.f : fixtureValue(c - 2, r + 1, k));
            }
        const Image expected = Image::fromLinearPixels(w, h, px).transformed(1, 1, over.x, over.y);
        const Image enlarged = nearestCellsEnlarged(cells, over, t.columns, t.rows);
        ASSERT_FALSE(enlarged.isEmpty()) << t.name;
        EXPECT_EQ(enlarged.extent(), over) << t.name;
        EXPECT_EQ(context.renderLinear(enlarged, around), context.renderLinear(expected, around)) << t.name;
        // Rows copied out as 4 floats a pixel, as readers in memory take them.
        std::vector<float> row(4 * std::size_t(w));
        for (int y = 3; y < 3 + h; ++y) {
            ASSERT_TRUE(copyRowInterleaved(*enlarged.node(), -1, y, w, row.data())) << t.name;
            EXPECT_TRUE(std::equal(row.begin(), row.end(), px.begin() + 4 * std::ptrdiff_t(w) * (h - 1 - (y - 3)))) << t.name << ", row " << y;
        }
        setEvaluationConcurrency(3);
        for (const auto& f : filters) expectSameValues(f, enlarged, expected, std::string(t.name) + ", " + f.name);
        setEvaluationConcurrency(1);
    }
    // Off whole pixels, or with tables that do not fit, there is none.
    EXPECT_TRUE(nearestCellsEnlarged(cells, Rect{0.5, 0, 3, 2}, {2, 3, 4}, {0, 1}).isEmpty());
    EXPECT_TRUE(nearestCellsEnlarged(cells.transformed(1, 1, 0.5, 0), Rect{0, 0, 3, 2}, {2, 3, 4}, {0, 1}).isEmpty());
    EXPECT_TRUE(nearestCellsEnlarged(cells, Rect{0, 0, 3, 2}, {2, 3}, {0, 1}).isEmpty());
}

TEST_F(FilterTest, GaussianBlurMatchesADoubleReference) {
    const int w = 9, h = 7;
    const Rect e{0, 0, double(w), double(h)};
    // Wide, just wide enough to move a pixel by more than a float's
    // rounding, and too narrow to (given back as it is).
    for (const double sigma : {1.3, 0.18, 0.17}) {
        const auto px = context.renderLinear(gaussianBlurred(fixture(w, h).clampedToExtent(), sigma, e), e);
        const int radius = int(std::ceil(3 * sigma));
        double worst = 0, moved = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int k = 0; k < 3; ++k) {
                    double sum = 0, weights = 0;
                    for (int dy = -radius; dy <= radius; ++dy)
                        for (int dx = -radius; dx <= radius; ++dx) {
                            const double g = std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
                            sum += g * fixtureValue(std::clamp(x + dx, 0, w - 1), std::clamp(y + dy, 0, h - 1), k);
                            weights += g;
                        }
                    worst = std::max(worst, std::fabs(sum / weights - at(px, e, x, y, k)));
                    moved = std::max(moved, std::fabs(double(at(px, e, x, y, k)) - fixtureValue(x, y, k)));
                }
        EXPECT_LT(worst, 1e-5) << sigma;
        EXPECT_EQ(moved == 0, sigma < 0.173) << sigma;
    }
    const double sigma = 1.3;
    // Unclamped, the transparent outside darkens the edges; sigma 0 crops.
    const auto plain = context.renderLinear(gaussianBlurred(fixture(w, h), sigma, e), e);
    EXPECT_LT(at(plain, e, 0, 0, 3), 0.7f);
    EXPECT_EQ(gaussianBlurred(fixture(w, h), 0, Rect{1, 1, 3, 3}).extent(), (Rect{1, 1, 3, 3}));
}

TEST_F(FilterTest, UnsharpMaskAddsTheDifferenceFromTheBlur) {
    const int w = 8, h = 6;
    const Rect e{0, 0, double(w), double(h)};
    const Image source = fixture(w, h).clampedToExtent();
    const auto sharp = context.renderLinear(unsharpMasked(source, 1.0, 0.8, e), e);
    const auto blur = context.renderLinear(gaussianBlurred(source, 1.0, e), e);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            EXPECT_NEAR(at(sharp, e, x, y, 1), fixtureValue(x, y, 1) + 0.8f * (fixtureValue(x, y, 1) - at(blur, e, x, y, 1)), 1e-5);
    // A flat picture stays flat.
    const auto flat = context.renderLinear(unsharpMasked(Image::constantColour(0.25f, 0.5f, 0.75f, 1), 2, 3, e), e);
    for (std::size_t i = 0; i < flat.size(); i += 4) EXPECT_NEAR(flat[i + 1], 0.5f, 1e-5);
}

double lanczos3(double t) {
    t = std::fabs(t);
    if (t < 1e-12) return 1;
    if (t >= 3) return 0;
    const double pt = std::numbers::pi * t;
    return 3 * std::sin(pt) * std::sin(pt / 3) / (pt * pt);
}

TEST_F(FilterTest, LanczosScaleMatchesADoubleReference) {
    const int w = 12, h = 8;
    const double scale = 0.5, aspect = 1.5;  // 12 x 8 -> 9 x 4
    const Rect over{0, 0, 9, 4};
    const auto px = context.renderLinear(lanczosScaled(fixture(w, h).clampedToExtent(), scale, aspect, over), over);
    auto weights = [](double u, double s, int lo, int hi) {
        const double f = std::max(1 / s, 1.0);
        std::vector<double> wts;
        double sum = 0;
        for (int i = lo; i <= hi; ++i) sum += wts.emplace_back(lanczos3((i + 0.5 - u) / f));
        for (double& v : wts) v /= sum;
        return wts;
    };
    double worst = 0;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 9; ++x) {
            const double ux = (x + 0.5) / (scale * aspect), uy = (y + 0.5) / scale;
            const int x0 = int(std::floor(ux - 3 / (scale * aspect))), x1 = int(std::ceil(ux + 3 / (scale * aspect)));
            const int y0 = int(std::floor(uy - 3 / scale)), y1 = int(std::ceil(uy + 3 / scale));
            auto wx = weights(ux, scale * aspect, x0, x1), wy = weights(uy, scale, y0, y1);
            double v = 0;
            for (int j = y0; j <= y1; ++j)
                for (int i = x0; i <= x1; ++i)
                    v += wx[i - x0] * wy[j - y0] * fixtureValue(std::clamp(i, 0, w - 1), std::clamp(j, 0, h - 1), 2);
            worst = std::max(worst, std::fabs(v - at(px, over, x, y, 2)));
        }
    EXPECT_LT(worst, 1e-5);
}

TEST_F(FilterTest, ExposureMultipliesColourNotAlpha) {
    const Rect e{0, 0, 2, 1};
    const auto px = context.renderLinear(exposureAdjusted(Image::constantColour(0.1f, 0.2f, 0.3f, 0.5f).cropped(e), 1), e);
    EXPECT_FLOAT_EQ(px[0], 0.2f);
    EXPECT_FLOAT_EQ(px[2], 0.6f);
    EXPECT_FLOAT_EQ(px[3], 0.5f);
}

// shifted(source, offset): the source read `offset` pixels to the left.
void shiftedRow(const GeneralKernelCall& call) {
    for (int i = 0; i < call.count; ++i) {
        auto p = call.samplers[0].sample(call.x0 + i + 0.5 - call.vectors[0][0], call.y + 0.5);
        call.out.r[i] = p[0];
        call.out.g[i] = p[1];
        call.out.b[i] = p[2];
        call.out.a[i] = p[3];
    }
}
// mirror(size): x flipped within the width.
void mirrorMap(const float (*v)[4], int, double x, double y, double& sx, double& sy) {
    sx = v[0][0] - x;
    sy = y;
}

TEST_F(FilterTest, ColourMatrixWorksOnUnpremultipliedColourAndEightBitsClamp) {
    // Half-transparent pixels: premultiplied (0.2, 0.1, 0.05, 0.5) is the colour (0.4, 0.2, 0.1).
    const Image image = Image::fromLinearPixels(2, 1, {0.2f, 0.1f, 0.05f, 0.5f, 0.9f, 0.9f, 0.9f, 1.0f});
    ColourMatrixVectors m;
    m.r = {0.5f, 0, 0, 0};
    m.g = {0, 0, 0, 0.25f};
    m.b = {1, 1, 1, 0};
    m.a = {0, 0, 0, 1};
    m.bias = {0, 0, 0.1f, 0};
    const auto px = context.renderLinear(colourMatrixed(image, m), {0, 0, 2, 1});
    EXPECT_NEAR(px[0], 0.4f * 0.5f * 0.5f, 1e-6);
    EXPECT_NEAR(px[1], 0.5f * 0.25f * 0.5f, 1e-6);
    EXPECT_NEAR(px[2], (0.4f + 0.2f + 0.1f + 0.1f) * 0.5f, 1e-6);
    EXPECT_NEAR(px[3], 0.5f, 1e-6);
    // The opaque light grey goes above 1 in blue; the 8-bit picture clamps it.
    EXPECT_NEAR(px[6], 2.8f, 1e-5);
    const QImage written = renderQImage(context, colourMatrixed(image, m), {0, 0, 2, 1});
    EXPECT_EQ(qBlue(written.pixel(1, 0)), 255);
    EXPECT_EQ(qAlpha(written.pixel(1, 0)), 255);
}

TEST_F(FilterTest, GeneralAndWarpKernelsSampleWhereTheyAsk) {
    registerGeneralKernel({"shifted", [](const auto& p) { return p.size() == 2 && p[0].type == ParameterType::sample; }, &shiftedRow});
    registerWarpKernel({"mirror", [](const auto& p) { return p.size() == 1 && p[0].type == ParameterType::vec2; }, &mirrorMap});
    auto general = GeneralKernel::make("kernel vec4 shifted(sampler source, float offset) { }");
    auto warp = WarpKernel::make("kernel vec2 mirror(vec2 size) { }");
    ASSERT_TRUE(general.ok());
    ASSERT_TRUE(warp.ok());
    EXPECT_FALSE(WarpKernel::make("kernel vec4 mirror(vec2 size) { }").ok());  // a warp returns a position
    EXPECT_FALSE(GeneralKernel::make("kernel vec4 missingKernel(sampler s) { }").ok());
    EXPECT_FALSE(GeneralKernel::make("kernel vec4 shifted(vec2 a, vec2 b) { }").ok());
    const int w = 6, h = 3;
    const Rect e{0, 0, double(w), double(h)};
    const Image source = fixture(w, h);
    auto shifted = general->apply(e, [](int, Rect d) { return Rect{d.x - 2, d.y, d.width + 2, d.height}; }, {source, 2.0});
    ASSERT_TRUE(shifted);
    auto px = context.renderLinear(*shifted, e);
    EXPECT_FLOAT_EQ(at(px, e, 3, 1, 0), fixtureValue(1, 1, 0));
    EXPECT_FLOAT_EQ(at(px, e, 1, 1, 3), 0);  // read from outside the region
    EXPECT_FALSE(general->apply(e, nullptr, {source}));  // too few arguments
    auto mirrored = warp->apply(e, nullptr, source, {Vector(w, h)});
    ASSERT_TRUE(mirrored);
    px = context.renderLinear(*mirrored, e);
    for (int x = 0; x < w; ++x) EXPECT_FLOAT_EQ(at(px, e, x, 2, 1), fixtureValue(w - 1 - x, 2, 1));
    setColourKernelCompilationFails(true);
    EXPECT_FALSE(WarpKernel::make("kernel vec2 mirror(vec2 size) { }").ok());
    setColourKernelCompilationFails(false);
}

// spread(): the mean of the samples 9 rows above and 9 below.
void spreadRow(const GeneralKernelCall& call) {
    for (int i = 0; i < call.count; ++i) {
        const auto up = call.samplers[0].sample(call.x0 + i + 0.5, call.y + 9.5);
        const auto down = call.samplers[0].sample(call.x0 + i + 0.5, call.y - 8.5);
        call.out.r[i] = 0.5f * (up[0] + down[0]);
        call.out.g[i] = 0.5f * (up[1] + down[1]);
        call.out.b[i] = 0.5f * (up[2] + down[2]);
        call.out.a[i] = 0.5f * (up[3] + down[3]);
    }
}

// A warp or a kernel reading rows away from its own, over a picture that is
// not kept in memory, reads it a few rows at a time as the rows come to be
// needed, on several threads: it gives what it gives over the same picture
// kept whole, bit for bit, also for rows read far off (a flip), positions
// outside the picture and no position at all.
TEST_F(FilterTest, PicturesReadIntoMemoryAsTheyGoGiveTheirWholeReadsValues) {
    const int w = 37, h = 300;
    const Rect e{0, 0, double(w), double(h)};
    const Image computed = exposureAdjusted(fixture(w, h), 0.3);
    const Image kept = materialised(computed);
    auto flip = [](int x0, int y, int n, double* sx, double* sy) {
        for (int i = 0; i < n; ++i) {
            sx[i] = x0 + i + 0.8 - 0.1 * y;
            sy[i] = (y % 17 == 3) ? NAN : h - (y + 0.5) + 0.25;
        }
    };
    registerGeneralKernel({"spread", [](const auto& p) { return p.size() == 1 && p[0].type == ParameterType::sample; }, &spreadRow});
    auto spread = GeneralKernel::make("kernel vec4 spread(sampler source) { }");
    ASSERT_TRUE(spread.ok());
    auto roi = [](int, Rect d) { return Rect{d.x, d.y - 10, d.width, d.height + 20}; };
    for (const Rect region : {e, Rect{0, 40, double(w), 200}}) {
        const auto expected = context.renderLinear(warpedByRows(kept, e, region, flip), e);
        EXPECT_EQ(context.renderLinear(warpedByRows(computed, e, region, flip), e), expected);
    }
    EXPECT_EQ(context.renderLinear(*spread->apply(e, roi, {computed}), e), context.renderLinear(*spread->apply(e, roi, {kept}), e));
}

// A warp's samples are sampleTexel's over the store of what it reads, bit
// for bit, wherever they fall: inside, across the edges, past the corners
// where none of the four neighbours is stored, far off and at no position;
// with positions in double precision and in single.
TEST_F(FilterTest, WarpsSampleTheirInputAsSampleTexelEverywhere) {
    const int w = 7, h = 5;
    const Image kept = materialised(fixture(w, h));
    const Rect out{0, 0, 40, 24};
    // Destination pixel (x, y) samples around and far past the picture.
    auto position = [](int x, int y, double& sx, double& sy) {
        sx = -3.3 + 0.37 * x + 0.011 * y, sy = -2.6 + 0.41 * y - 0.013 * x;
        if (x == 5 && y == 3) sx = NAN;
        if (x == 9 && y == 2) sy = 3e9;
        if (x == 11 && y == 7) sx = -1e12;
    };
    const Sampler store = Sampler::read(kept, kept.extent());
    // sampleTexel's picture over `out`, the positions first put through `round`.
    auto expectedAt = [&](double (*round)(double)) {
        std::vector<float> expected(4 * std::size_t(out.width) * std::size_t(out.height));
        for (int y = 0; y < int(out.height); ++y)
            for (int x = 0; x < int(out.width); ++x) {
                double sx, sy;
                position(x, y, sx, sy);
                const Texel t = sampleTexel(store, round(sx), round(sy));
                const std::size_t row = std::size_t(int(out.height) - 1 - y);
                std::memcpy(&expected[4 * (row * std::size_t(out.width) + std::size_t(x))], &t, sizeof t);
            }
        return expected;
    };
    auto bits = [](const std::vector<float>& v) {
        std::vector<std::uint32_t> b(v.size());
        std::memcpy(b.data(), v.data(), v.size() * sizeof(float));
        return b;
    };
    const Image inDouble = warpedByRows(kept, out, kept.extent(), [&](int x0, int y, int n, double* sx, double* sy) {
        for (int i = 0; i < n; ++i) position(x0 + i, y, sx[i], sy[i]);
    });
    EXPECT_EQ(bits(context.renderLinear(inDouble, out)), bits(expectedAt([](double v) { return v; })));
    // In single precision the positions are rounded to floats first.
    const Image inSingle = warpedByFloatRows(kept, out, kept.extent(), [&](int x0, int y, int n, float* sx, float* sy) {
        for (int i = 0; i < n; ++i) {
            double dx, dy;
            position(x0 + i, y, dx, dy);
            sx[i] = float(dx), sy[i] = float(dy);
        }
    });
    EXPECT_EQ(bits(context.renderLinear(inSingle, out)), bits(expectedAt([](double v) { return double(float(v)); })));
}

// A picture over part of another is t + b (1 - t.alpha) pixel for pixel,
// bit for bit, beside it and however its opaque pixels lie along a row: a
// long run of them (the background then left unread there), short ones,
// none, all.
TEST_F(FilterTest, OverAPictureIsTheSourceOverBlendPixelForPixel) {
    const int w = 90, h = 3;
    const Rect e{-10, 0, double(w + 30), double(h)};
    const Image background = fixture(w + 30, h).transformed(1, 1, -10, 0);  // not a colour
    const struct {
        const char* name;
        std::function<float(int x)> alpha;
    } cases[] = {
        {"a long opaque run", [](int x) { return x >= 20 && x < 70 ? 1.0f : x < 10 ? 0.0f : 0.5f; }},
        {"short opaque runs", [](int x) { return x % 20 < 12 ? 1.0f : 0.25f; }},
        {"no opaque pixel", [](int x) { return 0.125f * float(x % 7); }},
        {"opaque throughout", [](int) { return 1.0f; }},
        {"opaque to the end", [](int x) { return x < 30 ? 0.75f : 1.0f; }},
    };
    for (const auto& c : cases) {
        std::vector<float> px;
        for (int row = 0; row < h; ++row)
            for (int x = 0; x < w; ++x) {
                const float a = c.alpha(x);
                px.insert(px.end(), {a * fixtureValue(x, row, 2), a * fixtureValue(x, row, 1), a * fixtureValue(x, row, 0), a});
            }
        const Image top = Image::fromLinearPixels(w, h, px).transformed(1, 1, 5, 0);
        const auto t = context.renderLinear(top, e), b = context.renderLinear(background, e);
        std::vector<float> expected(t.size());
        for (std::size_t i = 0; i < t.size(); ++i) expected[i] = t[i] + b[i] * (1 - t[i / 4 * 4 + 3]);
        EXPECT_EQ(context.renderLinear(top.composited(background), e), expected) << c.name;
    }
}

TEST_F(FilterTest, QtPicturesRoundTripThroughTheWorkingSpace) {
    QImage picture(7, 3, QImage::Format_RGBA8888);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 7; ++x) picture.setPixelColor(x, y, QColor(x * 40, y * 100, 255 - x * 30, 255));
    const Image image = imageFromQImage(picture);
    EXPECT_EQ(image.extent(), (Rect{0, 0, 7, 3}));
    const QImage back = renderQImage(context, image, image.extent());
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 7; ++x) EXPECT_EQ(back.pixel(x, y), picture.pixel(x, y)) << x << "," << y;
    EXPECT_TRUE(imageFromQImage(QImage()).isEmpty());
}

}  // namespace
}  // namespace platform::imaging
