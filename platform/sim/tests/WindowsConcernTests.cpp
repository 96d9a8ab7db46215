// The windows concern over the in-process world: the window list, windows
// of connections, buffers in shared memory, Metal drawables on the virtual
// clock, the surfaces the compositor gets, other applications and the Dock.
#include <gtest/gtest.h>

#include <QImage>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#include "platform/accessibility/AccessibilityWindows.h"
#include "platform/apps/RunningApplications.h"
#include "platform/core/Notifications.h"
#include "platform/core/SharedMemory.h"
#include "platform/events/EventMonitors.h"
#include "platform/events/EventPosting.h"
#include "platform/gpu/MetalLayer.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/Compositor.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/WindowsWorld.h"
#include "platform/sim/World.h"
#include "platform/sim/tests/AdminResult.h"
#include "platform/sim/tests/FakeSurfaces.h"
#include "platform/testing/Artifacts.h"
#include "platform/testing/TestSystem.h"
#include "platform/windows/WindowServer.h"

using namespace std::chrono_literals;

namespace platform::sim {
namespace {

// One 800 x 500 display at 50 Hz; an editor with two windows, a floating
// palette, and the Dock (desktop window and a 40-point strip).
constexpr const char* kScenario = R"({
  "dockHeight": 40,
  "displays": [{"id": 1, "key": "main", "main": true, "builtIn": true, "origin": [0, 0],
                "modes": [{"id": 1, "width": 800, "height": 500, "pixelsWide": 800, "pixelsHigh": 500,
                           "refreshRate": 50, "default": true}]}],
  "apps": [
    {"pid": 501, "bundleIdentifier": "com.example.editor", "name": "Editor",
     "windows": [{"title": "First", "frame": [100, 100, 300, 200], "fill": [0.9, 0.2, 0.2]},
                 {"title": "Second", "frame": [200, 150, 300, 200], "fill": [0.2, 0.8, 0.3]}]},
    {"pid": 502, "name": "Palette", "windows": [{"frame": [600, 50, 120, 200], "level": 3}]}
  ]
})";
// The world numbers the scenario's windows from 100 in the order they are listed, and the Dock's
// two come after them. Adding a window to kScenario therefore moves the numbers behind it, and
// these constants have to follow.
constexpr WindowNumber kFirst = 100, kSecond = 101, kPalette = 102, kDesktop = 103, kDockStrip = 104;

// Steps down by bytesPerRow, as a row may be longer than its pixels, then across by 4 bytes a
// pixel. With 32 bytes to a row, pixel (2, 1) starts at byte 40. The bytes are blue, green, red,
// alpha, so [0] is blue and [2] is red. Coordinates aren't checked against the size.
const std::uint8_t* pixel(const gpu::PixelBuffer& p, int x, int y) { return p.baseAddress() + p.bytesPerRow() * y + 4 * x; }

// Copies row by row because the buffer and the QImage may pad their rows differently. The image
// owns its pixels, so it may outlive the buffer.
QImage imageOf(const gpu::PixelBuffer& p) {
    QImage image(p.width(), p.height(), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < p.height(); ++y) std::memcpy(image.scanLine(y), pixel(p, 0, y), 4 * p.width());
    return image;
}

// Joins one program, Vistrel, to a world made from kScenario. Tests act through server(), as a
// program does, and compare with state(), which is what the world itself holds. Derived fixtures
// add parameters or a Metal layer on top.
class WindowsConcern : public ::testing::Test {
protected:
    void SetUp() override {
        me = world.connect(system, "Vistrel");
        me->install(system);
    }
    WindowServer& server() { return system.get<WindowServer>(); }
    WindowsWorld& state() { return *world.concern<WindowsWorld>(); }
    // The new window isn't on screen yet: a test has to call orderFront() before it appears in a
    // picture or an on-screen list.
    std::shared_ptr<ServerWindow> window(Rect frame, int level = 0) {
        WindowAttributes a;
        a.frame = frame;
        a.level = level;
        return server().makeWindow(a);
    }
    // Returns a pointer into the given vector, or null if the window has no surface there. The
    // vector must live as long as the pointer is used.
    const CompositeSurface* surface(const std::vector<CompositeSurface>& all, WindowNumber number) {
        for (const auto& s : all)
            if (s.windowNumber == number) return &s;
        return nullptr;
    }

    testing::TestSystem system;
    World world{kScenario};
    std::shared_ptr<InProcessClient> me;
};

// ---- The window list --------------------------------------------------------------

struct ListCase {
    // Becomes part of the test's name, so it has to be unique and made of letters, digits and
    // underscores.
    const char* name;
    std::uint32_t options;
    bool relativeToOwn;  // relative to the program's front window (else the second editor window)
    std::vector<WindowNumber> expected;  // 0 stands for the program's front window, 1 for its hidden one
};

// WithParamInterface only adds the parameter. TestWithParam would bring in a second
// ::testing::Test beside the one WindowsConcern already has.
class WindowListOptions : public WindowsConcern, public ::testing::WithParamInterface<ListCase> {};

TEST_P(WindowListOptions, ListFrontToBack) {
    auto front = window({50, 300, 200, 100});
    auto hidden = window({0, 0, 10, 10});
    front->orderFront();
    std::vector<WindowNumber> expected;
    // The numbers of the program's own windows are known only once they have been made, so the
    // table's 0 and 1 are replaced here. This works because no real window in the table has these
    // numbers.
    for (WindowNumber n : GetParam().expected)
        expected.push_back(n == 0 ? front->windowNumber() : n == 1 ? hidden->windowNumber() : n);
    WindowNumber pivot = GetParam().relativeToOwn ? front->windowNumber() : kSecond;
    auto numbers = server().windowNumbers(GetParam().options, pivot);
    ASSERT_TRUE(numbers);
    EXPECT_EQ(*numbers, expected);
    std::vector<WindowNumber> described;
    // The two calls are separate ways to the same list and have to agree in both content and
    // order.
    for (const auto& d : server().windowDescriptions(GetParam().options, pivot)) described.push_back(d.number);
    EXPECT_EQ(described, expected);
}

