#pragma once
// The colour wheel control: a handle dragged over a hue disc (or clicked,
// nudged with the arrow keys, double-clicked or Delete/Escape to neutral),
// reporting ColourOffset values, with "WARM" and "COOL" labels along the rim
// that fade in and out on a 60 Hz main-loop timer. Main thread only.
#include <array>
#include <functional>
#include <memory>
#include <optional>

#include <QImage>

#include "Vistrel/colour/ColourMaths.h"
#include "Vistrel/colour/ColourModel.h"
#include "platform/core/Duration.h"
#include "platform/core/RunLoop.h"
#include "platform/ui/View.h"

namespace vistrel {

struct TemperatureLabelAnimation {
    struct HoverFade {
        platform::HostTime start{};
        std::array<double, 2> from{};
        double target = 0;
    };
    std::optional<platform::HostTime> introduction;
    std::optional<HoverFade> hoverFade;
    bool hovered = false;

    // "WARM" then "COOL" at media time t.
    std::array<double, 2> opacities(platform::HostTime t) const;
    bool isRunning(platform::HostTime t) const;
};

// The five disc images (256 x 256), one per tone in raw-value order, built once.
const std::array<QImage, 5>& colourWheelImages();
// One disc image (the routine the shared images are built with).
QImage makeColourWheelImage(WheelTone tone);

class ColourWheelView : public platform::ui::View {
public:
    explicit ColourWheelView(const QRectF& frame = {});
    ~ColourWheelView() override;

    std::optional<QImage> previewImage;
    bool usesDirectPositions = false;
    bool showsTemperatureLabels = true;
    ColourOffset neutralOffset;
    std::function<ColourOffset(ColourOffset)> snapPointerPosition;
    WheelTone tone = WheelTone::dark;
    ColourOffset offset;
    std::function<void(ColourOffset)> onChange;
    std::function<void()> onResetNeutral;
    TemperatureLabelAnimation temperatureLabels;
    bool hovering = false;
    std::optional<QPointF> pointerLocation;
    bool draggingHandle = false;

    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled);
    void applyEnabledState();

    // Disc rectangle (bounds inset by 5) and a view point in disc coordinates (y up).
    QRectF wheelRect() const;
    ColourOffset discCoordinates(QPointF point) const;
    QPointF wheelPoint(ColourOffset value) const;
    // Where the handle is drawn.
    QPointF handleCentre() const;

    void setOffset(double x, double y);
    void introduceTemperatureLabels(platform::HostTime mediaTime);
    void stopTemperatureLabels();
    void startTemperatureLabelTimer();
    void temperatureLabelTick();
    bool hasTemperatureTimer() const { return temperatureTimer_ != nullptr; }
    bool isPointerOnHandle() const;
    void updateHover(const platform::ui::Event& event);
    void track(const platform::ui::Event& event);
    void drawCurvedLabel(QPainter& painter, const std::string& text, const QColor& colour, const QFont& font,
                         double angle, double spacing, double radius);

    bool acceptsFirstResponder() const override { return enabled_; }
    bool becomeFirstResponder() override;
    bool resignFirstResponder() override;
    void viewDidMoveToWindow() override;
    void resetCursorRects() override;
    void updateTrackingAreas() override;
    void mouseEntered(const platform::ui::Event& event) override;
    void mouseMoved(const platform::ui::Event& event) override;
    void mouseExited(const platform::ui::Event& event) override;
    void mouseDown(const platform::ui::Event& event) override;
    void mouseDragged(const platform::ui::Event& event) override;
    void mouseUp(const platform::ui::Event& event) override;
    bool keyDown(const platform::ui::Event& event) override;
    void drawRect(QPainter& painter, const QRectF& dirty) override;

private:
    platform::HostTime now() const;
    bool isShownInVisibleWindow() const;
    void startFade(double target, bool hovered);
    void leaveHover();
    bool enabled_ = true;
    std::shared_ptr<platform::Timer> temperatureTimer_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace vistrel
