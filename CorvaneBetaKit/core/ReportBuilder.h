#pragma once
// One feedback record and the configuration turned into the report: a
// pretty-printed JSON document with sorted keys and unescaped slashes. Every
// text taken from the machine or typed by the tester is scrubbed first.
// Stateless; any thread that may read the log store (not its queue).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "CorvaneBetaKit/core/BetaConfiguration.h"
#include "CorvaneBetaKit/core/BetaFeedback.h"
#include "CorvaneBetaKit/core/BetaScrubber.h"
#include "platform/core/Duration.h"

namespace platform::plist {
class Value;
}

namespace corvane {

struct ReportBuilder {
    // One setting's value; encodes as a bare JSON value.
    struct SettingValue {
        std::variant<bool, std::int64_t, double, std::string> value;
        static SettingValue bool_(bool v) { return {v}; }
        static SettingValue int_(std::int64_t v) { return {v}; }
        static SettingValue double_(double v) { return {v}; }
        static SettingValue text(std::string v) { return {std::move(v)}; }
        bool operator==(const SettingValue&) const = default;
    };

    struct Payload {
        struct App {
            std::string id, name, version, build;
        };
        struct System {
            std::string macOS;
            std::string arch;
            bool rosetta = false;
        };
        struct Crash {
            std::string name, text;
        };
        struct Diagnostics {
            std::string model;
            std::map<std::string, SettingValue> settings;
            std::string log;
            std::vector<Crash> crashes;
        };
        int schema = 1;
        App app;
        System system;
        std::string kind;
        std::optional<std::string> severity;
        std::string summary;
        std::string details;
        std::optional<std::string> email;
        std::optional<bool> news;
        bool afterCrash = false;
        std::string sentAt;
        std::optional<Diagnostics> diagnostics;
    };

    static constexpr std::int64_t kLogBudget = 303'104;
    static constexpr platform::Seconds kCrashWindow{259'200};
    static constexpr std::size_t kCrashesTaken = 3;
    static constexpr std::size_t kCrashTextCut = 40'960;

    // The report's UTF-8 bytes; empty when encoding fails.
    static std::string report(const BetaFeedback& feedback, const BetaConfiguration& configuration, platform::WallTime now,
                              const BetaScrubber& scrubber);

    static std::string cleanVersion(const std::optional<std::string>& version);
    static std::string macOSVersion();
    static std::optional<std::int32_t> systemControlValue(const std::string& name);
    static std::string hardwareModel();
    static std::map<std::string, SettingValue> settingsDictionary(const BetaConfiguration& configuration,
                                                                  const BetaScrubber& scrubber);
    static SettingValue settingValue(const platform::plist::Value& stored, const BetaScrubber& scrubber);
    // The encoder's output: pretty printed, keys sorted, "/" never escaped;
    // empty when the document cannot be encoded (ill-formed text).
    static std::string encode(const nlohmann::json& document);
    // "2025-03-01T10:15:30.250Z"
    static std::string sentAtText(platform::WallTime now);
};

void to_json(nlohmann::json& json, const ReportBuilder::SettingValue& value);
void to_json(nlohmann::json& json, const ReportBuilder::Payload& payload);

}  // namespace corvane
