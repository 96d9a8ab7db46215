/*
 * Runs the resolution worker as a child process and hands its parsed reply back to the main loop.
 * On top of that sit the refresh-rate cap, its restoration and the text for the log. Applying a
 * cap and restoring one both go through the same runner with different arguments, and both pass
 * the path of one journal file. That file is the state the two share: a restore starts the worker
 * when the journal holds records and otherwise continues at once. A separate check asks the
 * display services whether a cap is still called for.
 */
#include "Vistrel/scaling/ScalingCommands.h"
#include "platform/core/Json.h"

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/DisplayInventory.h"
#include "platform/core/Bundle.h"
#include "platform/core/BuildSlowdown.h"
#include "platform/core/Dispatch.h"
#include "platform/core/Files.h"
#include "platform/core/LaunchedProcess.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/core/Utf8.h"
#include "platform/display/DisplayServices.h"

#include <cmath>

namespace vistrel {

using platform::json::Json;

// A later non-empty line replaces an earlier one, so progress text printed before the reply does
// no harm. With "busy\n{}\n" the loop keeps "busy", then "{}", and the empty piece after the final
// newline leaves "{}" in place. Text printed after the reply would hide it, because an earlier
// line is not tried again.
std::optional<Json> scalingReplyFromOutput(const std::string& output) {
    if (!platform::utf8::isValid(output)) return std::nullopt;
    std::string last;
    std::size_t start = 0;
    // Equality lets the loop look at the position just past the last newline; an empty output
    // makes one pass and leaves no line.
    while (start <= output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        if (end > start) last = output.substr(start, end - start);
        start = end + 1;
    }
    if (last.empty()) return std::nullopt;
    auto parsed = platform::json::parse(last);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return parsed;
}

void runScalingCommand(platform::System& system, std::vector<std::string> arguments,
                       std::optional<std::string> executable, ScalingCommandCompletion completion) {
    std::string program = executable.value_or(platform::Bundle::main().helperPath("Brannock"));
    // The command may end after the main loop has (a Quit while Brannock runs):
    // its completion goes through the loop's handle, which drops it then.
    std::shared_ptr<platform::RunLoopPoster> poster = system.mainRunLoop().poster();
    // The poster was fetched on the calling side, so the work on the queue needs no reference to
    // the System, only its own copies of the program, arguments and completion.
    system.globalQueue()->async([program, poster, arguments = std::move(arguments), completion = std::move(completion)] {
        platform::LaunchOptions options;
        options.executable = program;
        options.arguments = arguments;
        options.pipeStandardInput = false;
        options.outputEndsAtExit = true;  // a grandchild holding the pipe never holds the command
        options.timeLimit = kScalingCommandTimeLimit * platform::kBuildSlowdown;  // the worker is of this build
        options.killGrace = kScalingCommandKillGrace;
        auto run = platform::runProcess(options);
        // Reply and success are independent: a worker that exits with status 1 may still deliver a
        // JSON object, and one that exits with 0 may deliver none. If the launch fails, both keep
        // these starting values and the completion is still posted.
        std::optional<Json> reply;
        bool succeeded = false;
        if (run) {
            if (!run->termination.garbledOutput) reply = scalingReplyFromOutput(run->standardOutput);
            succeeded = run->termination.exitedNormally() && run->termination.exitCode == 0;
        } else {
            appLog("scaling command not started: " + run.error().message);
        }
        (void)poster->post([completion, reply, succeeded] {
            if (completion) completion(reply, succeeded);
        });
    });
}

std::string scalingReplyLogText(const std::optional<Json>& reply) {
    if (!reply) return "none";
    // Objects and arrays go through redaction before they are quoted. A reply from
    // scalingReplyFromOutput is an object or none, so the string and number branches serve other
    // callers.
    if (reply->is_object() || reply->is_array()) return platform::json::compact(redactedForLog(*reply));
    if (reply->is_string()) return reply->get<std::string>();
    if (reply->is_number()) return platform::json::compact(*reply);
    return "(unlogged reply)";
}

std::string refreshCapJournalPath(const platform::System& system) {
    return system.paths().applicationSupport() + "/Vistrel/refresh-cap.json";
}

// A missing, unreadable, oversized or unparsable journal counts as having no records. A single
// element that is not an object rejects the whole array, so [{}, 1] gives false.
bool refreshCapJournalHasRecords(const std::string& journalPath) {
    // The worker reads no journal above this size either.
    constexpr std::uint64_t kMaxJournalBytes = 1048576;
    auto bytes = platform::files::readOwnedRegularFile(journalPath, kMaxJournalBytes);
    if (!bytes) return false;
    auto parsed = platform::json::parse(*bytes);
    if (!parsed || !parsed->is_array() || parsed->empty()) return false;
    for (const Json& element : *parsed)
        if (!element.is_object()) return false;
    return true;
}

bool refreshCapJournalHasRecords() { return refreshCapJournalHasRecords(refreshCapJournalPath(platform::System::current())); }

std::string refreshRateArgument(double hz) { return platform::json::compact(Json(hz)); }

namespace {

// Does not look at the journal itself; the caller has to check it first. The exit status affects
// the log line and not whether the continuation runs.
void runRefreshRestore(platform::System& system, std::optional<std::string> executable, std::function<void()> then) {
    runScalingCommand(system, {"--restore-refresh", refreshCapJournalPath(system)}, std::move(executable),
                      [then = std::move(then)](std::optional<Json> reply, bool succeeded) {
                          appLog(std::string("physical refresh restoration verified=") + (succeeded ? "true" : "false") +
                                 " reply=" + scalingReplyLogText(reply));
                          if (then) then();
                      });
}

}  // namespace

// With no records the continuation runs before this function returns; otherwise it runs later from
// the main loop. Callers must cope with both orders.
void restoreRefreshCap(platform::System& system, std::optional<std::string> executable, std::function<void()> then) {
    if (!refreshCapJournalHasRecords(refreshCapJournalPath(system))) {
        if (then) then();
        return;
    }
    runRefreshRestore(system, std::move(executable), std::move(then));
}

void applyRefreshCap(platform::System& system, std::optional<double> hz, std::function<void()> then,
                     std::optional<std::string> executable) {
    if (!hz) {
        restoreRefreshCap(system, executable, std::move(then));
        return;
    }
    std::string journal = refreshCapJournalPath(system);
    // The folder has to exist before the worker is given a journal path inside it. When it cannot
    // be made no worker starts, so no cap is requested without a place for its record, and the
    // continuation runs right here.
    if (auto made = platform::files::createFolders(platform::files::parent(journal)); !made) {
        appLog("refresh cap journal unavailable; leaving physical timings unchanged: " + made.error().message);
        if (then) then();
        return;
    }
    // The same text serves as the worker's argument and in the log line, so the log shows exactly
    // the rate that was requested.
    std::string rate = refreshRateArgument(*hz);
    runScalingCommand(system, {"--refresh-cap", rate, journal}, std::move(executable),
                      [rate, then = std::move(then)](std::optional<Json> reply, bool succeeded) {
                          appLog("physical refresh cap=" + rate + " verified=" + (succeeded ? "true" : "false") +
                                 " reply=" + scalingReplyLogText(reply));
                          if (then) then();
                      });
}

// Every failed lookup answers false: no display services, no display list, or no display with a
// readable mode.
bool refreshCapStillNeeded(platform::System& system, bool mediumMode) {
    if (!mediumMode) return false;
    auto* displays = system.find<platform::DisplayServices>();
    if (!displays) return false;
    auto online = displays->onlineDisplayList(32);
    if (!online.ok()) return false;
    for (auto id : online.value) {
        if (displays->vendorNumber(id) == kWorkerVirtualDisplayVendor || displays->mirrorsDisplay(id) != 0) continue;
        auto mode = displays->currentMode(id);
        // The comparison is strict and leaves room for rounding: 59.94 and 60.0 do not count,
        // while 120 does. One such display is enough to end the search.
        if (mode && mode->refreshRate > kRefreshCapTolerance) return true;
    }
    return false;
}

}  // namespace vistrel
