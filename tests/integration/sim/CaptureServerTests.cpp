// Compositing and capture across processes: the real server draws, a client
// streams its pictures through shared memory, and vistrel-sim writes and
// shows them.
#include <gtest/gtest.h>

#include <QImage>

#include <atomic>
#include <cmath>
#include <csignal>

#include "platform/capture/ScreenCapture.h"
#include "platform/core/Dispatch.h"
#include "platform/core/Files.h"
#include "platform/core/Json.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/Compositor.h"
#include "platform/sim/SocketClient.h"
#include "platform/sim/World.h"
#include "platform/testing/Artifacts.h"
#include "platform/statusbar/StatusBar.h"
#include "platform/testing/TestSystem.h"
#include "tests/integration/support/SimEnvironment.h"

using namespace std::chrono_literals;

namespace {

namespace capture = platform::capture;
using platform::sim::Json;

// Two small displays: "a" 160 x 100 points at 2x with a gradient picture,
// "b" 200 x 120 at 1x in a plain colour; the pointer on "a".
std::string scenarioText(const std::string& picture) {
    // The picture path is spliced between two raw literals with no JSON escaping, so it must hold
    // no quotes or backslashes. Origins and the pointer are in global points: "a" covers x 0 to
    // 160 and "b" x 160 to 360, so the two touch without a gap.
    return R"({
  "displays": [
    {"key": "a", "id": 1, "main": true, "origin": [0, 0],
     "modes": [{"id": 1, "width": 160, "height": 100, "pixelsWide": 320, "pixelsHigh": 200, "refreshRate": 60, "default": true}]},
    {"key": "b", "id": 2, "origin": [160, 0],
     "modes": [{"id": 1, "width": 200, "height": 120, "pixelsWide": 200, "pixelsHigh": 120, "refreshRate": 60, "default": true}]}
  ],
  "desktop": {"displays": {"a": {"path": ")" + picture + R"(", "imageScaling": 3, "allowClipping": false, "fillColor": [0.2, 0.1, 0, 1]},
                           "b": {"colour": [0.8, 0.4, 0.1]}}},
  "pointer": {"x": 40, "y": 60}
})";
}

// Gives each test its own temporary folder and its own server process. A test that needs to be a
// client itself calls connect(); the others reach the server through vistrel-sim alone, and client
// stays null for them.
class CaptureServer : public ::testing::Test {
protected:
    void SetUp() override {
        folder = platform::files::makeTemporaryFolder("capture-server").value();
        QImage gradient(90, 40, QImage::Format_ARGB32);
        // Red rises with x to 178, green with y to 195, and blue falls to 166, so no level leaves
        // 0 to 255. No two pixels share a colour, so a shifted or differently scaled picture can't
        // pass for the right one.
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 90; ++x) gradient.setPixel(x, y, qRgb(x * 2, y * 5, 255 - x));
        std::string picture = folder + "/gradient.png";
        ASSERT_TRUE(gradient.save(QString::fromStdString(picture)));
        // The text is kept as well as written to a file, because the screenshot test builds a
        // second world in this process from the same words the server reads.
        scenario = scenarioText(picture);
        ASSERT_TRUE(platform::files::atomicWrite(folder + "/scenario.json", scenario));
        auto started = integration::SimEnvironment::start(folder + "/scenario.json");
        ASSERT_TRUE(started) << started.error().message;
        env = std::move(started.value());
    }
    // Runs even when SetUp stopped early, so client and env may be null here. The client closes
    // while the server is still up, and the folder goes last because the server was started from
    // files in it.
    void TearDown() override {
        if (client) client->close();
        env.reset();
        (void)platform::files::removeAll(folder);
    }
    // Makes the test process a client of the server. Tests call it before they fetch ScreenCapture
    // or StatusBar from the system, so that those calls go to the server.
    void connect() {
        auto core = platform::sim::connectToServer(system, env->socketPath(), "capture-test");
        ASSERT_TRUE(core) << core.error().message;
        client = *core;
        platform::sim::installClientServices(system, client);
    }
    // Asks through a separate vistrel-sim run, so the answer is the server's view of the streams
    // and not this client's. Output that can't be parsed, such as no line at all, gives an empty
    // array.
    Json streams() {
        auto run = env->sim({"streams"});
        auto parsed = platform::json::parse(run.lines.empty() ? "" : run.lines[0]);
        return parsed ? (*parsed)["streams"] : Json::array();
    }

    // Declared first so that it is destroyed last: the client connected through it goes before it.
    platform::testing::TestSystem system;
    std::string folder, scenario;
    std::unique_ptr<integration::SimEnvironment> env;
    std::shared_ptr<platform::sim::ClientCore> client;
};

