#pragma once
// The start-up capture consent probe: proves once per process that a live
// capture stream can start, by starting a tiny stream of the first shareable
// display and stopping it again. Nothing it captures is used. Main thread.
#include <functional>

#include "platform/capture/ScreenCapture.h"

namespace platform {
class System;
}

namespace vistrel {

// The probe's stream output: discards every sample. One per probe run.
class CapturePermissionProbe final : public platform::capture::StreamOutput {
public:
    void didOutputSampleBuffer(platform::capture::Stream&, const platform::capture::SampleBuffer&,
                               platform::capture::OutputType) override {}
};

// Runs the probe; each step waits for the window server's answer before the
// next. `completion` runs once on the main run loop: true once a stream
// started (a failed stop is logged and still counts), false otherwise.
void runCaptureConsentProbe(platform::System& system, std::function<void(bool)> completion);

}  // namespace vistrel
