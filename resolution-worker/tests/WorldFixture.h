#pragma once
// A worker environment over the in-process simulated world "laptop-4k".
#include <gtest/gtest.h>

#include <memory>

#include "platform/sim/InProcessClient.h"
#include "platform/sim/World.h"
#include "platform/testing/TestSystem.h"
#include "resolution-worker/WorkerEnvironment.h"

namespace brannock::testing {

class WorkerWorldTest : public ::testing::Test {
protected:
    WorkerWorldTest() : world("laptop-4k"), me(world.connect(system)) {
        me->install(system);
        env = std::make_unique<WorkerEnvironment>(system, "");
    }
    platform::testing::TestSystem system;  // before the world: it outlives the connection
    platform::sim::World world;
    std::shared_ptr<platform::sim::InProcessClient> me;
    std::unique_ptr<WorkerEnvironment> env;
};

}  // namespace brannock::testing
