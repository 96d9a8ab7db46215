// A stand-in for a test process that is killed while its world runs (as a
// test's time limit does): starts the world's server as a test does, launches
// `program arguments…` on it, prints "world <socket>" and holds the world
// until its standard input closes or it is killed.
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/integration/support/SimEnvironment.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: sim-world-driver <program> [arguments…]\n");
        return 2;
    }
    auto world = integration::SimEnvironment::start("laptop-4k", 30);
    if (!world) {
        std::fprintf(stderr, "%s\n", world.error().message.c_str());
        return 3;
    }
    auto program = (*world)->spawn(argv[1], std::vector<std::string>(argv + 2, argv + argc));
    if (!program) return 4;
    std::printf("world %s\n", (*world)->socketPath().c_str());
    std::fflush(stdout);
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
