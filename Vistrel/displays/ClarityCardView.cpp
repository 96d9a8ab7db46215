/*
 * Builds a card around its own resolution control, bound to the given scaling controller and
 * marked as the external copy, with a close button above it. layout() insets the control and takes
 * its height from its preferred height at the current width; drawRect() paints the two nested
 * rounded fills behind. A click on the button goes through closePanel() to the owner's onClose,
 * and the card hides nothing itself.
 */
#include "Vistrel/displays/ClarityCardView.h"

#include <QPainter>

#include "Vistrel/displays/ResolutionControlView.h"
#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/HoverHelp.h"
#include "Vistrel/ui/ScalableLabel.h"
#include "Vistrel/ui/ThemedDrawing.h"
#include "platform/core/MainThread.h"
#include "platform/ui/Button.h"
#include "platform/ui/Symbols.h"
#include "platform/ui/Window.h"

namespace vistrel {

namespace {

constexpr const char* kCloseHelp = "Close and minimise Manage displays";

// The card's close button: the symbol alone, in the theme's icon colour.
class CloseButton final : public platform::ui::Button {
public:
    void drawRect(QPainter& painter, const QRectF&) override {
        painter.setRenderHint(QPainter::Antialiasing);
        platform::ui::drawSymbol(painter, "xmark", bounds(), themeIconColour());
    }
};

}  // namespace

ClarityCardView::ClarityCardView(DisplayScalingController& model, const QRectF& frame) {
    setFrame(frame);
    scroll = new platform::ui::View();
    controls = new ResolutionControlView(model);
    scroll->addSubview(controls);
    addSubview(scroll);
    controls->isExternalCopy = true;
    controls->heading->setText(ResolutionControlView::kExternalHeading);
    controls->setNeedsLayout();

    closeButton = new CloseButton();
    closeButton->setBordered(false);
    closeButton->setImage(platform::ui::Image::symbol("xmark"));
    closeButton->setImagePosition(platform::ui::ImagePosition::imageOnly);
    setHoverHelp(std::string(kCloseHelp), closeButton);
    closeButton->accessibilityHelp = kCloseHelp;
    closeButton->accessibilityLabel = kCloseHelp;
    closeButton->action = [this] { closePanel(); };
    addSubview(closeButton);
}

void ClarityCardView::closePanel() {
    platform::assertMainThread();
    // With no handler set, a click does nothing.
    if (onClose) onClose();
}

void ClarityCardView::layout() {
    const QRectF inner = bounds().adjusted(28, 28, -28, -28);
    scroll->setFrame(inner);
    // The 20 x 20 button touches the top right corner of the inner surface (inset 16) and overlaps
    // the scroll area (inset 28) by 8 points each way, which is why it is added after scroll.
    closeButton->setFrame(QRectF(bounds().width() - 36, 16, 20, 20));
    const double width = inner.width();
    // A card 56 points wide or narrower leaves no inner width; the height is then 0 and
    // preferredHeight is not asked about such a width.
    controls->setFrame(QRectF(0, 0, width, width > 0 ? controls->preferredHeight(width) : 0));
    controls->layout();
    setNeedsDisplay();
}

void ClarityCardView::drawRect(QPainter& painter, const QRectF&) {
    const AppTheme theme = AppTheme::current();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(roundedRect(bounds(), theme.radius + 8), theme.backgroundColour());
    painter.fillPath(roundedRect(bounds().adjusted(16, 16, -16, -16), theme.radius), theme.surfaceColour());
}

ClarityDuplicate::~ClarityDuplicate() {
    if (panel) panel->orderOut();
}

}  // namespace vistrel
