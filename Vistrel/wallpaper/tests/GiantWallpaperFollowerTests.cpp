// The follower on the virtual clock: its records, the follow with a faked
// cut and a fake desktop, and the Space follow.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "Vistrel/capture/CaptureGeometry.h"
#include "Vistrel/restoration/DisplayTopology.h"
#include "Vistrel/wallpaper/FolderTintController.h"
#include "Vistrel/wallpaper/GiantWallpaperFollower.h"
#include "Vistrel/wallpaper/WallpaperCancellation.h"
#include "Vistrel/wallpaper/tests/FakeDesktop.h"
#include "Vistrel/wallpaper/tests/WallpaperTestSupport.h"
#include "platform/core/Defaults.h"
#include "platform/core/Files.h"
#include "platform/spaces/SpacesServices.h"
#include "platform/testing/TestSystem.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

using namespace wallpaper_testing;
using Picture = ResolutionWallpaperKeeper::Picture;
using Selection = GiantWallpaperFollower::Selection;

// Names for the crop folders in the copies root, in the form of a UUID.
const std::string kUuid1 = "11111111-0000-4000-8000-000000000001";
const std::string kUuid2 = "22222222-0000-4000-8000-000000000002";

// Runs a follower over the fake desktop and two displays side by side. No picture is really cut:
// each request lands in cuts, and the test decides when to answer it, with what, or whether to
// answer at all. Transactions read and write the fake desktop, so a test sees at once what each
// display shows.
class Follower : public ::testing::Test {
protected:
    platform::testing::TestSystem system;
    LogCapture log{system.root()};
    std::shared_ptr<platform::Defaults> defaults = system.defaults("follower-test");
    FakeDesktop desktop;
    std::shared_ptr<GiantWallpaperFollower> follower;
    std::string root = system.root() + "/Wallpapers";
    std::vector<DisplayInfo> list{display(1, "K1", {0, 0, 100, 50}), display(2, "K2", {100, 0, 100, 50})};
    int notifications = 0;
    platform::ObserverToken observer;
    // Cuts the follower asked for, answered by the test.
    struct Cut {
        std::string source;
        std::vector<DisplayInfo> displays;
        std::shared_ptr<WallpaperCancellation> token;
        GiantWallpaperFollower::PrepareCompletion completion;
    };
    // The newest request is at the back. Earlier ones stay with their completions, so a test can
    // answer an overtaken cut late.
    std::vector<Cut> cuts;

    void SetUp() override {
        desktop.screens = {{1, "K1"}, {2, "K2"}};
        follower = make();
        observer = system.notificationCenter().addObserver(unifiedWallpaperChangedNotification,
                                                           [this](const platform::Notification&) { ++notifications; });
    }
    // Each call makes a new follower over the same defaults, which lets a test check what would be
    // read back after a restart.
    std::shared_ptr<GiantWallpaperFollower> make() {
        auto f = GiantWallpaperFollower::create(system, *defaults);
        f->copiesRoot = root;
        f->makeTransaction = [this] { return desktop.transaction(); };
        f->mainDisplayID = [] { return 1u; };
        f->sideEffects = true;
        f->prepareForTest = [this](const std::string& source, const std::vector<DisplayInfo>& d,
                                   const std::shared_ptr<WallpaperCancellation>& token,
                                   GiantWallpaperFollower::PrepareCompletion completion) {
            cuts.push_back({source, d, token, std::move(completion)});
        };
        return f;
    }
    // A crop folder in the copies root with the given crops (and optionally the retained source).
    std::string copyFolder(const std::string& uuid, int crops, const std::string& original = "", QColor colour = Qt::red) {
        // The colour decides which pictures count as the same. Two folders with the default red
        // hold identical originals, while a blue one holds another photograph.
        const std::string f = root + "/" + uuid;
        EXPECT_TRUE(platform::files::createFolders(f));
        for (int i = 0; i < crops; ++i) writePicture(filled(20, 10, colour), f + "/display-" + std::to_string(i) + ".jpg");
        if (!original.empty()) writePicture(filled(40, 10, colour), f + "/" + original);
        return f;
    }
    // Crops belong to displays by position: the display at index 1 gets display-1.jpg, filed under
    // its key. The files must come from copyFolder() with at least as many crops.
    GiantWallpaperPrepared prepared(const std::string& folder, const std::vector<DisplayInfo>& d) {
        GiantWallpaperPrepared p;
        p.signature = displayTopologySignature(d);
        p.source = fileURLText(folder + "/original.jpg");
        for (std::size_t i = 0; i < d.size(); ++i) p.files[d[i].key] = fileURLText(folder + "/display-" + std::to_string(i) + ".jpg");
        return p;
    }
    void show(const Selection& s) {
        // Every screen needs a crop in the selection, because at() throws for a missing key.
        for (const auto& screen : desktop.screens) desktop.pictures[screen.id] = Picture{s.files.at(screen.key), {}};
    }
};

