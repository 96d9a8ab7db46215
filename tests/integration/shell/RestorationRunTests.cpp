// Vistrel's restoration on a simulated window server with the real
// Brannock: the start-up puts a saved HiDPI size and a remembered
// arrangement back under the progress notices and ends with one
// "startup.settled"; a display unplugged, and one plugged in, each get one
// reconnect presentation; a Reload restart reconnects a Sidecar iPad once,
// and one that cannot reconnect it says so.
#include <gtest/gtest.h>

#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "platform/core/Defaults.h"
#include "platform/core/Files.h"
#include "platform/core/Json.h"
#include "tests/integration/support/LaunchedApp.h"
#include "tests/integration/support/SimEnvironment.h"
#include "tests/integration/support/WorkerRequests.h"

namespace {

namespace files = platform::files;
using Json = platform::json::Json;
using platform::plist::Value;

constexpr const char* kLaptopKey = "37D8832A-2D66-02CA-B9F7-8F30A301B230";
// How long a settled app is watched for a second presentation: what would
// start one is a display change the app's own timers act on (the 2 s before
// a connection change opens Manage displays, the 3 s topology settle).
constexpr double kQuietWatch = 6;

struct RestorationRun : integration::LaunchedAppTest {

    void start(const std::string& scenario) { startWorld(scenario); }
    std::string activity() const {
        const std::string kit = env->folder() + "/home/Library/Application Support/Corvane Workshop Beta/vistrel";
        std::string text;
        for (const auto& name : files::listFolder(kit))
            if (name.rfind("activity-", 0) == 0) text += files::readFile(kit + "/" + name).valueOr("");
        return text;
    }
    std::size_t settledCount() const {
        const std::string text = activity();
        std::size_t n = 0;
        for (std::size_t at = text.find(" startup.settled"); at != std::string::npos; at = text.find(" startup.settled", at + 1)) ++n;
        return n;
    }
    // Once the launch has settled, `change` (a vistrel-sim command) to the
    // displays: one reconnect presentation follows, settling with `displayCount`
    // displays, and nothing more within the quiet watch.
    void changeOnceSettledAndExpectOneReconnectPresentation(const std::vector<std::string>& change, int displayCount) {
        ASSERT_TRUE(integration::waitUntil([&] { return settledCount() >= 1; }, 120)) << logText();
        ASSERT_EQ(env->sim(change).exitCode, 0);
        ASSERT_TRUE(integration::waitUntil([&] { return settledCount() >= 2; }, 60)) << logText();
        integration::observeFor(kQuietWatch);
        EXPECT_EQ(logCount("display connections changed"), 1u) << logText();
        EXPECT_EQ(logCount("reconnect countdown initial"), 1u) << logText();
        EXPECT_EQ(settledCount(), 2u) << activity();
        const std::string settled = " startup.settled displays=" + std::to_string(displayCount) + " filters_ok=true";
        EXPECT_NE(activity().rfind(settled), std::string::npos) << activity();
    }
    // The simulated world's display records.
    Json displays() const {
        auto state = env->sim({"--json", "displays"});
        std::string text;
        for (const auto& line : state.lines) text += line + "\n";
        Json parsed = Json::parse(text, nullptr, false);
        return parsed.is_object() && parsed.contains("displays") ? parsed["displays"] : parsed;
    }
    Json display(const std::string& key) const {
        for (const auto& d : displays())
            if (d.value("uuid", Json()).is_string() && d["uuid"].get<std::string>() == key) return d;
        return Json();
    }
    // Whether the world's window list shows a window titled with `title`.
    bool windowShown(const std::string& title) const {
        for (const auto& line : env->sim({"windows"}).lines)
            if (line.find(title) != std::string::npos) return true;
        return false;
    }
};

TEST_F(RestorationRun, TheStartUpRestoresASavedHiDPISizeAndTheRememberedArrangementUnderNotices) {
    start("laptop-4k");
    {
        // The 4K display at 1600 x 900 points (HiDPI), remembered to the left of the laptop.
        auto settings = preferences();
        vistrel::EnhancedSizeEntry size{.width = 1600, .height = 900, .baseWidth = 1920, .baseHeight = 1080,
                                        .percent = 1600.0 * 100 / 1920, .enabled = 1, .backingScale = 2};
        settings.set("enhancedDisplaySizes",
                     Value(platform::plist::Dictionary{{integration::kLaptop4kExternalUUID, vistrel::propertyList(size)}}));
        vistrel::DisplaySetupProfile profile;
        profile.screens.push_back({kLaptopKey, "Built-in Retina Display", true, 0, 0, 1440, 900, 0, {}});
        profile.screens.push_back({integration::kLaptop4kExternalUUID, "LG UltraFine", false, -1600, 0, 1600, 900, 0, size});
        settings.set("rememberedDisplaySetups", Value(vistrel::encodeDisplaySetupProfiles({profile})));
        ASSERT_TRUE(settings.lastWriteStatus().ok()) << settings.lastWriteStatus().error().message;
    }
    app = env->spawn(integration::mainProgramPath(), {});
    // The progress notices cover the displays while the restoration runs.
    EXPECT_TRUE(integration::waitUntil([&] { return windowShown("Ready in approx.") || windowShown("please wait"); }, 60))
        << logText();
    ASSERT_TRUE(integration::waitUntil([&] { return settledCount() >= 1; }, 120)) << logText();
    EXPECT_NE(activity().find(" startup.settled displays=2 filters_ok=true"), std::string::npos) << activity();
    EXPECT_EQ(logCount("startup restoration duration "), 1u);
    EXPECT_EQ(logCount("startup countdown completed"), 1u) << logText();
    const Json external = display(integration::kLaptop4kExternalUUID);
    ASSERT_TRUE(external.is_object()) << displays().dump();
    EXPECT_EQ(external["bounds"], Json::array({-1600.0, 0.0, 1600.0, 900.0})) << displays().dump();
    // Nothing else follows once settled: no second presentation, no notice left.
    integration::observeFor(kQuietWatch);
    EXPECT_EQ(settledCount(), 1u);
    EXPECT_FALSE(windowShown("please wait"));
    EXPECT_FALSE(windowShown("Ready in approx."));
}

TEST_F(RestorationRun, UnpluggingADisplayGivesOneReconnectPresentation) {
    start("laptop-4k");
    app = env->spawn(integration::mainProgramPath(), {});
    ASSERT_NO_FATAL_FAILURE(changeOnceSettledAndExpectOneReconnectPresentation({"unplug", "2"}, 1));
}

// The display away when the app starts, then plugged in: one reconnect
// presentation, which puts the display beside the laptop.
TEST_F(RestorationRun, PluggingInADisplayGivesOneReconnectPresentation) {
    start("laptop-4k");
    ASSERT_EQ(env->sim({"unplug", "2"}).exitCode, 0);
    app = env->spawn(integration::mainProgramPath(), {});
    ASSERT_NO_FATAL_FAILURE(changeOnceSettledAndExpectOneReconnectPresentation({"plug", "2"}, 2));
    const Json external = display(integration::kLaptop4kExternalUUID);
    EXPECT_EQ(external["bounds"], Json::array({1440.0, 0.0, 1920.0, 1080.0})) << displays().dump();
}

TEST_F(RestorationRun, AReloadRestartReconnectsTheSidecarIPadOnce) {
    start("laptop-ipads");
    // The studio iPad is connected through Sidecar, as the previous instance left it.
    ASSERT_EQ(env->sim({"ipad", "connect", "studio"}).exitCode, 0);
    app = env->spawn(integration::mainProgramPath(), {"--reload-displays"});
    ASSERT_TRUE(integration::waitUntil([&] { return logCount("explicit Reload: Sidecar connection callback") >= 1; }, 90))
        << logText();
    ASSERT_TRUE(integration::waitUntil([&] { return settledCount() >= 1; }, 120)) << logText();
    integration::observeFor(kQuietWatch);
    EXPECT_EQ(logCount("explicit Reload: reconnecting existing Sidecar once"), 1u) << logText();
    EXPECT_EQ(logCount("explicit Reload: Sidecar connection callback success=true"), 1u) << logText();
    // One disconnect and one connect of the iPad, in that order.
    std::string actions;
    for (const auto& line : env->sim({"log"}).lines)
        if (line.find("sidecar ") != std::string::npos) actions += line + "\n";
    EXPECT_EQ(actions.find("sidecar connect", actions.find("sidecar disconnect")) != std::string::npos, true) << actions;
}

TEST_F(RestorationRun, AReloadThatCannotReconnectTheIPadSaysSoInAnAlert) {
    start("laptop-ipads");
    ASSERT_EQ(env->sim({"ipad", "connect", "studio"}).exitCode, 0);
    ASSERT_EQ(env->sim({"sidecar", "next-disconnect", "fail"}).exitCode, 0);
    app = env->spawn(integration::mainProgramPath(), {"--reload-displays"});
    ASSERT_TRUE(integration::waitUntil(
        [&] { return logCount("explicit Reload: Sidecar connection callback success=false") >= 1; }, 90))
        << logText();
    // The alert is a sheet on the controls window, which the world's window list does not show.
    EXPECT_TRUE(integration::waitUntil(
        [&] { return logCount("explicit Reload: Sidecar reconnect failure alert shown") >= 1; }, 60))
        << logText();
}

}  // namespace
