// The ripple sequences on the virtual clock with screenshots the test
// answers and the CPU stand-in of the GPU.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "Vistrel/restoration/RestorationRipple.h"
#include "Vistrel/restoration/RestorationRippleGPU.h"
#include "Vistrel/restoration/RestorationRippleView.h"
#include "Vistrel/restoration/tests/FakeScreenCapture.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "Vistrel/ui/tests/KitFixture.h"
#include "platform/gpu/Device.h"
#include "platform/core/SharedMemory.h"
#include "platform/gpu/MetalLayer.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/World.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

DisplayInfo rippleDisplay(const std::string& key, std::uint32_t id, double x) {
    DisplayInfo d;
    d.id = id;
    d.key = key;
    // One pixel to a point, so a 320 by 200 screenshot fits the display exactly.
    d.frame = platform::Rect(x, 0, 320, 200);
    d.pixelSize = platform::Size{320, 200};
    return d;
}

class Ripple : public testing::KitTest {
protected:
    Ripple() {
        system.provide<platform::capture::ScreenCapture>(capture);
        system.provide<platform::Permissions>(permissions);
        auto made = RestorationRippleGPU::create(platform::gpu::Device::create({"ripple-test", 2}));
        // A failed creation leaves null here and does not stop the test; those that draw check gpu
        // first.
        gpu = made ? *made : nullptr;
        // Asked for when the ripple needs it. The closure reads a member of this fixture, and
        // since ripple is declared after gpu it is destroyed before it.
        ripple.gpu = [this] { return gpu; };
    }
    // Answers the content request and every screenshot of the sequence.
    void answer(const std::vector<DisplayInfo>& displays) {
        std::vector<std::pair<platform::DisplayID, platform::Rect>> shareable;
        for (const auto& d : displays) shareable.emplace_back(d.id, d.frame);
        ASSERT_TRUE(capture->deliverContent(shareable, {}));
        system.runUntilIdle();
        // The request for the next display is made only after the loop has run, so the number of
        // screenshots is not known here. A sequence that has ended asks for none and the loop is
        // skipped.
        while (capture->pendingShot()) {
            ASSERT_TRUE(capture->deliverShot(320, 200));
            system.runUntilIdle();
        }
    }
    // Draws frames until every window has one (the GPU runs on its own thread).
    bool firstFrames() {
        // An empty onFirstFrame means that the frame has been drawn and handed over. The virtual
        // clock moves by 1/24 s per try, so how much time passes depends on the GPU thread.
        // Without windows the answer is true at once, so callers should check that there are some.
        return system.loop().waitFor([this] {
            system.advance(platform::Seconds(1.0 / 24));
            return std::all_of(ripple.windows.begin(), ripple.windows.end(), [](const auto& e) {
                return !e.second.view->onFirstFrame;
            });
        });
    }

    std::shared_ptr<FakeScreenCapture> capture = std::make_shared<FakeScreenCapture>();
    std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
    std::shared_ptr<RestorationRippleGPU> gpu;
    RestorationRipple ripple{system};
    // Side by side, the two make a world 640 points wide and 200 high.
    std::vector<DisplayInfo> two = {rippleDisplay("A", 1, 0), rippleDisplay("B", 2, 320)};
    int done = 0;
};

TEST_F(Ripple, WithoutPermissionTheResizeContinuesAndARestorationSaysReady) {
    permissions->screenCapture = false;
    ripple.revealAfterResize(two, [&] { ++done; });
    // Nothing was run or advanced, so the completion came from inside the call. The same holds for
    // the restoration, which also puts up one notice per display.
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(ripple.readyNotices.panels.empty());
    ripple.revealAfterRestore(two, [&] { ++done; });
    EXPECT_EQ(done, 2);
    EXPECT_EQ(ripple.readyNotices.panels.size(), 2u);
    EXPECT_EQ(ripple.readyNotices.panels[0]->title(), "Ready.");
    // Set while two notices are still up, so the next call has to remove those as well as show
    // none.
    ripple.closing = [] { return true; };
    ripple.revealAfterRestore(two, [&] { ++done; });
    EXPECT_TRUE(ripple.readyNotices.panels.empty()) << "no notice while quitting";
    EXPECT_EQ(capture->contentRequests, 0);
}

