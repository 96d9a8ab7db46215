#pragma once
// The ordered termination of a program that started normally: the deferred
// reply while the folder colours, the Sidecar connections, the iPad portrait
// mode, the display sizes and the wallpapers are put back, each step waiting
// for the one before. The reply is given once. Every step it schedules holds
// this object weakly; with it gone the reply is given at once. Main thread only.
#include <functional>
#include <memory>

#include "platform/ui/Application.h"

namespace platform {
class System;
}  // namespace platform

namespace vistrel {

class ResolutionWallpaperKeeper;
class SidecarReconnect;
struct ShellServices;

class TerminationSequence {
public:
    // `halt` stops whatever would start new work or hold the displays (the
    // delegate's monitoring, capture and tables); it runs once, first.
    // `services` and `sidecarReconnect` outlive this object.
    TerminationSequence(platform::System& system, const ShellServices& services,
                        std::shared_ptr<SidecarReconnect> sidecarReconnect, std::function<void()> halt);
    ~TerminationSequence();
    TerminationSequence(const TerminationSequence&) = delete;
    TerminationSequence& operator=(const TerminationSequence&) = delete;

    // The application's request to terminate: the sequence begins on the
    // next run-loop turn and the reply is later; a second request changes nothing.
    platform::ui::TerminateReply request();
    // From the first request on.
    bool requested() const { return requested_; }

private:
    void folderStep();
    void sidecarStep();
    void portraitStep();
    void displayStep();
    // Whether the scaling engine's restore runs on and finishes the sequence itself.
    bool beginDisplayRestore();
    void finish();
    void restoreWallpaperOriginals();
    void reply();

    platform::System& system_;
    const ShellServices& services_;
    std::shared_ptr<SidecarReconnect> sidecarReconnect_;
    std::function<void()> halt_;
    // The desktop pictures as they were when the display restore began.
    std::unique_ptr<ResolutionWallpaperKeeper> wallpapers_;
    std::shared_ptr<TerminationSequence*> self_;
    bool requested_ = false;
    bool replied_ = false;
};

}  // namespace vistrel
