#pragma once
// One scaling session: from the request file to "ready", then the loop that
// obeys the controller's commands, watches its heartbeat and the mirror, and
// ends in one place (restoreAndExit) that puts the previous settings back.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/display/VirtualDisplays.h"
#include "resolution-worker/ModeRules.h"
#include "resolution-worker/protocol/Commands.h"
#include "resolution-worker/SessionRequest.h"
#include "resolution-worker/WorkerEnvironment.h"
#include "resolution-worker/WorkerJson.h"

namespace brannock {

class ScalingLock;
class HealthFile;
struct LayoutEntry;

using platform::Seconds;

// The session's timed rules.
struct SessionTimings {
    static constexpr Seconds loopSlice{0.1};           // run-loop time per pass
    static constexpr Seconds controllerSilence{5};     // longest wait for a "ping"
    static constexpr Seconds connectionWindow{20};     // recovery window; how long a connection notice counts
    static constexpr Seconds geometrySettle{0.75};     // a mirror geometry still settling after a notice
    static constexpr Seconds recoveryAttemptSpacing{0.7};
    static constexpr Seconds restoredSettle{2};        // a recovered mirror must hold this long
    static constexpr Seconds mismatchConfirm{2};       // an outside mirror source seen this long is checked
    static constexpr Seconds noticesQuiet{2};          // notices this recent are still arriving
    static constexpr Seconds mismatchPatience{6};      // longest wait for notices to stop
    static constexpr Seconds healthyRefreshSpacing{2};
    // Time limits of the sub-steps the session starts itself.
    static constexpr Seconds detachLimit{12};
    static constexpr Seconds configureLimit{24};
    static constexpr Seconds nativeConfigureLimit{5};
};

// Where a session's commands come from: the worker's standard input, read
// without blocking; tests script it. Main thread only.
class SessionInput {
public:
    enum class Status { Data, NoData, EndOfFile };
    virtual ~SessionInput() = default;
    // Called once the set-up begins to change displays (reads must not block from then on).
    virtual void prepare() {}
    // Appends at most `maxBytes` bytes that are available now to `bytes`.
    virtual Status read(std::string& bytes, std::size_t maxBytes) = 0;
};

class StandardInput final : public SessionInput {
public:
    void prepare() override;  // switches standard input to non-blocking reads
    Status read(std::string& bytes, std::size_t maxBytes) override;
};

class ScalingSession {
public:
    // `input` outlives the session.
    ScalingSession(WorkerEnvironment& env, std::string requestPath, SessionInput& input);
    ~ScalingSession();
    // Runs the whole session; returns the exit status. An exception that no
    // rule expects still restores the display, and the status is 5.
    int run();

    // Handles one command line (tests feed lines directly).
    void handleLine(const std::string& line);

private:
    struct Ended {
        int status;
    };

    int fail(const char* message);
    [[noreturn]] void end(int status) { throw Ended{status}; }

    // Set-up.
    int setUp();
    void writeRecoveryRecord(const Json& layout);
    ScaleContext scaleContext() const;
    int scaleFor(std::uint32_t width, std::uint32_t height) const;
    std::optional<Json> runConfigure(std::uint32_t width, std::uint32_t height);
    bool neighboursUnchanged(const Json& before, const Json& after) const;

    // Loop.
    void loop();
    void readInput();
    void resize(const protocol::Resize& command);
    bool nativeConfigure(std::uint32_t width, std::uint32_t height);
    bool scaledResize(std::uint32_t width, std::uint32_t height);
    bool rollbackResize(bool previousLowResolution);
    void refreshHealthyLayout(bool first);
    void restoreAndExit(const std::string& reason, int status);
    void releaseLock();

    // Connection loss and outside mirror changes.
    bool connectionChecks();  // false: end the pass here
    bool targetPresent();
    void connectionLost();
    bool serviceRecovery();
    void endRecovery();
    bool mirrorLossFromConnection(std::uint32_t observed, std::uint32_t vendor, bool observedIsMain) const;
    bool recentConnection(platform::HostTime now) const;
    void reportMirrorChange(const LayoutEntry& entry);
    // Whether the layout's entry of this display copies exactly this session's virtual display.
    bool showsOwnMirror(const Json& layout) const;
    std::optional<Json> preferredRestoreLayout(const std::optional<Json>& layout) const;

    WorkerEnvironment& env_;
    SessionInput& commands_;
    ScalingLock& lock_;
    HealthFile& health_;
    std::string requestPath_;
    SessionRequest request_;

    std::uint32_t targetDisplayID_ = 0;
    std::string targetUUID_;
    bool native_ = false;
    bool nativeHiDPIOnly_ = false;
    bool lowResolution_ = false;
    bool lowResolutionActive_ = false;
    double refreshRateCap_ = 0;
    RenderingLimits machineLimits_;
    std::optional<PanelSize> panel_;
    Json startLayout_;  // null until taken
    std::optional<Json> restoreMode_;
    Json restoreLayout_;
    Json plannedLayout_ = Json::array();
    double sessionRefreshRate_ = 0;
    std::uint32_t ownedVirtualID_ = 0;
    std::unique_ptr<platform::VirtualDisplay> virtualDisplay_;
    platform::VirtualDisplaySettings virtualSettings_;
    bool mirrorEstablished_ = false;
    std::uint32_t currentWidth_ = 0;
    std::uint32_t currentHeight_ = 0;
    platform::HostTime lastPingAt_{};
    std::optional<platform::HostTime> lastInputAt_;  // none until something was read
    bool stopping_ = false;

    protocol::CommandLines input_;
    std::optional<Json> lastGoodLayout_;
    platform::HostTime nextHealthyRefreshAt_{};

    bool recovering_ = false;
    // The epoch reading (HostTime{}) stands for "not set".
    platform::HostTime recoveryDeadline_{};
    platform::HostTime nextRecoveryAttemptAt_{};
    platform::HostTime restoredSince_{};
    platform::HostTime mismatchSince_{};
    std::uint32_t mismatchSource_ = 0;
};

}  // namespace brannock
