/*
 * Starts the kit's GET requests and translates their failures into URL-loading errors. The two
 * functions are linked by a property on the reply: getUpdate marks a reply it aborts over a
 * refused redirect, and replyError reads the mark to tell that abort from a cancellation.
 */
#include "CorvaneBetaKit/updates/UpdateNetwork.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkRequest>

#include "CorvaneBetaKit/core/ReportDelivery.h"
#include "CorvaneBetaKit/updates/UpdateFeed.h"

namespace corvane::detail {

namespace {
constexpr const char* kRefusedRedirect = "corvaneRefusedRedirect";
}  // namespace

QNetworkReply* getUpdate(QNetworkAccessManager& session, const QUrl& url) {
    QNetworkRequest request(url);
    applyKitRequestPolicy(request);
    // Every hop is checked against the address rule, so a redirect can never
    // lead to a less safe scheme or to plain http off this machine.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    // Going over this limit ends the reply with Qt's TooManyRedirectsError, which replyError
    // reports as `unknown`.
    request.setMaximumRedirectsAllowed(10);
    QNetworkReply* reply = session.get(request);
    // Under the user-verified policy Qt waits at each redirect until redirectAllowed is emitted.
    // With the reply as context object, the connection ends when the reply is destroyed.
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply](const QUrl& target) {
        if (isAllowedUpdateURL(target.toString(QUrl::FullyEncoded).toStdString(), false))
            emit reply->redirectAllowed();
        else {
            // Marked before the abort, because abort() emits finished() and a handler of that
            // signal may already call replyError.
            reply->setProperty(kRefusedRedirect, true);
            reply->abort();
        }
    });
    return reply;
}

platform::Error replyError(QNetworkReply& reply, bool timedOut) {
    std::string description = reply.errorString().toStdString();
    // Comes before the switch: a caller that enforces its timeout by aborting leaves
    // OperationCanceledError on the reply, which would otherwise read as a cancellation.
    if (timedOut) return urlError(UrlErrorCode::timedOut, "The request timed out.");
    switch (reply.error()) {
        case QNetworkReply::OperationCanceledError:
            // Aborted by a refused redirect, unless the caller cancelled.
            if (reply.property(kRefusedRedirect).toBool())
                return urlError(UrlErrorCode::unsupportedURL, "The update address isn\u2019t a secure one.");
            return urlError(UrlErrorCode::cancelled, "cancelled");
        case QNetworkReply::TimeoutError: return urlError(UrlErrorCode::timedOut, description);
        case QNetworkReply::ConnectionRefusedError: return urlError(UrlErrorCode::cannotConnectToHost, description);
        case QNetworkReply::RemoteHostClosedError: return urlError(UrlErrorCode::networkConnectionLost, description);
        case QNetworkReply::HostNotFoundError: return urlError(UrlErrorCode::cannotFindHost, description);
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
            return urlError(UrlErrorCode::notConnectedToInternet, description);
        case QNetworkReply::SslHandshakeFailedError: return urlError(UrlErrorCode::secureConnectionFailed, description);
        case QNetworkReply::ProtocolUnknownError:
        case QNetworkReply::InsecureRedirectError:
            return urlError(UrlErrorCode::unsupportedURL, description);
        default: return urlError(UrlErrorCode::unknown, description);
    }
}

}  // namespace corvane::detail
