/*
 * Runs the key clack against a simulated system: keys, secure input and tap changes go in as
 * command words, and the sounds are judged by the audio-play lines of the action log. The
 * KeySounds fixture builds the clack and turns those lines back into sound names and voice
 * numbers. The keyboard monitor works on its own thread, so tests wait for a condition before they
 * compare. Two parametrised fixtures add cases for the choice of volume and for spoiled sound
 * sets. The tests at the end call the trimming and key code functions directly, with no system
 * behind them.
 */
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/retro/interaction/KeyboardMonitor.h"
#include "Vistrel/retro/interaction/RetroClackAudio.h"
#include "Vistrel/retro/interaction/RetroKeyClack.h"
#include "Vistrel/retro/interaction/tests/RetroInteractionWorld.h"
#include "platform/audio/Audio.h"
#include "platform/audio/WavFile.h"
#include "platform/core/Files.h"

using namespace std::chrono_literals;

namespace vistrel {

using Kind = KeyboardMonitor::Status::Kind;
using Phase = KeySoundKeyEvent::Phase;

class KeySounds : public ::testing::Test, protected retrotest::Desk {
protected:
    void SetUp() override {
        logPath = system.root() + "/clack.log";
        configureAppLog(logPath, LogAppender::rotating);
    }
    // The clack goes first, then the system runs until idle so that work it left behind is
    // finished while the test's log is still in place. Only then does the app log move to another
    // file.
    void TearDown() override {
        clack.reset();
        system.runUntilIdle();
        configureAppLog(system.root() + "/unused.log", LogAppender::rotating);
    }
    // The bundle's sound set, built with the program.
    static std::string soundSet() { return VISTREL_KEY_CLACK_DIR; }
    // A copy of the sound set to spoil.
    std::string copiedSoundSet() {
        const std::string copy = system.root() + "/DEC-LK201";
        std::filesystem::copy(soundSet(), copy, std::filesystem::copy_options::recursive);
        return copy;
    }
    // Needs a call to update() afterwards to give the clack its displays. The status handler is
    // set here, before that call, so `statuses` also holds the first `starting`.
    void makeClack(const std::string& folder) {
        clack = std::make_unique<RetroKeyClack>(system, KeyboardMonitor::make(system),
                                                std::make_shared<RetroClackAudio>(system, folder));
        // With the application inactive the focused window decides the display. When it is active,
        // the id passed to update() does, as the VolumeCase table shows.
        clack->applicationActive = [] { return false; };
        clack->monitor().statusHandler = [this](const KeyboardMonitor::Status& s) { statuses.push_back(s.kind); };
    }
    // Notes, frontmost, has its window on the retro display.
    std::vector<RetroKeyClack::Profile> profiles(double retroVolume = 0.6) {
        // The two volumes differ so that a test can tell from the number alone which display was
        // chosen: 0.6 for the retro one, 0.2 for the plain one.
        return {{"tv", retroFrame(), retroVolume}, {"plain", plainFrame(), 0.2}};
    }
    // Runs the system's loop while it waits, for at most 10 s; the result must be checked, since
    // running out of time is not a failure by itself.
    bool waitFor(const std::function<bool()>& done) { return system.loop().waitFor(done, 10s); }
    // The sound names of the plays, by the digests of the set's trimmed buffers.
    std::vector<std::string> plays() {
        // The table is built on the first call and kept for the test. Digests are taken after
        // trimming because the logged buffers are the trimmed ones; a digest of the raw file would
        // match nothing.
        if (names.empty())
            for (const char* name : {"letterDown", "letterUp", "spaceDown", "modifierDown", "modifierUp",
                                     "functionDown", "functionUp", "test"}) {
                auto buffer = loadClackBuffer(platform::files::join(soundSet(), std::string(name) + ".wav"));
                if (buffer) names[platform::audioBufferDigest(trimLeadingSilence(*buffer))] = name;
            }
        std::vector<std::string> result;
        for (const std::string& line : log("audio-play")) {
            // 7 is the length of "buffer="; the digest runs from there to the next space.
            const auto at = line.find("buffer=") + 7;
            const std::string digest = line.substr(at, line.find(' ', at) - at);
            // An unknown digest is passed on as it is, so a failed comparison shows which buffer
            // was played instead of dropping the play.
            result.push_back(names.count(digest) ? names[digest] : digest);
        }
        return result;
    }
    std::vector<int> voices() {
        std::vector<int> result;
        for (const std::string& line : log("audio-play"))
            result.push_back(std::stoi(line.substr(line.find("voice=") + 6)));
        return result;
    }
    std::string appLogText() {
        std::ifstream in(logPath);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static std::size_t count(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        // The search goes on one character after each hit, so overlapping hits count too: "aa"
        // occurs twice in "aaa".
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }

    std::string logPath;
    std::unique_ptr<RetroKeyClack> clack;
    std::vector<Kind> statuses;
    std::map<std::string, std::string> names;
};

TEST_F(KeySounds, EveryPressAndRepeatPlaysItsSoundOnTheFocusedRetroDisplay) {
    makeClack(soundSet());
    clack->update(profiles(), "plain");
    // Keys sent before the tap listens would go unheard, so the test stops here if it never does.
    ASSERT_TRUE(waitFor([&] { return clack->monitor().tapIsListening(); }));
    EXPECT_DOUBLE_EQ(clack->currentVolume(), 0.6) << "Notes' window lies on the retro display";
    EXPECT_EQ(statuses, (std::vector<Kind>{Kind::starting, Kind::listening}));
    // Nine inputs give eight sounds. Key 0 goes down, repeats twice and comes up: three letterDown
    // and one letterUp. Key 53 sounds on its down only. Key 56 with flags 131072 is a modifier
    // press, and without them its release. Key 160 counts as a function key.
    const std::vector<std::vector<std::string>> keys{
        {"down", "0"}, {"down", "0", "--repeat"}, {"down", "0", "--repeat"}, {"up", "0"}, {"down", "53"}, {"up", "53"},
        {"flags", "56", "--flags", "131072"}, {"flags", "56"}, {"down", "160"}};
    for (const std::vector<std::string>& key : keys) word("key", key);
    const std::vector<std::string> expected{"letterDown", "letterDown", "letterDown", "letterUp", "test",
                                            "modifierDown", "modifierUp", "functionDown"};
    // Waits for the number of plays only; the full list is compared next. A sound for the up of
    // key 53 would stand in the middle of the list and break the comparison.
    EXPECT_TRUE(waitFor([&] { return plays().size() >= expected.size(); }));
    EXPECT_EQ(plays(), expected) << "an unmapped key's down plays the test sound, its up nothing";
    for (const std::string& line : log("audio-play"))
        EXPECT_NE(line.find(" volume=0.6 by=Vistrel"), std::string::npos) << line;

    // Secure input silences the keys and stops the monitor.
    world.clearActionLog();
    word("secure-input", {"on"});
    system.advance(500ms);
    EXPECT_DOUBLE_EQ(clack->currentVolume(), 0);
    EXPECT_FALSE(clack->listening());
    // Both conditions are needed: a stopped thread is no longer the monitor's current one but
    // still counts as unjoined until it has been joined.
    ASSERT_TRUE(waitFor([&] { return !clack->monitor().hasThread() && clack->monitor().unjoinedThreads() == 0; }));
    EXPECT_EQ(statuses.back(), Kind::stopped);
    word("key", {"down", "0"});
    // Gives a sound that should not come the time to reach the log before the log is found empty.
    system.advance(100ms);
    EXPECT_TRUE(log("audio-play").empty());
    EXPECT_EQ(log("remove-tap").size(), 1u);
}

TEST_F(KeySounds, TheMonitorReportsWhichKeyMovedWithModifiersAndMediaKeysMapped) {
    auto monitor = KeyboardMonitor::make(system);
    std::mutex lock;
    std::vector<KeySoundKeyEvent> events;
    // The lock guards `events` between this handler and the checks below, because the monitor
    // delivers events while the test is waiting.
    monitor->eventHandler = [&](const KeySoundKeyEvent& e) {
        std::lock_guard<std::mutex> hold(lock);
        events.push_back(e);
    };
    monitor->launch();
    ASSERT_TRUE(waitFor([&] { return monitor->tapIsListening(); }));
    auto received = [&](std::size_t n) {
        return waitFor([&] {
            std::lock_guard<std::mutex> hold(lock);
            return events.size() >= n;
        });
    };
    word("key", {"flags", "56", "--flags", "131072"});
    word("key", {"flags", "56"});
    word("key", {"down", "131"});
    ASSERT_TRUE(received(3));
    // Sent only after the first three events have arrived, which keeps the order of the final list
    // fixed. Media key 3 is reported as key code 122.
    word("key", {"media", "3", "down"});
    ASSERT_TRUE(received(4));
    word("key", {"media", "3", "up", "--repeat"});
    ASSERT_TRUE(received(5));
    word("key", {"media", "9", "down"});  // not a key the table knows
    // This press must be the sixth event. Had media key 9 been reported, it would have taken that
    // place and the list at the end would differ. The modifier is left held for the next step.
    word("key", {"flags", "56", "--flags", "131072"});
    ASSERT_TRUE(received(6));
    // The system disables the tap: it is enabled again and forgets the held modifiers.
    word("taps", {"disable", "user-input", "--process", "Vistrel"});
    // The listing is asked for anew on each try, and one disabled Vistrel tap is enough to keep
    // waiting.
    ASSERT_TRUE(waitFor([&] {
        const platform::sim::Json taps = world.admin({{"op", "admin.taps"}})["result"]["taps"];
        for (const auto& tap : taps)
            if (tap.value("process", "") == "Vistrel" && !tap.value("enabled", false)) return false;
        return true;
    })) << "enabled again";
    // The same input gave an up as the second event. Here it gives a down, because the monitor no
    // longer remembers that key 56 was held; that is how the forgetting becomes visible.
    word("key", {"flags", "56"});
    // The tap listing and the action log are put together only when this check fails.
    EXPECT_TRUE(received(7)) << world.admin({{"op", "admin.taps"}}).dump() << "\n" << [&] {
        std::string all;
        for (const auto& line : world.actionLog()) all += line + "\n";
        return all;
    }();
    std::lock_guard<std::mutex> hold(lock);
    std::vector<std::tuple<int, Phase, bool>> seen;
    for (const KeySoundKeyEvent& e : events) seen.emplace_back(e.keyCode, e.phase, e.isRepeat);
    EXPECT_EQ(seen, (std::vector<std::tuple<int, Phase, bool>>{{56, Phase::down, false},
                                                               {56, Phase::up, false},
                                                               {118, Phase::down, false},
                                                               {122, Phase::down, false},
                                                               {122, Phase::up, true},
                                                               {56, Phase::down, false},
                                                               {56, Phase::down, false}}));
    EXPECT_GT(events[0].timestamp, 0u);
}

// Launches and stops five times with no wait between, so a stop can arrive while the new thread is
// still setting up its tap.
TEST_F(KeySounds, AStopThatOvertakesAStartingThreadLeavesNoTap) {
    auto monitor = KeyboardMonitor::make(system);
    for (int i = 0; i < 5; ++i) {
        monitor->launch();
        monitor->stop();
    }
    ASSERT_TRUE(waitFor([&] { return monitor->unjoinedThreads() == 0; }));
    system.runUntilIdle();
    EXPECT_FALSE(monitor->hasThread());
    EXPECT_FALSE(monitor->tapIsListening());
    // Asks the system itself, since a tap left behind by a finished thread would not show in the
    // monitor's own flags.
    const platform::sim::Json taps = world.admin({{"op", "admin.taps"}})["result"]["taps"];
    for (const auto& tap : taps)
        EXPECT_NE(tap.value("process", ""), "Vistrel") << tap.dump();
}

// One row of the focus table: whether the application is active, the focused window's frame or
// none, and the volume that must result.
struct VolumeCase {
    const char* name;
    bool active;
    std::optional<platform::Rect> focus;
    double expected;
};

class KeySoundVolume : public KeySounds, public ::testing::WithParamInterface<VolumeCase> {};

// The overrides stand in for the permission, the start and stop of the monitor and the focused
// window, so only the choice of display is tested. Each expected volume is above 0, so the monitor
// must have been started in each case.
TEST_P(KeySoundVolume, TheDisplayWithTheKeyboardFocusDecides) {
    makeClack(soundSet());
    bool started = false;
    clack->permissionOverride = [] { return true; };
    clack->startOverride = [&] { started = true; };
    clack->stopOverride = [&] { started = false; };
    clack->applicationActive = [&] { return GetParam().active; };
    clack->focusOverride = [&] { return GetParam().focus; };
    clack->update(profiles(), "plain");
    EXPECT_DOUBLE_EQ(clack->currentVolume(), GetParam().expected);
    EXPECT_TRUE(started);
    EXPECT_TRUE(clack->hasTimer());
}

// The first two rows use the same window on the retro display and differ only in `active`: the
// selected plain display gives 0.2, the focused window 0.6. The straddling window spans x 1340 to
// 1740 and counts for the display holding more of it. Without a display under the window, or
// without a window, 0.2 is expected.
INSTANTIATE_TEST_SUITE_P(
    Focus, KeySoundVolume,
    ::testing::Values(VolumeCase{"selectedWhileActive", true, platform::Rect(1700, 100, 400, 300), 0.2},
                      VolumeCase{"focusedWindowWhileInactive", false, platform::Rect(1700, 100, 400, 300), 0.6},
                      VolumeCase{"straddlingTakesTheLargerPart", false, platform::Rect(1340, 100, 400, 300), 0.6},
                      VolumeCase{"outsideEveryDisplayUsesPointer", false, platform::Rect(9000, 9000, 50, 50), 0.2},
                      VolumeCase{"noFocusedWindow", false, std::nullopt, 0.2}),
    [](const auto& info) { return std::string(info.param.name); });

// Listening depends on the focused display's volume, the poll on whether a display has a volume at
// all. The updates take these away one after the other: first the retro display falls to 0, then
// the plain one is left out.
TEST_F(KeySounds, SilencingEveryDisplayStopsTheMonitorAndThePoll) {
    makeClack(soundSet());
    clack->update(profiles(), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return clack->monitor().tapIsListening(); }));
    clack->update(profiles(0), std::nullopt);
    EXPECT_FALSE(clack->listening()) << "the focused display is silent";
    EXPECT_TRUE(clack->hasTimer()) << "the plain display keeps a volume: the poll goes on";
    // A profile with volume 0 is not kept, so the list is empty although one was passed.
    clack->update({{"tv", retroFrame(), 0}}, std::nullopt);
    EXPECT_FALSE(clack->listening());
    EXPECT_FALSE(clack->hasTimer());
    EXPECT_TRUE(clack->profiles().empty());
    // The thread ends some time after the update returns, so this is waited for, unlike the flags
    // above.
    EXPECT_TRUE(waitFor([&] { return !clack->monitor().hasThread() && clack->monitor().unjoinedThreads() == 0; }));
}

