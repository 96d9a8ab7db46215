// DisplayServices over the simulated window server.
#include <mutex>

#include "platform/sim/ClientServices.h"

namespace platform::sim {

namespace {

class ClientDisplayServices final : public DisplayServices, public std::enable_shared_from_this<ClientDisplayServices> {
public:
    explicit ClientDisplayServices(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}

    void start() {
        std::weak_ptr<ClientDisplayServices> weak = weak_from_this();
        core_->setEventHandler("display.reconfigured", [weak](const Json& event) {
            if (auto self = weak.lock()) self->deliver(event);
        });
    }

    DisplayResult<std::vector<DisplayID>> onlineDisplayList(std::uint32_t maxCount) override { return list("online", maxCount); }
    DisplayResult<std::vector<DisplayID>> activeDisplayList(std::uint32_t maxCount) override { return list("active", maxCount); }
    DisplayResult<std::uint32_t> onlineDisplayCount() override { return count("online"); }
    DisplayResult<std::uint32_t> activeDisplayCount() override { return count("active"); }

    DisplayID mainDisplayID() override {
        auto a = core_->call("display.main");
        return a.ok() ? a.result->value("display", 0u) : 0;
    }

    std::optional<Uuid> displayUUID(DisplayID display) override {
        Json i = info(display);
        if (!i.contains("uuid") || !i["uuid"].is_string()) return std::nullopt;
        return Uuid::parse(i["uuid"].get<std::string>());
    }
    std::uint32_t vendorNumber(DisplayID display) override { return info(display).value("vendor", 0u); }
    std::uint32_t modelNumber(DisplayID display) override { return info(display).value("model", 0u); }
    std::uint32_t serialNumber(DisplayID display) override { return info(display).value("serial", 0u); }
    bool isBuiltin(DisplayID display) override { return info(display).value("builtIn", false); }
    bool isOnline(DisplayID display) override { return info(display).value("online", false); }
    bool isActive(DisplayID display) override { return info(display).value("active", false); }
    bool isMain(DisplayID display) override { return info(display).value("main", false); }

    Rect bounds(DisplayID display) override {
        Json i = info(display);
        if (!i.contains("bounds")) return {};
        try {
            return rectFromJson(i["bounds"]);
        } catch (const BadRequest&) {
            return {};
        }
    }
    double rotation(DisplayID display) override { return info(display).value("rotation", 0.0); }
    Size screenSizeMillimetres(DisplayID display) override {
        Json i = info(display);
        if (!i.contains("sizeMillimetres") || !i["sizeMillimetres"].is_array() || i["sizeMillimetres"].size() != 2) return {};
        return {i["sizeMillimetres"][0].get<double>(), i["sizeMillimetres"][1].get<double>()};
    }

    std::optional<DisplayMode> currentMode(DisplayID display) override {
        Json i = info(display);
        if (!i.contains("mode")) return std::nullopt;
        try {
            return modeFromJson(i["mode"]);
        } catch (const BadRequest&) {
            return std::nullopt;
        }
    }

    std::vector<DisplayMode> allModes(DisplayID display, bool includeDuplicateLowResolution) override {
        auto a = core_->call("display.modes", Json{{"display", display}, {"duplicates", includeDuplicateLowResolution}});
        std::vector<DisplayMode> modes;
        if (!a.ok()) return modes;
        try {
            for (const auto& m : a.result->at("modes")) modes.push_back(modeFromJson(m));
        } catch (const std::exception&) {
            modes.clear();
        }
        return modes;
    }

    DisplayID mirrorsDisplay(DisplayID display) override { return info(display).value("mirrorOf", 0u); }
    bool isInMirrorSet(DisplayID display) override { return info(display).value("inMirrorSet", false); }
    DisplayID primaryDisplay(DisplayID display) override { return info(display).value("primary", display); }

