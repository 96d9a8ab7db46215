// The real Vistrel used as a person uses it, through the simulated world
// only: its controls window lists its tabs ("vistrel-sim window controls"),
// and a click of `vistrel-sim input click` at the "Colours" tab, where the
// window draws it on the laptop display, changes what the window shows.
// The window's pictures before and after go to the test artifacts.
#include <gtest/gtest.h>

#include <QImage>

#include "platform/core/Files.h"
#include "platform/core/Json.h"
#include "platform/testing/Artifacts.h"
#include "tests/integration/support/LaunchedApp.h"
#include "tests/integration/support/SimEnvironment.h"

namespace {

using Json = platform::json::Json;
namespace files = platform::files;

std::optional<Json> jsonOf(const integration::RunResult& run) {
    std::string text;
    for (const auto& line : run.lines) text += line + "\n";
    auto parsed = platform::json::parse(text);
    if (!parsed) return std::nullopt;
    return *parsed;
}

struct ControlsInputRun : integration::LaunchedAppTest {

    void SetUp() override {
        startWorld("laptop-4k");
        app = env->spawn(integration::mainProgramPath(), {});
        ASSERT_TRUE(integration::waitUntil([&] { return logText().find("launch finished") != std::string::npos; }, 60))
            << logText();
    }
    // Vistrel's controls window in the world's list (its number and bounds).
    std::optional<Json> controlsWindow() {
        auto listed = jsonOf(env->sim({"--json", "windows"}));
        if (!listed) return std::nullopt;
        for (const Json& w : listed->value("windows", Json::array()))
            if (w.value("ownerName", std::string()) == "Vistrel" && w.value("name", std::string()) == "Vistrel" &&
                w.value("visible", false) && w.value("onScreen", true))
                return w;
        return std::nullopt;
    }
    Json controlsOf(unsigned number) {
        auto list = jsonOf(env->sim({"window", "controls", std::to_string(number)}));
        return list && list->is_array() ? *list : Json::array();
    }
    static const Json* find(const Json& controls, const std::string& role, const std::string& title) {
        for (const Json& c : controls)
            if (c.value("role", std::string()) == role && c.value("title", std::string()) == title) return &c;
        return nullptr;
    }
    // The displays' bounds by id, and the main display's height (the input words count y up from its bottom).
    struct Display {
        std::string id;
        double x, y, width, height;
        bool main;
    };
    std::vector<Display> displays() {
        std::vector<Display> out;
        auto listed = jsonOf(env->sim({"--json", "displays"}));
        if (!listed) return out;
        for (const Json& d : listed->value("displays", Json::array())) {
            if (!d.value("online", false) || !d.contains("bounds")) continue;
            const Json& b = d["bounds"];
            out.push_back({std::to_string(d.value("id", 0u)), b[0].get<double>(), b[1].get<double>(), b[2].get<double>(),
                           b[3].get<double>(), d.value("main", false) || d.value("id", 0u) == listed->value("main", 0u)});
        }
        return out;
    }
    // What the display under the window shows of it.
    QImage windowPicture(const Json& window, const std::string& name) {
        const Json& b = window["bounds"];
        const double cx = b[0].get<double>() + b[2].get<double>() / 2, cy = b[1].get<double>() + b[3].get<double>() / 2;
        for (const Display& d : displays()) {
            if (cx < d.x || cx >= d.x + d.width || cy < d.y || cy >= d.y + d.height) continue;
            const std::string file = env->folder() + "/" + name + ".png";
            const auto shot = env->sim({"screenshot", d.id, file}, 30);
            if (shot.exitCode != 0) return {};
            const QImage screen(QString::fromStdString(file));
            const double scale = screen.width() / d.width;
            return screen.copy(QRectF((b[0].get<double>() - d.x) * scale, (b[1].get<double>() - d.y) * scale,
                                      b[2].get<double>() * scale, b[3].get<double>() * scale)
                                   .toAlignedRect());
        }
        return {};
    }
};

TEST_F(ControlsInputRun, AClickOnTheColoursTabChangesWhatTheControlsWindowShows) {
    std::optional<Json> window;
    ASSERT_TRUE(integration::waitUntil(
        [&] {
            if (!controlsWindow()) (void)env->sim({"menu", "click", "Launch Controls"});
            window = controlsWindow();
            return window && find(controlsOf((*window)["number"].get<unsigned>()), "tab", "Colours");
        },
        60))
        << "no controls window with its tabs; windows: " << env->sim({"windows"}).lines.size() << " lines\n"
        << logText();
    const unsigned number = (*window)["number"].get<unsigned>();

    // The window lists its tabs where it draws them, inside its bounds.
    const Json controls = controlsOf(number);
    const Json& bounds = (*window)["bounds"];
    for (const char* title : {"Manage displays", "Colours", "Retro filters"}) {
        const Json* tab = find(controls, "tab", title);
        ASSERT_TRUE(tab) << title << " in " << controls.dump();
        const Json& f = (*tab)["frame"];
        EXPECT_GE(f[0].get<double>(), bounds[0].get<double>()) << title;
        EXPECT_GE(f[1].get<double>(), bounds[1].get<double>()) << title;
        EXPECT_LE(f[0].get<double>() + f[2].get<double>(), bounds[0].get<double>() + bounds[2].get<double>()) << title;
        EXPECT_LE(f[1].get<double>() + f[3].get<double>(), bounds[1].get<double>() + bounds[3].get<double>()) << title;
        EXPECT_EQ((*tab)["enabled"], true) << title;
    }
    // The window list with controls carries what "window controls" gives, in
    // one look (a window still laying itself out may change between two looks).
    std::string seen;
    EXPECT_TRUE(integration::waitUntil(
        [&] {
            auto listed = jsonOf(env->sim({"--json", "windows", "--on-screen", "--controls"}));
            const Json alone = controlsOf(number);
            if (!listed) return false;
            seen = listed->dump().substr(0, 2000);
            for (const Json& w : listed->value("windows", Json::array()))
                if (w.value("number", 0u) == number) return w.value("controls", Json()) == alone;
            return false;
        },
        30))
        << seen;
    const Json colours = *find(controls, "tab", "Colours");
    const bool selectedBefore = colours.value("value", false);

    const QImage before = windowPicture(*window, "controls-before");
    ASSERT_FALSE(before.isNull());
    platform::testing::saveArtifact(before, "controls-input", "controls-window-before");

    // A person's click at the middle of the tab as drawn (the input words count y up from the main display's bottom).
    double mainHeight = 0;
    for (const Display& d : displays())
        if (d.main) mainHeight = d.height;
    ASSERT_GT(mainHeight, 0);
    const Json& f = colours["frame"];
    const double x = f[0].get<double>() + f[2].get<double>() / 2, y = f[1].get<double>() + f[3].get<double>() / 2;
    const auto click = env->sim({"input", "click", std::to_string(x), std::to_string(mainHeight - y)});
    ASSERT_EQ(click.exitCode, 0) << click.standardError;

    // The tab's state flips and the window's picture changes.
    EXPECT_TRUE(integration::waitUntil(
        [&] {
            const Json controls = controlsOf(number);
            const Json* now = find(controls, "tab", "Colours");
            return now && now->value("value", false) != selectedBefore;
        },
        30))
        << controlsOf(number).dump();
    QImage after;
    EXPECT_TRUE(integration::waitUntil(
        [&] {
            after = windowPicture(*window, "controls-after");
            return !after.isNull() && after != before;
        },
        30));
    platform::testing::saveArtifact(after, "controls-input", "controls-window-after");
}

}  // namespace
