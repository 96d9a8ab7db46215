// Input through the simulated window server reaches interface windows the
// way a host's input would: the world picks the window under the pointer
// (passing over windows that ignore the mouse or click through), the client
// hands the events to Qt on the window's hosting widget, and Qt's routing and
// the Window's take them to the views, menus and fields. A table of cases on
// a small world, with Qt offscreen.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <QCoreApplication>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/core/Json.h"
#include "platform/events/EventTaps.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/WindowsWorld.h"
#include "platform/testing/Artifacts.h"
#include "platform/sim/World.h"
#include "platform/testing/TestSystem.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/PopUpButton.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/Slider.h"
#include "platform/ui/TextField.h"
#include "platform/ui/UiTesting.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace platform::ui {
namespace {


// One 800 x 500 display and another application's window at the right.
constexpr const char* kInputScenario = R"({
  "dock": false,
  "displays": [{"id": 1, "main": true, "origin": [0, 0],
                "modes": [{"id": 1, "width": 800, "height": 500, "pixelsWide": 800, "pixelsHigh": 500, "default": true}]}],
  "apps": [{"pid": 501, "name": "Editor", "bundleIdentifier": "com.example.editor",
            "windows": [{"frame": [500, 300, 200, 100], "fill": [1, 0, 0]}]}]
})";
// Must equal the display height in the scenario above, since at() and atGlobal() subtract from it
// to turn y down into y up.
constexpr double kDisplayHeight = 500;
// The window's top-left corner in global points (y down).
constexpr double kLeft = 20, kTop = 40;

// A view that fills itself and hears the pointer come and go.
class HoverSpot : public View {
public:
    int entered = 0, exited = 0;
    // Can run more than once, so the area tagged "spot" is taken away before it is added again; a
    // second copy could count each crossing twice. With inVisibleRect the area needs no rectangle
    // of its own.
    void updateTrackingAreas() override {
        removeTrackingAreas("spot");
        TrackingArea area;
        area.options = tracking::mouseEnteredAndExited | tracking::inVisibleRect;
        area.userInfo["spot"] = true;
        addTrackingArea(area);
    }
    void mouseEntered(const Event&) override { ++entered; }
    void mouseExited(const Event&) override { ++exited; }
    void drawRect(QPainter& painter, const QRectF&) override { painter.fillRect(bounds(), entered > exited ? Qt::yellow : Qt::gray); }
};

// The helpers are public because the table's cases are free lambdas that get the fixture by
// reference. The points in the cases are aimed at the layout made in SetUp, so whoever moves a
// control there must move the points that hit it.
class WorldInput : public ::testing::Test {
public:
    void SetUp() override {
        testing::ensureQtApplication();
        Application::resetShared();
        me = world.connect(system, "Vistrel");
        me->install(system);

        // Rect takes the bottom edge with y up: 500 - 40 - 300 = 160. The window then covers x 20
        // to 420 and y 40 to 340 in global points, clear of the other application's window at x
        // 500.
        window = std::make_unique<Window>(Rect(kLeft, kDisplayHeight - kTop - 300, 400, 300), style::titled);
        window->setTitle("Controls");
        auto* content = new View();
        window->setContentView(content);
        fire = new Button();
        fire->setTitle("Fire");
        fire->setFrame(QRectF(20, 20, 100, 30));
        fire->action = [this] { ++fired; };
        content->addSubview(fire);
        slider = new Slider();
        slider->setRange(0, 100);
        slider->setFrame(QRectF(20, 70, 200, 24));
        slider->accessibilityLabel = "Level";
        content->addSubview(slider);
        scroll = new ScrollView();
        scroll->setFrame(QRectF(20, 110, 200, 100));
        auto* document = new View();
        // The document is 300 taller than the scroll view, which leaves room for the wheel case to
        // scroll by 60 without reaching the end.
        document->setFrame(QRectF(0, 0, 200, 400));
        scroll->setDocumentView(document);
        content->addSubview(scroll);
        field = new TextField();
        field->setEditable(true);
        field->accessibilityLabel = "Name";
        field->setFrame(QRectF(240, 20, 140, 24));
        content->addSubview(field);
        popUp = new PopUpButton(QRectF(240, 70, 140, 24));
        for (const char* title : {"Alpha", "Beta", "Gamma"}) popUp->addItem(title);
        content->addSubview(popUp);
        spot = new HoverSpot();
        spot->setFrame(QRectF(240, 110, 100, 40));
        content->addSubview(spot);
        window->makeKeyAndOrderFront();
        window->refreshTrackingAreas();
        pump();
    }
    void TearDown() override {
        // The window goes while client, world and system still live, and the pump handles what its
        // closing queued. After the case that closed the window itself, reset() on the empty
        // pointer does nothing.
        window.reset();
        pump();
    }

