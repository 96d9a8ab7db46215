/*
 * Builds each event into one line of text and keeps the lines in one file per UTC day. The
 * caller's thread assembles and stamps the line, and the write itself is a job on the store's
 * queue. The folder, the waiting lines, the open handle and its byte count are worked on by those
 * jobs without a lock, so the queue must run them one at a time. Lines logged before setFolder
 * wait in memory and are written once the folder is known. Pruning and reading back select by
 * comparing stamps as text, which works because their fields have fixed widths and run from year
 * to millisecond.
 */
#include "CorvaneBetaKit/core/BetaLog.h"

#include <QRegularExpression>
#include <QString>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/core/Files.h"
#include "platform/core/Posix.h"
#include "platform/core/System.h"

namespace corvane {

namespace {

// A day file is read back whole; one this large was not written by the store.
constexpr std::uint64_t kMaxDayFileBytes = 8u << 20;

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::string_view(text).substr(0, prefix.size()) == prefix;
}
bool endsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && std::string_view(text).substr(text.size() - suffix.size()) == suffix;
}

const QRegularExpression& wellFormedLine() {
    static const QRegularExpression pattern(QString::fromLatin1(LogStore::kWellFormedLine));
    return pattern;
}


// Guards the pointer below, not the store it points to.
std::mutex sharedMutex;
std::shared_ptr<LogStore> sharedStore;

}  // namespace

std::string BetaValue::numberText(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // The bound keeps the cast within long long and the digits exact: 3.0 gives "3", while 1e15
    // falls through to "%.6g" and gives "1e+15". The plus sign is why kWellFormedLine allows "+"
    // in values.
    if (value == std::round(value) && std::fabs(value) < 1e15) return std::to_string(static_cast<long long>(value));
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.6g", value);
    return buffer;
}

void BetaLog::event(StaticText name, std::initializer_list<BetaPair> pairs) {
    event(name, std::vector<BetaPair>(pairs));
}

void BetaLog::event(StaticText name, const std::vector<BetaPair>& pairs) {
    std::string entry(name.validName());
    // Gives "name key=value key=value". validName() lets no blank or "=" into a name or key, so
    // the line can be split again at its blanks.
    for (const BetaPair& pair : pairs) {
        entry += ' ';
        entry += pair.key.validName();
        entry += '=';
        entry += pair.value.text();
    }
    LogStore::shared().append(std::move(entry));
}

LogStore::LogStore(std::shared_ptr<platform::DispatchQueue> queue, const platform::Clock& clock)
    : queue_(std::move(queue)), clock_(clock) {}

LogStore::~LogStore() { platform::closeFd(handle_); }

// The lock covers making and finding the store, so two first callers get the same one. The
// reference does not own it: after setShared(), an earlier reference is good only while something
// else holds that store.
LogStore& LogStore::shared() {
    std::lock_guard<std::mutex> lock(sharedMutex);
    if (!sharedStore) {
        platform::System& system = platform::System::current();
        sharedStore = std::make_shared<LogStore>(system.makeQueue(kQueueLabel), system.clock());
    }
    return *sharedStore;
}

void LogStore::setShared(std::shared_ptr<LogStore> store) {
    std::lock_guard<std::mutex> lock(sharedMutex);
    sharedStore = std::move(store);
}

std::string LogStore::stampText(platform::WallTime time) {
    long long millis = std::llround(platform::secondsOf(time) * 1000.0);
    long long seconds = millis / 1000;
    long long fraction = millis % 1000;
    // C++ division rounds toward zero, so a time before 1970 leaves a negative remainder. For
    // -0.25 s, millis is -250, giving 0 and -250, which become second -1 and fraction 750.
    if (fraction < 0) fraction += 1000, seconds -= 1;
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    ::gmtime_r(&t, &parts);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, fraction);
    return buffer;
}

void LogStore::append(std::string entry) {
    // Read here and not in the job, so the line carries the time of the call even when the queue
    // is behind.
    const platform::WallTime now = clock_.wallReading();
    queue_->async([this, now, entry = std::move(entry)] { write(stampText(now) + " " + entry); });
}

void LogStore::flush() {
    // An empty job is enough: sync returns when it has had its turn behind the writes queued
    // earlier.
    queue_->sync([] {});
}

