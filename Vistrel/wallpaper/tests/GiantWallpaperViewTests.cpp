// The wallpaper section on the in-process world: its layout and renders,
// the gallery's list and chosen mark, choosing and applying on the virtual
// clock, importing and deleting, the hover strength and the Sidecar button.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sys/time.h>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/capture/CaptureGeometry.h"
#include "Vistrel/displays/ArrangementArrows.h"
#include "Vistrel/displays/ArrangementHoverPresenter.h"
#include "Vistrel/displays/DisplayArrangementView.h"
#include "Vistrel/displays/SidecarAddController.h"
#include "Vistrel/restoration/DisplayTopology.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/scaling/ScalingKeepAlive.h"
#include "Vistrel/scaling/tests/ScalingTestSupport.h"
#include "Vistrel/ui/ThemedButton.h"
#include "Vistrel/ui/tests/KitFixture.h"
#include "Vistrel/wallpaper/AddWallpaperButton.h"
#include "Vistrel/wallpaper/FolderTintController.h"
#include "Vistrel/wallpaper/GiantWallpaperView.h"
#include "Vistrel/wallpaper/UserWallpaperLibrary.h"
#include "Vistrel/wallpaper/WallpaperHoverGalleryScroll.h"
#include "Vistrel/wallpaper/WallpaperHoverPresenter.h"
#include "Vistrel/wallpaper/WallpaperThumbnail.h"
#include "Vistrel/wallpaper/tests/WallpaperTestSupport.h"
#include "platform/core/Files.h"
#include "platform/display/DisplayServices.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/World.h"
#include "platform/testing/Artifacts.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Window.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

using namespace wallpaper_testing;
using platform::Rect;
using platform::json::Json;