    DisplayResult<DisplayConfigRef> beginConfiguration() override {
        auto a = core_->call("display.config.begin");
        if (!a.ok()) return {a.error, 0};
        return {DisplayError::success, a.result->value("config", std::uint64_t(0))};
    }
    DisplayError configureDisplayWithMode(DisplayConfigRef config, DisplayID display, const DisplayMode& mode) override {
        return core_->callForError("display.config.mode", Json{{"config", config}, {"display", display}, {"modeID", mode.modeID}});
    }
    DisplayError configureDisplayOrigin(DisplayConfigRef config, DisplayID display, std::int32_t x, std::int32_t y) override {
        return core_->callForError("display.config.origin", Json{{"config", config}, {"display", display}, {"x", x}, {"y", y}});
    }
    DisplayError configureDisplayMirrorOfDisplay(DisplayConfigRef config, DisplayID display, DisplayID source) override {
        return core_->callForError("display.config.mirror", Json{{"config", config}, {"display", display}, {"source", source}});
    }
    DisplayError completeConfiguration(DisplayConfigRef config, ConfigureOption option) override {
        return core_->callForError("display.config.complete",
                                   Json{{"config", config}, {"permanent", option == ConfigureOption::permanently}});
    }
    DisplayError cancelConfiguration(DisplayConfigRef config) override {
        return core_->callForError("display.config.cancel", Json{{"config", config}});
    }

    DisplayResult<ReconfigurationCallbackID> registerReconfigurationCallback(ReconfigurationCallback callback) override {
        auto a = core_->call("display.callback.register");
        if (!a.ok()) return {a.error, 0};
        ReconfigurationCallbackID id = a.result->value("callback", std::uint64_t(0));
        if (!id) return {DisplayError::failure, 0};
        std::lock_guard<std::mutex> lock(mutex_);
        callbacks_[id] = std::move(callback);
        return {DisplayError::success, id};
    }

    DisplayError removeReconfigurationCallback(ReconfigurationCallbackID id) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!callbacks_.erase(id)) return DisplayError::illegalArgument;
        }
        (void)core_->callForError("display.callback.remove", Json{{"callback", id}});
        return DisplayError::success;
    }

private:
    Json info(DisplayID display) {
        auto a = core_->call("display.info", Json{{"display", display}});
        return a.ok() ? *a.result : Json::object();
    }

    DisplayResult<std::vector<DisplayID>> list(const char* kind, std::uint32_t maxCount) {
        auto a = core_->call("display.list", Json{{"kind", kind}, {"max", maxCount}});
        if (!a.ok()) return {a.error, {}};
        std::vector<DisplayID> ids;
        for (const auto& v : a.result->value("displays", Json::array()))
            if (v.is_number_unsigned()) ids.push_back(v.get<DisplayID>());
        return {DisplayError::success, ids};
    }

    DisplayResult<std::uint32_t> count(const char* kind) {
        auto a = core_->call("display.count", Json{{"kind", kind}});
        if (!a.ok()) return {a.error, 0};
        return {DisplayError::success, a.result->value("count", 0u)};
    }

    // Main run loop. Callbacks removed meanwhile are skipped; one removed by
    // an earlier callback of the same notice is skipped too.
    void deliver(const Json& event) {
        DisplayID display = event.value("display", 0u);
        DisplayChangeFlags flags = event.value("flags", 0u);
        std::vector<ReconfigurationCallbackID> ids;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& [id, cb] : callbacks_) ids.push_back(id);
        }
        for (auto id : ids) {
            ReconfigurationCallback cb;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto it = callbacks_.find(id);
                if (it == callbacks_.end()) continue;
                cb = it->second;
            }
            cb(display, flags);
        }
    }

    std::shared_ptr<ClientCore> core_;
    std::mutex mutex_;
    std::map<ReconfigurationCallbackID, ReconfigurationCallback> callbacks_;
};

}  // namespace

std::shared_ptr<DisplayServices> makeClientDisplayServices(std::shared_ptr<ClientCore> core) {
    auto services = std::make_shared<ClientDisplayServices>(std::move(core));
    services->start();
    return services;
}

}  // namespace platform::sim
