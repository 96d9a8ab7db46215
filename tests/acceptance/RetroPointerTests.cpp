// Retro looks turned on from the Retro filters panel: each of the seven shows
// on the external display in its own way, over a picture that goes on moving
// under it, and switching the filter off gives the desktop back; with a
// terminal look the person's pointer over that display becomes Vistrel's
// retro pointer, keys pressed in a window there clack, and Quit afterwards
// ends Vistrel cleanly.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/acceptance/support/Person.h"

// Named, so its helpers stay apart from the other cases' in a unity batch.
namespace retro_look_cases {

using acceptance::Json;
using acceptance::Person;
using acceptance::greenness;

// The mean difference per channel (0-255) of two pictures of one size.
double difference(const QImage& a, const QImage& b) {
    if (a.isNull() || b.isNull() || a.size() != b.size()) return -1;
    double sum = 0;
    for (int y = 0; y < a.height(); y += 4)
        for (int x = 0; x < a.width(); x += 4) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
        }
    return sum / (3.0 * ((a.height() + 3) / 4) * ((a.width() + 3) / 4));
}

// The mean colour of a part of the picture (fractions of its size).
struct Mean {
    double red = 0, green = 0, blue = 0, saturation = 0;  // 0-255; saturation: largest minus smallest channel
};
Mean meanOf(const QImage& shot, double left, double top, double right, double bottom) {
    Mean m;
    if (shot.isNull()) return m;
    int n = 0;
    for (int y = int(shot.height() * top); y < int(shot.height() * bottom); y += 3)
        for (int x = int(shot.width() * left); x < int(shot.width() * right); x += 3) {
            const QRgb c = shot.pixel(x, y);
            m.red += qRed(c), m.green += qGreen(c), m.blue += qBlue(c);
            m.saturation += std::max({qRed(c), qGreen(c), qBlue(c)}) - std::min({qRed(c), qGreen(c), qBlue(c)});
            ++n;
        }
    if (n) m.red /= n, m.green /= n, m.blue /= n, m.saturation /= n;
    return m;
}
// The desktop's middle, clear of the Player's window and the edges a frame covers.
Mean middle(const QImage& shot) { return meanOf(shot, 0.35, 0.15, 0.65, 0.35); }
// How far a band along the left and right edges, where a frame stands,
// differs from another picture's (mean per channel, 0-255).
double edgeDifference(const QImage& a, const QImage& b) {
    if (a.isNull() || b.isNull() || a.size() != b.size()) return -1;
    double sum = 0;
    for (const auto& [l, r] : {std::pair{0.0, 0.03}, std::pair{0.97, 1.0}}) {
        const Mean p = meanOf(a, l, 0.1, r, 0.9), q = meanOf(b, l, 0.1, r, 0.9);
        sum += (std::abs(p.red - q.red) + std::abs(p.green - q.green) + std::abs(p.blue - q.blue)) / 6;
    }
    return sum;
}

// Where the Player's sweeping bar stands across a band of the picture
// (fractions of its size): the column, in pixels, whose neighbourhood is
// brightest. Smoothed, so a look's mask or grille lines do not win.
int barColumn(const QImage& shot, double left, double top, double right, double bottom) {
    if (shot.isNull()) return -1;
    const int x0 = int(shot.width() * left), x1 = int(shot.width() * right);
    const int y0 = int(shot.height() * top), y1 = int(shot.height() * bottom);
    std::vector<double> column(std::size_t(std::max(x1 - x0, 0)), 0.0);
    for (int y = y0; y < y1; y += 2)
        for (int x = x0; x < x1; ++x) {
            const QRgb c = shot.pixel(x, y);
            column[std::size_t(x - x0)] += qRed(c) + qGreen(c) + qBlue(c);
        }
    int best = -1;
    double bestSum = -1;
    for (int x = 4; x + 4 < int(column.size()); ++x) {
        double sum = 0;
        for (int k = -4; k <= 4; ++k) sum += column[std::size_t(x + k)];
        if (sum > bestSum) bestSum = sum, best = x0 + x;
    }
    return best;
}

std::string controlsText(const Person& person) {
    std::string text;
    for (const auto& w : person.windowsWithControls())
        if (w.owner == "Vistrel" && w.onScreen)
            for (const auto& c : w.controls) text += c.role + " \"" + c.title + "\"\n";
    return text;
}

