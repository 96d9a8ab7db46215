// The arrangement map on the in-process world: the layout from a stand-in
// for the worker's "--list", thumbnails of the displays' desktop pictures,
// the renders a person looks at (idle, dragging with guides and the swap
// badge, the edge ring, busy), clicks, drops, swaps, Escape and the rules
// for layout replies.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/displays/ArrangementArrows.h"
#include "Vistrel/displays/ArrangementHoverPresenter.h"
#include "Vistrel/displays/DisplayArrangementView.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/scaling/ScalingKeepAlive.h"
#include "Vistrel/scaling/tests/ScalingTestSupport.h"
#include "Vistrel/ui/ScalableLabel.h"
#include "Vistrel/ui/tests/KitFixture.h"
#include "platform/display/DisplayServices.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/World.h"
#include "platform/testing/Artifacts.h"
#include "platform/ui/Application.h"
#include "platform/ui/UiTesting.h"
#include "platform/ui/Window.h"

namespace vistrel {
namespace {

using platform::Rect;
using platform::json::Json;

// Each test runs once per simulated world, with a real controller and a real map view in a window.
// The view's layout requests do not reach a worker: they are parked in pendingList until the test
// answers them with the world's own displays, so a test decides whether a reply comes at once,
// late or not at all. Selections are recorded without being carried out. Tests then drive the view
// with mouse and key events, or set its state directly, and read the result from its fields and
// from snapshots.
class ArrangementTest : public testing::KitTest, public ::testing::WithParamInterface<const char*> {
public:
    void SetUp() override {
        me->install(system);
        pointer = &platform::ui::testing::providePointer(system);
        // Marks the controller as started by hand, without running its start-up.
        DisplayScalingController::TestApi(*controller).started() = true;
        // Distinct desktop pictures, so a person can tell the thumbnails apart.
        auto& displays = system.get<platform::DisplayServices>();
        auto online = displays.activeDisplayList(16);
        int n = 0;
        for (platform::DisplayID id : online.value) {
            QImage picture(320, 200, QImage::Format_RGB32);
            QPainter p(&picture);
            QLinearGradient g(0, 0, 320, 200);
            // The hue advances by 110 per display: 0, 110, 220, each running to a hue 60 further
            // on. The modulo keeps it below 360, the range fromHsv accepts; a fourth display would
            // go from 330 to 30.
            g.setColorAt(0, QColor::fromHsv((n * 110) % 360, 160, 220));
            g.setColorAt(1, QColor::fromHsv((n * 110 + 60) % 360, 200, 120));
            p.fillRect(picture.rect(), g);
            // The painter has to finish before the image it draws on is saved.
            p.end();
            const std::string path = system.root() + "/desktop-" + std::to_string(id) + ".png";
            picture.save(QString::fromStdString(path));
            world.admin(Json{{"id", 1}, {"op", "admin.desktop-set"}, {"display", id}, {"url", "file://" + path}});
            ++n;
        }
        // Lets work queued by the desktop changes finish before the view is created.
        system.runUntilIdle();
        window = std::make_unique<platform::ui::Window>(Rect(0, 0, 520, 260), platform::ui::style::titled);
        view = new DisplayArrangementView(system, *controller, arrows, presenter, nullptr, QRectF(0, 0, 520, 260));
        window->contentView()->addSubview(view);
        // There is no setup recall in this fixture, so cancelling one does nothing.
        view->cancelSetupRecall = [] {};
        // Keeps the completion instead of calling it. A further request replaces the one held
        // here, so a test that needs an earlier completion has to move it out first.
        view->listLayout = [this](std::function<void(std::optional<Json>, bool)> completion) {
            ++lists;
            pendingList = std::move(completion);
        };
        view->onSelectDisplay = [this](const std::string& key) { selections.push_back(key); };
        window->orderFront();
    }

