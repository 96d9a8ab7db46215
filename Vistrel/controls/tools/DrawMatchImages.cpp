// vistrel-draw-match-images <folder>: draws the supplied pictures of
// side-by-side colour match (1600 x 1200 PNG files: light-ui, dark-ui,
// portrait, whites, textiles, foliage, dark, neutral, fruit) into <folder>.
// Each stresses one kind of colour a person compares between two displays.
// Run at build time; the pictures are fixed (seeded, no randomness).
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

// Backgrounds and some layouts follow these sizes, but many shapes have fixed coordinates, such as
// the face centred at (800, 540). Changing the size therefore does not scale the pictures.
constexpr int kWidth = 1600;
constexpr int kHeight = 1200;

// A small fixed pseudo-random sequence, so every build draws the same pictures.
struct Dice {
    // Each Dice starts from the same state, so its numbers depend only on how many were drawn
    // before.
    unsigned state = 12345;
    double next() {
        // Relies on unsigned arithmetic wrapping round; a signed type would overflow here.
        state = state * 1103515245u + 12345u;
        // The low eight bits of such a generator repeat after short cycles, so they are dropped.
        // The next 16 bits give a value from 0 to 1, both ends included.
        return ((state >> 8) & 0xFFFF) / 65535.0;
    }
};

// Hue is in turns and wraps: 1.0 becomes 0, and -0.05 becomes 0.95. The other values do not wrap
// and have to stay within 0 ... 1, or Qt returns an invalid colour.
QColor hsv(double h, double s, double v, double a = 1) {
    return QColor::fromHsvF(static_cast<float>(std::fmod(h + 1, 1)), static_cast<float>(s), static_cast<float>(v),
                            static_cast<float>(a));
}

// A desktop interface: a window with a sidebar, a toolbar, text lines and
// coloured tags; `dark` draws the dark variant of the same layout.
void interfaceScene(QPainter& p, bool dark) {
    const QColor desk = dark ? QColor(30, 31, 34) : QColor(236, 238, 242);
    const QColor window = dark ? QColor(44, 45, 48) : QColor(255, 255, 255);
    const QColor sidebar = dark ? QColor(36, 37, 40) : QColor(244, 245, 248);
    const QColor text = dark ? QColor(228, 229, 232) : QColor(28, 29, 32);
    const QColor faint = dark ? QColor(120, 122, 128) : QColor(150, 152, 158);
    p.fillRect(0, 0, kWidth, kHeight, desk);
    // The window covers x 90 to 1510 and y 80 to 1120. The positions below are taken from its
    // edges.
    const QRectF frame(90, 80, kWidth - 180, kHeight - 160);
    QPainterPath shape;
    shape.addRoundedRect(frame, 22, 22);
    p.fillPath(shape, window);
    p.save();
    // The sidebar and toolbar are plain rectangles, and the clip cuts them to the window's rounded
    // corners. The restore after them lifts the clip for the rest of the scene.
    p.setClipPath(shape);
    p.fillRect(QRectF(frame.left(), frame.top(), 360, frame.height()), sidebar);
    // Painted after the sidebar, so the toolbar runs across the sidebar's top 70 pixels.
    p.fillRect(QRectF(frame.left(), frame.top(), frame.width(), 70), dark ? QColor(52, 53, 57) : QColor(248, 248, 250));
    p.restore();
    const QColor lights[] = {QColor(255, 95, 87), QColor(254, 188, 46), QColor(40, 200, 64)};
    for (int i = 0; i < 3; ++i) {
        p.setBrush(lights[i]);
        // The pen stays off for the rest of the scene; with the painter's default pen the shapes
        // below would get a black outline.
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(frame.left() + 32 + 28 * i, frame.top() + 35), 9, 9);
    }
    // Sidebar entries with coloured dots.
    for (int i = 0; i < 9; ++i) {
        const double y = frame.top() + 120 + i * 58;
        // The third entry is the selected one. Its translucent bar has to come before the dot and
        // the label, which lie on top of it.
        if (i == 2) {
            p.setBrush(dark ? QColor(10, 132, 255, 90) : QColor(10, 132, 255, 40));
            p.drawRoundedRect(QRectF(frame.left() + 16, y - 22, 328, 44), 10, 10);
        }
        p.setBrush(hsv(i / 9.0, 0.65, 0.9));
        p.drawEllipse(QPointF(frame.left() + 48, y), 10, 10);
        p.setBrush(i == 2 ? text : faint);
        // The remainder varies the label widths without random numbers: 140, 177, 214, 141 and so
        // on up to 216, which still ends inside the 360 wide sidebar.
        p.drawRoundedRect(QRectF(frame.left() + 74, y - 6, 140 + (i * 37) % 110, 12), 6, 6);
    }
    // Body text: lines of varied length, a heading and a photo strip.
    const double x0 = frame.left() + 420;
    p.setBrush(text);
    p.drawRoundedRect(QRectF(x0, frame.top() + 120, 520, 30), 8, 8);
    for (int i = 0; i < 12; ++i) {
        // The same method for the text lines: 820, 723, 626, 529, then 792 once 388 has wrapped to
        // 28.
        const double w = 820 - (i * 97) % 360;
        p.setBrush(i % 4 == 3 ? faint : text);
        p.drawRoundedRect(QRectF(x0, frame.top() + 190 + i * 34, w, 12), 6, 6);
    }
    for (int i = 0; i < 4; ++i) {
        // The gradient is in picture coordinates, so its ends are set to the top and bottom of the
        // tiles drawn with it.
        QLinearGradient g(0, frame.bottom() - 300, 0, frame.bottom() - 90);
        g.setColorAt(0, hsv(0.55 + i * 0.12, 0.5, 0.95));
        g.setColorAt(1, hsv(0.08 + i * 0.1, 0.6, 0.55));
        p.setBrush(g);
        p.drawRoundedRect(QRectF(x0 + i * 230, frame.bottom() - 300, 210, 210), 14, 14);
    }
}

