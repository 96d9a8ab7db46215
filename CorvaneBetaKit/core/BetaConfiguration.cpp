/*
 * Builds the settings record a host hands to the kit, and the two ready-made makers it can name.
 * The constructor fills the site-dependent values from the build's settings and then looks up a
 * defaults store for the running process. That lookup needs a current platform System, so a
 * configuration made before there is one carries no defaults.
 */
#include "CorvaneBetaKit/core/BetaConfiguration.h"

#include "platform/core/Bundle.h"
#include "platform/core/Files.h"
#include "platform/core/ProcessIdentity.h"
#include "platform/core/System.h"

namespace corvane {

BetaMaker::BetaMaker(std::string makerName, Mark makerMark, std::string folder, std::string never,
                     std::optional<std::string> promise)
    : name(std::move(makerName)), mark(std::move(makerMark)), logFolder(std::move(folder)),
      neverIncluded(std::move(never)) {
    // Built from the member `name`, because the parameter has already been moved from. "{app}"
    // stays in the text as it is, for the form to fill in later.
    reportsPromise = promise ? *promise
                             : "Reports go only to " + name +
                                   ". We use them to improve {app}, never sell or share them, and delete them 90 days "
                                   "after the beta ends.";
}

const BetaMaker& BetaMaker::corvaneWorkshop() {
    // Built on the first call and shared by later ones, so the returned reference stays valid
    // until the program's static objects are destroyed.
    static const BetaMaker maker(
        "Corvane Workshop", Mark::corvaneWorkshop(), "Corvane Workshop Beta",
        "your name, email address or your Mac\u2019s name; the names or contents of your files, documents, contacts or "
        "messages; screenshots; anything from other apps; anything that could identify you. The log is built so it "
        "can\u2019t record those things, and every report is checked again before it\u2019s sent.");
    return maker;
}

const BetaMaker& BetaMaker::corvaneInstruments() {
    static const BetaMaker maker(
        "Corvane Instruments", Mark::corvaneInstruments(), "Corvane Instruments Beta",
        "your name or your Mac\u2019s name; the names or contents of your files, documents, contacts or messages; "
        "screenshots; anything from other apps. The log is built so it can\u2019t record those things, and every "
        "report is checked again before it\u2019s sent.");
    return maker;
}

namespace {

std::string runningProcessName() {
    if (auto executable = platform::currentExecutablePath()) {
        std::string name = platform::files::lastComponent(*executable);
        if (!name.empty()) return name;
    }
    // Stands in when the path is unknown or has no last component, so the constructor never stores
    // an empty name.
    return "app";
}

}  // namespace

BetaConfiguration::BetaConfiguration(std::string id, std::string name, std::string key,
                                     std::vector<StaticText> settingNames, ExtraSettings extra)
    : appID(std::move(id)), appName(std::move(name)), appKey(std::move(key)), settings(std::move(settingNames)),
      extraSettings(std::move(extra)), endpoint(betaMakerSite() + "/beta/report"),
      feedbackAddress(betaFeedbackAddress()), updatePublicKey(betaUpdatePublicKey()), processName_(runningProcessName()) {
    // Without a current System `defaults_` stays null, and a caller of defaults() has to allow for
    // that.
    if (platform::System::hasCurrent()) {
        // A process without a bundle identifier uses its executable's name as the domain.
        std::string domain = platform::Bundle::main().identifier().value_or(processName_);
        defaults_ = platform::System::current().defaults(domain);
    }
}

}  // namespace corvane
