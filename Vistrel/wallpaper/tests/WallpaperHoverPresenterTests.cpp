// The hover preview's presenter on the virtual clock (crops, switching,
// Escape, Reduce Motion, the held preview's opacity), and the gallery's
// pieces: the drop rule, the folder colour buttons and the side scroller.
#include <gtest/gtest.h>

#include <QPainter>

#include "Vistrel/ui/tests/KitFixture.h"
#include "Vistrel/wallpaper/AddWallpaperButton.h"
#include "Vistrel/wallpaper/FolderTintChoiceButton.h"
#include "Vistrel/wallpaper/WallpaperCancellation.h"
#include "Vistrel/wallpaper/WallpaperHoverPresenter.h"
#include "Vistrel/wallpaper/WallpaperPreviewSurface.h"
#include "Vistrel/wallpaper/WallpaperScrollNavigation.h"
#include "Vistrel/wallpaper/tests/WallpaperTestSupport.h"
#include "platform/core/Files.h"
#include "platform/testing/Artifacts.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

using namespace wallpaper_testing;
using platform::Rect;

// Two displays of equal size with scales 2 and 1, and two pictures of 1600 x 450. The union is
// 2560 x 720, which has the proportions of the pictures, so nothing is cut off and each display
// shows exactly one half: red on A and blue on B for the first picture, green on both for the
// second.
class HoverPresenter : public testing::KitTest {
public:
    void SetUp() override {
        displays = {display(1, "A", Rect(0, 0, 1280, 720), 2), display(2, "B", Rect(1280, 0, 1280, 720), 1)};
        // The presenter has to know the displays before a picture is shown, since it renders one
        // crop for each of them.
        presenter->update(displays);
        first = fileURLText(writePicture(bands(450, {{800, Qt::red}, {800, Qt::blue}}), system.root() + "/First.png"));
        second = fileURLText(writePicture(filled(1600, 450, Qt::green), system.root() + "/Second.png"));
    }

    std::shared_ptr<WallpaperHoverPresenter> presenter = WallpaperHoverPresenter::create(system);
    std::vector<DisplayInfo> displays;
    std::string first, second;
};

// The size is points times scale, limited to 2560: 2560 x 1440 at scale 2 would be 5120 x 2880 and
// is halved, 1280 x 720 at scale 2 just reaches the limit, and 1024 x 768 at scale 1 is left
// alone.
TEST_F(HoverPresenter, CropsFollowEachDisplaysBackingCappedAt2560) {
    EXPECT_EQ(WallpaperHoverPresenter::previewPixelSize(display(1, "A", Rect(0, 0, 2560, 1440), 2)), QSize(2560, 1440));
    EXPECT_EQ(WallpaperHoverPresenter::previewPixelSize(display(1, "A", Rect(0, 0, 1280, 720), 2)), QSize(2560, 1440));
    EXPECT_EQ(WallpaperHoverPresenter::previewPixelSize(display(1, "A", Rect(0, 0, 1024, 768), 1)), QSize(1024, 768));
    auto crops = WallpaperHoverPresenter::renderPreviewPictures(std::make_shared<WallpaperCancellation>(), first, displays);
    ASSERT_TRUE(crops);
    EXPECT_EQ(crops->at("A").size(), QSize(2560, 1440));
    // Red on A and blue on B prove that each display got its own half and not the whole picture.
    EXPECT_EQ(crops->at("A").pixelColor(100, 700), QColor(Qt::red));
    EXPECT_EQ(crops->at("B").pixelColor(1000, 300), QColor(Qt::blue));
    auto stopped = std::make_shared<WallpaperCancellation>();
    stopped->stop();
    // A stopped token gives no result at all, not an incomplete set of crops.
    EXPECT_FALSE(WallpaperHoverPresenter::renderPreviewPictures(stopped, first, displays));
}

