/*
 * Measures and paints the brand header and places its toolbar for a window width. The word mark
 * built by productWordMark is the common source: its width sets the title scale and the room the
 * brand needs, and its fonts give the baseline and the glyph paths. controlsHeaderLayout works
 * purely on the numbers in HeaderMeasures, which HeaderMeasures::current fills from the live
 * fonts, theme and text scale.
 */
#include "Vistrel/ui/BrandMarks.h"

#include <cmath>

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "Vistrel/ui/BetaKitViews.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "platform/core/MainThread.h"

namespace vistrel {

namespace {
// The spacing is added after each letter, the last one included, so measured widths contain one
// trailing step.
QFont kerned(QFont font, double kerning) {
    font.setLetterSpacing(QFont::AbsoluteSpacing, kerning);
    font.setKerning(true);
    return font;
}
}  // namespace

double WordMark::width() const {
    double w = 0;
    for (const auto& run : runs) w += QFontMetricsF(run.font).horizontalAdvance(QString::fromStdString(run.text));
    return w;
}

WordMark productWordMark(double scale) {
    platform::assertMainThread();
    const double size = 25 * scale;
    const double kerning = -0.3 * scale;
    const bool quenlix = AppTheme::current().isQuenlixFamily();
    QFont first = quenlix ? interFont(size, 750) : systemFont(size, fontWeight::heavy);
    QFont second = quenlix ? interFont(size, 600) : systemFont(size, fontWeight::semibold);
    return WordMark{{WordMarkRun{"VIS", kerned(first, kerning), kerning}, WordMarkRun{"TREL", kerned(second, kerning), kerning}}};
}

TitleMarkLayout titleMarkLayout(const QRectF& rect) {
    const double k = textSizeScale();
    const double w = std::ceil(productWordMark(1).width()) + 2;
    // The title takes 58 for the icon, 14 for the gap and w for the word, hence w + 72. The
    // smallest of the width ratio, the text scale and the height ratio wins, so the title fits
    // both ways and does not grow past the text scale. With w = 100, k = 1 and a rect of 86 x 44
    // the scale is 86 / 172 = 0.5: icon 29, gap 7, word 50, together 86.
    const double s = std::min({std::max(rect.width(), 0.0) / (w + 72), k, rect.height() / 44});
    TitleMarkLayout out;
    out.scale = s;
    const double iconWidth = 58 * s, iconHeight = 58 * s / 1.3478260869565217;
    out.icon = QRectF(rect.left(), rect.center().y() - iconHeight / 2, iconWidth, iconHeight);
    out.word = QRectF(out.icon.right() + 14 * s, rect.center().y() - 22 * s, w * s, 44 * s);
    return out;
}

// Centres the capitals, not the line box: the baseline lies half the taller run's cap height below
// the middle. A centre at 22 and a cap height of 18 give 31.
double titleBaseline(const QRectF& word, double scale) {
    double c = 0;
    for (const auto& run : productWordMark(scale).runs) c = std::max(c, capHeight(run.font));
    return word.center().y() + c / 2;
}

void fillTitleGlyphPaths(QPainter& painter, bool highlighted, const QRectF& word, double scale) {
    platform::assertMainThread();
    const WordMark mark = productWordMark(scale);
    const double baseline = titleBaseline(word, scale);
    QPainterPath first, second;
    double x = word.left();
    for (std::size_t i = 0; i < mark.runs.size(); ++i) {
        const auto& run = mark.runs[i];
        (i == 0 ? first : second).addText(x, baseline, run.font, QString::fromStdString(run.text));
        // The same advance as in WordMark::width, so the drawn runs take up the measured width.
        x += QFontMetricsF(run.font).horizontalAdvance(QString::fromStdString(run.text));
    }
    const AppTheme t = AppTheme::current();
    // Winding fill keeps overlapping contours of a glyph solid; the default odd-even rule would
    // leave holes where they cross.
    first.setFillRule(Qt::WindingFill);
    painter.fillPath(first, highlighted ? t.accentColour() : t.foregroundColour());
    const QRectF b = second.boundingRect();
    if (b.isEmpty()) return;
    // The gradient follows the glyphs' own bounds and tilts slightly, from 32% of the height at
    // the left edge to 68% at the right.
    QLinearGradient g(QPointF(b.left(), b.top() + 0.32 * b.height()), QPointF(b.right(), b.top() + 0.68 * b.height()));
    g.setColorAt(0, t.dark ? QColor(139, 92, 246) : QColor(109, 59, 238));
    g.setColorAt(1, t.dark ? QColor(217, 70, 239) : QColor(192, 38, 213));
    second.setFillRule(Qt::WindingFill);
    painter.fillPath(second, g);
}

void drawProductMarkGradient(QPainter& painter, const AppTheme& theme, const QRectF& rect) {
    platform::assertMainThread();
    painter.save();
    const double side = std::min(rect.width(), rect.height());
    painter.translate(rect.center().x() - side / 2, rect.center().y() - side / 2);
    // From here on the drawing uses a 116 x 116 space, which the outline, the gradient and the
    // fill share. The move to the square's corner must come before the scaling, as it is in the
    // caller's units. A rect of 100 x 58 gives a side of 58, an inset of 21 from the left and a
    // scale of 0.5.
    painter.scale(side / 116, side / 116);
    painter.setClipPath(productMarkOutline(), Qt::IntersectClip);
    const double alpha = theme.style == 11 ? 0.65 : 1.0;
    QLinearGradient g(QPointF(58, 0), QPointF(58, 116));
    g.setColorAt(0, packedColour(theme.accent, alpha));
    g.setColorAt(1, packedColour(theme.companion, alpha));
    painter.fillRect(QRectF(0, 0, 116, 116), g);
    painter.restore();
}

double CreditPart::width() const { return QFontMetricsF(font).horizontalAdvance(QString::fromStdString(text)); }

std::array<CreditPart, 2> studioCreditText() {
    const AppTheme t = AppTheme::current();
    return {CreditPart{"by", themeFont(10.5, fontWeight::regular), t.secondaryColour(), 0},
            CreditPart{"CORVANE WORKSHOP", kerned(themeFont(9.5, fontWeight::medium), 1.25), t.foregroundColour(0.8), 1.25}};
}


QSizeF statusSwitchSize() {
    const double k = textSizeScale();
    const bool quenlix = AppTheme::current().isQuenlixFamily();
    const QFont base = quenlix ? interFont(11, 432) : systemFont(11, fontWeight::medium);
    const QFont font = resizedFont(themedFont(base), 11 * k);
    const double widest = std::max(textWidth(font, "Off"), textWidth(font, "Active"));
    // Both halves take the wider label's width, so switching does not change the size. A widest
    // label of 33.4 at k = 1 gives 2 x (34 + 18) = 104.
    return QSizeF(2 * (std::ceil(widest) + 18 * k), 18);
}

std::array<double, 6> headerColumnWidths(bool iconOnly) {
    const double k = textSizeScale();
    // At least 34: k = 1 gives exactly 34 and k = 1.25 gives 41. controlsHeaderLayout uses the
    // same formula for the row height, so these columns are square.
    const double m = std::max(std::ceil(28 * k + 6), 34.0);
    // Without the beta kit (the recovery build) the column keeps a fixed width.
    const double feedback = feedbackButtonFittingWidth(iconOnly).value_or(iconOnly ? 36 : 128);
    return {feedback, m, statusSwitchSize().width() + 4, m, std::min(k, 1.15) * 48, m};
}

HeaderMeasures HeaderMeasures::current() {
    platform::assertMainThread();
    HeaderMeasures m;
    m.wordMarkWidth = productWordMark(1).width();
    const auto credit = studioCreditText();
    m.byWidth = credit[0].width();
    m.nameWidth = credit[1].width();
    m.columns = headerColumnWidths;
    m.scale = textSizeScale();
    return m;
}

ControlsToolbarPlacement controlsHeaderLayout(double width) { return controlsHeaderLayout(width, HeaderMeasures::current()); }

ControlsToolbarPlacement controlsHeaderLayout(double W, const HeaderMeasures& in) {
    const double k = in.scale;
    const double d = W < 700 ? 20 : 28;
    const double m = std::max(std::ceil(28 * k + 6), 34.0);
    // The room the brand wants: the left margin, the title at full text scale (74 is the 72 for
    // icon and gap plus the 2 that titleMarkLayout adds to the word), then the credit with its
    // gaps.
    const double N = d + (std::ceil(in.wordMarkWidth) + 74) * k + 24 +
                     (std::ceil(in.byWidth) + 21 + 12 + std::ceil(in.nameWidth)) + 16;
    auto total = [](const std::array<double, 6>& c) {
        double t = 0;
        for (double v : c) t += v;
        return t;
    };
    ControlsToolbarPlacement out;
    // The test uses the labelled widths, so the answer does not depend on itself; 50 is the five
    // gaps of 10 between six columns. With W = 1000, d = 28 and labelled columns totalling 400,
    // 522 remain, and a brand needing 560 makes the button icon only.
    out.feedbackIconOnly = (W - d) - (total(in.columns(false)) + 50) < N;
    const auto cols = in.columns(out.feedbackIconOnly);
    const double R = total(cols) + 50;
    double brandWidth = 0;
    // Right-aligned run of controls [from, to] ending at W - d.
    auto place = [&](int from, int to, double y) {
        double x = W - d;
        for (int i = to; i >= from; --i) {
            x -= cols[i];
            out.controls[i] = QRectF(x, y, cols[i], m);
            x -= 10;
        }
    };
    // One row needs 220 for the brand and a gap of 24 beside all six controls; otherwise the last
    // three move to a second row, 10 below the first. At W = 760 one row holds while R is at most
    // 460.
    if (W - 2 * d >= R + 220 + 24) {
        place(0, 5, 33);
        brandWidth = std::min(W - 2 * d - R - 24, 310 * k);
    } else {
        place(0, 2, 33);
        place(3, 5, m + 43);
        // Just the upper row competes with the brand here: three columns and their two gaps.
        brandWidth = std::min(W - 2 * d - (cols[0] + cols[1] + cols[2] + 20) - 24, 310 * k);
    }
    // The floor of 1 keeps the rect from turning empty or negative in a very narrow window.
    out.brand = QRectF(d, 30, std::max(brandWidth, 1.0), 64);
    double bottom = out.brand.bottom();
    for (const auto& r : out.controls) bottom = std::max(bottom, r.bottom());
    // The brand ends at 94. With m = 34 one row ends at 67, so the height is 106; two rows end at
    // 111, so it is 123.
    out.height = bottom + 12;
    return out;
}

}  // namespace vistrel
