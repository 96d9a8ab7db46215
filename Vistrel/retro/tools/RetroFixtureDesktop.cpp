/*
 * Paints the picture from back to front, so the order of the blocks decides what covers what.
 * Windows are placed by fractions of the width and height, while text, gaps and corners follow one
 * unit, a hundredth of the height. Each window is first framed by drawWindow, and its content is
 * then painted over the body. Pen, brush and font stay set in the shared painter from one block to
 * the next, so a block has to set what it relies on. Nothing random or timed goes in, which keeps
 * the drawing repeatable.
 */
#include "RetroFixtureDesktop.h"

#include <QFont>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace vistrel {
namespace {

// Paints shadow, body and title bar, in that order. The bar takes the top 3.2 units, so callers
// start their content lower. It returns with the bold title font and a grey pen still set.
void drawWindow(QPainter& p, const QRectF& r, const QString& title, const QColor& body, double unit) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 70));
    p.drawRoundedRect(r.translated(0, unit * 0.6), unit, unit);
    p.setBrush(body);
    p.drawRoundedRect(r, unit, unit);
    QRectF bar(r.x(), r.y(), r.width(), unit * 3.2);
    p.setBrush(QColor(232, 232, 236));
    QPainterPath top;
    top.addRoundedRect(bar, unit, unit);
    p.drawPath(top);
    const QColor lights[3] = {QColor(255, 95, 87), QColor(254, 188, 46), QColor(40, 200, 64)};
    for (int i = 0; i < 3; ++i) {
        p.setBrush(lights[i]);
        // The centres lie 1.8, 3.4 and 5.0 units from the left; with a radius of 0.55 the lights
        // stay half a unit apart.
        p.drawEllipse(QPointF(r.x() + unit * (1.8 + 1.6 * i), r.y() + unit * 1.6), unit * 0.55, unit * 0.55);
    }
    QFont f("DejaVu Sans");
    // Qt needs a positive pixel size, and small pictures would round down to 1 or 0: at height 100
    // the unit is 1 and int(1.3) is 1, so 6 is used.
    f.setPixelSize(std::max(6, int(unit * 1.3)));
    f.setBold(true);
    p.setFont(f);
    p.setPen(QColor(60, 60, 66));
    p.drawText(bar, Qt::AlignCenter, title);
}

}  // namespace

