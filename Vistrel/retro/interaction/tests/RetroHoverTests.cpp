// The hover preview on the simulated desk: resting on a card shows that
// filter full screen on the display being edited, with the floating cards
// over the faded controls window; a cache of three renders; leaving the
// cards fades everything back.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/colour/SunsetReflections.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/retro/RetroThumbnails.h"
#include "Vistrel/retro/UserRetroFrames.h"
#include "Vistrel/retro/interaction/RetroFiltersView.h"
#include "Vistrel/retro/interaction/tests/RetroInteractionWorld.h"
#include "Vistrel/ui/AppHoverHelp.h"
#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/ControlsContainer.h"
#include "Vistrel/ui/HoverHelp.h"
#include "platform/core/Defaults.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "platform/capture/ScreenCapture.h"
#include "platform/cursor/CursorServices.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/testing/Artifacts.h"
#include "platform/ui/Application.h"
#include "platform/ui/UiTesting.h"
#include "platform/ui/Window.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

using platform::ui::Window;

// Puts a real RetroFiltersView in a window on the plain display and has it preview on the retro
// display. Tests move the simulated pointer with restOn() and then read the presenter's state, the
// window's alpha and the settings collected in sent.
class RetroHoverTest : public ::testing::Test {
protected:
    RetroHoverTest() {
        platform::ui::testing::ensureQtApplication();
        QApplication::setFont(QFont("DejaVu Sans"));
        platform::ui::Application::resetShared();
        // Both choices are stored before the theme state is reset, so the views built afterwards
        // start from them.
        appDefaults().set(kThemeKey, toString(ThemeChoice::seagrass));
        appDefaults().set(kAppearanceKey, toString(AppearanceChoice::dark));
        resetThemeStateForTesting();
        RetroFiltersView::Environment e;
        e.cpu = &cpu;
        e.thumbnails = &thumbnails;
        e.frames = &frames;
        e.reflections = &reflections;
        // With motion allowed the previews fade, which the test that hides in the middle of a fade
        // depends on.
        e.reduceMotion = [] { return false; };
        e.darkAppearance = [] { return true; };
        // The conditions for a preview are fixed at yes, leaving the pointer, the target display
        // and the time for the tests to vary.
        e.hover.applicationActive = [] { return true; };
        e.hover.scalingSettled = [] { return true; };
        e.hover.captureAccess = [] { return true; };
        e.hover.cpu = &cpu;
        e.hover.hoverHelp = help.get();
        // The presenter gets this in its environment before panel is assigned. That works because
        // pointerAfterRequest is still empty then, so the condition stops before it reads panel.
        // Later, once a render has been counted, a test's substitute position replaces the
        // simulated one.
        e.hover.pointer = [this] {
            if (pointerAfterRequest && panel->hoverPresenter->renders() > 0) return *pointerAfterRequest;
            return desk.system.get<platform::CursorServices>().pointerLocation();
        };
        panel = new RetroFiltersView(desk.system, e);
        const platform::Rect plain = desk.plainFrame();
        window = std::make_unique<Window>(platform::Rect(plain.minX() + 40, plain.minY() + 20, 760, 840),
                                          platform::ui::style::titled);
        panel->setFrame(QRectF(0, 0, 760, panel->contentHeight(760)));
        window->contentView()->addSubview(panel);
        window->makeKeyAndOrderFront();
        // Collects each settings change the panel reports, so an empty list shows that hovering
        // alone applied nothing.
        panel->onChange = [this](const RetroSettings& s) { sent.push_back(s); };
        DisplayInfo tv;
        tv.id = 2;
        tv.key = "tv";
        tv.frame = desk.retroFrame();
        tv.pixelSize = {960, 540};  // a quarter of the pixels: the same picture, rendered faster
        panel->setPreview(tv, DisplayAdjustment(), QSizeF(1920, 1080));
        panel->rebuildSliderRows(RetroSettings(RetroFilter::colourCRT, true), true);
        desk.system.runUntilIdle();
    }
    ~RetroHoverTest() override {
        // Closing the window ends the panel and its presenter, which still hold pointers to help
        // and to the other members; those therefore have to be alive at this point.
        window.reset();
        help.reset();  // after the presenter that feeds it, before the application
        platform::ui::Application::resetShared();
    }

