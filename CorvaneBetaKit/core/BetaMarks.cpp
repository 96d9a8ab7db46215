/*
 * Draws the two built-in vector marks, or a picture supplied by the host, into a given rectangle.
 * Each built-in mark starts as path text, which is parsed on first use into an outline in the
 * artwork's own coordinates and then kept. Every paint fits that kept outline to the widget's
 * current size, so resizing needs no new parsing. Outline and gradient are placed by the same
 * uniform scale and centring, which keeps the colours on the same parts of the shape at any size.
 */
#include "CorvaneBetaKit/core/BetaMarks.h"

#include <QImage>
#include <QPainter>
#include <QTransform>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "CorvaneBetaKit/core/BetaStyles.h"

namespace corvane {

namespace {

// One mark's fixed data. The bounds and both gradient points use the coordinates of the path text,
// and the fitting trusts these bounds instead of measuring the outline, so they must change
// together with the path. Colour stops pair a position from 0 to 1 with an RGB value.
struct Artwork {
    const char* pathData;
    QRectF bounds;
    QPointF gradientStart;
    QPointF gradientEnd;
    std::vector<std::pair<double, QRgb>> dark;
    std::vector<std::pair<double, QRgb>> light;
};

const Artwork& workshopArtwork() {
    static const Artwork artwork{
        "M50 4C24.6 4 4 24.6 4 50C4 75.4 24.6 96 50 96C63.5 96 75.7 90.2 84.1 80.9L72.4 70.6C66.8 76.5 58.8 80.2 50 "
        "80.2C33.3 80.2 19.8 66.7 19.8 50C19.8 33.3 33.3 19.8 50 19.8C58.8 19.8 66.8 23.5 72.4 29.4L84.1 19.1C75.7 "
        "9.8 63.5 4 50 4ZM34 36L43 36L50 55L57 36L66 36L54.5 66L45.5 66Z",
        QRectF(4, 4, 80.1, 92),
        QPointF(10, 10),
        QPointF(84, 92),
        {{0, 0x8B5CF6}, {0.45, 0xC026D5}, {1, 0xF472B6}},
        {{0, 0x6D3BEE}, {0.45, 0xA21CAF}, {1, 0xDB2777}}};
    return artwork;
}

const Artwork& instrumentsArtwork() {
    static const Artwork artwork{
        "M10 10 L40 10 L40 24 L26 24 L26 76 L40 76 L40 90 L10 90 Z M46 10 L62 10 L74 62 L86 10 L100 10 L82 90 L66 90 Z",
        QRectF(10, 10, 90, 80),
        QPointF(10, 10),
        QPointF(100, 90),
        {{0, 0x8B5CF6}, {1, 0x22D3EE}},
        {{0, 0x6D3BEE}, {1, 0x0891B2}}};
    return artwork;
}

// Carries out one command with all the numbers gathered for it, repeating it for each full group.
// Numbers left over at the end are ignored. The loops add to `i` rather than subtract from size(),
// which is unsigned and would wrap round on an empty list.
void perform(QPainterPath& path, char command, const std::vector<double>& n) {
    switch (command) {
        case 'M':
            if (n.size() < 2) return;
            path.moveTo(n[0], n[1]);
            // Further pairs after a move are lines, so "M 0 0 5 5" moves to 0,0 and draws to 5,5.
            for (std::size_t i = 2; i + 1 < n.size(); i += 2) path.lineTo(n[i], n[i + 1]);
            return;
        case 'L':
            for (std::size_t i = 0; i + 1 < n.size(); i += 2) path.lineTo(n[i], n[i + 1]);
            return;
        case 'Q':
            for (std::size_t i = 0; i + 3 < n.size(); i += 4) path.quadTo(n[i], n[i + 1], n[i + 2], n[i + 3]);
            return;
        case 'C':
            for (std::size_t i = 0; i + 5 < n.size(); i += 6)
                path.cubicTo(n[i], n[i + 1], n[i + 2], n[i + 3], n[i + 4], n[i + 5]);
            return;
        case 'Z': path.closeSubpath(); return;
        default: return;
    }
}

// A whole text read as a number, or none.
std::optional<double> number(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // The whole piece must be used up, so "12x" is no number, not 12.
    if (end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A static inside a function is built on the first call, so the artwork it reads is sure to exist
// by then.
const QPainterPath& workshopOutline() {
    static const QPainterPath outline = readPathCharacters(workshopArtwork().pathData);
    return outline;
}
const QPainterPath& instrumentsOutline() {
    static const QPainterPath outline = readPathTokens(instrumentsArtwork().pathData);
    return outline;
}

QRectF aspectFitted(const QRectF& bounds, const QRectF& rect) {
    // The smaller ratio wins, so the whole shape fits and the spare room is split evenly on the
    // other axis. Bounds of 80.1 by 92 in a rectangle of 200 by 92 give scale 1.
    double scale = std::min(rect.width() / bounds.width(), rect.height() / bounds.height());
    QSizeF size(bounds.width() * scale, bounds.height() * scale);
    return QRectF(rect.center() - QPointF(size.width() / 2, size.height() / 2), size);
}

void drawArtwork(QPainter& painter, const Artwork& art, const QPainterPath& shape, const QRectF& rect, bool dark) {
    QRectF box = aspectFitted(art.bounds, rect);
    // Turns an artwork point into a fraction of the bounds, which is then laid out in the fitted
    // box. The workshop start of 10,10 becomes about 0.075 across and 0.065 down.
    auto unit = [&](QPointF p) {
        return QPointF((p.x() - art.bounds.left()) / art.bounds.width(), (p.y() - art.bounds.top()) / art.bounds.height());
    };
    QPointF start = unit(art.gradientStart), end = unit(art.gradientEnd);
    QLinearGradient gradient(box.left() + start.x() * box.width(), box.top() + start.y() * box.height(),
                             box.left() + end.x() * box.width(), box.top() + end.y() * box.height());
    for (const auto& [at, colour] : dark ? art.dark : art.light) gradient.setColorAt(at, QColor::fromRgb(colour));
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Takes `rect` and not `box`, because fitOutline does the same fitting itself and lands on the
    // same place.
    painter.fillPath(fitOutline(shape, art.bounds, rect), gradient);
    painter.restore();
}

}  // namespace

QPainterPath readPathCharacters(std::string_view data) {
    QPainterPath path;
    // A command runs only when the next letter or the end of the text shows that its numbers are
    // complete. This first "M" has none when the opening letter arrives, so perform() does nothing
    // for it.
    char command = 'M';
    std::vector<double> numbers;
    std::string collecting;
    auto endNumber = [&] {
        if (collecting.empty()) return;
        // A piece that cannot be read counts as 0 rather than being left out, so the numbers after
        // it keep their places as x or y.
        numbers.push_back(number(collecting).value_or(0));
        collecting.clear();
    };
    for (char c : data) {
        if (isLetter(c)) {
            endNumber();
            perform(path, command, numbers);
            numbers.clear();
            command = c;
        } else if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
            endNumber();
        } else if (c == '-' && !collecting.empty()) {
            // A minus sign inside a number ends it and starts the next, so "10-5" gives 10 and -5.
            endNumber();
            collecting = "-";
        } else {
            collecting += c;
        }
    }
    // No letter follows the last command, so its number and the command itself are finished here.
    endNumber();
    perform(path, command, numbers);
    return path;
}

// Works like the character reader in that a command waits for the next one, but a number must
// stand between blanks. "10,20" is a single piece here, does not read as a number and is skipped.
QPainterPath readPathTokens(std::string_view data) {
    QPainterPath path;
    char command = 'M';
    std::vector<double> numbers;
    std::string text(data);
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
        std::size_t end = at;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
        if (end == at) break;
        std::string piece = text.substr(at, end - at);
        at = end;
        if (isLetter(piece[0])) {
            if (command != 'Z') perform(path, command, numbers);
            else path.closeSubpath();
            numbers.clear();
            command = piece[0];
            // What follows the letter in the same piece may be its first number: "M10" leaves
            // "10". After a lone "L" nothing is left, number() gives none, and the coordinates
            // come from the next pieces.
            piece.erase(0, 1);
        }
        if (auto value = number(piece)) numbers.push_back(*value);
    }
    if (command == 'Z') path.closeSubpath();
    else perform(path, command, numbers);
    return path;
}

QPainterPath fitOutline(const QPainterPath& outline, const QRectF& bounds, const QRectF& rect) {
    // Empty bounds would mean dividing by zero, so the outline comes back unscaled and unmoved.
    if (bounds.width() <= 0 || bounds.height() <= 0) return outline;
    double scale = std::min(rect.width() / bounds.width(), rect.height() / bounds.height());
    QTransform transform;
    // QTransform applies the call made last to a point first, so points are scaled and then moved.
    // For the workshop bounds in a 184 by 184 square the scale is 2 and the move is 3.9, -8: the
    // left edge lands at 11.9 and the right at 172.1, with equal margins.
    transform.translate(rect.center().x() - bounds.center().x() * scale, rect.center().y() - bounds.center().y() * scale);
    transform.scale(scale, scale);
    return transform.map(outline);
}

QPainterPath MonogramShape::path(const QRectF& rect) const {
    return fitOutline(workshopOutline(), workshopArtwork().bounds, rect);
}

QPainterPath CVMonogramShape::path(const QRectF& rect) const {
    return fitOutline(instrumentsOutline(), instrumentsArtwork().bounds, rect);
}

void drawCorvaneWorkshopMark(QPainter& painter, const QRectF& rect, bool dark) {
    drawArtwork(painter, workshopArtwork(), workshopOutline(), rect, dark);
}

void drawCorvaneInstrumentsMark(QPainter& painter, const QRectF& rect, bool dark) {
    drawArtwork(painter, instrumentsArtwork(), instrumentsOutline(), rect, dark);
}

void drawMakerMark(QPainter& painter, const BetaMaker::Mark& mark, const QRectF& rect, bool dark) {
    switch (mark.kind) {
        case BetaMaker::Mark::Kind::image:
            // Without a usable picture nothing is painted.
            if (mark.image && !mark.image->isNull()) {
                painter.save();
                painter.setRenderHint(QPainter::SmoothPixmapTransform);
                painter.drawImage(rect, *mark.image);
                painter.restore();
            }
            return;
        case BetaMaker::Mark::Kind::corvaneWorkshop: return drawCorvaneWorkshopMark(painter, rect, dark);
        case BetaMaker::Mark::Kind::corvaneInstruments: return drawCorvaneInstrumentsMark(painter, rect, dark);
    }
}

CorvaneWorkshopMark::CorvaneWorkshopMark(QWidget* parent) : QWidget(parent) {
    setAccessibleName("Corvane Workshop");
}

void CorvaneWorkshopMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The scheme is asked for at each paint, so a change shows the next time the widget is
    // painted.
    drawCorvaneWorkshopMark(painter, rect(), drawsDark(this));
}

CorvaneInstrumentsMark::CorvaneInstrumentsMark(QWidget* parent) : QWidget(parent) {
    setAccessibleName("Corvane Instruments");
}

void CorvaneInstrumentsMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    drawCorvaneInstrumentsMark(painter, rect(), drawsDark(this));
}

BetaMakerMark::BetaMakerMark(BetaMaker::Mark mark, QWidget* parent) : QWidget(parent), mark_(std::move(mark)) {
    // Reads mark_, because the parameter has already been moved from.
    if (mark_.kind == BetaMaker::Mark::Kind::corvaneWorkshop) setAccessibleName("Corvane Workshop");
    if (mark_.kind == BetaMaker::Mark::Kind::corvaneInstruments) setAccessibleName("Corvane Instruments");
}

void BetaMakerMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    drawMakerMark(painter, mark_, rect(), drawsDark(this));
}

}  // namespace corvane
