// iPads as Sidecar displays, used from "Manage displays" as a person uses
// them: adding an iPad with "+ Add Sidecar iPad", turning a landscape iPad
// into a portrait display and back, a first pick right after an iPad went
// away, and a Reload that cannot reconnect the iPad.
#include <gtest/gtest.h>

#include <QTransform>
#include <cmath>

#include "tests/acceptance/support/Person.h"

// Named, so its helpers stay apart from the other cases' in a unity batch.
namespace sidecar_cases {

using acceptance::Control;
using acceptance::Json;
using acceptance::Person;

const char* const kKitchenUUID = "7A3C1F20-5B6D-4E8F-9A0B-1C2D3E4F5A6B";
const char* const kStudioUUID = "5E1DECA7-0A0B-4C0D-8E0F-1A2B3C4D5E6F";
const char* const kAddIPad = "+ Add Sidecar iPad";

// The online display named `name` (null when there is none).
Json displayNamed(const Person& person, const std::string& name) {
    for (const auto& d : person.displays())
        if (d.value("name", std::string()) == name && d.value("online", false)) return d;
    return Json();
}

bool online(const Person& person, const std::string& uuid) { return person.display(uuid).value("online", false); }

// Every control of Vistrel's windows on screen, front to back.
std::vector<Control> vistrelControls(const Person& person) {
    std::vector<Control> all;
    for (const auto& w : person.windowsWithControls())
        if (w.owner == "Vistrel" && w.onScreen) all.insert(all.end(), w.controls.begin(), w.controls.end());
    return all;
}

std::optional<Control> controlTitled(const Person& person, const std::string& title, const std::string& role = {}) {
    for (auto& c : vistrelControls(person))
        if (c.title == title && (role.empty() || c.role == role) && c.width > 0 && c.height > 0) return c;
    return std::nullopt;
}

// Whether any control of Vistrel's windows shows `text` as its title or value.
bool showsText(const Person& person, const std::string& text) {
    for (const auto& c : vistrelControls(person)) {
        if (c.title.find(text) != std::string::npos) return true;
        if (c.value.is_string() && c.value.get<std::string>().find(text) != std::string::npos) return true;
    }
    return false;
}

std::string allTexts(const Person& person) {
    std::string text;
    for (const auto& c : vistrelControls(person))
        text += c.role + " \"" + c.title + "\"" + (c.value.is_null() ? "" : " = " + c.value.dump()) + " at " +
                std::to_string(int(c.x)) + "," + std::to_string(int(c.y)) + "\n";
    return text;
}

// The mean difference per channel (0-255) of two pictures brought to one
// small size; a large value when either is missing.
double difference(const QImage& a, const QImage& b) {
    if (a.isNull() || b.isNull()) return 255;
    const QSize size(236, 164);
    const QImage x = a.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).convertToFormat(QImage::Format_RGB32);
    const QImage y = b.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).convertToFormat(QImage::Format_RGB32);
    double sum = 0;
    for (int py = 0; py < size.height(); ++py)
        for (int px = 0; px < size.width(); ++px) {
            const QRgb p = x.pixel(px, py), q = y.pixel(px, py);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
        }
    return sum / (3.0 * size.width() * size.height());
}