    // Rests the pointer on a card (or any point of the panel) and lets the
    // ticks, the screenshot, the render and the fades run.
    void restOn(QPointF inPanel, double seconds = 1.0) {
        // From the panel's coordinates to the window's and on to the screen's, because the
        // simulated pointer lives in screen coordinates.
        const platform::Point p = window->convertToScreen(panel->convertToWindow(inPanel));
        desk.moveTo(p.x, p.y);
        // Time advances in steps of 50 ms, about 20 for one second, and the loop is emptied after
        // each. A single long step would not let a screenshot or render started by one tick finish
        // before the next.
        for (double t = 0; t < seconds; t += 0.05) {
            desk.system.advance(50ms);
            desk.system.runUntilIdle();
        }
    }
    RetroHoverPresenter& presenter() { return *panel->hoverPresenter; }
    // A thumbnail's frame is relative to the row, so the row's corner is added to get a point in
    // the panel, as restOn() expects.
    QPointF card(int i) { return panel->row->frame().topLeft() + panel->thumbnails[std::size_t(i)]->frame().center(); }
    // A screen picture of a display's frame (y up; the capture counts from the main display's top).
    QImage screenshot(const platform::Rect& frame) {
        // Turns the y axis over: the top edge becomes its distance from the main display's top.
        // For the main display itself that is maxY - maxY = 0.
        const platform::Rect rect(frame.minX(), desk.plainFrame().maxY() - frame.maxY(), frame.width(), frame.height());
        std::shared_ptr<platform::gpu::PixelBuffer> picture;
        desk.system.get<platform::capture::ScreenCapture>().captureImage(
            rect, [&](platform::Result<std::shared_ptr<platform::gpu::PixelBuffer>> r) {
                if (r) picture = *r;
            });
        // The picture arrives in a callback, so the loop has to run until it is there. Without a
        // picture the function returns a null image.
        desk.system.loop().waitFor([&] { return picture != nullptr; });
        if (!picture) return QImage();
        // This QImage merely refers to the pixel buffer's memory, which may go when picture does
        // at the end of the function; the copy gives the result pixels of its own.
        return QImage(picture->baseAddress(), picture->width(), picture->height(),
                      static_cast<qsizetype>(picture->bytesPerRow()), QImage::Format_ARGB32_Premultiplied)
            .copy();
    }

    // Declared first and so destroyed last: the members below are built from its system and may
    // use it until they end.
    retrotest::Desk desk;
    CaptureCPUSettings cpu{appDefaults(), desk.system.notificationCenter()};
    RetroThumbnails thumbnails{desk.system, std::string(VISTREL_RETRO_FRAMES_DIR)};
    UserRetroFrames frames{desk.system, desk.system.root() + "/frames"};
    SunsetReflections reflections;
    std::unique_ptr<AppHoverHelp> help = std::make_unique<AppHoverHelp>();
    // Not owned here. It sits in the window's content view and must not be used once the window is
    // gone.
    RetroFiltersView* panel = nullptr;
    std::unique_ptr<Window> window;
    std::vector<RetroSettings> sent;
    // Where the presenter sees the pointer once a render was requested.
    std::optional<platform::Point> pointerAfterRequest;
};

