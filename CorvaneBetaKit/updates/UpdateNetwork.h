#pragma once
// The network side shared by the feed and the download (internal to the
// updates library): one session per request that keeps nothing, the
// request's headers, redirects checked against the address rule, and Qt's
// errors as URL-loading errors. Main thread.
#include <QNetworkReply>
#include <QUrl>
#include <memory>

#include "platform/core/Result.h"

class QNetworkAccessManager;

namespace corvane::detail {

// A GET with the kit's User-Agent, reloading and ignoring local caches.
QNetworkReply* getUpdate(QNetworkAccessManager& session, const QUrl& url);
// The reply's error as a URL-loading error (timedOut when `timedOut`).
platform::Error replyError(QNetworkReply& reply, bool timedOut);

}  // namespace corvane::detail
