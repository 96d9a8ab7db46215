// The audio concern: "audio.*", "admin.audio", "admin.audio-change" and the
// client's AudioServices.
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

#include "platform/audio/Audio.h"
#include "platform/core/System.h"
#include "platform/sim/AudioConcerns.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/WordParsing.h"

namespace platform::sim {

// Joins the two ends of simulated sound: handlers in the world that record plays and hold the
// output volumes, and client-side engines that turn voice calls into requests to those handlers.
// An engine queues buffer digests per voice and reports a buffer once both the engine and its
// voice run. Volume questions ask the world anew, so no client keeps a copy that could go out of
// date. A configuration change travels the other way: the admin request broadcasts an event, and
// the client's services pass it to the engines still alive.
const char* const kAudioUsage =
    "  audio [change|clear]              the sounds programs played; report an output change; forget them\n";

namespace audioworld {

// One started buffer: `buffer` is a digest, not samples, and `time` is the world's uptime in
// seconds when the request was handled.
struct Play {
    std::string process;
    int voice = 0;
    std::string buffer;
    double volume = 0;
    double time = 0;
};

class AudioWorld final : public Concern {
public:
    // 0 means there is no default output; "audio.set-volume" then refuses whatever device it is
    // given.
    std::uint32_t device = 41;
    // An element that is not a key here has no volume control. JSON needs text keys, so the
    // numbers go out through std::to_string, and volumeIn looks them up in the same form.
    std::map<std::uint32_t, double> volumes;  // element -> value
    bool settable = true;
    bool passThrough = false;
    std::deque<Play> plays;
    void describe(Json& state) const override {
        Json elements = Json::object();
        for (const auto& [element, value] : volumes) elements[std::to_string(element)] = value;
        state["audio"] = {{"device", device}, {"elements", elements}, {"plays", plays.size()}};
    }
};

// Rounds to thousandths first, so 0.123456 is logged as 0.123 and 0.5 stays 0.5.
std::string volumeText(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", std::round(v * 1000) / 1000);
    return text;
}

}  // namespace audioworld

void installAudioConcern(World& world, const ScenarioField& scenario) {
    using audioworld::AudioWorld;
    AudioWorld& state = world.addConcern(std::make_unique<AudioWorld>());
    double volume = 0.5;
    std::vector<std::uint32_t> elements{0};
    if (scenario.has("audio")) {
        ScenarioField a = scenario["audio"];
        a.requireObject();
        state.device = a.uint32Or("device", 41);
        volume = a.numberOr("volume", 0.5);
        // Written as a negated range so that NaN, which fails both comparisons, is refused too.
        if (!(volume >= 0 && volume <= 1)) a["volume"].fail("a volume is 0...1");
        state.settable = a.booleanOr("settable", true);
        state.passThrough = a.booleanOr("passThrough", false);
        // A given list replaces the default element 0 instead of adding to it; an empty list
        // leaves the device without volume controls.
        if (a.has("elements")) {
            elements.clear();
            ScenarioField list = a["elements"];
            for (std::size_t i = 0; i < list.size(); ++i) elements.push_back(list.at(i).uint32());
        }
    }
    for (std::uint32_t e : elements) state.volumes[e] = volume;

    auto audio = [](HandlerContext& c) -> AudioWorld& { return *c.world.concern<AudioWorld>(); };
    world.addHandler("audio.config", [audio](HandlerContext& c, const Json&) {
        return Json{{"passThrough", audio(c).passThrough}};
    });
    world.addHandler("audio.start", [](HandlerContext& c, const Json&) {
        c.world.log("audio-start by=" + c.world.processName(c.connection));
        return Json{{"error", 0}};
    });
    world.addHandler("audio.stop", [](HandlerContext& c, const Json&) {
        c.world.log("audio-stop by=" + c.world.processName(c.connection));
        return Json{{"error", 0}};
    });
    world.addHandler("audio.play", [audio](HandlerContext& c, const Json& m) {
        audioworld::Play p{c.world.processName(c.connection), requireInt32(m, "voice"), requireString(m, "buffer"),
                           requireNumber(m, "volume"), secondsOf(c.world.uptime())};
        // The line is built before `p` is moved into the list below, which would leave its strings
        // unusable.
        c.world.log("audio-play voice=" + std::to_string(p.voice) + " buffer=" + p.buffer +
                    " volume=" + audioworld::volumeText(p.volume) + " by=" + p.process);
        AudioWorld& state = audio(c);
        state.plays.push_back(std::move(p));
        // One play is added per request, so removing one is enough: the 257th entry pushes out the
        // oldest and 256 remain.
        if (state.plays.size() > kAudioPlaysKept) state.plays.pop_front();
        return Json{{"error", 0}};
    });
    world.addHandler("audio.output", [audio](HandlerContext& c, const Json&) {
        const AudioWorld& state = audio(c);
        Json elements = Json::object();
        for (const auto& [element, value] : state.volumes) elements[std::to_string(element)] = value;
        return Json{{"device", state.device}, {"elements", elements}, {"settable", state.settable}};
    });
    world.addHandler("audio.set-volume", [audio](HandlerContext& c, const Json& m) {
        const std::uint32_t device = requireUInt32(m, "device"), element = requireUInt32(m, "element");
        const double value = requireNumber(m, "value");
        // A value out of range is a malformed request and throws; a well-formed change the device
        // does not take answers "set" false instead.
        if (!(value >= 0 && value <= 1)) throw BadRequest("field \"value\" is 0...1");
        AudioWorld& state = audio(c);
        auto it = state.volumes.find(element);
        // The test for device 0 matters by itself: a request naming device 0 would otherwise match
        // a world that has no device.
        if (device != state.device || state.device == 0 || it == state.volumes.end() || !state.settable)
            return Json{{"set", false}};
        it->second = value;
        c.world.log("set-output-volume element=" + std::to_string(element) + " value=" + audioworld::volumeText(value) +
                    " by=" + c.world.processName(c.connection));
        return Json{{"set", true}};
    });
    world.addHandler("admin.audio", [audio](HandlerContext& c, const Json& m) {
        AudioWorld& state = audio(c);
        // Clearing answers with an empty list, so both forms of the request give a reply of the
        // same shape.
        if (m.value("clear", false)) {
            state.plays.clear();
            return Json{{"plays", Json::array()}};
        }
        Json list = Json::array();
        for (const audioworld::Play& p : state.plays)
            list.push_back({{"process", p.process}, {"voice", p.voice}, {"buffer", p.buffer}, {"volume", p.volume},
                            {"time", p.time}});
        return Json{{"plays", list}};
    });
    // Changes nothing in the world's own audio state; the clients' engines do the stopping when
    // the event reaches them.
    world.addHandler("admin.audio-change", [](HandlerContext& c, const Json&) {
        c.world.log("audio-configuration-change");
        c.world.broadcast(Json{{"event", "audio.configuration-changed"}});
        return Json{{"error", 0}};
    });
}

// None means the command belongs to someone else. The last line relies on usageError not
// returning, since no value follows it.
std::optional<Json> audioRequestFor(const std::string& command, const std::vector<std::string>& arguments) {
    if (command != "audio") return std::nullopt;
    if (arguments.empty()) return Json{{"op", "admin.audio"}};
    if (arguments.size() == 1 && arguments[0] == "change") return Json{{"op", "admin.audio-change"}};
    if (arguments.size() == 1 && arguments[0] == "clear") return Json{{"op", "admin.audio"}, {"clear", true}};
    words::usageError("\"audio\" takes nothing, change or clear");
}

bool audioWordPrintsResult(const std::string&, const std::vector<std::string>& arguments) { return arguments.empty(); }

namespace audioworld {

// An engine whose plays the window server records; with pass-through the
// same calls also go to the real output.
class SimAudioEngine final : public AudioEngine {
public:
    SimAudioEngine(std::shared_ptr<ClientCore> core, std::shared_ptr<AudioEngine> real)
        : core_(std::move(core)), real_(std::move(real)) {}
    // stop() returns early for an engine that is not running, so destroying an idle engine posts
    // no "audio.stop".
    ~SimAudioEngine() override { stop(); }

