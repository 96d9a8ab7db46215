#include "Vistrel/controls/ImageMatchRoot.h"

#include <algorithm>

#include <QPainter>

#include "Vistrel/controls/ControlsView.h"
#include "Vistrel/controls/ImageMatchBoard.h"
#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "platform/core/MainThread.h"

namespace vistrel {

ImageMatchRoot::ImageMatchRoot(ControlsScrollView* s, ImageMatchBoard* b) : scroll(s), board(b) {
    controlsHost = new platform::ui::View();
    addSubview(controlsHost);
    controlsHost->addSubview(scroll);
    addSubview(board);
}

void ImageMatchRoot::layout() {
    platform::assertMainThread();
    const double W = bounds().width(), H = bounds().height();
    // The controls' scroll position.
    const QPointF position = scroll->contentView().boundsOrigin();
    // The controls column, laid out wider and scaled to fit.
    const double C = kControlsShare * W;
    const QRectF host = controlsRight ? QRectF(W - C, 0, C, H) : QRectF(0, 0, C, H);
    if (controlsHost->frame() != host) controlsHost->setFrame(host);
    const double L = std::max(C, kControlsLogicalWidth);
    const QSizeF logical(L, L * H / std::max(C, 1.0));
    if (controlsHost->bounds().size() != logical) controlsHost->setBoundsSize(logical);
    const QRectF scrollFrame(QPointF(0, 0), logical);
    if (scroll->frame() != scrollFrame) scroll->setFrame(scrollFrame);
    // The scroll position survives the new layout.
    scroll->tile();
    scroll->contentView().setBoundsOrigin(scroll->contentView().constrainBoundsOrigin(position));
    scroll->reflectScrolledClipView();
    // The board takes the rest.
    board->setFrame(controlsRight ? QRectF(0, 0, W - C, H) : QRectF(C, 0, W - C, H));
    board->layout();
    // A guide over the window covers the whole content.
    for (View* sub : subviews())
        if (auto* overlay = dynamic_cast<InputBlockingOverlayView*>(sub); overlay && overlay->frame() != bounds())
            overlay->setFrame(bounds());
    // The owner places what follows the layout (the duplicate board).
    if (onLayout) onLayout();
}

void ImageMatchRoot::drawRect(QPainter& painter, const QRectF&) {
    platform::assertMainThread();
    painter.fillRect(bounds(), AppTheme::current().backgroundColour());
}

}  // namespace vistrel