// A head-and-shoulders portrait: skin tones, hair and a soft background.
void portraitScene(QPainter& p) {
    QLinearGradient back(0, 0, kWidth, kHeight);
    back.setColorAt(0, QColor(92, 120, 140));
    back.setColorAt(1, QColor(36, 52, 66));
    p.fillRect(0, 0, kWidth, kHeight, back);
    p.setPen(Qt::NoPen);
    // Shoulders and a knitted jumper.
    QPainterPath body;
    // The outline starts and ends on the bottom edge of the picture, so the body seems to go on
    // below it.
    body.moveTo(420, kHeight);
    body.cubicTo(440, 930, 620, 860, 800, 860);
    body.cubicTo(980, 860, 1160, 930, 1180, kHeight);
    body.closeSubpath();
    QLinearGradient jumper(0, 860, 0, kHeight);
    jumper.setColorAt(0, QColor(178, 56, 58));
    jumper.setColorAt(1, QColor(110, 30, 34));
    p.fillPath(body, jumper);
    // Neck and face.
    QLinearGradient neck(0, 700, 0, 900);
    neck.setColorAt(0, QColor(196, 140, 112));
    neck.setColorAt(1, QColor(160, 106, 84));
    // Painted before the face, whose ellipse reaches down to y 810 and covers the top of the neck.
    p.fillRect(QRectF(730, 700, 140, 200), neck);
    // The bright centre lies 30 left of and 20 above the centre of the face, which puts the light
    // at the upper left.
    QRadialGradient face(QPointF(770, 520), 300);
    face.setColorAt(0, QColor(240, 196, 168));
    face.setColorAt(0.6, QColor(214, 160, 130));
    face.setColorAt(1, QColor(170, 112, 88));
    p.setBrush(face);
    p.drawEllipse(QPointF(800, 540), 215, 270);
    // Hair.
    QPainterPath hair;
    // Two curves follow the outside of the hair from left to right, and two come back along the
    // hairline to the starting point.
    hair.moveTo(570, 560);
    hair.cubicTo(540, 280, 720, 200, 820, 220);
    hair.cubicTo(990, 230, 1080, 360, 1040, 600);
    hair.cubicTo(1010, 430, 900, 360, 780, 380);
    hair.cubicTo(680, 390, 610, 450, 570, 560);
    QLinearGradient hairFill(600, 220, 1000, 600);
    hairFill.setColorAt(0, QColor(70, 44, 30));
    hairFill.setColorAt(1, QColor(34, 20, 14));
    p.fillPath(hair, hairFill);
    // Eyes, brows, lips and cheeks.
    for (int side : {-1, 1}) {
        p.setBrush(QColor(250, 248, 244));
        p.drawEllipse(QPointF(800 + side * 85, 520), 34, 18);
        p.setBrush(QColor(74, 102, 70));
        p.drawEllipse(QPointF(800 + side * 85, 520), 15, 15);
        p.setBrush(QColor(20, 16, 14));
        p.drawEllipse(QPointF(800 + side * 85, 520), 7, 7);
        p.setBrush(QColor(60, 38, 28));
        p.drawRoundedRect(QRectF(800 + side * 85 - 42, 470, 84, 12), 6, 6);
        QRadialGradient cheek(QPointF(800 + side * 120, 620), 70);
        cheek.setColorAt(0, QColor(226, 120, 110, 110));
        // The same colour with no opacity at the ellipse's own radius of 70, so the blush fades
        // out without an edge.
        cheek.setColorAt(1, QColor(226, 120, 110, 0));
        p.setBrush(cheek);
        p.drawEllipse(QPointF(800 + side * 120, 620), 70, 70);
    }
    QPainterPath lips;
    lips.moveTo(730, 680);
    lips.cubicTo(770, 660, 830, 660, 870, 680);
    lips.cubicTo(830, 720, 770, 720, 730, 680);
    p.fillPath(lips, QColor(176, 72, 78));
}