TEST_F(CaptureServer, AScreenshotFromTheCommandLineEqualsTheInProcessComposite) {
    platform::sim::World world(scenario);
    platform::sim::Compositor compositor(1);
    // "a" is compared with click-through windows drawn and "b" without them, so both forms of the
    // command are covered in two rounds. The first entry names the tuple type and the second takes
    // it over.
    for (auto [display, key, withoutClickThrough] : {std::tuple{1u, "a", false}, {2u, "b", true}}) {
        std::string path = folder + "/" + key + ".png";
        std::vector<std::string> args{"screenshot", key, path};
        if (withoutClickThrough) args.push_back("--capture");
        auto run = env->sim(args);
        ASSERT_EQ(run.exitCode, 0) << run.standardError;
        QImage served(QString::fromStdString(path));
        ASSERT_FALSE(served.isNull());
        // Brought to the format that the local picture is wrapped in below, so that pixel()
        // converts both sides the same way and a difference can only come from the drawing.
        served = served.convertToFormat(QImage::Format_ARGB32_Premultiplied);

        platform::sim::SceneSelection selection;
        // Must mirror the command's flag: --capture leaves click-through windows out, a plain
        // screenshot keeps them.
        selection.clickThrough = !withoutClickThrough;
        auto scene = platform::sim::snapshotScene(world, display, selection);
        ASSERT_TRUE(scene);
        auto local = platform::gpu::PixelBuffer::make(scene->displayPixelWidth, scene->displayPixelHeight);
        compositor.compose(*scene, *local);
        // This QImage borrows the buffer's memory and copies nothing, so local has to outlive it.
        // The row stride is passed along because rows may be padded beyond width times four bytes.
        QImage composed(local->baseAddress(), local->width(), local->height(), int(local->bytesPerRow()),
                        QImage::Format_ARGB32_Premultiplied);
        platform::testing::saveArtifact(served, "sim/screenshot", std::string("served-") + key);
        ASSERT_EQ(served.size(), composed.size());
        // Each unequal pixel adds one, and the count must be zero: both sides are held to the same
        // result bit for bit, with no tolerance. The size check above keeps the loop inside both
        // pictures.
        int differing = 0;
        for (int y = 0; y < served.height(); ++y)
            for (int x = 0; x < served.width(); ++x) differing += served.pixel(x, y) != composed.pixel(x, y);
        EXPECT_EQ(differing, 0) << key;
    }
}

