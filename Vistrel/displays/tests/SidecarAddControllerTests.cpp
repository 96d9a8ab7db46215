// The Sidecar add controller with a stand-in for Pallwick (a shell script
// that records its arguments and prints the reply a test gives it): the
// debounce, revisions, the start-up preflight and the user's connect.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "Vistrel/displays/SidecarAddController.h"
#include "Vistrel/foundation/AppLog.h"
#include "platform/core/Defaults.h"
#include "platform/core/LaunchedProcess.h"
#include "platform/core/Notifications.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/World.h"
#include "platform/testing/TestSystem.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

// Drives the controller that lists iPads and connects to them, using a real child process but a
// test clock. Debounce, timeouts and the second look pass only when a test advances the clock,
// while the script runs in real time and is waited for through the loop. Files in the test's
// folder steer the script: its reply, a hold with a gate to release it, and a switch to ignore
// termination. Each run adds its arguments to a file, so tests can prove how often and how it was
// started. Change notifications are counted to show when observers are told something.
const std::string kStudioID = "3837760D-0C3B-AEBF-F602-3FF34D985CA5";
// Of the three devices only the first can be offered: the second has an id that is no UUID and the
// third has an empty name. The first id equals kStudioID, which the connect test relies on.
const std::string kListReply =
    R"({"devices":[{"id":"3837760D-0C3B-AEBF-F602-3FF34D985CA5","kind":"iPad","model":"iPad13,4","name":"Studio iPad"},)"
    R"({"id":"not-a-uuid","kind":"iPad","model":"iPad14,1","name":"Kitchen iPad"},)"
    R"({"id":"0B0C0D0E-1111-4222-8333-444455556666","kind":"iPad","model":"iPad14,1","name":""}],"supported":true})";

class SidecarFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before the controller is created, so the controller finds the simulated
        // world's services in the system.
        me->install(system);
        folder = system.root();
        logPath = folder + "/sidecar.log";
        configureAppLog(logPath, LogAppender::rotating);
        // The stand-in: records its arguments, waits for "gate" when asked to,
        // ignores SIGTERM when asked to, prints "reply".
        writeFile(folder + "/pallwick",
                  "#!/bin/sh\n"
                  "cd '" + folder + "'\n"
                  "echo \"$*\" >> runs\n"
                  "[ -e stubborn ] && trap '' TERM\n"
                  "while [ -e hold ] && [ ! -e gate ]; do sleep 0.01; done\n"
                  "cat reply\n");
        ::chmod((folder + "/pallwick").c_str(), 0700);
        // The script ends by printing this file, so a default must exist before any run. Tests
        // overwrite it before the run that should read it.
        reply(kListReply);
        controller = SidecarAddController::create(system, *defaults);
        // The path is asked for through a function, which lets a test swap in a missing helper
        // later on the same controller.
        controller->helperURL = [this] { return std::optional<std::string>(folder + "/pallwick"); };
        observer = system.notificationCenter().addObserver(kSidecarAddChangedNotification,
                                                          [this](const platform::Notification&) { ++changes; });
    }
    // Points the application log at another file, so that later messages do not land in the one
    // this test has been reading.
    void TearDown() override { configureAppLog(folder + "/unused.log", LogAppender::rotating); }

    static void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    void reply(const std::string& text) { writeFile(folder + "/reply", text); }
    // A missing file gives an empty list, which is how tests see that the script has not been
    // started at all.
    std::vector<std::string> runs() const {
        std::ifstream in(folder + "/runs");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::string log() const {
        std::ifstream in(logPath);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Real time: the stand-in runs as a process.
    bool waitIdle() {
        // The condition also holds when nothing has begun yet. Tests therefore advance the clock
        // past the debounce first; otherwise this would return at once and prove nothing.
        return system.loop().waitFor([this] { return !controller->discovery && !controller->connecting; }, 20s);
    }

    platform::testing::TestSystem system;
    platform::sim::World world{"laptop-ipads"};
    std::shared_ptr<platform::sim::InProcessClient> me = world.connect(system, "Vistrel");
    std::shared_ptr<platform::Defaults> defaults = system.defaults("com.local.sidecar-tests");
    std::shared_ptr<SidecarAddController> controller;
    platform::ObserverToken observer;
    int changes = 0;
    std::string folder;
    std::string logPath;
};

TEST_F(SidecarFixture, ABurstOfTriggersCostsOneListingAfterTheLastAndOnlyWellFormedCandidatesAreOffered) {
    controller->visible = true;
    // Each trigger comes 75 ms after the one before, well inside the 0.4 s debounce, so each one
    // restarts the wait.
    for (int i = 0; i < 5; ++i) {
        controller->scheduleDiscovery();
        system.advance(75ms);
    }
    // The loop already let 75 ms pass after the last trigger, so this brings the time since then
    // to 0.39 s; the 20 ms that follow make it 0.41 s.
    system.advance(platform::Seconds(0.39 - 0.075));
    EXPECT_TRUE(runs().empty()) << "0.4 s after the last trigger, not before";
    system.advance(20ms);
    // Begun by now; on a loaded machine the stand-in can even have answered
    // while the loop was still draining what the timer posted.
    ASSERT_TRUE(controller->discovery || !controller->candidates.empty()) << "listing 0.4 s after the last trigger";
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(runs(), (std::vector<std::string>{"--list"}));
    ASSERT_EQ(controller->candidates.size(), 1u) << "a non-UUID id and an empty name are not offered";
    EXPECT_EQ(controller->candidates[0].name, "Studio iPad");
    // The revision goes up with every trigger, not with every listing: five triggers, one run.
    EXPECT_EQ(controller->revision, 5);
}

TEST_F(SidecarFixture, USBNotificationsListAtOnceAndAgainFourSecondsLater) {
    controller->visible = true;
    controller->startWatching();
    world.admin(platform::sim::Json{{"op", "admin.ipad-detach"}, {"id", 1}, {"ipad", "kitchen"}});
    system.runUntilIdle();
    // Just past the 0.4 s debounce, so the listing that follows the notification at once has
    // begun.
    system.advance(410ms);
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(runs().size(), 1u);
    // Now 0.41 + 4.1 = 4.51 s after the notification, beyond the 4.4 s at which the second listing
    // is due.
    system.advance(4100ms);  // 4 s after the notification, then the 0.4 s debounce
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(runs().size(), 2u) << "the second look about 4 s later";

    controller->visible = false;
    world.admin(platform::sim::Json{{"op", "admin.ipad-attach"}, {"id", 2}, {"ipad", "kitchen"}});
    system.runUntilIdle();
    // 5 s would cover both the first and the second listing if the controller were visible, so an
    // unchanged count shows that neither ran.
    system.advance(5s);
    EXPECT_EQ(runs().size(), 2u) << "hidden: no listing";
    EXPECT_TRUE(controller->pending) << "but one is wanted";
    EXPECT_TRUE(controller->candidates.empty());
}

TEST_F(SidecarFixture, ATriggerDuringAListingDropsItsResultAndListsAgain) {
    // With hold present and no gate, the script notes its run and then loops, which keeps the
    // listing open for as long as the test needs.
    writeFile(folder + "/hold", "");
    controller->visible = true;
    controller->scheduleDiscovery();
    system.advance(400ms);
    ASSERT_TRUE(system.loop().waitFor([this] { return runs().size() == 1; }, 20s));
    // This trigger makes the running listing out of date. Its debounce runs out while the script
    // is still held, so the new listing must wait for the old one to end.
    controller->scheduleDiscovery();
    system.advance(400ms);
    EXPECT_EQ(runs().size(), 1u) << "one listing at a time";
    // The gate stays in place, so the second run passes straight through and only the first is
    // held up.
    writeFile(folder + "/gate", "");
    ASSERT_TRUE(system.loop().waitFor([this] { return runs().size() == 2; }, 20s)) << "listed again at once";
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(controller->candidates.size(), 1u) << "the second listing's result";
}

TEST_F(SidecarFixture, StartupPreflightArgumentsOutcomeAndTheRememberedDevice) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::string reply;
        std::string arguments;
        bool connected;
        std::optional<std::string> remembered;
        std::string logged;
    };
    // The rows cover a first connection whose device id is remembered in upper case, a stored text
    // that is no UUID and so is not passed on, a failure that keeps the remembered device, and a
    // reply that cannot be read. An already connected iPad is accepted, yet startupConnected stays
    // false.
    const std::vector<Case> cases{
        {"NoneRemembered", std::nullopt, R"({"accepted":true,"outcome":"connected","deviceID":"6f1a2b3c-4d5e-4f60-8172-93a4b5c6d7e8"})",
         "--startup", true, "6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8", "outcome=connected; accepted=true."},
        {"StoredTextNotAUUID", "studio", R"({"accepted":true,"outcome":"already-connected","separated":true})", "--startup",
         false, "studio", "outcome=already-connected; accepted=true; separated from mirror=true."},
        {"RememberedPassedAsStored", "6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8", R"({"error":"Sidecar failed"})",
         "--startup 6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8", false, "6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8",
         "outcome=failed; accepted=false."},
        {"NoReply", std::nullopt, "garbage", "--startup", false, std::nullopt, "outcome=unavailable; accepted=false."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The run list and the controller are renewed for each case: old runs would spoil the
        // exact comparison, and a controller does its preflight only once.
        std::remove((folder + "/runs").c_str());
        controller = SidecarAddController::create(system, *defaults);
        controller->helperURL = [this] { return std::optional<std::string>(folder + "/pallwick"); };
        // Clearing the key matters as much as setting it, since the first case leaves a device id
        // behind in the shared defaults.
        if (c.stored) defaults->set(kStartupSidecarDeviceIDKey, *c.stored); else defaults->remove(kStartupSidecarDeviceIDKey);
        reply(c.reply);
        int finished = 0;
        controller->beginStartupPreflight();
        EXPECT_TRUE(controller->busy);
        EXPECT_TRUE(controller->startupPending);
        // Adding the observer after the start is early enough, because the preflight ends only
        // when the script's exit is handled in the loop, which first runs in waitIdle.
        controller->finishObservers.push_back([&] { ++finished; });
        ASSERT_TRUE(waitIdle());
        EXPECT_EQ(runs(), (std::vector<std::string>{c.arguments}));
        EXPECT_EQ(controller->startupConnected, c.connected);
        EXPECT_EQ(defaults->string(kStartupSidecarDeviceIDKey), c.remembered);
        EXPECT_EQ(finished, 1);
        EXPECT_FALSE(controller->busy);
        // The log file is shared by all the cases. The check still tells them apart because each
        // expected outcome text is different.
        EXPECT_NE(log().find("startup Sidecar preflight finished " + c.logged +
                             " Resolution restoration may proceed; physical output is not certified."),
                  std::string::npos);
        controller->beginStartupPreflight();
        EXPECT_FALSE(controller->busy) << "at most once per process";
    }
    EXPECT_NE(log().find("startup Sidecar preflight began before resolution restoration; remembered=true"), std::string::npos);
}

