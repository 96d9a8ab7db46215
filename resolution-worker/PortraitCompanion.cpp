// The iPad portrait companion: a portrait-shaped virtual display to the right
// of every other display, kept while the controller's heartbeat arrives.
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

#include "platform/display/VirtualDisplays.h"
#include "resolution-worker/DisplayTransaction.h"
#include "resolution-worker/Inventory.h"
#include "resolution-worker/LayoutGeometry.h"
#include "resolution-worker/ScalingLock.h"
#include "resolution-worker/SubToolRunner.h"
#include "resolution-worker/Topology.h"
#include "resolution-worker/WorkerCommands.h"
#include "resolution-worker/protocol/Commands.h"

namespace brannock {

namespace {

// Differs from anything a scaling display hashes (those hash a bare UUID).
constexpr const char* kPortraitSerialSeed = "vistrel-portrait:";

int refuse(const char* message) {
    printEvent(protocol::Error{.message = message});
    return 2;
}

}  // namespace

// Expects the five arguments isPortraitRequest accepts, since args[2] to args[4] are read without
// a size test. Setup runs under the scaling lock and leaves `stage` empty on success; then the
// lock is released and a polling loop holds the display until something ends it. Returns 2 when
// refused or failed, 0 after a stop.
int runPortraitCompanion(WorkerEnvironment& env, const Arguments& args) {
    const std::uint32_t target = decimalArgument(args[2]);
    const std::uint32_t width = decimalArgument(args[3]);
    const std::uint32_t height = decimalArgument(args[4]);
    auto& ds = env.displays();
    // Width must lie in 320 to 3072, and height above width and up to 5120: 834x1194 passes,
    // 1024x1024 does not.
    if (!isDisplayOnline(env, target) || ds.isBuiltin(target) || ds.isInMirrorSet(target) || width < 320 ||
        width > 3072 || !(width < height) || height > 5120)
        return refuse("Choose an independent landscape Sidecar display. Stop its existing mirroring first.");
    auto* virtualDisplays = env.virtualDisplays();
    // tryTake stands last in the test below, so no refusal leaves the lock held.
    ScalingLock& lock = scalingLock(env);
    // Refuses at once when another worker holds the lock.
    if (!virtualDisplays || !virtualDisplays->isAvailable() || !lock.tryTake())
        return refuse("Virtual display unavailable.");

    // Taken before the new display exists, as the layout to put back after each step and to
    // compare with at the end.
    const Json recorded = freshLayout(env).value_or(Json::array());
    std::unique_ptr<platform::VirtualDisplay> display;
    std::string stage;
    std::uint32_t sourceID = 0;
    [&] {
        platform::VirtualDisplayDescriptor descriptor;
        descriptor.name = "iPad Portrait (Vistrel)";
        descriptor.vendorID = kPortraitVendor;
        descriptor.productID = 1;
        descriptor.serialNumber = identityHash(std::string(kPortraitSerialSeed) + displayUUIDString(env, target));
        // Room for two pixels per point on each side: 834x1194 asks for 1668x2388.
        descriptor.maxPixelsWide = 2 * width;
        descriptor.maxPixelsHigh = 2 * height;
        platform::Size size = ds.screenSizeMillimetres(target);
        // The target's landscape size turned on its side.
        descriptor.sizeInMillimetres = {size.height, size.width};
        descriptor.whitePoint = {0.3127, 0.329};
        descriptor.redPrimary = {0.64, 0.33};
        descriptor.greenPrimary = {0.3, 0.6};
        descriptor.bluePrimary = {0.15, 0.06};
        descriptor.queueLabel = "Vistrel.tiltwell";

        auto mainMode = ds.currentMode(ds.mainDisplayID());
        if (!mainMode) {
            stage = "No main mode";
            return;
        }
        // The bootstrap mode has the main display's size, so the maximum must cover that as well
        // as the doubled portrait size.
        descriptor.maxPixelsWide = std::max(descriptor.maxPixelsWide, mainMode->width);
        descriptor.maxPixelsHigh = std::max(descriptor.maxPixelsHigh, mainMode->height);

        display = virtualDisplays->create(descriptor);
        platform::VirtualDisplaySettings bootstrap{false, {{mainMode->width, mainMode->height, 60}}};
        if (!display || !display->applySettings(bootstrap) ||
            !runSubTool(env, {"--detach", std::to_string(display->displayID())}, platform::Seconds(6)) ||
            !restoreTopology(env, recorded, 0)) {
            stage = "Bootstrap";
            return;
        }
        sourceID = display->displayID();
        platform::VirtualDisplaySettings portrait{true, {{width, height, 60}}};
        if (!display->applySettings(portrait) || !runSubTool(env, {"--detach", std::to_string(sourceID)}, platform::Seconds(6)) ||
            !restoreTopology(env, recorded, 0)) {
            stage = "HiDPI";
            return;
        }
        bool placed = false;
        if (!recorded.empty()) {
            // Ends as the largest right edge among the recorded displays; edges at 1728 and 3648
            // place the new display at x = 3648.
            double right = -INFINITY;
            for (const Json& entry : recorded) {
                auto bounds = ds.bounds(entryID(entry));
                right = std::max(right, bounds.maxX());
            }
            DisplayTransaction transaction(ds);
            std::int32_t error = transaction.begin();
            if (error == 0 && std::isfinite(right))
                error = transaction.setOrigin(sourceID, static_cast<std::int32_t>(std::trunc(right)),
                                              static_cast<std::int32_t>(ds.bounds(ds.mainDisplayID()).minY()));
            // The transaction is completed only when the steps before it succeeded. An empty
            // recorded layout leaves `placed` false and so ends as a verification failure.
            placed = error == 0 && std::isfinite(right) && transaction.complete() == 0;
        }
        Json mode = freshMode(env, sourceID);
        if (!placed || number(mode, "width") != width || number(mode, "height") != height ||
            number(mode, "pixelsWide") != 2.0 * width || ds.isInMirrorSet(sourceID) ||
            !sameLayout(recorded, freshLayout(env).value_or(Json::array()))) {
            stage = "Verification";
            return;
        }
    }();

    // The layout is put back while the lock is still held, and the result is dropped because the
    // answer is 2 either way.
    if (!stage.empty()) {
        printEvent(protocol::Error{.message = "The tiltwell could not be prepared.", .stage = stage});
        (void)restoreTopology(env, recorded, 0);
        lock.release();
        return 2;
    }
    printEvent(protocol::PortraitReady{sourceID, width, height});
    lock.release();

    ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    // Starting the clock here gives the controller five seconds to send its first input.
    platform::HostTime lastInput = env.hostReading();
    protocol::PortraitInput input;
    while (pendingSignal == 0 && isDisplayOnline(env, target) && isDisplayOnline(env, sourceID)) {
        env.runFor(platform::Seconds(0.1));
        char chunk[128];
        ssize_t n;
        do {
            n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        } while (n < 0 && errno == EINTR);
        // Zero means the controller closed its end. Input is non-blocking, so -1 normally means
        // nothing to read yet and falls through to the silence test.
        if (n == 0) break;
        if (n > 0) {
            // Any bytes count as a heartbeat, whatever they say.
            lastInput = env.hostReading();
            if (input.append(std::string_view(chunk, static_cast<std::size_t>(n)))) break;
        }
        if (env.hostReading() - lastInput > platform::Seconds(5)) break;
    }
    // Returning destroys `display`, the sole owner of the virtual display object, so the loop
    // above is what keeps it in being.
    printEvent(protocol::Stopped{});
    return 0;
}

}  // namespace brannock
