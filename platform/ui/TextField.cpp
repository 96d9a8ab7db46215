/*
 * Keeps one UTF-8 string with its font, colour, alignment and break mode, and converts it to a
 * QString whenever it is measured or painted. The setters return early when nothing changes and
 * otherwise schedule a repaint. Keys edit the string at its end, and onTextChanged runs for those
 * edits but not for setText.
 */
#include "platform/ui/TextField.h"

#include <QFontMetricsF>
#include <QPainter>

#include "platform/core/MainThread.h"

namespace platform::ui {

TextField::TextField(View* superview) : View(superview) {}

void TextField::setText(std::string text) {
    assertMainThread();
    if (text == text_) return;
    text_ = std::move(text);
    update();
}

bool TextField::keyDown(const Event& event) {
    if (!editable_) return false;
    if (event.key == Key::deleteBackward) {
        // Backspace in an empty field counts as handled, so it does not travel on to the
        // superview, and no change is reported.
        if (text_.empty()) return true;
        // One character back: the UTF-8 bytes that continue it go with it.
        std::size_t end = text_.size() - 1;
        while (end > 0 && (static_cast<unsigned char>(text_[end]) & 0xC0) == 0x80) --end;
        // For "é", bytes C3 A9, end has moved from A9 back to C3, so both bytes go.
        text_.erase(end);
    } else if (event.key == Key::other && !event.characters.empty() &&
               !(event.modifierFlags & (modifier::command | modifier::control)) &&
               static_cast<unsigned char>(event.characters[0]) >= 0x20 && event.characters[0] != 0x7F) {
        // Text that starts with a control character or DEL falls through as unhandled. The cast to
        // unsigned lets bytes from 0x80 up pass the 0x20 test.
        text_ += event.characters;
    } else {
        return false;
    }
    update();
    if (onTextChanged) onTextChanged();
    return true;
}

void TextField::setFont(const QFont& font) {
    if (font == font_) return;
    font_ = font;
    update();
}

void TextField::setTextColour(const QColor& colour) {
    if (colour == colour_) return;
    colour_ = colour;
    update();
}

void TextField::setAlignment(TextAlignment alignment) {
    if (alignment == alignment_) return;
    alignment_ = alignment;
    update();
}

void TextField::setLineBreak(LineBreak mode) {
    if (mode == lineBreak_) return;
    lineBreak_ = mode;
    update();
}

QSizeF TextField::intrinsicSize(double width) const {
    QFontMetricsF metrics(font_);
    const QString text = QString::fromStdString(text_);
    // A width of 0 measures one unwrapped line even in wrapping mode.
    if (lineBreak_ == LineBreak::wordWrap && width > 0)
        return metrics.boundingRect(QRectF(0, 0, width, 1e6), Qt::TextWordWrap, text).size();
    return QSizeF(metrics.horizontalAdvance(text), metrics.height());
}

void TextField::drawRect(QPainter& painter, const QRectF&) {
    painter.setFont(font_);
    painter.setPen(colour_);
    const QString text = QString::fromStdString(text_);
    int flags = alignment_ == TextAlignment::centre ? Qt::AlignHCenter
                : alignment_ == TextAlignment::right ? Qt::AlignRight : Qt::AlignLeft;
    if (lineBreak_ == LineBreak::wordWrap) {
        painter.drawText(bounds(), flags | Qt::AlignTop | Qt::TextWordWrap, text);
    } else {
        QFontMetricsF metrics(font_);
        const QString shown = metrics.elidedText(text, Qt::ElideRight, bounds().width());
        painter.drawText(bounds(), flags | Qt::AlignTop, shown);
    }
}

}  // namespace platform::ui
