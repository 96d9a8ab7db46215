// Draws the "RetroFrames" artwork of the bundle at build time: room lights,
// frame bezels, arcade cabinets and their artworks, the neighbouring
// cabinets, and the filter thumbnails (the retro chain over the fixture
// desktop). Usage: retro-artwork --out <folder> [--desktop <png>]
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>
#include <cstdio>
#include <string>

#include "RetroFixtureDesktop.h"
#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/retro/RetroChain.h"
#include "Vistrel/retro/RetroFrames.h"
#include "platform/gpu/Device.h"
#include "platform/imaging/Context.h"
#include "platform/imaging/QtImages.h"

namespace {

using namespace vistrel;

// Set once by main from --out before the first save, which builds its paths from it. Empty means
// the option was not given.
QString outFolder;

// Reports a failed write and returns false instead of stopping, so main can go on with the
// remaining pictures and still fail at the end.
bool save(const QImage& image, const QString& name) {
    const QString path = outFolder + "/" + name + ".png";
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "retro-artwork: could not write %s\n", path.toUtf8().constData());
        return false;
    }
    return true;
}

// A new QImage has undefined pixels, so the fill is needed even for a transparent picture;
// painting alone would leave noise in the openings.
QImage blank(int w, int h, QColor fill = Qt::transparent) {
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(fill);
    return image;
}

// Rooms: mostly black, with the light of the room.
QImage room(const char* kind) {
    // Starts from black so that glows fading to black end without a visible rim. A kind that
    // matches none of the names below gets the arcade room.
    QImage image = blank(1024, 640, Qt::black);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // Comparing a std::string compares the text; comparing the char pointers would not.
    const std::string k = kind;
    if (k == "fluorescent") {
        // Three tubes, 780, 600 and 420 wide, each 70 lower than the last. Moving the start by 90
        // while the width shrinks by 180 keeps them centred on x = 510. The gradient uses image
        // coordinates, so each tube needs its own.
        for (int i = 0; i < 3; ++i) {
            QLinearGradient g(0, 60 + i * 70, 0, 90 + i * 70);
            g.setColorAt(0, QColor(40, 60, 55));
            g.setColorAt(0.5, QColor(190, 235, 220));
            g.setColorAt(1, QColor(40, 60, 55));
            p.setBrush(g);
            p.drawRoundedRect(QRectF(120 + i * 90, 60 + i * 70, 780 - i * 180, 30), 12, 12);
        }
        p.setBrush(QColor(30, 40, 38));
        p.drawRect(QRectF(0, 520, 1024, 120));
    } else if (k == "bedroom-window") {
        // The glow reaches black 360 pixels from its centre, while the rectangle limits it to the
        // window opening.
        QRadialGradient g(QPointF(700, 250), 360);
        g.setColorAt(0, QColor(90, 104, 130));
        g.setColorAt(1, Qt::black);
        p.setBrush(g);
        p.drawRect(QRectF(520, 80, 360, 340));
        // Two black bars, painted over the glow, divide the window into four panes.
        p.setBrush(Qt::black);
        p.drawRect(QRectF(695, 80, 12, 340));
        p.drawRect(QRectF(520, 245, 360, 12));
        // Gradient and ellipse share the radius of 160, so the light has faded out exactly where
        // the shape ends.
        QRadialGradient lamp(QPointF(160, 470), 160);
        lamp.setColorAt(0, QColor(120, 80, 40));
        lamp.setColorAt(1, Qt::black);
        p.setBrush(lamp);
        p.drawEllipse(QPointF(160, 470), 160, 160);
    } else if (k == "desk-lamp") {
        QRadialGradient g(QPointF(220, 120), 420);
        g.setColorAt(0, QColor(255, 214, 150));
        g.setColorAt(0.25, QColor(120, 80, 40));
        g.setColorAt(1, Qt::black);
        p.setBrush(g);
        p.drawEllipse(QPointF(220, 120), 420, 420);
        p.setBrush(QColor(60, 40, 25));
        p.drawRect(QRectF(0, 560, 1024, 80));
    } else {  // arcade: neon of the other machines
        const QColor neon[4] = {QColor(255, 40, 160), QColor(40, 200, 255), QColor(255, 200, 40), QColor(140, 60, 255)};
        // Glows stand 250 apart, and i % 2 alternates their height: y is 200, 280, 200, 280.
        for (int i = 0; i < 4; ++i) {
            QRadialGradient g(QPointF(130 + i * 250, 200 + (i % 2) * 80), 140);
            g.setColorAt(0, neon[i]);
            g.setColorAt(1, Qt::black);
            p.setBrush(g);
            p.drawEllipse(QPointF(130 + i * 250, 200 + (i % 2) * 80), 140, 140);
        }
    }
    return image;
}

