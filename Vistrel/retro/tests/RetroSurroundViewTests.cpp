/*
 * Tests the decorative surround drawn around an emulated picture by giving a RetroSurroundView a
 * frame, a window and RetroSettings, then reading back its visibility, pieces, hover opening and
 * drawn picture. Time, run loop and queues come from a TestSystem, so polling and background work
 * move on only when a test advances or drains it. The pointer is a plain variable that the view
 * reads through a callback, which lets a test move it between polls. User frames go through a real
 * library on disk, and the last test checks that removing one reaches a view listening for
 * notifications.
 */
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include "Vistrel/retro/RetroFrameCatalogue.h"
#include "Vistrel/retro/RetroFrames.h"
#include "Vistrel/retro/RetroSurroundView.h"
#include "Vistrel/retro/UserRetroFrames.h"
#include "platform/testing/Artifacts.h"
#include "platform/testing/TestSystem.h"
#include "platform/windows/Layer.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

using platform::Rect;

// Member order matters: the library is built from the system, and the view holds pointers to the
// system's loop and to the library, so both must exist before it and outlive it. The pointer
// starts at 5000, 5000, outside every window used here, so hovering stays out of the tests that
// don't move it.
struct SurroundTest : ::testing::Test {
    platform::testing::TestSystem system;
    UserRetroFrames library{system};
    std::optional<platform::Point> pointer = platform::Point{5000, 5000};
    RetroSurroundView view{RetroSurroundView::Environment{&system.loop(), [this] { return pointer; }, [] { return true; },
                                                          [] { return 1.0; }, &library, nullptr, nullptr}};
    void SetUp() override { setRetroFramesFolder(std::string(VISTREL_RETRO_FRAMES_DIR)); }
    // Frame and window get the same rectangle, so pointer positions and piece frames can be
    // compared without an offset. The update comes last, once the geometry it lays out for is set.
    void show(RetroFilter filter, double w, double h) {
        view.setFrame(Rect(0, 0, w, h));
        view.setWindow(Rect(0, 0, w, h));
        view.update(RetroSettings(filter, true));
    }
};

// In the 1920 by 1080 rows the first update puts a frame up, so the second one has to take it down
// and stop its hover timer; a view that merely started hidden would not pass. The square row and
// the 1280 by 1024 row (1.25:1) cover windows without enough room at the sides.
TEST_F(SurroundTest, HiddenWithoutAFrameOrRoom) {
    struct Row {
        const char* name;
        RetroSettings settings;
        double w, h;
    };
    RetroSettings noFrame(RetroFilter::colourCRT, true);
    noFrame.showFrame = false;
    // The filter stays on here and only the frame style is off, which shows that the style alone
    // is enough to hide the surround.
    RetroSettings offStyle(RetroFilter::colourCRT, true);
    offStyle.frameStyle = RetroFilter::off;
    for (const Row& r : {Row{"showFrameOff", noFrame, 1920, 1080}, Row{"filterOff", RetroSettings(RetroFilter::off, true), 1920, 1080},
                         Row{"styleOff", offStyle, 1920, 1080}, Row{"square", RetroSettings(RetroFilter::colourCRT, true), 1000, 1000},
                         Row{"arcadeLandscapeNarrow", RetroSettings(RetroFilter::arcadeLandscape, true), 1280, 1024}}) {
        view.setFrame(Rect(0, 0, r.w, r.h));
        view.setWindow(Rect(0, 0, r.w, r.h));
        view.update(RetroSettings(RetroFilter::colourCRT, true));  // shown first
        view.update(r.settings);
        EXPECT_FALSE(view.isVisible()) << r.name;
        EXPECT_TRUE(view.layer()->model().hidden) << r.name;
        // The narrow arcade row checks visibility only and leaves the hover timer open.
        if (std::string(r.name) != "arcadeLandscapeNarrow") {
            EXPECT_FALSE(view.hoverTimerRunning()) << r.name;
        }
    }
}

