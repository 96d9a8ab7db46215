#pragma once
// A fixture for tests across processes: a real simulated window server on
// the given scenario, with this process connected to it as a client whose
// services are installed on `system`.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/sim/ClientCore.h"
#include "platform/sim/SocketClient.h"
#include "platform/testing/TestSystem.h"
#include "tests/integration/support/SimEnvironment.h"

class SimClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = integration::SimEnvironment::start("laptop-4k");
        ASSERT_TRUE(started) << started.error().message;
        env = std::move(started.value());
        connect();
    }
    void TearDown() override {
        if (client) client->close();
    }
    // (Re)connects this process to the server.
    void connect() {
        auto core = platform::sim::connectToServer(system, env->socketPath(), "integration-test");
        ASSERT_TRUE(core) << core.error().message;
        client = *core;
        platform::sim::installClientServices(system, client);
    }
    std::vector<std::string> actionLog() { return env->sim({"log"}).lines; }

    platform::testing::TestSystem system;
    std::unique_ptr<integration::SimEnvironment> env;
    std::shared_ptr<platform::sim::ClientCore> client;
};
