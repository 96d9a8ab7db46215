// vistrel-controls on the laptop-4k world: an edit through the Brightness
// slider reaches the 4K display's gamma table while the program runs and is
// undone when it ends; --png draws the window; side-by-side match puts its
// duplicate board on the 4K display; the guide and the changelog draw.
#include <gtest/gtest.h>

#include <QImage>
#include <csignal>

#include "platform/core/Json.h"
#include "platform/testing/Artifacts.h"
#include "tests/integration/support/SimEnvironment.h"

namespace {

// The table of a `vistrel-sim get-gamma` reply (its last member), without the flags before it.
std::string table(const integration::RunResult& reply) {
    // Lines are joined again with newlines because the reply is compared and searched as one text,
    // never parsed.
    std::string all;
    for (const auto& l : reply.lines) all += l + "\n";
    const auto at = all.find("\"table\"");
    // A reply without a table comes back whole, so an error text still shows up in the failure
    // message instead of an empty string. Otherwise everything from the key to the end of the
    // reply is kept.
    return at == std::string::npos ? all : all.substr(at);
}

// Works by comparing three readings of the display's table as text: before the program starts,
// while it stays open, and after it has ended. The laptop's table is read as well, to prove that
// the edit stays on the selected display.
TEST(ControlsRun, ABrightnessEditReachesTheGammaTableUntilTheProgramEnds) {
    auto started = integration::SimEnvironment::start("laptop-4k", 20);
    ASSERT_TRUE(started) << started.error().message;
    auto& env = **started;
    const auto reply = env.sim({"get-gamma", "2"});
    ASSERT_EQ(reply.exitCode, 0) << reply.standardError;
    const std::string identity = table(reply);
    // Guards the later comparisons: if this first reading held no real table, the check for a
    // changed table could pass without any edit having arrived.
    ASSERT_NE(identity.find("blue"), std::string::npos) << identity;
    const std::string laptop = table(env.sim({"get-gamma", "1"}));

    auto run = env.spawn(integration::toolPath("vistrel-controls"), {"--select", "2", "--edit", "brightness=0.5", "--stay"});
    ASSERT_TRUE(run->waitForLine([](const std::string& l) { return l == "ready"; }, 60)) << run->wait(1).standardError;
    // Read once, without polling, so this relies on the edit having reached the table by the time
    // "ready" is printed.
    EXPECT_NE(table(env.sim({"get-gamma", "2"})), identity);
    EXPECT_EQ(table(env.sim({"get-gamma", "1"})), laptop) << "only the selected display changes";

    run->signal(SIGTERM);
    const auto end = run->wait(30);
    EXPECT_EQ(end.exitCode, 0) << end.standardError;
    // Polled, as the server may show the restored table a moment after the process has gone. The
    // text must match exactly, so a table that is merely close to the first one fails.
    EXPECT_TRUE(integration::waitUntil([&] { return table(env.sim({"get-gamma", "2"})) == identity; }, 10));
}

TEST(ControlsRun, DrawsTheWindowIntoAPicture) {
    auto started = integration::SimEnvironment::start("laptop-4k", 20);
    ASSERT_TRUE(started) << started.error().message;
    auto& env = **started;
    const std::string file = env.folder() + "/controls.png";
    // Without --stay the program must draw, write the file and exit by itself within the 60
    // seconds; run returns only then, so the picture can be read straight away.
    const auto run = env.run(integration::toolPath("vistrel-controls"),
                             {"--section", "colours", "--select", "2", "--edit", "temperature=0.3", "--png", file}, 60);
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    const QImage image(QString::fromStdString(file));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), 908);
    platform::testing::saveArtifact(image, "controls", "vistrel-controls-colours");

    // A refused edit has to end with exactly 2; another failing code, such as that of a crash,
    // would not do.
    const auto wrong = env.run(integration::toolPath("vistrel-controls"), {"--edit", "glow=2"}, 30);
    EXPECT_EQ(wrong.exitCode, 2);
}

