/*
 * Moves the update window through its stages and decides when a newer build is offered. A window's
 * check runs from check() through fetchUpdateFeed to a callback that turns the result into a
 * stage; setStage stores that stage and notifies the controller and the view. The quiet check uses
 * the same fetch but has no model until there is something to offer: its callback opens the window
 * directly in `available`. It also consults the process-wide UpdateCheckState, whose declined
 * build recordDeclinedOffer raises. The remaining functions word errors and byte counts for the
 * window.
 */
#include "CorvaneBetaKit/updates/UpdateModel.h"

#include <algorithm>
#include <cstdio>

#include "CorvaneBetaKit/core/BetaLog.h"
#include "CorvaneBetaKit/core/CorvaneBeta.h"
#include "CorvaneBetaKit/core/FeedbackWindowController.h"
#include "CorvaneBetaKit/updates/UpdateWindowController.h"
#include "platform/core/Clock.h"
#include "platform/core/MainThread.h"
#include "platform/core/System.h"

namespace corvane {

using Stage = UpdateModel::Stage;
using Kind = UpdateModel::Stage::Kind;

Stage Stage::available(UpdateFeed feed) {
    Stage s;
    s.kind = Kind::available;
    s.feed = std::move(feed);
    return s;
}

Stage Stage::upToDate(std::string latest, bool ahead) {
    Stage s;
    s.kind = Kind::upToDate;
    s.text = std::move(latest);
    s.ahead = ahead;
    return s;
}

Stage Stage::tooOld(std::string minMacOS) {
    Stage s;
    s.kind = Kind::tooOld;
    s.text = std::move(minMacOS);
    return s;
}

Stage Stage::couldNotCheck(std::string why) {
    Stage s;
    s.kind = Kind::couldNotCheck;
    s.text = std::move(why);
    return s;
}

Stage Stage::downloading(std::int64_t received, std::int64_t total) {
    Stage s;
    s.kind = Kind::downloading;
    s.received = received;
    s.total = total;
    return s;
}

Stage Stage::failed(std::string why, std::optional<UpdateFeed> feed) {
    Stage s;
    s.kind = Kind::failed;
    s.text = std::move(why);
    s.feed = std::move(feed);
    return s;
}

// A default Stage already has the kind `checking`, so nothing needs setting.
Stage Stage::checking() { return Stage{}; }

Stage Stage::installing() {
    Stage s;
    s.kind = Kind::installing;
    return s;
}

// setStage compares this before and after a change, and the view's size hint follows it, so a new
// kind must be placed on the right side here.
bool Stage::isCompact() const {
    return kind != Kind::available && kind != Kind::downloading && kind != Kind::installing;
}

std::string Stage::title() const {
    switch (kind) {
        case Kind::available:
        case Kind::downloading:
        case Kind::installing: return "New beta version available!";
        case Kind::upToDate: return "You\u2019re up to date";
        case Kind::tooOld: return "A new beta needs a newer macOS";
        case Kind::couldNotCheck: return "Couldn\u2019t check for a new beta";
        case Kind::failed: return "The update didn\u2019t install";
        case Kind::checking: return "Checking for a new beta\u2026";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new kind lacks a title.
    return {};
}

UpdateModel::UpdateModel(BetaConfiguration configuration, Stage stage)
    : config(std::move(configuration)), stage_(std::move(stage)) {
    // The first stage doesn't pass through setStage, so an initial offer is recorded here; no
    // callbacks can be connected yet.
    if (stage_.kind == Kind::available) offered_ = stage_.feed;
}

std::shared_ptr<UpdateModel> UpdateModel::create(BetaConfiguration config, Stage stage) {
    // The constructor is private, which rules out make_shared. The shared_ptr is needed because
    // check() calls weak_from_this().
    return std::shared_ptr<UpdateModel>(new UpdateModel(std::move(config), std::move(stage)));
}

void UpdateModel::setStage(Stage stage) {
    platform::assertMainThread();
    // Read before stage_ is overwritten. From `checking` to `available` it goes from true to false
    // and onResize(false) runs; from `checking` to `upToDate` both are compact and no resize is
    // sent.
    bool wasCompact = stage_.isCompact();
    stage_ = std::move(stage);
    if (stage_.kind == Kind::available) offered_ = stage_.feed;
    // The resize comes before onStageChange, so the window is told its new height before the view
    // rebuilds its content.
    if (wasCompact != stage_.isCompact() && onResize) onResize(stage_.isCompact());
    if (onStageChange) onStageChange();
}

void UpdateModel::check() {
    platform::assertMainThread();
    setStage(Stage::checking());
    auto task = std::make_shared<UpdateTask>();
    // Stage and task are both in place before the fetch starts, because the callback compares
    // against them. Starting another check replaces task_, which makes the earlier result stale.
    task_ = task;
    // The callback holds the model weakly: a pending fetch doesn't keep it alive, and a result
    // that arrives after its release is dropped.
    std::weak_ptr<UpdateModel> weak = weak_from_this();
    fetchUpdateFeed(config, task, [weak, task](platform::Result<UpdateFeed> result) {
        auto model = weak.lock();
        // A stale check never replaces what a newer task has shown.
        if (!model || model->task_ != task || model->stage_.kind != Kind::checking || task->isCancelled()) return;
        if (!result) {
            model->setStage(Stage::couldNotCheck(updateErrorText(result.error(), makerSiteHost())));
            return;
        }
        const UpdateFeed& feed = *result;
        InstalledVersion installed = installedVersionAndBuild(model->config);
        // A newer build leads to an offer or, on a system too old for it, to `tooOld`. Without a
        // known installed build there is nothing to compare and the flow continues to `upToDate`.
        if (installed.build && feed.isNewer(*installed.build)) {
            if (feed.runsOnThisMac())
                model->setStage(Stage::available(feed));
            else
                model->setStage(Stage::tooOld(feed.latest.minMacOS.value_or("")));
            return;
        }
        // Feed build 41 against installed build 42 gives true; equal builds give false. An unknown
        // number on either side counts as 0.
        bool ahead = buildNumber(feed.latest.build).value_or(0) < installed.build.value_or(0);
        model->setStage(Stage::upToDate(feed.latest.version, ahead));
    });
}

UpdateCheckState& updateCheckState() {
    static UpdateCheckState state;
    return state;
}

namespace {

// Quiet checks that got past the other gates come at most this often.
constexpr platform::Seconds kQuietCheckSpacing{10.0};

bool kitWindowOpen() { return UpdateWindowController::current() || FeedbackWindowController::current(); }

}  // namespace

// The gates run from configuration to timing, and a check stopped by one of them leaves the state
// untouched. A refused call therefore doesn't postpone the next permitted one.
void checkForUpdateQuietly() {
    platform::assertMainThread();
    const auto& stored = CorvaneBeta::storedConfiguration();
    if (!stored || !stored->checksForUpdates) return;
    InstalledVersion installed = installedVersionAndBuild(*stored);
    if (!installed.build) return;
    UpdateCheckState& state = updateCheckState();
    if (state.quietCheckRunning || kitWindowOpen()) return;
    platform::Clock& clock = platform::System::current().clock();
    const platform::HostTime now = clock.hostReading();
    // With the last check at 100 s, a call at 105 s is refused and one at 110 s goes through, as
    // the comparison is strict. The time is taken at the start of a check, so failed checks count
    // too.
    if (state.lastQuietCheck && now - *state.lastQuietCheck < kQuietCheckSpacing) return;
    // Set before the fetch starts. The callback clears the flag, so setting it afterwards could
    // leave it stuck at true if the result came at once.
    state.quietCheckRunning = true;
    state.lastQuietCheck = now;
    // Copied because the callback runs after this function's references to the stored
    // configuration may have gone out of date.
    BetaConfiguration configuration = *stored;
    std::int64_t build = *installed.build;
    fetchUpdateFeed(configuration, std::make_shared<UpdateTask>(),
                    [configuration, build](platform::Result<UpdateFeed> result) {
                        UpdateCheckState& s = updateCheckState();
                        // Cleared ahead of every return below; otherwise one failed fetch would
                        // block quiet checks for the rest of the process.
                        s.quietCheckRunning = false;
                        // A window the user opened meanwhile is never replaced.
                        if (!result || kitWindowOpen()) return;
                        const UpdateFeed& feed = *result;
                        // With build 40 installed and 42 declined, the feed must be newer than 42.
                        // The declined build is read when the result arrives, so a decline made
                        // during the fetch still counts.
                        if (!feed.isNewer(std::max(build, s.declinedBuild)) || !feed.runsOnThisMac()) return;
                        BetaLog::event("beta.update_offered", {{"build", buildNumber(feed.latest.build).value_or(0)}});
                        UpdateWindowController::show(configuration, Stage::available(feed));
                    });
}

void checkForUpdate() {
    platform::assertMainThread();
    const auto& stored = CorvaneBeta::storedConfiguration();
    if (!stored) return;
    if (UpdateWindowController* open = UpdateWindowController::current()) {
        Kind kind = open->model()->stage().kind;
        // check() isn't called on this path: it would set the stage to `checking` and replace the
        // task that the Cancel button reaches.
        if (kind == Kind::downloading || kind == Kind::installing) {
            UpdateWindowController::show(*stored, Stage::checking());
            return;
        }
    }
    UpdateWindowController::show(*stored, Stage::checking())->check();
}

void installUpdateChecks() {
    platform::assertMainThread();
    CorvaneBeta::setUpdateHooks({[] { checkForUpdate(); }, [] { checkForUpdateQuietly(); }});
}

void recordDeclinedOffer(const UpdateFeed& feed) {
    platform::assertMainThread();
    std::int64_t build = buildNumber(feed.latest.build).value_or(0);
    UpdateCheckState& state = updateCheckState();
    // The declined build only rises: after 42, declining 41 or 42 again changes and logs nothing.
    // An unreadable build number becomes 0 and stops here as well.
    if (build <= state.declinedBuild) return;
    state.declinedBuild = build;
    BetaLog::event("beta.update_declined", {{"build", build}});
}

std::string updateErrorText(const platform::Error& error, const std::string& host) {
    if (auto own = BetaUpdateError::from(error)) return own->message;
    // The domain is tested before the cast, since the same number in another domain would mean a
    // different error. Codes outside the cases below keep the error's own message.
    if (error.domain == kUrlErrorDomain && error.code) {
        switch (static_cast<UrlErrorCode>(*error.code)) {
            case UrlErrorCode::notConnectedToInternet:
            case UrlErrorCode::networkConnectionLost:
            case UrlErrorCode::timedOut:
            case UrlErrorCode::cannotFindHost:
            case UrlErrorCode::cannotConnectToHost:
            case UrlErrorCode::dnsLookupFailed:
                return "Couldn\u2019t reach " + host + ". Check your internet connection and try again.";
            default: break;
        }
    }
    return error.message;
}

std::string megabytesText(std::int64_t bytes) {
    if (bytes < 0) bytes = 0;
    constexpr std::int64_t kUnit = 1'000'000;
    // Rounds up by testing the remainder, which can't overflow as adding to `bytes` first could.
    // 52,500,000 gives 52 plus 1, so "53MB"; 52,000,000 stays "52MB".
    std::int64_t megabytes = bytes / kUnit + (bytes % kUnit != 0 ? 1 : 0);
    return std::to_string(megabytes) + "MB";
}

std::string gigabytesText(std::int64_t bytes) {
    if (bytes < 0) bytes = 0;
    constexpr std::int64_t kTenth = 100'000'000;
    // Rounds up in whole tenths before formatting, so "%.1f" has nothing left to round.
    // 1,230,000,000 gives 12 plus 1 tenths, shown as "1.3GB".
    std::int64_t tenths = bytes / kTenth + (bytes % kTenth != 0 ? 1 : 0);
    char text[64];
    std::snprintf(text, sizeof text, "%.1fGB", static_cast<double>(tenths) / 10.0);
    return text;
}

std::string downloadProgressText(std::int64_t received, std::int64_t total) {
    // A total below 2 becomes 1, which keeps the division and the clamp range valid when the size
    // is unknown or negative.
    std::int64_t t = total >= 2 ? total : 1;
    std::int64_t r = std::clamp<std::int64_t>(received, 0, t);
    // The percentage is truncated, so 100% appears only when everything has arrived. 52,500,000 of
    // 105,000,000 gives "50% 53MB/105MB". The 128-bit product keeps large counts from overflowing
    // when multiplied by 100.
    auto percent = static_cast<std::int64_t>(static_cast<__int128>(r) * 100 / t);
    // The total picks the unit for both sizes, so the unit doesn't change during a download.
    // Exactly 1,000,000,000 still reads "1000MB".
    bool inMegabytes = total <= 1'000'000'000;
    auto size = [inMegabytes](std::int64_t bytes) { return inMegabytes ? megabytesText(bytes) : gigabytesText(bytes); };
    return std::to_string(percent) + "% " + size(r) + "/" + size(t);
}

void resetUpdateChecksForTesting() { updateCheckState() = UpdateCheckState{}; }

}  // namespace corvane
