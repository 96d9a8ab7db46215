// The audio engine over Qt Multimedia: one pull-mode QAudioSink on the
// default output whose device mixes the voices. The sink lives on the main
// thread (Qt's audio output needs its event loop); the voices' state is
// shared under a lock with the caller's thread.
#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QCoreApplication>
#include <QIODevice>
#include <QMediaDevices>
#include <QMetaObject>
#include <QPointer>

#include "platform/audio/Audio.h"

namespace platform {

namespace qtaudio {

// A voice's number is its index in QtMixState::voices; entries are never removed, so numbers stay
// valid for the engine's life.
struct QtVoice {
    AudioFormat format;
    std::deque<std::shared_ptr<const AudioBuffer>> queued;
    AudioMixVoice current;
    // Stays true when the buffers run out, so one scheduled later starts without another play().
    bool playing = false;
};

// Owned jointly by the engine and the mixing device, so it lasts as long as either needs it. The
// mutex guards `voices`; `volume` is atomic, and `channels` keeps its initial value.
struct QtMixState {
    std::mutex mutex;
    std::vector<QtVoice> voices;
    std::atomic<float> volume{1.0f};
    int channels = 2;
};

class QtMixDevice final : public QIODevice {
public:
    explicit QtMixDevice(std::shared_ptr<QtMixState> state) : state_(std::move(state)) { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }
    // The constant keeps the device from ever looking empty, even when no voice has anything to
    // play.
    qint64 bytesAvailable() const override { return 4096 + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        const int channels = state_->channels;
        // Whole frames only: with 2 channels a frame is 8 bytes, so a request for 4100 bytes gives
        // 512 frames and returns 4096.
        const std::size_t frames = static_cast<std::size_t>(maxSize) / (sizeof(float) * channels);
        std::vector<AudioMixVoice> active;
        // Held through both loops: `active` has one entry per playing voice, in order, so no
        // `playing` flag may change before the advanced positions are copied back.
        std::lock_guard<std::mutex> lock(state_->mutex);
        for (QtVoice& v : state_->voices) {
            if (!v.playing) continue;
            // The mixer clears a finished buffer, so the next queued one is taken up on the
            // following read, at most one per voice and read.
            if (!v.current.buffer && !v.queued.empty()) {
                v.current = {v.queued.front(), 0};
                v.queued.pop_front();
            }
            active.push_back(v.current);
        }
        mixAudioVoices(active, state_->volume.load(), channels, reinterpret_cast<float*>(data), frames);
        std::size_t i = 0;
        for (QtVoice& v : state_->voices)
            if (v.playing) v.current = active[i++];
        return static_cast<qint64>(frames * sizeof(float) * channels);
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    std::shared_ptr<QtMixState> state_;
};

class QtAudioEngine final : public AudioEngine {
public:
    ~QtAudioEngine() override { stop(); }

    Voice attachVoice(const AudioFormat& format) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->voices.push_back(QtVoice{format, {}, {}, false});
        return static_cast<Voice>(state_->voices.size() - 1);
    }
    void scheduleBuffer(Voice voice, std::shared_ptr<const AudioBuffer> buffer, bool interrupts) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (voice < 0 || voice >= static_cast<Voice>(state_->voices.size())) return;
        QtVoice& v = state_->voices[voice];
        // Without an interruption the buffer waits behind the current one. `playing` is untouched,
        // so a stopped voice holds it until play().
        if (interrupts) {
            v.queued.clear();
            v.current = {};
        }
        v.queued.push_back(std::move(buffer));
    }
    void play(Voice voice) override { setPlaying(voice, true); }
    void stopVoice(Voice voice) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (voice < 0 || voice >= static_cast<Voice>(state_->voices.size())) return;
        QtVoice& v = state_->voices[voice];
        v.playing = false;
        v.queued.clear();
        v.current = {};
    }
    bool isPlaying(Voice voice) const override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return voice >= 0 && voice < static_cast<Voice>(state_->voices.size()) && state_->voices[voice].playing;
    }

    Status start() override {
        if (running_) return Status::success();
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return Error("No audio output is available.");
        const QAudioDevice device = QMediaDevices::defaultAudioOutput();
        if (device.isNull()) return Error("No audio output device is available.");
        QAudioFormat format;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            // The first voice's rate sets the output's, so attach it before start(); with no
            // voices the rate is 44100.
            format.setSampleRate(state_->voices.empty() ? 44100 : static_cast<int>(state_->voices.front().format.sampleRate));
        }
        format.setChannelCount(2);
        format.setSampleFormat(QAudioFormat::Float);
        if (!device.isFormatSupported(format)) return Error("The audio output does not take this sound format.");
        // Set before the sink exists: success means that the start was queued, not that sound has
        // begun.
        running_ = true;
        auto state = state_;
        auto holder = sink_;
        // Runs on the application object's thread. The lambda captures shared pointers and not
        // `this`, so the engine may be destroyed before it runs.
        QMetaObject::invokeMethod(app, [state, holder, device, format] {
            auto* sink = new QAudioSink(device, format);
            auto* mix = new QtMixDevice(state);
            // Deleting the sink in stop() thereby deletes the device too.
            mix->setParent(sink);
            holder->sink = sink;
            sink->start(mix);
        }, Qt::QueuedConnection);
        return Status::success();
    }
    void stop() override {
        if (!running_) return;
        running_ = false;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            // Voices keep their numbers and formats but lose their buffers and playing flag, so
            // play() is needed again after a restart.
            for (QtVoice& v : state_->voices) v = QtVoice{v.format, {}, {}, false};
        }
        if (QCoreApplication* app = QCoreApplication::instance()) {
            auto holder = sink_;
            // Posted to the same object as the lambda in start(), so it runs after that one even
            // when stop() follows at once, and finds the sink set there. The QPointer clears
            // itself on deletion.
            QMetaObject::invokeMethod(app, [holder] {
                if (holder->sink) {
                    holder->sink->stop();
                    delete holder->sink.data();
                }
            }, Qt::QueuedConnection);
        }
    }
    bool isRunning() const override { return running_; }
    void setMainMixerVolume(float volume) override { state_->volume = std::clamp(volume, 0.0f, 1.0f); }
    float mainMixerVolume() const override { return state_->volume.load(); }
    void setConfigurationChangeHandler(std::function<void()> handler) override { onChange_ = std::move(handler); }

private:
    void setPlaying(Voice voice, bool playing) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (voice >= 0 && voice < static_cast<Voice>(state_->voices.size())) state_->voices[voice].playing = playing;
    }

    // The pointer is touched only inside the queued lambdas, hence on one thread and without a
    // lock.
    struct SinkHolder {
        QPointer<QAudioSink> sink;
    };
    std::shared_ptr<QtMixState> state_ = std::make_shared<QtMixState>();
    std::shared_ptr<SinkHolder> sink_ = std::make_shared<SinkHolder>();
    std::atomic<bool> running_{false};
    std::function<void()> onChange_;
};

}  // namespace qtaudio

std::shared_ptr<AudioEngine> makeQtAudioEngine() { return std::make_shared<qtaudio::QtAudioEngine>(); }

}  // namespace platform
