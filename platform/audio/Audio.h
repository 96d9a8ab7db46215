#pragma once
// Sound output: an engine whose player voices feed one main mixer (each
// voice plays the buffers scheduled on it, a buffer scheduled with
// `interrupts` cutting off what the voice still plays), and the default
// output device's volume controls. Buffers are decoded PCM in memory.
//
// Threads: one engine is used from one thread (or serial queue) at a time;
// the configuration-change handler runs on the thread that reports the change.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Result.h"

namespace platform {

struct AudioFormat {
    double sampleRate = 44100;
    int channels = 1;
    bool operator==(const AudioFormat&) const = default;
};

// Float samples, one vector per channel (not interleaved), all of one length.
struct AudioBuffer {
    AudioFormat format;
    std::vector<std::vector<float>> channels;
    std::size_t frameLength() const { return channels.empty() ? 0 : channels.front().size(); }
};

// A short text that names the buffer's samples (equal buffers, equal text).
std::string audioBufferDigest(const AudioBuffer& buffer);

class AudioEngine {
public:
    using Voice = int;
    virtual ~AudioEngine() = default;

    // A new voice, attached to the engine and connected to the main mixer
    // with `format`; the voices are numbered from 0 in the order made.
    virtual Voice attachVoice(const AudioFormat& format) = 0;
    // Queues the buffer on the voice; `interrupts` first drops what the voice
    // still plays or has queued. A voice that plays starts the buffer at once.
    virtual void scheduleBuffer(Voice voice, std::shared_ptr<const AudioBuffer> buffer, bool interrupts) = 0;
    // Starts the voice (it plays its queued buffers and stays playing).
    virtual void play(Voice voice) = 0;
    virtual void stopVoice(Voice voice) = 0;
    virtual bool isPlaying(Voice voice) const = 0;

    // The output: fails when no output device can be opened.
    virtual Status start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    // The main mixer's output volume, 0...1.
    virtual void setMainMixerVolume(float volume) = 0;
    virtual float mainMixerVolume() const = 0;
    // The output configuration changed (another device, another rate): the
    // engine has stopped itself. Replaces an earlier handler.
    virtual void setConfigurationChangeHandler(std::function<void()> handler) = 0;
};

class AudioServices {
public:
    virtual ~AudioServices() = default;
    virtual std::shared_ptr<AudioEngine> makeEngine() = 0;

    // The default output device; none when the system has none (or cannot say).
    virtual std::optional<std::uint32_t> defaultOutputDevice() = 0;
    // The device's output-scope volume scalar of an element (0: the main
    // element, 1 and 2: the first channels): whether it has one, whether it
    // can be set, its value (0...1), and setting it (false on failure).
    virtual bool hasVolume(std::uint32_t device, std::uint32_t element) = 0;
    virtual bool isVolumeSettable(std::uint32_t device, std::uint32_t element) = 0;
    virtual std::optional<float> volume(std::uint32_t device, std::uint32_t element) = 0;
    virtual bool setVolume(std::uint32_t device, std::uint32_t element, float value) = 0;
};

// The engine over Qt Multimedia's default audio output (a pull-mode sink
// that mixes the voices); none in builds without Qt Multimedia.
std::shared_ptr<AudioEngine> makeQtAudioEngine();
// Sums the voices' next frames into `out` (interleaved, `channels` wide), at
// the mixer volume: the Qt engine's mixing, for tests.
struct AudioMixVoice {
    std::shared_ptr<const AudioBuffer> buffer;
    std::size_t position = 0;
};
void mixAudioVoices(std::vector<AudioMixVoice>& voices, float volume, int channels, float* out, std::size_t frames);

}  // namespace platform
