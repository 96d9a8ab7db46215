/*
 * Keeps the last reading of the output volume in public fields. refresh() picks the device and
 * fills `channels` with the elements that gave a reading. set() writes to that same list, so it
 * returns false until a refresh has found one.
 */
#include "Vistrel/retro/interaction/RetroVolume.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "platform/audio/Audio.h"
#include "platform/core/Clock.h"
#include "platform/core/System.h"

namespace vistrel {

namespace {
// Readings closer together than this reuse the last one.
constexpr platform::Seconds kReadSpacing{0.5};
}  // namespace

RetroVolume::RetroVolume(platform::AudioServices* audio, std::function<platform::Uptime()> uptime)
    : audio_(audio), uptime_(std::move(uptime)) {}

void RetroVolume::refresh() {
    const platform::Uptime now = uptime_ ? uptime_() : platform::Uptime{};
    // A gap of exactly 0.5 s still reuses the reading. The time is stored before the read, so a
    // failed read also waits.
    if (lastRead && now - *lastRead <= kReadSpacing) return;
    lastRead = now;
    const std::optional<std::uint32_t> output = audio_ ? audio_->defaultOutputDevice() : std::nullopt;
    if (!output) {
        value.reset();
        return;
    }
    device = *output;
    channels.clear();
    double sum = 0;
    for (std::uint32_t element : {0u, 1u, 2u}) {
        if (!audio_->hasVolume(device, element) || !audio_->isVolumeSettable(device, element)) continue;
        const std::optional<float> v = audio_->volume(device, element);
        if (!v) continue;
        channels.push_back(element);
        sum += *v;
        if (element == 0) break;  // the main element speaks for the device
    }
    // With 0.4 on element 1 and 0.6 on element 2 the value is 0.5.
    if (channels.empty()) value.reset();
    else value = sum / static_cast<double>(channels.size());
}

bool RetroVolume::set(double volume) {
    if (!audio_ || channels.empty()) return false;
    const float v = static_cast<float>(std::isnan(volume) ? 0.0 : std::clamp(volume, 0.0, 1.0));
    bool all = true;
    // The call stands before `&& all`, so a failing element does not keep the later ones from
    // being written.
    for (std::uint32_t element : channels) all = audio_->setVolume(device, element, v) && all;
    if (all) value = v;
    return all;
}

}  // namespace vistrel
