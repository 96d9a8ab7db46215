#pragma once
// Display transfer ("gamma") tables: three channels of output levels 0...1 at
// evenly spaced inputs.
//
// A table stays set while its display is online and while the process that
// set it runs; when that process ends (or calls restoreColorSyncSettings) the
// display returns to its identity table. Any thread.
#include <cstdint>
#include <vector>

#include "platform/display/DisplayTypes.h"

namespace platform {

struct TransferTable {
    std::vector<float> red;
    std::vector<float> green;
    std::vector<float> blue;
    bool operator==(const TransferTable&) const = default;
};

class GammaTables {
public:
    virtual ~GammaTables() = default;
    // How many samples the display's hardware table holds; 0 for unknown ids.
    virtual std::uint32_t gammaTableCapacity(DisplayID display) = 0;
    // The current table with at most `capacity` samples per channel (the
    // hardware table resampled when it holds more). Errors: illegalArgument
    // for an unknown display, rangeCheck for a capacity of 0.
    virtual DisplayResult<TransferTable> transferTable(DisplayID display, std::uint32_t capacity) = 0;
    // Sets the table; the three channels must have the same number of samples,
    // at least 1 (else illegalArgument). The hardware keeps `capacity` samples
    // (the table is resampled to it). A display whose capacity is 0 refuses
    // with cannotComplete.
    virtual DisplayError setTransferTable(DisplayID display, const TransferTable& table) = 0;
    // Puts every table this process set back to the identity table.
    virtual void restoreColorSyncSettings() = 0;
};

}  // namespace platform
