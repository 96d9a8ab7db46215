// The presenter on the virtual clock with a fake desktop: covers, the
// transaction underneath, the settle poll, the folder stage and the reveal.
#include <gtest/gtest.h>

#include "Vistrel/capture/CaptureGeometry.h"
#include "Vistrel/restoration/DisplayTopology.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "Vistrel/wallpaper/FolderTintController.h"
#include "Vistrel/wallpaper/GiantWallpaperFollower.h"
#include "Vistrel/wallpaper/GiantWallpaperPresenter.h"
#include "Vistrel/wallpaper/tests/FakeDesktop.h"
#include "Vistrel/wallpaper/tests/WallpaperTestSupport.h"
#include "platform/core/Defaults.h"
#include "platform/core/Files.h"
#include "platform/testing/Artifacts.h"
#include "platform/testing/TestSystem.h"
#include "platform/ui/UiTesting.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

using namespace wallpaper_testing;
using Picture = ResolutionWallpaperKeeper::Picture;

// The presenter, the follower and the tint controller share one virtual clock and one FakeDesktop.
// A test starts present(), moves the clock with system.advance() and then reads desktop, outcomes
// and the public fields of the three objects.
class Presenter : public ::testing::Test {
protected:
    // The body runs after the member initialisers below, so the Qt application is ensured before
    // SetUp() draws pictures, but not before the create() calls.
    Presenter() { platform::ui::testing::ensureQtApplication(); }
    // Declared first because the members below are initialised from it; in reverse, they are
    // destroyed before it.
    platform::testing::TestSystem system;
    LogCapture log{system.root()};
    std::shared_ptr<platform::Defaults> defaults = system.defaults("presenter-test");
    FakeDesktop desktop;
    std::shared_ptr<GiantWallpaperPresenter> presenter = GiantWallpaperPresenter::create(system);
    std::shared_ptr<GiantWallpaperFollower> follower = GiantWallpaperFollower::create(system, *defaults);
    std::shared_ptr<FolderTintController> tint = FolderTintController::create(system, *defaults);
    // Three 64 x 40 displays side by side from x = 0, 64 and 128. Together they span 192 x 40, the
    // size of the source picture in SetUp(), and their keys match the screens of the fake desktop.
    std::vector<DisplayInfo> list{display(1, "K1", {0, 0, 64, 40}), display(2, "K2", {64, 0, 64, 40}),
                                  display(3, "K3", {128, 0, 64, 40})};
    GiantWallpaperPrepared prepared;
    // One entry for each completion call, an empty one meaning success. Checking the size as well
    // as the value shows that a completion did not run twice.
    std::vector<std::optional<platform::Error>> outcomes;

    void SetUp() override {
        desktop.screens = {{1, "K1"}, {2, "K2"}, {3, "K3"}};
        // These old addresses are compared as text after a rollback; SetUp() creates no files
        // behind them.
        for (std::uint32_t id : {1u, 2u, 3u}) desktop.pictures[id] = Picture{"file:///old/" + std::to_string(id) + ".jpg", {}};
        const std::string folder = system.root() + "/Wallpapers/11111111-0000-4000-8000-000000000001";
        ASSERT_TRUE(platform::files::createFolders(folder));
        const QColor colours[] = {QColor(200, 60, 60), QColor(60, 200, 60), QColor(60, 60, 200)};
        // Files count from 0 and keys from 1, so K1 gets display-0.jpg and K3 gets display-2.jpg.
        for (int i = 0; i < 3; ++i)
            prepared.files["K" + std::to_string(i + 1)] =
                fileURLText(writePicture(filled(64, 40, colours[i]), folder + "/display-" + std::to_string(i) + ".jpg"));
        prepared.source = fileURLText(writePicture(filled(192, 40, Qt::gray), system.root() + "/source.jpg"));
        // Must come from the same list that setDisplays() gets below, or present() refuses with
        // `changed`.
        prepared.signature = displayTopologySignature(list);
        // The presenter and the follower write to the same fake, so desktop.writes shows what
        // either of them did.
        presenter->makeTransaction = [this] { return desktop.transaction(); };
        presenter->follower = follower;
        presenter->folderTint = tint;
        follower->makeTransaction = [this] { return desktop.transaction(); };
        follower->copiesRoot = system.root() + "/Wallpapers";
        tint->helperURL = [] { return std::optional<std::string>{}; };
        tint->mainID = [] { return 1u; };
        presenter->setDisplays(list);
        follower->setDisplays(list);
    }
    GiantWallpaperPresenter::Completion record() {
        return [this](std::optional<platform::Error> e) { outcomes.push_back(e); };
    }
    double coverAlpha(const std::string& key) { return presenter->windows.at(key)->alphaValue(); }
};

TEST_F(Presenter, CoversFadeInThePicturesChangeAndTheSourceIsRetained) {
    presenter->present(prepared, record());
    EXPECT_TRUE(presenter->busy);
    EXPECT_EQ(presenter->windows.at("K2")->frame(), list[1].frame);
    auto cover = presenter->windows.at("K2")->snapshot();
    platform::testing::saveArtifact(cover, "wallpaper", "presenter-cover");
    // present() puts the covers up but writes nothing yet; the pictures change only once the clock
    // moves, here within 80 ms.
    EXPECT_TRUE(desktop.writes.empty());
    system.advance(80ms);
    EXPECT_EQ(desktop.url(2), prepared.files["K2"]);
    system.advance(100ms);  // first poll: settled; the stage's colour is still being made
    system.runUntilIdle();
    ASSERT_TRUE(follower->selection);
    EXPECT_EQ(follower->selection->files, prepared.files);
    EXPECT_TRUE(log.contains("wallpaper reveal began after folder-colour preparation"));
    // With the 180 ms before, this reaches 5.18 s of virtual time, by which the reveal has ended
    // and the completion has run once.
    system.advance(2s);
    system.advance(3s);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0]);
    EXPECT_FALSE(presenter->busy);
    EXPECT_FALSE(tint->stage());
    // A finished cover is kept rather than removed: its window stays in the map, shrunk to 1 x 1
    // at the parked opacity.
    EXPECT_EQ(presenter->windows.at("K1")->frame().size, (platform::Size{1, 1}));
    EXPECT_DOUBLE_EQ(coverAlpha("K1"), GiantWallpaperPresenter::kParkedAlpha);
}

