/*
 * Translates display errors to log names and raw numbers to display errors. Both directions fall
 * back to failure, so an unrecognised value is never reported as success.
 */
#include "platform/display/DisplayTypes.h"

namespace platform {

const char* toString(DisplayError error) {
    switch (error) {
        case DisplayError::success: return "success";
        case DisplayError::failure: return "failure";
        case DisplayError::illegalArgument: return "illegal-argument";
        case DisplayError::invalidConnection: return "invalid-connection";
        case DisplayError::cannotComplete: return "cannot-complete";
        case DisplayError::notImplemented: return "not-implemented";
        case DisplayError::rangeCheck: return "range-check";
        case DisplayError::typeCheck: return "type-check";
        case DisplayError::invalidOperation: return "invalid-operation";
        case DisplayError::noneAvailable: return "none-available";
    }
    // Reached only by a value that matches no enumerator, such as one cast from an arbitrary
    // integer.
    return "failure";
}

// The switch works on the full 64-bit value: 4294967296 maps to failure, whereas narrowing it to
// 32 bits first would give 0, which is success.
DisplayError displayErrorFromCode(std::int64_t value) {
    switch (value) {
        case 0: return DisplayError::success;
        case 1001: return DisplayError::illegalArgument;
        case 1002: return DisplayError::invalidConnection;
        case 1004: return DisplayError::cannotComplete;
        case 1006: return DisplayError::notImplemented;
        case 1007: return DisplayError::rangeCheck;
        case 1008: return DisplayError::typeCheck;
        case 1010: return DisplayError::invalidOperation;
        case 1011: return DisplayError::noneAvailable;
        default: return DisplayError::failure;
    }
}

}  // namespace platform
