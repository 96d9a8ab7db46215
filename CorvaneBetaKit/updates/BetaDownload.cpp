/*
 * Streams the body of one HTTP GET into a newly created file and posts the outcome to the main run
 * loop. fetch() builds an object that owns itself through self_, while the timer, the cancellation
 * handler and the network signals hold weak pointers to it. Arriving bytes go through received(),
 * and an error of its own goes through fail(), which aborts the reply. The finished signal leads
 * to finishDownload(), which settles the result and closes the file. finish() removes a failed
 * file, posts the completion and gives up self_.
 */
#include "CorvaneBetaKit/updates/BetaDownload.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <unistd.h>

#include "CorvaneBetaKit/core/ReportDelivery.h"
#include "CorvaneBetaKit/updates/UpdateFeed.h"
#include "CorvaneBetaKit/updates/UpdateNetwork.h"
#include "platform/core/Files.h"
#include "platform/core/Posix.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/core/Uuid.h"

namespace corvane {

void BetaDownload::fetch(const std::string& url, std::shared_ptr<UpdateTask> task, Progress progress,
                         Completion completion, std::optional<std::int64_t> maxBytes) {
    auto download = std::shared_ptr<BetaDownload>(new BetaDownload());
    download->self_ = download;
    download->progress_ = std::move(progress);
    download->completion_ = std::move(completion);
    download->task_ = std::move(task);
    download->maxBytes_ = maxBytes;
    // Refusals at this stage also go through finish(), so the completion is posted in the same way
    // as after a transfer. path_ is still empty, so there is no file to remove.
    if (!isAllowedUpdateURL(url, false)) return download->finish(betaUpdateError("The update address isn\u2019t a secure one."));
    if (download->task_->isCancelled()) return download->finish(urlError(UrlErrorCode::cancelled, "cancelled"));

    platform::System& system = platform::System::current();
    // Without the private temporary folder (refused) the name alone would land in the working folder.
    if (system.paths().temporary.empty())
        return download->finish(platform::Error("There is no private temporary folder for the download."));
    download->path_ = system.paths().temporary + "beta-update-" + platform::Uuid::generate().toString() + ".zip";
    auto opened = platform::files::openNewFile(download->path_);
    if (!opened) {
        // finish() unlinks path_ on an error. Clearing it first keeps it from deleting a file that
        // this download did not create.
        download->path_.clear();
        return download->finish(opened.error());
    }
    download->fd_ = *opened;

    QUrl address(QString::fromStdString(url));
    download->session_ = makeKitSession(address);
    download->reply_ = detail::getUpdate(*download->session_, address);
    // A strong pointer in the handlers would form a cycle, since the download owns the session
    // that their connections depend on.
    std::weak_ptr<BetaDownload> weak = download;
    download->task_->setCancellationHandler([weak] {
        if (auto d = weak.lock(); d && d->reply_) d->reply_->abort();
    });
    auto restartTimeout = [weak] {
        auto d = weak.lock();
        if (!d) return;
        if (d->timeout_) d->timeout_->cancel();
        // The time-out counts from the last bytes that arrived.
        d->timeout_ = platform::System::current().mainRunLoop().scheduleOnce(kDownloadTimeout, [weak] {
            if (auto late = weak.lock(); late && late->reply_) {
                // Set before abort(), because the abort leads to finishDownload(), which needs the
                // flag to tell a time-out from a cancellation.
                late->timedOut_ = true;
                late->reply_->abort();
            }
        });
    };
    // Armed before the first byte, so a server that never answers also runs into the time-out.
    restartTimeout();
    QObject::connect(download->reply_, &QNetworkReply::readyRead, download->session_.get(), [weak, restartTimeout] {
        restartTimeout();
        if (auto d = weak.lock()) d->received();
    });
    QObject::connect(download->reply_, &QNetworkReply::downloadProgress, download->session_.get(),
                     [weak](qint64 received, qint64 expected) {
                         auto d = weak.lock();
                         if (!d || d->finished_ || d->failure_ || !d->reply_) return;
                         // Progress may come before the bytes are read: the status decides.
                         QVariant status = d->reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                         if (status.isValid() && status.toInt() != 200) return;
                         // An announced length beyond the limit ends the download at once.
                         if (d->maxBytes_ && expected > *d->maxBytes_) return d->fail(betaUpdateError(kDownloadNotIntact));
                         if (!d->progress_) return;
                         // Qt reports an unknown length as -1, which is passed on as 0. An unknown
                         // length also passes the limit check above, leaving the count in
                         // received() to enforce it.
                         d->progress_(received, expected < 0 ? 0 : expected);
                     });
    QObject::connect(download->reply_, &QNetworkReply::finished, download->session_.get(), [weak] {
        if (auto d = weak.lock()) d->finishDownload();
    });
}

BetaDownload::~BetaDownload() {
    if (fd_ >= 0) ::close(fd_);
}

void BetaDownload::received() {
    if (!reply_ || failure_) return;
    QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A missing status (not an HTTP answer) counts as 200.
    status_ = status.isValid() ? status.toInt() : 200;
    QByteArray bytes = reply_->readAll();
    if (status_ != 200) return;  // the body of another answer is not kept
    // Counted before writing, so the block that crosses the limit is not stored: with a limit of
    // 1000 and 900 bytes written, a block of 200 makes 1100 and fails.
    written_ += bytes.size();
    if (maxBytes_ && written_ > *maxBytes_) return fail(betaUpdateError(kDownloadNotIntact));
    if (!platform::writeAll(fd_, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))))
        fail(platform::posixError(errno, "Could not write " + path_));
}

