/*
 * Sets the catalogue cursor named by a lease again, but only after redrawing the retro replacement
 * from the lease's style and finding that same picture in the current system cursor. A check that
 * fails returns false before the pointer is touched.
 */
#include "Vistrel/recovery/PointerRestore.h"

#include "Vistrel/retro/RetroCursorArt.h"

namespace vistrel {

bool restoreSystemPointer(platform::CursorServices& cursors, const RetroCursorLease& lease) {
    if (lease.nativeHidden.value_or(false)) return false;
    auto catalogue = systemCursorCatalogue(cursors);
    // The negative test must come before the cast below, which would turn -1 into a huge index.
    if (lease.index < 0 || lease.index >= std::int64_t(catalogue.size())) return false;
    const auto& system = catalogue[std::size_t(lease.index)];
    if (!system || !RetroCursorBitmap::make(*system)) return false;
    auto replacement = pixelArtCursorImage(lease.index, lease.style.classic, lease.style.red, lease.style.green,
                                           lease.style.blue);
    if (!replacement) return false;
    auto replacementBitmap = RetroCursorBitmap::make(*replacement);
    auto current = cursors.currentSystemCursor();
    if (!current || !replacementBitmap) return false;
    auto currentBitmap = RetroCursorBitmap::make(*current);
    if (!currentBitmap || !currentBitmap->matches(*replacementBitmap)) return false;
    RetroCursorPlatform platform(&cursors);
    // Background setting is switched on just around the change and off again whether or not it
    // worked.
    if (!platform.setCursorInBackground(true)) return false;
    const bool set = cursors.setCurrentCursor(*system);
    (void)platform.setCursorInBackground(false);
    return set;
}

}  // namespace vistrel