TEST_F(CaptureServer, AClientStreamsThroughSharedMemoryAndWaitsWhileItHoldsEveryBuffer) {
    connect();
    auto& sc = system.get<capture::ScreenCapture>();
    std::optional<capture::ShareableContent> content;
    // A failed request becomes empty content, so the wait below still ends and the failure shows
    // in the display count.
    sc.getShareableContent({}, [&](auto r) { content = r.valueOr({}); });
    ASSERT_TRUE(system.loop().waitFor([&] { return content.has_value(); }, 10s));
    ASSERT_EQ(content->displays.size(), 2u);

    // Keeps each sample it gets, and with it the sample's buffer, which the stream then can't fill
    // again. That is how the test uses up the queue. Samples without an image are ignored, so
    // count() is the number of buffers held.
    struct Holder : capture::StreamOutput {
        std::mutex mutex;
        std::vector<capture::SampleBuffer> pictures;
        void didOutputSampleBuffer(capture::Stream&, const capture::SampleBuffer& s, capture::OutputType) override {
            std::lock_guard lock(mutex);
            if (s.imageBuffer) pictures.push_back(s);
        }
        std::size_t count() {
            std::lock_guard lock(mutex);
            return pictures.size();
        }
    };
    auto holder = std::make_shared<Holder>();
    capture::StreamConfiguration two;
    // Two buffers are enough to show both sides: one more picture after the first fits, the one
    // after that has to wait.
    two.queueDepth = 2;
    auto stream = sc.makeStream(capture::ContentFilter::display(content->displays[1]), two, {});
    ASSERT_TRUE(stream->addStreamOutput(holder, capture::OutputType::screen, system.makeQueue("test.samples")).ok());
    std::optional<platform::Status> started;
    stream->startCapture([&](platform::Status s) { started = s; });
    // The start result and the first picture may come in either order, so both are awaited. The
    // picture comes without any change on the display.
    ASSERT_TRUE(system.loop().waitFor([&] { return started.has_value() && holder->count() == 1; }, 10s));
    ASSERT_TRUE(started->ok());
    // A second reference to the first buffer, beside the one in pictures. Both must go before the
    // stream can use that buffer again.
    auto first = holder->pictures[0].imageBuffer;
    EXPECT_EQ(first->width(), 200);
    // Row 60, column 100, at four bytes a pixel: the middle of the 200 x 120 picture. Red is the
    // third byte.
    const std::uint8_t* p = first->baseAddress() + 60 * first->bytesPerRow() + 4 * 100;
    EXPECT_EQ(int(p[2]), 204);  // the plain colour's red, 0.8
    EXPECT_EQ(holder->pictures[0].screenRect, platform::Rect(160, 0, 200, 120));

    // The pointer comes onto "b" and moves on it: a new picture each time,
    // until both buffers are held.
    ASSERT_EQ(env->sim({"input", "move", "200", "60"}).exitCode, 0);
    // Global x 200 is 40 points into "b". This picture takes the second and last buffer; the next
    // move, to 240, finds none free.
    ASSERT_TRUE(system.loop().waitFor([&] { return holder->count() == 2; }, 10s));
    ASSERT_EQ(env->sim({"input", "move", "240", "60"}).exitCode, 0);
    // The server's own count of waits shows that it had a picture to send and no buffer for it.
    // Without this the unchanged count below could just mean that the move had not arrived yet.
    ASSERT_TRUE(integration::waitUntil(
        [&] {
            Json list = streams();
            return !list.empty() && list[0].value("waitedForBuffers", 0) > 0;
        },
        10));
    // Lets samples already on their way be delivered, so that a third picture would be counted
    // before the check.
    system.runUntilIdle();
    EXPECT_EQ(holder->count(), 2u);
    {
        std::lock_guard lock(holder->mutex);
        // Drops the count from 2 to 1. Once first is reset as well, the oldest buffer is free, and
        // the count returns to 2 without another pointer move: the picture that waited is sent
        // then.
        holder->pictures.erase(holder->pictures.begin());
    }
    first.reset();
    ASSERT_TRUE(system.loop().waitFor([&] { return holder->count() == 2; }, 10s)) << "a released buffer brings the next picture";
    std::optional<platform::Status> stopped;
    stream->stopCapture([&](platform::Status s) { stopped = s; });
    ASSERT_TRUE(system.loop().waitFor([&] { return stopped.has_value(); }, 10s));
    EXPECT_TRUE(stopped->ok());
    // The server must have dropped its side of the stream too, not just reported the stop.
    EXPECT_TRUE(streams().empty());
}

