// A stand-in process for the cross-process tests: connects like every
// program does, creates a virtual display, prints "virtual <id>", and keeps
// the display until its standard input closes or it is killed.
#include <QCoreApplication>
#include <cstdio>
#include <unistd.h>

#include "platform/core/System.h"
#include "platform/display/VirtualDisplays.h"
#include "platform/sim/SocketClient.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    auto system = platform::makeProductionSystem();
    if (auto connected = platform::sim::connectFromEnvironment(*system); !connected) {
        std::fprintf(stderr, "%s\n", connected.error().message.c_str());
        return 3;
    }
    platform::VirtualDisplayDescriptor descriptor;
    descriptor.name = "Child (Vistrel)";
    descriptor.vendorID = 22100;
    descriptor.productID = descriptor.serialNumber = 4242;
    descriptor.maxPixelsWide = descriptor.maxPixelsHigh = 6144;
    auto display = system->get<platform::VirtualDisplays>().create(descriptor);
    if (!display || !display->applySettings({true, {{1920, 1080, 60}}})) {
        std::fprintf(stderr, "virtual display refused\n");
        return 4;
    }
    std::printf("virtual %u\n", display->displayID());
    std::fflush(stdout);
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    return 0;
}