TEST_F(SurroundTest, BezelOpeningAndPieces) {
    show(RetroFilter::monochromeTV, 1920, 1080);
    ASSERT_TRUE(view.isVisible());
    const Rect aperture = *view.hoverAperture();
    // The opening is 4:3 and 96% of the height: 0.96 * 1080 = 1036.8, and 1036.8 * 4 / 3 = 1382.4.
    // Centred, it leaves 268.8 on either side, while its top edge sits at 0.028 * 1080 = 30.24.
    EXPECT_NEAR(aperture.width(), 1382.4, 1e-9);
    EXPECT_NEAR(aperture.height(), 1036.8, 1e-9);
    EXPECT_NEAR(aperture.minY(), 30.24, 1e-9);
    EXPECT_NEAR(aperture.minX(), (1920 - 1382.4) / 2, 1e-9);
    EXPECT_TRUE(view.rimShown());
    // The left column is the right-hand artwork, mirrored.
    EXPECT_TRUE(view.pieces()[0].mirrored);
    EXPECT_EQ(view.pieces()[0].source, view.pieces()[2].source);
    EXPECT_FALSE(view.pieces()[1].mirrored);
    // Top-left piece: from the left edge to the opening, grown by half a point.
    EXPECT_NEAR(view.pieces()[0].frame.minX(), -0.5, 1e-9);
    // The same half point reaches into the opening, so the piece ends at 268.8 + 0.5 = 269.3.
    // Overlapping edges keep a seam from showing between neighbouring pieces.
    EXPECT_NEAR(view.pieces()[0].frame.maxX(), aperture.minX() + 0.5, 1e-9);
    const QImage& drawn = view.picture();
    EXPECT_EQ(drawn.size(), QSize(1920, 1080));
    EXPECT_EQ(QColor::fromRgba(drawn.pixel(960, 540)).alpha(), 0);  // the opening is cut out
    EXPECT_EQ(QColor::fromRgba(drawn.pixel(5, 5)).alpha(), 255);
    platform::testing::saveArtifact(drawn, "retro", "surround-monochromeTV");
    show(RetroFilter::colourCRT, 1920, 1080);
    const Rect crt = *view.hoverAperture();
    // The colour set has a wider opening, 1766.4 points starting at 76.8, and its left column is
    // drawn unmirrored, so this second show also proves that the mirroring set for the previous
    // style is cleared.
    EXPECT_NEAR(crt.width(), 0.92 * 1920, 1e-9);
    EXPECT_NEAR(crt.minX(), 0.04 * 1920, 1e-9);
    EXPECT_FALSE(view.pieces()[0].mirrored);
    platform::testing::saveArtifact(view.picture(), "retro", "surround-colourCRT");
}

TEST_F(SurroundTest, ArcadePanelsAndNeighbours) {
    show(RetroFilter::arcadePortrait, 1920, 1080);
    ASSERT_TRUE(view.isVisible());
    // A 3:4 picture 1080 high is 810 wide, leaving 555 on each side. The panel gives up 8 of those
    // next to the picture, so it is 547 wide, and the right one starts at 1365 + 8 = 1373.
    EXPECT_NEAR(view.pieces()[0].frame.width(), (1920 - 810) / 2.0 - 8, 1e-9);
    EXPECT_NEAR(view.pieces()[1].frame.minX(), (1920 + 810) / 2.0 + 8, 1e-9);
    EXPECT_NEAR(view.hoverAperture()->width(), 818, 1e-9);
    for (int i = 2; i < 8; ++i) EXPECT_TRUE(view.pieces()[i].hidden) << i;
    EXPECT_FALSE(view.rimShown());
    platform::testing::saveArtifact(view.picture(), "retro", "surround-arcadePortrait");
    show(RetroFilter::arcadePortrait, 3440, 1440);
    // On an ultrawide window the artwork keeps 16:9, 1440 * 16 / 9 = 2560, leaving 440 on each
    // side. Pieces 2 to 7, hidden at 1920 by 1080, come into use there: a 34.56 strip (0.024 *
    // 1440) and a 405.44 neighbour add up to the 440.
    EXPECT_NEAR(view.artworkRect().width(), 2560, 1e-9);
    EXPECT_FALSE(view.pieces()[2].hidden);
    EXPECT_NEAR(view.pieces()[4].frame.width(), 34.56, 1e-9);
    EXPECT_NEAR(view.pieces()[2].frame.width(), 405.44, 1e-9);
    EXPECT_NEAR(view.pieces()[3].frame.minX(), 440 + 2560 + 34.56, 1e-9);
    platform::testing::saveArtifact(view.picture(), "retro", "surround-arcadePortrait-ultrawide");
}