// A PNG that is only its signature and header: enough for the size check.
void writePNGHeader(const std::string& path, std::uint32_t w, std::uint32_t h) {
    // The CRC-32 that PNG puts after each chunk, one bit at a time. `0u - (c & 1u)` is a mask: a
    // low bit of 1 gives all ones and mixes the polynomial in, a low bit of 0 gives zero and
    // leaves just the shift.
    auto crc = [](const std::string& bytes) {
        std::uint32_t c = 0xFFFFFFFFu;
        for (unsigned char b : bytes) {
            c ^= b;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        return c ^ 0xFFFFFFFFu;
    };
    // PNG numbers are big-endian. A width of 40000 is 0x00009C40 and becomes the bytes 00 00 9C
    // 40.
    auto be = [](std::uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    // The chunk type and its 13 bytes of data: width and height at four bytes each, then five
    // single bytes beginning with a bit depth of 8. The braces build the string from separate
    // characters, so its zero bytes are kept, where a text literal would end at the first one.
    const std::string body = "IHDR" + be(w) + be(h) + std::string{8, 0, 0, 0, 0};
    // The length, 13, leaves out the four letters of the type, whereas the checksum covers both
    // type and data. Binary mode keeps the line-ending bytes of the signature as they are.
    std::ofstream(path, std::ios::binary) << "\x89PNG\r\n\x1a\n" << be(13) << body << be(crc(body));
}

// Holds the section and plays the parts around it. build() makes the view, and a choice that is
// ready arrives in `presented` with its completion kept in finishPresent. The section then stays
// in its applying state until the test calls complete(). `selection`, `settled` and `closing` are
// read through callbacks at the moment of the call, so a test changes them at will, but must call
// syncSelection() itself when a new selection should show at once.
class WallpaperSection : public testing::KitTest {
public:
    void SetUp() override {
        // Comes before the first use of DisplayServices below, so that the list is read from the
        // simulated world.
        me->install(system);
        // The flag is set directly, so the controller counts as started without its start-up work.
        DisplayScalingController::TestApi(*controller).started() = true;
        // An alert is recorded and answered with its first button at once, so no test waits for a
        // click. The lambda holds `this`, which is why TearDown() has to remove it before the
        // fixture goes away.
        platform::ui::Alert::setTestResponder([this](const platform::ui::Alert& alert) {
            alerts.push_back(alert);
            return platform::ui::kAlertFirstButtonReturn;
        });
        builtIn = system.root() + "/Bundle/Wallpapers";
        ASSERT_TRUE(platform::files::createFolders(builtIn));
        // The three names are in alphabetical order, which is also the order of the gallery: the
        // tests below rely on Dusk at 0, Glacier at 1 and Meadow at 2.
        writePicture(bands(180, {{160, QColor(200, 90, 40)}, {160, QColor(60, 40, 120)}}), builtIn + "/Dusk.jpg", 95);
        writePicture(bands(180, {{160, QColor(180, 220, 240)}, {160, QColor(40, 110, 170)}}), builtIn + "/Glacier.jpg", 95);
        writePicture(bands(180, {{160, QColor(90, 170, 60)}, {160, QColor(230, 210, 90)}}), builtIn + "/Meadow.jpg", 95);
        support = system.root() + "/Support";
        ASSERT_TRUE(platform::files::createFolders(support));
        for (std::uint32_t id : system.get<platform::DisplayServices>().onlineDisplayList(16).value)
            if (auto info = displayInfoFromDisplayServices(system.get<platform::DisplayServices>(), id)) list.push_back(*info);
        // Tests move list[1] and expect one crop for each of two displays, so a world with another
        // number would make them meaningless.
        ASSERT_EQ(list.size(), 2u);
    }
    void TearDown() override { platform::ui::Alert::setTestResponder(nullptr); }

    // The section in a window of `width`; `userPictures` imported first.
    void build(double width = 1000, int userPictures = 0) {
        // The pictures are imported before the view exists, so its first refresh already lists
        // them after the built-in ones.
        for (int i = 0; i < userPictures; ++i) {
            const std::string path = system.root() + "/Mine-" + std::to_string(i) + ".png";
            // The hues are 40, 130, 220 and 310 for the first four pictures, which makes their
            // contents differ. A fifth would ask for 400, beyond the 359 that Qt accepts.
            writePicture(filled(320, 180, QColor::fromHsv(40 + 90 * i, 150, 200)), path);
            ASSERT_TRUE(library().importUserWallpaper(fileURLText(path)));
            system.advance(1s);  // distinct creation order
        }
        GiantWallpaperParts parts;
        parts.sidecarAdd = sidecar;
        parts.folderTint = folderTint;
        parts.hoverPresenter = hover;
        parts.preview = new DisplayArrangementView(system, *controller, arrows, arrangementHover, nullptr);
        // Answers at once from the simulated world, in the caller's own stack, so no worker
        // process is started and no clock step is needed.
        parts.preview->listLayout = [this](std::function<void(std::optional<Json>, bool)> reply) { reply(layout(), true); };
        parts.preview->cancelSetupRecall = [] {};
        parts.preferences = defaults.get();
        parts.applicationSupport = support;
        parts.builtInFolder = builtIn;
        // Reads the flag when asked, so a test can begin quitting after the view has been built.
        parts.scalingClosing = [this] { return closing; };
        window = std::make_unique<platform::ui::Window>(Rect(0, 0, width, 760), platform::ui::style::titled);
        view = new GiantWallpaperView(system, QRectF(0, 0, width, 760), parts);
        window->contentView()->addSubview(view);
        // The controls window lays the folder colour row under its resolution panel; here a fixed one.
        view->folderTintSectionLayout = [](double width) {
            FolderTintRowFrames row;
            // At a width of 1000 the column is 952 / 2 - 16 = 460. The lower bound of 200 keeps it
            // at 84 in a very narrow section, where the subtraction alone could turn negative.
            const double column = std::max(width - 48, 200.0) / 2 - 16;
            row.title = QRectF(16, 520, column, 18);
            row.help = QRectF(16, 544, column, 34);
            // Six buttons 42 wide at steps of 48, so 6 points lie between them; the last runs from
            // 256 to 298.
            for (int i = 0; i < 6; ++i) row.buttons.push_back(QRectF(16 + 48 * i, 586, 42, 38));
            return row;
        };
        view->currentSelection = [this] { return selection; };
        // While this is false a choice is ignored and an import is saved without being applied.
        view->canChange = [this] { return settled; };
        // Nothing is shown on a desktop. The completion is kept instead of called, which lets a
        // test look at the section while it is still applying.
        view->present = [this](const GiantWallpaperPrepared& p, GiantWallpaperView::PresentCompletion done) {
            presented.push_back(p);
            finishPresent = std::move(done);
        };
        window->orderFront();
        // The displays are set before the refresh that makes the section visible, so it has a
        // topology from the start.
        view->setDisplays(list);
        view->refresh(true);
    }
    // What the worker's "--list" reports of the world's displays.
    Json layout() {
        auto& displays = system.get<platform::DisplayServices>();
        Json out = Json::array();
        for (platform::DisplayID id : displays.activeDisplayList(16).value) {
            auto mode = displays.currentMode(id);
            auto uuid = displays.displayUUID(id);
            const Rect b = displays.bounds(id);
            // A display without a mode or an identifier is left out of the reply rather than
            // reported with made-up values.
            if (!mode || !uuid) continue;
            out.push_back({{"uuid", uuid->toString()}, {"id", id}, {"x", b.minX()}, {"y", b.minY()},
                           {"mode", {{"width", mode->width}, {"height", mode->height}}}});
        }
        return Json{{"displays", out}};
    }
    // A new object over the folder on each call. It is the same folder that the view derives from
    // applicationSupport, so what the view imports is found here and the other way round.
    UserWallpaperLibrary library() const { return {support + "/Vistrel/CustomWallpapers"}; }
    // Ends the running presentation as the presenter would, the follower then reporting it.
    void complete(std::optional<platform::Error> error = std::nullopt) {
        ASSERT_TRUE(finishPresent);
        // Moved out and cleared before the call: the completion may start another presentation,
        // which stores a new finishPresent that must not be wiped afterwards. The explicit nullptr
        // is needed because a moved-from std::function need not be empty.
        auto done = std::move(finishPresent);
        finishPresent = nullptr;
        // Set before the completion runs, so that the section already finds the new picture when
        // it looks up the current selection. After an error the previous selection stays.
        if (!error) selection = GiantWallpaperSelection{presented.back().source, presented.back().signature,
                                                       presented.back().files, std::nullopt, presented.back().source};
        done(error);
    }
    std::string url(const std::string& name) const { return fileURLText(builtIn + "/" + name); }
    std::size_t indexOf(const std::string& u) const {
        for (std::size_t i = 0; i < view->assets.size(); ++i)
            if (view->assets[i].url == u) return i;
        return view->assets.size();
    }
    QImage render(const std::string& name) {
        // Lays the view out first so the picture shows the state just set.
        view->layout();
        QImage image = window->snapshot();
        platform::testing::saveArtifact(image, "wallpaper", name);
        return image;
    }

    // From here the order of the members counts: the later ones are built from the earlier ones,
    // and destruction runs the other way.
    platform::sim::World world{"laptop-4k"};
    std::shared_ptr<platform::sim::InProcessClient> me = world.connect(system, "Vistrel");
    std::shared_ptr<platform::Defaults> defaults = system.defaults("com.local.wallpaper-section-tests");
    CaptureCPUSettings cpu{*defaults, system.notificationCenter()};
    // Uses the virtual uptime, so the age of an inventory changes only when a test moves the
    // clock.
    ScalingInventoryCache inventory{[this] { return system.clock().uptimeReading(); }};
    std::shared_ptr<ScalingKeepAlive> keepAlive = ScalingKeepAlive::create(system);
    ScalingServices services{system, *defaults, cpu, inventory, *keepAlive, "/nonexistent/Brannock",
                             [] { return std::optional<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{7789}); },
                             [] { return std::map<std::string, std::string>{}; }};
    std::shared_ptr<DisplayScalingController> controller = DisplayScalingController::create(services);
    ArrangementArrows arrows{system};
    ArrangementHoverPresenter arrangementHover{system};
    std::shared_ptr<SidecarAddController> sidecar = SidecarAddController::create(system, *defaults);
    std::shared_ptr<FolderTintController> folderTint = FolderTintController::create(system, *defaults);
    std::shared_ptr<WallpaperHoverPresenter> hover = WallpaperHoverPresenter::create(system);
    // Declared after the controllers and presenters its views were built with, so it is destroyed
    // before them.
    std::unique_ptr<platform::ui::Window> window;
    // Null until build() has run.
    GiantWallpaperView* view = nullptr;
    std::vector<DisplayInfo> list;
    std::string builtIn, support;
    std::optional<GiantWallpaperSelection> selection;
    bool settled = true;
    bool closing = false;
    std::vector<GiantWallpaperPrepared> presented;
    GiantWallpaperView::PresentCompletion finishPresent;
    std::vector<platform::ui::Alert> alerts;
};

// ---- Layout and renders -----------------------------------------------------------------------------

struct SectionWidth {
    const char* name;
    double width;
    // Expected values in points. wallpaperTitleY is an exact position, while previewLimit is an
    // upper bound for the bottom edge of the display preview.
    double scrollX, scrollWidth, wallpaperTitleY, previewLimit;
    int columns;
    double thumbnailWidth;
};

class SectionLayout : public WallpaperSection, public ::testing::WithParamInterface<SectionWidth> {};

// Checks the same five pictures at two widths, where the grid has two and three columns, and the
// places of the second thumbnail and of the add tile in it.
TEST_P(SectionLayout, ColumnsGridAndAddTileFollowTheWidth) {
    const SectionWidth& row = GetParam();
    build(row.width, 2);
    EXPECT_DOUBLE_EQ(view->scroll->frame().x(), row.scrollX);
    EXPECT_DOUBLE_EQ(view->scroll->frame().width(), row.scrollWidth);
    EXPECT_DOUBLE_EQ(view->wallpaperTitleRect.y(), row.wallpaperTitleY);
    EXPECT_LE(view->preview->frame().bottom(), row.previewLimit);
    // The grid gives up 72 points at the sides and 8 between columns. For 500 that is (500 - 72 -
    // 8) / 2 = 210 a thumbnail, 118.125 high; for 600 it is (600 - 72 - 16) / 3, about 170.67, and
    // 96 high. The row stride adds another 8.
    const auto grid = GiantWallpaperView::galleryGrid(row.scrollWidth);
    EXPECT_EQ(grid.columns, row.columns);
    EXPECT_DOUBLE_EQ(grid.width, row.thumbnailWidth);
    EXPECT_DOUBLE_EQ(grid.height, row.thumbnailWidth * 9 / 16);
    EXPECT_DOUBLE_EQ(grid.stride, grid.height + 8);
    ASSERT_EQ(view->buttons.size(), 5u);  // three built in, two of the user's, then the add tile
    // Thumbnail 1 is in the second column of the first row in both layouts. With two columns its
    // left edge is 218 + 36 = 254.
    EXPECT_EQ(view->buttons[1]->frame(), QRectF((grid.width + 8) * (1 % grid.columns) + 36, grid.stride * (1 / grid.columns),
                                                grid.width, grid.height));
    const QRectF tile = view->addWallpaperButton->frame();
    // The tile takes the place after the last picture, index 5. With two columns that is column 5
    // % 2 = 1, x = 254; with three it is column 2, x about 393.33.
    EXPECT_DOUBLE_EQ(tile.x(), (grid.width + 8) * (5 % grid.columns) + 36);
    EXPECT_GE(tile.height(), grid.height);
    // Index 3 is the first imported picture. It offers a delete mark, while the built-in picture
    // at 0 does not.
    EXPECT_FALSE(view->buttons[3]->deleteButton->isHidden());
    EXPECT_TRUE(view->buttons[0]->deleteButton->isHidden());
    selection = GiantWallpaperSelection{view->assets[1].url, "", {}, std::nullopt, view->assets[1].url};
    view->syncSelection(true);
    render(std::string("wallpaper-section-") + row.name);
}

INSTANTIATE_TEST_SUITE_P(Widths, SectionLayout,
                         ::testing::Values(SectionWidth{"1000", 1000, 496, 500, 470, 470, 2, 210},
                                           SectionWidth{"1200", 1200, 596, 600, 490, 470, 3, (600 - 72 - 16) / 3.0}),
                         [](const auto& info) { return std::string("width") + info.param.name; });

TEST_F(WallpaperSection, GalleryGridLimitsAndATallAddTile) {
    // 361 less the 72 at the sides leaves 289, which is still laid out as one column.
    EXPECT_EQ(GiantWallpaperView::galleryGrid(72 + 289).columns, 1);
    // More width does not add columns beyond three; the thumbnails grow instead.
    EXPECT_EQ(GiantWallpaperView::galleryGrid(5000).columns, 3);
    build(200);  // tiny thumbnails: the tile needs its title and note
    const auto grid = GiantWallpaperView::galleryGrid(view->scroll->frame().width());
    EXPECT_GT(view->addWallpaperButton->frame().height(), grid.height);
}

TEST_F(WallpaperSection, TheSidecarButtonDropsBelowTheHeadingWhenTheRowIsTooNarrow) {
    build(1000);
    // No iPad is on offer yet, so the button is hidden and the heading has the whole row, 1000
    // less 16 at either side. The help text follows 6 points below.
    EXPECT_TRUE(view->addSidecarButton->isHidden());
    EXPECT_DOUBLE_EQ(view->alignmentTitleRect.width(), 1000 - 32);
    EXPECT_DOUBLE_EQ(view->alignmentHelpRect.y(), view->alignmentTitleRect.bottom() + 6);
    // The list is filled in directly, so the view has to be told by the call that follows.
    sidecar->candidates = {{"8D1F9C1A-5E62-4E7B-A0D7-2B4C1E9F0A11", "Studio iPad", "iPad13,4", "iPad Pro"}};
    view->updateAddSidecarButton();
    ASSERT_FALSE(view->addSidecarButton->isHidden());
    EXPECT_DOUBLE_EQ(view->addSidecarButton->frame().y(), 5);
    render("wallpaper-section-sidecar");
    // The new frame is enough to lay the section out again. At 180 the button no longer fits
    // beside the heading, so it moves below it and pushes the help text further down.
    view->setFrame(QRectF(0, 0, 180, 760));
    EXPECT_DOUBLE_EQ(view->addSidecarButton->frame().y(), view->alignmentTitleRect.bottom() + 6);
    EXPECT_DOUBLE_EQ(view->alignmentHelpRect.y(), view->addSidecarButton->frame().bottom() + 6);
}

// ---- Library and chosen mark -----------------------------------------------------------------------------

TEST_F(WallpaperSection, TheListIsBuiltInFirstThenTheUsersAndTheAppliedOneIsMarked) {
    // Three built-in pictures and one imported one, which therefore has index 3.
    build(1000, 1);
    ASSERT_EQ(view->assets.size(), 4u);
    EXPECT_EQ(view->assets[0].url, url("Dusk.jpg"));
    EXPECT_EQ(view->assets[2].url, url("Meadow.jpg"));
    // With no selection nothing is marked and the display preview has no picture, although the
    // gallery is full.
    EXPECT_FALSE(view->selected);
    EXPECT_FALSE(view->preview->wallpaperImage);
    // A user wallpaper applied from a copy is still its entry.
    selection = GiantWallpaperSelection{fileURLText(system.root() + "/copy.png"), "", {}, std::nullopt, view->assets[3].url};
    // The source is a copy outside the library. The match comes from the last field of the
    // selection, which names the library entry.
    view->syncSelection(true);
    EXPECT_EQ(view->selected, std::optional<std::size_t>(3));
    EXPECT_TRUE(view->buttons[3]->chosen);
    // A picture with a built-in's bytes, from elsewhere: that built-in, remembered.
    const std::string twin = system.root() + "/twin.jpg";
    // The copy has another name and folder, so only its bytes can lead to Glacier.
    ASSERT_TRUE(platform::files::atomicWrite(twin, *platform::files::readFile(builtIn + "/Glacier.jpg")));
    selection = GiantWallpaperSelection{fileURLText(twin), "", {}, std::nullopt, std::nullopt};
    view->syncSelection(true);
    EXPECT_EQ(view->selected, std::optional<std::size_t>(1));
    // The file name alone is stored, without its folder. Deleting the applied picture later uses
    // it to choose the replacement.
    EXPECT_EQ(defaults->string("giantWallpaperLastBuiltIn"), std::optional<std::string>("Glacier.jpg"));
    EXPECT_TRUE(view->preview->wallpaperImage);
    render("wallpaper-section-chosen");
}

TEST_F(WallpaperSection, AnUnknownAppliedPictureAddsOneCurrentEntryAndUnforcedSyncsWaitForAChange) {
    build();
    const std::string other = writePicture(filled(320, 180, QColor(120, 20, 90)), system.root() + "/Other.png");
    selection = GiantWallpaperSelection{fileURLText(other), "", {}, std::nullopt, std::nullopt};
    view->syncSelection(true);
    // Three built-in pictures and the one entry added for the unknown source, placed last.
    ASSERT_EQ(view->assets.size(), 4u);
    EXPECT_EQ(view->assets.back().name, "Current wallpaper");
    EXPECT_EQ(view->selected, std::optional<std::size_t>(3));
    // Forced again, the sync finds the entry it added before and does not add a second.
    view->syncSelection(true);
    EXPECT_EQ(view->assets.size(), 4u);
    // Unchanged selection and date: nothing redone. A touched source redoes the match.
    view->selected.reset();
    view->syncSelection(false);
    // The mark was cleared by hand; it stays cleared because an unforced sync stops when neither
    // the selection nor the file's date has changed.
    EXPECT_FALSE(view->selected);
    const timeval later[2] = {{2000000000, 0}, {2000000000, 0}};
    // Changes the date without touching the contents, so the date alone is what makes the next
    // unforced sync look again.
    ASSERT_EQ(::utimes(other.c_str(), later), 0);
    view->syncSelection(false);
    EXPECT_EQ(view->selected, std::optional<std::size_t>(3));
}

// ---- Choose and apply ------------------------------------------------------------------------------------

TEST_F(WallpaperSection, QuickClicksPrepareOnlyTheLastAndCachedCropsApplyAtOnce) {
    build();
    view->chooseWallpaper(0);
    EXPECT_EQ(view->status, "Preparing wallpaper…");
    // 50 ms is short enough that the first click has not been presented; the second click takes
    // its place.
    system.advance(50ms);
    view->chooseWallpaper(1);
    system.advance(500ms);
    // One presentation for two clicks, and it is the later picture with one crop for each display.
    ASSERT_EQ(presented.size(), 1u);
    EXPECT_EQ(presented[0].source, url("Glacier.jpg"));
    EXPECT_EQ(presented[0].files.size(), 2u);
    EXPECT_EQ(view->status, "Applying wallpaper…");
    EXPECT_TRUE(view->applying);
    EXPECT_FALSE(view->buttons[0]->isEnabled());
    EXPECT_FALSE(view->preview->interactionEnabled);
    view->chooseWallpaper(2);  // locked while applying
    // Ends the first presentation. The click on picture 2 while applying was dropped and not
    // queued, since picture 1 is the one marked afterwards.
    complete();
    EXPECT_EQ(view->status, "");
    EXPECT_TRUE(view->buttons[0]->isEnabled());
    EXPECT_EQ(view->selected, std::optional<std::size_t>(1));
    EXPECT_EQ(defaults->string("giantWallpaperLastBuiltIn"), std::optional<std::string>("Glacier.jpg"));
    // The same picture again: the crops cut before, at once.
    view->chooseWallpaper(1);
    // The second presentation arrives without a clock step, so the delay and the cutting are both
    // skipped when crops for this picture and topology exist.
    ASSERT_EQ(presented.size(), 2u);
    EXPECT_EQ(presented[1].files, presented[0].files);
    EXPECT_EQ(view->status, "Applying wallpaper…");
    // A refused presentation unlocks the section with a message; `selection` is left as it was.
    complete(platform::Error{"Test", 1, "refused"});
    EXPECT_EQ(view->status, "Wallpaper could not be applied");
    // Moved displays: cut again for the new topology.
    auto moved = list;
    // Puts the second display to the left of the first, at minus its own width. The sizes are
    // unchanged, but the positions are part of the signature, so the cached crops no longer apply.
    moved[1].frame = Rect(-moved[1].frame.width(), 0, moved[1].frame.width(), moved[1].frame.height());
    view->setDisplays(moved);
    view->chooseWallpaper(1);
    EXPECT_EQ(view->status, "Preparing wallpaper…");
    system.advance(500ms);
    ASSERT_EQ(presented.size(), 3u);
    EXPECT_EQ(presented[2].signature, displayTopologySignature(moved));
    // New crops are written under other names, so the files of the earlier topology are not reused
    // or overwritten.
    EXPECT_NE(presented[2].files, presented[0].files);
}

TEST_F(WallpaperSection, APreparationIsDroppedByHidingOrAMoveAndFailuresSaySo) {
    build();
    view->chooseWallpaper(0);
    // false hides the section. The waiting preparation is given up, and half a second later
    // nothing has been presented.
    view->refresh(false);
    system.advance(500ms);
    EXPECT_TRUE(presented.empty());
    EXPECT_EQ(view->status, "");  // nothing is being prepared any more
    // Showing the section again does not resume the dropped choice; it has to be made anew.
    view->refresh(true);
    view->chooseWallpaper(0);
    auto moved = list;
    moved[1].frame = Rect(moved[1].frame.minX(), 200, moved[1].frame.width(), moved[1].frame.height());
    // A lower second display is a new topology, which ends the preparation at once instead of
    // presenting crops cut for the old one.
    view->setDisplays(moved);
    EXPECT_EQ(view->status, "");
    system.advance(500ms);
    EXPECT_TRUE(presented.empty());
    // With canChange false the click is ignored and not remembered, so the status stays empty.
    settled = false;
    view->chooseWallpaper(0);
    EXPECT_EQ(view->status, "");
    settled = true;
    // The list still shows Meadow at index 2. The missing file is noticed during the preparation,
    // which is why the message needs a clock step.
    ASSERT_TRUE(platform::files::removeAll(builtIn + "/Meadow.jpg"));
    view->chooseWallpaper(2);
    system.advance(500ms);
    EXPECT_EQ(view->status, "Wallpaper unavailable");
    // Without displays there is nothing to cut for, and the click answers with a hint straight
    // away.
    view->setDisplays({});
    view->chooseWallpaper(0);
    EXPECT_EQ(view->status, "Connect a display to select a wallpaper.");
}

// ---- Import and delete -------------------------------------------------------------------------------------

TEST_F(WallpaperSection, AnImportIsAddedLastAppliedAndRefusesASecondDrop) {
    build();
    const std::string picture = writePicture(filled(640, 360, QColor(30, 160, 150)), system.root() + "/Reef.png");
    // The return value says whether the drop was taken; the saving itself goes on after the call.
    EXPECT_TRUE(view->addWallpaper(fileURLText(picture)));
    EXPECT_EQ(view->status, "Adding wallpaper…");
    EXPECT_FALSE(view->addWallpaperButton->isEnabled());
    EXPECT_FALSE(view->addWallpaper(fileURLText(picture)));  // one import at a time
    // Finishes the import without moving the clock. The choice that follows it still waits for its
    // delay, so the status is already \"Preparing wallpaper…\" but nothing has been presented.
    system.runUntilIdle();
    ASSERT_EQ(view->assets.size(), 4u);
    EXPECT_TRUE(library().contains(view->assets[3].url));
    EXPECT_FALSE(view->buttons[3]->deleteButton->isHidden());
    EXPECT_EQ(view->status, "Preparing wallpaper…");
    system.advance(500ms);
    ASSERT_EQ(presented.size(), 1u);
    // The copy in the library is applied, not the dropped file, so the user may move or delete the
    // original.
    EXPECT_EQ(presented[0].source, view->assets[3].url);
    // Saved while the displays are changing: kept, with a hint.
    complete();
    settled = false;
    EXPECT_TRUE(view->addWallpaper(fileURLText(picture)));
    system.runUntilIdle();
    // The same picture taken a second time becomes an entry of its own.
    EXPECT_EQ(view->assets.size(), 5u);
    EXPECT_EQ(view->status, "Wallpaper saved. Select its thumbnail when your displays are ready.");
}

// One size to import. `accepted` also decides how the file is made: a real picture, or a header
// with no pixels behind it.
struct ImportedPicture {
    const char* name;
    std::uint32_t width, height;
    bool accepted;
};

class ImportLimits : public WallpaperSection, public ::testing::WithParamInterface<ImportedPicture> {};

TEST_P(ImportLimits, PicturesUpTo268MegapixelsAndSidesUpTo32768AreTaken) {
    const ImportedPicture& row = GetParam();
    build();
    settled = false;  // saved only, not applied
    const std::string path = system.root() + "/huge.png";
    // An accepted picture has to be readable to the end. A refused one is turned away for its
    // size, so a bare header is enough and no huge picture has to be written.
    if (row.accepted) {
        QImage bits(int(row.width), int(row.height), QImage::Format_Mono);  // one bit a pixel keeps it small
        bits.fill(0);
        ASSERT_TRUE(bits.save(QString::fromStdString(path)));
    } else {
        writePNGHeader(path, row.width, row.height);
    }
    // The call takes the file either way; the size is judged later, while the import runs.
    ASSERT_TRUE(view->addWallpaper(fileURLText(path)));
    system.runUntilIdle();
    if (row.accepted) {
        EXPECT_EQ(view->assets.size(), 4u);
        EXPECT_TRUE(alerts.empty());
        return;
    }
    EXPECT_EQ(view->status, "Wallpaper could not be added.");
    EXPECT_EQ(view->assets.size(), 3u);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].messageText, kUnreadableWallpaperMessage);
    // A refused picture must not leave the tile locked, or no other picture could be added.
    EXPECT_TRUE(view->addWallpaperButton->isEnabled());
}

