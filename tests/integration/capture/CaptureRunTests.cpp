// vistrel-capture-run on the laptop-4k world: the 4K display's overlay is
// revealed, a person's screenshot shows the known window colours graded, and
// the heartbeat lease is armed with the session's health until the shutdown.
// With the 4K display mirroring a virtual display that another process (the
// resolution worker) owns, the session captures through that display and is
// revealed only once its marker was seen there.
#include <gtest/gtest.h>

#include <QImage>
#include <csignal>

#include "Vistrel/recovery/SafetyRecords.h"
#include "platform/core/Files.h"
#include "platform/core/Json.h"
#include "platform/testing/Artifacts.h"
#include "tests/integration/support/PictureChecks.h"
#include "tests/integration/support/SimEnvironment.h"
#include "tests/integration/support/WorkerRequests.h"

namespace {

std::optional<vistrel::SafetyLease> lease(const std::string& folder) { return vistrel::readSafetyLease(folder); }

TEST(CaptureRun, GradesTheExternalDisplayLiveAndArmsTheLeaseWithItsHealth) {
    auto started = integration::SimEnvironment::start("laptop-4k", 20);
    ASSERT_TRUE(started) << started.error().message;
    auto& env = **started;
    const std::string before = env.folder() + "/before.png", after = env.folder() + "/after.png";
    ASSERT_EQ(env.sim({"screenshot", "2", before}, 60).exitCode, 0);

    auto run = env.spawn(integration::toolPath("vistrel-capture-run"), {"--bundle", integration::bundleDir(), "--saturation-index=2"});
    ASSERT_TRUE(run->waitForLine([](const std::string& l) { return l == "ready true"; }, 30)) << run->wait(1).standardError;
    auto folderLine = run->waitForLine([](const std::string& l) { return l.rfind("folder ", 0) == 0; }, 5);
    ASSERT_TRUE(folderLine);
    const std::string safety = folderLine->substr(7);
    ASSERT_TRUE(run->waitForLine([](const std::string& l) { return l == "session 2 revealed"; }, 90)) << [&] {
        std::string all;
        for (const auto& l : run->lines()) all += l + "\n";
        return all;
    }();
    EXPECT_FALSE(run->waitForLine([](const std::string& l) { return l.rfind("session 1", 0) == 0; }, 0.1))
        << "the built-in panel gets no session";

    // The lease is armed by the session's health, and nothing is stalled.
    ASSERT_TRUE(integration::waitUntil([&] { return lease(safety) && lease(safety)->armed; }, 10));
    EXPECT_FALSE(lease(safety)->pipelineStalled);
    EXPECT_FALSE(lease(safety)->shutdown);

    // Past the 0.2 s colour fade, the person sees the graded picture: the blue
    // desktop and the purple player window more saturated than before.
    QImage b(QString::fromStdString(before)), a;
    ASSERT_FALSE(b.isNull());
    // The player window (display-local 60...540 x 650...950) sweeps a bar
    // 40 points wide across a gradient; a strip of 400 points keeps it a
    // minority of the pixels whatever the frame.
    auto desktop = [](const QImage& image) { return integration::medianSaturation(image, 1700, 100, 20, 20); };
    auto player = [](const QImage& image) { return integration::medianSaturation(image, 100, 795, 400, 10); };
    const bool graded = integration::waitUntil([&] {
        if (env.sim({"screenshot", "2", after}, 60).exitCode != 0) return false;
        a = QImage(QString::fromStdString(after));
        return !a.isNull() && desktop(a) > desktop(b) + 4 &&
               player(a) > player(b) + 4;
    }, 30);
    platform::testing::saveArtifact(b, "capture-run", "laptop-4k-display-2-before");
    if (!a.isNull()) platform::testing::saveArtifact(a, "capture-run", "laptop-4k-display-2-graded");
    ASSERT_TRUE(graded) << "desktop " << desktop(b) << " -> " << (a.isNull() ? -1 : desktop(a))
                        << ", player " << player(b) << " -> "
                        << (a.isNull() ? -1 : player(a));
    // Hue kept: the desktop stays blue.
    const QColor shown = a.pixelColor(1700 * 2, 100 * 2);
    EXPECT_GT(shown.blue(), shown.red());

    run->signal(SIGTERM);
    auto end = run->wait(30);
    EXPECT_EQ(end.exitCode, 0) << end.standardError;
    // The final lease is marked as shutdown, so the guard ends without recovering.
    EXPECT_TRUE(!lease(safety) || lease(safety)->shutdown);
    EXPECT_FALSE(platform::files::exists(env.folder() + "/home/Library/Logs/Glowmere/Vistrel-recovery-last.json"));
}

TEST(CaptureRun, ADisplayMirroringAnotherProcesssVirtualDisplayPassesTheMarkerProof) {
    using Json = platform::json::Json;
    auto started = integration::SimEnvironment::start("laptop-4k", 20);
    ASSERT_TRUE(started) << started.error().message;
    auto& env = **started;

    // The worker shows the 4K display at 1600 x 900 through a virtual display
    // of its own, which the 4K display mirrors; it lives while it is pinged.
    const std::string requestPath = env.folder() + "/session.json";
    ASSERT_TRUE(platform::files::atomicWrite(requestPath, platform::json::compact(integration::laptop4kSessionRequest(1600, 900))).ok());
    auto worker = env.spawn(integration::helperPath("Brannock"), {requestPath});
    // Waits for a line of `child` while keeping the worker alive.
    auto awaitLine = [&](integration::ChildProcess& child, const std::function<bool(const std::string&)>& match,
                         double seconds) -> std::optional<std::string> {
        for (double waited = 0; waited < seconds; waited += 0.25) {
            worker->write("ping\n");
            if (auto line = child.waitForLine(match, 0.25)) return line;
        }
        return std::nullopt;
    };
    auto ready = awaitLine(*worker, [](const std::string& l) { return l.find("\"event\":\"ready\"") != std::string::npos; }, 90);
    ASSERT_TRUE(ready) << worker->wait(1).standardError;
    const auto virtualID = platform::json::parse(*ready).value_or(Json()).value("virtualID", 0);
    ASSERT_NE(virtualID, 0);

    const std::string before = env.folder() + "/mirrored-before.png";
    worker->write("ping\n");
    ASSERT_EQ(env.sim({"screenshot", "2", before}, 60).exitCode, 0);

    auto run = env.spawn(integration::toolPath("vistrel-capture-run"), {"--bundle", integration::bundleDir(), "--saturation-index=2"});
    ASSERT_TRUE(awaitLine(*run, [](const std::string& l) { return l == "ready true"; }, 30)) << run->wait(1).standardError;
    ASSERT_TRUE(awaitLine(*run, [](const std::string& l) { return l == "session 2 revealed"; }, 90)) << [&] {
        std::string all;
        for (const auto& l : run->lines()) all += l + "\n";
        return all;
    }();
    EXPECT_FALSE(run->waitForLine([&](const std::string& l) { return l.rfind("session " + std::to_string(virtualID), 0) == 0; }, 0.1))
        << "the worker's virtual display is graded through the display that shows it";
    // The proof precedes the reveal; its log line reaches the file in the log's own time.
    const std::string proof = "capture source marker verified physical=2 source=" + std::to_string(virtualID);
    std::string log;
    int looks = 0;
    EXPECT_TRUE(integration::waitUntil([&] {
        if (looks++ % 10 == 0) worker->write("ping\n");
        log = platform::files::readFile(env.folder() + "/home/Library/Logs/Glowmere/Glowmere.log").valueOr("");
        return log.find(proof) != std::string::npos;
    }, 10)) << log;

    // The desktop the virtual display shows comes out graded on the 4K display.
    const std::string shown = env.folder() + "/mirrored.png";
    const QImage b(QString::fromStdString(before));
    ASSERT_FALSE(b.isNull());
    auto desktop = [](const QImage& image) { return integration::medianSaturation(image, 1700, 100, 20, 20); };
    QImage picture;
    int polls = 0;
    const bool graded = integration::waitUntil([&] {
        if (polls++ % 10 == 0) worker->write("ping\n");
        if (env.sim({"screenshot", "2", shown}, 60).exitCode != 0) return false;
        picture = QImage(QString::fromStdString(shown));
        return !picture.isNull() && desktop(picture) > desktop(b) + 4;
    }, 30);
    platform::testing::saveArtifact(b, "capture-run", "laptop-4k-display-2-mirroring-virtual-before");
    if (!picture.isNull()) platform::testing::saveArtifact(picture, "capture-run", "laptop-4k-display-2-mirroring-virtual-graded");
    EXPECT_TRUE(graded) << "desktop " << desktop(b) << " -> " << (picture.isNull() ? -1 : desktop(picture));

    run->signal(SIGTERM);
    EXPECT_EQ(run->wait(30).exitCode, 0);
    worker->closeStandardInput();
    EXPECT_EQ(worker->wait(30).exitCode, 0);
}

}  // namespace