TEST_F(Follower, SavingKeepsTheSelectionAndMapsEveryCropToItsSource) {
    Selection s{"file:///pictures/a.jpg", "sig", {{"K1", "file:///c/1.jpg"}, {"K2", "file:///c/2.jpg"}}, "a.jpg", std::nullopt};
    follower->save(s);
    EXPECT_EQ(notifications, 1);
    Selection t{"file:///pictures/b.jpg", "sig", {{"K1", "file:///d/1.jpg"}}, std::nullopt, std::nullopt};
    follower->save(t);
    // The records hold plain paths, although the selection holds file addresses.
    auto map = defaults->dictionary(kGiantWallpaperCropSourcesDefaultsKey);
    ASSERT_TRUE(map);
    // Two crops of the first picture and one of the second. Saving adds to the map and does not
    // replace it, so crops of an earlier selection can still be traced to their picture.
    EXPECT_EQ(map->size(), 3u);
    EXPECT_EQ(*map->at("/c/2.jpg").asString(), "/pictures/a.jpg");
    EXPECT_EQ(*map->at("/d/1.jpg").asString(), "/pictures/b.jpg");
    // A fresh follower finds the last saved selection, so it was stored and not just kept in
    // memory.
    EXPECT_EQ(make()->selection, t);
    follower->clearSelection();
    EXPECT_FALSE(make()->selection);
    // Two saves and one clear. Making the other followers posted nothing.
    EXPECT_EQ(notifications, 3);
}

TEST_F(Follower, SetDisplaysPostsWhenTheMainDisplayChanges) {
    follower->setDisplays(list);
    EXPECT_EQ(follower->observedMainKey, "K1");
    EXPECT_EQ(notifications, 1);
    // The same list a second time must change neither the count nor the generation.
    const int generation = follower->generation;
    follower->setDisplays(list);
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(follower->generation, generation);
    auto other = list;
    // The main id is 1. The first display gives it up for 5 and the second one carries it as its
    // capture id, so the main key moves from K1 to K2.
    other[0].id = 5;
    other[1].captureID = 1;
    follower->setDisplays(other);
    EXPECT_EQ(follower->observedMainKey, "K2");
    EXPECT_EQ(notifications, 2);
    EXPECT_GT(follower->generation, generation);
}

TEST_F(Follower, CropSourcesComeFromTheSelectionTheRecordsOrTheFolder) {
    const std::string f = copyFolder(kUuid1, 4, "original.jpeg");
    // Nothing is selected or recorded yet, so only the folder can answer: it lies in the copies
    // root and holds an original. The ending need not be jpg.
    EXPECT_EQ(follower->wallpaperCropSource(fileURLText(f + "/display-3.jpg"), "K1"), fileURLText(f + "/original.jpeg"));
    const std::string outside = system.root() + "/elsewhere/" + kUuid1;
    ASSERT_TRUE(platform::files::createFolders(outside));
    writePicture(filled(4, 4, Qt::red), outside + "/original.jpg");
    // The same layout outside the copies root proves nothing, so a folder of the user's that
    // merely looks alike is not taken for ours.
    EXPECT_FALSE(follower->wallpaperCropSource(fileURLText(outside + "/display-3.jpg"), "K1"));
    defaults->set(kGiantWallpaperCropSourcesDefaultsKey,
                  platform::plist::Value(platform::plist::Dictionary{{outside + "/display-3.jpg", platform::plist::Value(outside + "/original.jpg")}}));
    // A record is enough by itself, even for a crop outside the root.
    EXPECT_EQ(follower->wallpaperCropSource(fileURLText(outside + "/display-3.jpg"), "K1"), fileURLText(outside + "/original.jpg"));
}

