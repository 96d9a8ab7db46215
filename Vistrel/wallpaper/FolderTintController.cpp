/*
 * Keeps the folder colour in step with the wallpaper by sampling a palette from the main display's
 * crop and running a helper tool with the chosen colour. Ordinary changes go through refresh,
 * while beginStage serves a wallpaper change in preparation, during which refresh and setChoice do
 * nothing. Both routes end in one request slot in front of one running tool. Raising generation_
 * makes palettes still being extracted for an earlier state arrive too late and be ignored. When a
 * tool run ends, the waiting request starts, or the shutdown observers are called if nothing
 * waits.
 */
#include "Vistrel/wallpaper/FolderTintController.h"

#include <algorithm>

#include "Vistrel/capture/CaptureSessionSupport.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "Vistrel/wallpaper/GiantWallpaperPreparation.h"
#include "Vistrel/wallpaper/WallpaperFiles.h"
#include "platform/core/Defaults.h"
#include "platform/core/Dispatch.h"
#include "platform/core/Files.h"
#include "platform/core/Json.h"
#include "platform/core/LaunchedProcess.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/core/Uuid.h"
#include "platform/display/Screens.h"
#include "platform/ui/Application.h"

namespace vistrel {

using WallpaperFolderColour::Palette;

namespace {
constexpr const char* kUnifiedWallpaperChanged = "VistrelUnifiedWallpaperChanged";
// Limits both a single line and the whole collected reply.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;
}  // namespace

std::optional<std::string> finishFolderTintRun(const std::string& output) {
    auto json = platform::json::parse(output);
    if (!json || !json->is_object()) return std::nullopt;
    return platform::json::compact(*json);
}

std::vector<std::string> folderTintArguments(int choice, const Palette& palette) {
    if (choice <= 0 || palette.colours.empty()) return {"--restore"};
    // Choices count from 1, and one beyond the palette takes its last colour: choice 5 with three
    // colours gives min(4, 2) = 2, the third.
    const auto& c = palette.colours[std::size_t(std::min<std::size_t>(std::size_t(choice - 1), palette.colours.size() - 1))];
    return {"--apply", capture_support::describe(c[0]), capture_support::describe(c[1]), capture_support::describe(c[2])};
}

std::shared_ptr<FolderTintController> FolderTintController::create(platform::System& system,
                                                                   platform::Defaults& preferences) {
    platform::assertMainThread(system.mainRunLoop());
    return std::shared_ptr<FolderTintController>(new FolderTintController(system, preferences));
}

FolderTintController::FolderTintController(platform::System& system, platform::Defaults& defaults)
    : preferences(defaults), system_(system), queue_(system.makeQueue("Vistrel.wallpaper-folder-colour")) {
    helperURL = [] { return std::optional<std::string>{}; };
    source = [] { return std::optional<std::string>{}; };
    ready = [] { return true; };
    mainID = [] { return std::uint32_t(0); };
}

FolderTintController::~FolderTintController() = default;

int FolderTintController::choice() const {
    platform::assertMainThread(system_.mainRunLoop());
    // The numeric key wins and is clamped, so a stored 9 reads as 5. The older on/off key counts
    // only when no number is stored: false means 0, while true or nothing means 1.
    if (auto value = preferences.integer(kWallpaperFolderColourChoiceKey))
        return int(std::clamp<std::int64_t>(*value, 0, 5));
    auto legacy = preferences.object(kFoldersMatchBackgroundColourKey);
    if (legacy && legacy->asBool() && !*legacy->asBool()) return 0;
    return 1;
}

void FolderTintController::changed() { system_.notificationCenter().post(folderTintChangedNotification); }

void FolderTintController::start() {
    platform::assertMainThread(system_.mainRunLoop());
    if (started_ || stopped_) return;
    started_ = true;
    // Needs the shared ownership that create() sets up; weak_from_this would give an empty pointer
    // inside the constructor.
    std::weak_ptr<FolderTintController> weak = weak_from_this();
    for (const char* name : {kUnifiedWallpaperChanged, platform::kScreenParametersChangedNotification,
                             platform::ui::kApplicationDidBecomeActiveNotification})
        observers_.push_back(system_.notificationCenter().addObserver(name, [weak, this](const platform::Notification&) {
            // Posted, so the refresh runs from the main run loop and not inside the notification
            // callback. The weak pointer lets a queued refresh lapse if the controller has gone by
            // then.
            system_.mainRunLoop().post([weak] {
                if (auto self = weak.lock()) self->refresh();
            });
        }));
    refresh();
}

void FolderTintController::setChoice(int value) {
    platform::assertMainThread(system_.mainRunLoop());
    // While a stage is open the choice is neither stored nor applied, so the stage's colour stays
    // the one it was prepared with.
    if (stopped_ || stage_) return;
    const int v = std::clamp(value, 0, 5);
    preferences.set(kWallpaperFolderColourChoiceKey, platform::plist::Value(std::int64_t(v)));
    preferences.set(kFoldersMatchBackgroundColourKey, platform::plist::Value(v > 0));
    ++generation_;
    // Forgetting the signature makes the next refresh act even though the wallpaper file is the
    // same.
    lastSignature_.reset();
    changed();
    // Refresh queues the restore itself for choice 0, but returns at once when not ready.
    // Switching off must work then too, so it is queued directly.
    if (v > 0 || ready()) refresh();
    else queueRestore();
}

// The completion does nothing but must be callable, because runFolderTintHelper calls it without a
// check when the tool cannot start.
void FolderTintController::queueRestore() { queueRequest(Request{{"--restore"}, [](bool) {}}); }

void FolderTintController::queueRequest(Request request) {
    if (pending_) {
        // The replaced request is told false, so whoever waits on it is not left hanging; a stage,
        // for one, becomes ready this way. The slot is emptied first, so the callback does not
        // find the old request in it.
        auto dropped = std::move(pending_->completion);
        pending_.reset();
        if (dropped) dropped(false);
    }
    pending_ = std::move(request);
    runFolderTintHelper();
}

void FolderTintController::extract(const std::string& url, std::function<void(std::optional<Palette>)> done) {
    // The job captures no controller, so it may outlast it; callers hold a weak pointer in their
    // callback.
    queue_->async([url, done = std::move(done)] { extractFolderPaletteAsync(url, done); });
}

void FolderTintController::refresh() {
    platform::assertMainThread(system_.mainRunLoop());
    if (stopped_ || stage_ || !ready()) return;
    auto url = source();
    if (!url) {
        // The text "none" stands as the signature for having no wallpaper, so repeated refreshes
        // queue the restore only once.
        if (lastSignature_ == "none") return;
        ++generation_;
        lastSignature_ = "none";
        palette_.reset();
        changed();
        queueRestore();
        return;
    }
    const std::string signature = wallpaperFileSignature(*url);
    // The choice is part of the key, so the same file with another choice counts as a change. It
    // is recorded before the palette arrives, which keeps further refreshes from starting the same
    // extraction again.
    const std::string full = signature + ":" + std::to_string(choice());
    if (lastSignature_ == full) return;
    lastSignature_ = full;
    const int g = ++generation_;
    // With the colour off the palette is still sampled below, so that palette() has colours to
    // offer; receivePalette then stores it without applying it.
    if (choice() == 0) queueRestore();
    if (auto it = sampled_.find(signature); it != sampled_.end()) {
        receivePalette(it->second, g, signature);
        return;
    }
    std::weak_ptr<FolderTintController> weak = weak_from_this();
    extract(*url, [weak, g, signature](std::optional<Palette> p) {
        if (auto self = weak.lock()) self->receivePalette(p, g, signature);
    });
}

void FolderTintController::receivePalette(const std::optional<Palette>& p, int g, const std::string& signature) {
    // Drops a result overtaken by a newer refresh, choice or stage. A failed extraction also ends
    // here, leaving the previous palette and folder colour in place.
    if (stopped_ || generation_ != g || stage_ || !p) return;
    storePalette(*p, signature);
    if (choice() != 0) apply(*p, [](bool) {});
}

void FolderTintController::storePalette(const Palette& p, const std::string& signature) {
    sampled_[signature] = p;
    // The seventeenth file empties the cache down to the newest entry. Callers pass a palette held
    // outside the map, so p remains valid for the assignment below.
    if (sampled_.size() > 16) sampled_ = {{signature, p}};
    palette_ = p;
    changed();
}

void FolderTintController::apply(const Palette& p, std::function<void(bool)> completion) {
    queueRequest(Request{folderTintArguments(choice(), p), std::move(completion)});
}

void FolderTintController::runFolderTintHelper() {
    // With a tool running the request stays in its slot, and deliverFolderTintResult starts it
    // later.
    if (task_ || !pending_) return;
    // Taken out of the slot before the run, so a newer request can wait there meanwhile.
    Request request = std::move(*pending_);
    pending_.reset();
    auto path = helperURL();
    if (!path || !platform::files::isExecutable(*path)) {
        request.completion(false);
        runNextRequest();
        return;
    }
    platform::LaunchOptions options;
    options.executable = *path;
    options.arguments = request.arguments;
    options.pipeStandardInput = false;
    options.captureStandardOutput = true;
    options.timeLimit = helperTimeLimit;
    options.killGrace = helperKillGrace;
    options.terminateFirst = true;
    options.outputEndsAtExit = true;
    options.maxLineLength = kMaxReplyBytes;
    auto process = platform::LaunchedProcess::create(system_, options);
    auto output = std::make_shared<std::string>();
    process->onLine = [output](const std::string& line) {
        // A line that would reach the limit is left out whole: with 65,000 bytes held, a line of
        // 600 is skipped because 65,600 is not below 65,536.
        if (output->size() + line.size() < kMaxReplyBytes) *output += line + "\n";
    };
    std::weak_ptr<FolderTintController> weak = weak_from_this();
    auto completion = request.completion;
    // The callback shares ownership of the output text but holds the controller weakly; if the
    // controller is gone, the completion is not called.
    process->onTermination = [weak, output, completion](const platform::Termination&) {
        // The reply is read from what the tool printed; its exit status is not consulted.
        auto reply = finishFolderTintRun(*output);
        if (auto self = weak.lock()) self->deliverFolderTintResult(reply, completion);
    };
    // Set before launch, so that isRunningHelper is already true and a termination has a task to
    // clear. A failed launch has to undo it by hand.
    task_ = process;
    if (auto launched = process->launch(); !launched) {
        task_.reset();
        request.completion(false);
        runNextRequest();
    }
}

void FolderTintController::deliverFolderTintResult(const std::optional<std::string>& reply,
                                                   const std::function<void(bool)>& completion) {
    // Cleared before the completion runs, because a request queued from there would otherwise be
    // held back by the guard in runFolderTintHelper.
    task_.reset();
    std::optional<platform::json::Json> json;
    if (reply) json = platform::json::parse(*reply);
    // Only a reply whose "accepted" is true counts. A missing reply, a missing field or false is
    // logged and reported as false, and the request is not repeated here.
    const bool accepted = json && platform::json::getBool(*json, "accepted") == true;
    if (!accepted) {
        auto error = json ? platform::json::getString(*json, "error") : std::nullopt;
        appLog("Wallpaper folder colour unavailable: " + error.value_or("helper did not respond"));
    }
    if (completion) completion(accepted);
    runNextRequest();
}

void FolderTintController::runNextRequest() {
    if (pending_) {
        runFolderTintHelper();
        return;
    }
    if (task_) return;
    // Reached only when nothing runs or waits. The list is moved out first, so an observer that
    // adds another does not disturb the loop.
    auto observers = std::move(finishObservers_);
    finishObservers_.clear();
    for (auto& observer : observers) observer();
}

// Opens a stage, replacing one still open, and tries to have its colour applied before the
// wallpaper changes. The stage can be ready before this returns, for instance when there is no
// crop or no usable tool. A caller must therefore look at stageReady() before adding a waiter, or
// that waiter would not be called until the stage ends or is replaced.
std::string FolderTintController::beginStage(const GiantWallpaperPrepared& w, const std::vector<DisplayInfo>& d) {
    platform::assertMainThread(system_.mainRunLoop());
    const std::string id = platform::Uuid::generate().toString();
    const int g = ++generation_;
    stage_ = id;
    stageReady_ = false;
    appLog("wallpaper folder colour preparation began before wallpaper change");
    changed();
    // Waiters of the replaced stage are released after the new id is set, so they can see that
    // their own stage is over. One of them may shut the controller down, hence the stopped_ test
    // that follows.
    auto earlier = std::move(stageWaiters);
    stageWaiters.clear();
    for (auto& waiter : earlier) waiter();
    if (stopped_) {
        markStageReady(id);
        return id;
    }
    const std::uint32_t main = mainID();
    const DisplayInfo* display = nullptr;
    for (const DisplayInfo& x : d)
        if (x.id == main || (x.captureID && *x.captureID == main)) {
            display = &x;
            break;
        }
    auto crop = display ? w.files.find(display->key) : w.files.end();
    // Without a crop for the main display there is nothing to sample, so the stage is ready at
    // once and does not hold up the wallpaper.
    if (!display || crop == w.files.end()) {
        markStageReady(id);
        return id;
    }
    const std::string signature = wallpaperFileSignature(crop->second);
    std::weak_ptr<FolderTintController> weak = weak_from_this();
    // A palette prepared in advance is used only if it was taken from this very crop; otherwise
    // the cache is tried, then a new extraction.
    if (w.folderPaletteFile == crop->second && w.folderPalette) {
        applyStagePalette(w.folderPalette, id, g, signature);
    } else if (auto it = sampled_.find(signature); it != sampled_.end()) {
        applyStagePalette(it->second, id, g, signature);
    } else {
        extract(crop->second, [weak, id, g, signature](std::optional<Palette> p) {
            if (auto self = weak.lock()) self->applyStagePalette(p, id, g, signature);
        });
    }
    return id;
}

void FolderTintController::applyStagePalette(const std::optional<Palette>& p, const std::string& id, int g,
                                             const std::string& signature) {
    if (stopped_ || stage_ != id || generation_ != g) return;
    if (!p) {
        markStageReady(id);
        return;
    }
    storePalette(*p, signature);
    // Recorded in the same form as in refresh, so the refresh in finishStage finds nothing to do
    // if the source then gives the same file and choice.
    lastSignature_ = signature + ":" + std::to_string(choice());
    std::weak_ptr<FolderTintController> weak = weak_from_this();
    // The stage becomes ready whether or not the tool accepted the colour, so a failing tool
    // delays the wallpaper but does not block it.
    apply(*p, [weak, id](bool accepted) {
        appLog(std::string("wallpaper folder colour prepared accepted=") + (accepted ? "true" : "false") +
               "; reveal may proceed");
        if (auto self = weak.lock()) self->markStageReady(id);
    });
}

void FolderTintController::markStageReady(const std::string& id) {
    platform::assertMainThread(system_.mainRunLoop());
    // An id from a replaced or finished stage is ignored, so late callbacks cannot release the
    // waiters of a newer one.
    if (stage_ != id) return;
    stageReady_ = true;
    auto waiters = std::move(stageWaiters);
    stageWaiters.clear();
    for (auto& waiter : waiters) waiter();
}

void FolderTintController::finishStage(const std::string& id, bool succeeded) {
    platform::assertMainThread(system_.mainRunLoop());
    if (stage_ != id) return;
    // Closed before the waiters run, so they find no open stage, and before refresh, which does
    // nothing while one is open.
    stage_.reset();
    ++generation_;
    changed();
    auto waiters = std::move(stageWaiters);
    stageWaiters.clear();
    for (auto& waiter : waiters) waiter();
    // After a failed change the colour may belong to a wallpaper that was not shown; forgetting
    // the signature makes refresh apply the current one again.
    if (!succeeded) lastSignature_.reset();
    refresh();
}

void FolderTintController::restoreForShutdown(std::function<void()> completion) {
    platform::assertMainThread(system_.mainRunLoop());
    stopped_ = true;
    ++generation_;
    stage_.reset();
    stageWaiters.clear();
    // Registered before the restore is queued, because with no usable tool the queue runs dry
    // inside queueRestore and calls the observers right there. If a tool is already running, the
    // restore waits for it, replacing any other waiting request, and the completion follows after
    // both.
    finishObservers_.push_back(std::move(completion));
    queueRestore();
    runNextRequest();
}

}  // namespace vistrel
