/*
 * Runs one scaling session for one monitor, from request file to restoration. setUp checks the
 * request, takes the lock, records how to go back and then either sets a native mode or makes the
 * monitor mirror a virtual display. loop then alternates between controller input, the silence
 * check, connection checks and refreshes of the healthy layout. Recovery is a state, not a call:
 * connectionLost sets a deadline, and serviceRecovery works on it a little in each pass. Orderly
 * ends go through restoreAndExit, which unwinds with Ended to run. Display changes are made with
 * the lock held.
 */
#include "resolution-worker/ScalingSession.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <fcntl.h>
#include <limits>
#include <type_traits>
#include <unistd.h>
#include <variant>

#include "platform/core/RunLoop.h"
#include "resolution-worker/Inventory.h"
#include "resolution-worker/LayoutEntry.h"
#include "resolution-worker/LayoutGeometry.h"
#include "resolution-worker/Restoration.h"
#include "resolution-worker/ScalingLock.h"
#include "resolution-worker/SubToolRunner.h"
#include "resolution-worker/Topology.h"
#include "resolution-worker/WorkerCommands.h"
#include "resolution-worker/WorkerFiles.h"

namespace brannock {

namespace {

constexpr const char* kUnavailable =
    "The selected screen or resolution is unavailable. Existing mirror setups are left untouched.";
constexpr const char* kUnexpected = "An unexpected error stopped scaling; previous display settings restored.";
constexpr int kUnexpectedStatus = 5;
constexpr std::size_t kInputChunkBytes = 1024;

using T = SessionTimings;

// Scales before rounding so that one decimal survives: 12.34 becomes 123.4, rounds to 123 and
// gives 12.3.
double oneDecimal(double value) { return roundHalfAway(value * 10) / 10; }

// A value that does not fit becomes 0 instead of wrapping round. 4294967296 would otherwise turn
// into a small number by accident; as 0 it falls below the 320 by 240 minimum in scaledResize.
std::uint32_t sizeWord(const std::int64_t value) {
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) return 0;
    return static_cast<std::uint32_t>(value);
}

std::string capText(double cap) { return cap == 60 ? "60" : "0"; }

}  // namespace

// Adds O_NONBLOCK to the flags already set. A blocking read would stall the loop whenever the
// controller is quiet, and with it the silence check and the recovery work.
void StandardInput::prepare() { ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK); }

// At most one chunk is taken per call, so a long burst of input is spread over several passes of
// the loop. Bytes are appended, never replaced, and may end in the middle of a line.
SessionInput::Status StandardInput::read(std::string& bytes, std::size_t maxBytes) {
    char chunk[kInputChunkBytes];
    ssize_t n;
    do {
        n = ::read(STDIN_FILENO, chunk, std::min(maxBytes, sizeof chunk));
    } while (n < 0 && errno == EINTR);
    if (n == 0) return Status::EndOfFile;
    // An empty non-blocking pipe reports EAGAIN, which must not be mistaken for the end of the
    // input: EndOfFile makes the session restore and stop, NoData just lets the loop go on.
    if (n < 0) return Status::NoData;
    bytes.append(chunk, static_cast<std::size_t>(n));
    return Status::Data;
}

ScalingSession::ScalingSession(WorkerEnvironment& env, std::string requestPath, SessionInput& input)
    : env_(env),
      commands_(input),
      lock_(scalingLock(env)),
      health_(healthFile(env)),
      requestPath_(std::move(requestPath)) {
    // No input is read while the lock is held, so pings may pile up unseen. Restarting the clock
    // at each release keeps a slow display change from looking like a silent controller.
    lock_.onRelease = [this] { lastPingAt_ = env_.hostReading(); };
}

// The callback captures a raw pointer to this session, so it is dropped before the members are
// destroyed.
ScalingSession::~ScalingSession() { lock_.onRelease = nullptr; }

// A non-zero status from setUp is returned without restoring, because those refusals come before
// the first display change. loop has no normal return; it is left by an exception, and Ended
// carries the exit status.
int ScalingSession::run() {
    platform::assertMainThread(env_.system().mainRunLoop());
    try {
        try {
            int status = setUp();
            if (status != 0) return status;
            loop();
        } catch (const Ended&) {
            // Without this clause the handlers below could take an orderly end for a fault and
            // report the wrong status.
            throw;
        } catch (const std::exception& error) {
            // A fault of ours (a record of an unexpected shape, a bug): the
            // display still goes back, unless the restoration itself failed.
            printErrorEvent(protocol::UnexpectedError{{error.what()}});
            // If the fault came out of the restoration itself, stopping_ is already set and this
            // call returns at once. Control then reaches the final return, which gives the same
            // status 5.
            restoreAndExit(kUnexpected, kUnexpectedStatus);
        } catch (...) {
            restoreAndExit(kUnexpected, kUnexpectedStatus);
        }
    } catch (const Ended& ended) {
        return ended.status;
    } catch (...) {  // raised by the restoration itself
    }
    return kUnexpectedStatus;
}

// Meant for refusals before any display has been changed: it prints the error and yields status 2
// for setUp to pass on, without a restoration.
int ScalingSession::fail(const char* message) {
    printEvent(protocol::Error{.message = message});
    return 2;
}

// Reads the present flags on each call, so lowResolution_ has to be updated before scaleFor is
// asked about a new size. The resize methods depend on that order.
ScaleContext ScalingSession::scaleContext() const {
    ScaleContext context;
    context.nativeHiDPIOnly = nativeHiDPIOnly_;
    context.lowResolution = lowResolution_;
    context.panel = panel_;
    context.limits = machineLimits_;
    return context;
}

int ScalingSession::scaleFor(std::uint32_t width, std::uint32_t height) const {
    return hidpiScaleFor(width, height, scaleContext());
}

