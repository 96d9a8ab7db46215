#pragma once
// Lengths of time as types. A constant or parameter that is a length of time
// is a `Seconds`, so its unit is in its type; `.count()` gives the plain
// seconds that the clocks' readings (Clock.h) and the run loop take. A
// reading of one of the three clocks stays a plain double in seconds and is
// never mixed with another clock's.
#include <chrono>

namespace platform {

using Seconds = std::chrono::duration<double>;
using Milliseconds = std::chrono::duration<double, std::milli>;

}  // namespace platform
