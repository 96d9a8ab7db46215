#pragma once
// The clarity card: a copy of the resolution panel shown on the external
// display being changed, so its sample text can be compared with the main
// display's; and the holder of the card's panel and the rulers. Main thread only.
#include <functional>
#include <memory>

#include "Vistrel/displays/ClarityRulers.h"
#include "platform/ui/View.h"

namespace platform::ui {
class Button;
class Window;
}

namespace vistrel {

class DisplayScalingController;
class ResolutionControlView;

class ClarityCardView : public platform::ui::View {
public:
    explicit ClarityCardView(DisplayScalingController& model, const QRectF& frame = {});

    std::function<void()> onClose;
    platform::ui::Button* closeButton = nullptr;
    // Holds the panel copy, clipped to the card's inner area.
    platform::ui::View* scroll = nullptr;
    ResolutionControlView* controls = nullptr;

    void closePanel();
    void layout() override;
    void drawRect(QPainter& painter, const QRectF& dirty) override;
};

class ClarityDuplicate {
public:
    ClarityDuplicate() = default;
    ~ClarityDuplicate();  // orders the panel out
    ClarityDuplicate(const ClarityDuplicate&) = delete;
    ClarityDuplicate& operator=(const ClarityDuplicate&) = delete;

    std::function<void()> onClose;
    std::unique_ptr<platform::ui::Window> panel;
    ClarityRulers rulers;
};

}  // namespace vistrel