TEST_F(Follower, CurrentSelectionIsRebuiltFromWhatTheDisplaysShow) {
    follower->setDisplays(list);
    const std::string a = copyFolder(kUuid1, 2, "original.jpg");
    const std::string b = copyFolder(kUuid2, 2, "original.jpg", Qt::blue);
    Selection s{fileURLText(a + "/original.jpg"), "", {{"K1", fileURLText(a + "/display-0.jpg")}, {"K2", fileURLText(a + "/display-1.jpg")}},
                "Dunes.jpg", fileURLText("/bundle/Dunes.jpg")};
    show(s);
    // No selection is stored here. Both displays show crops from one folder, and that folder's
    // original becomes the source.
    auto current = follower->currentSelection();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->source, s.source);
    follower->selection = s;
    // When the stored selection fits what is shown, it comes back whole, with the asset name and
    // asset source included.
    EXPECT_EQ(follower->currentSelection(), s);
    // Two displays showing crops of different pictures, or a picture the program did not cut.
    desktop.pictures[2].url = fileURLText(b + "/display-1.jpg");
    // The stored selection goes, so the answer can come only from what the displays show.
    follower->selection.reset();
    EXPECT_FALSE(follower->currentSelection());
    desktop.pictures[2].url = fileURLText(system.root() + "/mine.jpg");
    EXPECT_FALSE(follower->currentSelection());
    show(s);
    // The displays fit again, so it is the cancellation token alone, the sign of a cut under way,
    // that makes the answer empty.
    follower->cancellation = std::make_shared<WallpaperCancellation>();
    EXPECT_FALSE(follower->currentSelection());
}

TEST_F(Follower, SamePhotographComparesSizesThenBytesAndRemembers) {
    const std::string a = system.root() + "/a.bin", b = system.root() + "/b.bin";
    std::ofstream(a) << "abcd";
    // The same four bytes in length and different only in the last, so the sizes cannot settle it
    // and the contents must be read. Each temporary stream closes at the end of its statement, so
    // the bytes are on disk before the comparison.
    std::ofstream(b) << "abce";
    // Two spellings of one path are one file.
    EXPECT_TRUE(follower->isSamePhotograph(fileURLText(a), fileURLText(system.root() + "/./a.bin")));
    EXPECT_FALSE(follower->isSamePhotograph(a, b));
    std::ofstream(b, std::ios::trunc) << "abcd";
    // The files are equal now, but the answer for this pair in this order was kept.
    EXPECT_FALSE(follower->isSamePhotograph(a, b));  // remembered
    // The swapped order has no kept answer, so the files are compared afresh.
    EXPECT_TRUE(follower->isSamePhotograph(b, a));
}

TEST_F(Follower, RetainingASourceCopiesItBesideTheCropsAndKeepsTheChoice) {
    const std::string f = copyFolder(kUuid1, 2);
    const std::string picture = writePicture(filled(40, 10, Qt::green), system.root() + "/Dunes.png");
    GiantWallpaperPrepared p = prepared(f, list);
    // The source starts outside the crop folder, where the user could move or delete it.
    p.source = fileURLText(picture);
    std::optional<std::string> recorded;
    follower->recordWallpaper = [&](const std::optional<std::string>& url) { recorded = url; };
    follower->retainSource(p);
    ASSERT_TRUE(follower->selection);
    // The selection points at the copy, which is named original and keeps the picture's own
    // ending. The name and address the user chose live on in assetName and assetSource.
    EXPECT_EQ(follower->selection->source, fileURLText(f + "/original.png"));
    EXPECT_TRUE(platform::files::exists(f + "/original.png"));
    EXPECT_EQ(follower->selection->assetName, "Dunes.png");
    EXPECT_EQ(follower->selection->assetSource, p.source);
    EXPECT_EQ(recorded, follower->selection->source);
    // A recut whose source is the retained copy carries the user's choice along.
    const std::string g = copyFolder(kUuid2, 2);
    GiantWallpaperPrepared again = prepared(g, list);
    // Taken from this path, the name would be original.png. The follower has to see that the
    // source is its own copy and carry the earlier choice over.
    again.source = follower->selection->source;
    follower->retainSource(again);
    EXPECT_EQ(follower->selection->source, fileURLText(g + "/original.png"));
    EXPECT_EQ(follower->selection->assetName, "Dunes.png");
    EXPECT_EQ(follower->selection->assetSource, p.source);
}