// Chooses display `name` in the controls window's display chooser (the
// pop-up that shows a display's name, with its quality after it).
bool chooseDisplay(Person& person, const std::string& name) {
    auto startsWith = [](const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; };
    std::optional<Control> chooser;
    acceptance::pollUntil([&] {
        for (const auto& c : vistrelControls(person)) {
            if (c.role != "popup" || !c.enabled) continue;
            for (const auto& d : person.displays())
                if (d.value("online", false) && startsWith(c.title, d.value("name", std::string()))) {
                    chooser = c;
                    return true;
                }
        }
        return false;
    }, 20);
    if (!chooser) {
        ADD_FAILURE() << "no display chooser\n" << allTexts(person);
        return false;
    }
    if (startsWith(chooser->title, name)) return true;
    if (!person.clickAt(chooser->x + chooser->width / 2, chooser->y + chooser->height / 2)) return false;
    std::optional<Control> item;
    acceptance::pollUntil([&] {
        for (const auto& c : vistrelControls(person))
            if (c.role == "menuitem" && c.enabled && startsWith(c.title, name)) return (item = c).has_value();
        return false;
    }, 20);
    if (!item) ADD_FAILURE() << "no item for " << name << " in the display chooser\n" << allTexts(person);
    if (!item || !person.clickAt(item->x + item->width / 2, item->y + item->height / 2)) return false;
    const bool chosen = acceptance::pollUntil([&] {
        for (const auto& c : vistrelControls(person))
            if (c.role == "popup" && startsWith(c.title, name)) return true;
        return false;
    }, 20);
    if (!chosen)
        ADD_FAILURE() << "clicked " << item->title << " at " << item->x << "," << item->y << " " << item->width << "x"
                      << item->height << "; the chooser did not take it\n" << allTexts(person) << person.vistrelLog();
    return chosen;
}

// laptop-ipads: the studio iPad and the kitchen iPad attached by USB. The
// person opens Vistrel's controls on "Manage displays" once the launch has
// settled ("Ready.").
class SidecarDesk : public ::testing::Test {
protected:
    Person person;

    void openManageDisplays() {
        ASSERT_TRUE(person.waitUntilLaunchSettled()) << person.vistrelLog();
        ASSERT_TRUE(person.openControls());
        ASSERT_TRUE(person.click("Manage displays", "tab"));
    }
    // Waits for the add button to look ready and clicks it; picks the
    // kitchen iPad from its menu when it offers more than one.
    void addTheKitchenIPad() {
        // The button may wait for the set-up presentation of the disconnect.
        auto add = person.waitForControl(kAddIPad, "button", 90);
        ASSERT_TRUE(add) << allTexts(person);
        ASSERT_TRUE(person.clickAt(add->x + add->width / 2, add->y + add->height / 2));
        ASSERT_TRUE(person.click("Kitchen iPad", "menuitem")) << allTexts(person) << person.vistrelLog();
    }
    ::testing::AssertionResult waitUntilKitchenOnline(double deadline = 60) {
        if (acceptance::pollUntil([&] { return online(person, kKitchenUUID); }, deadline))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the kitchen iPad never came up as a display\n"
                                             << person.displays().dump() << "\n" << person.vistrelLog();
    }
};

// The studio iPad, used with Sidecar recently, is connected by Vistrel at
// launch; once the launch has settled the person disconnects it (as in the
// system's own menu), so the add button offers both iPads. (A disconnect
// while the launch still waits for the new display to settle holds that
// launch until its connect time runs out.)
class Sidecar : public SidecarDesk {
protected:
    void SetUp() override {
        ASSERT_TRUE(person.sitDownAt("laptop-ipads"));
        ASSERT_TRUE(person.launchVistrel());
        ASSERT_TRUE(acceptance::pollUntil([&] { return online(person, kStudioUUID); }, 60))
            << "the recent iPad was not connected at launch\n" << person.vistrelLog();
        ASSERT_NO_FATAL_FAILURE(openManageDisplays());
        ASSERT_TRUE(person.sim({"ipad", "disconnect", "studio"}));
        ASSERT_TRUE(acceptance::pollUntil([&] { return !online(person, kStudioUUID); }, 20));
    }
};

// Neither iPad was used with Sidecar recently, so the launch connects none.
class SidecarNoneConnected : public SidecarDesk {
protected:
    void SetUp() override {
        ASSERT_TRUE(person.sitDownAt("laptop-ipads"));
        ASSERT_TRUE(person.sim({"ipad", "set", "studio", "recent", "off"}));
        ASSERT_TRUE(person.launchVistrel());
        ASSERT_NO_FATAL_FAILURE(openManageDisplays());
    }
};