// Higher levels come first: the Dock's strip, the palette at level 3, then level 0, then the
// desktop. Within level 0 the program's window was ordered front last, so it precedes the editor's
// two. The hidden window follows the shown ones of its level, and only where onScreenOnly isn't
// asked for. The above and below options leave out the pivot unless includingWindow is added:
// above gives two windows, above_including those two and the pivot.
INSTANTIATE_TEST_SUITE_P(
    Options, WindowListOptions,
    ::testing::Values(
        ListCase{"all", window_list::all, true, {kDockStrip, kPalette, 0, kSecond, kFirst, 1, kDesktop}},
        ListCase{"on_screen", window_list::onScreenOnly, true, {kDockStrip, kPalette, 0, kSecond, kFirst, kDesktop}},
        ListCase{"on_screen_without_desktop", window_list::onScreenOnly | window_list::excludeDesktopElements, true,
                 {kDockStrip, kPalette, 0, kSecond, kFirst}},
        ListCase{"without_desktop", window_list::excludeDesktopElements, true, {kDockStrip, kPalette, 0, kSecond, kFirst, 1}},
        ListCase{"above", window_list::onScreenAboveWindow, true, {kDockStrip, kPalette}},
        ListCase{"above_including", window_list::onScreenAboveWindow | window_list::includingWindow, true,
                 {kDockStrip, kPalette, 0}},
        ListCase{"below", window_list::onScreenBelowWindow, false, {kFirst, kDesktop}},
        ListCase{"only_the_window", window_list::includingWindow, false, {kSecond}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowsConcern, DescriptionsNameOwnerLayerAlphaBoundsAndScreen) {
    // The answer keeps the order of the question, so the Dock's strip moves up to index 1 in place
    // of the unknown 9999.
    auto list = server().describeWindows({kSecond, 9999, kDockStrip});
    ASSERT_EQ(list.size(), 2u);  // the missing window is left out
    const WindowDescription& second = list[0];
    EXPECT_EQ(second.ownerPID, 501);
    EXPECT_EQ(second.ownerName, "Editor");
    EXPECT_EQ(second.layer, 0);
    EXPECT_EQ(second.alpha, 1.0);
    EXPECT_EQ(second.bounds, Rect(200, 150, 300, 200));
    EXPECT_EQ(second.onScreen, true);
    EXPECT_EQ(second.name, "Second");
    const WindowDescription& dock = list[1];
    EXPECT_EQ(dock.ownerPID, state().dockPID());
    EXPECT_EQ(dock.layer, window_level::dock);
    // The width is 0.6 * 800 = 480, which leaves 160 on each side. The top is at 500 - 40 = 460,
    // from the scenario's dockHeight.
    EXPECT_EQ(dock.bounds, Rect(160, 460, 480, 40));  // 60 % of the main display, at its bottom
}

TEST_F(WindowsConcern, TheNumberListFunctionCanBeRemoved) {
    adminResult(world, {{"op", "admin.window-list-function"}, {"available", false}});
    // Without the function there is no value at all, which a caller must tell apart from an empty
    // list.
    EXPECT_FALSE(server().windowNumbers(17));
    EXPECT_EQ(server().windowDescriptions(17).size(), 4u);  // descriptions still answer
    adminResult(world, {{"op", "admin.window-list-function"}, {"available", true}});
    EXPECT_TRUE(server().windowNumbers(17));
}

TEST_F(WindowsConcern, TopmostWindowAtAPointSkipsWindowsThatIgnoreTheMouse) {
    // Covers the whole display at a level above everything else, so each answer below depends on
    // its being skipped.
    auto overlay = window({0, 0, 800, 500}, 1000);
    overlay->setIgnoresMouseEvents(true);
    overlay->orderFront();
    // Point (250, 200) lies in both editor windows and the front one wins. Point (150, 120) is
    // left of Second, which starts at x 200, so First gets it.
    EXPECT_EQ(server().topmostWindowAt({250, 200}), kSecond);
    EXPECT_EQ(server().topmostWindowAt({150, 120}), kFirst);
    EXPECT_EQ(server().topmostWindowAt({10, 10}), 0u);  // only the desktop, which is no window to point at
    // The admin request lists whatever lies at the point, the overlay and the desktop included.
    // Only its topmost field leaves out windows that ignore the mouse.
    Json at = adminResult(world, {{"op", "admin.windows-at"}, {"x", 250}, {"y", 200}});
    ASSERT_EQ(at["windows"].size(), 4u);  // overlay, second, first, desktop
    EXPECT_EQ(at["windows"][0]["number"], overlay->windowNumber());
    EXPECT_EQ(at["topmost"], kSecond);
}

TEST_F(WindowsConcern, AFingerOnADisplayReachesTheWindowUnderItsFirstPointAsGesturePhases) {
    auto w = window({500, 300, 200, 100}, 1000);
    w->orderFront();
    std::vector<std::string> seen;
    w->setTouchHandler([&](const TouchGesture& g) {
        // The %g format drops trailing zeros, so whole numbers compare as short strings. Output
        // longer than the array would be cut off, not written past its end.
        char text[96];
        std::snprintf(text, sizeof text, "%d/%d at %g,%g moved %g,%g", int(g.kind), int(g.phase), g.location.x,
                      g.location.y, g.translation.x, g.translation.y);
        seen.push_back(text);
    });
    // Making and ordering the window was logged too. Clearing lets the test compare the whole log
    // further down.
    world.clearActionLog();
    // A drag that leaves the window stays with it; points are the window's from its top-left corner.
    Json drag = adminResult(world, {{"op", "admin.touch"}, {"display", "main"}, {"gesture", "drag"},
                                    {"x", 510}, {"y", 320}, {"x2", 710}, {"y2", 420}});
    EXPECT_EQ(drag["window"], w->windowNumber());
    system.runUntilIdle();
    // The window starts at (500, 300), so the finger's (510, 320) is (10, 20) in it. The drag of
    // (200, 100) is told as a begin, a half-way point, the full way and an end that repeats the
    // last values. The final point (710, 420) lies outside the window and is still delivered to
    // it.
    EXPECT_EQ(seen, (std::vector<std::string>{"1/0 at 10,20 moved 0,0", "1/1 at 110,70 moved 100,50",
                                              "1/1 at 210,120 moved 200,100", "1/2 at 210,120 moved 200,100"}));
    seen.clear();
    // A display may be named by its number, as here, or by its key, as above. In a scroll the
    // location stays where the finger landed and only the translation grows: half of (30, -10) is
    // (15, -5).
    adminResult(world, {{"op", "admin.touch"}, {"display", 1}, {"gesture", "scroll"}, {"x", 600}, {"y", 350},
                        {"dx", 30}, {"dy", -10}});
    adminResult(world, {{"op", "admin.touch"}, {"display", 1}, {"gesture", "tap"}, {"x", 150}, {"y", 120}});
    system.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<std::string>{"2/0 at 100,50 moved 0,0", "2/1 at 100,50 moved 15,-5",
                                              "2/1 at 100,50 moved 30,-10", "2/2 at 100,50 moved 30,-10"}))
        << "the tap on another application's window reaches nobody here";
    const std::string n = std::to_string(w->windowNumber());
    // Each gesture is one entry, however many phases it has. The tap is logged with the editor's
    // window 100, which shows where it went.
    EXPECT_EQ(world.actionLog(), (std::vector<std::string>{"touch display=1 drag x=510 y=320 window=" + n,
                                                           "touch display=1 scroll x=600 y=350 window=" + n,
                                                           "touch display=1 tap x=150 y=120 window=100"}));
    EXPECT_FALSE(world.admin({{"id", 1}, {"op", "admin.touch"}, {"display", 1}, {"gesture", "pinch"}, {"x", 1}, {"y", 1}})
                     .contains("result"))
        << "a pinch is no gesture the window server makes";
}

// ---- Windows of connections ----------------------------------------------------------

TEST_F(WindowsConcern, AClosedConnectionsWindowsGo) {
    // A second program in the same world, with a TestSystem of its own so that its services don't
    // replace those of Vistrel.
    testing::TestSystem otherSystem;
    auto other = world.connect(otherSystem, "Other");
    other->install(otherSystem);
    WindowAttributes attributes;
    attributes.frame = Rect(0, 0, 50, 50);
    auto w = otherSystem.get<WindowServer>().makeWindow(attributes);
    ASSERT_TRUE(w);
    w->orderFront();
    WindowNumber number = w->windowNumber();
    EXPECT_TRUE(state().window(number));
    world.clearActionLog();
    // Closing the connection is what removes the window. The test still holds the ServerWindow in
    // w, so its destruction plays no part.
    other->close();
    EXPECT_FALSE(state().window(number));
    EXPECT_EQ(world.actionLog(), (std::vector<std::string>{"windows-gone count=1 by=Other (closed)"}));
}

