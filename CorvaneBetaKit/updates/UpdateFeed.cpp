/*
 * Turns the feed's JSON into an UpdateFeed, answers questions about it and fetches it over the
 * network or from a configured file. fetchUpdateFeed picks the address, checks it, then either
 * reads the file or starts a request whose parts live in one shared FeedFetch. Cancellation, the
 * time-out and the size limit each abort the reply, so these endings meet in the finished handler,
 * which picks the result from the flags they set. Decoding is all or nothing: one bad member fails
 * the whole feed. Builds are compared as numbers, and unreadable ones count as 0.
 */
#include "CorvaneBetaKit/updates/UpdateFeed.h"

#include <QNetworkAccessManager>
#include <QUrlQuery>
#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "CorvaneBetaKit/core/ReportDelivery.h"
#include "CorvaneBetaKit/updates/UpdateNetwork.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "platform/core/Bundle.h"
#include "platform/core/Clock.h"
#include "platform/core/Files.h"
#include "platform/core/MainThread.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"

namespace corvane {

namespace {

using Json = nlohmann::json;

// Strict member readers: false when the member is missing, null or of
// another type (required), or present with another type (optional).
bool readText(const Json& object, const char* key, std::string& out) {
    // The type is tested before get, which throws on a mismatch. A null fails the same test.
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool readOptionalText(const Json& object, const char* key, std::optional<std::string>& out) {
    auto it = object.find(key);
    // Missing and null both succeed and leave `out` untouched, so the caller's empty optional
    // stays empty.
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool isURLText(const std::string& text) {
    if (text.empty()) return false;
    // Strict mode refuses malformed text that QUrl's tolerant mode would repair. The scheme isn't
    // looked at here; isAllowedUpdateURL decides that.
    return QUrl(QString::fromStdString(text), QUrl::StrictMode).isValid();
}

bool readLatest(const Json& object, UpdateFeed::Latest& latest) {
    if (!object.is_object()) return false;
    if (!readText(object, "version", latest.version) || !readText(object, "build", latest.build) ||
        !readText(object, "url", latest.url) || !readText(object, "sha256", latest.sha256))
        return false;
    if (!isURLText(latest.url)) return false;
    auto bytes = object.find("bytes");
    // A size written as 1000.0 or 1e3 is a floating-point number in JSON terms and is refused, as
    // is "1000" in quotes.
    if (bytes == object.end() || !bytes->is_number_integer()) return false;
    // Sizes above the signed 64-bit maximum would turn negative in the conversion below:
    // 9223372036854775808 is refused, 9223372036854775807 still passes.
    if (bytes->is_number_unsigned() &&
        bytes->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return false;
    latest.bytes = bytes->get<std::int64_t>();
    if (!readOptionalText(object, "minMacOS", latest.minMacOS) || !readOptionalText(object, "page", latest.page) ||
        !readOptionalText(object, "signature", latest.signature))
        return false;
    return !latest.page || isURLText(*latest.page);
}

bool readRelease(const Json& object, UpdateFeed::Release& release) {
    if (!object.is_object()) return false;
    if (!readText(object, "version", release.version) || !readText(object, "build", release.build) ||
        !readOptionalText(object, "date", release.date))
        return false;
    // The list has to be there but may be empty. One entry that isn't text fails the release, and
    // with it the feed.
    auto changes = object.find("changes");
    if (changes == object.end() || !changes->is_array()) return false;
    for (const auto& change : *changes) {
        if (!change.is_string()) return false;
        release.changes.push_back(change.get<std::string>());
    }
    return true;
}

std::int64_t buildOrZero(const std::string& text) { return buildNumber(text).value_or(0); }

}  // namespace

platform::Error BetaUpdateError::toError() const { return platform::Error(message, 0, kBetaUpdateErrorDomain); }

// The reverse of toError. The domain alone decides, so an error from elsewhere gives nullopt even
// if its text is the same.
std::optional<BetaUpdateError> BetaUpdateError::from(const platform::Error& error) {
    if (error.domain != kBetaUpdateErrorDomain) return std::nullopt;
    return BetaUpdateError{error.message};
}

platform::Error betaUpdateError(std::string message) { return BetaUpdateError{std::move(message)}.toError(); }

platform::Error urlError(UrlErrorCode code, std::string description) {
    return platform::Error(std::move(description), static_cast<std::int64_t>(code), kUrlErrorDomain);
}

// Both parts must match, since the code -999 may mean something else in another domain.
bool isCancellation(const platform::Error& error) {
    return error.domain == kUrlErrorDomain && error.code == static_cast<std::int64_t>(UrlErrorCode::cancelled);
}

std::optional<std::int64_t> buildNumber(std::string_view text) { return vistrel::parseBuildNumber(text); }

platform::Result<UpdateFeed> UpdateFeed::decode(std::string_view text) {
    platform::Error failed(kFeedDecodingFailed);
    // The last argument turns exceptions off, so broken JSON comes back as a discarded value and
    // is tested on the next line.
    Json root = Json::parse(text.begin(), text.end(), nullptr, false);
    if (root.is_discarded() || !root.is_object()) return failed;
    UpdateFeed feed;
    if (!readText(root, "app", feed.app)) return failed;
    auto latest = root.find("latest");
    if (latest == root.end() || !readLatest(*latest, feed.latest)) return failed;
    auto versions = root.find("versions");
    if (versions == root.end() || !versions->is_array()) return failed;
    for (const auto& entry : *versions) {
        Release release;
        if (!readRelease(entry, release)) return failed;
        feed.versions.push_back(std::move(release));
    }
    return feed;
}

// An equal build isn't newer. A latest build that can't be read counts as 0 and so isn't offered
// over a positive installed build.
bool UpdateFeed::isNewer(std::int64_t than) const { return buildOrZero(latest.build) > than; }

// With builds 41, 43 and 42 in the feed and `after` 41, the result is 43, then 42. The stable sort
// is what keeps releases of equal build in feed order.
std::vector<UpdateFeed::Release> UpdateFeed::releases(std::int64_t after) const {
    std::vector<Release> newer;
    for (const auto& release : versions)
        if (buildOrZero(release.build) > after) newer.push_back(release);
    std::stable_sort(newer.begin(), newer.end(),
                     [](const Release& a, const Release& b) { return buildOrZero(a.build) > buildOrZero(b.build); });
    return newer;
}

// Compares major and minor only. For "13.4.1" the numbers are 13, 4 and 1: version 13.3 fails,
// 13.4 passes, and 14.0 passes on its major alone. A missing minor counts as 0, so "13" accepts
// any 13.x, and no minimum at all accepts every system.
bool UpdateFeed::runsOn(const platform::SystemFacts::Version& version) const {
    if (!latest.minMacOS) return true;
    std::vector<std::int64_t> numbers;
    const std::string& text = *latest.minMacOS;
    std::size_t start = 0;
    // The bound includes text.size() so that text ending in a dot gets one last, empty piece,
    // which is skipped before the loop breaks.
    while (start <= text.size()) {
        std::size_t dot = text.find('.', start);
        std::string_view piece(text.data() + start, (dot == std::string::npos ? text.size() : dot) - start);
        if (!piece.empty())
            if (auto number = buildNumber(piece)) numbers.push_back(*number);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    std::int64_t major = numbers.size() > 0 ? numbers[0] : 0;
    std::int64_t minor = numbers.size() > 1 ? numbers[1] : 0;
    if (version.major != major) return version.major > major;
    return version.minor >= minor;
}

bool UpdateFeed::runsOnThisMac() const {
    return runsOn(platform::systemFacts(platform::System::current()).operatingSystemVersion());
}

std::string feedURL(const BetaConfiguration& configuration) {
    if (configuration.updateFeed) return *configuration.updateFeed;
    return betaMakerSite() + "/updates/" + configuration.appID + ".json";
}

std::string makerSiteHost() { return QUrl(QString::fromStdString(betaMakerSite())).host().toStdString(); }

// A file address needs both the caller's permission and a non-empty local path. The endpoint rule
// comes first and doesn't depend on allowFile.
bool isAllowedUpdateURL(const std::string& address, bool allowFile) {
    if (isAllowedEndpoint(address)) return true;
    if (!allowFile) return false;
    QUrl url(QString::fromStdString(address));
    return url.isValid() && url.isLocalFile() && !url.toLocalFile().isEmpty();
}

// Configured values win over the bundle's. A missing version shows as "?", while a missing or
// unreadable build stays empty instead of becoming 0, so callers can tell that it isn't known.
InstalledVersion installedVersionAndBuild(const BetaConfiguration& configuration) {
    const platform::Bundle& bundle = platform::Bundle::main();
    InstalledVersion installed;
    if (configuration.appVersion)
        installed.version = *configuration.appVersion;
    else
        installed.version = bundle.infoString("CFBundleShortVersionString").value_or("?");
    std::optional<std::string> build =
        configuration.appBuild ? configuration.appBuild : bundle.infoString("CFBundleVersion");
    if (build) installed.build = buildNumber(*build);
    return installed;
}

void UpdateTask::cancel() {
    platform::assertMainThread();
    if (cancelled_) return;
    // Set before the handler runs: the feed's handler aborts the reply, which can run the finished
    // handler within this very call, and that one asks isCancelled to choose its result.
    cancelled_ = true;
    // Moved into a local, so what the handler captured is released once it has run.
    if (auto handler = std::move(handler_)) handler();
}

void UpdateTask::setCancellationHandler(std::function<void()> handler) {
    platform::assertMainThread();
    // A handler that arrives after the cancellation would otherwise never run. Before it, a new
    // handler replaces the earlier one.
    if (cancelled_) {
        if (handler) handler();
        return;
    }
    handler_ = std::move(handler);
}

namespace {

// A feed request in flight: its session, reply and time-out; finishes once.
struct FeedFetch {
    std::unique_ptr<QNetworkAccessManager> session;
    QNetworkReply* reply = nullptr;
    std::shared_ptr<platform::Timer> timeout;
    bool timedOut = false;
    bool tooLarge = false;
    QByteArray body;
};

}  // namespace

void fetchUpdateFeed(const BetaConfiguration& configuration, std::shared_ptr<UpdateTask> task,
                     std::function<void(platform::Result<UpdateFeed>)> completion) {
    platform::System& system = platform::System::current();
    platform::RunLoop& loop = system.mainRunLoop();
    // Every outcome goes through the run loop, so `completion` never runs inside the
    // fetchUpdateFeed call, even when the address is refused at once.
    auto finishSoon = [&loop, completion](platform::Result<UpdateFeed> result) {
        loop.post([completion, result] { completion(result); });
    };
    std::string address = feedURL(configuration);
    // A file address is accepted only when the configuration names the feed itself, not for the
    // address built from the maker's site.
    if (!isAllowedUpdateURL(address, configuration.updateFeed.has_value()))
        return finishSoon(betaUpdateError("The update address isn\u2019t a secure one."));
    QUrl url(QString::fromStdString(address));
    if (url.isLocalFile()) {
        // The same size limit applies to a file as to a network reply.
        auto bytes = platform::files::readOwnedRegularFile(url.toLocalFile().toStdString(), kMaxFeedBytes);
        if (!bytes) return finishSoon(bytes.error());
        return finishSoon(UpdateFeed::decode(*bytes));
    }
    QUrlQuery query;
    auto seconds = static_cast<long long>(std::floor(system.clock().now()));
    // The value changes every second, so a cache that goes by the full address finds no older copy
    // to answer with.
    query.addQueryItem(QStringLiteral("t"), QString::number(seconds));
    url.setQuery(query);

    auto fetch = std::make_shared<FeedFetch>();
    fetch->session = makeKitSession(url);
    fetch->reply = detail::getUpdate(*fetch->session, url);
    // The callbacks for cancelling, time-out and reading hold the request weakly. Only the
    // finished handler owns it, so a task or timer that lives longer doesn't keep it alive.
    std::weak_ptr<FeedFetch> weak = fetch;
    auto abort = [weak] {
        if (auto f = weak.lock(); f && f->reply) f->reply->abort();
    };
    task->setCancellationHandler(abort);
    fetch->timeout = loop.scheduleOnce(kFeedTimeout, [weak, abort] {
        // The flag goes up before the abort, because the finished handler may run during the abort
        // and needs it to tell a time-out from other aborted replies.
        if (auto f = weak.lock()) f->timedOut = true;
        abort();
    });
    QObject::connect(fetch->reply, &QNetworkReply::readyRead, fetch->session.get(), [weak] {
        auto f = weak.lock();
        if (!f || !f->reply) return;
        f->body += f->reply->readAll();
        // Checked as data arrives, so an oversized reply is stopped early instead of being
        // collected to its end. As with the time-out, the flag comes before the abort.
        if (static_cast<std::size_t>(f->body.size()) > kMaxFeedBytes) {
            f->tooLarge = true;
            f->reply->abort();
        }
    });
    QObject::connect(fetch->reply, &QNetworkReply::finished, fetch->session.get(),
                     [fetch, task, finishSoon]() mutable {
                         if (!fetch) return;
                         // Taking the pointer out of the lambda breaks a cycle: the request owns
                         // the session, the session owns the reply, and the reply's connection
                         // holds the request. It also makes a second finished signal return at the
                         // check above.
                         std::shared_ptr<FeedFetch> self = std::move(fetch);
                         if (self->timeout) self->timeout->cancel();
                         QNetworkReply* reply = self->reply;
                         self->body += reply->readAll();
                         QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                         platform::Result<UpdateFeed> result = platform::Error(kFeedDecodingFailed);
                         // The order matters. A cancelled, oversized or timed-out request ends in
                         // the same aborted reply, so the specific causes are tested before the
                         // reply's own error.
                         if (task->isCancelled()) {
                             result = urlError(UrlErrorCode::cancelled, "cancelled");
                         } else if (self->tooLarge) {
                             result = platform::Error(kFeedDecodingFailed);
                         } else if (self->timedOut || reply->error() == QNetworkReply::OperationCanceledError ||
                                    !status.isValid()) {
                             // A reply without an error but also without an HTTP status is
                             // reported as answer 0. The others get their text from the reply's
                             // error and the time-out flag.
                             result = reply->error() == QNetworkReply::NoError && !self->timedOut
                                          ? betaUpdateError("The update server answered 0.")
                                          : detail::replyError(*reply, self->timedOut);
                         } else if (status.toInt() != 200) {
                             result = betaUpdateError("The update server answered " +
                                                      std::to_string(status.toInt()) + ".");
                         } else {
                             result = UpdateFeed::decode(std::string_view(self->body.constData(),
                                                                          static_cast<std::size_t>(self->body.size())));
                         }
                         // Cleared so that an abort arriving while another callback still holds
                         // the request finds no reply to act on.
                         self->reply = nullptr;
                         reply->deleteLater();
                         // This code runs inside a signal of the reply, which belongs to the
                         // session. Deleting either here would destroy the sender in mid-call, so
                         // both are left to the event loop.
                         self->session.release()->deleteLater();
                         finishSoon(result);
                     });
}

}  // namespace corvane