    // What the worker's "--list" reports of the world's active displays.
    Json layout() {
        auto& displays = system.get<platform::DisplayServices>();
        Json list = Json::array();
        for (platform::DisplayID id : displays.activeDisplayList(16).value) {
            // The position comes from the display's bounds and the size from its mode. A display
            // without a mode or a UUID is left out of the reply, as the map needs both.
            auto mode = displays.currentMode(id);
            auto uuid = displays.displayUUID(id);
            const Rect b = displays.bounds(id);
            if (!mode || !uuid) continue;
            list.push_back({{"uuid", uuid->toString()}, {"id", id}, {"x", b.minX()}, {"y", b.minY()},
                            {"mode", {{"width", mode->width}, {"height", mode->height}}}});
        }
        return Json{{"displays", list}};
    }
    // The completion is moved out and the member cleared before the call, so a request made from
    // inside the reply is kept. The explicit nullptr matters because a moved-from std::function
    // has an unspecified value, and tests check pendingList for emptiness. A failed assertion here
    // ends this helper, not the test that called it.
    void answerList() {
        ASSERT_TRUE(pendingList);
        auto reply = std::move(pendingList);
        pendingList = nullptr;
        reply(layout(), true);
    }
    // Brings the map to its usual state: activation asks for the layout and the answer follows at
    // once, so screens is filled when this returns.
    void activate() {
        view->setActive(true);
        answerList();
    }
    // Worked out from the current rectangle and transform on each call, so a value kept from
    // before a layout change no longer points at the display. The index must be below
    // screens.size().
    QPointF centreOf(std::size_t i) { return view->viewRect(view->screens[i].rect).center(); }
    // Asks for a redraw first, because tests also change fields such as busy directly, which by
    // itself draws nothing. The world's name is part of the file name, so the two worlds do not
    // overwrite each other's pictures: arrangement-laptop-4k-idle, for example.
    QImage render(const std::string& state) {
        view->setNeedsDisplay();
        QImage image = window->snapshot();
        platform::testing::saveArtifact(image, "displays", std::string("arrangement-") + GetParam() + "-" + state);
        return image;
    }
    // The mask drops the alpha byte and compares red, green and blue exactly. One solid pixel is
    // enough, while a blend at an antialiased edge does not count.
    static bool hasColour(const QImage& image, QRgb colour) {
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if ((image.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF)) return true;
        return false;
    }

