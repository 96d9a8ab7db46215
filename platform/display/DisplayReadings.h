#pragma once
// One reading of the display configuration for a caller that reads many
// facts of every display at once (a listing). Offered beside DisplayServices
// where each query is a trip to a remote window server; elsewhere absent, and
// every query simply reads live.
#include <memory>

namespace platform {

class DisplayReadings {
public:
    virtual ~DisplayReadings() = default;

    class Reading {
    public:
        virtual ~Reading() = default;
    };
    // While the returned reading is held, the calling thread's DisplayServices
    // queries may all be answered from one reading of the configuration taken
    // now, so they describe one moment and the server is asked once. Nothing
    // outlives it: a change made through DisplayServices ends it early, other
    // threads read live, and none is given (null) while one is held already
    // or the server cannot give one. Any thread.
    [[nodiscard]] virtual std::unique_ptr<Reading> holdOneReading() = 0;
};

// Holds one reading on `readings` when there are readings at all.
inline std::unique_ptr<DisplayReadings::Reading> holdOneReading(DisplayReadings* readings) {
    return readings ? readings->holdOneReading() : nullptr;
}

}  // namespace platform
