/*
 * Tests button looks, text size keys, the appearance button, pointer reachability and the geometry
 * and colour helpers. Pure decisions are checked from tables, one row per case. The Controls tests
 * build real windows and views, then send keys, click or change overlays and window order, and
 * read the result back. Theme, text size, the active application and the window list query are
 * shared state, so the order of steps within those tests matters.
 */
#include <QImage>
#include <QPainter>

#include "KitFixture.h"
#include "Vistrel/ui/HoverHelp.h"
#include "Vistrel/ui/TextSizeControl.h"
#include "Vistrel/ui/ThemedButton.h"
#include "Vistrel/ui/ThemedDrawing.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Window.h"

namespace vistrel {
namespace {

using platform::ui::Event;
using platform::ui::EventType;
using platform::ui::Window;
using testing::KitTest;

// Colours are named by role instead of value, so one row serves both the light and the dark
// palette of its theme.
struct LookCase {
    const char* name;
    ThemeChoice theme;
    ButtonFaceInputs in;
    enum Fill { control, pressed, inset, section } fill;
    bool primary;
    enum Text { white, icon, foreground } text;
};

class ButtonLooks : public ::testing::TestWithParam<LookCase> {};

TEST_P(ButtonLooks, FillPrimaryAndText) {
    const auto& c = GetParam();
    for (bool dark : {false, true}) {
        const AppTheme t = AppTheme::palette(c.theme, dark);
        const ButtonLook look = themedButtonLook(t, c.in);
        // The section fill has no palette entry of its own; it is the control fill mixed with the
        // surface colour at 0.45.
        QColor fill = c.fill == LookCase::control   ? t.controlFill()
                      : c.fill == LookCase::pressed ? t.pressedFill()
                      : c.fill == LookCase::inset   ? t.insetColour()
                                                    : blended(t.controlFill(), 0.45, t.surfaceColour());
        EXPECT_EQ(look.fill, fill) << (dark ? "dark" : "light");
        EXPECT_EQ(look.primaryLook, c.primary);
        QColor text = c.text == LookCase::white ? QColor(Qt::white) : c.text == LookCase::icon ? t.iconColour() : t.foregroundColour();
        EXPECT_EQ(look.text, text);
    }
}

// The rows pin down several rules. A state that is on changes the look only when showsStateBy is
// set too. Highlighting gives the pressed fill with or without a primary action. Seagrass gets no
// primary look even for a primary action, and the soft theme gets it without white text. Subdued
// takes the icon colour for its text, even on a primary button.
INSTANTIATE_TEST_SUITE_P(
    Table, ButtonLooks,
    ::testing::Values(
        LookCase{"sectionQuenlix", ThemeChoice::quenlix, {.sectionSelected = true}, LookCase::section, true, LookCase::white},
        LookCase{"sectionSoft", ThemeChoice::quenlixSoft, {.sectionSelected = true}, LookCase::section, true, LookCase::foreground},
        LookCase{"sectionZodevizo", ThemeChoice::seagrass, {.sectionSelected = true}, LookCase::section, false, LookCase::foreground},
        LookCase{"stateOnShown", ThemeChoice::quenlix, {.stateOn = true, .showsStateBy = true}, LookCase::pressed, true, LookCase::white},
        LookCase{"stateOnNotShown", ThemeChoice::quenlix, {.stateOn = true}, LookCase::control, false, LookCase::foreground},
        LookCase{"highlightedPlain", ThemeChoice::quenlix, {.highlighted = true}, LookCase::pressed, false, LookCase::foreground},
        LookCase{"highlightedPrimary", ThemeChoice::quenlix, {.highlighted = true, .primaryAction = true}, LookCase::pressed, true, LookCase::white},
        LookCase{"primaryZodevizo", ThemeChoice::seagrass, {.primaryAction = true}, LookCase::control, false, LookCase::foreground},
        LookCase{"hovering", ThemeChoice::seagrass, {.hovering = true}, LookCase::inset, false, LookCase::foreground},
        LookCase{"subdued", ThemeChoice::quenlix, {.subdued = true}, LookCase::control, false, LookCase::icon},
        LookCase{"subduedPrimarySoft", ThemeChoice::quenlixSoft, {.primaryAction = true, .subdued = true}, LookCase::control, true, LookCase::icon}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty context means the ordinary case in which the keys work; the rows about context change a
// single field to show that it alone makes the key pass.
struct KeyCase {
    const char* name;
    std::string characters;
    std::uint32_t modifiers;
    TextSizeKeyContext context;
    TextSizeKeyAction want;
};

class KeyMonitor : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyMonitor, Decides) {
    const auto& c = GetParam();
    Event e;
    e.type = EventType::keyDown;
    e.characters = c.characters;
    e.modifierFlags = c.modifiers;
    EXPECT_EQ(textSizeKeyAction(e, c.context), c.want);
}

using namespace platform::ui::modifier;
// Shift is accepted because many keyboard layouts need it to type a plus, while command, option
// and control leave the key to others. Matching is on the whole typed text, so "=" and "++" both
// pass.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyMonitor,
    ::testing::Values(KeyCase{"plus", "+", 0, {}, TextSizeKeyAction::larger},
                      KeyCase{"shiftPlusSteps", "+", shift, {}, TextSizeKeyAction::larger},
                      KeyCase{"minus", "-", 0, {}, TextSizeKeyAction::smaller},
                      KeyCase{"commandPlusPasses", "+", command, {}, TextSizeKeyAction::pass},
                      KeyCase{"optionPasses", "-", option, {}, TextSizeKeyAction::pass},
                      KeyCase{"controlPasses", "+", control, {}, TextSizeKeyAction::pass},
                      KeyCase{"editableFieldPasses", "+", 0, {.firstResponderEditable = true}, TextSizeKeyAction::pass},
                      KeyCase{"modalPasses", "+", 0, {.modalRunning = true}, TextSizeKeyAction::pass},
                      KeyCase{"inactivePasses", "+", 0, {.applicationActive = false}, TextSizeKeyAction::pass},
                      KeyCase{"sheetPasses", "+", 0, {.keyWindowHasSheet = true}, TextSizeKeyAction::pass},
                      KeyCase{"otherWindowPasses", "+", 0, {.eventInKeyWindow = false}, TextSizeKeyAction::pass},
                      KeyCase{"otherKeyPasses", "=", 0, {}, TextSizeKeyAction::pass},
                      KeyCase{"twoCharactersPass", "++", 0, {}, TextSizeKeyAction::pass}),
    [](const auto& info) { return std::string(info.param.name); });

class Controls : public KitTest {};

// Accepts focus unconditionally, so the test can make an editable field the first responder.
struct Editable : platform::ui::TextField {
    bool acceptsFirstResponder() const override { return true; }
};

TEST_F(Controls, PlusAtTheTopStepIsSwallowedAndTheControlFollows) {
    // Starts one step below the top, so the first plus reaches the limit and the second one tests
    // it.
    setTheme(ThemeChoice::quenlix, AppearanceChoice::light, 2);
    resetTextSizeKeyMonitorForTesting();
    Window window(platform::Rect(0, 0, 300, 100), platform::ui::style::titled);
    auto* control = new TextSizeControl(QRectF(10, 10, 60, 30));
    window.contentView()->addSubview(control);
    auto* field = new Editable();
    field->setEditable(true);
    window.contentView()->addSubview(field);
    window.makeKeyAndOrderFront();
    int reached = 0;
    // Counts the key presses that reach the focused view; a count that stays at 0 means the press
    // was swallowed on the way.
    struct Sink : platform::ui::View {
        int* reached;
        bool acceptsFirstResponder() const override { return true; }
        // The comma operator counts the press and then reports it as handled.
        bool keyDown(const Event&) override { return ++*reached, true; }
    };
    auto* sink = new Sink();
    sink->reached = &reached;
    window.contentView()->addSubview(sink);
    window.makeFirstResponder(sink);

    platform::ui::testing::keyDown(window, "+");
    EXPECT_EQ(storedTextSizeStep(), 3);
    EXPECT_FALSE(control->larger().isEnabled());
    EXPECT_EQ(hoverHelpText(&control->larger()), std::optional<std::string>("Larger text (+ key; currently 130%)"));
    EXPECT_EQ(control->accessibilityValue, "130%");
    platform::ui::testing::keyDown(window, "+");  // at step 3: still swallowed
    EXPECT_EQ(reached, 0);
    // With command held the press is not a text size key, so it reaches the sink even at the top
    // step.
    platform::ui::testing::keyDown(window, "+", platform::ui::Key::other, command);
    EXPECT_EQ(reached, 1);
    window.makeFirstResponder(field);
    // While an editable field has focus, minus is left for typing and the step stays at 3.
    platform::ui::testing::keyDown(window, "-");
    EXPECT_EQ(storedTextSizeStep(), 3);
    window.makeFirstResponder(sink);
    // Four presses lead from 3 to -1; the fifth shows that the step stops there.
    for (int i = 0; i < 5; ++i) platform::ui::testing::keyDown(window, "-");
    EXPECT_EQ(storedTextSizeStep(), -1);
    EXPECT_FALSE(control->smaller().isEnabled());
    // The help text shows the typographic minus sign U+2212, although the key itself sends an
    // ASCII hyphen.
    EXPECT_EQ(hoverHelpText(&control->smaller()), std::optional<std::string>("Smaller text (\u2212 key; currently 90%)"));
}

// The order is Light, Dark, System and round again, so from System the next choice is Light.
TEST_F(Controls, AppearanceButtonNamesCurrentAndNext) {
    setTheme(ThemeChoice::quenlix, AppearanceChoice::system);
    AppearanceButton button(QRectF(0, 0, 34, 34));
    EXPECT_EQ(hoverHelpText(&button), std::optional<std::string>("Appearance: System. Switch to Light."));
    EXPECT_EQ(button.accessibilityHelp, "Cycles Light, Dark and System. Next: Light.");
    EXPECT_STREQ(AppearanceButton::symbolName(storedAppearanceChoice()), "circle.lefthalf.filled");
    button.performClick();
    // Refreshed explicitly so that the label is read after the click has changed the choice.
    button.refresh();
    EXPECT_EQ(button.accessibilityLabel, "Appearance: Light");
}

// Views added later lie on top, so the upper overlay covers the lower one, which in turn covers
// the plain view. The topmost visible overlay decides: its own descendants are reachable and
// nothing else is.
TEST_F(Controls, OverlaysDecideReachability) {
    Window window(platform::Rect(0, 0, 300, 200), platform::ui::style::titled);
    auto* inside = new platform::ui::View();
    auto* outside = new platform::ui::View();
    auto* lower = new InputBlockingOverlayView();
    auto* upper = new InputBlockingOverlayView();
    window.contentView()->addSubview(outside);
    window.contentView()->addSubview(lower);
    window.contentView()->addSubview(upper);
    lower->addSubview(inside);
    EXPECT_FALSE(isReachableThroughOverlay(outside));
    EXPECT_FALSE(isReachableThroughOverlay(inside));  // the upper overlay decides
    upper->setHidden(true);
    EXPECT_TRUE(isReachableThroughOverlay(inside));
    // With the upper overlay hidden, the lower one still shuts out a view that is not inside it.
    EXPECT_FALSE(isReachableThroughOverlay(outside));
    EXPECT_TRUE(hasVisibleBlockingOverlay(&window));
    // Hidden overlays do not count, so hiding the last one frees the plain view.
    lower->setHidden(true);
    EXPECT_TRUE(isReachableThroughOverlay(outside));
    EXPECT_FALSE(hasVisibleBlockingOverlay(&window));
}

TEST_F(Controls, PointerOverOwnWindowCountsRegisteredPreviews) {
    Window controls(platform::Rect(0, 0, 300, 200), platform::ui::style::titled);
    Window preview(platform::Rect(50, 50, 100, 100), platform::ui::style::borderless);
    controls.makeKeyAndOrderFront();
    // The raised level keeps the preview above the key window. The preview spans 50 to 150 on both
    // axes, so the first point lies in both windows and the second only in the controls window.
    preview.setLevel(3);
    preview.orderFrontRegardless();
    const platform::Point overPreview{60, 60}, overControls{250, 150};
    EXPECT_TRUE(isPointerOverOwnWindow(&controls, overControls));
    EXPECT_FALSE(isPointerOverOwnWindow(&controls, overPreview));
    // Once the owner is entered, the question has the same answer from either side: the controls
    // window counts the preview as its own, and the preview counts as key through its owner.
    setWindowOwner(&preview, &controls);
    EXPECT_TRUE(isPointerOverOwnWindow(&controls, overPreview));
    EXPECT_TRUE(isPointerOverOwnWindow(&preview, overPreview));
    Window sheet(platform::Rect(0, 0, 10, 10), platform::ui::style::titled);
    // The same point was accepted above, so the attached sheet alone causes the refusal. It is
    // detached again so that the next check depends only on the application being inactive.
    controls.setAttachedSheet(&sheet);
    EXPECT_FALSE(isPointerOverOwnWindow(&controls, overControls));
    controls.setAttachedSheet(nullptr);
    platform::ui::Application::shared().deactivate();
    EXPECT_FALSE(isPointerOverOwnWindow(&controls, overControls));
}

// Hue is counted in full turns, so -0.25 and 0.75 are the same colour and 1/3 is green. An
// infinite saturation reads as 0 and leaves grey: 0.5 * 255 = 127.5 rounds to 128, hex 80.
TEST(Helpers, HsbColourWrapsHuesAndReadsNonFiniteAsZero) {
    EXPECT_EQ(hsbColour(0, 1, 1), QColor(255, 0, 0));
    EXPECT_EQ(hsbColour(-0.25, 1, 1), hsbColour(0.75, 1, 1));
    EXPECT_EQ(hsbColour(1.25, 1, 1), hsbColour(0.25, 1, 1));
    EXPECT_EQ(hsbColour(1.0 / 3, 1, 1), QColor(0, 255, 0));
    EXPECT_EQ(hsbColour(std::nan(""), 1, 1), QColor(255, 0, 0));
    EXPECT_EQ(hsbColour(0.5, std::numeric_limits<double>::infinity(), 0.5).name(), "#808080");
}

TEST(Helpers, RectangleHelpers) {
    // Too small for its insets, the plot shrinks to a 1 by 1 square around the centre (10, 10)
    // instead of getting a negative size.
    EXPECT_EQ(curvePlotRect(QRectF(0, 0, 20, 20)), QRectF(9.5, 9.5, 1, 1));
    // The insets are 14 at the left, top and right; the height of 160 ends at 174 and leaves 26
    // below.
    EXPECT_EQ(curvePlotRect(QRectF(0, 0, 400, 200)), QRectF(14, 14, 372, 160));
    // The size is cut to the bounds and the origin moves inside them.
    EXPECT_EQ(clampRect(platform::Rect(5, 5, 500, 500), platform::Rect(10, 20, 300, 200)), platform::Rect(10, 20, 300, 200));
    // Bounds without width cannot hold anything, so the rectangle comes back unchanged.
    EXPECT_EQ(clampRect(platform::Rect(5, 5, 50, 50), platform::Rect(0, 0, 0, 10)), platform::Rect(5, 5, 50, 50));
    // A match with the expected size returns the alternative one. An expected size with a zero
    // side, or an observed size that does not match, gives no answer.
    EXPECT_EQ(confirmedSize({1512, 982}, {1512, 982}, {3024, 1964}), (std::optional<platform::Size>({3024, 1964})));
    EXPECT_EQ(confirmedSize({1512, 982}, {0, 982}, {3024, 1964}), std::nullopt);
    EXPECT_EQ(confirmedSize({100, 100}, {1512, 982}, {3024, 1964}), std::nullopt);
    // Origin and size are compared, not edges: the right edges differ by 1.4, yet the rectangles
    // count as equal. The tolerance is exclusive, so a difference of exactly 1 fails below.
    EXPECT_TRUE(rectsNearlyEqual(platform::Rect(0, 0, 10, 10), platform::Rect(0.9, -0.9, 10.5, 9.1)));
    EXPECT_FALSE(rectsNearlyEqual(platform::Rect(0, 0, 10, 10), platform::Rect(1, 0, 10, 10)));
}

TEST(Helpers, DottedOutlineDrawsNothingWhenTooShort) {
    EXPECT_EQ(dottedOutlineSpacing(QRectF(0, 0, 4, 4)), std::nullopt);
    EXPECT_EQ(dottedOutlineSpacing(QRectF(0, 0, 0, 0)), std::nullopt);
    const double length = 2 * (100 + 50) - 17.168146928204138;
    // The dots aim at 6 apart but must divide the length evenly: 282.83 / 6 is about 47.1, so 47
    // intervals of about 6.018 are used.
    EXPECT_NEAR(*dottedOutlineSpacing(QRectF(0, 0, 100, 50)), length / std::round(length / 6), 1e-9);
}

}  // namespace
}  // namespace vistrel

namespace vistrel {
namespace {

// Being key is not enough: the window list query must also name this window as the topmost one at
// the point.
TEST_F(Controls, AnotherApplicationsWindowOnTopHidesThePointer) {
    Window window(platform::Rect(0, 0, 300, 200), platform::ui::style::titled);
    window.makeKeyAndOrderFront();
    // The window list: another application's window (number 9000) covers the left half.
    platform::ui::Application::shared().setWindowListQuery([&](platform::Point p) {
        return p.x < 150 ? 9000 : window.windowNumber();
    });
    EXPECT_FALSE(isPointerOverOwnWindow(&window, {100, 100}));
    EXPECT_TRUE(isPointerOverOwnWindow(&window, {200, 100}));
    // A window number of 0 matches no window of the test, so a point accepted just before is now
    // refused. The new query also replaces the one that refers to the local window.
    platform::ui::Application::shared().setWindowListQuery([](platform::Point) { return 0; });
    EXPECT_FALSE(isPointerOverOwnWindow(&window, {200, 100}));
}

}  // namespace
}  // namespace vistrel