// Reading and lighting a cabinet picture takes seconds on a loaded machine,
// which on the main thread outlasts the guard's heartbeat. With a preparation
// queue the view has the pictures made there, keeps the frame hidden until
// they are, and then shows the look asked for last.
TEST_F(SurroundTest, PicturesNotMadeYetAreMadeOnThePreparationQueueAndTheLastLookAskedForShows) {
    // The pictures are kept outside the view, so an earlier test may already have made them.
    // Without forgetting them first, the check that they are not ready after the update could
    // fail.
    forgetFramePicturesForTesting();
    auto preparation = system.makeQueue("retro frames");
    RetroSurroundView waiting{RetroSurroundView::Environment{&system.loop(), [this] { return pointer; }, [] { return false; },
                                                             [] { return 1.0; }, &library, nullptr, preparation}};
    waiting.setFrame(Rect(0, 0, 1920, 1080));
    waiting.setWindow(Rect(0, 0, 1920, 1080));
    FramePictures cabinet;
    cabinet.filter = cabinet.style = RetroFilter::arcadePortrait;
    cabinet.lit = true;  // light appearance: the +0.4 EV variant too

    waiting.update(RetroSettings(RetroFilter::arcadePortrait, true));
    EXPECT_FALSE(framePicturesReady(cabinet)) << "made on the thread that updated the view";
    EXPECT_FALSE(waiting.isVisible());
    waiting.update(RetroSettings(RetroFilter::arcadePortrait, true));  // the same look again: made once
    // Draining the system runs both the preparation queue and whatever is handed back to the loop,
    // so the frame may appear only after this call.
    system.runUntilIdle();
    EXPECT_TRUE(framePicturesReady(cabinet));
    ASSERT_TRUE(waiting.isVisible());
    EXPECT_EQ(waiting.chosen(), RetroFilter::arcadePortrait);
    EXPECT_FALSE(waiting.pieces()[0].hidden);
    EXPECT_NEAR(waiting.pieces()[0].frame.width(), (1920 - 810) / 2.0 - 8, 1e-9);

    // A look chosen while another one's pictures are made is the one shown.
    forgetFramePicturesForTesting();
    // Both updates happen before the queue gets to run, so the arcade pictures are still pending
    // when vhs is chosen. Finishing them must not bring the arcade look up.
    waiting.update(RetroSettings(RetroFilter::arcadeLandscape, true));
    waiting.update(RetroSettings(RetroFilter::vhs, true));
    EXPECT_FALSE(waiting.isVisible());
    system.runUntilIdle();
    ASSERT_TRUE(waiting.isVisible());
    EXPECT_EQ(waiting.chosen(), RetroFilter::vhs);
    EXPECT_TRUE(waiting.rimShown());
    platform::testing::saveArtifact(waiting.picture(), "retro", "surround-vhs-after-its-pictures-were-made");

    // A look switched off before its pictures are made stays hidden.
    forgetFramePicturesForTesting();
    waiting.update(RetroSettings(RetroFilter::colourCRT, true));
    waiting.update(RetroSettings(RetroFilter::off, true));
    system.runUntilIdle();
    EXPECT_FALSE(waiting.isVisible());
}

TEST_F(SurroundTest, HoverFadesAfterThePointerLeavesItsLaunchPlace) {
    // The position is set before the update because the view remembers where the pointer was when
    // the look changed. Each 100 ms advance then gives the hover timer time to read the new
    // position.
    pointer = platform::Point{10, 10};  // on the frame
    show(RetroFilter::colourCRT, 1920, 1080);
    EXPECT_TRUE(view.hoverTimerRunning());
    system.advance(100ms);
    EXPECT_FALSE(view.pointerOverFrame());  // still where it was at the change
    // A move of 0.3 points still counts as resting, while the 2 points from the launch place
    // further down count as a real move.
    pointer = platform::Point{10.3, 10};
    system.advance(100ms);
    EXPECT_FALSE(view.pointerOverFrame());
    pointer = platform::Point{12, 10};
    system.advance(100ms);
    EXPECT_TRUE(view.pointerOverFrame());
    // The layer's model value jumps to 0 at once and the visible fade is carried by the animation,
    // so the end state can be checked without waiting for it.
    EXPECT_EQ(view.artworkLayer()->model().opacity, 0);
    EXPECT_EQ(view.artworkLayer()->animationKeys(), std::vector<std::string>{"pointerFade"});
    pointer = platform::Point{960, 540};  // over the glass
    system.advance(100ms);
    EXPECT_FALSE(view.pointerOverFrame());
    EXPECT_EQ(view.artworkLayer()->model().opacity, 1);
    // An amount above 1 is kept as given, but the layer's opacity is capped at 1. At 0 nothing is
    // presented, and the hover timer stops.
    view.setPresentationAmount(1.5);
    EXPECT_EQ(view.layer()->model().opacity, 1);
    EXPECT_EQ(view.presentationAmount(), 1.5);
    view.setPresentationAmount(0);
    EXPECT_FALSE(view.hoverTimerRunning());
}

