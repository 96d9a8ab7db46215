#include "platform/ui/TextField.h"

#include <QFontMetricsF>
#include <QPainter>

namespace platform::ui {

TextField::TextField(View* superview) : View(superview) {}

void TextField::setText(std::string text) {
    text_ = std::move(text);
    update();
}

void TextField::setFont(const QFont& font) {
    font_ = font;
    update();
}

void TextField::setTextColour(const QColor& colour) {
    colour_ = colour;
    update();
}

void TextField::setAlignment(TextAlignment alignment) {
    alignment_ = alignment;
    update();
}

void TextField::setLineBreak(LineBreak mode) {
    lineBreak_ = mode;
    update();
}

QSizeF TextField::intrinsicSize(double width) const {
    QFontMetricsF metrics(font_);
    const QString text = QString::fromStdString(text_);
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
