// A refresh rate capped by the real Brannock comes back when the main program
// is killed: the recovery guard finds the journal in Application Support and
// runs the bundle's Brannock to restore it, before asking the user.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "platform/core/Files.h"
#include "platform/core/Json.h"
#include "tests/integration/support/SimEnvironment.h"

namespace {

namespace files = platform::files;
using platform::json::Json;

const std::string kFastMonitor = "5A1E0C44-7B2D-4E19-9F3A-1C2D3E4F5A6B";  // display 2, 144 Hz native

using integration::waitUntil;

struct GuardRefreshRestore : ::testing::Test {
    std::unique_ptr<integration::SimEnvironment> env;
    std::vector<platform::ProcessHandle> guards;  // ended at the end of the test

    void SetUp() override {
        auto started = integration::SimEnvironment::start(REFRESH_SCENARIO);
        ASSERT_TRUE(started) << started.error().message;
        env = std::move(*started);
        ASSERT_TRUE(files::createFolders(env->folder() + "/tmp"));
    }
    void TearDown() override {
        for (const platform::ProcessHandle& guard : guards) (void)guard.signal(SIGKILL);
    }

    // The journal the guard reads: <home>/Library/Application Support/Vistrel/refresh-cap.json.
    std::string journalPath() const {
        return env->folder() + "/home/Library/Application Support/Vistrel/refresh-cap.json";
    }
    std::string logText() const {
        return files::readFile(env->folder() + "/home/Library/Logs/Glowmere/Glowmere.log").valueOr("");
    }
    bool waitForLog(const std::string& text, double deadline) {
        return waitUntil([&] { return logText().find(text) != std::string::npos; }, deadline);
    }
    std::string logLineWith(const std::string& text) const {
        std::string log = logText();
        auto at = log.find(text);
        if (at == std::string::npos) return {};
        auto start = log.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        return log.substr(start, log.find('\n', at) - start);
    }
    // The fast monitor's current refresh rate, from the real Brannock's listing.
    double refreshRate() const {
        auto run = env->run(integration::helperPath("Brannock"), {"--list"});
        if (run.exitCode != 0 || run.lines.size() != 1) return -1;
        Json reply = platform::json::parse(run.lines[0]).value_or(Json());
        for (const Json& d : reply.value("displays", Json::array()))
            if (d.value("uuid", std::string()) == kFastMonitor) return d["physicalMode"].value("refreshRate", -1.0);
        return -1;
    }
    // The journal's records for the fast monitor (0 when the journal is absent).
    std::size_t journalRecords() const {
        auto bytes = files::readFile(journalPath());
        if (!bytes) return 0;
        Json saved = platform::json::parse(*bytes).value_or(Json());
        std::size_t count = 0;
        if (saved.is_array())
            for (const Json& record : saved)
                if (record.dump().find(kFastMonitor) != std::string::npos) ++count;
        return count;
    }
};

TEST_F(GuardRefreshRestore, KilledMainProgramGetsItsRefreshRateBack) {
    ASSERT_EQ(refreshRate(), 144.0);
    ASSERT_TRUE(files::createFolders(env->folder() + "/home/Library/Application Support/Vistrel"));
    auto capped = env->run(integration::helperPath("Brannock"), {"--refresh-cap", "60.0", journalPath()});
    ASSERT_EQ(capped.exitCode, 0) << capped.standardError;
    ASSERT_EQ(refreshRate(), 60.0);
    ASSERT_EQ(journalRecords(), 1u);

    // The stand-in gets the real bundle path, so the guard runs the bundle's Brannock.
    auto standIn = env->spawn(RECOVERY_STAND_IN, {integration::bundleDir()});
    auto ready = standIn->waitForLine([](const std::string& l) { return l.rfind("ready ", 0) == 0; }, 15);
    ASSERT_EQ(ready, "ready true") << logText();
    ASSERT_TRUE(waitForLog("recovery guard started pid=", 5)) << logText();
    auto guard = integration::findChildProcess(standIn->pid(), integration::bundleDir() +
                                                   "/Contents/Helpers/Vistrel Recovery.app/Contents/MacOS/VistrelGuard", 10);
    ASSERT_TRUE(guard);
    guards.push_back(std::move(*guard));

    standIn->signal(SIGKILL);
    EXPECT_EQ(standIn->wait(10).signal, SIGKILL);
    ASSERT_TRUE(waitForLog("recovery: Vistrel closed unexpectedly. parent=" + std::to_string(standIn->pid()), 10))
        << logText();
    ASSERT_TRUE(waitForLog("physical refresh restoration verified=", 30)) << logText();
    EXPECT_NE(logText().find("physical refresh restoration verified=true"), std::string::npos)
        << logLineWith("physical refresh restoration verified=");

    EXPECT_EQ(refreshRate(), 144.0);
    EXPECT_EQ(journalRecords(), 0u);
    // The user is asked only after the restoration.
    ASSERT_TRUE(waitForLog("recovery alert shown", 10)) << logText();
    const std::string log = logText();
    EXPECT_LT(log.find("physical refresh restoration verified="), log.find("recovery alert shown"));
}

}  // namespace
