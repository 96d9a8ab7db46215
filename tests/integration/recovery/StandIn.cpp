// A stand-in for the main program in recovery tests. Usage:
//     recovery-stand-in <bundle path>
// Starts the safety supervisor (which launches the bundle's VistrelGuard),
// prints "ready true|false" and "folder <path>", then takes one command per
// line on standard input and answers each with "ok <command>":
//     gamma       record display 1's table and replace it with a dark one
//     register    register a render health record (arms the lease)
//     stall       make that record's queue stage stalled
//     freeze      stop the main thread until "thaw" (no heartbeats)
//     drop-lease  remove lease.json (only stays removed while unarmed)
//     stop        write the shutdown lease and exit
#include <QCoreApplication>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "Vistrel/capture/RenderHealth.h"
#include "platform/core/Json.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/recovery/SafetySupervisor.h"
#include "platform/core/Clock.h"
#include "platform/core/Files.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/display/GammaTables.h"
#include "platform/sim/SocketClient.h"

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::mutex thawMutex;
std::condition_variable thawed;
bool thawRequested = false;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    QCoreApplication application(argc, argv);
    auto system = platform::makeProductionSystem();
    platform::System::setCurrent(system.get());
    vistrel::configureAppLog(system->paths().home + "/Library/Logs/Glowmere/Glowmere.log",
                             vistrel::LogAppender::rotating);
    if (!platform::sim::connectFromEnvironment(*system)) say("no window server");

    auto supervisor = std::make_shared<vistrel::SafetySupervisor>(
        *system, vistrel::SafetySupervisor::Options{argv[1], std::nullopt, {}});
    auto health = std::make_shared<vistrel::RenderHealth>([&] { return system->clock().hostReading(); });

    auto handle = [&](const std::string& command) {
        if (command == "gamma") {
            auto& displays = system->get<platform::DisplayServices>();
            auto& gamma = system->get<platform::GammaTables>();
            auto original = gamma.transferTable(1, gamma.gammaTableCapacity(1));
            auto uuid = displays.displayUUID(1);
            if (!original.ok() || !uuid) return say("failed " + command);
            vistrel::SafetyGamma entry{1, uuid->toString(), original.value.red, original.value.green,
                                       original.value.blue};
            if (!supervisor->recordGamma(entry)) return say("failed " + command);
            platform::TransferTable dark{std::vector<float>(256, 0.1f), std::vector<float>(256, 0.1f),
                                         std::vector<float>(256, 0.1f)};
            if (gamma.setTransferTable(1, dark) != platform::DisplayError::success) return say("failed " + command);
        } else if (command == "register") {
            supervisor->registerHealth(health, 1u);
        } else if (command == "stall") {
            const platform::HostTime stalledSince = system->clock().hostReading() - platform::Seconds(10);
            vistrel::RenderHealth::TestApi(*health).update(
                [stalledSince](vistrel::RenderHealth::Stamps& s) { s.queuedAt = stalledSince; });
        } else if (command == "freeze") {
            say("ok " + command);
            std::unique_lock<std::mutex> lock(thawMutex);
            thawed.wait(lock, [] { return thawRequested; });
            return;
        } else if (command == "drop-lease") {
            (void)platform::files::removeAll(*supervisor->directory() + "/lease.json");
        } else if (command == "stop") {
            supervisor->stop();
            say("ok " + command);
            system->mainRunLoop().stop(0);
            return;
        } else {
            return say("unknown " + command);
        }
        say("ok " + command);
    };

    platform::RunLoop& loop = system->mainRunLoop();
    supervisor->start([](const std::string& message) { say("failure " + message); },
                      [&](bool ok) {
                          say(std::string("ready ") + (ok ? "true" : "false"));
                          say("folder " + supervisor->directory().value_or(""));
                          std::thread([&loop, &handle] {
                              std::string line;
                              while (std::getline(std::cin, line)) {
                                  if (line == "thaw") {
                                      std::lock_guard<std::mutex> lock(thawMutex);
                                      thawRequested = true;
                                      thawed.notify_all();
                                      continue;
                                  }
                                  loop.post([&handle, line] { handle(line); });
                              }
                          }).detach();
                      });
    int code = loop.run();
    platform::System::setCurrent(nullptr);
    std::_Exit(code);
}
