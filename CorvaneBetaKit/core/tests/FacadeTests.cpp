// The kit's start: the folder, crash detection, "beta.launch", the delayed
// prompt and update check, and a second start that changes nothing.
#include "CorvaneBetaKit/core/CrashReports.h"
#include "KitTestFixture.h"
#include "platform/ui/Alert.h"
#include "platform/core/Clock.h"
#include "platform/ui/UiTesting.h"

using namespace std::chrono_literals;

namespace corvane {
namespace {

using testing::KitTest;
using testing::kMarch1;

// Alerts and update checks land in one list, each stamped with virtual seconds since the test
// began, so a single comparison proves order, time and count together.
class FacadeTest : public KitTest {
protected:
    // Every alert is answered with its second button, so no feedback window opens from the prompt.
    // The responder is process-wide and captures this, which is why the destructor must clear it.
    FacadeTest() {
        platform::ui::testing::ensureQtApplication();
        platform::ui::Alert::setTestResponder([this](const platform::ui::Alert& alert) {
            events.push_back(at() + " alert " + alert.messageText);
            return platform::ui::kAlertSecondButtonReturn;
        });
        CorvaneBeta::setUpdateHooks({[this] { events.push_back(at() + " check"); },
                                     [this] { events.push_back(at() + " quiet check"); }});
    }
    ~FacadeTest() override { platform::ui::Alert::setTestResponder(nullptr); }

    // Virtual host time since startTime, to one decimal: an event 1500 ms after the start reads
    // "1.5".
    std::string at() const {
        char text[16];
        std::snprintf(text, sizeof text, "%.1f", (system.clock().hostReading() - startTime).count());
        return text;
    }
    // The process name matches the front of the report file that previousRunCrashed writes, and
    // update checks are switched on so that start has one to schedule.
    BetaConfiguration configuration(const std::string& appID = "vistrel") const {
        BetaConfiguration c(appID, "Vistrel", "0123456789abcdef01234567", {}, nullptr);
        c.setProcessNameForTesting("Vistrel");
        c.checksForUpdates = true;
        return c;
    }
    // The appID is the last path part, so a start under another ID would leave a folder of its own
    // behind.
    std::string kitFolder(const std::string& appID = "vistrel") const {
        return system.paths().applicationSupport() + "/Corvane Workshop Beta/" + appID;
    }
    // A previous run that started at 09:00 and crashed.
    void previousRunCrashed() {
        // A "running" file still present at start stands for a run that never ended properly. Its
        // time becomes 09:15:30, an hour before the test clock's 10:15:30, and the report's name
        // carries 10:00:00, between the two.
        writeText(kitFolder() + "/running", "");
        setModified(kitFolder() + "/running", kMarch1 - 3600);
        writeText(reportsFolder() + "/Vistrel-2025-03-01-100000.ips", "{}\n{}");
    }
    std::string log() const { return readText(kitFolder() + "/activity-2025-03-01.log"); }

