#pragma once
// The toolbar's two-sided colour filter switch ("Off" | "Active") with its
// attention border, and the toolbar's background view. Main thread only.
#include <memory>
#include <vector>

#include <QRectF>

#include "platform/core/Duration.h"
#include "platform/core/Notifications.h"
#include "platform/ui/Button.h"

namespace platform {
class Timer;
}

namespace vistrel {

inline constexpr const char* kColourFilterAttentionAnimation = "colour-filter-attention";

class ColourFilterToggle final : public platform::ui::Button {
public:
    explicit ColourFilterToggle(const QRectF& frame = {});
    ~ColourFilterToggle() override;

    bool requestedEnabled = true;  // the colour filters are switched on
    bool paused = false;           // colour processing is paused or recovering
    bool attention = false;        // the panel asks the user to look here

    // The border the attention draws: width 0 when none; `pulse` names the
    // running animation (empty when static or none).
    struct AttentionBorder {
        double width = 0;
        double cornerRadius = 0;
        std::string pulse;
        platform::HostTime pulseStart{};
    };
    const AttentionBorder& attentionBorder() const { return border_; }

    // Clicks on the half that already shows the state only take focus.
    void mouseDown(const platform::ui::Event& event) override;
    void mouseUp(const platform::ui::Event& event) override;
    void viewDidMoveToWindow() override;
    void refreshAttention() { updateAttention(); }
    // Shows the border only while attention is asked, the filters are off,
    // the window is key and the application active; pulses unless Reduce Motion.
    void updateAttention();
    void drawRect(QPainter& painter, const QRectF& dirty) override;

    // The switch track for the bounds: the switch width, 28 x the text scale high, centred.
    QRectF trackRect() const;

private:
    void drawAttention(QPainter& painter) const;

    AttentionBorder border_;
    std::shared_ptr<platform::Timer> pulseTimer_;
    std::vector<platform::ObserverToken> observers_;
    bool swallowClick_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The pinned toolbar's background: the theme's background colour.
class ControlsToolbarView final : public platform::ui::View {
public:
    using View::View;
    void drawRect(QPainter& painter, const QRectF& dirty) override;
};

}  // namespace vistrel
