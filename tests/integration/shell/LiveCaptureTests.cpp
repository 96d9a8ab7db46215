// Vistrel as a real program on a simulated window server with a graded 4K
// display in its settings: the permission flow's capture consent probe
// passes, the start-up restoration runs and releases capture, the display's
// filter session is verified, a person's screenshot shows the grade, and the
// performance report is written once the flow is ready. Verification runs
// on the same display: a verified 4K session in the report, a frozen frame
// that fails the session until its cool-down, and an injected wrong route
// on a display mirroring the scaling engine's virtual display.
#include <gtest/gtest.h>

#include <QImage>

#include "Vistrel/foundation/BuildIdentity.h"
#include "platform/core/Defaults.h"
#include "platform/core/Files.h"
#include "platform/core/Json.h"
#include "platform/testing/Artifacts.h"
#include "tests/integration/support/PictureChecks.h"
#include "tests/integration/support/LaunchedApp.h"
#include "tests/integration/support/SimEnvironment.h"
#include "tests/integration/support/WorkerRequests.h"

namespace {

namespace files = platform::files;
using Json = platform::json::Json;

struct LiveCapture : integration::LaunchedAppTest {

    void SetUp() override { startWorld("laptop-4k"); }
    // The 4K display selected, with a saturation boost: what the controls
    // window would have saved.
    void gradeThe4kDisplay() {
        platform::Defaults settings(env->folder() + "/home/.config/vistrel/Preferences", vistrel::kSettingsDomain);
        settings.set("selectedDisplayKey", platform::plist::Value(std::string(integration::kLaptop4kExternalUUID)));
        settings.set("adjustmentsByDisplayKey",
                     platform::plist::Value(platform::plist::Dictionary{
                         {integration::kLaptop4kExternalUUID, platform::plist::Value(platform::plist::Dictionary{{"saturationIndex", platform::plist::Value(2.0)}})}}));
        ASSERT_TRUE(settings.lastWriteStatus().ok()) << settings.lastWriteStatus().error().message;
    }
    // The 4K display shown at a scaled size, which the scaling engine
    // restores at start-up through a virtual display that the 4K display mirrors.
    void scaleThe4kDisplay(double width, double height) {
        platform::Defaults settings(env->folder() + "/home/.config/vistrel/Preferences", vistrel::kSettingsDomain);
        using platform::plist::Value;
        settings.set("enhancedDisplaySizes",
                     Value(platform::plist::Dictionary{
                         {integration::kLaptop4kExternalUUID, Value(platform::plist::Dictionary{{"enabled", Value(std::int64_t(1))},
                                                                    {"width", Value(width)},
                                                                    {"height", Value(height)},
                                                                    {"percent", Value(width * 100 / 1920)},
                                                                    {"baseWidth", Value(1920.0)},
                                                                    {"baseHeight", Value(1080.0)},
                                                                    {"backingScale", Value(std::int64_t(2))}})}}));
        ASSERT_TRUE(settings.lastWriteStatus().ok()) << settings.lastWriteStatus().error().message;
    }
    // The verification report's rows so far (an empty array until written).
    Json rows(const std::string& report) const {
        Json parsed = Json::parse(files::readFile(report).valueOr(""), nullptr, false);
        return parsed.is_array() ? parsed : Json::array();
    }
    // The first row so far that satisfies `match`, or null.
    Json findRow(const std::string& report, const std::function<bool(const Json&)>& match) const {
        for (const Json& row : rows(report))
            if (row.contains("capture") && match(row["capture"])) return row;
        return nullptr;
    }
    // Waits for a row that satisfies `match`; the row, or null.
    Json waitForRow(const std::string& report, const std::function<bool(const Json&)>& match, double deadline) {
        Json found;
        integration::waitUntil([&] {
            found = findRow(report, match);
            return !found.is_null();
        }, deadline);
        return found;
    }
    static bool verified(const Json& capture) {
        return capture.value("active", false) && capture.value("healthy", false) && capture.contains("session");
    }
};

TEST_F(LiveCapture, TheConsentProbePassesAndTheSelected4kDisplayIsGradedLive) {
    const std::string before = env->folder() + "/before.png", after = env->folder() + "/after.png";
    ASSERT_EQ(env->sim({"screenshot", "2", before}, 60).exitCode, 0);
    gradeThe4kDisplay();
    const std::string report = env->folder() + "/performance.json";
    app = env->spawn(integration::mainProgramPath(),
                     {"--performance-report-path=" + report, "--verify-performance-report-interval=5"});

    // The permission flow completes through the probe, then the restoration
    // releases the start-up hold and the 4K display's capture is verified.
    for (const char* line : {"startup live-capture consent probe starting; presentation remains held",
                             "startup live-capture consent ready", "\"phase\":\"ready\"",
                             "startup restore timing began after permission checks",
                             "startup display graph settled; beginning capture after complete restoration",
                             "capture verified first on-screen presentation physical=2",
                             "overlay transition complete visible=true bypass=false"})
        ASSERT_TRUE(waitForLog(line, 60)) << line << "\n" << logText();
    const std::string log = logText();
    EXPECT_EQ(log.find("captureUnavailable"), std::string::npos) << log;
    EXPECT_EQ(log.find("startup capture consent not available"), std::string::npos) << log;
    EXPECT_LT(log.find("startup live-capture consent ready"), log.find("startup restore timing began"));

    // The person sees the graded picture: the blue desktop and the purple
    // player window more saturated than before, the desktop still blue.
    QImage b(QString::fromStdString(before)), a;
    ASSERT_FALSE(b.isNull());
    // The player window (display-local 60...540 x 650...950) sweeps a bar
    // 40 points wide across a gradient; a strip of 400 points keeps it a
    // minority of the pixels whatever the frame.
    auto desktop = [](const QImage& image) { return integration::medianSaturation(image, 1700, 100, 20, 20); };
    auto player = [](const QImage& image) { return integration::medianSaturation(image, 100, 795, 400, 10); };
    const bool graded = integration::waitUntil([&] {
        if (env->sim({"screenshot", "2", after}, 60).exitCode != 0) return false;
        a = QImage(QString::fromStdString(after));
        return !a.isNull() && desktop(a) > desktop(b) + 4 &&
               player(a) > player(b) + 4;
    }, 30);
    platform::testing::saveArtifact(b, "live-capture", "laptop-4k-display-2-before");
    if (!a.isNull()) platform::testing::saveArtifact(a, "live-capture", "laptop-4k-display-2-graded-by-vistrel");
    ASSERT_TRUE(graded) << "desktop " << desktop(b) << " -> "
                        << (a.isNull() ? -1 : desktop(a)) << ", player "
                        << player(b) << " -> " << (a.isNull() ? -1 : player(a));
    const QColor shown = a.pixelColor(1700 * 2, 100 * 2);
    EXPECT_GT(shown.blue(), shown.red());

    // The performance report's timer writes once the flow is ready and
    // capture is released (at its first tick after that; every 5 s here
    // rather than 60 s).
    Json written;
    ASSERT_TRUE(integration::waitUntil([&] {
        written = Json::parse(files::readFile(report).valueOr(""), nullptr, false);
        return written.is_object();
    }, 120)) << logText();
    EXPECT_EQ(written.value("screenRecordingGranted", false), true);
    EXPECT_EQ(written.value("recoveryReady", false), true);
    EXPECT_EQ(written.value("filterEnabled", false), true);
    EXPECT_TRUE(waitForLog("local performance verification report saved", 5));

    auto click = env->sim({"menu", "click", "Quit"});
    ASSERT_EQ(click.exitCode, 0) << click.standardError;
    auto end = app->wait(30);
    EXPECT_EQ(end.exitCode, 0) << "signal " << end.signal.value_or(0) << " " << end.standardError;
}

// A verification run on the graded 4K display: its rows report an active,
// verified session of the whole 3840 x 2160 display.
TEST_F(LiveCapture, AVerificationRunReportsAVerified4kSession) {
    gradeThe4kDisplay();
    const std::string report = env->folder() + "/verification.json";
    app = env->spawn(integration::mainProgramPath(), {"--verify-live-capture=" + report});
    const Json row = waitForRow(report, verified, 90);
    ASSERT_FALSE(row.is_null()) << rows(report).dump() << "\n" << logText();
    const Json& capture = row["capture"];
    EXPECT_EQ(capture["activeDisplayCount"], 1);
    EXPECT_EQ(capture["cpuMode"], "normal");
    EXPECT_EQ(capture["recoveryFailures"], 0);
    EXPECT_EQ(capture["failureMessage"], "");
    EXPECT_EQ(capture["session"]["physicalDisplayID"], 2);
    EXPECT_EQ(capture["session"]["streamRunning"], true);
    EXPECT_EQ(capture["session"]["verifiedPresentation"], true);
    EXPECT_FALSE(capture["session"].contains("sessionsByDisplay"));
    EXPECT_NE(capture["session"]["streamPixels"].dump().find("3840"), std::string::npos) << capture["session"].dump();
    auto windows = env->sim({"windows"});
    std::string listing;
    for (const auto& line : windows.lines) listing += line + "\n";
    EXPECT_NE(listing.find("Vistrel verification pattern"), std::string::npos) << listing;
}

// A frozen capture: from 5 s on one source frame repeats; the session fails,
// waits out its cool-down and comes back verified (the fault fires once per
// process).
TEST_F(LiveCapture, AFrozenFrameFailsTheSessionWhichReturnsAfterItsCooldown) {
    gradeThe4kDisplay();
    const std::string report = env->folder() + "/verification.json";
    app = env->spawn(integration::mainProgramPath(), {"--verify-live-capture=" + report, "--verify-frozen-frame-after=5"});
    ASSERT_TRUE(waitForLog("verification: deliberately repeating one old source frame", 90)) << logText();
    // A person scrolls over the 4K display meanwhile, so its pictures are compared with the
    // desktop every few seconds, as while it is used, however slow the machine.
    Json back;
    integration::waitUntil([&] {
        (void)env->sim({"input", "scroll", "0", "1", "--at", "2400", "500"});
        back = findRow(report, [](const Json& c) { return verified(c) && c.value("recoveryFailures", 0) >= 1; });
        return !back.is_null();
    }, 90);
    ASSERT_FALSE(back.is_null()) << rows(report).dump() << "\n" << logText();
    EXPECT_EQ(back["capture"]["recoveryFailures"], 1);
    EXPECT_EQ(logCount("verification: deliberately repeating one old source frame"), 1u);
    EXPECT_EQ(logCount("starting capture overlay display=LG UltraFine"), 2u) << logText();
}

// The 4K display mirrors the scaling engine's virtual display: its capture
// proves the source with the marker; the switch latches that proof once as
// a wrong route, the session rebinds its stream locally, proves the source
// again and stays verified without a failure.
TEST_F(LiveCapture, AnInjectedWrongRouteRebindsOnceAndIsVerifiedAgain) {
    gradeThe4kDisplay();
    scaleThe4kDisplay(1792, 1008);
    const std::string report = env->folder() + "/verification.json";
    app = env->spawn(integration::mainProgramPath(), {"--verify-live-capture=" + report, "--verify-wrong-display-route-once"});
    ASSERT_TRUE(waitForLog("capture source marker verified physical=2", 120)) << logText();
    ASSERT_TRUE(waitForLog("verification: injecting one wrong-display route failure after source proof", 30)) << logText();
    ASSERT_TRUE(waitForLog("capture binding repaired locally physical=2", 30)) << logText();
    ASSERT_TRUE(waitForLog("capture rebound source marker verified physical=2", 30)) << logText();
    // The session's state since the rebinding: a verification row written
    // after it (one every 2 s for the run's first 150 s; a run whose rows
    // ended first fails here rather than waiting on).
    auto reverified = [](const Json& c) { return verified(c) && c["session"].value("sourceIdentityVerified", false); };
    const std::size_t rowsBefore = rows(report).size();
    Json capture;
    integration::waitUntil([&] {
        const Json all = rows(report);
        for (std::size_t i = rowsBefore; i < all.size(); ++i)
            if (all[i].contains("capture") && reverified(all[i]["capture"])) {
                capture = all[i]["capture"];
                return true;
            }
        return logText().find("verification: moving pattern finished") != std::string::npos;
    }, 90);
    ASSERT_FALSE(capture.is_null()) << rows(report).dump() << "\n" << logText();
    EXPECT_EQ(capture["recoveryFailures"], 0);
    EXPECT_NE(capture["session"]["captureSourceID"], 2) << "captured through the virtual display";
    EXPECT_EQ(logCount("verification: injecting one wrong-display route failure"), 1u);
    EXPECT_EQ(logCount("capture binding needs verification"), 1u);
}

}  // namespace
