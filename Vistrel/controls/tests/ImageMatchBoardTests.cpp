// The match board and its tiles on the virtual clock: reordering, drops,
// the drag threshold, dwells, the header rows, enlarging, removal and the
// picture geometry; and pictures of the board.
#include <gtest/gtest.h>

#include <QImage>

#include "Vistrel/controls/ImageMatchBoard.h"
#include "Vistrel/controls/ImageMatchModel.h"
#include "Vistrel/ui/ScalableLabel.h"
#include "Vistrel/ui/ThemedButton.h"
#include "Vistrel/ui/tests/KitFixture.h"
#include "ControlsFixture.h"
#include "platform/core/Files.h"
#include "platform/testing/Artifacts.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Window.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

using platform::ui::DraggingInfo;
using platform::ui::View;
using platform::ui::Pasteboard;

// Runs the board and single tiles against a real model whose folder lies under the test system's
// root. Gestures come as mouse events through the window or as direct drag calls on a tile, edge
// or button, and the results are read back from the model's slots, page and history. Delays, page
// transitions and alerts move on when a test advances the clock or drains queued work. The model
// keeps its page and slots when a new board is shown, so a test that loops has to put them back.
class ImageMatchBoardTest : public testing::KitTest {
protected:
    ImageMatchBoardTest() {
        system.provide<platform::SystemAppearance>(motion);
        setTheme(ThemeChoice::quenlix, AppearanceChoice::light);
        folder = system.root() + "/ImageMatch";
        model = std::make_unique<ImageMatchModel>(system, folder);  // the supplied pictures the build drew
    }
    // The responder set in a test captures that test's locals by reference, so it must not outlast
    // the test body.
    ~ImageMatchBoardTest() override { platform::ui::Alert::setTestResponder(nullptr); }

    // A further call replaces the window and points the board member at the new board. The layout
    // call gives the tiles their frames, which the mouse positions depend on.
    ImageMatchBoard& show(double width = 900, double height = 640) {
        window = std::make_unique<platform::ui::Window>(platform::Rect(0, 0, width, height), platform::ui::style::titled);
        board = testing::showInWindow(*window, new ImageMatchBoard(*model));
        board->layout();
        return *board;
    }

    // The file holds one flat colour, saved without loss as PNG, so a single pixel tells which
    // picture was imported.
    std::string picture(const std::string& name, QColor colour) {
        const std::string path = system.root() + "/" + name;
        QImage image(60, 40, QImage::Format_RGB32);
        image.fill(colour);
        image.save(QString::fromStdString(path), "PNG");
        return path;
    }

    std::vector<std::string> order() const {
        std::vector<std::string> out;
        for (const auto& slot : model->matchSlots) out.push_back(slot ? slot->file : "-");
        return out;
    }

    std::shared_ptr<testing::MotionSetting> motion = std::make_shared<testing::MotionSetting>();
    std::string folder;
    std::unique_ptr<ImageMatchModel> model;
    std::unique_ptr<platform::ui::Window> window;
    ImageMatchBoard* board = nullptr;
};

TEST_F(ImageMatchBoardTest, DroppingASlotReordersAndFilesImportTheFirst) {
    const std::vector<std::string> before = order();
    MatchTile source(*model, 1), target(*model, 6);
    Pasteboard slot;
    slot.strings[kImageSlotPasteboardType] = "1";
    EXPECT_EQ(target.draggingEntered(DraggingInfo{slot, &source, {}}), platform::ui::DragOperation::move);
    EXPECT_TRUE(target.dropHighlight);
    EXPECT_TRUE(target.performDragOperation(DraggingInfo{slot, &source, {}}));
    EXPECT_FALSE(target.dropHighlight);
    // Slot 1 is taken out and put back at 6, so slots 2 to 6 each move down by one while 0 and 7
    // stay.
    EXPECT_EQ(order(), (std::vector<std::string>{before[0], before[2], before[3], before[4], before[5], before[6], before[1],
                                                 before[7]}));
    EXPECT_EQ(model->undoStack.size(), 1u);
    Pasteboard own;
    // The number on the pasteboard decides, not the tile the drag came from: the source is still
    // tile 1 here, and using its number would have reordered the slots again.
    own.strings[kImageSlotPasteboardType] = "6";
    EXPECT_TRUE(target.performDragOperation(DraggingInfo{own, &source, {}}));
    EXPECT_EQ(model->undoStack.size(), 1u) << "a drop on itself adds no history";

    MatchSlots gap = model->matchSlots;
    gap[3].reset();
    model->commit(gap);
    MatchTile empty(*model, 3);
    Pasteboard files;
    files.fileURLs = {picture("a.png", Qt::red), picture("b.png", Qt::blue)};
    EXPECT_EQ(empty.draggingEntered(DraggingInfo{files, nullptr, {}}), platform::ui::DragOperation::copy);
    EXPECT_TRUE(empty.performDragOperation(DraggingInfo{files, nullptr, {}}));
    // Two files were dropped and one import is expected; the red pixel below shows that it was the
    // first. Empty slots add nothing to the count.
    int imported = 0;
    for (const auto& s : model->matchSlots) imported += s && s->imported;
    EXPECT_EQ(imported, 1);
    EXPECT_EQ(model->image(3).pixelColor(0, 0), QColor(Qt::red));
    Pasteboard nothing;
    EXPECT_FALSE(empty.performDragOperation(DraggingInfo{nothing, nullptr, {}}));
}