    std::vector<std::string> events;
    // Taken after the KitTest base has built the system and before this class's constructor body
    // installs the recording lambdas.
    platform::HostTime startTime = system.virtualClock().hostReading();
};

TEST_F(FacadeTest, NormalStart) {
    CorvaneBeta::start(configuration());
    // Lets the queued log write finish without moving the virtual clock, so log() has a line to
    // read while the 4-second check is still waiting.
    system.runUntilIdle();
    EXPECT_FALSE(CorvaneBeta::lastRunCrashed());
    EXPECT_TRUE(platform::files::exists(kitFolder() + "/running"));
    EXPECT_EQ(log(), "2025-03-01T10:15:30.250Z beta.launch crashed_last_time=false\n");
    system.advance(10s);
    // Ten seconds go well past 4.0, so the exact list also shows that no prompt and no second
    // check came.
    EXPECT_EQ(events, std::vector<std::string>{"4.0 quiet check"});
}

TEST_F(FacadeTest, AfterACrashThePromptComesFirstAndTheCheckWaits) {
    previousRunCrashed();
    CorvaneBeta::start(configuration());
    system.runUntilIdle();
    EXPECT_TRUE(CorvaneBeta::lastRunCrashed());
    EXPECT_EQ(log(), "2025-03-01T10:15:30.250Z beta.launch crashed_last_time=true\n");
    system.advance(10s);
    // After a crash the check moves from 4.0 to 8.0 seconds, which leaves the prompt at 1.5 a
    // clear lead.
    EXPECT_EQ(events, (std::vector<std::string>{
                          "1.5 alert Vistrel quit unexpectedly last time. Tell us what happened?", "8.0 quiet check"}));
}

TEST_F(FacadeTest, WithoutTheAskTheCrashIsStillKnown) {
    previousRunCrashed();
    auto c = configuration();
    c.askAfterCrash = false;
    CorvaneBeta::start(c);
    system.advance(10s);
    EXPECT_TRUE(CorvaneBeta::lastRunCrashed());
    // The later check depends on the crash itself, not on the prompt: with the prompt switched off
    // it still comes at 8.0.
    EXPECT_EQ(events, std::vector<std::string>{"8.0 quiet check"});
}

TEST_F(FacadeTest, SecondStartChangesNothing) {
    CorvaneBeta::start(configuration());
    // Comes before any queued work has run, so the first start must already have claimed the kit.
    // A second one taking effect would show as an "other" folder, another log line or another
    // check.
    CorvaneBeta::start(configuration("other"));
    system.advance(10s);
    EXPECT_EQ(CorvaneBeta::storedConfiguration()->appID, "vistrel");
    EXPECT_FALSE(platform::files::exists(kitFolder("other")));
    EXPECT_EQ(log(), "2025-03-01T10:15:30.250Z beta.launch crashed_last_time=false\n");
    EXPECT_EQ(events, std::vector<std::string>{"4.0 quiet check"});
}

// The hooks and the alert responder are already in place, so an empty list means the calls stop
// before reaching them.
TEST_F(FacadeTest, NothingBeforeStart) {
    CorvaneBeta::askAboutCrash();
    CorvaneBeta::checkForUpdate();
    CorvaneBeta::checkForUpdateQuietly();
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(CorvaneBeta::storedConfiguration());
}

TEST(BetaMakerTest, PresetsAndThePromise) {
    BetaMaker maker("N", BetaMaker::Mark::corvaneWorkshop(), "N Beta", "never");
    // The maker's name is filled in at construction, while {app} stays in the text as a
    // placeholder.
    EXPECT_EQ(maker.reportsPromise,
              "Reports go only to N. We use them to improve {app}, never sell or share them, and delete them 90 days "
              "after the beta ends.");
    EXPECT_EQ(BetaMaker::corvaneInstruments().logFolder, "Corvane Instruments Beta");
    // The search text uses the typographic apostrophe; a straight one is a different character and
    // would not match.
    EXPECT_NE(BetaMaker::corvaneWorkshop().neverIncluded.find("Mac\u2019s name"), std::string::npos);
    EXPECT_EQ(BetaMaker::corvaneWorkshop().reportsPromise.substr(0, 36), "Reports go only to Corvane Workshop.");
}

TEST(BetaFeedbackTest, KindsSeveritiesAndEquality) {
    // Matching is by exact spelling: the capital in "Problem" is enough to give an empty result,
    // as the empty string does for a severity.
    EXPECT_FALSE(kindFromString("Problem"));
    EXPECT_FALSE(severityFromString(""));
    EXPECT_EQ(severityFromString("blocking"), BetaFeedback::Severity::blocking);
    EXPECT_EQ(title(BetaFeedback::Severity::blocking), "Stops me working");
    EXPECT_EQ(title(BetaFeedback::Kind::love), "Love it");
    EXPECT_EQ(allKinds.front(), BetaFeedback::Kind::problem);
    EXPECT_EQ(allKinds.back(), BetaFeedback::Kind::love);
    EXPECT_EQ(allSeverities.size(), 3u);
    BetaFeedback a;
    BetaFeedback b = a;
    b.severity = BetaFeedback::Severity::minor;
    EXPECT_NE(a, b);
    // Copying a back into b first leaves afterCrash as the one difference in the next comparison.
    b = a;
    b.afterCrash = true;
    EXPECT_NE(a, b);
    b = a;
    a.summary = "caf\xc3\xa9";    // precomposed
    b.summary = "cafe\xcc\x81";   // combining accent
    // The two spellings take 5 and 6 bytes, so this holds only while equality treats canonically
    // equivalent text as the same; a plain byte comparison would fail here.
    EXPECT_EQ(a, b);
    a.summary = std::string(250, 's');  // kept whole
    // Assigning never shortens the text. A summary over the limit stays whole, and canSend is what
    // refuses it.
    EXPECT_EQ(a.summary.size(), 250u);
}

}  // namespace
}  // namespace corvane