TEST_F(WindowsConcern, ChangesAreLoggedButMovesAndContentAreNot) {
    world.clearActionLog();
    auto w = window({10, 10, 100, 100});
    w->orderFront();
    w->setFrame({20, 20, 100, 100});
    w->setAlphaValue(0.5);
    w->contentLayer()->setBackgroundColor(LayerColour{1, 0, 0, 1});
    w->display();
    w->setLevel(1000);
    w->setSharingType(WindowSharingType::none);
    w->orderOut();
    w->close();
    // The window still knows its number after close(). The expected log has no entry for the
    // frame, the alpha, the background colour or display().
    std::string n = std::to_string(w->windowNumber());
    EXPECT_EQ(world.actionLog(), (std::vector<std::string>{"create-window number=" + n + " level=0 by=Vistrel",
                                                           "order-front number=" + n, "set-window-level number=" + n + " level=1000",
                                                           "set-window-sharing number=" + n + " type=0", "order-out number=" + n,
                                                           "close-window number=" + n + " by=Vistrel"}));
}

TEST_F(WindowsConcern, AWindowMovedByTheServerTellsItsOwner) {
    auto w = window({10, 10, 100, 100});
    w->orderFront();
    std::vector<std::string> seen;
    auto moved = system.notificationCenter().addObserver(kWindowDidMoveNotification, [&](const Notification& n) {
        seen.push_back("move " + n.object.value_or(""));
    });
    auto resized = system.notificationCenter().addObserver(kWindowDidResizeNotification, [&](const Notification& n) {
        seen.push_back("resize " + n.object.value_or(""));
    });
    // Only x and y are given, so the size is kept and a move alone is told. The second request
    // gives only width and height and leads to a resize alone. The observers hear of each when the
    // run loop runs, with the window's number as the object.
    adminResult(world, {{"op", "admin.window-frame"}, {"number", w->windowNumber()}, {"x", 40}, {"y", 50}});
    system.runUntilIdle();
    EXPECT_EQ(w->frame(), Rect(40, 50, 100, 100));
    adminResult(world, {{"op", "admin.window-frame"}, {"number", w->windowNumber()}, {"width", 120}, {"height", 90}});
    system.runUntilIdle();
    std::string n = std::to_string(w->windowNumber());
    EXPECT_EQ(seen, (std::vector<std::string>{"move " + n, "resize " + n}));
}

TEST_F(WindowsConcern, AlphaAnimatesOnTheRunLoopAndCompletesOnce) {
    auto w = window({10, 10, 100, 100});
    w->orderFront();
    int completions = 0;
    w->animateAlpha(0, 1s, AnimationCurve::linear, [&] { ++completions; });
    system.advance(500ms);
    // Half of a one-second linear fade from 1 to 0. The margin of 0.03 stands for 30 ms of this
    // fade.
    EXPECT_NEAR(state().window(w->windowNumber())->attributes.alpha, 0.5, 0.03);
    // Brings the total to 1.1 seconds, past the end of the fade, so the alpha must now be exactly
    // 0.
    system.advance(600ms);
    EXPECT_EQ(state().window(w->windowNumber())->attributes.alpha, 0.0);
    EXPECT_EQ(completions, 1);
    // A new alpha stops a running animation; its completion still runs.
    w->animateAlpha(1, 3s, AnimationCurve::easeInEaseOut, [&] { ++completions; });
    system.advance(100ms);
    // The count is checked before the clock moves again, so the completion of the stopped
    // animation has to run within this call or before it returns. Code in a completion can't take
    // it as proof that the final alpha was reached.
    w->setAlphaValue(0.25);
    EXPECT_EQ(completions, 2);
    // Goes past the end of the 3-second animation: if it were still running, it would have brought
    // the alpha to 1 by now.
    system.advance(4s);
    EXPECT_EQ(state().window(w->windowNumber())->attributes.alpha, 0.25);
}

// ---- Buffers --------------------------------------------------------------------------

struct BadBuffer {
    const char* name;
    // A function rather than the descriptors themselves: the table is built when the tests are
    // registered and its entries are copied, while descriptors have one owner. Each test makes
    // fresh ones as it runs.
    std::function<std::vector<UniqueFd>()> descriptors;
    int width;
    int height;
    // This is the row length claimed in the request. It need not fit the width or the memory, and
    // several cases depend on that.
    std::uint64_t bytesPerRow;
};