    // A voice is its index in voices_. The real engine's own number is dropped and this index
    // passed to it later, so both engines have to number voices alike.
    Voice attachVoice(const AudioFormat& format) override {
        if (real_) real_->attachVoice(format);
        std::lock_guard<std::mutex> lock(mutex_);
        voices_.push_back({});
        return static_cast<Voice>(voices_.size() - 1);
    }
    void scheduleBuffer(Voice voice, std::shared_ptr<const AudioBuffer> buffer, bool interrupts) override {
        if (real_) real_->scheduleBuffer(voice, buffer, interrupts);
        std::vector<std::string> started;
        {
            // The lock ends with this block, before record(): that calls mainMixerVolume(), which
            // takes the same non-recursive mutex and would deadlock.
            std::lock_guard<std::mutex> lock(mutex_);
            if (voice < 0 || voice >= static_cast<Voice>(voices_.size()) || !buffer) return;
            SimVoice& v = voices_[voice];
            if (interrupts) v.queued.clear();
            // The end of a buffer is not simulated. Once play() has run, a voice counts as playing
            // until it or the engine stops, so later buffers are reported as they arrive.
            if (v.playing && running_) started.push_back(audioBufferDigest(*buffer));
            else v.queued.push_back(audioBufferDigest(*buffer));
        }
        for (const std::string& digest : started) record(voice, digest);
    }
    void play(Voice voice) override {
        if (real_) real_->play(voice);
        std::vector<std::string> started;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // While the engine is stopped the voice is not marked as playing and its queue stays,
            // so play() has to be called again after start().
            if (voice < 0 || voice >= static_cast<Voice>(voices_.size()) || !running_) return;
            SimVoice& v = voices_[voice];
            v.playing = true;
            // The swap takes the digests in the order they were scheduled and leaves the queue
            // empty, so a second play() does not report them again.
            started.swap(v.queued);
        }
        for (const std::string& digest : started) record(voice, digest);
    }
    void stopVoice(Voice voice) override {
        if (real_) real_->stopVoice(voice);
        std::lock_guard<std::mutex> lock(mutex_);
        if (voice < 0 || voice >= static_cast<Voice>(voices_.size())) return;
        // The entry is reset, not erased, because erasing it would shift the numbers of the voices
        // after it.
        voices_[voice] = {};
    }
    bool isPlaying(Voice voice) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return voice >= 0 && voice < static_cast<Voice>(voices_.size()) && voices_[voice].playing;
    }
    Status start() override {
        // A second start while running succeeds without another request, so the log gets no second
        // "audio-start" line.
        if (isRunning()) return Status::success();
        auto a = core_->call("audio.start");
        if (!a.ok()) return Error(a.message.empty() ? "The audio output could not start." : a.message);
        // A real output that fails to start does not fail the engine; the plays are still recorded
        // in the world.
        if (real_) (void)real_->start();
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = true;
        return Status::success();
    }
    void stop() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The flag is tested and cleared under one lock, so of two threads stopping together
            // one posts "audio.stop" and the other returns here.
            if (!running_) return;
            running_ = false;
            for (SimVoice& v : voices_) v = {};
        }
        if (real_) real_->stop();
        core_->post("audio.stop");
    }
    bool isRunning() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return running_;
    }
    void setMainMixerVolume(float volume) override {
        if (real_) real_->setMainMixerVolume(volume);
        std::lock_guard<std::mutex> lock(mutex_);
        volume_ = volume;
    }
    float mainMixerVolume() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return volume_;
    }
    void setConfigurationChangeHandler(std::function<void()> handler) override {
        std::lock_guard<std::mutex> lock(mutex_);
        onChange_ = std::move(handler);
    }

    // The output changed: the engine stops, then the handler runs.
    void configurationChanged() {
        // The handler is copied out and called without the lock, so it may itself call start() or
        // set another handler. Unlike stop(), this path posts no "audio.stop".
        std::function<void()> handler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            running_ = false;
            for (SimVoice& v : voices_) v = {};
            handler = onChange_;
        }
        if (real_) real_->stop();
        if (handler) handler();
    }

