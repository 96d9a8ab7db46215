// vistrel-sim-server: holds one simulated world and serves it over a Unix
// socket to every process of a run.
//
//   vistrel-sim-server [--scenario <file or name>] [--socket <path>] [--quiet] [--until-input-ends]
//
// Prints "ready" on standard output once it listens, echoes each world change
// on standard error (unless --quiet), and exits cleanly on SIGTERM or SIGINT;
// with --until-input-ends also once its standard input ends (the program
// that started it closed it or died). At its end it kills every program that
// runs on its socket (VISTREL_SIM_SOCKET), so none waits for ever on a world
// that is gone.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

#include <QGuiApplication>

#include "platform/core/Files.h"
#include "platform/core/ProcessIdentity.h"
#include "platform/sim/CaptureWorld.h"
#include "platform/sim/Scenario.h"
#include "platform/sim/Server.h"
#include "platform/sim/SocketClient.h"
#include "platform/sim/SpacesWorld.h"
#include "platform/sim/World.h"

namespace {

// Read by the signal handler and the input watch: lock-free.
std::atomic<platform::sim::Server*> gServer{nullptr};

void onSignal(int) {
    if (auto* server = gServer.load()) server->stop();
}

// Stops the server once standard input reaches its end or fails.
void stopWhenInputEnds() {
    std::thread([] {
        char buffer[256];
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n > 0 || (n < 0 && errno == EINTR)) continue;
            break;
        }
        if (auto* server = gServer.load()) server->stop();
    }).detach();
}

int usage() {
    std::fprintf(stderr,
                 "usage: vistrel-sim-server [--scenario <file or name>] [--socket <path>] [--quiet] [--until-input-ends]\n"
                 "  the socket defaults to $VISTREL_SIM_SOCKET; the scenario to \"%s\"\n",
                 platform::sim::kDefaultScenario);
    return 2;
}

// A scenario name may name a file installed next to the tools.
std::string locateScenario(const std::string& name, const char* argv0) {
    namespace files = platform::files;
    if (files::exists(name) || name.find('/') != std::string::npos) return name;
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string exe = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string(argv0);
    std::string file = name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0 ? name : name + ".json";
    std::string installed = files::join(files::parent(files::parent(exe)), "share/vistrel-sim/scenarios/" + file);
    return files::exists(installed) ? installed : name;
}

}  // namespace

int main(int argc, char** argv) {
    std::string scenario = platform::sim::kDefaultScenario;
    const char* env = std::getenv(platform::sim::kSocketEnvironmentVariable);
    std::string socket = env ? env : "";
    bool quiet = false, untilInputEnds = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--scenario" || arg == "--socket") && i + 1 < argc) {
            (arg == "--scenario" ? scenario : socket) = argv[++i];
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (arg == "--until-input-ends") {
            untilInputEnds = true;
        } else if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else {
            std::fprintf(stderr, "vistrel-sim-server: unknown argument \"%s\"\n", arg.c_str());
            return usage();
        }
    }
    if (socket.empty()) {
        std::fprintf(stderr, "vistrel-sim-server: no socket: pass --socket or set VISTREL_SIM_SOCKET\n");
        return usage();
    }

    // Fonts for what the world draws itself (the menu bar's titles). The world
    // shows nothing on the host, so Qt's offscreen platform whatever DISPLAY says.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QGuiApplication fonts(qtArgc, qtArgv);

    auto world = platform::sim::World::loadFile(locateScenario(scenario, argv[0]));
    if (!world) {
        std::fprintf(stderr, "vistrel-sim-server: %s\n", world.error().message.c_str());
        return 1;
    }
    if (!quiet)
        (*world)->setLogObserver([](const std::string& line) { std::fprintf(stderr, "world: %s\n", line.c_str()); });
    // The system's wallpaper store and Spaces preferences go into this run's home.
    if (const char* home = std::getenv("HOME"); home && *home) platform::sim::setWallpaperStoreHome(**world, home);
    platform::sim::setCompositorThreads(**world, 0);  // the compositor draws on every core
    platform::sim::setCaptureDrawsAhead(**world, true);  // a changed picture is drawn by its refresh
    auto server = platform::sim::Server::listen(std::move(world.value()), socket);
    if (!server) {
        std::fprintf(stderr, "vistrel-sim-server: %s\n", server.error().message.c_str());
        return 1;
    }
    gServer = server->get();
    if (untilInputEnds) stopWhenInputEnds();
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::printf("ready\n");
    std::fflush(stdout);
    int status = (*server)->run();
    gServer = nullptr;
    (void)platform::killProcessesWithEnvironment(platform::sim::kSocketEnvironmentVariable, socket, platform::Seconds(10));
    return status;
}
