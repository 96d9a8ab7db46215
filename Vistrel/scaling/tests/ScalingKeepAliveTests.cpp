#include "Vistrel/scaling/ScalingKeepAlive.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/testing/TestSystem.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

// Two workers' inputs counted, and a main thread that the test can stall:
// while stalled, the stamps the keep-alive asks for are held back.
struct KeepAliveFixture : ::testing::Test {
    platform::testing::TestSystem system;
    bool stalled = false;
    std::vector<std::function<void()>> held;
    std::shared_ptr<ScalingKeepAlive> keepAlive = ScalingKeepAlive::create(system, [this](std::function<void()> block) {
        if (stalled) {
            held.push_back(std::move(block));
        } else {
            system.mainRunLoop().post(std::move(block));
        }
    });
    int first = 0, second = 0;
    int a = 0, b = 0;  // identities

    void registerBoth() {
        keepAlive->registerWorker(&a, [this](const std::string& bytes) {
            EXPECT_EQ(bytes, "ping\n");
            ++first;
            return true;
        });
        keepAlive->registerWorker(&b, [this](const std::string&) {
            ++second;
            return false;  // a full pipe: skipped, never retried at once
        });
        system.runUntilIdle();
    }
};

TEST_F(KeepAliveFixture, PingsEveryWorkerEveryHalfSecond) {
    registerBoth();
    EXPECT_EQ(first, 1);  // the timer fires at once
    system.advance(5s);
    EXPECT_EQ(first, 11);
    EXPECT_EQ(second, 11);
}

TEST_F(KeepAliveFixture, SilentMainThreadStopsThePingsAndAnsweringResumesThem) {
    registerBoth();
    system.advance(1s);
    stalled = true;
    system.advance(14s);
    int beforeSilence = first;
    system.advance(2s);  // 15 s after the last stamp
    EXPECT_LE(first - beforeSilence, 1);
    int silent = first;
    system.advance(5s);
    EXPECT_EQ(first, silent);

    stalled = false;
    for (auto& block : held) block();
    held.clear();
    system.runUntilIdle();
    system.advance(500ms);
    EXPECT_GT(first, silent);
}

TEST_F(KeepAliveFixture, UnregisterAfterADelayAndRestartWithAFreshStamp) {
    registerBoth();
    keepAlive->unregisterWorker(&a, 20.0);
    keepAlive->unregisterWorker(&b, 0.0);
    system.advance(10s);
    int secondAfter = second;
    EXPECT_EQ(first, 21);
    system.advance(10500ms);
    int stopped = first;
    EXPECT_EQ(second, secondAfter);
    system.advance(5s);
    EXPECT_EQ(first, stopped);
    EXPECT_EQ(system.loop().pendingTimers(), 0u);  // the last unregister cancelled the timer

    // A later registration after a long silent main thread starts pinging at once.
    stalled = true;
    system.advance(30s);
    keepAlive->registerWorker(&a, [this](const std::string&) {
        ++first;
        return true;
    });
    system.runUntilIdle();
    EXPECT_EQ(first, stopped + 1);
}

}  // namespace
}  // namespace vistrel