TEST_F(Ripple, AWaitingRippleGoesUpThenTheChangeContinues) {
    ASSERT_TRUE(gpu);
    ripple.prepareResize(true, {two[0]});
    ripple.revealAfterResize({two[0]}, [&] { ++done; });
    EXPECT_EQ(done, 0);
    answer({two[0]});
    EXPECT_EQ(done, 1) << "the change proceeds once the windows are up";
    ASSERT_EQ(ripple.windows.size(), 1u);
    // The GPU's thread may already have handed over the first frame; until
    // it has, the window is up but not yet seen.
    if (ripple.windows["A"].view->onFirstFrame) {
        EXPECT_NEAR(ripple.windows["A"].window->alphaValue(), 0.001, 1e-9);
    }
    EXPECT_EQ(capture->lastConfiguration.width, 320);
    ASSERT_TRUE(firstFrames());
    EXPECT_EQ(ripple.windows["A"].window->alphaValue(), 1);
    // Past the 2.5 s after which a stuck sequence would be continued; this one has continued
    // already.
    system.advance(2600ms);
    EXPECT_EQ(done, 1) << "the deadline does not continue it again";
    system.advance(25s);
    EXPECT_TRUE(ripple.windows.empty()) << "a waiting ripple ends after 25 s";
}

// The ripple's windows on a window server, whose windows end a running fade
// when they close and call its completion then.
class RippleOnAWindowServer : public Ripple {
protected:
    RippleOnAWindowServer() {
        me = world.connect(system, "Vistrel");
        me->install(system);
        // The base constructor provided both already. They are provided again because install()
        // has run since, and the test's fakes must be the ones in effect.
        system.provide<platform::capture::ScreenCapture>(capture);  // the case answers the screenshots
        system.provide<platform::Permissions>(permissions);
    }
    // One display of 640 by 200, wide enough for both ripple windows side by side.
    platform::sim::World world{R"({"dock": false, "displays": [{"id": 1, "main": true, "origin": [0, 0],
        "modes": [{"id": 1, "width": 640, "height": 200, "pixelsWide": 640, "pixelsHigh": 200, "default": true}]}]})"};
    std::shared_ptr<platform::sim::InProcessClient> me;
};

// A waiting ripple fading out when its 25 s are up: its windows go, and the
// fade's completion, run as they close, stops the ripple without reaching
// the windows going with it (AddressSanitizer reported that use after free).
TEST_F(RippleOnAWindowServer, WindowsThatGoWhileTheyFadeOutEndTheFadeWithoutReachingEachOther) {
    ASSERT_TRUE(gpu);
    ripple.prepareResize(true, two);
    ripple.revealAfterResize(two, [&] { ++done; });
    answer(two);
    ASSERT_EQ(done, 1);
    ASSERT_EQ(ripple.windows.size(), 2u);
    // Stops one second short of the expiry, so that the 2.5 s fade started next is still running
    // when the expiry comes.
    system.advance(RestorationRipple::kWaitingExpiry - 1s);
    ASSERT_EQ(ripple.windows.size(), 2u);
    const int generation = ripple.generation;
    ripple.fadeOut(generation, platform::Seconds{2.5}, nullptr);
    // The expiry falls 1 s into the fade and the check 0.5 s after it. On its own the fade would
    // have needed another second, so the empty map comes from the expiry.
    system.advance(1500ms);  // the expiry comes in the middle of the fade
    EXPECT_TRUE(ripple.windows.empty());
    EXPECT_TRUE(ripple.retiring.empty());
    EXPECT_NE(ripple.generation, generation) << "the fade's completion stopped the ripple";
    // Goes past the planned end of the fade, to show that nothing of it is left to run.
    system.advance(2s);
    EXPECT_TRUE(ripple.windows.empty());
}

