// Every simulated look over the fixture desktop, with its presets and its
// frame artwork, written for a person to look at; a few pixel checks.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <optional>
#include <QImage>
#include <QPainter>

#include "../tools/RetroFixtureDesktop.h"
#include "Vistrel/colour/SunsetReflections.h"
#include "Vistrel/retro/RetroChain.h"
#include "Vistrel/retro/RetroFrames.h"
#include "platform/gpu/Device.h"
#include "platform/imaging/Context.h"
#include "platform/imaging/QtImages.h"
#include "platform/testing/Artifacts.h"

namespace vistrel {
namespace {

namespace imaging = platform::imaging;

// Base name of the artwork for a look; framed() adds the folder and ".png". A filter without its
// own case falls through to "custom", and a name with no readable PNG behind it ends in the null
// image that fails the test.
const char* frameFile(RetroFilter f) {
    switch (f) {
        case RetroFilter::greenTerminal: return "greenTerminal-night-v1";
        case RetroFilter::amberTerminal: return "amberTerminal-night-v1";
        case RetroFilter::colourCRT: return "colourCRT";
        case RetroFilter::monochromeTV: return "monochromeTV-v4";
        case RetroFilter::vhs: return "vhs-v4";
        case RetroFilter::arcadePortrait: return "arcadePortrait";
        case RetroFilter::arcadeLandscape: return "arcade-classic-landscape-v1";
        default: return "custom";
    }
}

// Where the picture sits in the artwork, as left, top, width and height in fractions of the art's
// size. framed() divides by the width and height, so neither may be zero; arcade filters return
// before reaching this.
QRectF sliceOf(RetroFilter f) {
    if (f == RetroFilter::monochromeTV) return {0.0215311004784689, 0.03719447396386823, 0.8863636363636364, 0.9117959617428267};
    if (f == RetroFilter::vhs) return {0.023923444976076555, 0.04357066950053135, 0.867822966507177, 0.9011689691817216};
    return {0.1, 0.1, 0.8, 0.8};
}

// The picture inside its frame: a bezel around the picture, or the cabinet's
// side panels beside the centred game column.
QImage framed(const QImage& picture, RetroFilter f) {
    const QImage art(QString(VISTREL_RETRO_FRAMES_DIR) + "/" + frameFile(f) + ".png");
    if (art.isNull()) return QImage();
    const int w = picture.width(), h = picture.height();
    if (isArcadeFilter(f)) {
        QImage out = picture.copy();
        QPainter p(&out);
        const double q = f == RetroFilter::arcadeLandscape ? 4.0 / 3 : 3.0 / 4;
        // For a 960 by 600 picture the landscape column is 800 wide with margins of 80, the
        // portrait one 450 with margins of 255. The min keeps the margin from going negative when
        // the picture is narrower than the column.
        const double column = std::min(q * h, double(w)), margin = (w - column) / 2;
        const double fraction = f == RetroFilter::arcadePortrait ? 0.264 : 0.15;
        const int side = int(art.width() * fraction);
        p.drawImage(QRectF(0, 0, margin, h), art, QRectF(0, 0, side, art.height()));
        // The right panel is cut from the art's own right edge, so the two sides may differ.
        p.drawImage(QRectF(w - margin, 0, margin, h), art, QRectF(art.width() - side, 0, side, art.height()));
        return out;
    }
    const QRectF s = sliceOf(f);
    // Scales the art until its opening matches the picture, each axis on its own: a 0.8 slice
    // around 960 pixels gives an output about 1200 wide, with the picture starting near 120.
    const double scaleX = w / (s.width() * art.width()), scaleY = h / (s.height() * art.height());
    QImage out(int(art.width() * scaleX), int(art.height() * scaleY), QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::black);
    QPainter p(&out);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QPointF at(s.x() * art.width() * scaleX, s.y() * art.height() * scaleY);
    p.drawImage(QRectF(at, QSizeF(w, h)), picture);
    // Drawn after the picture, so the bezel covers the picture's edges wherever the two overlap.
    p.drawImage(QRectF(0, 0, out.width(), out.height()), art);
    return out;
}

TEST(RetroRenders, EverySimulationOverTheFixtureDesktop) {
    int argc = 1;
    char name[] = "retro-renders";
    char* argv[] = {name, nullptr};
    // Qt reads this when the application is constructed, so it has to be set first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    std::optional<QGuiApplication> app;
    // A process may hold only one application object, so an existing one is reused. Qt keeps
    // references to argc and argv, which are declared earlier and so outlive it.
    if (!QCoreApplication::instance()) app.emplace(argc, argv);
    setRetroFramesFolder(std::string(VISTREL_RETRO_FRAMES_DIR));
    const imaging::Context context(platform::gpu::Device::create({"retro renders", 2}));
    const QImage desktop = drawRetroFixtureDesktop(960, 600);
    const imaging::Image picture = imaging::imageFromQImage(desktop);
    SunsetReflections reflections;
    for (RetroFilter filter : retroFilterSimulations()) {
        RetroFrameArguments a;
        a.original = picture;
        a.adjustment.retro = RetroSettings(filter, true).effective(false, reflections);
        a.native = {960, 600};
        a.raster = a.native;
        a.logical = {480, 300};
        // A fixed time, not a clock, keeps moving effects at the same moment in every run.
        a.time = platform::Uptime(platform::Seconds(12.5));
        const QImage rendered = renderQImage(context, applyRetroFilter(picture, a), picture.extent());
        ASSERT_EQ(rendered.size(), desktop.size());
        const QImage shown = framed(rendered, filter);
        ASSERT_FALSE(shown.isNull()) << toString(filter);
        // Saved before the colour checks, so a failing look can still be viewed.
        EXPECT_FALSE(platform::testing::saveArtifact(shown, "retro", std::string(toString(filter))).empty());
        // The terminal (upper right) keeps its light text on a dark ground.
        const QColor middle = rendered.pixelColor(480, 300);
        if (filter == RetroFilter::greenTerminal) {
            // The added 1 makes pure black fail: with red at 0, green must be at least 2.
            EXPECT_GT(middle.green(), 2 * middle.red() + 1);
        }
        if (filter == RetroFilter::amberTerminal) {
            EXPECT_GT(middle.red(), middle.blue());
        }
        if (filter == RetroFilter::monochromeTV) {
            EXPECT_NEAR(middle.red(), middle.blue(), 3);
        }
        if (isArcadeFilter(filter)) {
            // Column 5 lies within both the 80 and the 255 pixel margin.
            EXPECT_NE(shown.pixelColor(5, 300), rendered.pixelColor(5, 300));  // the side panel covers the margin
        } else {
            EXPECT_GT(shown.width(), rendered.width());  // the bezel lies around the picture
            EXPECT_GT(QColor(shown.pixel(shown.width() / 2, 3)).alpha(), 0);
        }
    }
}

}  // namespace
}  // namespace vistrel
