/*
 * Tests the WAVE code by encoding a small buffer and decoding it again, intact or after one
 * damage, and tests mixing with two short mono voices. The damage cases share one test body and
 * patch fixed offsets of the header encodeWav writes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform/audio/Audio.h"
#include "platform/audio/WavFile.h"

namespace platform {
namespace {

AudioBuffer twoChannels() {
    return AudioBuffer{{22050, 2}, {{0.0f, 0.5f, -0.5f, 1.0f}, {0.25f, -1.0f, 0.125f, 0.0f}}};
}

// Float samples are copied bit for bit and compared exactly. The 16-bit path loses up to about
// 3e-5 on these values, hence the tolerance.
TEST(WavFile, SixteenBitAndFloatFilesRoundTrip) {
    const AudioBuffer original = twoChannels();
    auto f = decodeWav(encodeWav(original, true));
    ASSERT_TRUE(f.ok()) << f.error().message;
    EXPECT_EQ(f->format, original.format);
    EXPECT_EQ(f->channels, original.channels);
    auto i = decodeWav(encodeWav(original, false));
    ASSERT_TRUE(i.ok());
    ASSERT_EQ(i->frameLength(), 4u);
    EXPECT_NEAR(i->channels[0][1], 0.5f, 1e-4);
    EXPECT_NEAR(i->channels[1][1], -1.0f, 1e-4);
}

// The name becomes part of the test's name, so it must be unique and hold no spaces or
// punctuation.
struct BadWav {
    const char* name;
    std::function<void(std::string&)> damage;
};

class WavRefusals : public ::testing::TestWithParam<BadWav> {};

TEST_P(WavRefusals, DamagedFilesAreRefusedWithoutReadingPastTheEnd) {
    std::string bytes = encodeWav(twoChannels(), false);
    GetParam().damage(bytes);
    EXPECT_FALSE(decodeWav(bytes).ok());
}

// Overwrites in place, so the string must already reach four bytes past the offset.
void put32At(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The undamaged file has 60 bytes: 44 of header and 16 of samples. Offset 4 is the RIFF size, 22
// the channels, 32 the block size, 34 the bits, 36 the data tag and 40 its length. TruncatedData
// leaves 9 sample bytes where the chunk claims 16.
INSTANTIATE_TEST_SUITE_P(
    Damage, WavRefusals,
    ::testing::Values(BadWav{"Empty", [](std::string& s) { s.clear(); }},
                      BadWav{"NotRiff", [](std::string& s) { s[0] = 'X'; }},
                      BadWav{"TruncatedData", [](std::string& s) { s.resize(s.size() - 7); put32At(s, 4, 0xFFFFFFF0u); }},
                      BadWav{"HugeChunk", [](std::string& s) { put32At(s, 40, 0x7FFFFFFFu); }},
                      BadWav{"EightBit", [](std::string& s) { s[34] = 8; }},
                      BadWav{"NoChannels", [](std::string& s) { s[22] = 0; }},
                      BadWav{"WrongBlockSize", [](std::string& s) { s[32] = 3; }},
                      BadWav{"NoDataChunk", [](std::string& s) { s[36] = 'x'; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioMixing, VoicesAddUpAtTheMixerVolumeAndEndWithTheirBuffers) {
    auto a = std::make_shared<AudioBuffer>(AudioBuffer{{44100, 1}, {{0.5f, 0.5f}}});
    auto b = std::make_shared<AudioBuffer>(AudioBuffer{{44100, 1}, {{0.25f, 0.25f, 0.25f}}});
    std::vector<AudioMixVoice> voices{{a, 0}, {b, 0}};
    float out[6];
    mixAudioVoices(voices, 0.5f, 2, out, 3);
    EXPECT_FLOAT_EQ(out[0], 0.375f);
    EXPECT_FLOAT_EQ(out[1], 0.375f) << "mono feeds both channels";
    EXPECT_FLOAT_EQ(out[4], 0.125f) << "the first voice has ended";
    EXPECT_FALSE(voices[0].buffer);
    EXPECT_EQ(audioBufferDigest(*a), audioBufferDigest(AudioBuffer{{44100, 1}, {{0.5f, 0.5f}}}));
    EXPECT_NE(audioBufferDigest(*a), audioBufferDigest(*b));
}

}  // namespace
}  // namespace platform