TEST_F(SidecarFixture, AStandInIgnoringSIGTERMIsKilledAndThePreflightStillFinishes) {
    // The two files work together: hold keeps the script alive, and stubborn makes it ignore
    // SIGTERM. The sleep commands it starts inherit that, so the loop goes on.
    writeFile(folder + "/stubborn", "");
    writeFile(folder + "/hold", "");
    // Both limits are set before the preflight starts and are measured on the test clock, so the
    // two advances below take it through termination and then the kill.
    controller->startupTimeout = platform::Seconds(0.5);
    controller->killGrace = platform::Seconds(0.5);
    int finished = 0;
    controller->beginStartupPreflight();
    controller->finishObservers.push_back([&] { ++finished; });
    // The script starts in real time. Waiting for its recorded run makes sure there is a process
    // to end before the clock moves.
    ASSERT_TRUE(system.loop().waitFor([this] { return runs().size() == 1; }, 20s));
    system.advance(500ms);  // SIGTERM, ignored
    system.advance(500ms);  // SIGKILL
    ASSERT_TRUE(system.loop().waitFor([&] { return finished == 1; }, 20s));
    EXPECT_FALSE(controller->busy);
    EXPECT_FALSE(controller->startupPending);
    EXPECT_NE(log().find("outcome=unavailable; accepted=false."), std::string::npos);

    controller->helperURL = [] { return std::optional<std::string>("/nonexistent/Pallwick"); };
    // A new controller is needed, since the first has used up its one preflight.
    auto again = SidecarAddController::create(system, *defaults);
    again->helperURL = controller->helperURL;
    again->beginStartupPreflight();
    EXPECT_FALSE(again->busy) << "without Pallwick the preflight finishes at once";
}

