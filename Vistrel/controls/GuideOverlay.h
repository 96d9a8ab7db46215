#pragma once
// The guide: a card over the whole controls window on a dimmed backdrop
// that takes every click, scroll and gesture meant for the controls below.
// The card holds the product line, "Your display guide", a close button, the
// six section tabs (one row, or a grid when narrow), the scrolling guide
// text, a position hint, the studio credit and "Done". The tabs follow the
// reading position and jump to their section; the keyboard drives it all.
// Main thread only.
#include <functional>
#include <optional>
#include <vector>

#include <QImage>

#include "Vistrel/controls/GuideText.h"
#include "Vistrel/ui/ThemedButton.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "platform/core/Notifications.h"
#include "platform/ui/Button.h"

namespace platform::ui {
class ScrollView;
}

namespace vistrel {

class ControlsContainer;
class CorvaneWorkshopCredit;
class ScalableLabel;

class GuideButton final : public ThemedButton {
public:
    using ThemedButton::ThemedButton;
    bool acceptsFirstResponder() const override { return isEnabled() && !isHiddenOrHasHiddenAncestor(); }
};

class GuideTabButton final : public platform::ui::Button {
public:
    GuideTabButton();
    bool selected = false;
    std::function<void(int step)> onStep;
    std::function<void(const platform::ui::Event&)> onScroll;

    bool acceptsFirstResponder() const override { return true; }
    bool keyDown(const platform::ui::Event& event) override;
    void scrollWheel(const platform::ui::Event& event) override;
    void resetCursorRects() override;
    void drawRect(QPainter& painter, const QRectF& dirty) override;
};

// The guide's tab geometry for a card width and text-size step: the tabs'
// frames in the card and the bottom of the tab block.
struct GuideTabLayout {
    std::vector<QRectF> frames;
    int columns = 6;  // 6: one row
    double bottom = 0;
};
GuideTabLayout guideTabLayout(double cardWidth, const std::vector<double>& naturalWidths, int step);

class InstructionsOverlayView final : public InputBlockingOverlayView {
public:
    static constexpr double kBackdropSlop = 3;
    static constexpr double kLineStep = 40;

    explicit InstructionsOverlayView(const QRectF& frame);
    ~InstructionsOverlayView() override;

    std::function<void()> onClose;
    GuideSnapshot snapshot;
    ControlsContainer* card = nullptr;
    ScalableLabel* eyebrow = nullptr;
    ScalableLabel* heading = nullptr;
    GuideButton* closeButton = nullptr;
    GuideButton* doneButton = nullptr;
    platform::ui::ScrollView* scrollView = nullptr;
    InstructionsContentView* content = nullptr;
    ScalableLabel* scrollHint = nullptr;
    CorvaneWorkshopCredit* credit = nullptr;
    std::vector<GuideTabButton*> tabs;
    int selectedSection = 0;
    std::optional<QPointF> backdropDown;
    double navigationBottom = 0;
    bool layingOut = false;

    void closeGuide();
    void selectTab(int section);
    void step(int fromSection, int step);
    void refreshScrollHint();
    void refreshAppearance();
    void scrollContent(double y);
    // The views Tab visits, in order.
    std::vector<platform::ui::View*> keyViewLoop() const;

    void layout() override;
    void drawRect(QPainter& painter, const QRectF& dirty) override;
    bool acceptsFirstResponder() const override { return true; }
    bool keyDown(const platform::ui::Event& event) override;
    void scrollWheel(const platform::ui::Event& event) override;
    void mouseDown(const platform::ui::Event& event) override;
    void mouseDragged(const platform::ui::Event& event) override;
    void mouseUp(const platform::ui::Event& event) override;

private:
    void scrollToSection(int section);
    std::vector<platform::ObserverToken> observers_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// A picture of `rect` of `view` (none: its bounds) at most `width` wide and
// 320 high, never enlarged; hidden ancestors are shown for the picture and
// hidden again. A null image when the rectangle is not more than 1 point in
// both directions inside the view.
QImage snapshotImage(platform::ui::View& view, std::optional<QRectF> rect, double width);

}  // namespace vistrel
