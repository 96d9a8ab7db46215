// The side-by-side match model in a temporary folder, with pictures made here.
#include <gtest/gtest.h>

#include <QImage>

#include "Vistrel/controls/ImageMatchModel.h"
#include "Vistrel/ui/tests/KitFixture.h"
#include "ControlsFixture.h"
#include "platform/core/Files.h"
#include "platform/core/Json.h"

namespace vistrel {
namespace {

using platform::json::Json;

// Checks the match model on its own, with no window. The tests use two folders under the test
// system's root: one for the supplied pictures, filled up front, and one for the stored list and
// the imported copies. A test that needs a stored list writes it before making the model, which
// reads it when it is made. Changes then go through commits, undo, redo, imports and deletion, and
// are read back from the slots, the history stacks and the files on disk.
class ImageMatchModelTest : public testing::KitTest {
protected:
    ImageMatchModelTest() {
        system.provide<platform::SystemAppearance>(appearance);
        folder = system.root() + "/ImageMatch";
        resources = system.root() + "/Resources";
        (void)platform::files::createFolders(resources + "/ImageMatch");
        for (const std::string& name : defaultMatchImages()) picture(resources + "/ImageMatch/" + name + ".png", Qt::gray);
        // This has to come after the loop, because light-ui is one of the default names and gets a
        // grey picture there first. White and black let one pixel tell the twins apart.
        picture(resources + "/ImageMatch/light-ui.png", Qt::white);
        picture(resources + "/ImageMatch/dark-ui.png", Qt::black);
    }

    static std::string picture(const std::string& path, QColor colour, QSize size = {40, 30}) {
        QImage image(size, QImage::Format_RGB32);
        image.fill(colour);
        image.save(QString::fromStdString(path), "PNG");
        return path;
    }

    void store(const Json& list) {
        (void)platform::files::createFolders(folder);
        (void)platform::files::atomicWrite(folder + "/images.json", list.dump());
    }

    // A model made after a call to store loads the new list, while one made earlier keeps its own.
    std::unique_ptr<ImageMatchModel> make() { return std::make_unique<ImageMatchModel>(system, folder, resources); }

    static Json supplied(const std::string& name) { return Json{{"file", name}, {"imported", false}}; }