// Walks through a whole preview: replaced while rendering, faded in, dimmed and faded out. Time
// passes only through system.advance, so each fade is given its duration plus a small margin.
TEST_F(HoverPresenter, SwitchingPicturesCancelsTheFirstRenderAndShowsTheSecond) {
    presenter->show(first);
    // Kept here because the next show replaces the presenter's token, and the old one must be
    // inspected afterwards.
    auto firstToken = presenter->cancellation;
    ASSERT_TRUE(firstToken);
    presenter->show(second);
    EXPECT_TRUE(firstToken->stopped());
    // The rendering finishes here. Had the first render not been cancelled, its pictures could
    // still arrive and replace the second.
    system.runUntilIdle();
    EXPECT_EQ(presenter->source, std::optional<std::string>(second));
    ASSERT_EQ(presenter->previewPictures.size(), 2u);
    EXPECT_EQ(presenter->previewPictures.at("B").pixelColor(10, 10), QColor(Qt::green));
    ASSERT_TRUE(presenter->surface("A"));
    system.advance(WallpaperHoverPresenter::kEntryFade + platform::Seconds(0.1));
    EXPECT_NEAR(presenter->opacity, 1, 1e-9);
    presenter->setHoverOpacity(0.352);
    system.advance(WallpaperHoverPresenter::kHoverFade + platform::Seconds(0.05));
    EXPECT_NEAR(presenter->opacity, 0.352, 1e-9);
    // A hide that names another picture is ignored, so a late leave from the first tile cannot
    // close the preview of the second.
    presenter->hide(false, first);  // not the shown picture: kept
    EXPECT_TRUE(presenter->source);
    presenter->hide(false, second);
    system.advance(WallpaperHoverPresenter::kLeaveFade + platform::Seconds(0.1));
    // The source, the opacity and the surfaces are cleared together once the fade has ended.
    EXPECT_FALSE(presenter->source);
    EXPECT_DOUBLE_EQ(presenter->opacity, 0);
    EXPECT_FALSE(presenter->surface("A"));
}

// Sends the key straight to the application's monitors. A false result means that a monitor
// consumed the event, so it does not reach the window as well.
TEST_F(HoverPresenter, EscapeEndsThePreviewAndIsConsumed) {
    platform::ui::Window window(Rect(0, 0, 300, 200), platform::ui::style::titled);
    window.makeKeyAndOrderFront();
    presenter->show(first);
    system.runUntilIdle();
    platform::ui::Event escape;
    escape.type = platform::ui::EventType::keyDown;
    escape.key = platform::ui::Key::escape;
    escape.window = &window;
    const bool passed = platform::ui::Application::shared().runMonitors(escape);
    EXPECT_FALSE(passed);
    // Escape ends the preview with the usual leave fade, so the source is cleared after that time
    // and not at once.
    system.advance(WallpaperHoverPresenter::kLeaveFade + platform::Seconds(0.1));
    EXPECT_FALSE(presenter->source);
}

// The clock is not advanced here: opacity must reach 1 and fall back to 0 without any fade.
TEST_F(HoverPresenter, ReduceMotionShowsAndHidesAtOnceWithoutARipple) {
    // Replaced before the first show, so that the whole preview runs under this setting.
    presenter->reduceMotion = [] { return true; };
    presenter->show(first);
    system.runUntilIdle();
    EXPECT_DOUBLE_EQ(presenter->opacity, 1);
    presenter->select(first);
    EXPECT_TRUE(presenter->selectionRipples.empty());
    EXPECT_EQ(presenter->selectedSource, std::optional<std::string>(first));
    presenter->hide(false);  // held: only an immediate hide ends it
    EXPECT_TRUE(presenter->source);
    // Dismissing overrides the hold that select placed on the preview, which the plain hide above
    // could not do.
    presenter->dismiss();
    EXPECT_FALSE(presenter->source);
    EXPECT_DOUBLE_EQ(presenter->opacity, 0);
}