// Starts each test from a finished wallpaper: the selection is saved, its crops are on both
// displays, and the follower knows the arrangement. The list in moved then differs from it only in
// the position of K2.
class Follow : public Follower {
protected:
    std::string a;
    Selection applied;
    std::vector<DisplayInfo> moved;
    void SetUp() override {
        // The base makes the desktop and the follower that the lines below fill.
        Follower::SetUp();
        a = copyFolder(kUuid1, 2, "original.jpg");
        applied = Selection{fileURLText(a + "/original.jpg"), displayTopologySignature(list),
                            {{"K1", fileURLText(a + "/display-0.jpg")}, {"K2", fileURLText(a + "/display-1.jpg")}},
                            "Dunes.jpg", std::nullopt};
        follower->save(applied);
        show(applied);
        follower->setDisplays(list);
        moved = list;
        // K2 goes from (100, 0) to (100, 50). The keys and sizes stay, but the old crops no longer
        // fit the arrangement.
        moved[1].frame.origin.y = 50;
    }
    // Answers the newest cut with crops in a new folder.
    GiantWallpaperPrepared answer(const std::string& uuid) {
        const std::string f = copyFolder(uuid, 2);
        // The crops follow the displays the cut was asked for, not the fixture's list, so the
        // signature matches the request.
        GiantWallpaperPrepared p = prepared(f, cuts.back().displays);
        p.source = cuts.back().source;
        // The completion runs right here, so a test can check the desktop as soon as answer()
        // returns.
        cuts.back().completion(p);
        return p;
    }
};

TEST_F(Follow, AMoveRecutsQuietlyAndSavesTheNewCrops) {
    std::vector<bool> outcomes;
    follower->follow(list, std::nullopt, [&](bool ok) { outcomes.push_back(ok); });
    EXPECT_EQ(outcomes, std::vector<bool>{false});  // cut for exactly these displays
    follower->follow(moved, std::nullopt, [&](bool ok) { outcomes.push_back(ok); });
    // The cut is only asked for at this point. The follower stays busy until the test answers.
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_TRUE(follower->busy());
    auto p = answer(kUuid2);
    EXPECT_EQ(outcomes, (std::vector<bool>{false, true}));
    EXPECT_EQ(desktop.url(1), p.files["K1"]);
    EXPECT_EQ(follower->selection->files, p.files);
    // The source is still the original in the first folder. A follow does not copy it beside the
    // new crops, as retainSource() does.
    EXPECT_EQ(follower->selection->source, applied.source);
    EXPECT_EQ(follower->selection->assetName, "Dunes.jpg");
    EXPECT_FALSE(follower->busy());
}

TEST_F(Follow, ADisplayShowingSomethingElseIsNotOverwritten) {
    // Only display 2 changes, and that is enough to refuse the whole follow before any cut is
    // asked for.
    desktop.pictures[2].url = fileURLText(system.root() + "/mine.jpg");
    bool outcome = true;
    follower->follow(moved, std::nullopt, [&](bool ok) { outcome = ok; });
    EXPECT_FALSE(outcome);
    EXPECT_TRUE(cuts.empty());
}

TEST_F(Follow, AnOlderCutArrivingLateChangesNothing) {
    std::vector<bool> outcomes;
    follower->follow(moved, std::nullopt, [&](bool ok) { outcomes.push_back(ok); });
    auto older = cuts.back();
    // The second follow names its source and takes over, which stops the token of the first cut.
    follower->follow(moved, fileURLText(a + "/original.jpg"), [&](bool ok) { outcomes.push_back(ok); });
    EXPECT_TRUE(older.token->stopped());
    const std::string f = copyFolder(kUuid2, 2);
    older.completion(prepared(f, moved));
    // Only the first follow has answered. The second still waits for its cut, which this test
    // never answers.
    EXPECT_EQ(outcomes, std::vector<bool>{false});
    EXPECT_EQ(desktop.url(1), applied.files["K1"]);
}

