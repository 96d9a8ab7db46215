#pragma once
// The windows concern of the simulated world: every window on the displays
// (the programs' windows and interface windows, other applications' windows
// from the scenario, the Dock's strip, desktop and overview windows), their
// order, the window list, the running applications, and the pictures the
// compositor draws of them (SurfaceProvider).
//
// Pixels come in shared memory: a client registers a buffer once (its
// descriptor rides on the request) and then names it by number in content
// trees and presents. A buffer is refused unless its memory file is sealed
// against shrinking and growing, holds the claimed rows, is at most 16384
// pixels a side, and fits the connection's cap.
//
// Metal layers: a present waits for the next refresh of the window's display
// (at its mode's rate; 60 Hz for a rate of 0). A newer present before then
// discards the older one ("metal.presented" with time 0); at the refresh the
// latest becomes the shown picture ("metal.presented" with the refresh's host
// time) and the one it replaces goes back to its owner ("metal.released")
// once no composite holds it.
//
// A connection's windows, buffers and layers go when it closes. All methods
// expect the world's lock to be held (handlers run under it).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/SharedMemory.h"
#include "platform/sim/CompositeScene.h"
#include "platform/sim/InputConcerns.h"
#include "platform/sim/Scenario.h"
#include "platform/sim/World.h"
#include "platform/windows/WindowServer.h"

namespace platform::gpu {
class PixelBuffer;
}

namespace platform::sim {

// Limits on what one connection may hand the window server.
inline constexpr int kMaxBufferSide = 16384;
inline constexpr std::uint64_t kMaxBufferBytesPerConnection = 2ull << 30;
inline constexpr std::size_t kMaxBuffersPerConnection = 4096;
inline constexpr std::size_t kMaxWindowsPerConnection = 4096;
inline constexpr std::size_t kMaxLayersPerTree = 256;
inline constexpr std::size_t kMaxMetalLayersPerConnection = 256;

// A layer as the window server keeps it: presentation values and what it shows.
struct SimLayer {
    LayerValues values;
    std::uint64_t picture = 0;  // a buffer of the owner; 0: none
    std::uint64_t metal = 0;    // a Metal layer of the owner; 0: none
    std::vector<SimLayer> sublayers;
};

struct SimBuffer {
    std::shared_ptr<SharedMemory> memory;
    std::shared_ptr<const gpu::PixelBuffer> pixels;  // over `memory`
};

struct SimMetalLayer {
    std::optional<std::uint64_t> pending;  // presented, waiting for the refresh
    std::optional<std::uint64_t> shown;
    std::shared_ptr<const gpu::PixelBuffer> shownPixels;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const gpu::PixelBuffer>>> retiring;  // replaced, still read
    bool latchScheduled = false;
    HostTime latchAt{};  // the refresh the latch stands for
};

enum class SimWindowKind { program, interface, app, dock, overview, desktop };

struct SimWindow {
    WindowNumber number = 0;
    SimWindowKind kind = SimWindowKind::program;
    ConnectionID owner = 0;  // 0: a scenario application (the Dock among them)
    std::int64_t ownerPID = 0;
    std::string ownerName;
    std::string ownerBundleIdentifier;  // scenario applications; a program's comes from its connection
    WindowAttributes attributes;
    bool visible = false;
    bool minimized = false;   // in the Dock: off screen until ordered front again
    std::uint64_t order = 0;  // within a level: higher is in front
    std::uint64_t space = 0;  // 0: shown on every Space
    DisplayID desktopOf = 0;  // a desktop window: the display it stands behind
    std::optional<SimLayer> content;
    // Scenario applications draw a plain fill, a picture, or a moving pattern.
    std::optional<LayerColour> fill;
    std::shared_ptr<const gpu::PixelBuffer> image;
    bool animated = false;
    Uptime createdAt{};  // world uptime
    std::uint64_t generation = 1;  // changes with anything the window shows
    // The controls its owner published ("windows.controls"): frames in window
    // points from its top-left corner; null until published.
    Json controls;
    // The last flattened picture and the generation it was made for.
    std::shared_ptr<const gpu::PixelBuffer> flattened;
    std::uint64_t flattenedGeneration = 0;
    std::shared_ptr<const ContentSeries> flattenedSeries;  // a moving pattern's
    // A moving pattern's pictures, each of `frame` for the window's `generation`
    // and `tint`: one that only this list holds is drawn over for a later frame.
    struct AnimatedFrame {
        std::shared_ptr<gpu::PixelBuffer> picture;
        std::uint64_t frame = 0;
        std::uint64_t generation = 0;
        LayerColour tint;
    };
    std::vector<AnimatedFrame> animatedFrames;
};

struct SimApplication {
    std::int64_t pid = 0;
    std::string bundleIdentifier;
    std::string name;
    Uptime launchedAt{};       // world uptime (scenario applications: before any connection)
    ConnectionID connection = 0;  // 0: from the scenario
};

class WindowsWorld final : public Concern, public SurfaceProvider {
public:
    explicit WindowsWorld(World& world) : world_(world) {}
    // Reads "apps" (and "dockHeight"); throws ScenarioProblem.
    void loadScenario(const ScenarioField& root);

