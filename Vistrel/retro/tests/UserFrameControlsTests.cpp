/*
 * Exercises the card that takes a dropped PNG and the menu row of a saved frame by calling their
 * methods directly, with no window or real drag. A drag goes through draggingEntered,
 * draggingUpdated and performDragOperation in that order, or ends early in draggingExited. The
 * tests follow it through the returned values and the acceptingDrop flag. Appearance is checked by
 * painting the card into an image and comparing pixels before and during a drag.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "Vistrel/retro/UserFrameControls.h"
#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/HoverHelp.h"
#include "platform/testing/Artifacts.h"
#include "platform/testing/TestSystem.h"
#include "platform/ui/UiTesting.h"

namespace vistrel {
namespace {

// Paints at two pixels per unit, so a 180 x 150 card gives a 360 x 300 image. The theme background
// goes in first because a new QImage holds undefined pixels, which would make comparing two
// drawings meaningless.
QImage drawn(AddRetroFrameButton& card) {
    QImage image(int(card.bounds().width() * 2), int(card.bounds().height() * 2), QImage::Format_ARGB32_Premultiplied);
    image.fill(AppTheme::current().backgroundColour());
    QPainter painter(&image);
    painter.scale(2, 2);
    card.drawRect(painter, card.bounds());
    painter.end();
    return image;
}

struct FrameControlsTest : ::testing::Test {
    void SetUp() override { platform::ui::testing::ensureQtApplication(); }
    platform::testing::TestSystem system;  // the theme reads the defaults
};

TEST_F(FrameControlsTest, CardIsMadeAsADropTarget) {
    AddRetroFrameButton card(QRectF(0, 0, 180, 150));
    EXPECT_EQ(card.title(), "Add frame");
    EXPECT_FALSE(card.acceptingDrop);
    EXPECT_FALSE(card.onDrop);
    EXPECT_EQ(card.accessibilityLabel,
              "Drop a PNG frame here, or click to choose one. 3840 \u00d7 2160 transparent PNG with a large cut-out recommended.");
    // Registration only says that a file may come; whether it is a single PNG is judged from the
    // paths during the drag.
    EXPECT_EQ(card.registeredDraggedTypes(), std::vector<std::string>{"public.file-url"});
    EXPECT_TRUE(card.acceptDrops());
}

TEST_F(FrameControlsTest, DragsOverTheCard) {
    struct Case {
        const char* what;
        DraggedFiles files;
        bool enabled;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"one PNG", std::vector<std::string>{"/tmp/Neon.png"}, true, true},
        {"upper-case extension", std::vector<std::string>{"/tmp/FRAME.PNG"}, true, true},
        {"two PNGs", std::vector<std::string>{"/tmp/a.png", "/tmp/b.png"}, true, false},
        {"no extension", std::vector<std::string>{"/tmp/frame"}, true, false},
        {"not a file URL", std::nullopt, true, false},
        {"disabled card", std::vector<std::string>{"/tmp/Neon.png"}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AddRetroFrameButton card(QRectF(0, 0, 180, 150));
        card.setEnabled(c.enabled);
        std::vector<std::string> dropped;
        card.onDrop = [&](const std::string& path) {
            dropped.push_back(path);
            return true;
        };
        // The order matters: entering raises the highlight, updating repeats the same answer, and
        // performing the drop calls onDrop and lowers the highlight again. A refused drag must
        // never reach onDrop.
        EXPECT_EQ(card.draggingEntered(c.files), c.accepted ? DragOperation::copy : DragOperation::none);
        EXPECT_EQ(card.acceptingDrop, c.accepted);
        EXPECT_EQ(card.draggingUpdated(c.files), c.accepted ? DragOperation::copy : DragOperation::none);
        EXPECT_EQ(card.performDragOperation(c.files), c.accepted);
        EXPECT_FALSE(card.acceptingDrop);
        EXPECT_EQ(dropped.size(), c.accepted ? 1u : 0u);
    }
}

TEST_F(FrameControlsTest, DropResultIsTheOwnersAndExitClearsTheHighlight) {
    AddRetroFrameButton card(QRectF(0, 0, 180, 150));
    const DraggedFiles one = std::vector<std::string>{"/tmp/Neon.png"};
    EXPECT_FALSE(card.performDragOperation(one));  // no onDrop
    // An owner that refuses the file makes the drop itself report failure, although the card
    // accepted the drag.
    card.onDrop = [](const std::string&) { return false; };
    card.draggingEntered(one);
    EXPECT_TRUE(card.acceptingDrop);
    card.draggingExited();
    EXPECT_FALSE(card.acceptingDrop);
    EXPECT_FALSE(card.performDragOperation(one));
}

TEST_F(FrameControlsTest, ContentShrinksToFitInSteps) {
    AddRetroFrameButton tall(QRectF(0, 0, 180, 200));
    EXPECT_DOUBLE_EQ(tall.contentScale(), 1.0);
    AddRetroFrameButton tiny(QRectF(0, 0, 180, 40));
    EXPECT_DOUBLE_EQ(tiny.contentScale(), 0.65);
    // A card a little too short takes the largest step that fits.
    double fullHeight = 0;
    // Finds the lowest whole height with unscaled content by trying heights from 60 upwards, so
    // the test does not depend on font metrics.
    for (double h = 60; h < 200; h += 1) {
        AddRetroFrameButton card(QRectF(0, 0, 180, h));
        if (card.contentScale() == 1.0) {
            fullHeight = h;
            break;
        }
    }
    ASSERT_GT(fullHeight, 0);
    // Six units less is enough to force a smaller scale but should stay clear of the 0.65 floor.
    AddRetroFrameButton shorter(QRectF(0, 0, 180, fullHeight - 6));
    const double s = shorter.contentScale();
    EXPECT_LT(s, 1.0);
    EXPECT_GE(s, 0.65);
    // The scale must be 1 minus a whole number of 0.025 steps: 0.9 gives 0.1 / 0.025 = 4. The tiny
    // addition keeps a quotient such as 3.9999999999 from leaving a remainder near 1.
    EXPECT_NEAR(std::fmod((1 - s) / 0.025 + 1e-9, 1.0), 0, 1e-6);
}

TEST_F(FrameControlsTest, CardDrawsItsGlyphInTheAccentColour) {
    AddRetroFrameButton card(QRectF(0, 0, 180, 150));
    const QImage idle = drawn(card);
    platform::testing::saveArtifact(idle, "retro", "add-frame-card");
    // No exit follows, so the card is still highlighted when it is drawn the second time.
    card.draggingEntered(std::vector<std::string>{"/tmp/Neon.png"});
    const QImage accepting = drawn(card);
    platform::testing::saveArtifact(accepting, "retro", "add-frame-card-accepting");
    const QColor accent = AppTheme::current().accentColour();
    int accentPixels = 0;
    // Looks only where the glyph is expected, in the upper half and middle third: x 120 to 239 and
    // y 0 to 149 of the 360 x 300 image. The tolerance of 12 per channel admits small blending
    // differences.
    for (int y = 0; y < idle.height() / 2; ++y)
        for (int x = idle.width() / 3; x < 2 * idle.width() / 3; ++x) {
            const QColor c = idle.pixelColor(x, y);
            if (std::abs(c.red() - accent.red()) < 12 && std::abs(c.green() - accent.green()) < 12 && std::abs(c.blue() - accent.blue()) < 12)
                ++accentPixels;
        }
    EXPECT_GT(accentPixels, 20);
    EXPECT_NE(idle, accepting);  // the outline turns opaque
}

TEST_F(FrameControlsTest, MenuRowLaysOutAndForwardsItsActions) {
    UserFrameMenuRow row("Neon");
    EXPECT_EQ(row.frame(), QRectF(0, 0, 256, 30));
    EXPECT_EQ(row.choice()->title(), "Neon");
    EXPECT_EQ(row.deleteButton()->title(), "\u00d7");
    EXPECT_EQ(row.deleteButton()->accessibilityLabel, "Remove Neon frame");
    EXPECT_EQ(hoverHelpText(row.deleteButton()), std::optional<std::string>("Remove saved frame"));
    EXPECT_EQ(row.choice()->frame(), QRectF(12, 2, 208, 26));
    EXPECT_EQ(row.deleteButton()->frame(), QRectF(224, 2, 28, 26));
    // The delete button keeps 4 units from the right edge: 256 - 28 - 4 = 224 before, 300 - 28 - 4
    // = 268 after.
    row.setFrame(QRectF(0, 0, 300, 30));
    row.layout();
    EXPECT_EQ(row.deleteButton()->frame(), QRectF(268, 2, 28, 26));

    int selected = 0, removed = 0;
    row.select = [&] { ++selected; };
    row.remove = [&] { ++removed; };
    row.choice()->performClick();
    row.deleteButton()->performClick();
    EXPECT_EQ(selected, 1);
    EXPECT_EQ(removed, 1);
    // Disabling the choice blocks selecting only; a saved frame can still be removed, so the
    // second count goes on to 2.
    row.choiceEnabled = false;
    row.choice()->performClick();
    row.deleteButton()->performClick();
    EXPECT_EQ(selected, 1);
    EXPECT_EQ(removed, 2);
}

}  // namespace
}  // namespace vistrel
