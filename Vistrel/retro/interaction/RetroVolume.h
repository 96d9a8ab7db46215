#pragma once
// The system output volume that a television frame's volume dial shows: the
// default output device's main element when it has a settable volume, else
// the mean of its first two channels. Read at most twice a second. Main
// thread only.
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

namespace platform {
class AudioServices;
}

namespace vistrel {

class RetroVolume {
public:
    RetroVolume(platform::AudioServices* audio, std::function<double()> uptime);

    // Reads again when more than 0.5 s passed since the last reading.
    void refresh();
    // Writes the volume to every element of `channels`; true when all succeed.
    bool set(double volume);

    std::uint32_t device = 0;
    std::vector<std::uint32_t> channels;
    double lastRead = -std::numeric_limits<double>::infinity();
    std::optional<double> value;

private:
    platform::AudioServices* audio_;
    std::function<double()> uptime_;
};

}  // namespace vistrel