    std::shared_ptr<testing::MotionSetting> appearance = std::make_shared<testing::MotionSetting>();
    std::string folder, resources;
};

TEST_F(ImageMatchModelTest, TheStoredListLoadsOnlyInWholePagesOfAtLeastTwo) {
    Json twelve = Json::array();
    // A null entry stands for an empty slot, here slot 2; the eight supplied names start again at
    // slot 8.
    for (int i = 0; i < 12; ++i) twelve.push_back(i == 2 ? Json() : supplied(defaultMatchImages()[i % 8]));
    store(twelve);
    auto model = make();
    EXPECT_EQ(model->matchSlots.size(), 12u);
    EXPECT_EQ(model->lastPage(), 2);
    EXPECT_FALSE(model->matchSlots[2]);
    // Nine slots are not a whole number of pages of four, and seven are also fewer than two pages;
    // either way the default list is used.
    for (int count : {9, 7}) {
        Json list = Json::array();
        for (int i = 0; i < count; ++i) list.push_back(supplied("portrait"));
        store(list);
        EXPECT_EQ(make()->matchSlots, defaultMatchSlots()) << count;
    }
    // This model still holds its twelve slots, so both numbers are brought into the range 0 to 2.
    model->setPage(7);
    EXPECT_EQ(model->page(), 2);
    model->setPage(-3);
    EXPECT_EQ(model->page(), 0);
}

TEST_F(ImageMatchModelTest, CommitsKeepAHundredUndosAndAnEqualCommitDoesNothing) {
    auto model = make();
    int* posts = count(kImageMatchChangedNotification);
    model->commit(model->matchSlots);
    EXPECT_EQ(*posts, 0);
    EXPECT_TRUE(model->undoStack.empty());
    EXPECT_FALSE(platform::files::exists(folder + "/images.json")) << "nothing saved";
    // A commit stores the list as it was before. Commit 0 stores the defaults and commit 100
    // stores v99, which makes 101 entries, so the oldest is dropped. A hundred undos therefore end
    // at v0 and not at the defaults.
    for (int i = 0; i < 101; ++i) {
        MatchSlots next = model->matchSlots;
        next[0] = MatchSlot{"v" + std::to_string(i), false};
        model->commit(next);
    }
    EXPECT_EQ(model->undoStack.size(), 100u);
    int undone = 0;
    while (!model->undoStack.empty()) model->undo(), ++undone;
    EXPECT_EQ(undone, 100);
    EXPECT_EQ(model->matchSlots[0]->file, "v0");
    EXPECT_EQ(model->redoStack.size(), 100u);
    // One redo leaves 99 entries, so the commit that follows has something to clear.
    model->redo();
    MatchSlots other = model->matchSlots;
    other[1].reset();
    model->commit(other);
    EXPECT_TRUE(model->redoStack.empty()) << "a commit after an undo empties redo";
}

TEST_F(ImageMatchModelTest, ImportsFillTheFirstGapAfterThemOrGrowByAPage) {
    const std::string file = picture(system.root() + "/mine.png", Qt::red, {5000, 100});
    auto model = make();
    ASSERT_TRUE(model->importImage(file, 0).ok());
    // The import takes slot 0 and the eight pictures move up to slots 1 to 8. Slots are added by
    // whole pages, so 8 grows to 12 and slots 9 to 11 are empty.
    EXPECT_EQ(model->matchSlots.size(), 12u) << "no gap: one new page";
    EXPECT_TRUE(model->matchSlots[0]->imported);
    EXPECT_TRUE(isImportedPictureName(model->matchSlots[0]->file));
    EXPECT_EQ(model->matchSlots[1]->file, "light-ui");
    EXPECT_FALSE(model->matchSlots[9]);
    EXPECT_EQ(model->image(0).width(), 4096) << "kept at the 4096-pixel cap";

    MatchSlots gap = defaultMatchSlots();
    gap[5].reset();
    model->commit(gap);
    // The pictures in slots 2, 3 and 4 move up by one and the last of them fills the gap at 5.
    // Slot 6 does not move, and no page is added.
    ASSERT_TRUE(model->importImage(file, 2).ok());
    EXPECT_EQ(model->matchSlots.size(), 8u);
    EXPECT_TRUE(model->matchSlots[2]->imported);
    EXPECT_EQ(model->matchSlots[3]->file, "whites");
    EXPECT_EQ(model->matchSlots[5]->file, "foliage");
    EXPECT_EQ(model->matchSlots[6]->file, "neutral");

    const auto unreadable = model->importImage(system.root() + "/missing.png", 0);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().message, "Choose a readable image file.");
}

TEST_F(ImageMatchModelTest, RestoringKeepsTheUserImagesAndDeletingScrubsTheHistory) {
    const std::string file = picture(system.root() + "/mine.png", Qt::red);
    auto model = make();
    ASSERT_TRUE(model->importImage(file, 0).ok());
    ASSERT_TRUE(model->importImage(file, 1).ok());
    model->setPage(2);
    model->restoreDefaults();
    ASSERT_EQ(model->matchSlots.size(), 12u);
    EXPECT_EQ(model->page(), 0);
    EXPECT_EQ(model->matchSlots[7]->file, "fruit");
    EXPECT_TRUE(model->matchSlots[8]->imported && model->matchSlots[9]->imported);
    EXPECT_FALSE(model->matchSlots[10] || model->matchSlots[11]);

    const std::string name = model->matchSlots[8]->file;
    model->undo();  // back before the restore: the picture is in the history too
    model->redo();
    ASSERT_TRUE(model->deleteImportedImage(8).ok());
    EXPECT_FALSE(platform::files::exists(folder + "/" + name));
    EXPECT_FALSE(model->matchSlots[8]);
    // A snapshot that still named the deleted picture would let undo bring back a slot whose file
    // is gone.
    for (const MatchSlots& snapshot : model->undoStack)
        for (const auto& slot : snapshot) EXPECT_FALSE(slot && slot->file == name);
}

TEST_F(ImageMatchModelTest, OnlyNamesTheModelGivesAreOpened) {
    const std::string outside = picture(system.root() + "/x.png", Qt::red);
    auto model = make();
    MatchSlots list = model->matchSlots;
    // Both this path and the absolute one below lead to a real picture, so an empty image means
    // the name was refused and not that the file was missing.
    list[0] = MatchSlot{"../x.png", true};
    list[1] = MatchSlot{outside, true};
    list[2] = MatchSlot{"../../Resources/ImageMatch/portrait", false};
    model->commit(list);
    EXPECT_TRUE(model->image(0).isNull());
    EXPECT_TRUE(model->image(1).isNull());
    EXPECT_TRUE(model->image(2).isNull());
    EXPECT_EQ(model->matchSlots[1]->file, outside) << "the stored list is left as it is";
    EXPECT_FALSE(model->deleteImportedImage(0).ok());
    EXPECT_TRUE(platform::files::exists(outside));

    // The light interface picture has a dark twin.
    model->restoreDefaults();
    ASSERT_EQ(model->matchSlots[0]->file, "light-ui");
    EXPECT_EQ(model->image(0).pixelColor(0, 0), QColor(Qt::white));
    // The model is the same and no notification is posted, yet the slot now gives the dark twin,
    // so a picture loaded for one appearance is not reused for the other.
    appearance->dark = true;
    EXPECT_EQ(model->image(0).pixelColor(0, 0), QColor(Qt::black));
}

}  // namespace
}  // namespace vistrel