QImage drawRetroFixtureDesktop(int width, int height) {
    // The pixels start undefined; the sky fill below covers all of them.
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double unit = height / 100.0;

    // Desktop picture: a dusk gradient with hills.
    QLinearGradient sky(0, 0, 0, height);
    sky.setColorAt(0, QColor(38, 64, 128));
    sky.setColorAt(0.6, QColor(222, 128, 96));
    sky.setColorAt(1, QColor(92, 52, 88));
    p.fillRect(image.rect(), sky);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(58, 40, 78));
    QPainterPath hills;
    // Starts in the bottom left corner, follows the curve to the right edge and drops to the
    // bottom right; filling closes the shape along the bottom.
    hills.moveTo(0, height);
    hills.cubicTo(width * 0.25, height * 0.62, width * 0.55, height * 0.95, width, height * 0.7);
    hills.lineTo(width, height);
    p.drawPath(hills);

    // Menu bar.
    p.fillRect(QRectF(0, 0, width, unit * 3), QColor(245, 245, 247, 230));
    QFont menu("DejaVu Sans");
    menu.setPixelSize(std::max(6, int(unit * 1.8)));
    p.setFont(menu);
    p.setPen(QColor(20, 20, 24));
    p.drawText(QRectF(unit * 2, 0, width, unit * 3), Qt::AlignVCenter, "Vistrel   File   Edit   View   Window   Help");

    // A document window with text.
    const QRectF doc(width * 0.04, height * 0.08, width * 0.42, height * 0.5);
    drawWindow(p, doc, "Letter.txt", QColor(252, 252, 250), unit);
    QFont body("DejaVu Serif");
    body.setPixelSize(std::max(6, int(unit * 2.0)));
    p.setFont(body);
    p.setPen(QColor(30, 30, 30));
    const char* lines[] = {"Dear reader,", "", "The quick brown fox jumps over the lazy dog.",
                           "Pack my box with five dozen liquor jugs.", "Sphinx of black quartz, judge my vow!",
                           "0123456789  ()[]{}  @#$%&*", "", "With kind regards,", "The fixture desktop"};
    // This is a text baseline, 6 units down to clear the title bar. Nine lines at 3.2 units end at
    // 31.6 units, inside a window 50 units high.
    double y = doc.y() + unit * 6;
    for (const char* line : lines) {
        p.drawText(QPointF(doc.x() + unit * 2, y), line);
        y += unit * 3.2;
    }

    // A terminal.
    const QRectF term(width * 0.5, height * 0.08, width * 0.46, height * 0.4);
    drawWindow(p, term, "Terminal - zsh", QColor(16, 18, 20), unit);
    QFont mono("DejaVu Sans Mono");
    mono.setPixelSize(std::max(6, int(unit * 1.9)));
    p.setFont(mono);
    const char* prompt[] = {"~ % ls -l", "drwxr-xr-x  docs", "-rw-r--r--  notes.md", "~ % make test", "[100%] all 42 tests passed",
                            "~ % echo $TERM", "xterm-256color", "~ % _"};
    y = term.y() + unit * 6;
    // The bound must match the number of entries in prompt.
    for (int i = 0; i < 8; ++i) {
        p.setPen(i % 3 == 0 ? QColor(120, 230, 120) : QColor(220, 220, 220));
        p.drawText(QPointF(term.x() + unit * 1.5, y), prompt[i]);
        y += unit * 2.8;
    }

    // Colour stripes.
    const QRectF bars(width * 0.04, height * 0.63, width * 0.42, height * 0.3);
    drawWindow(p, bars, "Colour bars", QColor(30, 30, 30), unit);
    const QColor stripes[8] = {Qt::white, QColor(255, 255, 0), QColor(0, 255, 255), QColor(0, 255, 0),
                               QColor(255, 0, 255), QColor(255, 0, 0), QColor(0, 0, 255), Qt::black};
    // Leaves one unit at the sides and bottom and 4 at the top; the 5 taken off the height are
    // those 4 and 1.
    const QRectF inner(bars.x() + unit, bars.y() + unit * 4, bars.width() - 2 * unit, bars.height() - unit * 5);
    // The extra half pixel hides seams where an eighth of the width is not whole; the next stripe
    // paints over it.
    for (int i = 0; i < 8; ++i)
        p.fillRect(QRectF(inner.x() + inner.width() * i / 8, inner.y(), inner.width() / 8 + 0.5, inner.height() * 0.7), stripes[i]);
    QLinearGradient ramp(inner.left(), 0, inner.right(), 0);
    ramp.setColorAt(0, Qt::black);
    ramp.setColorAt(1, Qt::white);
    // The stripes end at 0.70 of the height and the ramp starts at 0.72, so a thin line of the
    // window body separates them.
    p.fillRect(QRectF(inner.x(), inner.y() + inner.height() * 0.72, inner.width(), inner.height() * 0.28), ramp);

    // A pixel-art game: a 5-pixel lattice, sprites and a score.
    const QRectF game(width * 0.5, height * 0.53, width * 0.46, height * 0.4);
    drawWindow(p, game, "Star Hopper", QColor(8, 8, 32), unit);
    // Whole pixels keep the sprite cells equal in size: at height 880 the unit is 8.8 and the cell
    // round(7.92) = 8. The minimum is 2.
    const double cell = std::max(2.0, std::round(unit * 0.9));
    const QRectF field(game.x() + unit, game.y() + unit * 4, game.width() - 2 * unit, game.height() - unit * 5);
    // Smoothing would blur the edges between cells, so it is off until the score is drawn.
    p.setRenderHint(QPainter::Antialiasing, false);
    const char* ship[] = {"...#...", "..###..", "..#.#..", ".#####.", "##.#.##", "#..#..#"};
    const char* alien[] = {"..#...#..", "...#.#...", "..#####..", ".##.#.##.", "#########", "#.#...#.#"};
    // Each '#' becomes one square cell. A row ends at its string terminator, so rows may differ in
    // width, but n must not exceed the number of rows.
    auto sprite = [&](const char* const* rows, int n, double x0, double y0, QColor c) {
        p.setBrush(c);
        for (int r = 0; r < n; ++r)
            for (int k = 0; rows[r][k]; ++k)
                if (rows[r][k] == '#') p.drawRect(QRectF(x0 + k * cell, y0 + r * cell, cell, cell));
    };
    // drawWindow left a pen set, which would outline each cell.
    p.setPen(Qt::NoPen);
    // Aliens are 9 cells wide and 12 apart, leaving 3 between them. The second row starts 6 cells
    // further right, half a step, to fill the gaps.
    for (int i = 0; i < 5; ++i) sprite(alien, 6, field.x() + cell * (2 + i * 12), field.y() + cell * 2, QColor(120, 255, 90));
    for (int i = 0; i < 4; ++i) sprite(alien, 6, field.x() + cell * (8 + i * 12), field.y() + cell * 10, QColor(255, 90, 200));
    sprite(ship, 6, field.x() + field.width() / 2 - cell * 3, field.bottom() - cell * 8, QColor(90, 200, 255));
    p.setBrush(QColor(255, 240, 120));
    // Scatters dots by multiples wrapped with fmod, so they look irregular yet repeat exactly.
    // With a cell of 8 and a range of 622, dot 3 starts at 895.2 and wraps to about 273.
    for (int i = 0; i < 30; ++i)
        p.drawRect(QRectF(field.x() + std::fmod(i * 37.3 * cell, field.width() - cell), field.y() + std::fmod(i * 13.7 * cell, field.height() - cell),
                          cell / 2, cell / 2));
    p.setRenderHint(QPainter::Antialiasing);
    QFont score("DejaVu Sans Mono");
    score.setPixelSize(std::max(6, int(cell * 3)));
    score.setBold(true);
    p.setFont(score);
    p.setPen(QColor(255, 255, 255));
    p.drawText(QRectF(field.x(), field.bottom() - cell * 4, field.width() - cell, cell * 4), Qt::AlignRight, "SCORE 004200");
    p.end();
    return image;
}

}  // namespace vistrel
