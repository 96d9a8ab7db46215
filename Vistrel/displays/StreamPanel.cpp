#include "Vistrel/displays/StreamPanel.h"

#include "Vistrel/displays/PortraitSurface.h"
#include "platform/windows/Layer.h"

namespace vistrel {

StreamPanel::StreamPanel(platform::Rect contentRect)
    : platform::ui::Window(contentRect, platform::ui::style::nonactivatingPanel) {}

void StreamPanel::setSurface(std::shared_ptr<PortraitSurface> surface) {
    surface_ = std::move(surface);
    if (!surface_) {
        setContentLayer(nullptr);
        return;
    }
    auto layer = platform::Layer::make();
    layer->setBounds(surface_->bounds().size);
    layer->setMetalLayer(surface_->metalLayer());
    setContentLayer(layer);
}

}  // namespace vistrel
