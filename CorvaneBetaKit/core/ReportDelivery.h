#pragma once
// Delivery of report bytes: an HTTPS POST to the maker's report service, or
// the mail fallback (the report as a file and a mail to the feedback
// address). Main thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CorvaneBetaKit/core/BetaConfiguration.h"
#include "platform/core/Duration.h"

class QNetworkAccessManager;
class QNetworkRequest;
class QUrl;

namespace corvane {

struct BetaSendError {
    enum class Kind { refused, unreachable, notStarted };
    Kind kind = Kind::refused;
    std::string text;  // refused and unreachable

    static BetaSendError refused(std::string message) { return {Kind::refused, std::move(message)}; }
    static BetaSendError unreachable(std::string message) { return {Kind::unreachable, std::move(message)}; }
    static BetaSendError notStarted() { return {Kind::notStarted, {}}; }
    std::string message() const;
    bool operator==(const BetaSendError&) const = default;
};

// The report's identifier, or why sending failed.
struct BetaSendResult {
    std::string reportID;
    std::optional<BetaSendError> error;
    bool ok() const { return !error; }
};

inline constexpr platform::Seconds kReportUploadTimeout{30.0};
inline constexpr const char* kReportUserAgent = "CorvaneBetaKit/1";
inline constexpr const char* kReportNotPacked = "The report couldn't be packed for sending.";

// Where the kit sends and fetches: https anywhere, http only to this
// machine (the tests' loopback server).
bool isAllowedEndpoint(const std::string& url);

// A session for one request to `url` that keeps nothing: no cookies, and
// no proxy for this machine.
std::unique_ptr<QNetworkAccessManager> makeKitSession(const QUrl& url);
// The kit's User-Agent; no local cache, cookies or stored credentials.
void applyKitRequestPolicy(QNetworkRequest& request);

// Raw DEFLATE (no header, no checksum); none when compression fails.
std::optional<std::string> rawDeflate(const std::string& bytes);
// The request body: {"format":"deflate+base64","key":…,"report":…},
// compact, every "/" written as "\/".
std::string uploadEnvelope(const std::string& compressed, const std::string& key);

// Posts the report to `endpoint` (https, or http to a loopback address) with
// a new session that keeps nothing; `completion` runs once on the main run
// loop. Empty bytes are refused before anything is sent. The 30-second
// time-out is measured on the platform's clock.
void uploadReport(const std::string& report, const std::string& endpoint, const std::string& key,
                  std::function<void(BetaSendResult)> completion);

// Writes the report into a fresh private folder "Beta report <8 characters>"
// of the per-user temporary folder and composes a mail to the feedback
// address (the sharing service, else a mailto URL and the file revealed).
// Never reports an error.
void mailReport(const std::string& report, const BetaConfiguration& configuration, const std::string& subject);

}  // namespace corvane
