#pragma once
// The rounded panel under a section tab, and the workspace's "Minimise
// section" button with its hover lift. Main thread only.
#include <optional>

#include <QRectF>

#include "Vistrel/ui/HoverLift.h"
#include "platform/ui/Button.h"
#include "platform/ui/View.h"

namespace vistrel {

// Never the target of a click: the controls laid over it receive them.
class ControlsPanelView final : public platform::ui::View {
public:
    explicit ControlsPanelView(View* superview = nullptr);
    bool expanded = true;
    // Where the tab above sits: 0 left, 1 middle, 2 right; none: no tab.
    std::optional<int> tabJoin;
    // The corner radius the panel is drawn with.
    double cornerRadius() const;
    void drawRect(QPainter& painter, const QRectF& dirty) override;
    View* hitTest(QPointF) override { return nullptr; }
};

class WorkspaceCollapseButton final : public platform::ui::Button {
public:
    explicit WorkspaceCollapseButton(View* superview = nullptr);
    HoverLift hoverLift;

    void updateTrackingAreas() override;
    void mouseEntered(const platform::ui::Event& event) override;
    void mouseExited(const platform::ui::Event& event) override;
    void drawRect(QPainter& painter, const QRectF& dirty) override;

private:
    void lift(double target);
};

}  // namespace vistrel
