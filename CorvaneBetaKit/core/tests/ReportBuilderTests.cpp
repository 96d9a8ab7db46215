// The report: one golden document, the member rules, versions, settings,
// the crash window and the log budget.
#include <nlohmann/json.hpp>

#include "CorvaneBetaKit/core/ReportBuilder.h"
#include "KitTestFixture.h"
#include "platform/core/Defaults.h"
#include "platform/core/PropertyList.h"
#include "platform/core/SystemFacts.h"

namespace corvane {
namespace {

using Json = nlohmann::json;
using testing::KitTest;
using testing::kMarch1;
using testing::kMarch1Wall;

// Stands in for the machine. Only the arm64 number is known, every other number is absent, and
// each text lookup gives the model. The two fields are public so that a test can change them
// between reports.
class FakeFacts final : public platform::SystemFacts {
public:
    std::string version = "Version 15.3 (Build 24D60)";
    std::string model = "Mac14,2";
    std::string operatingSystemVersionString() const override { return version; }
    // Used when the version text isn't accepted: MemberRules sets "Linux/6.1" and the report then
    // says "15.3.1".
    Version operatingSystemVersion() const override { return {15, 3, 1}; }
    std::optional<std::int32_t> controlValue(const std::string& name) const override {
        if (name == "hw.optional.arm64") return 1;
        return std::nullopt;
    }
    std::optional<std::string> controlText(const std::string&) const override { return model; }
};

class ReportTest : public KitTest {
protected:
    // The facts member has its own initializer, so it exists before this body runs. The system
    // shares the same object, which is why a later change to facts->version shows up in the next
    // report.
    ReportTest() { system.provide<platform::SystemFacts>(facts); }
    BetaConfiguration configuration() {
        // The three names are looked up in the defaults, and the function supplies extra pairs.
        // "missing" is never stored, so the golden report has no such setting. "theme" comes from
        // both sides, and the extra "dark" wins over the stored "classic".
        BetaConfiguration c("vistrel", "Vistrel", "0123456789abcdef01234567", {"theme", "missing", "list"},
                            [] { return std::vector<BetaPair>{{"text_size_step", 2}, {"ratio", 1.5}, {"theme", "dark"}}; });
        c.appVersion = "1.2 (45)";
        c.appBuild = "45";
        c.setProcessNameForTesting("Vistrel");
        c.setDefaultsForTesting(system.defaults("report-test"));
        c.defaults()->set("theme", "classic");
        c.defaults()->set("list", platform::plist::Array{1, 2, 3});
        return c;
    }
    BetaScrubber scrubber() const {
        BetaScrubber s;
        s.home = system.paths().home;
        s.userName = "ana";
        s.fullName = "Ana Lima";
        return s;
    }
    // Each call makes a fresh configuration and scrubber, so a test varies only the feedback or
    // the facts between two builds.
    Json build(const BetaFeedback& feedback) {
        std::string bytes = ReportBuilder::report(feedback, configuration(), kMarch1Wall, scrubber());
        // Checked on the raw bytes because parsing turns an escaped slash back into a plain one
        // and would hide the difference.
        EXPECT_EQ(bytes.find("\\/"), std::string::npos);
        return Json::parse(bytes);
    }
    std::shared_ptr<FakeFacts> facts = std::make_shared<FakeFacts>();
};

TEST_F(ReportTest, GoldenReportWithDiagnostics) {
    store->setFolder(folder());
    BetaLog::event("setup.recalled", {{"screens", 2}});
    // Runs pending work to its end before the report is built, so the logged event can be in the
    // log the report reads.
    system.runUntilIdle();
    // The carriage return and the line feed each become one blank, hence two blanks in the
    // summary. "Ana's" stays because free text loses the full name, not its single words. The
    // email loses the white space around it.
    BetaFeedback feedback{BetaFeedback::Kind::problem, BetaFeedback::Severity::blocking,
                          "It broke\r\nat Ana's desk", "Path " + system.paths().home + "/x/y", "  a@b.co \n", true, false};
    std::string bytes = ReportBuilder::report(feedback, configuration(), kMarch1Wall, scrubber());
    // Compared byte for byte, so the sorted keys, the indent of two and the missing final line
    // feed are all part of the format. In "1.2 (45)" the blank and both parentheses each become a
    // hyphen, giving "1.2--45-".
    EXPECT_EQ(bytes, R"json({
  "afterCrash": false,
  "app": {
    "build": "45",
    "id": "vistrel",
    "name": "Vistrel",
    "version": "1.2--45-"
  },
  "details": "Path ~/x/y",
  "diagnostics": {
    "crashes": [],
    "log": "2025-03-01T10:15:30.250Z setup.recalled screens=2",
    "model": "Mac14,2",
    "settings": {
      "list": "[3 items]",
      "ratio": 1.5,
      "text_size_step": 2,
      "theme": "dark"
    }
  },
  "email": "a@b.co",
  "kind": "problem",
  "news": true,
  "schema": 1,
  "sentAt": "2025-03-01T10:15:30.250Z",
  "severity": "blocking",
  "summary": "It broke  at Ana's desk",
  "system": {
    "arch": "Apple silicon",
    "macOS": "Version 15.3 (Build 24D60)",
    "rosetta": false
  }
})json");
}

TEST_F(ReportTest, MemberRules) {
    // An idea drops its severity even though one is set, an email of nothing but white space
    // counts as none, and a summary of 250 characters is cut to 200.
    BetaFeedback idea{BetaFeedback::Kind::idea, BetaFeedback::Severity::blocking, std::string(250, 's'), "", " \t", false, true};
    Json report = build(idea);
    EXPECT_FALSE(report.contains("severity"));
    EXPECT_FALSE(report.contains("email"));
    EXPECT_FALSE(report.contains("news"));
    EXPECT_FALSE(report.contains("diagnostics"));
    EXPECT_EQ(report["summary"].get<std::string>().size(), 200u);
    EXPECT_TRUE(report["afterCrash"].get<bool>());
    BetaFeedback problem;
    EXPECT_FALSE(build(problem).contains("severity"));
    // The full name is removed from what the tester wrote; the login name stays.
    problem.summary = "Ana Lima here, login ana";
    EXPECT_EQ(build(problem)["summary"], "[name removed] here, login ana");
    facts->version = "Linux/6.1";
    EXPECT_EQ(build(problem)["system"]["macOS"], "15.3.1");
    // "Mac14,2" passes in the golden report, but a model text with blanks and parentheses is
    // replaced as a whole, not cleaned character by character.
    facts->model = "Standard PC (Q35)";
    problem.includeDiagnostics = true;
    EXPECT_EQ(build(problem)["diagnostics"]["model"], "unknown");
}

TEST(ReportVersionTest, CleanVersion) {
    // A missing or empty version, or one starting with a hyphen or underscore, gives "0", though
    // both signs are kept further in. Replacement goes by visible character: the accented letter
    // and the flag take ten bytes and three code points, yet give two hyphens. Fifty digits are
    // cut short.
    struct Case {
        std::optional<std::string> in;
        const char* out;
    } cases[] = {{"1.2 (45)", "1.2--45-"}, {std::nullopt, "0"}, {"", "0"}, {"-beta", "0"}, {"_1", "0"},
                 {"2.0+b_1-rc", "2.0+b_1-rc"}, {"1\xc3\xa9\xf0\x9f\x87\xab\xf0\x9f\x87\xb7", "1--"},
                 {std::string(50, '7'), "7777777777777777777777777777777777777777"}};
    for (const Case& c : cases) EXPECT_EQ(ReportBuilder::cleanVersion(c.in), c.out) << c.in.value_or("(none)");
}

TEST_F(ReportTest, SettingValues) {
    using V = ReportBuilder::SettingValue;
    using platform::plist::Value;
    BetaScrubber s = scrubber();
    // Booleans and finite numbers keep their type, and a single word goes out as it is. Text with
    // blanks, dates, data and infinity shrink to "[text]", and containers show only their number
    // of items. "ana" becomes "[text]" too, although the scrubber's free-text mode would leave a
    // login name alone.
    struct Case {
        Value stored;
        V expected;
    } cases[] = {{Value(true), V::bool_(true)},
                 {Value(2.5), V::double_(2.5)},
                 {Value(1.0 / 0.0), V::text("[text]")},
                 {Value(7), V::int_(7)},
                 {Value("word"), V::text("word")},
                 {Value("a sentence here"), V::text("[text]")},
                 {Value("ana"), V::text("[text]")},
                 {Value(platform::plist::Array{1}), V::text("[1 item]")},
                 {Value(platform::plist::Array{}), V::text("[0 items]")},
                 {Value(platform::plist::Dictionary{{"a", 1}, {"b", 2}}), V::text("[2 items]")},
                 {Value(platform::plist::Date{1}), V::text("[text]")},
                 {Value(platform::plist::Data{1, 2}), V::text("[text]")}};
    for (const Case& c : cases) EXPECT_EQ(ReportBuilder::settingValue(c.stored, s), c.expected);
    // Extra settings: numbers and Booleans from their text; inf and nan stay texts.
    BetaConfiguration c("a", "A", "k", {}, [] {
        // No stored keys are named here, so the result holds the extra pairs alone. JSON has no
        // number for infinity or NaN, so those two must go out as strings.
        return std::vector<BetaPair>{{"i", 42}, {"d", 1.5}, {"b", true}, {"inf", 1.0 / 0.0}, {"nan", 0.0 / 0.0}, {"n", "x"}};
    });
    auto settings = ReportBuilder::settingsDictionary(c, s);
    EXPECT_EQ(Json(settings).dump(), R"({"b":true,"d":1.5,"i":42,"inf":"inf","n":"x","nan":"nan"})");
}

TEST_F(ReportTest, CrashesOfTheLastThreeDaysNewestFirst) {
    std::string body = R"({"procName":"Vistrel","asi":["at /Users/ana/x"]})";
    // The time is set after the text because writing a file makes its modification time the
    // current one.
    auto crash = [&](const std::string& name, double modified, const std::string& text) {
        std::string path = reportsFolder() + "/" + name;
        writeText(path, text);
        setModified(path, modified);
    };
    // Just past the window, so its age alone rules it out.
    crash("Vistrel-old.ips", kMarch1 - ReportBuilder::kCrashWindow.count() - 1, "{}\n{}");
    crash("Vistrel-1.ips", kMarch1 - 40, "{}\n" + body);
    crash("Vistrel-2.ips", kMarch1 - 30, "{}\n{}");
    crash("Vistrel-3.ips", kMarch1 - 20, "{\"app_name\":\"Ana Lima\"}\n{}");
    // It still uses up one of the three places. The newest three are 5, 4 and 3; this one is then
    // dropped, and report 2 doesn't move up to fill the gap.
    crash("Vistrel-4.ips", kMarch1 - 10, "not a report");
    crash("Vistrel-5.ips", kMarch1 - 5, "{}\n{}");
    BetaFeedback feedback;
    feedback.includeDiagnostics = true;
    Json crashes = build(feedback)["diagnostics"]["crashes"];
    ASSERT_EQ(crashes.size(), 2u);  // the newest three reports; one is no report
    EXPECT_EQ(crashes[0]["name"], "Vistrel-5");
    EXPECT_EQ(crashes[1]["name"], "Vistrel-3");
    // The header's app_name is scrubbed as well. The 24 characters are "Crash of " (9), "[name
    // removed]" (14) and one blank.
    EXPECT_EQ(crashes[1]["text"].get<std::string>().substr(0, 24), "Crash of [name removed] ");
}

TEST_F(ReportTest, LogBudgetTakesTheNewestLines) {
    store->setFolder(folder());
    // Enough lines to overflow the budget, numbered so that the checks below can tell which end
    // was cut.
    for (int i = 0; i < 12000; ++i) BetaLog::event("filler.event.with.a.long.name", {{"index", i}, {"value", 0.5}});
    system.runUntilIdle();
    BetaFeedback feedback;
    feedback.includeDiagnostics = true;
    std::string bytes = ReportBuilder::report(feedback, configuration(), kMarch1Wall, scrubber());
    Json report = Json::parse(bytes);
    std::string log = report["diagnostics"]["log"];
    // Measured before the line feeds are escaped: slightly over the budget.
    EXPECT_LT(bytes.size(), static_cast<std::size_t>(ReportBuilder::kLogBudget) + 10000);
    // The lower bound shows that the log is filled up to the budget, with less than 200 bytes left
    // unused.
    EXPECT_GT(bytes.size(), static_cast<std::size_t>(ReportBuilder::kLogBudget) - 200);
    EXPECT_NE(log.find("index=11999 value=0.5"), std::string::npos);
    EXPECT_EQ(log.find("index=0 "), std::string::npos);
    // A report that already fills the budget leaves no room for the log.
    auto c = configuration();
    // The name alone is as long as the budget, so nothing remains for the log. The member must
    // still be there, as an empty string.
    c.appName = std::string(ReportBuilder::kLogBudget, 'y');
    EXPECT_EQ(Json::parse(ReportBuilder::report(feedback, c, kMarch1Wall, scrubber()))["diagnostics"]["log"], "");
}

}  // namespace
}  // namespace corvane
