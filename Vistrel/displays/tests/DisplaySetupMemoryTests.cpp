// Setup recall on the virtual clock, with the scaling engine, the window
// server's display facts and the wallpaper follower faked.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Vistrel/displays/DisplaySetupMemory.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "platform/core/Defaults.h"
#include "platform/core/Json.h"
#include "platform/testing/TestSystem.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

using platform::json::Json;

// The keys of displays 1, 2 and 3, in that order, as the fixture's displayKey callback hands them
// out. Their first eight characters differ, which is the part some log lines show.
const std::string kLaptop = "11111111-1111-1111-1111-111111111111";
const std::string kStudio = "22222222-2222-2222-2222-222222222222";
const std::string kSide = "33333333-3333-3333-3333-333333333333";

// A scaling engine that does no scaling. Tests set the flags the recall asks about, and the fake
// records what the recall requests. Worker runs and arrangements stay open until the test calls
// their completions, so the recall can be examined while it waits for an answer.
struct FakeScaling final : SetupRecallScaling {
    bool canBegin = true;
    bool busyNow = false;
    bool discovery = false;
    int applied = 0;
    std::set<std::string> pendingKeys;
    // Filled by the recall and, in several tests, cleared by the test, which plays the sessions
    // that have received their saved sizes.
    std::set<std::string> recallPending;
    std::vector<std::vector<std::string>> runs;
    // Runs parallel to runs: the completion at an index belongs to the arguments at the same
    // index.
    std::vector<ScalingCommandCompletion> runCompletions;
    struct Arrangement {
        std::string key;
        std::vector<Json> before, desired;
        std::function<void(bool)> completion;
    };
    std::vector<Arrangement> arrangements;
    std::vector<std::string> nativeRequests;

    bool canBeginChange() const override { return canBegin; }
    bool busy() const override { return busyNow; }
    bool setupDiscovery() const override { return discovery; }
    void setSetupDiscovery(bool value) override { discovery = value; }
    void applySavedSizes() override { ++applied; }
    std::set<std::string> pendingResolutionKeys() const override { return pendingKeys; }
    bool anySetupRecallPending() const override { return !recallPending.empty(); }
    void markSetupRecallPending(const std::string& key) override { recallPending.insert(key); }
    void clearSetupRecallPending() override { recallPending.clear(); }
    std::optional<DisplayScalingController::CurrentAndNativeSize> currentAndNativeSize(const std::string&) const override {
        return std::nullopt;
    }
    // Succeeds before it returns, unlike the worker and arrangement requests, so the caller's
    // completion runs inside the call.
    void configureNativeSize(const std::string& key, std::uint32_t, std::int64_t w, std::int64_t h,
                             std::function<void(bool)> completion) override {
        nativeRequests.push_back(key + " " + std::to_string(w) + "x" + std::to_string(h));
        completion(true);
    }
    // Held open; the recall stays in its arrangement phase until the test calls the stored
    // completion.
    void requestArrangement(const std::string& key, std::vector<Json> before, std::vector<Json> desired,
                            std::function<void(bool)> completion) override {
        arrangements.push_back({key, std::move(before), std::move(desired), std::move(completion)});
    }
    // With no selection, an arrangement request has to fall back on a key from the remembered
    // profile.
    std::optional<std::string> selectedKey() const override { return std::nullopt; }
    void runWorker(std::vector<std::string> arguments, ScalingCommandCompletion completion) override {
        runs.push_back(std::move(arguments));
        runCompletions.push_back(std::move(completion));
    }
};

// The pixel size is twice the frame, as on a display with a backing scale of 2: 1512 by 982 points
// gives 3024 by 1964 pixels.
DisplayInfo display(std::uint32_t id, const std::string& key, double x, double y, double w, double h) {
    DisplayInfo d;
    d.id = id;
    d.key = key;
    d.name = "Display " + std::to_string(id);
    d.frame = platform::Rect(x, y, w, h);
    d.pixelSize = platform::Size{w * 2, h * 2};
    return d;
}

