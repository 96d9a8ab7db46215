#pragma once
// The host clock as benchmarks read it: real time, for the stretch they time.
#include "platform/core/Clock.h"

namespace vistrel::bench {

inline platform::HostTime hostNow() { return platform::SystemClock::shared().hostReading(); }

}  // namespace vistrel::bench
