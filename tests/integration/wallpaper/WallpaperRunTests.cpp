// A unified wallpaper on the laptop-4k world: cut for both displays, set as
// their desktop pictures, continuous across the seam in what a person sees,
// folders tinted with its first colour through the real folder colour tool,
// and everything put back at quit; a hover preview over both displays; after a move of the external display
// through the resolution worker the follower cuts it again quietly. Every
// wait has a real-time deadline.
#include <gtest/gtest.h>

#include <QImage>
#include <QLinearGradient>
#include <QPainter>

#include "Vistrel/capture/CaptureGeometry.h"
#include "Vistrel/displays/WallpaperSelection.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "Vistrel/restoration/DisplayTopology.h"
#include "Vistrel/scaling/ResolutionWallpaperKeeper.h"
#include "Vistrel/wallpaper/FolderTintController.h"
#include "Vistrel/wallpaper/GiantWallpaperFollower.h"
#include "Vistrel/wallpaper/GiantWallpaperOriginals.h"
#include "Vistrel/wallpaper/GiantWallpaperPreparation.h"
#include "Vistrel/wallpaper/WallpaperCancellation.h"
#include "Vistrel/wallpaper/WallpaperHoverPresenter.h"
#include "platform/core/Defaults.h"
#include "platform/core/Files.h"
#include "platform/core/Json.h"
#include "platform/display/DisplayServices.h"
#include "platform/sim/SocketClient.h"
#include "platform/testing/Artifacts.h"
#include "platform/testing/ScopedEnvironment.h"
#include "platform/testing/TestSystem.h"
#include "platform/ui/UiTesting.h"
#include "tests/integration/support/SimEnvironment.h"

using namespace std::chrono_literals;

namespace {

using platform::json::Json;
using Picture = vistrel::ResolutionWallpaperKeeper::Picture;

class WallpaperRun : public ::testing::Test {
protected:
    void SetUp() override {
        // laptop-4k with a picture file on every desktop, as a Mac has.
        auto text = platform::files::readFile(integration::binaryDir() + "/share/vistrel-sim/scenarios/laptop-4k.json");
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can rely on env
        // and the connection being there.
        ASSERT_TRUE(text);
        auto scenario = platform::json::parse(*text);
        ASSERT_TRUE(scenario);
        const std::string desktop = system.root() + "/Desktop.png";
        // This flat colour is what the hover test looks for once its preview has gone; change both
        // together.
        QImage plain(64, 40, QImage::Format_RGB32);
        plain.fill(QColor(30, 70, 120));
        ASSERT_TRUE(plain.save(QString::fromStdString(desktop)));
        (*scenario)["desktop"] = {{"default", {{"path", desktop}}}};
        const std::string path = system.root() + "/laptop-4k-pictures.json";
        ASSERT_TRUE(platform::files::atomicWrite(path, scenario->dump()));
        auto started = integration::SimEnvironment::start(path, 20);
        ASSERT_TRUE(started) << started.error().message;
        env = std::move(started).value();
        // The folder colour tool inherits the world's environment from this process.
        for (const auto& [name, value] : env->environment()) variables.set(name.c_str(), value);
        vistrel::configureAppLog(system.root() + "/wallpaper.log", vistrel::LogAppender::rotating);
        // Finds the server through the variables set just above, so it has to come after them.
        ASSERT_TRUE(platform::sim::connectFromEnvironment(system));
    }
    // Runs before the members are destroyed, so anything they log on their way out goes to the
    // other file and not to wallpaper.log.
    void TearDown() override { vistrel::configureAppLog(system.root() + "/unused.log", vistrel::LogAppender::rotating); }