void LogStore::write(const std::string& line) {
    if (!hasFolder_) {
        // When 500 lines wait, later ones are dropped, so the earliest lines of the run survive.
        if (pending_.size() < kPendingLimit) pending_.push_back(line);
        return;
    }
    // The date comes from the line's own stamp, so a line that waited past midnight still goes to
    // the file of its day.
    std::string day = line.substr(0, 10);
    if (day != handleDay_) {
        platform::closeFd(handle_);
        std::string path = platform::files::join(folder_, "activity-" + day + ".log");
        struct stat info {};
        // lstat looks at the name itself, so even a dangling link counts as present. Pruning rides
        // on the creation of a new day's file and so does not run for each line.
        if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
            (void)platform::files::createPrivateFile(path, "");
            pruneOldFiles();
        }
        // Never through a link; only a regular file of ours (a FIFO opened
        // read-write does not block, and is then refused).
        int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        // Checks the descriptor and not the path, so the file tested is the very one that was
        // opened.
        if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())) {
            platform::closeFd(fd);
        }
        handle_ = fd;
        bytesToday_ = 0;
        if (handle_ >= 0) {
            off_t end = ::lseek(handle_, 0, SEEK_END);
            // Starts from the size on disk, so the day's cap also holds across restarts.
            bytesToday_ = end > 0 ? static_cast<std::int64_t>(end) : 0;
            // A line cut by a crash: end it, so the next line stands on its own.
            char last = '\n';
            // This pread is why the file is opened for reading as well as appending. A full file
            // is left alone, since nothing more is written to it.
            if (bytesToday_ > 0 && bytesToday_ < kDayCap && ::pread(handle_, &last, 1, end - 1) == 1 && last != '\n') {
                (void)platform::writeAll(handle_, "\n");
                bytesToday_ += 1;
            }
        }
        // Set even when the open failed: the day's further lines are then dropped below without a
        // new attempt for each.
        handleDay_ = day;
    }
    if (handle_ < 0 || bytesToday_ >= kDayCap) return;
    (void)platform::writeAll(handle_, line + "\n");
    // The cap is tested before a line and not after, so the last one may cross it: at 1,999,990
    // bytes a 60-byte line still goes in and brings the count to 2,000,051.
    bytesToday_ += static_cast<std::int64_t>(line.size()) + 1;
    // The first 24 characters are the stamp with its "Z". The marker is written once, because the
    // check above turns away the lines that follow.
    if (bytesToday_ >= kDayCap) (void)platform::writeAll(handle_, line.substr(0, 24) + " beta.log_full\n");
}

void LogStore::setFolder(const std::string& folder) {
    queue_->sync([this, folder] {
        (void)platform::files::ensurePrivateFolder(folder);
        folder_ = folder;
        // Must be set before the loop below, or write() would put the lines back into pending_.
        hasFolder_ = true;
        pruneOldFiles();
        std::vector<std::string> taken;
        taken.swap(pending_);
        for (const std::string& line : taken) write(line);
    });
}

void LogStore::pruneOldFiles() {
    if (!hasFolder_ || !platform::files::isDirectory(folder_)) return;
    // Only the date is compared. At 10:00 on 4 March the cutoff is 1 March, and that day's file
    // stays because its later lines are still within the three days.
    std::string cutoff = stampText(clock_.wallReading() - kKeptSeconds).substr(0, 10);
    for (const std::string& name : platform::files::listFolder(folder_)) {
        if (!startsWith(name, "activity-") || !endsWith(name, ".log")) continue;
        // "activity-" is 9 characters long, and the date after it takes 10.
        std::string day = name.substr(9, 10);
        if (day < cutoff) ::unlink(platform::files::join(folder_, name).c_str());
    }
}

std::vector<std::string> LogStore::recentLines(platform::WallTime now, std::int64_t budget) {
    std::vector<std::string> result;
    queue_->sync([&] {
        if (!hasFolder_ || !platform::files::isDirectory(folder_)) return;
        std::string cutoff = stampText(now - kKeptSeconds);
        std::vector<std::string> kept;
        // The budget walk below takes the end of `kept` as the newest, so the order in which the
        // folder is listed matters.
        for (const std::string& name : platform::files::listFolder(folder_)) {
            if (!startsWith(name, "activity-") || !endsWith(name, ".log")) continue;
            auto bytes = platform::files::readOwnedRegularFile(platform::files::join(folder_, name), kMaxDayFileBytes);
            if (!bytes) continue;
            const std::string& text = *bytes;
            std::size_t start = 0;
            while (start <= text.size()) {
                std::size_t end = text.find('\n', start);
                if (end == std::string::npos) end = text.size();
                if (end > start) {
                    std::string line = text.substr(start, end - start);
                    // Comparing a whole line with a bare stamp is enough, as the stamp comes
                    // first. The pattern drops lines cut short in the stamp or otherwise out of
                    // shape.
                    if (!(line < cutoff) && wellFormedLine().match(QString::fromUtf8(line)).hasMatch()) {
                        kept.push_back(std::move(line));
                    }
                }
                start = end + 1;
            }
        }
        std::int64_t total = 0;
        std::size_t first = kept.size();
        // Walks back from the newest line and stops at the first that does not fit, so the result
        // has no gaps. With a budget of 100 and lines of 60, 30 and 50 bytes, it takes 51, then
        // 31, and stops at 61.
        while (first > 0) {
            std::int64_t size = static_cast<std::int64_t>(kept[first - 1].size()) + 1;
            if (total + size > budget) break;
            total += size;
            --first;
        }
        result.assign(kept.begin() + static_cast<std::ptrdiff_t>(first), kept.end());
    });
    return result;
}

}  // namespace corvane
