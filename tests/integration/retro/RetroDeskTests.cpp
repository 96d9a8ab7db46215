// Vistrel on the retro-desk world with stored retro settings for the
// external monitor: a colourCRT monitor shows the filtered desktop in its
// bezel; an arcadePortrait monitor shows its cabinet over the live desktop
// and swaps it for the frame choice stored for a fullscreen Space when that
// Space comes to the front; a green terminal monitor draws its own pointer
// and clacks its keys.
#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "Vistrel/colour/ColourModel.h"
#include "platform/core/Defaults.h"
#include "platform/core/Files.h"
#include "platform/core/Json.h"
#include "platform/testing/Artifacts.h"
#include "tests/integration/support/SimEnvironment.h"

namespace {

namespace files = platform::files;
namespace plist = platform::plist;
using vistrel::RetroFilter;

constexpr const char* kMonitor = "5E7A0C1D-2B3C-4D5E-8F90-A1B2C3D4E5F6";

std::string scenarioPath() { return integration::binaryDir() + "/share/vistrel-sim/scenarios/retro-desk.json"; }

struct Mean {
    double r = 0, g = 0, b = 0;
};
// The mean colour (0-255) of a rectangle of pixels.
Mean meanOf(const QImage& image, int x0, int y0, int w, int h) {
    Mean m;
    int n = 0;
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x) {
            const QColor c = image.pixelColor(x, y);
            m.r += c.red(), m.g += c.green(), m.b += c.blue();
            ++n;
        }
    m.r /= n, m.g /= n, m.b /= n;
    return m;
}
// The mean per-pixel difference (0-765) of two pictures over a rectangle.
double pixelDifference(const QImage& a, const QImage& b, int x0, int y0, int w, int h) {
    double sum = 0;
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x) {
            const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
            sum += std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) + std::abs(p.blue() - q.blue());
        }
    return sum / (double(w) * h);
}
double distance(const Mean& a, const Mean& b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b); }
// The fullscreen window's magenta, however dimmed by the raster.
bool magenta(const Mean& m) { return m.r > 2 * m.g + 10 && m.b > 1.5 * m.g + 5; }

struct RetroDesk : ::testing::Test {
    std::unique_ptr<integration::SimEnvironment> env;
    std::unique_ptr<integration::ChildProcess> app;

    void SetUp() override {
        ASSERT_TRUE(files::exists(scenarioPath())) << scenarioPath();
        auto started = integration::SimEnvironment::start(scenarioPath(), 20);
        ASSERT_TRUE(started) << started.error().message;
        env = std::move(*started);
    }
    void TearDown() override { app.reset(); }

    // The settings Vistrel finds at launch: the monitor selected with these retro settings.
    void store(const vistrel::RetroSettings& retro, std::optional<plist::Dictionary> spaceChoices = std::nullopt) {
        platform::Defaults defaults(env->folder() + "/home/.config/vistrel/Preferences", "com.local.glowmere");
        vistrel::DisplayAdjustment adjustment;
        adjustment.retro = retro;
        defaults.set("adjustmentsByDisplayKey", plist::Dictionary{{kMonitor, adjustment.propertyList()}});
        defaults.set("selectedDisplayKey", std::string(kMonitor));
        if (spaceChoices) defaults.set("arcadePortraitFramesBySpace", *spaceChoices);
    }
    // Starts Vistrel; false when its start-up finds no screen capture in
    // this world (the look cannot show, and the test is skipped).
    bool launch() {
        app = env->spawn(integration::mainProgramPath(), {});
        EXPECT_TRUE(integration::waitUntil([&] { return logText().find("launch finished") != std::string::npos; }, 30)) << logText();
        integration::waitUntil(
            [&] {
                const std::string log = logText();
                return log.find("\"captureReady\":true") != std::string::npos || log.find("\"phase\":\"captureUnavailable\"") != std::string::npos;
            },
            30);
        return logText().find("\"phase\":\"captureUnavailable\"") == std::string::npos;
    }
    std::string logText() const {
        return files::readFile(env->folder() + "/home/Library/Logs/Glowmere/Glowmere.log").valueOr("");
    }
    QImage screenshot(const std::string& name) {
        const std::string path = env->folder() + "/" + name + ".png";
        auto shot = env->sim({"screenshot", "2", path}, 60);
        if (shot.exitCode != 0) return {};
        return QImage(QString::fromStdString(path));
    }
    // Screenshots until one satisfies `done` (or the deadline passes); the last one.
    QImage screenshotUntil(const std::string& name, const std::function<bool(const QImage&)>& done, double deadline) {
        QImage last;
        integration::waitUntil(
            [&] {
                last = screenshot(name);
                return !last.isNull() && done(last);
            },
            deadline);
        return last;
    }
};

