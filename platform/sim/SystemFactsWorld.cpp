// The system facts concern: "system.facts" and the client's SystemFacts.
// The scenario's "system" object names the version, the model and whether
// the machine is Apple silicon and the process runs translated; what it
// leaves out is the host's own value. The top-level "systemVersion" (27 by
// default) is the desktop system's major number that feature gates read.
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/core/System.h"
#include "platform/core/SystemFacts.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/ShellConcerns.h"

namespace platform::sim {

namespace {

struct FactsWorld {
    std::string version;
    SystemFacts::Version numbers;
    std::string model;
    bool arm64 = false;
    bool translated = false;
    int systemVersion = 27;

    Json state() const {
        return Json{{"version", version}, {"major", numbers.major}, {"minor", numbers.minor}, {"patch", numbers.patch},
                    {"model", model},     {"arm64", arm64},         {"translated", translated},
                    {"systemVersion", systemVersion}};
    }
};

class ClientSystemFacts final : public SystemFacts {
public:
    explicit ClientSystemFacts(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}
    std::string operatingSystemVersionString() const override { return read().value("version", ""); }
    Version operatingSystemVersion() const override {
        Json r = read();
        return {r.value("major", 0), r.value("minor", 0), r.value("patch", 0)};
    }
    int systemVersion() const override { return read().value("systemVersion", 0); }
    std::optional<std::int32_t> controlValue(const std::string& name) const override {
        Json r = read();
        if (!r.is_object() || r.empty()) return std::nullopt;
        if (name == "hw.optional.arm64") return r.value("arm64", false) ? 1 : 0;
        if (name == "sysctl.proc_translated") return r.value("translated", false) ? 1 : 0;
        return std::nullopt;
    }
    std::optional<std::string> controlText(const std::string& name) const override {
        Json r = read();
        if (name != "hw.model" || !r.contains("model")) return std::nullopt;
        return r.value("model", "");
    }

private:
    // The world's facts are set by its scenario and never change, so the
    // first answer is kept: feature gates read them while windows paint.
    Json read() const {
        std::lock_guard lock(mutex_);
        if (facts_) return *facts_;
        auto a = core_->call("system.facts");
        if (!a.ok() || !a.result->is_object()) return Json::object();
        facts_ = *a.result;
        return *facts_;
    }
    std::shared_ptr<ClientCore> core_;
    mutable std::mutex mutex_;
    mutable std::optional<Json> facts_;
};

}  // namespace

void installSystemFactsConcern(World& world, const ScenarioField& scenario) {
    auto facts = std::make_shared<FactsWorld>();
    const SystemFacts& host = hostSystemFacts();
    facts->version = host.operatingSystemVersionString();
    facts->numbers = host.operatingSystemVersion();
    facts->model = host.controlText("hw.model").value_or("");
    facts->arm64 = host.controlValue("hw.optional.arm64") == 1;
    facts->translated = host.controlValue("sysctl.proc_translated") == 1;
    if (scenario.has("systemVersion")) facts->systemVersion = static_cast<int>(scenario["systemVersion"].number());
    if (scenario.has("system")) {
        ScenarioField s = scenario["system"];
        s.requireObject();
        if (s.has("version")) {
            facts->version = s["version"].string();
            // The numbers are the first three in the text ("Version 15.3 (Build 24D60)": 15.3.0).
            SystemFacts::Version v;
            const char* digits = facts->version.c_str();
            while (*digits && (*digits < '0' || *digits > '9')) ++digits;
            std::sscanf(digits, "%d.%d.%d", &v.major, &v.minor, &v.patch);
            facts->numbers = v;
        }
        facts->model = s.stringOr("model", facts->model);
        facts->arm64 = s.booleanOr("arm64", facts->arm64);
        facts->translated = s.booleanOr("translated", facts->translated);
    }
    world.addHandler("system.facts", [facts](HandlerContext&, const Json&) { return facts->state(); });
}

void installSystemFactsClientServices(System& system, const std::shared_ptr<ClientCore>& core) {
    system.provide<SystemFacts>(std::make_shared<ClientSystemFacts>(core));
}

}  // namespace platform::sim