    std::vector<vistrel::DisplayInfo> displays() {
        auto& services = system.get<platform::DisplayServices>();
        std::vector<vistrel::DisplayInfo> out;
        // A display without a usable record is left out, which is why the tests check the count
        // before they index. Each call reads the server again, so a call after a move gives the
        // new frames.
        for (std::uint32_t id : services.onlineDisplayList(16).value)
            if (auto info = vistrel::displayInfoFromDisplayServices(services, id)) out.push_back(*info);
        return out;
    }
    Json finder() {
        auto run = env->sim({"--json", "finder"});
        auto parsed = platform::json::parse(run.lines.empty() ? std::string() : run.lines[0]);
        // No output or unreadable output gives a null Json.
        return parsed ? *parsed : Json();
    }
    QImage screenshot(const std::string& display) {
        const std::string path = env->folder() + "/shot-" + display + ".png";
        // A failed screenshot comes back as a null image. Each call overwrites the last file of
        // that display.
        if (env->sim({"screenshot", display, path}, 60).exitCode != 0) return QImage();
        return QImage(QString::fromStdString(path));
    }
    // Runs the loop until `done`, moving the virtual clock on while it waits
    // for replies of the server, within `seconds` of real time.
    bool pumpUntil(const std::function<bool()>& done, double seconds) {
        // Each turn waits up to 100 ms of real time, so 60 seconds allow 600 turns. Only a turn
        // that ends without success moves the virtual clock on, which lets timers fall due that
        // waiting for the server alone would not reach.
        for (int turn = 0; turn < seconds * 10 && !done(); ++turn)
            if (!system.loop().waitFor(done, 100ms)) system.loop().advance(100ms);
        // Asked once more, since the last advance may have brought the result.
        return done();
    }
    // A picture whose colour changes smoothly across and down, so any misplaced crop shows at the seam.
    std::string writeGradient(const std::string& name) {
        // Red runs from 40 to 219 and blue from 200 down to 51 across the width, green from 60 to
        // 219 down the height. Halfway across, at x = 1200, red is 130 and blue 125. Multiplying
        // before dividing matters: x / 2400 alone would be 0 in whole numbers.
        QImage picture(2400, 900, QImage::Format_RGB32);
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                picture.setPixel(x, y, qRgb(40 + x * 180 / 2400, 60 + y * 160 / 900, 200 - x * 150 / 2400));
        const std::string source = system.root() + "/" + name;
        EXPECT_TRUE(picture.save(QString::fromStdString(source)));
        return source;
    }
    static bool near(QColor a, QColor b, int tolerance) {
        // Each channel is compared by itself: with a tolerance of 10, reds of 130 and 140 match,
        // 130 and 141 do not.
        return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
               std::abs(a.blue() - b.blue()) <= tolerance;
    }