TEST_F(SurroundTest, UserFrameHoverReadsItsAlpha) {
    QImage frame(320, 180, QImage::Format_ARGB32);
    frame.fill(QColor(180, 60, 200));
    // The hole covers x 60 to 259 and y 30 to 149. Drawn at 8 times its size (2560 / 320) from x =
    // 440, it spans 920 to 2520 across and 240 to 1200 down.
    for (int y = 30; y < 150; ++y)
        for (int x = 60; x < 260; ++x) frame.setPixelColor(x, y, Qt::transparent);
    const std::string path = system.root() + "/Frame.png";
    ASSERT_TRUE(frame.save(QString::fromStdString(path)));
    auto item = library.add(path);
    ASSERT_TRUE(item.ok());
    RetroSettings s(RetroFilter::arcadePortrait, true);
    s.customFrameID = item->id;
    view.setFrame(Rect(0, 0, 3440, 1440));
    pointer = platform::Point{-100, -100};
    view.setWindow(Rect(0, 0, 3440, 1440));
    view.update(s);
    ASSERT_TRUE(view.isVisible());
    // The alpha is held as 256 * 256 = 65536 samples whatever the size of the frame, and hovering
    // is decided from these.
    EXPECT_EQ(view.alphaPixels().size(), 65536u);
    EXPECT_NEAR(view.pieces()[0].frame.width(), 2560, 1e-9);
    // This maps back to pixel 160, 90, inside the hole. The next position, 460, 1400, maps to
    // about 2, 175 in the opaque border, and x = 100 lies left of the artwork, where no alpha
    // exists and the pointer still counts as over the frame.
    pointer = platform::Point{1720, 720};  // the transparent middle
    system.advance(100ms);
    EXPECT_FALSE(view.pointerOverFrame());
    pointer = platform::Point{440 + 20, 1400};  // the frame's opaque border
    system.advance(100ms);
    EXPECT_TRUE(view.pointerOverFrame());
    pointer = platform::Point{100, 720};  // beside the 16:9 artwork
    system.advance(100ms);
    EXPECT_TRUE(view.pointerOverFrame());
    platform::testing::saveArtifact(view.picture(), "retro", "surround-user-frame");
}

TEST(RetroPictureRect, GlassInsideTheFrame) {
    const Rect tv = retroPictureRect(RetroFilter::vhs, Rect(0, 0, 1000, 500));
    // The tube is inset unevenly across: 0.02 of the width on the left, 0.89 for the glass,
    // leaving 90 points on the right. Down it is centred, 27.5 above and below 445.
    EXPECT_EQ(tv, Rect(20, 27.5, 890, 445));
    const Rect crt = retroPictureRect(RetroFilter::colourCRT, Rect(0, 0, 1000, 500));
    EXPECT_NEAR(crt.minX(), 40, 1e-9);
    EXPECT_NEAR(crt.width(), 920, 1e-9);
}

}  // namespace
}  // namespace vistrel

namespace vistrel {
namespace {

TEST_F(SurroundTest, ARemovedUserFrameLeavesTheViewsThatFollowTheLibrary) {
    QImage frame(320, 180, QImage::Format_ARGB32);
    frame.fill(QColor(40, 160, 90));
    const std::string path = system.root() + "/Green.png";
    ASSERT_TRUE(frame.save(QString::fromStdString(path)));
    auto item = library.add(path);
    ASSERT_TRUE(item.ok());
    // Set up like the fixture's view except for the notification centre, so any difference after
    // the removal comes from listening to it.
    RetroSurroundView following{RetroSurroundView::Environment{&system.loop(), [this] { return pointer; }, [] { return true; },
                                                               [] { return 1.0; }, &library, &system.notificationCenter(), nullptr}};
    RetroSettings s(RetroFilter::colourCRT, true);
    s.customFrameID = item->id;
    for (RetroSurroundView* v : {&view, &following}) {
        v->setFrame(Rect(0, 0, 1280, 720));
        v->update(s);
        ASSERT_TRUE(v->isVisible());
    }
    ASSERT_TRUE(library.remove(item->id).ok());
    // The removal reaches the view through the loop, so it must be drained before the visibility
    // is read.
    system.runUntilIdle();
    EXPECT_FALSE(following.isVisible()) << "the view following the library still shows the removed frame";
    EXPECT_TRUE(view.isVisible());  // it was given no notification centre
}

}  // namespace
}  // namespace vistrel
