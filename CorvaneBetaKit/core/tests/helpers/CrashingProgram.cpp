// A program that crashes on purpose once the crash reporter is installed:
// the end-to-end test of crash detection runs it with a temporary HOME.
#include <csignal>
#include <cstdlib>
#include <string>

#include "platform/core/CrashReporter.h"

int main() {
    const char* home = std::getenv("HOME");
    if (!home) return 2;
    platform::installCrashReporter(home, {"corvane_crashing_program", "Crashing Program", "1.0", "7"});
    std::raise(SIGSEGV);
    return 0;
}
