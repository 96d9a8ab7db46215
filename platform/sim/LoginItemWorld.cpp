// The login-item concern: "login.*", its admin words and the client.
#include <map>

#include "platform/core/Bundle.h"
#include "platform/core/System.h"
#include "platform/login/LoginItems.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/ShellConcerns.h"

namespace platform::sim {

namespace {

// Keeps the simulated system's login items on the server and gives applications a client that asks
// about them. Installing the concern seeds its records from the scenario and registers handlers,
// which find the records again through the world on each request. On the client, a call becomes a
// request carrying the main bundle's identifier, and the answer is turned back into a status or an
// error. An application without a record is the "notRegistered" case, so that state is never
// stored and erasing the record is how it is reached.
struct LoginRecord {
    std::string path;
    std::string status;  // "enabled" | "requiresApproval"
};

class LoginItemWorld final : public Concern {
public:
    std::map<std::string, LoginRecord> records;  // by bundle identifier
    Json listing() const {
        Json out = Json::object();
        for (const auto& [identifier, r] : records) out[identifier] = Json{{"path", r.path}, {"status", r.status}};
        return out;
    }
    void describe(Json& state) const override { state["loginItems"] = listing(); }
};

// Hands its argument back so the check can stand inside an assignment. "off" is not accepted here;
// the caller deals with it first.
std::string checkedStatus(const std::string& status) {
    if (status != "enabled" && status != "requiresApproval") throw BadRequest("unknown login-item status \"" + status + "\"");
    return status;
}

class ClientLoginItems final : public LoginItems {
public:
    explicit ClientLoginItems(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}

    // A bundle without an identifier and a failed call both give notFound. A status string other
    // than the two known ones, such as the server's "notRegistered", falls through to
    // notRegistered.
    LoginItemStatus mainAppStatus() override {
        auto identifier = Bundle::main().identifier();
        if (!identifier) return LoginItemStatus::notFound;
        auto a = core_->call("login.status", Json{{"identifier", *identifier}});
        if (!a.ok()) return LoginItemStatus::notFound;
        std::string status = a.result->value("status", "");
        if (status == "enabled") return LoginItemStatus::enabled;
        if (status == "requiresApproval") return LoginItemStatus::requiresApproval;
        return LoginItemStatus::notRegistered;
    }
    Status registerMainApp() override { return change("login.register"); }
    Status unregisterMainApp() override { return change("login.unregister"); }

private:
    // Shared by registering and unregistering, which differ only in the operation name. A missing
    // identifier is answered locally, before any request is sent.
    Status change(const char* op) {
        const Bundle& bundle = Bundle::main();
        auto identifier = bundle.identifier();
        if (!identifier) return Error("The application has no bundle identifier.", 2, "SMAppServiceErrorDomain");
        auto a = core_->call(op, Json{{"identifier", *identifier}, {"path", bundle.path()}});
        if (!a.ok()) return Error("The operation couldn’t be completed. " + a.message, std::int64_t(a.error), "SMAppServiceErrorDomain");
        return Status::success();
    }
    std::shared_ptr<ClientCore> core_;
};

}  // namespace

void installLoginItemConcern(World& world, const ScenarioField& scenario) {
    LoginItemWorld& state = world.addConcern(std::make_unique<LoginItemWorld>());
    if (scenario.has("loginItems")) {
        ScenarioField items = scenario["loginItems"];
        items.requireObject();
        for (const auto& [identifier, value] : items.value.items()) {
            ScenarioField entry{value, items.path + "." + identifier};
            if (!value.is_string()) entry.fail("expected \"enabled\" or \"requiresApproval\"");
            std::string status = value.get<std::string>();
            if (status != "enabled" && status != "requiresApproval") entry.fail("expected \"enabled\" or \"requiresApproval\"");
            // The scenario gives no path, so it stays empty until the application registers itself
            // and the whole record is replaced.
            state.records[identifier] = LoginRecord{"", status};
        }
    }
    auto login = [](HandlerContext& c) -> LoginItemWorld& { return *c.world.concern<LoginItemWorld>(); };

    world.addHandler("login.status", [login](HandlerContext& c, const Json& m) {
        std::string identifier = requireString(m, "identifier");
        auto& records = login(c).records;
        auto it = records.find(identifier);
        return Json{{"status", it == records.end() ? std::string("notRegistered") : it->second.status}};
    });
    world.addHandler("login.register", [login](HandlerContext& c, const Json& m) {
        std::string identifier = requireString(m, "identifier");
        std::string path = requireString(m, "path");
        // Replaces the whole record, so an item waiting as "requiresApproval" becomes "enabled"
        // and takes the path just sent.
        login(c).records[identifier] = LoginRecord{path, "enabled"};
        c.world.log("login-item register " + identifier);
        return Json{{"error", 0}};
    });
    world.addHandler("login.unregister", [login](HandlerContext& c, const Json& m) {
        std::string identifier = requireString(m, "identifier");
        // erase returns the number of records removed, so unregistering twice fails the second
        // time and logs nothing.
        if (login(c).records.erase(identifier) == 0) throw BadRequest("the application is not registered");
        c.world.log("login-item unregister " + identifier);
        return Json{{"error", 0}};
    });
    world.addHandler("admin.login-items", [login](HandlerContext& c, const Json&) { return login(c).listing(); });
    // As the user changes it in System Settings.
    world.addHandler("admin.login-item-set", [login](HandlerContext& c, const Json& m) {
        std::string identifier = requireString(m, "identifier");
        std::string status = requireString(m, "status");
        auto& records = login(c).records;
        // Unlike login.unregister, switching off an item that has no record is accepted.
        if (status == "off") {
            records.erase(identifier);
        } else {
            // The right side of the assignment is evaluated first, so an unknown status throws
            // before operator[] can create a record. A known status keeps the path of an existing
            // record, or creates one with an empty path.
            records[identifier].status = checkedStatus(status);
        }
        c.world.log("login-item set " + identifier + " " + status);
        return login(c).listing();
    });
}

void installLoginItemClientServices(System& system, const std::shared_ptr<ClientCore>& core) {
    system.provide<LoginItems>(std::make_shared<ClientLoginItems>(core));
}

}  // namespace platform::sim
