// The Sidecar reconnection: the attempt's steps and limits with a fake
// connection, and the real binding against the in-process simulated world.
#include <gtest/gtest.h>

#include "Vistrel/displays/SidecarReconnect.h"
#include "platform/core/Json.h"
#include "platform/core/RunLoop.h"
#include "platform/display/DisplayServices.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/World.h"
#include "platform/testing/TestSystem.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

using platform::json::Json;

// The fake connection answers nothing by itself: it records each step and keeps the completion, so
// a test decides when, how often and with what result a disconnect or connect answers.
class ReconnectFixture : public ::testing::Test {
protected:
    std::shared_ptr<SidecarReconnect> make() {
        auto r = SidecarReconnect::create(system);
        // Delays run on the test system's main run loop, so they pass only when a test advances
        // the time.
        r->schedule = [this](platform::Seconds delay, std::function<void()> block) {
            system.mainRunLoop().scheduleOnce(delay, std::move(block));
        };
        r->connection = [this]() -> std::optional<SidecarReconnect::Connection> {
            if (!available) return std::nullopt;
            SidecarReconnect::Connection c;
            c.disconnect = [this](std::function<void(bool)> done) {
                // The suffix is the host time since the fixture was built; the tests compare only
                // the number of entries.
                steps.push_back("disconnect@" + std::to_string((system.clock().hostReading() - start).count()));
                // Each new attempt overwrites the stored completion, so a test must fire the old
                // one before it starts the next.
                disconnectDone = std::move(done);
            };
            c.connect = [this](std::function<void(bool)> done) {
                steps.push_back("connect@" + std::to_string((system.clock().hostReading() - start).count()));
                connectDone = std::move(done);
            };
            return c;
        };
        return r;
    }

    platform::testing::TestSystem system;
    // Must stay declared below `system`, because members are initialised in declaration order and
    // this one reads its clock.
    platform::HostTime start = system.clock().hostReading();
    bool available = true;
    std::vector<std::string> steps;
    std::function<void(bool)> disconnectDone, connectDone;
};

TEST_F(ReconnectFixture, DisconnectWaitsThenConnectsAndObserversRunAfterTheCompletion) {
    auto r = make();
    std::vector<std::string> order;
    ASSERT_TRUE(r->reconnect([&](bool ok) { order.push_back(ok ? "completion:true" : "completion:false"); }));
    EXPECT_TRUE(r->busy);
    r->finishObservers.push_back([&] { order.push_back("observer"); });
    // The refused call's completion must never run either: the comparison of `order` below would
    // show "second".
    EXPECT_FALSE(r->reconnect([&](bool) { order.push_back("second"); })) << "one attempt at a time";
    system.advance(200ms);
    disconnectDone(true);
    disconnectDone(true);  // a repeated framework callback changes nothing
    // 200 + 790 = 990 ms after the start only the disconnect is recorded. The next 10 ms complete
    // 800 ms since the disconnect answered, and the connect follows. Exactly two steps also shows
    // that the repeated answer queued no second connect.
    system.advance(790ms);
    EXPECT_EQ(steps.size(), 1u);
    system.advance(10ms);
    ASSERT_EQ(steps.size(), 2u);
    connectDone(true);
    EXPECT_EQ(order, (std::vector<std::string>{"completion:true", "observer"}));
    EXPECT_FALSE(r->busy);
    // Observers serve one attempt: the list is emptied once they have run.
    EXPECT_TRUE(r->finishObservers.empty());
    system.advance(40s);
    EXPECT_EQ(order.size(), 2u) << "the time limit of a finished attempt does nothing";
}