    // Declared ahead of the client that connects to it. The test parameter is already set when the
    // fixture is constructed, so an initialiser may read it.
    platform::sim::World world{GetParam()};
    std::shared_ptr<platform::sim::InProcessClient> me = world.connect(system, "Vistrel");
    std::shared_ptr<platform::Defaults> defaults = system.defaults("com.local.arrangement-tests");
    CaptureCPUSettings cpu{*defaults, system.notificationCenter()};
    // Reads the test system's clock, so the cache ages in the same time as the rest of the
    // fixture.
    ScalingInventoryCache cache{[this] { return system.clock().uptimeReading(); }};
    std::shared_ptr<ScalingKeepAlive> keepAlive = ScalingKeepAlive::create(system);
    ScalingServices services{system, *defaults, cpu, cache, *keepAlive, "/nonexistent/Brannock",
                             [] { return std::optional<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{7789}); },
                             [] { return std::map<std::string, std::string>{}; }};
    std::shared_ptr<DisplayScalingController> controller = DisplayScalingController::create(services);
    ArrangementArrows arrows{system};
    ArrangementHoverPresenter presenter{system};
    std::unique_ptr<platform::ui::Window> window;
    DisplayArrangementView* view = nullptr;
    std::function<void(std::optional<Json>, bool)> pendingList;
    int lists = 0;
    std::vector<std::string> selections;
};

TEST_P(ArrangementTest, TheMapShowsEveryDisplayWithItsPictureAndTheStatesAPersonSees) {
    // Nothing has answered the request yet, so this is the loading state that is rendered first.
    view->setActive(true);
    EXPECT_TRUE(view->loading);
    render("loading");
    EXPECT_EQ(view->emptyField->text(), "Loading displays\u2026");
    answerList();
    // Everything below indexes the second display, hence an assertion that ends the test.
    ASSERT_GE(view->screens.size(), 2u);
    EXPECT_EQ(view->images.size(), view->screens.size()) << "a thumbnail per display";
    EXPECT_EQ(controller->arrangementForResolution(), view->screens);
    for (const auto& [key, image] : view->images) EXPECT_LE(std::max(image.width(), image.height()), 800);
    render("idle");

    // Dragging the second display right past the first's right edge: it sticks there and the guide shows.
    const QPointF start = centreOf(1);
    platform::ui::testing::mouseDown(*window, start);
    // The first move goes 6 points away, the second returns to 1 right and 2 down of the start.
    // The display is then almost back in line with its neighbour, close enough to stick, while
    // dragged stays set.
    platform::ui::testing::moveMouse(*window, start + QPointF(0, 6), true);
    platform::ui::testing::moveMouse(*window, start + QPointF(1, 2), true);
    ASSERT_TRUE(view->dragIndex);
    EXPECT_TRUE(view->dragged);
    const QImage guides = render("dragging");
    EXPECT_TRUE(hasColour(guides, qRgb(192, 38, 213))) << "the alignment guide's colour";

    // Over the first display's middle: the swap badge.
    platform::ui::testing::moveMouse(*window, centreOf(0), true);
    // Names the display under the pointer, not the one being dragged, which is index 1.
    EXPECT_EQ(view->swapIndex, std::optional<std::size_t>(0));
    render("swap");
    view->cancelOperation();
    EXPECT_FALSE(view->dragIndex);
    // The single request is the one from the activation; a committed drop would not leave the
    // count there.
    EXPECT_EQ(lists, 1) << "Escape commits nothing";

    view->updateEdgeResizeHover(1);
    render("edge-ring");
    // Cleared again so that the ring is not part of the busy picture.
    view->updateEdgeResizeHover(std::nullopt);

    view->busy = true;
    render("busy");
}

TEST_P(ArrangementTest, AClickSelectsAndADropOnTheOtherDisplaySwapsKeepingTheMainAtTheOrigin) {
    activate();
    // Press and release at the same point, with no move between them, so the pick-up ends as a
    // selection.
    platform::ui::testing::click(*window, centreOf(1));
    EXPECT_EQ(selections, (std::vector<std::string>{view->screens[1].key}));
    EXPECT_FALSE(view->busy) << "a click commits nothing";

    // Copied by value, because the drop rewrites the rectangles in screens.
    const Rect main = view->screens[0].rect, other = view->screens[1].rect;
    platform::ui::testing::mouseDown(*window, centreOf(1));
    // A short move starts the drag before the jump onto the other display's centre.
    platform::ui::testing::moveMouse(*window, centreOf(1) + QPointF(-10, 0), true);
    platform::ui::testing::moveMouse(*window, centreOf(0), true);
    ASSERT_EQ(view->swapIndex, std::optional<std::size_t>(0));
    platform::ui::testing::mouseUp(*window, centreOf(0));
    EXPECT_FALSE(view->dragIndex);
    EXPECT_EQ(view->screens[0].rect.origin, main.origin) << "the main display stays at the origin";
    EXPECT_EQ(view->screens[0].rect.size, main.size);
    EXPECT_EQ(view->screens[1].rect.size, other.size);
    // With the main display fixed at the origin, the swap shows in the other one: it was to the
    // right and ends at the left. Touching edges give maxX equal to minX, and the added 1 allows
    // for that.
    EXPECT_LT(view->screens[1].rect.maxX(), main.minX() + 1) << "the other display moved to the main one's left";
}

TEST_P(ArrangementTest, RepliesFromAnEarlierActivationOrDuringADragWaitForTheRightMoment) {
    view->setActive(true);
    // Taken out before the view is switched off and on, so that it can be answered after the
    // second activation has begun.
    auto stale = std::move(pendingList);
    view->setActive(false);
    view->setActive(true);
    stale(layout(), true);
    EXPECT_TRUE(view->screens.empty()) << "a reply of an earlier activation is dropped";
    // The dropped reply leaves the map empty but not waiting, so a later trigger is free to ask
    // again.
    EXPECT_FALSE(view->loading);
    view->reload();  // the next trigger asks again
    answerList();
    ASSERT_FALSE(view->screens.empty());

    // The press alone counts as a drag here; no move is needed to hold a reload back.
    platform::ui::testing::mouseDown(*window, centreOf(1));
    view->reload();
    // answerList left the member empty, so a request made now would show up in it.
    EXPECT_FALSE(pendingList) << "no reload during a drag";
    EXPECT_TRUE(view->refreshAfterDrag);
    platform::ui::testing::mouseUp(*window, centreOf(1));
    // The postponed reload is made on release, even though the display was never moved.
    EXPECT_TRUE(pendingList) << "the drag's end reloads";
}

// The edge of the selected display's thumbnail as a resolution control.
TEST_P(ArrangementTest, DraggingTheSelectedDisplaysRightEdgeResizesItAndEscapeReturnsToTheSizeBefore) {
    activate();
    // A copy of the screen before any resize; the later comparisons need its original width.
    const ArrangementScreen external = view->screens[1];
    // The edge acts as a size control for the selected display, so this one gets a session with an
    // inventory that matches its present size, and the controller is told that the session's key
    // is the selected one. Without that the press would pick the display up, as the last part of
    // this test shows for the laptop.
    auto session = DisplayScalingSession::create(services);
    DisplayScalingSession::TestApi(*session).selectedKey() = external.key;
    DisplayScalingSession::TestApi(*session).inventory() = testing::inventoryOf(
        {testing::external(external.key, std::int64_t(external.rect.width()), std::int64_t(external.rect.height()))});
    DisplayScalingController::TestApi(*controller).sessions()[external.key] = session;
    DisplayScalingController::TestApi(*controller).selectedKey() = external.key;
    int resolutionPosts = 0;
    auto counting = system.notificationCenter().addObserver(kResolutionChangedNotification,
                                                            [&](const platform::Notification&) { ++resolutionPosts; });

    // Resting on the right edge: the resize cursor, the help text and the ring.
    // (The window is key, in the active application, above the Dock.)
    window->setFrame(Rect(100, 300, 520, 260), false);
    window->makeKeyAndOrderFront();
    platform::ui::Application::shared().activate();
    const QRectF picture = view->viewRect(external.rect);
    // Two points inside the picture's right edge, at half its height, away from the corners.
    const QPointF edge(picture.right() - 2, picture.center().y());
    // The pointer's own position is in screen coordinates while the event uses the window's, so
    // both are set to the same spot.
    pointer->location = window->convertToScreen(edge);
    platform::ui::testing::moveMouse(*window, edge);
    EXPECT_EQ(view->resizeHoverIndex, std::optional<std::size_t>(1));
    EXPECT_TRUE(controller->isEdgeHovering()) << "the selected display's edge";
    EXPECT_EQ(view->accessibilityHelp, "Drag to resize display resolution");
    EXPECT_EQ(window->cursorAt(edge), platform::ui::CursorKind::resizeRight);
    EXPECT_EQ(window->cursorAt(QPointF(picture.right() + 3, picture.top() - 3)), platform::ui::CursorKind::resizeTopRight)
        << "a corner catches the pointer from 4 points outside";
    EXPECT_EQ(window->cursorAt(picture.center()), platform::ui::CursorKind::openHand);

    // Grabbing it starts the engine's size drag; 40 points to the right make the display larger.
    platform::ui::testing::mouseDown(*window, edge);
    ASSERT_TRUE(view->edgeResize) << "an edge drag, not a pick-up";
    EXPECT_FALSE(view->dragIndex);
    EXPECT_TRUE(controller->isEdgeResizing());
    EXPECT_TRUE(controller->isSelectedDragging());
    EXPECT_EQ(platform::ui::Application::shared().currentCursor(), platform::ui::CursorKind::resizeRight);
    const double before = session->percent();
    // Four moves of 10 points, ending 40 to the right of the press.
    for (int step = 1; step <= 4; ++step)
        platform::ui::testing::moveMouse(*window, edge + QPointF(10 * step, 0), true);
    EXPECT_GT(session->percent(), before) << "a wider thumbnail is a larger size";
    ASSERT_TRUE(view->resolutionDraft) << "the map previews the size under the drag";
    EXPECT_GT(view->resolutionDraft->at(external.key).width(), external.rect.width());
    // If the map were fitted again to the growing display at each step, its scale would change and
    // the edge would slide away from the pointer.
    EXPECT_EQ(view->layoutTransform(), *view->resolutionTransform) << "the map does not rescale under the pointer";
    render("edge-resize");

    // Escape: the size before the drag, nothing applied, the preview gone.
    platform::ui::testing::keyDown(*window, "\x1b", platform::ui::Key::escape);
    EXPECT_FALSE(view->edgeResize);
    EXPECT_FALSE(controller->isEdgeResizing());
    EXPECT_FALSE(controller->isSelectedDragging());
    EXPECT_DOUBLE_EQ(session->percent(), before);
    EXPECT_FALSE(view->resolutionDraft);
    EXPECT_FALSE(session->isChangingPlan()) << "nothing applied";
    // The notification is posted for size changes under the drag too, so it arrives although
    // nothing was applied.
    EXPECT_GT(resolutionPosts, 0);

    // A thumbnail shrunk to its smallest keeps a tenth of its width at least.
    platform::ui::testing::mouseDown(*window, edge);
    ASSERT_TRUE(view->edgeResize);
    // The pointer is 200 points beyond the left edge, which would mean a negative width. The
    // result is held at a tenth instead: a picture 160 wide would stop at 16. The 1e-9 below
    // absorbs rounding.
    platform::ui::testing::moveMouse(*window, QPointF(picture.left() - 200, edge.y()), true);
    EXPECT_GE(view->edgeResize->detent.previous, 0.1 * picture.width() - 1e-9);
    platform::ui::testing::mouseUp(*window, QPointF(picture.left() - 200, edge.y()));
    EXPECT_FALSE(view->edgeResize);
    EXPECT_FALSE(controller->isSelectedDragging()) << "released: the size under the drag is applied";

    // The edge of a display that is not selected, and cannot become so here, picks it up instead.
    const QRectF laptop = view->viewRect(view->screens[0].rect);
    platform::ui::testing::mouseDown(*window, QPointF(laptop.left() + 2, laptop.center().y()));
    EXPECT_EQ(selections, (std::vector<std::string>{view->screens[0].key})) << "asked to select it first";
    EXPECT_FALSE(view->edgeResize);
    EXPECT_EQ(view->dragIndex, std::optional<std::size_t>(0));
    // Ends the pick-up, so the cursor check below sees the busy state alone.
    view->cancelOperation();

    view->busy = true;
    // The field was set directly, so the cursor areas built earlier have to be discarded by hand.
    window->invalidateCursorRectsForView(view);
    EXPECT_EQ(window->cursorAt(edge), platform::ui::CursorKind::openHand) << "busy: only the open hand";
}

INSTANTIATE_TEST_SUITE_P(Worlds, ArrangementTest, ::testing::Values("laptop-4k", "laptop-two-1440p"),
                         [](const auto& info) {
                             // Test names may not contain hyphens, so they are removed: laptop-4k
                             // becomes laptop4k and laptop-two-1440p becomes laptoptwo1440p.
                             std::string name = info.param;
                             std::erase(name, '-');
                             return name;
                         });

}  // namespace
}  // namespace vistrel