// Makes a memory file with its seals. Sealing against shrinking matters to whoever maps the file:
// if the sender could cut it short, reading the lost pages would end the reader with a bus error.
// Passing 0 leaves the file unsealed, and a failed step gives an empty descriptor.
UniqueFd sealedMemory(std::size_t size, unsigned seals = F_SEAL_SHRINK | F_SEAL_GROW) {
    UniqueFd fd(::memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    // The size has to be set before the seals, since F_SEAL_GROW would refuse this call.
    // MFD_ALLOW_SEALING is needed above because a memory file otherwise refuses new seals.
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return UniqueFd();
    if (seals && ::fcntl(fd.get(), F_ADD_SEALS, seals) != 0) return UniqueFd();
    return fd;
}

// Moves the descriptor into the list. A braced list would have to copy it.
std::vector<UniqueFd> one(UniqueFd fd) {
    std::vector<UniqueFd> list;
    list.push_back(std::move(fd));
    return list;
}

class BadBuffers : public WindowsConcern, public ::testing::WithParamInterface<BadBuffer> {};

TEST_P(BadBuffers, AreRefusedAndChangeNothing) {
    auto fds = GetParam().descriptors();
    std::vector<int> raw;
    // These are borrowed numbers: fds keeps ownership and has to stay alive until the call has
    // returned.
    for (auto& fd : fds) raw.push_back(fd.get());
    // Sent through the core instead of a window service, so that the test chooses each field and
    // descriptor itself.
    auto answer = me->core()->call("windows.buffer",
                                   Json{{"buffer", 7}, {"width", GetParam().width}, {"height", GetParam().height},
                                        {"bytesPerRow", GetParam().bytesPerRow}},
                                   raw);
    EXPECT_FALSE(answer.ok());
    // Buffers are kept by connection and number, so the refused one must not have taken up number
    // 7.
    EXPECT_FALSE(state().buffer(me->connection(), 7));
    // The connection still works: a good buffer of the same number is taken.
    auto good = SharedMemory::create(64 * 4, "good");
    // 8 rows of 32 bytes are the 256 bytes made here, so this request breaks none of the rules in
    // the table.
    ASSERT_TRUE(good);
    EXPECT_TRUE(me->core()->call("windows.buffer", Json{{"buffer", 7}, {"width", 8}, {"height", 8}, {"bytesPerRow", 32}},
                                 {(*good)->fd()}).ok());
}

// The starting point is a buffer of 8 x 8 pixels in rows of 32 bytes, 256 bytes in all, and each
// case departs from it in one respect. One byte less is refused, and so is memory far larger than
// claimed. The case one pixel over the allowed width has memory to match, 16385 * 4 bytes, so that
// only the width can be the reason. Rows of 16 bytes can't hold 8 pixels of 4 bytes.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, BadBuffers,
    ::testing::Values(
        BadBuffer{"none", [] { return std::vector<UniqueFd>(); }, 8, 8, 32},
        BadBuffer{"two", [] {
                      // Both descriptors would do on their own; what is wrong is their number.
                      auto list = one(sealedMemory(256));
                      list.push_back(sealedMemory(256));
                      return list;
                  }, 8, 8, 32},
        BadBuffer{"pipe", [] {
                      // A pipe is a valid descriptor without any memory behind it. The read end is
                      // the one sent, owned by the UniqueFd; the write end is closed at once.
                      int p[2];
                      if (::pipe2(p, O_CLOEXEC) != 0) return std::vector<UniqueFd>();
                      ::close(p[1]);
                      return one(UniqueFd(p[0]));
                  }, 8, 8, 32},
        BadBuffer{"unsealed", [] { return one(sealedMemory(256, 0)); }, 8, 8, 32},
        BadBuffer{"shrinkable", [] { return one(sealedMemory(256, F_SEAL_GROW)); }, 8, 8, 32},
        BadBuffer{"smaller_than_claimed", [] { return one(sealedMemory(255)); }, 8, 8, 32},
        BadBuffer{"far_larger_than_claimed", [] { return one(sealedMemory(1 << 20)); }, 8, 8, 32},
        BadBuffer{"wider_than_allowed", [] { return one(sealedMemory(16385 * 4)); }, 16385, 1, 16385 * 4},
        BadBuffer{"rows_shorter_than_width", [] { return one(sealedMemory(256)); }, 8, 8, 16},
        BadBuffer{"no_pixels", [] { return one(sealedMemory(256)); }, 0, 8, 32}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowsConcern, ABufferPastTheConnectionsCapIsRefused) {
    // Many large buffers (the memory files are sparse: nothing is written).
    int taken = 0;
    // Each round uses a new number, so the buffers add up on the connection and don't replace one
    // another. The limit of 40 ends the loop even if nothing is refused: 40 buffers of 64 MiB are
    // 2.5 GiB.
    for (std::uint64_t id = 1; id <= 40; ++id) {
        auto memory = SharedMemory::create(std::size_t(16384) * 4 * 1024, "big");
        ASSERT_TRUE(memory);
        bool ok = me->core()->call("windows.buffer", Json{{"buffer", id}, {"width", 16384}, {"height", 1024},
                                                          {"bytesPerRow", 16384 * 4}},
                                   {(*memory)->fd()}).ok();
        if (!ok) break;
        ++taken;
    }
    // One buffer is 16384 * 4 * 1024 bytes, or 64 MiB, so the whole number of times this fits into
    // the cap is what gets taken. A buffer that would pass the cap is refused entirely.
    EXPECT_EQ(taken, static_cast<int>(kMaxBufferBytesPerConnection / (16384ull * 4 * 1024)));
}

// ---- Surfaces -------------------------------------------------------------------------

// Listing the shareable windows and a capture that leaves a window out never
// flatten its layer tree: flattening a display-sized tree holds up every
// client's calls, and a program's own overlay is left out of its own capture.
TEST_F(WindowsConcern, ALayerTreeIsFlattenedOnlyForAPictureThatDrawsIt) {
    auto w = window({0, 0, 100, 60});
    w->contentLayer()->setBackgroundColor(LayerColour{1, 1, 1, 1});
    auto box = Layer::make();
    box->setBounds({40, 20});
    box->setContents(fakes::solid(4, 2, {255, 0, 0}));
    // The sublayer makes this a real tree. A window with nothing but one picture over its whole
    // area is passed on without flattening, and would prove nothing here.
    w->contentLayer()->addSublayer(box);
    w->orderFront();
    const WindowNumber n = w->windowNumber();
    const SimWindow* kept = state().window(n);
    ASSERT_TRUE(kept);

    // This query lists the windows without asking for their pictures: the window has its surface,
    // but the content is null. Code that uses such a list has to expect that.
    auto listed = state().surfacesOn(1, Rect(0, 0, 800, 500), SurfaceQuery{{}, false, std::nullopt});
    ASSERT_TRUE(surface(listed, n));
    EXPECT_FALSE(surface(listed, n)->content);
    SceneSelection without;
    // Decided for each surface before its picture is made, which is why a window left out here
    // costs no flattening.
    without.keep = [n](const CompositeSurface& s) { return s.windowNumber != n; };
    auto scene = snapshotScene(world, 1, without);
    ASSERT_TRUE(scene);
    EXPECT_FALSE(surface(scene->surfaces, n));
    EXPECT_FALSE(kept->flattened) << "a window the picture leaves out was flattened";

    scene = snapshotScene(world, 1, SceneSelection{});
    ASSERT_TRUE(scene);
    const CompositeSurface* drawn = surface(scene->surfaces, n);
    ASSERT_TRUE(drawn && drawn->content);
    // The same buffer, not an equal one: the flattened picture is kept with the window and handed
    // out from there.
    EXPECT_EQ(drawn->content, kept->flattened);
}

TEST_F(WindowsConcern, AFullWindowPictureIsHandedToTheCompositorAsItIs) {
    auto w = window({300, 300, 40, 20});
    // Twice the window's size in both directions, so that the width tells the original picture
    // from one flattened to the window's 40 points.
    w->contentLayer()->setContents(fakes::solid(80, 40, {0, 0, 255}));
    w->setAlphaValue(0.5);
    w->contentLayer()->setOpacity(0.5);
    w->orderFront();
    auto surfaces = state().surfacesOn(1, Rect(0, 0, 800, 500));
    const CompositeSurface* s = surface(surfaces, w->windowNumber());
    ASSERT_TRUE(s && s->content);
    EXPECT_EQ(s->content->width(), 80);  // the picture itself, not a flattened copy
    // The window's 0.5 times the layer's 0.5. As the picture is handed on untouched, the layer's
    // opacity has to travel in the surface's alpha.
    EXPECT_EQ(s->alpha, 0.25);
    EXPECT_EQ(s->frame, Rect(300, 300, 40, 20));
    EXPECT_EQ(pixel(*s->content, 5, 5)[2], 255);
}

TEST_F(WindowsConcern, ALayerTreeIsFlattenedAtItsPresentationValues) {
    auto w = window({0, 0, 100, 60});
    auto root = w->contentLayer();
    root->setBackgroundColor(LayerColour{1, 1, 1, 1});
    auto box = Layer::make();
    box->setBounds({40, 20});
    // With the anchor in the top-left corner, position is that corner, so the box covers x 10 to
    // 50 and y 10 to 30. The other layer keeps the default anchor in its centre: at (80, 40) with
    // size 20 it covers x 70 to 90 and y 30 to 50.
    box->setAnchorPoint({0, 0});
    box->setPosition({10, 10});
    box->setContents(fakes::solid(4, 2, {255, 0, 0}));  // blue
    auto half = Layer::make();
    half->setBounds({20, 20});
    half->setPosition({80, 40});  // centred there
    half->setBackgroundColor(LayerColour{0, 0, 0, 1});
    half->setOpacity(0.5);
    root->addSublayer(box);
    root->addSublayer(half);
    // The box slides right over one second; half way it is 20 points on.
    LayerAnimation slide;
    slide.property = AnimatedProperty::position;
    slide.from = {10, 10};
    slide.to = {50, 10};
    slide.duration = 1s;
    slide.curve = AnimationCurve::linear;
    // The animation doesn't change the layer's own position, which stays (10, 10). After half a
    // second the presented x is 10 + 0.5 * (50 - 10) = 30, and that is the value the flattened
    // picture must use.
    box->addAnimation("slide", slide);
    w->orderFront();
    system.advance(500ms);
    auto surfaces = state().surfacesOn(1, Rect(0, 0, 800, 500));
    const CompositeSurface* s = surface(surfaces, w->windowNumber());
    ASSERT_TRUE(s && s->content);
    const gpu::PixelBuffer& p = *s->content;
    ASSERT_EQ(p.width(), 100);
    platform::testing::saveArtifact(imageOf(p), "sim-windows", "flattened-layer-tree");
    // Pixels per point, so the points below hold for a picture of another scale too.
    double shift = p.width() / 100.0;
    auto at = [&](double x, double y) { return pixel(p, static_cast<int>(x * shift), static_cast<int>(y * shift)); };
    EXPECT_EQ(at(35, 20)[0], 255);  // inside the box, moved to x 30 to 70
    EXPECT_EQ(at(35, 20)[2], 0);
    EXPECT_EQ(at(15, 20)[2], 255);  // where it was: white again
    EXPECT_NEAR(at(85, 45)[1], 128, 2);  // half-transparent black over white
    // A second and a half after the start the slide has ended, and it is removed from the layer
    // without a call by the owner.
    system.advance(1s);
    EXPECT_TRUE(box->animationKeys().empty());
}

// ---- Metal drawables --------------------------------------------------------------------

class Drawables : public WindowsConcern {
protected:
    // The base class has to go first, since it makes the connection that window() needs. The layer
    // gets the virtual clock, so its waits and times follow what the tests do with the system.
    // Window and drawables are both 8 x 4.
    void SetUp() override {
        WindowsConcern::SetUp();
        layer->setDevice(gpu::Device::create({.workerThreads = 1}));
        layer->setDrawableSize({8, 4});
        layer->setClock(&system.clock());
        w = window({0, 0, 8, 4});
        w->contentLayer()->setMetalLayer(layer);
        w->orderFront();
    }
    // Records the presentation of a drawable.
    std::shared_ptr<gpu::MetalDrawable> next(std::vector<double>& times) {
        // The handler keeps a reference to times, so the vector has to outlive the drawable's
        // presentation. A shown drawable adds its time in seconds, a discarded one adds 0, and one
        // that was never presented adds nothing. The drawable itself can be null.
        auto d = layer->nextDrawable();
        if (d) d->addPresentedHandler([&times](const gpu::MetalDrawable& drawable) { times.push_back(secondsOf(drawable.presentedTime())); });
        return d;
    }
    std::shared_ptr<gpu::MetalLayer> layer = gpu::MetalLayer::make();
    std::shared_ptr<ServerWindow> w;
};

TEST_F(Drawables, APresentShowsAtTheNextRefreshAndANewerOneDiscardsIt) {
    std::vector<double> first, second, third;
    auto a = next(first);
    std::memset(a->texture()->row(0), 0x40, 4);
    a->present();
    // Gives up the test's own hold, so that only the layer and the window server decide when the
    // drawable is free again.
    a.reset();
    auto b = next(second);
    b->present();  // before the refresh: the first picture is discarded at once
    b.reset();
    system.runUntilIdle();  // the handlers' queue
    // Its 0 means it was discarded. The second drawable has no entry yet, as it still waits for
    // the refresh.
    EXPECT_EQ(first, std::vector<double>{0});
    EXPECT_TRUE(second.empty());
    double now = secondsOf(system.clock().hostReading());
    // 20 ms is one period at 50 Hz, so exactly one refresh falls into this step.
    system.advance(20ms);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_GT(second[0], now);
    EXPECT_LE(second[0], now + 0.02);
    // The remainder to the nearest multiple of 0.02, which may be slightly negative, is near 0 for
    // a time on the refresh grid.
    EXPECT_NEAR(std::remainder(second[0], 0.02), 0, 1e-6);  // on a refresh of the 50 Hz display
    // The shown drawable is what the compositor gets; the third frees the second once shown.
    auto c = next(third);
    ASSERT_TRUE(c);
    // 32 bytes are a full row of 8 pixels at 4 bytes each.
    std::memset(c->texture()->row(0), 0x7f, 32);
    c->present();
    c.reset();
    system.advance(20ms);
    ASSERT_EQ(third.size(), 1u);
    auto surfaces = state().surfacesOn(1, Rect(0, 0, 800, 500));
    const CompositeSurface* s = surface(surfaces, w->windowNumber());
    ASSERT_TRUE(s && s->content);
    EXPECT_EQ(pixel(*s->content, 0, 0)[0], 0x7f);
    EXPECT_EQ(layer->drawablesInUse(), 1);  // only the shown one
}

// The latch runs a moment ahead of its refresh, so what draws at that refresh
// (a capture of the display) already has the new picture; a present after
// it waits for the next refresh rather than taking the same one again.
TEST_F(Drawables, APictureIsLatchedJustAheadOfItsRefreshAndALaterPresentWaitsForTheNext) {
    std::vector<double> first, second;
    auto a = next(first);
    std::memset(a->texture()->row(0), 0x40, 4);
    a->present();
    a.reset();
    const double now = secondsOf(system.clock().hostReading());
    // The first multiple of 0.02 after now. At 1.01 the quotient is 50.5, floor gives 50, and 51 *
    // 0.02 is 1.02. The added 1e-6 helps when now is itself on a refresh: a quotient just under 50
    // would otherwise give that same refresh again.
    const double refresh = (std::floor(now / 0.02 + 1e-6) + 1) * 0.02;
    system.advance(Seconds(refresh - now - 1e-6));  // a microsecond before the refresh
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NEAR(first[0], refresh, 1e-9) << "told with the refresh it stands for";
    auto surfaces = state().surfacesOn(1, Rect(0, 0, 800, 500));
    const CompositeSurface* s = surface(surfaces, w->windowNumber());
    ASSERT_TRUE(s && s->content);
    EXPECT_EQ(pixel(*s->content, 0, 0)[0], 0x40);

    auto b = next(second);
    b->present();
    b.reset();
    // The clock stood one microsecond before the refresh, so this takes it one microsecond past.
    // The second picture came after the latch and must not be told as shown here.
    system.advance(Seconds(2e-6));  // past the refresh
    EXPECT_TRUE(second.empty());
    system.advance(20ms);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NEAR(second[0], refresh + 0.02, 1e-9);
}

TEST_F(Drawables, APresentThatNoWindowShowsIsDiscardedAtTheRefresh) {
    std::vector<double> times;
    // Out before the present, so that at the refresh no window on screen shows this layer. The
    // drawable is then given back, with 0 as its time.
    w->orderOut();
    auto d = next(times);
    d->present();
    d.reset();
    system.advance(20ms);
    EXPECT_EQ(times, std::vector<double>{0});
    EXPECT_EQ(layer->drawablesInUse(), 0);
}

TEST_F(Drawables, AnEndedConnectionDiscardsWaitingDrawablesAndFreesShownOnes) {
    std::vector<double> shown, waiting;
    auto a = next(shown);
    a->present();
    a.reset();
    system.advance(20ms);
    ASSERT_EQ(shown.size(), 1u);
    auto b = next(waiting);
    b->present();
    b.reset();
    // One is on screen and one waits for its refresh. The two need different treatment when the
    // connection ends: the waiting one is told 0, the shown one has already had its time and is
    // only freed.
    ASSERT_EQ(layer->drawablesInUse(), 2);
    me->close();
    system.runUntilIdle();
    EXPECT_EQ(waiting, std::vector<double>{0});
    EXPECT_EQ(layer->drawablesInUse(), 0) << "nothing will give them back now";
    EXPECT_TRUE(layer->nextDrawable());
}

TEST_F(Drawables, AllDrawablesInUseTimeOutAfterOneSecondOfHostTime) {
    std::vector<std::shared_ptr<gpu::MetalDrawable>> held;
    // Three drawables are all the layer has. Holding them makes the next request wait.
    for (int i = 0; i < 3; ++i) held.push_back(layer->nextDrawable());
    ASSERT_TRUE(held[2]);
    // -1 means no answer yet, 0 that the wait ended without a drawable and 1 that one came. It is
    // atomic because the waiting thread writes it while the test reads it.
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = layer->nextDrawable() ? 1 : 0; });
    auto waiting = [&] {
        while (layer->drawableWaiters() == 0 && result.load() == -1) std::this_thread::yield();
    };
    waiting();
    // Half a second: still waiting; a whole one: none.
    system.virtualClock().set(system.clock().hostReading() + 500ms);
    waiting();
    EXPECT_EQ(result.load(), -1);
    // 500 and 600 ms make 1.1 seconds since the wait began, which is past the limit.
    system.virtualClock().set(system.clock().hostReading() + 600ms);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    // A drawable dropped unshown while another waits is handed to it.
    result = -1;
    std::thread second([&] { result = layer->nextDrawable() ? 1 : 0; });
    waiting();
    // Drops the last hold on a drawable that was never presented. The clock stands still here, so
    // only this can end the second wait.
    held.pop_back();
    second.join();
    EXPECT_EQ(result.load(), 1);
}

