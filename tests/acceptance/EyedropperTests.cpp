// The eyedropper of a custom colour in the controls window's specific colour
// shifts, as a person uses it: its button covers the displays, a round
// preview of the pixel under the pointer follows the pointer, a click gives
// the custom colour that pixel's colour (its swatch shows it), and Escape or
// a right click ends a pick with the colour as it was. On a display Vistrel
// grades, the picked colour is the desktop's own, not the graded one shown.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "tests/acceptance/support/Person.h"

namespace {

// The Notes window of laptop-1080p on the built-in display (fill 0.98,
// 0.94, 0.72), where its strip shows left of the controls window.
constexpr QRgb kNotes = qRgb(250, 240, 184);
constexpr double kNotesX = 150, kNotesY = 300;
// The preview sits 22 points right of the pointer and its top 12 points below it.
constexpr double kPreviewRight = 22, kPreviewDown = 12, kPreviewSide = 64;
// The eyedropper cursor's black body, up and right of its tip; the arrow
// hangs down and right of its own tip, so this point shows what is under it.
constexpr double kDropperBodyX = 9, kDropperBodyY = -9;

bool dark(QRgb c) { return qRed(c) < 64 && qGreen(c) < 64 && qBlue(c) < 64; }

bool near(QRgb a, QRgb b, int tolerance = 3) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

std::string shown(QRgb c) {
    std::ostringstream out;
    out << "rgb(" << qRed(c) << ", " << qGreen(c) << ", " << qBlue(c) << ")";
    return out.str();
}

// A point of a screenshot of the built-in display (at the global origin, one pixel a point).
QRgb at(const QImage& shot, double x, double y) {
    return shot.isNull() ? qRgba(0, 0, 0, 0) : shot.pixel(int(x), int(y));
}

// On the controls window's Colours tab, scrolled to the specific colour
// shifts: "+" ("Add custom colour") adds one, which is then selected.
void addCustomColour(acceptance::Person& person) {
    ASSERT_TRUE(person.click("Colours", "tab"));
    ASSERT_TRUE(person.waitForControl("Colour saturation", "slider"));
    for (int i = 0; !person.controlNow("Vistrel", "+", "button") && i < 12; ++i) ASSERT_TRUE(person.scrollControls(120));
    ASSERT_TRUE(person.click("+", "button"));
    ASSERT_TRUE(person.waitForControl("Pick custom colour", "button")) << person.vistrelLog();
}

struct Eyedropper : ::testing::Test {
    acceptance::Person person;
    QImage externalBefore;  // the external display before Vistrel ran

    void SetUp() override { start({}); }
    // Vistrel launched with the external display's colours remembered as
    // `adjustment`; then the controls window on the Colours tab, scrolled to
    // the specific colour shifts, with a new custom colour selected.
    void start(const std::map<std::string, double>& adjustment) {
        ASSERT_TRUE(person.sitDownAt(acceptance::scenario("laptop-1080p")));
        externalBefore = person.screenshot(acceptance::kExternalUUID, "external-before-launch");
        ASSERT_FALSE(externalBefore.isNull());
        if (!adjustment.empty()) {
            ASSERT_TRUE(person.rememberColours(acceptance::kExternalUUID, adjustment));
        }
        ASSERT_TRUE(person.launchVistrel());
        ASSERT_TRUE(person.waitUntilLaunchSettled()) << person.vistrelLog();
        ASSERT_TRUE(person.openControls());
        addCustomColour(person);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(person.waitForStillControl("Vistrel", "Custom colour 1", "checkbox"));
        const QImage shot = person.screenshot("1", "custom-colour-added");
        ASSERT_TRUE(near(at(shot, kNotesX, kNotesY), kNotes)) << "the Notes window is not where the case points: "
                                                              << shown(at(shot, kNotesX, kNotesY));
    }

