#pragma once
// The project's own vector drawings of the system symbols the interface names
// ("sun.max.fill", "moon.fill", ...), and the image value buttons carry: a
// named symbol, tinted when drawn, or a bitmap drawn as it is.
#include <string>

#include <QColor>
#include <QImage>
#include <QRectF>

class QPainter;

namespace platform::ui {

struct Image {
    std::string symbolName;  // empty for a bitmap
    QImage bitmap;
    bool isSymbol() const { return !symbolName.empty(); }
    bool isNull() const { return symbolName.empty() && bitmap.isNull(); }
    static Image symbol(std::string name) { return Image{std::move(name), {}}; }
};

// True for the names drawSymbol knows.
bool hasSymbol(const std::string& name);

// Draws symbol `name` filling the square `box` in `colour`; unknown names
// draw a small filled circle.
void drawSymbol(QPainter& painter, const std::string& name, const QRectF& box, const QColor& colour);

// A symbol in `colour`, or a bitmap scaled into `box`, at the painter's opacity.
void drawImage(QPainter& painter, const Image& image, const QRectF& box, const QColor& colour);

}  // namespace platform::ui
