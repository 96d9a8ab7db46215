#pragma once
// A linear slider and its cell. The cell places the bar and the knob and
// draws them (drawBar, drawKnob); the slider tracks a press: the knob jumps
// to the pointer, follows drags and the action runs on every change. Unlike
// a blocking tracking loop, the press ends in mouseUp, after which
// trackingEnded() runs. Arrow keys step by a twentieth of the range. Main thread only.
#include <functional>
#include <memory>

#include "platform/ui/View.h"

class QPainter;

namespace platform::ui {

class Slider;

class SliderCell {
public:
    virtual ~SliderCell() = default;
    // The bar's rectangle in the control (along the whole travel of the knob centre).
    virtual QRectF barRect(const Slider& slider) const;
    // The knob's rectangle for the slider's current value.
    virtual QRectF knobRect(const Slider& slider) const;
    virtual void drawBar(QPainter& painter, const QRectF& bar, bool flipped, Slider& slider);
    virtual void drawKnob(QPainter& painter, const QRectF& knob, Slider& slider);
    static constexpr double kKnobSide = 20;
};

class Slider : public View {
public:
    explicit Slider(View* superview = nullptr);

    SliderCell& cell() const { return *cell_; }
    void setCell(std::unique_ptr<SliderCell> cell);

    double minValue() const { return min_; }
    double maxValue() const { return max_; }
    void setRange(double min, double max);
    double value() const { return value_; }
    void setValue(double value);  // clamped into the range
    bool isVertical() const { return vertical_; }
    void setVertical(bool vertical);
    virtual bool isEnabled() const { return enabled_; }
    virtual void setEnabled(bool enabled);

    std::function<void()> action;
    // Sends the action; a subclass may adjust the value first.
    virtual void sendAction();

    // The value of a point along the bar.
    double valueAt(QPointF point) const;

    void drawRect(QPainter& painter, const QRectF& dirty) override;
    void mouseDown(const Event& event) override;
    void mouseDragged(const Event& event) override;
    void mouseUp(const Event& event) override;
    bool keyDown(const Event& event) override;
    bool acceptsFirstResponder() const override { return enabled_; }

protected:
    // After the press that mouseDown started has ended.
    virtual void trackingEnded(const Event&) {}
    bool tracking() const { return tracking_; }

private:
    std::unique_ptr<SliderCell> cell_;
    double min_ = 0, max_ = 1, value_ = 0;
    bool vertical_ = false;
    bool enabled_ = true;
    bool tracking_ = false;
};

}  // namespace platform::ui
