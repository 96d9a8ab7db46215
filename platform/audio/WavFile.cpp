/*
 * Converts between RIFF WAVE bytes and per-channel float samples. decodeWav walks the chunks,
 * notes the format fields and where the samples lie, and judges them only after the walk, so the
 * two chunks may come in either order. readWavFile hands it a file's bytes, and encodeWav writes a
 * 44-byte header and interleaved frames in the layout decodeWav reads. Byte order is handled by
 * the small helpers, so no struct is laid over the data.
 */
#include "platform/audio/WavFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/core/Files.h"

namespace platform {

namespace wavfile {

// The top byte is widened to unsigned first, because a value of 0x80 or more shifted by 24 would
// not fit an int. The bytes 44 AC 00 00 give 0xAC44, 44100. The caller guarantees four readable
// bytes.
std::uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

Error corrupt(const std::string& why) { return Error("The sound file is damaged: " + why + "."); }

}  // namespace wavfile

Result<AudioBuffer> decodeWav(std::string_view bytes) {
    using namespace wavfile;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    // The length test must come first, since the comparisons read up to byte 12.
    if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0)
        return corrupt("not a RIFF WAVE file");
    // The RIFF size leaves out its own 8-byte header, hence the 8. The smaller value wins: an
    // overlong size cannot lead past the bytes, and anything after the declared end is ignored.
    std::size_t end = std::min<std::size_t>(size, std::size_t(le32(data + 4)) + 8);
    std::size_t at = 12;
    bool haveFormat = false;
    std::uint16_t format = 0, channels = 0, bits = 0, blockAlign = 0;
    std::uint32_t rate = 0;
    const unsigned char* samples = nullptr;
    std::size_t sampleBytes = 0;
    while (at + 8 <= end) {
        const unsigned char* chunk = data + at;
        const std::size_t length = le32(chunk + 4);
        // Compared by subtraction, so a huge length cannot wrap a sum; the loop condition keeps
        // the right side from going below zero.
        if (length > end - at - 8) return corrupt("a chunk runs past the end");
        const unsigned char* body = chunk + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (length < 16) return corrupt("the format chunk is short");
            format = le16(body);
            channels = le16(body + 2);
            rate = le32(body + 4);
            blockAlign = le16(body + 12);
            bits = le16(body + 14);
            // The extensible layout keeps the real format code in its sub-format, at offset 24 of
            // a body of at least 40 bytes.
            if (format == 0xFFFE) {
                if (length < 40) return corrupt("the extensible format chunk is short");
                format = le16(body + 24);  // the sub-format's first two bytes
            }
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            samples = body;
            sampleBytes = length;
        }
        // Chunks start at even offsets: a length of 5 advances by 14. If the last pad byte is
        // absent, this lands one past the end and the loop stops.
        at += 8 + length + (length & 1);
    }
    // An empty data chunk still sets the pointer, so it decodes to a buffer of zero frames.
    if (!haveFormat || !samples) return corrupt("no format or no samples");
    const bool pcm16 = format == 1 && bits == 16, float32 = format == 3 && bits == 32;
    if (!pcm16 && !float32) return corrupt("only 16-bit or 32-bit float samples are read");
    if (channels < 1 || channels > kWavMaxChannels) return corrupt("unsupported channel count");
    if (rate < 1 || rate > 384000) return corrupt("unsupported sample rate");
    // With the channel count already at least 1, this also rules out a zero divisor below. 16-bit
    // stereo needs 4.
    if (blockAlign != channels * (bits / 8)) return corrupt("the block size does not match");
    // A trailing partial frame is dropped: 10 bytes at 4 per frame make 2 frames.
    const std::size_t frames = sampleBytes / blockAlign;
    AudioBuffer buffer;
    buffer.format = {double(rate), channels};
    buffer.channels.assign(channels, std::vector<float>(frames));
    for (std::size_t f = 0; f < frames; ++f) {
        const unsigned char* frame = samples + f * blockAlign;
        for (int c = 0; c < channels; ++c) {
            float v;
            if (pcm16) {
                // The signed cast restores negative values: 0x8000 becomes -32768 and so exactly
                // -1.0.
                v = static_cast<std::int16_t>(le16(frame + 2 * c)) / 32768.0f;
            } else {
                const std::uint32_t raw = le32(frame + 4 * c);
                std::memcpy(&v, &raw, 4);
                // NaN and infinities become silence; finite values beyond 1 are kept.
                if (!std::isfinite(v)) v = 0;
            }
            buffer.channels[c][f] = v;
        }
    }
    return buffer;
}

Result<AudioBuffer> readWavFile(const std::string& path, std::uint64_t maxBytes) {
    auto bytes = files::readSystemFile(path, maxBytes);
    if (!bytes) return bytes.error();
    return decodeWav(*bytes);
}

std::string encodeWav(const AudioBuffer& buffer, bool floatSamples) {
    using namespace wavfile;
    const int channels = static_cast<int>(buffer.channels.size());
    const std::size_t frames = buffer.frameLength();
    const std::uint16_t bytesPerSample = floatSamples ? 4 : 2;
    const std::uint32_t dataBytes = static_cast<std::uint32_t>(frames * channels * bytesPerSample);
    std::string out = "RIFF";
    // The 36 is 4 for the WAVE tag, 24 for the format chunk and 8 for the data header. Samples
    // take 2 or 4 bytes, so the data length is even and needs no pad.
    put32(out, 36 + dataBytes);
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, floatSamples ? 3 : 1);
    put16(out, static_cast<std::uint16_t>(channels));
    put32(out, static_cast<std::uint32_t>(buffer.format.sampleRate));
    put32(out, static_cast<std::uint32_t>(buffer.format.sampleRate * channels * bytesPerSample));
    put16(out, static_cast<std::uint16_t>(channels * bytesPerSample));
    put16(out, static_cast<std::uint16_t>(bytesPerSample * 8));
    out += "data";
    put32(out, dataBytes);
    for (std::size_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) {
            const float v = buffer.channels[c][f];
            if (floatSamples) {
                std::uint32_t raw;
                std::memcpy(&raw, &v, 4);
                put32(out, raw);
            } else {
                // Scaling by 32767 keeps 1.0 within 16 bits, while decoding divides by 32768. So
                // 0.5 becomes 16384 and returns exactly, but -1.0 becomes -32767 and returns as
                // about -0.99997.
                const float clamped = std::clamp(v, -1.0f, 1.0f);
                put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(clamped * 32767.0f))));
            }
        }
    return out;
}

}  // namespace platform