    // Members are destroyed in reverse order: the connected system goes first, then the variables,
    // and the world's environment last. Keep env declared before the objects that use its server.
    std::unique_ptr<integration::SimEnvironment> env;
    platform::testing::ScopedEnvironment variables;
    platform::testing::TestSystem system;
    std::shared_ptr<platform::Defaults> defaults = system.defaults("com.local.wallpaper-run-tests");
};

TEST_F(WallpaperRun, AWallpaperSpansBothDisplaysTintsFoldersAndGoesBackAtQuit) {
    const auto list = displays();
    ASSERT_EQ(list.size(), 2u);
    const std::string source = writeGradient("Harbour.png");
    const std::uint32_t main = system.get<platform::DisplayServices>().mainDisplayID();
    auto prepared = vistrel::prepareGiantWallpaper(vistrel::fileURLText(source), list, system.root() + "/Wallpapers/cut",
                                                   std::make_shared<vistrel::WallpaperCancellation>(), main);
    ASSERT_TRUE(prepared) << prepared.error().message;

    vistrel::GiantWallpaperOriginals originals(*defaults);
    // Needed before the next line, which calls it.
    originals.makeTransaction = [this] { return std::make_unique<vistrel::GiantWallpaperTransaction>(system); };
    auto transaction = originals.makeTransaction();
    std::map<std::uint32_t, std::optional<Picture>> before;
    // Taken before anything is applied, to compare with after the restore. A desktop without a
    // picture is kept as an empty optional.
    for (const auto& d : list) before[d.id] = Picture::current(system, d.id);
    // Recording comes before applying; the other way round the crops themselves would be noted as
    // the pictures to go back to.
    ASSERT_TRUE(originals.record(*prepared, *transaction));
    ASSERT_TRUE(transaction->applyWallpaperTransaction(*prepared));
    // The server takes the pictures in its own time, and a screenshot before this point could
    // still show the old desktops.
    ASSERT_TRUE(system.loop().waitFor([&] { return transaction->isSettled(*prepared); }, 20s));

    // Both desktops show their crop; at the seam (400 points down, clear of windows) they meet.
    QImage laptop = screenshot("1"), external = screenshot("2");
    ASSERT_FALSE(laptop.isNull());
    ASSERT_FALSE(external.isNull());
    platform::testing::saveArtifact(laptop, "wallpaper-run", "laptop-4k-display-1");
    platform::testing::saveArtifact(external, "wallpaper-run", "laptop-4k-display-2");
    // Row 800 is 400 points at two pixels to the point. The samples are the third pixel from the
    // laptop's right edge and the third from the external display's left edge, so a correct cut
    // leaves only a tiny step of the gradient between them.
    const QColor left = laptop.pixelColor(laptop.width() - 3, 800), right = external.pixelColor(2, 800);
    EXPECT_TRUE(near(left, right, 10)) << left.name().toStdString() << " " << right.name().toStdString();
    // The outer ends have to differ. Without this check two desktops still showing the same flat
    // picture would pass the seam check above.
    EXPECT_FALSE(near(laptop.pixelColor(200, 800), external.pixelColor(external.width() - 200, 800), 30));

    // Folders take the wallpaper's first colour through the folder colour tool.
    auto tint = vistrel::FolderTintController::create(system, *defaults);
    tint->helperURL = [] { return std::optional<std::string>(integration::helperPath("Huemont")); };
    // Reads prepared by reference, which holds because prepared is declared before tint and so
    // outlives it.
    tint->source = [&]() -> std::optional<std::string> { return prepared->folderPaletteFile; };
    tint->mainID = [main] { return main; };
    // Taken before the refresh, so it holds the folder colour to return to.
    const Json original = finder();
    tint->refresh();
    // The palette is part of the condition because a controller that has not begun also has no
    // helper running and no request pending.
    auto idle = [&] { return !tint->isRunningHelper() && !tint->hasPendingRequest() && tint->palette(); };
    ASSERT_TRUE(system.loop().waitFor([&] { return idle(); }, 30s));
    Json tinted = finder();
    ASSERT_TRUE(tint->palette());
    EXPECT_EQ(tinted.value("tint", -1), 10) << tinted.dump();
    const Json& components = tinted["color"]["components"];
    ASSERT_TRUE(components.is_array()) << tinted.dump();
    // The tool's colour has passed through JSON text, hence a small tolerance instead of equality.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(components[c].get<double>(), tint->palette()->colours[0][c], 1e-6);

    // Quit: the pictures from before and the user's own folder colour come back.
    originals.restore();
    for (const auto& d : list) {
        auto now = Picture::current(system, d.id);
        // Fatal, because the comparison below reads the old picture whenever there is one now.
        // Having none before and none after also counts as restored.
        ASSERT_EQ(now.has_value(), before[d.id].has_value());
        if (now) {
            EXPECT_EQ(now->url, before[d.id]->url);
        }
    }
    EXPECT_TRUE(originals.originals.empty());
    bool done = false;
    // The completion comes later through the loop, so the Finder's state is read only after done
    // is set.
    tint->restoreForShutdown([&] { done = true; });
    ASSERT_TRUE(system.loop().waitFor([&] { return done; }, 30s));
    Json restored = finder();
    // The two fallbacks differ on purpose: if "tint" were missing on both sides, -1 against -2
    // would fail instead of passing unnoticed.
    EXPECT_EQ(restored.value("tint", -1), original.value("tint", -2)) << restored.dump();
}

TEST_F(WallpaperRun, AMoveThroughTheWorkerIsFollowedByAQuietRecut) {
    const auto list = displays();
    ASSERT_EQ(list.size(), 2u);
    const std::string copies = system.root() + "/Wallpapers";
    vistrel::GiantWallpaperOriginals originals(*defaults);
    originals.makeTransaction = [this] { return std::make_unique<vistrel::GiantWallpaperTransaction>(system); };
    auto follower = vistrel::GiantWallpaperFollower::create(system, *defaults);
    const std::uint32_t main = system.get<platform::DisplayServices>().mainDisplayID();
    // No scaling controller takes part in this test, so the follower is told that nothing else is
    // in progress.
    follower->isSettled = [] { return true; };
    follower->makeTransaction = originals.makeTransaction;
    // The recut goes through the same originals as the first apply, so the restore at the end
    // covers both.
    follower->preserveOriginals = [&](const vistrel::GiantWallpaperPrepared& p, vistrel::GiantWallpaperTransaction& t) {
        return originals.record(p, t);
    };
    follower->mainDisplayID = [main] { return main; };
    follower->copiesRoot = copies;
    follower->settleLimit = platform::Seconds(30);  // the server answers in real time; the loop's clock moves only while it waits
    // Gives the follower the arrangement from before the move; follow gets the new one below.
    follower->setDisplays(list);

    // The wallpaper as the presenter leaves it: applied, shown, remembered.
    auto prepared = vistrel::prepareGiantWallpaper(vistrel::fileURLText(writeGradient("Lagoon.png")), list, copies + "/first",
                                                   std::make_shared<vistrel::WallpaperCancellation>(), main);
    ASSERT_TRUE(prepared) << prepared.error().message;
    auto transaction = originals.makeTransaction();
    ASSERT_TRUE(originals.record(*prepared, *transaction));
    ASSERT_TRUE(transaction->applyWallpaperTransaction(*prepared));
    ASSERT_TRUE(system.loop().waitFor([&] { return transaction->isSettled(*prepared); }, 20s));
    // Hands the follower the applied wallpaper as its selection, which the recut after the move
    // starts from.
    follower->retainSource(*prepared);
    ASSERT_TRUE(follower->selection);

    // The external display moves to the laptop's left through Brannock's "--arrange".
    auto listed = env->run(integration::helperPath("Brannock"), {"--list"}, 60);
    ASSERT_EQ(listed.exitCode, 0) << listed.standardError;
    ASSERT_EQ(listed.lines.size(), 1u);
    const Json before = platform::json::parse(listed.lines[0]).value_or(Json())["displays"];
    ASSERT_EQ(before.size(), 2u);
    Json desired = before;
    // Only the display away from x = 0 is moved. One that is 1920 points wide goes to x = -1920,
    // so its right edge lies at 0 and touches the laptop's left edge. The other fields stay as the
    // worker printed them.
    for (Json& d : desired)
        if (d.value("x", 0.0) != 0.0) d["x"] = -d.value("boundsWidth", 0.0);
    const std::string request = env->folder() + "/arrange.json";
    ASSERT_TRUE(platform::files::atomicWrite(request, Json{{"before", before}, {"desired", desired}}.dump()));
    auto arranged = env->run(integration::helperPath("Brannock"), {"--arrange", request}, 60);
    ASSERT_EQ(arranged.exitCode, 0) << (arranged.lines.empty() ? arranged.standardError : arranged.lines[0]);
    const auto moved = displays();
    ASSERT_EQ(moved.size(), 2u);
    // Picked by id, so the order of the list does not matter.
    const vistrel::DisplayInfo& external = moved[0].id == main ? moved[1] : moved[0];
    // Makes sure the move took place; otherwise the recut would be judged against the old
    // arrangement.
    ASSERT_LT(external.frame.minX(), 0);

    // Empty means no answer yet, false means the follower gave up. The wait ends on either, and
    // the check after it tells them apart.
    std::optional<bool> followed;
    follower->follow(moved, std::nullopt, [&](bool ok) { followed = ok; });
    ASSERT_TRUE(pumpUntil([&] { return followed.has_value(); }, 60));
    ASSERT_TRUE(*followed);

    // New crops in a new folder of their own, on both desktops, and still one picture across the new seam.
    const auto& selection = *follower->selection;
    // The selection must now belong to the new arrangement, not to the one it was first cut for.
    EXPECT_EQ(selection.signature, vistrel::displayTopologySignature(moved));
    for (const auto& d : moved) {
        const std::string crop = selection.files.at(d.key);
        // Display keys outlast the move, so the same key finds the old crop and the new one. A
        // missing key makes at() throw and the test fail.
        EXPECT_NE(crop, prepared->files.at(d.key));
        const std::string folder = platform::files::parent(vistrel::fileURLPath(crop).value_or(""));
        // The crop's folder must lie directly in the copies folder: the old crop is in
        // copies/first, the new one in a sibling of it.
        EXPECT_EQ(platform::files::parent(folder), copies);
        EXPECT_NE(folder, copies + "/first");
        auto shown = Picture::current(system, d.id);
        ASSERT_TRUE(shown);
        // Both sides are standardised, so two spellings of one file URL compare as equal.
        EXPECT_EQ(vistrel::standardizedFileURL(shown->url), vistrel::standardizedFileURL(crop));
    }
    QImage laptop = screenshot(std::to_string(main)), outside = screenshot(std::to_string(external.id));
    ASSERT_FALSE(laptop.isNull());
    ASSERT_FALSE(outside.isNull());
    platform::testing::saveArtifact(laptop, "wallpaper-run", "moved-display-1");
    platform::testing::saveArtifact(outside, "wallpaper-run", "moved-display-2");
    // The sides are swapped compared with the first test: the external display is now on the left,
    // and its right edge meets the laptop's left edge.
    const QColor left = outside.pixelColor(outside.width() - 3, 800), right = laptop.pixelColor(2, 800);
    EXPECT_TRUE(near(left, right, 10)) << left.name().toStdString() << " " << right.name().toStdString();
    originals.restore();
}

TEST_F(WallpaperRun, AHoverPreviewCoversBothDisplaysUntilItEnds) {
    platform::ui::testing::ensureQtApplication();  // the previews are windows
    const auto list = displays();
    ASSERT_EQ(list.size(), 2u);
    QImage halves(2400, 900, QImage::Format_RGB32);
    // Each temporary painter ends with its statement. That matters, as an image can have only one
    // active painter at a time, and the drawing must be finished before the save.
    QPainter(&halves).fillRect(0, 0, 1200, 900, QColor(220, 60, 40));
    QPainter(&halves).fillRect(1200, 0, 1200, 900, QColor(40, 180, 90));
    const std::string source = system.root() + "/Halves.png";
    ASSERT_TRUE(halves.save(QString::fromStdString(source)));
    auto hover = vistrel::WallpaperHoverPresenter::create(system);
    hover->reduceMotion = [] { return true; };  // at full strength at once
    hover->update(list);
    hover->show(vistrel::fileURLText(source));
    // The pictures are prepared after show returns, one for each display.
    ASSERT_TRUE(system.loop().waitFor([&] { return hover->previewPictures.size() == 2; }, 20s));
    auto shows = [&](const std::string& display, QPoint at, QColor colour) {
        for (int turn = 0; turn < 40; ++turn) {  // each turn one screenshot, about half a second
            // The condition is never true, so this simply runs the loop for 100 ms and lets the
            // preview windows reach the server. With the screenshot, 40 turns come to roughly 24
            // seconds at most.
            system.loop().waitFor([] { return false; }, 100ms);
            if (near(screenshot(display).pixelColor(at), colour, 12)) return true;
        }
        return false;
    };
    // The laptop (left) shows the red half, the 4K display the green one, over their desktops.
    EXPECT_TRUE(shows("1", {400, 600}, QColor(220, 60, 40)));
    EXPECT_TRUE(shows("2", {3400, 1600}, QColor(40, 180, 90)));
    platform::testing::saveArtifact(screenshot("2"), "wallpaper-run", "hover-preview-display-2");
    hover->hide(true);
    system.runUntilIdle();
    // The plain colour SetUp painted. Polling again allows for the windows leaving the server a
    // little after hide.
    EXPECT_TRUE(shows("2", {100, 100}, QColor(30, 70, 120)));  // the desktop, clear of windows
    platform::testing::saveArtifact(screenshot("2"), "wallpaper-run", "hover-preview-ended-display-2");
}

}  // namespace