TEST_F(RetroDesk, AColourCRTLookShowsOverTheLiveDesktopInItsBezel) {
    store(vistrel::RetroSettings(RetroFilter::colourCRT, true));
    const QImage plain = screenshot("plain-crt");
    ASSERT_FALSE(plain.isNull());
    ASSERT_GE(plain.width(), 1280);
    // The letter's text (the pixel hold, the curvature and the glow move
    // and soften it; no start-up notice covers it; about 72 once the look
    // has faded in, about 50 halfway), and a strip along the top edge where
    // the bezel lies over the desktop.
    const int w = plain.width(), h = plain.height();
    auto filtered = [&](const QImage& s) { return pixelDifference(s, plain, w / 20, h / 12, w * 3 / 10, h * 3 / 10); };
    auto edge = [&](const QImage& s) { return meanOf(s, w / 2 - 300, 2, 600, 10); };
    const Mean plainEdge = edge(plain);
    if (!launch()) GTEST_SKIP() << "Vistrel finds no screen capture in the simulated world";
    // The beige plastic of the colour monitor: light, nearly grey, warm.
    auto bezel = [](const Mean& m) { return m.r > 120 && m.r >= m.b && m.r - m.b < 60 && std::abs(m.r - m.g) < 30; };
    auto shown = [&](const QImage& s) {
        return filtered(s) > 60 && distance(edge(s), plainEdge) > 30 && bezel(edge(s));
    };
    const QImage look = screenshotUntil("crt", shown, 90);
    ASSERT_FALSE(look.isNull());
    platform::testing::saveArtifact(plain, "retro", "desk-colourCRT-plain");
    platform::testing::saveArtifact(look, "retro", "desk-colourCRT");
    EXPECT_GT(filtered(look), 60) << "the desktop is not filtered\n" << logText();
    EXPECT_TRUE(bezel(edge(look)) && distance(edge(look), plainEdge) > 30) << "no bezel over the desktop's edge";
}

TEST_F(RetroDesk, AFullscreenSpacesStoredChoiceReplacesTheCabinet) {
    // The monitor's fullscreen Space (the Arcade window in magenta) and its key.
    auto spaces = env->sim({"space"});
    ASSERT_EQ(spaces.exitCode, 0) << spaces.standardError;
    std::string text;
    for (const auto& line : spaces.lines) text += line;
    const auto state = platform::json::parse(text);
    ASSERT_TRUE(state) << text;
    std::optional<std::uint64_t> desktop, fullscreen;
    std::string key;
    for (const auto& screen : (*state)["screens"])
        for (const auto& space : screen["spaces"]) {
            if (space["type"].get<int>() == 4) {
                fullscreen = space["id"].get<std::uint64_t>();
                key = std::to_string(*fullscreen) + ":" + space["uuid"].get<std::string>();
            } else if (screen["display"].get<std::uint64_t>() == 2 && !desktop) {
                desktop = space["id"].get<std::uint64_t>();
            }
        }
    ASSERT_TRUE(desktop && fullscreen) << text;

    vistrel::RetroSettings retro(RetroFilter::arcadePortrait, true);
    retro.showFrame = true;
    store(retro, plist::Dictionary{{key, plist::Dictionary{{"show", false}, {"style", ""}, {"custom", ""}, {"artwork", ""}}}});
    const QImage plain = screenshot("plain");
    ASSERT_FALSE(plain.isNull());
    const Mean plainSide = meanOf(plain, 20, 200, 120, 300);
    if (!launch()) GTEST_SKIP() << "Vistrel finds no screen capture in the simulated world";
    // The cabinet's side panels cover the sides of the desktop Space.
    const QImage cabinet =
        screenshotUntil("cabinet", [&](const QImage& s) { return distance(meanOf(s, 20, 200, 120, 300), plainSide) > 30; }, 90);
    EXPECT_GT(distance(meanOf(cabinet, 20, 200, 120, 300), plainSide), 30) << "no cabinet over the desktop";
    ASSERT_FALSE(cabinet.isNull());
    ASSERT_EQ(env->sim({"space", "switch", "2", std::to_string(*fullscreen)}).exitCode, 0);
    // In the fullscreen Space the stored choice hides the frame: the sides
    // show the filtered magenta window.
    const QImage chosen = screenshotUntil("chosen", [](const QImage& s) { return magenta(meanOf(s, 20, 200, 120, 300)); }, 60);
    platform::testing::saveArtifact(cabinet, "retro", "desk-arcadePortrait-cabinet");
    platform::testing::saveArtifact(chosen, "retro", "desk-arcadePortrait-space-choice");
    ASSERT_FALSE(chosen.isNull());
    EXPECT_TRUE(magenta(meanOf(chosen, 20, 200, 120, 300))) << "the cabinet stays in the fullscreen Space";
}

