#pragma once
// The window number of the retro pointer's window, published by the retro
// pointer while its window exists; capture sessions only read it. Main thread.
#include <optional>

namespace vistrel {

std::optional<int>& retroCursorWindowNumber();

}  // namespace vistrel
