// A stand-in for the main program in scaling tests. Usage:
//     scaling-stand-in <Brannock path>
// Runs the display scaling controller against the simulated window server
// and the real worker. Prints one "state <key> ..." line whenever a session's
// visible state changes, and takes one command per line on standard input:
//     connect <key>...        the connected displays (a display scan)
//     save <key> <w> <h> <bw> <bh>  an enabled saved size
//     select <key>            select a display (creates its session)
//     drag <slider value>     press the slider and move it; prints "preview <key> <w>x<h>"
//     release                 let go of the slider
//     resize <width>          a programmatic resize of the selected display
//     restore                 the restore button
//     shutdown                the quit's whole-setup restore; prints "shutdown-done"
//     refresh-cap | refresh-restore   prints "refresh-done"
//     quit
#include <QCoreApplication>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/foundation/DisplayInventory.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/scaling/ScalingCommands.h"
#include "Vistrel/scaling/ScalingKeepAlive.h"
#include "platform/core/Clock.h"
#include "platform/core/Defaults.h"
#include "platform/core/Files.h"
#include "platform/core/LaunchedProcess.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/sim/SocketClient.h"

namespace {

// Standard output is fully buffered when it is a pipe, so without the flush a waiting test would
// see nothing until the buffer filled.
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

// Two threads share the work. A detached reader takes lines from standard input and posts them to
// the main run loop, where handle() calls the controller and then report() prints what changed.
// The reader touches neither the controller nor lastState itself, so commands run one after
// another without a lock.
int main(int argc, char** argv) {
    if (argc < 2) return 2;
    QCoreApplication application(argc, argv);
    auto system = platform::makeProductionSystem();
    platform::System::setCurrent(system.get());
    vistrel::configureAppLog(system->paths().home + "/scaling.log", vistrel::LogAppender::rotating);
    if (!platform::sim::connectFromEnvironment(*system)) say("no window server");

    auto& defaults = vistrel::appDefaults();
    vistrel::CaptureCPUSettings cpu(defaults, system->notificationCenter());
    vistrel::ScalingInventoryCache cache(*system);
    auto keepAlive = vistrel::ScalingKeepAlive::create(*system);
    // The two lambdas look up displays and names afresh when called, through references to locals
    // of main, which stay alive because main ends in _Exit.
    vistrel::ScalingServices services{*system,
                                      defaults,
                                      cpu,
                                      cache,
                                      *keepAlive,
                                      argv[1],
                                      [&system] { return vistrel::DisplayInventory(*system).onlineDisplayVendors(); },
                                      [&defaults] { return vistrel::physicalDisplayNames(defaults); }};
    auto controller = vistrel::DisplayScalingController::create(services);

    std::map<std::string, std::string> lastState;
    std::optional<platform::HostTime> resizeStarted;
    // Runs after a command and on each resolution notification, so changes the worker causes
    // between commands are reported too.
    auto report = [&] {
        for (const auto& [key, s] : controller->sessions()) {
            std::ostringstream line;
            const auto& run = s->workerRun();
            // Without a run these fields fall back to 0 or "none"; run is tested before it is
            // dereferenced. The message comes last because its spaces would otherwise break the
            // splitting of the fields after it.
            line << "state " << key << " worker=" << (run ? 1 : 0) << " ready=" << (run && run->isReady())
                 << " kept=" << (run && run->kept) << " stopping=" << (run && run->stopping)
                 << " pending=" << (s->pendingPlan() ? 1 : 0) << " inventory=" << (s->inventory() ? 1 : 0) << " plan="
                 << (run ? std::to_string(run->plan.width) + "x" + std::to_string(run->plan.height) : std::string("none"))
                 << " folder=" << (run ? platform::files::parent(run->requestFile) : "none")
                 << " pid=" << (run ? run->process->pid() : 0) << " message=" << s->message();
            // A new key starts with an empty string here, so a session's first line is printed;
            // after that, repeats are dropped.
            if (lastState[key] == line.str()) continue;
            lastState[key] = line.str();
            say(line.str());
            // Reports the time from a "resize" to the first changed line with a ready worker, then
            // resets so that one resize gives one answer.
            if (resizeStarted && run && run->isReady()) {
                say("answered " + std::to_string((system->clock().hostReading() - *resizeStarted).count()));
                resizeStarted.reset();
            }
        }
    };
    // Registered before start(), so that a change announced during the start is reported.
    auto token = system->notificationCenter().addObserver(vistrel::kResolutionChangedNotification,
                                                          [&](const platform::Notification&) { report(); });
    controller->start();

    auto handle = [&](const std::string& text) {
        std::istringstream words(text);
        std::string command;
        words >> command;
        if (command == "connect") {
            std::vector<std::string> keys;
            // With no keys the list is empty, which tells the controller that no display is
            // connected.
            for (std::string key; words >> key;) keys.push_back(key);
            controller->updateConnectedKeys(keys);
        } else if (command == "save") {
            std::string key;
            double w = 0, h = 0, bw = 0, bh = 0;
            words >> key >> w >> h >> bw >> bh;
            // The dictionary is read, changed and written back whole, so sizes saved for other
            // displays survive.
            auto sizes = defaults.dictionary("enhancedDisplaySizes").value_or(platform::plist::Dictionary{});
            // The percentage is the width relative to the base width: 2560 over 1920 is stored as
            // about 133.3.
            sizes[key] = platform::plist::Dictionary{{"width", w},       {"height", h},  {"baseWidth", bw},
                                                     {"baseHeight", bh}, {"enabled", 1.0}, {"percent", w * 100 / bw}};
            defaults.set("enhancedDisplaySizes", platform::plist::Value(sizes));
        } else if (command == "select") {
            std::string key;
            words >> key;
            controller->selectDisplay(key);
            controller->session(key);
        } else if (command == "drag") {
            double value = 0;
            words >> value;
            controller->beginDrag();
            controller->updateDrag(value);
            // Read after the slider has moved. Nothing is applied here; the drag stays open until
            // "release" applies its size.
            if (auto preview = controller->dragPreview())
                say("preview " + std::get<0>(*preview) + " " + std::to_string(std::get<1>(*preview)) + "x" +
                    std::to_string(std::get<2>(*preview)));
            else
                say("preview none");
        } else if (command == "release") {
            if (auto s = controller->selectedSession()) s->applyDraggedSize();
        } else if (command == "resize") {
            std::int64_t width = 0;
            words >> width;
            if (auto s = controller->selectedSession()) {
                // Taken before the request, so the measured time includes the request itself.
                resizeStarted = system->clock().hostReading();
                s->requestWidth(width);
            }
        } else if (command == "restore") {
            controller->restoreSelectedResolution();
        } else if (command == "shutdown") {
            // "shutdown-done" comes from the callback and is separate from "ok shutdown". The
            // process keeps running afterwards and still takes commands.
            controller->prepareShutdown([] { say("shutdown-done"); });
        } else if (command == "refresh-cap" || command == "refresh-restore") {
            // An empty rate is how a restore is asked for; a cap passes the fixed rate.
            std::optional<double> hz;
            if (command == "refresh-cap") hz = vistrel::kRefreshCapRate;
            vistrel::applyRefreshCap(*system, hz, [] { say("refresh-done"); }, std::string(argv[1]));
        } else if (command == "quit") {
            // Returns early, so "quit" gets neither a report nor an "ok"; the caller waits for the
            // process to exit.
            system->mainRunLoop().stop(0);
            return;
        }
        // Reporting before the "ok" puts the state lines a command causes at once ahead of its
        // answer.
        report();
        say("ok " + command);
    };

    std::thread([&] {
        // The line is captured by value because the reader goes on to overwrite its own copy while
        // the posted task waits.
        for (std::string line; std::getline(std::cin, line);)
            system->mainRunLoop().post([&, line] { handle(line); });
        // End of input stops the loop as "quit" does, so the process does not linger when the test
        // that started it is gone.
        system->mainRunLoop().post([&] { system->mainRunLoop().stop(0); });
    }).detach();
    say("ready");
    int code = system->mainRunLoop().run();
    // The detached reader may still be blocked on standard input and holds references to locals of
    // main, so main must not return and destroy them. _Exit also skips the destructors, so leaving
    // does no restoring of its own: "shutdown" has to come first if the displays are to be put
    // back.
    std::_Exit(code);
}
