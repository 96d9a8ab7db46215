// The pictures of the hover previews: the surface's cross-fade on the
// virtual clock, one display's crop drawn from a whole picture, and the
// floating choices list with its faded edges and delete marks.
#include <gtest/gtest.h>

#include <QPainter>

#include "Vistrel/wallpaper/QuickWallpaperPreviewView.h"
#include "Vistrel/wallpaper/WallpaperChoicesView.h"
#include "Vistrel/wallpaper/WallpaperPreviewSurface.h"
#include "Vistrel/wallpaper/tests/WallpaperTestSupport.h"
#include "platform/testing/Artifacts.h"
#include "platform/testing/TestSystem.h"
#include "platform/ui/UiTesting.h"
#include "platform/windows/Layer.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

using namespace wallpaper_testing;
using LayerList = std::vector<std::shared_ptr<platform::Layer>>;

std::shared_ptr<platform::Layer> picture() { return wallpaperPictureLayer(filled(8, 8, Qt::red), QSizeF(8, 8)); }

class PreviewSurface : public ::testing::Test {
protected:
    platform::testing::TestSystem system;
    std::shared_ptr<WallpaperPreviewSurface> surface = WallpaperPreviewSurface::make(system, {320, 200});
};

TEST_F(PreviewSurface, TheFirstPictureShowsAtOnceAndTakesTheSurfacesBounds) {
    auto a = picture();
    surface->show(a);
    EXPECT_EQ(surface->pictures(), LayerList{a});
    EXPECT_EQ(a->model().bounds, (platform::Size{320, 200}));
    EXPECT_DOUBLE_EQ(a->model().opacity, 1);
    EXPECT_FALSE(a->hasAnimations());
    EXPECT_TRUE(surface->layer()->model().masksToBounds);
}

TEST_F(PreviewSurface, APictureFadesInAndTheOlderOnesGoWhenTheNewestFadeEnds) {
    auto a = picture(), b = picture(), c = picture();
    surface->show(a);
    surface->show(b);
    EXPECT_TRUE(b->hasAnimations());
    system.advance(500ms);
    surface->show(c);
    system.advance(1s);  // b's fade ends; a newer show began, so nothing goes
    EXPECT_EQ(surface->pictures(), (LayerList{a, b, c}));
    system.advance(500ms);  // c's fade ends: everything older goes with it
    EXPECT_EQ(surface->pictures(), LayerList{c});
    EXPECT_EQ(surface->layer()->sublayers(), LayerList{c});
    EXPECT_EQ(surface->generation, 3);
}

TEST_F(PreviewSurface, ReducedMotionReplacesThePictureAtOnce) {
    surface->reduceMotion = [] { return true; };
    auto a = picture(), b = picture();
    surface->show(a);
    surface->show(b);
    EXPECT_EQ(surface->pictures(), LayerList{b});
    EXPECT_FALSE(b->hasAnimations());
}

TEST(QuickWallpaperPreview, DrawsTheCropCountedFromTheBottomLeftOverItsFrame) {
    // Top half red, bottom half blue; the crop (0, 0, 100, 50) is the bottom half.
    QImage image(100, 100, QImage::Format_RGB32);
    QPainter(&image).fillRect(0, 0, 100, 50, Qt::red);
    QPainter(&image).fillRect(0, 50, 100, 50, Qt::blue);
    QuickWallpaperPreviewView bottom(image, QRectF(0, 0, 100, 50), QRectF(0, 0, 160, 90));
    const QImage drawn = bottom.picture();
    ASSERT_EQ(drawn.size(), QSize(160, 90));
    EXPECT_EQ(drawn.pixelColor(80, 10), QColor(Qt::blue));
    EXPECT_EQ(drawn.pixelColor(80, 80), QColor(Qt::blue));
    QuickWallpaperPreviewView top(image, QRectF(0, 50, 100, 50), QRectF(0, 0, 160, 90));
    EXPECT_EQ(top.picture(2).size(), QSize(320, 180));
    EXPECT_EQ(top.picture().pixelColor(80, 45), QColor(Qt::red));
    EXPECT_EQ(top.layer()->model().bounds, (platform::Size{160, 90}));
    ASSERT_TRUE(top.layer()->contents());
}

struct EdgeCase {
    const char* name;
    QRectF visible;
    QRectF content;
    std::array<double, 4> alphas;
    double f;
};