// Whites and near-whites: paper, porcelain, linen and snow against a pale wall.
void whitesScene(QPainter& p) {
    QLinearGradient wall(0, 0, 0, kHeight);
    wall.setColorAt(0, QColor(246, 245, 240));
    wall.setColorAt(1, QColor(214, 212, 206));
    p.fillRect(0, 0, kWidth, kHeight, wall);
    p.setPen(Qt::NoPen);
    const QColor whites[] = {QColor(255, 255, 255), QColor(250, 248, 240), QColor(244, 246, 250),
                             QColor(252, 250, 245), QColor(238, 240, 236), QColor(255, 252, 248)};
    for (int i = 0; i < 6; ++i) {
        // Sheets are 200 wide at steps of 230, and every second one hangs 60 lower.
        const QRectF sheet(120 + i * 230, 160 + (i % 2) * 60, 200, 520);
        // The shadow goes down first, so that the sheet leaves only its right and lower rim
        // showing.
        p.setBrush(QColor(0, 0, 0, 28));
        p.drawRoundedRect(sheet.translated(8, 10), 8, 8);
        p.setBrush(whites[i]);
        p.drawRoundedRect(sheet, 8, 8);
    }
    // Porcelain bowls with soft shading.
    for (int i = 0; i < 3; ++i) {
        const QPointF c(360 + i * 440, 930);
        // The gradient's centre is up and to the left of the bowl's, so the grey gathers at the
        // lower right.
        QRadialGradient g(c - QPointF(60, 60), 260);
        g.setColorAt(0, QColor(255, 255, 255));
        g.setColorAt(1, QColor(196, 198, 202));
        p.setBrush(g);
        p.drawEllipse(c, 190, 120);
        p.setBrush(QColor(232, 234, 236));
        p.drawEllipse(c - QPointF(0, 50), 150, 40);
    }
}

