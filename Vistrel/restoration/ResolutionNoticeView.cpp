#include "Vistrel/restoration/ResolutionNoticeView.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/BrandMarks.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "Vistrel/ui/ViewHelpers.h"

namespace vistrel {
namespace {

constexpr const char* kWidestCountdown = "Ready in approx. 00 mins 00 seconds";
constexpr int kTextFlags = Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop;

double wrappedHeight(const QFont& font, const std::string& text, double width, double maxHeight) {
    const QRectF bound = QFontMetricsF(font).boundingRect(QRectF(0, 0, width, maxHeight), kTextFlags,
                                                          QString::fromStdString(text));
    return std::min(bound.height(), maxHeight);
}

// Text with a soft drop shadow (black at 25 %, blur radius 4): a few offset
// copies approximate the blur.
void drawShadowedText(QPainter& painter, const QRectF& rect, const std::string& text, const QFont& font,
                      const QColor& colour) {
    const QString string = QString::fromStdString(text);
    painter.setFont(font);
    static constexpr double kOffsets[][2] = {{0, 0}, {-1.5, 0}, {1.5, 0}, {0, -1.5}, {0, 1.5}};
    QColor shade(0, 0, 0);
    shade.setAlphaF(0.25f / 3);
    painter.setPen(shade);
    for (const auto& o : kOffsets) painter.drawText(rect.translated(o[0], o[1] - 1), kTextFlags, string);
    painter.setPen(colour);
    painter.drawText(rect, kTextFlags, string);
}

QPainterPath capsule(const QRectF& rect) {
    QPainterPath path;
    const double r = rect.height() / 2;
    path.addRoundedRect(rect, r, r);
    return path;
}

}  // namespace

void drawSoftShadow(QPainter& painter, const QRectF& rect, double opacity) {
    const double p = std::clamp(opacity, 0.0, 0.3);
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setRenderHint(QPainter::Antialiasing);
    double previous = 0;
    for (int i = 1; i <= 64; ++i) {
        const double d = (1 - i / 64.0) * 72;
        const double target = p * std::exp(-std::pow(d / 14, 2) / 2);
        const double layer = (target - previous) / std::max(1 - previous, 0.001);
        previous = target;
        if (layer <= 0) continue;
        QColor black(0, 0, 0);
        black.setAlphaF(static_cast<float>(std::min(layer, 1.0)));
        painter.setBrush(black);
        painter.drawPath(capsule(rect.adjusted(-d, -d, d, d)));
    }
    painter.restore();
}

ResolutionNoticeView::ResolutionNoticeView() { accessibilityLabel_ = headline() + "…"; }

std::string ResolutionNoticeView::headline() const {
    if (countdownText) return *countdownText;
    if (closing) return "Closing Vistrel safely, please wait";
    if (recovering) return "Restoring displays, please wait";
    if (arranging) return "Aligning displays, please wait";
    if (restoring) return "Restoring Vistrel settings, please wait";
    if (!retroTransition) return "Resizing, please wait";
    return *retroTransition ? "Loading retro display" : "Unloading retro display";
}

void ResolutionNoticeView::setCountdownText(std::optional<std::string> text) {
    countdownText = std::move(text);
    accessibilityLabel_ = headline() + ". " + taskText;
    setNeedsDisplay();
}

void ResolutionNoticeView::setTaskText(std::string text) {
    taskText = std::move(text);
    accessibilityLabel_ = headline() + ". " + taskText;
    setNeedsDisplay();
}

void ResolutionNoticeView::setFlags(bool restoringFlag, bool arrangingFlag, bool closingFlag, bool recoveringFlag,
                                    std::optional<bool> retro) {
    restoring = restoringFlag;
    arranging = arrangingFlag;
    closing = closingFlag;
    recovering = recoveringFlag;
    retroTransition = retro;
    accessibilityLabel_ = headline() + "…";
    setNeedsDisplay();
}

void ResolutionNoticeView::setProgress(double value) {
    progress = value;
    setNeedsDisplay();
}

void ResolutionNoticeView::setActivity(double value) {
    activity = value;
    setNeedsDisplay();
}

void ResolutionNoticeView::setDots(int value) {
    dots = value;
    setNeedsDisplay();
}

QFont ResolutionNoticeView::headlineFont(bool) {
    // The system font's digits are of one width, so the countdown does not
    // jitter as it counts.
    return systemFont(23, fontWeight::medium);
}

QFont ResolutionNoticeView::taskFont() { return systemFont(14, fontWeight::medium); }

std::string ResolutionNoticeView::measuredHeadline(bool countdown, const std::string& headline) {
    return countdown ? kWidestCountdown : headline + "...";
}

double ResolutionNoticeView::headlineHeight(bool countdown, const std::string& headline, double wrapWidth) {
    return std::ceil(wrappedHeight(headlineFont(countdown), measuredHeadline(countdown, headline), wrapWidth, 1000));
}

double ResolutionNoticeView::taskHeight(const std::string& task, double wrapWidth) {
    return std::ceil(wrappedHeight(taskFont(), task, wrapWidth, 100000));
}

void ResolutionNoticeView::drawRect(QPainter& painter, const QRectF&) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card = bounds().adjusted(kCardInsetX, kCardInsetY, -kCardInsetX, -kCardInsetY);
    const QRectF pill = card.adjusted(16, 14, -16, -14);
    drawSoftShadow(painter, pill, 0.3);

    painter.save();
    painter.setClipPath(capsule(pill));
    const double fraction = std::clamp(progress, 0.0, 1.0);
    const QRectF filled(pill.left(), pill.top(), pill.width() * fraction, pill.height());
    if (fraction > 0) {
        painter.fillRect(filled, QColor(255, 255, 255, static_cast<int>(std::lround(0.12 * 255))));
        painter.setClipRect(filled, Qt::IntersectClip);
        const QRectF sheen(pill.left() - 90 + (pill.width() + 100) * activity, pill.top(), 80, pill.height());
        QLinearGradient gradient(sheen.topLeft(), sheen.topRight());
        gradient.setColorAt(0, QColor(255, 255, 255, 0));
        gradient.setColorAt(0.5, QColor(255, 255, 255, static_cast<int>(std::lround(0.065 * 255))));
        gradient.setColorAt(1, QColor(255, 255, 255, 0));
        painter.fillRect(sheen, gradient);
    }
    painter.restore();

    const QRectF mark(card.left() + 20, card.top() + 18, 48, 48.0 * 23 / 31);
    const AppTheme theme = AppTheme::current();
    if (theme.style == 10 || theme.style == 11)
        drawProductMarkGradient(painter, theme, mark);
    else
        drawProductMark(painter, std::nullopt, mark);

    const bool countdown = countdownText.has_value();
    const std::string line = countdown ? *countdownText : headline() + std::string(std::clamp(dots, 0, 3), '.');
    const double wrap = std::max(card.width() - 104, 1.0);
    const double h = headlineHeight(countdown, headline(), wrap);
    drawShadowedText(painter, QRectF(card.left() + 84, card.top() + 21, wrap, h + 2), line, headlineFont(countdown),
                     Qt::white);
    if (!taskText.empty()) {
        QColor white(255, 255, 255);
        white.setAlphaF(0.88f);
        drawShadowedText(painter, QRectF(card.left() + 84, card.top() + h + 29, wrap, std::max(card.height() - h - 39, 18.0)),
                         taskText, taskFont(), white);
    }
    painter.restore();
}

}  // namespace vistrel