    // Runs the world's events and Qt's queued work until both are quiet.
    void pump() {
        for (int i = 0; i < 8; ++i) {
            system.runUntilIdle();
            QCoreApplication::processEvents();
        }
    }
    // A content point of the window as the input words take it (screens' convention, y up).
    static json::Json at(platform::EventType type, QPointF content) {
        // For the middle of the Fire button, (70, 35), this gives x = 20 + 70 = 90 and y = 500 -
        // (40 + 35) = 425.
        return json::Json{{"type", static_cast<std::uint32_t>(type)}, {"x", kLeft + content.x()},
                    {"y", kDisplayHeight - (kTop + content.y())}};
    }
    static json::Json atGlobal(platform::EventType type, double x, double y) {
        return json::Json{{"type", static_cast<std::uint32_t>(type)}, {"x", x}, {"y", kDisplayHeight - y}};
    }
    // The whole batch goes in one request and the pump follows it, so callers see the state after
    // all of its events. A failed ASSERT leaves only post(): the calling case goes on, with the
    // failure recorded.
    void post(json::Json events) {
        const json::Json reply = world.admin(json::Json{{"op", "admin.input"}, {"events", std::move(events)}});
        ASSERT_TRUE(reply.contains("result")) << reply.dump();
        pump();
    }
    void click(QPointF content, int count = 1) {
        json::Json down = at(platform::EventType::leftMouseDown, content), up = at(platform::EventType::leftMouseUp, content);
        down["clickCount"] = count;
        up["clickCount"] = count;
        post(json::Json::array({down, up}));
    }
    void clickGlobal(double x, double y) {
        post(json::Json::array({atGlobal(platform::EventType::leftMouseDown, x, y), atGlobal(platform::EventType::leftMouseUp, x, y)}));
    }
    void drag(QPointF from, QPointF to) {
        post(json::Json::array({at(platform::EventType::leftMouseDown, from),
                          at(platform::EventType::leftMouseDragged, (from + to) / 2),
                          at(platform::EventType::leftMouseDragged, to), at(platform::EventType::leftMouseUp, to)}));
    }
    // Only the key code and the modifier bits are sent, no characters, so the text that reaches a
    // field has to be worked out from them on the way.
    void typeKey(std::uint16_t code, std::uint64_t modifiers = 0) {
        post(json::Json::array({json::Json{{"type", static_cast<std::uint32_t>(platform::EventType::keyDown)}, {"keyCode", code}, {"modifiers", modifiers}},
                          json::Json{{"type", static_cast<std::uint32_t>(platform::EventType::keyUp)}, {"keyCode", code}, {"modifiers", modifiers}}}));
    }
    // The world's windows of this process, front to back.
    std::vector<json::Json> myWindows() {
        std::vector<json::Json> out;
        const json::Json reply = world.admin(json::Json{{"op", "admin.windows"}});
        // The owner name is the one given to connect() in SetUp. An entry without one of the keys
        // takes the default and is left out.
        for (const json::Json& w : reply["result"]["windows"])
            if (w.value("ownerName", std::string()) == "Vistrel" && w.value("visible", false)) out.push_back(w);
        return out;
    }
    json::Json controlsOf(unsigned number) {
        return world.admin(json::Json{{"op", "admin.window-controls"}, {"number", number}})["result"]["controls"];
    }
    // The picture the world shows of one of its windows, written as a test artifact.
    void savePicture(unsigned number, const std::string& name) {
        // Asks for the whole of display 1 and filters by number. Surfaces without content are
        // skipped, and if none is left the failure is recorded without ending the test.
        for (const auto& surface : world.concern<sim::WindowsWorld>()->surfacesOn(1, Rect(0, 0, 800, 500))) {
            if (surface.windowNumber != number || !surface.content) continue;
            const gpu::PixelBuffer& p = *surface.content;
            QImage image(p.width(), p.height(), QImage::Format_ARGB32_Premultiplied);
            // Copied row by row, because the buffer's bytesPerRow may be larger than width times 4
            // while the image keeps its own stride.
            for (int y = 0; y < p.height(); ++y)
                std::memcpy(image.scanLine(y), p.baseAddress() + p.bytesPerRow() * static_cast<std::size_t>(y),
                            static_cast<std::size_t>(p.width()) * 4);
            platform::testing::saveArtifact(image, "ui-world-input", name);
            return;
        }
        ADD_FAILURE() << "no picture of window " << number;
    }
    // Frames in the list are global with y down, so the result suits clickGlobal() and atGlobal(),
    // not click(). A frame of [40, 60, 100, 30] gives (90, 75). No match gives nullopt, which
    // callers check before use.
    static std::optional<QPointF> centreOf(const json::Json& controls, const std::string& role, const std::string& title) {
        for (const json::Json& c : controls)
            if (c["role"] == role && c["title"] == title) {
                const json::Json& f = c["frame"];
                return QPointF(f[0].get<double>() + f[2].get<double>() / 2, f[1].get<double>() + f[3].get<double>() / 2);
            }
        return std::nullopt;
    }

