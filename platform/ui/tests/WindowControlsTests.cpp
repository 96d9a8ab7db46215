// A window's controls as the window server lists them ("vistrel-sim window
// controls"): derived from its view tree, frames in global points like the
// window list's bounds, sent again when a control's state or place changed.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "platform/core/Json.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/WindowsWorld.h"
#include "platform/sim/World.h"
#include "platform/testing/TestSystem.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/PopUpButton.h"
#include "platform/ui/Slider.h"
#include "platform/ui/TextField.h"
#include "platform/ui/UiTesting.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace platform::ui {
namespace {


// The one 800 x 500 display fixes the arithmetic of the tests: a window's global top is 500 minus
// its Rect's y and height, so Rect(20, 160, 400, 300) starts at 500 - 460 = 40.
constexpr const char* kControlsScenario = R"({
  "dock": false,
  "displays": [{"id": 1, "main": true, "origin": [0, 0],
                "modes": [{"id": 1, "width": 800, "height": 500, "pixelsWide": 800, "pixelsHigh": 500, "default": true}]}]
})";

// Members are destroyed in reverse order, so the client goes before the world and the system it
// was connected with. A Window made in a test body is gone before all three.
class WindowControls : public ::testing::Test {
protected:
    void SetUp() override {
        // The shared Application is reset so that nothing of an earlier test is left in it, and
        // the client is installed before a test makes its first Window.
        testing::ensureQtApplication();
        Application::resetShared();
        me = world.connect(system, "Vistrel");
        me->install(system);
    }
    // A "Fire" button in the shown window, its list sent.
    Button* showWithFireButton(Window& window) {
        auto* fire = new Button();
        fire->setTitle("Fire");
        fire->setFrame(QRectF(20, 20, 100, 30));
        window.contentView()->addSubview(fire);
        window.makeKeyAndOrderFront();
        pump();
        return fire;
    }
    // Work run from one queue can add work to the other, so a single round is not enough. Four
    // rounds is a fixed bound, not a check that both are idle.
    void pump() {
        for (int i = 0; i < 4; ++i) {
            system.runUntilIdle();
            QCoreApplication::processEvents();
        }
    }
    // Asks the world, not the window, so it gives what has been sent so far: call pump() first
    // after a change. A reply without a result is recorded as a failure and the test runs on.
    json::Json controlsOf(const Window& window) {
        const json::Json reply = world.admin(json::Json{{"op", "admin.window-controls"}, {"number", window.windowNumber()}});
        EXPECT_TRUE(reply.contains("result")) << reply.dump();
        return reply["result"]["controls"];
    }
    // Gives the first control with both this role and this title, or a null Json when none
    // matches, which the checks for absence rely on.
    static json::Json find(const json::Json& controls, const std::string& role, const std::string& title) {
        for (const json::Json& c : controls)
            if (c["role"] == role && c["title"] == title) return c;
        return json::Json();
    }

    platform::testing::TestSystem system;
    sim::World world{kControlsScenario};
    std::shared_ptr<sim::InProcessClient> me;
};