TEST_F(Follow, CropsNotShownWithinFourSecondsArePutBack) {
    // The write to display 2 reports success, but the desktop goes on showing the old crop, so
    // success alone must not end the follow.
    desktop.unsettled = {2};
    std::vector<bool> outcomes;
    follower->follow(moved, std::nullopt, [&](bool ok) { outcomes.push_back(ok); });
    auto p = answer(kUuid2);
    // Display 1 already has its new crop while the follow still waits for display 2.
    EXPECT_EQ(desktop.url(1), p.files["K1"]);
    EXPECT_TRUE(outcomes.empty());
    system.advance(3900ms);
    EXPECT_TRUE(outcomes.empty());
    // This makes 4.2 seconds in all, past the limit, while 3.9 was still inside it.
    system.advance(300ms);
    EXPECT_EQ(outcomes, std::vector<bool>{false});
    // Display 1 took its crop without trouble and is put back all the same, so the displays never
    // stay split between two cuts.
    EXPECT_EQ(desktop.url(1), applied.files["K1"]);
    EXPECT_EQ(desktop.url(2), applied.files["K2"]);
    EXPECT_TRUE(log.contains("Giant wallpaper quiet update timed out"));
    // The selection is saved only after success, so it still describes the old crops that are
    // shown again.
    EXPECT_EQ(follower->selection, applied);
}

TEST_F(Follow, ACancelWhileWaitingForTheCropsAnswersFalseOnce) {
    desktop.unsettled = {2};
    std::vector<bool> outcomes;
    follower->follow(moved, std::nullopt, [&](bool ok) { outcomes.push_back(ok); });
    answer(kUuid2);
    follower->cancel();
    EXPECT_EQ(outcomes, std::vector<bool>{false});
    // This goes past the four second limit, to show that the timeout does not answer a second time
    // after the cancel.
    system.advance(5s);
    EXPECT_EQ(outcomes, std::vector<bool>{false});
    EXPECT_EQ(desktop.url(1), applied.files["K1"]);
}

TEST_F(Follow, AFailedWriteEndsTheFollow) {
    // Unlike an unsettled display, this one refuses the write at once, so the follow ends without
    // the clock moving.
    desktop.failing = {2};
    std::vector<bool> outcomes;
    follower->follow(moved, std::nullopt, [&](bool ok) { outcomes.push_back(ok); });
    answer(kUuid2);
    EXPECT_EQ(outcomes, std::vector<bool>{false});
    // The log names the domain and code of the error that the fake desktop returned.
    EXPECT_TRUE(log.contains("Giant wallpaper quiet update failed: NSCocoaErrorDomain 7"));
    EXPECT_EQ(desktop.url(1), applied.files["K1"]);
}