// Pictures leave from the compositors' threads as they are drawn, while the
// server's loop answers requests on the same connection: every answer and
// every picture arrives whole, and the connection stays open.
TEST(CaptureServerThreads, PicturesOfTwoDisplaysAndAnswersShareOneConnectionWhole) {
    const std::string folder = platform::files::makeTemporaryFolder("capture-threads").value();
    const std::string scenario = R"({
  "displays": [
    {"key": "a", "id": 1, "main": true, "origin": [0, 0],
     "modes": [{"id": 1, "width": 160, "height": 100, "pixelsWide": 320, "pixelsHigh": 200, "refreshRate": 60, "default": true}]},
    {"key": "b", "id": 2, "origin": [160, 0],
     "modes": [{"id": 1, "width": 200, "height": 120, "pixelsWide": 200, "pixelsHigh": 120, "refreshRate": 60, "default": true}]}
  ],
  "desktop": {"displays": {"a": {"colour": [0.2, 0.3, 0.5]}, "b": {"colour": [0.8, 0.4, 0.1]}}},
  "apps": [{"pid": 701, "bundleIdentifier": "com.example.player", "name": "Player",
            "windows": [{"title": "Left", "frame": [10, 10, 100, 60], "animated": true},
                        {"title": "Right", "frame": [200, 20, 120, 80], "animated": true}]}]
})";
    ASSERT_TRUE(platform::files::atomicWrite(folder + "/scenario.json", scenario));
    auto started = integration::SimEnvironment::start(folder + "/scenario.json");
    ASSERT_TRUE(started) << started.error().message;
    platform::testing::TestSystem system;
    auto core = platform::sim::connectToServer(system, (*started)->socketPath(), "capture-test");
    ASSERT_TRUE(core) << core.error().message;
    platform::sim::installClientServices(system, *core);
    auto& sc = system.get<capture::ScreenCapture>();
    std::optional<capture::ShareableContent> content;
    sc.getShareableContent({}, [&](auto r) { content = r.valueOr({}); });
    ASSERT_TRUE(system.loop().waitFor([&] { return content.has_value(); }, 10s));
    ASSERT_EQ(content->displays.size(), 2u);

    // Counts pictures and checks a pixel of the desktop beside the window; keeps none.
    struct Counter : capture::StreamOutput {
        // Set before the stream starts and just read afterwards, so it needs no lock. The two
        // counts are atomic because the sample callback raises them while the test's loop reads
        // them.
        std::uint8_t red = 0;
        std::atomic<int> pictures{0}, wrong{0};
        void didOutputSampleBuffer(capture::Stream&, const capture::SampleBuffer& s, capture::OutputType) override {
            if (!s.imageBuffer) return;
            const auto& b = *s.imageBuffer;
            // Middle row, second pixel from the right edge. The window on "a" ends at x 110 of 160
            // and the one on "b" at 160 of 200, so this spot shows bare desktop on both however
            // the windows animate.
            const std::uint8_t* desktop = b.baseAddress() + (b.height() / 2) * b.bytesPerRow() + 4 * (b.width() - 2);
            if (desktop[2] != red) ++wrong;
            ++pictures;
        }
    };
    std::vector<std::shared_ptr<Counter>> counters;
    std::vector<std::shared_ptr<capture::Stream>> streams;
    for (std::size_t i = 0; i < 2; ++i) {
        auto counter = std::make_shared<Counter>();
        counter->red = i == 0 ? 51 : 204;  // 0.2 and 0.8 of 255
        auto stream = sc.makeStream(capture::ContentFilter::display(content->displays[i]), {}, {});
        ASSERT_TRUE(stream->addStreamOutput(counter, capture::OutputType::screen, system.makeQueue("test.samples")).ok());
        // The start result is ignored here; a stream that doesn't start shows up as a picture
        // count that never reaches 40.
        stream->startCapture([](platform::Status) {});
        counters.push_back(counter);
        streams.push_back(stream);
    }
    int asked = 0, answered = 0;
    // Each look at the condition makes 20 calls that wait for their answers, so requests keep
    // crossing the pictures until both displays have sent 40. Each good answer adds one, which
    // makes answered equal asked when none was lost or damaged.
    const bool streamed = system.loop().waitFor([&] {
        for (int i = 0; i < 20; ++i, ++asked) answered += (*core)->call("windows.list", Json{{"options", 0}}).ok();
        return counters[0]->pictures >= 40 && counters[1]->pictures >= 40;
    }, 60s);
    EXPECT_TRUE(streamed) << counters[0]->pictures << " and " << counters[1]->pictures << " pictures";
    EXPECT_EQ(answered, asked);
    EXPECT_EQ(counters[0]->wrong + counters[1]->wrong, 0);
    EXPECT_TRUE((*core)->call("windows.list", Json{{"options", 0}}).ok()) << "the connection is still open";
    for (auto& stream : streams) stream->stopCapture([](platform::Status) {});
    system.runUntilIdle();
    (*core)->close();
    // The server ends after its client has closed and before its folder is removed, the same order
    // as the fixture's TearDown.
    started->reset();
    (void)platform::files::removeAll(folder);
}