// There are 24 voices. Presses 1 to 24 must each take a different one, which the set's size shows,
// and press 25 starts again with the voice of press 1.
TEST_F(KeySounds, TheTwentyFifthPressReusesTheFirstVoice) {
    RetroClackAudio audio(system, soundSet());
    audio.setVolume(0.5);
    for (int i = 0; i < 25; ++i) audio.play({i % 40, Phase::down, false, 0});
    system.runUntilIdle();
    const std::vector<int> used = voices();
    ASSERT_EQ(used.size(), 25u);
    EXPECT_EQ(std::set<int>(used.begin(), used.begin() + 24).size(), 24u);
    EXPECT_EQ(used[24], used[0]);
    EXPECT_EQ(audio.voiceCount(), 24u);
    audio.setVolume(0);
    audio.play({0, Phase::down, false, 0});
    system.runUntilIdle();
    EXPECT_EQ(voices().size(), 25u) << "silent at volume 0";
    EXPECT_EQ(log("audio-stop").size(), 1u);
}

// `spoil` gets the folder of a fresh copy and damages it before the audio is created, so the
// bundled set stays whole.
struct BrokenSetCase {
    const char* name;
    std::function<void(const std::string& folder)> spoil;
};

class KeySoundBrokenSet : public KeySounds, public ::testing::WithParamInterface<BrokenSetCase> {
public:
    // The stream is a temporary, closed at the end of the statement, so the whole text is on disk
    // when the next reader opens the file.
    static void writeText(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::trunc) << text;
    }
    // Replaces the first occurrence only. `from` must occur in the manifest: otherwise find()
    // gives npos and replace() throws, which fails the test instead of leaving the set unspoiled.
    static void replaceInManifest(const std::string& folder, const std::string& from, const std::string& to) {
        std::ifstream in(folder + "/manifest.json");
        std::stringstream s;
        s << in.rdbuf();
        std::string text = s.str();
        text.replace(text.find(from), from.size(), to);
        writeText(folder + "/manifest.json", text);
    }
};

