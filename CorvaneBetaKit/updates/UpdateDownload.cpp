// The download flow of the update model: fetch, verify and stage off the
// main thread, launch the swap, then quit.
#include <unistd.h>

#include "CorvaneBetaKit/core/BetaLog.h"
#include "CorvaneBetaKit/updates/ApplicationSwap.h"
#include "CorvaneBetaKit/updates/BetaDownload.h"
#include "CorvaneBetaKit/updates/PrepareUpdate.h"
#include "CorvaneBetaKit/updates/UpdateModel.h"
#include "platform/core/Bundle.h"
#include "platform/core/Dispatch.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/ui/Application.h"

namespace corvane {

namespace {

using Stage = UpdateModel::Stage;

// Holds an install target that replaces the real one. It starts empty, so runningInstallTarget
// builds its answer from the running process until something is set here.
std::optional<UpdateInstallTarget>& testTarget() {
    static std::optional<UpdateInstallTarget> target;
    return target;
}

// A cancellation returns to the offer; anything else is logged and shown.
void endWithError(const std::weak_ptr<UpdateModel>& weak, const UpdateFeed& feed, const platform::Error& error) {
    // The model may be gone by now. A failure is still logged in that case, and only the stage
    // change is skipped.
    auto model = weak.lock();
    if (isCancellation(error)) {
        if (model) model->setStage(Stage::available(feed));
        return;
    }
    BetaLog::event("beta.update_failed");
    if (model) model->setStage(Stage::failed(updateErrorText(error, makerSiteHost()), feed));
}

}  // namespace

UpdateInstallTarget runningInstallTarget() {
    if (testTarget()) return *testTarget();
    return {platform::Bundle::main().path(), static_cast<int>(::getpid()),
            [] { platform::ui::Application::shared().terminate(); }};
}

// Passing nullopt brings back the real bundle, process and terminate call.
void setUpdateInstallTargetForTesting(std::optional<UpdateInstallTarget> target) { testTarget() = std::move(target); }

// The model has to be owned by a shared_ptr: every later step reaches it through weak_from_this
// and changes no stage once that no longer locks. Maker, key and feed are copied into the
// callbacks, so the work doesn't depend on the model staying alive.
void UpdateModel::download(const UpdateFeed& feed) {
    std::int64_t build = buildNumber(feed.latest.build).value_or(0);
    setStage(Stage::downloading(0, feed.latest.bytes));
    BetaLog::event("beta.update_download", {{"build", build}});
    auto task = std::make_shared<UpdateTask>();
    task_ = task;
    std::weak_ptr<UpdateModel> weak = weak_from_this();
    std::string maker = config.maker.name;
    std::string key = config.updatePublicKey;
    std::int64_t expected = feed.latest.bytes;
    auto progress = [weak, expected](std::int64_t received, std::int64_t total) {
        platform::System::current().mainRunLoop().post([weak, received, total, expected] {
            auto model = weak.lock();
            // Progress is posted, so it can run after the stage has moved on. Without this check a
            // late report would put an installing or failed stage back to downloading.
            if (!model || model->stage().kind != Stage::Kind::downloading) return;
            // A total of 0 or less counts as unknown. With total -1 and a feed size of 5000, the
            // stage shows 5000.
            model->setStage(Stage::downloading(received, total > 0 ? total : expected));
        });
    };
    BetaDownload::fetch(
        feed.latest.url, task, progress,
        [weak, feed, maker, key, build](platform::Result<std::string> file) {
            if (!file) return endWithError(weak, feed, file.error());
            // From here on, cancelling changes nothing.
            if (auto model = weak.lock()) model->setStage(Stage::installing());
            // Read once, so that staging, the swap and quitting all use the same target.
            UpdateInstallTarget target = runningInstallTarget();
            UpdateArchive archive{*file, feed.latest.bytes, feed.latest.sha256, feed.latest.build, feed.latest.signature};
            platform::System& system = platform::System::current();
            system.globalQueue()->async([&system, weak, feed, archive, target, key, maker, build] {
                auto staged = prepareUpdate(archive, target.bundlePath, key, maker);
                // Returns to the main run loop, because stages are set and the application is
                // ended there.
                system.mainRunLoop().post([weak, feed, staged, target, build] {
                    if (!staged) return endWithError(weak, feed, staged.error());
                    if (auto launched = launchSwap(*staged, target.bundlePath, target.pid, true); !launched) {
                        // The build is already unpacked when the launch fails, so its staging
                        // folder would otherwise stay beside the application.
                        if (auto folder = stagingFolder(*staged, target.bundlePath)) removeQuietly(*folder);
                        return endWithError(weak, feed, launched.error());
                    }
                    BetaLog::event("beta.update_installing", {{"build", build}});
                    if (target.terminate) target.terminate();
                });
            });
        },
        feed.latest.bytes);
}

}  // namespace corvane