TEST_F(ImageMatchBoardTest, AHeldDragStartsAfterAQuarterSecondAndFivePoints) {
    ImageMatchBoard& b = show();
    MatchTile* tile = b.tiles[0];
    const QPointF at = tile->convertToWindow(tile->bounds().center());
    platform::ui::testing::mouseDown(*window, at);
    platform::ui::testing::moveMouse(*window, at + QPointF(20, 0), true);
    EXPECT_FALSE(tile->dragged) << "too soon";
    system.advance(300ms);
    // The time is now met but the distance, measured from the press, is not; the earlier move of
    // 20 points does not count. Six points then pass the limit of five.
    platform::ui::testing::moveMouse(*window, at + QPointF(4, 0), true);
    EXPECT_FALSE(tile->dragged) << "4 points";
    platform::ui::testing::moveMouse(*window, at + QPointF(6, 0), true);
    EXPECT_TRUE(tile->dragged);
    EXPECT_TRUE(window->isDraggingSession());
    platform::ui::testing::mouseUp(*window, at + QPointF(6, 0));
    EXPECT_FALSE(window->isDraggingSession());

    // A quick flick to the left turns to the next page; on the last page nothing.
    platform::ui::testing::mouseDown(*window, at);
    // The clock stands still between press and release, so this is a flick and not a held drag.
    // Eight slots make two pages, so page 1 is the last and the second flick changes nothing.
    platform::ui::testing::mouseUp(*window, at - QPointF(60, 0));
    EXPECT_EQ(model->page(), 1);
    platform::ui::testing::mouseDown(*window, at);
    platform::ui::testing::mouseUp(*window, at - QPointF(60, 0));
    EXPECT_EQ(model->page(), 1);
}

TEST_F(ImageMatchBoardTest, AnEdgeDwellTurnsOncePerEntryAndAPageButtonDropCancelsIt) {
    ImageMatchBoard& b = show();
    Pasteboard slot;
    slot.strings[kImageSlotPasteboardType] = "0";
    const DraggingInfo info{slot, b.tiles[0], {}};
    b.rightEdge->draggingEntered(info);
    system.advance(500ms);
    EXPECT_EQ(model->page(), 0);
    system.advance(100ms);
    EXPECT_EQ(model->page(), 1);
    system.advance(2s);
    EXPECT_EQ(model->page(), 1) << "once per entry";
    b.leftEdge->draggingEntered(info);
    b.leftEdge->draggingExited(info);
    system.advance(1s);
    EXPECT_EQ(model->page(), 1) << "left before the dwell";
    b.previousButton->draggingEntered(info);
    // The drop is refused, yet it still ends the dwell; otherwise the page would turn back after
    // the drag is over.
    EXPECT_FALSE(b.previousButton->performDragOperation(info));
    system.advance(1s);
    EXPECT_EQ(model->page(), 1) << "the drop on the page button cancelled it";
    b.previousButton->draggingEntered(info);
    system.advance(600ms);
    EXPECT_EQ(model->page(), 0);
    EXPECT_TRUE(b.leftEdge->isHidden()) << "page 0 hides the left edge";
}

