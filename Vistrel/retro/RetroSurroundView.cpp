#include "Vistrel/retro/RetroSurroundView.h"

#include <algorithm>

#include "platform/windows/Layer.h"

namespace vistrel {

RetroSurroundView::RetroSurroundView() : layer_(platform::Layer::make()) {
    layer_->setHidden(true);
    layer_->setAnchorPoint({0, 0});
}

void RetroSurroundView::setFrame(const platform::Rect& frame) {
    frame_ = frame;
    layer_->setBounds(frame.size);
    layer_->setPosition(frame.origin);
}

}  // namespace vistrel

namespace vistrel {

void RetroSurroundView::update(const RetroSettings& settings) {
    settings_ = settings;
    // This build has no frame artwork for any filter.
    layer_->setHidden(true);
}

void RetroSurroundView::setPresentationAmount(double amount) {
    presentationAmount_ = std::clamp(amount, 0.0, 1.0);
    layer_->setOpacity(presentationAmount_);
}

void RetroSurroundView::hideFrame() { layer_->setHidden(true); }

}  // namespace vistrel

#include "Vistrel/retro/RetroCursorWindow.h"

namespace vistrel {

std::optional<int>& retroCursorWindowNumber() {
    static std::optional<int> number;
    return number;
}

}  // namespace vistrel