// The controls window on the Retro filters tab, the external display selected.
void chooseExternalOnRetroTab(Person& person) {
    ASSERT_TRUE(person.openControls());
    ASSERT_TRUE(person.click("Retro filters", "tab"));
    ASSERT_TRUE(person.chooseStartingWith("Built-in Retina Display", "LG UltraFine"));
}

std::size_t playsBy(Person& person, const std::string& process) {
    auto run = person.world().sim({"--json", "audio"});
    std::string text;
    for (const auto& line : run.lines) text += line + "\n";
    const Json audio = Json::parse(text, nullptr, false);
    std::size_t n = 0;
    if (audio.is_object())
        for (const auto& play : audio.value("plays", Json::array()))
            if (play.value("process", std::string()) == process) ++n;
    return n;
}

// A small Vistrel window under the point (global top-left points): the
// retro pointer's own window.
std::optional<acceptance::Window> pointerWindowAt(const Person& person, double x, double y) {
    for (const auto& w : person.windows())
        if (w.owner == "Vistrel" && w.onScreen && w.width <= 160 && w.height <= 160 && x >= w.x - 4 &&
            x <= w.x + w.width + 4 && y >= w.y - 4 && y <= w.y + w.height + 4)
            return w;
    return std::nullopt;
}

TEST(RetroLook, TheGreenTerminalGivesARetroPointerAndKeySoundsAndQuitEndsCleanly) {
    Person person;
    ASSERT_TRUE(person.sitDownAt(acceptance::scenario("laptop-720p")));
    const QImage plain = person.screenshot("2", "before-launch");
    ASSERT_FALSE(plain.isNull());
    // The look: the desktop in green phosphor inside the terminal's frame.
    auto terminal = [&](const QImage& s) { return difference(s, plain) > 25 && greenness(s) > greenness(plain) + 8; };
    ASSERT_TRUE(person.launchVistrel());
    // A person waits for "Ready.": until then the start-up turns the external
    // display to its scaled size and the panel's display list changes under the pointer.
    ASSERT_TRUE(person.waitUntilLaunchSettled()) << person.vistrelLog();
    chooseExternalOnRetroTab(person);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(person.click("Green Terminal")) << controlsText(person);
    const QImage green = person.waitUntilDisplayShows("2", "green-terminal", terminal, 90);
    ASSERT_TRUE(terminal(green)) << "the Green Terminal look did not show on the external display (difference "
                                 << difference(green, plain) << ", greenness " << greenness(green) << " against "
                                 << greenness(plain) << ")\n"
                                 << person.vistrelLog();

    // The pointer over the terminal display: the system pointer is hidden and
    // Vistrel's retro pointer stands where it is.
    const Json bounds = person.display(acceptance::kExternalUUID).value("bounds", Json::array({1280, 0, 640, 360}));
    const double x = bounds[0].get<double>() + bounds[2].get<double>() / 2, y = bounds[1].get<double>() + bounds[3].get<double>() / 2;
    ASSERT_TRUE(person.moveTo(x, y));
    EXPECT_TRUE(acceptance::pollUntil([&] { return !person.cursor().value("visible", true) && pointerWindowAt(person, x, y); }, 30))
        << person.cursor().dump() << "\n" << person.vistrelLog();
    (void)person.screenshot("2", "retro-pointer");

    // Keys typed in the Player's window on that display clack.
    ASSERT_TRUE(person.clickAt(1340 + 160, 600 + 100));
    const std::size_t before = playsBy(person, "Vistrel");
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(person.sim({"input", "key", "0"}));
    EXPECT_TRUE(acceptance::pollUntil([&] { return playsBy(person, "Vistrel") >= before + 4; }, 30))
        << playsBy(person, "Vistrel") << " key sounds\n" << person.vistrelLog();

    // Quit takes the look and the pointer away and ends without a crash.
    auto end = person.quitVistrel(60);
    EXPECT_EQ(end.exitCode, 0) << "signal " << end.signal.value_or(0) << "\n" << end.standardError;
    EXPECT_FALSE(end.signal.has_value());
    EXPECT_TRUE(person.cursor().value("visible", false)) << person.cursor().dump();
    EXPECT_EQ(person.crashReports(), std::vector<std::string>{});
    EXPECT_TRUE(acceptance::pollUntil([&] { return !terminal(person.screenshot("2", "after-quit")); }, 30));
}

