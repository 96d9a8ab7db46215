/*
 * Paints the test card and puts it into a window. The work runs as a chain: display() sizes the
 * card from the window's frame, render() allocates an image and lets draw() paint the cells and
 * the label, and display() then copies the pixels into a new buffer for the window's content
 * layer. The picture depends on just the size and `tick`, so a caller sets `tick` before it asks
 * for the next one.
 */
#include "Vistrel/capture/CaptureVerificationCard.h"

#include <QFont>
#include <QImage>
#include <QPainter>
#include <cmath>
#include <cstring>

#include "platform/core/MainThread.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/windows/Layer.h"
#include "platform/windows/WindowServer.h"

namespace vistrel {

// Maps the cell and tick to a phase v in [0, 1), then takes three channels a third of a turn
// apart, each between 0.1 and 0.95. Row 1, column 2, tick 3 gives 83 + 141 + 238 = 462, modulo 360
// = 102, so v is about 0.283 and red about 0.93.
CaptureVerificationCard::Colour CaptureVerificationCard::cellColour(int row, int column, int t) {
    const double v = static_cast<double>((83 * row + 47 * t + 119 * column) % 360) / 360.0;
    auto channel = [](double phase) { return std::abs(std::sin(6.28 * phase)) * 0.85 + 0.1; };
    return {channel(v), channel(v + 0.33), channel(v + 0.67)};
}

void CaptureVerificationCard::draw(QPainter& painter, int width, int height) const {
    platform::assertMainThread();
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) {
            const Colour colour = cellColour(r, c, tick);
            // Rows count from the bottom edge; one point of overlap hides seams.
            const double x = width * c * 0.25;
            const double h = height / 3.0 + 1;
            // With height 300, row 0 has h = 101 and y = 199, which ends on the bottom edge; row 2
            // starts at y = -1.
            const double y = height - height * r / 3.0 - h;
            painter.fillRect(QRectF(x, y, width * 0.25 + 1, h), QColor::fromRgbF(colour.red, colour.green, colour.blue));
        }
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(32);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.setBackgroundMode(Qt::OpaqueMode);
    painter.setBackground(Qt::black);
    const QString text = QStringLiteral("Vistrel live capture test \u00B7 ") + QString::number(tick);
    const QFontMetrics metrics(font);
    painter.drawText(QPointF(30, height - 30 - metrics.descent()), text);
}

QImage CaptureVerificationCard::render(int width, int height) const {
    platform::assertMainThread();
    // A size of zero would make a null image that QPainter can't paint on, hence at least one
    // pixel each way.
    QImage image(std::max(1, width), std::max(1, height), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    QPainter painter(&image);
    draw(painter, image.width(), image.height());
    painter.end();
    return image;
}

void CaptureVerificationCard::display(platform::ServerWindow& window) const {
    platform::assertMainThread();
    const auto frame = window.frame();
    const QImage image = render(static_cast<int>(std::lround(frame.width())), static_cast<int>(std::lround(frame.height())));
    auto picture = platform::gpu::PixelBuffer::make(image.width(), image.height());
    // Copied row by row because the buffer's row stride may be longer than the image's; four bytes
    // is one ARGB32 pixel.
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(picture->baseAddress() + picture->bytesPerRow() * static_cast<std::size_t>(y), image.constScanLine(y),
                    static_cast<std::size_t>(image.width()) * 4);
    window.contentLayer()->setContents(picture);
    window.display();
}

}  // namespace vistrel
