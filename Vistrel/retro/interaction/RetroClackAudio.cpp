/*
 * Plays a sound for key presses and releases from a folder holding a manifest and WAV files. Calls
 * from outside are turned into tasks on one serial queue, where a shared State loads the set at
 * the first audible key, looks up the key's sound and schedules it on the next voice. The State
 * starts at volume 0, so nothing loads or sounds until a volume above 0 has been set. A failure
 * sets a flag that play checks first, and that flag is not cleared again.
 */
#include "Vistrel/retro/interaction/RetroClackAudio.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "Vistrel/foundation/AppLog.h"
#include "platform/audio/WavFile.h"
#include "platform/core/Dispatch.h"
#include "platform/core/Files.h"
#include "platform/core/System.h"

namespace vistrel {

namespace clackaudio {

constexpr std::uint64_t kManifestMaxBytes = 1 << 20;
// 9,999,999 frames of two float channels, with room for the header.
constexpr std::uint64_t kSoundFileMaxBytes = 80'000'064;

platform::Error corruptSoundSet() { return platform::Error("The sound set “DEC-LK201” is damaged."); }

}  // namespace clackaudio

platform::Result<RetroClackTheme> RetroClackTheme::decode(const std::string& text) {
    using nlohmann::json;
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
    // turns into an error.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return platform::Error("The sound set’s manifest is not readable.");
    RetroClackTheme theme;
    auto string = [&](const char* key, std::string& out) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    auto codes = [&](const char* key, std::map<std::string, std::vector<int>>& out) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_object()) return false;
        for (const auto& [name, list] : it->items()) {
            if (!list.is_array()) return false;
            // Creates the entry even for an empty list, so a sound name without codes is still
            // accepted.
            std::vector<int>& values = out[name];
            for (const json& code : list) {
                if (!code.is_number_integer()) return false;
                values.push_back(code.get<int>());
            }
        }
        return true;
    };
    bool ok = string("identifier", theme.identifier) && string("testSound", theme.testSound);
    if (ok) {
        auto sounds = j.find("sounds");
        ok = sounds != j.end() && sounds->is_object();
        if (ok)
            for (const auto& [name, file] : sounds->items()) {
                if (!file.is_string()) {
                    ok = false;
                    break;
                }
                theme.sounds[name] = file.get<std::string>();
            }
    }
    // The && chain stops at the first failure, and a half-filled theme is dropped because the
    // error is returned in its place.
    ok = ok && codes("keyDownMappings", theme.keyDownMappings) && codes("keyUpMappings", theme.keyUpMappings);
    if (!ok) return platform::Error("The sound set’s manifest is not readable.");
    return theme;
}

std::map<int, std::string> clackKeyMap(const std::map<std::string, std::vector<int>>& mappings) {
    std::map<int, std::string> map;
    for (const auto& [name, codes] : mappings)
        for (int code : codes) map.emplace(code, name);
    return map;
}

platform::Result<platform::AudioBuffer> loadClackBuffer(const std::string& path) {
    auto buffer = platform::readWavFile(path, clackaudio::kSoundFileMaxBytes);
    if (!buffer) return buffer.error();
    const std::size_t frames = buffer->frameLength();
    // An empty file and one over the frame limit get the same error as a damaged set, so one bad
    // file rejects the whole set.
    if (frames < 1 || frames > kKeyClackMaxFrames) return clackaudio::corruptSoundSet();
    return buffer;
}