    // The pick's panels over the displays are up.
    bool picking() const {
        for (const auto& w : person.windows())
            if (w.owner == "Vistrel" && w.layer == 1001 && w.width >= 1280 && w.onScreen) return true;
        return false;
    }
    // The preview as the window list shows it, while it is drawn (once the pick can sample).
    std::optional<acceptance::Window> preview() const {
        for (const auto& w : person.windows())
            if (w.owner == "Vistrel" && w.width == kPreviewSide && w.height == kPreviewSide && w.layer == 999 && w.alpha > 0.5)
                return w;
        return std::nullopt;
    }
    // Points there and waits until the preview beside the pointer shows the
    // colour under it.
    ::testing::AssertionResult previewFollows(double x, double y, QRgb colour, const std::string& name) {
        if (!person.moveTo(x, y)) return ::testing::AssertionFailure() << "the pointer did not move";
        std::optional<acceptance::Window> p;
        const bool placed = acceptance::pollUntil([&] {
            p = preview();
            return p && p->x == x + kPreviewRight && p->y == y + kPreviewDown;
        }, 30);
        if (!placed)
            return ::testing::AssertionFailure() << "no preview beside the pointer at (" << x << ", " << y << ")"
                                                 << (p ? " (one at " + std::to_string(p->x) + ", " + std::to_string(p->y) + ")" : "");
        const double cx = x + kPreviewRight + kPreviewSide / 2, cy = y + kPreviewDown + kPreviewSide / 2;
        const QImage shot = person.waitUntilDisplayShows("1", name, [&](const QImage& s) { return near(at(s, cx, cy), colour); }, 30);
        if (near(at(shot, cx, cy), colour)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the preview shows " << shown(at(shot, cx, cy)) << ", not " << shown(colour);
    }
    // The custom colour's swatch as the display shows it.
    QRgb swatch(const std::string& name) {
        auto control = person.waitForStillControl("Vistrel", "Custom colour 1", "checkbox");
        if (!control) return qRgba(0, 0, 0, 0);
        return at(person.screenshot("1", name), control->x + control->width / 2, control->y + control->height / 2);
    }
    ::testing::AssertionResult swatchShows(QRgb colour, const std::string& name) {
        QRgb now = 0;
        if (acceptance::pollUntil([&] { return near(now = swatch(name), colour); }, 30)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the swatch shows " << shown(now) << ", not " << shown(colour);
    }
};

TEST_F(Eyedropper, AClickGivesTheCustomColourThePixelUnderThePointer) {
    const QRgb before = swatch("swatch-before");
    ASSERT_FALSE(near(before, kNotes)) << shown(before);
    ASSERT_TRUE(person.click("Pick custom colour", "button"));
    ASSERT_TRUE(acceptance::pollUntil([&] { return picking(); }, 20)) << person.vistrelLog();
    EXPECT_TRUE(previewFollows(kNotesX, kNotesY, kNotes, "preview-on-notes"));
    const double x = kNotesX + 15, y = kNotesY - 100;
    EXPECT_TRUE(previewFollows(x, y, kNotes, "preview-moved"));
    const QImage cursor = person.waitUntilDisplayShows("1", "eyedropper-cursor", [&](const QImage& s) {
        return dark(at(s, x + kDropperBodyX, y + kDropperBodyY));
    }, 20);
    EXPECT_TRUE(dark(at(cursor, x + kDropperBodyX, y + kDropperBodyY))) << "no eyedropper cursor at the pointer";

    ASSERT_TRUE(person.clickAt(x, y));
    EXPECT_TRUE(acceptance::pollUntil([&] { return !picking() && !preview(); }, 20)) << "the pick's windows stayed up";
    EXPECT_TRUE(swatchShows(kNotes, "swatch-sampled")) << person.vistrelLog();
    const QImage after = person.waitUntilDisplayShows("1", "arrow-cursor-again", [&](const QImage& s) {
        return near(at(s, x + kDropperBodyX, y + kDropperBodyY), kNotes);
    }, 20);
    EXPECT_TRUE(near(at(after, x + kDropperBodyX, y + kDropperBodyY), kNotes)) << "the eyedropper cursor stayed";
}

// Escape and a right click end the pick; the colour stays as it was.
TEST_F(Eyedropper, EscapeOrARightClickEndsThePickAndTheColourStays) {
    const QRgb before = swatch("swatch-before");
    struct Way {
        const char* name;
        std::function<bool()> end;
    };
    const Way ways[] = {
        {"escape", [&] { return person.pressKey(53); }},
        {"right-click", [&] { return person.clickAt(kNotesX, kNotesY, "right"); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        ASSERT_TRUE(person.click("Pick custom colour", "button"));
        ASSERT_TRUE(acceptance::pollUntil([&] { return picking(); }, 20)) << person.vistrelLog();
        ASSERT_TRUE(previewFollows(kNotesX, kNotesY, kNotes, std::string("preview-before-") + way.name));
        ASSERT_TRUE(way.end());
        EXPECT_TRUE(acceptance::pollUntil([&] { return !picking() && !preview(); }, 20)) << "the pick's windows stayed up";
        EXPECT_TRUE(swatchShows(before, std::string("swatch-after-") + way.name));
    }
}

// The external display boosted (saturation) by Vistrel: its desktop looks
// richer, but the eyedropper reads the desktop without Vistrel's overlays.
struct EyedropperOnAGradedDisplay : Eyedropper {
    void SetUp() override { start({{"saturationIndex", 4.0}}); }
};

TEST_F(EyedropperOnAGradedDisplay, PicksTheDesktopsOwnColourNotTheGradedOne) {
    // A point of the external display's desktop, away from every window.
    constexpr double kLocalX = 1500, kLocalY = 120, kExternalLeft = 1280;
    const QRgb plain = at(externalBefore, kLocalX, kLocalY);
    const QImage graded = person.waitUntilDisplayShows(acceptance::kExternalUUID, "external-graded", [&](const QImage& shot) {
        return !near(at(shot, kLocalX, kLocalY), plain, 6);
    }, 60);
    ASSERT_FALSE(near(at(graded, kLocalX, kLocalY), plain, 6))
        << "the desktop shows " << shown(at(graded, kLocalX, kLocalY)) << ", as before Vistrel ran: " << shown(plain);

    ASSERT_TRUE(person.click("Pick custom colour", "button"));
    ASSERT_TRUE(acceptance::pollUntil([&] { return picking(); }, 20)) << person.vistrelLog();
    const double x = kExternalLeft + kLocalX, y = kLocalY;
    ASSERT_TRUE(person.moveTo(x, y));
    ASSERT_TRUE(acceptance::pollUntil([&] {
        auto p = preview();
        return p && p->x == x + kPreviewRight && p->y == y + kPreviewDown;
    }, 30)) << "no preview beside the pointer";
    EXPECT_FALSE(person.screenshot(acceptance::kExternalUUID, "external-picking").isNull());
    ASSERT_TRUE(person.clickAt(x, y));
    EXPECT_TRUE(swatchShows(plain, "swatch-sampled-from-graded")) << person.vistrelLog();
}

// The retro pointer stands aside while the eyedropper picks: over a display
// with a terminal look the person sees the eyedropper, not the retro
// pointer, until the pick ends.
struct RetroLookEyedropper : ::testing::Test {
    acceptance::Person person;
    // A small Vistrel window around the point: the retro pointer's own.
    bool retroPointerAt(double x, double y) {
        for (const auto& w : person.windows())
            if (w.owner == "Vistrel" && w.onScreen && w.alpha > 0.5 && w.width <= 160 && w.height <= 160 && x >= w.x - 4 &&
                x <= w.x + w.width + 4 && y >= w.y - 4 && y <= w.y + w.height + 4)
                return true;
        return false;
    }
    bool retroPointerShows(double x, double y) { return !person.cursor().value("visible", true) && retroPointerAt(x, y); }
};

TEST_F(RetroLookEyedropper, TheRetroPointerStandsAsideWhileAPickRuns) {
    ASSERT_TRUE(person.sitDownAt(acceptance::scenario("laptop-720p")));
    ASSERT_TRUE(person.launchVistrel());
    ASSERT_TRUE(person.waitUntilLaunchSettled()) << person.vistrelLog();
    ASSERT_TRUE(person.openControls());
    ASSERT_TRUE(person.click("Retro filters", "tab"));
    ASSERT_TRUE(person.chooseStartingWith("Built-in Retina Display", "LG UltraFine"));
    ASSERT_TRUE(person.click("Green Terminal"));
    const acceptance::Json bounds = person.display(acceptance::kExternalUUID).value("bounds", acceptance::Json::array({1280, 0, 640, 360}));
    const double x = bounds[0].get<double>() + bounds[2].get<double>() / 2, y = bounds[1].get<double>() + bounds[3].get<double>() / 2;
    ASSERT_TRUE(person.moveTo(x, y));
    ASSERT_TRUE(acceptance::pollUntil([&] { return retroPointerShows(x, y); }, 90)) << person.cursor().dump() << "\n" << person.vistrelLog();

    addCustomColour(person);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(person.click("Pick custom colour", "button"));
    ASSERT_TRUE(person.moveTo(x, y));
    // The system pointer shows, as the eyedropper, and the retro pointer is gone.
    EXPECT_TRUE(acceptance::pollUntil([&] {
        const acceptance::Json c = person.cursor();
        return c.value("visible", false) && c.value("current", std::string()) == "custom" && !retroPointerAt(x, y);
    }, 30)) << person.cursor().dump();
    (void)person.screenshot("2", "eyedropper-over-the-terminal");
    ASSERT_TRUE(person.pressKey(53));
    // Once the pick has ended, the person's next move over the display brings the retro pointer back.
    int moves = 0;
    EXPECT_TRUE(acceptance::pollUntil([&] {
        const double at = x + (++moves % 2 ? 2 : 0);
        return person.moveTo(at, y) && retroPointerShows(at, y);
    }, 30)) << "the retro pointer did not come back\n" << person.cursor().dump();
}

}  // namespace
