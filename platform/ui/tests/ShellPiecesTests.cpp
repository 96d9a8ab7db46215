// The application's termination reply, alerts and sheets under the test
// responder, and the status item over the simulated status bar.
#include <gtest/gtest.h>

#include "platform/core/Json.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/ShellConcerns.h"
#include "platform/sim/World.h"
#include "platform/testing/TestSystem.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"
#include "platform/ui/StatusItem.h"
#include "platform/ui/UiTesting.h"
#include "platform/ui/Window.h"

namespace platform::ui {
namespace {

using platform::json::Json;

// Logs the hooks in the order they are called, so a test can check both what ran and when. The
// reply is read at each question and can be set per case.
struct RecordingDelegate : ApplicationDelegate {
    TerminateReply reply = TerminateReply::later;
    std::vector<std::string> log;
    void applicationDidFinishLaunching() override { log.push_back("launched"); }
    TerminateReply applicationShouldTerminate() override {
        log.push_back("should terminate");
        return reply;
    }
    void applicationWillTerminate() override { log.push_back("will terminate"); }
};

// Both the shared Application and the test responders outlive a single test, so each test starts
// from a fresh Application and takes its responders away at the end.
class ShellPieces : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ensureQtApplication();
        Application::resetShared();
    }
    void TearDown() override {
        // The responders capture locals of the test body by reference; left installed, they would
        // reach variables that no longer exist.
        Alert::setTestResponder(nullptr);
        OpenPanel::setTestResponder(nullptr);
        Application::shared().setDelegate(nullptr);
        Application::resetShared();
    }
    platform::testing::TestSystem system;
};

TEST_F(ShellPieces, ALaterReplyEndsTheLoopOnlyWhenTheDelegateSaysSo) {
    struct Case {
        const char* name;
        TerminateReply reply;
        bool answer;
        std::vector<std::string> log;
        bool stopped;
    };
    // Each row gives the reply, the later answer, the expected log and whether the loop was asked
    // to stop. The "later" rows expect the question twice because terminate is called twice for
    // them.
    const Case cases[] = {
        {"now", TerminateReply::now, false, {"should terminate", "will terminate"}, true},
        {"cancel", TerminateReply::cancel, false, {"should terminate"}, false},
        {"later, then yes", TerminateReply::later, true, {"should terminate", "should terminate", "will terminate"}, true},
        {"later, then no", TerminateReply::later, false, {"should terminate", "should terminate"}, false},
    };
    for (const Case& c : cases) {
        Application::resetShared();
        // A system for each case, so a stop requested in one case is not seen in the next.
        platform::testing::TestSystem local;
        RecordingDelegate delegate;
        delegate.reply = c.reply;
        Application& app = Application::shared();
        app.setDelegate(&delegate);
        app.terminate();
        if (c.reply == TerminateReply::later) {
            app.terminate();  // asked again while the reply is awaited: the delegate decides again
            app.replyToApplicationShouldTerminate(c.answer);
            // In the "later, then no" case this true comes after a false and must not stop the
            // loop: only the first answer counts.
            app.replyToApplicationShouldTerminate(true);  // a second reply changes nothing
        }
        EXPECT_EQ(delegate.log, c.log) << c.name;
        EXPECT_EQ(local.loop().stopRequested(), c.stopped) << c.name;
        // The delegate lives for one pass of this loop while the Application stays, so it is
        // detached before it goes out of scope.
        app.setDelegate(nullptr);
    }
}

