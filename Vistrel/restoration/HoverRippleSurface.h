#pragma once
// The arrangement map's hover highlight with the restoration ripple: a view
// that shows a final wave over a picture of the display, held until it is
// revealed. The wave renders on the ripple view's own queue; the view only
// draws the latest finished frame. Main thread only (frames arrive from the
// render queue under a lock).
#include <QImage>
#include <QRectF>

namespace platform {
class System;
}

namespace vistrel {

class HoverRippleView;

// A running ripple view over `picture` that fills `bounds`; none when the
// ripple cannot be made (no GPU, no texture).
HoverRippleView* makeHoverRippleView(platform::System& system, const QRectF& bounds, const QImage& picture);

}  // namespace vistrel
