/*
 * Sets up and takes down the shared state that kit tests run on. A test class derives from
 * KitTest, whose constructor sets the clock before anything can read it, then installs the log
 * store and resets the facade. Tests then drive time and queued work through system and check the
 * results as files under its temporary home. The destructor undoes the sharing, so no test sees
 * another's state.
 */
#pragma once
// A fresh kit per test: a test System (virtual clock, manual loop, temporary
// home), the test's own log store as the shared one, and the facade forgotten.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <memory>
#include <string>

#include "CorvaneBetaKit/core/BetaLog.h"
#include "CorvaneBetaKit/core/CorvaneBeta.h"
#include "platform/core/Files.h"
#include "platform/testing/TestSystem.h"

namespace corvane::testing {

// 2025-03-01T10:15:30.250Z
inline constexpr double kMarch1 = 1740824130.25;
inline constexpr platform::WallTime kMarch1Wall{platform::Seconds{kMarch1}};

class KitTest : public ::testing::Test {
protected:
    KitTest() {
        system.virtualClock().setWallClock(platform::testing::wallTimeAt(kMarch1));
        store = std::make_shared<LogStore>(system.makeQueue(LogStore::kQueueLabel), system.virtualClock());
        LogStore::setShared(store);
        CorvaneBeta::resetForTesting();
    }
    // The order matters: the facade is reset first, work still queued then runs while the store
    // and system exist, and only then is the shared store dropped.
    ~KitTest() override {
        CorvaneBeta::resetForTesting();
        system.runUntilIdle();
        LogStore::setShared(nullptr);
    }

    std::string folder() const { return system.root() + "/kit"; }
    // A missing file reads as an empty string, so tests that care about the difference check
    // exists as well.
    std::string readText(const std::string& path) const {
        auto bytes = platform::files::readFile(path);
        return bytes ? *bytes : std::string();
    }
    void writeText(const std::string& path, const std::string& text) const {
        // A failed ASSERT leaves only this helper; the calling test carries on.
        ASSERT_TRUE(platform::files::createFolders(platform::files::parent(path)));
        ASSERT_TRUE(platform::files::atomicWrite(path, text));
    }
    // Sets a file's modification time (seconds since 1970).
    static void setModified(const std::string& path, double seconds) {
        struct timeval times[2];
        // Access and modification time get the same value, split into whole seconds and
        // microseconds: 1740824130.25 becomes 1740824130 and 250000.
        for (auto& t : times) {
            t.tv_sec = static_cast<time_t>(seconds);
            t.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(t.tv_sec)) * 1e6);
        }
        ASSERT_EQ(::lutimes(path.c_str(), times), 0);
    }
    std::string reportsFolder() const { return system.paths().logs() + "/DiagnosticReports"; }

    platform::testing::TestSystem system;
    // Declared after system and so destroyed before it, since the store was built on the system's
    // queue and clock.
    std::shared_ptr<LogStore> store;
};

}  // namespace corvane::testing