// A plastic bezel around a transparent screen opening at the slice
// rectangle's centre cell (fractions from the top-left).
QImage bezel(int w, int h, QRectF slice, QColor body, QColor accent, const char* badge, bool television) {
    QImage image = blank(w, h);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, h);
    // Both calls take percentages: lighter(125) raises the brightness by a quarter and darker(140)
    // divides it by 1.4, so the body shades from light at the top to dark at the bottom.
    g.setColorAt(0, body.lighter(125));
    g.setColorAt(1, body.darker(140));
    p.setPen(QPen(body.darker(200), 2));
    p.setBrush(g);
    // The inset of 1 keeps the whole of the 2-pixel outline inside the image.
    p.drawRoundedRect(QRectF(1, 1, w - 2, h - 2), w * 0.04, w * 0.04);
    // Turns the fractions into pixels: 0.1, 0.1, 0.8, 0.8 on a 1000 x 700 bezel gives an opening
    // at (100, 70) of 800 x 560.
    const QRectF opening(slice.x() * w, slice.y() * h, slice.width() * w, slice.height() * h);
    // A recessed lip around the glass.
    p.setPen(Qt::NoPen);
    p.setBrush(body.darker(220));
    // Reaches 1.2% of the width beyond the opening on each side, 12 pixels at 1000. It is painted
    // as a full shape, and the clearing below leaves only its rim.
    p.drawRoundedRect(opening.adjusted(-w * 0.012, -w * 0.012, w * 0.012, w * 0.012), w * 0.03, w * 0.03);
    // Clear mode wipes the covered pixels to transparent whatever the brush; a transparent brush
    // in the normal mode would leave the plastic in place.
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.drawRoundedRect(opening, w * 0.02, w * 0.02);
    // Without going back to the normal mode, the badge and the lamp would cut holes as well.
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    QFont f("DejaVu Sans");
    f.setPixelSize(std::max(8, int(h * 0.028)));
    f.setBold(true);
    f.setLetterSpacing(QFont::PercentageSpacing, 130);
    p.setFont(f);
    p.setPen(accent);
    // The badge and lamp are sized from the strip under the opening. On a 1000 x 700 bezel with
    // the generic opening the strip runs from 630 to 700, and the badge takes y 644 to 686.
    const double bottom = opening.bottom(), below = h - bottom;
    p.drawText(QRectF(opening.x(), bottom + below * 0.2, opening.width() * 0.5, below * 0.6), Qt::AlignLeft | Qt::AlignVCenter, badge);
    p.setBrush(QColor(80, 255, 120));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(opening.right() - w * 0.02, bottom + below * 0.5), h * 0.006 + 1, h * 0.006 + 1);
    // Measures everything from the column right of the opening. For the 836-pixel set whose
    // opening ends at 759, the column is 77 wide, so the knobs are centred at 797.5 with a radius
    // of about 21.6.
    if (television) {
        // Knobs and a speaker grille in the right-hand column.
        const double x = opening.right() + (w - opening.right()) * 0.5;
        for (int i = 0; i < 2; ++i) {
            p.setBrush(QColor(40, 34, 30));
            p.drawEllipse(QPointF(x, h * (0.2 + 0.16 * i)), (w - opening.right()) * 0.28, (w - opening.right()) * 0.28);
        }
        p.setBrush(QColor(30, 26, 24));
        // Fourteen slats, 0.02 of the height apart and 0.008 thick, run from 0.55 to just under
        // 0.82 and stay below the knobs at 0.20 and 0.36.
        for (int i = 0; i < 14; ++i) p.drawRect(QRectF(x - (w - opening.right()) * 0.3, h * (0.55 + 0.02 * i), (w - opening.right()) * 0.6, h * 0.008));
    }
    return image;
}