platform::AudioBuffer trimLeadingSilence(const platform::AudioBuffer& buffer) {
    constexpr float kOnset = 0.0031622776f;  // −50 dB
    const std::size_t frames = buffer.frameLength();
    if (frames == 0 || buffer.channels.empty()) return buffer;
    std::optional<std::size_t> onset;
    // Frames are the outer loop, so the onset is the earliest loud frame in any channel. All
    // channels are then cut at that same frame and stay aligned.
    for (std::size_t j = 0; j < frames && !onset; ++j)
        for (const auto& channel : buffer.channels)
            if (std::fabs(channel[j]) >= kOnset) {
                onset = j;
                break;
            }
    if (!onset) return buffer;
    // One millisecond in frames. At 48,000 Hz this is 48, so an onset at frame 1,000 gives a start
    // of 952, while an onset at frame 30 gives -18 and the buffer is returned whole.
    const long long keep = static_cast<long long>(buffer.format.sampleRate * 0.001);
    // Signed arithmetic is needed here, because an unsigned difference would wrap round for an
    // early onset instead of going below 1.
    const long long start = static_cast<long long>(*onset) - keep;
    if (start < 1) return buffer;
    platform::AudioBuffer trimmed;
    trimmed.format = buffer.format;
    for (const auto& channel : buffer.channels) trimmed.channels.emplace_back(channel.begin() + start, channel.end());
    return trimmed;
}

// Held by shared pointer so that tasks still on the queue can use it after the RetroClackAudio
// object is gone.
struct RetroClackAudio::State {
    platform::System* system = nullptr;
    std::string folder;
    std::shared_ptr<platform::AudioEngine> engine;
    std::vector<platform::AudioEngine::Voice> players;
    std::map<std::string, std::shared_ptr<const platform::AudioBuffer>> buffers;
    std::map<int, std::string> down;
    std::map<int, std::string> up;
    std::string fallback;
    int next = 0;
    float volume = 0;
    bool failed = false;

    // Builds the sounds in a local map and moves them into the members only after every check has
    // passed. A failed load therefore leaves buffers empty, the state that play reads as not
    // loaded.
    platform::Status load() {
        if (folder.empty() || !platform::files::isDirectory(folder)) return platform::Error("The sound set “DEC-LK201” is missing.");
        auto manifest = platform::files::readSystemFile(platform::files::join(folder, "manifest.json"), clackaudio::kManifestMaxBytes);
        if (!manifest) return manifest.error();
        auto theme = RetroClackTheme::decode(*manifest);
        if (!theme) return theme.error();
        if (theme->identifier != kKeyClackSoundSetIdentifier) return clackaudio::corruptSoundSet();
        std::map<std::string, std::shared_ptr<const platform::AudioBuffer>> loaded;
        for (const auto& [name, file] : theme->sounds) {
            // Only plain file names inside the set's folder.
            if (file.empty() || file.find('/') != std::string::npos || file == "." || file == "..")
                return clackaudio::corruptSoundSet();
            auto buffer = loadClackBuffer(platform::files::join(folder, file));
            if (!buffer) return buffer.error();
            loaded[name] = std::make_shared<const platform::AudioBuffer>(trimLeadingSilence(*buffer));
        }
        // An empty set has to be refused, since play would otherwise take it for one that was
        // never loaded and load it again on every key.
        if (loaded.empty()) return clackaudio::corruptSoundSet();
        // All voices are attached with this one format and any voice may get any sound, so every
        // buffer has to match it.
        const platform::AudioFormat format = loaded.begin()->second->format;
        for (const auto& [name, buffer] : loaded)
            if (!(buffer->format == format)) return clackaudio::corruptSoundSet();
        // Past this check a loaded set implies an engine, which is why play can use the engine
        // without testing it.
        if (!engine) return platform::Error("No audio output is available.");
        players.clear();
        for (int i = 0; i < kKeyClackVoices; ++i) players.push_back(engine->attachVoice(format));
        buffers = std::move(loaded);
        down = clackKeyMap(theme->keyDownMappings);
        up = clackKeyMap(theme->keyUpMappings);
        fallback = theme->testSound;
        return platform::Status::success();
    }

    // Leaves the voices attached and the buffers loaded, so the next key only has to start the
    // engine and its voice again.
    void stopAll() {
        if (!engine) return;
        for (auto voice : players) engine->stopVoice(voice);
        engine->stop();
    }