TEST_F(WindowControls, TheViewTreeGivesRolesTitlesGlobalFramesAndValues) {
    Window window(Rect(20, 160, 400, 300), style::titled);  // top-left corner at (20, 40) in global points
    auto* content = new View();
    window.setContentView(content);
    auto* fire = new Button();
    fire->setTitle("Fire");
    fire->setFrame(QRectF(20, 20, 100, 30));
    content->addSubview(fire);
    auto* check = new Button();
    check->setTitle("Loop");
    // A toggle is listed as a checkbox with its on state as value, whereas the plain push button
    // has no value at all.
    check->setButtonType(ButtonType::toggle);
    check->setOn(true);
    check->setFrame(QRectF(140, 20, 80, 30));
    content->addSubview(check);
    auto* icon = new Button();
    icon->accessibilityLabel = "Settings";
    icon->setFrame(QRectF(360, 20, 24, 24));
    content->addSubview(icon);
    auto* tab = new Button();
    tab->setTitle("Colours");
    tab->accessibilityRole = "tab";
    tab->setFrame(QRectF(20, 260, 100, 30));
    content->addSubview(tab);
    auto* slider = new Slider();
    slider->setRange(0, 100);
    slider->setValue(25);
    slider->accessibilityLabel = "Level";
    slider->setFrame(QRectF(20, 70, 200, 24));
    content->addSubview(slider);
    auto* field = new TextField();
    field->setEditable(true);
    field->setText("Desk");
    field->accessibilityLabel = "Name";
    field->setFrame(QRectF(240, 70, 140, 24));
    content->addSubview(field);
    auto* label = new TextField();
    label->setText("Brightness");
    label->setFrame(QRectF(20, 110, 100, 20));
    content->addSubview(label);
    auto* popUp = new PopUpButton(QRectF(240, 110, 140, 24));
    popUp->addItem("Alpha");
    popUp->addItem("Beta");
    // The index counts from zero, so 1 is Beta, which becomes the control's title as well as its
    // value.
    popUp->selectItem(1);
    content->addSubview(popUp);
    auto* hidden = new Button();
    hidden->setTitle("Hidden");
    hidden->setFrame(QRectF(20, 150, 100, 30));
    content->addSubview(hidden);
    hidden->setHidden(true);
    auto* clipped = new Button();
    clipped->setTitle("Clipped");
    // Content y 400 lies beyond the window's height of 300, so no part of the button can be seen
    // and the list must leave it out, like the hidden one.
    clipped->setFrame(QRectF(20, 400, 100, 30));  // below the window's bottom edge
    content->addSubview(clipped);
    window.makeKeyAndOrderFront();
    pump();

    const json::Json controls = controlsOf(window);
    const json::Json button = find(controls, "button", "Fire");
    ASSERT_TRUE(button.is_object()) << controls.dump();
    // Origin (20, 40) plus the button's own (20, 20) gives (40, 60); the titled style adds no
    // offset. The tab goes the same way: 40 + 260 = 300.
    EXPECT_EQ(button["frame"], json::Json::array({40, 60, 100, 30}));
    EXPECT_EQ(button["enabled"], true);
    EXPECT_FALSE(button.contains("value"));
    EXPECT_EQ(find(controls, "checkbox", "Loop")["value"], true);
    EXPECT_TRUE(find(controls, "button", "Settings").is_object()) << "an icon button goes by its accessibility label";
    EXPECT_EQ(find(controls, "tab", "Colours")["frame"], json::Json::array({40, 300, 100, 30}));
    EXPECT_EQ(find(controls, "tab", "Colours")["value"], false);
    EXPECT_EQ(find(controls, "slider", "Level")["value"], 25.0);
    EXPECT_EQ(find(controls, "textfield", "Name")["value"], "Desk");
    EXPECT_TRUE(find(controls, "text", "Brightness").is_object());
    EXPECT_EQ(find(controls, "popup", "Beta")["value"], "Beta");
    EXPECT_TRUE(find(controls, "button", "Hidden").is_null());
    EXPECT_TRUE(find(controls, "button", "Clipped").is_null());

    // A change of state or layout goes with the next picture; frames follow the window.
    fire->setEnabled(false);
    slider->setValue(40);
    fire->setFrame(QRectF(30, 20, 100, 30));
    pump();
    // Only x changes, so the button lands at 120 + 30 = 150 and its y stays 60. No control is
    // touched in this step: moving the window must renew the list by itself.
    window.setFrame(Rect(120, 160, 400, 300));
    pump();
    const json::Json after = controlsOf(window);
    EXPECT_EQ(find(after, "button", "Fire")["enabled"], false);
    EXPECT_EQ(find(after, "button", "Fire")["frame"], json::Json::array({150, 60, 100, 30}));
    EXPECT_EQ(find(after, "slider", "Level")["value"], 40.0);
}

TEST_F(WindowControls, TheListIsSentOnlyWhenItChanged) {
    Window window(Rect(20, 160, 200, 100), style::titled);
    Button* fire = showWithFireButton(window);
    auto* state = world.concern<sim::WindowsWorld>();
    sim::SimWindow* entry = state->window(static_cast<WindowNumber>(window.windowNumber()));
    ASSERT_TRUE(entry);
    entry->controls = json::Json::array();  // forgotten by the world: only a change sends it again
    // Nothing has changed since the last list. That the world's copy stays empty shows that a
    // refresh of the picture alone does not send the list again.
    window.updateWindowServerPicture();
    pump();
    EXPECT_EQ(controlsOf(window), json::Json::array());
    fire->setTitle("Fire again");
    window.updateWindowServerPicture();
    pump();
    EXPECT_TRUE(find(controlsOf(window), "button", "Fire again").is_object());
}

TEST_F(WindowControls, TheWordPrintsTheListAsAJsonArray) {
    Window window(Rect(20, 160, 200, 100), style::titled);
    showWithFireButton(window);
    const std::vector<std::string> arguments{"controls", std::to_string(window.windowNumber())};
    auto request = sim::windowsRequestFor("window", arguments);
    ASSERT_TRUE(request);
    EXPECT_TRUE(sim::windowsWordPrintsResult("window", arguments));
    const json::Json reply = world.admin(*request);
    const std::string text = sim::windowsText("window", arguments, reply["result"]);
    // The text is compared whole, so key order and number format count. The window's top is 500 -
    // 160 - 100 = 240, hence the button's y of 240 + 20 = 260.
    EXPECT_EQ(text, R"([{"enabled":true,"frame":[40.0,260.0,100.0,30.0],"role":"button","title":"Fire"}])");
}

}  // namespace
}  // namespace platform::ui