// An opacity is reported only while the same picture is both shown and selected. The steps take
// away one condition at a time, and a change of displays ends the preview altogether.
TEST_F(HoverPresenter, AHeldPreviewOpacityOnlyForTheSamePictureOnEveryDisplay) {
    EXPECT_FALSE(presenter->previewOpacity(first));  // nothing shows
    presenter->show(first);
    system.runUntilIdle();
    EXPECT_FALSE(presenter->previewOpacity(first));  // shown, not chosen
    presenter->select(first);
    // Lets the entry fade get under way, since the opacity starts at 0 and would not yet pass the
    // check.
    system.advance(500ms);
    auto opacity = presenter->previewOpacity(first);
    ASSERT_TRUE(opacity);
    EXPECT_GT(*opacity, 0);
    EXPECT_FALSE(presenter->previewOpacity(second));  // another picture
    presenter->update({displays[0]});  // a display went: the preview ends
    EXPECT_FALSE(presenter->previewOpacity(first));
    presenter->select(second);  // never shown: nothing is held
    EXPECT_FALSE(presenter->selectedSource);
}

// ---- The add tile's drop rule -------------------------------------------------------------------------

struct Drop {
    const char* name;
    std::vector<std::string> urls;
    bool accepted;
};

class AddTileDrop : public ::testing::TestWithParam<Drop> {};

