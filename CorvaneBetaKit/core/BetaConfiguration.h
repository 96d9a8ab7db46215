#pragma once
// What a host application tells the kit once at launch, and who makes it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneBetaKit/core/BetaLog.h"

class QImage;

namespace platform {
class Defaults;
}

namespace corvane {

struct BetaMaker {
    // The maker's mark shown in the kit's windows: a picture the host supplies,
    // or one of the two built-in vector marks.
    struct Mark {
        enum class Kind { image, corvaneWorkshop, corvaneInstruments };
        Kind kind = Kind::corvaneWorkshop;
        std::shared_ptr<const QImage> image;  // for Kind::image
        static Mark fromImage(std::shared_ptr<const QImage> picture) { return {Kind::image, std::move(picture)}; }
        static Mark corvaneWorkshop() { return {Kind::corvaneWorkshop, nullptr}; }
        static Mark corvaneInstruments() { return {Kind::corvaneInstruments, nullptr}; }
    };

    std::string name;
    Mark mark;
    std::string logFolder;
    std::string neverIncluded;
    // May hold "{app}", which the feedback form replaces with the app's name.
    std::string reportsPromise;

    // Without a promise, the standard sentence naming `name`.
    BetaMaker(std::string name, Mark mark, std::string logFolder, std::string neverIncluded,
              std::optional<std::string> reportsPromise = std::nullopt);

    static const BetaMaker& corvaneWorkshop();
    static const BetaMaker& corvaneInstruments();
};

// Where updates come from; the maker's feed is the one source.
enum class BetaUpdateSource { corvaneWorkshopFeed };

// The maker's site (scheme and host), the feedback address and the key new
// builds are signed with: settings of the build (BetaBuildSettings.cpp).
// Unset, the host is a reserved ".invalid" one, so nothing is sent by
// accident, and no key: nothing installs.
std::string betaMakerSite();
std::string betaFeedbackAddress();
std::string betaUpdatePublicKey();

struct BetaConfiguration {
    using ExtraSettings = std::function<std::vector<BetaPair>()>;

    BetaConfiguration(std::string appID, std::string appName, std::string appKey, std::vector<StaticText> settings,
                      ExtraSettings extraSettings);

    std::string appID;
    std::string appName;
    std::string appKey;  // opaque; sent with reports, never logged
    std::vector<StaticText> settings;
    ExtraSettings extraSettings;  // may be empty
    bool askAfterCrash = true;
    BetaMaker maker = BetaMaker::corvaneWorkshop();
    std::string endpoint;  // the maker's site + "/beta/report"
    std::string feedbackAddress;
    bool checksForUpdates = false;
    std::optional<std::string> updateFeed;
    BetaUpdateSource updateSource = BetaUpdateSource::corvaneWorkshopFeed;
    std::optional<std::string> appVersion;
    std::optional<std::string> appBuild;
    // The Ed25519 public key (64 hexadecimal digits) every new build's
    // archive must be signed with; the build's setting by default. Empty:
    // nothing installs.
    std::string updatePublicKey;

    // The defaults the settings are read from (the process's standard domain).
    const std::shared_ptr<platform::Defaults>& defaults() const { return defaults_; }
    // The name this application's crash reports start with.
    const std::string& processName() const { return processName_; }

    // Test support: another defaults object or process name.
    void setDefaultsForTesting(std::shared_ptr<platform::Defaults> defaults) { defaults_ = std::move(defaults); }
    void setProcessNameForTesting(std::string name) { processName_ = std::move(name); }

private:
    std::shared_ptr<platform::Defaults> defaults_;
    std::string processName_;
};

}  // namespace corvane
