#pragma once
// The click-through panels that present display changes (the still cover,
// the ripple windows, the progress and Ready notices): borderless,
// non-activating, on every Space, ignoring the mouse and kept out of every
// capture. Main thread only.
#include <cstdint>
#include <memory>

#include "platform/display/DisplayTypes.h"

namespace vistrel {

class ClickThroughCaptureWindow;

inline constexpr int kRippleWindowLevel = 1001;  // the ripple and the still cover
inline constexpr int kNoticeWindowLevel = 1002;  // progress and Ready notices, above the cover
// All Spaces, stationary, ignored by window cycling, full-screen auxiliary.
inline constexpr std::uint32_t kPresentationCollectionBehaviour = 337;

struct PresentationWindowOptions {
    platform::Rect frame;
    int level = kRippleWindowLevel;
    bool opaque = false;  // opaque windows get a black background
};

// A new window, ordered out, at alpha 1.
std::unique_ptr<ClickThroughCaptureWindow> makePresentationWindow(const PresentationWindowOptions& options);

}  // namespace vistrel
