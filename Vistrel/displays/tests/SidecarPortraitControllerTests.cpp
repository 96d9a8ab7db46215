// The iPad portrait mode on the in-process world with a stand-in Tiltwell (a
// shell script that prints the lines a case needs and answers "stop"): the
// start conditions, the picture turned onto the iPad, forwarded touches,
// window moves, the limits on the virtual clock and the ways it ends.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include <QImage>
#include <QPainter>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/displays/PortraitSurface.h"
#include "Vistrel/displays/ResolutionControlView.h"
#include "Vistrel/displays/SidecarPortraitController.h"
#include "Vistrel/displays/StreamPanel.h"
#include "Vistrel/scaling/ResolutionWindowKeeper.h"
#include "platform/capture/ScreenCapture.h"
#include "platform/core/Json.h"
#include "platform/core/LaunchedProcess.h"
#include "platform/core/Notifications.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/display/VirtualDisplays.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/World.h"
#include "platform/testing/Artifacts.h"
#include "platform/testing/TestSystem.h"
#include "platform/ui/UiTesting.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

using platform::Rect;
using platform::json::Json;

// Runs the portrait mode from start to end against a simulated iPad, with a script as helper
// process and a second connection that owns the virtual display. The script reports that display
// as ready, the controller shows its picture turned on the iPad, and touches travel back as mouse
// events at the mapped point. Timers follow the test clock, while the script runs in real time and
// is waited for through the loop. Most checks compare the controller's status, the number of
// change posts and the world's action log. The last test leaves the controller out and feeds
// gestures straight to a surface.
constexpr platform::DisplayID kKitchen = 5;
constexpr const char* kKitchenUUID = "7A3C1F20-5B6D-4E8F-9A0B-1C2D3E4F5A6B";

// The members are public because the refusal cases change them from plain functions outside the
// class.
class PortraitFixture : public ::testing::Test {
public:
    void SetUp() override {
        platform::ui::testing::ensureQtApplication();
        // The program's windows are this process's, not the stand-in Tiltwell's.
        platform::System::setCurrent(&system);
        me->install(system);
        // The iPad is connected and the world settled before the controller is created, so the
        // display with kKitchen's number is there from the start.
        admin({{"op", "admin.ipad-connect"}, {"ipad", "kitchen"}});
        system.runUntilIdle();
        controller = SidecarPortraitController::create(system);
        // The hooks read the fixture's members when they are called, so a test can change the
        // mode, the selection or the script after the controller exists.
        controller->cpuMode = [this] { return mode; };
        controller->selectedKey = [this] { return selected; };
        controller->canAdjustSelected = [this] { return adjustable; };
        controller->helperURL = [this] { return std::optional<std::string>(script); };
        observer = system.notificationCenter().addObserver(kSidecarPortraitChangedNotification,
                                                            [this](const platform::Notification&) { ++posts; });
    }
    void TearDown() override {
        // Ends a helper that a test left running and waits until the controller has let go of it,
        // while the loop and the controller are still alive to handle the exit.
        if (controller->process) {
            controller->process->kill();
            system.loop().waitFor([this] { return !controller->process; });
        }
    }

