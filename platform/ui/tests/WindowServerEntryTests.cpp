// Interface windows on a window server: entered with its numbers, their
// frame, level and picture, and the topmost-window query through it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPainter>

#include "platform/gpu/PixelBuffer.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/WindowsWorld.h"
#include "platform/sim/World.h"
#include "platform/testing/TestSystem.h"
#include "platform/ui/Application.h"
#include "platform/ui/UiTesting.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace platform::ui {
namespace {

// One 800 x 500 display (screens: y up from its bottom) and another
// application's window at the top left.
constexpr const char* kScenario = R"({
  "dock": false,
  "displays": [{"id": 1, "main": true, "origin": [0, 0],
                "modes": [{"id": 1, "width": 800, "height": 500, "pixelsWide": 800, "pixelsHigh": 500, "default": true}]}],
  "apps": [{"pid": 501, "name": "Editor", "windows": [{"frame": [0, 0, 200, 100], "fill": [1, 0, 0]}]}]
})";

class WindowServerEntry : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ensureQtApplication();
        Application::resetShared();
        me = world.connect(system, "Vistrel");
        me->install(system);
    }
    platform::testing::TestSystem system;
    sim::World world{kScenario};
    std::shared_ptr<sim::InProcessClient> me;
};

TEST_F(WindowServerEntry, AnInterfaceWindowIsListedWithItsNumberFrameLevelAndPicture) {
    Window window(Rect(100, 300, 300, 150), style::titled);  // top edge 50 points below the display's top
    window.setLevel(3);
    window.makeKeyAndOrderFront();
    auto listed = system.get<WindowServer>().describeWindows({static_cast<WindowNumber>(window.windowNumber())});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].layer, 3);
    EXPECT_EQ(listed[0].bounds, Rect(100, 50, 300, 150));
    EXPECT_EQ(listed[0].onScreen, true);
    EXPECT_EQ(listed[0].ownerName, "Vistrel");

    // Its picture is what the compositor gets.
    auto& state = *world.concern<sim::WindowsWorld>();
    std::shared_ptr<const gpu::PixelBuffer> picture;
    for (auto& s : state.surfacesOn(1, Rect(0, 0, 800, 500)))
        if (s.windowNumber == static_cast<std::uint64_t>(window.windowNumber())) {
            sim::drawContent(s);
            picture = s.content;
        }
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width(), 300);

    // Moves follow; a closed window leaves the list.
    window.setFrame(Rect(150, 300, 300, 150));
    EXPECT_EQ(system.get<WindowServer>().describeWindows({static_cast<WindowNumber>(window.windowNumber())})[0].bounds,
              Rect(150, 50, 300, 150));
}

// A view that fills itself with its colour.
class Swatch : public View {
public:
    QColor colour = Qt::blue;
    void drawRect(QPainter& painter, const QRectF&) override { painter.fillRect(bounds(), colour); }
};

TEST_F(WindowServerEntry, ThePictureFollowsARepaintedView) {
    Window window(Rect(0, 300, 40, 20), style::titled);
    auto* swatch = new Swatch();
    window.setContentView(swatch);
    window.makeKeyAndOrderFront();
    auto topLeft = [&] {
        for (auto& s : world.concern<sim::WindowsWorld>()->surfacesOn(1, Rect(0, 0, 800, 500)))
            if (s.windowNumber == static_cast<std::uint64_t>(window.windowNumber()) && (sim::drawContent(s), s.content))
                return QColor(s.content->baseAddress()[2], s.content->baseAddress()[1], s.content->baseAddress()[0]);
        return QColor();
    };
    // One pass paints what changed, the next sends the picture.
    auto twoPasses = [] {
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    };
    twoPasses();
    EXPECT_EQ(topLeft(), QColor(Qt::blue));
    swatch->colour = Qt::green;
    swatch->update();
    twoPasses();
    EXPECT_EQ(topLeft(), QColor(Qt::green));
    twoPasses();  // sending the picture paints, which is not a change: nothing more is queued
    swatch->colour = Qt::red;
    twoPasses();
    EXPECT_EQ(topLeft(), QColor(Qt::green));
}

// A view whose layout asks to be redrawn, as most layouts do.
class RelaidSwatch : public Swatch {
public:
    int paints = 0;
    void layout() override { setNeedsDisplay(); }
    void drawRect(QPainter& painter, const QRectF& dirty) override {
        ++paints;
        Swatch::drawRect(painter, dirty);
    }
};

TEST_F(WindowServerEntry, AWindowWhoseLayoutAsksForARedrawComesToRest) {
    Window window(Rect(0, 300, 40, 20), style::titled);
    auto* swatch = new RelaidSwatch();
    window.setContentView(swatch);
    window.makeKeyAndOrderFront();
    for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
    // Taking the picture lays the content out again; that is no change to paint and send.
    const int settled = swatch->paints;
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(swatch->paints, settled);
    // A real change is still painted and sent.
    swatch->colour = Qt::green;
    swatch->setNeedsDisplay();
    for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
    EXPECT_GT(swatch->paints, settled);
}

TEST_F(WindowServerEntry, TheTopmostWindowComesFromTheWindowServer) {
    Window window(Rect(0, 300, 400, 200), style::titled);  // overlaps the editor's window at the top left
    window.makeKeyAndOrderFront();
    auto& app = Application::shared();
    EXPECT_EQ(app.topmostWindowNumber({300, 450}), window.windowNumber());
    window.orderOut();
    EXPECT_EQ(app.topmostWindowNumber({50, 450}), 100);  // the editor's window (screens: 50 points below the top)
    EXPECT_EQ(app.topmostWindowNumber({300, 450}), 0);
}

}  // namespace
}  // namespace platform::ui