// The looks named, one after the other on one launch: each shows in its own
// way and differs from the look before it; then the panel's switch turned
// off gives the desktop back.
void showLooksInTurnThenSwitchOff(const std::vector<std::string>& shown) {
    Person person;
    ASSERT_TRUE(person.sitDownAt(acceptance::scenario("laptop-720p")));
    ASSERT_TRUE(person.launchVistrel());
    ASSERT_TRUE(person.waitUntilLaunchSettled()) << person.vistrelLog();
    // The Player's moving picture goes to the lower middle of the display,
    // where every look shows it (the arcade looks only a middle column).
    const Json bounds = person.display(acceptance::kExternalUUID).value("bounds", Json::array());
    const auto player = person.windowOf("Player", "Now Playing");
    ASSERT_TRUE(player && bounds.size() == 4) << bounds.dump();
    const double bx = bounds[0].get<double>(), by = bounds[1].get<double>(), bw = bounds[2].get<double>(),
                 bh = bounds[3].get<double>();
    const double px = bx + (bw - player->width) / 2, py = by + std::min(0.6 * bh, bh - player->height);
    ASSERT_TRUE(person.sim({"window", "move", std::to_string(player->number), std::to_string(int(px)), std::to_string(int(py))}));
    // The bar's band: the middle of the Player's picture, as fractions of the display.
    const double barLeft = (px - bx + 0.1 * player->width) / bw, barRight = (px - bx + 0.9 * player->width) / bw;
    const double barTop = (py - by + 0.3 * player->height) / bh, barBottom = (py - by + 0.7 * player->height) / bh;
    auto playerShows = [&](const QImage& s) {
        const Mean p = meanOf(s, barLeft, barTop, barRight, barBottom), m = middle(s);
        return p.red > m.red + 20;
    };
    // The desktop as Vistrel's start-up left it (the display at its scaled size).
    const QImage plain = person.waitUntilDisplayShows("2", "plain", playerShows, 30);
    ASSERT_TRUE(playerShows(plain)) << "the Player's window did not move to the display's lower middle";
    const Mean desk = middle(plain);
    chooseExternalOnRetroTab(person);
    if (::testing::Test::HasFatalFailure()) return;

    // What each look shows. The desktop here is a mid blue (little red, much
    // blue); every look stands in its frame, whose artwork covers the
    // display's left and right edges.
    auto deskLike = [&](const Mean& m) {
        return m.blue > m.red + 20 && m.red + m.green + m.blue > 0.6 * (desk.red + desk.green + desk.blue);
    };
    auto framed = [&](const QImage& s) { return edgeDifference(s, plain) > 25; };
    // The arcade raster's lines and glow over the game, not the bare desktop in the cabinet.
    auto rastered = [&](const Mean& m) {
        return (std::abs(m.red - desk.red) + std::abs(m.green - desk.green) + std::abs(m.blue - desk.blue)) / 3 > 5;
    };
    // Where a landscape arcade game's 4:3 column is, but a portrait one's cabinet.
    auto beside = [](const QImage& s) { return meanOf(s, 0.15, 0.15, 0.22, 0.35); };
    using Shows = std::function<bool(const QImage&)>;
    const struct {
        const char* thumbnail;
        const char* artifact;
        Shows shows;
    } looks[] = {
        {"Green Terminal", "green-terminal", [&](const QImage& s) {
             const Mean m = middle(s);
             return framed(s) && m.green > std::max(m.red, m.blue) + 6;
         }},
        {"Amber Terminal", "amber-terminal", [&](const QImage& s) {
             const Mean m = middle(s);
             return framed(s) && m.red > m.blue + 15 && m.green > m.blue;
         }},
        {"Colour CRT", "colour-crt", [&](const QImage& s) { return framed(s) && deskLike(middle(s)); }},
        {"B&W Television", "monochrome-tv", [&](const QImage& s) {
             return framed(s) && middle(s).saturation < desk.saturation / 4;
         }},
        {"VHS", "vhs", [&](const QImage& s) { return framed(s) && deskLike(middle(s)); }},
        {"Arcade Portrait", "arcade-portrait", [&](const QImage& s) {
             return framed(s) && deskLike(middle(s)) && rastered(middle(s)) && !deskLike(beside(s));
         }},
        {"Arcade Landscape", "arcade-landscape", [&](const QImage& s) {
             return framed(s) && deskLike(middle(s)) && rastered(middle(s)) && deskLike(beside(s));
         }},
    };
    QImage before = plain;
    for (const auto& look : looks) {
        if (std::find(shown.begin(), shown.end(), look.thumbnail) == shown.end()) continue;
        ASSERT_TRUE(person.click(look.thumbnail)) << controlsText(person);
        auto shows = [&](const QImage& s) { return look.shows(s) && difference(s, before) > 4; };
        const QImage shot = person.waitUntilDisplayShows("2", look.artifact, shows, 90);
        const Mean m = middle(shot);
        ASSERT_TRUE(shows(shot)) << look.thumbnail << " did not show on the external display: difference "
                                 << difference(shot, plain) << " from the desktop, " << difference(shot, before)
                                 << " from the look before, edges " << edgeDifference(shot, plain) << ", middle rgb "
                                 << m.red << " " << m.green << " " << m.blue << " saturation " << m.saturation
                                 << ", beside the middle rgb " << beside(shot).red << " " << beside(shot).green << " "
                                 << beside(shot).blue
                                 << "\n" << person.vistrelLog();
        before = shot;

        // The look over a moving picture: the Player's bar goes on sweeping
        // under it, shown picture after picture.
        std::vector<int> places;
        int shots = 0;
        acceptance::pollUntil(
            [&] {
                const QImage s = person.screenshot("2", std::string(look.artifact) + "-moving");
                ++shots;
                if (!look.shows(s)) return false;
                const int at = barColumn(s, barLeft, barTop, barRight, barBottom);
                if (at >= 0 && std::all_of(places.begin(), places.end(), [&](int p) { return std::abs(p - at) >= 6; }))
                    places.push_back(at);
                return places.size() >= 3;
            },
            30, 0.05);
        EXPECT_GE(places.size(), 3u) << look.thumbnail << " showed the moving picture at " << places.size()
                                     << " places in " << shots << " pictures\n"
                                     << person.vistrelLog();
    }

    // The switch off: the desktop as it was.
    std::optional<acceptance::Control> toggle;
    for (const auto& c : person.vistrelControls())
        if (c.title == "Retro filters" && c.role != "tab") toggle = c;
    ASSERT_TRUE(toggle) << controlsText(person);
    ASSERT_TRUE(person.clickAt(toggle->x + toggle->width / 2, toggle->y + toggle->height / 2));
    auto desktop = [&](const QImage& s) {
        const Mean m = middle(s);
        return difference(s, plain) >= 0 && difference(s, plain) < 5 && std::abs(m.red - desk.red) < 3 &&
               std::abs(m.green - desk.green) < 3 && std::abs(m.blue - desk.blue) < 3;
    };
    const QImage back = person.waitUntilDisplayShows("2", "off", desktop, 90);
    EXPECT_TRUE(desktop(back)) << "difference " << difference(back, plain) << " from the desktop\n" << person.vistrelLog();
}

// Every look, in three launches.
TEST(RetroLooks, TheTerminalsShowOverAMovingPictureFromThePanelAndTheSwitchGivesTheDesktopBack) {
    showLooksInTurnThenSwitchOff({"Green Terminal", "Amber Terminal"});
}

TEST(RetroLooks, TheColourCRTTheTelevisionAndTheTapeShowOverAMovingPictureFromThePanelAndTheSwitchGivesTheDesktopBack) {
    showLooksInTurnThenSwitchOff({"Colour CRT", "B&W Television", "VHS"});
}

TEST(RetroLooks, TheArcadeLooksShowOverAMovingPictureFromThePanelAndTheSwitchGivesTheDesktopBack) {
    showLooksInTurnThenSwitchOff({"Arcade Portrait", "Arcade Landscape"});
}

}  // namespace retro_look_cases