// The volume is 1, so the silence cannot come from the volume. Three presses with a single log
// line show that the failure is remembered and not reported again for each key.
TEST_P(KeySoundBrokenSet, SilencesTheRunAfterOneLogLine) {
    const std::string folder = copiedSoundSet();
    GetParam().spoil(folder);
    RetroClackAudio audio(system, folder);
    audio.setVolume(1);
    for (int i = 0; i < 3; ++i) audio.play({0, Phase::down, false, 0});
    system.runUntilIdle();
    EXPECT_TRUE(audio.failed());
    EXPECT_TRUE(log("audio-play").empty());
    EXPECT_EQ(count(appLogText(), "Key clack audio unavailable: "), 1u) << appLogText();
}

using Spoil = KeySoundBrokenSet;

// Each row breaks the set in a different place: the folder, the manifest's syntax, its identifier,
// one of its keys, a sound file, or the content of a sound file.
INSTANTIATE_TEST_SUITE_P(
    Sets, KeySoundBrokenSet,
    ::testing::Values(
        BrokenSetCase{"missing", [](const std::string& f) { std::filesystem::remove_all(f); }},
        BrokenSetCase{"anotherIdentifier",
                      [](const std::string& f) { Spoil::replaceInManifest(f, "dec-lk201", "dec-vt52"); }},
        BrokenSetCase{"notJson", [](const std::string& f) { Spoil::writeText(f + "/manifest.json", "sounds: many"); }},
        BrokenSetCase{"aKeyMissing",
                      [](const std::string& f) { Spoil::replaceInManifest(f, "\"testSound\"", "\"test-sound\""); }},
        BrokenSetCase{"aFileMissing", [](const std::string& f) { std::filesystem::remove(f + "/letterUp.wav"); }},
        BrokenSetCase{"anEmptySound",
                      [](const std::string& f) {
                          Spoil::writeText(f + "/test.wav", platform::encodeWav({{44100, 1}, {{}}}, false));
                      }},
        BrokenSetCase{"anotherFormat",
                      [](const std::string& f) {
                          // Holds two samples, so it cannot be refused as empty; its format, 22050
                          // Hz, has to be the reason.
                          Spoil::writeText(f + "/test.wav", platform::encodeWav({{22050, 1}, {{0.5f, 0.25f}}}, false));
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

// The threshold of −50 dB is about 0.00316 of full scale, so an onset of 0.0032 lies just above it
// and the 0.003 halfway through the silence just below.
TEST(KeySoundTrim, OneMillisecondIsKeptBeforeTheOnset) {
    auto buffer = [](std::size_t silence, float onset) {
        platform::AudioBuffer b{{44100, 1}, {std::vector<float>(silence + 100, 0.0f)}};
        b.channels[0][silence / 2] = 0.003f;  // below −50 dB
        b.channels[0][silence] = onset;
        return b;
    };
    const platform::AudioBuffer trimmed = trimLeadingSilence(buffer(1000, 0.0032f));
    // One millisecond at 44100 Hz is 44 whole frames. With the onset at 1000, the first 956 frames
    // go and 144 of 1100 remain, which puts the onset at index 44.
    EXPECT_EQ(trimmed.frameLength(), 1100u - (1000 - 44));
    EXPECT_EQ(trimmed.channels[0][44], 0.0032f);
    // The onset at frame 30 has fewer than 44 frames before it, so nothing is cut.
    EXPECT_EQ(trimLeadingSilence(buffer(30, 0.5f)).frameLength(), 130u) << "within the first millisecond";
    EXPECT_EQ(trimLeadingSilence(buffer(1000, 0.001f)).frameLength(), 1100u) << "no onset";
}

// Codes outside the special ones pass through unchanged, as 12 does. A media key not in the table
// gives no code, which is why media key 9 caused no event in the monitor test.
TEST(KeySoundCodes, SpecialFunctionRowCodesAndMediaKeysSoundLikeFunctionKeys) {
    EXPECT_EQ(normalisedClackKeyCode(160), 99);
    EXPECT_EQ(normalisedClackKeyCode(130), 118);
    EXPECT_EQ(normalisedClackKeyCode(176), 97);
    EXPECT_EQ(normalisedClackKeyCode(12), 12);
    EXPECT_EQ(mediaKeyClackCode(3), 122);
    EXPECT_EQ(mediaKeyClackCode(0), 111);
    EXPECT_EQ(mediaKeyClackCode(23), 96);
    EXPECT_EQ(mediaKeyClackCode(9), std::nullopt);
    // Code 2 is listed under both sounds and stays with the first, "a"; the later entry does not
    // replace it.
    const auto map = clackKeyMap({{"a", {1, 2}}, {"b", {2, 3}}});
    EXPECT_EQ(map.at(2), "a");
    EXPECT_EQ(map.at(3), "b");
}

}  // namespace vistrel
