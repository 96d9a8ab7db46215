#pragma once
// The kit's activity log. Names, keys and values are built only from texts
// fixed at build time (a consteval constructor from a string literal),
// integers, floating values and Booleans: no run-time string (a path, a file
// name, a message) can reach a log line, because the types do not take one.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/core/Duration.h"

namespace platform {
class Clock;
class DispatchQueue;
}  // namespace platform

namespace corvane {

// A text fixed when the program is built. Only a string literal makes one;
// its validity as a log name is decided at compile time.
class StaticText {
public:
    template <std::size_t N>
    consteval StaticText(const char (&literal)[N]) : text_(literal, N - 1), valid_(isValidName(literal, N - 1)) {
        if (literal[N - 1] != '\0') throw "not a string literal";
    }
    constexpr std::string_view view() const { return text_; }
    // The text when it is a valid name, else "invalid_name".
    constexpr std::string_view validName() const { return valid_ ? text_ : std::string_view("invalid_name"); }
    constexpr bool operator==(const StaticText& other) const { return text_ == other.text_; }

private:
    // 1 to 64 bytes of A-Z a-z 0-9 . _ -
    static constexpr bool isValidName(const char* text, std::size_t size) {
        if (size < 1 || size > 64) return false;
        for (std::size_t i = 0; i < size; ++i) {
            char c = text[i];
            bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
            if (!ok) return false;
        }
        return true;
    }
    std::string_view text_;
    bool valid_;
};

// An enumeration logs its cases by fixed names: `logName(value)`, found by
// argument-dependent lookup, gives the case's StaticText.
template <typename T>
concept BetaLogName = requires(const T& value) {
    { logName(value) } -> std::convertible_to<StaticText>;
};

// One value of a log pair, kept as the exact text the line carries.
class BetaValue {
public:
    template <std::size_t N>
    consteval BetaValue(const char (&literal)[N]) : BetaValue(StaticText(literal).validName(), Tag{}) {}
    BetaValue(bool value) : BetaValue(std::string_view(value ? "true" : "false"), Tag{}) {}
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    BetaValue(T value) : BetaValue(std::string_view(decimal(value)), Tag{}) {}
    BetaValue(double value) : BetaValue(std::string_view(numberText(value)), Tag{}) {}

    static BetaValue bool_(bool value) { return BetaValue(value); }
    static BetaValue name(StaticText text) { return BetaValue(text.validName(), Tag{}); }
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    static BetaValue int_(T value) {
        return BetaValue(std::string_view(decimal(value)), Tag{});
    }
    template <std::floating_point T>
    static BetaValue double_(T value) {
        return BetaValue(static_cast<double>(value));
    }
    template <BetaLogName T>
    static BetaValue case_(const T& value) {
        return name(logName(value));
    }

    // "inf", "-inf", "nan"; whole values below 1e15 in magnitude as integers;
    // else "%.6g".
    static std::string numberText(double value);

    std::string_view text() const { return std::string_view(text_, size_); }
    bool operator==(const BetaValue& other) const { return text() == other.text(); }

private:
    struct Tag {};
    // Holds at most 64 bytes: every constructor's text fits.
    constexpr BetaValue(std::string_view text, Tag) : size_(static_cast<std::uint8_t>(text.size())) {
        for (std::size_t i = 0; i < sizeof text_; ++i) text_[i] = i < text.size() ? text[i] : '\0';
    }
    template <std::integral T>
    static std::string decimal(T value) {
        if constexpr (std::is_signed_v<T>) return std::to_string(static_cast<long long>(value));
        else return std::to_string(static_cast<unsigned long long>(value));
    }
    char text_[64];
    std::uint8_t size_;
};

// One key and value of an event.
struct BetaPair {
    StaticText key;
    BetaValue value;
};

struct BetaLog {
    // Queues one line; never fails; any thread.
    static void event(StaticText name, std::initializer_list<BetaPair> pairs = {});
    static void event(StaticText name, const std::vector<BetaPair>& pairs);
    static std::string validName(StaticText text) { return std::string(text.validName()); }
};

// The log's files and state. Every field is touched on `queue` only.
class LogStore {
public:
    static constexpr const char* kQueueLabel = "com.corvaneworkshop.betakit.log";
    static constexpr std::size_t kPendingLimit = 500;
    static constexpr std::int64_t kDayCap = 2'000'000;
    static constexpr platform::Seconds kKeptSeconds{259'200};
    static constexpr const char* kWellFormedLine =
        "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(?:\\.\\d{1,3})?Z [A-Za-z0-9_.-]{1,64}"
        "(?: [A-Za-z0-9_.-]{1,64}=[A-Za-z0-9_.+-]{1,64})*$";

    LogStore(std::shared_ptr<platform::DispatchQueue> queue, const platform::Clock& clock);
    ~LogStore();
    LogStore(const LogStore&) = delete;
    LogStore& operator=(const LogStore&) = delete;

    // The process's store, made on first use over System::current() (or the
    // one a test installed) and kept for the life of the process.
    static LogStore& shared();
    // Test support: the store shared() returns from now on (null: make a new
    // one on next use).
    static void setShared(std::shared_ptr<LogStore> store);

    // Stamps the entry with the time of the call and queues its write. Any thread.
    void append(std::string entry);
    // Waits on the queue: creates the folder, prunes old files and writes the
    // pending lines. Never from the queue itself.
    void setFolder(const std::string& folder);
    // Waits on the queue: the newest well-formed lines of the last three days
    // (as of `now`) whose UTF-8 lengths plus line feeds fit `budget`, oldest
    // first.
    std::vector<std::string> recentLines(platform::WallTime now, std::int64_t budget);
    // Returns once everything queued before has been written.
    void flush();

    // The stamp of a wall-clock time: "2025-03-01T10:15:30.123Z".
    static std::string stampText(platform::WallTime time);

private:
    void write(const std::string& line);
    void pruneOldFiles();
    std::shared_ptr<platform::DispatchQueue> queue_;
    const platform::Clock& clock_;
    // Queue state.
    std::string folder_;
    bool hasFolder_ = false;
    std::vector<std::string> pending_;
    int handle_ = -1;
    std::string handleDay_;
    std::int64_t bytesToday_ = 0;
};

}  // namespace corvane
