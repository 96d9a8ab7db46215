#pragma once
// The contract of one display's capture session, as its owner (the display's
// filter session) drives it: OverlayCapture under the name the capture engine
// uses for it. CaptureOverlayController is its production implementation.
#include "Vistrel/capture/OverlayCapture.h"

namespace vistrel {

using CaptureSession = OverlayCapture;

}  // namespace vistrel