TEST_F(Presenter, RefusesWhileBusyOrForAnotherTopology) {
    presenter->present(prepared, record());
    // The refusal arrives inside the call, without a clock step. outcomes[0] therefore belongs to
    // this second call, while the first presentation is still running.
    presenter->present(prepared, record());
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(giantWallpaperApplyError(*outcomes[0]), GiantWallpaperApplyError::changed);
    EXPECT_TRUE(presenter->busy);

    // This presenter has never run, so its refusal cannot come from being busy: it knows two
    // displays while the signature was made for three.
    auto other = GiantWallpaperPresenter::create(system);
    other->setDisplays({list[0], list[1]});
    other->present(prepared, record());
    EXPECT_EQ(giantWallpaperApplyError(*outcomes[1]), GiantWallpaperApplyError::changed);
    // The copy names the same paths, so the unlink takes the K3 file from `prepared` as well; a
    // step added after it must not count on that file.
    GiantWallpaperPrepared missing = prepared;
    ::unlink(fileURLPath(missing.files["K3"])->c_str());
    auto third = GiantWallpaperPresenter::create(system);
    third->setDisplays(list);
    third->present(missing, record());
    EXPECT_EQ(giantWallpaperApplyError(*outcomes[2]), GiantWallpaperApplyError::unavailable);
    EXPECT_FALSE(third->busy);
}

TEST_F(Presenter, AFailedWriteRollsBackAndClosesTheStageAsFailed) {
    desktop.failing = {2};
    presenter->present(prepared, record());
    system.advance(100ms);
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_TRUE(outcomes[0]);
    // The desktop's own error reaches the caller unchanged, not turned into a
    // GiantWallpaperApplyError.
    EXPECT_EQ(outcomes[0]->code, 7);
    for (std::uint32_t id : {1u, 2u, 3u}) EXPECT_EQ(desktop.url(id), "file:///old/" + std::to_string(id) + ".jpg");
    EXPECT_FALSE(tint->stage());
    EXPECT_FALSE(presenter->busy);
    EXPECT_DOUBLE_EQ(coverAlpha("K2"), GiantWallpaperPresenter::kParkedAlpha);
}

TEST_F(Presenter, PicturesNotShownWithinFourSecondsAreRolledBack) {
    desktop.unsettled = {3};
    presenter->present(prepared, record());
    // At 4.0 s the failure has not been reported yet; at 4.3 s it has, once.
    system.advance(4s);
    EXPECT_TRUE(outcomes.empty());
    system.advance(300ms);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(giantWallpaperApplyError(*outcomes[0]), GiantWallpaperApplyError::notSettled);
    EXPECT_EQ(desktop.url(1), "file:///old/1.jpg");
    // The follower learns of a selection after the pictures have settled, so a rolled-back attempt
    // leaves it without one.
    EXPECT_FALSE(follower->selection);
}

TEST_F(Presenter, ContinuingAHoverPreviewStartsFromItsOpacityWithoutAHold) {
    std::vector<std::string> hides;
    presenter->hover.previewOpacity = [this](const std::string& source) {
        return source == prepared.source ? std::optional<double>(0.4) : std::nullopt;
    };
    presenter->hover.hide = [&](bool immediately) { hides.push_back(immediately ? "now" : "fade"); };
    bool rippled = false;
    presenter->ripple = [&](platform::ui::Window&, const QImage&, const platform::Rect&, const platform::Rect&, platform::HostTime,
                            std::function<bool()>) {
        rippled = true;
        return std::optional<std::function<void()>>{};
    };
    const platform::HostTime start = system.clock().hostReading();
    presenter->present(prepared, record());
    // present() sets the end of the fade before it returns, so the difference can be taken without
    // moving the clock. The small tolerance covers rounding in the subtraction.
    EXPECT_NEAR((presenter->fadeInEndsAt - start).count(), 0.39, 1e-9);
    EXPECT_EQ(hides, std::vector<std::string>{"now"});
    // Ends the wait for the folder colour by hand. The stage must already be open here, since the
    // optional is dereferenced.
    tint->markStageReady(*tint->stage());
    system.advance(200ms);
    system.runUntilIdle();
    ASSERT_EQ(outcomes.size(), 1u);  // the fade-out begins at once and, with no window server, ends at once
    EXPECT_FALSE(rippled);
}

TEST_F(Presenter, ACancelWhileIdleParksTheCoversAndCallsNothing) {
    // No present() came before, so there is no completion to call. The covers already exist
    // because SetUp() gave the presenter its displays.
    presenter->cancel(makeError(GiantWallpaperApplyError::changed));
    EXPECT_TRUE(outcomes.empty());
    EXPECT_DOUBLE_EQ(coverAlpha("K1"), GiantWallpaperPresenter::kParkedAlpha);
}

}  // namespace
}  // namespace vistrel