// The recall under test moves forward when it is shown a display list, so the fixture couples
// every observation to the virtual clock: tick advances a second and then observes. make()
// connects a fresh recall to a fake engine, to display facts read from the fixture's members and
// to counters for the wallpaper follower. Remembered setups travel through the shared defaults,
// which is how a second make() in the same test plays the next launch.
class RecallFixture : public ::testing::Test {
protected:
    void SetUp() override {
        logPath = system.root() + "/recall.log";
        configureAppLog(logPath, LogAppender::rotating);
    }
    // Points the log away from this test's file once the test is over.
    void TearDown() override { configureAppLog(system.root() + "/unused.log", LogAppender::rotating); }

    // The recall owns the fake engine; scaling is a plain pointer into it and is valid while that
    // recall lives. A second call in the same test points scaling at the new engine, so flags set
    // afterwards affect the newer recall alone.
    std::shared_ptr<DisplaySetupMemory> make() {
        auto owned = std::make_unique<FakeScaling>();
        scaling = owned.get();
        SetupRecallDisplayFacts facts;
        // Display 1 is both the main display and the built-in one in every test.
        facts.mainDisplayID = [] { return 1u; };
        facts.isBuiltIn = [](std::uint32_t id) { return id == 1; };
        // Reads the member at the time of the call, so a test can change the mirrors after make().
        facts.mirrorRelations = [this] { return mirrors; };
        // Either side of a pair counts: with {2, 1}, both 1 and 2 are in a mirror set.
        facts.inMirrorSet = [this](std::uint32_t id) {
            for (auto [a, b] : mirrors)
                if (a == id || b == id) return true;
            return false;
        };
        // The set holds plain paths, whereas the profiles hold file URLs.
        facts.fileExists = [this](const std::string& path) { return existing.count(path) > 0; };
        facts.displayKey = [](std::uint32_t id) { return id == 1 ? kLaptop : id == 2 ? kStudio : kSide; };
        auto m = DisplaySetupMemory::create(*defaults, system, std::move(owned), facts);
        m->wallpaperFollower.clearSelection = [this] { ++selectionCleared; };
        m->wallpaperFollower.cancel = [this] { ++followerCancelled; };
        m->setupRecalledEvent = [this](std::int64_t screens) {
            events.push_back("setup.recalled screens=" + std::to_string(screens));
        };
        return m;
    }

    // Observes `list` every second for `seconds` seconds.
    void tick(DisplaySetupMemory& m, const std::vector<DisplayInfo>& list, int seconds = 1) {
        for (int i = 0; i < seconds; ++i) {
            system.advance(1s);
            m.observe(list);
        }
    }