TEST_F(ImageMatchBoardTest, TheHeaderTakesTwoRowsWhenNarrowAndAnEnlargedSlotHidesThePaging) {
    ImageMatchBoard& b = show(900, 640);
    EXPECT_FALSE(b.twoRowHeader);
    EXPECT_EQ(b.imageArea.top(), 82);
    EXPECT_EQ(b.defaultsButton->frame().right(), b.undoButton->frame().left() - 12);
    EXPECT_FALSE(b.peek[0]->isHidden());
    // Page 0 shows slots 0 to 3, so the peeking tiles hold the first and third slots of the next
    // page.
    EXPECT_EQ(b.peek[0]->index, 4);
    EXPECT_EQ(b.peek[1]->index, 6);
    b.setFrame(QRectF(0, 0, 420, 640));
    EXPECT_TRUE(b.twoRowHeader);
    // The second row adds 36 points, so the pictures start at 118 instead of 82. Setting the frame
    // is enough to lay the board out again.
    EXPECT_EQ(b.imageArea.top(), 118);
    EXPECT_EQ(b.closeButton->frame().top(), 52);
    EXPECT_EQ(b.hint->frame().top(), 86);

    b.setFrame(QRectF(0, 0, 900, 640));
    b.tiles[1]->expand();
    EXPECT_EQ(model->expanded(), 1);
    for (View* v : std::initializer_list<View*>{b.nextButton, b.previousButton, b.leftEdge, b.rightEdge, b.peek[0], b.peek[1],
                                                b.tiles[1], b.tiles[2], b.tiles[3]})
        EXPECT_TRUE(v->isHidden());
    // The first tile is reused for the enlarged picture: it takes slot 1 and the whole picture
    // area, while the tile that was asked to expand is hidden. Shrinking therefore goes through
    // tile 0 further down.
    EXPECT_EQ(b.tiles[0]->index, 1);
    EXPECT_EQ(b.tiles[0]->frame(), b.imageArea);
    platform::testing::saveArtifact(window->snapshot(), "controls", "match-board-enlarged");  // draws the tiles
    EXPECT_EQ(b.tiles[0]->maximize->symbol(), "arrow.down.right.and.arrow.up.left");
    EXPECT_EQ(b.tiles[0]->maximize->accessibilityLabel, "Show four images");
    EXPECT_EQ(b.tiles[0]->accessibilityLabel, "Comparison image 2");
    b.tiles[0]->expand();
    EXPECT_FALSE(model->expanded());
}

TEST_F(ImageMatchBoardTest, RemovingCompactsSuppliedImagesAndAsksForTheUserOnes) {
    ImageMatchBoard& b = show();
    // Slots 0-7 filled, a supplied picture in 8, 9-11 empty: removing 8 on page 2 leaves two pages on page 1.
    MatchSlots list = defaultMatchSlots();
    list.push_back(MatchSlot{"portrait", false});
    list.resize(12);
    model->commit(list);
    model->setPage(2);
    // On page 2 the first tile holds slot 8. Taking its picture away leaves that page empty, so
    // the page is dropped, the list shrinks from 12 to 8 and the current page falls back from 2 to
    // 1.
    b.tiles[0]->removeImage();
    EXPECT_EQ(model->matchSlots.size(), 8u);
    EXPECT_EQ(model->page(), 1);

    // A user's picture: "Cancel" keeps it; a confirmation after the slot changed removes nothing.
    model->setPage(0);
    ASSERT_TRUE(model->importImage(picture("mine.png", Qt::green), 0).ok());
    const std::string name = model->matchSlots[0]->file;
    std::vector<std::string> asked;
    int answer = platform::ui::kAlertSecondButtonReturn;
    // The responder reads the answer through a reference, so setting it later changes the reply to
    // the next alert.
    platform::ui::Alert::setTestResponder([&](const platform::ui::Alert& alert) {
        asked.push_back(alert.messageText + " | " + alert.informativeText);
        return answer;
    });
    b.tiles[0]->removeImage();
    // The alert is answered from queued work and not inside removeImage, so the queue must run
    // before the result is checked.
    system.runUntilIdle();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0],
              "Delete user image? This cannot be restored. | This deletes the copy kept by Vistrel. Your original image file "
              "is unchanged.");
    EXPECT_EQ(model->matchSlots[0]->file, name);
    answer = platform::ui::kAlertFirstButtonReturn;
    b.tiles[0]->removeImage();
    // The swap lands between the request and the answer. A confirmed removal has to find the same
    // picture still in slot 0; without that check it would act on whatever had moved in there.
    MatchSlots moved = model->matchSlots;
    std::swap(moved[0], moved[1]);
    model->commit(moved);
    system.runUntilIdle();
    EXPECT_TRUE(platform::files::exists(folder + "/" + name)) << "the slot changed meanwhile";
    // Takes back the swap, so slot 0 holds the user's picture again and the confirmed removal goes
    // through.
    model->undo();
    b.tiles[0]->removeImage();
    system.runUntilIdle();
    EXPECT_FALSE(platform::files::exists(folder + "/" + name));
    EXPECT_FALSE(model->matchSlots[0]);
}

