/*
 * Finds out whether screen capture works by really using it: it asks for the shareable content,
 * builds a small stream of the first display, starts it and stops it again. Each step runs in the
 * callback of the one before and carries the completion along. The first step to fail ends the
 * chain with false; true is reported only from the stop callback.
 */
#include "Vistrel/shell/CapturePermissionProbe.h"

#include <memory>
#include <utility>

#include "Vistrel/foundation/AppLog.h"
#include "platform/core/Dispatch.h"
#include "platform/core/System.h"

namespace vistrel {

namespace cap = platform::capture;

namespace {

// Returns nothing, so a caller can log, report false and leave in a single return statement.
void unavailable(const std::string& reason, const std::function<void(bool)>& completion) {
    appLog("startup capture consent not available: " + reason);
    completion(false);
}

}  // namespace

void runCaptureConsentProbe(platform::System& system, std::function<void(bool)> completion) {
    auto* capture = system.find<cap::ScreenCapture>();
    if (!capture) return unavailable("screen capture is not available on this system", completion);
    cap::ShareableContentOptions options;
    options.excludeDesktopWindows = false;
    options.onScreenWindowsOnly = true;
    platform::System* sys = &system;
    capture->getShareableContent(options, [sys, capture, completion](platform::Result<cap::ShareableContent> content) {
        if (!content.ok()) return unavailable(content.error().message, completion);
        // An empty display list is also a refusal, but leaves no log line. The check must precede
        // the call to front below.
        if (content.value().displays.empty()) return completion(false);
        cap::StreamConfiguration configuration;
        // A tiny picture without sound or cursor is enough, as the samples are discarded.
        configuration.width = 32;
        configuration.height = 32;
        configuration.capturesAudio = false;
        configuration.showsCursor = false;
        const cap::ContentFilter filter = cap::ContentFilter::display(content.value().displays.front());
        auto queue = sys->makeQueue("Vistrel.permission-probe");
        auto probe = std::make_shared<CapturePermissionProbe>();
        std::shared_ptr<cap::Stream> stream = capture->makeStream(filter, configuration, {});
        if (auto added = stream->addStreamOutput(probe, cap::OutputType::screen, queue); !added.ok())
            return unavailable(added.error().message, completion);
        appLog("startup live-capture consent probe starting; presentation remains held");
        // The stream is held by its own completions until it has stopped; the
        // probe output and its queue live as long as the stream.
        stream->startCapture([stream, probe, queue, completion](platform::Status started) {
            if (!started.ok()) return unavailable(started.error().message, completion);
            // Success waits for this callback, so the caller hears true only after the stop
            // attempt has been answered.
            stream->stopCapture([stream, probe, queue, completion](platform::Status stopped) {
                if (!stopped.ok()) appLog("startup consent probe stop: " + stopped.error().message);
                appLog("startup live-capture consent ready");
                completion(true);
            });
        });
    });
}

}  // namespace vistrel
