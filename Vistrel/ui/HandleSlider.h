#pragma once
// The slider family: HandleSlider (hand cursors, hover-enlarged handle,
// double-click reset, the drag inside the drag session), the themed
// horizontal slider and the vertical colour gradient slider. Main thread only.
#include <functional>
#include <optional>

#include <QColor>
#include <QPointF>

#include "platform/ui/Slider.h"

namespace vistrel {

class HandleSlider : public platform::ui::Slider {
public:
    explicit HandleSlider(const QRectF& frame = {});

    std::function<void()> onReset;
    std::optional<QPointF> pointerLocation() const { return pointerLocation_; }
    bool draggingHandle() const { return draggingHandle_; }

    virtual void updateCursor();
    virtual void trackPointer(const platform::ui::Event& event);

    void setEnabled(bool enabled) override;
    void resetCursorRects() override;
    void viewDidMoveToWindow() override;
    void updateTrackingAreas() override;
    void mouseEntered(const platform::ui::Event& event) override;
    void mouseMoved(const platform::ui::Event& event) override;
    void mouseExited(const platform::ui::Event& event) override;
    void mouseDown(const platform::ui::Event& event) override;

    // The double-click reset without onReset: 0 clamped into the range.
    static double resetValue(double min, double max);

protected:
    // The press ends in mouseUp rather than inside mouseDown: a subclass that
    // prepares before the base mouseDown finishes here, after the session
    // has ended, draggingHandle is false and the cursor is updated.
    virtual void didFinishDrag() {}
    void trackingEnded(const platform::ui::Event& event) override;

private:
    std::optional<QPointF> pointerLocation_;
    bool draggingHandle_ = false;
};

// Whether a cell should draw its handle enlarged.
bool handleEmphasised(const platform::ui::Slider& slider, const QRectF& knob);

class ThemedSliderCell : public platform::ui::SliderCell {
public:
    void drawBar(QPainter& painter, const QRectF& bar, bool flipped, platform::ui::Slider& slider) override;
    void drawKnob(QPainter& painter, const QRectF& knob, platform::ui::Slider& slider) override;
};

class ThemedSlider : public HandleSlider {
public:
    explicit ThemedSlider(const QRectF& frame = {});
};

class ColourBrightnessSliderCell : public platform::ui::SliderCell {
public:
    QRectF barRect(const platform::ui::Slider& slider) const override;
    void drawBar(QPainter& painter, const QRectF& bar, bool flipped, platform::ui::Slider& slider) override;
    void drawKnob(QPainter& painter, const QRectF& knob, platform::ui::Slider& slider) override;
};

class ColourBrightnessSlider : public HandleSlider {
public:
    explicit ColourBrightnessSlider(const QRectF& frame = {});
    std::optional<int> globalFunction;
    bool showsSaturation = false;
    QColor colour;
};

}  // namespace vistrel