// The world's whole state, as `vistrel-sim --json state` prints it.
platform::json::Json worldState(const integration::SimEnvironment& env) {
    auto run = env.sim({"--json", "state"});
    std::string text;
    for (const auto& line : run.lines) text += line;
    auto state = platform::json::parse(text);
    return state ? *state : platform::json::Json::object();
}
bool systemCursorVisible(const integration::SimEnvironment& env) {
    return worldState(env)["cursor"].value("visible", true);
}
// The sounds played since the world's last clear, in order: each named by its buffer.
std::vector<std::string> soundsPlayed(const integration::SimEnvironment& env) {
    auto run = env.sim({"--json", "audio"});
    std::string text;
    for (const auto& line : run.lines) text += line;
    auto list = platform::json::parse(text);
    std::vector<std::string> buffers;
    if (list && list->contains("plays"))
        for (const auto& play : (*list)["plays"]) buffers.push_back(play.value("buffer", std::string()));
    return buffers;
}

TEST_F(RetroDesk, AGreenTerminalDrawsItsOwnPointerAndClacksItsKeys) {
    ASSERT_EQ(env->sim({"permission", "grant", "input-monitoring"}).exitCode, 0);
    ASSERT_EQ(env->sim({"permission", "grant", "accessibility"}).exitCode, 0);
    store(vistrel::RetroSettings(RetroFilter::greenTerminal, true));
    if (!launch()) GTEST_SKIP() << "Vistrel finds no screen capture in the simulated world";

    // The terminal's frame (its light bezel at the left edge) shows while the filter runs.
    const auto framed = [](const QImage& s) {
        if (s.isNull()) return false;
        const QColor c = s.pixelColor(20, 360);
        return std::abs(c.red() - c.green()) < 25 && std::abs(c.green() - c.blue()) < 30 && c.red() > 140;
    };
    ASSERT_TRUE(systemCursorVisible(*env));
    ASSERT_EQ(env->sim({"mouse", "move", "700", "450"}).exitCode, 0);  // on the laptop
    const QImage away = screenshotUntil("away", framed, 90);
    ASSERT_TRUE(framed(away)) << "the terminal's frame never showed";

    // At the monitor's centre (y up: it spans 180...900) the system pointer
    // hides and the terminal's pixel-art pointer shows just below its tip.
    const Mean under = meanOf(away, 641, 364, 5, 12);
    QImage pointer;
    const bool drawn = integration::waitUntil(
        [&] {
            env->sim({"mouse", "move", "2080", "540"});
            if (systemCursorVisible(*env)) return false;
            pointer = screenshot("pointer");
            return framed(pointer) && distance(meanOf(pointer, 641, 364, 5, 12), under) > 40;
        },
        90);
    if (!pointer.isNull()) platform::testing::saveArtifact(pointer, "retro", "desk-greenTerminal-pointer");
    EXPECT_TRUE(drawn) << "no retro pointer at the monitor's centre";

    // A key press on the terminal clacks, down and up; none while secure
    // input is on. Each class of key has its own two sounds and presses are
    // heard in the order they were made, so no fixed wait is needed: the
    // return key's sounds and then a letter's are learnt first (every return
    // is heard before the first letter); after the space presses made during
    // secure input, a return heard again shows they have had their turn, and
    // only learnt sounds may have played.
    ASSERT_EQ(env->sim({"audio", "clear"}).exitCode, 0);
    std::set<std::string> returns, letters;
    const auto learn = [&](const char* key, std::set<std::string>& sounds) {
        return integration::waitUntil(
            [&] {
                env->sim({"key", "down", key});
                env->sim({"key", "up", key});
                for (const std::string& buffer : soundsPlayed(*env))
                    if (!returns.count(buffer) && !letters.count(buffer)) sounds.insert(buffer);
                return sounds.size() >= 2;
            },
            90);  // as long as the pointer may take on a busy machine
    };
    ASSERT_TRUE(learn("36", returns)) << "no return key sounds";
    ASSERT_TRUE(learn("0", letters)) << "no letter key sounds";
    ASSERT_EQ(env->sim({"secure-input", "on"}).exitCode, 0);
    ASSERT_EQ(env->sim({"audio", "clear"}).exitCode, 0);
    for (int i = 0; i < 3; ++i) {
        env->sim({"key", "down", "49"});
        env->sim({"key", "up", "49"});
    }
    ASSERT_EQ(env->sim({"secure-input", "off"}).exitCode, 0);
    std::vector<std::string> heard;
    ASSERT_TRUE(integration::waitUntil(
        [&] {
            env->sim({"key", "down", "36"});
            env->sim({"key", "up", "36"});
            heard = soundsPlayed(*env);
            return std::any_of(heard.begin(), heard.end(), [&](const std::string& b) { return returns.count(b) > 0; });
        },
        90))
        << "no key sound once secure input ended";
    std::size_t others = 0;
    for (const std::string& buffer : heard) others += !returns.count(buffer) && !letters.count(buffer);
    EXPECT_EQ(others, 0u) << "key sounds during secure input";

    // A killed Vistrel leaves the system pointer visible.
    app->signal(SIGKILL);
    app->wait(10);
    EXPECT_TRUE(integration::waitUntil([&] { return systemCursorVisible(*env); }, 10));
}

}  // namespace