// Woven cloth: bands of dyed threads crossing each other.
void textilesScene(QPainter& p) {
    p.fillRect(0, 0, kWidth, kHeight, QColor(40, 30, 36));
    const double hues[] = {0.0, 0.08, 0.14, 0.55, 0.62, 0.78, 0.92, 0.33};
    for (int y = 0; y < kHeight; y += 12)
        for (int x = 0; x < kWidth; x += 12) {
            // Cells alternate like a chessboard between the two thread directions. Lengthwise
            // threads take their colour from the column and crosswise ones from the row, in bands
            // of 96 pixels or eight cells. At x = 108, y = 0 the sum 9 is odd, so the row decides
            // and gives band 0.
            const bool over = ((x / 12) + (y / 12)) % 2 == 0;
            const int band = over ? (x / 96) % 8 : (y / 96) % 8;
            // Brightness stays between 0.2 and 0.9. Along one thread its visible cells are 24
            // pixels apart, or 6.24 in the sine, just short of a full turn, so the light drifts
            // slowly along the thread.
            const double light = 0.55 + 0.35 * std::sin((over ? y : x) * 0.26);
            QColor c = hsv(hues[band], over ? 0.75 : 0.6, light);
            // Ten of each cell's twelve pixels are filled, and the dark ground shows between the
            // threads.
            p.fillRect(QRectF(x + 1, y + 1, 10, 10), c);
        }
    // A folded scarf over the weave.
    QPainterPath scarf;
    scarf.moveTo(0, 820);
    scarf.cubicTo(400, 700, 900, 980, kWidth, 760);
    scarf.lineTo(kWidth, 1000);
    scarf.cubicTo(900, 1180, 400, 900, 0, 1040);
    scarf.closeSubpath();
    QLinearGradient g(0, 760, 0, 1100);
    g.setColorAt(0, QColor(236, 182, 40));
    g.setColorAt(0.5, QColor(204, 96, 30));
    g.setColorAt(1, QColor(120, 36, 60));
    p.fillPath(scarf, g);
}

// Leaves in many greens, some in sun and some in shade.
void foliageScene(QPainter& p) {
    QLinearGradient back(0, 0, 0, kHeight);
    back.setColorAt(0, QColor(170, 208, 230));
    back.setColorAt(1, QColor(40, 70, 40));
    p.fillRect(0, 0, kWidth, kHeight, back);
    // The leaves use up one sequence in turn, so an extra or missing next() call changes what is
    // drawn after it.
    Dice dice;
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 420; ++i) {
        const QPointF c(dice.next() * kWidth, 120 + dice.next() * (kHeight - 60));
        // This is half the leaf's length, from 40 to 130 pixels.
        const double size = 40 + dice.next() * 90;
        const double angle = dice.next() * 360;
        p.save();
        // The leaf is built around the origin and then moved and turned into place. Without the
        // save and restore around it, each leaf's turn would add to the one before.
        p.translate(c);
        p.rotate(angle);
        QPainterPath leaf;
        leaf.moveTo(-size, 0);
        // A curve of this form reaches three quarters of the way to its control points, so the
        // leaf is about 0.34 * size wide on each side of the vein.
        leaf.cubicTo(-size / 2, -size / 2.2, size / 2, -size / 2.2, size, 0);
        leaf.cubicTo(size / 2, size / 2.2, -size / 2, size / 2.2, -size, 0);
        // One number lights both ends of the leaf and its vein, so a whole leaf is in sun or in
        // shade. From 0 to 1 the first end goes from 0.25 to 0.65 in brightness, the second from
        // 0.45 to 0.95.
        const double sun = dice.next();
        QLinearGradient g(-size, 0, size, 0);
        g.setColorAt(0, hsv(0.22 + 0.12 * dice.next(), 0.7, 0.25 + 0.4 * sun));
        g.setColorAt(1, hsv(0.2 + 0.1 * dice.next(), 0.55, 0.45 + 0.5 * sun));
        p.fillPath(leaf, g);
        p.setPen(QPen(hsv(0.2, 0.4, 0.8 * sun + 0.1, 0.6), 2));
        p.drawLine(QPointF(-size, 0), QPointF(size, 0));
        p.setPen(Qt::NoPen);
        p.restore();
    }
}