TEST_F(Drawables, ACommandBufferPresentsOnlyWhenItsWorkSucceeded) {
    auto device = layer->device();
    auto queue = device->makeCommandQueue();
    std::vector<double> shown, failed;
    auto good = queue->makeCommandBuffer();
    good->presentDrawable(next(shown));
    good->commit();
    good->waitUntilCompleted();
    // Set only after the first buffer has completed, so that the failure hits the second one
    // alone.
    device->failures().commandBufferError = true;
    auto bad = queue->makeCommandBuffer();
    bad->presentDrawable(next(failed));
    bad->commit();
    bad->waitUntilCompleted();
    device->failures().commandBufferError = false;
    system.advance(20ms);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_GT(shown[0], 0);
    // No entry at all, not even the 0 of a discarded drawable: the failed buffer never presented
    // it.
    EXPECT_TRUE(failed.empty());  // never presented, and free again
    EXPECT_EQ(layer->drawablesInUse(), 1);
}

// ---- Other applications ----------------------------------------------------------------

TEST_F(WindowsConcern, RunningApplicationsListTheDockTheScenarioAndTheConnections) {
    auto apps = system.get<RunningApplications>().runningApplications();
    std::vector<std::string> names;
    for (const auto& a : apps) names.push_back(a.localizedName.value_or("?"));
    // The order is the Dock, then the scenario's applications, then the programs that connected.
    EXPECT_EQ(names, (std::vector<std::string>{"Dock", "Editor", "Palette", "Vistrel"}));
    auto dock = system.get<RunningApplications>().runningApplicationsWithBundleIdentifier(kDockBundleIdentifier);
    ASSERT_EQ(dock.size(), 1u);
    EXPECT_EQ(dock[0].processIdentifier, state().dockPID());
    // Index 0 is the Dock and index 3 the connected program, which has to look as if it was
    // started later.
    EXPECT_LT(*apps[0].launchDate, *apps[3].launchDate);
}