void BetaDownload::fail(platform::Error error) {
    // The first failure is kept. It is stored before the abort, so finishDownload() reports it and
    // not the cancellation that the abort causes.
    if (failure_) return;
    failure_ = std::move(error);
    if (reply_) reply_->abort();
}

void BetaDownload::finishDownload() {
    if (!reply_) return;
    if (timeout_) timeout_->cancel();
    QNetworkReply* reply = reply_;
    // Picks up bytes still buffered in the reply. A failure recorded here is seen by the checks
    // below.
    if (!failure_) received();
    QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    platform::Result<std::string> result = path_;
    // Our own failure is tested first because it aborted the reply, whose error would otherwise
    // read as a cancellation.
    if (failure_) {
        result = *failure_;
    } else if (task_->isCancelled()) {
        result = urlError(UrlErrorCode::cancelled, "cancelled");
    } else if (timedOut_ || reply->error() == QNetworkReply::OperationCanceledError || !status.isValid()) {
        if (timedOut_ || reply->error() != QNetworkReply::NoError) result = detail::replyError(*reply, timedOut_);
    } else if (status.toInt() != 200) {
        result = betaUpdateError("The download server answered " + std::to_string(status.toInt()) + ".");
    } else if (reply->error() != QNetworkReply::NoError) {
        result = detail::replyError(*reply, false);
    }
    // Closing can reveal a late write error. It replaces a success but not an earlier error, and
    // fd_ becomes -1 so that finish() does not close it again.
    if (fd_ >= 0 && ::close(fd_) != 0 && result) result = platform::posixError(errno, "Could not write " + path_);
    fd_ = -1;
    reply_ = nullptr;
    reply->deleteLater();
    // The session ends before the result is handed on.
    session_.release()->deleteLater();
    finish(std::move(result));
}

void BetaDownload::finish(platform::Result<std::string> result) {
    if (finished_) return;
    finished_ = true;
    if (!result && !path_.empty()) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        ::unlink(path_.c_str());
    }
    auto completion = std::move(completion_);
    // Moving self_ into a local keeps the object alive until this method returns. The posted
    // closure holds copies of the completion and result, so it does not need the object.
    std::shared_ptr<BetaDownload> keep = std::move(self_);
    platform::System::current().mainRunLoop().post([completion, result] {
        if (completion) completion(result);
    });
}

}  // namespace corvane
