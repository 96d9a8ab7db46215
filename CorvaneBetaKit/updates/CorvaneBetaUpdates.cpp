// The facade's update tools: checking an archive, the swap, a plain
// download, the diagnosis of the update source and drawing the window.
#include <QWidget>
#include <sys/stat.h>

#include "CorvaneBetaKit/core/BetaWidgets.h"
#include "CorvaneBetaKit/core/CorvaneBeta.h"
#include "CorvaneBetaKit/updates/ApplicationSwap.h"
#include "CorvaneBetaKit/updates/BetaDownload.h"
#include "CorvaneBetaKit/updates/PrepareUpdate.h"
#include "CorvaneBetaKit/updates/UpdateModel.h"
#include "CorvaneBetaKit/updates/UpdateView.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"

namespace corvane {

// Hands the archive to prepareUpdate(), which deletes it whatever the outcome, so the caller must
// not expect to use the file again. The public key comes from the stored configuration, or from
// betaUpdatePublicKey() when none is stored.
platform::Result<std::string> CorvaneBeta::checkUpdateZip(const std::string& archive, std::int64_t bytes,
                                                          const std::string& sha256, const std::string& build,
                                                          const std::string& target,
                                                          const std::optional<std::string>& signature) {
    const auto& stored = storedConfiguration();
    std::string key = stored ? stored->updatePublicKey : betaUpdatePublicKey();
    return prepareUpdate(UpdateArchive{archive, bytes, sha256, build, signature}, target, key, "Corvane Workshop");
}

platform::Status CorvaneBeta::swapUpdate(const std::string& staged, const std::string& target, int pid) {
    return launchSwap(staged, target, pid, false);
}

// The task is created here and not handed out, so the caller has no means to cancel. No byte limit
// is passed either.
void CorvaneBeta::downloadForCheck(const std::string& url, std::function<void(double)> progress,
                                   std::function<void(platform::Result<std::string>)> completion) {
    BetaDownload::fetch(
        url, std::make_shared<UpdateTask>(),
        [progress](std::int64_t received, std::int64_t expected) {
            // An unknown size arrives as 0 and is skipped, which also avoids a division by zero.
            // With 512 of 2048 bytes received the caller gets 0.25.
            if (expected >= 1 && progress) progress(static_cast<double>(received) / static_cast<double>(expected));
        },
        std::move(completion));
}

// Reads the feed, downloads its latest build and compares size and digest. The completion gets
// plain text in each case: "not started", a line beginning with "failed: ", or the report with its
// verdict. The signature plays no part in this verdict.
void CorvaneBeta::checkUpdateSource(std::function<void(std::string)> completion) {
    const auto& stored = storedConfiguration();
    if (!stored) return completion("not started");
    std::string host = makerSiteHost();
    fetchUpdateFeed(*stored, std::make_shared<UpdateTask>(), [completion, host](platform::Result<UpdateFeed> result) {
        if (!result) return completion("failed: " + updateErrorText(result.error(), host));
        const UpdateFeed feed = *result;
        const auto& latest = feed.latest;
        std::string lines = "latest " + latest.version + " build " + latest.build + ", " + std::to_string(latest.bytes) +
                            " bytes, from " + latest.url + "\n";
        lines += "page " + latest.page.value_or("-") + ", minMacOS " + latest.minMacOS.value_or("-") +
                 ", runs here: " + (feed.runsOnThisMac() ? "true" : "false");
        for (const auto& release : feed.versions) {
            std::string changes;
            // The separator goes before each change but the first, so two changes A and B read "A
            // | B".
            for (std::size_t i = 0; i < release.changes.size(); ++i) changes += (i ? " | " : "") + release.changes[i];
            lines += "\n  " + release.version + " build " + release.build + ": " + changes;
        }
        // The announced size is also the byte limit. A longer file therefore ends as a failed
        // download, while a shorter one or one with another digest reaches the "DIFFERS" verdict.
        BetaDownload::fetch(
            latest.url, std::make_shared<UpdateTask>(), nullptr,
            [completion, host, lines, latest](platform::Result<std::string> file) {
                if (!file) return completion("failed: " + updateErrorText(file.error(), host));
                struct stat st {};
                // A size of -1 marks a file that could not be examined and appears as such in the
                // verdict.
                std::int64_t size = ::lstat(file->c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
                auto digest = sha256Hex(*file);
                if (!digest) {
                    // The downloaded file belongs to this callback, so it is removed here as well
                    // as on the normal path below.
                    removeQuietly(*file);
                    return completion("failed: " + updateErrorText(digest.error(), host));
                }
                std::string expected = latest.sha256;
                // sha256Hex() returns lowercase digits, so the feed's digest is lowercased before
                // the two are compared.
                for (char& c : expected)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                std::string verdict = size == latest.bytes && *digest == expected
                                          ? "download intact (" + std::to_string(latest.bytes) + " bytes)"
                                          : "download DIFFERS (" + std::to_string(size) + " bytes)";
                removeQuietly(*file);
                completion(lines + "\n" + verdict);
            },
            latest.bytes);
    });
}

// Returns false when no configuration is stored or the feed cannot be decoded. Otherwise the
// result is that of renderKitView().
bool CorvaneBeta::renderUpdate(const std::string& feedJson, const std::string& installedBuild, bool dark,
                               const std::string& path) {
    const auto& stored = storedConfiguration();
    if (!stored) return false;
    auto feed = UpdateFeed::decode(feedJson);
    if (!feed) return false;
    // The installed build is replaced in a copy, so the stored configuration keeps its own value.
    BetaConfiguration configuration = *stored;
    configuration.appBuild = installedBuild;
    // A build text that is not a number counts as 0 in the comparisons below.
    std::int64_t installed = buildNumber(installedBuild).value_or(0);
    UpdateModel::Stage stage = UpdateModel::Stage::checking();
    int height = 240;
    if (feed->isNewer(installed)) {
        stage = UpdateModel::Stage::available(*feed);
        height = 560;
    } else {
        // The second argument is true when the installed build is ahead of the feed: installed 120
        // against latest 118 gives true, 118 against 118 gives false.
        stage = UpdateModel::Stage::upToDate(feed->latest.version,
                                             buildNumber(feed->latest.build).value_or(0) < installed);
    }
    auto model = UpdateModel::create(configuration, stage);
    return renderKitView([&](QWidget* window) { return new UpdateView(model, [] {}, window); }, QSize(520, height), dark,
                         path);
}

}  // namespace corvane
