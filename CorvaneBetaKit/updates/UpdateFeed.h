#pragma once
// The update feed: the newest build of the application and its release
// notes, decoded strictly; build numbers; whether a build runs on this
// system; the installed version and build; and fetching the feed. Main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneBetaKit/core/BetaConfiguration.h"
#include "platform/core/Duration.h"
#include "platform/core/Result.h"
#include "platform/core/SystemFacts.h"

namespace corvane {

// The update flow's error that carries its own user-facing text. Inside a
// platform::Error it has the domain kBetaUpdateErrorDomain.
struct BetaUpdateError {
    std::string message;
    const std::string& description() const { return message; }
    bool operator==(const BetaUpdateError&) const = default;
    platform::Error toError() const;
    static std::optional<BetaUpdateError> from(const platform::Error& error);
};
inline constexpr const char* kBetaUpdateErrorDomain = "corvane.update";
platform::Error betaUpdateError(std::string message);

// Errors of URL loading: the domain kUrlErrorDomain with one of these codes.
inline constexpr const char* kUrlErrorDomain = "url";
enum class UrlErrorCode : std::int64_t {
    unknown = -1,
    cancelled = -999,
    timedOut = -1001,
    unsupportedURL = -1002,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    dnsLookupFailed = -1006,
    notConnectedToInternet = -1009,
    secureConnectionFailed = -1200,
};
platform::Error urlError(UrlErrorCode code, std::string description);
bool isCancellation(const platform::Error& error);
// What a decoder reports for data that is not the record it expects.
inline constexpr const char* kFeedDecodingFailed = "The data couldn\u2019t be read because it isn\u2019t in the correct format.";

// A download whose size, digest or length is not the feed's.
inline constexpr const char* kDownloadNotIntact = "The download didn\u2019t arrive intact. Please try again.";

// Decimal text with an optional sign, digits only, within 64 bits; else none.
std::optional<std::int64_t> buildNumber(std::string_view text);

struct UpdateFeed {
    struct Latest {
        std::string version;
        std::string build;
        std::string url;
        std::int64_t bytes = 0;
        std::string sha256;
        std::optional<std::string> minMacOS;
        std::optional<std::string> page;
        // Base64 of the archive's Ed25519 signature; required for installing.
        std::optional<std::string> signature;
        bool operator==(const Latest&) const = default;
    };
    struct Release {
        std::string version;
        std::string build;
        std::optional<std::string> date;
        std::vector<std::string> changes;
        bool operator==(const Release&) const = default;
    };

    std::string app;
    Latest latest;
    std::vector<Release> versions;
    bool operator==(const UpdateFeed&) const = default;

    // Required members missing, null or of another type, optional members
    // of another type, or anything but a JSON object fail with
    // kFeedDecodingFailed; unknown members are ignored.
    static platform::Result<UpdateFeed> decode(std::string_view json);

    bool isNewer(std::int64_t than) const;
    // Newer releases, highest build first; equal builds keep the feed's order.
    std::vector<Release> releases(std::int64_t after) const;
    // Against the System's operating system version.
    bool runsOnThisMac() const;
    bool runsOn(const platform::SystemFacts::Version& version) const;
};

// The configured feed, else the maker's site + "/updates/" + appID + ".json".
std::string feedURL(const BetaConfiguration& configuration);
// The maker's site host, named in network error texts.
std::string makerSiteHost();

// Which addresses the kit fetches from: https anywhere, http only to this
// machine (tests), a file only when `allowFile` (the configured feed).
bool isAllowedUpdateURL(const std::string& url, bool allowFile);

struct InstalledVersion {
    std::string version;
    std::optional<std::int64_t> build;
};
InstalledVersion installedVersionAndBuild(const BetaConfiguration& configuration);

// A running check or download, which the update model keeps so that its
// window can stop it. Main thread only.
class UpdateTask {
public:
    // Runs the cancellation handler once; later handlers run at once.
    void cancel();
    bool isCancelled() const { return cancelled_; }
    void setCancellationHandler(std::function<void()> handler);

private:
    bool cancelled_ = false;
    std::function<void()> handler_;
};

inline constexpr platform::Seconds kFeedTimeout{20.0};
inline constexpr std::size_t kMaxFeedBytes = 4u << 20;

// Fetches and decodes the feed; `completion` runs once on the main run loop
// (with a cancellation error once `task` is cancelled). The query is replaced
// by t=<Unix seconds>; the time-out runs on the platform clock; redirects are
// followed only to addresses isAllowedUpdateURL accepts.
void fetchUpdateFeed(const BetaConfiguration& configuration, std::shared_ptr<UpdateTask> task,
                     std::function<void(platform::Result<UpdateFeed>)> completion);

}  // namespace corvane