// A low-key scene: shadow detail near black, one warm lamp and its glow.
void darkScene(QPainter& p) {
    p.fillRect(0, 0, kWidth, kHeight, QColor(6, 6, 8));
    QRadialGradient lamp(QPointF(1150, 380), 520);
    lamp.setColorAt(0, QColor(255, 196, 120));
    lamp.setColorAt(0.08, QColor(190, 120, 60));
    lamp.setColorAt(0.4, QColor(40, 26, 18));
    // The last stop equals the background, and Qt continues it beyond the radius, so the glow ends
    // without a visible ring.
    lamp.setColorAt(1, QColor(6, 6, 8));
    p.fillRect(0, 0, kWidth, kHeight, lamp);
    p.setPen(Qt::NoPen);
    // Steps of near-black for shadow detail.
    for (int i = 0; i < 16; ++i) {
        // Runs from 2 to 47 in steps of 3. The bars begin at y 900, 520 below the lamp's centre,
        // where its glow has reached the background colour.
        const int v = 2 + i * 3;
        p.setBrush(QColor(v, v, v + 1));
        p.drawRect(QRectF(80 + i * 58, 900, 56, 200));
    }
    // A dim shelf of objects.
    for (int i = 0; i < 5; ++i) {
        QLinearGradient g(0, 520, 0, 820);
        g.setColorAt(0, hsv(0.6 + 0.08 * i, 0.4, 0.22));
        g.setColorAt(1, hsv(0.6 + 0.08 * i, 0.5, 0.06));
        p.setBrush(g);
        // Odd objects start 60 lower and are 60 shorter, so they stand on the same base at y 820.
        p.drawRoundedRect(QRectF(120 + i * 150, 520 + (i % 2) * 60, 110, 300 - (i % 2) * 60), 12, 12);
    }
}

// Neutral greys: a smooth ramp, equal steps and grey patches in three tints.
void neutralScene(QPainter& p) {
    p.fillRect(0, 0, kWidth, kHeight, QColor(128, 128, 128));
    // The ends match the left and right edges of the filled rectangle, so the ramp goes from full
    // black to full white.
    QLinearGradient ramp(80, 0, kWidth - 80, 0);
    ramp.setColorAt(0, Qt::black);
    ramp.setColorAt(1, Qt::white);
    p.fillRect(QRectF(80, 80, kWidth - 160, 220), ramp);
    for (int i = 0; i < 21; ++i) {
        // Integer division rounds down: 0, 12, 25, 38 and so on, with exactly 255 at the last
        // step.
        const int v = std::min(255, i * 255 / 20);
        // Each step is about 68.57 wide. The extra pixel makes neighbours overlap, so the grey
        // background does not shine through at the fractional edges.
        p.fillRect(QRectF(80 + i * (kWidth - 160) / 21.0, 340, (kWidth - 160) / 21.0 + 1, 220), QColor(v, v, v));
    }
    const int levels[] = {40, 90, 140, 190, 235};
    for (int row = 0; row < 3; ++row)
        for (int i = 0; i < 5; ++i) {
            const int v = levels[i];
            // The first row is slightly warm, the second neutral and the third slightly cool.
            // Level 90 gives (94, 90, 86), then (90, 90, 90), then (86, 90, 94).
            const int dr = row == 0 ? 4 : row == 1 ? 0 : -4;
            const int db = -dr;
            p.fillRect(QRectF(80 + i * 292, 620 + row * 180, 270, 160),
                       QColor(std::clamp(v + dr, 0, 255), v, std::clamp(v + db, 0, 255)));
        }
}

