#pragma once
// The wait hook of this thread (setThreadWaitPump in Dispatch.h), for waits
// of other kinds that the hook can serve.

namespace platform {

// Whether this thread has a wait hook (a test loop's thread does).
bool hasThreadWaitPump();
// Runs the hook once; false when there is none or it ran nothing.
bool runThreadWaitPump();

}  // namespace platform