TEST_F(RetroHoverTest, RestingOnACardPreviewsItsFilterOnTheEditedDisplay) {
    RetroHoverPresenter& presenter = *panel->hoverPresenter;
    restOn(card(4));  // VHS
    ASSERT_TRUE(presenter.panel());
    EXPECT_EQ(presenter.choice(), RetroFilter::vhs);
    EXPECT_EQ(presenter.panel()->level(), RetroHoverPresenter::kPreviewLevel);
    EXPECT_EQ(presenter.panel()->frame(), desk.retroFrame());
    EXPECT_EQ(presenter.panel()->alphaValue(), 1);
    ASSERT_TRUE(presenter.cardsWindow());
    EXPECT_EQ(presenter.cardsWindow()->level(), RetroHoverPresenter::kCardsLevel);
    // The controls window is faded to nothing rather than closed; the floating cards window stands
    // in for it meanwhile.
    EXPECT_EQ(window->alphaValue(), 0);
    EXPECT_EQ(presenter.renders(), 1);
    EXPECT_TRUE(sent.empty()) << "nothing is applied";
    platform::testing::saveArtifact(screenshot(desk.retroFrame()), "retro-panel", "hover-preview-vhs");
    platform::testing::saveArtifact(screenshot(desk.plainFrame()), "retro-panel", "hover-floating-cards");

    // Three renders are kept: the oldest goes, a kept one is shown again without a render.
    for (int i : {0, 1, 2}) restOn(card(i), 0.5);
    // VHS and then cards 0, 1 and 2 make four renders. The fourth pushes out VHS, the oldest, and
    // leaves those of the three cards.
    EXPECT_EQ(presenter.renders(), 4);
    EXPECT_EQ(presenter.rendered().size(), 3u);
    EXPECT_FALSE(presenter.rendered().count(RetroFilter::vhs));
    restOn(card(1), 0.5);
    EXPECT_EQ(presenter.choice(), RetroFilter::amberTerminal);
    // Card 1 is among the three kept, so the count stays at 4 although the shown filter changed.
    EXPECT_EQ(presenter.renders(), 4);
    platform::testing::saveArtifact(screenshot(desk.retroFrame()), "retro-panel", "hover-preview-amber");

    // Off the cards: the preview fades out and the controls window back in.
    restOn(QPointF(400, 20));
    EXPECT_FALSE(presenter.panel());
    EXPECT_FALSE(presenter.cardsWindow());
    EXPECT_EQ(window->alphaValue(), 1);

    // A click on a card chooses it and hides at once; no preview until the pointer leaves.
    restOn(card(3));
    ASSERT_TRUE(presenter.panel());
    panel->thumbnails[3]->performClick();
    EXPECT_FALSE(presenter.panel());
    EXPECT_EQ(window->alphaValue(), 1);
    // The one entry comes from the click; the many rests before it added none.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.back().filter, RetroFilter::monochromeTV);
    // Going straight from card 3 to card 4 does not count as leaving the cards. Half a second is
    // enough for a render in the other tests, so the missing preview is not a matter of time.
    restOn(card(4), 0.5);
    EXPECT_FALSE(presenter.panel());
}

TEST_F(RetroHoverTest, AFloatingCardsTipIsTheHoverHelpBubbleUntilThePreviewEnds) {
    // Read from the card in the panel itself, to compare with what the bubble shows over its
    // floating copy.
    const std::optional<std::string> tip = hoverHelpText(panel->thumbnails[4]);
    ASSERT_TRUE(tip && !tip->empty());
    // Two seconds instead of the usual one, to leave time for the tip to appear as well as the
    // preview.
    restOn(card(4), 2.0);
    ASSERT_TRUE(presenter().cardsWindow());
    ASSERT_TRUE(help->panel());
    EXPECT_TRUE(help->panel()->isVisible());
    EXPECT_EQ(help->bubbleText(), *tip);
    EXPECT_EQ(help->gate().tip, tip);
    restOn(QPointF(400, 20), 0.5);
    EXPECT_FALSE(presenter().cardsWindow());
    EXPECT_NE(help->gate().tip, tip) << "the ended preview's text was cleared";
}

TEST_F(RetroHoverTest, ARenderThatEndsAfterThePointerLeftTheWindowIsNeitherShownNorKept) {
    // The pointer is off the controls window by the time the requested render comes back.
    pointerAfterRequest = platform::Point{desk.plainFrame().minX() + 5, desk.plainFrame().minY() + 5};
    // The simulated pointer really rests on card 2, so a render is requested. From then on the
    // presenter is told a point 5 points from the display's corner, while the window begins 40
    // points in from the left and 20 up.
    restOn(card(2), 0.5);
    EXPECT_EQ(presenter().renders(), 1);
    // A discarded render must stay out of the cache too, or a later hover would show it without
    // rendering.
    EXPECT_TRUE(presenter().rendered().empty());
    EXPECT_FALSE(presenter().panel());
    EXPECT_FALSE(presenter().originalControlsAlpha()) << "the controls window never faded";
    EXPECT_EQ(window->alphaValue(), 1);
}

