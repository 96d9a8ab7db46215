// The arrangement map with the real Brannock on the laptop-4k world, this
// process connected to the window server: the layout from "--list", a drag
// of the external display below the built-in one, and its commit through the
// scaling engine's "--arrange", after which the window server has the
// display where it was dropped. Every wait has a real-time deadline.
#include <gtest/gtest.h>

#include <utility>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/displays/ArrangementArrows.h"
#include "Vistrel/displays/ArrangementHoverPresenter.h"
#include "Vistrel/displays/DisplayArrangementView.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/scaling/ScalingCommands.h"
#include "Vistrel/scaling/ScalingKeepAlive.h"
#include "platform/core/Defaults.h"
#include "platform/display/DisplayServices.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/SocketClient.h"
#include "platform/testing/Artifacts.h"
#include "platform/testing/LoopbackHttpServer.h"
#include "platform/testing/ScopedEnvironment.h"
#include "platform/testing/TestSystem.h"
#include "platform/ui/Application.h"
#include "platform/ui/UiTesting.h"
#include "platform/ui/Window.h"
#include "tests/integration/support/SimEnvironment.h"

namespace {

using platform::Rect;
using platform::json::Json;

constexpr platform::DisplayID kBuiltIn = 1;
constexpr platform::DisplayID kExternal = 2;

// Holds a real arrangement view and scaling controller in this process, with the window server and
// Brannock as separate processes. Tests drive the view with synthetic mouse events and pump the
// loop until the answers are in.
class ArrangementRun : public ::testing::Test {
protected:
    void SetUp() override {
        platform::ui::testing::ensureQtApplication();
        platform::ui::Application::resetShared();
        auto started = integration::SimEnvironment::start("laptop-4k");
        ASSERT_TRUE(started) << started.error().message;
        env = std::move(started).value();
        // Set in this process before anything is launched from it, so that Brannock inherits the
        // world's environment.
        for (const auto& [name, value] : env->environment()) variables.set(name.c_str(), value);
        auto core = platform::sim::connectToServer(system, env->socketPath(), "Vistrel");
        ASSERT_TRUE(core) << core.error().message;
        client = *core;
        platform::sim::installClientServices(system, client);
        platform::ui::testing::providePointer(system);
        // Only the started flag is set; the controller's regular start is not called here.
        vistrel::DisplayScalingController::TestApi(*controller).started() = true;
        arrows = std::make_unique<vistrel::ArrangementArrows>(system);
        presenter = std::make_unique<vistrel::ArrangementHoverPresenter>(system, arrows.get());
        window = std::make_unique<platform::ui::Window>(Rect(0, 0, 520, 260), platform::ui::style::titled);
        // The content view takes the view over and the fixture never deletes it, so this pointer
        // must not be used once the window has been reset.
        view = new vistrel::DisplayArrangementView(system, *controller, *arrows, *presenter, nullptr, QRectF(0, 0, 520, 260));
        window->contentView()->addSubview(view);
        view->cancelSetupRecall = [] {};
        // Replaces the view's way of fetching the layout with a direct run of Brannock. The
        // completion arrives later, which is why tests wait for loading to clear.
        view->listLayout = [this](std::function<void(std::optional<Json>, bool)> completion) {
            vistrel::runScalingCommand(system, {"--list"}, integration::helperPath("Brannock"), std::move(completion));
        };
        window->orderFront();
    }
    void TearDown() override {
        // The window goes first, while the arrows, presenter, controller and connection its view
        // uses still exist. The client may be null, since TearDown also runs after a failed SetUp.
        window.reset();
        if (client) client->close();
    }

    // Keeps this process's loop running while it waits; a plain sleep would hold up the very
    // completions that done looks for. Returns false when the time is up.
    bool pump(const std::function<bool()>& done, double seconds = 30) {
        return platform::testing::pumpUntil(system, done, platform::Seconds(seconds));
    }
    QPointF centreOf(std::size_t i) { return view->viewRect(view->screens[i].rect).center(); }
    // Translates a window server number into a position in the view's list, matching by UUID.
    // Empty when the display has no UUID or is not on the map. A position holds only until the
    // next reload.
    std::optional<std::size_t> indexOf(platform::DisplayID id) {
        auto uuid = system.get<platform::DisplayServices>().displayUUID(id);
        for (std::size_t i = 0; uuid && i < view->screens.size(); ++i)
            if (view->screens[i].key == uuid->toString()) return i;
        return std::nullopt;
    }

