#pragma once
// The brand header: the two-part word mark, its glyph fill, the gradient
// product mark, the title geometry, the studio credit texts and the toolbar
// placement for a window width. Main thread only; the palette is read afresh.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QFont>
#include <QRectF>

#include "Vistrel/ui/AppTheme.h"

class QPainter;

namespace vistrel {

struct WordMarkRun {
    std::string text;
    QFont font;
    double kerning = 0;
};

// "VIS" then "TREL" at 25 x scale with kerning -0.3 x scale.
struct WordMark {
    std::array<WordMarkRun, 2> runs;
    double width() const;  // typographic width
};
WordMark productWordMark(double scale);

struct TitleMarkLayout {
    QRectF icon;
    QRectF word;
    double scale = 1;
};
TitleMarkLayout titleMarkLayout(const QRectF& rect);
double titleBaseline(const QRectF& word, double scale);

// The word mark's glyphs in `word` at `scale`: the first part in the accent
// (highlighted) or foreground colour, the second clipped to a violet gradient.
void fillTitleGlyphPaths(QPainter& painter, bool highlighted, const QRectF& word, double scale);
// The product mark in the largest centred square, accent to companion.
void drawProductMarkGradient(QPainter& painter, const AppTheme& theme, const QRectF& rect);

struct CreditPart {
    std::string text;
    QFont font;
    QColor colour;
    double kerning = 0;
    double width() const;
};
std::array<CreditPart, 2> studioCreditText();

QSizeF statusSwitchSize();

// The six toolbar column widths; column 0 is the feedback slot.
std::array<double, 6> headerColumnWidths(bool iconOnly);

struct ControlsToolbarPlacement {
    QRectF brand;
    std::array<QRectF, 6> controls;
    double height = 0;
    bool feedbackIconOnly = false;
};

// What the placement measures, injectable for tests.
struct HeaderMeasures {
    double wordMarkWidth = 0;  // typographic width at scale 1
    double byWidth = 0;
    double nameWidth = 0;
    std::function<std::array<double, 6>(bool iconOnly)> columns;
    double scale = 1;  // textSizeScale
    static HeaderMeasures current();
};
ControlsToolbarPlacement controlsHeaderLayout(double width);
ControlsToolbarPlacement controlsHeaderLayout(double width, const HeaderMeasures& measures);

}  // namespace vistrel