TEST_F(WindowsConcern, MissionControlCoversTheDisplaysWithDockWindows) {
    adminResult(world, {{"op", "admin.mission-control"}, {"on", true}});
    std::vector<WindowDescription> covering;
    for (const auto& d : server().windowDescriptions(17))
        if (d.ownerPID == state().dockPID() && d.layer == window_level::missionControl) covering.push_back(d);
    ASSERT_EQ(covering.size(), 1u);
    EXPECT_EQ(covering[0].bounds, Rect(0, 0, 800, 500));
    EXPECT_EQ(covering[0].onScreen, true);
    adminResult(world, {{"op", "admin.mission-control"}, {"on", false}});
    for (const auto& d : server().windowDescriptions(17)) EXPECT_NE(d.layer, window_level::missionControl);
}

TEST_F(WindowsConcern, EveryKeyAndScrollMovesTheFocusAndChangesThePicture) {
    auto before = state().surfacesOn(1, Rect(0, 0, 800, 500));
    std::vector<WindowNumber> focus;
    // A key, a scroll and a key again: each passes the focus to the other of the editor's two
    // windows.
    for (int type : {10, 22, 10}) {
        adminResult(world, {{"op", "admin.input"}, {"events", Json::array({{{"type", type}, {"keyCode", 0}}})}});
        focus.push_back(state().focusedWindow());
    }
    EXPECT_EQ(focus, (std::vector<WindowNumber>{kFirst, kSecond, kFirst}));
    auto after = state().surfacesOn(1, Rect(0, 0, 800, 500));
    // A surface's generation tells whether its picture changed, without comparing pixels.
    EXPECT_NE(surface(before, kFirst)->generation, surface(after, kFirst)->generation);
    // Index 2 is the first place in level 0, behind the Dock's strip and the palette. The focus
    // doesn't lift a window above higher levels.
    EXPECT_EQ(server().windowNumbers(17)->at(2), kFirst);  // brought to the front of its level
}

std::int64_t focusOf(World& world) {
    return adminResult(world, {{"op", "activation.frontmost"}}).value("pid", std::int64_t(0));
}

// ---- Input to the windows ----------------------------------------------------------

// A mouse event at a global point (the input words take the screens' convention, y up).
Json mouseAt(EventType type, double x, double y, int clicks = 0) {
    // Tests give y from the top, as in window frames. On the 500-point display 350 is sent as 150.
    Json e{{"type", static_cast<std::uint32_t>(type)}, {"x", x}, {"y", 500 - y}};
    if (clicks) e["clickCount"] = clicks;
    return e;
}

const char* kindName(WindowInputKind kind) {
    // There is no default, so compilers can warn when a new kind is added without a name. The
    // final return is for a value outside the enumeration.
    switch (kind) {
        case WindowInputKind::mouseDown: return "down";
        case WindowInputKind::mouseUp: return "up";
        case WindowInputKind::mouseMoved: return "moved";
        case WindowInputKind::mouseDragged: return "dragged";
        case WindowInputKind::scrollWheel: return "scroll";
        case WindowInputKind::entered: return "entered";
        case WindowInputKind::exited: return "exited";
        case WindowInputKind::keyDown: return "key-down";
        case WindowInputKind::keyUp: return "key-up";
        case WindowInputKind::flagsChanged: return "flags";
        case WindowInputKind::mouseDownOutside: return "outside";
    }
    return "?";
}

