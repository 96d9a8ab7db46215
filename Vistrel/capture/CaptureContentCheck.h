#pragma once
// Independent checks of a capture against pictures taken apart from its
// stream: 10 x 10 sRGB fingerprints, the desktop check (is the captured frame
// still the live desktop?) and the output check (does the overlay show the
// graded output the renderer expected?). Plain values; the session updates
// them on the main thread.
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "Vistrel/capture/CapturedSample.h"
#include "platform/core/Duration.h"
#include "platform/core/JsonFwd.h"

namespace platform::imaging {
class Context;
class Image;
}  // namespace platform::imaging

namespace vistrel {

struct CaptureFingerprint {
    // Red, green and blue of each pixel of a 10 x 10 sRGB rendering, row by row.
    std::vector<std::uint8_t> rgb;

    CaptureFingerprint() = default;
    explicit CaptureFingerprint(std::vector<std::uint8_t> bytes) : rgb(std::move(bytes)) {}
    CaptureFingerprint(const platform::imaging::Image& image, const platform::imaging::Context& context);

    // The share of cells (three bytes each) whose channels differ by more
    // than 72 in sum; 1 when either is empty or the lengths differ.
    static double difference(const CaptureFingerprint& a, const CaptureFingerprint& b);
    bool operator==(const CaptureFingerprint&) const = default;
};

// The desktop check.
struct CaptureContentCheck {
    std::optional<CaptureFingerprint> source;     // baseline of the captured frame
    std::optional<CaptureFingerprint> reference;  // baseline of the independent screenshot
    int mismatches = 0;
    bool isConsistent = false;
    double sourceChange = 0;
    double referenceChange = 0;

    // True when the capture is judged stale: it stood still on three probes in
    // a row while the desktop moved on.
    bool update(const CaptureFingerprint& sourceBefore, const CaptureFingerprint& source, const CaptureFingerprint& reference);
    platform::json::Json report() const;
};

// The output check.
struct PresentationContentCheck {
    std::optional<CaptureFingerprint> expected;
    std::optional<CaptureFingerprint> observed;
    int mismatches = 0;
    bool hasConfirmedOutput = false;
    bool isConsistent = false;
    double expectedChange = 0;
    double observedChange = 0;
    int revision = 0;
    platform::HostTime settleUntil{};

    // True when the presentation is judged stale: the expected output moved on
    // three probes in a row while the overlay's picture did not.
    bool update(const CaptureFingerprint& expected, const CaptureFingerprint& observed);
    // Empty again, keeping revision and settleUntil.
    void reset();
    platform::json::Json report() const;
};

struct ContentProbeCadence {
    platform::HostTime lastStarted = kHostDistantPast;
};

}  // namespace vistrel
