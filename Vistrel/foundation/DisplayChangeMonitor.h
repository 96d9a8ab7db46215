#pragma once
// Turns the window server's display reconfiguration callback into a plain
// callback on the main thread, dropping the notices that announce the start of
// a change. The registration ends with the monitor; changes already queued
// when it goes are dropped.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/display/DisplayTypes.h"

namespace platform {
class DisplayServices;
class RunLoop;
class System;
}

namespace vistrel {

class DisplayChangeMonitor {
public:
    using OnChange = std::function<void(std::uint32_t display, platform::DisplayChangeFlags flags)>;

    // Registers with the display services of `system` (of System::current()).
    // A failed registration is not reported: onChange is then never called.
    explicit DisplayChangeMonitor(OnChange onChange);
    DisplayChangeMonitor(platform::System& system, OnChange onChange);
    ~DisplayChangeMonitor();
    DisplayChangeMonitor(const DisplayChangeMonitor&) = delete;
    DisplayChangeMonitor& operator=(const DisplayChangeMonitor&) = delete;

    // Called on the main thread for each change that is not a begin notice.
    OnChange onChange;
    bool registered() const { return registered_; }

    // The lifetime token the registration holds weakly in place of the monitor.
    struct Link {
        DisplayChangeMonitor* monitor = nullptr;
    };

    // The registered function: filters a notice and hands it to the main
    // queue. Any thread; returns at once.
    static void reconfigurationCallback(std::uint32_t display, platform::DisplayChangeFlags flags,
                                        const std::weak_ptr<Link>& userInfo, platform::RunLoop& mainLoop);
    // The main-queue step: calls onChange unless the monitor is gone.
    static void deliverChange(const std::weak_ptr<Link>& monitor, std::uint32_t display,
                              platform::DisplayChangeFlags flags);

private:
    platform::DisplayServices* services_ = nullptr;
    std::shared_ptr<Link> link_;
    std::uint64_t registration_ = 0;
    bool registered_ = false;
};

}  // namespace vistrel