// The rule works on the URLs alone: none of the accepted files is created by the test. An accepted
// URL must come back unchanged.
TEST_P(AddTileDrop, OnlyOneImageFileIsTaken) {
    const auto url = AddWallpaperButton::droppedImageURL(GetParam().urls);
    EXPECT_EQ(url.has_value(), GetParam().accepted);
    if (url) {
        EXPECT_EQ(*url, GetParam().urls.front());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Drops, AddTileDrop,
    ::testing::Values(Drop{"OnePicture", {"file:///Users/me/Harbour.jpg"}, true},
                      Drop{"UpperCaseExtension", {"file:///Users/me/Harbour.PNG"}, true},
                      Drop{"TwoPictures", {"file:///a.jpg", "file:///b.jpg"}, false},
                      Drop{"NotAPicture", {"file:///Users/me/notes.txt"}, false},
                      Drop{"NoExtension", {"file:///Users/me/Harbour"}, false},
                      Drop{"WebAddress", {"https://example.com/a.jpg"}, false}, Drop{"Nothing", {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Folder colour buttons and the side scroller -------------------------------------------------------

class GalleryPieces : public testing::KitTest {
public:
    // Six buttons as the section lays them out: five, three or no palette colours.
    QImage renderFolderButtons(const std::string& name, std::vector<Colour3> palette, int chosen, int hovered) {
        platform::ui::Window window(Rect(0, 0, 300, 50), platform::ui::style::borderless);
        window.contentView()->setFrame(QRectF(0, 0, 300, 50));
        int slot = 0;
        // The palette buttons come first and index 0, the "off" button, comes last. The slot is
        // therefore not the index: index 1 is in slot 0 and index 0 in slot 5.
        for (int index : {1, 2, 3, 4, 5, 0}) {
            auto* button = new FolderTintChoiceButton(index);
            // Buttons 42 wide at steps of 48 leave gaps of 6. The last one ends at 6 + 240 + 42 =
            // 288, inside the 300 wide window.
            button->setFrame(QRectF(6 + 48 * slot++, 6, 42, 38));
            // Palette entries start at index 1. A button beyond the end of the palette keeps no
            // colour, which is how the empty slots arise.
            if (index >= 1 && index <= int(palette.size())) button->colour = palette[std::size_t(index - 1)];
            button->chosen = index == chosen;
            button->setHovering(index == hovered);
            window.contentView()->addSubview(button);
        }
        window.orderFront();
        QImage image = window.snapshot();
        platform::testing::saveArtifact(image, "wallpaper", "folder-buttons-" + name);
        return image;
    }
    // Stops at the first pixel that passes. The inclusive limits are right because QRect's bottom
    // and right are the last row and column inside it. The area must lie within the image.
    static bool hasPixel(const QImage& image, const QRect& area, const std::function<bool(QColor)>& test) {
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                if (test(image.pixelColor(x, y))) return true;
        return false;
    }
};

TEST_F(GalleryPieces, FolderButtonsTintTheFolderAndShowAFaintOff) {
    auto tinted = FolderTintChoiceButton::tintedFolderIcon({0.9, 0.1, 0.1});
    ASSERT_TRUE(tinted);
    // The alpha condition skips the soft edges of the icon, so the red has to show in its solid
    // part.
    EXPECT_TRUE(hasPixel(*tinted, tinted->rect(), [](QColor c) { return c.alpha() > 200 && c.red() > 2 * c.green() + 40; }));
    const std::vector<Colour3> five = {{0.85, 0.3, 0.2}, {0.2, 0.5, 0.85}, {0.3, 0.7, 0.35}, {0.9, 0.75, 0.2}, {0.55, 0.3, 0.7}};
    QImage all = renderFolderButtons("five-colours", five, 2, 4);
    const qreal dpr = all.devicePixelRatio();
    // Frames are in points but the snapshot is in device pixels, so positions and sizes are
    // multiplied by the ratio. At ratio 2, slot 1 starts at x = 54 * 2 = 108.
    auto cell = [dpr](int slot) { return QRect(int((6 + 48 * slot) * dpr), int(6 * dpr), int(42 * dpr), int(38 * dpr)); };
    // The first slot: a strongly red folder.
    EXPECT_TRUE(hasPixel(all, cell(0), [](QColor c) { return c.red() > c.blue() + 60 && c.red() > c.green() + 60; }));
    // "Off": a faint grey folder, nothing near full strength.
    EXPECT_FALSE(hasPixel(all, cell(5), [](QColor c) { return std::abs(c.red() - c.blue()) > 40; }));
    // With three colours, slots 3 and 4 stay empty. Choosing index 0 and hovering over index 1
    // also draws "off" as the chosen button.
    QImage three = renderFolderButtons("three-colours", {five[0], five[1], five[2]}, 0, 1);
    // The empty slots hold no folder colour.
    EXPECT_FALSE(hasPixel(three, cell(4), [](QColor c) { return c.red() > c.blue() + 60; }));
}

// A scroller draws no knob until it is revealed, even with its proportion and value set.
TEST_F(GalleryPieces, ARevealedSideScrollerDrawsItsKnobWithinTheTrack) {
    platform::ui::Window window(Rect(0, 0, 60, 220), platform::ui::style::borderless);
    auto* scroller = new WallpaperSideScroller(QRectF(12, 10, 36, 200));
    window.contentView()->addSubview(scroller);
    scroller->knobProportion = 0.3;
    scroller->value = 0.5;
    EXPECT_FALSE(scroller->drawsKnob());
    scroller->revealed = true;
    EXPECT_TRUE(scroller->drawsKnob());
    const QRectF knob = scroller->knobRect();
    // The knob is measured in the scroller's own coordinates, where the track runs from 0 to 200
    // although the scroller itself starts at y 10 in the window.
    EXPECT_GE(knob.top(), 0);
    EXPECT_LE(knob.bottom(), 200);
    // Unlimited, a proportion of 4 would make the knob 800 high on a track of 200.
    scroller->knobProportion = 4;  // more than the track: never larger than it
    EXPECT_LE(scroller->knobRect().height(), 200);
    // Restores the ordinary proportion so that the saved picture shows a normal knob.
    scroller->knobProportion = 0.3;
    window.orderFront();
    platform::testing::saveArtifact(window.snapshot(), "wallpaper", "side-scroller-revealed");
}

}  // namespace
}  // namespace vistrel
