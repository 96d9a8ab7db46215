/*
 * Feeds a DisplayScalingSession with worker output, worker exits, inventories and size requests,
 * and checks the plan, saved sizes, message and progress that follow. No real scaling runs: a test
 * attaches a process object as the worker and passes its output in as text, one JSON object to a
 * line. A request either resizes the running worker, or waits as the pending plan until a new
 * worker can take it; the worker's events then update the run and the saved sizes. Hooks for
 * before and after a change take the rest of the work as a function, so a test can run, hold or
 * drop it. The last tests cover splitting and logging of worker output and the report to the
 * conflict monitor.
 */
#include "Vistrel/scaling/DisplayScalingSession.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ScalingTestSupport.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/DisplayConflictMonitor.h"
#include "Vistrel/scaling/ScalingCommands.h"
#include "platform/core/Files.h"
#include "platform/testing/TestSystem.h"

namespace vistrel {
namespace {

using namespace vistrel::testing;

// The same key names the session, its worker and the display in its inventory; the session finds
// its display and its saved entry by this match.
const std::string kKey = "UUID-EXT";

// Holds a session with one 1920 x 1080 display and a worker running at 1600 x 900. world is
// declared first because the session and the process come from it, and state follows s because it
// refers to the session.
struct SessionFixture : ::testing::Test {
    ScalingWorld world;
    std::shared_ptr<DisplayScalingSession> s = world.session(kKey, inventoryOf({external(kKey, 1920, 1080)}));
    std::shared_ptr<platform::LaunchedProcess> worker = world.standIn();
    int afterChanges = 0;
    std::vector<bool> topology;

    DisplayScalingSession::TestApi state{*s};