class EdgeMask : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(EdgeMask, FadesOnlyTheEdgesBeyondWhichMoreLies) {
    const EdgeCase& c = GetParam();
    const WallpaperEdgeMaskStops stops = edgeMaskStops(c.visible, c.content);
    EXPECT_EQ(stops.alphas, c.alphas);
    EXPECT_DOUBLE_EQ(stops.locations[1], c.f);
    EXPECT_DOUBLE_EQ(stops.locations[2], 1 - c.f);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EdgeMask,
    ::testing::Values(EdgeCase{"AllWithin", {0, 0, 100, 200}, {0, 0, 100, 150}, {1, 1, 1, 1}, 0.03},
                      EdgeCase{"ScrolledToTheMiddle", {0, 100, 100, 200}, {0, 0, 100, 500}, {0, 1, 1, 0}, 0.03},
                      EdgeCase{"HalfAPointStillCounts", {0, 0.4, 100, 200}, {0, 0, 100, 200.8}, {1, 1, 1, 1}, 0.03},
                      EdgeCase{"EightPointsHigh", {0, 10, 100, 8}, {0, 0, 100, 30}, {0, 1, 1, 0}, 0.5},
                      EdgeCase{"NoItems", {0, 0, 100, 200}, {}, {1, 1, 1, 1}, 0.03}),
    [](const auto& info) { return std::string(info.param.name); });

class ChoicesView : public ::testing::Test {
protected:
    // Before the view: a widget needs the application object.
    struct QtApplication {
        QtApplication() { platform::ui::testing::ensureQtApplication(); }
    } application;
    // Two columns of tiles in screen coordinates; the list scrolled so the
    // viewport shows the middle rows.
    WallpaperChoicesView view{QRectF(0, 0, 260, 224)};
    void fill(bool scrolled) {
        const QColor colours[] = {QColor(200, 90, 60), QColor(60, 150, 210), QColor(90, 180, 90), QColor(230, 200, 80),
                                  QColor(150, 90, 200), QColor(220, 120, 170)};
        view.items.clear();
        for (int i = 0; i < 6; ++i) {
            WallpaperChoicesView::Item item;
            item.url = "file:///w/" + std::to_string(i) + ".jpg";
            item.image = filled(160, 90, colours[i]);
            const double top = 1000 - (i / 2) * 76.0;  // y up: the first row is the highest
            item.frame = QRectF(510 + (i % 2) * 118.0, top - 68, 110, 68);
            item.chosen = i == 1;
            if (i >= 4) item.deleteFrame = QRectF(item.frame.right() - 27, item.frame.bottom() - 27, 23, 23);
            view.items.push_back(item);
        }
        view.viewport = scrolled ? QRectF(510, 790, 228, 180) : QRectF(510, 772, 228, 228);
        view.origin = QPointF(view.viewport.x() - 10, view.viewport.y() - 22);
        view.setFrame(QRectF(0, 0, view.viewport.width() + 20, view.viewport.height() + 44));
    }
    QImage render() {
        QImage image(view.bounds().size().toSize(), QImage::Format_ARGB32_Premultiplied);
        image.fill(QColor(40, 40, 46));
        QPainter painter(&image);
        view.drawRect(painter, view.bounds());
        return image;
    }
};

TEST_F(ChoicesView, DrawsTilesWithDeleteMarksAndFadesTheEdgesWhereTheListGoesOn) {
    fill(true);
    const QImage scrolled = render();
    platform::testing::saveArtifact(scrolled, "wallpaper", "choices-view-scrolled");
    // Scrolled, the viewport's top row of pixels (more above) fades towards the backdrop.
    const QRectF visible = view.viewRect(view.viewport);
    const int x = int(view.viewRect(view.items[2].frame).center().x());
    const QColor topEdge = scrolled.pixelColor(x, int(visible.top()));
    const QColor inside = scrolled.pixelColor(x, int(visible.top()) + 12);
    EXPECT_LT(std::abs(topEdge.red() - 40), 30) << topEdge.name().toStdString();
    EXPECT_EQ(inside, QColor(200, 90, 60));
    fill(false);
    const QImage whole = render();
    platform::testing::saveArtifact(whole, "wallpaper", "choices-view");

    // The delete mark of the fifth tile: a dark circle with a white cross.
    const QRectF mark = view.viewRect(*view.items[4].deleteFrame);
    const QColor centre = whole.pixelColor(mark.center().toPoint());
    EXPECT_GT(centre.red(), 200) << centre.name().toStdString();
    const QColor ring = whole.pixelColor((mark.center() + QPointF(0, 8)).toPoint());
    EXPECT_LT(ring.red(), 120) << ring.name().toStdString();
    // A tile's middle shows its thumbnail; the chosen one looks like the rest.
    const QRectF second = view.viewRect(view.items[1].frame);
    EXPECT_EQ(whole.pixelColor(second.center().toPoint()), QColor(60, 150, 210));
    // Outside the viewport nothing is drawn.
    EXPECT_EQ(whole.pixelColor(2, 2), QColor(40, 40, 46));
}

}  // namespace
}  // namespace vistrel
