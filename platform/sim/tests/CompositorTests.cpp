/*
 * Checks the drawing of simulated displays pixel by pixel, from the row loops that blend and
 * average up to whole pictures. Most tests follow one path: windows and admin requests change a
 * World, snapshotScene freezes one display of it, a Compositor draws that scene into a
 * PixelBuffer, and pixels are compared with known colours or with a second drawing. A snapshot
 * shows the world of its moment, so changes must come before it. Scene positions are in points and
 * buffer positions in pixels, one or two to a point depending on the display. Partial redraws and
 * gamma tables are held against full or plain drawings.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include "platform/core/Files.h"
#include "platform/gpu/Lanes.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/CompositeRows.h"
#include "platform/sim/Compositor.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/World.h"
#include "platform/sim/tests/FakeSurfaces.h"
#include "platform/testing/TestSystem.h"

namespace platform::sim {
namespace {

using fakes::Bgra;
using fakes::pixelAt;
using fakes::solid;
using fakes::kBlack, fakes::kBlue, fakes::kGreen, fakes::kRed, fakes::kWhite;

// The row loops of every level this processor runs.
std::vector<std::pair<const char*, const CompositeRows& (*)()>> rowLevels() {
    // Holds the accessors rather than their results, so a level's rows are asked for only when a
    // test calls them. The base level has no condition, so the list has at least one entry; a
    // processor at the avx512 level gets all three.
    std::vector<std::pair<const char*, const CompositeRows& (*)()>> levels = {{"base", &compositeRowsBase}};
    if (gpu::cpuLaneLevel() >= gpu::LaneLevel::avx2) levels.push_back({"avx2", &compositeRowsAvx2});
    if (gpu::cpuLaneLevel() >= gpu::LaneLevel::avx512) levels.push_back({"avx512", &compositeRowsAvx512});
    return levels;
}

// Each level's blend against the plain rounded formula, for runs shorter
// than a vector step, between steps and long, opaque and faded sources, over
// premultiplied pixels of every alpha.
TEST(CompositeRowsBlend, EveryLevelGivesTheRoundedSourceOverOfEachPixel) {
    constexpr int kLongest = 203;
    std::mt19937 random(49);
    // Makes one row of random pixels in which no colour exceeds its alpha. The blend relies on
    // that: scaled source colour is at most scaled source alpha, and the destination adds at most
    // 255 less that alpha, so the sum stays within a byte.
    auto premultiplied = [&] {
        std::vector<std::uint8_t> pixels(std::size_t(kLongest) * 4);
        for (int x = 0; x < kLongest; ++x) {
            // About a quarter of the pixels are fully clear or fully opaque, the two ends at which
            // a blend may take a shortcut; an even draw over 256 values would seldom give them.
            const unsigned alpha = random() % 4 == 0 ? (random() % 2) * 255 : random() % 256;
            for (int c = 0; c < 3; ++c) pixels[std::size_t(x) * 4 + std::size_t(c)] = std::uint8_t(random() % (alpha + 1));
            pixels[std::size_t(x) * 4 + 3] = std::uint8_t(alpha);
        }
        return pixels;
    };
    const std::vector<std::uint8_t> source = premultiplied(), destination = premultiplied();
    // Adds half of 255 before dividing, with everything doubled to stay in whole numbers: 127
    // gives 509 / 510 = 0 and 128 gives 511 / 510 = 1.
    auto rounded = [](unsigned x) { return (2 * x + 255) / 510; };  // x / 255 to the nearest
    for (const auto& [name, rows] : rowLevels())
        for (const int count : {1, 3, 7, 8, 17, kLongest})
            for (const unsigned alpha : {255u, 254u, 128u, 1u, 0u}) {
                // Begins as a copy of the whole destination, and all of it is compared below, so a
                // vector step that writes past `count` pixels shows up as a changed byte.
                std::vector<std::uint8_t> got = destination;
                rows().blend(got.data(), source.data(), count, alpha);
                for (std::size_t i = 0; i < got.size(); ++i) {
                    const std::size_t pixel = i / 4 * 4;
                    unsigned want = destination[i];
                    if (i < std::size_t(count) * 4) {
                        // The source is faded first, its alpha byte included, and the faded alpha
                        // then decides how much destination remains. For a source byte 200 with
                        // alpha byte 255 at alpha 128, the colour becomes 100 and the alpha 128; a
                        // destination byte of 100 keeps rounded(100 * 127) = 50, so the result is
                        // 150.
                        auto scaled = [&](std::size_t at) { return alpha >= 255 ? source[at] : rounded(source[at] * alpha); };
                        want = scaled(i) + rounded(destination[i] * (255 - scaled(pixel + 3)));
                    }
                    ASSERT_EQ(got[i], want) << name << " count " << count << " alpha " << alpha << " byte " << i;
                }
            }
}

// Each level's resampling rows against the plain sum: the rounded mean of
// every block, for blocks of one row and of many, columns repeated, uneven
// and overlapping, and one block as wide as the row.
TEST(CompositeRowsAverage, EveryLevelGivesTheRoundedMeanOfEachBlock) {
    constexpr int kWidth = 203, kHeight = 97;
    std::vector<std::uint8_t> source(std::size_t(kWidth) * kHeight * 4);
    std::mt19937 random(38);
    // Alpha bytes are as random as the colours here, since the mean treats the four channels alike
    // and needs no premultiplied input.
    for (auto& byte : source) byte = std::uint8_t(random());
    // One output pixel is made per column pair. A pair is half open, so {3, 9} takes source
    // columns 3 to 8, and the block reaches down over the first `rows` rows. Each pair must hold
    // at least one column, or the mean would divide by zero.
    struct Case {
        int rows;
        std::vector<std::pair<int, int>> columns;
    };
    const std::vector<Case> cases = {
        {1, {{0, 1}, {0, 1}, {1, 2}, {202, 203}}},
        {1, {{3, 9}, {9, 40}}},
        {2, {{0, 2}, {2, 4}, {4, 6}, {6, 8}}},
        {48, {{0, 41}, {40, 82}, {81, 122}, {121, 163}, {162, 203}}},
        {97, {{0, 203}}},
        {5, {{17, 18}, {18, 19}, {19, 21}, {30, 61}}},
    };
    for (const auto& [name, rows] : rowLevels())
        for (std::size_t c = 0; c < cases.size(); ++c) {
            const Case& k = cases[c];
            std::vector<std::uint8_t> got(k.columns.size() * 4, 0);
            // The stride is that of the full source row, not of the columns used, so the second
            // row of a block begins 203 * 4 bytes after the first.
            rows().average(got.data(), source.data(), std::size_t(kWidth) * 4, k.rows, k.columns.data(), int(k.columns.size()));
            for (std::size_t x = 0; x < k.columns.size(); ++x)
                for (int channel = 0; channel < 4; ++channel) {
                    // The largest block, 97 rows of 203 columns, sums to at most 255 * 19,691,
                    // about five million, so 32 bits are ample.
                    unsigned sum = 0;
                    for (int r = 0; r < k.rows; ++r)
                        for (int col = k.columns[x].first; col < k.columns[x].second; ++col)
                            sum += source[(std::size_t(r) * kWidth + std::size_t(col)) * 4 + std::size_t(channel)];
                    // Adding n / 2 before the division rounds halves up: over two pixels with sum
                    // 3, (3 + 1) / 2 gives 2.
                    const unsigned n = unsigned(k.rows * (k.columns[x].second - k.columns[x].first));
                    ASSERT_EQ(got[x * 4 + std::size_t(channel)], (sum + n / 2) / n)
                        << name << " case " << c << " pixel " << x << " channel " << channel;
                }
        }
}

// Gives each test its own small world, a source of fake windows and a compositor. Members are
// built in the order written and destroyed in reverse, so `world` must stay ahead of `windows`,
// which is constructed from it, and `system` outlives the client connected with it. They are
// public because the case table's arrange functions work on the fixture from outside.
class Composite : public ::testing::Test {
public:
    void SetUp() override { app = world.connect(system, "Vistrel"); }

    // Snapshots the display as it is now and draws it into a new buffer of the display's own pixel
    // size, so buffer coordinates are display pixels. If there is no scene for the display it
    // records a failure and returns null; EXPECT is used because ASSERT cannot return from a
    // function with a value. Callers that dereference the result count on the display being
    // present.
    std::shared_ptr<gpu::PixelBuffer> picture(DisplayID display, SceneSelection selection = {}) {
        auto scene = snapshotScene(world, display, selection);
        EXPECT_TRUE(scene.has_value());
        if (!scene) return nullptr;
        auto out = gpu::PixelBuffer::make(scene->displayPixelWidth, scene->displayPixelHeight);
        compositor.compose(*scene, *out);
        return out;
    }
    Json admin(const Json& request) { return world.admin(request); }

    platform::testing::TestSystem system;
    World world{fakes::kSmallDisplays};
    fakes::FakeSurfaces windows{world};
    Compositor compositor{2};
    std::shared_ptr<InProcessClient> app;
};

// The position is in pixels of the drawn buffer, counted from the display's own top left corner.
// On a display of two pixels a point, an edge 8 points in therefore lies between pixels 15 and 16.
struct Probe {
    int x, y;
    Bgra expected;
};

struct CompositeCase {
    // Becomes part of the test's name through caseName and also names the saved picture.
    // GoogleTest accepts only letters, digits and underscores there, and each name must be unique
    // within the suite.
    const char* name;
    DisplayID display;
    // Runs on the fresh fixture before the picture is taken; it may be null when the world is
    // wanted as it starts.
    std::function<void(Composite&)> arrange;
    SceneSelection selection;
    std::vector<Probe> probes;
};

// Joins the shared fixture with a parameter, so each row of the table runs as a separate test with
// a world of its own and cannot leave windows behind for the next.
class CompositeTable : public Composite, public ::testing::WithParamInterface<CompositeCase> {};

TEST_P(CompositeTable, DrawsWhatTheDisplayShows) {
    const CompositeCase& c = GetParam();
    if (c.arrange) c.arrange(*this);
    auto out = picture(c.display, c.selection);
    ASSERT_TRUE(out);
    // Saved ahead of the probes so that the picture is there to look at when one of them fails.
    // The probes use EXPECT for the same reason: one wrong pixel does not hide the others.
    fakes::saveArtifact(*out, "sim/composite", c.name);
    for (const Probe& p : c.probes)
        EXPECT_EQ(pixelAt(*out, p.x, p.y), p.expected) << "at " << p.x << "," << p.y << " got " << toString(pixelAt(*out, p.x, p.y));
}

std::string caseName(const ::testing::TestParamInfo<CompositeCase>& info) { return info.param.name; }

// Selection of a capture: windows marked sharingNone are left out, while the other choices keep
// their defaults. The default selection includes such windows, as the pair of SharingNone cases
// shows.
SceneSelection captured() {
    SceneSelection s;
    s.sharingNone = false;
    return s;
}

// Each row gives name, display, arrangement, selection and probes in that order. Displays 1, 2 and
// 3 are "a", "b" and "c"; the desktop is blue on "a" and green on "b". Many probes sit on the last
// pixel inside an edge and the first one outside it, so a picture that is off by a single pixel
// fails.
INSTANTIATE_TEST_SUITE_P(
    SmallDisplays, CompositeTable,
    ::testing::Values(
        CompositeCase{"DesktopAlone", 1, nullptr, {}, {{0, 0, kBlue}, {63, 39, kBlue}}},
        CompositeCase{"HigherLevelsThenLaterOrderOnTop", 1,
                      [](Composite& t) {
                          // The number after the content is the level. At (17, 12) red and green
                          // share level 0 and the later green wins. At (26, 15) black was added
                          // after white but lies at level 0 under level 3, so white shows; at (26,
                          // 13), above the white window's top edge of 15, the black one is
                          // visible.
                          t.windows.add(Rect(10, 10, 20, 20), solid(20, 20, kRed), 0);
                          t.windows.add(Rect(20, 15, 20, 20), solid(20, 20, kWhite), 3);
                          t.windows.add(Rect(15, 5, 10, 10), solid(10, 10, kGreen), 0);  // later, same level
                          t.windows.add(Rect(25, 12, 4, 4), solid(4, 4, kBlack), 0);     // under the level-3 window
                      },
                      {},
                      {{12, 25, kRed}, {22, 20, kWhite}, {17, 12, kGreen}, {26, 15, kWhite}, {26, 13, kBlack}, {45, 30, kBlue}}},
        CompositeCase{"AlphaInEightBits", 1,
                      [](Composite& t) {
                          // Window alpha is rounded to 0..255 before blending. 0.5 becomes 128, so
                          // white over blue gives 128 + 127 = 255 in blue and 128 in the others.
                          // 0.001 becomes 0 and draws nothing; 0.999 becomes 255 and hides the
                          // desktop. The last window carries its alpha in premultiplied content:
                          // blue keeps 127 and red adds 128.
                          t.windows.add(Rect(0, 0, 10, 10), solid(10, 10, kWhite), 0, 0.5);
                          t.windows.add(Rect(10, 0, 10, 10), solid(10, 10, kWhite), 0, 0.001);
                          t.windows.add(Rect(20, 0, 10, 10), solid(10, 10, kWhite), 0, 0.999);
                          t.windows.add(Rect(30, 0, 10, 10), solid(10, 10, {0, 0, 128, 128}));  // half-transparent red content
                      },
                      {},
                      {{5, 5, {255, 128, 128}}, {15, 5, kBlue}, {25, 5, kWhite}, {35, 5, {127, 0, 128}}}},
        CompositeCase{"SharingNoneIsSeenByAPersonOnly", 1,
                      [](Composite& t) {
                          // Same window as in the capture case that follows; only the selection
                          // differs, so the two results together show that the selection, not the
                          // window, decides.
                          auto n = t.windows.add(Rect(0, 0, 10, 10), solid(10, 10, kWhite));
                          t.windows.change(n, [](CompositeSurface& s) { s.sharingNone = true; });
                      },
                      {},
                      {{5, 5, kWhite}}},
        CompositeCase{"SharingNoneIsAbsentFromCaptures", 1,
                      [](Composite& t) {
                          auto n = t.windows.add(Rect(0, 0, 10, 10), solid(10, 10, kWhite));
                          t.windows.change(n, [](CompositeSurface& s) { s.sharingNone = true; });
                      },
                      captured(),
                      {{5, 5, kBlue}}},
        CompositeCase{"ClickThroughLeftOutWhenAsked", 1,
                      [](Composite& t) {
                          auto n = t.windows.add(Rect(0, 0, 10, 10), solid(10, 10, kWhite));
                          t.windows.change(n, [](CompositeSurface& s) { s.clickThrough = true; });
                      },
                      SceneSelection{.sharingNone = true, .clickThrough = false, .cursor = true, .keep = nullptr},
                      {{5, 5, kBlue}}},
        CompositeCase{"AWindowAcrossTwoDisplaysAtEachScale", 2,
                      // 16 x 8 points from x 56: its right half on "b", at 2 pixels a point.
                      [](Composite& t) { t.windows.add(Rect(56, 4, 16, 8), solid(16, 8, kWhite)); },
                      {},
                      {{0, 8, kWhite}, {15, 23, kWhite}, {16, 8, kGreen}, {0, 7, kGreen}, {0, 24, kGreen}}},
        CompositeCase{"AMirrorShowsItsSourceResampled", 3,
                      [](Composite& t) {
                          // "c" has half as many pixels each way as "a", so the 32-point white
                          // window that fills the left half of "a" must end after pixel 15 of the
                          // mirror's 32.
                          t.admin({{"op", "admin.mirror"}, {"display", "c"}, {"source", "a"}});
                          t.windows.add(Rect(0, 0, 32, 40), solid(32, 40, kWhite));
                      },
                      {},
                      {{0, 0, kWhite}, {15, 19, kWhite}, {16, 0, kBlue}, {31, 19, kBlue}}},
        CompositeCase{"AFullscreenSpaceIsBlackBehindItsWindow", 1,
                      [](Composite& t) {
                          // No window is added and no switch is requested: the blue desktop must
                          // give way to black just because the fullscreen space was made. An
                          // ordinary space does not do this, as the space switch test shows.
                          t.admin({{"op", "admin.space-add"}, {"display", "a"}, {"fullscreen", true}, {"owner", "Game"}});
                      },
                      {},
                      {{0, 0, kBlack}, {40, 30, kBlack}}},
        CompositeCase{"ThePointerIsDrawnWithItsHotSpotOnIt", 1,
                      // Screens' convention: 30 points up from the bottom of the 40-point main display.
                      [](Composite& t) { t.admin({{"op", "admin.pointer-move"}, {"x", 20}, {"y", 30}}); },
                      {},
                      {{0, 0, kBlue}}}),
    caseName);

// The desktop is set on a space that is not yet shown, so the display must remain blue until the
// switch and turn yellow after it. The first check is what tells a per-space desktop from one set
// for the display as a whole.
TEST_F(Composite, ASpaceSwitchShowsThatSpacesDesktop) {
    QImage yellow(8, 5, QImage::Format_ARGB32);
    yellow.fill(Qt::yellow);
    std::string path = files::join(system.root(), "yellow.png");
    ASSERT_TRUE(yellow.save(QString::fromStdString(path), "PNG"));
    // Built by QUrl so that characters in the temporary path that are special in a URL are
    // encoded.
    std::string url = QUrl::fromLocalFile(QString::fromStdString(path)).toString().toStdString();

    Json added = admin({{"op", "admin.space-add"}, {"display", "a"}});
    std::uint64_t space = added["result"].value("space", 0);
    admin({{"op", "admin.desktop-set"}, {"display", "a"}, {"url", url}, {"space", space}});
    EXPECT_EQ(pixelAt(*picture(1), 30, 20), kBlue);
    admin({{"op", "admin.space-switch"}, {"display", "a"}, {"space", space}});
    auto out = picture(1);
    fakes::saveArtifact(*out, "sim/composite", "SpaceSwitched");
    // The extra parentheses keep the preprocessor from splitting the braced colour at its commas
    // into more macro arguments. The order is blue, green, red, so yellow is 0, 255, 255.
    EXPECT_EQ(pixelAt(*out, 30, 20), (Bgra{0, 255, 255}));
}

// The cursor is hidden by a second client, and nothing asks for it to be shown again: closing that
// connection alone must undo the hiding. Three pictures, before, during and after, are then
// compared with one another.
TEST_F(Composite, AHiddenCursorComesBackWhenItsConnectionCloses) {
    admin({{"op", "admin.pointer-move"}, {"x", 20}, {"y", 30}});  // global (20, 10)
    auto before = picture(1);
    auto other = world.connect(system, "Other");
    ASSERT_TRUE(other->core()->call("cursor.hide", Json{{"display", 1}}).ok());
    auto hidden = picture(1);
    other->close();
    auto back = picture(1);
    fakes::saveArtifact(*before, "sim/composite", "CursorShown");
    fakes::saveArtifact(*hidden, "sim/composite", "CursorHidden");

    // Walks the size of the first picture and reads the second at the same places, so both must be
    // equally large; here they are pictures of the same display.
    auto differs = [](const gpu::PixelBuffer& a, const gpu::PixelBuffer& b) {
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x)
                if (!(pixelAt(a, x, y) == pixelAt(b, x, y))) return true;
        return false;
    };
    // The arrow (16 x 20, hot spot 1, 1) lies at (19, 9); nothing else changes.
    bool drawn = false;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 64; ++x) {
            ASSERT_EQ(pixelAt(*hidden, x, y), kBlue) << x << "," << y;
            // The hot spot (1, 1) is put on the pointer at (20, 10), which places the arrow's
            // corner at (19, 9). With 16 x 20 pixels it covers x 19 to 34 and y 9 to 28.
            bool inArrow = x >= 19 && x < 35 && y >= 9 && y < 29;
            if (!(pixelAt(*before, x, y) == kBlue)) {
                EXPECT_TRUE(inArrow) << x << "," << y;
                // Without this flag a picture in which the arrow is missing would pass, because
                // each blue pixel skips the bounds check.
                drawn = true;
            }
        }
    EXPECT_TRUE(drawn);
    EXPECT_FALSE(differs(*before, *back));

    SceneSelection noCursor;
    // Leaving the cursor out by selection must look the same as having it hidden by a client.
    noCursor.cursor = false;
    EXPECT_FALSE(differs(*picture(1, noCursor), *hidden));
}

TEST_F(Composite, EqualScenesDrawTheSamePicture) {
    auto n = windows.add(Rect(0, 0, 10, 10), solid(10, 10, kWhite));
    auto first = snapshotScene(world, 1, {});
    auto again = snapshotScene(world, 1, {});
    ASSERT_TRUE(first && again);
    EXPECT_TRUE(first->samePicture(*again));
    // The move happens after both snapshots, so the comparison also depends on `first` keeping the
    // frame it was taken with rather than following the window.
    windows.change(n, [](CompositeSurface& s) { s.frame.origin.x = 1; });
    EXPECT_FALSE(first->samePicture(*snapshotScene(world, 1, {})));
    admin({{"op", "admin.unplug"}, {"display", "a"}});
    // With its display unplugged there is no scene to give, and the result is an empty optional
    // rather than an empty picture.
    EXPECT_FALSE(snapshotScene(world, 1, {}));
}

// A buffer that holds the last picture and is redrawn only where the scene
// changed must come out as the new picture drawn whole.
TEST_F(Composite, RedrawingOnlyWhatChangedGivesTheWholePicture) {
    // One change to the world, to be made between two snapshots. `left` is the display's left edge
    // in points, so the same edit works on either display; `window` is the upper of the two test
    // windows and `below` the lower one.
    struct Edit {
        const char* name;
        std::function<void(Composite&, double left, std::uint64_t window, std::uint64_t below)> apply;
    };
    // The edits differ in what must be redrawn. A move uncovers its old place as well as filling
    // the new one, a fade or a removal lets the translucent window below show through, and
    // restacking gives `below` a high order that brings it in front. The pointer goes only 7
    // points to the right, less than the arrow's width, so its old and new places overlap.
    const std::vector<Edit> edits = {
        {"moved by half a point", [](Composite& t, double, auto w, auto) { t.windows.change(w, [](auto& s) { s.frame.origin.x += 0.5; }); }},
        {"new content", [](Composite& t, double, auto w, auto) { t.windows.change(w, [](auto& s) { s.content = solid(3, 5, kRed); }); }},
        {"faded", [](Composite& t, double, auto w, auto) { t.windows.change(w, [](auto& s) { s.alpha = 0.4; }); }},
        {"added", [](Composite& t, double left, auto, auto) { t.windows.add(Rect(left + 2.5, 3, 7, 4), solid(7, 4, kGreen)); }},
        {"removed", [](Composite& t, double, auto w, auto) { t.windows.remove(w); }},
        {"restacked", [](Composite& t, double, auto, auto b) { t.windows.change(b, [](auto& s) { s.order = 99; }); }},
        {"pointer moved", [](Composite& t, double left, auto, auto) { t.admin({{"op", "admin.pointer-move"}, {"x", left + 17}, {"y", 30}}); }},
    };
    for (DisplayID display : {DisplayID(1), DisplayID(2)})
        for (const Edit& edit : edits) {
            SCOPED_TRACE(std::string(edit.name) + " on display " + std::to_string(display));
            const double left = display == 1 ? 0 : 64;
            // Put back on each round, since the last edit leaves the pointer elsewhere and the
            // first snapshot must hold a known position.
            admin({{"op", "admin.pointer-move"}, {"x", left + 10}, {"y", 30}});
            // Fractional frames and content of another size than the frame make edges fall between
            // pixels and force resampling, where a region that was cut too tight would leave stale
            // pixels. The lower window is translucent, so what lies under it has to be redrawn
            // too, not just covered.
            auto below = windows.add(Rect(left + 4, 6, 10.5, 8), solid(4, 4, kWhite), 0, 0.7);
            auto window = windows.add(Rect(left + 8.25, 10, 6, 5), solid(6, 5, kRed));
            auto before = snapshotScene(world, display, {});
            ASSERT_TRUE(before);
            // Must be drawn in full from the earlier scene first: composeChanged is only asked for
            // the differing parts, and the rest of the final picture comes from what this buffer
            // already holds.
            auto held = gpu::PixelBuffer::make(before->displayPixelWidth, before->displayPixelHeight);
            compositor.compose(*before, *held);
            // A scaled picture redraws the native pixels it kept from the last.
            auto small = gpu::PixelBuffer::make(before->displayPixelWidth / 2 + 1, before->displayPixelHeight / 2);
            compositor.compose(*before, *small);

            edit.apply(*this, left, window, below);
            auto after = snapshotScene(world, display, {});
            ASSERT_TRUE(after);
            auto whole = gpu::PixelBuffer::make(after->displayPixelWidth, after->displayPixelHeight);
            compositor.compose(*after, *whole);
            // The parts (a moved window's two frames, the pointer's two places
            // overlap or not) and their bounds.
            auto parts = changedRegions(*before, *after);
            // The separate parts and the single rectangle are two answers about the same change.
            // Each part must be non-empty and lie inside the single region, and that region must
            // be smaller than the display, otherwise a redraw of everything would satisfy the
            // test.
            auto region = changedRegion(*before, *after);
            ASSERT_TRUE(parts && region);
            ASSERT_FALSE(parts->empty());
            for (const Rect& part : *parts)
                EXPECT_TRUE(!part.isEmpty() && part.minX() >= region->minX() && part.maxX() <= region->maxX() &&
                            part.minY() >= region->minY() && part.maxY() <= region->maxY());
            EXPECT_LT(region->width() * region->height(), after->bounds.width() * after->bounds.height());
            // The pixels a capture says changed hold every pixel that did.
            const auto pixels = changedPixels(*after, whole->width(), whole->height(), {}, *parts);
            ASSERT_TRUE(pixels);
            for (int y = 0; y < whole->height(); ++y)
                for (int x = 0; x < whole->width(); ++x)
                    if (!(pixelAt(*held, x, y) == pixelAt(*whole, x, y))) {
                        // The pixel's centre is tested, not its corner, so a pixel is never
                        // counted on the border of a rectangle with whole-numbered edges.
                        const Point at{x + 0.5, y + 0.5};
                        ASSERT_TRUE(std::any_of(pixels->begin(), pixels->end(), [&](const Rect& r) { return r.contains(at); }))
                            << "changed outside at " << x << "," << y;
                    }
            EXPECT_FALSE(changedPixels(*after, small->width(), small->height(), {}, *parts)) << "a scaled picture is drawn whole";
            // An empty rectangle in means an empty list out, which differs from the missing value
            // above: nothing to draw, as opposed to no answer in parts. Comparing an optional with
            // a plain value also fails when the optional is empty.
            EXPECT_EQ(changedPixels(*after, whole->width(), whole->height(), {}, std::vector<Rect>{Rect()}), std::vector<Rect>());
            compositor.composeChanged(*after, *held, {}, *parts);
            for (int y = 0; y < whole->height(); ++y)
                for (int x = 0; x < whole->width(); ++x)
                    ASSERT_EQ(pixelAt(*held, x, y), pixelAt(*whole, x, y)) << x << "," << y;
            // This compositor drew the earlier scene at the same small size, so it may reuse
            // pixels from then. The new Compositor beside it has nothing to reuse, and the two
            // must agree in each pixel.
            compositor.compose(*after, *small);
            auto fresh = gpu::PixelBuffer::make(small->width(), small->height());
            Compositor{1}.compose(*after, *fresh);
            for (int y = 0; y < small->height(); ++y)
                for (int x = 0; x < small->width(); ++x)
                    ASSERT_EQ(pixelAt(*small, x, y), pixelAt(*fresh, x, y)) << "scaled " << x << "," << y;
            // A scene against itself gives an answer that says nothing changed: a default
            // rectangle and an empty list, not a missing optional.
            EXPECT_EQ(changedRegion(*after, *after), Rect());
            EXPECT_EQ(changedRegions(*after, *after), std::vector<Rect>());
            // Both windows go so that the next round can add its own pair under new numbers.
            windows.remove(window);
            windows.remove(below);
        }
}

// Two displays (2x and 1x), a moving picture on each under another window.
const char* const kMovingPictures = R"({
  "displays": [
    {"key": "a", "id": 1, "main": true, "origin": [0, 0],
     "modes": [{"id": 1, "width": 200, "height": 100, "pixelsWide": 400, "pixelsHigh": 200, "refreshRate": 60, "default": true}]},
    {"key": "b", "id": 2, "origin": [200, 0],
     "modes": [{"id": 1, "width": 200, "height": 100, "pixelsWide": 200, "pixelsHigh": 100, "refreshRate": 60, "default": true}]}
  ],
  "desktop": {"displays": {"a": {"colour": [0, 0, 1]}, "b": {"colour": [0, 1, 0]}}},
  "pointer": {"x": 500, "y": -500},
  "apps": [{"pid": 701, "bundleIdentifier": "com.example.player", "name": "Player",
            "windows": [{"title": "Left", "frame": [10.25, 8, 97.5, 60], "fill": [0.2, 0.45, 0.8], "animated": true},
                        {"title": "Right", "frame": [230, 10, 120, 70], "fill": [0.8, 0.35, 0.2], "animated": true}]},
           {"pid": 702, "bundleIdentifier": "com.example.notes", "name": "Notes",
            "windows": [{"title": "Notes", "frame": [40, 30, 30, 20], "fill": [0.98, 0.94, 0.72]},
                        {"title": "Notes 2", "frame": [260, 40, 40, 20], "fill": [0.98, 0.94, 0.72]}]}]
})";

// A scenario application's moving picture changes only where its bar came
// or went: a buffer that held an earlier frame, redrawn only in the parts the
// scenes say differ, comes out as the later frame drawn whole, and near
// frames redraw two narrow strips of the window, not all of it. On a 2x
// display (content enlarged four times, from a fractional origin) and a 1x
// one, under another window.
TEST(CompositeMovingPicture, RedrawingOnlyWhereTheBarWentGivesTheLaterFrameWhole) {
    platform::testing::TestSystem system;
    World world(kMovingPictures);
    auto app = world.connect(system, "Vistrel");
    Compositor compositor{2};
    // Host time, and with it uptime, at the middle of animation frame `frame`.
    auto at = [&](std::uint64_t frame) { system.virtualClock().set(HostTime(Seconds((double(frame) + 0.5) / 60))); };
    struct Step {
        std::uint64_t first, later;
        bool strip;  // the region is well inside the window
    };
    // The pictures are 48 and 60 content pixels wide: one step, a few, across
    // the wrap, a whole turn (the same bar) and far.
    const std::vector<Step> steps = {{60'000, 60'001, true}, {60'010, 60'013, true}, {60'045, 60'050, false},
                                     {60'004, 60'004 + 240, false}, {60'000, 60'100, false}};
    for (DisplayID display : {DisplayID(1), DisplayID(2)})
        for (const Step& step : steps) {
            SCOPED_TRACE("display " + std::to_string(display) + " frames " + std::to_string(step.first) + " to " +
                         std::to_string(step.later));
            // The clock must be set before each snapshot, as the scene takes its animation frame
            // from the time at which it is made.
            at(step.first);
            auto before = snapshotScene(world, display, {});
            at(step.later);
            auto after = snapshotScene(world, display, {});
            ASSERT_TRUE(before && after);
            auto held = gpu::PixelBuffer::make(before->displayPixelWidth, before->displayPixelHeight);
            compositor.compose(*before, *held);
            auto whole = gpu::PixelBuffer::make(after->displayPixelWidth, after->displayPixelHeight);
            compositor.compose(*after, *whole);
            const auto parts = changedRegions(*before, *after);
            ASSERT_TRUE(parts);
            if (step.strip) {
                // Widths are summed in points, like the frames in the scenario: 97.5 for the
                // window on display 1 and 120 for the one on display 2. Overlapping parts count
                // twice, so the sum can only overstate what is redrawn, and it must still stay
                // under half the window.
                double width = 0;
                for (const Rect& part : *parts) width += part.width();
                EXPECT_LT(width, 0.5 * (display == 1 ? 97.5 : 120));
            }
            const auto pixels = changedPixels(*after, whole->width(), whole->height(), {}, *parts);
            ASSERT_TRUE(pixels);
            int changed = 0;
            for (int y = 0; y < whole->height(); ++y)
                for (int x = 0; x < whole->width(); ++x)
                    if (!(pixelAt(*held, x, y) == pixelAt(*whole, x, y))) {
                        ++changed;
                        const Point at{x + 0.5, y + 0.5};
                        ASSERT_TRUE(std::any_of(pixels->begin(), pixels->end(), [&](const Rect& r) { return r.contains(at); }))
                            << "changed outside at " << x << "," << y;
                    }
            // Only the short steps must show a difference. After 240 frames the bar is back where
            // it was, and no changed pixel is the right outcome there.
            if (step.strip) {
                EXPECT_GT(changed, 0);
            }
            compositor.composeChanged(*after, *held, {}, *parts);
            for (int y = 0; y < whole->height(); ++y)
                for (int x = 0; x < whole->width(); ++x)
                    ASSERT_EQ(pixelAt(*held, x, y), pixelAt(*whole, x, y)) << x << "," << y;
            // Just the first step has a distance of 1, so one picture is kept per display.
            if (step.strip && step.later - step.first == 1)
                fakes::saveArtifact(*whole, "sim/composite", "MovingPicture" + std::to_string(display));
        }
}

// A moving picture that no snapshot holds any more is drawn over for a later
// frame; it must then be that frame's picture drawn whole, and a picture a
// snapshot still holds must never change.
TEST(CompositeMovingPicture, APictureDrawnOverIsTheLaterFrameAndAHeldOneStays) {
    platform::testing::TestSystem system;
    World world(kMovingPictures);
    // Both worlds are connected to one system and thus share its clock: setting a frame with `at`
    // moves the two together, and `fresh` gives the reference for whatever frame `world` is
    // showing.
    World fresh(kMovingPictures);
    auto app = world.connect(system, "Vistrel");
    auto other = fresh.connect(system, "Vistrel");
    auto at = [&](std::uint64_t frame) { system.virtualClock().set(HostTime(Seconds((double(frame) + 0.5) / 60))); };
    // Returns the content of the first surface that has a series, which marks the animated window.
    // The scene itself is dropped on return, so afterwards the snapshot's hold on the picture is
    // gone and only the returned pointer counts as a holder on the test's side.
    auto moving = [](World& w, DisplayID display) -> std::shared_ptr<const gpu::PixelBuffer> {
        auto scene = snapshotScene(w, display, {});
        for (const CompositeSurface& s : scene->surfaces)
            if (s.series) return s.content;
        return nullptr;
    };
    // Every picture of `fresh` stays held, so each is drawn whole.
    std::vector<std::shared_ptr<const gpu::PixelBuffer>> whole;
    // Draws for the time the clock shows now, so `at` must come first. Keeping each result in
    // `whole` is the point: a picture that is still held may not be drawn over, and the reference
    // therefore cannot come from the path under test.
    auto drawnWhole = [&](DisplayID display) { return whole.emplace_back(moving(fresh, display)); };
    auto same = [](const gpu::PixelBuffer& a, const gpu::PixelBuffer& b) {
        if (a.width() != b.width() || a.height() != b.height()) return false;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x)
                if (!(pixelAt(a, x, y) == pixelAt(b, x, y))) return false;
        return true;
    };
    // One step, a few, across the wrap, a whole turn later and far.
    const std::vector<std::uint64_t> frames = {60'000, 60'001, 60'004, 60'047, 60'050, 60'050 + 240, 60'400};
    for (DisplayID display : {DisplayID(1), DisplayID(2)})
        for (std::size_t i = 1; i < frames.size(); ++i) {
            SCOPED_TRACE("display " + std::to_string(display) + " frame " + std::to_string(frames[i]));
            // Held across a later frame, which is then drawn elsewhere.
            at(frames[i - 1]);
            auto held = moving(world, display);
            at(frames[i]);
            auto later = moving(world, display);
            // Compares the pointers, not the pixels: while `held` is alive the later frame must go
            // into another buffer.
            ASSERT_NE(later, held);
            EXPECT_TRUE(same(*later, *drawnWhole(display)));
            // Turns the clock back so that `fresh` gives the earlier frame again, as the reference
            // for the picture held all along.
            at(frames[i - 1]);
            EXPECT_TRUE(same(*held, *drawnWhole(display))) << "a held picture changed";
            // Let go, the next frame's picture is drawn over one of them.
            const void* mine[] = {held.get(), later.get()};
            // Both must be let go before the next snapshot. While either is held its buffer has to
            // stay as it is, and the check that one of the two is drawn over would not be about a
            // free choice between them.
            held.reset();
            later.reset();
            at(frames[i] + 1);
            auto drawnOver = moving(world, display);
            EXPECT_TRUE(drawnOver.get() == mine[0] || drawnOver.get() == mine[1]);
            EXPECT_TRUE(same(*drawnOver, *drawnWhole(display)));
        }
}

// An enlarged opaque picture repeats rows of its content: drawn from the
// content, it must equal the same picture enlarged beforehand and drawn one
// to one, under a translucent window, another opaque one and the pointer.
TEST_F(Composite, AnEnlargedPictureEqualsThePictureEnlargedBeforehand) {
    // Each of the 20 pixels has a colour of its own: blue and red vary with the column, green with
    // the row. A wrongly repeated row or column is thus visible in the comparison. Alpha is 255
    // throughout, which makes it an opaque picture.
    auto gradient = gpu::PixelBuffer::make(5, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) {
            // Rows are found through bytesPerRow, since a buffer's rows may be longer than four
            // bytes times its width.
            std::uint8_t* p = gradient->baseAddress() + std::size_t(y) * gradient->bytesPerRow() + 4 * std::size_t(x);
            p[0] = std::uint8_t(40 * x), p[1] = std::uint8_t(60 * y), p[2] = std::uint8_t(200 - 30 * x), p[3] = 255;
        }
    for (DisplayID display : {DisplayID(1), DisplayID(2)}) {
        SCOPED_TRACE("display " + std::to_string(display));
        const double left = display == 1 ? 0 : 64;
        // 23 x 19 points is no whole multiple of 5 x 4, so content pixels repeat an uneven number
        // of times. On display 2 the frame reaches y 21, one point past the display's 20, so its
        // last rows are cut off as well.
        const Rect frame(left + 3, 2, 23, 19);
        admin({{"op", "admin.pointer-move"}, {"x", left + 12}, {"y", 9}});
        auto enlarged = windows.add(frame, gradient);
        auto translucent = windows.add(Rect(left + 8, 12, 30, 6), solid(3, 3, kGreen), 1, 0.5);
        auto over = windows.add(Rect(left + 18, 4, 4, 4), solid(4, 4, kBlue), 2);
        // Twice as wide as its content (a pixel run of each), cut by a window over it.
        auto row = gpu::PixelBuffer::make(13, 2);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 13; ++x) {
                std::uint8_t* p = row->baseAddress() + std::size_t(y) * row->bytesPerRow() + 4 * std::size_t(x);
                p[0] = std::uint8_t(19 * x), p[1] = std::uint8_t(90 * y), p[2] = std::uint8_t(250 - 17 * x), p[3] = 255;
            }
        // Dividing by the pixels per point gives a frame of 26 x 4 pixels on either display,
        // exactly twice the 13 x 2 content. The half-point start still rounds to a full 26: on
        // display 1 the edges 1.5 and 27.5 go to 2 and 28.
        const double pointScale = display == 1 ? 1 : 2;
        const Rect doubledFrame(left + 1.5, 14 / pointScale, 26 / pointScale, 4 / pointScale);
        auto doubled = windows.add(doubledFrame, row);
        // On display 1 this black point hides pixel 5, while the doubled picture starts at pixel
        // 2. The offset of 3 is odd, so one copy of a doubled pixel is hidden and the other stays:
        // drawing has to stop in the middle of a pair.
        auto cut = windows.add(Rect(left + 5, 14 / pointScale, 1, 1), solid(1, 1, kBlack), 2);
        auto scene = snapshotScene(world, display, {});
        ASSERT_TRUE(scene);
        auto drawn = gpu::PixelBuffer::make(scene->displayPixelWidth, scene->displayPixelHeight);
        compositor.compose(*scene, *drawn);

        // The same nearest-pixel enlargement, made here.
        const double scale = scene->scaleX();
        // The size is the distance between the rounded edges, not the rounded width, so that a
        // picture meets its neighbours without gap or overlap. On display 2 the edges 67 and 90
        // points become 134 and 180, which makes 46 pixels.
        const int w = int(std::lround(frame.maxX() * scale) - std::lround(frame.minX() * scale));
        const int h = int(std::lround(frame.maxY() * scale) - std::lround(frame.minY() * scale));
        auto ready = gpu::PixelBuffer::make(w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Takes the content pixel under the centre of the drawn one. With 23 pixels for 5,
                // x 4 gives 4.5 * 5 / 23 = 0.98 and so column 0, while x 5 gives 1.2 and column 1:
                // the first column is repeated five times, the second only four.
                const int cx = std::clamp(int((x + 0.5) * 5 / w), 0, 4), cy = std::clamp(int((y + 0.5) * 4 / h), 0, 3);
                std::memcpy(ready->baseAddress() + std::size_t(y) * ready->bytesPerRow() + 4 * std::size_t(x),
                            gradient->baseAddress() + std::size_t(cy) * gradient->bytesPerRow() + 4 * std::size_t(cx), 4);
            }
        // Only the content is exchanged; frame, level and order stay, so the second picture
        // differs from the first solely in who did the enlarging.
        windows.change(enlarged, [&](CompositeSurface& s) { s.content = ready; });
        const int dw = int(std::lround(doubledFrame.maxX() * scale) - std::lround(doubledFrame.minX() * scale));
        // The copy made next is exact only for a factor of two, so the width is confirmed before x
        // / 2 is used to find the source pixel.
        ASSERT_EQ(dw, 26);
        auto twice = gpu::PixelBuffer::make(dw, 4);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < dw; ++x)
                std::memcpy(twice->baseAddress() + std::size_t(y) * twice->bytesPerRow() + 4 * std::size_t(x),
                            row->baseAddress() + std::size_t(y / 2) * row->bytesPerRow() + 4 * std::size_t(x / 2), 4);
        windows.change(doubled, [&](CompositeSurface& s) { s.content = twice; });
        auto direct = picture(display);
        ASSERT_TRUE(direct);
        for (int y = 0; y < drawn->height(); ++y)
            for (int x = 0; x < drawn->width(); ++x) ASSERT_EQ(pixelAt(*drawn, x, y), pixelAt(*direct, x, y)) << x << "," << y;
        // All five go before the other display's turn, whose windows are built anew at its own
        // left edge.
        for (auto number : {enlarged, translucent, over, doubled, cut}) windows.remove(number);
    }
}

TEST_F(Composite, ASourceRectangleAndAspectFit) {
    windows.add(Rect(0, 0, 32, 20), solid(32, 20, kWhite));
    auto scene = snapshotScene(world, 1, {});
    ASSERT_TRUE(scene);
    // The top-left quarter stretched over a 16 x 10 buffer: all white.
    auto quarter = gpu::PixelBuffer::make(16, 10);
    // The source rectangle is given in points of the display, here just the white window, so no
    // blue may seep into the buffer's corners.
    compositor.compose(*scene, *quarter, {.sourceRect = Rect(0, 0, 32, 20), .preservesAspectRatio = false});
    EXPECT_EQ(pixelAt(*quarter, 0, 0), kWhite);
    EXPECT_EQ(pixelAt(*quarter, 15, 9), kWhite);
    // The whole 64 x 40 display fitted in a 32 x 32 buffer: black bands above and below.
    auto fitted = gpu::PixelBuffer::make(32, 32);
    // With no source rectangle the whole display is used. 64 x 40 shrinks by half to 32 x 20 and
    // leaves 12 rows, 6 above and 6 below. Buffer row 8 is then display row 4, inside the white
    // window, and (30, 20) is display (60, 28), on the desktop.
    compositor.compose(*scene, *fitted, {.sourceRect = std::nullopt, .preservesAspectRatio = true});
    fakes::saveArtifact(*fitted, "sim/composite", "AspectFitted");
    EXPECT_EQ(pixelAt(*fitted, 0, 0), kBlack);
    EXPECT_EQ(pixelAt(*fitted, 4, 8), kWhite);
    EXPECT_EQ(pixelAt(*fitted, 30, 20), kBlue);
    EXPECT_EQ(pixelAt(*fitted, 0, 31), kBlack);
    // A rectangle beyond the display's edge is black there.
    auto beyond = gpu::PixelBuffer::make(16, 10);
    // The rectangle runs from x 56 to 72 and the display ends at 64, so buffer columns 8 to 15
    // have nothing behind them. Column 2 is display x 58 and still shows the desktop.
    compositor.compose(*scene, *beyond, {.sourceRect = Rect(56, 30, 16, 10), .preservesAspectRatio = false});
    EXPECT_EQ(pixelAt(*beyond, 2, 2), kBlue);
    EXPECT_EQ(pixelAt(*beyond, 12, 2), kBlack);
}

TEST_F(Composite, OneWindowAloneOnTransparentBlack) {
    auto n = windows.add(Rect(70, 4, 8, 4), solid(16, 8, kRed), 0, 0.5);
    auto scene = snapshotScene(world, 2, {});
    ASSERT_EQ(scene->surfaces.size(), 1u);
    EXPECT_EQ(scene->surfaces[0].windowNumber, n);
    auto own = gpu::PixelBuffer::make(20, 10);
    // The window is drawn from the buffer's own corner, wherever it stands on the display. At 2
    // pixels a point its 8 x 4 points cover 16 x 8 pixels, so (15, 7) is its last pixel and (16,
    // 7) is untouched. Alpha 0.5 becomes 128, and the red is premultiplied by it.
    compositor.composeWindow(scene->surfaces[0], 2, *own, false, false);
    EXPECT_EQ(pixelAt(*own, 15, 7), (Bgra{0, 0, 128, 128}));
    EXPECT_EQ(pixelAt(*own, 16, 7), (Bgra{0, 0, 0, 0}));
    auto fitted = gpu::PixelBuffer::make(8, 8);
    // Fitted into a square, the 2 to 1 window becomes 8 x 4 with two clear rows above and below,
    // so the corner is transparent and the middle is red.
    compositor.composeWindow(scene->surfaces[0], 2, *fitted, true, true);
    EXPECT_EQ(pixelAt(*fitted, 0, 0), (Bgra{0, 0, 0, 0}));
    EXPECT_EQ(pixelAt(*fitted, 4, 4), (Bgra{0, 0, 128, 128}));
}

// A picture with every 8-bit level in each channel: pixel (x, y) of a 64 x 40
// window has blue v, green 255 - v and red (v * 7) mod 256 for v = (y * 64 + x) mod 256.
std::shared_ptr<gpu::PixelBuffer> everyLevel(int width, int height) {
    auto buffer = gpu::PixelBuffer::make(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // At 64 pixels a row, four rows run through 0 to 255 once and 40 rows do so ten times.
            // Since 7 shares no factor with 256, the red values also reach each level once per
            // run, in another order.
            const int v = (y * width + x) % 256;
            std::uint8_t* p = buffer->baseAddress() + std::size_t(y) * buffer->bytesPerRow() + 4 * std::size_t(x);
            p[0] = std::uint8_t(v), p[1] = std::uint8_t(255 - v), p[2] = std::uint8_t((v * 7) % 256), p[3] = 255;
        }
    return buffer;
}

// The level a table of samples gives an 8-bit level: linear between the
// samples, as the hardware reads its table.
double tableLevel(const std::vector<double>& samples, int level) {
    // Spreads the levels 0 to 255 over the gaps between samples: with 33 samples, level 255 lies
    // at position 32. Needs two samples or more, because size() - 2 would wrap around for fewer.
    const double position = level / 255.0 * double(samples.size() - 1);
    // The last level falls exactly on the last sample; holding k one below it makes t equal to 1
    // there instead of reading past the end.
    const std::size_t k = std::min(std::size_t(position), samples.size() - 2);
    const double t = position - double(k);
    return std::clamp(samples[k] + t * (samples[k + 1] - samples[k]), 0.0, 1.0) * 255;
}

TEST_F(Composite, APersonSeesTheDisplaysGammaTableAndCapturesDoNot) {
    // Over 33 samples (levels between them interpolated): red halved and
    // squared, green inverted, blue lifted to a quarter and held under three quarters.
    std::vector<double> red, green, blue;
    // The three curves are all different, so a channel sent through another channel's table gives
    // a wrong level.
    for (int i = 0; i < 33; ++i) {
        red.push_back(0.5 * std::pow(i / 32.0, 2));
        green.push_back(1 - i / 32.0);
        blue.push_back(0.25 + 0.5 * i / 32.0);
    }
    windows.add(Rect(0, 0, 64, 40), everyLevel(64, 40));           // all of "a", 1 pixel a point
    windows.add(Rect(64, 0, 32, 20), everyLevel(64, 40));          // all of "b", 2 pixels a point
    for (const char* display : {"a", "b"})
        ASSERT_EQ(admin({{"op", "admin.set-gamma"}, {"display", display}, {"table", {{"red", red}, {"green", green}, {"blue", blue}}}})
                      .value("result", Json()).value("error", -1),
                  0);

    // The two selections differ only in gamma. The cursor is off in both because its pixels would
    // cover some of the known levels.
    SceneSelection person;
    person.gamma = true;
    person.cursor = false;
    SceneSelection captured;
    captured.cursor = false;
    auto through = picture(1, person);
    auto before = picture(1, captured);
    fakes::saveArtifact(*through, "sim/composite", "GammaTableApplied");
    fakes::saveArtifact(*before, "sim/composite", "GammaTableNotInCaptures");
    int checked = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 64; ++x) {
            const Bgra in = pixelAt(*before, x, y), out = pixelAt(*through, x, y);
            const int v = (y * 64 + x) % 256;
            // Confirms first that the capture shows the window's exact bytes; the expected levels
            // are calculated from this pixel, so an error here would otherwise carry over unseen.
            ASSERT_EQ(in, (Bgra{std::uint8_t(v), std::uint8_t(255 - v), std::uint8_t((v * 7) % 256), 255})) << x << "," << y;
            // The reference is not rounded while the drawn level is a whole byte, hence the
            // tolerance of one level.
            EXPECT_NEAR(out.r, tableLevel(red, in.r), 1.0) << "red " << int(in.r);
            EXPECT_NEAR(out.g, tableLevel(green, in.g), 1.0) << "green " << int(in.g);
            EXPECT_NEAR(out.b, tableLevel(blue, in.b), 1.0) << "blue " << int(in.b);
            EXPECT_EQ(out.a, 255);
            ++checked;
        }
    EXPECT_EQ(checked, 64 * 40);
    // A quarter of 255 is 63.75, rounded to 64. This pixel's green is 255 and goes to the far end
    // of the falling table, 0.
    EXPECT_EQ(pixelAt(*through, 0, 0).b, 64) << "blue 0 lifted to a quarter";
    EXPECT_EQ(pixelAt(*through, 0, 0).g, 0) << "green 255 inverted";

    // Drawn smaller (a viewer's window), the table applies to the picture delivered.
    auto scene = snapshotScene(world, 2, person);
    ASSERT_TRUE(scene && scene->gamma);
    auto small = gpu::PixelBuffer::make(16, 10);
    // The table must come after the shrinking, which matters for a curve. Red levels 0 and 255
    // averaged and then sent through the table give about 32; sent through it first and then
    // averaged they give about 64.
    compositor.compose(*scene, *small);
    auto plainScene = snapshotScene(world, 2, captured);
    auto plainSmall = gpu::PixelBuffer::make(16, 10);
    compositor.compose(*plainScene, *plainSmall);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 16; ++x) {
            const Bgra in = pixelAt(*plainSmall, x, y), out = pixelAt(*small, x, y);
            EXPECT_NEAR(out.r, tableLevel(red, in.r), 1.0);
            EXPECT_NEAR(out.g, tableLevel(green, in.g), 1.0);
            EXPECT_NEAR(out.b, tableLevel(blue, in.b), 1.0);
        }

    // A changed table is a changed picture; the identity table draws none.
    auto again = snapshotScene(world, 1, person);
    ASSERT_TRUE(again);
    // `again` was taken before the reset and keeps the old table, so the comparison below sees two
    // scenes that differ in nothing but gamma.
    admin({{"op", "admin.reset-gamma"}, {"display", "a"}});
    auto reset = snapshotScene(world, 1, person);
    ASSERT_TRUE(reset);
    EXPECT_FALSE(reset->gamma) << "the identity table changes no level";
    EXPECT_FALSE(again->samePicture(*reset));
    auto shown = gpu::PixelBuffer::make(64, 40);
    compositor.compose(*reset, *shown);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 64; ++x) ASSERT_EQ(pixelAt(*shown, x, y), pixelAt(*before, x, y)) << x << "," << y;
}

TEST_F(Composite, TheGammaLookupOfATable) {
    // 1024 even samples from 0 to 1 map each 8-bit level to itself, and the lookup reports that by
    // being empty. Callers can then skip the gamma step altogether.
    TransferTable identity;
    for (int i = 0; i < 1024; ++i) identity.red.push_back(float(i / 1023.0));
    identity.green = identity.blue = identity.red;
    EXPECT_FALSE(gammaLookup(identity));
    // A single sample has no neighbour to interpolate towards, so it needs its own treatment. 0.5
    // * 255 = 127.5 is rounded up to 128.
    TransferTable flat{{0.5f}, {0.0f}, {1.0f}};  // one sample: every level the same
    auto lookup = gammaLookup(flat);
    ASSERT_TRUE(lookup);
    for (int v : {0, 1, 128, 254, 255}) {
        EXPECT_EQ(lookup->red[std::size_t(v)], 128);
        EXPECT_EQ(lookup->green[std::size_t(v)], 0);
        EXPECT_EQ(lookup->blue[std::size_t(v)], 255);
    }
    // Two samples give one straight line per channel: level 102 is 0.4 of the way, and 0.4 * 0.5 *
    // 255 = 51 in red. Green is an identity on its own, but the lookup still exists because the
    // other channels change.
    TransferTable halves{{0.0f, 0.5f}, {0.0f, 1.0f}, {1.0f, 0.0f}};
    lookup = gammaLookup(halves);
    ASSERT_TRUE(lookup);
    EXPECT_EQ(lookup->red[255], 128);
    EXPECT_EQ(lookup->red[102], 51);
    EXPECT_EQ(lookup->green[77], 77);
    EXPECT_EQ(lookup->blue[0], 255);
    EXPECT_EQ(lookup->blue[255], 0);
    // A row long enough for every way of stepping through it (sixteen pixels
    // a step where the processor has the instructions, the rest one by one):
    // every level in every channel, each through its own channel's table.
    TransferTable curves;
    for (int i = 0; i < 64; ++i) {
        curves.red.push_back(float(std::pow(i / 63.0, 2.2)));
        curves.green.push_back(float(1 - i / 63.0));
        curves.blue.push_back(float(0.2 + 0.6 * std::sqrt(i / 63.0)));
    }
    auto curved = gammaLookup(curves);
    ASSERT_TRUE(curved);
    // 300 pixels make 18 steps of sixteen and leave 12 for the single-pixel loop, so both are used
    // in one call.
    std::vector<std::uint8_t> row(4 * 300), expected;
    for (std::size_t i = 0; i < 300; ++i) {
        // The conversions to a byte wrap on purpose: over 300 pixels i, i * 7 + 3 and 255 - i each
        // pass through all 256 values. Alpha gets a pattern of its own so that any change to it is
        // noticed.
        const std::uint8_t v = std::uint8_t(i), w = std::uint8_t(i * 7 + 3), x = std::uint8_t(255 - i);
        row[4 * i] = v, row[4 * i + 1] = w, row[4 * i + 2] = x, row[4 * i + 3] = std::uint8_t(i * 13);
    }
    // Worked out before applyGamma runs, because that call overwrites `row` in place.
    for (std::size_t i = 0; i < 300; ++i) {
        expected.push_back(curved->blue[row[4 * i]]);
        expected.push_back(curved->green[row[4 * i + 1]]);
        expected.push_back(curved->red[row[4 * i + 2]]);
        expected.push_back(row[4 * i + 3]);
    }
    applyGamma(*curved, row.data(), 300);
    EXPECT_EQ(row, expected);

    // `lookup` still holds the table of two-sample lines from above. Blue 10 becomes 245, green 20
    // stays and red 30 becomes 15; in the second pixel blue 255 becomes 0 and red 255 becomes 128,
    // with alpha 200 kept.
    std::uint8_t pixels[8] = {10, 20, 30, 255, 255, 0, 255, 200};  // BGRA, BGRA
    applyGamma(*lookup, pixels, 2);
    EXPECT_EQ(std::vector<int>(pixels, pixels + 8), (std::vector<int>{245, 20, 15, 255, 0, 0, 128, 200}))
        << "B inverted, G kept, R halved, alpha untouched";
}

}  // namespace
}  // namespace platform::sim