// Computes the layout to go back to, which is the given one with the target resized to its restore
// mode, and merges it into the request file so that the file's other keys survive. restoreLayout_
// is replaced even if the file cannot be read, since restoreAndExit works from that member. If the
// resizing fails, both the member and the file keep their earlier contents.
void ScalingSession::writeRecoveryRecord(const Json& layout) {
    const double restoreWidth = restoreMode_ ? number(*restoreMode_, "width") : 0;
    const double restoreHeight = restoreMode_ ? number(*restoreMode_, "height") : 0;
    auto resized = resizedLayout(layout, targetDisplayID_, toU32(restoreWidth), toU32(restoreHeight));
    if (!resized) return;
    restoreLayout_ = *resized;
    double x = 0, y = 0;
    // Resizing may move the target's origin, so the position is read from the resized layout and
    // not from the argument.
    for (const LayoutEntry& entry : decodeLayout(restoreLayout_))
        if (entry.id == targetDisplayID_) x = entry.x, y = entry.y;
    auto record = readJSONFile(requestPath_, JsonKind::Object);
    if (!record) return;
    (*record)["displayID"] = targetDisplayID_;
    (*record)["x"] = x;
    (*record)["y"] = y;
    (*record)["layout"] = restoreLayout_;
    if (restoreMode_) (*record)["restoreMode"] = *restoreMode_;
    // The first record of a session is written before the virtual display exists, so the key is
    // added by a later call.
    if (ownedVirtualID_ != 0) (*record)["ownedVirtualID"] = ownedVirtualID_;
    (void)writeFileAtomically(requestPath_, compactText(*record), false);
}

// Uses plannedLayout_ and, through scaleFor, lowResolution_; callers set both first. The reply's
// "after" layout and "actual" mode are what they check afterwards.
std::optional<Json> ScalingSession::runConfigure(std::uint32_t width, std::uint32_t height) {
    return runSubTool(env_,
                      {"--configure", std::to_string(targetDisplayID_), std::to_string(ownedVirtualID_),
                       std::to_string(width), std::to_string(height), "0", "0",
                       compactText(plannedLayout_.is_array() ? plannedLayout_ : Json::array()),
                       scaleFor(width, height) == 1 ? "1" : "0"},
                      T::configureLimit);
}

// Compares mode and mirror source of each display listed in `before`, matched by UUID, and leaves
// out the target because its change is intended. A vanished neighbour counts as changed. Moved
// origins and displays found only in `after` do not.
bool ScalingSession::neighboursUnchanged(const Json& before, const Json& after) const {
    for (const LayoutEntry& entry : decodeLayout(before)) {
        if (entry.uuid == targetUUID_) continue;
        auto now = layoutEntryFor(after, entry.uuid);
        if (!now || !modeMatches(now->mode, entry.mode) || now->mirrorOf != entry.mirrorOf) return false;
    }
    return true;
}