private:
    struct SimVoice {
        std::vector<std::string> queued;
        bool playing = false;
    };
    // Reads the mixer volume when the buffer starts, not when it was scheduled.
    void record(Voice voice, const std::string& digest) {
        core_->post("audio.play", Json{{"voice", voice}, {"buffer", digest}, {"volume", mainMixerVolume()}});
    }

    std::shared_ptr<ClientCore> core_;
    std::shared_ptr<AudioEngine> real_;
    // Guards voices_, running_, volume_ and onChange_. core_ and real_ are set in the constructor
    // and not reassigned, so they are read without it.
    mutable std::mutex mutex_;
    std::vector<SimVoice> voices_;
    bool running_ = false;
    float volume_ = 1.0f;
    std::function<void()> onChange_;
};

class ClientAudioServices final : public AudioServices, public std::enable_shared_from_this<ClientAudioServices> {
public:
    explicit ClientAudioServices(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}

    // Has to run after a shared_ptr owns the object, since weak_from_this() is empty in the
    // constructor. The handler holds a weak reference because a strong one, kept by core_, would
    // keep these services alive for good.
    void listen() {
        std::weak_ptr<ClientAudioServices> weak = weak_from_this();
        core_->setEventHandler("audio.configuration-changed", [weak](const Json&) {
            auto self = weak.lock();
            if (!self) return;
            // Strong references are collected first and used after the lock ends: a change handler
            // may call makeEngine(), which takes the same mutex.
            std::vector<std::shared_ptr<SimAudioEngine>> engines;
            {
                std::lock_guard<std::mutex> lock(self->mutex_);
                for (const auto& e : self->engines_)
                    if (auto engine = e.lock()) engines.push_back(engine);
            }
            for (const auto& engine : engines) engine->configurationChanged();
        });
    }

