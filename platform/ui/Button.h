#pragma once
// A push button and its cell. The cell holds what the face shows (title,
// image, state, highlight, enabled) and draws it in drawWithFrame; the
// button tracks the click (highlighted while the pointer is down inside) and
// runs its action on a release inside. Main thread only.
#include <functional>
#include <memory>
#include <string>

#include <QFont>
#include <QRectF>

#include "platform/ui/Symbols.h"
#include "platform/ui/View.h"

class QPainter;

namespace platform::ui {

enum class ImagePosition { noImage, imageOnly, imageLeading };
enum class ButtonType { momentaryPushIn, toggle };

class ButtonCell {
public:
    explicit ButtonCell(std::string title = {}) : title(std::move(title)) {}
    virtual ~ButtonCell() = default;
    // Paints the whole face into `frame` of `controlView`; the default draws nothing.
    virtual void drawWithFrame(QPainter& painter, const QRectF& frame, View* controlView);

    std::string title;
    Image image;
    ImagePosition imagePosition = ImagePosition::noImage;
    bool stateOn = false;
    bool highlighted = false;
    bool enabled = true;
    // The face shows the on state (the "shows state by" mask is not empty).
    bool showsStateBy = false;
};

// The system's push button face: a rounded bezel, darker while pressed, and
// the title centred in `font` (greyed while disabled).
class PushButtonCell : public ButtonCell {
public:
    explicit PushButtonCell(QFont font = {}) : font(std::move(font)) {}
    void drawWithFrame(QPainter& painter, const QRectF& frame, View* controlView) override;
    QFont font;
};

class Button : public View {
public:
    explicit Button(View* superview = nullptr);

    ButtonCell& cell() const { return *cell_; }
    void setCell(std::unique_ptr<ButtonCell> cell);

    const std::string& title() const { return cell_->title; }
    void setTitle(std::string title);
    void setImage(Image image);
    void setImagePosition(ImagePosition position);
    bool isOn() const { return cell_->stateOn; }
    void setOn(bool on);
    virtual bool isEnabled() const { return cell_->enabled; }
    virtual void setEnabled(bool enabled);
    void setButtonType(ButtonType type);
    ButtonType buttonType() const { return type_; }
    void setBordered(bool bordered) { bordered_ = bordered; }
    int tag = 0;

    // The action (target and selector in one).
    std::function<void()> action;
    // Runs the action as a click would.
    void performClick();

    void drawRect(QPainter& painter, const QRectF& dirty) override;
    void mouseDown(const Event& event) override;
    void mouseDragged(const Event& event) override;
    void mouseUp(const Event& event) override;
    bool acceptsFirstResponder() const override { return isEnabled(); }
    bool keyDown(const Event& event) override;

private:
    std::unique_ptr<ButtonCell> cell_;
    ButtonType type_ = ButtonType::momentaryPushIn;
    bool bordered_ = true;
};

}  // namespace platform::ui