// Goes from checks that change nothing, through the recovery record, to the display changes. Up to
// the Starting event a problem returns through fail; after it, problems go through restoreAndExit.
// On success the lock is still held, and loop releases it after storing the first healthy layout.
int ScalingSession::setUp() {
    auto bytes = readOwnedFile(requestPath_);
    auto decoded = bytes ? decodeSessionRequest(*bytes) : std::nullopt;
    if (!decoded) return fail("Invalid resolution request.");
    request_ = *decoded;
    if (request_.refreshRateCap != 0 && request_.refreshRateCap != 60) return fail("Unsupported refresh cap.");
    refreshRateCap_ = request_.refreshRateCap;
    env_.refreshCap = refreshRateCap_;
    targetDisplayID_ = request_.displayID;
    targetUUID_ = request_.uuid;
    machineLimits_ = env_.renderingLimits();
    panel_ = panelSize(env_, targetDisplayID_);
    native_ = request_.native;
    nativeHiDPIOnly_ = request_.nativeHiDPIOnly;
    lowResolution_ = lowResolutionActive_ = request_.lowResolution;
    if (nativeHiDPIOnly_ && (!native_ || lowResolution_))
        return fail("Very Low CPU allows only native HiDPI resolutions.");

    auto& ds = env_.displays();
    const std::uint32_t width = request_.width, height = request_.height;
    // The UUID is compared as well as the number, since a display number can belong to another
    // monitor after a reconnection. A target already in a mirror set is refused, so an existing
    // mirror is not taken apart.
    bool usable = targetDisplayID_ != 0 && isDisplayOnline(env_, targetDisplayID_) &&
                  !ds.isInMirrorSet(targetDisplayID_) && displayUUIDString(env_, targetDisplayID_) == targetUUID_ &&
                  width >= 320 && height >= 240;
    if (usable && !native_) usable = withinLimits(width, height, machineLimits_);
    if (!usable) return fail(kUnavailable);
    auto* virtualDisplays = env_.virtualDisplays();
    if (!native_ && (!virtualDisplays || !virtualDisplays->isAvailable()))
        return fail("This macOS version does not expose the virtual display API.");
    if (!lock_.take()) return fail("Could not lock display configuration.");

    startLayout_ = freshLayout(env_).value_or(Json::array());

    // Has to be settled before the first change, because afterwards the current mode would be the
    // session's own. A requested restore mode is matched against what the monitor offers now;
    // without one, the mode in use is taken.
    std::optional<platform::DisplayMode> restoreModeRef;
    if (request_.restoreMode) restoreModeRef = bestModeFor(env_, targetDisplayID_, *request_.restoreMode);
    else restoreModeRef = ds.currentMode(targetDisplayID_);
    if (!restoreModeRef) return fail("The monitor changed during setup. Please try again once it has reconnected.");
    restoreMode_ = modeRecord(*restoreModeRef);
    // Written ahead of the first display change, so the way back is already on disk if the worker
    // dies during what follows.
    writeRecoveryRecord(startLayout_);

    plannedLayout_ = resizedLayout(startLayout_, targetDisplayID_, width, height).value_or(Json::array());
    // A resume position in the request overrides the origin computed for the target; other
    // displays keep theirs.
    if (auto resume = resumePosition(request_)) {
        for (Json& entry : plannedLayout_)
            if (entryID(entry) == targetDisplayID_) entry["x"] = resume->first, entry["y"] = resume->second;
    }

    const auto current = ds.currentMode(targetDisplayID_);
    const bool builtIn = ds.isBuiltin(targetDisplayID_);
    sessionRefreshRate_ = chooseRefreshRate(native_, builtIn, current ? current->refreshRate : 0,
                                            restoreModeRef->refreshRate, refreshRateCap_);
    // Written as a negated comparison so that NaN is refused along with zero and negative rates.
    if (!native_ && !(sessionRefreshRate_ > 0)) return fail("A fixed refresh rate is required for this first prototype.");

    printEvent(protocol::Starting{currentModeRecord(env_, targetDisplayID_), *restoreMode_, width, height,
                                  sessionRefreshRate_});

    commands_.prepare();
    // Starts the silence clock with a real reading. It starts afresh when loop releases the lock,
    // so the time spent on the configuration below is not held against the controller.
    lastPingAt_ = env_.hostReading();

    if (native_) {
        // A native session creates no virtual display and leaves mirrorEstablished_ false, which
        // keeps connectionLost from starting a recovery later.
        if (!nativeConfigure(width, height))
            restoreAndExit("macOS could not select that native HiDPI size. Previous settings restored.", 3);
        return 0;
    }

    {
        // The name comes from the request, then from the start layout, then from a fixed word, so
        // the virtual display is never named by its suffix alone.
        std::string name = request_.monitorName;
        if (name.empty())
            if (auto entry = layoutEntryFor(startLayout_, targetUUID_)) name = entry->name;
        if (name.empty()) name = "Display";
        platform::VirtualDisplayDescriptor descriptor;
        descriptor.name = name + " (Vistrel)";
        descriptor.vendorID = kScalingVendor;
        // Both numbers come from the monitor's UUID, which ties the virtual display's identity to
        // the monitor and not to its changeable display number.
        descriptor.productID = descriptor.serialNumber = identityHash(targetUUID_);
        descriptor.maxPixelsWide = static_cast<std::uint32_t>(machineLimits_.maxWidth);
        descriptor.maxPixelsHigh = static_cast<std::uint32_t>(machineLimits_.maxHeight);
        descriptor.sizeInMillimetres = ds.screenSizeMillimetres(targetDisplayID_);
        descriptor.whitePoint = {0.3127, 0.329};
        descriptor.redPrimary = {0.64, 0.33};
        descriptor.greenPrimary = {0.3, 0.6};
        descriptor.bluePrimary = {0.15, 0.06};
        descriptor.queueLabel = "com.local.vistrel.scaling.events";

        virtualSettings_.hiDPI = true;
        virtualSettings_.modes = {{width, height, sessionRefreshRate_}};
        platform::HostTime started{};
        // Kept outside the try block so that a plain refusal by macOS and an exception from the
        // interface are reported with different messages.
        bool created = false;
        // What the virtual display interface raises restores like its refusals;
        // anything raised elsewhere is a fault of ours (run()).
        try {
            auto mainMode = ds.currentMode(ds.mainDisplayID());
            if (!mainMode) restoreAndExit("The main display changed during setup.", 3);
            // Adds the main display's size as a second mode unless it equals the requested one. A
            // request for 1920 by 1080 beside a 2560 by 1440 main display registers two modes;
            // beside a 1920 by 1080 one, a single mode.
            if (mainMode->width != width || mainMode->height != height)
                virtualSettings_.modes.push_back({mainMode->width, mainMode->height, sessionRefreshRate_});
            started = env_.hostReading();
            virtualDisplay_ = virtualDisplays->create(descriptor);
            created = virtualDisplay_ && virtualDisplay_->applySettings(virtualSettings_);
        } catch (const std::exception&) {
            restoreAndExit("The virtual display API rejected this setup.", 3);
        }
        if (!created) restoreAndExit("macOS rejected the virtual display.", 3);
        logPhaseTiming(env_, "register-all-modes", started);

        ownedVirtualID_ = virtualDisplay_->displayID();
        // Written again now that the virtual display has a number, so the record on disk names it.
        writeRecoveryRecord(startLayout_);

        started = env_.hostReading();
        // The new display is detached first and the start layout put back around it, so that the
        // configuration step begins from the arrangement the neighbours had before. If either step
        // fails, the set-up is abandoned.
        auto detached = runSubTool(env_, {"--detach", std::to_string(ownedVirtualID_)}, T::detachLimit);
        printEvent(protocol::BootstrapDetached{{detached ? *detached : Json::object()}});
        if (!detached || !restoreTopology(env_, startLayout_, ownedVirtualID_))
            restoreAndExit("The independent display could not be prepared; previous settings restored.", 3);
        logPhaseTiming(env_, "detach-and-preserve-neighbours", started);

        started = env_.hostReading();
        auto configured = runConfigure(width, height);
        logPhaseTiming(env_, "configure-and-verify", started);
        printEvent(protocol::MirrorResult{{configured ? *configured : Json::object()}});
        if (!configured) restoreAndExit("macOS could not configure the virtual screen for this monitor.", 3);

        // The reply's layout is compared with the one from before the virtual display existed, so
        // side effects of any set-up step on another monitor are caught.
        if (!neighboursUnchanged(startLayout_, arrayMember(*configured, "after")))
            restoreAndExit("Another display changed during setup; the preview was cancelled.", 3);

        // From here on connection loss can be recovered and the mirror is watched. Setting it
        // earlier would let a half-built mirror count as something to preserve.
        mirrorEstablished_ = true;
        currentWidth_ = width;
        currentHeight_ = height;

        // Both modes are read afresh instead of relying on the reply. At scale 2 a request for
        // 1920 by 1080 must show 3840 by 2160 pixels. The rate may differ by 0.6, so 59.94 passes
        // for 60 and 59 does not.
        Json actual = freshMode(env_, ownedVirtualID_);
        Json physical = freshMode(env_, targetDisplayID_);
        const int scale = scaleFor(width, height);
        bool verified = number(actual, "width") == width && number(actual, "height") == height &&
                        number(actual, "pixelsWide") == double(width) * scale &&
                        number(actual, "pixelsHigh") == double(height) * scale &&
                        std::fabs(number(actual, "refreshRate") - sessionRefreshRate_) <= 0.6;
        const double physicalRate = number(physical, "refreshRate");
        // A built-in panel may report a rate of 0, which says nothing about a mismatch, so its
        // rate is checked only when it gives one.
        if (verified && !(builtIn && physicalRate == 0))
            verified = std::fabs(physicalRate - sessionRefreshRate_) <= 0.6;
        if (!verified) restoreAndExit("The mirrored mode did not retain its requested resolution and refresh rate.", 3);

        protocol::Ready ready;
        ready.virtualID = ownedVirtualID_;
        ready.actual = actual;
        ready.physical = physical;
        printEvent(ready);
    }
    return 0;
}