    void SetUp() override {
        state.setWorker(worker, kKey, ScalingPlan{1600, 900});
        // Counts the call and then runs the remaining work at once. Without the call to next,
        // whatever the session does after a change would never happen.
        state.hooks().afterChange = [this](std::function<void()> next) {
            ++afterChanges;
            next();
        };
        // Records each report in order, so a test can tell no report from a report of true.
        state.hooks().onTopologyChange = [this](bool changing) { topology.push_back(changing); };
    }
    // Reads the entry anew on each call, so it shows what has been written so far. If nothing is
    // saved, the entry is empty and its fields have no value.
    EnhancedSizeEntry saved() { return s->savedSizes()[kKey]; }
};

// The first chunk holds one whole line and the start of another, cut inside an event's name. The
// first event must take effect at once, and the second only when its newline arrives.
TEST_F(SessionFixture, EventsArriveInAnyChunking) {
    s->handleWorkerOutput(
        "{\"event\":\"starting\",\"restoreMode\":{\"width\":1920,\"height\":1080,\"refreshRate\":60}}\n{\"event\":\"bootstrap-det",
        worker.get());
    EXPECT_EQ(s->progressOperation(), "Preparing resolution");
    // The starting event carries the mode to return to, and it is saved before the display
    // changes. A field the event lacks, here pixelsWide, stays without a value rather than
    // becoming 0.
    EXPECT_EQ(saved().restoreWidth, 1920);
    EXPECT_EQ(saved().restoreRefreshRate, 60);
    EXPECT_FALSE(saved().restorePixelsWide);
    s->handleWorkerOutput("ached\"}\n", worker.get());
    EXPECT_EQ(s->progressOperation(), "Applying resolution");

    // Invalid UTF-8, a non-object and an object without an event are dropped.
    s->handleWorkerOutput("{\"event\":\"mirror-result\",\"x\":\"\xff\"}\n[1]\n{\"e\":1}\n", worker.get());
    EXPECT_EQ(s->progressOperation(), "Applying resolution");

    // A chunk of another process changes nothing.
    auto other = world.standIn();
    // Output is matched to the worker by the process pointer. The byte buffer is checked too,
    // because a foreign chunk kept there would be joined to the worker's own next line.
    s->handleWorkerOutput("{\"event\":\"mirror-result\"}\n", other.get());
    EXPECT_EQ(s->progressOperation(), "Applying resolution");
    EXPECT_TRUE(s->workerRun()->bytes.empty());
}

TEST_F(SessionFixture, ReadySetsTheActiveSizeAndQualityThenRunsTheAfterChangeWork) {
    // One ready event and the state it must leave. actual is pasted into the JSON as it stands, so
    // "null" becomes a JSON null.
    struct Row {
        const char* name;
        std::string actual;
        bool rolledBack;
        ScalingPlan plan;
        bool lowResolution;
        std::optional<double> savedLowResolution;
    };
    // Quality is worked out from the reported mode: 2560 pixels across 1280 points is HiDPI, 1280
    // across 1280 is low resolution. Only a rollback saves the quality, so that the next start
    // does not ask again for the one that failed.
    const Row rows[] = {
        {"HiDPI", "{\"width\":1280,\"height\":720,\"pixelsWide\":2560}", false, {1280, 720}, false, std::nullopt},
        {"Low Res", "{\"width\":1280,\"height\":720,\"pixelsWide\":1280}", false, {1280, 720}, true, std::nullopt},
        {"rolled back to 1x", "{\"width\":1280,\"height\":720,\"pixelsWide\":1280}", true, {1280, 720}, true, 1.0},
        {"no actual keeps the request", "null", false, {1600, 900}, false, std::nullopt},
    };
    // The rows share one session and worker, so everything an event may have changed is put back
    // first. With the plan back at 1600 x 900, a 1280 x 720 result can only come from the event.
    for (const Row& row : rows) {
        world.defaults->remove("enhancedDisplaySizes");
        state.run()->plan = ScalingPlan{1600, 900};
        state.activeLowResolution() = false;
        state.run()->state = DisplayScalingSession::WorkerRun::State::settingUp;
        state.changingPlan() = true;
        s->handleWorkerOutput("{\"event\":\"ready\",\"message\":\"done\",\"rolledBack\":" +
                                  std::string(row.rolledBack ? "true" : "false") + ",\"actual\":" + row.actual + "}\n",
                              worker.get());
        EXPECT_EQ(s->workerRun()->plan, row.plan) << row.name;
        EXPECT_EQ(state.activeLowResolution(), row.lowResolution) << row.name;
        EXPECT_EQ(s->savedSizes()[kKey].lowResolution, row.savedLowResolution) << row.name;
        EXPECT_TRUE(s->workerRun()->isReady()) << row.name;
        EXPECT_FALSE(s->isChangingPlan()) << row.name;
        EXPECT_EQ(s->message(), "done") << row.name;
        EXPECT_EQ(s->progressOperation(), "Restoring window positions") << row.name;
    }
    EXPECT_EQ(afterChanges, 4);

    // A ready that arrives after a stop was asked for does not mark the session ready.
    state.run()->state = DisplayScalingSession::WorkerRun::State::settingUp;
    // The stop wins over a late ready: the after-change work still runs, making the fifth call,
    // but the run does not become ready.
    state.run()->stopping = true;
    s->handleWorkerOutput("{\"event\":\"ready\"}\n", worker.get());
    EXPECT_EQ(afterChanges, 5);
    EXPECT_FALSE(s->workerRun()->isReady());
}

// The kept event is the point where a size becomes the saved one: it is taken from the run's plan
// and enabled, and the run no longer counts as automatic.
TEST_F(SessionFixture, KeptSavesTheSizeAndConnectionEventsKeepTheResumeFrame) {
    state.automatic() = true;
    s->handleWorkerOutput("{\"event\":\"kept\"}\n", worker.get());
    EXPECT_TRUE(s->workerRun()->kept);
    EXPECT_FALSE(s->isAutomatic());
    EXPECT_EQ(saved().enabled, 1);
    EXPECT_EQ(saved().width, 1600);
    EXPECT_EQ(saved().height, 900);
    EXPECT_EQ(saved().connectionInterrupted, 0);

    std::vector<bool> recoveries;
    state.hooks().onConnectionRecovery = [&](bool lost) { recoveries.push_back(lost); };
    s->handleWorkerOutput("{\"event\":\"connection-lost\",\"frame\":{\"x\":10,\"y\":20,\"width\":1600,\"height\":900}}\n",
                          worker.get());
    EXPECT_EQ(saved().resumeX, 10);
    // This frame has no x. The new frame replaces the old one as a whole, so x is cleared; keeping
    // the earlier 10 would mix two positions into one that never existed.
    s->handleWorkerOutput("{\"event\":\"connection-lost\",\"frame\":{\"y\":5,\"width\":1600,\"height\":900}}\n",
                          worker.get());
    EXPECT_FALSE(saved().resumeX);
    EXPECT_EQ(saved().resumeY, 5);
    EXPECT_EQ(saved().connectionInterrupted, 1);
    EXPECT_TRUE(s->workerRun()->connectionInterrupted);
    s->handleWorkerOutput("{\"event\":\"connection-restored\"}\n", worker.get());
    EXPECT_FALSE(s->workerRun()->connectionInterrupted);
    EXPECT_EQ(saved().connectionInterrupted, 0);
    // The hook hears each connection event, including the second loss in a row, so its receiver
    // must cope with being told twice.
    EXPECT_EQ(recoveries, (std::vector<bool>{true, true, false}));

    s->handleWorkerOutput("{\"event\":\"error\",\"reason\":\"no sink\"}\n", worker.get());
    EXPECT_EQ(s->message(), "no sink");
    // The message is a number, not a string, so the fixed text for a stop is shown instead.
    s->handleWorkerOutput("{\"event\":\"stopped\",\"message\":7}\n", worker.get());
    EXPECT_EQ(s->message(), "Display restored.");
}

TEST_F(SessionFixture, WorkerEndDecidesRetryAndMessage) {
    // How a worker ended and what must follow. restored tells whether the previous mode was
    // confirmed on the display, which chooses between the two wordings for a stop and for a crash.
    struct Row {
        const char* name;
        bool stopping, changingPlan, automatic, restored;
        int exitCode;
        std::string message;
        bool retried;
    };
    const Row rows[] = {
        {"stopped and verified", true, false, false, true, 0, "", false},
        {"stopped, not verified", true, false, false, false, 0,
         "The previous resolution could not be verified. Check the display before continuing.", false},
        {"crash, verified", false, false, false, true, 1, "Scaling stopped unexpectedly. Your display has been restored.",
         false},
        {"crash, not verified", false, false, false, false, -1,
         "Scaling stopped unexpectedly. The previous resolution could not be verified.", false},
        {"user change ended in set-up is retried once", false, true, false, true, 1, "", true},
        {"unkept automatic restore is not retried", false, true, true, true, 1,
         "Scaling stopped unexpectedly. Your display has been restored.", false},
    };
    // Each row gets its own session and process, because a retry count or an attempted mark left
    // by one row would alter the next.
    for (const Row& row : rows) {
        auto session = world.session(kKey, inventoryOf({external(kKey, 1920, 1080)}));
        auto process = world.standIn();
        DisplayScalingSession::TestApi api(*session);
        // setWorker returns the new run by reference, so the stop flag can be set on it directly.
        api.setWorker(process, kKey, ScalingPlan{1600, 900}).stopping = row.stopping;
        api.changingPlan() = row.changingPlan;
        api.automatic() = row.automatic;
        session->workerFinished(process.get(), row.exitCode, external(kKey, 1920, 1080), row.restored);
        EXPECT_FALSE(session->hasWorker()) << row.name;
        EXPECT_EQ(session->message(), row.message) << row.name;
        // Only a user's change that ended during set-up is queued again, as the pending plan and
        // counted as one attempt. An automatic restore in the same position is not, and ends with
        // a message.
        EXPECT_EQ(session->pendingPlan().has_value(), row.retried) << row.name;
        EXPECT_EQ(api.reconnectAttempts(), row.retried ? 1 : 0) << row.name;
        // A display counts as attempted in exactly the rows that leave a message. A retry leaves
        // it unmarked, since its attempt is still going on.
        EXPECT_EQ(session->automaticallyAttempted(kKey), !row.message.empty()) << row.name;
    }
}

TEST_F(SessionFixture, SizesOfASession) {
    ScalingDisplay d = external(kKey, 1920, 1080);
    // Without a running worker, the offered sizes depend on the display, its limits and the saved
    // entry alone.
    state.run().reset();
    // A saved 1800 x 1013 is offered: 1080 x 1800 / 1920 rounds to 1013; it replaces the 94 % step.
    s->writeSavedSizes({{kKey, {.width = 1800, .height = 1013, .baseWidth = 1920, .baseHeight = 1080}}});
    auto offered = s->offeredSizes(d, s->inventory()->limits);
    EXPECT_NE(std::find(offered.begin(), offered.end(), ScalingPlan{1800, 1013}), offered.end());
    for (const ScalingPlan& plan : offered) {
        EXPECT_GE(plan.width, 525);
        EXPECT_GE(plan.height, 525);
        // 1800 / 1920 is 93.75 percent, which rounds to 94. The regular 94 percent step must be
        // gone, or the list would offer two nearly equal sizes.
        if (plan.width != 1800) {
            EXPECT_NE(roundHalfAway(static_cast<double>(plan.width) * 100 / 1920), 94);
        }
    }
    // Quality: HiDPI needs both sides strictly below the panel and the chip's room.
    EXPECT_EQ(s->renderingQualityChoice(1920, 1080, d), 2);
    // One side over the limit is enough to lose HiDPI: the height of 1000 is low, but the width of
    // 3840 is not.
    EXPECT_EQ(s->renderingQualityChoice(3840, 1000, d), 1);
    ScalingDisplay noPanel = d;
    // A panel width of 0 stands for an unknown panel. Nothing can be shown to lie below it, so
    // even 1280 x 720 gets the lower quality.
    noPanel.panelWidth = 0;
    EXPECT_EQ(s->renderingQualityChoice(1280, 720, noPanel), 1);
    EXPECT_TRUE(s->wouldBeLowResolution(1280, 720, noPanel));
    // The native 960 x 540 HiDPI mode of the display is native; 1600 x 900 is not.
    EXPECT_TRUE(s->isNativeMode(960, 540, d));
    EXPECT_FALSE(s->isNativeMode(1600, 900, d));
    EXPECT_EQ(s->savedModeSignature(d, 1280, 720), "1280x720:2");
}


// The refusals differ: a display that may not change now keeps the size pending for later, while a
// size that is not offered is turned down with a message. Neither creates a worker.
TEST_F(SessionFixture, StartRefusalsAndStops) {
    state.run().reset();
    ScalingDisplay d = external(kKey, 1920, 1080);
    state.hooks().mayChange = [] { return false; };
    s->startWorker(d, 2560, 1440);
    ASSERT_TRUE(s->pendingPlan());
    EXPECT_EQ(s->pendingPlan()->second, (ScalingPlan{2560, 1440}));
    EXPECT_FALSE(s->hasWorker());

    state.pending().reset();
    state.hooks().mayChange = [] { return true; };
    s->startWorker(d, 2561, 1440);  // not an offered size
    EXPECT_EQ(s->message(), "This resolution is not available for the selected display.");
    EXPECT_FALSE(s->hasWorker());

    // A launch step that runs after the worker was cleared does nothing.
    std::function<void()> launch;
    // Keeps the launch step instead of running it, which stops the start halfway: the run and its
    // request file exist, but no process has been launched.
    state.hooks().beforeChange = [&](std::function<void()> next) { launch = std::move(next); };
    s->startWorker(d, 2560, 1440);
    ASSERT_TRUE(s->hasWorker());
    // The request is already on disk before the launch step runs. With no saved frame, resumeFrame
    // is an empty object, not null or absent.
    auto request = platform::json::parse(platform::files::readFile(s->workerRun()->requestFile).value());
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["width"], 2560);
    EXPECT_EQ((*request)["monitorName"], "Studio");
    EXPECT_EQ((*request)["lowResolution"], false);
    EXPECT_EQ((*request)["resumeFrame"], platform::json::Json::object());
    state.run().reset();
    // The held step now runs after its run is gone. It must notice that and not bring a worker
    // back.
    launch();
    EXPECT_FALSE(s->hasWorker());

