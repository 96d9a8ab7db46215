#include "platform/ui/Button.h"

namespace platform::ui {

void ButtonCell::drawWithFrame(QPainter&, const QRectF&, View*) {}

Button::Button(View* superview) : View(superview), cell_(std::make_unique<ButtonCell>()) {}

void Button::setCell(std::unique_ptr<ButtonCell> cell) {
    if (!cell) return;
    cell->title = cell_->title;
    cell->image = cell_->image;
    cell->imagePosition = cell_->imagePosition;
    cell->stateOn = cell_->stateOn;
    cell->enabled = cell_->enabled;
    cell->showsStateBy = cell_->showsStateBy;
    cell_ = std::move(cell);
    update();
}

void Button::setTitle(std::string title) {
    if (title == cell_->title) return;
    cell_->title = std::move(title);
    update();
}

void Button::setImage(Image image) {
    cell_->image = std::move(image);
    update();
}

void Button::setImagePosition(ImagePosition position) {
    cell_->imagePosition = position;
    update();
}

void Button::setOn(bool on) {
    if (on == cell_->stateOn) return;
    cell_->stateOn = on;
    update();
}

void Button::setEnabled(bool enabled) {
    if (enabled == cell_->enabled && (enabled || !cell_->highlighted)) return;
    cell_->enabled = enabled;
    if (!enabled) cell_->highlighted = false;
    update();
}

void Button::setButtonType(ButtonType type) {
    type_ = type;
    cell_->showsStateBy = type == ButtonType::toggle;
}

void Button::performClick() {
    if (!isEnabled()) return;
    if (type_ == ButtonType::toggle) setOn(!isOn());
    if (action) action();
}

void Button::drawRect(QPainter& painter, const QRectF&) { cell_->drawWithFrame(painter, bounds(), this); }

void Button::mouseDown(const Event& event) {
    if (!isEnabled()) return;
    cell_->highlighted = bounds().contains(convertFromWindow(event.locationInWindow));
    update();
}

void Button::mouseDragged(const Event& event) {
    if (!isEnabled()) return;
    const bool inside = bounds().contains(convertFromWindow(event.locationInWindow));
    if (inside != cell_->highlighted) {
        cell_->highlighted = inside;
        update();
    }
}

void Button::mouseUp(const Event& event) {
    const bool wasHighlighted = cell_->highlighted;
    cell_->highlighted = false;
    update();
    if (wasHighlighted && isEnabled() && bounds().contains(convertFromWindow(event.locationInWindow))) performClick();
}

bool Button::keyDown(const Event& event) {
    if (event.characters == " " && isEnabled()) {
        performClick();
        return true;
    }
    return false;
}

}  // namespace platform::ui