TEST_F(ImageMatchBoardTest, PicturesFillTheirTilesExceptTheInterfacePicture) {
    // Aspect-fill crops about the centre; aspect-fit letterboxes.
    const TilePictureGeometry fill = tilePictureGeometry(QSizeF(400, 200), QSizeF(100, 100), false);
    // Filling scales by the larger ratio, 100 / 200 = 0.5, so 200 of the 400 points of width show,
    // starting at (400 - 200) / 2 = 100.
    EXPECT_EQ(fill.source, QRectF(100, 0, 200, 200));
    EXPECT_EQ(fill.target, QRectF(0, 0, 100, 100));
    const TilePictureGeometry fit = tilePictureGeometry(QSizeF(400, 200), QSizeF(100, 100), true);
    // Fitting takes the smaller ratio, 100 / 400 = 0.25: the picture becomes 100 by 50 and sits
    // (100 - 50) / 2 = 25 from the top.
    EXPECT_EQ(fit.source, QRectF(0, 0, 400, 200));
    EXPECT_EQ(fit.target, QRectF(0, 25, 100, 50));

    for (bool dark : {false, true}) {
        motion->dark = dark;
        setTheme(ThemeChoice::quenlix, dark ? AppearanceChoice::dark : AppearanceChoice::light);
        ImageMatchBoard& b = show();
        // The first pass leaves the model on page 1, so the second has to go back.
        model->setPage(0);
        b.refresh();
        system.advance(500ms);  // past the page transition
        const QImage image = window->snapshot();
        const std::string suffix = dark ? "dark" : "light";
        platform::testing::saveArtifact(image, "controls", "match-board-page1-" + suffix);
        // The interface picture's letterbox, just inside the tile's left edge.
        const QRectF t = b.tiles[0]->frame();
        // The bar beside the picture must be wider than 6 points, so that the sample taken 3
        // points in lies clear of the picture.
        ASSERT_GT(tilePictureGeometry(model->image(0).size(), t.size(), true).target.left(), 6);
        const QColor letterbox = testing::pixel(image, QPointF(t.left() + 3, t.center().y()));
        EXPECT_TRUE(testing::near(letterbox, dark ? QColor(35, 36, 36) : QColor(Qt::white), 2))
            << suffix << " " << letterbox.name().toStdString();
        model->setPage(1);
        system.advance(300ms);
        platform::testing::saveArtifact(window->snapshot(), "controls", "match-board-page2-" + suffix);
        MatchSlots empty = model->matchSlots;
        // Slot 4 is the first tile of page 1. The undo below fills it again before another tile is
        // enlarged.
        empty[4].reset();
        model->commit(empty);
        platform::testing::saveArtifact(window->snapshot(), "controls", "match-board-empty-tile-" + suffix);
        EXPECT_TRUE(b.tiles[0]->maximize->isHidden());
        model->undo();
        b.tiles[1]->expand();
        system.advance(300ms);
        platform::testing::saveArtifact(window->snapshot(), "controls", "match-board-enlarged-" + suffix);
        // The enlarged picture sits in tile 0, so this shrinks it; otherwise the next pass would
        // begin enlarged.
        b.tiles[0]->expand();
    }
}

TEST_F(ImageMatchBoardTest, PagesPushInUnlessMotionIsReduced) {
    for (bool reduce : {false, true}) {
        motion->reduce = reduce;
        ImageMatchBoard& b = show();
        model->setPage(0);
        b.refresh();
        model->setPage(1);
        EXPECT_EQ(platform::ui::runningTransitions(b),
                  reduce ? std::vector<std::string>{} : std::vector<std::string>{kPageTransition});
        system.advance(300ms);
        EXPECT_TRUE(platform::ui::runningTransitions(b).empty());
        // A horizontal scroll of more than 45 points turns the page, at most every 0.6 s.
        platform::ui::Event scroll;
        scroll.type = platform::ui::EventType::scrollWheel;
        scroll.scrollingDelta = QPointF(30, 0);
        scroll.phase = platform::ui::ScrollPhase::began;
        scroll.timestamp = system.clock().hostReading();
        // The distance adds up over the gesture: 30 points here and 30 in the next event make 60,
        // past the limit of 45.
        b.scrollWheel(scroll);
        scroll.phase = platform::ui::ScrollPhase::changed;
        b.scrollWheel(scroll);
        EXPECT_EQ(model->page(), 0) << "60 points rightwards: the previous page";
        b.scrollWheel(scroll);
        b.scrollWheel(scroll);
        EXPECT_EQ(model->page(), 0) << "within 0.6 s";
        system.advance(300ms);
    }
}

}  // namespace
}  // namespace vistrel