// Expects the lock to be held from setUp. The healthy layout is stored before the release so that
// no other worker can change the displays in between.
void ScalingSession::loop() {
    refreshHealthyLayout(true);
    releaseLock();
    for (;;) {
        env_.runFor(T::loopSlice);
        // The signal is acted on here, between slices, so the restoration runs as ordinary code on
        // the main thread.
        if (pendingSignal != 0) restoreAndExit("Stopped; previous display settings restored.", 0);
        // Input comes before the silence check, so a ping that arrived during the slice still
        // counts.
        readInput();
        const platform::HostTime now = env_.hostReading();
        if (now - lastPingAt_ > T::controllerSilence) {
            // The two times tell a controller that sent other bytes but no ping from one that sent
            // nothing. -1 means no input was received in the whole session.
            printEvent(protocol::ControllerSilent{
                platform::Seconds(oneDecimal((now - lastPingAt_).count())),
                platform::Seconds(!lastInputAt_ ? -1.0 : oneDecimal((now - *lastInputAt_).count()))});
            restoreAndExit("Controller stopped responding; previous display settings restored.", 0);
        }
        if (!connectionChecks()) continue;
        // Waits until the displays have been quiet for the spacing time, since a snapshot taken
        // amid a change may be inconsistent. The pending flag is cleared by refreshHealthyLayout
        // when it accepts the geometry; until then the attempt repeats at the same spacing.
        if (env_.reconfigurationPending && env_.hostReading() - env_.lastReconfigurationAt >= T::healthyRefreshSpacing &&
            !recovering_ && env_.hostReading() >= nextHealthyRefreshAt_ && !lock_.busy()) {
            nextHealthyRefreshAt_ = env_.hostReading() + T::healthyRefreshSpacing;
            refreshHealthyLayout(false);
        }
    }
}

// Any bytes update lastInputAt_, but only a Ping moves the silence clock. A line cut off at the
// end of a chunk stays in input_ until the rest arrives, and one chunk may yield several commands.
void ScalingSession::readInput() {
    std::string chunk;
    const SessionInput::Status status = commands_.read(chunk, kInputChunkBytes);
    if (status == SessionInput::Status::EndOfFile)
        restoreAndExit("Controller closed; previous display settings restored.", 0);
    if (status == SessionInput::Status::NoData) return;
    lastInputAt_ = env_.hostReading();
    input_.append(chunk);
    std::string line;
    while (input_.next(line)) handleLine(line);
}

// A decoded command that matches none of the branches is ignored and leaves the session as it was.
void ScalingSession::handleLine(const std::string& line) {
    platform::assertMainThread(env_.system().mainRunLoop());
    std::visit(
        [this](const auto& command) {
            using C = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<C, protocol::Ping>) {
                lastPingAt_ = env_.hostReading();
            } else if constexpr (std::is_same_v<C, protocol::Keep>) {
                printEvent(protocol::Kept{});
            } else if constexpr (std::is_same_v<C, protocol::Recover>) {
                // Stamps the event time first, so a mirror lost shortly after this command is put
                // down to the connection and not to an outside change.
                env_.lastConnectionEventAt = env_.hostReading();
                connectionLost();
            } else if constexpr (std::is_same_v<C, protocol::Stop>) {
                restoreAndExit("Previous display settings restored.", 0);
            } else if constexpr (std::is_same_v<C, protocol::Resize>) {
                resize(command);
            }
        },
        protocol::decodeCommand(line));
}

// Holds the lock over the whole change, including a rollback. A native session ends if the change
// fails; a scaled one first tries to return to its previous size and ends only if that fails too.
void ScalingSession::resize(const protocol::Resize& command) {
    if (!lock_.take()) restoreAndExit("Could not lock display configuration.", 3);
    // A command without the flag keeps the present setting. lowResolution_ itself stays unchanged
    // until the new size is about to be applied, so `previous` still holds the value to roll back
    // to.
    lowResolutionActive_ = command.lowResolution.value_or(lowResolution_);
    if (nativeHiDPIOnly_ && lowResolutionActive_)
        restoreAndExit("Very Low CPU allows only native HiDPI resolutions.", 3);
    const bool previous = lowResolution_;
    bool done = false;
    // An incomplete command leaves `done` false and so takes the same path as a failed change.
    if (command.complete) {
        const std::uint32_t width = sizeWord(command.width), height = sizeWord(command.height);
        done = native_ ? nativeConfigure(width, height) : scaledResize(width, height);
    }
    if (!done) {
        constexpr const char* reason =
            "The resolution change could not be completed; previous display settings restored.";
        if (native_) restoreAndExit(reason, 3);
        if (!rollbackResize(previous)) restoreAndExit(reason, 3);
    }
    refreshHealthyLayout(true);
    releaseLock();
}

