/*
 * Gets a finished report out, either by upload or as a mail draft. uploadReport() compresses the
 * text, checks the address, wraps the data in a JSON envelope and posts it in a session of its
 * own; readAnswer() then sorts the reply into success, refusal or a service that could not be
 * reached. The outcome is given to the completion through the event loop, not from within the
 * call. mailReport() writes the report to a new file, asks the workspace for a draft with it
 * attached, and falls back to a mailto address plus the file shown in Finder.
 */
#include "CorvaneBetaKit/core/ReportDelivery.h"

#include <QByteArray>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QUrlQuery>
#include <memory>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include "platform/core/Files.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/core/Uuid.h"
#include "platform/workspace/Workspace.h"

namespace corvane {

namespace {

using Json = nlohmann::json;

// An upload in flight: the session, its reply and the time-out; finishes once.
struct Upload {
    std::unique_ptr<QNetworkAccessManager> session;
    // Not owned here: Qt makes the reply a child of the session. It is null once the upload has
    // finished.
    QNetworkReply* reply = nullptr;
    std::shared_ptr<platform::Timer> timeout;
    bool timedOut = false;
    std::function<void(BetaSendResult)> completion;
};

BetaSendResult readAnswer(int status, const QByteArray& body) {
    // Parses without exceptions; a broken body gives a discarded value, which fails the object
    // test below and counts as unreachable, whatever the status.
    Json answer = Json::parse(body.begin(), body.end(), nullptr, false);
    std::string statusText = "The server answered " + std::to_string(status) + ".";
    if (!answer.is_object()) return {{}, BetaSendError::unreachable(statusText)};
    // A server error or "too many requests" says nothing about the report itself, so it is
    // unreachable and not refused: 503 gives the first, 400 the second.
    bool serviceTrouble = status >= 500 || status == 429;
    auto ok = answer.find("ok");
    auto id = answer.find("id");
    // Success needs all three: status 200, `ok` true and a text `id`. A 200 with `ok` false falls
    // through and is refused.
    if (status == 200 && ok != answer.end() && ok->is_boolean() && ok->get<bool>() && id != answer.end() &&
        id->is_string())
        return {id->get<std::string>(), std::nullopt};
    auto error = answer.find("error");
    std::string message = error != answer.end() && error->is_string() ? error->get<std::string>() : statusText;
    return {{}, serviceTrouble ? BetaSendError::unreachable(message) : BetaSendError::refused(message)};
}

}  // namespace

// https passes for any host, plain http just for this machine. QHostAddress does no name lookup,
// so a host name other than localhost gives a null address and is turned down.
bool isAllowedEndpoint(const std::string& text) {
    QUrl url(QString::fromStdString(text));
    if (!url.isValid() || url.host().isEmpty()) return false;
    QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) return true;
    if (scheme != QLatin1String("http")) return false;
    if (url.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    QHostAddress address(url.host());
    return !address.isNull() && address.isLoopback();
}

std::unique_ptr<QNetworkAccessManager> makeKitSession(const QUrl& url) {
    auto session = std::make_unique<QNetworkAccessManager>();
    session->setCookieJar(nullptr);
    // This machine is never reached through a proxy.
    if (url.scheme().toLower() == QLatin1String("http")) session->setProxy(QNetworkProxy::NoProxy);
    return session;
}

void applyKitRequestPolicy(QNetworkRequest& request) {
    request.setRawHeader("User-Agent", kReportUserAgent);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // Manual stops Qt from adding stored cookies or saving new ones; the same value below keeps
    // cached credentials from being reused.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
}

std::string BetaSendError::message() const {
    if (kind == Kind::notStarted) return "Beta feedback isn't set up in this build.";
    return text;
}

std::optional<std::string> rawDeflate(const std::string& bytes) {
    z_stream stream{};
    // Negative window bits produce a bare deflate stream without zlib's header and checksum, so
    // the reader has to inflate it in raw mode too.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
    // deflateBound() gives the worst-case size, which lets a single deflate() call with Z_FINISH
    // complete; the string is cut to the real length afterwards.
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) return std::nullopt;
    return out;
}

