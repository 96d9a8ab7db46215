/*
 * Drives windows directly through the testing helpers, with no simulated world, and checks where
 * clicks, drags, keys and hover end up. The recording views write to one shared log, so a single
 * comparison covers both the receiver and the order of events. The other tests cover the change
 * between y-down content and y-up screen points, key monitors, the passing on of key status, and
 * clipping. Monitors, cursors and window order are asked of the shared Application, so it is reset
 * before each test.
 */
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QGuiApplication>
#include <QScreen>

#include "platform/testing/TestSystem.h"
#include "platform/ui/Application.h"
#include "platform/ui/UiTesting.h"
#include "platform/ui/Window.h"

namespace platform::ui {
namespace {

// The log has to be set before the first event, since the handlers use it unchecked. Every
// instance accepts being first responder; acceptsKeys alone decides whether a key is logged and
// taken or refused with false.
struct Recorder : View {
    using View::View;
    std::vector<std::string>* log = nullptr;
    std::string name;
    bool acceptsKeys = false;
    void mouseDown(const Event&) override { log->push_back(name + " down"); }
    void mouseDragged(const Event&) override { log->push_back(name + " dragged"); }
    void mouseUp(const Event&) override { log->push_back(name + " up"); }
    void mouseEntered(const Event&) override { log->push_back(name + " entered"); }
    void mouseExited(const Event&) override { log->push_back(name + " exited"); }
    bool keyDown(const Event& e) override {
        if (!acceptsKeys) return false;
        log->push_back(name + " key " + e.characters);
        return true;
    }
    bool acceptsFirstResponder() const override { return true; }
};

class WindowRouting : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ensureQtApplication();
        Application::resetShared();
        testing::providePointer(system);
    }
    platform::testing::TestSystem system;
};

TEST_F(WindowRouting, ClickGoesToHitViewAndDragsStayWithIt) {
    // Declared before the window so that it outlives the views that hold its address.
    std::vector<std::string> log;
    Window window(Rect(100, 100, 200, 100), style::titled);
    auto* a = new Recorder();
    a->log = &log;
    a->name = "a";
    auto* b = new Recorder();
    b->log = &log;
    b->name = "b";
    window.contentView()->addSubview(a);
    window.contentView()->addSubview(b);
    a->setFrame(QRectF(0, 0, 100, 100));
    b->setFrame(QRectF(100, 0, 100, 100));
    a->addTrackingArea({QRectF(), tracking::mouseEnteredAndExited | tracking::inVisibleRect | tracking::activeInKeyWindow, {}});
    window.makeKeyAndOrderFront();
    testing::moveMouse(window, {50, 50});
    testing::mouseDown(window, {50, 50});
    // (150, 50) lies over b, yet drag and release stay with a, which took the press. The exit from
    // a is logged only after the release, and b has no tracking area, so it logs no entry.
    testing::moveMouse(window, {150, 50}, true);
    testing::mouseUp(window, {150, 50});
    testing::moveMouse(window, {150, 50});
    ASSERT_TRUE(window.makeFirstResponder(b));
    b->acceptsKeys = true;
    testing::keyDown(window, "x");
    EXPECT_EQ(log, (std::vector<std::string>{"a entered", "a down", "a dragged", "a up", "a exited", "b key x"}));
}

TEST_F(WindowRouting, ScreenConventionAndMonitors) {
    Window window(Rect(100, 100, 200, 100), style::titled);
    // Top-left content point (0, 0) is the window's top edge in screen coordinates.
    EXPECT_EQ(window.convertToScreen({0, 0}), (Point{100, 200}));
    // The top edge is at 100 + 100 = 200, so x = 150 - 100 = 50 and y = 200 - 110 = 90.
    EXPECT_EQ(window.convertFromScreen({150, 110}), QPointF(50, 90));
    int seen = 0;
    int token = Application::shared().addLocalMonitor(eventMaskBit(EventType::keyDown), [&](const Event&) {
        ++seen;
        return std::optional<Event>();
    });
    testing::keyDown(window, "+");
    // The monitor refers to the local counter, so it must not stay registered after this test.
    Application::shared().removeMonitor(token);
    testing::keyDown(window, "+");
    EXPECT_EQ(seen, 1);
}

TEST_F(WindowRouting, KeyWindowFollowsOrdering) {
    Window first(Rect(0, 0, 50, 50), style::titled);
    Window second(Rect(0, 0, 50, 50), style::titled);
    first.makeKeyAndOrderFront();
    second.makeKeyAndOrderFront();
    EXPECT_TRUE(second.isKeyWindow());
    // Both windows cover (10, 10), so the answer depends on their order alone.
    EXPECT_EQ(Application::shared().topmostWindowNumber({10, 10}), second.windowNumber());
    second.orderOut();
    EXPECT_TRUE(first.isKeyWindow());
    Application::shared().pushCursor(CursorKind::closedHand);
    EXPECT_EQ(Application::shared().cursorStackDepth(), 1u);
    Application::shared().popCursor();
    EXPECT_EQ(Application::shared().cursorStackDepth(), 0u);
}

TEST_F(WindowRouting, EveryEnclosingViewClipsTheVisibleRect) {
    View outer;
    outer.setFrame(QRectF(0, 0, 100, 100));
    auto* middle = new View(&outer);
    middle->setFrame(QRectF(50, 50, 100, 100));
    auto* inner = new View(middle);
    inner->setFrame(QRectF(30, 30, 40, 40));
    // In outer's coordinates inner runs from 50 + 30 = 80 to 120, and outer stops at 100, which
    // leaves 20. Middle alone would show it whole, so clipping by the direct parent only would
    // give 40.
    EXPECT_EQ(inner->visibleRect(), QRectF(0, 0, 20, 20));
    EXPECT_EQ(middle->visibleRect(), QRectF(0, 0, 50, 50));
    EXPECT_EQ(outer.visibleRect(), QRectF(0, 0, 100, 100));
}

}  // namespace
}  // namespace platform::ui