    // Takes the request by value and gives each one the same id, so callers need not supply it.
    Json admin(Json request) {
        request["id"] = 1;
        return world.admin(request);
    }
    // The stand-in Tiltwell: prints `lines`, then either answers "stop" (and
    // the end of its input) by exiting, or ignores everything.
    void writeHelper(const std::string& lines, bool ignoresStop = false) {
        script = system.root() + "/Tiltwell";
        std::ofstream out(script);
        // The arguments go to a file beside the script, where helperArguments reads them back.
        out << "#!/bin/sh\necho \"$@\" > \"$0.args\"\n";
        // The text is placed between single quotes for the shell. A text that itself contains a
        // closing quote, a space and an opening quote becomes two arguments, and printf prints
        // each on its own line.
        if (!lines.empty()) out << "printf '%s\\n' '" << lines << "'\n";
        // exec replaces the shell with sleep, so a termination signal sent to the helper's process
        // ends it directly and leaves no child behind.
        if (ignoresStop) out << "exec sleep 600\n";
        else out << "while read line; do [ \"$line\" = stop ] && exit 0; done\nexit 0\n";
        // Closed here so that the whole script is on disk before it can be launched.
        out.close();
        ::chmod(script.c_str(), 0700);
    }
    std::string helperArguments() {
        std::ifstream in(script + ".args");
        std::string text;
        std::getline(in, text);
        return text;
    }
    // A portrait display such as Tiltwell makes, owned by another connection.
    platform::DisplayID makePortraitDisplay() {
        // The display belongs to the second connection, as it would if another program had made
        // it. The fixture keeps the object in portrait, so the display lasts as long as the test.
        tiltwell->install(tiltwellSystem);
        platform::VirtualDisplayDescriptor d;
        d.name = "iPad Portrait (Vistrel)";
        d.vendorID = 22096;
        d.productID = 1;
        d.serialNumber = 77;
        d.maxPixelsWide = 2 * 820;
        d.maxPixelsHigh = 2 * 1180;
        portrait = tiltwell->virtualDisplays().create(d);
        EXPECT_TRUE(portrait && portrait->applySettings({true, {{820, 1180, 60}}}));
        system.runUntilIdle();
        // Zero tells the caller that no display was made; callers that need the picture assert on
        // it.
        if (!portrait) return 0;
        // Four coloured quarters, so the turn shows which way the picture went.
        QImage quarters(820, 1180, QImage::Format_RGB32);
        QPainter p(&quarters);
        p.fillRect(0, 0, 410, 590, Qt::red);
        p.fillRect(410, 0, 410, 590, Qt::green);
        p.fillRect(0, 590, 410, 590, Qt::blue);
        p.fillRect(410, 590, 410, 590, Qt::white);
        p.end();
        const std::string path = system.root() + "/portrait-quarters.png";
        quarters.save(QString::fromStdString(path));
        admin({{"op", "admin.desktop-set"}, {"display", portrait->displayID()}, {"url", "file://" + path}});
        system.runUntilIdle();
        return portrait->displayID();
    }
    // Lets display refreshes pass (and frames arrive) until `shown` holds.
    bool showsSoon(const std::function<bool()>& shown) {
        // At most 120 refreshes of 1/60 s, two seconds on the test clock. The condition is checked
        // after each, so the wait ends as soon as the picture is right.
        for (int refresh = 0; refresh < 120; ++refresh) {
            system.advance(platform::Seconds(1.0 / 60));
            system.runUntilIdle();
            if (shown()) return true;
        }
        return false;
    }
    // The picture's quarters (top left, top right, bottom left, bottom right)
    // have these colours, sampled at their centres.
    static bool isQuadrantPicture(const QImage& image, QColor topLeft, QColor topRight, QColor bottomLeft,
                                  QColor bottomRight) {
        // A failed screenshot arrives as a null image and counts as no match, which lets showsSoon
        // simply try again.
        if (image.isNull()) return false;
        const int w = image.width(), h = image.height();
        auto is = [&](int x, int y, const QColor& want) {
            const QColor got = image.pixelColor(x, y);
            // Each channel may be off by up to 15, which allows for small changes from scaling and
            // colour conversion. The centres of the quarters are far from the edges where colours
            // blend.
            return std::abs(got.red() - want.red()) < 16 && std::abs(got.green() - want.green()) < 16 &&
                   std::abs(got.blue() - want.blue()) < 16;
        };
        return is(w / 4, h / 4, topLeft) && is(3 * w / 4, h / 4, topRight) && is(w / 4, 3 * h / 4, bottomLeft) &&
               is(3 * w / 4, 3 * h / 4, bottomRight);
    }
    std::vector<std::string> logSince(std::size_t from, const std::string& prefix) {
        std::vector<std::string> lines;
        auto log = world.actionLog();
        // The index counts entries of the whole log, so a caller notes the log's size beforehand
        // and sees only what was added since.
        for (std::size_t i = from; i < log.size(); ++i)
            if (log[i].rfind(prefix, 0) == 0) lines.push_back(log[i]);
        return lines;
    }
    bool idle(double deadline = 20) {
        // Also true when no helper was ever started, so tests first check that a process exists or
        // that the start had an effect.
        return system.loop().waitFor([this] { return !controller->process; }, platform::Seconds(deadline));
    }
    QImage screenshot(const Rect& rect) {
        std::shared_ptr<platform::gpu::PixelBuffer> picture;
        system.get<platform::capture::ScreenCapture>().captureImage(
            rect, [&](platform::Result<std::shared_ptr<platform::gpu::PixelBuffer>> r) {
                if (r) picture = *r;
            });
        system.loop().waitFor([&] { return picture != nullptr; });
        if (!picture) return QImage();
        // The image only borrows the pixel buffer's memory, and the buffer may go when picture
        // leaves scope; copy gives the caller pixels of its own.
        return QImage(picture->baseAddress(), picture->width(), picture->height(),
                      static_cast<qsizetype>(picture->bytesPerRow()), QImage::Format_ARGB32_Premultiplied)
            .copy();
    }