TEST_F(ShellPieces, TheResponderAnswersModalAlertsAndSheetsWithoutShowingThem) {
    std::vector<std::string> shown;
    // Stands in for the person: notes the message and picks the second button, here "Cancel".
    Alert::setTestResponder([&](const Alert& alert) {
        shown.push_back(alert.messageText);
        return kAlertSecondButtonReturn;
    });
    Alert alert;
    alert.messageText = "Another Vistrel build is running";
    alert.buttons = {"OK", "Cancel"};
    EXPECT_EQ(alert.runModal(), kAlertSecondButtonReturn);

    Window window(Rect(0, 0, 200, 100), style::titled);
    std::optional<int> answered;
    alert.messageText = "Vistrel filters paused";
    // The sheet is attached as soon as this returns, but the answer waits for the run loop; both
    // states are checked before and after it runs.
    alert.beginSheetModal(window, [&](int response) { answered = response; });
    EXPECT_TRUE(sheetIsAttached(window));
    EXPECT_FALSE(answered);  // a sheet answers on a later pass
    system.runUntilIdle();
    EXPECT_EQ(answered, kAlertSecondButtonReturn);
    EXPECT_FALSE(sheetIsAttached(window));

    // A sheet ended from outside never reports.
    answered.reset();
    // The earlier answer was cleared, so a value found after the loop has run could only come from
    // this sheet.
    alert.beginSheetModal(window, [&](int response) { answered = response; });
    endSheet(window);
    system.runUntilIdle();
    EXPECT_FALSE(answered);
    // The last message appears twice because the responder is also asked for the sheet that was
    // ended, although its completion does not run.
    EXPECT_EQ(shown, (std::vector<std::string>{"Another Vistrel build is running", "Vistrel filters paused",
                                               "Vistrel filters paused"}));

    // An open panel as a sheet answers on a later pass too, with the chosen path.
    OpenPanel::setTestResponder([](const OpenPanel& panel) -> std::optional<std::string> {
        // The path comes back only when the panel carries the extensions set below, so the result
        // also shows that the responder received this panel's settings.
        return panel.allowedExtensions == std::vector<std::string>{"png"} ? "/tmp/frame.png" : "";
    });
    OpenPanel open;
    open.allowedExtensions = {"png"};
    std::optional<std::string> chosen;
    // A missing path is turned into "cancelled", so chosen is empty only as long as the completion
    // has not run.
    open.beginSheetModal(window, [&](int, std::optional<std::string> path) { chosen = path.value_or("cancelled"); });
    EXPECT_FALSE(chosen);
    system.runUntilIdle();
    EXPECT_EQ(chosen, "/tmp/frame.png");
}

TEST_F(ShellPieces, AStatusItemPublishesItsMenuAndRunsTheChosenItem) {
    platform::sim::World world("laptop-4k");
    auto me = world.connect(system, "Vistrel");
    // The simulated client is installed in the system before the status item is made, so the item
    // has a status bar to publish to.
    me->install(system);
    std::vector<std::string> ran;
    {
        StatusItem item(system, 32);
        item.button.toolTip = "Vistrel";
        auto menu = std::make_unique<Menu>("Vistrel");
        menu->addItem("Launch Controls", "showControls", [&](MenuItem&) { ran.push_back("controls"); });
        MenuItem& hidden = menu->addItem("Capture status");
        hidden.hidden = true;
        Menu& theme = menu->addItem("Theme").setSubmenu(std::make_unique<Menu>("Theme"));
        // Runs when the submenu is about to open and changes the item before the pick is carried
        // out. The mark it sets is looked for in the listing at the end.
        theme.menuNeedsUpdate = [&](Menu& m) {
            ran.push_back("theme opened");
            m.items[0]->stateOn = true;
        };
        theme.addItem("Quenlix", "choose", [&](MenuItem& sender) { ran.push_back("chose " + sender.title); });
        menu->addSeparator();
        menu->addItem("Quit Vistrel", "terminate:", [&](MenuItem&) { ran.push_back("quit"); }, "q");
        item.setMenu(std::move(menu));

        // Read before any click. The listing keeps hidden items and marks them, and the submenu's
        // item has no check mark yet because its hook has not run.
        Json listed = world.admin({{"op", "admin.menu"}})["result"]["items"][0];
        EXPECT_EQ(listed["toolTip"], "Vistrel");
        EXPECT_EQ(platform::sim::menuText(listed["menu"]),
                  "  Launch Controls\n  Capture status  (disabled)  (hidden)\n  Theme\n      Quenlix\n---\n  Quit Vistrel  ⌘q\n");
        // A path names one item per menu level. "Quit" reaches "Quit Vistrel", so part of a title
        // is enough.
        world.admin({{"op", "admin.menu-click"}, {"path", {"Theme", "Quenlix"}}});
        world.admin({{"op", "admin.menu-click"}, {"path", {"Quit"}}});
        // The item is hidden and has no action, so the click is refused and adds nothing to ran.
        EXPECT_TRUE(world.admin({{"op", "admin.menu-click"}, {"path", {"Capture status"}}}).contains("failure"));
        system.runUntilIdle();
        EXPECT_EQ(ran, (std::vector<std::string>{"theme opened", "chose Quenlix", "quit"}));
        // The check mark the hook set is what the window server shows now.
        listed = world.admin({{"op", "admin.menu"}})["result"]["items"][0];
        // Index 2 is "Theme": the hidden item at index 1 keeps its place in the list.
        EXPECT_TRUE(listed["menu"]["items"][2]["items"][0]["checked"].get<bool>());
    }
    // The status item was destroyed at the end of the block, which takes its entry out of the
    // status bar.
    EXPECT_TRUE(world.admin({{"op", "admin.menu"}})["result"]["items"].empty());
}

}  // namespace
}  // namespace platform::ui
