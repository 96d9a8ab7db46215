// A terminal look turned on from the Retro filters panel: the person's
// pointer over that display becomes Vistrel's retro pointer, keys pressed
// in a window there clack, and Quit afterwards ends Vistrel cleanly.
#include <gtest/gtest.h>

#include "tests/acceptance/support/Person.h"

// Named, so its helpers stay apart from the other cases' in a unity batch.
namespace retro_look_cases {

using acceptance::Json;
using acceptance::Person;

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

// How much greener than red and blue the picture's middle is (0-255).
double greenness(const QImage& shot) {
    if (shot.isNull()) return -255;
    double sum = 0;
    int n = 0;
    for (int y = shot.height() / 3; y < shot.height() * 2 / 3; y += 2)
        for (int x = shot.width() / 3; x < shot.width() * 2 / 3; x += 2) {
            const QRgb c = shot.pixel(x, y);
            sum += qGreen(c) - std::max(qRed(c), qBlue(c));
            ++n;
        }
    return n ? sum / n : -255;
}

Json cursor(const Person& person) {
    auto run = const_cast<Person&>(person).world().sim({"--json", "state"});
    std::string text;
    for (const auto& line : run.lines) text += line + "\n";
    const Json state = Json::parse(text, nullptr, false);
    return state.is_object() && state.contains("cursor") ? state["cursor"] : Json();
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
    ASSERT_TRUE(person.sitDownAt(acceptance::scenario("laptop-1080p")));
    const QImage plain = person.screenshot("2", "before-launch");
    ASSERT_FALSE(plain.isNull());
    // The look: the desktop in green phosphor inside the terminal's frame.
    auto terminal = [&](const QImage& s) { return difference(s, plain) > 25 && greenness(s) > greenness(plain) + 8; };
    ASSERT_TRUE(person.launchVistrel());
    // A person waits for "Ready.": until then the start-up turns the external
    // display to its scaled size and the panel's display list changes under the pointer.
    ASSERT_TRUE(acceptance::pollUntil([&] { return person.launchesSettled() > 0; }, 90)) << person.vistrelLog();
    ASSERT_TRUE(person.waitUntilNoNotices()) << person.vistrelLog();
    ASSERT_TRUE(person.openControls());
    ASSERT_TRUE(person.click("Retro filters", "tab"));
    ASSERT_TRUE(person.click("Built-in Retina Display", "popup"));
    std::optional<acceptance::Control> external;
    ASSERT_TRUE(acceptance::pollUntil([&] {
        for (const auto& w : person.windows())
            if (w.owner == "Vistrel" && w.onScreen)
                for (const auto& c : person.controlsOf(w.number))
                    if (c.role == "menuitem" && c.title.rfind("LG UltraFine", 0) == 0) return (external = c).has_value();
        return false;
    }, 20));
    ASSERT_TRUE(person.clickAt(external->x + external->width / 2, external->y + external->height / 2));
    ASSERT_TRUE(person.click("Green Terminal")) << [&] {
        std::string text;
        for (const auto& w : person.windows())
            if (w.owner == "Vistrel" && w.onScreen)
                for (const auto& c : person.controlsOf(w.number)) text += c.role + " \"" + c.title + "\"\n";
        return text;
    }();
    const QImage green = person.waitUntilDisplayShows("2", "green-terminal", terminal, 90);
    ASSERT_TRUE(terminal(green)) << "the Green Terminal look did not show on the external display (difference "
                                 << difference(green, plain) << ", greenness " << greenness(green) << " against "
                                 << greenness(plain) << ")\n"
                                 << person.vistrelLog();

    // The pointer over the terminal display: the system pointer is hidden and
    // Vistrel's retro pointer stands where it is.
    const double x = 1280 + 700, y = 400;
    ASSERT_TRUE(person.moveTo(x, y));
    EXPECT_TRUE(acceptance::pollUntil([&] { return !cursor(person).value("visible", true) && pointerWindowAt(person, x, y); }, 30))
        << cursor(person).dump() << "\n" << person.vistrelLog();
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
    EXPECT_TRUE(cursor(person).value("visible", false)) << cursor(person).dump();
    EXPECT_EQ(person.crashReports(), std::vector<std::string>{});
    EXPECT_TRUE(acceptance::pollUntil([&] { return !terminal(person.screenshot("2", "after-quit")); }, 30));
}

}  // namespace retro_look_cases
