/*
 * Hashes decoded audio buffers into a printable digest and sums voices into one interleaved float
 * block, advancing each voice's position so that successive calls continue where the last one
 * ended.
 */
#include "platform/audio/Audio.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace platform {

std::string audioBufferDigest(const AudioBuffer& buffer) {
    // FNV-1a over the format and the samples' bits.
    std::uint64_t hash = 14695981039346656037ull;
    auto mix = [&](const void* bytes, std::size_t n) {
        const auto* p = static_cast<const unsigned char*>(bytes);
        for (std::size_t i = 0; i < n; ++i) hash = (hash ^ p[i]) * 1099511628211ull;
    };
    mix(&buffer.format.sampleRate, sizeof buffer.format.sampleRate);
    mix(&buffer.format.channels, sizeof buffer.format.channels);
    for (const auto& channel : buffer.channels) mix(channel.data(), channel.size() * sizeof(float));
    // Sixteen zero-padded hex digits and the terminator.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

void mixAudioVoices(std::vector<AudioMixVoice>& voices, float volume, int channels, float* out, std::size_t frames) {
    std::fill(out, out + frames * static_cast<std::size_t>(channels), 0.0f);
    for (AudioMixVoice& voice : voices) {
        if (!voice.buffer) continue;
        const AudioBuffer& b = *voice.buffer;
        const std::size_t length = b.frameLength();
        const int inChannels = static_cast<int>(b.channels.size());
        std::size_t f = 0;
        // A buffer without channels has length 0, so the loop never indexes with the -1 that
        // `from` would then be.
        for (; f < frames && voice.position < length; ++f, ++voice.position)
            for (int c = 0; c < channels; ++c) {
                // Mono feeds every output channel; wider buffers map channel by channel.
                const int from = inChannels == 1 ? 0 : std::min(c, inChannels - 1);
                out[f * channels + c] += b.channels[from][voice.position] * volume;
            }
        // With 100 frames, position 90 and a 64-frame block, 10 frames are added and the buffer is
        // released; a null buffer marks the voice as finished.
        if (voice.position >= length) voice.buffer.reset();
    }
    // Clamped once, after all voices are summed: 0.8 plus 0.7 gives 1.0.
    for (std::size_t i = 0; i < frames * static_cast<std::size_t>(channels); ++i) out[i] = std::clamp(out[i], -1.0f, 1.0f);
}

}  // namespace platform