TEST_F(Ripple, TheDeadlineContinuesAStuckSequenceAndTheLateTaskBuildsNothing) {
    ripple.revealAfterResize(two, [&] { ++done; });
    // No capture request is answered up to here, so only the deadline can have continued the
    // change.
    system.advance(2500ms);
    EXPECT_EQ(done, 1);
    // The content request is still open after the deadline and takes its answer, but the task
    // behind it must neither build windows nor complete a second time.
    answer(two);
    EXPECT_TRUE(ripple.windows.empty());
    EXPECT_EQ(done, 1);

    // The same deadline for a restoration: the user gets the notices even though no wave could be
    // shown.
    ripple.revealAfterRestore(two, [&] { ++done; });
    system.advance(2500ms);
    EXPECT_EQ(done, 2);
    EXPECT_EQ(ripple.readyNotices.panels.size(), 2u) << "a final reveal still says Ready.";
}

TEST_F(Ripple, ANewSequenceEndsTheOldTaskBeforeItsNextScreenshot) {
    ripple.revealAfterResize(two, [&] { ++done; });
    std::vector<std::pair<platform::DisplayID, platform::Rect>> shareable{{1, two[0].frame}, {2, two[1].frame}};
    ASSERT_TRUE(capture->deliverContent(shareable, {}));
    system.runUntilIdle();
    int second = 0;
    // Comes while the first task waits for the screenshot of its first display, so two tasks are
    // under way, each with its own completion.
    ripple.revealAfterResize(two, [&] { ++second; });
    // Requests are answered in order, so this goes to the old task. It must stop here instead of
    // asking for its second display, or answer() would feed the wrong sequence.
    ASSERT_TRUE(capture->deliverShot(320, 200));  // the first task's first display
    system.runUntilIdle();
    EXPECT_EQ(done, 1) << "the old task fires its own completion";
    EXPECT_TRUE(ripple.windows.empty());
    answer(two);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(ripple.windows.size(), 2u);
}

TEST_F(Ripple, ASecondResizeRetiresTheOldWindowsOnceTheNewOnesHaveDrawn) {
    ASSERT_TRUE(gpu);
    ripple.revealAfterResize(two, [&] { ++done; });
    answer(two);
    ASSERT_TRUE(firstFrames());
    std::vector<std::uint32_t> old;
    // Collected now, because the next reveal moves these windows to retiring and fills the map
    // with new ones.
    for (const auto& [key, entry] : ripple.windows) old.push_back(std::uint32_t(entry.window->windowNumber()));
    ripple.revealAfterResize(two, [&] { ++done; });
    std::vector<std::pair<platform::DisplayID, platform::Rect>> shareable{{1, two[0].frame}, {2, two[1].frame}};
    std::vector<std::uint32_t> windows = old;
    // A foreign window. The filter must hold just the two old ripple windows, so that this one
    // stays in the picture.
    windows.push_back(999);
    ASSERT_TRUE(capture->deliverContent(shareable, windows));
    system.runUntilIdle();
    EXPECT_EQ(capture->lastFilter.excludedWindows.size(), old.size()) << "the old ripple is left out of the screenshots";
    while (capture->pendingShot()) {
        ASSERT_TRUE(capture->deliverShot(320, 200));
        system.runUntilIdle();
    }
    // Old and new windows exist together at this point; taking the old ones down now would let the
    // bare screen show before the new ones have a frame.
    EXPECT_EQ(ripple.retiring.size(), 2u) << "visible until the new windows draw";
    ASSERT_TRUE(firstFrames());
    EXPECT_TRUE(ripple.retiring.empty());
}

