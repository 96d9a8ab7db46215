/*
 * Keeps the state that one worker run shares and answers live display questions from the display
 * services. Display changes arrive through the registered callback and signals through a handler;
 * both only leave a note for later code to look at. The lock, the health record and the rendering
 * limits are made at first request and kept until the environment ends. After construction, the
 * environment's own methods assert the main thread, which is why this state has no mutex.
 */
#include "resolution-worker/WorkerEnvironment.h"

#include <fstream>
#include <signal.h>

#include "platform/core/Clock.h"
#include "platform/core/Files.h"
#include "platform/core/RunLoop.h"
#include "resolution-worker/ScalingLock.h"
#include "resolution-worker/SubToolRunner.h"

namespace brannock {

volatile std::sig_atomic_t pendingSignal = 0;

namespace {

// Runs in signal context, where little more than a store to a volatile sig_atomic_t is allowed: no
// allocation, locking or output here. A second signal overwrites the number of the first.
void recordSignal(int signal) { pendingSignal = signal; }

}  // namespace

void installProcessSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // With SIGPIPE ignored, writing to a pipe whose reader is gone returns an error instead of
    // ending the process.
    sigaction(SIGPIPE, &ignore, nullptr);
    struct sigaction record {};
    record.sa_handler = recordSignal;
    sigemptyset(&record.sa_mask);
    record.sa_flags = SA_RESTART;  // blocking calls carry on; the session loop looks once per pass
    sigaction(SIGTERM, &record, nullptr);
    sigaction(SIGINT, &record, nullptr);
}

// Uses the first "model name" line only: "model name : Foo CPU" gives "Foo CPU". A line without a
// colon, or with only blanks after it, ends the search with the fallback text.
std::string processorBrand() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) != 0) continue;
        auto colon = line.find(':');
        if (colon == std::string::npos) break;
        std::string brand = line.substr(colon + 1);
        brand.erase(0, brand.find_first_not_of(" \t"));
        if (brand.size() > 255) brand.resize(255);
        if (!brand.empty()) return brand;
        break;
    }
    return "Unknown Mac";
}

// Asks for a new list at each call. Zero is never online, and a failed listing reads as offline,
// so callers cannot tell the two apart.
bool LiveDisplayQueries::isOnline(std::uint32_t id) const {
    if (id == 0) return false;
    auto list = displays_.onlineDisplayList(32);
    if (!list.ok()) return false;
    for (auto d : list.value)
        if (d == id) return true;
    return false;
}

std::string LiveDisplayQueries::uuidString(std::uint32_t id) const {
    auto uuid = displays_.displayUUID(id);
    return uuid ? uuid->toString() : std::string();
}

std::uint32_t LiveDisplayQueries::vendor(std::uint32_t id) const { return displays_.vendorNumber(id); }
std::uint32_t LiveDisplayQueries::serial(std::uint32_t id) const { return displays_.serialNumber(id); }

std::optional<platform::Point> LiveDisplayQueries::origin(std::uint32_t id) const {
    // Checked first, so that a display which is not online gives none rather than whatever bounds
    // are reported for its number.
    if (!isOnline(id)) return std::nullopt;
    return displays_.bounds(id).origin;
}

std::uint32_t LiveDisplayQueries::mainDisplay() const { return displays_.mainDisplayID(); }

WorkerEnvironment::WorkerEnvironment(platform::System& system, std::string executablePath)
    : system_(system),
      displays_(system.get<platform::DisplayServices>()),
      queries_(displays_),
      executablePath_(std::move(executablePath)),
      processRunner_(std::make_unique<ProcessSubToolRunner>()),
      subToolRunner_(processRunner_.get()) {}

WorkerEnvironment::~WorkerEnvironment() {
    // The callback captures this environment, so it must be gone before the members are. Zero
    // means that registration never happened or failed.
    if (callbackID_ != 0) (void)displays_.removeReconfigurationCallback(callbackID_);
}

ScalingLock& WorkerEnvironment::scalingLock() {
    platform::assertMainThread(system_.mainRunLoop());
    if (!lock_) lock_ = std::make_unique<ScalingLock>(userTempPath("vistrel-scaling.lock"));
    return *lock_;
}

HealthFile& WorkerEnvironment::healthFile() {
    platform::assertMainThread(system_.mainRunLoop());
    if (!health_) health_ = std::make_unique<HealthFile>(userTempPath("vistrel-healthy.json"), queries_);
    return *health_;
}

platform::HostTime WorkerEnvironment::hostReading() const {
    platform::assertMainThread(system_.mainRunLoop());
    return system_.clock().hostReading();
}
platform::WallTime WorkerEnvironment::wallReading() const {
    platform::assertMainThread(system_.mainRunLoop());
    return system_.clock().wallReading();
}

void WorkerEnvironment::runFor(platform::Seconds length) {
    platform::assertMainThread(system_.mainRunLoop());
    if (pump_) {
        pump_(length);
        return;
    }
    platform::RunLoop& loop = system_.mainRunLoop();
    // The loop runs until this timer stops it, and notices are delivered meanwhile.
    auto timer = loop.scheduleOnce(length, [&loop] { loop.stop(0); });
    loop.run();
    // If something else stopped the loop early, a timer left alive would cut short a later run.
    timer->cancel();
}

void WorkerEnvironment::registerReconfigurationCallback() {
    platform::assertMainThread(system_.mainRunLoop());
    auto result = displays_.registerReconfigurationCallback(
        [this](platform::DisplayID, platform::DisplayChangeFlags flags) { noteReconfiguration(flags); });
    if (result.ok()) callbackID_ = result.value;
}

void WorkerEnvironment::noteReconfiguration(platform::DisplayChangeFlags flags) {
    platform::assertMainThread(system_.mainRunLoop());
    namespace change = platform::display_change;
    // A notice with nothing but the begin flag is not counted; any other flag marks a change and
    // restarts the time measured from it.
    if ((flags & ~change::beginConfiguration) != 0) {
        reconfigurationPending = true;
        lastReconfigurationAt = hostReading();
    }
    // An add or remove normally passes the test above too, so it sets both pairs of fields.
    if ((flags & (change::add | change::remove)) != 0) {
        connectionEventPending = true;
        lastConnectionEventAt = hostReading();
    }
}

std::string WorkerEnvironment::userTempPath(const std::string& name) const {
    platform::assertMainThread(system_.mainRunLoop());
    std::string folder = system_.paths().temporary;
    if (folder.empty()) folder = "/tmp/";
    return platform::files::join(folder, name);
}

const RenderingLimits& WorkerEnvironment::renderingLimits() {
    platform::assertMainThread(system_.mainRunLoop());
    if (!limits_) limits_ = renderingLimitsForBrand(processorBrand());
    return *limits_;
}

ScaleContext WorkerEnvironment::subToolScaleContext() const {
    platform::assertMainThread(system_.mainRunLoop());
    ScaleContext context;
    context.lowResolution = lowResolution;
    // Being const, this cannot fill the cache: until renderingLimits() has run, each call reads
    // the processor brand again.
    context.limits = limits_ ? *limits_ : renderingLimitsForBrand(processorBrand());
    return context;
}

}  // namespace brannock
