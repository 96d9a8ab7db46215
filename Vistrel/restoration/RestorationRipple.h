#pragma once
// Presents display changes with the ripple: a waiting ripple over fresh
// screenshots of the displays being changed, put up before the change runs,
// and the final wave that reveals the settled displays and then says
// "Ready." (or "Done" after a resize). Every sequence carries a generation;
// every way it can end (its first frames, its 2.5 s deadline, an error, a
// newer sequence) continues the change exactly once. One instance for the
// life of the process. Main thread only.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Vistrel/foundation/DisplayRecords.h"
#include "Vistrel/restoration/ReadyNotices.h"
#include "platform/core/Duration.h"

namespace platform {
class System;
class Timer;
namespace capture {
struct ShareableContent;
}
namespace gpu {
class PixelBuffer;
}
}  // namespace platform

namespace vistrel {

class ClickThroughCaptureWindow;
class CompletionOnce;
class RestorationRippleGPU;
class RestorationRippleView;

struct RippleWindow {
    std::unique_ptr<ClickThroughCaptureWindow> window;
    std::shared_ptr<RestorationRippleView> view;
};

class RestorationRipple {
public:
    static constexpr platform::Seconds kDeadline{2.5};
    static constexpr platform::Seconds kCrossFade{0.18};
    static constexpr platform::Seconds kFinalExpiry{4};
    static constexpr platform::Seconds kWaitingExpiry{25};

    explicit RestorationRipple(platform::System& system);
    ~RestorationRipple();  // stops, dismissing the notices
    RestorationRipple(const RestorationRipple&) = delete;
    RestorationRipple& operator=(const RestorationRipple&) = delete;

    // The resize-completion flag and, when it is set, the keys of `displays`.
    void prepareResize(bool completion, const std::vector<DisplayInfo>& displays);
    // A waiting ripple over `displays`; `continuation` runs once its windows
    // are up (or at once when skipped, at the deadline at the latest).
    void revealAfterResize(const std::vector<DisplayInfo>& displays, std::function<void()> continuation);
    // The final wave over `displays`; `completion` runs once, after the
    // notice shows.
    void revealAfterRestore(const std::vector<DisplayInfo>& displays, std::function<void()> completion);
    // Ends every ripple now; with `dismissingNotices` the Ready notices too.
    void stop(bool dismissingNotices);
    // Fades every window out when `generation` is current, then stops
    // (keeping the notices) and runs `completion`; a newer generation drops it.
    void fadeOut(int generation, platform::Seconds duration, std::function<void()> completion);
    // Keeps the windows on their displays (the display refresh calls it).
    void updateDisplays(const std::vector<DisplayInfo>& displays);

    // The deadline's work: stop, the notice for a final reveal, the completion.
    void completeReveal(int generation, const std::shared_ptr<CompletionOnce>& once, bool showReady,
                        const std::vector<DisplayInfo>& displays);
    // The end of the final reveal's cross-fade: the old windows go, the wave
    // starts, and 1/60 s later the notice shows and the completion runs.
    void retireWindows(int generation, const std::shared_ptr<CompletionOnce>& once,
                       const std::vector<DisplayInfo>& displays);

    std::map<std::string, RippleWindow> windows;
    std::vector<RippleWindow> retiring;
    int generation = 0;
    ReadyNotices readyNotices;
    bool resizeCompletion = false;
    std::set<std::string> resizeDisplayKeys;
    std::shared_ptr<platform::Timer> expiry;
    std::shared_ptr<platform::Timer> readyTimer;
    std::vector<DisplayInfo> latestDisplays;
    std::optional<platform::EventMonitors::MonitorRef> globalInput;
    std::optional<platform::EventMonitors::MonitorRef> localInput;

    // Seams the owner fills: whether the program is quitting (no notice then),
    // and the shared GPU (none: no ripple).
    std::function<bool()> closing = [] { return false; };
    std::function<std::shared_ptr<RestorationRippleGPU>()> gpu;

private:
    void start(bool final, const std::vector<DisplayInfo>& displays, std::function<void()> completion);
    void capture(bool final, std::vector<DisplayInfo> displays, std::size_t index,
                 std::shared_ptr<platform::capture::ShareableContent> content,
                 std::vector<std::pair<DisplayInfo, std::shared_ptr<platform::gpu::PixelBuffer>>> pictures, int generation,
                 std::shared_ptr<CompletionOnce> once, std::shared_ptr<platform::Timer> deadline,
                 std::vector<std::uint32_t> excluded);
    void buildWindows(bool final, const std::vector<DisplayInfo>& displays,
                      const std::vector<std::pair<DisplayInfo, std::shared_ptr<platform::gpu::PixelBuffer>>>& pictures,
                      int generation, std::shared_ptr<CompletionOnce> once, std::shared_ptr<platform::Timer> deadline);
    void firstFrame(const std::string& key, const ClickThroughCaptureWindow* window, bool final, int generation,
                    std::shared_ptr<CompletionOnce> once, std::shared_ptr<platform::Timer> deadline,
                    std::vector<DisplayInfo> displays);
    void failed(bool final, const std::string& message, int generation, const std::shared_ptr<CompletionOnce>& once,
                const std::shared_ptr<platform::Timer>& deadline, const std::vector<DisplayInfo>& displays);
    void showNotice(const std::vector<DisplayInfo>& displays);
    void removeInputMonitors();
    void retire(RippleWindow& entry);

    platform::System& system_;
    std::set<std::string> readyKeys_;
    bool revealStarted_ = false;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace vistrel
