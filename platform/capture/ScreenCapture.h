#pragma once
// Screen capture: what the window server lets a process capture (displays,
// windows, applications), content filters over it, streams of a filter's
// picture and single screenshots.
//
// Threads: completions and the stream delegate run on the main run loop;
// samples run on the sample-handler queue of each output, in frame order, and
// never pass through the main run loop. Every method may be called from any
// thread.
//
// A sample's pixel buffer belongs to the stream's small pool (its queue
// depth): while the receiver keeps every buffer of the pool, no further
// picture arrives. Dropping the sample (every copy of its shared pointer)
// gives the buffer back.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Duration.h"
#include "platform/core/Result.h"
#include "platform/display/DisplayTypes.h"
#include "platform/gpu/PixelBuffer.h"

namespace platform {
class DispatchQueue;
}

namespace platform::capture {

using WindowID = std::uint32_t;

// The domain and codes of capture errors.
inline constexpr const char* kScreenCaptureErrorDomain = "ScreenCaptureErrorDomain";
enum class CaptureErrorCode : std::int64_t {
    userDeclined = -3801,          // screen recording is not permitted
    failedToStart = -3802,
    attemptToStartStreamState = -3807,  // started twice
    attemptToStopStreamState = -3808,   // stopped while not running
    attemptToConfigStreamState = -3810,
    internalError = -3811,
    invalidParameter = -3812,      // a configuration the window server refuses
    noCaptureSource = -3815,       // the display or window is gone
    systemStoppedStream = -3821,   // the window server ended the stream
};
Error captureError(CaptureErrorCode code, std::string message);

struct ShareableApplication {
    std::int64_t processID = 0;
    std::string bundleIdentifier;
    std::string applicationName;
    bool operator==(const ShareableApplication&) const = default;
};

struct ShareableDisplay {
    DisplayID displayID = 0;
    int width = 0;                 // points
    int height = 0;
    Rect frame;                    // global points, top-left origin
    double pointPixelScale = 1;    // pixels per point of its picture
};

struct ShareableWindow {
    WindowID windowID = 0;
    Rect frame;                    // global points, top-left origin
    std::string title;
    int windowLayer = 0;
    bool isOnScreen = true;
    std::optional<ShareableApplication> owningApplication;
    double pointPixelScale = 1;    // of the display it lies on
};

struct ShareableContent {
    std::vector<ShareableDisplay> displays;
    std::vector<ShareableWindow> windows;
    std::vector<ShareableApplication> applications;
};

struct ShareableContentOptions {
    bool excludeDesktopWindows = false;
    bool onScreenWindowsOnly = true;
};

// What a stream or screenshot shows.
struct ContentFilter {
    enum class Kind { displayExcludingWindows, displayExcludingApplications, window };

    // A display without the given windows.
    static ContentFilter display(const ShareableDisplay& display, const std::vector<ShareableWindow>& excludingWindows = {});
    // A display without the windows of the given applications, except the given windows.
    static ContentFilter display(const ShareableDisplay& display, const std::vector<ShareableApplication>& excludingApplications,
                                 const std::vector<ShareableWindow>& exceptingWindows);
    // One window alone, wherever it is (its own picture, not what covers it).
    static ContentFilter desktopIndependentWindow(const ShareableWindow& window);