// Fruit: saturated reds, oranges, yellows, greens and purples with highlights.
void fruitScene(QPainter& p) {
    QLinearGradient table(0, 0, 0, kHeight);
    table.setColorAt(0, QColor(64, 44, 34));
    table.setColorAt(1, QColor(120, 82, 56));
    p.fillRect(0, 0, kWidth, kHeight, table);
    p.setPen(Qt::NoPen);
    struct Fruit {
        QPointF at;
        double r;
        QColor colour;
    };
    const std::vector<Fruit> fruit = {
        {{300, 700}, 170, QColor(208, 30, 36)},   {{620, 760}, 160, QColor(250, 140, 20)},
        {{930, 690}, 150, QColor(246, 214, 40)},  {{1240, 760}, 165, QColor(110, 180, 40)},
        {{460, 420}, 120, QColor(236, 96, 30)},   {{800, 430}, 130, QColor(150, 30, 60)},
        {{1120, 430}, 120, QColor(250, 180, 60)}, {{1400, 500}, 100, QColor(80, 40, 120)},
    };
    for (const Fruit& f : fruit) {
        p.setBrush(QColor(0, 0, 0, 70));
        // A flat ellipse, shifted right and down, serves as the shadow on the table. It comes
        // before its own fruit but can fall on fruit painted earlier in the list.
        p.drawEllipse(f.at + QPointF(20, f.r * 0.85), f.r * 0.95, f.r * 0.3);
        QRadialGradient g(f.at - QPointF(f.r * 0.35, f.r * 0.4), f.r * 1.4);
        // Qt takes these factors as percentages: 160 makes the colour 1.6 times as bright, and 260
        // divides its brightness by 2.6.
        g.setColorAt(0, f.colour.lighter(160));
        g.setColorAt(0.45, f.colour);
        g.setColorAt(1, f.colour.darker(260));
        p.setBrush(g);
        p.drawEllipse(f.at, f.r, f.r);
        p.setBrush(QColor(255, 255, 255, 110));
        p.drawEllipse(f.at - QPointF(f.r * 0.4, f.r * 0.45), f.r * 0.16, f.r * 0.1);
    }
    // A bunch of grapes.
    for (int i = 0; i < 14; ++i) {
        // Integer division makes rows of four, four, four and two, each 42 lower and 10 further
        // left. Centres are 40 apart for grapes 48 wide, so they overlap.
        const QPointF c(1380 + (i % 4) * 40 - (i / 4) * 10, 820 + (i / 4) * 42);
        QRadialGradient g(c - QPointF(8, 8), 40);
        g.setColorAt(0, QColor(160, 110, 200));
        g.setColorAt(1, QColor(50, 20, 80));
        p.setBrush(g);
        p.drawEllipse(c, 24, 24);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The exit code is 2 for wrong usage, 1 when a picture cannot be written and 0 when the whole
    // set is done.
    if (argc != 2) {
        std::fprintf(stderr, "usage: vistrel-draw-match-images <folder>\n");
        return 2;
    }
    QGuiApplication application(argc, argv);
    const std::string folder = argv[1];
    // The first part becomes the file name. The interface scene needs a lambda to fix its dark
    // argument; the other scenes already have the right signature.
    const std::vector<std::pair<std::string, std::function<void(QPainter&)>>> pictures = {
        {"light-ui", [](QPainter& p) { interfaceScene(p, false); }},
        {"dark-ui", [](QPainter& p) { interfaceScene(p, true); }},
        {"portrait", portraitScene},
        {"whites", whitesScene},
        {"textiles", textilesScene},
        {"foliage", foliageScene},
        {"dark", darkScene},
        {"neutral", neutralScene},
        {"fruit", fruitScene},
    };
    for (const auto& [name, draw] : pictures) {
        QImage image(kWidth, kHeight, QImage::Format_RGB32);
        // A new QImage holds undefined pixels until it is filled.
        image.fill(Qt::black);
        // Each picture has its own painter, so a pen or brush left set by one scene does not reach
        // the next.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        draw(painter);
        // Ends the painting before the image is saved.
        painter.end();
        const std::string path = folder + "/" + name + ".png";
        // The folder must exist already, since save does not create it. The first failure stops
        // the run, and pictures written before it stay on disk.
        if (!image.save(QString::fromStdString(path), "PNG")) {
            std::fprintf(stderr, "vistrel-draw-match-images: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
