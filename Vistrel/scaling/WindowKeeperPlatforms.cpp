/*
 * Fills a table of callbacks through which a window keeper can list, read, move and resize
 * windows, watch the mouse and read the time. Most callbacks forward to a service fetched once
 * from the system and turn its results into the keeper's own types, with failures becoming an
 * empty optional or false. They hold references to those services and a pointer to the system, so
 * the system has to outlive the table and any mouse monitor started from it.
 */
#include "Vistrel/scaling/WindowKeeperPlatforms.h"

#include <memory>
#include <unistd.h>

#include "platform/accessibility/AccessibilityWindows.h"
#include "platform/core/Clock.h"
#include "platform/core/System.h"
#include "platform/display/Screens.h"
#include "platform/events/EventMonitors.h"
#include "platform/windows/WindowServer.h"

namespace vistrel {

namespace {
// How long one size or position request may take.
constexpr platform::Seconds kSetTimeout{0.06};
}  // namespace

WindowKeeperPlatform systemWindowKeeperPlatform(
    platform::System& system, std::function<bool()> trusted,
    std::function<std::vector<std::pair<std::string, platform::Rect>>()> visibleFrames) {
    using Platform = WindowKeeperPlatform;
    auto& windows = system.get<platform::WindowServer>();
    auto& accessibility = system.get<platform::AccessibilityWindows>();
    auto& monitors = system.get<platform::EventMonitors>();
    auto& screens = system.get<platform::Screens>();
    platform::System* clock = &system;

    Platform p;
    p.trusted = std::move(trusted);
    p.visibleFrames = std::move(visibleFrames);
    p.ownProcess = ::getpid();
    p.onScreenWindows = [&windows] {
        std::vector<Platform::ListedWindow> list;
        // Descriptions without bounds are left out, so a listed window has a rectangle to work
        // with.
        for (const auto& d : windows.windowDescriptions(platform::window_list::onScreenOnly |
                                                        platform::window_list::excludeDesktopElements))
            if (d.bounds) list.push_back({static_cast<std::uint32_t>(d.number), d.ownerPID, d.layer, *d.bounds});
        return list;
    };
    p.applicationWindows = [&accessibility](std::int64_t application,
                                            platform::Seconds timeout) -> std::optional<std::vector<Platform::Element>> {
        auto found = accessibility.windows(application, timeout);
        // A failed query gives no value, which stays distinct from an application that answered
        // with no windows.
        if (!found.ok()) return std::nullopt;
        std::vector<Platform::Element> elements;
        for (platform::AXElement e : found.value) elements.push_back({application, e});
        return elements;
    };
    p.readAttributes = [&accessibility](const Platform::Element& e,
                                        platform::Seconds timeout) -> std::optional<Platform::WindowAttributes> {
        auto read = accessibility.windowAttributes(e.id, timeout);
        if (!read.ok()) return std::nullopt;
        const auto& a = read.value;
        return Platform::WindowAttributes{a.position, a.size, a.minimized, a.subrole, a.fullScreen};
    };
    p.setSize = [&accessibility](const Platform::Element& e, platform::Size size) {
        // Success alone counts as true; running into the short timeout is reported as false like
        // other errors.
        return accessibility.setSize(e.id, size, kSetTimeout) == platform::AXError::success;
    };
    p.setPosition = [&accessibility](const Platform::Element& e, platform::Point at) {
        return accessibility.setPosition(e.id, at, kSetTimeout) == platform::AXError::success;
    };
    p.monitorMouse = [&monitors, &screens](std::function<void(Platform::MouseEvent, platform::Point)> handler) {
        using platform::EventType;
        const platform::EventMask mask = platform::eventMask(EventType::leftMouseDown) |
                                         platform::eventMask(EventType::leftMouseUp) |
                                         platform::eventMask(EventType::leftMouseDragged);
        // The forwarding block is copied into both monitors, so the handler sits behind a shared
        // pointer: both call the same one, and any state it carries is not duplicated.
        auto shared = std::make_shared<std::function<void(Platform::MouseEvent, platform::Point)>>(std::move(handler));
        // Event locations are in the screens' convention (y up): the keeper's
        // window bounds are global with y down.
        auto forward = [shared, &screens](const platform::InputEvent& event) {
            // Screens are read again for each event, so the flip follows a change of resolution.
            // With a first screen 1080 high, an event at y = 1000 becomes y = 80. With no screens
            // the height is 0 and y is merely negated.
            auto all = screens.screens();
            const double height = all.empty() ? 0 : all.front().frame.height();
            const platform::Point at{event.location.x, height - event.location.y};
            // The mask admits three event types, so what is neither down nor up is a drag.
            Platform::MouseEvent kind = event.type == EventType::leftMouseDown ? Platform::MouseEvent::leftDown
                                        : event.type == EventType::leftMouseUp ? Platform::MouseEvent::leftUp
                                                                                : Platform::MouseEvent::leftDragged;
            (*shared)(kind, at);
        };
        auto global = monitors.addGlobalMonitor(mask, forward);
        // The event is handed back unchanged, so watching it here does not alter or withhold it.
        auto local = monitors.addLocalMonitor(mask, [forward](const platform::InputEvent& event) {
            forward(event);
            return std::optional<platform::InputEvent>(event);
        });
        // The caller has to keep this function and call it to end the watching; dropping it leaves
        // both monitors in place, still holding the handler.
        return std::function<void()>([&monitors, global, local] {
            monitors.removeMonitor(global);
            monitors.removeMonitor(local);
        });
    };
    // Goes through the system at each call, so the clock is looked up when the time is read and
    // not when the table is built.
    p.mediaTime = [clock] { return clock->clock().hostReading(); };
    return p;
}

}  // namespace vistrel