    // Reads the file afresh on each call. A file that does not exist yet gives an empty string, in
    // which no message is found.
    std::string log() const {
        std::ifstream in(logPath);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // The studio display remembered unscaled, then given a size (the saved
    // record, and the display at that size for a second): sooner than the 2 s
    // the layout needs to count as stable again.
    void pickStudioSizeSoonAfterItWasRemembered(DisplaySetupMemory& m, double width, double height) {
        m.observe(withStudio);
        // Six seconds cover the three waits of 2 s that a new set goes through before it is
        // remembered. The assertions that follow end only this helper when they fail, so callers
        // wrap it in ASSERT_NO_FATAL_FAILURE.
        tick(m, withStudio, 6);
        ASSERT_EQ(m.phase(), 0);
        ASSERT_EQ(m.store().profiles().size(), 1u);
        ASSERT_TRUE(m.store().profiles()[0].screens[1].size.empty()) << "remembered before any size was picked";
        const EnhancedSizeEntry picked{.width = width, .height = height, .baseWidth = 1920, .baseHeight = 1080,
                                       .enabled = 1, .backingScale = 2};
        defaults->set("enhancedDisplaySizes",
                      platform::plist::Value(platform::plist::Dictionary{{kStudio, propertyList(picked)}}));
        auto scaled = withStudio;
        // Starts at the laptop's right edge, 1512, with the picked size. The single tick after it
        // leaves this layout short of the 2 s.
        scaled[1].frame = platform::Rect(1512, 0, width, height);
        tick(m, scaled);
    }

    // A remembered setup: the laptop with the studio display to its left.
    void rememberStudioLeft(std::optional<std::string> wallpaper = std::nullopt) {
        DisplaySetupProfile p;
        DisplaySetupScreen laptop{kLaptop, "Display 1", true, 0, 0, 1512, 982, 3024.0 * 1964, {}};
        DisplaySetupScreen studio{kStudio, "Display 2", false, -1920, -200, 1920, 1080, 3840.0 * 2160,
                                  {.width = 1920, .height = 1080, .enabled = 1}};
        p.screens = {laptop, studio};
        p.wallpaper = std::move(wallpaper);
        defaults->set(kRememberedDisplaySetupsKey, encodeDisplaySetupProfiles({p}));
    }

    const std::vector<DisplayInfo> laptopAlone{display(1, kLaptop, 0, 0, 1512, 982)};
    // Now the studio display sits right of the laptop.
    const std::vector<DisplayInfo> withStudio{display(1, kLaptop, 0, 0, 1512, 982),
                                              display(2, kStudio, 1512, 0, 1920, 1080)};

    // Gives the positions of withStudio, with the studio display on the right, so a remembered
    // setup that has it on the left needs a move. Index 0 is the laptop and index 1 the studio
    // display.
    Json listReply() const {
        return Json{{"displays", Json::array({{{"uuid", kLaptop}, {"id", 1}, {"x", 0}, {"y", 0}},
                                              {{"uuid", kStudio}, {"id", 2}, {"x", 1512}, {"y", 0}}})}};
    }

    platform::testing::TestSystem system;
    std::shared_ptr<platform::Defaults> defaults = system.defaults("com.local.recall-tests");
    FakeScaling* scaling = nullptr;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> mirrors;
    std::set<std::string> existing;
    std::vector<std::string> events;
    int selectionCleared = 0;
    int followerCancelled = 0;
    std::string logPath;
};

// Each phase waits for 2 s of an unchanged list: 1 to 2, 2 to 4 and 4 back to 0, six ticks in all.
// Phase 3 is passed over because no profile is waiting to be arranged.
TEST_F(RecallFixture, ANewSetIsRememberedOnceItHasBeenStableThroughEveryPhase) {
    auto m = make();
    m->observe({});
    EXPECT_EQ(m->phase(), 0) << "an empty list changes nothing";

    m->observe(laptopAlone);
    EXPECT_EQ(m->phase(), 1);
    EXPECT_TRUE(scaling->discovery);
    EXPECT_EQ(followerCancelled, 1);
    tick(*m, laptopAlone);
    EXPECT_EQ(m->phase(), 1) << "1 s is not yet stable";
    tick(*m, laptopAlone);
    EXPECT_EQ(m->phase(), 2) << "no remembered setup: sizes still applied";
    EXPECT_FALSE(scaling->discovery);
    EXPECT_EQ(scaling->applied, 1);
    tick(*m, laptopAlone, 2);
    EXPECT_EQ(m->phase(), 4) << "no pending profile skips the arrangement";
    tick(*m, laptopAlone, 2);
    EXPECT_EQ(m->phase(), 0);
    EXPECT_EQ(selectionCleared, 1) << "no picture: the selection is cleared";
    ASSERT_EQ(m->store().profiles().size(), 1u);
    EXPECT_EQ(m->store().profiles()[0].screens[0].key, kLaptop);
    EXPECT_TRUE(scaling->runs.empty());
}

TEST_F(RecallFixture, BusyScalingPushesTheStabilityClockOnly) {
    auto m = make();
    m->observe(laptopAlone);
    scaling->busyNow = true;
    // Every busy observation moves the start of the wait along, so after 10 s the last one is at
    // 10. Idle at 11 is 1 s, idle at 12 is 2 s, and that is when the phase changes.
    tick(*m, laptopAlone, 10);
    EXPECT_EQ(m->phase(), 1);
    scaling->busyNow = false;
    tick(*m, laptopAlone);
    EXPECT_EQ(m->phase(), 1) << "the wait runs 2 s past the busy state";
    tick(*m, laptopAlone);
    EXPECT_EQ(m->phase(), 2);
}

TEST_F(RecallFixture, GeometryChangesRestartTheWaitButNotTheLimit) {
    auto m = make();
    m->observe(laptopAlone);
    const int generation = m->generation();
    auto moved = laptopAlone;
    for (int i = 0; i < 119; ++i) {
        // Starts with 1 and alternates with 0, so each tick differs from the one before it,
        // including the first against laptopAlone.
        moved[0].frame.origin.x = (i % 2) ? 0 : 1;
        tick(*m, moved);
    }
    EXPECT_EQ(m->phase(), 1);
    EXPECT_EQ(m->generation(), generation) << "geometry alone starts no new recall";
    // The list holds still from here, but the limit counts from the first observation, and 119 + 2
    // = 121 s is past it.
    tick(*m, moved, 2);
    EXPECT_EQ(m->phase(), 0) << "deferred 120 s after the set changed";
    EXPECT_TRUE(m->preserveDesired());
    EXPECT_NE(log().find("setup recall deferred after a topology change; saved setup retained"), std::string::npos);
}

TEST_F(RecallFixture, PluggingInAndOutRestartsWithANewGeneration) {
    auto m = make();
    m->observe(laptopAlone);
    const int first = m->generation();
    tick(*m, withStudio);
    tick(*m, laptopAlone);
    // One for the studio display arriving and one for it leaving, a second apart.
    EXPECT_EQ(m->generation(), first + 2);
    EXPECT_EQ(m->phase(), 1);
    tick(*m, laptopAlone, 2);
    EXPECT_EQ(m->phase(), 2) << "only the set present 2 s after the last change is recalled";
}

TEST_F(RecallFixture, ARememberedSetupComesBackSizesPositionsAndWallpaper) {
    rememberStudioLeft("file:///pictures/beach.jpg");
    existing.insert("/pictures/beach.jpg");
    auto m = make();
    std::vector<std::string> restored;
    // Kept rather than called, so that phase 5 can be seen while the wallpaper is still being set.
    std::function<void(bool)> wallpaperDone;
    m->restoreWallpaperAction = [&](const std::string& url, const std::vector<DisplayInfo>& displays,
                                    std::function<void(bool)> done) {
        restored.push_back(url + " on " + std::to_string(displays.size()));
        wallpaperDone = std::move(done);
    };

    m->observe(withStudio);
    tick(*m, withStudio, 2);
    ASSERT_EQ(m->phase(), 2);
    EXPECT_EQ(scaling->recallPending, (std::set<std::string>{kLaptop, kStudio}));
    auto sizes = *defaults->dictionary("enhancedDisplaySizes");
    EXPECT_TRUE(sizes.count(kStudio)) << "the remembered size record becomes the saved size";
    EXPECT_FALSE(sizes.count(kLaptop));
    EXPECT_NE(log().find("setup recall matched anchor=" + kStudio + " screens=2"), std::string::npos);
    EXPECT_EQ(events, (std::vector<std::string>{"setup.recalled screens=2"}));

    tick(*m, withStudio, 3);
    EXPECT_EQ(m->phase(), 2) << "sessions still owe their saved sizes";
    // Plays the sessions reporting their sizes as done; the next tick then moves on to the
    // arrangement and asks the worker for the layout.
    scaling->recallPending.clear();
    tick(*m, withStudio);
    ASSERT_EQ(m->phase(), 3);
    ASSERT_EQ(scaling->runs.back(), (std::vector<std::string>{"--list"}));
    scaling->runCompletions.back()(listReply(), true);

    ASSERT_EQ(scaling->arrangements.size(), 1u);
    const auto& request = scaling->arrangements[0];
    EXPECT_EQ(request.key, kLaptop) << "no selected display: the pending profile's first key";
    // The desired list keeps the order of the worker's reply, so index 1 is the studio display.
    EXPECT_EQ(request.desired[1]["x"], -1920) << "placed left of the laptop as remembered";
    EXPECT_EQ(request.desired[1]["y"], -200);
    EXPECT_EQ(request.desired[0]["x"], 0) << "the main display stays at the origin";
    EXPECT_EQ(m->phase(), 3);
    scaling->arrangements[0].completion(true);
    EXPECT_EQ(m->phase(), 4);

    tick(*m, withStudio, 2);
    ASSERT_EQ(restored, (std::vector<std::string>{"file:///pictures/beach.jpg on 2"}));
    EXPECT_EQ(m->phase(), 5);
    wallpaperDone(true);
    EXPECT_EQ(m->phase(), 0);
    EXPECT_FALSE(m->preserveDesired());
    ASSERT_EQ(m->store().profiles().size(), 1u);
    // The observed list never moved the studio display, so 1512 is stored and not the requested
    // -1920: what is remembered is what the displays report.
    EXPECT_EQ(m->store().profiles()[0].screens[1].x, 1512) << "the setup reached is remembered";
}

TEST_F(RecallFixture, ThreeWallpaperFailuresDeferTwoThenSuccessFinishes) {
    // With 2, attempts one and two fail and the third succeeds, since 3 > 2. With 3, the third
    // fails as well, since 3 > 3 is false, and the recall is deferred.
    for (int failures : {2, 3}) {
        SCOPED_TRACE(failures);
        // Written again on each pass, so both start from the same profile.
        rememberStudioLeft("file:///pictures/beach.jpg");
        existing = {"/pictures/beach.jpg"};
        auto m = make();
        int attempts = 0;
        m->restoreWallpaperAction = [&](const std::string&, const std::vector<DisplayInfo>&,
                                        std::function<void(bool)> done) { done(++attempts > failures); };
        m->observe(withStudio);
        tick(*m, withStudio, 2);
        scaling->recallPending.clear();
        tick(*m, withStudio, 2);
        // A failed layout request skips the arrangement without ending the recall. The remembered
        // positions were not reached, so the profile must not be overwritten by the present ones.
        scaling->runCompletions.back()(std::nullopt, false);  // arrangement unavailable
        EXPECT_EQ(m->phase(), 4);
        EXPECT_TRUE(m->preserveDesired());
        // Long enough for all three attempts; the count below shows that no fourth one follows.
        tick(*m, withStudio, 12);
        EXPECT_EQ(m->phase(), 0);
        EXPECT_EQ(attempts, 3);
        const bool deferred = log().find("setup recall deferred") != std::string::npos;
        EXPECT_EQ(deferred, failures == 3);
        EXPECT_NE(log().find("setup wallpaper recall waiting for settled desktop; attempt=2"), std::string::npos);
        EXPECT_NE(log().find("setup arrangement unavailable; continuing wallpaper on actual settled displays"),
                  std::string::npos);
        EXPECT_TRUE(m->preserveDesired()) << "the remembered profile is kept either way";
        // The next pass gets a log file of its own, so its searches cannot match lines written by
        // this one.
        configureAppLog(logPath + std::to_string(failures), LogAppender::rotating);
        logPath += std::to_string(failures);
    }
}

TEST_F(RecallFixture, SavedSizesGetOverdueAt120AndDeferredAt300) {
    rememberStudioLeft();
    auto m = make();
    m->observe(withStudio);
    tick(*m, withStudio, 2);
    ASSERT_EQ(m->phase(), 2);
    // Set after phase 2 is reached: a size still queued holds the recall there although its layout
    // is stable.
    scaling->pendingKeys = {kStudio};
    tick(*m, withStudio, 120);
    EXPECT_EQ(m->phase(), 2) << "120 s is not yet past the limit";
    // The comparison is strict: 120 s still waits, 121 s goes on.
    tick(*m, withStudio);
    EXPECT_EQ(m->phase(), 3) << "overdue: arranging with the sizes there now";
    EXPECT_NE(log().find("setup recall: saved sizes still queued after 120 s for 22222222; arranging with the sizes there now"),
              std::string::npos);
    EXPECT_TRUE(scaling->recallPending.empty());

    // From here scaling is the new recall's engine, and m is no longer shown any lists.
    auto n = make();
    n->observe(withStudio);
    tick(*n, withStudio, 2);
    scaling->pendingKeys = {kStudio};
    // The overdue step is taken only when a change can begin. With that refused, the wait goes on
    // until the longer limit ends the recall.
    scaling->canBegin = false;  // never overdue: the step cannot run
    tick(*n, withStudio, 299);
    EXPECT_EQ(n->phase(), 2);
    tick(*n, withStudio, 2);
    EXPECT_EQ(n->phase(), 0) << "deferred at 300 s";
}

TEST_F(RecallFixture, ADragCancelsTheRecallSilently) {
    rememberStudioLeft();
    auto m = make();
    m->observe(withStudio);
    tick(*m, withStudio, 2);
    ASSERT_EQ(m->phase(), 2);
    const int generation = m->generation();
    // Cancelling goes straight to phase 0, drops the marks on the sessions and raises the
    // generation, but unlike running out of time it writes no deferral to the log.
    m->cancelRecall();
    EXPECT_EQ(m->phase(), 0);
    EXPECT_EQ(m->generation(), generation + 1);
    EXPECT_TRUE(scaling->recallPending.empty());
    EXPECT_EQ(log().find("deferred"), std::string::npos);
    // Two idle seconds make the present layout stable, and it is stored with the studio display at
    // 1512 instead of the remembered -1920.
    tick(*m, withStudio, 2);
    EXPECT_EQ(m->store().profiles().back().screens[1].x, 1512) << "the hand-made setup is remembered";
}

TEST_F(RecallFixture, MirroredDisplaysAreSeparatedOnceThenLeftMirrored) {
    rememberStudioLeft();
    // The pair reads as display 2 mirroring display 1, the order used in the log line and in the
    // worker's argument.
    mirrors = {{2, 1}};
    auto m = make();
    m->observe(withStudio);
    tick(*m, withStudio, 2);
    ASSERT_EQ(scaling->runs.size(), 1u);
    EXPECT_EQ(scaling->runs[0], (std::vector<std::string>{"--separate", "2"}));
    EXPECT_NE(log().find("setup recall: separating mirrored displays 2 from 1; saved setups have them apart"),
              std::string::npos);
    EXPECT_EQ(m->phase(), 1);
    tick(*m, withStudio, 5);
    EXPECT_EQ(scaling->runs.size(), 1u) << "nothing runs while separating";
    // The worker reports success, but mirrors is left as it was, so the displays still count as
    // mirrored. The recall then has to give up on the profile instead of asking for a second
    // separation.
    scaling->runCompletions[0](Json{{"ok", true}}, true);
    EXPECT_NE(log().find("setup recall: mirrored displays separated ok=true reply={\"ok\":true}"), std::string::npos);
    // The 2 s start again at the worker's reply, so the five ticks spent waiting for it do not
    // count.
    tick(*m, withStudio);
    EXPECT_EQ(m->phase(), 1) << "2 s after the separation";
    tick(*m, withStudio);
    EXPECT_EQ(m->phase(), 2);
    EXPECT_NE(log().find("setup recall skipped: displays still mirrored after separating them"), std::string::npos);
    EXPECT_EQ(scaling->runs.size(), 1u);
    EXPECT_FALSE(m->pending());

    auto n = make();
    // The saved profile pairs the laptop with the studio display, never with this one, so there is
    // no setup that has the two apart and nothing to separate them for.
    mirrors = {{3, 1}};
    n->observe({display(1, kLaptop, 0, 0, 1512, 982), display(3, kSide, 0, 0, 1512, 982)});
    tick(*n, {display(1, kLaptop, 0, 0, 1512, 982), display(3, kSide, 0, 0, 1512, 982)}, 2);
    EXPECT_NE(log().find("setup recall skipped: a display is mirrored onto one it has never been saved apart from"),
              std::string::npos);
}

TEST_F(RecallFixture, StopRemembersTheLastStableSetupAndEndsEverything) {
    auto m = make();
    m->observe(laptopAlone);
    // Runs the recall to its end, so the later calls meet it idle with a stored setup.
    tick(*m, laptopAlone, 6);
    ASSERT_EQ(m->phase(), 0);
    m->recordWallpaper(std::string("file:///pictures/new.jpg"));
    EXPECT_EQ(m->store().profiles().back().wallpaper, "file:///pictures/new.jpg") << "saved while idle";
    m->stop();
    m->observe(withStudio);
    EXPECT_EQ(m->phase(), 0) << "stopped: nothing happens";
    // Loaded afresh from the defaults, which shows that the setup was written out and not just
    // held in memory. The count of one also shows that the list observed after stop added nothing.
    EXPECT_EQ(DisplaySetupStore::load(*defaults).profiles().size(), 1u);
}

// A size picked just before Quit or an unplug (sooner than the 2 s the layout
// needs to count as stable) is what the next recall brings back, not the older
// record that has the display unscaled.
TEST_F(RecallFixture, ASizePickedJustBeforeAnUnplugComesBackWithTheDisplay) {
    auto m = make();
    ASSERT_NO_FATAL_FAILURE(pickStudioSizeSoonAfterItWasRemembered(*m, 3040, 1710));
    // One tick with the laptop alone is enough: the change of the set is what saves the setup
    // being left.
    tick(*m, laptopAlone);

    // Searches by the number of screens, so the test does not depend on the order in which
    // profiles are stored.
    const DisplaySetupProfile* both = nullptr;
    for (const auto& p : m->store().profiles())
        if (p.screens.size() == 2) both = &p;
    ASSERT_TRUE(both);
    EXPECT_EQ(both->screens[1].size.enabled, 1) << "the setup left behind has the display scaled";
    EXPECT_EQ(both->screens[1].size.width, 3040);
}

TEST_F(RecallFixture, ASizePickedJustBeforeQuitSurvivesTheNextStartUp) {
    auto m = make();
    ASSERT_NO_FATAL_FAILURE(pickStudioSizeSoonAfterItWasRemembered(*m, 2720, 1530));
    // Stopping has to store the size picked a second ago without waiting for the layout to become
    // stable.
    m->stop();

    // The next launch: the worker put the display back to its own mode at Quit.
    auto next = make();
    // The display appears at its unscaled 1920 by 1080 again, so the picked size cannot be taken
    // from the observed frame.
    next->observe(withStudio);
    // Two seconds bring the recall to phase 2, by which time the remembered sizes are in the
    // defaults.
    tick(*next, withStudio, 2);
    ASSERT_EQ(next->phase(), 2);
    // A missing dictionary becomes an empty one, so the count below fails as an ordinary
    // assertion.
    const auto sizes = defaults->dictionary("enhancedDisplaySizes").value_or(platform::plist::Dictionary{});
    ASSERT_TRUE(sizes.count(kStudio));
    const auto record = enhancedSizeEntry(sizes.at(kStudio));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->enabled, 1);
    EXPECT_EQ(record->width, 2720);
}

}  // namespace
}  // namespace vistrel