    // Two stop requests: the second does nothing.
    state.setWorker(worker, kKey, ScalingPlan{1600, 900});
    int stops = 0;
    // This hook counts and never continues, so the session stays in the stopping state, which is
    // the state the second request has to meet.
    state.hooks().beforeChange = [&](std::function<void()>) { ++stops; };
    s->stopWorker(stop_reason::restore);
    s->stopWorker(stop_reason::restore);
    EXPECT_TRUE(s->isStopping());
    EXPECT_EQ(stops, 1);
}

// A size the program asks for takes the release's path: the running worker
// takes an offered size of its own kind (virtual display or native mode) by a
// resize, one of the other kind waits for a new worker, and the size it
// already runs and keeps changes nothing.
TEST_F(SessionFixture, ARequestedSizeIsAppliedAsTheSlidersReleaseAppliesIt) {
    // A request and its result. resizedTo and pending exclude each other: a running worker either
    // takes the size itself or is stopped for its successor, and if both are empty nothing may
    // happen.
    struct Row {
        const char* name;
        ScalingPlan asked;
        bool native;  // the running worker shows a native mode
        bool kept;
        std::optional<ScalingPlan> resizedTo;  // else none
        std::optional<ScalingPlan> pending;
    };
    const Row rows[] = {
        {"an offered size: resized in place", {1280, 720}, false, true, ScalingPlan{1280, 720}, std::nullopt},
        {"a size that is not offered: the nearest", {1283, 722}, false, true, ScalingPlan{1280, 720}, std::nullopt},
        {"the size it runs and keeps: nothing", {1600, 900}, false, true, std::nullopt, std::nullopt},
        {"the size it runs, not yet kept: resized again", {1600, 900}, false, false, ScalingPlan{1600, 900}, std::nullopt},
        {"the other kind: a new worker", {1280, 720}, true, true, std::nullopt, ScalingPlan{1280, 720}},
    };
    // Each row starts with a fresh ready run at 1600 x 900 and with the traces of the last row
    // cleared. 1283 x 722 is not offered, so it ends at the nearest offered size, 1280 x 720.
    for (const Row& row : rows) {
        auto& run = state.setWorker(worker, kKey, ScalingPlan{1600, 900});
        run.state = DisplayScalingSession::WorkerRun::State::ready;
        run.native = row.native;
        run.kept = row.kept;
        state.pending().reset();
        state.changingPlan() = false;
        topology.clear();
        int before = 0;
        state.hooks().beforeChange = [&](std::function<void()>) { ++before; };
        s->requestSize(row.asked);
        EXPECT_FALSE(s->isDragging()) << row.name;
        EXPECT_TRUE(s->automaticallyAttempted(kKey)) << row.name;
        if (row.resizedTo) {
            EXPECT_EQ(s->workerRun()->plan, *row.resizedTo) << row.name;
            // The plan changes as soon as the resize is asked for, but the run stops being ready
            // until the worker reports again.
            EXPECT_FALSE(s->workerRun()->isReady()) << row.name;
            EXPECT_EQ(topology, std::vector<bool>{true}) << row.name;
            EXPECT_EQ(before, 1) << row.name << ": the resize goes out inside the before-change work";
        }
        if (row.pending) {
            ASSERT_TRUE(s->pendingPlan()) << row.name;
            EXPECT_EQ(s->pendingPlan()->second, *row.pending) << row.name;
            EXPECT_TRUE(s->isStopping()) << row.name << ": the running worker stops for it";
        }
        // The size must be both running and kept to be skipped. In the unkept row the same 1600 x
        // 900 goes out again.
        if (!row.resizedTo && !row.pending) {
            EXPECT_FALSE(s->isChangingPlan()) << row.name;
            EXPECT_TRUE(topology.empty()) << row.name;
            EXPECT_EQ(before, 0) << row.name;
        }
        EXPECT_EQ(s->isChangingPlan(), row.resizedTo || row.pending) << row.name;
    }

    // A display that may not change now is left alone.
    auto& run = state.setWorker(worker, kKey, ScalingPlan{1600, 900});
    run.state = DisplayScalingSession::WorkerRun::State::ready;
    // Refusal here leaves no trace: the running plan stays, and the drag that a request passes
    // through is not left open, which would block later changes.
    state.hooks().mayChange = [] { return false; };
    s->requestWidth(1280);
    EXPECT_EQ(s->workerRun()->plan, (ScalingPlan{1600, 900}));
    EXPECT_FALSE(s->isDragging());
}

// Every post redraws the views that show the session, so what changed
// nothing they show posts nothing: a poll that finds the same displays, a
// chunk of output without a whole line.
TEST_F(SessionFixture, OnlyAChangeIsPosted) {
    int posts = 0;
    auto counting = world.system.notificationCenter().addObserver(kResolutionChangedNotification,
                                                                  [&](const platform::Notification&) { ++posts; });
    // With no worker attached, posts in the first half can only come from the inventories.
    state.run().reset();
    // The first polls save the display's geometry and its percent.
    for (int i = 0; i < 3; ++i) s->handleInventory(inventoryOf({external(kKey, 1920, 1080)}));
    // The polls above may post because they save values for the first time; the count starts again
    // once those are stored.
    posts = 0;
    s->handleInventory(inventoryOf({external(kKey, 1920, 1080)}));
    EXPECT_EQ(posts, 0) << "the same displays again";
    s->handleInventory(inventoryOf({external(kKey, 1600, 900)}));
    EXPECT_EQ(posts, 1) << "a display in another mode";

    posts = 0;
    state.setWorker(worker, kKey, ScalingPlan{1600, 900});
    s->handleWorkerOutput("{\"event\":\"bootstrap-det", worker.get());
    EXPECT_EQ(posts, 0) << "half a line";
    s->handleWorkerOutput("ached\"}\n", worker.get());
    EXPECT_EQ(posts, 1) << "the line's event";
}

// append returns the lines completed so far and keeps the tail, so "tw" waits for "o". Empty lines
// are returned as empty strings, and a byte that is not valid UTF-8 becomes the replacement
// character.
TEST(LogLines, CompleteLinesOutRestKept) {
    LogLines lines;
    EXPECT_EQ(lines.append("one\ntw"), (std::vector<std::string>{"one"}));
    EXPECT_EQ(lines.append("o\n\n\xff\n"), (std::vector<std::string>{"two", "", "\xef\xbf\xbd"}));
    // The last chunk ended in a newline, so nothing is left and drain has no value. It hands out a
    // remaining tail only once.
    EXPECT_FALSE(lines.drain());
    (void)lines.append("rest");
    EXPECT_EQ(lines.drain(), "rest");
    EXPECT_FALSE(lines.drain());
}

TEST(LogLines, WorkerErrorsReachTheLogAsLinesOrReplyTexts) {
    platform::testing::TestSystem system;
    const std::string log = system.root() + "/worker.log";
    configureAppLog(log, LogAppender::rotating);
    LogLines lines;
    logWorkerErrors(lines, "plain text\n\n{\"event\":\"ready\"}\nunfinished");
    // The log's target is shared by the whole process, so it is moved away before the file is read
    // and later output cannot land in it.
    configureAppLog(system.root() + "/unused.log", LogAppender::rotating);
    auto text = platform::files::readFile(log);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(" resolution worker: plain text\n"), std::string::npos);
    EXPECT_NE(text->find(" resolution worker: " + scalingReplyLogText(platform::json::Json{{"event", "ready"}}) + "\n"),
              std::string::npos);
    EXPECT_EQ(text->find("unfinished"), std::string::npos);  // kept until its line ends
    // Four pieces go in and two lines come out: the empty line is skipped and the unfinished one
    // is held back.
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 2);
}


