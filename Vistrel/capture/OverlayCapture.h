#pragma once
// What the overlay engine uses of one display's capture session: the
// operations a display's filter session calls and the three callbacks it
// installs. The capture session implements it; tests hand in fakes. Main
// thread only: calls and callbacks alike.
#include <functional>
#include <memory>

#include "platform/core/JsonFwd.h"
#include "platform/core/Result.h"
#include "Vistrel/capture/SessionStatus.h"

namespace vistrel {

struct DisplayAdjustment;
struct DisplayInfo;

class OverlayCapture {
public:
    virtual ~OverlayCapture() = default;

    virtual void start() = 0;
    // Stops the stream (asynchronously) and withdraws or hands over the overlay.
    virtual void stop() = 0;
    virtual void update(const DisplayAdjustment& adjustment) = 0;
    virtual void setBypassed(bool bypassed) = 0;
    virtual void setResolutionPreview(double scale, bool ended) = 0;

    // The picture shown is this display's own and presented.
    virtual bool verifiedPresentation() const = 0;
    // The overlay shows the filtered picture at this moment.
    virtual bool showsFilteredPicture() const = 0;
    // What callers read of the session; sessionReport() is for reports only.
    virtual CaptureStatus status() const = 0;
    virtual platform::json::Json sessionReport() const = 0;
    virtual platform::json::Json performanceSummary() const = 0;

    // Set by the owner before start(); the capture calls them on the main thread.
    std::function<void(double)> onBypassAmount;
    std::function<void(double)> onOverviewAmount;
    std::function<void()> onFailure;
};

// Makes the capture of a display for an adjustment; the error's message is
// the text the session records as its failure.
using OverlayCaptureFactory = std::function<platform::Result<std::shared_ptr<OverlayCapture>>(
    const DisplayInfo& display, const DisplayAdjustment& adjustment, bool showsOverlay)>;

}  // namespace vistrel
