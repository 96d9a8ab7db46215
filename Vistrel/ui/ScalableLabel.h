#pragma once
// A label whose font follows the theme and the text-size step: it keeps the
// font it was given as its base font and shows themedFont of it at the base
// size x textSizeScale, refreshed on every appearance change. Main thread only.
#include <optional>
#include <string>

#include "platform/core/Notifications.h"
#include "platform/ui/TextField.h"

namespace vistrel {

class ScalableLabel : public platform::ui::TextField {
public:
    explicit ScalableLabel(const QRectF& frame = {});
    std::optional<QFont> baseFont() const { return baseFont_; }
    void setFont(const QFont& font) override;
    void clearFont();
    void refreshFont();
    void viewDidMoveToSuperview() override;

private:
    std::optional<QFont> baseFont_;
    platform::ObserverToken observer_;
};

// A new label with the text, the system font of the size and weight as its
// base font, tail truncation, the palette's foreground colour, not editable,
// selectable.
ScalableLabel* makeThemedLabel(const std::string& text, double size, double weight);

}  // namespace vistrel
