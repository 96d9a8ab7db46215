/*
 * Turns a fatal signal into a report file, with the work split between normal running and the
 * signal handler. installCrashReporter fills the static `prepared` block with the folder, cleaned
 * names, opening JSON and address ranges of the loaded images, and registers onFatalSignal last.
 * When a signal arrives, writeReport builds first the path and then the report in the same buffer,
 * matching stack addresses against the stored ranges. Two atomic flags keep installation and
 * report writing to one run each.
 */
#include "platform/core/CrashReporter.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/core/Bundle.h"
#include "platform/core/Files.h"
#include "platform/core/ProcessIdentity.h"

namespace platform {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
// Images beyond this count are not recorded, and frames inside them are written as empty objects.
constexpr std::size_t kMaxImages = 96;
constexpr int kMaxFrames = 64;

struct Image {
    char name[96];
    std::uintptr_t base;  // load address of the image's first segment
    // Half-open range spanning the loadable segments, gaps between them included.
    std::uintptr_t start, end;
};

// Everything the handler touches, prepared before any signal.
struct Prepared {
    char folder[4096];
    char processName[96];
    char header[2048];  // header line, line feed, then the body's opening members
    Image images[kMaxImages];
    std::size_t imageCount;
    // Holds the path first and the report afterwards; put() drops text that no longer fits.
    char buffer[64 * 1024];
    std::size_t used;
    void* frames[kMaxFrames];
};

Prepared prepared;
std::atomic<bool> installed{false};
std::atomic<bool> reporting{false};
// Lets the handler run even when the normal stack is exhausted. sigaltstack applies to the calling
// thread, so this serves the thread that installs the reporter.
char alternateStack[64 * 1024];

// Keeps [A-Za-z0-9 ._()+-], so a value needs no escaping in JSON.
std::string safeText(const std::string& text, std::size_t limit) {
    std::string out;
    for (char c : text.substr(0, limit)) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '.' ||
                  c == '_' || c == '(' || c == ')' || c == '+' || c == '-';
        // Replacement is per byte, so the output is as long as the input after the cut; a two-byte
        // UTF-8 letter becomes "--".
        out += ok ? c : '-';
    }
    return out;
}

// Cuts text that is too long and always terminates it. `size` must be at least 1, since size - 1
// would wrap at zero.
void copy(char* to, std::size_t size, const std::string& from) {
    std::size_t n = from.size() < size - 1 ? from.size() : size - 1;
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
}

// ---- Async-signal-safe writing into the buffer ----------------------------

void put(const char* text) {
    while (*text && prepared.used < sizeof prepared.buffer) prepared.buffer[prepared.used++] = *text++;
}

// Collects digits from the lowest up, pads with zeros, then reverses them: 7 with width 2 gives
// '7', '0' and prints "07". The do-while makes zero print as "0". `width` must not exceed the 32
// places in `digits`.
void putUnsigned(unsigned long long value, unsigned base = 10, int width = 0) {
    char digits[32];
    int n = 0;
    do {
        unsigned d = static_cast<unsigned>(value % base);
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        value /= base;
    } while (value && n < 31);
    while (n < width) digits[n++] = '0';
    char text[33];
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    text[n] = '\0';
    put(text);
}

const char* signalName(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        case SIGTRAP: return "SIGTRAP";
        default: return "SIGNAL";
    }
}

const char* exceptionType(int sig) {
    switch (sig) {
        case SIGSEGV: return "EXC_BAD_ACCESS";
        case SIGBUS: return "EXC_BAD_ACCESS";
        case SIGILL: return "EXC_BAD_INSTRUCTION";
        case SIGFPE: return "EXC_ARITHMETIC";
        case SIGTRAP: return "EXC_BREAKPOINT";
        // SIGABRT ends up here, unlike the faults named above.
        default: return "EXC_CRASH";
    }
}

const char* indicator(int sig) {
    switch (sig) {
        case SIGSEGV: return "Segmentation fault";
        case SIGBUS: return "Bus error";
        case SIGILL: return "Illegal instruction";
        case SIGFPE: return "Floating point exception";
        case SIGABRT: return "Abort trap";
        case SIGTRAP: return "Trace trap";
        default: return "Signal";
    }
}

