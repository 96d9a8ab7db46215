/*
 * Turns a feedback record, the configuration and facts about the machine into the JSON text that
 * is sent. report() fills a Payload field by field, to_json() maps it to a document and encode()
 * writes it out. Diagnostics are added on request, and the log comes last, because the room for it
 * depends on the encoded size of everything else. Settings and versions are reduced to narrow
 * forms on the way, so that a value which does not fit becomes a placeholder instead of passing
 * through. No state is kept between calls.
 */
#include "CorvaneBetaKit/core/ReportBuilder.h"

#include <QRegularExpression>
#include <QString>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "CorvaneBetaKit/core/CrashReports.h"
#include "CorvaneBetaKit/core/TextCut.h"
#include "platform/core/Bundle.h"
#include "platform/core/Defaults.h"
#include "platform/core/PropertyList.h"
#include "platform/core/System.h"
#include "platform/core/SystemFacts.h"

namespace corvane {

namespace {

using Json = nlohmann::json;
using plist = platform::plist::Value;

constexpr std::size_t kVersionCut = 40;
constexpr std::int64_t kItemCountCap = 999'999;

bool isAsciiAlnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// "^[A-Za-z0-9_.+-]{0,64}$"
bool isSettingText(const std::string& text) {
    // An empty text passes here, unlike in the two checks below. Sizes are in bytes, which equal
    // characters for any text that passes, since the loop admits ASCII alone.
    if (text.size() > 64) return false;
    for (unsigned char c : text)
        if (!(isAsciiAlnum(c) || c == '_' || c == '.' || c == '+' || c == '-')) return false;
    return true;
}

// "^[A-Za-z0-9,]{1,40}$"
bool isModel(const std::string& text) {
    if (text.empty() || text.size() > 40) return false;
    for (unsigned char c : text)
        if (!(isAsciiAlnum(c) || c == ',')) return false;
    return true;
}

// "^[0-9A-Za-z .()_-]{1,60}$"
bool isVersionString(const std::string& text) {
    if (text.empty() || text.size() > 60) return false;
    for (unsigned char c : text)
        if (!(isAsciiAlnum(c) || c == ' ' || c == '.' || c == '(' || c == ')' || c == '_' || c == '-')) return false;
    return true;
}

// Blanks and line breaks trimmed at both ends.
std::string trimmedAddress(const std::string& text) {
    auto strip = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    std::size_t start = 0, end = text.size();
    while (start < end && strip(text[start])) ++start;
    while (end > start && strip(text[end - 1])) --end;
    return text.substr(start, end - start);
}

std::optional<std::string> infoText(const char* key) {
    // A missing key and a value that is not a string both give nullopt, which cleanVersion() later
    // turns into "0".
    auto value = platform::Bundle::main().infoValue(key);
    if (!value || !value->asString()) return std::nullopt;
    return *value->asString();
}

// Finds the narrowest type that uses up the whole text: "42" becomes an integer, "1.5" stops
// strtoll at the point and becomes a double, and "1.5x" stays text. An integer too large for long
// long sets errno and is tried as a double. A leading blank or tab keeps the value as text,
// because the C functions would skip it.
ReportBuilder::SettingValue extraValue(std::string_view raw) {
    std::string text(raw);
    if (text == "true") return ReportBuilder::SettingValue::bool_(true);
    if (text == "false") return ReportBuilder::SettingValue::bool_(false);
    if (!text.empty() && text.front() != ' ' && text.front() != '\t') {
        errno = 0;
        char* end = nullptr;
        long long integer = std::strtoll(text.c_str(), &end, 10);
        if (errno == 0 && end == text.c_str() + text.size()) return ReportBuilder::SettingValue::int_(integer);
        errno = 0;
        double number = std::strtod(text.c_str(), &end);
        if (errno == 0 && end == text.c_str() + text.size() && std::isfinite(number))
            return ReportBuilder::SettingValue::double_(number);
    }
    return ReportBuilder::SettingValue::text(text);
}

std::string itemCount(std::size_t count) {
    if (count == 1) return "[1 item]";
    // One million items or more read "[999999 items]"; an empty container reads "[0 items]".
    auto shown = std::min<std::int64_t>(static_cast<std::int64_t>(count), kItemCountCap);
    return "[" + std::to_string(shown) + " items]";
}

}  // namespace

void to_json(Json& json, const ReportBuilder::SettingValue& value) {
    // Assigns whichever alternative is held, so a flag is written as true or false and a number
    // without quotes.
    std::visit([&](const auto& v) { json = v; }, value.value);
}

void to_json(Json& json, const ReportBuilder::Payload& payload) {
    json = Json::object();
    json["schema"] = payload.schema;
    json["app"] = {{"id", payload.app.id}, {"name", payload.app.name}, {"version", payload.app.version},
                   {"build", payload.app.build}};
    json["system"] = {{"macOS", payload.system.macOS}, {"arch", payload.system.arch}, {"rosetta", payload.system.rosetta}};
    json["kind"] = payload.kind;
    // Optional fields that are not set are left out of the document altogether, not written as
    // null.
    if (payload.severity) json["severity"] = *payload.severity;
    json["summary"] = payload.summary;
    json["details"] = payload.details;
    if (payload.email) json["email"] = *payload.email;
    if (payload.news) json["news"] = *payload.news;
    json["afterCrash"] = payload.afterCrash;
    json["sentAt"] = payload.sentAt;
    if (payload.diagnostics) {
        const auto& d = *payload.diagnostics;
        Json crashes = Json::array();
        for (const auto& crash : d.crashes) crashes.push_back({{"name", crash.name}, {"text", crash.text}});
        Json settings = Json::object();
        for (const auto& [key, value] : d.settings) settings[key] = value;
        json["diagnostics"] = {{"model", d.model}, {"settings", settings}, {"log", d.log}, {"crashes", crashes}};
    }
}

std::string ReportBuilder::encode(const Json& document) {
    try {
        // nlohmann writes "/" as it is and objects in key order.
        return document.dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        // The empty string is the failure signal: report() adds no log to it, and uploadReport()
        // refuses to send it.
        return {};
    }
}

std::string ReportBuilder::sentAtText(platform::WallTime now) { return LogStore::stampText(now); }

std::string ReportBuilder::cleanVersion(const std::optional<std::string>& version) {
    std::string out;
    // Works by whole characters, so one of several bytes becomes a single "-". "1.4 (beta)" gives
    // "1.4--beta-". A result that is empty or does not begin with a letter or digit, such as "-1",
    // is replaced by "0".
    for (const std::string& character : splitCharacters(prefixCharacters(version.value_or(""), kVersionCut))) {
        unsigned char c = static_cast<unsigned char>(character[0]);
        bool kept = character.size() == 1 && (isAsciiAlnum(c) || c == '.' || c == '+' || c == '_' || c == '-');
        out += kept ? character : "-";
    }
    if (out.empty() || !isAsciiAlnum(static_cast<unsigned char>(out[0]))) return "0";
    return out;
}

std::string ReportBuilder::macOSVersion() {
    const platform::SystemFacts& facts = platform::systemFacts(platform::System::current());
    std::string text = facts.operatingSystemVersionString();
    // The system's own wording is used if it has the expected form; otherwise the three numbers
    // are joined, 14, 5 and 0 giving "14.5.0".
    if (isVersionString(text)) return text;
    auto v = facts.operatingSystemVersion();
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

std::optional<std::int32_t> ReportBuilder::systemControlValue(const std::string& name) {
    return platform::systemFacts(platform::System::current()).controlValue(name);
}

std::string ReportBuilder::hardwareModel() {
    auto model = platform::systemFacts(platform::System::current()).controlText("hw.model");
    return model && isModel(*model) ? *model : "unknown";
}

ReportBuilder::SettingValue ReportBuilder::settingValue(const plist& stored, const BetaScrubber& scrubber) {
    switch (stored.type()) {
        case plist::Type::Boolean: return SettingValue::bool_(*stored.asBool());
        case plist::Type::Real: {
            double value = *stored.asNumber();
            // JSON has no form for infinity or NaN, so these get the placeholder.
            return std::isfinite(value) ? SettingValue::double_(value) : SettingValue::text("[text]");
        }
        case plist::Type::Integer: return SettingValue::int_(*stored.asInteger());
        case plist::Type::String: {
            const std::string& text = *stored.asString();
            // Two conditions must hold for a string to go out as it is: it is a short token
            // without blanks, and scrubbing leaves it unchanged. "My notes" fails the first
            // because of its blank and becomes "[text]".
            if (isSettingText(text) && scrubber.scrub(text, true) == text) return SettingValue::text(text);
            return SettingValue::text("[text]");
        }
        case plist::Type::Array: return SettingValue::text(itemCount(stored.asArray()->size()));
        case plist::Type::Dictionary: return SettingValue::text(itemCount(stored.asDictionary()->size()));
        case plist::Type::Data:
        case plist::Type::Date: break;
    }
    return SettingValue::text("[text]");
}

std::map<std::string, ReportBuilder::SettingValue> ReportBuilder::settingsDictionary(
    const BetaConfiguration& configuration, const BetaScrubber& scrubber) {
    std::map<std::string, SettingValue> settings;
    if (const auto& defaults = configuration.defaults()) {
        for (const StaticText& key : configuration.settings) {
            // Listed keys with nothing stored are left out, so their absence in the report means
            // that no value was found.
            if (auto stored = defaults->object(std::string(key.view())))
                settings[std::string(key.view())] = settingValue(*stored, scrubber);
        }
    }
    // Extra settings come second and replace a stored value of the same key.
    if (configuration.extraSettings) {
        for (const BetaPair& pair : configuration.extraSettings())
            settings[std::string(pair.key.view())] = extraValue(pair.value.text());
    }
    return settings;
}

std::string ReportBuilder::report(const BetaFeedback& feedback, const BetaConfiguration& configuration, platform::WallTime now,
                                  const BetaScrubber& scrubber) {
    Payload payload;
    payload.app.id = configuration.appID;
    payload.app.name = configuration.appName;
    payload.app.version = cleanVersion(configuration.appVersion ? configuration.appVersion : infoText("CFBundleShortVersionString"));
    payload.app.build = cleanVersion(configuration.appBuild ? configuration.appBuild : infoText("CFBundleVersion"));
    payload.system.macOS = macOSVersion();
    // An absent control value compares unequal to 1, so it counts as Intel here and as not
    // translated below. The arm64 value describes the machine, not the process, and therefore
    // still says Apple silicon for a process running under Rosetta.
    payload.system.arch = systemControlValue("hw.optional.arm64") == 1 ? "Apple silicon" : "Intel";
    payload.system.rosetta = systemControlValue("sysctl.proc_translated") == 1;
    payload.kind = std::string(toString(feedback.kind));
    if (feedback.kind == BetaFeedback::Kind::problem && feedback.severity)
        payload.severity = std::string(toString(*feedback.severity));
    // Scrubbing goes before cutting: a cut made first could split a passage so that the scrubber
    // no longer recognises it. The limit thus applies to the scrubbed text.
    payload.summary = prefixCharacters(scrubber.scrub(trimmedSummary(feedback), false), BetaFeedback::summaryLimit);
    payload.details = prefixCharacters(scrubber.scrub(feedback.details, false), BetaFeedback::detailsLimit);
    // The address is just trimmed. `news` is set with it, so the two keys appear together or not
    // at all.
    if (std::string email = trimmedAddress(feedback.email); !email.empty()) {
        payload.email = email;
        payload.news = true;
    }
    payload.afterCrash = feedback.afterCrash;
    payload.sentAt = sentAtText(now);
    if (feedback.includeDiagnostics) {
        Payload::Diagnostics diagnostics;
        // The window of 259,200 seconds is three days back from `now`.
        auto reports = crashReports(configuration.processName(), now - kCrashWindow);
        for (std::size_t i = 0; i < reports.size() && i < kCrashesTaken; ++i) {
            auto summary = crashSummary(reports[i]);
            // A report without a summary still uses up its turn: if the second of four fails, the
            // first and third are sent and the fourth is not looked at.
            if (!summary) continue;
            diagnostics.crashes.push_back({summary->name, prefixCharacters(scrubber.scrub(summary->text, true), kCrashTextCut)});
        }
        diagnostics.model = hardwareModel();
        diagnostics.settings = settingsDictionary(configuration, scrubber);
        payload.diagnostics = std::move(diagnostics);
        // Encoded once with an empty log to measure the rest. If that takes 3,104 bytes,
        // recentLines() is asked for at most 300,000 of the 303,104; if it reaches the budget or
        // fails to encode, the log stays empty.
        std::string withoutLog = encode(Json(payload));
        auto size = static_cast<std::int64_t>(withoutLog.size());
        if (!withoutLog.empty() && size < kLogBudget) {
            std::string log;
            for (const std::string& line : LogStore::shared().recentLines(now, kLogBudget - size)) {
                if (!log.empty()) log += '\n';
                log += scrubber.scrubLogLine(line);
            }
            // Written through the payload, since the local `diagnostics` was moved from above.
            payload.diagnostics->log = std::move(log);
        }
    }
    return encode(Json(payload));
}

}  // namespace corvane
