#pragma once
// The key sounds' audio: the sound set "DEC-LK201" of the bundle's
// resources, loaded on the first audible key, trimmed of leading silence
// (1 ms kept before the −50 dB onset), played on 24 pre-connected voices of
// one engine, the 25th press reusing the oldest voice. Any failure (set
// missing, manifest of another identifier, a file unreadable, empty, too
// long or of another format, the engine not starting) silences the audio for
// the rest of the run after one log line.
//
// Threads: play and setVolume only enqueue on the serial queue
// "com.local.vistrel.key-clack"; every engine and table access happens there.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/retro/interaction/KeyboardMonitor.h"
#include "platform/audio/Audio.h"
#include "platform/core/Result.h"

namespace platform {
class DispatchQueue;
class System;
}

namespace vistrel {

inline constexpr const char* kKeyClackQueueLabel = "com.local.vistrel.key-clack";
inline constexpr const char* kKeyClackSoundSetFolder = "DEC-LK201";
inline constexpr const char* kKeyClackSoundSetIdentifier = "dec-lk201";
inline constexpr int kKeyClackVoices = 24;
inline constexpr std::size_t kKeyClackMaxFrames = 9'999'999;

// The sound set's "manifest.json" (every key required).
struct RetroClackTheme {
    std::string identifier;
    std::string testSound;
    std::map<std::string, std::string> sounds;  // sound name -> file name in the folder
    std::map<std::string, std::vector<int>> keyDownMappings;
    std::map<std::string, std::vector<int>> keyUpMappings;

    // Strict: a missing or mistyped key, or anything but JSON, is an error.
    static platform::Result<RetroClackTheme> decode(const std::string& text);
};

// Every key code listed under a sound name maps to that name (the first
// name, in name order, when a code is listed under several).
std::map<int, std::string> clackKeyMap(const std::map<std::string, std::vector<int>>& mappings);
// One sound file: 1 ... 9,999,999 frames of 16-bit or float PCM.
platform::Result<platform::AudioBuffer> loadClackBuffer(const std::string& path);
// The buffer from 1 ms before its first sample at or above −50 dB; the
// buffer itself when the onset is within the first millisecond or absent.
platform::AudioBuffer trimLeadingSilence(const platform::AudioBuffer& buffer);

class RetroClackAudio {
public:
    // The sounds come from `soundSetFolder` (the bundle's resources'
    // "DEC-LK201" in normal use).
    RetroClackAudio(platform::System& system, std::string soundSetFolder);
    ~RetroClackAudio();
    RetroClackAudio(const RetroClackAudio&) = delete;
    RetroClackAudio& operator=(const RetroClackAudio&) = delete;

    void play(const KeySoundKeyEvent& event);
    void setVolume(double volume);

    const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }
    // Read on the queue (tests: after the queue ran).
    bool failed() const;
    std::size_t voiceCount() const;

private:
    struct State;
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::shared_ptr<State> state_;
};

}  // namespace vistrel
