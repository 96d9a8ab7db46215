/*
 * Serialises display changes between worker processes and stores the last layout whose mirrors
 * passed the ownership check.
 */
#include "resolution-worker/ScalingLock.h"

#include "resolution-worker/LayoutGeometry.h"
#include "resolution-worker/WorkerFiles.h"

namespace brannock {

bool ScalingLock::take() { return lock_.lock().ok(); }

bool ScalingLock::tryTake() { return lock_.tryLock(); }

void ScalingLock::release() {
    lock_.unlock();
    // The callback may be empty, since the session clears it on destruction, and calling an empty
    // std::function throws.
    if (onRelease) onRelease();
}

bool ScalingLock::busy() const { return lock_.heldElsewhere(); }

void HealthFile::write(const Json& layout) const {
    if (!layout.is_array() || layout.empty() || !mirrorsOwned(layout, queries_)) return;
    (void)writeFileAtomically(path_, compactText(layout), false);
}

std::optional<Json> HealthFile::read() const { return readJSONFile(path_, JsonKind::Array); }

}  // namespace brannock