// The rows separate the two limits. 40000 x 1000 is just 40 million pixels, so its side alone
// rules it out. 20000 x 14000 keeps both sides below 32768 but has 280 million pixels. 16384 x
// 16384 is 268,435,456, exactly the limit, and is still accepted.
INSTANTIATE_TEST_SUITE_P(Sizes, ImportLimits,
                         ::testing::Values(ImportedPicture{"SideAbove32768", 40000, 1000, false},
                                           ImportedPicture{"Above268Megapixels", 20000, 14000, false},
                                           ImportedPicture{"Exactly268Megapixels", 16384, 16384, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WallpaperSection, DeletingShiftsTheRestAndTheAppliedOneGivesWayToTheLastBuiltIn) {
    build(1000, 2);
    ASSERT_EQ(view->assets.size(), 5u);
    // Copies, not references: a deletion changes view->assets while both entries are still needed.
    const GiantWallpaperAsset first = view->assets[3], second = view->assets[4];
    view->requestDeletion(first);
    ASSERT_EQ(view->assets.size(), 4u);
    EXPECT_FALSE(wallpaperFileExists(first.url));
    // The second picture has moved from index 4 to 3 and its button's tag has moved with it. With
    // the old tag a click would point past the end of the list.
    EXPECT_EQ(view->buttons[3]->tag, 3);
    EXPECT_EQ(view->assets[3].url, second.url);
    // The applied one: the remembered built-in goes up first, then it goes.
    selection = GiantWallpaperSelection{second.url, "", {}, std::nullopt, second.url};
    view->syncSelection(true);
    // Sets the remembered name by hand, so that Meadow is expected as the replacement and not
    // simply the first in the list.
    defaults->set("giantWallpaperLastBuiltIn", std::string("Meadow.jpg"));
    view->requestDeletion(second);
    // The applied picture is not removed yet. Its file has to last until the replacement is on the
    // displays.
    EXPECT_EQ(view->pendingDeletion, std::optional<std::string>(second.url));
    view->chooseWallpaper(3);  // not a built-in: ignored while the deletion waits
    system.advance(500ms);
    ASSERT_EQ(presented.size(), 1u);
    EXPECT_EQ(presented[0].source, url("Meadow.jpg"));
    // complete() makes Meadow the selection and then reports the end, which is what lets the
    // waiting deletion finish. If the file went earlier, a failed presentation would leave the
    // displays without their picture.
    complete();
    EXPECT_FALSE(view->pendingDeletion);
    EXPECT_EQ(view->assets.size(), 3u);
    EXPECT_FALSE(wallpaperFileExists(second.url));
    // The three built-in pictures are left, and Meadow, at index 2, is marked.
    EXPECT_EQ(view->selected, std::optional<std::size_t>(2));
}

TEST_F(WallpaperSection, TheAppliedOneStaysWithoutABuiltInToReplaceIt) {
    build(1000, 1);
    const GiantWallpaperAsset mine = view->assets[3];
    selection = GiantWallpaperSelection{mine.url, "", {}, std::nullopt, mine.url};
    view->syncSelection(true);
    // The files go while the gallery still lists them, so the search for a replacement has to look
    // at the disk.
    for (const char* name : {"Dusk.jpg", "Glacier.jpg", "Meadow.jpg"}) ASSERT_TRUE(platform::files::removeAll(builtIn + "/" + name));
    view->requestDeletion(mine);
    EXPECT_EQ(view->status, "A built-in wallpaper must be available before deleting the active wallpaper.");
    // The request is refused as a whole: the file stays and no deletion is left waiting for a
    // later presentation.
    EXPECT_TRUE(wallpaperFileExists(mine.url));
    EXPECT_FALSE(view->pendingDeletion);
}

// ---- Hover strength --------------------------------------------------------------------------------------

struct Strength {
    const char* name;
    // The distance is in points from the edge of the gallery, positive inside and negative
    // outside; the strength runs from 0 to 1.
    double distance, strength;
};

class HoverStrength : public ::testing::TestWithParam<Strength> {};

// The expected values lie on the curve t * t * (3 - 2 * t), where t = (distance + 16) / 40 held
// between 0 and 1. At the edge t is 0.4 and the strength 0.48 - 0.128 = 0.352; at 10 outside t is
// 0.15 and the strength 0.06075.
TEST_P(HoverStrength, SmoothlyFromSixteenOutsideToTwentyFourInside) {
    EXPECT_NEAR(GiantWallpaperView::hoverStrength(GetParam().distance), GetParam().strength, 0.001);
}

// Includes both ends, -16 and 24, and one value far inside that must stay at 1.
INSTANTIATE_TEST_SUITE_P(Distances, HoverStrength,
                         ::testing::Values(Strength{"TenOutside", -10, 0.06075}, Strength{"AtTheEdge", 0, 0.352},
                                           Strength{"TwentyFourInside", 24, 1}, Strength{"FarInside", 80, 1},
                                           Strength{"SixteenOutside", -16, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WallpaperSection, TheHoverRuleHoldsAfterChevronsFollowsTheWheelAndStopsAfterADrag) {
    build(1000, 1);
    // Gives the presenter its displays before the first preview is asked for.
    hover->update(list);
    view->setFrame(QRectF(0, 0, 1000, 1100));  // every thumbnail in view: no side scrollers
    // The test needs this: an active side scroller could take part in what the pointer does near
    // the left edge.
    ASSERT_FALSE(view->scroll->navigation->left->enabled);
    // updateGalleryHover() takes points of the section, so the centre of a button goes through
    // window coordinates to get there.
    auto centre = [&](std::size_t i) {
        return QPointF(view->convertFromWindow(view->buttons[i]->convertToWindow(view->buttons[i]->bounds().center())));
    };
    // The visible part of the gallery in the section's coordinates, from which the distance to the
    // edge is measured.
    const QRectF clip(view->convertFromWindow(view->scroll->contentView().convertToWindow(QPointF(0, 0))),
                      view->scroll->contentView().bounds().size());
    // Resting on a thumbnail previews it at full strength.
    view->updateGalleryHover(true, false, centre(0));
    EXPECT_EQ(view->auditionURL, std::optional<std::string>(view->assets[0].url));
    EXPECT_EQ(hover->source, view->auditionURL);
    EXPECT_NEAR(hover->hoverOpacity, 1, 1e-9);
    // Ten points left of the gallery the preview fades to 0.06; sixteen or more ends it.
    const QPointF outside(clip.left() - 10, centre(0).y());
    view->updateGalleryHover(true, false, outside);
    // The same strength as in the table above for 10 points outside.
    EXPECT_NEAR(hover->hoverOpacity, 0.06075, 0.001);
    // Six points further makes 16, where the strength reaches zero and the preview ends instead of
    // staying on unseen.
    view->updateGalleryHover(true, false, outside - QPointF(6, 0));
    EXPECT_FALSE(view->auditionURL);
    // After a chevron the preview is held while the pointer moves away, and changes towards another thumbnail.
    view->updateGalleryHover(true, false, centre(0));
    // Sets by hand the hold that follows a chevron.
    view->scrollPreviewHeld = true;
    view->updateGalleryHover(true, false, centre(0) + QPointF(-20, 0));
    EXPECT_EQ(view->auditionURL, std::optional<std::string>(view->assets[0].url));
    view->updateGalleryHover(true, false, centre(1) - QPointF(30, 0));
    EXPECT_EQ(view->auditionURL, std::optional<std::string>(view->assets[1].url));
    // Reaching the next thumbnail ends the hold, and the ordinary rule applies again.
    EXPECT_FALSE(view->scrollPreviewHeld);
    // Under the wheel the picture that passes under the pointer is previewed.
    view->wheelPreviewActive = true;
    view->updateGalleryHover(false, true, centre(2));
    EXPECT_EQ(view->auditionURL, std::optional<std::string>(view->assets[2].url));
    // The add tile and the delete mark preview nothing.
    const QPointF tile(view->convertFromWindow(view->addWallpaperButton->convertToWindow(QPointF(2, 2))));
    view->updateGalleryHover(true, false, tile - QPointF(3, 3));
    EXPECT_FALSE(view->auditionURL);
    // A drag in the window ends the preview; none starts again until a plain move.
    view->updateGalleryHover(true, false, centre(2));
    platform::ui::Event drag;
    drag.type = platform::ui::EventType::leftMouseDragged;
    drag.window = window.get();
    // The event carries this window, which marks the drag as one inside the section's own window.
    view->handleHoverEvent(drag);
    EXPECT_FALSE(view->auditionURL);
    EXPECT_TRUE(view->hoverSuppressedUntilPointerMoves);
    // The point that gave a preview just before now gives none: the flag is still set, and asking
    // again at the same place does not clear it.
    view->updateGalleryHover(true, false, centre(2));
    EXPECT_FALSE(view->auditionURL);
}

TEST_F(WallpaperSection, TheAddTileShowsADropItWouldTake) {
    build(1200, 1);
    // This test creates neither of the two files, so the answer rests on the name and not on the
    // contents.
    EXPECT_TRUE(view->addWallpaperButton->draggingEntered({"file:///Users/me/Harbour.jpg"}));
    EXPECT_TRUE(view->addWallpaperButton->acceptingDrop);
    render("wallpaper-section-drop");
    EXPECT_FALSE(view->addWallpaperButton->draggingEntered({"file:///Users/me/notes.txt"}));
    // The refusal also takes back the highlight left by the first drag.
    EXPECT_FALSE(view->addWallpaperButton->acceptingDrop);
}

// ---- Sidecar -----------------------------------------------------------------------------------------------

TEST_F(WallpaperSection, SidecarMenuTitlesTellNamesakesApart) {
    build();
    // The names are compared without regard to case, so iPad and IPAD count as the same and both
    // get their model added, each in its own spelling. Studio is unique and stays short.
    auto menu = view->makeSidecarMenu({{"A", "iPad", "iPad13,4", "iPad Pro"},
                                       {"B", "IPAD", "iPad14,1", "iPad mini"},
                                       {"C", "Studio", "iPad13,16", "iPad Air"}});
    ASSERT_EQ(menu->items.size(), 3u);
    EXPECT_EQ(menu->items[0]->title, "iPad — iPad Pro (iPad13,4)");
    EXPECT_EQ(menu->items[1]->title, "IPAD — iPad mini (iPad14,1)");
    EXPECT_EQ(menu->items[2]->title, "Studio");
    // The item carries the identifier of the device, so choosing it does not depend on a title
    // that two devices may share.
    EXPECT_EQ(menu->items[2]->representedObject, std::optional<std::string>("C"));
    EXPECT_TRUE(menu->items[2]->keyEquivalent.empty());
}

TEST_F(WallpaperSection, TheSidecarButtonShowsTheConnectAndAFailureEndsInOneSheet) {
    build();
    // Set directly, without a real connection. The button appears although no iPad is on offer,
    // and it is disabled so that a second attempt cannot start.
    sidecar->busy = true;
    view->updateAddSidecarButton();
    EXPECT_FALSE(view->addSidecarButton->isHidden());
    EXPECT_EQ(view->addSidecarButton->title(), "Connecting…");
    EXPECT_FALSE(view->addSidecarButton->isEnabled());
    sidecar->busy = false;
    const std::string busy = "Sidecar is already connected. Disconnect it before adding another iPad.";
    // Called as at the end of an attempt. A text means failure and becomes the detail of one alert
    // under a fixed heading.
    view->finishSidecarConnect(busy);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].messageText, "iPad could not connect");
    EXPECT_EQ(alerts[0].informativeText, busy);
    EXPECT_EQ(alerts[0].buttons, std::vector<std::string>{"OK"});
    view->finishSidecarConnect(std::nullopt);  // connected: nothing to say
    // Read through parts.scalingClosing at the next call. The failure text is the same as before,
    // so the flag alone keeps the alert away.
    closing = true;
    view->finishSidecarConnect(busy);  // quitting: no alert
    EXPECT_EQ(alerts.size(), 1u);
}

}  // namespace
}  // namespace vistrel