    // Order matters here: members are built from top to bottom and destroyed in reverse, so the
    // system has to stand above everything that is constructed from it.
    std::unique_ptr<integration::SimEnvironment> env;
    platform::testing::ScopedEnvironment variables;
    platform::testing::TestSystem system;
    std::shared_ptr<platform::sim::ClientCore> client;
    std::shared_ptr<platform::Defaults> defaults = system.defaults("com.local.arrangement-run-tests");
    vistrel::CaptureCPUSettings cpu{*defaults, system.notificationCenter()};
    vistrel::ScalingInventoryCache cache{[this] { return system.clock().uptimeReading(); }};
    std::shared_ptr<vistrel::ScalingKeepAlive> keepAlive = vistrel::ScalingKeepAlive::create(system);
    // Both lambdas give a definite empty answer: the first returns a list with no entries, not a
    // missing optional.
    vistrel::ScalingServices services{system, *defaults, cpu, cache, *keepAlive, integration::helperPath("Brannock"),
                                      [] { return std::optional<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{}); },
                                      [] { return std::map<std::string, std::string>{}; }};
    std::shared_ptr<vistrel::DisplayScalingController> controller = vistrel::DisplayScalingController::create(services);
    std::unique_ptr<vistrel::ArrangementArrows> arrows;
    std::unique_ptr<vistrel::ArrangementHoverPresenter> presenter;
    std::unique_ptr<platform::ui::Window> window;
    vistrel::DisplayArrangementView* view = nullptr;
};

TEST_F(ArrangementRun, ADisplayDraggedBelowTheMainOneIsMovedThereByTheWorker) {
    view->setActive(true);
    ASSERT_TRUE(pump([this] { return !view->loading; })) << "the worker's --list";
    ASSERT_EQ(view->screens.size(), 2u) << "the built-in and the external display";
    const auto external = indexOf(kExternal), builtIn = indexOf(kBuiltIn);
    ASSERT_TRUE(external && builtIn);
    // Copies, not references, because the reload after the commit replaces the view's rectangles.
    const Rect main = view->screens[*builtIn].rect, before = view->screens[*external].rect;
    EXPECT_EQ(before.origin, (platform::Point{main.maxX(), 0})) << "to the right of the built-in display at first";

    // Where the external display's top-left corner goes: under the built-in display's.
    const double scale = view->layoutTransform().scale;
    // The drag starts at the centre, but only distances count: display points times the map's
    // scale give the pointer's travel, and the top-left corner moves just as far.
    const QPointF start = centreOf(*external);
    // Down the built-in display's right side first, then left along its bottom edge.
    const QPointF corner = start + QPointF(0, (main.maxY() - before.minY()) * scale);
    // With the built-in display 1440 points wide, this is 0 - 1440 = -1440 points times the scale,
    // so the pointer goes left.
    const QPointF to = corner + QPointF((main.minX() - before.minX()) * scale, 0);
    platform::ui::testing::mouseDown(*window, start);
    // Ten moves per leg, with the button held; step 5 is halfway and step 10 lands exactly on the
    // leg's end, where the next leg starts.
    for (const auto& [from, till] : {std::pair{start, corner}, std::pair{corner, to}})
        for (int step = 1; step <= 10; ++step)
            platform::ui::testing::moveMouse(*window, from + (till - from) * (step / 10.0), true);
    // The draft has to be read before the button is released, as it describes the drag in
    // progress.
    ASSERT_TRUE(view->draft);
    // The corner detent keeps some of the way back once released, so the display lands near, not at, the left edge.
    const platform::Point dropped = view->draft->origin;
    EXPECT_EQ(dropped.y, main.maxY()) << "held against the built-in display's bottom edge";
    // A fifth of the width is 288 points of 1440, which leaves room for the detent.
    EXPECT_NEAR(dropped.x, main.minX(), 0.2 * main.width()) << "under the built-in display";
    platform::testing::saveArtifact(window->snapshot(), "displays", "arrangement-run-dragging");
    platform::ui::testing::mouseUp(*window, to);
    EXPECT_TRUE(view->busy) << "committed";

    // All three must settle: the view's commit, the controller's arranging and the new --list.
    // Waiting for the commit alone could leave the old rectangles on the map.
    ASSERT_TRUE(pump([this] { return !view->busy && !controller->isArranging() && !view->loading; }, 60));
    auto& displays = system.get<platform::DisplayServices>();
    // Compared with the draft's origin rather than the ideal corner, so whatever offset the detent
    // left must arrive unchanged.
    EXPECT_EQ(displays.bounds(kExternal).origin, dropped);
    EXPECT_EQ(displays.bounds(kBuiltIn).origin, (platform::Point{0, 0})) << "the main display stays at the origin";
    // Looked up again, since the reload may list the displays in another order.
    const auto after = indexOf(kExternal);
    ASSERT_TRUE(after);
    EXPECT_EQ(view->screens[*after].rect.origin, dropped)
        << "the reloaded map shows what the worker applied";
    platform::testing::saveArtifact(window->snapshot(), "displays", "arrangement-run-committed");
}

}  // namespace