// A window of this process in front, over nothing of the editor's, whose
// input goes to `kinds` (by name) and `inputs`.
std::shared_ptr<ServerWindow> recordingWindow(WindowServer& server, std::vector<std::string>& kinds,
                                              std::vector<WindowInput>& inputs) {
    WindowAttributes a;
    a.frame = {50, 300, 200, 100};
    auto window = server.makeWindow(a);
    window->orderFront();
    // The handler holds references to the caller's two vectors, so these must outlive the window.
    // The tests declare them before it for that reason.
    window->setInputHandler([&kinds, &inputs](const WindowInput& input) {
        kinds.push_back(kindName(input.kind));
        inputs.push_back(input);
    });
    return window;
}

TEST_F(WindowsConcern, MouseInputGoesToTheWindowUnderThePointerAfterTheLocalMonitors) {
    std::vector<std::string> got;
    std::vector<WindowInput> inputs;
    auto mine = recordingWindow(server(), got, inputs);
    bool dropDowns = false;
    int seenLocally = 0;
    system.get<EventMonitors>().addLocalMonitor(eventMask(EventType::leftMouseDown) | eventMask(EventType::leftMouseUp),
                                                [&](const InputEvent& e) -> std::optional<InputEvent> {
                                                    ++seenLocally;
                                                    // An empty return takes the event away from the
                                                    // window; returning the event passes it on. The
                                                    // count goes up first, so dropped events are counted
                                                    // as well.
                                                    if (dropDowns && e.type == EventType::leftMouseDown) return std::nullopt;
                                                    return e;
                                                });
    auto post = [&](Json events) {
        adminResult(world, {{"op", "admin.input"}, {"events", std::move(events)}});
        // The request only queues the input for this process. The handlers run here.
        system.runUntilIdle();
    };
    post(Json::array({mouseAt(EventType::leftMouseDown, 100, 350, 1), mouseAt(EventType::leftMouseUp, 100, 350, 1)}));
    // The window hears of the pointer entering although no move was sent: the mouse-down brought
    // the pointer there. That puts the down at index 1 of inputs.
    EXPECT_EQ(got, (std::vector<std::string>{"entered", "down", "up"}));
    EXPECT_EQ(seenLocally, 2) << "the process of the window sees the events as its own";
    ASSERT_EQ(inputs.size(), 3u);
    // The window's corner is at (50, 300), so the global point (100, 350) is (50, 50) inside it.
    EXPECT_EQ(inputs[1].location, (Point{50, 50}));
    EXPECT_EQ(inputs[1].screenLocation, (Point{100, 350}));
    EXPECT_EQ(inputs[1].clickCount, 1);

    // A local monitor that drops the mouse-down keeps it from the window.
    got.clear();
    dropDowns = true;
    post(Json::array({mouseAt(EventType::leftMouseDown, 100, 350, 1), mouseAt(EventType::leftMouseUp, 100, 350, 1)}));
    // Only the down is held back; the up still reaches the window, so a handler may get an up
    // without its down. There is no second entering, as the pointer never left.
    EXPECT_EQ(got, (std::vector<std::string>{"up"}));
    dropDowns = false;

    // A drag stays with the window of its mouse-down; the pointer then left it.
    got.clear();
    inputs.clear();
    post(Json::array({mouseAt(EventType::leftMouseDown, 100, 350), mouseAt(EventType::leftMouseDragged, 300, 200),
                      mouseAt(EventType::leftMouseUp, 300, 200)}));
    EXPECT_EQ(got, (std::vector<std::string>{"down", "dragged", "up"}));
    ASSERT_GE(inputs.size(), 2u);
    // (300 - 50, 200 - 300): during a drag, locations may be negative or beyond the window's size.
    EXPECT_EQ(inputs[1].location, (Point{250, -100}));
    got.clear();
    post(Json::array({mouseAt(EventType::mouseMoved, 300, 200)}));
    // Leaving is told only with the first move after the button is up, not during the drag.
    EXPECT_EQ(got, (std::vector<std::string>{"exited"}));

    // Moves over it come back with the entering; a scroll reaches it.
    got.clear();
    Json wheel = mouseAt(EventType::scrollWheel, 120, 360);
    wheel["dy"] = -30;
    post(Json::array({mouseAt(EventType::mouseMoved, 110, 360), wheel}));
    EXPECT_EQ(got, (std::vector<std::string>{"entered", "moved", "scroll"}));
}

// What a process posts at the HID event tap (the portrait iPad's forwarded
// touches) is input like a person's: a click and a scroll at a global point
// reach the window there, also when that window is the poster's own.
TEST_F(WindowsConcern, EventsAProcessPostsReachTheWindowUnderTheirPoint) {
    std::vector<std::string> got;
    std::vector<WindowInput> inputs;
    auto mine = recordingWindow(server(), got, inputs);
    auto& posting = system.get<EventPosting>();
    // The points here count y from the top, unlike the admin events, so nothing is turned over.
    ASSERT_TRUE(posting.post({EventType::leftMouseDown, {100, 350}, 0, 0, 5918036}));
    ASSERT_TRUE(posting.post({EventType::leftMouseUp, {100, 350}, 0, 0, 5918036}));
    ASSERT_TRUE(posting.post({EventType::scrollWheel, {120, 360}, -12, 4, 5918036}));
    system.runUntilIdle();
    EXPECT_EQ(got, (std::vector<std::string>{"entered", "down", "up", "scroll"}));
    ASSERT_EQ(inputs.size(), 4u);
    EXPECT_EQ(inputs[1].location, (Point{50, 50}));
    // The poster gave no click count; the window still sees an ordinary single click.
    EXPECT_EQ(inputs[1].clickCount, 1);
    // The posted event has the vertical amount first: -12 is scrollY and 4 is scrollX.
    EXPECT_EQ(inputs[3].scrollY, -12);
    EXPECT_EQ(inputs[3].scrollX, 4);
}

