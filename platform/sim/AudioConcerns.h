#pragma once
// The audio concern of the simulated world (AudioWorld.cpp): the programs'
// audio engines and the default output device's volume.
//
// An engine's sounds are not mixed here: each buffer a voice starts while
// its engine runs is one play, kept (the newest kAudioPlaysKept) with its
// voice, the buffer's digest and the mixer volume, and one action-log line
// "audio-play voice=3 buffer=<digest> volume=0.5 by=Vistrel".
// "admin.audio" (vistrel-sim audio) lists them; "admin.audio-change"
// (vistrel-sim audio change) reports an output configuration change to every
// engine, which stops. `vistrel-sim fault fail audio.start <code>` makes
// starting an engine fail.
//
// Scenario "audio": `device` (the default output device's number; 0: none;
// 41), `volume` (0.5), `elements` (the elements with a volume control, [0]),
// `settable` (true), `passThrough` (false: true also plays every sound on
// this machine's audio output through Qt Multimedia, so a person hears it).
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/Scenario.h"
#include "platform/sim/World.h"

namespace platform {
class System;
}

namespace platform::sim {

class ClientCore;

inline constexpr std::size_t kAudioPlaysKept = 256;

void installAudioConcern(World& world, const ScenarioField& scenario);
// Provides AudioServices over `core`.
void installAudioClientServices(System& system, const std::shared_ptr<ClientCore>& core);

extern const char* const kAudioUsage;
std::optional<Json> audioRequestFor(const std::string& command, const std::vector<std::string>& arguments);
bool audioWordPrintsResult(const std::string& command, const std::vector<std::string>& arguments);

}  // namespace platform::sim
