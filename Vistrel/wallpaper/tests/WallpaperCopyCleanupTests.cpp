// Which copy folders the clean-up removes, the system files it reads, and a pass.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Vistrel/displays/WallpaperSelection.h"
#include "Vistrel/wallpaper/WallpaperCopyCleanup.h"
#include "Vistrel/wallpaper/tests/WallpaperTestSupport.h"
#include "platform/core/Defaults.h"
#include "platform/core/Files.h"
#include "platform/testing/Gate.h"
#include "platform/testing/TestSystem.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

using namespace wallpaper_testing;
using platform::plist::Array;
using platform::plist::Dictionary;
using platform::plist::Value;
using WallpaperCopies::Reference;

// Folder ages are measured back from this fixed moment, and the selection is handed the same
// moment as its present, so a folder of age kHour is an hour old whenever the tests run.
constexpr double kNow = 1'800'000'000.0;
constexpr platform::WallTime kNowWall{platform::Seconds(kNow)};
constexpr double kHour = 3600, kDay = 86400;

class CopyFolders : public ::testing::Test {
protected:
    // Declared before root, because members are initialised in order and root is built from
    // system.root().
    platform::testing::TestSystem system;
    std::string root = system.root() + "/Wallpapers";

    // A copy folder whose files and itself were last changed `age` seconds before kNow.
    std::string folder(const std::string& uuid, double age, const std::vector<std::string>& files = {"display-0.jpg"}) {
        const std::string f = root + "/" + uuid;
        EXPECT_TRUE(platform::files::createFolders(f));
        const timespec when{time_t(kNow - age), 0};
        const timespec times[2] = {when, when};
        // The files are written and dated before the folder is, since creating an entry in a
        // folder updates the folder's own modification time. Dating the folder first would leave
        // it looking freshly changed.
        for (const std::string& name : files) {
            // The stream is a temporary that closes at the end of this statement, so the data is
            // on file before the date is set. A later flush would move the date again.
            std::ofstream(f + "/" + name) << "12345";
            ::utimensat(AT_FDCWD, (f + "/" + name).c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
        ::utimensat(AT_FDCWD, f.c_str(), times, 0);
        return f;
    }
    // Runs the selection alone, so nothing is deleted. The full paths it chooses are cut down to
    // folder names, which lets a test compare them with A to D directly.
    std::vector<std::string> removed(const std::set<std::string>& protectedFiles, const std::vector<Reference>& refs,
                                     const std::set<std::string>& connected = {},
                                     const std::map<std::string, std::string>& sources = {}) {
        auto decision = selectUnreferencedCopyFolders(root, protectedFiles, refs, connected, sources, kNowWall);
        std::vector<std::string> names;
        for (const std::string& f : decision.folders) names.push_back(platform::files::lastComponent(f));
        return names;
    }
};

// These have the shape of a UUID, which the clean-up needs to see before it considers a folder;
// "Not a UUID" further down is the counterexample.
const std::string A = "AAAAAAAA-0000-4000-8000-000000000001";
const std::string B = "BBBBBBBB-0000-4000-8000-000000000002";
const std::string C = "CCCCCCCC-0000-4000-8000-000000000003";
const std::string D = "DDDDDDDD-0000-4000-8000-000000000004";

// Each case sets up one folder and asks whether it would go. The cases pair up around the limits:
// an unreferenced folder stays at 300 seconds and goes at an hour, and one used by a live Space of
// a disconnected display stays at 10 days and goes at 31. A connected display or a current desktop
// picture keeps it even at 400 days.
TEST_F(CopyFolders, DecisionsKeepWhatAnythingCanStillShow) {
    struct Case {
        const char* name;
        double age;
        // A function rather than a list, because the path of the file depends on the fixture's
        // root and is not known when the table is built.
        std::function<std::vector<Reference>(const std::string& file)> refs;
        std::set<std::string> connected;
        bool protectedByApp;
        bool removed;
    } cases[] = {
        {"unreferenced and old", kHour, [](const std::string&) { return std::vector<Reference>{}; }, {}, false, true},
        {"a current desktop picture", 400 * kDay, [](const std::string&) { return std::vector<Reference>{}; }, {}, true, false},
        {"only a dead Space refers to it", kHour,
         [](const std::string& f) { return std::vector<Reference>{{f, std::nullopt, false}}; }, {}, false, true},
        {"a live Space of a disconnected display, young", 10 * kDay,
         [](const std::string& f) { return std::vector<Reference>{{f, "DISPLAY-9", true}}; }, {"DISPLAY-1"}, false, false},
        {"a live Space of a disconnected display, 30 days", 31 * kDay,
         [](const std::string& f) { return std::vector<Reference>{{f, "DISPLAY-9", true}}; }, {"DISPLAY-1"}, false, true},
        {"a live Space of a connected display, any age", 400 * kDay,
         [](const std::string& f) { return std::vector<Reference>{{f, "DISPLAY-1", true}}; }, {"DISPLAY-1"}, false, false},
        {"written less than ten minutes ago", 300, [](const std::string&) { return std::vector<Reference>{}; }, {}, false, false},
        {"a file in a sub-folder does not count", kHour,
         [](const std::string& f) { return std::vector<Reference>{{platform::files::parent(f) + "/deeper/display-0.jpg", "DISPLAY-1", true}}; },
         {"DISPLAY-1"}, false, true},
    };
    // The cases share one root and reuse the name A, so the root is emptied first and no case sees
    // files left by the one before.
    for (const Case& c : cases) {
        (void)platform::files::removeAll(root);
        const std::string f = folder(A, c.age);
        const std::string file = f + "/display-0.jpg";
        std::set<std::string> protectedFiles;
        if (c.protectedByApp) protectedFiles.insert(file);
        auto names = removed(protectedFiles, c.refs(file), c.connected);
        // The left side is true only when the result is exactly A, so a removal case also fails if
        // the selection returns nothing or something extra.
        EXPECT_EQ(names == std::vector<std::string>{A}, c.removed) << c.name;
    }
}

TEST_F(CopyFolders, NeverTouchesOtherNamesLinksOrAFolderBeingWritten) {
    folder(A, 2 * kHour);
    ASSERT_TRUE(platform::files::createFolders(root + "/Not a UUID"));
    // The name passes as a UUID, so only the fact that it is a plain file can keep it.
    std::ofstream(root + "/" + B) << "a file, not a folder";
    const std::string outside = system.root() + "/outside";
    ASSERT_TRUE(platform::files::createFolders(outside));
    std::ofstream(outside + "/keep.jpg") << "x";
    // Again a valid name, but a link. Its target lies outside the root and must survive.
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/" + C).c_str()), 0);
    // An old file in a folder whose own date is new: it is still being filled.
    const std::string d = folder(D, 3 * kHour);
    // The folder is dated 60 seconds before kNow while its file is three hours old, so the newer
    // of the two dates has to decide.
    const timespec recent[2] = {{time_t(kNow - 60), 0}, {time_t(kNow - 60), 0}};
    ::utimensat(AT_FDCWD, d.c_str(), recent, 0);
    // A link inside a removed folder is removed, not followed.
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/" + A + "/link").c_str()), 0);
    // Unlike removed(), this really deletes, which is what makes the checks on disk below
    // meaningful.
    auto result = cleanWallpaperCopies(std::vector<Reference>{}, root, {}, {}, {}, kNowWall);
    EXPECT_EQ(result.removed, 1u);
    EXPECT_FALSE(platform::files::exists(root + "/" + A));
    EXPECT_TRUE(platform::files::exists(d));
    EXPECT_TRUE(platform::files::exists(root + "/Not a UUID"));
    EXPECT_TRUE(platform::files::exists(root + "/" + B));
    // Two links lead to this file's folder, C in the root and the one inside A. It survives only
    // if neither was followed.
    EXPECT_TRUE(platform::files::exists(outside + "/keep.jpg"));
}

// Keeping spreads from folder to folder. A is kept for its protected crop, which was cut from B's
// original, so B stays; B's own crop was cut from C's original, so C stays too. It does not spread
// the other way: D was cut from the kept C, but nothing shows D, so D goes.
TEST_F(CopyFolders, AKeptCropKeepsTheChainOfSourcesItWasCutFrom) {
    folder(A, kHour);
    folder(B, kHour, {"display-0.jpg", "original.jpg"});
    folder(C, kHour, {"original.png"});
    folder(D, kHour);
    // Maps each crop to the picture it was cut from.
    std::map<std::string, std::string> sources{
        {root + "/" + A + "/display-0.jpg", root + "/" + B + "/original.jpg"},
        {root + "/" + B + "/display-0.jpg", root + "/" + C + "/original.png"},
        {root + "/" + D + "/display-0.jpg", root + "/" + C + "/original.png"},
    };
    EXPECT_EQ(removed({root + "/" + A + "/display-0.jpg"}, {}, {}, sources), (std::vector<std::string>{D}));
}

TEST_F(CopyFolders, StoreReferencesAreFoundAnywhereAndSpacesMayBeDead) {
    const std::string crop = "file:///copies/" + A + "/display-0.jpg";
    // A property list stored as data inside another one. The added x gives this path a different
    // ending, so the expected list shows that it came from the nested list and not from the plain
    // entry.
    std::string nested = platform::plist::toXml(Value(Dictionary{{"relative", crop + "x"}}));
    Dictionary store{
        {"AllSpacesAndDisplays", Dictionary{{"Desktop", Dictionary{{"Content", Array{Value(crop)}}}}}},
        {"Displays", Dictionary{{"DISPLAY-1", Dictionary{{"blob", Value(platform::plist::Data(nested.begin(), nested.end()))}}}}},
        {"Spaces", Dictionary{{"SPACE-LIVE", Dictionary{{"Default", Value("file:///live.jpg")},
                                                        {"Displays", Dictionary{{"DISPLAY-2", Value("file:///d2.jpg")}}}}},
                              {"SPACE-DEAD", Dictionary{{"Default", Value("file:///dead.jpg")}}}}},
    };
    const std::string storePath = system.root() + "/Index.plist";
    std::ofstream(storePath) << platform::plist::toXml(Value(store));
    auto refs = WallpaperCopies::storeReferences(storePath, std::set<std::string>{"SPACE-LIVE"});
    ASSERT_TRUE(refs);
    // The comparison depends on order: the sections come in key order, and SPACE-DEAD sorts before
    // SPACE-LIVE. The display is taken from the key under "Displays", at the top level or within a
    // Space, and is absent elsewhere. Entries outside "Spaces" count as live.
    std::vector<Reference> expected{
        {"/copies/" + A + "/display-0.jpg", std::nullopt, true},
        {"/copies/" + A + "/display-0.jpgx", "DISPLAY-1", true},
        {"/dead.jpg", std::nullopt, false},
        {"/live.jpg", std::nullopt, true},
        {"/d2.jpg", "DISPLAY-2", true},
    };
    EXPECT_EQ(*refs, expected);
    // Without the Spaces preferences every Space is live.
    auto all = WallpaperCopies::storeReferences(storePath, std::nullopt);
    ASSERT_TRUE(all);
    // Index 2 is /dead.jpg, the one entry that was not live when a set of live Spaces was given.
    EXPECT_TRUE((*all)[2].liveSpace);

    // The file parses, but with only a SystemDefault entry it yields no result at all, just like a
    // broken or missing file. That differs from an empty list, which would mean that nothing is
    // referenced and folders may go.
    std::ofstream(storePath, std::ios::trunc) << platform::plist::toXml(Value(Dictionary{{"SystemDefault", Value(crop)}}));
    EXPECT_FALSE(WallpaperCopies::storeReferences(storePath, std::nullopt));
    std::ofstream(storePath, std::ios::trunc) << "not a property list";
    EXPECT_FALSE(WallpaperCopies::storeReferences(storePath, std::nullopt));
    EXPECT_FALSE(WallpaperCopies::storeReferences(system.root() + "/missing.plist", std::nullopt));

    const std::string spacesPath = system.root() + "/spaces.plist";
    Array listed;
    listed.push_back(Value(Dictionary{{"uuid", Value("S1")}}));
    // This Space has an id but no uuid. It is still listed, with an empty string in place of the
    // uuid.
    listed.push_back(Value(Dictionary{{"id", Value(4)}}));
    Array monitors;
    monitors.push_back(Value(Dictionary{{"Spaces", Value(listed)}}));
    Dictionary management{{"Monitors", Value(monitors)}};
    Dictionary configuration{{"Management Data", Value(management)}};
    std::ofstream out(spacesPath);
    out << platform::plist::toXml(Value(Dictionary{{"SpacesDisplayConfiguration", Value(configuration)}}));
    // The stream has a name and would stay open to the end of the test, so it is closed here to
    // get the text into the file before it is read.
    out.close();
    EXPECT_EQ(WallpaperCopies::liveSpaces(spacesPath), (std::set<std::string>{"S1", ""}));
    // storePath holds text that is not a property list by now. No result is returned rather than
    // an empty set, which would make every Space dead; storeReferences treats a missing set as all
    // Spaces live.
    EXPECT_FALSE(WallpaperCopies::liveSpaces(storePath));
}

// Runs whole passes on the virtual clock. The clean-up is built from system, root and defaults, so
// defaults has to be declared before it. The last argument of create enables it.
class CleanupPass : public CopyFolders {
protected:
    std::shared_ptr<platform::Defaults> defaults = system.defaults("cleanup-test");
    std::shared_ptr<WallpaperCopyCleanup> cleanup = WallpaperCopyCleanup::create(system, *defaults, root, true);
    // One entry for each finished pass: the number of folders removed, and whether the system's
    // references were unreadable.
    std::vector<std::pair<std::size_t, bool>> passes;
    void SetUp() override {
        // An empty list, not an absent one: the settings were read and refer to nothing. An absent
        // list would make the pass keep everything.
        cleanup->systemReferences = [] { return std::optional<std::vector<Reference>>(std::vector<Reference>{}); };
        cleanup->onPassFinished = [this](std::size_t removed, bool unreadable) { passes.push_back({removed, unreadable}); };
    }
};

TEST_F(CleanupPass, APassRemovesOldFoldersAndPrunesTheirCropRecords) {
    folder(A, 2 * kDay);
    folder(B, 2 * kDay);
    // The pass takes the present from the system rather than from an argument, so the clock must
    // agree with the dates folder() sets.
    system.virtualClock().setWallClock(platform::testing::wallTimeAt(kNow));
    Dictionary map{{root + "/" + A + "/display-0.jpg", Value("/src.jpg")}, {root + "/" + B + "/display-0.jpg", Value("/src.jpg")}};
    defaults->set(kGiantWallpaperCropSourcesKey, Value(map));
    // B is as old as A, and this picture is the only thing that keeps it.
    cleanup->currentPictures = [this] { return std::vector<std::string>{fileURLText(root + "/" + B + "/display-0.jpg")}; };
    cleanup->schedule(platform::Seconds(20));
    system.advance(19s);
    EXPECT_TRUE(passes.empty());
    // The clock now stands 24 seconds on, past the 20 asked for, and running until idle lets the
    // pass report its outcome.
    system.advance(5s);
    system.runUntilIdle();
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_EQ(passes[0], std::make_pair(std::size_t(1), false));
    auto pruned = defaults->dictionary(kGiantWallpaperCropSourcesKey);
    ASSERT_TRUE(pruned);
    // The record of A's crop goes along with its folder, while B's record stays because its folder
    // does.
    EXPECT_EQ(pruned->size(), 1u);
    EXPECT_TRUE(pruned->count(root + "/" + B + "/display-0.jpg"));
}

TEST_F(CleanupPass, AnUnreadableStoreKeepsEverythingAndANotReadySystemIsRetried) {
    folder(A, 2 * kDay);
    system.virtualClock().setWallClock(platform::testing::wallTimeAt(kNow));
    cleanup->systemReferences = [] { return std::optional<std::vector<Reference>>{}; };
    // Created before the pass starts, so that the message is written while the capture is in
    // place.
    LogCapture log(system.root());
    cleanup->runIfReady();
    system.runUntilIdle();
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_TRUE(passes[0].second);
    EXPECT_TRUE(platform::files::exists(root + "/" + A));
    EXPECT_TRUE(log.contains("wallpaper copies kept: macOS wallpaper settings unreadable"));

    bool ready = false;
    cleanup->ready = [&] { return ready; };
    cleanup->runIfReady();
    // Twelve steps of 61 seconds cover 732 virtual seconds, yet the count of waits stops at 11 and
    // nothing remains scheduled. The retries are therefore bounded, and a new call to schedule is
    // needed to start again.
    for (int i = 0; i < 12; ++i) system.advance(61s);
    EXPECT_EQ(cleanup->waits(), 11);
    EXPECT_FALSE(cleanup->isScheduled());
    ready = true;
    cleanup->schedule(platform::Seconds(1));
    system.advance(2s);
    system.runUntilIdle();
    // The pass that finds the system ready sets the count back to zero, so a later wait gets its
    // full number of retries.
    EXPECT_EQ(cleanup->waits(), 0);
}

TEST_F(CleanupPass, AForeignBuildNeverSchedulesNorDeletes) {
    folder(A, 2 * kDay);
    auto disabled = WallpaperCopyCleanup::create(system, *defaults, root, false);
    // Gives it readable references, so an unreadable store cannot be the reason why the folder
    // stays.
    disabled->systemReferences = cleanup->systemReferences;
    disabled->schedule(platform::Seconds(1));
    EXPECT_FALSE(disabled->isScheduled());
    // Calls the pass directly as well, since a check in schedule alone would not cover this way
    // in.
    disabled->runIfReady();
    system.advance(5s);
    EXPECT_TRUE(platform::files::exists(root + "/" + A));
}

// The clean-up is kept for the process: at a Quit the System can go while a
// pass is still out on the clean-up's thread, which then finishes with no
// main run loop left to hand its outcome to.
TEST(CleanupAtExit, APassEndingAfterTheSystemWentPostsNothing) {
    platform::testing::TestSystem files;  // the folders and defaults, outliving the threaded System
    auto defaults = files.defaults("wallpaper.cleanup.exit.tests");
    // Shared with the callback by value, because the callback runs on the clean-up's thread and
    // needs the gate for as long as it is held there.
    auto gate = std::make_shared<platform::testing::Gate>();
    auto system = std::make_unique<platform::testing::ThreadedTestSystem>();
    auto cleanup = WallpaperCopyCleanup::create(*system, *defaults, files.root() + "/copies", true);
    cleanup->systemReferences = [gate]() -> std::optional<std::vector<WallpaperCopies::Reference>> {
        gate->pass();
        return std::nullopt;
    };
    bool finished = false;
    cleanup->onPassFinished = [&](std::size_t, bool) { finished = true; };
    cleanup->runIfReady();
    // Makes sure the pass is already inside systemReferences. Without this the System could go
    // before the pass had started, and the test would miss the case it is about.
    gate->waitForArrival();
    system.reset();
    // Opened only after the System is gone, so the pass has to finish without it.
    gate->open();
    cleanup.reset();  // the clean-up's thread ends once its pass is done
    EXPECT_FALSE(finished);
}

}  // namespace
}  // namespace vistrel