TEST_F(ReconnectFixture, FailuresAndTheTimeLimit) {
    auto r = make();
    std::vector<bool> results;
    auto record = [&](bool ok) { results.push_back(ok); };

    ASSERT_TRUE(r->reconnect(record));
    // No time is advanced before the check, so the failure has to reach the completion inside this
    // call.
    disconnectDone(false);
    EXPECT_EQ(results, (std::vector<bool>{false})) << "a failed disconnect ends it at once";
    system.advance(1s);
    EXPECT_EQ(steps.size(), 1u) << "and connects nothing";

    // The second attempt starts at 1 s on the same object. The first attempt's 30 s limit would
    // fall due 29 s into this one and must not end it, which the single result after 29,990 ms
    // confirms.
    ASSERT_TRUE(r->reconnect(record));
    disconnectDone(true);
    system.advance(800ms);
    // 800 + 29,190 = 29,990 ms is just inside the limit; the next 20 ms reach 30,010 ms and end
    // the attempt.
    system.advance(29190ms);
    EXPECT_EQ(results.size(), 1u);
    system.advance(20ms);
    EXPECT_EQ(results, (std::vector<bool>{false, false})) << "a connect that never answers: false after 30 s";
    connectDone(true);
    EXPECT_EQ(results.size(), 2u) << "a late connect completion is ignored";

    // The connection is asked for at each attempt, so changing the flag affects an object that
    // already exists.
    available = false;
    EXPECT_FALSE(r->reconnect(record)) << "no connection: the caller's failure path runs at once";
    EXPECT_FALSE(r->busy);
}

class ReconnectWorld : public ::testing::Test {
protected:
    void SetUp() override { me->install(system); }
    Json admin(Json request) {
        request["id"] = 1;
        return world.admin(request);
    }
    platform::testing::TestSystem system;
    platform::sim::World world{"laptop-ipads"};
    // Declared last because it needs both `world` and `system`; it is therefore also destroyed
    // before them.
    std::shared_ptr<platform::sim::InProcessClient> me = world.connect(system, "Vistrel");
};

TEST_F(ReconnectWorld, TheIPadGoesAndComesBackThroughTheDisplayManager) {
    EXPECT_FALSE(SidecarReconnect::loadConnection(system)) << "no device connected";
    admin({{"op", "admin.ipad-connect"}, {"ipad", "studio"}});
    auto r = SidecarReconnect::create(system);
    // Only the scheduling is replaced here; `connection` keeps what create() gave it.
    r->schedule = [this](platform::Seconds delay, std::function<void()> block) {
        system.mainRunLoop().scheduleOnce(delay, std::move(block));
    };
    // Remembers where the log stood, so lines written while the iPad was being connected are not
    // compared.
    const std::size_t before = world.actionLog().size();
    // Empty means not answered yet, which a plain bool could not tell from a failure.
    std::optional<bool> result;
    ASSERT_TRUE(r->reconnect([&](bool ok) { result = ok; }));
    system.advance(300ms);
    system.runUntilIdle();
    auto& displays = system.get<platform::DisplayServices>();
    EXPECT_FALSE(displays.isOnline(4)) << "disconnected";
    // Covers the 800 ms pause between the steps; the following 300 ms give the simulated connect
    // time to finish.
    system.advance(800ms);
    system.advance(300ms);
    system.runUntilIdle();
    ASSERT_EQ(result, true);
    EXPECT_TRUE(displays.isOnline(4));
    std::vector<std::string> log = world.actionLog();
    std::vector<std::string> sidecarLines;
    for (std::size_t i = before; i < log.size(); ++i)
        if (log[i].rfind("sidecar", 0) == 0) sidecarLines.push_back(log[i]);
    EXPECT_EQ(sidecarLines, (std::vector<std::string>{"sidecar disconnect-request ipad=studio outcome=succeed",
                                                      "sidecar disconnect ipad=studio",
                                                      "sidecar connect-request ipad=studio outcome=succeed",
                                                      "sidecar connect ipad=studio display=4"}));

    admin({{"op", "admin.sidecar-next-disconnect"}, {"outcome", "hang"}});
    // Clears the earlier true, so the check at 29.9 s really shows that nothing has answered; 200
    // ms later, at 30.1 s, the limit has reported false.
    result.reset();
    ASSERT_TRUE(r->reconnect([&](bool ok) { result = ok; }));
    system.advance(29900ms);
    EXPECT_FALSE(result);
    system.advance(200ms);
    EXPECT_EQ(result, false) << "a disconnect that never answers";

    admin({{"op", "admin.sidecar-frameworks"}, {"disconnectMethod", false}});
    EXPECT_FALSE(SidecarReconnect::loadConnection(system)) << "a manager without the method";
}

}  // namespace
}  // namespace vistrel