// Portrait from the resolution panel: with the kitchen iPad connected (as
// from the system's own menu) the group shows for that landscape iPad,
// "Portrait clockwise" puts Tiltwell's upright display on the
// iPad turned a quarter, a finger's tap on the iPad reaches the portrait
// display's touch test window, "Landscape" takes it all away and Quit
// leaves no portrait display behind.
TEST_F(SidecarNoneConnected, AConnectedIPadTurnsPortraitTakesTouchesAndGoesBackToLandscape) {
    ASSERT_TRUE(person.sim({"ipad", "connect", "kitchen"}));
    ASSERT_TRUE(waitUntilKitchenOnline());
    // Vistrel takes the new display a second after it came: its set-up
    // presentation begins and "Manage displays" goes back to its top, which
    // would undo a scroll made before. The person waits for the notice.
    ASSERT_TRUE(acceptance::pollUntil([&] { return person.noticeShows(); }, 30)) << person.vistrelLog();
    ASSERT_TRUE(chooseDisplay(person, "Kitchen iPad"));
    // The group sits under the resolution panel, below the window's fold on
    // the laptop: the person scrolls down until its advice shows.
    ASSERT_TRUE(acceptance::pollUntil([&] {
        if (showsText(person, "iPad portrait · experimental") && showsText(person, "Select your Sidecar iPad")) return true;
        (void)person.scrollControls(150);
        return false;
    }, 30, 1)) << "no portrait group for the landscape iPad\n" << allTexts(person);
    (void)person.screenshot("1", "portrait-offered");

    ASSERT_TRUE(person.choose("Landscape", "Portrait clockwise"));
    Json portrait;
    ASSERT_TRUE(acceptance::pollUntil([&] { return !(portrait = displayNamed(person, "iPad Portrait (Vistrel)")).is_null(); }, 60))
        << person.displays().dump() << "\n" << person.vistrelLog();
    ASSERT_TRUE(acceptance::pollUntil([&] { return showsText(person, "Portrait test: turn the iPad upright"); }, 60))
        << allTexts(person) << "\n" << person.vistrelLog();
    // Its size is final once the iPad shows its first picture.
    portrait = displayNamed(person, "iPad Portrait (Vistrel)");
    ASSERT_FALSE(portrait.is_null()) << person.displays().dump();
    const Json ipad = person.display(kKitchenUUID);
    const Json sourceBounds = portrait["bounds"], ipadBounds = ipad["bounds"];
    EXPECT_LT(sourceBounds[2].get<double>(), sourceBounds[3].get<double>()) << "the portrait display stands upright";

    // The touch test window on the portrait display; the iPad shows that
    // display's picture turned clockwise.
    ASSERT_TRUE(person.click("Test touch", "button"));
    auto test = person.waitForWindow("Vistrel", "iPad touch test — drag this window", 20);
    ASSERT_TRUE(test) << person.vistrelLog();
    const std::string source = std::to_string(portrait.value("id", 0u)), target = std::to_string(ipad.value("id", 0u));
    QImage turned;
    double apart = 255;
    acceptance::pollUntil([&] {
        const QImage upright = person.screenshot(source, "portrait-display");
        turned = person.screenshot(target, "ipad-shows-portrait");
        apart = difference(upright.transformed(QTransform().rotate(90)), turned);
        return apart < 12;
    }, 60, 0.5);
    EXPECT_LT(apart, 12) << "the iPad does not show the portrait display turned clockwise";

    // A finger on button "1" as the iPad shows it: portrait point (u, v) is
    // seen at (1 - v, u) of the iPad.
    auto one = person.waitForControl("1", "button");
    ASSERT_TRUE(one);
    const double u = (one->x + one->width / 2 - sourceBounds[0].get<double>()) / sourceBounds[2].get<double>();
    const double v = (one->y + one->height / 2 - sourceBounds[1].get<double>()) / sourceBounds[3].get<double>();
    const double tapX = (1 - v) * ipadBounds[2].get<double>(), tapY = u * ipadBounds[3].get<double>();
    ASSERT_TRUE(person.sim({"touch", target, "tap", std::to_string(int(tapX)), std::to_string(int(tapY))}));
    EXPECT_TRUE(acceptance::pollUntil([&] { return showsText(person, "Target 1 received a click"); }, 20))
        << allTexts(person) << "\n" << person.vistrelLog();
    (void)person.screenshot(target, "ipad-after-tap");

    ASSERT_TRUE(person.choose("Portrait clockwise", "Landscape"));
    EXPECT_TRUE(acceptance::pollUntil([&] { return displayNamed(person, "iPad Portrait (Vistrel)").is_null(); }, 40))
        << person.displays().dump();
    EXPECT_TRUE(acceptance::pollUntil([&] { return showsText(person, "Landscape restored."); }, 30)) << allTexts(person);
    EXPECT_FALSE(person.windowOf("Vistrel", "iPad touch test — drag this window"));
    (void)person.screenshot(target, "ipad-landscape-again");

    auto end = person.quitVistrel();
    EXPECT_EQ(end.exitCode, 0) << end.standardError;
    EXPECT_TRUE(displayNamed(person, "iPad Portrait (Vistrel)").is_null());
    EXPECT_EQ(person.crashReports(), std::vector<std::string>{});
}

