#pragma once
// The session request ("session.json") as the controller writes it.
#include <optional>
#include <utility>

#include "resolution-worker/WorkerJson.h"
#include "resolution-worker/protocol/SessionRequest.h"

namespace brannock {

using protocol::decodeSessionRequest;
using protocol::SessionRequest;

// The resume position of the request for the wanted size: both members of
// "resumeFrame" rounded (halves away from zero) when its size is the wanted
// size and both are finite and under 100000 in magnitude.
std::optional<std::pair<double, double>> resumePosition(const SessionRequest& request);

}  // namespace brannock