std::string uploadEnvelope(const std::string& compressed, const std::string& key) {
    QByteArray base64 = QByteArray(compressed.data(), static_cast<qsizetype>(compressed.size())).toBase64();
    Json envelope = {{"format", "deflate+base64"}, {"key", key}, {"report", base64.toStdString()}};
    // Compact output has no slashes of its own, and ill-formed bytes in the key are replaced
    // instead of throwing.
    std::string text = envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
    // Slashes appear only inside the texts.
    std::string escaped;
    escaped.reserve(text.size() + text.size() / 32);
    for (char c : text) {
        // A slash is common in base64. "ab/c" goes out as "ab\/c", which a JSON parser reads as
        // the same text.
        if (c == '/') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

void uploadReport(const std::string& report, const std::string& endpoint, const std::string& key,
                  std::function<void(BetaSendResult)> completion) {
    platform::RunLoop& loop = platform::System::current().mainRunLoop();
    // Early failures are posted to the main loop as well, so callers get their result the same way
    // as from a real upload. It holds its own copy of the completion, as the original is moved
    // into the upload further down.
    auto finishSoon = [&loop, completion](BetaSendResult result) {
        loop.post([completion, result] { completion(result); });
    };
    // Nothing empty is sent: an encoding failure must not look like a report.
    std::optional<std::string> compressed = report.empty() ? std::nullopt : rawDeflate(report);
    if (!compressed) return finishSoon({{}, BetaSendError::refused(kReportNotPacked)});
    QUrl url(QString::fromStdString(endpoint));
    if (!isAllowedEndpoint(endpoint)) return finishSoon({{}, BetaSendError::refused("The report address isn't a secure one.")});

    auto upload = std::make_shared<Upload>();
    upload->completion = std::move(completion);
    upload->session = makeKitSession(url);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    applyKitRequestPolicy(request);
    std::string body = uploadEnvelope(*compressed, key);
    upload->reply = upload->session->post(request, QByteArray(body.data(), static_cast<qsizetype>(body.size())));

    // The finished handler holds the strong reference that keeps the upload alive; the timer holds
    // a weak one and does nothing once the upload has gone.
    std::weak_ptr<Upload> weak = upload;
    upload->timeout = loop.scheduleOnce(kReportUploadTimeout, [weak] {
        if (auto u = weak.lock(); u && u->reply) {
            // Set before abort(), because abort() emits finished and the handler reads this flag
            // to tell a time-out from other errors.
            u->timedOut = true;
            u->reply->abort();
        }
    });
    QObject::connect(upload->reply, &QNetworkReply::finished, upload->session.get(), [upload]() mutable {
        if (!upload) return;
        // Moving the pointer out breaks the cycle of upload, session, connection and handler, so
        // the upload is freed when this call ends. It also makes a second call return at the check
        // above.
        std::shared_ptr<Upload> self = std::move(upload);
        if (self->timeout) self->timeout->cancel();
        QNetworkReply* reply = self->reply;
        BetaSendResult result;
        QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // The order matters. An aborted reply also reports an error, so the time-out is tested
        // first. Qt reports an error for a status such as 404 too, so an error counts as a failed
        // connection just when there is no status; otherwise the body is read for the server's
        // message.
        if (self->timedOut) {
            result.error = BetaSendError::unreachable("The request timed out.");
        } else if (reply->error() != QNetworkReply::NoError && !status.isValid()) {
            result.error = BetaSendError::unreachable(reply->errorString().toStdString());
        } else {
            result = readAnswer(status.isValid() ? status.toInt() : 0, reply->readAll());
        }
        self->reply = nullptr;
        // This runs inside the reply's own signal, so the reply and its session are deleted later,
        // not on the spot.
        reply->deleteLater();
        // The session ends before the result is handed on.
        self->session.release()->deleteLater();
        self->completion(result);
    });
}

void mailReport(const std::string& report, const BetaConfiguration& configuration, const std::string& subject) {
    platform::System& system = platform::System::current();
    // `temporary` is joined without a separator, so it has to end in a slash for the folder to lie
    // inside it. Part of a fresh UUID keeps the names of separate reports apart.
    std::string folder = system.paths().temporary + "Beta report " + platform::Uuid::generate().toString().substr(0, 8);
    std::string file = platform::files::join(folder, configuration.appName + " beta report.json");
    // A folder of our own, made exclusively; the file is new, never a link.
    if (platform::files::createPrivateFolder(folder)) (void)platform::files::createPrivateFile(file, report);
    std::string text = "My " + configuration.appName + " beta report is attached.";
    auto* workspace = system.find<platform::Workspace>();
    if (!workspace) return;
    platform::MailDraft draft{{configuration.feedbackAddress}, subject, text, {file}};
    // If no draft can be composed, a mailto address is used. It has no dependable way to carry an
    // attachment, so the body asks the tester to add the file, which is then revealed.
    if (workspace->canComposeMail(draft)) {
        (void)workspace->composeMail(draft);
        return;
    }
    QUrl mail;
    mail.setScheme(QStringLiteral("mailto"));
    mail.setPath(QString::fromStdString(configuration.feedbackAddress));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("subject"), QString::fromStdString(subject));
    query.addQueryItem(QStringLiteral("body"),
                       QString::fromStdString(text + " (Please attach the file shown in Finder.)"));
    mail.setQuery(query);
    if (mail.isValid()) (void)workspace->openURL(mail.toString(QUrl::FullyEncoded).toStdString());
    (void)workspace->revealFile(file);
}

}  // namespace corvane