    Kind kind = Kind::displayExcludingWindows;
    DisplayID displayID = 0;
    WindowID windowID = 0;                       // Kind::window
    std::vector<WindowID> excludedWindows;       // displayExcludingWindows
    std::vector<std::int64_t> excludedProcesses; // displayExcludingApplications
    std::vector<WindowID> exceptedWindows;       // displayExcludingApplications
    Rect contentRect;                            // points: the display's bounds, or the window's size at (0, 0)
    double pointPixelScale = 1;
};

struct StreamConfiguration {
    int width = 0;                   // pixels of the delivered buffers; 0: the source's own
    int height = 0;
    gpu::PixelBufferFormat pixelFormat = gpu::PixelBufferFormat::bgra32;  // the only one delivered
    Seconds minimumFrameInterval{};  // 0: every refresh of the display
    int queueDepth = 3;              // buffers the receiver may hold, 1 to 8
    bool scalesToFit = false;        // a window's picture scaled to the buffer (a display's always is)
    bool preservesAspectRatio = true;
    bool showsCursor = true;
    std::optional<Rect> sourceRect;  // display-local points of a display filter; none: all of it
    std::optional<std::string> colourSpaceName;  // gpu::ColourSpace names; none: the display's (sRGB)
    bool capturesAudio = false;
};

enum class FrameStatus : std::int64_t { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };
enum class OutputType { screen, audio };

// One delivered frame. The frame information is absent where the window
// server gives none (a frame without a picture carries no buffer).
struct SampleBuffer {
    bool valid = true;
    std::shared_ptr<gpu::PixelBuffer> imageBuffer;   // read only; colour attachments set
    std::optional<std::int64_t> status;              // a FrameStatus value
    std::optional<std::uint64_t> displayTime;        // host clock nanoseconds (Clock::hostReading) it was shown
    std::optional<Rect> screenRect;                  // the captured display's global points, top-left origin
    std::optional<Rect> contentRect;                 // where the picture lies in the buffer, points
    std::optional<double> contentScale;              // how much the picture was scaled to fit
    std::optional<double> scaleFactor;               // pixels per point of the source
    // Buffer pixels (top-left origin) outside which the picture equals the
    // one this stream delivered before it to the same output; none when the
    // window server does not know (the first picture, a new size, a frame
    // lost on the way), which means anywhere.
    std::optional<std::vector<Rect>> dirtyRects;
};

class Stream;

class StreamOutput {
public:
    virtual ~StreamOutput() = default;
    // On the sample-handler queue given with the output.
    virtual void didOutputSampleBuffer(Stream& stream, const SampleBuffer& sample, OutputType type) = 0;
};

class StreamDelegate {
public:
    virtual ~StreamDelegate() = default;
    // The window server ended a running stream (its display went, an error);
    // main run loop. Not called for stopCapture().
    virtual void streamDidStopWithError(Stream& stream, const Error& error) = 0;
};

class Stream {
public:
    virtual ~Stream() = default;
    // Adds a receiver of frames of `type`, run on `sampleHandlerQueue`
    // (never the main run loop's thread unless that queue is it).
    virtual Status addStreamOutput(std::shared_ptr<StreamOutput> output, OutputType type,
                                   std::shared_ptr<DispatchQueue> sampleHandlerQueue) = 0;
    virtual Status removeStreamOutput(const std::shared_ptr<StreamOutput>& output, OutputType type) = 0;
    // Asynchronous; the completion gets the outcome on the main run loop.
    virtual void startCapture(std::function<void(Status)> completion) = 0;
    virtual void stopCapture(std::function<void(Status)> completion) = 0;
    virtual void updateConfiguration(const StreamConfiguration& configuration, std::function<void(Status)> completion) = 0;
};

class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;
    // Fails with userDeclined while screen recording is not permitted.
    virtual void getShareableContent(const ShareableContentOptions& options,
                                     std::function<void(Result<ShareableContent>)> completion) = 0;
    // The delegate is held weakly.
    virtual std::shared_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                               std::weak_ptr<StreamDelegate> delegate) = 0;
    // One frame of the filter, as a stream with that configuration would deliver it.
    virtual void captureSampleBuffer(const ContentFilter& filter, const StreamConfiguration& configuration,
                                     std::function<void(Result<SampleBuffer>)> completion) = 0;
    // What the displays show in a rectangle of global points (top-left
    // origin), at the pixel scale of the display under its centre.
    virtual void captureImage(const Rect& rect, std::function<void(Result<std::shared_ptr<gpu::PixelBuffer>>)> completion) = 0;
};

}  // namespace platform::capture