// An arcade cabinet: side panels of `fraction` of the width each, printed
// with the artwork's motif; transparent between them (the screen opening).
QImage cabinet(int w, int h, double fraction, QColor a, QColor b, const char* motif) {
    QImage image = blank(w, h);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Rounding to whole pixels gives the panels sharp inner edges: 1600 x 0.264 = 422.4 becomes
    // 422, which leaves 756 transparent pixels between them.
    const int side = int(std::round(w * fraction));
    for (int s = 0; s < 2; ++s) {
        // The first pass paints the left panel, the second the right one, flush with the image's
        // far edge.
        const QRectF panel(s == 0 ? 0 : w - side, 0, side, h);
        QLinearGradient g(panel.topLeft(), panel.bottomRight());
        g.setColorAt(0, a);
        g.setColorAt(1, b);
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawRect(panel);
        p.setBrush(QColor(0, 0, 0, 150));
        // The dark strip lies on the side facing the screen, so it is at the right of the left
        // panel and at the left of the right one.
        p.drawRect(QRectF(s == 0 ? panel.right() - side * 0.06 : panel.left(), 0, side * 0.06, h));  // the cabinet's edge
        const std::string m = motif;
        p.setBrush(QColor(255, 255, 255, 170));
        for (int i = 0; i < 6; ++i) {
            // Spreads the shapes without random numbers, so each build draws the same. (i * 37) %
            // 10 runs 0, 7, 4, 1, 8, 5, which puts the centres at 0.25, 0.60, 0.45, 0.30, 0.65 and
            // 0.50 of the panel's width.
            const QPointF c(panel.x() + side * (0.25 + 0.5 * ((i * 37) % 10) / 10.0), h * (0.12 + 0.14 * i));
            // The size cycles through 0.05, 0.08 and 0.11 of the panel's width.
            const double r = side * (0.05 + 0.03 * (i % 3));
            // A motif without its own shape, such as "classic", falls through to plain circles.
            if (m == "space") p.drawEllipse(c, r * 0.4, r * 0.4);
            else if (m == "fantasy") p.drawPolygon(QPolygonF({c + QPointF(0, -r), c + QPointF(r, r), c + QPointF(-r, r)}));
            else if (m == "racing") p.drawRect(QRectF(c.x() - r, c.y() - r / 2, 2 * r, r));
            else if (m == "platformer") p.drawRect(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r));
            else if (m == "military") p.drawEllipse(c, r * 1.4, r * 0.7);
            else if (m == "aerial") p.drawEllipse(c, r * 1.6, r * 0.5);
            else p.drawEllipse(c, r, r);
        }
        QFont f("DejaVu Sans");
        f.setPixelSize(std::max(8, int(side * 0.14)));
        f.setBold(true);
        p.setFont(f);
        p.setPen(QColor(255, 255, 255, 220));
        // Moves the origin to the middle of the panel and turns it, so the name runs up the left
        // panel and down the right one. The text rectangle is centred on that origin, with its
        // long side taken from the image height. The transform must be undone before the next
        // panel, which is placed in image coordinates.
        p.save();
        p.translate(panel.center());
        p.rotate(s == 0 ? -90 : 90);
        p.drawText(QRectF(-h * 0.4, -side * 0.2, h * 0.8, side * 0.4), Qt::AlignCenter, QString(motif).toUpper());
        p.restore();
    }
    return image;
}