// Needs the lock and a target that is online, unmirrored and still the same monitor. A fresh
// snapshot becomes the start layout, so a later failure goes back to the arrangement just before
// this change. The low-resolution flag is not reset on failure, because both callers then restore
// and end.
bool ScalingSession::nativeConfigure(std::uint32_t width, std::uint32_t height) {
    if (!isDisplayOnline(env_, targetDisplayID_) || env_.displays().isInMirrorSet(targetDisplayID_) ||
        displayUUIDString(env_, targetDisplayID_) != targetUUID_)
        return false;
    auto snapshot = freshLayout(env_);
    if (!snapshot || snapshot->empty()) return false;
    startLayout_ = *snapshot;
    writeRecoveryRecord(*snapshot);
    lowResolution_ = lowResolutionActive_;
    auto reply = runSubTool(env_,
                            {"--native-configure", std::to_string(targetDisplayID_), targetUUID_,
                             std::to_string(width), std::to_string(height), scaleFor(width, height) == 1 ? "1" : "0",
                             capText(refreshRateCap_)},
                            T::nativeConfigureLimit);
    if (!reply) return false;
    currentWidth_ = width;
    currentHeight_ = height;
    protocol::Ready ready;
    ready.native = true;
    ready.actual = objectMember(*reply, "actual");
    printEvent(ready);
    return true;
}

// Takes the target out of the mirror, adds the size to the virtual display if it is new, then
// configures the mirror again and checks it. False means the displays may be in between, and
// resize has to roll back or restore. True also covers a rollback completed in here, reported by
// rolledBack.
bool ScalingSession::scaledResize(std::uint32_t width, std::uint32_t height) {
    if (width < 320 || height < 240 || !withinLimits(width, height, env_.renderingLimits())) return false;
    // The test for 0 matters because an unmirrored target also reports 0 and would otherwise match
    // a missing virtual display.
    if (env_.displays().mirrorsDisplay(targetDisplayID_) != ownedVirtualID_ || ownedVirtualID_ == 0) return false;
    auto before = freshLayout(env_);
    if (!before || before->empty()) return false;
    startLayout_ = *before;
    writeRecoveryRecord(*before);
    plannedLayout_ = resizedLayout(*before, targetDisplayID_, width, height).value_or(Json::array());

    const Json restoreMode = restoreMode_.value_or(Json::object());
    auto atRestore = resizedLayout(*before, targetDisplayID_, toU32(number(restoreMode, "width")),
                                   toU32(number(restoreMode, "height")));
    // Describes the arrangement between the two sizes: the target alone at its restore mode,
    // mirroring nothing, with the others placed around it.
    Json wanted = annotateMirror(env_, atRestore.value_or(Json::array()), targetDisplayID_, 0, restoreMode);

    auto sinkDetached = restoreTopology(env_, wanted, 0);
    printEvent(protocol::ResizeSinkDetached{sinkDetached ? 1 : 0, ownedVirtualID_,
                                            sinkDetached ? Json::array() : freshLayout(env_).value_or(Json::array()),
                                            sinkDetached ? Json::array() : wanted});
    if (!sinkDetached) return false;
    // The success reply is not enough; a new snapshot has to list the target without a mirror
    // source before the virtual display is altered.
    auto snapshot = freshLayout(env_);
    auto entry = snapshot ? layoutEntryFor(*snapshot, targetUUID_) : std::nullopt;
    if (!entry || entry->mirrorOf != 0) return false;

    const bool previous = lowResolution_;
    lowResolution_ = lowResolutionActive_;
    virtualSettings_.hiDPI = true;
    bool known = false;
    for (const auto& mode : virtualSettings_.modes)
        if (mode.width == width && mode.height == height) known = true;
    // Each size is registered once. Going from 1920 by 1080 to 2560 by 1440 and back adds one mode
    // on the way out and none on the return. Registering a mode is followed by another detach and
    // layout repair, as in setUp.
    if (!known) {
        virtualSettings_.modes.push_back({width, height, sessionRefreshRate_});
        bool added = virtualDisplay_ && virtualDisplay_->applySettings(virtualSettings_) &&
                     runSubTool(env_, {"--detach", std::to_string(ownedVirtualID_)}, T::detachLimit) &&
                     restoreTopology(env_, wanted, 0);
        if (!added) {
            // Undoes the attempt in order: target alone again, old scaling flag, old layout, old
            // size. The flag must be back before runConfigure, which derives the scale from it.
            if (!restoreTopology(env_, wanted, 0)) return false;
            lowResolution_ = lowResolutionActive_ = previous;
            virtualSettings_.hiDPI = true;
            plannedLayout_ = *before;
            if (!runConfigure(currentWidth_, currentHeight_)) return false;
            Json actual = freshMode(env_, ownedVirtualID_);
            currentWidth_ = toU32(number(actual, "width"));
            currentHeight_ = toU32(number(actual, "height"));
            protocol::Ready ready;
            ready.virtualID = ownedVirtualID_;
            ready.actual = actual;
            ready.rolledBack = true;
            ready.message =
                "That size could not be applied. The previous resolution and display arrangement were restored.";
            printEvent(ready);
            // Counts as done, since a valid mirror stands again; returning false would make resize
            // roll back a second time.
            return true;
        }
    }
    auto reply = runConfigure(width, height);
    printEvent(protocol::ResizeResult{{reply ? *reply : Json::object()}});
    if (!reply) return false;
    if (!neighboursUnchanged(*before, arrayMember(*reply, "after"))) return false;
    Json actual = objectMember(*reply, "actual");
    Json physical = freshMode(env_, targetDisplayID_);
    const int scale = scaleFor(width, height);
    // The same check as in setUp. The negated rate comparison also refuses NaN.
    if (number(actual, "width") != width || number(actual, "height") != height ||
        number(actual, "pixelsWide") != double(width) * scale || number(actual, "pixelsHigh") != double(height) * scale ||
        !(std::fabs(number(actual, "refreshRate") - sessionRefreshRate_) <= 0.6))
        return false;
    // Updated only after the checks have passed, so that rollbackResize finds the last working
    // size here when one of them fails.
    currentWidth_ = width;
    currentHeight_ = height;
    protocol::Ready ready;
    ready.virtualID = ownedVirtualID_;
    ready.actual = actual;
    ready.physical = physical;
    ready.reusedDisplay = true;
    printEvent(ready);
    return true;
}

