#pragma once
// Putting the system pointer back after the retro pointer replaced its image.
#include "Vistrel/retro/RetroCursorLease.h"
#include "platform/cursor/CursorServices.h"

namespace vistrel {

// Sets the lease's catalogue cursor again when the system cursor still shows
// the retro replacement for it; leaves the pointer alone for a lease that
// hid the native cursor, an index outside the catalogue, or a pointer that no
// longer shows the replacement. True when the cursor was set.
bool restoreSystemPointer(platform::CursorServices& cursors, const RetroCursorLease& lease);

}  // namespace vistrel
