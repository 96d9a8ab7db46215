#pragma once
// The kit's download engine: one GET streamed into a new private
// "beta-update-<UUID>.zip" in the per-user temporary folder, with progress,
// an idle time-out on the platform clock, a byte limit and cancellation.
// Main thread: the network events and every callback arrive there.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/Duration.h"
#include "platform/core/Result.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace platform {
class Timer;
}

namespace corvane {

class UpdateTask;

inline constexpr platform::Seconds kDownloadTimeout{60.0};

class BetaDownload : public std::enable_shared_from_this<BetaDownload> {
public:
    // Received bytes and the expected size (0 when the server gives none).
    using Progress = std::function<void(std::int64_t received, std::int64_t expected)>;
    using Completion = std::function<void(platform::Result<std::string> file)>;

    // Downloads `url` (https, or http to this machine; redirects are checked
    // the same way). `completion` runs once, on the main run loop, with the
    // path of the file, which the caller owns and deletes, or the error: a
    // cancellation error once `task` is cancelled, "The download server
    // answered <status>." for an answer other than 200, kDownloadNotIntact
    // once more than `maxBytes` arrived, the URL-loading or file error. A
    // failed download leaves no file behind.
    static void fetch(const std::string& url, std::shared_ptr<UpdateTask> task, Progress progress,
                      Completion completion, std::optional<std::int64_t> maxBytes = std::nullopt);

    ~BetaDownload();

    // Completes the transfer once the reply has finished: checks the status
    // and hands the file on, or the reply's error.
    void finishDownload();
    // Resumes the waiting caller with `result`, at most once; later calls
    // (and the file of a failure) are dropped.
    void finish(platform::Result<std::string> result);

private:
    BetaDownload() = default;
    void received();
    void fail(platform::Error error);

    Progress progress_;
    Completion completion_;
    std::shared_ptr<UpdateTask> task_;
    std::optional<std::int64_t> maxBytes_;
    std::unique_ptr<QNetworkAccessManager> session_;
    QNetworkReply* reply_ = nullptr;
    std::shared_ptr<platform::Timer> timeout_;
    std::string path_;
    int fd_ = -1;
    std::int64_t written_ = 0;
    int status_ = 0;
    bool timedOut_ = false;
    std::optional<platform::Error> failure_;  // the first failure of our own
    bool finished_ = false;
    std::shared_ptr<BetaDownload> self_;  // kept alive until finished
};

}  // namespace corvane