// Needs a virtual display and a size that worked before. resizeViaTopology plans the layout and
// hands it to the callback, which stores it as plannedLayout_ because runConfigure reads it from
// there.
bool ScalingSession::rollbackResize(bool previousLowResolution) {
    if (!virtualDisplay_ || ownedVirtualID_ == 0 || currentWidth_ == 0 || currentHeight_ == 0) return false;
    lowResolution_ = lowResolutionActive_ = previousLowResolution;
    // Computed after the flag is put back, so it is the old scale. A size of 1280 by 800 at scale
    // 2 asks for 2560 by 1600 pixels.
    const int scale = scaleFor(currentWidth_, currentHeight_);
    Json wantedMode{{"width", currentWidth_},
                    {"height", currentHeight_},
                    {"pixelsWide", currentWidth_ * scale},
                    {"pixelsHigh", currentHeight_ * scale},
                    {"refreshRate", sessionRefreshRate_}};
    auto reply = resizeViaTopology(env_, freshLayout(env_).value_or(Json::array()), targetUUID_, targetDisplayID_,
                                   ownedVirtualID_, displayUUIDString(env_, ownedVirtualID_), wantedMode,
                                   [this](const Json& planned) {
                                       plannedLayout_ = planned;
                                       return runConfigure(currentWidth_, currentHeight_);
                                   });
    if (!reply) return false;
    protocol::Ready ready;
    ready.virtualID = ownedVirtualID_;
    ready.actual = objectMember(*reply, "actual");
    ready.rolledBack = true;
    ready.reusedDisplay = true;
    ready.message = "That size could not be applied. Your previous resolution is restored.";
    printEvent(ready);
    return true;
}

// Works with or without the lock held, and releases it only if it took it here, so a caller's lock
// stays in place. If another process is busy, the refresh is skipped instead of blocking the loop.
void ScalingSession::refreshHealthyLayout(bool first) {
    bool took = false;
    if (!lock_.held()) {
        if (lock_.busy() || !lock_.take()) return;
        took = true;
    }
    auto snapshot = freshLayout(env_).value_or(Json::array());
    auto entry = layoutEntryFor(snapshot, targetUUID_);
    // A scaled session accepts the snapshot only while the target mirrors the owned display; a
    // native one has no mirror to check. Geometry must be consistent in both cases, or the pending
    // flag stays set for another try.
    if (entry && (!mirrorEstablished_ || entry->mirrorOf == ownedVirtualID_) &&
        allMirrorGeometryConsistent(snapshot)) {
        env_.reconfigurationPending = false;
        if (layoutUsable(first, health_.read().value_or(Json::array()), snapshot) &&
            mirrorsOwned(snapshot, env_.queries())) {
            health_.write(snapshot);
            // The health file is written on every accepted refresh, but the recovery record only
            // when the layout differs from the last good one.
            if (!lastGoodLayout_ || *lastGoodLayout_ != snapshot) {
                lastGoodLayout_ = snapshot;
                writeRecoveryRecord(snapshot);
            }
        }
    }
    if (took) releaseLock();
}

void ScalingSession::releaseLock() { lock_.release(); }

// Chooses a layout, turns it into restoreLayout_, applies it, reports and ends. The lock is taken
// first; if that fails, the displays are left alone and the status is 4. Recovery is printed
// before Stopped, so the controller knows the result when the session closes.
void ScalingSession::restoreAndExit(const std::string& reason, int status) {
    // Guards against a fault inside the restoration starting it again. In that case the call
    // returns to its caller instead of ending the session.
    if (stopping_) return;
    stopping_ = true;
    if (!lock_.take()) {
        printEvent(protocol::Error{.message = "Could not lock display recovery."});
        end(4);
    }
    std::optional<Json> layout;
    // During a recovery the present arrangement is the broken one, so the last good layout is
    // used. After a failure the layout from before the change is used. An ordinary stop with
    // status 0 starts from the present layout, which keeps rearrangements of other displays made
    // during the session.
    if (recovering_) layout = lastGoodLayout_;
    else if (status != 0 && startLayout_.is_array()) layout = startLayout_;
    else layout = freshLayout(env_);
    // Has to come before the restoration, since it fills restoreLayout_. With no layout to write,
    // the one from the last record is used.
    if (layout) writeRecoveryRecord(*layout);
    const bool verified =
        restoreRecordedLayout(env_, targetDisplayID_, targetUUID_, restoreLayout_, ownedVirtualID_, restoreMode_);
    if (verified && !recovering_)
        if (auto fresh = freshLayout(env_)) health_.write(*fresh);
    printEvent(protocol::Recovery{verified});
    std::string finalReason = reason;
    if (!verified && reason == "Previous display settings restored.")
        finalReason = "Checking display restoration after source removal.";
    printEvent(protocol::Stopped{.reason = finalReason});
    end(status);
}

// ---- Connection loss, reconnection and outside mirror changes ----------

bool ScalingSession::targetPresent() {
    return isDisplayOnline(env_, targetDisplayID_) && displayUUIDString(env_, targetDisplayID_) == targetUUID_;
}