// A worker stopped by a mirroring changed outside the app tells the conflict
// monitor its services carry, with the evidence it sent before; a stop the
// app asked for tells it nothing.
TEST_F(SessionFixture, AMirrorChangedOutsideTheAppIsToldToTheServicesConflictMonitor) {
    DisplayConflictMonitor conflicts(world.system);
    world.services.conflicts = &conflicts;
    // Names the session's own display as the target. It is sent ahead of the stop in the same
    // chunk, since the report needs evidence that has already arrived.
    const std::string evidence =
        "{\"event\":\"external-mirror-evidence\",\"targetUUID\":\"" + kKey +
        "\",\"expectedSource\":7,\"observedSource\":9,\"observedVendor\":1552,\"primaryFallback\":false,"
        "\"mismatchSeconds\":3}\n";
    const std::string stopped = "{\"event\":\"stopped\",\"message\":\"Mirror changed externally; scaling stopped.\"}\n";
    // The same text is sent in both halves; only this flag differs, so it alone decides whether
    // the monitor is told.
    state.setWorker(worker, kKey, ScalingPlan{1600, 900}).stopping = true;
    s->handleWorkerOutput(evidence + stopped, worker.get());
    EXPECT_FALSE(conflicts.pending);

    // A new run begins without the stop flag, and the evidence is sent again with it.
    state.setWorker(worker, kKey, ScalingPlan{1600, 900});
    s->handleWorkerOutput(evidence + stopped, worker.get());
    ASSERT_TRUE(conflicts.pending);
}

}  // namespace
}  // namespace vistrel