    // ---- Windows of connections ---------------------------------------------
    Result<WindowNumber> createWindow(ConnectionID owner, const WindowAttributes& attributes, SimWindowKind kind);
    SimWindow* window(WindowNumber number);
    const SimWindow* window(WindowNumber number) const;
    // Moves or resizes; tells the owner ("windows.moved") unless it asked.
    void setFrame(SimWindow& window, const Rect& frame, bool byOwner);
    void setLevel(SimWindow& window, int level);
    void setSharing(SimWindow& window, WindowSharingType type);
    void orderFront(SimWindow& window);
    void orderOut(SimWindow& window);
    // Minimising orders the window out; ordering it front restores it.
    void setMinimized(SimWindow& window, bool minimized);
    void closeWindow(WindowNumber number, const std::string& why);
    void changed(SimWindow& window);  // something it shows changed

    // ---- Buffers and Metal layers ------------------------------------------
    Status addBuffer(ConnectionID owner, std::uint64_t id, UniqueFd fd, int width, int height, std::size_t bytesPerRow);
    void releaseBuffer(ConnectionID owner, std::uint64_t id);
    const SimBuffer* buffer(ConnectionID owner, std::uint64_t id) const;
    // Checks the tree's buffers and size; throws BadRequest.
    void setContent(SimWindow& window, SimLayer root);
    Status present(ConnectionID owner, std::uint64_t layer, std::uint64_t buffer);

    // ---- The window list ----------------------------------------------------
    // Front to back, as the window-number list function answers.
    std::vector<const SimWindow*> list(std::uint32_t options, WindowNumber relativeTo) const;
    WindowDescription describe(const SimWindow& window) const;
    bool onScreen(const SimWindow& window) const;
    // The topmost window at a point that takes mouse events; 0 when none.
    WindowNumber topmostAt(Point point) const;
    // Every on-screen window at a point, front to back (vistrel-sim windows-at).
    std::vector<const SimWindow*> windowsAt(Point point) const;
    bool numberListAvailable() const { return numberList_; }
    void setNumberListAvailable(bool available) { numberList_ = available; }

    // ---- Input ------------------------------------------------------------------
    // The window under a point that takes mouse events: the topmost one that
    // neither ignores them nor is a click-through window; 0 when none.
    WindowNumber mouseTargetAt(Point point) const;
    // Where an event of the input concern goes (InputConcerns.h): mouse
    // events to the window under the pointer (drags and the mouse-up to the
    // window of the mouse-down), scrolls there too, keys to the active
    // application. A mouse-down activates the application of the window it
    // lands on and tells every other program (its menus close); the pointer
    // entering and leaving program windows is told to their owners. Keys and
    // scrolls that no program takes move the focus (moveFocus).
    std::optional<InputRoute> routeInput(const InputEvent& event, const std::string& to);

    // ---- Accessibility ----------------------------------------------------------
    // Window elements are window numbers; an unresponsive application answers nothing.
    std::vector<const SimWindow*> accessibilityWindows(std::int64_t pid) const;
    Json accessibilityAttributes(const SimWindow& window) const;
    void setUnresponsive(std::int64_t pid, bool unresponsive);
    bool isUnresponsive(std::int64_t pid) const { return unresponsive_.count(pid) != 0; }

    // ---- Other applications -------------------------------------------------
    std::vector<SimApplication> runningApplications() const;
    // Covers every display (or one) with the Dock's overview windows, or removes them.
    Status setMissionControl(bool on, std::optional<DisplayID> display);
    std::int64_t dockPID() const { return dockPID_; }
    // Every key and scroll moves the focus to the next application window
    // (brought to the front, its title bar lit), so the picture changes.
    void moveFocus();
    WindowNumber focusedWindow() const { return focused_; }

