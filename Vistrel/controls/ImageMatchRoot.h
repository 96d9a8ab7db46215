#pragma once
// The Controls window's content during side-by-side match: the controls in
// a column of 40 % of the width (laid out at least 560 points wide and
// scaled to fit) on one side, the match board filling the rest. Main thread only.
#include <functional>

#include "platform/ui/View.h"

namespace vistrel {

class ControlsScrollView;
class ImageMatchBoard;

class ImageMatchRoot final : public platform::ui::View {
public:
    static constexpr double kControlsShare = 0.4;
    static constexpr double kControlsLogicalWidth = 560;

    // Takes `scroll` (into a new controls host) and `board` as subviews.
    ImageMatchRoot(ControlsScrollView* scroll, ImageMatchBoard* board);

    platform::ui::View* controlsHost = nullptr;
    ControlsScrollView* scroll = nullptr;
    ImageMatchBoard* board = nullptr;
    bool controlsRight = true;
    std::function<void()> onLayout;

    void layout() override;
    void drawRect(QPainter& painter, const QRectF& dirty) override;
};

}  // namespace vistrel
