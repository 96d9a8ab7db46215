// The display scaling engine driving the real Brannock on a simulated window
// server, through a stand-in for the main program.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "platform/core/Files.h"
#include "platform/core/Json.h"
#include "tests/integration/support/SimEnvironment.h"

using platform::json::Json;

namespace {

const std::string kExternal = "8F2B6A3C-1D4E-4F5A-9B6C-7D8E9F0A1B2C";  // the 4K display of laptop-4k
const std::string kBuiltIn = "37D8832A-2D66-02CA-B9F7-8F30A301B230";

// The value of "<name>=" in a state line.
std::string field(const std::string& line, const std::string& name) {
    // Searching for " kept=" with its leading space keeps a name from matching the tail of a
    // longer one. Skipping name.size() + 2 passes that space and the "=": in " kept=1 stopping=0"
    // the value starts at "1" and ends at the next space. "message" runs to the end of the line
    // because its text contains spaces. A missing field and an empty one both give "".
    auto at = line.find(" " + name + "=");
    if (at == std::string::npos) return "";
    at += name.size() + 2;
    auto end = name == "message" ? std::string::npos : line.find(' ', at);
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

class ScalingEngineTest : public ::testing::Test {
protected:
    void begin(const std::string& scenario = "laptop-4k", const std::string& watched = kExternal) {
        auto started = integration::SimEnvironment::start(scenario);
        ASSERT_TRUE(started) << started.error().message;
        sim = std::move(*started);
        watched_ = watched;
        // Taken before the engine is spawned, so it is the untouched baseline that
        // expectOriginal() compares with.
        original = display(watched);
        ASSERT_TRUE(original.is_object());
        engine = sim->spawn(integration::toolPath("scaling-stand-in"), {integration::helperPath("Brannock")});
        ASSERT_TRUE(engine->waitForLine([](const std::string& l) { return l == "ready"; }, 20));
    }

    void TearDown() override {
        if (engine && engine->running()) {
            engine->write("quit\n");
            engine->wait(20);
        }
    }

    // The display as the window server reports it (vistrel-sim displays).
    Json display(const std::string& uuid) {
        auto run = sim->sim({"--json", "displays"});
        std::string text;
        for (const auto& line : run.lines) text += line + "\n";
        auto parsed = platform::json::parse(text);
        // Unreadable output gives a null Json, which begin() rejects through is_object().
        if (!parsed) return Json();
        const Json& list = parsed->is_array() ? *parsed : parsed->value("displays", Json::array());
        for (const Json& d : list)
            if (d.value("uuid", std::string()) == uuid) return d;
        return Json();
    }

    // Finds the source of a mirror: "mirrorOf" holds a window server number, and the test does not
    // know the virtual display's UUID.
    Json displayByID(int id) {
        auto run = sim->sim({"--json", "displays"});
        std::string text;
        for (const auto& line : run.lines) text += line + "\n";
        auto parsed = platform::json::parse(text);
        if (!parsed) return Json();
        for (const Json& d : parsed->value("displays", Json::array()))
            if (d.value("id", 0) == id) return d;
        return Json();
    }

    void command(const std::string& text) {
        engine->write(text + "\n");
        ASSERT_TRUE(engine->waitForLine([&](const std::string& l) { return l == "ok " + text.substr(0, text.find(' ')); }, 30))
            << text;
    }

    // The next state line of `key` that satisfies `match`.
    std::optional<std::string> awaitState(const std::string& key, const std::function<bool(const std::string&)>& match,
                                          double deadline = 90) {
        // rfind with position 0 is a starts-with test; the space after the key rules out a longer
        // key that begins the same way.
        return engine->waitForLine(
            [&](const std::string& l) { return l.rfind("state " + key + " ", 0) == 0 && match(l); }, deadline);
    }

    // Both fields must hold in the same line: kept=1 alone could still describe the previous plan,
    // for example while a restore replaces a kept size.
    std::optional<std::string> awaitKept(const std::string& plan) {
        return awaitState(kExternal, [&](const std::string& l) {
            return field(l, "kept") == "1" && field(l, "plan") == plan;
        });
    }

    std::optional<std::string> awaitIdle() {
        return awaitState(kExternal, [](const std::string& l) { return field(l, "worker") == "0" && field(l, "pending") == "0"; });
    }

    // The display is back exactly as it was before the engine changed it.
    void expectOriginal() {
        // The mode may come back some time after the engine reports, so it is polled. The display
        // is then read again, and its bounds, which the poll leaves out, are compared too.
        bool back = integration::waitUntil(
            [&] {
                Json now = display(watched_);
                return now.value("mirrorOf", 0) == 0 && now["mode"] == original["mode"];
            },
            20);
        Json now = display(watched_);
        EXPECT_TRUE(back) << now.dump();
        EXPECT_EQ(now["mode"], original["mode"]);
        EXPECT_EQ(now["bounds"], original["bounds"]);
    }

    // The external display's saved 2560x1440 applied through a session; the
    // engine's "kept" state line.
    std::optional<std::string> applySavedHiDPISize() {
        // Saving just writes the defaults; connecting is what makes the controller act, so the
        // size has to be stored first.
        command("save " + kExternal + " 2560 1440 1920 1080");
        command("connect " + kBuiltIn + " " + kExternal);
        return awaitKept("2560x1440");
    }

    std::unique_ptr<integration::SimEnvironment> sim;
    std::unique_ptr<integration::ChildProcess> engine;
    Json original;
    std::string watched_;
};

TEST_F(ScalingEngineTest, SavedHiDPISizeIsAppliedAndShutdownRestoresExactly) {
    begin();
    if (HasFatalFailure()) return;
    auto kept = applySavedHiDPISize();
    ASSERT_TRUE(kept);
    Json scaled = display(kExternal);
    EXPECT_EQ(scaled["mode"]["width"], 2560) << scaled.dump();
    // 5120 pixels across 2560 points is two pixels per point, which tells the HiDPI mode from a
    // plain 2560-wide one.
    EXPECT_EQ(scaled["mode"]["pixelsWide"], 5120) << scaled.dump();

    command("shutdown");
    // Printed by the completion callback of the restore, so the display is not compared before
    // this line.
    ASSERT_TRUE(engine->waitForLine([](const std::string& l) { return l == "shutdown-done"; }, 60));
    expectOriginal();
    // The verified shutdown plan file is gone.
    for (const auto& name : platform::files::listFolder(sim->folder() + "/tmp"))
        EXPECT_EQ(name.rfind("vistrel-shutdown-", 0), std::string::npos) << name;
}

TEST_F(ScalingEngineTest, DragPreviewsThenAppliesOnRelease) {
    begin();
    if (HasFatalFailure()) return;
    command("connect " + kBuiltIn + " " + kExternal);
    command("select " + kExternal);
    // The session exists once selected, but its inventory can arrive later; the drag waits for it
    // so that there are sizes to preview.
    ASSERT_TRUE(awaitState(kExternal, [](const std::string& l) { return field(l, "inventory") == "1"; }, 30));
    engine->write("drag 0.5\n");
    auto preview = engine->waitForLine([](const std::string& l) { return l.rfind("preview ", 0) == 0; }, 10);
    ASSERT_TRUE(preview);
    ASSERT_NE(*preview, "preview none");
    // The text after the last space, "<w>x<h>", has the same form as the plan field, so
    // awaitKept() can compare it directly.
    std::string size = preview->substr(preview->rfind(' ') + 1);
    EXPECT_EQ(display(kExternal)["mode"], original["mode"]);  // nothing changes while dragging
    command("release");
    ASSERT_TRUE(awaitKept(size)) << size;
    // The display mirrors the worker's virtual display, which runs the size.
    Json scaled = display(kExternal);
    ASSERT_NE(scaled.value("mirrorOf", 0), 0) << scaled.dump();
    Json source = displayByID(scaled["mirrorOf"].get<int>());
    // The part of the size before the "x" is the width in points, so it is compared with "width"
    // and not "pixelsWide".
    EXPECT_EQ(std::to_string(source["mode"]["width"].get<int>()), size.substr(0, size.find('x'))) << source.dump();

    command("restore");
    // Restoring also ends in a kept worker run, here with the plan 1920x1080, and not in worker=0.
    ASSERT_TRUE(awaitKept("1920x1080"));
}

TEST_F(ScalingEngineTest, KilledWorkerIsRestoredAndItsVerifiedFolderRemoved) {
    begin();
    if (HasFatalFailure()) return;
    auto kept = applySavedHiDPISize();
    ASSERT_TRUE(kept);
    std::string folder = field(*kept, "folder");
    ASSERT_TRUE(platform::files::isDirectory(folder)) << folder;
    // Signalled through its pidfd, found as the engine's child.
    auto worker = integration::findChildProcess(engine->pid(), integration::helperPath("Brannock"), 10);
    ASSERT_TRUE(worker);
    ASSERT_TRUE(worker->signal(SIGKILL));
    auto ended = awaitState(kExternal, [](const std::string& l) { return field(l, "worker") == "0"; });
    ASSERT_TRUE(ended);
    EXPECT_EQ(field(*ended, "message"), "Scaling stopped unexpectedly. Your display has been restored.");
    expectOriginal();
    // The folder is polled separately, since it may outlast the line that reports the worker's
    // end.
    EXPECT_TRUE(integration::waitUntil([&] { return !platform::files::exists(folder); }, 10)) << folder;
}

TEST_F(ScalingEngineTest, RefreshCapIsSetAndRestored) {
    const std::string fast = "5A1E0C44-7B2D-4E19-9F3A-1C2D3E4F5A6B";  // a 144 Hz display
    begin(std::string(WORKER_SCENARIOS) + "/laptop-144hz.json", fast);
    if (HasFatalFailure()) return;
    // Without a 144 Hz start, reading 60 Hz after the cap would prove nothing.
    EXPECT_EQ(original["mode"]["refreshRate"], 144.0);
    engine->write("refresh-cap\n");
    ASSERT_TRUE(engine->waitForLine([](const std::string& l) { return l == "refresh-done"; }, 60));
    EXPECT_EQ(display(fast)["mode"]["refreshRate"], 60.0);
    engine->write("refresh-restore\n");
    ASSERT_TRUE(engine->waitForLine([](const std::string& l) { return l == "refresh-done"; }, 60));
    // The whole mode is compared, so this also checks the return to 144 Hz.
    expectOriginal();
}

}  // namespace
