/*
 * Stands in for the platform's screen capture and permissions so that a test decides when and how
 * each request ends. Content and screenshot requests only park their completion in a first-in,
 * first-out queue. The deliver and fail methods take the oldest completion and run it on the
 * caller's stack, or return false when the queue is empty. Streams and plain images are not
 * supported: the first gives null and the second fails at once. The permissions answer yes except
 * for screen capture, which follows a flag.
 */
#pragma once
// Screen capture whose answers the test delivers, one request at a time, and
// permissions the test sets.
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "platform/capture/ScreenCapture.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/permissions/Permissions.h"

namespace vistrel {

class FakeScreenCapture final : public platform::capture::ScreenCapture {
public:
    using Content = std::function<void(platform::Result<platform::capture::ShareableContent>)>;
    using Shot = std::function<void(platform::Result<platform::capture::SampleBuffer>)>;

    // Returns before the completion has run, so the caller stays in its waiting state until the
    // test calls deliverContent or failContent. The options are ignored.
    void getShareableContent(const platform::capture::ShareableContentOptions&, Content completion) override {
        ++contentRequests;
        contents.push_back(std::move(completion));
    }
    std::shared_ptr<platform::capture::Stream> makeStream(const platform::capture::ContentFilter&,
                                                          const platform::capture::StreamConfiguration&,
                                                          std::weak_ptr<platform::capture::StreamDelegate>) override {
        return nullptr;
    }
    // The filter and configuration are overwritten by each request, so with two shots pending they
    // describe the newer one, while deliverShot answers the older.
    void captureSampleBuffer(const platform::capture::ContentFilter& filter,
                             const platform::capture::StreamConfiguration& configuration, Shot completion) override {
        lastFilter = filter;
        lastConfiguration = configuration;
        shots.push_back(std::move(completion));
    }
    // Unlike the queued requests, this one runs its completion before it returns.
    void captureImage(const platform::Rect&, std::function<void(platform::Result<std::shared_ptr<platform::gpu::PixelBuffer>>)> completion) override {
        completion(platform::Error("not captured here"));
    }

    // Answers the oldest content request with these displays (id, frame) and
    // on-screen windows; false when none waits.
    bool deliverContent(const std::vector<std::pair<platform::DisplayID, platform::Rect>>& displays,
                        const std::vector<std::uint32_t>& windows) {
        if (contents.empty()) return false;
        platform::capture::ShareableContent content;
        for (const auto& [id, frame] : displays) {
            platform::capture::ShareableDisplay d;
            d.displayID = id;
            d.frame = frame;
            // The size is the frame's own, cut to whole numbers: a width of 1440.5 becomes 1440.
            // It is not scaled to pixels.
            d.width = static_cast<int>(frame.width());
            d.height = static_cast<int>(frame.height());
            content.displays.push_back(d);
        }
        for (std::uint32_t number : windows) {
            platform::capture::ShareableWindow w;
            w.windowID = number;
            content.windows.push_back(w);
        }
        // The request leaves the queue before its completion runs, so a completion that asks again
        // or triggers another delivery finds the next request in front, not the one being
        // answered.
        auto completion = std::move(contents.front());
        contents.pop_front();
        completion(std::move(content));
        return true;
    }
    bool failContent(const std::string& message) {
        if (contents.empty()) return false;
        auto completion = std::move(contents.front());
        contents.pop_front();
        completion(platform::Error(message));
        return true;
    }
    bool pendingShot() const { return !shots.empty(); }
    // Answers the oldest screenshot with a picture of that size: a diagonal
    // gradient with a grid, so distortion shows.
    bool deliverShot(int width, int height) {
        if (shots.empty()) return false;
        platform::capture::SampleBuffer sample;
        sample.imageBuffer = fixturePicture(width, height);
        auto completion = std::move(shots.front());
        shots.pop_front();
        completion(std::move(sample));
        return true;
    }
    bool failShot(const std::string& message) {
        if (shots.empty()) return false;
        auto completion = std::move(shots.front());
        shots.pop_front();
        completion(platform::Error(message));
        return true;
    }

    static std::shared_ptr<platform::gpu::PixelBuffer> fixturePicture(int width, int height) {
        auto buffer = platform::gpu::PixelBuffer::make(width, height);
        for (int y = 0; y < height; ++y) {
            // Rows are addressed through bytesPerRow because a row may be longer than 4 x width
            // bytes.
            std::uint8_t* row = buffer->baseAddress() + y * buffer->bytesPerRow();
            for (int x = 0; x < width; ++x) {
                // Squares of 48 pixels alternate: at y = 0, x = 0 gives 0 and the bright green
                // 200, x = 48 gives 1 and the dark 90.
                const bool grid = (x / 48 + y / 48) % 2 == 0;
                // Blue rises from 80 in the top row to 230 in the bottom one, and red from 60 at
                // the left to 240 at the right, so both fit a byte. Multiplying before dividing
                // keeps the steps in integer arithmetic, and the lower bound of 1 avoids dividing
                // by zero for a picture one pixel high or wide.
                row[4 * x + 0] = static_cast<std::uint8_t>(80 + 150 * y / std::max(height - 1, 1));  // B
                row[4 * x + 1] = static_cast<std::uint8_t>(grid ? 200 : 90);                          // G
                row[4 * x + 2] = static_cast<std::uint8_t>(60 + 180 * x / std::max(width - 1, 1));   // R
                row[4 * x + 3] = 255;
            }
        }
        return buffer;
    }

    int contentRequests = 0;
    std::deque<Content> contents;
    std::deque<Shot> shots;
    platform::capture::ContentFilter lastFilter;
    platform::capture::StreamConfiguration lastConfiguration;
};

class FakePermissions final : public platform::Permissions {
public:
    bool preflightScreenCaptureAccess() override { return screenCapture; }
    bool requestScreenCaptureAccess() override { return screenCapture; }
    bool isProcessTrusted() override { return true; }
    bool isProcessTrustedWithOptions(bool) override { return true; }
    bool preflightListenEventAccess() override { return true; }
    bool requestListenEventAccess() override { return true; }
    // Both the preflight and the request read this flag, so a request never grants access by
    // itself; the test has to set it.
    bool screenCapture = true;
};

}  // namespace vistrel
