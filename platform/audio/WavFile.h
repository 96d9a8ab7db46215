#pragma once
// The sound files of the bundle: RIFF WAVE with 16-bit integer or 32-bit
// float PCM (also in the extensible layout), decoded to float samples.
// Every chunk length is checked against the bytes that are there; a file
// that is not such a WAVE, or says more than it holds, is refused.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/audio/Audio.h"
#include "platform/core/Result.h"

namespace platform {

inline constexpr int kWavMaxChannels = 8;

Result<AudioBuffer> decodeWav(std::string_view bytes);
// A regular file of at most `maxBytes` (no FIFO or device), decoded.
Result<AudioBuffer> readWavFile(const std::string& path, std::uint64_t maxBytes);
// The buffer as a WAVE file: 16-bit integer or 32-bit float samples.
std::string encodeWav(const AudioBuffer& buffer, bool floatSamples);

}  // namespace platform