    // The flag turns later plays away at their first line, which keeps a broken set from being
    // loaded and logged again on each key.
    void fail(const platform::Error& error) {
        failed = true;
        stopAll();
        appLog("Key clack audio unavailable: " + error.message);
    }

    void play(int code, KeySoundKeyEvent::Phase phase, bool repeat) {
        // These tests come before loading, so a muted keyboard never reads the sound files.
        // Repeats are dropped for releases only; a repeated press sounds again.
        if (volume <= 0 || failed || (phase == KeySoundKeyEvent::Phase::up && repeat)) return;
        if (buffers.empty())
            if (platform::Status loaded = load(); !loaded) return fail(loaded.error());
        std::string name;
        if (phase == KeySoundKeyEvent::Phase::up) {
            auto it = up.find(code);
            // A release without a mapping is silent, whereas an unmapped press takes the
            // manifest's test sound.
            if (it == up.end()) return;
            name = it->second;
        } else {
            auto it = down.find(code);
            name = it != down.end() ? it->second : fallback;
        }
        auto buffer = buffers.find(name);
        // The mappings are not checked against the sounds while loading, so a name without a
        // buffer ends here in silence.
        if (buffer == buffers.end()) return;
        if (!engine->isRunning())
            if (platform::Status started = engine->start(); !started) return fail(started.error());
        engine->setMainMixerVolume(volume);
        // Voices are taken in turn: the 24th sound uses index 23, after which the counter wraps to
        // 0.
        const auto voice = players[static_cast<std::size_t>(next)];
        next = (next + 1) % kKeyClackVoices;
        engine->scheduleBuffer(voice, buffer->second, true);
        if (!engine->isPlaying(voice)) engine->play(voice);
    }
};

RetroClackAudio::RetroClackAudio(platform::System& system, std::string soundSetFolder)
    : queue_(system.makeQueue(kKeyClackQueueLabel)), state_(std::make_shared<State>()) {
    state_->system = &system;
    state_->folder = std::move(soundSetFolder);
    if (auto* audio = system.find<platform::AudioServices>()) state_->engine = audio->makeEngine();
    if (state_->engine) {
        // A change of the output configuration stops everything; the next key restarts it.
        std::weak_ptr<State> weak = state_;
        // Weak references, because the engine belongs to the State and its handler must not keep
        // that State alive in return. The handler does no work itself but moves it to the queue,
        // where the engine is used.
        std::weak_ptr<platform::DispatchQueue> queue = queue_;
        state_->engine->setConfigurationChangeHandler([weak, queue] {
            auto q = queue.lock();
            if (!q) return;
            q->async([weak] {
                if (auto state = weak.lock()) state->stopAll();
            });
        });
    }
}

RetroClackAudio::~RetroClackAudio() {
    auto state = state_;
    // Runs behind the sounds already queued. The task holds the State, so the engine lives until
    // its handler is removed and it has stopped.
    queue_->async([state] {
        if (state->engine) {
            state->engine->setConfigurationChangeHandler(nullptr);
            state->engine->stop();
        }
    });
}

void RetroClackAudio::play(const KeySoundKeyEvent& event) {
    auto state = state_;
    const int code = event.keyCode;
    const auto phase = event.phase;
    const bool repeat = event.isRepeat;
    queue_->async([state, code, phase, repeat] { state->play(code, phase, repeat); });
}

void RetroClackAudio::setVolume(double volume) {
    auto state = state_;
    queue_->async([state, volume] {
        // NaN is tested first because clamp would pass it through; it counts as silence.
        state->volume = static_cast<float>(std::isnan(volume) ? 0.0 : std::clamp(volume, 0.0, 1.0));
        if (!state->engine) return;
        state->engine->setMainMixerVolume(state->volume);
        // Turning the volume to zero also ends sounds already playing and stops the engine.
        if (state->volume <= 0) state->stopAll();
    });
}

bool RetroClackAudio::failed() const { return state_->failed; }
std::size_t RetroClackAudio::voiceCount() const { return state_->players.size(); }

}  // namespace vistrel
