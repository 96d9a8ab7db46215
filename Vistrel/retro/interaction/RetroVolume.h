#pragma once
// The system output volume that a television frame's volume dial shows: the
// default output device's main element when it has a settable volume, else
// the mean of its first two channels. Read at most twice a second. Main
// thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/core/Duration.h"

namespace platform {
class AudioServices;
}

namespace vistrel {

class RetroVolume {
public:
    RetroVolume(platform::AudioServices* audio, std::function<platform::Uptime()> uptime);

    // Reads again when more than 0.5 s passed since the last reading.
    void refresh();
    // Writes the volume to every element of `channels`; true when all succeed.
    bool set(double volume);

    std::uint32_t device = 0;
    std::vector<std::uint32_t> channels;
    std::optional<platform::Uptime> lastRead;  // none: never read
    std::optional<double> value;

private:
    platform::AudioServices* audio_;
    std::function<platform::Uptime()> uptime_;
};

}  // namespace vistrel
