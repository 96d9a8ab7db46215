// vistrel-draw-wallpapers <folder>: draws the built-in unified wallpapers of
// the bundle (11250 x 6480 pixels, the recommended size of a picture that
// spans several displays) as JPEG files into <folder>. Run at build time.
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

// Paints three landscapes in code and writes each as a JPEG into the folder given on the command
// line. Each scene function works from back to front on one full-size canvas: an opaque sky
// gradient, a soft glow, then two hill bands, the nearer one over the farther. Positions are
// mostly fractions of the canvas size, with y growing downwards, so a larger base puts a ridge
// lower. The main function gives every scene a fresh image and stops at the first file that can't
// be written.
constexpr int kWidth = 11250;
constexpr int kHeight = 6480;

// A band of rolling hills: a sine-shaped ridge filled from it down.
void hills(QPainter& p, double base, double amplitude, double waves, double phase, QColor top, QColor bottom) {
    QPainterPath path;
    path.moveTo(0, kHeight);
    // The step divides the width exactly (11250 / 25 = 450), so the last ridge point falls on the
    // right edge and the closing side is vertical. The two sines together stay within 1.35
    // amplitudes of base: with base 4665.6 and amplitude 324, between y 4228.2 and 5103.
    for (int x = 0; x <= kWidth; x += 25)
        path.lineTo(x, base + amplitude * std::sin(phase + waves * 2 * M_PI * x / kWidth) +
                           0.35 * amplitude * std::sin(phase * 1.7 + waves * 5.3 * M_PI * x / kWidth));
    path.lineTo(kWidth, kHeight);
    path.closeSubpath();
    // Crests above base - amplitude lie before the gradient's start and take the plain top colour.
    QLinearGradient fill(0, base - amplitude, 0, kHeight);
    fill.setColorAt(0, top);
    fill.setColorAt(1, bottom);
    p.fillPath(path, fill);
}

void glow(QPainter& p, QPointF centre, double radius, QColor colour) {
    QRadialGradient g(centre, radius);
    g.setColorAt(0, colour);
    // Fading to the same colour at zero alpha, not to another colour, keeps the rim free of a
    // tint. The square's corners lie beyond the radius and take this last stop, so they stay
    // unpainted.
    colour.setAlpha(0);
    g.setColorAt(1, colour);
    p.fillRect(QRectF(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius), g);
}

void dusk(QPainter& p) {
    QLinearGradient sky(0, 0, 0, kHeight);
    sky.setColorAt(0, QColor(28, 32, 78));
    sky.setColorAt(0.55, QColor(196, 92, 112));
    sky.setColorAt(0.8, QColor(246, 178, 110));
    p.fillRect(0, 0, kWidth, kHeight, sky);
    glow(p, QPointF(kWidth * 0.62, kHeight * 0.66), kHeight * 0.45, QColor(255, 214, 150, 200));
    hills(p, kHeight * 0.72, kHeight * 0.05, 1.5, 0.3, QColor(92, 58, 96), QColor(40, 28, 60));
    hills(p, kHeight * 0.82, kHeight * 0.04, 2.2, 1.9, QColor(48, 34, 66), QColor(18, 14, 32));
}

void glacier(QPainter& p) {
    QLinearGradient sky(0, 0, 0, kHeight);
    sky.setColorAt(0, QColor(118, 170, 222));
    sky.setColorAt(0.6, QColor(214, 232, 246));
    sky.setColorAt(1, QColor(240, 246, 250));
    p.fillRect(0, 0, kWidth, kHeight, sky);
    glow(p, QPointF(kWidth * 0.25, kHeight * 0.22), kHeight * 0.3, QColor(255, 255, 255, 160));
    hills(p, kHeight * 0.58, kHeight * 0.12, 1.1, 2.4, QColor(236, 244, 252), QColor(150, 182, 214));
    hills(p, kHeight * 0.76, kHeight * 0.05, 1.8, 0.7, QColor(96, 136, 176), QColor(52, 82, 120));
}

void meadow(QPainter& p) {
    QLinearGradient sky(0, 0, 0, kHeight);
    sky.setColorAt(0, QColor(92, 156, 214));
    sky.setColorAt(0.7, QColor(200, 226, 236));
    p.fillRect(0, 0, kWidth, kHeight, sky);
    glow(p, QPointF(kWidth * 0.8, kHeight * 0.18), kHeight * 0.25, QColor(255, 248, 214, 220));
    hills(p, kHeight * 0.64, kHeight * 0.06, 1.3, 0.9, QColor(148, 196, 102), QColor(86, 142, 64));
    hills(p, kHeight * 0.8, kHeight * 0.05, 2.6, 2.8, QColor(92, 150, 70), QColor(44, 92, 42));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vistrel-draw-wallpapers <folder>\n");
        return 2;
    }
    // Qt picks its platform plugin while the application object is constructed, so this must come
    // first; it lets the tool run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const std::string folder = argv[1];
    const std::vector<std::pair<const char*, std::function<void(QPainter&)>>> pictures{
        {"Dusk-12K.jpg", dusk}, {"Glacier-12K.jpg", glacier}, {"Meadow-12K.jpg", meadow}};
    for (const auto& [name, draw] : pictures) {
        // The pixels start uninitialised; each scene's sky fill covers them all.
        QImage image(kWidth, kHeight, QImage::Format_RGB32);
        {
            // The inner scope ends the painter before the image is written.
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing, true);
            draw(painter);
        }
        const std::string path = folder + "/" + name;
        QImageWriter writer(QString::fromStdString(path), "jpeg");
        writer.setQuality(92);
        if (!writer.write(image)) {
            std::fprintf(stderr, "vistrel-draw-wallpapers: %s: %s\n", path.c_str(), writer.errorString().toUtf8().constData());
            return 1;
        }
    }
    return 0;
}
