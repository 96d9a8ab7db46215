// The client side of the Spaces and desktop-picture concern.
#include "platform/core/Notifications.h"
#include "platform/core/System.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/SpacesWorld.h"
#include "platform/spaces/SpacesServices.h"

namespace platform::sim {

namespace {

// Answers Spaces and desktop picture questions by sending a request per call over the shared
// ClientCore, and forwards the active Space event as a notification. Reads turn a failed request
// into a default or an empty optional, while setting a picture reports an Error.
class ClientSpacesServices final : public SpacesServices {
public:
    explicit ClientSpacesServices(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}
    bool screensHaveSeparateSpaces() override {
        auto a = core_->call("spaces.separate");
        // False needs an explicit "separate": false in a successful reply. A failed request or a
        // reply without the field gives true.
        return !a.ok() || a.result->value("separate", true);
    }
    std::optional<plist::Value> copyManagedDisplaySpaces() override {
        auto a = core_->call("spaces.managed");
        if (!a.ok() || !a.result->value("available", false) || !a.result->contains("spaces")) return std::nullopt;
        // The conversion can fail too, so malformed data ends as nullopt, just like an unavailable
        // list.
        auto value = plist::fromTypedJson(a.result->at("spaces"));
        if (!value) return std::nullopt;
        return *value;
    }

private:
    std::shared_ptr<ClientCore> core_;
};

class ClientDesktopPictures final : public DesktopPictures {
public:
    explicit ClientDesktopPictures(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}
    std::optional<std::string> desktopImageURL(DisplayID screen) override {
        auto a = core_->call("desktop.picture", Json{{"display", screen}});
        // "screen" must be true and "url" present. An empty "url" string is still returned as a
        // value, not as nullopt.
        if (!a.ok() || !a.result->value("screen", false) || !a.result->contains("url")) return std::nullopt;
        return a.result->value("url", std::string());
    }
    std::optional<DesktopImageOptions> desktopImageOptions(DisplayID screen) override {
        auto a = core_->call("desktop.picture", Json{{"display", screen}});
        if (!a.ok() || !a.result->value("screen", false)) return std::nullopt;
        try {
            // Missing options are parsed as an empty object. BadRequest from the parser becomes
            // nullopt; other exceptions pass through.
            return desktopOptionsFromJson(a.result->value("options", Json::object()));
        } catch (const BadRequest&) {
            return std::nullopt;
        }
    }
    Status setDesktopImageURL(const std::string& url, DisplayID screen, const DesktopImageOptions& options) override {
        auto a = core_->call("desktop.set", Json{{"display", screen}, {"url", url}, {"options", toJson(options)}});
        // Two layers can fail. This one is the request itself; below, an answered request may
        // still carry a non-zero "error". For example, {"error": 4} gives code 4 with the default
        // message and the Cocoa domain, while a missing "error" counts as 0, success.
        if (!a.ok()) return Error(a.message.empty() ? "The window server did not answer." : a.message);
        std::int64_t code = a.result->value("error", std::int64_t(0));
        if (code == 0) return Status::success();
        return Error(a.result->value("message", std::string("The desktop picture could not be set.")), code,
                     a.result->value("domain", std::string(kCocoaErrorDomain)));
    }

private:
    std::shared_ptr<ClientCore> core_;
};

}  // namespace

void installSpacesClientServices(System& system, const std::shared_ptr<ClientCore>& core) {
    system.provide<SpacesServices>(std::make_shared<ClientSpacesServices>(core));
    system.provide<DesktopPictures>(std::make_shared<ClientDesktopPictures>(core));
    // Captured as a bare pointer, so the System must outlive the handler's use.
    System* target = &system;
    core->setEventHandler("spaces.active-changed", [target](const Json&) {
        target->notificationCenter().post(kActiveSpaceDidChangeNotification);
    });
}

}  // namespace platform::sim