TEST_F(Ripple, AFinalRevealCrossFadesStartsTheWaveAndSaysReadyThenEnds) {
    ASSERT_TRUE(gpu);
    ripple.revealAfterRestore(two, [&] { ++done; });
    answer(two);
    // Unlike a resize, a restoration does not complete when its windows go up, but once the reveal
    // has run.
    EXPECT_EQ(done, 0);
    ASSERT_EQ(ripple.windows.size(), 2u);
    // The GPU thread can finish the first frames while answer() runs the
    // loop, and then the reveal has come already; until then the wave holds.
    if (ripple.windows["A"].view->onFirstFrame) {
        const auto before = ripple.windows["A"].view->frameUniforms();
        EXPECT_EQ(before.first.y, 4) << "held at four seconds until the reveal";
    }
    ASSERT_TRUE(firstFrames());
    system.advance(250ms);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(ripple.readyNotices.panels.size(), 2u);
    // The wave's time was held at 4 and starts again from the beginning at the reveal, so shortly
    // afterwards it is below 1.
    EXPECT_LT(ripple.windows["A"].view->frameUniforms().first.y, 1) << "the wave runs";
    const auto vp = ripple.windows["B"].view->frameUniforms().second;
    // B lies in the right half of the world, where a waiting ripple would give it an offset of
    // 0.5.
    EXPECT_EQ(vp.x, 0) << "each display's final wave is centred on itself";
    system.advance(4500ms);
    EXPECT_TRUE(ripple.windows.empty()) << "faded out after 4 s";
    EXPECT_EQ(done, 1);
}

TEST_F(Ripple, UnpluggedDisplaysLoseTheirWindowAndTheOthersFollowTheWorld) {
    ASSERT_TRUE(gpu);
    ripple.revealAfterResize(two, [&] { ++done; });
    answer(two);
    const auto before = ripple.windows["B"].view->frameUniforms().second;
    // B starts at 320 in a world 640 wide. After A is gone and B has moved to 0, the world is B
    // alone and the offset becomes 0.
    EXPECT_FLOAT_EQ(before.x, 0.5f);
    DisplayInfo moved = two[1];
    moved.frame = platform::Rect(0, 0, 320, 200);
    ripple.updateDisplays({moved});
    ASSERT_EQ(ripple.windows.size(), 1u);
    // Asked with count(), because indexing the map with a missing key would add an empty entry.
    EXPECT_EQ(ripple.windows.count("A"), 0u);
    EXPECT_EQ(ripple.windows["B"].window->frame(), moved.frame);
    EXPECT_FLOAT_EQ(ripple.windows["B"].view->frameUniforms().second.x, 0) << "alone in its world now";
}

TEST_F(Ripple, AViewWithoutGPUOrPictureIsNotMade) {
    RestorationRippleView::Options options;
    options.frame = two[0].frame;
    // Has a GPU but no picture; the next attempt has the picture but no GPU. Either lack alone is
    // enough to get no view.
    EXPECT_FALSE(RestorationRippleView::make(system, options, gpu));
    options.picture = FakeScreenCapture::fixturePicture(4, 4);
    EXPECT_FALSE(RestorationRippleView::make(system, options, nullptr));
    auto device = platform::gpu::Device::create({"failing", 1});
    // Switched on after the device was made, so it is the ripple's own setup that fails and
    // reports it as an error.
    device->failures().libraryCompileFails = true;
    EXPECT_FALSE(RestorationRippleGPU::create(device));
    EXPECT_FALSE(RestorationRippleGPU::create(nullptr));
    EXPECT_EQ(RestorationRippleGPU::create(nullptr).error().domain, "RippleMetal");
}

