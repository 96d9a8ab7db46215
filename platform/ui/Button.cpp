/*
 * Draws a button through a replaceable cell and turns mouse and key input into clicks. The cell
 * holds the visible state; the button changes it, asks for a repaint, and drawRect() passes the
 * painting back to the cell. A press highlights, a drag follows the pointer, and a release inside
 * ends in performClick(), which the space key also uses.
 */
#include "platform/ui/Button.h"

#include <QPainter>
#include <QPen>

#include "platform/core/MainThread.h"

namespace platform::ui {

void ButtonCell::drawWithFrame(QPainter&, const QRectF&, View*) {}

void PushButtonCell::drawWithFrame(QPainter& painter, const QRectF& frame, View*) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-unit inset keeps the 1-wide outline inside the frame: for a width of 20 the path
    // runs from 0.5 to 19.5 and the stroke covers 0 to 20.
    const QRectF bezel = frame.adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(QColor(0, 0, 0, 64), 1));
    painter.setBrush(highlighted ? QColor(200, 200, 204) : QColor(252, 252, 252));
    painter.drawRoundedRect(bezel, 6, 6);
    painter.setFont(font);
    painter.setPen(enabled ? QColor(28, 28, 30) : QColor(28, 28, 30, 100));
    painter.drawText(frame, Qt::AlignCenter, QString::fromStdString(title));
    painter.restore();
}

Button::Button(View* superview) : View(superview), cell_(std::make_unique<ButtonCell>()) {}

void Button::setCell(std::unique_ptr<ButtonCell> cell) {
    // Refusing null keeps cell_ valid for the methods that dereference it unchecked.
    if (!cell) return;
    // The state moves to the new cell, except the highlight, which stays as that cell has it.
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
    assertMainThread();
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
    assertMainThread();
    if (on == cell_->stateOn) return;
    cell_->stateOn = on;
    update();
}

void Button::setEnabled(bool enabled) {
    assertMainThread();
    // Disabling an already disabled button still goes on while it is highlighted, to clear the
    // pressed look.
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
    assertMainThread();
    if (!isEnabled()) return;
    // Flipped before the action runs, so the action reads the new state.
    if (type_ == ButtonType::toggle) setOn(!isOn());
    if (action) action();
}

void Button::drawRect(QPainter& painter, const QRectF&) { cell_->drawWithFrame(painter, bounds(), this); }

void Button::mouseDown(const Event& event) {
    assertMainThread();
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
    assertMainThread();
    // Saved before clearing, because a release counts only if the button was still highlighted.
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
