#pragma once
// Holds the overlay window of a display whose capture failed while its picture
// was on screen, above the new session's overlay, and fades it out over three
// seconds before closing it, so the display does not jump from the filtered to
// the unfiltered picture. The fade owns the windows it holds and is the only
// one that closes them. Main thread only.
#include <map>
#include <memory>
#include <string>

#include "platform/core/Duration.h"

namespace platform {
class System;
}

namespace vistrel {

class ClickThroughCaptureWindow;

class CaptureRecoveryFade : public std::enable_shared_from_this<CaptureRecoveryFade> {
public:
    // Owned through a shared pointer (the fade's finishers hold it weakly).
    explicit CaptureRecoveryFade(platform::System& system);

    static constexpr platform::Seconds kFadeSeconds{3.0};
    static constexpr platform::Seconds kFinishAfter{3.2};
    static constexpr int kWindowLevel = 1001;

    // Holds `window` for the display key (closing one held before), raises it
    // above the overlays and fades it out; it is closed when the fade ends,
    // 3.2 s later at the latest.
    void show(std::shared_ptr<ClickThroughCaptureWindow> window, const std::string& key);
    // Seconds until the key's fade ends; 0 without one.
    platform::Seconds remainingTime(const std::string& key) const;
    // Closes and forgets every held window.
    void closeAll();

    // The window held for a key (tests).
    std::shared_ptr<ClickThroughCaptureWindow> window(const std::string& key) const;

private:
    void finish(const std::string& key, const std::weak_ptr<ClickThroughCaptureWindow>& window);
    platform::System& system_;
    std::map<std::string, std::shared_ptr<ClickThroughCaptureWindow>> windows_;
    std::map<std::string, platform::HostTime> deadlines_;
};

}  // namespace vistrel
