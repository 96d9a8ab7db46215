#pragma once
#include "platform/sim/World.h"

namespace platform::sim {

// The result of an admin request (its reply's "result" member).
inline Json adminResult(World& world, const Json& request) {
    Json reply = world.admin(request);
    return reply.contains("result") ? reply["result"] : reply;
}

}  // namespace platform::sim