    platform::testing::TestSystem system;
    platform::sim::World world{"laptop-ipads"};
    std::shared_ptr<platform::sim::InProcessClient> me = world.connect(system, "Vistrel");
    platform::testing::TestSystem tiltwellSystem;
    std::shared_ptr<platform::sim::InProcessClient> tiltwell = world.connect(tiltwellSystem, "Tiltwell");
    std::unique_ptr<platform::VirtualDisplay> portrait;
    std::shared_ptr<SidecarPortraitController> controller;
    CaptureCPUMode mode = CaptureCPUMode::normal;
    std::optional<std::string> selected = std::string(kKitchenUUID);
    bool adjustable = true;
    std::string script;
    int posts = 0;
    platform::ObserverToken observer;
};

TEST_F(PortraitFixture, TheTurnedPictureCoversTheIPadTouchesArriveAndStoppingRestoresLandscape) {
    const platform::DisplayID source = makePortraitDisplay();
    ASSERT_NE(source, 0u);
    writeHelper(R"({"event":"ready","sourceID":)" + std::to_string(source) + "}");

    // Another application's window on the iPad, moved there and back.
    auto& displays = system.get<platform::DisplayServices>();
    // Both rectangles are read before the start, so the later window checks compare with fixed
    // places.
    const Rect ipad = displays.bounds(kKitchen), virtualBounds = displays.bounds(source);
    std::vector<std::string> moves;
    Rect window(ipad.minX() + 100, ipad.minY() + 100, 400, 300);
    WindowKeeperPlatform keeper;
    keeper.trusted = [] { return true; };
    // Of the two listed windows one belongs to application 42 and the other to process 1, which is
    // declared here as the keeper's own. That one must be left alone.
    keeper.ownProcess = 1;
    keeper.onScreenWindows = [] { return std::vector<WindowKeeperPlatform::ListedWindow>{{9, 42, 0, {}}, {3, 1, 0, {}}}; };
    keeper.applicationWindows = [](std::int64_t app, platform::Seconds) {
        return std::optional<std::vector<WindowKeeperPlatform::Element>>({{app, 1}});
    };
    // The attributes come from the local window, which setSize and setPosition change. The keeper
    // thus reads back its own moves, and can later bring the window home.
    keeper.readAttributes = [&](const WindowKeeperPlatform::Element&, platform::Seconds) {
        return std::optional<WindowKeeperPlatform::WindowAttributes>(
            {window.origin, window.size, false, std::string("AXStandardWindow"), false});
    };
    keeper.setSize = [&](const WindowKeeperPlatform::Element& e, platform::Size s) {
        moves.push_back("size app=" + std::to_string(e.application));
        window.size = s;
        return true;
    };
    keeper.setPosition = [&](const WindowKeeperPlatform::Element&, platform::Point p) {
        window.origin = p;
        return true;
    };
    keeper.mediaTime = [this] { return system.clock().hostReading(); };
    // Set before start, so the moves onto the portrait display already go through this keeper.
    controller->windowKeeper = ResolutionWindowKeeper::create(system, keeper);

    EXPECT_TRUE(controller->isPortraitOffered());
    // The status, the busy flag and the target are set before start returns; the picture comes
    // later, through the loop.
    controller->start();
    EXPECT_EQ(controller->status, "Starting iPad portrait\u2026");
    EXPECT_TRUE(controller->busy);
    EXPECT_EQ(controller->targetKey, std::string(kKitchenUUID));
    controller->start();
    EXPECT_EQ(controller->generation, 1) << "a second start while starting changes nothing";

    ASSERT_TRUE(system.loop().waitFor([this] { return controller->firstFrame; }));
    EXPECT_EQ(helperArguments(), "--tiltwell 5 820 1180") << "portrait width, then height";
    EXPECT_FALSE(controller->busy);
    EXPECT_EQ(controller->status,
              "Portrait test: turn the iPad upright. Tap, drag or use two fingers to scroll. Filters are paused on this iPad.");
    EXPECT_EQ(controller->sourceID, source);
    ASSERT_TRUE(controller->panel);
    EXPECT_EQ(controller->panel->level(), 1001);
    EXPECT_DOUBLE_EQ(controller->panel->alphaValue(), 1);
    EXPECT_FALSE(controller->panel->canBecomeKeyWindow());
    system.loop().waitFor([&] { return !moves.empty(); });
    EXPECT_EQ(moves, (std::vector<std::string>{"size app=42"})) << "only other applications' windows move";
    // A point just inside the window's corner is tested, so that a window exactly on the display's
    // edge still gives a clear answer.
    EXPECT_TRUE(virtualBounds.contains({window.minX() + 1, window.minY() + 1}));

    // The panel's picture covers the iPad, turned clockwise: the virtual
    // display's top along the iPad's right edge, its left along the top.
    const bool clockwise = showsSoon([&] { return isQuadrantPicture(screenshot(ipad), Qt::blue, Qt::red, Qt::white, Qt::green); });
    platform::testing::saveArtifact(screenshot(ipad), "displays", "portrait-ipad-clockwise");
    platform::testing::saveArtifact(screenshot(virtualBounds), "displays", "portrait-virtual-display");
    ASSERT_TRUE(clockwise) << "clockwise: top left blue, top right red, bottom left white, bottom right green";

    // The panel's choice turns the picture the other way while it shows.
    ResolutionPanelPortrait binding = controller->panelBinding();
    EXPECT_TRUE(binding.runsForSelected());
    const int postsBefore = posts;
    // The two calls number the choices differently: choosing 2 makes the picture counterclockwise,
    // and turn then answers 1.
    binding.choose(2);
    EXPECT_EQ(controller->turn, PortraitTurn::counterclockwise);
    EXPECT_EQ(controller->surface->mapping.turn, PortraitTurn::counterclockwise);
    EXPECT_EQ(binding.turn(), 1);
    // One change, one post: observers hear of the turn even though no new run starts.
    EXPECT_EQ(posts, postsBefore + 1);
    EXPECT_EQ(controller->generation, 1) << "turning a running mode starts nothing";
    const bool counterclockwise =
        showsSoon([&] { return isQuadrantPicture(screenshot(ipad), Qt::green, Qt::white, Qt::red, Qt::blue); });
    platform::testing::saveArtifact(screenshot(ipad), "displays", "portrait-ipad-counterclockwise");
    ASSERT_TRUE(counterclockwise) << "counterclockwise: the virtual display's top along the iPad's left edge";

    // A finger on the iPad: the window server hands the tap to the panel, which
    // posts down and up at the mapped point. Counterclockwise, view (0.25, 0.5)
    // is source (0.5, 0.25).
    const std::size_t before = world.actionLog().size();
    // On the iPad's 1180 × 820 this is (295, 410), the position the touch entry shows. It arrives
    // at (410, 295) on the virtual display, half its width and a quarter of its height.
    admin({{"op", "admin.touch"}, {"display", kKitchen}, {"gesture", "tap"}, {"x", ipad.width() / 4}, {"y", ipad.height() / 2}});
    system.runUntilIdle();
    const std::string at = " x=" + std::to_string(int(virtualBounds.minX() + virtualBounds.width() / 2)) +
                           " y=" + std::to_string(int(virtualBounds.minY() + virtualBounds.height() / 4)) + " data=5918036";
    // The entry at index before is the touch itself, so the posted events are looked for from the
    // next one on.
    EXPECT_EQ(logSince(before + 1, "post-event"),
              (std::vector<std::string>{"post-event left-mouse-down" + at, "post-event left-mouse-up" + at}));
    EXPECT_EQ(world.actionLog()[before], "touch display=5 tap x=295 y=410 window=" +
                                             std::to_string(controller->panel->windowNumber()));

    // Two stops: the second only queues its completion; both run once, in order, after Tiltwell ended.
    std::vector<int> done;
    controller->stop(false, [&] { done.push_back(1); });
    EXPECT_EQ(controller->status, "Returning iPad to landscape\u2026");
    EXPECT_TRUE(controller->busy);
    // The picture goes as soon as the stop is asked for, while the status and the busy flag last
    // until the helper has ended.
    EXPECT_FALSE(controller->surface);
    controller->stop(false, [&] { done.push_back(2); });
    EXPECT_TRUE(done.empty());
    ASSERT_TRUE(idle());
    EXPECT_EQ(done, (std::vector<int>{1, 2}));
    EXPECT_EQ(controller->status, "Landscape restored.");
    EXPECT_EQ(controller->targetID, 0u);
    EXPECT_FALSE(controller->targetKey);
    EXPECT_FALSE(controller->busy);
    // The keeper moved the window to the virtual display at the start; ending the mode has to
    // bring it back, or it would be left on a display that goes away.
    EXPECT_TRUE(ipad.contains({window.minX() + 1, window.minY() + 1})) << "the window came back to the iPad";
}