// Right after an iPad went away the add button does not look ready before
// a fresh listing offers the iPads again, so the first pick connects: after
// the iPad Vistrel connected at launch was disconnected, and after the iPad
// the person had added was.
TEST_F(Sidecar, TheFirstPickRightAfterTheIPadConnectedAtLaunchWentAwayConnects) {
    addTheKitchenIPad();
    EXPECT_TRUE(waitUntilKitchenOnline(40)) << "the first pick after the disconnect was dropped";
    (void)person.screenshot("1", "connected");
}

TEST_F(SidecarNoneConnected, TheFirstPickRightAfterAnAddedIPadWentAwayConnects) {
    addTheKitchenIPad();
    ASSERT_TRUE(waitUntilKitchenOnline(40));
    ASSERT_TRUE(person.sim({"ipad", "disconnect", "kitchen"}));
    ASSERT_TRUE(acceptance::pollUntil([&] { return !online(person, kKitchenUUID); }, 20));
    addTheKitchenIPad();
    EXPECT_TRUE(waitUntilKitchenOnline(40)) << "the first pick after the disconnect was dropped";
    (void)person.screenshot("1", "reconnected");
}

// A Reload whose disconnect of the remembered iPad fails: the other displays
// are put back and an alert says the iPad could not reconnect.
TEST(SidecarReload, AReloadThatCannotReconnectTheIPadSaysSo) {
    Person person;
    ASSERT_TRUE(person.sitDownAt("laptop-ipads"));
    ASSERT_TRUE(person.launchVistrel());
    // The first launch connects the recent studio iPad and remembers it.
    ASSERT_TRUE(acceptance::pollUntil([&] { return online(person, kStudioUUID); }, 60))
        << person.displays().dump() << "\n" << person.vistrelLog();
    auto first = person.quitVistrel(60);
    ASSERT_EQ(first.exitCode, 0) << first.standardError;
    ASSERT_TRUE(person.sim({"sidecar", "next-disconnect", "fail"}));
    ASSERT_TRUE(person.launchVistrel({"--reload-displays"}));
    EXPECT_TRUE(acceptance::pollUntil([&] { return showsText(person, "Sidecar could not reconnect"); }, 60))
        << allTexts(person) << "\n" << person.vistrelLog();
    EXPECT_TRUE(showsText(person, "Your other displays have been restored.")) << allTexts(person);
    (void)person.screenshot("1", "reload-alert");
    if (auto close = controlTitled(person, "Close", "button")) {
        ASSERT_TRUE(person.clickAt(close->x + close->width / 2, close->y + close->height / 2));
        EXPECT_TRUE(acceptance::pollUntil([&] { return !showsText(person, "Sidecar could not reconnect"); }, 20));
    }
    EXPECT_TRUE(person.vistrelRunning());
}

}  // namespace sidecar_cases