TEST(ControlsRun, SideBySideMatchPutsTheDuplicateOnTheMatchedDisplay) {
    auto started = integration::SimEnvironment::start("laptop-4k", 20);
    ASSERT_TRUE(started) << started.error().message;
    auto& env = **started;
    const std::string file = env.folder() + "/match.png";
    const auto drawn = env.run(integration::toolPath("vistrel-controls"), {"--select", "2", "--match", "--png", file}, 60);
    ASSERT_EQ(drawn.exitCode, 0) << drawn.standardError;
    // One --png path yields two pictures: for match.png the duplicate board is expected beside it
    // as match-duplicate.png, in the same folder.
    for (const std::string name : {"match", "match-duplicate"}) {
        const QImage image(QString::fromStdString(env.folder() + "/" + name + ".png"));
        ASSERT_FALSE(image.isNull()) << name;
        platform::testing::saveArtifact(image, "controls", "vistrel-controls-" + name);
    }

    // A second launch is needed because the drawing run has already exited, and the window list
    // can only show windows of a program that is still running.
    auto run = env.spawn(integration::toolPath("vistrel-controls"), {"--select", "2", "--match", "--stay"});
    ASSERT_TRUE(run->waitForLine([](const std::string& l) { return l == "ready"; }, 60)) << run->wait(1).standardError;
    // The duplicate's window: on the 4K display (right of the 1440-point laptop), at its left edge.
    std::optional<platform::json::Json> duplicate;
    // Each poll asks for a new list. A reply that does not parse counts as "not yet" and is tried
    // again, until the duplicate is found or 10 seconds have passed.
    EXPECT_TRUE(integration::waitUntil(
        [&] {
            const auto listed = env.sim({"--json", "windows"});
            std::string all;
            for (const auto& l : listed.lines) all += l;
            const auto json = platform::json::parse(all);
            if (!json) return false;
            for (const auto& w : (*json)["windows"])
                if (w.value("name", std::string()) == "Side by side match" && w.value("onScreen", true)) duplicate = w;
            return duplicate.has_value();
        },
        10));
    // The wait above only records a failure, so this stops the test before an empty optional is
    // dereferenced.
    ASSERT_TRUE(duplicate);
    // Bounds are read as x, y, width and height in coordinates shared by both displays, which is
    // why the left edge of the 4K display is 1440 and not 0.
    const auto& b = (*duplicate)["bounds"];
    EXPECT_EQ(b[0].get<double>(), 1440);
    EXPECT_GE(b[1].get<double>(), 0);
    EXPECT_GT(b[2].get<double>(), 400);
    run->signal(SIGTERM);
    EXPECT_EQ(run->wait(30).exitCode, 0);
}

TEST(ControlsRun, DrawsTheGuideAndTheChangelog) {
    auto started = integration::SimEnvironment::start("laptop-4k", 20);
    ASSERT_TRUE(started) << started.error().message;
    auto& env = **started;
    for (const std::string what : {"guide", "changelog"}) {
        const std::string file = env.folder() + "/" + what + ".png";
        const auto run = env.run(integration::toolPath("vistrel-controls"), {"--" + what, "--png", file}, 60);
        ASSERT_EQ(run.exitCode, 0) << run.standardError;
        const QImage image(QString::fromStdString(file));
        ASSERT_FALSE(image.isNull()) << what;
        platform::testing::saveArtifact(image, "controls", "vistrel-controls-" + what);
        if (what == "guide") {
            // The dimmed backdrop beside the card.
            const QColor edge = image.pixelColor(4, image.height() / 2);
            // Qt's lightness runs from 0 to 255, so an undimmed white backdrop would give 255 and
            // fail.
            EXPECT_LT(edge.lightness(), 215) << edge.name().toStdString();
        }
    }
    // The two pages exclude each other: asking for both is refused with the same code 2 as a wrong
    // edit.
    EXPECT_EQ(env.run(integration::toolPath("vistrel-controls"), {"--guide", "--changelog"}, 30).exitCode, 2);
}

}  // namespace
