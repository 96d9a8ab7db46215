#pragma once
// The window server's display services: which displays exist, their identity,
// arrangement and modes, mirroring, configuration transactions, and the
// reconfiguration callback.
//
// Every query reads the window server's state at the moment it is called.
// Queries about an unknown or offline display answer like the Mac does: 0,
// false, an empty rectangle, no mode, no UUID. All methods may be called from
// any thread; callbacks run on the main run loop of the System the services
// were installed on, never synchronously inside the call that caused them.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/core/Uuid.h"
#include "platform/display/DisplayTypes.h"

namespace platform {

// An open configuration transaction; 0 is none.
using DisplayConfigRef = std::uint64_t;
// A reconfiguration callback registration; 0 is none.
using ReconfigurationCallbackID = std::uint64_t;

class DisplayServices {
public:
    virtual ~DisplayServices() = default;

    // ---- Display lists ----------------------------------------------------
    // Online displays (active, mirrored or asleep), in the system's order, at
    // most `maxCount` of them. The main display comes first.
    virtual DisplayResult<std::vector<DisplayID>> onlineDisplayList(std::uint32_t maxCount) = 0;
    // Displays that can draw (online and not a mirror of another display).
    virtual DisplayResult<std::vector<DisplayID>> activeDisplayList(std::uint32_t maxCount) = 0;
    // How many displays the lists above hold in full.
    virtual DisplayResult<std::uint32_t> onlineDisplayCount() = 0;
    virtual DisplayResult<std::uint32_t> activeDisplayCount() = 0;
    virtual DisplayID mainDisplayID() = 0;

    // ---- Identity ---------------------------------------------------------
    // The display's UUID; none for displays that have none and unknown ids.
    virtual std::optional<Uuid> displayUUID(DisplayID display) = 0;
    virtual std::uint32_t vendorNumber(DisplayID display) = 0;
    virtual std::uint32_t modelNumber(DisplayID display) = 0;
    virtual std::uint32_t serialNumber(DisplayID display) = 0;
    virtual bool isBuiltin(DisplayID display) = 0;
    virtual bool isOnline(DisplayID display) = 0;
    virtual bool isActive(DisplayID display) = 0;
    virtual bool isMain(DisplayID display) = 0;

    // ---- Geometry ---------------------------------------------------------
    // Bounds in global points. Members of a mirror set share the rectangle of
    // the display they show.
    virtual Rect bounds(DisplayID display) = 0;
    // Rotation in degrees (0, 90, 180, 270).
    virtual double rotation(DisplayID display) = 0;
    // Physical size of the picture in millimetres; zero when unknown.
    virtual Size screenSizeMillimetres(DisplayID display) = 0;

    // ---- Modes ------------------------------------------------------------
    // The display's own current mode (for a mirror: the mode its hardware
    // runs, not the mode of the display it shows). None when offline.
    virtual std::optional<DisplayMode> currentMode(DisplayID display) = 0;
    // Every mode the display offers, in the system's order; modes flagged
    // duplicateLowResolution only when asked for.
    virtual std::vector<DisplayMode> allModes(DisplayID display, bool includeDuplicateLowResolution) = 0;

    // ---- Mirroring --------------------------------------------------------
    // The display that `display` mirrors; 0 when it mirrors none.
    virtual DisplayID mirrorsDisplay(DisplayID display) = 0;
    // True for the source and every mirror of a mirror set.
    virtual bool isInMirrorSet(DisplayID display) = 0;
    // The source of the display's mirror set, or the display itself.
    virtual DisplayID primaryDisplay(DisplayID display) = 0;

    // ---- Configuration transactions ---------------------------------------
    // Changes are collected and take effect together on completion; a
    // transaction belongs to the caller that began it.
    virtual DisplayResult<DisplayConfigRef> beginConfiguration() = 0;
    // `mode` is one of allModes(display, true), matched by modeID.
    virtual DisplayError configureDisplayWithMode(DisplayConfigRef config, DisplayID display,
                                                  const DisplayMode& mode) = 0;
    virtual DisplayError configureDisplayOrigin(DisplayConfigRef config, DisplayID display,
                                                std::int32_t x, std::int32_t y) = 0;
    // `source` 0 stops `display` mirroring.
    virtual DisplayError configureDisplayMirrorOfDisplay(DisplayConfigRef config, DisplayID display,
                                                         DisplayID source) = 0;
    // Applies every change of the transaction, or none (the error says why).
    // The transaction is closed either way.
    virtual DisplayError completeConfiguration(DisplayConfigRef config, ConfigureOption option) = 0;
    virtual DisplayError cancelConfiguration(DisplayConfigRef config) = 0;

    // ---- Reconfiguration callback -----------------------------------------
    // Called once per display involved in a change: first with
    // display_change::beginConfiguration before the change, then with the
    // flags of what changed. Registrations belong to this process; they end
    // with it. Runs on the main run loop.
    using ReconfigurationCallback = std::function<void(DisplayID display, DisplayChangeFlags flags)>;
    virtual DisplayResult<ReconfigurationCallbackID> registerReconfigurationCallback(
        ReconfigurationCallback callback) = 0;
    // After removal the callback is never called again, even for changes
    // already queued.
    virtual DisplayError removeReconfigurationCallback(ReconfigurationCallbackID id) = 0;
};

}  // namespace platform