TEST_F(RetroHoverTest, HidingAtOnceWhileThePreviewFadesInEndsThatFade) {
    const platform::Point p = window->convertToScreen(panel->convertToWindow(card(3)));
    desk.moveTo(p.x, p.y);
    // Steps of 10 ms, finer than restOn()'s 50, stop soon after the panel appears and so catch it
    // while it is still fading in. The limit of 200 steps, 2 s in all, ends the loop if no panel
    // comes.
    for (int i = 0; i < 200 && !presenter().panel(); ++i) {
        desk.system.advance(10ms);
        desk.system.runUntilIdle();
    }
    ASSERT_TRUE(presenter().panel());
    EXPECT_LT(presenter().panel()->alphaValue(), 1);
    // The argument asks for hiding at once, without a fade out.
    presenter().hide(true);
    restOn(QPointF(400, 20), 0.5);  // the fade's ticks would have touched the closed window
    EXPECT_FALSE(presenter().panel());
    EXPECT_EQ(window->alphaValue(), 1);
}

// id names the display to the app, captureID the same display to screen capture; shows tells
// whether a preview is expected.
struct CaptureIdCase {
    const char* name;
    platform::DisplayID id;
    std::optional<std::uint32_t> captureID;
    bool shows;
};

class RetroHoverCaptureId : public RetroHoverTest, public ::testing::WithParamInterface<CaptureIdCase> {};

TEST_P(RetroHoverCaptureId, TheDisplayIsCapturedThroughItsCaptureIdentifier) {
    // Replaces the display that the fixture's constructor had set as the target.
    DisplayInfo tv;
    tv.id = GetParam().id;
    tv.captureID = GetParam().captureID;
    tv.key = "tv";
    tv.frame = desk.retroFrame();
    tv.pixelSize = {960, 540};
    panel->setPreview(tv, DisplayAdjustment(), QSizeF(1920, 1080));
    desk.system.runUntilIdle();
    restOn(card(0));
    EXPECT_EQ(presenter().panel() != nullptr, GetParam().shows);
    // When the capture fails there is no picture to work on, so no render is counted either.
    EXPECT_EQ(presenter().renders(), GetParam().shows ? 1 : 0);
}

// Without a captureID the id 2 is used itself. With id 7 and captureID 2 the capture works through
// 2. With id 2 and captureID 99 nothing shows: a given captureID takes precedence, and there is no
// falling back to the id that would have worked.
INSTANTIATE_TEST_SUITE_P(Displays, RetroHoverCaptureId,
                         ::testing::Values(CaptureIdCase{"ownIdentifier", 2, std::nullopt, true},
                                           CaptureIdCase{"captureIdentifier", 7, 2u, true},
                                           CaptureIdCase{"unknownCaptureIdentifier", 2, 99u, false}),
                         [](const ::testing::TestParamInfo<CaptureIdCase>& info) { return std::string(info.param.name); });

TEST_F(RetroHoverTest, ScreenshotsAreAtMost1920PixelsOnTheLongerSide) {
    struct Case {
        double w, h;
        int sw, sh;
    };
    // The longer side is brought down to 1920 and the other by the same factor: 2160 x 3840 is
    // halved to 1080 x 1920. Sizes already within the limit, such as 800 x 600, are not enlarged.
    for (const Case& c : {Case{3840, 2160, 1920, 1080}, Case{1920, 1080, 1920, 1080}, Case{1200, 1920, 1200, 1920},
                          Case{2160, 3840, 1080, 1920}, Case{800, 600, 800, 600}}) {
        DisplayInfo d;
        d.pixelSize = {c.w, c.h};
        EXPECT_EQ(RetroHoverPresenter::snapshotSize(d), (std::pair<int, int>{c.sw, c.sh})) << c.w << "x" << c.h;
    }
}

}  // namespace
}  // namespace vistrel