TEST_F(SidecarFixture, ConnectRunsOnlyForAnOfferedIPadAndReportsWhatHappened) {
    controller->visible = true;
    controller->scheduleDiscovery();
    system.advance(400ms);
    ASSERT_TRUE(waitIdle());
    ASSERT_EQ(controller->candidates.size(), 1u);

    std::vector<std::optional<std::string>> reports;
    auto report = [&](std::optional<std::string> text) { reports.push_back(text); };
    // This is the device with the empty name from the list reply. The reports checked at the end
    // hold nothing for it, so an id that is not offered is dropped without a report and only asks
    // for a fresh listing.
    controller->connect("0B0C0D0E-1111-4222-8333-444455556666", report);
    EXPECT_FALSE(controller->busy) << "not offered: only a new discovery";
    EXPECT_TRUE(controller->pending);
    system.advance(400ms);
    ASSERT_TRUE(waitIdle());

    reply(R"({"accepted":false,"error":"The iPad is locked."})");
    controller->connect(kStudioID, report);
    EXPECT_TRUE(controller->busy);
    // Starting a connect clears the offers. This is why the attempts below first put the candidate
    // back by hand; without it they would be treated as not offered.
    EXPECT_TRUE(controller->candidates.empty());
    ASSERT_TRUE(waitIdle());
    reply(R"({"accepted":true,"deviceID":"6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8"})");
    controller->candidates = {{kStudioID, "Studio iPad", "iPad13,4", "iPad"}};
    controller->connect(kStudioID, report);
    ASSERT_TRUE(waitIdle());
    // An empty reply does not decode, so the report is the general advice text and not one
    // supplied by the helper.
    reply("");
    controller->candidates = {{kStudioID, "Studio iPad", "iPad13,4", "iPad"}};
    controller->connect(kStudioID, report);
    ASSERT_TRUE(waitIdle());
    controller->candidates = {{kStudioID, "Studio iPad", "iPad13,4", "iPad"}};
    // Without a helper path nothing is launched, yet the user still gets a report. The script's
    // count of connect runs below is therefore 3 although four attempts were reported.
    controller->helperURL = [] { return std::optional<std::string>(); };
    controller->connect(kStudioID, report);

    const std::string couldNot = "Sidecar could not connect. Unlock the iPad, check its USB connection and try again.";
    // An empty report means success. A refusal that carries an error passes that text on
    // unchanged.
    EXPECT_EQ(reports, (std::vector<std::optional<std::string>>{"The iPad is locked.", std::nullopt, couldNot,
                                                               "Sidecar is unavailable on this Mac right now."}));
    // Saved by the one accepted reply; the failed attempts after it did not erase it. It is the id
    // the reply named, not the id that was picked.
    EXPECT_EQ(defaults->string(kStartupSidecarDeviceIDKey), "6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8");
    auto all = runs();
    EXPECT_EQ(std::count(all.begin(), all.end(), "--connect " + kStudioID), 3);
    EXPECT_NE(log().find("user Add Sidecar iPad requested; rechecking the chosen USB device"), std::string::npos);

    controller->mayConnect = [] { return false; };
    controller->candidates = {{kStudioID, "Studio iPad", "iPad13,4", "iPad"}};
    controller->connect(kStudioID, report);
    EXPECT_FALSE(controller->busy) << "the delegate's guard says no";
}

TEST(SidecarReplies, DecodeTypesAndAbsentMembers) {
    using Reply = SidecarAddController::Reply;
    // All members are optional, so an empty object is a valid reply, while an array or no text is
    // not.
    EXPECT_TRUE(Reply::decode("{}"));
    EXPECT_FALSE(Reply::decode("[]"));
    EXPECT_FALSE(Reply::decode(""));
    // A member of the wrong type, or a device lacking one of its fields, makes the whole reply
    // unreadable instead of dropping just that part.
    EXPECT_FALSE(Reply::decode(R"({"accepted":"yes"})"));
    EXPECT_FALSE(Reply::decode(R"({"devices":[{"id":"x","name":"n","model":"m"}]})")) << "kind missing";
    // A null counts as absent, whereas false is kept as a value; callers can tell "not separated"
    // from "not said".
    auto r = Reply::decode(R"({"accepted":true,"outcome":null,"separated":false})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->accepted, true);
    EXPECT_EQ(r->outcome, std::nullopt);
    EXPECT_EQ(r->separated, false);
}

TEST_F(SidecarFixture, AChangeOfWhetherAConnectMayStartIsPostedSoTheButtonNeverLooksReadyForADroppedPick) {
    bool allowed = true;
    // The guard reads allowed by reference, so the test can change the answer without replacing
    // the function.
    controller->mayConnect = [&] { return allowed; };
    controller->visible = true;
    controller->scheduleDiscovery();
    system.advance(400ms);
    ASSERT_TRUE(waitIdle());
    ASSERT_EQ(controller->candidates.size(), 1u);
    EXPECT_TRUE(controller->ready());
    // The baseline is taken after the listing, whose own notifications would otherwise be counted
    // with those of refreshReadiness.
    const int listed = changes;
    controller->refreshReadiness();
    EXPECT_EQ(changes, listed) << "nothing changed: no post";

    // A display change makes the delegate refuse connects: the button hears of it at once.
    allowed = false;
    // A post goes out only when the answer differs from the one last announced: the change to
    // refused adds one, and repeating the refresh adds none.
    controller->refreshReadiness();
    EXPECT_EQ(changes, listed + 1);
    EXPECT_FALSE(controller->ready());
    controller->refreshReadiness();
    EXPECT_EQ(changes, listed + 1);
    allowed = true;
    controller->refreshReadiness();
    EXPECT_EQ(changes, listed + 2);

    // Busy counts too, and a post of its own leaves nothing owed.
    controller->busy = true;
    controller->refreshReadiness();
    EXPECT_EQ(changes, listed + 3);
    controller->busy = false;
    // The trigger posts by itself and so announces the current readiness; the refresh after it has
    // nothing new to tell.
    controller->scheduleDiscovery();
    const int afterTrigger = changes;
    controller->refreshReadiness();
    EXPECT_EQ(changes, afterTrigger);
}

}  // namespace
}  // namespace vistrel