struct Refusal {
    const char* name;
    std::function<void(PortraitFixture&)> arrange;
    const char* status;  // empty: nothing changes at all
};

class PortraitRefusals : public PortraitFixture, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PortraitRefusals, StartChangesNothingButTheStatus) {
    // A script that could run is in place, so the missing process below is due to the refusal and
    // not to a failed launch.
    writeHelper("");
    GetParam().arrange(*this);
    controller->start();
    EXPECT_FALSE(controller->process);
    EXPECT_FALSE(controller->busy);
    EXPECT_EQ(controller->status, GetParam().status);
    // A refusal with a message is posted once, so the panel can show it. A silent one must not
    // post at all.
    EXPECT_EQ(posts, std::string(GetParam().status).empty() ? 0 : 1);
}

const char* const kLandscape = "Use an independent landscape Sidecar display; restore its resolution first if it is mirrored.";

INSTANTIATE_TEST_SUITE_P(
    Cases, PortraitRefusals,
    ::testing::Values(
        Refusal{"VeryLowCPU", [](PortraitFixture& f) { f.mode = CaptureCPUMode::veryLowCPU; }, ""},
        Refusal{"NoSelectedDisplay", [](PortraitFixture& f) { f.selected.reset(); }, ""},
        Refusal{"BuiltInDisplaySelected", [](PortraitFixture& f) { f.selected = "37D8832A-2D66-02CA-B9F7-8F30A301B230"; }, ""},
        Refusal{"NotTrustedForAccessibility",
                [](PortraitFixture& f) {
                    f.admin({{"op", "admin.permission-set"}, {"name", "accessibility"}, {"granted", false}});
                },
                kLandscape},
        // An iPad that mirrors the laptop is no screen of its own: nothing to offer or start.
        Refusal{"MirroringIPad",
                [](PortraitFixture& f) {
                    f.admin({{"op", "admin.ipad-connect"}, {"ipad", "studio"}});
                    f.system.runUntilIdle();
                    // The selection moves to the mirroring iPad; otherwise the kitchen iPad, which
                    // may start, would still be the one tested.
                    f.selected = "5E1DECA7-0A0B-4C0D-8E0F-1A2B3C4D5E6F";
                },
                ""},
        Refusal{"ChangeInProgress", [](PortraitFixture& f) { f.adjustable = false; },
                "Wait for the current display change to finish."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortraitFixture, AnErrorLineEndsTheAttemptAndTheReadyLineAfterItIsIgnored) {
    const platform::DisplayID source = makePortraitDisplay();
    // The quotes in the middle split the text into two lines, error first. The ready line names a
    // display that really exists, so it is ignored because of the error and not because of a bad
    // number.
    writeHelper(R"({"event":"error","message":"Virtual display unavailable."}' '{"event":"ready","sourceID":)" +
                std::to_string(source) + "}");
    controller->start();
    ASSERT_TRUE(idle());
    EXPECT_EQ(controller->status, "Virtual display unavailable.");
    EXPECT_FALSE(controller->firstFrame);
    EXPECT_EQ(controller->sourceID, 0u);
}

TEST_F(PortraitFixture, NoPictureWithinThirtySecondsReturnsToLandscape) {
    // The helper reports progress but never that it is ready, so the attempt can end only by the
    // time limit.
    writeHelper(R"({"event":"progress"})");
    controller->start();
    ASSERT_TRUE(controller->process);
    // Exactly 30 s is still within the limit; the next second goes past it and starts the stop.
    system.advance(30s);
    EXPECT_TRUE(controller->busy);
    EXPECT_FALSE(controller->stopping);
    system.advance(1s);
    EXPECT_EQ(controller->status, "Portrait setup did not finish; returning to landscape.");
    ASSERT_TRUE(idle());
    EXPECT_EQ(controller->status, "Portrait setup did not finish; returning to landscape.") << "a quiet stop keeps it";
}

TEST_F(PortraitFixture, ATiltwellIgnoringStopIsTerminatedEightSecondsLater) {
    writeHelper("", /*ignoresStop=*/true);
    controller->start();
    ASSERT_TRUE(controller->process);
    controller->stop();
    system.runUntilIdle();
    // 7.9 s after the stop the helper may still be running; another 0.2 s makes 8.1 s, past the 8
    // s limit.
    system.advance(7900ms);
    EXPECT_TRUE(controller->process && controller->process->isRunning());
    system.advance(200ms);
    ASSERT_TRUE(idle());
    // The forced end gives the same final status as a helper that obeyed.
    EXPECT_EQ(controller->status, "Landscape restored.");
}

TEST_F(PortraitFixture, ATiltwellThatEndsByItselfLeavesTheOrdinaryDesktop) {
    script = system.root() + "/Tiltwell";
    // This script leaves after reading one line, whatever it says, and does so without having been
    // asked to stop.
    std::ofstream(script) << "#!/bin/sh\nread line\nexit 0\n";
    ::chmod(script.c_str(), 0700);
    controller->start();
    system.advance(1s);  // the first heartbeat's "ping" ends it
    ASSERT_TRUE(idle());
    EXPECT_EQ(controller->status, "Portrait test stopped. The ordinary Sidecar desktop is available again.");
    EXPECT_FALSE(controller->busy);
}

TEST_F(PortraitFixture, StoppingWhileIdleCompletesAtOnceAndAMissingHelperReportsTheLaunch) {
    bool done = false;
    // With no process to wait for, the completion runs before stop returns, and one post still
    // goes out.
    controller->stop(false, [&] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_EQ(posts, 1);

    controller->helperURL = [] { return std::optional<std::string>("/nonexistent/Tiltwell"); };
    controller->start();
    // A launch that fails leaves no process behind, so the reason is found only in the status
    // text.
    EXPECT_FALSE(controller->process);
    EXPECT_EQ(controller->status.rfind("Could not start portrait: ", 0), 0u) << controller->status;
}

// Touches on a surface over the 820 x 1180 portrait display, shown on a
// 1180 x 820 view: each gesture and the events it posts.
TEST_F(PortraitFixture, TouchesBecomeMouseAndScrollEventsAtTheMappedPoint) {
    const platform::DisplayID source = makePortraitDisplay();
    const Rect display = system.get<platform::DisplayServices>().bounds(source);
    // Made without the controller, so the gestures can be given directly with view points and no
    // iPad is involved.
    auto made = PortraitSurface::make(system, source, PortraitTurn::clockwise, Rect(0, 0, 1180, 820), 2);
    ASSERT_TRUE(made) << made.error().message;
    auto surface = *made;
    auto point = [&](double sx, double sy) {
        return " x=" + std::to_string(int(display.minX() + sx)) + " y=" + std::to_string(int(display.minY() + sy));
    };
    std::size_t from = world.actionLog().size();
    // Each call moves the starting point forward, so it returns only the events posted since the
    // call before.
    auto posted = [&] {
        auto lines = logSince(from, "post-event");
        from = world.actionLog().size();
        return lines;
    };
    const std::string tag = " data=5918036";
    // View (590, 205) is normalised (0.5, 0.25): source (0.25, 0.5) = (205, 590).
    surface->dragged({GestureState::began, {590, 205}, {}});
    surface->dragged({GestureState::changed, {590, 410}, {0, 205}});
    surface->tapped({GestureState::ended, {100, 100}, {}});
    EXPECT_EQ(posted(), (std::vector<std::string>{"post-event left-mouse-down" + point(205, 590) + tag,
                                                  "post-event left-mouse-dragged" + point(410, 590) + tag}))
        << "a tap while the button is held is ignored";
    // 2000 lies beyond the 1180-point width. Releasing at the last good point keeps the button
    // from staying down with the finger gone.
    surface->dragged({GestureState::changed, {2000, 410}, {}});
    EXPECT_EQ(posted(), (std::vector<std::string>{"post-event left-mouse-up" + point(410, 590) + tag}))
        << "leaving the view releases the button where it was last";
    EXPECT_FALSE(surface->isButtonDown());

    surface->dragged({GestureState::began, {590, 205}, {}});
    surface->scrolled({GestureState::began, {590, 205}, {}});
    surface->scrolled({GestureState::changed, {590, 205}, {30, -10}});
    // Translations count from the gesture's start, so this adds only half a point to the right and
    // nothing vertically. The wheel takes whole steps, and the half becomes -1.
    surface->scrolled({GestureState::changed, {590, 205}, {30.5, -10}});
    EXPECT_EQ(posted(),
              (std::vector<std::string>{"post-event left-mouse-down" + point(205, 590) + tag,
                                        "post-event left-mouse-up" + point(205, 590) + tag,
                                        "post-event scroll" + point(205, 590) + " wheel1=-30 wheel2=-10" + tag,
                                        "post-event scroll" + point(205, 590) + " wheel1=-1 wheel2=0" + tag}))
        << "a two-finger scroll releases the button first; scrolling right turned clockwise is a negative vertical wheel";

    // Changing the turn on the live surface affects the next gesture: the same movement now gives
    // wheel values of the opposite sign.
    surface->mapping.turn = PortraitTurn::counterclockwise;
    surface->scrolled({GestureState::began, {590, 205}, {}});
    surface->scrolled({GestureState::changed, {590, 205}, {30, -10}});
    // Counterclockwise: view (0.5, 0.25) is source (0.75, 0.5) = (615, 590).
    EXPECT_EQ(posted(), (std::vector<std::string>{"post-event scroll" + point(615, 590) + " wheel1=30 wheel2=10" + tag}));

    admin({{"op", "admin.permission-set"}, {"name", "accessibility"}, {"granted", false}});
    // Without the permission no event goes out, but the flag is still kept, so that the end of a
    // gesture or a stop clears it in the usual way.
    surface->dragged({GestureState::began, {590, 205}, {}});
    EXPECT_TRUE(surface->isButtonDown()) << "the held-button flag follows the gestures without trust";
    surface->stop();
    EXPECT_FALSE(surface->isButtonDown());
    surface->tapped({GestureState::ended, {590, 205}, {}});
    EXPECT_TRUE(posted().empty()) << "nothing is posted without Accessibility trust, nor after the stop";
}

}  // namespace
}  // namespace vistrel