// Days since 1970 to a civil date (proleptic Gregorian).
void civil(long long days, long long& year, unsigned& month, unsigned& day) {
    // Moves day 0 to 1 March of year 0, so a leap day falls at the end of a counted year. For
    // 1970-01-01 the steps give era 4, year of era 369, day of year 306 and mp 10, hence 1
    // January, with the year raised from 1969 to 1970.
    days += 719468;
    // Rounds down for negative days too, which keeps `doe` within 0 to 146096.
    long long era = (days >= 0 ? days : days - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(days - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    year = static_cast<long long>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    // Counted years begin in March, so January and February belong to the next calendar year.
    if (month <= 2) ++year;
}

void writeReport(int sig) {
    prepared.used = 0;
    // The path: <folder>/<process>-YYYY-MM-DD-HHMMSS.ips
    long long now = static_cast<long long>(::time(nullptr));
    long long year;
    unsigned month, day;
    civil(now / 86400, year, month, day);
    // Seconds since midnight UTC: 3661 becomes "010101" in the file name.
    long long secondOfDay = now % 86400;
    put(prepared.folder);
    put("/");
    put(prepared.processName);
    put("-");
    putUnsigned(static_cast<unsigned long long>(year), 10, 4);
    put("-");
    putUnsigned(month, 10, 2);
    put("-");
    putUnsigned(day, 10, 2);
    put("-");
    putUnsigned(static_cast<unsigned long long>(secondOfDay / 3600), 10, 2);
    putUnsigned(static_cast<unsigned long long>(secondOfDay / 60 % 60), 10, 2);
    putUnsigned(static_cast<unsigned long long>(secondOfDay % 60), 10, 2);
    put(".ips");
    prepared.buffer[prepared.used < sizeof prepared.buffer ? prepared.used : sizeof prepared.buffer - 1] = '\0';
    // O_EXCL refuses an existing name, so a second report from the same process name within the
    // same second is not written and the first one stays intact.
    int fd = ::open(prepared.buffer, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;

    prepared.used = 0;
    // The header text ends in a comma inside the open body object, so the next member must follow
    // directly.
    put(prepared.header);
    put("\"exception\":{\"type\":\"");
    put(exceptionType(sig));
    put("\",\"signal\":\"");
    put(signalName(sig));
    put("\"},\"termination\":{\"namespace\":\"SIGNAL\",\"code\":");
    putUnsigned(static_cast<unsigned>(sig));
    put(",\"indicator\":\"");
    put(indicator(sig));
    put(": ");
    putUnsigned(static_cast<unsigned>(sig));
    put("\"},\"faultingThread\":0,\"threads\":[{\"triggered\":true,\"queue\":\"main\",\"frames\":[");
    int count = ::backtrace(prepared.frames, kMaxFrames);
    for (int i = 0; i < count; ++i) {
        auto pc = reinterpret_cast<std::uintptr_t>(prepared.frames[i]);
        if (i) put(",");
        put("{");
        for (std::size_t k = 0; k < prepared.imageCount; ++k) {
            const Image& image = prepared.images[k];
            if (pc >= image.start && pc < image.end) {
                put("\"imageIndex\":");
                putUnsigned(k);
                put(",\"imageOffset\":");
                // The offset does not depend on where the image was loaded: pc 4660 in an image
                // based at 4096 gives 564.
                putUnsigned(pc - image.base);
                break;
            }
        }
        // An address outside the recorded images still yields "{}", which keeps the frame
        // positions.
        put("}");
    }
    put("]}],\"usedImages\":[");
    for (std::size_t k = 0; k < prepared.imageCount; ++k) {
        if (k) put(",");
        put("{\"name\":\"");
        put(prepared.images[k].name);
        put("\",\"base\":");
        putUnsigned(prepared.images[k].base);
        put("}");
    }
    put("]}\n");
    std::size_t done = 0;
    // write may accept just part of the data, so the loop resumes at `done`; an error or zero ends
    // it.
    while (done < prepared.used) {
        ssize_t n = ::write(fd, prepared.buffer + done, prepared.used - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
}

void onFatalSignal(int sig) {
    // One report per process, even when the writing itself faults.
    if (!reporting.exchange(true)) writeReport(sig);
    // The signal stays blocked while its handler runs, so the raise below takes effect on return,
    // and the default action then ends the process with the original signal.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
    ::raise(sig);
}

int collectImage(struct dl_phdr_info* info, size_t, void*) {
    if (prepared.imageCount >= kMaxImages) return 1;
    Image& image = prepared.images[prepared.imageCount];
    // Opposite extremes let the first loadable segment set both bounds; `end` still zero
    // afterwards means there was none, and the slot is reused.
    std::uintptr_t start = ~std::uintptr_t{0}, end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD) continue;
        std::uintptr_t from = info->dlpi_addr + segment.p_vaddr;
        start = from < start ? from : start;
        end = from + segment.p_memsz > end ? from + segment.p_memsz : end;
    }
    if (end == 0) return 0;
    // The main program is usually listed with an empty name, so prepared.processName must be
    // filled before the images are collected.
    std::string path = info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name : prepared.processName;
    copy(image.name, sizeof image.name, safeText(files::lastComponent(path), 80));
    image.base = start;
    image.start = start;
    image.end = end;
    ++prepared.imageCount;
    return 0;
}

}  // namespace

CrashReporterIdentity currentCrashReporterIdentity() {
    CrashReporterIdentity identity;
    // Set first because appName falls back to it; if the path is unknown it stays empty and
    // installCrashReporter uses "app".
    if (auto executable = currentExecutablePath()) identity.processName = files::lastComponent(*executable);
    const Bundle& bundle = Bundle::main();
    identity.appName = bundle.infoString("CFBundleName").value_or(identity.processName);
    identity.appVersion = bundle.infoString("CFBundleShortVersionString").value_or("");
    identity.buildVersion = bundle.infoString("CFBundleVersion").value_or("");
    return identity;
}

void installCrashReporter(const std::string& home, const CrashReporterIdentity& identity) {
    if (installed.exchange(true)) return;
    std::string folder = home + "/Library/Logs/DiagnosticReports";
    (void)files::createFolders(folder);
    copy(prepared.folder, sizeof prepared.folder, folder);
    copy(prepared.processName, sizeof prepared.processName, safeText(identity.processName.empty() ? "app" : identity.processName, 80));
    struct utsname system {};
    ::uname(&system);
    // The first line is a complete object, while the second is left open for writeReport to
    // finish. The length limits allow 360 bytes of values, so the text fits prepared.header uncut.
    std::string header = "{\"app_name\":\"" + safeText(identity.appName, 80) + "\",\"app_version\":\"" +
                         safeText(identity.appVersion, 40) + "\",\"build_version\":\"" + safeText(identity.buildVersion, 40) +
                         "\",\"bug_type\":\"309\"}\n{\"procName\":\"" + prepared.processName +
                         "\",\"osVersion\":{\"train\":\"" + safeText(std::string(system.sysname) + " " + system.release, 80) +
                         "\"},\"cpuType\":\"" + safeText(system.machine, 40) + "\",";
    copy(prepared.header, sizeof prepared.header, header);
    prepared.imageCount = 0;
    // Takes a snapshot: images loaded later are not in the list.
    dl_iterate_phdr(collectImage, nullptr);
    // backtrace loads its unwinder on first use: not inside the handler.
    void* warm[2];
    (void)::backtrace(warm, 2);
    stack_t stack {};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    ::sigaltstack(&stack, nullptr);
    // Handlers come last because a signal may arrive right after registration and needs `prepared`
    // complete.
    for (int sig : kFatalSignals) {
        struct sigaction action {};
        action.sa_handler = onFatalSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_ONSTACK;
        ::sigaction(sig, &action, nullptr);
    }
}

}  // namespace platform