    // ---- SurfaceProvider ------------------------------------------------------
    std::vector<CompositeSurface> surfacesOn(DisplayID display, const Rect& displayFrame, const SurfaceQuery& query = {}) override;
    std::uint64_t surfacesGeneration() const override;

    void connectionClosed(ConnectionID connection) override;
    void describe(Json& state) const override;

private:
    bool visibleOn(const SimWindow& window, DisplayID display) const;
    std::optional<std::uint64_t> currentSpaceAt(const Rect& frame) const;
    DisplayID displayOf(const Rect& frame) const;
    Seconds refreshPeriod(DisplayID display) const;
    std::shared_ptr<const gpu::PixelBuffer> pictureOf(SimWindow& window, double* opacity, std::optional<Uptime> at = std::nullopt);
    // The moving pictures' step at `at` (none: now).
    std::uint64_t animationFrame(std::optional<Uptime> at) const;
    std::shared_ptr<const gpu::PixelBuffer> animatedFrame(SimWindow& window, std::uint64_t frame);
    std::vector<const SimWindow*> frontToBack() const;
    void latch(ConnectionID owner, std::uint64_t layer);
    void releaseRetiring(ConnectionID owner, std::uint64_t layer);
    void addScenarioWindow(const ScenarioField& field, const SimApplication& app);
    void addDockWindows();
    // A window of the Dock's, shown at once; `desktopOf` as SimWindow's.
    void addDockWindow(const WindowAttributes& attributes, SimWindowKind kind, std::optional<LayerColour> fill,
                       DisplayID desktopOf);
    void bump() { ++generation_; }
    std::string byName(ConnectionID connection) const;

    World& world_;
    std::map<WindowNumber, SimWindow> windows_;
    WindowNumber nextNumber_ = 100;
    std::uint64_t nextOrder_ = 1;
    std::map<std::pair<ConnectionID, std::uint64_t>, SimBuffer> buffers_;
    std::map<ConnectionID, std::uint64_t> bufferBytes_;
    std::map<std::pair<ConnectionID, std::uint64_t>, SimMetalLayer> metal_;
    std::vector<SimApplication> apps_;  // from the scenario, in launch order
    std::int64_t dockPID_ = 0;
    double dockHeight_ = 0;
    bool numberList_ = true;
    WindowNumber focused_ = 0;
    WindowNumber pointerGrab_ = 0;  // the window of the mouse-down while a button is held
    WindowNumber hover_ = 0;        // the window under the pointer at the last mouse event
    std::set<std::int64_t> unresponsive_;
    std::uint64_t generation_ = 1;
};

// Server side: "windows.*", "metal.*", "apps.*" and their admin words. Needs
// the display and Spaces concerns.
void installWindowsConcern(World& world, const ScenarioField& scenario);
// Client side: WindowServer, RunningApplications and AccessibilityWindows over `core`.
class ClientCore;
void installWindowsClientServices(System& system, const std::shared_ptr<ClientCore>& core);

// Flattens a window's content tree into a premultiplied BGRA picture of
// `pixelWidth` x `pixelHeight` for a window of `size` points (tests).
std::shared_ptr<gpu::PixelBuffer> flattenLayers(const SimLayer& root, Size size,
                                                const std::optional<LayerColour>& background, int pixelWidth,
                                                int pixelHeight,
                                                const std::function<std::shared_ptr<const gpu::PixelBuffer>(const SimLayer&)>& contentsOf);

// vistrel-sim: the words "windows", "window", "windows-at" and
// "mission-control" (kWindowsUsage); none for other words.
extern const char* const kWindowsUsage;
std::optional<Json> windowsRequestFor(const std::string& command, const std::vector<std::string>& arguments);
bool windowsWordPrintsResult(const std::string& command, const std::vector<std::string>& arguments);
// The text of a listing without --json (one line a window).
std::string windowsText(const std::string& command, const std::vector<std::string>& arguments, const Json& result);

// Wire forms shared by the two sides.
Json toJson(const WindowDescription& description);
WindowDescription windowDescriptionFromJson(const Json& value);  // throws BadRequest
Json layerColourJson(const LayerColour& colour);
LayerColour layerColourFromJson(const Json& value);  // throws BadRequest
SimLayer simLayerFromJson(const Json& value, std::size_t& count);  // throws BadRequest

}  // namespace platform::sim