    platform::testing::TestSystem system;
    sim::World world{kInputScenario};
    std::shared_ptr<sim::InProcessClient> me;
    std::unique_ptr<Window> window;
    // These views belong to the window's tree, so the pointers are invalid once the window has
    // been reset, as one case does in the middle of a click.
    Button* fire = nullptr;
    Slider* slider = nullptr;
    ScrollView* scroll = nullptr;
    TextField* field = nullptr;
    PopUpButton* popUp = nullptr;
    HoverSpot* spot = nullptr;
    int fired = 0;
};

struct InputCase {
    const char* name;
    std::function<void(WorldInput&)> run;
};

class InputTable : public WorldInput, public ::testing::WithParamInterface<InputCase> {};

// A failed ASSERT inside a case returns from its lambda only. Nothing follows the call here, so
// that ends the test, and TearDown still runs.
TEST_P(InputTable, Case) { GetParam().run(*this); }

const InputCase kCases[] = {
    {"AClickOnAButtonFiresIt",
     [](WorldInput& t) {
         t.click({70, 35});
         EXPECT_EQ(t.fired, 1);
         t.click({300, 260});  // empty content: nothing
         EXPECT_EQ(t.fired, 1);
     }},
    {"AWindowClosedByItsOwnButtonWithItsPictureRefreshQueuedGoesQuietly",
     [](WorldInput& t) {
         // Replaces the counting action, so fired stays 0 in this case. The window is destroyed
         // from within its own button's action with a refresh still queued, and the pump in post()
         // then runs the queue with no window left.
         t.fire->action = [&t] {
             t.window->host()->repaint();  // a paint queues the picture's refresh
             t.window.reset();
         };
         t.click({70, 35});
         EXPECT_FALSE(t.window);
         EXPECT_TRUE(t.myWindows().empty());
     }},
    {"AClickPassesAWindowThatIgnoresTheMouse",
     [](WorldInput& t) {
         Window cover(Rect(0, 0, 800, 500), style::borderless);
         // Its level and its size of the full display put the cover over every point of the
         // controls window, so only the ignore flag can let the click through.
         cover.setLevel(1000);
         cover.setOpaque(false);
         cover.setIgnoresMouseEvents(true);
         cover.orderFront();
         t.pump();
         t.click({70, 35});
         EXPECT_EQ(t.fired, 1);
     }},
    {"AClickPassesAClickThroughWindow",
     [](WorldInput& t) {
         Window overlay(Rect(0, 0, 800, 500), style::borderless);
         overlay.setLevel(1000);
         overlay.setClickThrough(true);
         overlay.orderFront();
         t.pump();
         t.click({70, 35});
         EXPECT_EQ(t.fired, 1);
     }},
    {"AWindowAboveThatTakesTheMouseTakesTheClick",
     [](WorldInput& t) {
         Window panel(Rect(0, 0, 800, 500), style::borderless);
         // Covers the button like the windows of the two cases before, but with neither flag set,
         // so the click must stop here.
         panel.setLevel(3);
         panel.orderFront();
         t.pump();
         t.click({70, 35});
         EXPECT_EQ(t.fired, 0);
     }},
    {"ADragMovesASlider",
     [](WorldInput& t) {
         // The slider spans x 20 to 220, so x 170 is 150 of its 200 points, about 75 on the range
         // of 100. The wide limits leave room for the knob's size and for where it was grabbed.
         t.drag({30, 82}, {170, 82});
         EXPECT_GT(t.slider->value(), 60);
         EXPECT_LT(t.slider->value(), 90);
     }},
    {"TheScrollWheelReachesAScrollView",
     [](WorldInput& t) {
         json::Json wheel = WorldInput::at(platform::EventType::scrollWheel, {100, 150});
         // A negative dy scrolls towards the end of the document: -60 moves the origin of the
         // visible part down to y 60.
         wheel["dy"] = -60;
         t.post(json::Json::array({wheel}));
         EXPECT_EQ(t.scroll->contentView().boundsOrigin(), QPointF(0, 60));
     }},
    {"KeysReachTheTextFieldThatWasClicked",
     [](WorldInput& t) {
         // The click has to come first, since it makes the field the first responder. Checking
         // that before typing tells a lost focus from a wrong translation of keys.
         t.click({300, 32});
         EXPECT_EQ(t.window->firstResponder(), t.field);
         t.typeKey(4);               // h
         t.typeKey(34, 1u << 17);    // I (Shift)
         t.typeKey(18, 1u << 17);    // !
         EXPECT_EQ(t.field->text(), "hI!");
         t.typeKey(51);              // delete
         EXPECT_EQ(t.field->text(), "hI");
     }},
    {"APopUpButtonOpensItsMenuAsAWindowAndItsItemCanBeChosen",
     [](WorldInput& t) {
         t.click({310, 82});
         std::optional<unsigned> menu;
         // The menu's window is told from the controls window by its layer, 101; its number then
         // serves to read the frames of its items.
         for (const json::Json& w : t.myWindows())
             if (w["layer"] == 101) menu = w["number"].get<unsigned>();
         ASSERT_TRUE(menu) << "the menu is a window of its own";
         t.savePicture(*menu, "popup-menu");
         t.savePicture(static_cast<unsigned>(t.window->windowNumber()), "controls-with-menu-open");
         auto beta = WorldInput::centreOf(t.controlsOf(*menu), "menuitem", "Beta");
         ASSERT_TRUE(beta);
         t.post(json::Json::array({WorldInput::atGlobal(platform::EventType::mouseMoved, beta->x(), beta->y())}));
         t.clickGlobal(beta->x(), beta->y());
         ASSERT_TRUE(t.popUp->selectedItem());
         EXPECT_EQ(t.popUp->selectedItem()->title, "Beta");
         for (const json::Json& w : t.myWindows()) EXPECT_NE(w["layer"], 101) << "the menu closed";
     }},
    {"AClickElsewhereClosesAnOpenMenu",
     [](WorldInput& t) {
         t.click({310, 82});
         ASSERT_TRUE(t.popUp->menu().isTracking());
         t.clickGlobal(600, 350);  // the other application's window
         EXPECT_FALSE(t.popUp->menu().isTracking());
         EXPECT_EQ(t.popUp->selectedItem()->title, "Alpha");
     }},
    {"ThePointerComingAndGoingIsHoverForTrackingAreas",
     [](WorldInput& t) {
         // (290, 130) is the middle of the spot, whose frame runs from (240, 110) to (340, 150),
         // and (200, 260) is empty content of the same window. The counts add up over the whole
         // case.
         t.post(json::Json::array({WorldInput::at(platform::EventType::mouseMoved, {290, 130})}));
         EXPECT_EQ(t.spot->entered, 1);
         t.post(json::Json::array({WorldInput::at(platform::EventType::mouseMoved, {200, 260})}));
         EXPECT_EQ(t.spot->exited, 1);
         t.post(json::Json::array({WorldInput::at(platform::EventType::mouseMoved, {290, 130})}));
         t.post(json::Json::array({WorldInput::atGlobal(platform::EventType::mouseMoved, 600, 350)}));  // onto another window
         EXPECT_EQ(t.spot->entered, 2);
         EXPECT_EQ(t.spot->exited, 2);
     }},
    {"ATapThatSwallowsTheMouseDownStopsTheClick",
     [](WorldInput& t) {
         // Returning nullopt drops the event. The mask holds just leftMouseDown, so the release is
         // not the tap's concern, but a release without its press must not fire the button.
         auto tap = t.system.get<EventTaps>().createTap(
             EventTapLocation::session, EventTapPlacement::head, EventTapOptions::active,
             platform::eventMask(platform::EventType::leftMouseDown), [](platform::EventType, const InputEvent&) -> std::optional<InputEvent> { return std::nullopt; });
         ASSERT_TRUE(tap);
         // The tap's blocks go to the system's main run loop, which pump() runs. The block refers
         // to t, and the tap is invalidated before the case ends.
         tap->schedule([&t](std::function<void()> block) { t.system.mainRunLoop().post(std::move(block)); });
         tap->setEnabled(true);
         t.pump();
         t.click({70, 35});
         EXPECT_EQ(t.fired, 0);
         tap->invalidate();
         t.pump();
         t.click({70, 35});
         EXPECT_EQ(t.fired, 1);
     }},
    {"AClickActivatesTheApplicationOfTheWindow",
     [](WorldInput& t) {
         t.clickGlobal(600, 350);
         EXPECT_EQ(t.world.admin(json::Json{{"op", "activation.frontmost"}})["result"].value("bundleIdentifier", ""),
                   "com.example.editor");
         // The point is empty content, so the click activates the window's application without
         // working a control.
         t.click({300, 260});
         EXPECT_EQ(t.world.admin(json::Json{{"op", "activation.frontmost"}})["result"].value("pid", 0),
                   t.world.processIdentifier(t.me->connection()));
     }},
};