TEST_F(WindowsConcern, KeysGoToTheActiveApplicationAndAClickActivatesTheWindowsApplication) {
    WindowAttributes a;
    a.frame = {50, 300, 200, 100};
    a.interfaceWindow = true;
    auto mine = server().makeWindow(a);
    mine->orderFront();
    std::vector<std::string> application;
    // This handler is the process's own and not the window's: it gets the keys while the process
    // is active and hears of mouse-downs elsewhere. Clicks on the process's window don't come
    // here.
    server().setApplicationInputHandler([&](const WindowInput& input) {
        application.push_back(std::string(kindName(input.kind)) + " " + std::to_string(input.keyCode));
    });
    auto post = [&](Json events) {
        adminResult(world, {{"op", "admin.input"}, {"events", std::move(events)}});
        system.runUntilIdle();
    };
    // Type 10 is a key going down and 11 the same key coming up.
    const Json key = Json::array({{{"type", 10}, {"keyCode", 4}}, {{"type", 11}, {"keyCode", 4}}});
    post(key);
    EXPECT_TRUE(application.empty()) << "the editor is the active application";
    post(Json::array({mouseAt(EventType::leftMouseDown, 100, 350), mouseAt(EventType::leftMouseUp, 100, 350)}));
    post(key);
    EXPECT_EQ(application, (std::vector<std::string>{"key-down 4", "key-up 4"}));
    EXPECT_EQ(focusOf(world), world.processIdentifier(me->connection()));

    // A click on the editor's window makes it active; this process hears of the mouse-down elsewhere.
    application.clear();
    post(Json::array({mouseAt(EventType::leftMouseDown, 150, 120), mouseAt(EventType::leftMouseUp, 150, 120)}));
    post(key);
    // Only the mouse-down is told, not its mouse-up, and its key code is 0 as it is no key. The
    // key pair sent after it now goes to the editor.
    EXPECT_EQ(application, (std::vector<std::string>{"outside 0"}));
    EXPECT_EQ(focusOf(world), 501);
}

TEST_F(WindowsConcern, AccessibilityReadsAndMovesOtherApplicationsWindows) {
    auto& ax = system.get<AccessibilityWindows>();
    auto editor = ax.windows(501, 60ms);
    ASSERT_TRUE(editor.ok());
    // Front to back, so the second window of the scenario comes first.
    EXPECT_EQ(editor.value, (std::vector<AXElement>{kSecond, kFirst}));
    auto second = ax.windowAttributes(kSecond, 60ms);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.value.position, (Point{200, 150}));
    EXPECT_EQ(second.value.size, (Size{300, 200}));
    EXPECT_EQ(second.value.subrole, std::string(kAXStandardWindowSubrole));
    EXPECT_EQ(second.value.minimized, false);
    EXPECT_EQ(second.value.fullScreen, false);
    EXPECT_EQ(ax.windowAttributes(kPalette, 60ms).value.subrole, std::string("AXFloatingWindow"));

    EXPECT_EQ(ax.setSize(kSecond, {240, 160}, 60ms), AXError::success);
    EXPECT_EQ(ax.setPosition(kSecond, {20, 30}, 60ms), AXError::success);
    EXPECT_EQ(server().describeWindows({kSecond})[0].bounds, Rect(20, 30, 240, 160));
    // An empty size is refused as a bad argument, whereas an unknown window gives an error about
    // the element.
    EXPECT_EQ(ax.setSize(kSecond, {0, 160}, 60ms), AXError::illegalArgument);
    EXPECT_EQ(ax.windowAttributes(9999, 60ms).error, AXError::invalidUIElement);

    // Minimised: still the application's, off screen, out of the picture; front restores it.
    adminResult(world, {{"op", "admin.window-minimize"}, {"number", kSecond}});
    EXPECT_EQ(ax.windowAttributes(kSecond, 60ms).value.minimized, true);
    EXPECT_EQ(server().describeWindows({kSecond})[0].onScreen, false);
    // The list is a temporary that lives to the end of this statement, so the pointer may be
    // compared here but not kept.
    EXPECT_EQ(surface(state().surfacesOn(1, Rect(0, 0, 800, 500)), kSecond), nullptr);
    adminResult(world, {{"op", "admin.window-order"}, {"number", kSecond}, {"front", true}});
    EXPECT_EQ(ax.windowAttributes(kSecond, 60ms).value.minimized, false);
    EXPECT_NE(surface(state().surfacesOn(1, Rect(0, 0, 800, 500)), kSecond), nullptr);

    adminResult(world, {{"op", "admin.ax-unresponsive"}, {"pid", 501}, {"on", true}});
    // Both reading and moving fail for the application that doesn't respond, while others answer
    // as usual. A caller has to handle this for each application separately.
    EXPECT_EQ(ax.windows(501, 60ms).error, AXError::cannotComplete);
    EXPECT_EQ(ax.setPosition(kFirst, {0, 0}, 60ms), AXError::cannotComplete);
    EXPECT_TRUE(ax.windows(502, 60ms).ok());
}

// A connection that answers every call at once and writes down how each
// message went: a call waits for the window server, a post does not.
class RecordingTransport final : public Transport {
public:
    // Keeps a reference to the log, which therefore has to outlive the transport and the core that
    // owns it.
    explicit RecordingTransport(std::vector<std::string>& log) : log_(log) {}
    std::optional<Json> call(const Json& request, const std::vector<int>&) override {
        const std::string op = request.value("op", "");
        log_.push_back("call " + op);
        Json result = Json::object();
        // Creating a window is the one call here whose answer matters, because the client needs a
        // number for its window.
        if (op == "windows.create") result["number"] = 7;
        return Json{{"id", request.value("id", 0)}, {"result", result}};
    }
    bool post(const Json& notice, const std::vector<int>& descriptors) override {
        // The line names the fields that a notice carries in a fixed order, whatever the notice's
        // own order. Descriptors are noted as +memory.
        std::string line = "post " + notice.value("op", "");
        if (notice.contains("title")) line += " title=" + notice["title"].get<std::string>();
        if (notice.contains("alpha")) line += " alpha";
        if (notice.contains("front")) line += notice["front"].get<bool>() ? " front" : " out";
        if (!descriptors.empty()) line += " +memory";
        log_.push_back(line);
        return true;
    }
    void close() override {}
    bool isOpen() const override { return true; }

private:
    std::vector<std::string>& log_;
};

// The main thread never waits on a busy window server to change a window:
// titles, pictures, order and alpha go out without an answer, in the order
// made, so the server applies them in that order.
TEST(WindowChanges, GoToTheWindowServerInTheOrderMadeWithoutWaitingForAnAnswer) {
    testing::TestSystem system;
    std::vector<std::string> log;
    auto core = std::make_shared<ClientCore>(system, std::make_unique<RecordingTransport>(log));
    installClientServices(system, core);
    WindowAttributes attributes;
    attributes.frame = Rect(0, 0, 40, 30);
    // Forgets what was sent while the services were installed, so the comparison starts with the
    // window.
    log.clear();
    auto window = system.get<WindowServer>().makeWindow(attributes);
    ASSERT_TRUE(window);
    window->setTitle("first");
    window->contentLayer()->setContents(gpu::PixelBuffer::make(40, 30));
    window->orderFront();
    window->setTitle("second");
    // A second picture needs a new buffer. The first is released only after the content notice
    // that replaces it, so the server isn't told to show a buffer that has been given up.
    window->contentLayer()->setContents(gpu::PixelBuffer::make(40, 30));
    window->display();
    window->setAlphaValue(0.5);
    window->orderOut();
    window->close();
    system.runUntilIdle();
    // Making the window is the only call, as its number is needed before anything else can be
    // sent. Everything after it is a post. The last buffer's release follows the close, when no
    // window shows it any more.
    EXPECT_EQ(log, (std::vector<std::string>{"call windows.create", "post windows.set title=first",
                                             "post windows.buffer +memory", "post windows.content",
                                             "post windows.order front", "post windows.set title=second",
                                             "post windows.buffer +memory", "post windows.content",
                                             "post windows.release-buffer", "post windows.set alpha",
                                             "post windows.order out", "post windows.close",
                                             "post windows.release-buffer"}));
}

}  // namespace
}  // namespace platform::sim