TEST_F(CaptureServer, TheViewerShowsEveryDisplayInAWindow) {
    // A one-pixel picture is saved just to learn where artifacts go: the viewer then writes beside
    // it and the placeholder is removed. An empty path back means the test's own folder is used.
    std::string out = platform::testing::saveArtifact(QImage(1, 1, QImage::Format_ARGB32), "sim/view", "placeholder");
    std::string target = out.empty() ? folder + "/view" : platform::files::parent(out);
    if (!out.empty()) (void)platform::files::removeAll(out);
    ASSERT_TRUE(platform::files::createFolders(target));
    // A program's status item: the main display's view draws it in its menu bar.
    connect();
    const platform::json::Json menu{{"title", ""}, {"items", platform::json::Json::array({{{"title", "Quit"}}})}};
    auto& bar = system.get<platform::StatusBar>();
    auto item = bar.addItem(0, [](const std::vector<std::size_t>&) {});
    platform::StatusItemContent content;
    content.title = "VST";
    // The content holds a pointer to the menu, which is why menu is a local that lives to the end
    // of the test.
    content.menu = &menu;
    bar.update(item, content);
    auto run = env->run(integration::toolPath("vistrel-sim"), {"view", "--png", target, "--once"}, 60);
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    ASSERT_EQ(run.lines.size(), 2u) << "one picture a display";
    QImage a(QString::fromStdString(target + "/display-1.png")), b(QString::fromStdString(target + "/display-2.png"));
    ASSERT_FALSE(a.isNull());
    ASSERT_FALSE(b.isNull());
    EXPECT_EQ(a.size(), QSize(160, 100)) << "a picture of the display's size in points";
    EXPECT_EQ(b.size(), QSize(200, 120));
    // The bar is 24 points high, so y 5 lies in it and y 30 below it. "b" has its plain colour
    // even at y 5, with a lightness of (204 + 26) / 2 = 115, well under the bar's 220.
    EXPECT_GT(QColor(a.pixel(5, 5)).lightness(), 220) << "the menu bar across the main display's top";
    EXPECT_LT(QColor(a.pixel(5, 30)).lightness(), 150) << "below it, the desktop";
    EXPECT_NE(QColor(b.pixel(5, 5)).lightness(), QColor(a.pixel(5, 5)).lightness()) << "only the main display has one";
    EXPECT_EQ(QColor(b.pixel(100, 60)).red(), 204);
    // The status item's title is drawn near the bar's right end, dark on the light bar.
    int ink = 0;
    // Counts dark pixels in the last 50 points of the bar instead of comparing letter shapes, so
    // the check doesn't depend on the font.
    for (int y = 0; y < 12; ++y)
        for (int x = 110; x < 160; ++x) ink += QColor(a.pixel(x, y)).lightness() < 120;
    EXPECT_GT(ink, 5) << "\"VST\" in the menu bar";

    // The same picture comes in a screenshot, at the display's pixels; the
    // world tells where the item lies.
    const std::string shot = folder + "/a-with-bar.png";
    ASSERT_EQ(env->sim({"screenshot", "a", shot}).exitCode, 0);
    QImage full(QString::fromStdString(shot));
    platform::testing::saveArtifact(full, "sim/view", "screenshot-a-with-menu-bar");
    // The screenshot is 320 x 200 pixels, so pixel (10, 10) is the point (5, 5) checked in the
    // viewer's picture.
    EXPECT_GT(QColor(full.pixel(10, 10)).lightness(), 220);
    auto items = env->sim({"--json", "menu"});
    auto listed = platform::json::parse(items.lines.empty() ? "" : items.lines[0]);
    ASSERT_TRUE(listed) << items.standardError;
    // The frame is x, y, width, height in points. An item without one gives null, which the next
    // check reports along with the whole answer.
    const Json frame = (*listed)["items"][0].value("frame", Json());
    ASSERT_TRUE(frame.is_array()) << listed->dump();
    EXPECT_GT(frame[0].get<double>(), 100);
    EXPECT_LE(frame[0].get<double>() + frame[2].get<double>(), 160);
    EXPECT_EQ(frame[1].get<double>(), 0);
    EXPECT_EQ(frame[3].get<double>(), 24);
}

