/*
 * Changes a simulated world through admin requests and reads the result back, either through the
 * services of a connected client or from the world's own state. The fixtures build on one another:
 * the first connects a client and counts Space-change notifications, the second adds a temporary
 * folder with two picture files, and the third runs that setup for each refused request.
 * Notification counts are read after runUntilIdle(), so that pending deliveries are done. The
 * rendering test needs no world; it hands hand-built desktops to renderDesktop() and reads the
 * bytes.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <cstdlib>
#include <tuple>
#include <QUrl>

#include "platform/core/Files.h"
#include "platform/core/Notifications.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/SpacesWorld.h"
#include "platform/sim/World.h"
#include "platform/sim/tests/AdminResult.h"
#include "platform/spaces/DesktopPictures.h"
#include "platform/spaces/SpacesServices.h"
#include "platform/testing/Artifacts.h"
#include "platform/testing/TestSystem.h"

using namespace std::chrono_literals;

namespace platform::sim {
namespace {

// The managed-Spaces reading reduced to "identifier: current type/ids".
std::vector<std::string> summary(const plist::Value& value) {
    // A display with one Space of id 1 and type 0 gives "Main: 1/0 current 1"; each further Space
    // adds another "id/type" pair before "current".
    std::vector<std::string> lines;
    // Nothing is checked on the way down, so the reading must be present and well formed. The
    // malformed reading further below is therefore inspected by hand.
    for (const plist::Value& display : *value.asArray()) {
        const auto& d = *display.asDictionary();
        std::string line = *d.at("Display Identifier").asString() + ":";
        for (const plist::Value& space : *d.at("Spaces").asArray()) {
            const auto& s = *space.asDictionary();
            line += " " + std::to_string(*s.at("ManagedSpaceID").asInteger()) + "/" + std::to_string(*s.at("type").asInteger());
        }
        line += " current " + std::to_string(*d.at("Current Space").asDictionary()->at("ManagedSpaceID").asInteger());
        lines.push_back(line);
    }
    return lines;
}

// Connects one client to the "laptop-4k" scenario. spaces() is what a program in that client sees,
// state() is the world's own record, so a test can compare the two after an admin request.
class SpacesConcern : public ::testing::Test {
protected:
    void SetUp() override {
        app = world.connect(system, "Vistrel");
        app->install(system);
        observer = system.notificationCenter().addObserver(kActiveSpaceDidChangeNotification,
                                                           [this](const Notification&) { ++activeSpaceChanges; });
    }
    SpacesServices& spaces() { return system.get<SpacesServices>(); }
    SpacesWorld& state() { return *world.concern<SpacesWorld>(); }

    // The order of these members matters: C++ destroys them in reverse, so the observer token and
    // the client go before the world and the system they were made with.
    testing::TestSystem system;
    World world{"laptop-4k"};
    std::shared_ptr<InProcessClient> app;
    ObserverToken observer;
    int activeSpaceChanges = 0;
};

// Follows the managed-Spaces reading from separate Spaces per display, through an added and
// removed fullscreen Space, to Spaces shared by both displays and a framework that answers wrongly
// or not at all.
TEST_F(SpacesConcern, FullscreenSpacesAppearInTheManagedArrayAndSwitchesAreAnnounced) {
    EXPECT_TRUE(spaces().screensHaveSeparateSpaces());
    EXPECT_EQ(summary(*spaces().copyManagedDisplaySpaces()),
              (std::vector<std::string>{"37D8832A-2D66-02CA-B9F7-8F30A301B230: 1/0 current 1",
                                        "8F2B6A3C-1D4E-4F5A-9B6C-7D8E9F0A1B2C: 2/0 current 2"}));

    // The request doesn't ask for a switch, yet the new fullscreen Space becomes the current one:
    // the log at the end has a space-switch to 3 right after the space-add.
    Json added = adminResult(world, {{"op", "admin.space-add"}, {"display", "4k"}, {"fullscreen", true}, {"owner", "Game"}});
    ASSERT_EQ(added.value("space", 0), 3);
    system.runUntilIdle();
    EXPECT_EQ(activeSpaceChanges, 1);
    auto managed = *spaces().copyManagedDisplaySpaces();
    EXPECT_EQ(summary(managed)[1], "8F2B6A3C-1D4E-4F5A-9B6C-7D8E9F0A1B2C: 2/0 3/4 current 3");
    const auto& current = *managed.asArray()->at(1).asDictionary()->at("Current Space").asDictionary();
    EXPECT_EQ(*current.at("uuid").asString(), "5350ACE5-0000-4000-8000-000000000003");
    EXPECT_EQ(*current.at("id64").asInteger(), 3);
    EXPECT_TRUE(state().shownDesktop(2).fullscreen);

    // Closing the shown fullscreen Space goes back to the desktop; the last desktop Space stays.
    EXPECT_EQ(adminResult(world, {{"op", "admin.space-remove"}, {"space", 3}}).value("error", -1), 0);
    // The raw reply is read here because a refusal shows up as a "failure" entry in it.
    EXPECT_TRUE(world.admin({{"op", "admin.space-remove"}, {"space", 2}}).contains("failure"));
    system.runUntilIdle();
    // The second change is the return from Space 3 to Space 2. The refused removal adds none.
    EXPECT_EQ(activeSpaceChanges, 2);
    EXPECT_EQ(state().currentSpace(2)->id, 2u);

    // Shared Spaces: one entry under "Main" for every display.
    adminResult(world, {{"op", "admin.space-separate"}, {"separate", false}});
    EXPECT_FALSE(spaces().screensHaveSeparateSpaces());
    EXPECT_EQ(summary(*spaces().copyManagedDisplaySpaces()), (std::vector<std::string>{"Main: 1/0 current 1"}));
    // Display 2 showed Space 2 until now; with shared Spaces both displays have Space 1 as their
    // current one.
    EXPECT_EQ(state().currentSpace(2)->id, 1u);

    // In the malformed reading the array and dictionaries are still there, but the identifier is
    // an integer where a string belongs.
    adminResult(world, {{"op", "admin.space-framework"}, {"available", true}, {"malformed", true}});
    auto garbled = *spaces().copyManagedDisplaySpaces();
    EXPECT_TRUE(garbled.asArray()->at(0).asDictionary()->at("Display Identifier").asInteger());
    adminResult(world, {{"op", "admin.space-framework"}, {"available", false}});
    // An unavailable framework gives no reading at all, which callers can tell apart from an empty
    // array.
    EXPECT_FALSE(spaces().copyManagedDisplaySpaces());
    // Leaving "malformed" out of the request is enough to get the well-formed reading back, so the
    // flag doesn't stick.
    adminResult(world, {{"op", "admin.space-framework"}, {"available", true}});
    EXPECT_EQ(summary(*spaces().copyManagedDisplaySpaces()), (std::vector<std::string>{"Main: 1/0 current 1"}));
    // The log is compared whole, so it also shows what leaves no line: the refused removal of
    // Space 2, the return to the desktop and the three framework requests.
    EXPECT_EQ(world.actionLog(), (std::vector<std::string>{"space-add display=2 space=3 type=fullscreen owner=Game",
                                                           "space-switch display=2 space=3", "space-remove space=3",
                                                           "spaces separate=off"}));
}

TEST_F(SpacesConcern, MirrorsShareTheirSourcesSpaces) {
    adminResult(world, {{"op", "admin.mirror"}, {"display", "4k"}, {"source", "laptop"}});
    EXPECT_EQ(summary(*spaces().copyManagedDisplaySpaces()),
              (std::vector<std::string>{"37D8832A-2D66-02CA-B9F7-8F30A301B230: 1/0 current 1"}));
    // Asking for the mirror's desktop by its own id gives the source's desktop, hence screen 1 for
    // display 2.
    EXPECT_EQ(state().shownDesktop(2).screen, 1u);
}

// Adds a temporary folder with a red and a blue PNG. Their widths differ, 4 and 2, so the width of
// the decoded image tells which file is shown.
class DesktopPicturesConcern : public SpacesConcern {
protected:
    void SetUp() override {
        // GoogleTest calls just the most derived SetUp(), so the client of the base fixture has to
        // be set up from here. The folder must exist before picture() writes into it.
        SpacesConcern::SetUp();
        folder = files::makeTemporaryFolder("desktop").value();
        red = picture("red.png", 4, 2, Qt::red);
        blue = picture("blue.png", 2, 2, Qt::blue);
    }
    void TearDown() override { (void)files::removeAll(folder); }

public:
    // The file URL of a new picture file of one colour.
    std::string picture(const std::string& name, int width, int height, QColor colour) {
        QImage image(width, height, QImage::Format_ARGB32);
        image.fill(colour);
        std::string path = files::join(folder, name);
        // ASSERT_TRUE can't be used in a function that returns a value, so a failed save is
        // recorded and the URL is returned all the same.
        EXPECT_TRUE(image.save(QString::fromStdString(path), "PNG"));
        return QUrl::fromLocalFile(QString::fromStdString(path)).toString().toStdString();
    }
    DesktopPictures& desktops() { return system.get<DesktopPictures>(); }

public:
    // Public, as the lambdas of the refusal cases read these from outside the class.
    std::string folder, red, blue;
};

// A picture belongs to the Space that is shown when it is set, not to the display. Red goes to
// Space 2, blue to a newly added Space, and switching back to Space 2 must bring red back.
TEST_F(DesktopPicturesConcern, EachSpaceKeepsItsOwnPicture) {
    EXPECT_FALSE(desktops().desktopImageURL(2));  // the scenario's plain colour is no file
    DesktopImageOptions stretched{.imageScaling = 1, .allowClipping = false, .fillColor = DesktopColour{0, 0, 0, 1}};
    ASSERT_TRUE(desktops().setDesktopImageURL(red, 2, stretched));
    EXPECT_EQ(desktops().desktopImageURL(2), red);
    EXPECT_EQ(desktops().desktopImageOptions(2), stretched);
    EXPECT_FALSE(desktops().desktopImageURL(1));

    // The new Space is switched to at once, so the next reading is about it and finds no picture
    // file, although red is still set on Space 2.
    adminResult(world, {{"op", "admin.space-add"}, {"display", 2}, {"switch", true}});
    EXPECT_FALSE(desktops().desktopImageURL(2));
    ASSERT_TRUE(desktops().setDesktopImageURL(blue, 2, {}));
    EXPECT_EQ(desktops().desktopImageURL(2), blue);
    adminResult(world, {{"op", "admin.space-switch"}, {"display", 2}, {"space", 2}});
    EXPECT_EQ(desktops().desktopImageURL(2), red);
    EXPECT_EQ(state().shownDesktop(2).image->width(), 4);
    EXPECT_EQ(world.actionLog()[0], "set-desktop display=2 space=2 url=" + red + " scaling=1 clipping=off fill by=Vistrel");
}

TEST_F(DesktopPicturesConcern, ALaggingDesktopShowsTheNewPictureOnlyLater) {
    adminResult(world, {{"op", "admin.desktop-lag"}, {"seconds", 0.5}});
    ASSERT_TRUE(desktops().setDesktopImageURL(red, 1, {}));
    // Read after the request but before the picture appears, so the difference checked at the end
    // comes from the picture being shown and not from the request being accepted.
    std::uint64_t generation = state().generation();
    system.advance(400ms);
    EXPECT_FALSE(desktops().desktopImageURL(1));
    // 400 ms and 200 ms make 600 ms, past the lag of 500 ms; the first step alone stays short of
    // it.
    system.advance(200ms);
    EXPECT_EQ(desktops().desktopImageURL(1), red);
    EXPECT_NE(state().generation(), generation);
}

// One request that must fail: the name ends up in the test's name, and code is the expected error.
// The URL comes from a function because the fixture's folder doesn't exist yet when the parameters
// are built; the test calls it after SetUp().
struct Refused {
    const char* name;
    std::function<std::string(DesktopPicturesConcern&)> url;
    DisplayID screen;
    std::int64_t code;
};

class DesktopRefusal : public DesktopPicturesConcern, public ::testing::WithParamInterface<Refused> {};

TEST_P(DesktopRefusal, FailsWithTheWorkspaceErrorAndChangesNothing) {
    // Set in each case, but just the case aimed at display 1 meets it. The others target display 2
    // or 9 and must report their own code, not 1234.
    adminResult(world, {{"op", "admin.desktop-fail"}, {"display", 1}, {"code", 1234}});
    auto status = desktops().setDesktopImageURL(GetParam().url(*this), GetParam().screen, {});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code, GetParam().code);
    EXPECT_EQ(status.error().domain, kCocoaErrorDomain);
    EXPECT_FALSE(desktops().desktopImageURL(GetParam().screen));
    // rfind() with position 0 tests whether the line starts with "set-desktop". The check for an
    // empty log comes first because back() needs at least one line.
    EXPECT_TRUE(world.actionLog().empty() || world.actionLog().back().rfind("set-desktop", 0) != 0);
}

// The first three cases have something wrong with the URL or its file. The last two pass the valid
// red picture, so their error can come only from the display.
INSTANTIATE_TEST_SUITE_P(
    Desktop, DesktopRefusal,
    ::testing::Values(Refused{"NotAFileURL", [](auto&) { return std::string("https://example.com/a.png"); }, 2, 262},
                      Refused{"MissingFile", [](auto& t) { return t.red + "-gone"; }, 2, 260},
                      Refused{"NotAPicture", [](auto& t) {
                          (void)files::atomicWrite(t.folder + "/text.png", "hello", 0600);
                          // The name ends in .png but the file holds the text "hello", so the
                          // refusal rests on the contents.
                          return "file://" + t.folder + "/text.png"; }, 2, 259},
                      Refused{"ScreenFailureKnob", [](auto& t) { return t.red; }, 1, 1234},
                      Refused{"NotAScreen", [](auto& t) { return t.red; }, 9, 256}),
    [](const auto& info) { return std::string(info.param.name); });

// Renders a 2 x 1 picture (left red, right blue) onto a 4 x 4 display with a
// green fill and reads the rows back as letters (r, b, g).
std::vector<std::string> rendered(std::optional<std::uint32_t> scaling, std::optional<bool> clipping) {
    auto image = gpu::PixelBuffer::make(2, 1);
    std::uint8_t* p = image->baseAddress();
    // Bytes run blue, green, red, alpha: 0, 0, 255, 255 is opaque red and 255, 0, 0, 255 opaque
    // blue.
    const std::uint8_t pixels[8] = {0, 0, 255, 255, 255, 0, 0, 255};
    std::memcpy(p, pixels, 8);
    ShownDesktop desktop;
    desktop.image = image;
    // With no fill colour in the options, whatever the picture leaves uncovered shows the
    // desktop's own fill, the green set below.
    desktop.options = {.imageScaling = scaling, .allowClipping = clipping, .fillColor = std::nullopt};
    desktop.fill = {0, 1, 0, 1};
    std::vector<std::uint8_t> out(4 * 4 * 4);
    renderDesktop(desktop, out.data(), 4, 4, 16);
    std::vector<std::string> rows;
    for (int y = 0; y < 4; ++y) {
        std::string row;
        for (int x = 0; x < 4; ++x) {
            // A row takes 16 bytes, 4 pixels of 4 bytes, so the pixel at x = 1, y = 2 starts at
            // byte 36.
            const std::uint8_t* q = &out[std::size_t(16 * y + 4 * x)];
            // A mixed pixel with no channel at 255 becomes '?', so blending at an edge would fail
            // the comparison.
            row += q[2] == 255 ? 'r' : q[0] == 255 ? 'b' : q[1] == 255 ? 'g' : '?';
        }
        rows.push_back(row);
    }
    return rows;
}

// Writes a rendered desktop to build/<preset>/test-artifacts/sim/<name>.png.
void writeArtifact(const std::string& name, const std::vector<std::uint8_t>& bgra, int width, int height) {
    if (!std::getenv("VISTREL_BINARY_DIR")) return;
    // QImage borrows these bytes without copying them, so the vector must outlive the image. On a
    // little-endian machine this format has blue first in memory, like the renderer's output.
    QImage image(bgra.data(), width, height, width * 4, QImage::Format_ARGB32_Premultiplied);
    EXPECT_FALSE(platform::testing::saveArtifact(image, "sim", name).empty()) << name;
}

TEST(DesktopRendering, ScalingAndClippingPlaceThePicture) {
    using Rows = std::vector<std::string>;
    // Stretching scales each axis by itself, 2 across and 4 down. Fitting takes the smaller
    // factor, 2, for a 4 x 2 picture with a green row above and below. Filling takes the larger,
    // 4, for 8 x 4, and cuts two columns from each side. Centred, the 2 x 1 picture starts at
    // column 1 and, with 1.5 rows to spare above, at row 1.
    EXPECT_EQ(rendered(1, std::nullopt), (Rows{"rrbb", "rrbb", "rrbb", "rrbb"})) << "stretched";
    EXPECT_EQ(rendered(3, false), (Rows{"gggg", "rrbb", "rrbb", "gggg"})) << "fitted";
    EXPECT_EQ(rendered(3, true), (Rows{"rrbb", "rrbb", "rrbb", "rrbb"})) << "filled (the sides cut)";
    EXPECT_EQ(rendered(2, std::nullopt), (Rows{"gggg", "grbg", "gggg", "gggg"})) << "centred at its own size";

    // A 160 x 100 display showing a 4:3 picture with each fitting.
    auto picture = gpu::PixelBuffer::make(40, 30);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            // Rows are found through the buffer's own bytesPerRow(), which may be more than the
            // 160 bytes that 40 pixels need.
            std::uint8_t* p = picture->baseAddress() + y * picture->bytesPerRow() + 4 * x;
            // The gradients stay within a byte: 39 * 6 = 234 and 29 * 8 = 232.
            p[0] = std::uint8_t(x * 6), p[1] = std::uint8_t(y * 8), p[2] = 200, p[3] = 255;
        }
    // These renders are pictures to look at; the pixels aren't compared, and the one thing checked
    // is that saving them works.
    for (auto [name, scaling, clipping] : {std::tuple{"desktop-fill", 3u, true}, {"desktop-fit", 3u, false},
                                           {"desktop-stretch", 1u, false}, {"desktop-centre", 2u, false}}) {
        ShownDesktop desktop{.screen = 1, .space = 1, .fullscreen = false, .image = picture,
                             .options = {.imageScaling = scaling, .allowClipping = clipping, .fillColor = std::nullopt},
                             .fill = {0.1, 0.1, 0.1, 1}, .generation = 1};
        std::vector<std::uint8_t> out(160 * 100 * 4);
        renderDesktop(desktop, out.data(), 160, 100, 640);
        writeArtifact(name, out, 160, 100);
    }
}

// As on a Mac, a plain colour is shown from a picture file, so a program that
// reads the current picture back gets a file it can open.
TEST(DesktopScenario, WithAHomeFolderAPlainColourIsShownFromItsOwnPictureFile) {
    testing::TestSystem system;
    World world("laptop-4k");
    // The home is set before the client connects and asks for its pictures, which is why this test
    // builds its own world instead of using the fixture.
    setWallpaperStoreHome(world, system.root());
    auto app = world.connect(system, "Vistrel");
    app->install(system);
    auto& desktops = system.get<DesktopPictures>();
    const auto url = desktops.desktopImageURL(2);
    ASSERT_TRUE(url);
    EXPECT_EQ(desktops.desktopImageURL(1), url) << "one file per colour";
    // toLocalFile() also undoes percent-encoding, which matters because the folder names contain
    // spaces.
    const std::string path = QUrl(QString::fromStdString(*url)).toLocalFile().toStdString();
    // The file is named after its colour in hexadecimal: 26, 45 and 73 are the red, green and blue
    // checked in the pixel below.
    EXPECT_EQ(path, system.root() + "/Library/Desktop Pictures/Solid Colours/264573.ppm");
    const QImage picture(QString::fromStdString(path));
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.pixelColor(0, 0), QColor(0x26, 0x45, 0x73));
    EXPECT_EQ(world.concern<SpacesWorld>()->shownDesktop(2).image->width(), picture.width());
}

TEST(DesktopScenario, PicturesAndSpacesComeFromTheScenario) {
    testing::TestSystem system;
    // Spaces are listed under the display's key, "a", and get their ids in order: the desktop is 1
    // and the fullscreen Space, marked as current, is 2.
    World world(R"({"displays": [{"id": 1, "key": "a", "main": true,
                     "modes": [{"width": 8, "height": 8, "pixelsWide": 8, "pixelsHigh": 8}]}],
                    "spaces": {"displays": {"a": [{"type": "desktop"}, {"type": "fullscreen", "owner": "Game", "current": true}]}},
                    "desktop": {"lag": 0.25, "displays": {"a": {"colour": [1, 0, 0]}}}})");
    SpacesWorld& state = *world.concern<SpacesWorld>();
    EXPECT_EQ(state.currentSpace(1)->type, kFullscreenSpaceType);
    EXPECT_EQ(state.lag(), platform::Seconds(0.25));
    // The fullscreen Space is in front at first, so the desktop has to be switched to before its
    // colour can be read. The scenario gives three components; the fourth, 1, is filled in.
    adminResult(world, {{"op", "admin.space-switch"}, {"display", "a"}, {"space", 1}});
    EXPECT_EQ(state.shownDesktop(1).fill, (DesktopColour{1, 0, 0, 1}));

    // This display has no key and is addressed by its id, "1". A picture that can't be loaded
    // makes loadText() return an error, and its message must name the place in the scenario.
    auto bad = World::loadText(R"({"displays": [{"id": 1, "modes": [{"width": 8, "height": 8, "pixelsWide": 8, "pixelsHigh": 8}]}],
                                   "desktop": {"displays": {"1": {"path": "/nonexistent/p.png"}}}})", "bad.json");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("desktop.displays.1"), std::string::npos) << bad.error().message;
}

}  // namespace
}  // namespace platform::sim