// Paints a cabinet in the outer 15.5% at each side and leaves the middle black.
QImage neighbours(int w, int h) {
    QImage image = blank(w, h, Qt::black);
    QPainter p(&image);
    const QColor tones[2] = {QColor(90, 20, 120), QColor(20, 80, 120)};
    for (int s = 0; s < 2; ++s) {
        const QRectF cab(s == 0 ? 0 : w * 0.845, 0, w * 0.155, h);
        QLinearGradient g(cab.topLeft(), cab.topRight());
        g.setColorAt(0, tones[s].darker(200));
        g.setColorAt(1, tones[s]);
        p.fillRect(cab, g);
        p.fillRect(QRectF(cab.x() + cab.width() * 0.2, h * 0.3, cab.width() * 0.6, h * 0.3), QColor(20, 40, 30));
        p.fillRect(QRectF(cab.x() + cab.width() * 0.1, h * 0.66, cab.width() * 0.8, h * 0.05), QColor(30, 30, 30));
    }
    // These strips fill the gap next to each cabinet. At 2400 pixels they cover 372 to 444 and
    // 1956 to 2028, and the second starts at 0.815, the cut that the catalogue also uses.
    p.fillRect(QRectF(w * 0.155, 0, w * 0.03, h), QColor(12, 12, 14));
    p.fillRect(QRectF(w * 0.815, 0, w * 0.03, h), QColor(12, 12, 14));
    return image;
}

