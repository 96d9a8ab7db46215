// Screens over the simulated window server.
#include "platform/sim/ClientServices.h"

namespace platform::sim {

namespace {

// Answers screen questions with a new request over the shared ClientCore on each call, so no
// screen data is cached between calls. A failed request is not reported as an error: the screen
// list comes back empty and the top inset comes back as 0. The two factories at the end hand the
// classes out behind their interfaces.
class ClientScreens final : public Screens {
public:
    explicit ClientScreens(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}

    std::vector<ScreenInfo> screens() override {
        std::vector<ScreenInfo> result;
        auto a = core_->call("screens.list");
        if (!a.ok()) return result;
        // A missing "screens" key or an unreadable entry throws. The clear() in the handler drops
        // entries already converted, so callers get the whole list or an empty one, not part of
        // it.
        try {
            for (const auto& s : a.result->at("screens")) result.push_back(screenFromJson(s));
        } catch (const std::exception&) {
            result.clear();
        }
        return result;
    }

private:
    std::shared_ptr<ClientCore> core_;
};

class ClientSafeAreaInsets final : public SafeAreaInsets {
public:
    explicit ClientSafeAreaInsets(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}
    double topInset(DisplayID display) override {
        auto a = core_->call("screens.safe-area", Json{{"display", display}});
        // A reply without "top" reads the same as a failed request: 0.0.
        return a.ok() ? a.result->value("top", 0.0) : 0.0;
    }

private:
    std::shared_ptr<ClientCore> core_;
};

}  // namespace

std::shared_ptr<SafeAreaInsets> makeClientSafeAreaInsets(std::shared_ptr<ClientCore> core) {
    return std::make_shared<ClientSafeAreaInsets>(std::move(core));
}

std::shared_ptr<Screens> makeClientScreens(std::shared_ptr<ClientCore> core) {
    return std::make_shared<ClientScreens>(std::move(core));
}

}  // namespace platform::sim
