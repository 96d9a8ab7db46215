#pragma once
// A verification run: with --verify-live-capture=<path> the program puts a
// moving test card on a display, optionally walks the selected display
// through four widths, and writes the overlay engine's own account of its
// health to a JSON report every two seconds for 150 seconds. Main thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/capture/CaptureVerificationCard.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "platform/core/Duration.h"
#include "platform/core/JsonFwd.h"

namespace platform {
class ServerWindow;
class System;
class Timer;
}  // namespace platform

namespace vistrel {

inline constexpr std::string_view kVerifyLiveCaptureSwitch = "--verify-live-capture=";
inline constexpr std::string_view kVerifyResizeSequenceSwitch = "--verify-resize-sequence";
inline constexpr std::string_view kVerifyDisplaySwitch = "--verify-display=";

// The rest of the first argument that begins with `prefix`.
std::optional<std::string> switchValue(const std::vector<std::string>& arguments, std::string_view prefix);
bool hasSwitch(const std::vector<std::string>& arguments, std::string_view whole);

class CaptureVerificationRun : public std::enable_shared_from_this<CaptureVerificationRun> {
public:
    // The scaling engine as the resize sequence uses it (the shell binds it).
    struct Resizer {
        std::function<bool()> canAdjustSelected;
        // Requests the width of the selected display when the engine allows it now.
        std::function<void(int width)> requestWidth;
    };

    static constexpr int kResizeWidths[4] = {1856, 1920, 1904, 1792};

    // None, and nothing done, without --verify-live-capture= among `arguments`.
    static std::shared_ptr<CaptureVerificationRun> startIfRequested(
        platform::System& system, const std::vector<std::string>& arguments,
        std::function<std::vector<DisplayInfo>()> displays, std::function<platform::json::Json()> status,
        Resizer resizer = {});
    ~CaptureVerificationRun();

    std::shared_ptr<platform::ServerWindow> window;
    std::shared_ptr<platform::Timer> timer;
    platform::HostTime began{};
    std::vector<platform::json::Json>& rows();

    // The overlay status as a report row keeps it.
    static platform::json::Json stripped(const platform::json::Json& status);
    void tickOnce();

    CaptureVerificationRun(platform::System& system, std::string reportPath);

private:
    struct State;
    void showCard(const DisplayInfo& target);
    void finishRun();

    platform::System& system_;
    std::unique_ptr<State> state_;
};

}  // namespace vistrel