TEST_F(Follow, ARecalledSetupWithTheSameGeometryReusesVerifiedCrops) {
    // Only the ids change. Keys and frames stay, so the crops still fit although the arrangement
    // has a new signature.
    auto renumbered = list;
    renumbered[0].id = 7;
    renumbered[1].id = 8;
    desktop.screens = {{7, "K1"}, {8, "K2"}};
    desktop.pictures = {{7, Picture{applied.files["K1"], {}}}, {8, Picture{applied.files["K2"], {}}}};
    // Dates the picture far before the crops, which were written a moment ago. Crops are reused
    // only when they are newer than their picture.
    const timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    ::utimensat(AT_FDCWD, (a + "/original.jpg").c_str(), old, 0);
    std::vector<bool> outcomes;
    follower->follow(renumbered, applied.source, [&](bool ok) { outcomes.push_back(ok); });
    EXPECT_TRUE(cuts.empty());
    EXPECT_EQ(outcomes, std::vector<bool>{true});
    EXPECT_TRUE(log.contains("startup wallpaper reusing verified crops for unchanged display geometry"));
    // The selection takes the new signature, so the next follow with these displays finds itself
    // up to date. The files stay the same.
    EXPECT_EQ(follower->selection->signature, displayTopologySignature(renumbered));
    EXPECT_EQ(follower->selection->files, applied.files);

    // A crop newer source (the crop is older than the picture) is cut again.
    ::utimensat(AT_FDCWD, (a + "/original.jpg").c_str(), nullptr, 0);
    const timespec older[2] = {{1'500'000'000, 0}, {1'500'000'000, 0}};
    ::utimensat(AT_FDCWD, (a + "/display-0.jpg").c_str(), older, 0);
    // Another new id is needed, or the follow would stop early because the crops already belong to
    // exactly these displays.
    auto again = renumbered;
    again[0].id = 9;
    desktop.screens[0].id = 9;
    // The renumbered display must show the crop of K1, or the follow would refuse it as showing
    // something else.
    desktop.pictures[9] = desktop.pictures[7];
    follower->follow(again, applied.source, [&](bool ok) { outcomes.push_back(ok); });
    EXPECT_EQ(cuts.size(), 1u);
}

TEST_F(Follow, AFolderStageHoldsTheCompletionUntilItsColourIsReady) {
    auto tint = FolderTintController::create(system, *defaults);
    // Without the tool the colour cannot be applied. The stage must become ready anyway, so that a
    // missing tool never blocks the wallpaper.
    tint->helperURL = [] { return std::optional<std::string>{}; };
    tint->mainID = [] { return 1u; };
    follower->folderTint = tint;
    std::vector<bool> outcomes;
    follower->follow(moved, std::nullopt, [&](bool ok) { outcomes.push_back(ok); });
    answer(kUuid2);
    // The palette is extracted on the controller's queue; until then the follow waits.
    EXPECT_TRUE(outcomes.empty());
    EXPECT_TRUE(follower->folderStage);
    system.runUntilIdle();
    EXPECT_EQ(outcomes, std::vector<bool>{true});
    // Both sides have let go of the stage, so the controller can take new choices again.
    EXPECT_FALSE(follower->folderStage);
    EXPECT_FALSE(tint->stage());
}

TEST_F(Follow, ASpaceSwitchMovesOlderCropsOfTheSamePictureOnly) {
    // Display 1's Space shows an older cut of the same picture, display 2's one of another picture.
    const std::string older = copyFolder(kUuid2, 2, "original.jpg");
    const std::string other = copyFolder("33333333-0000-4000-8000-000000000003", 2, "original.jpg", Qt::blue);
    desktop.pictures[1].url = fileURLText(older + "/display-0.jpg");
    desktop.pictures[2].url = fileURLText(other + "/display-1.jpg");
    follower->installSpaceObserver();
    system.notificationCenter().post(platform::kActiveSpaceDidChangeNotification);
    // The follow comes with a delay after the switch: nothing has moved at 400 ms, and the crop is
    // in place by 600 ms.
    system.advance(400ms);
    EXPECT_EQ(desktop.url(1), fileURLText(older + "/display-0.jpg"));
    system.advance(200ms);
    EXPECT_EQ(desktop.url(1), applied.files["K1"]);
    // This is also a crop of ours, but of another picture, so that Space keeps it.
    EXPECT_EQ(desktop.url(2), fileURLText(other + "/display-1.jpg"));
    EXPECT_TRUE(log.contains("wallpaper Space moved onto current copies displays=1"));
    // A picture outside the copies root is left alone, a deleted older crop is replaced.
    desktop.pictures[1].url = fileURLText(system.root() + "/display-0.jpg");
    // No display-7.jpg exists in that folder, but the original beside it does, and it still tells
    // which picture the crop came from.
    desktop.pictures[2].url = fileURLText(root + "/" + kUuid2 + "/display-7.jpg");
    // Called directly, the follow happens at once and needs no clock.
    follower->followSpaceChange();
    EXPECT_EQ(desktop.url(1), fileURLText(system.root() + "/display-0.jpg"));
    EXPECT_EQ(desktop.url(2), applied.files["K2"]);
}

}  // namespace
}  // namespace vistrel