// The chain with the filter's presets over the fixture desktop.
QImage thumbnail(RetroFilter filter, const QImage& desktop, const platform::imaging::Context& context) {
    namespace imaging = platform::imaging;
    const imaging::Image picture = imaging::imageFromQImage(desktop);
    RetroFrameArguments a;
    a.original = picture;
    a.adjustment.retro = RetroSettings(filter, true);
    a.adjustment.retro.automaticReflections = false;
    // The desktop is drawn, not captured, so its own size serves as both native and raster size.
    // The logical size is half of that: 1408 x 880 pixels stand for 704 x 440 points.
    a.native = {double(desktop.width()), double(desktop.height())};
    a.raster = a.native;
    a.rasterUnknown = true;
    a.logical = {desktop.width() / 2.0, desktop.height() / 2.0};
    const imaging::Image out = applyRetroFilter(picture, a);
    // Rendering is limited to the extent of the input picture. The desktop from main is exactly
    // twice 704 x 440, so ignoring the aspect ratio distorts nothing; a desktop of another shape
    // would be stretched.
    return renderQImage(context, out, picture.extent()).scaled(704, 440, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the application object, which picks its platform plugin when it is built.
    // The offscreen plugin lets the tool run on a build machine without a display, while fonts
    // still work.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QString desktopPath;
    // Reads options as pairs of name and value. An option at the end without its value is ignored,
    // so a bare --out ends in the usage message; an unknown option is skipped together with its
    // value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--out") outFolder = QString::fromLocal8Bit(argv[i + 1]);
        else if (option == "--desktop") desktopPath = QString::fromLocal8Bit(argv[i + 1]);
    }
    if (outFolder.isEmpty()) {
        std::fprintf(stderr, "usage: retro-artwork --out <folder> [--desktop <png>]\n");
        return 2;
    }
    // Creates missing parent folders too. The result is not looked at here, since a folder that
    // cannot be made shows up as failed saves.
    QDir().mkpath(outFolder);
    // With &= the save on the right runs even after an earlier failure, so one run reports each
    // picture that could not be written.
    bool ok = true;
    ok &= save(room("fluorescent"), "government-office-night-v1");
    ok &= save(room("bedroom-window"), "tv-corner-room-v3");
    ok &= save(room("desk-lamp"), "desk-lamp-v2");
    ok &= save(room("arcade"), "arcade-reflection-v1");

    // The catalogue reports this same rectangle for colourCRT; change both together, or the
    // picture will no longer meet the opening.
    const QRectF generic(0.1, 0.1, 0.8, 0.8);
    ok &= save(bezel(1000, 700, generic, QColor(70, 70, 76), QColor(200, 200, 210), "VISTREL", false), "custom");
    ok &= save(bezel(1000, 700, generic, QColor(190, 182, 160), QColor(70, 90, 70), "VT-100", false), "greenTerminal-night-v1");
    ok &= save(bezel(1000, 700, generic, QColor(120, 112, 98), QColor(220, 150, 60), "AMBER 12", false), "amberTerminal-night-v1");
    ok &= save(bezel(1000, 700, generic, QColor(214, 208, 192), QColor(90, 90, 100), "COLOR MONITOR", false), "colourCRT");
    // The fractions come out as pixels of the 836 x 941 image: x 18, y 35, width 741 and height
    // 858.
    ok &= save(bezel(836, 941, QRectF(0.0215311004784689, 0.03719447396386823, 0.8863636363636364, 0.9117959617428267),
                     QColor(92, 62, 38), QColor(220, 200, 160), "TELEVISOR", true),
               "monochromeTV-v4");
    // Here the opening is x 20, y 41, width 725.5 and height 848, leaving a column of 90.5 pixels
    // for the knobs.
    ok &= save(bezel(836, 941, QRectF(0.023923444976076555, 0.04357066950053135, 0.867822966507177, 0.9011689691817216),
                     QColor(40, 40, 44), QColor(200, 60, 60), "VIDEO", true),
               "vhs-v4");
    ok &= save(cabinet(1600, 1000, 0.264, QColor(30, 30, 120), QColor(200, 30, 60), "classic"), "arcadePortrait");
    ok &= save(cabinet(1600, 1000, 0.15, QColor(20, 20, 20), QColor(200, 140, 20), "classic"), "arcade-classic-landscape-v1");
    // The fraction applies to the portrait cabinet only; the landscape version of each artwork
    // uses 0.15.
    struct Artwork {
        const char* raw;
        const char* motif;
        double fraction;
        QColor a, b;
    };
    for (const Artwork& art : {Artwork{"arcade-space", "space", 0.25, QColor(10, 10, 60), QColor(90, 20, 160)},
                               Artwork{"arcade-fantasy", "fantasy", 0.264, QColor(40, 90, 30), QColor(200, 170, 60)},
                               Artwork{"arcade-racing", "racing", 0.25, QColor(200, 20, 20), QColor(30, 30, 30)},
                               Artwork{"arcade-platformer", "platformer", 0.21, QColor(250, 200, 40), QColor(40, 160, 240)},
                               Artwork{"arcade-military", "military", 0.24, QColor(70, 80, 40), QColor(40, 44, 30)},
                               Artwork{"arcade-aerial", "aerial", 0.235, QColor(120, 190, 250), QColor(250, 250, 255)}}) {
        // Saves two pictures per artwork, told apart by the name. At 1600 pixels the landscape
        // panels are 240 wide and leave 1120 for the screen.
        ok &= save(cabinet(1600, 1000, art.fraction, art.a, art.b, art.motif), QString(art.raw) + "-v1");
        ok &= save(cabinet(1600, 1000, 0.15, art.a, art.b, art.motif), QString(art.raw) + "-landscape-v1");
    }
    ok &= save(neighbours(2400, 1000), "arcade-neighbours-v1");

    // Thumbnails last: the chain reflects the rooms drawn above.
    setRetroFramesFolder(outFolder.toStdString());
    // Twice the thumbnail size in both directions, so each thumbnail is a clean halving.
    const QImage desktop = drawRetroFixtureDesktop(1408, 880);
    // The optional copy is drawn anew at its own size, not scaled from the larger one, which keeps
    // its text sharp.
    if (!desktopPath.isEmpty()) {
        QDir().mkpath(QFileInfo(desktopPath).path());
        ok &= drawRetroFixtureDesktop(1280, 800).save(desktopPath, "PNG");
    }
    // One device and context serve all the thumbnails.
    const platform::imaging::Context context(platform::gpu::Device::create({"retro artwork", 2}));
    // The file name contains the filter's own name, which is passed with its length and so need
    // not end in a zero byte.
    for (RetroFilter filter : retroFilterSimulations())
        ok &= save(thumbnail(filter, desktop, context), QString("thumbnail-") + QString::fromUtf8(toString(filter).data(), int(toString(filter).size())) + "-v1");
    // Exit code 1 means that at least one picture was not written, as opposed to 2 for wrong
    // usage, so a build step can stop on either.
    return ok ? 0 : 1;
}