// Display "b" is a plain (204, 102, 26); a gamma table halves its red and
// squares every channel. A person sees it in screenshots and the viewer;
// --no-gamma and --capture (a capture stream's picture) do not.
TEST_F(CaptureServer, AGammaTableShowsInWhatAPersonSeesAndNotBeforeIt) {
    auto set = env->sim({"set-gamma", "b", "--gain", "0.5,1,1", "--exponent", "2"});
    ASSERT_EQ(set.exitCode, 0) << set.standardError;
    // Puts the display and the file right after the command, so {"screenshot", "--capture"}
    // becomes screenshot b <path> --capture. It uses EXPECT because ASSERT can't return from a
    // lambda that yields a value; a failed read gives an invalid colour.
    auto pixelOf = [&](std::vector<std::string> args, const std::string& name) {
        const std::string path = folder + "/" + name + ".png";
        args.insert(args.begin() + 1, {"b", path});
        auto run = env->sim(args);
        EXPECT_EQ(run.exitCode, 0) << run.standardError;
        QImage image(QString::fromStdString(path));
        EXPECT_FALSE(image.isNull()) << name;
        platform::testing::saveArtifact(image, "sim/gamma", name);
        return image.isNull() ? QColor() : image.pixelColor(100, 60);
    };
    const QColor before = pixelOf({"screenshot", "--no-gamma"}, "b-no-gamma");
    const QColor captured = pixelOf({"screenshot", "--capture"}, "b-capture");
    const QColor seen = pixelOf({"screenshot"}, "b-through-gamma");
    EXPECT_EQ(before.red(), 204);
    EXPECT_EQ(before.green(), 102);
    EXPECT_EQ(captured, before) << "a capture stream's picture comes before the table";
    // The exponent comes before the gain: red 204 is 0.8, squared 0.64, halved 0.32, so about
    // 81.6. Halving first would give 0.16, or 40.8. Green 102 ends at 40.8 as well, and the
    // tolerance of 1 covers rounding to whole levels.
    auto squared = [](int level, double gain) { return gain * std::pow(level / 255.0, 2) * 255; };
    EXPECT_NEAR(seen.red(), squared(before.red(), 0.5), 1.0);
    EXPECT_NEAR(seen.green(), squared(before.green(), 1), 1.0);
    EXPECT_NEAR(seen.blue(), squared(before.blue(), 1), 1.0);

    // The viewer shows it too, and without it when asked.
    const std::string shown = folder + "/shown", plain = folder + "/plain";
    // The two runs write to separate folders so neither overwrites the other. The file is still
    // called display-2.png although "b" is the one display shown.
    auto view = env->run(integration::toolPath("vistrel-sim"), {"view", "b", "--png", shown, "--once"}, 60);
    ASSERT_EQ(view.exitCode, 0) << view.standardError;
    auto viewPlain = env->run(integration::toolPath("vistrel-sim"), {"view", "b", "--no-gamma", "--png", plain, "--once"}, 60);
    ASSERT_EQ(viewPlain.exitCode, 0) << viewPlain.standardError;
    QImage viewed(QString::fromStdString(shown + "/display-2.png")), unviewed(QString::fromStdString(plain + "/display-2.png"));
    ASSERT_FALSE(viewed.isNull());
    ASSERT_FALSE(unviewed.isNull());
    EXPECT_EQ(viewed.pixelColor(100, 60).rgb(), seen.rgb());
    EXPECT_EQ(unviewed.pixelColor(100, 60).rgb(), before.rgb());
    EXPECT_FALSE(platform::files::exists(shown + "/display-1.png")) << "only the display asked for";

    // Reset, the person sees the picture as it is.
    ASSERT_EQ(env->sim({"reset-gamma", "b"}).exitCode, 0);
    EXPECT_EQ(pixelOf({"screenshot"}, "b-reset").rgb(), before.rgb());
}

// Without --once the files follow the displays: a changed picture is written
// again, an unplugged display's file goes.
TEST_F(CaptureServer, ViewPngKeepsEachDisplaysPictureCurrent) {
    const std::string target = folder + "/live";
    auto viewer = env->spawn(integration::toolPath("vistrel-sim"), {"view", "--png", target});
    const std::string a = target + "/display-1.png", b = target + "/display-2.png";
    ASSERT_TRUE(integration::waitUntil([&] { return platform::files::exists(a) && platform::files::exists(b); }, 30));
    // Gives -1 while the file can't be read, for instance if it is caught during a rewrite. No
    // real level equals -1, so the waiting loop simply tries again.
    auto red = [&] {
        QImage image(QString::fromStdString(b));
        return image.isNull() ? -1 : image.pixelColor(100, 60).red();
    };
    EXPECT_EQ(red(), 204);
    ASSERT_EQ(env->sim({"set-gamma", "b", "--gain", "0.5,1,1"}).exitCode, 0);
    // No exponent is given this time, so the gain alone acts: 204 x 0.5 = 102.
    EXPECT_TRUE(integration::waitUntil([&] { return red() == 102; }, 30)) << red();
    ASSERT_EQ(env->sim({"unplug", "b"}).exitCode, 0);
    EXPECT_TRUE(integration::waitUntil([&] { return !platform::files::exists(b); }, 30));
    EXPECT_TRUE(platform::files::exists(a));
    // The viewer runs on until told to stop. It is ended here, before TearDown removes the folder
    // it writes to.
    viewer->signal(SIGTERM);
    viewer->wait(10);
}

}  // namespace