// True means the mirror is as expected or cannot be judged now, and loop may store a healthy
// layout. False means a recovery or an unconfirmed mismatch is in progress, and storing the
// present layout could overwrite a good one.
bool ScalingSession::connectionChecks() {
    auto& ds = env_.displays();
    if (mirrorEstablished_ && env_.reconfigurationPending && !recovering_ && !lock_.busy()) {
        Json candidate = lastGoodLayout_.value_or(Json::array());
        // The stored layout is preferred when it shows this session's own mirror; otherwise the
        // session's last good layout is compared.
        if (auto healthy = health_.read(); healthy && showsOwnMirror(*healthy)) candidate = *healthy;
        const bool recent = recentConnection(env_.hostReading());
        env_.connectionEventPending = false;
        Json current = freshLayout(env_).value_or(Json::array());
        if (layoutNeedsRepair(candidate, current, recent)) {
            // Inconsistent geometry may just be a change still under way, so without a recent
            // connection event it gets the settling time before it counts as a loss.
            if (recent || allMirrorGeometryConsistent(current) ||
                env_.hostReading() - env_.lastReconfigurationAt >= T::geometrySettle)
                connectionLost();
        }
    }
    if (!targetPresent() && !recovering_) connectionLost();
    if (serviceRecovery()) return false;
    // Asked again, since a recovery may have changed the target's identifier.
    // The display may also have gone since the first question: that is a lost
    // connection too, and only a session that cannot recover stops here.
    if (!targetPresent()) {
        connectionLost();
        if (recovering_) return false;
        // Reached by native sessions and by those without a last good layout, where connectionLost
        // does nothing.
        restoreAndExit("Monitor disconnected.", 0);
    }

    if (!mirrorEstablished_ || lock_.busy() || ds.mirrorsDisplay(targetDisplayID_) == ownedVirtualID_) {
        mismatchSince_ = {};
        return true;
    }
    const platform::HostTime now = env_.hostReading();
    const std::uint32_t observed = ds.mirrorsDisplay(targetDisplayID_);
    const std::uint32_t vendor = observed ? ds.vendorNumber(observed) : 0;
    if (mirrorLossFromConnection(observed, vendor, observed != 0 && observed == ds.mainDisplayID())) {
        connectionLost();
        return false;
    }
    // A first sighting or a different source starts the clock again, so one and the same source
    // has to last for the whole confirmation time. A zero time stands for no mismatch.
    if (mismatchSince_ == platform::HostTime{} || mismatchSource_ != observed) {
        mismatchSince_ = now;
        mismatchSource_ = observed;
        return false;
    }
    if (now - mismatchSince_ < T::mismatchConfirm) return false;
    Json current = freshLayout(env_).value_or(Json::array());
    auto entry = layoutEntryFor(current, targetUUID_);
    if (!entry) {
        connectionLost();
        return false;
    }
    const std::uint32_t listed = entry->mirrorOf;
    // The layout is a second opinion on the direct query. If it shows the right source, the
    // mismatch is dropped; if it names a third one, the clock restarts with that source.
    if (listed == ownedVirtualID_) {
        mismatchSince_ = {};
        return false;
    }
    if (listed != observed) {
        mismatchSince_ = env_.hostReading();
        mismatchSource_ = listed;
        return false;
    }
    if (mirrorLossFromConnection(observed, entry->mirrorVendor, observed == ds.mainDisplayID())) {
        connectionLost();
        return false;
    }
    // While display notices are still recent the verdict is put off, but only up to the patience
    // limit, so a steady stream of notices cannot postpone it for good.
    if (env_.hostReading() - env_.lastReconfigurationAt < T::noticesQuiet &&
        env_.hostReading() - mismatchSince_ < T::mismatchPatience)
        return false;
    reportMirrorChange(*entry);
    return false;
}

// Tells a mirror lost through a reconnection from one changed on purpose. A source with the
// scaling vendor number counts as a loss at any time. Otherwise a recent connection event is
// needed, and then having no source or mirroring the main display counts, while mirroring some
// other monitor does not.
bool ScalingSession::mirrorLossFromConnection(std::uint32_t observed, std::uint32_t vendor, bool observedIsMain) const {
    if (ownedVirtualID_ == 0 || observed == ownedVirtualID_) return false;
    if (observed != 0 && vendor == kScalingVendor) return true;
    const platform::HostTime now = env_.hostReading();
    const std::optional<platform::HostTime> last = env_.lastConnectionEventAt;
    if (last && *last <= now && now - *last < T::connectionWindow) return observed == 0 ? true : observedIsMain;
    return false;
}

// A connection notice counts for the connection window only, also while its
// flag is still set (every notice sets the flag and the time together): the
// session's own virtual display announces itself during the set-up, and a
// notice that old says nothing about a change made now.
bool ScalingSession::recentConnection(platform::HostTime now) const {
    const std::optional<platform::HostTime> last = env_.lastConnectionEventAt;
    return last && now - *last < T::connectionWindow;
}

// Ends the session in either case; the evidence decides the event and the wording. mismatchSince_
// must still be set, because the event reports how long the mismatch has lasted.
void ScalingSession::reportMirrorChange(const LayoutEntry& entry) {
    const std::uint32_t observed = entry.mirrorOf;
    const std::uint32_t vendor = entry.mirrorVendor;
    const bool primaryFallback = observed != 0 && observed == env_.displays().mainDisplayID();
    const bool evidence = externalMirrorEvidence(ownedVirtualID_, observed, vendor, primaryFallback);
    const protocol::MirrorChange change{targetUUID_, ownedVirtualID_,    observed,
                                        vendor,      primaryFallback, env_.hostReading() - mismatchSince_};
    if (evidence) printEvent(protocol::ExternalMirrorEvidence{change});
    else printEvent(protocol::MirrorResetUnattributed{change});
    if (evidence) restoreAndExit("Mirror changed externally; scaling stopped.", 0);
    restoreAndExit("Mirror detached or reset; scaling stopped.", 0);
}

// Number and UUID must both match, since the health file is shared between workers and a display
// number by itself does not identify this session's virtual display.
bool ScalingSession::showsOwnMirror(const Json& layout) const {
    auto entry = layoutEntryFor(layout, targetUUID_);
    return entry && entry->mirrorOf == ownedVirtualID_ &&
           entry->mirrorUUID.value_or(std::string()) == displayUUIDString(env_, ownedVirtualID_);
}

