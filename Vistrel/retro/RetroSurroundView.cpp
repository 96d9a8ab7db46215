#include "Vistrel/retro/RetroSurroundView.h"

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
