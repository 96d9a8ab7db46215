#include <gtest/gtest.h>

#include <QImage>
#include <QUrl>
#include <cstdlib>

#include "platform/core/Files.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/sim/ClientCore.h"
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

class Composite : public ::testing::Test {
public:
    void SetUp() override { app = world.connect(system, "Vistrel"); }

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

struct Probe {
    int x, y;
    Bgra expected;
};

struct CompositeCase {
    const char* name;
    DisplayID display;
    std::function<void(Composite&)> arrange;
    SceneSelection selection;
    std::vector<Probe> probes;
};

class CompositeTable : public Composite, public ::testing::WithParamInterface<CompositeCase> {};

TEST_P(CompositeTable, DrawsWhatTheDisplayShows) {
    const CompositeCase& c = GetParam();
    if (c.arrange) c.arrange(*this);
    auto out = picture(c.display, c.selection);
    ASSERT_TRUE(out);
    fakes::saveArtifact(*out, "sim/composite", c.name);
    for (const Probe& p : c.probes)
        EXPECT_EQ(pixelAt(*out, p.x, p.y), p.expected) << "at " << p.x << "," << p.y << " got " << toString(pixelAt(*out, p.x, p.y));
}

std::string caseName(const ::testing::TestParamInfo<CompositeCase>& info) { return info.param.name; }

SceneSelection captured() {
    SceneSelection s;
    s.sharingNone = false;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    SmallDisplays, CompositeTable,
    ::testing::Values(
        CompositeCase{"DesktopAlone", 1, nullptr, {}, {{0, 0, kBlue}, {63, 39, kBlue}}},
        CompositeCase{"HigherLevelsThenLaterOrderOnTop", 1,
                      [](Composite& t) {
                          t.windows.add(Rect(10, 10, 20, 20), solid(20, 20, kRed), 0);
                          t.windows.add(Rect(20, 15, 20, 20), solid(20, 20, kWhite), 3);
                          t.windows.add(Rect(15, 5, 10, 10), solid(10, 10, kGreen), 0);  // later, same level
                          t.windows.add(Rect(25, 12, 4, 4), solid(4, 4, kBlack), 0);     // under the level-3 window
                      },
                      {},
                      {{12, 25, kRed}, {22, 20, kWhite}, {17, 12, kGreen}, {26, 15, kWhite}, {26, 13, kBlack}, {45, 30, kBlue}}},
        CompositeCase{"AlphaInEightBits", 1,
                      [](Composite& t) {
                          t.windows.add(Rect(0, 0, 10, 10), solid(10, 10, kWhite), 0, 0.5);
                          t.windows.add(Rect(10, 0, 10, 10), solid(10, 10, kWhite), 0, 0.001);
                          t.windows.add(Rect(20, 0, 10, 10), solid(10, 10, kWhite), 0, 0.999);
                          t.windows.add(Rect(30, 0, 10, 10), solid(10, 10, {0, 0, 128, 128}));  // half-transparent red content
                      },
                      {},
                      {{5, 5, {255, 128, 128}}, {15, 5, kBlue}, {25, 5, kWhite}, {35, 5, {127, 0, 128}}}},
        CompositeCase{"SharingNoneIsSeenByAPersonOnly", 1,
                      [](Composite& t) {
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
                          t.admin({{"op", "admin.mirror"}, {"display", "c"}, {"source", "a"}});
                          t.windows.add(Rect(0, 0, 32, 40), solid(32, 40, kWhite));
                      },
                      {},
                      {{0, 0, kWhite}, {15, 19, kWhite}, {16, 0, kBlue}, {31, 19, kBlue}}},
        CompositeCase{"AFullscreenSpaceIsBlackBehindItsWindow", 1,
                      [](Composite& t) {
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

TEST_F(Composite, ASpaceSwitchShowsThatSpacesDesktop) {
    QImage yellow(8, 5, QImage::Format_ARGB32);
    yellow.fill(Qt::yellow);
    std::string path = files::join(system.root(), "yellow.png");
    ASSERT_TRUE(yellow.save(QString::fromStdString(path), "PNG"));
    std::string url = QUrl::fromLocalFile(QString::fromStdString(path)).toString().toStdString();

    Json added = admin({{"op", "admin.space-add"}, {"display", "a"}});
    std::uint64_t space = added["result"].value("space", 0);
    admin({{"op", "admin.desktop-set"}, {"display", "a"}, {"url", url}, {"space", space}});
    EXPECT_EQ(pixelAt(*picture(1), 30, 20), kBlue);
    admin({{"op", "admin.space-switch"}, {"display", "a"}, {"space", space}});
    auto out = picture(1);
    fakes::saveArtifact(*out, "sim/composite", "SpaceSwitched");
    EXPECT_EQ(pixelAt(*out, 30, 20), (Bgra{0, 255, 255}));
}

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
            bool inArrow = x >= 19 && x < 35 && y >= 9 && y < 29;
            if (!(pixelAt(*before, x, y) == kBlue)) {
                EXPECT_TRUE(inArrow) << x << "," << y;
                drawn = true;
            }
        }
    EXPECT_TRUE(drawn);
    EXPECT_FALSE(differs(*before, *back));

    SceneSelection noCursor;
    noCursor.cursor = false;
    EXPECT_FALSE(differs(*picture(1, noCursor), *hidden));
}

TEST_F(Composite, EqualScenesDrawTheSamePicture) {
    auto n = windows.add(Rect(0, 0, 10, 10), solid(10, 10, kWhite));
    auto first = snapshotScene(world, 1, {});
    auto again = snapshotScene(world, 1, {});
    ASSERT_TRUE(first && again);
    EXPECT_TRUE(first->samePicture(*again));
    windows.change(n, [](CompositeSurface& s) { s.frame.origin.x = 1; });
    EXPECT_FALSE(first->samePicture(*snapshotScene(world, 1, {})));
    admin({{"op", "admin.unplug"}, {"display", "a"}});
    EXPECT_FALSE(snapshotScene(world, 1, {}));
}

TEST_F(Composite, ASourceRectangleAndAspectFit) {
    windows.add(Rect(0, 0, 32, 20), solid(32, 20, kWhite));
    auto scene = snapshotScene(world, 1, {});
    ASSERT_TRUE(scene);
    // The top-left quarter stretched over a 16 x 10 buffer: all white.
    auto quarter = gpu::PixelBuffer::make(16, 10);
    compositor.compose(*scene, *quarter, {.sourceRect = Rect(0, 0, 32, 20), .preservesAspectRatio = false});
    EXPECT_EQ(pixelAt(*quarter, 0, 0), kWhite);
    EXPECT_EQ(pixelAt(*quarter, 15, 9), kWhite);
    // The whole 64 x 40 display fitted in a 32 x 32 buffer: black bands above and below.
    auto fitted = gpu::PixelBuffer::make(32, 32);
    compositor.compose(*scene, *fitted, {.sourceRect = std::nullopt, .preservesAspectRatio = true});
    fakes::saveArtifact(*fitted, "sim/composite", "AspectFitted");
    EXPECT_EQ(pixelAt(*fitted, 0, 0), kBlack);
    EXPECT_EQ(pixelAt(*fitted, 4, 8), kWhite);
    EXPECT_EQ(pixelAt(*fitted, 30, 20), kBlue);
    EXPECT_EQ(pixelAt(*fitted, 0, 31), kBlack);
    // A rectangle beyond the display's edge is black there.
    auto beyond = gpu::PixelBuffer::make(16, 10);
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
    compositor.composeWindow(scene->surfaces[0], 2, *own, false, false);
    EXPECT_EQ(pixelAt(*own, 15, 7), (Bgra{0, 0, 128, 128}));
    EXPECT_EQ(pixelAt(*own, 16, 7), (Bgra{0, 0, 0, 0}));
    auto fitted = gpu::PixelBuffer::make(8, 8);
    compositor.composeWindow(scene->surfaces[0], 2, *fitted, true, true);
    EXPECT_EQ(pixelAt(*fitted, 0, 0), (Bgra{0, 0, 0, 0}));
    EXPECT_EQ(pixelAt(*fitted, 4, 4), (Bgra{0, 0, 128, 128}));
}

}  // namespace
}  // namespace platform::sim