// The picture becomes the view's textures on its render queue, not while the
// main thread makes the view: no frame is drawn before that, and the first
// frame, handed to the main thread, shows the picture it was given.
TEST_F(Ripple, ThePictureBecomesTexturesOnTheRenderQueueAndTheFirstFrameShowsIt) {
    ASSERT_TRUE(gpu);
    struct FirstShown final : platform::gpu::MetalLayer::Presenter {
        // Guards the copied frame, since present() may be called on a different thread from the
        // one that compares the bytes.
        std::mutex lock;
        std::vector<std::uint8_t> bytes;
        std::size_t bytesPerRow = 0;
        void present(platform::gpu::MetalLayer&, std::uint64_t, const std::shared_ptr<platform::SharedMemory>& memory, int,
                     int height, std::size_t rowBytes, bool) override {
            std::lock_guard<std::mutex> held(lock);
            if (!bytes.empty()) return;
            // Copied during the call, so that later frames cannot change what is compared; the
            // check above keeps the first frame and ignores the rest.
            bytes.assign(memory->data(), memory->data() + rowBytes * static_cast<std::size_t>(height));
            bytesPerRow = rowBytes;
        }
        void forget(platform::gpu::MetalLayer&, std::uint64_t) override {}
    };
    const int w = 64, h = 36;
    RestorationRippleView::Options options;
    // With the same rectangle for the window, its place and the world, picture and drawable match
    // pixel for pixel.
    options.frame = options.local = options.world = platform::Rect(0, 0, w, h);
    options.picture = FakeScreenCapture::fixturePicture(w, h);
    options.finalWave = options.waitingForReveal = true;  // held at rest: the picture undistorted
    EXPECT_FALSE(RestorationRippleView::make(
        system, [&] { auto o = options; o.picture = platform::gpu::PixelBuffer::make(w, h, platform::gpu::PixelBufferFormat::rgba64Half); return o; }(), gpu))
        << "a picture that cannot become a texture makes no view";
    auto view = RestorationRippleView::make(system, options, gpu);
    ASSERT_TRUE(view);
    auto shown = std::make_shared<FirstShown>();
    // Set before the first drawFrame(), or the first frame could go by unseen.
    view->surface()->setPresenter(shown);
    // A label of its own is needed as the start value, because the main thread's label is the
    // empty string.
    std::string firstFrameRanOn = "not run";
    view->onFirstFrame = [&] { firstFrameRanOn = system.loop().currentLabel(); };

    view->drawFrame(true);  // a tick before the render queue made the textures
    EXPECT_EQ(view->surface()->drawablesInUse(), 0) << "nothing drawn without the picture";
    ASSERT_TRUE(system.loop().waitFor([&] {
        system.advance(platform::Seconds(1.0 / 24));
        return firstFrameRanOn != "not run";
    }));
    EXPECT_EQ(firstFrameRanOn, "") << "on the main thread, not a queue";
    std::lock_guard<std::mutex> held(shown->lock);
    // Checked first, because the loop below indexes the copy by row and column without testing
    // bounds.
    ASSERT_EQ(shown->bytes.size(), shown->bytesPerRow * h);
    // Counts the bytes that differ by more than 1, which leaves room for rounding. Each side uses
    // its own row length, and only the first 4 * w bytes of a row are compared, so padding at the
    // end of rows does not matter.
    int off = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < 4 * w; ++x)
            off += std::abs(int(shown->bytes[shown->bytesPerRow * y + x]) - int(options.picture->baseAddress()[options.picture->bytesPerRow() * y + x])) > 1;
    EXPECT_EQ(off, 0) << "the first frame is the picture";
}

TEST_F(Ripple, WaitingDrawablesAreAtMost2560PixelsAndZeroHeightsDivideByOne) {
    ASSERT_TRUE(gpu);
    RestorationRippleView::Options options;
    options.frame = platform::Rect(0, 0, 1920, 1080);
    options.picture = FakeScreenCapture::fixturePicture(64, 36);
    options.local = options.frame;
    options.world = platform::Rect(0, 0, 1920, 0);
    options.backingScale = 2;
    auto view = RestorationRippleView::make(system, options, gpu);
    ASSERT_TRUE(view);
    // At scale 2 the frame would need 3840 by 2160 pixels. Limiting the width to 2560 scales both
    // sides by 2/3, which keeps the shape and gives a height of 1440.
    EXPECT_EQ(view->surface()->drawableSize().width, 2560);
    EXPECT_EQ(view->surface()->drawableSize().height, 1440);
    const auto [p, vp] = view->frameUniforms();
    // The world's width over its height, 1920 / 1 here; the view's own ratio below still uses its
    // real height of 1080.
    EXPECT_FLOAT_EQ(p.x, 1920.0f) << "a zero-height world divides by 1";
    EXPECT_FLOAT_EQ(p.w, 1920.0f / 1080);
    view->stop();
    EXPECT_FALSE(view->isRunning());
}

}  // namespace
}  // namespace vistrel