// The case's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(WorldInput, InputTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<InputCase>& info) { return std::string(info.param.name); });

TEST_F(WorldInput, APlainQtWindowIsEnteredWithItsPictureAndTakesClicksAndKeys) {
    QWidget plain(nullptr, Qt::Window);
    plain.setWindowTitle("Plain");
    auto* layout = new QVBoxLayout(&plain);
    auto* line = new QLineEdit();
    line->setPlaceholderText("Summary");
    auto* send = new QPushButton("Send");
    int sent = 0;
    QObject::connect(send, &QPushButton::clicked, [&] { ++sent; });
    layout->addWidget(line);
    layout->addWidget(send);
    // Covers x 450 to 690 and y 60 to 180, clear of the controls window, which ends at x 420, and
    // of the other application's, which starts at y 300. No click meant for it can land on those.
    plain.setGeometry(450, 60, 240, 120);
    plain.show();
    pump();
    std::optional<unsigned> number;
    for (const json::Json& w : myWindows())
        if (w["name"] == "Plain") number = w["number"].get<unsigned>();
    ASSERT_TRUE(number) << "the window is in the world's list";
    savePicture(*number, "plain-qt-window");
    const json::Json controls = controlsOf(*number);
    auto sendAt = centreOf(controls, "button", "Send");
    // The field was given no label, so its placeholder serves as its title in the list.
    auto lineAt = centreOf(controls, "textfield", "Summary");
    ASSERT_TRUE(sendAt && lineAt) << controls.dump();
    clickGlobal(sendAt->x(), sendAt->y());
    EXPECT_EQ(sent, 1);
    clickGlobal(lineAt->x(), lineAt->y());
    typeKey(17);  // t
    typeKey(31);  // o
    EXPECT_EQ(line->text(), "to");
    pump();
    savePicture(*number, "plain-qt-window-typed");
    // The typed text must not replace the placeholder as title, or the lookup would find nothing.
    // The equal centre also shows that the field did not move.
    EXPECT_EQ(centreOf(controlsOf(*number), "textfield", "Summary"), lineAt);
    plain.hide();
    pump();
    for (const json::Json& w : myWindows()) EXPECT_NE(w["name"], "Plain");
}

}  // namespace
}  // namespace platform::ui