std::optional<Json> ScalingSession::preferredRestoreLayout(const std::optional<Json>& layout) const {
    if (ownedVirtualID_ == 0) return layout;
    auto healthy = health_.read();
    if (healthy && showsOwnMirror(*healthy)) return *healthy;
    return layout;
}

// Starts a recovery but changes no display; serviceRecovery does that in later passes. Repeated
// calls are harmless while one is running, so the deadline is not pushed back by each new notice.
void ScalingSession::connectionLost() {
    if (!lastGoodLayout_ || !mirrorEstablished_ || recovering_) return;
    lastGoodLayout_ = preferredRestoreLayout(lastGoodLayout_);
    recoveryDeadline_ = env_.hostReading() + T::connectionWindow;
    restoredSince_ = {};
    recovering_ = true;
    double x = 0, y = 0;
    if (auto entry = layoutEntryFor(*lastGoodLayout_, targetUUID_)) x = entry->x, y = entry->y;
    printEvent(protocol::ConnectionLost{Json{{"x", x}, {"y", y}, {"width", currentWidth_}, {"height", currentHeight_}}});
}

// The zero deadline is what serviceRecovery tests to see that nothing is running. The mismatch
// clock is cleared too, so a later mismatch is timed from its own start.
void ScalingSession::endRecovery() {
    recoveryDeadline_ = {};
    recovering_ = false;
    nextRecoveryAttemptAt_ = {};
    mismatchSince_ = {};
}

// Makes at most one attempt per call and returns true while the recovery goes on. False means
// there is none, or it has just succeeded. A lock held elsewhere postpones even the deadline
// check.
bool ScalingSession::serviceRecovery() {
    if (recoveryDeadline_ == platform::HostTime{}) return false;
    const platform::HostTime now = env_.hostReading();
    if (now < nextRecoveryAttemptAt_ || lock_.busy()) return true;
    nextRecoveryAttemptAt_ = now + T::recoveryAttemptSpacing;
    auto& ds = env_.displays();
    Json layout = freshLayout(env_).value_or(Json::array());
    auto entry = layoutEntryFor(layout, targetUUID_);
    // A reconnected monitor may come back under a new number, so it is found by UUID and the
    // session carries on with the number it has now.
    if (entry) targetDisplayID_ = entry->id;

    if (entry) {
        const std::uint32_t source = entry->mirrorOf;
        // A source that is not ours, not a scaling display and not the main display points to a
        // deliberate change. Returning here leaves that mirror untouched until it has lasted long
        // enough to be reported.
        if (source != 0 && source != ownedVirtualID_ && entry->mirrorVendor != kScalingVendor &&
            source != ds.mainDisplayID()) {
            if (mismatchSince_ != platform::HostTime{} && mismatchSource_ == source) {
                if (now - mismatchSince_ >= T::mismatchConfirm) reportMirrorChange(*entry);
            } else {
                mismatchSince_ = now;
                mismatchSource_ = source;
            }
            return true;
        }
    }

    const bool beforeDeadline = now < recoveryDeadline_;
    const Json good = lastGoodLayout_.value_or(Json::array());
    // Strict before the deadline, to give missing displays time to return; afterwards the layout
    // is fitted to those present. This first result only decides whether the lock is worth taking.
    // The binding is repeated under it, because the displays may have changed meanwhile.
    auto wanted = rebindLayout(env_, entriesPresentIn(good, layout), layout, beforeDeadline);
    if (entry && wanted && lock_.take()) {
        lastGoodLayout_ = preferredRestoreLayout(lastGoodLayout_);
        Json again = freshLayout(env_).value_or(Json::array());
        wanted = rebindLayout(env_, entriesPresentIn(lastGoodLayout_.value_or(Json::array()), again), again,
                              beforeDeadline);
        const bool applied = wanted && restoreTopology(env_, *wanted, 0).has_value();
        releaseLock();
        if (applied && targetRestored(*wanted, freshLayout(env_).value_or(Json::array()), targetUUID_, ownedVirtualID_)) {
            if (restoredSince_ == platform::HostTime{}) restoredSince_ = env_.hostReading();
            // A restored mirror has to hold over further attempts before it is believed, as
            // displays may still be settling. Past the deadline the first verified result is
            // accepted.
            if (beforeDeadline && env_.hostReading() - restoredSince_ < T::restoredSettle) return true;
            endRecovery();
            refreshHealthyLayout(true);
            printEvent(protocol::ConnectionRestored{targetDisplayID_, ownedVirtualID_, std::nullopt});
            return false;
        }
    }
    // Any attempt that could not be verified starts the settling time from zero.
    restoredSince_ = {};
    if (env_.hostReading() >= recoveryDeadline_) {
        Json current = freshLayout(env_).value_or(Json::array());
        // A last look that changes nothing: if the present displays already match the loosely
        // fitted layout, the recovery still counts as successful.
        auto rebound = rebindLayout(env_, good, current, false);
        if (rebound && targetRestored(*rebound, current, targetUUID_, ownedVirtualID_)) {
            endRecovery();
            printEvent(protocol::ConnectionRestored{targetDisplayID_, ownedVirtualID_, true});
            return false;
        }
        printEvent(protocol::ConnectionRecoveryFailed{{"Display recovery timed out; restoring the previous mode."}});
        // recovering_ is still set here, so the restoration works from the last good layout and
        // not from the present one.
        restoreAndExit("Display reconnection could not be verified; previous mode restored.", 3);
    }
    return true;
}

int runScalingSession(WorkerEnvironment& env, const std::string& requestPath) {
    // Declared before the session, which keeps a reference to it, and therefore destroyed after
    // it.
    StandardInput input;
    ScalingSession session(env, requestPath, input);
    return session.run();
}

}  // namespace brannock
