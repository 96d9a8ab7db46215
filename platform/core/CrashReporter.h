#pragma once
// The stand-in for the system's crash reporter: a fatal signal (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP) writes one report,
// "<process name>-<UTC stamp>.ips" in <home>/Library/Logs/DiagnosticReports
// (a JSON header line, then a JSON body with the exception, the termination,
// the crashed thread's frames from backtrace and the loaded images), then
// the signal is raised again with its default action. The handler uses only
// async-signal-safe calls on buffers prepared here.
#include <string>

namespace platform {

struct CrashReporterIdentity {
    std::string processName;  // the report's name and "procName"
    std::string appName;      // header "app_name"
    std::string appVersion;   // header "app_version"
    std::string buildVersion;  // header "build_version"
};

// Installs the handlers once per process (later calls do nothing) and makes
// the report folder. Call early, on the main thread.
void installCrashReporter(const std::string& home, const CrashReporterIdentity& identity);

// The identity of the running process: its executable's name and the main
// bundle's name, version and build.
CrashReporterIdentity currentCrashReporterIdentity();

}  // namespace platform
