#pragma once
// The worker's events: one record per line it writes, each an object whose
// "event" member names it. The worker writes them with `encode`; the app
// reads a session's standard output with `decodeSessionEvent`. Members that
// carry the display server's own records (modes, layouts, replies) stay JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "resolution-worker/protocol/Record.h"

namespace brannock::protocol {

// The event as one JSON object: its members and "event".
template <class E>
Json encode(const E& event) {
    Json object = toJson(event);
    object["event"] = E::name;
    return object;
}

// Shapes several events share.
struct Notice {
    std::string message;
    template <class S, class V>
    static void fields(S& s, V&& v) { v("message", s.message); }
};
struct LayoutAfter {
    Json after;  // the display layout the step ended with
    template <class S, class V>
    static void fields(S& s, V&& v) { v("after", s.after); }
};

// ---- Scaling session ---------------------------------------------------------------

struct Starting {
    static constexpr std::string_view name = "starting";
    Json previous;
    Json restoreMode;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double refreshRate = 0;
    template <class S, class V>
    static void fields(S& s, V&& v) {
        v("previous", s.previous), v("restoreMode", s.restoreMode), v("width", s.width), v("height", s.height);
        v("refreshRate", s.refreshRate);
    }
};

// A step's sub-tool reply ({} when it gave none).
struct SubToolReply {
    Json reply;
    template <class S, class V>
    static void fields(S& s, V&& v) { v("reply", s.reply); }
};
struct BootstrapDetached : SubToolReply {
    static constexpr std::string_view name = "bootstrap-detached";
};

struct MirrorResult : SubToolReply {
    static constexpr std::string_view name = "mirror-result";
};

struct ResizeResult : SubToolReply {
    static constexpr std::string_view name = "resize-result";
};

// A size is showing: after set-up, a resize (possibly rolled back, then with
// a message) or a switch to the native mode.
struct Ready {
    static constexpr std::string_view name = "ready";
    std::optional<std::uint32_t> virtualID;
    Json actual;
    std::optional<Json> physical;
    std::optional<bool> native;
    std::optional<bool> rolledBack;
    std::optional<bool> reusedDisplay;
    std::optional<std::string> message;
    template <class S, class V>
    static void fields(S& s, V&& v) {
        v("virtualID", s.virtualID), v("actual", s.actual), v("physical", s.physical), v("native", s.native);
        v("rolledBack", s.rolledBack), v("reusedDisplay", s.reusedDisplay), v("message", s.message);
    }
};

struct Kept {
    static constexpr std::string_view name = "kept";
    template <class S, class V>
    static void fields(S&, V&&) {}
};

struct ControllerSilent {
    static constexpr std::string_view name = "controller-silent";
    platform::Seconds pingAge{};
    platform::Seconds inputAge{};  // -1 s when nothing was ever read
    template <class S, class V>
    static void fields(S& s, V&& v) { v("pingAge", s.pingAge), v("inputAge", s.inputAge); }
};

struct ResizeSinkDetached {
    static constexpr std::string_view name = "resize-sink-detached";
    int verified = 0;
    std::uint32_t source = 0;
    Json actual;
    Json wanted;
    template <class S, class V>
    static void fields(S& s, V&& v) {
        v("verified", s.verified), v("source", s.source), v("actual", s.actual), v("wanted", s.wanted);
    }
};

struct Recovery {
    static constexpr std::string_view name = "recovery";
    bool verified = false;
    template <class S, class V>
    static void fields(S& s, V&& v) { v("verified", s.verified); }
};

// The last line of a run; the session gives its reason, the portrait companion none.
// A reader shows "message" before "reason", on this event and on "error".
struct Stopped {
    static constexpr std::string_view name = "stopped";
    std::optional<std::string> reason = std::nullopt;
    std::optional<std::string> message = std::nullopt;
    template <class S, class V>
    static void fields(S& s, V&& v) { v("reason", s.reason), v("message", s.message); }
};

// A run that could not start; the portrait companion names the stage that failed.
struct Error {
    static constexpr std::string_view name = "error";
    std::optional<std::string> message = std::nullopt;
    std::optional<std::string> stage = std::nullopt;
    std::optional<std::string> reason = std::nullopt;
    template <class S, class V>
    static void fields(S& s, V&& v) { v("message", s.message), v("stage", s.stage), v("reason", s.reason); }
};

// The text a person is shown for a run's end: "message", else "reason".
template <class E>
std::optional<std::string> endText(const E& event) {
    return event.message ? event.message : event.reason;
}

// Diagnostics on standard error.
struct UnexpectedError : Notice {
    static constexpr std::string_view name = "unexpected-error";
};

// The target's mirror source changed under the session; the two events differ
// in whether the change is attributed to another mirroring tool.
struct MirrorChange {
    std::string targetUUID;
    std::uint32_t expectedSource = 0;
    std::uint32_t observedSource = 0;
    std::uint32_t observedVendor = 0;
    bool primaryFallback = false;
    platform::Seconds mismatchSeconds{};
    template <class S, class V>
    static void fields(S& s, V&& v) {
        v("targetUUID", s.targetUUID), v("expectedSource", s.expectedSource), v("observedSource", s.observedSource);
        v("observedVendor", s.observedVendor), v("primaryFallback", s.primaryFallback);
        v("mismatchSeconds", s.mismatchSeconds);
    }
};
struct ExternalMirrorEvidence : MirrorChange {
    static constexpr std::string_view name = "external-mirror-evidence";
};
struct MirrorResetUnattributed : MirrorChange {
    static constexpr std::string_view name = "mirror-reset-unattributed";
};

struct ConnectionLost {
    static constexpr std::string_view name = "connection-lost";
    Json frame;  // {"x", "y", "width", "height"} of the target when it was lost
    template <class S, class V>
    static void fields(S& s, V&& v) { v("frame", s.frame); }
};

struct ConnectionRestored {
    static constexpr std::string_view name = "connection-restored";
    std::uint32_t target = 0;
    std::uint32_t source = 0;
    std::optional<bool> verifiedOwnDisplay;
    template <class S, class V>
    static void fields(S& s, V&& v) {
        v("target", s.target), v("source", s.source), v("verifiedOwnDisplay", s.verifiedOwnDisplay);
    }
};

struct ConnectionRecoveryFailed : Notice {
    static constexpr std::string_view name = "connection-recovery-failed";
};

// ---- Portrait companion ------------------------------------------------------------

struct PortraitReady {
    static constexpr std::string_view name = "ready";
    std::uint32_t sourceID = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    template <class S, class V>
    static void fields(S& s, V&& v) { v("sourceID", s.sourceID), v("width", s.width), v("height", s.height); }
};

// ---- Refresh-rate cap --------------------------------------------------------------

struct RefreshOutcome {
    int error = 0;
    Json descriptors;
    Json before;
    Json after;
    Json skips;
    bool rolledBack = false;
    Json remainingRecords;
    bool journalSaved = false;
    template <class S, class V>
    static void fields(S& s, V&& v) {
        v("error", s.error), v("descriptors", s.descriptors), v("before", s.before), v("after", s.after);
        v("skips", s.skips), v("rolledBack", s.rolledBack), v("remainingRecords", s.remainingRecords);
        v("journalSaved", s.journalSaved);
    }
};
struct RefreshCapped : RefreshOutcome {
    static constexpr std::string_view name = "refresh-capped";
};
struct RefreshRestored : RefreshOutcome {
    static constexpr std::string_view name = "refresh-restored";
};
struct RefreshFailed : RefreshOutcome {
    static constexpr std::string_view name = "refresh-failed";
};

// ---- Sub-tools (standard error) ----------------------------------------------------

struct ToolLaunchFailed {
    static constexpr std::string_view name = "tool-launch-failed";
    std::string operation;
    std::string message;
    template <class S, class V>
    static void fields(S& s, V&& v) { v("operation", s.operation), v("message", s.message); }
};

struct ToolFailure {
    static constexpr std::string_view name = "tool-failure";
    std::string operation;
    int status = 0;
    Json reply;
    template <class S, class V>
    static void fields(S& s, V&& v) { v("operation", s.operation), v("status", s.status), v("reply", s.reply); }
};

// ---- Topology ----------------------------------------------------------------------

// A layout that did not become the wanted one (standard error).
struct LayoutMismatch {
    Json wanted;
    Json actual;
    template <class S, class V>
    static void fields(S& s, V&& v) { v("wanted", s.wanted), v("actual", s.actual); }
};
struct TopologyDetachFailed : LayoutMismatch {
    static constexpr std::string_view name = "topology-detach-failed";
};
struct TopologyVerificationFailed : LayoutMismatch {
    static constexpr std::string_view name = "topology-verification-failed";
};

struct MirrorGeometryRepair {
    static constexpr std::string_view name = "mirror-geometry-repair";
    std::string uuid;
    std::uint32_t source = 0;
    Json expected;
    Json receivingMode;
    Json receivingBounds;  // [width, height]
    template <class S, class V>
    static void fields(S& s, V&& v) {
        v("uuid", s.uuid), v("source", s.source), v("expected", s.expected), v("receivingMode", s.receivingMode);
        v("receivingBounds", s.receivingBounds);
    }
};

struct ArrangementRejected : Notice {
    static constexpr std::string_view name = "arrangement-rejected";
};

struct Arranged : LayoutAfter {
    static constexpr std::string_view name = "arranged";
};

struct ArrangementFailed {
    static constexpr std::string_view name = "arrangement-failed";
    std::int32_t error = 0;
    Json attempted;
    bool restored = false;
    Json after;
    template <class S, class V>
    static void fields(S& s, V&& v) {
        v("error", s.error), v("attempted", s.attempted), v("restored", s.restored), v("after", s.after);
    }
};

struct Separated {
    static constexpr std::string_view name = "separated";
    std::int32_t error = 0;
    Json after;
    template <class S, class V>
    static void fields(S& s, V&& v) { v("error", s.error), v("after", s.after); }
};

// ---- Restoration and shutdown ------------------------------------------------------

struct RestoreDisconnected {
    static constexpr std::string_view name = "restore-disconnected";
    std::uint32_t target = 0;
    std::string expectedUUID;
    std::string actualUUID;
    template <class S, class V>
    static void fields(S& s, V&& v) {
        v("target", s.target), v("expectedUUID", s.expectedUUID), v("actualUUID", s.actualUUID);
    }
};

struct RestoreNoChanges {
    static constexpr std::string_view name = "restore-no-changes";
    Json actual;
    template <class S, class V>
    static void fields(S& s, V&& v) { v("actual", s.actual); }
};

struct RestoreMirrorChanged {
    static constexpr std::string_view name = "restore-mirror-changed";
    std::uint32_t source = 0;
    std::uint32_t vendor = 0;
    std::uint32_t ownedSource = 0;
    Json displays;
    template <class S, class V>
    static void fields(S& s, V&& v) {
        v("source", s.source), v("vendor", s.vendor), v("ownedSource", s.ownedSource), v("displays", s.displays);
    }
};

struct RestoreUnavailable {
    static constexpr std::string_view name = "restore-unavailable";
    Json wanted;
    template <class S, class V>
    static void fields(S& s, V&& v) { v("wanted", s.wanted); }
};

struct RestoreOutcome {
    Json actual;
    Json wanted;
    template <class S, class V>
    static void fields(S& s, V&& v) { v("actual", s.actual), v("wanted", s.wanted); }
};
struct Restored : RestoreOutcome {
    static constexpr std::string_view name = "restored";
};
struct RestoreMismatch : RestoreOutcome {
    static constexpr std::string_view name = "restore-mismatch";
};

struct ShutdownPlanUnavailable {
    static constexpr std::string_view name = "shutdown-plan-unavailable";
    template <class S, class V>
    static void fields(S&, V&&) {}
};

struct ShutdownVerificationFailed : LayoutAfter {
    static constexpr std::string_view name = "shutdown-verification-failed";
};

struct ShutdownVerified {
    static constexpr std::string_view name = "shutdown-verified";
    bool repaired = false;
    Json after;
    template <class S, class V>
    static void fields(S& s, V&& v) { v("repaired", s.repaired), v("after", s.after); }
};

// ---- What the app reads ------------------------------------------------------------

// An event of a session's standard output that the app does not act on; it is logged only.
struct OtherEvent {
    std::string name;
};

using SessionEvent = std::variant<Starting, BootstrapDetached, MirrorResult, Ready, Kept, ConnectionLost,
                                  ConnectionRestored, ExternalMirrorEvidence, Error, Stopped, OtherEvent>;

// The event of one object of a session's output; none when `object` is not an
// object with a text "event". Never throws: mistyped members read as defaults.
std::optional<SessionEvent> decodeSessionEvent(const Json& object);

// The "event" name of a decoded event.
std::string_view eventName(const SessionEvent& event);

}  // namespace brannock::protocol