    std::shared_ptr<AudioEngine> makeEngine() override {
        auto a = core_->call("audio.config");
        std::shared_ptr<AudioEngine> real;
        // If the configuration request fails, the engine has no real output and just records.
        if (a.ok() && a.result->value("passThrough", false)) real = makeQtAudioEngine();
        auto engine = std::make_shared<SimAudioEngine>(core_, std::move(real));
        std::lock_guard<std::mutex> lock(mutex_);
        // Engines are held weakly, so the program decides how long they live; entries of those
        // gone are cleared whenever a new one is made.
        std::erase_if(engines_, [](const auto& e) { return e.expired(); });
        engines_.push_back(engine);
        return engine;
    }
    std::optional<std::uint32_t> defaultOutputDevice() override {
        auto a = output();
        if (!a) return std::nullopt;
        const std::uint32_t device = a->value("device", 0u);
        if (device == 0) return std::nullopt;
        return device;
    }
    bool hasVolume(std::uint32_t device, std::uint32_t element) override { return volume(device, element).has_value(); }
    // One reply answers all three questions, so the device, the element and the settable flag
    // belong to the same moment.
    bool isVolumeSettable(std::uint32_t device, std::uint32_t element) override {
        auto a = output();
        return a && volumeIn(*a, device, element) && a->value("settable", false);
    }
    std::optional<float> volume(std::uint32_t device, std::uint32_t element) override {
        auto a = output();
        if (!a) return std::nullopt;
        return volumeIn(*a, device, element);
    }
    // False covers both a failed request and a change the world refused.
    bool setVolume(std::uint32_t device, std::uint32_t element, float value) override {
        auto a = core_->call("audio.set-volume", Json{{"device", device}, {"element", element}, {"value", value}});
        return a.ok() && a.result->value("set", false);
    }

private:
    std::optional<Json> output() {
        auto a = core_->call("audio.output");
        if (!a.ok()) return std::nullopt;
        return *a.result;
    }
    static std::optional<float> volumeIn(const Json& output, std::uint32_t device, std::uint32_t element) {
        if (device == 0 || output.value("device", 0u) != device) return std::nullopt;
        const Json elements = output.value("elements", Json::object());
        auto it = elements.find(std::to_string(element));
        if (it == elements.end() || !it->is_number()) return std::nullopt;
        return it->get<float>();
    }

    std::shared_ptr<ClientCore> core_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<SimAudioEngine>> engines_;
};

}  // namespace audioworld

void installAudioClientServices(System& system, const std::shared_ptr<ClientCore>& core) {
    auto services = std::make_shared<audioworld::ClientAudioServices>(core);
    services->listen();
    system.provide<AudioServices>(services);
}

}  // namespace platform::sim
