#pragma once
// One display configuration transaction: collect changes, then complete it
// for the login session, or cancel it at the first error. A transaction that
// is neither completed nor cancelled is cancelled on destruction.
#include <cstdint>

#include "platform/display/DisplayServices.h"

namespace brannock {

// Result codes of the worker beside the system's configuration errors.
inline constexpr std::int32_t kNoMatchingMode = 1000;
inline constexpr std::int32_t kMirrorSetPositions = 1001;
inline constexpr std::int32_t kInvalidLayout = 1002;

class DisplayTransaction {
public:
    explicit DisplayTransaction(platform::DisplayServices& displays) : displays_(displays) {}
    ~DisplayTransaction() {
        if (config_ != 0) (void)displays_.cancelConfiguration(config_);
    }
    DisplayTransaction(const DisplayTransaction&) = delete;
    DisplayTransaction& operator=(const DisplayTransaction&) = delete;

    // 0 or the error code of the begin call.
    std::int32_t begin() {
        auto result = displays_.beginConfiguration();
        if (!result.ok()) return platform::code(result.error);
        config_ = result.value;
        return 0;
    }
    std::int32_t setMode(std::uint32_t display, const platform::DisplayMode& mode) {
        return platform::code(displays_.configureDisplayWithMode(config_, display, mode));
    }
    std::int32_t setOrigin(std::uint32_t display, std::int32_t x, std::int32_t y) {
        return platform::code(displays_.configureDisplayOrigin(config_, display, x, y));
    }
    std::int32_t setMirror(std::uint32_t display, std::uint32_t source) {
        return platform::code(displays_.configureDisplayMirrorOfDisplay(config_, display, source));
    }
    std::int32_t complete() {
        auto config = config_;
        config_ = 0;
        return platform::code(displays_.completeConfiguration(config, platform::ConfigureOption::forSession));
    }
    void cancel() {
        if (config_ != 0) (void)displays_.cancelConfiguration(config_);
        config_ = 0;
    }
    // Completes when `error` is 0, else cancels; returns the final code.
    std::int32_t finish(std::int32_t error) {
        if (error != 0) {
            cancel();
            return error;
        }
        return complete();
    }

private:
    platform::DisplayServices& displays_;
    platform::DisplayConfigRef config_ = 0;
};

}  // namespace brannock
