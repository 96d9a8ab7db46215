// The folder colour controller with a stand-in for the folder colour tool
// (a shell script that records its arguments and prints a reply).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "Vistrel/displays/WallpaperSelection.h"
#include "Vistrel/wallpaper/FolderTintController.h"
#include "Vistrel/wallpaper/GiantWallpaperPreparation.h"
#include "Vistrel/wallpaper/tests/WallpaperTestSupport.h"
#include "platform/core/Defaults.h"
#include "platform/core/Files.h"
#include "platform/testing/TestSystem.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

using namespace wallpaper_testing;
using WallpaperFolderColour::Palette;

// The controller asks this fixture for everything it needs: shown is the main display's crop,
// quiet says whether the wallpaper rests, and the tool is a real script. A test changes these
// members and then counts the lines the script left in the record.
class FolderTint : public ::testing::Test {
protected:
    platform::testing::TestSystem system;
    LogCapture log{system.root()};
    std::shared_ptr<platform::Defaults> defaults = system.defaults("tint-test");
    std::shared_ptr<FolderTintController> controller = FolderTintController::create(system, *defaults);
    std::string record = system.root() + "/runs.txt";
    std::optional<std::string> shown;
    bool quiet = true;
    std::string crop;

    void SetUp() override {
        crop = writePicture(bands(40, {{80, QColor(30, 30, 30)}, {20, QColor(60, 120, 200)}}), system.root() + "/display-0.jpg");
        useTool("echo '{\"accepted\": true}'");
        controller->source = [this] { return shown; };
        controller->ready = [this] { return quiet; };
        // The same id as the display "MAIN" in the stage tests, so that display's crop is the one
        // a stage takes.
        controller->mainID = [] { return 1u; };
    }
    // Writes the script again at the same path. A test can call it midway to change how the next
    // run behaves.
    void useTool(const std::string& body) {
        const std::string path = writeTool(system.root() + "/Huemont", record, body);
        controller->helperURL = [path] { return std::optional<std::string>(path); };
    }
    // One line stands for one run and holds its arguments, so the size counts the runs.
    std::vector<std::string> runs() {
        std::vector<std::string> lines;
        std::stringstream in(readText(record));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Runs the loop until no tool runs and none waits.
    void settle() {
        // The tool is a real process, so this waits in real time, up to 20 seconds, while the
        // virtual loop is drained at each check. A failed ASSERT here leaves only settle(), not
        // the test that called it.
        ASSERT_TRUE(system.loop().waitFor([&] {
            system.runUntilIdle();
            return !controller->isRunningHelper() && !controller->hasPendingRequest();
        }, 20s));
    }
};

TEST_F(FolderTint, ChoiceReadsTheStoredSettingAndItsOlderForm) {
    // The newer setting wins over the older one, as 3 with an older false stays 3. Numbers are
    // held to 0 through 5, so 9 becomes 5 and -2 becomes 0. The older form gives 0 or 1, and with
    // neither stored the choice is 1.
    struct Case {
        std::optional<platform::plist::Value> choice, legacy;
        int expected;
    } cases[] = {
        {std::nullopt, std::nullopt, 1},
        {std::nullopt, platform::plist::Value(false), 0},
        {std::nullopt, platform::plist::Value(true), 1},
        {platform::plist::Value(9), std::nullopt, 5},
        {platform::plist::Value(-2), platform::plist::Value(true), 0},
        {platform::plist::Value(3), platform::plist::Value(false), 3},
    };
    for (const Case& c : cases) {
        // Both keys go first, or a case would inherit the values of the one before.
        defaults->remove(kWallpaperFolderColourChoiceKey);
        defaults->remove(kFoldersMatchBackgroundColourKey);
        if (c.choice) defaults->set(kWallpaperFolderColourChoiceKey, *c.choice);
        if (c.legacy) defaults->set(kFoldersMatchBackgroundColourKey, *c.legacy);
        EXPECT_EQ(controller->choice(), c.expected);
    }
}

TEST_F(FolderTint, ArgumentsNameThePaletteColourOrTheRestore) {
    Palette p{{{0.1, 0.2, 0.3}, {0.4, 0.5, 0.6}, {0.5, 1.0, 0.25}, {0.7, 0.8, 0.9}, {1, 1, 1}}};
    // Choices count from 1, so 3 takes the third colour. A whole number keeps its decimal, as in
    // "1.0".
    EXPECT_EQ(folderTintArguments(3, p), (std::vector<std::string>{"--apply", "0.5", "1.0", "0.25"}));
    EXPECT_EQ(folderTintArguments(0, p), (std::vector<std::string>{"--restore"}));
    // A choice beyond the end of the palette still finds a colour: with one entry, 5 gives that
    // entry.
    EXPECT_EQ(folderTintArguments(5, Palette{{{0.1, 0.2, 0.3}}}), (std::vector<std::string>{"--apply", "0.1", "0.2", "0.3"}));
    // An empty reply, one that is not an object and one that is cut off all count as not accepted.
    // The line end that echo adds does no harm.
    EXPECT_FALSE(finishFolderTintRun(""));
    EXPECT_FALSE(finishFolderTintRun("[1, 2]"));
    EXPECT_FALSE(finishFolderTintRun("{\"accepted\": tr"));
    EXPECT_TRUE(finishFolderTintRun("{\"accepted\": true}\n"));
}

TEST_F(FolderTint, ARefreshAppliesColourOneOnceAndAgainWhenTheCropChanges) {
    shown = fileURLText(crop);
    controller->refresh();
    settle();
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(runs()[0].rfind("--apply ", 0), 0u);
    ASSERT_TRUE(controller->palette());
    controller->refresh();
    settle();
    EXPECT_EQ(runs().size(), 1u);
    // Only the file's modification time changes here, not its path or content, and that is enough
    // for the colour to be applied again.
    struct timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    ::utimensat(AT_FDCWD, crop.c_str(), times, 0);
    controller->refresh();
    settle();
    EXPECT_EQ(runs().size(), 2u);

    // No unified wallpaper: one restore, then nothing until one is shown.
    shown.reset();
    // The second call adds no run, so the total goes from 2 to 3.
    controller->refresh();
    controller->refresh();
    settle();
    ASSERT_EQ(runs().size(), 3u);
    EXPECT_EQ(runs()[2], "--restore");
    EXPECT_FALSE(controller->palette());
}

TEST_F(FolderTint, SetChoiceStoresAndIsIgnoredWhileAStageIsOpen) {
    controller->setChoice(3);
    // Both forms of the setting are written: 3 stores true in the older one, and 0 below stores
    // false.
    EXPECT_EQ(defaults->integer(kWallpaperFolderColourChoiceKey), 3);
    EXPECT_EQ(defaults->boolean(kFoldersMatchBackgroundColourKey), true);
    quiet = false;
    controller->setChoice(0);
    EXPECT_EQ(defaults->integer(kWallpaperFolderColourChoiceKey), 0);
    EXPECT_EQ(defaults->boolean(kFoldersMatchBackgroundColourKey), false);
    settle();
    // Colour 1 with nothing shown restores; off while the wallpaper is busy restores directly.
    EXPECT_EQ(runs(), (std::vector<std::string>{"--restore", "--restore"}));

    GiantWallpaperPrepared prepared;  // no crop for the main display
    std::vector<DisplayInfo> list{display(1, "MAIN", {0, 0, 100, 50})};
    const std::string stage = controller->beginStage(prepared, list);
    EXPECT_EQ(controller->stage(), stage);
    EXPECT_TRUE(controller->stageReady());  // nothing to wait for
    // With a stage open the choice is dropped and not kept for later: the stored value is still
    // the 0 from before.
    controller->setChoice(4);
    EXPECT_EQ(defaults->integer(kWallpaperFolderColourChoiceKey), 0);
    // A stage ends only by its own name, so a late call for an earlier one cannot close it.
    controller->finishStage("stale", true);
    EXPECT_EQ(controller->stage(), stage);
    controller->finishStage(stage, true);
    EXPECT_FALSE(controller->stage());
}

TEST_F(FolderTint, AStageAppliesTheNewCropsColourBeforeItIsReady) {
    GiantWallpaperPrepared prepared;
    prepared.files["MAIN"] = fileURLText(crop);
    std::vector<DisplayInfo> list{display(1, "MAIN", {0, 0, 100, 50})};
    bool released = false;
    const std::string stage = controller->beginStage(prepared, list);
    // Unlike the stage without a crop, this one has to wait for the palette and for the tool's
    // reply.
    EXPECT_FALSE(controller->stageReady());
    controller->stageWaiters.push_back([&] { released = true; });
    settle();
    EXPECT_TRUE(controller->stageReady());
    EXPECT_TRUE(released);
    EXPECT_EQ(runs().size(), 1u);
    EXPECT_TRUE(log.contains("wallpaper folder colour prepared accepted=true; reveal may proceed"));
    // The crop must count as shown now, or the refresh would find no wallpaper and restore the
    // folders.
    shown = fileURLText(crop);
    controller->finishStage(stage, true);
    controller->refresh();
    settle();
    EXPECT_EQ(runs().size(), 1u);  // the stage already set it up
}

TEST_F(FolderTint, TheNewestWaitingRequestWins) {
    // The pause keeps the first run alive while two more requests arrive. The third replaces the
    // second, so three requests make two runs.
    useTool("sleep 0.3; echo '{\"accepted\": true}'");
    controller->setChoice(0);  // runs a restore at once (not ready: nothing shown)
    quiet = false;
    controller->setChoice(0);
    controller->setChoice(0);
    settle();
    EXPECT_EQ(runs().size(), 2u);
}

TEST_F(FolderTint, AToolThatHangsIsTerminatedAndOneThatRefusesIsLogged) {
    // With exec the sleep takes the place of the shell, so ending the tool ends the sleep too and
    // leaves no child behind.
    useTool("exec sleep 60");
    controller->setChoice(0);
    quiet = false;
    ASSERT_TRUE(controller->isRunningHelper());
    // The limit runs on the virtual clock, so the test does not wait five real seconds.
    system.advance(5s);
    settle();
    EXPECT_TRUE(log.contains("Wallpaper folder colour unavailable: helper did not respond"));

    // The text under "error" goes into the log word for word.
    useTool("echo '{\"error\": \"macOS did not accept the folder colour.\"}'; exit 4");
    controller->setChoice(0);
    settle();
    EXPECT_TRUE(log.contains("Wallpaper folder colour unavailable: macOS did not accept the folder colour."));
}

TEST_F(FolderTint, ShutdownRestoresAfterTheRunningToolAndThenDoesNothing) {
    useTool("sleep 0.2; echo '{\"accepted\": true}'");
    shown = fileURLText(crop);
    controller->refresh();
    bool done = false;
    // A refresh reads the palette before it starts the tool, so the test must wait for the run.
    // Otherwise the shutdown would find nothing to wait behind.
    ASSERT_TRUE(system.loop().waitFor([&] {
        system.runUntilIdle();
        return controller->isRunningHelper();
    }));
    controller->restoreForShutdown([&] { done = true; });
    EXPECT_FALSE(done);
    settle();
    EXPECT_TRUE(done);
    ASSERT_EQ(runs().size(), 2u);
    EXPECT_EQ(runs()[1], "--restore");
    // After the shutdown neither a new choice nor a refresh may colour the folders again, so the
    // count stays at 2.
    controller->setChoice(2);
    controller->refresh();
    settle();
    EXPECT_EQ(runs().size(), 2u);
}

TEST_F(FolderTint, WithoutTheToolEveryRequestFailsAndShutdownCompletesAtOnce) {
    controller->helperURL = [] { return std::optional<std::string>{}; };
    shown = fileURLText(crop);
    controller->refresh();
    settle();
    bool done = false;
    controller->restoreForShutdown([&] { done = true; });
    // With no tool to wait for, the completion runs inside the call, before the loop turns.
    EXPECT_TRUE(done);
    EXPECT_FALSE(platform::files::exists(record));
}

}  // namespace
}  // namespace vistrel
