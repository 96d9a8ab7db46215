/*
 * Draws the notice card and measures its text. The setters store state and ask for a redraw, and
 * those that affect the wording also refresh the accessibility label. drawRect() then paints from
 * back to front: the halo, the progress fill with its moving sheen, the mark, the headline and the
 * task line. The static measuring functions serve both the code that sizes the panel and
 * drawRect(), so they have to match how the text is drawn. Halo pictures are cached and shared
 * between views.
 */
#include "Vistrel/restoration/ResolutionNoticeView.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include <QFontMetricsF>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/BrandMarks.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "platform/core/MainThread.h"

namespace vistrel {
namespace {

// Measured in place of the live countdown, so the card keeps one size while the digits and words
// change.
constexpr const char* kWidestCountdown = "Ready in approx. 00 mins 00 seconds";
constexpr int kTextFlags = Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop;

// Measures with the same flags that drawing uses, so that lines break at the same places; the
// result stops at maxHeight.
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
    // Five faint copies, each with alpha 0.25 / 3, build up to about 0.35 where they all overlap
    // and thin out towards the edges.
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

namespace notice_shadow {

// The limit of the halo's reach. With the falloff of 14 in paintLayers() the shade out there is a
// few millionths, so no edge shows.
constexpr double kSpread = 72;

// The layers of the halo at full strength into `painter`, around `rect`.
void paintLayers(QPainter& painter, const QRectF& rect) {
    painter.setPen(Qt::NoPen);
    painter.setRenderHint(QPainter::Antialiasing);
    double previous = 0;
    // Goes inwards, from d = 70.875 at i = 1 to 0 at i = 64, so inner points collect more layers
    // than outer ones.
    for (int i = 1; i <= 64; ++i) {
        const double d = (1 - i / 64.0) * kSpread;
        const double target = std::exp(-std::pow(d / 14, 2) / 2);
        // Drawing a layer over what is there leaves 1 - (1 - previous)(1 - layer), so this solves
        // for the layer that reaches the target: from 0.5 to 0.6 takes 0.1 / 0.5 = 0.2. The floor
        // of 0.001 keeps the divisor above zero.
        const double layer = (target - previous) / std::max(1 - previous, 0.001);
        previous = target;
        if (layer <= 0) continue;
        QColor black(0, 0, 0);
        black.setAlphaF(static_cast<float>(std::min(layer, 1.0)));
        painter.setBrush(black);
        painter.drawPath(capsule(rect.adjusted(-d, -d, d, d)));
    }
}

struct Key {
    int width, height;  // quarter points
    int scale;          // hundredths of the device pixel ratio
    bool operator<(const Key& o) const {
        return std::tie(width, height, scale) < std::tie(o.width, o.height, o.scale);
    }
};

// The halo of a rectangle of one size, painted once at full strength: the
// layers compose to e^(-(d/14)^2/2) at distance d, which is linear in the
// opacity, so every opacity is this picture drawn at that opacity. Main
// thread only (views draw there); a handful of sizes are kept.
const QImage& halo(const QSizeF& size, double scale) {
    static std::map<Key, QImage> cache;
    const Key key{static_cast<int>(std::lround(size.width() * 4)), static_cast<int>(std::lround(size.height() * 4)),
                  static_cast<int>(std::lround(scale * 100))};
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    // A returned reference lasts until this clear, which happens when a new size arrives with 16
    // stored, so a caller has to draw from it before asking for another.
    if (cache.size() >= 16) cache.clear();
    const double margin = kSpread + 2;
    const QSizeF points(size.width() + 2 * margin, size.height() + 2 * margin);
    QImage image(std::max(1, static_cast<int>(std::ceil(points.width() * scale))),
                 std::max(1, static_cast<int>(std::ceil(points.height() * scale))), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    {
        // The inner block ends the painter before the image is moved into the cache.
        QPainter painter(&image);
        paintLayers(painter, QRectF(QPointF(margin, margin), size));
    }
    return cache.emplace(key, std::move(image)).first->second;
}

}  // namespace notice_shadow

// The opacity is held to 0 to 0.3 and multiplies the painter's own: 0.3 on a painter at 0.5 gives
// 0.15.
void drawSoftShadow(QPainter& painter, const QRectF& rect, double opacity) {
    const double p = std::clamp(opacity, 0.0, 0.3);
    if (p <= 0 || rect.isEmpty()) return;
    const double scale = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QImage& image = notice_shadow::halo(rect.size(), scale);
    painter.save();
    painter.setOpacity(painter.opacity() * p);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Has to equal the margin in halo(), or the halo shifts against the rectangle.
    const double margin = notice_shadow::kSpread + 2;
    painter.drawImage(QPointF(rect.left() - margin, rect.top() - margin), image);
    painter.restore();
}

ResolutionNoticeView::ResolutionNoticeView() { accessibilityLabel_ = headline() + "…"; }

// The first match wins: a countdown line hides the flag wordings, and recovering beats restoring
// when both are set.
std::string ResolutionNoticeView::headline() const {
    platform::assertMainThread();
    if (countdownText) return *countdownText;
    if (closing) return "Closing Vistrel safely, please wait";
    if (recovering) return "Restoring displays, please wait";
    if (arranging) return "Aligning displays, please wait";
    if (restoring) return "Restoring Vistrel settings, please wait";
    if (!retroTransition) return "Resizing, please wait";
    return *retroTransition ? "Loading retro display" : "Unloading retro display";
}

void ResolutionNoticeView::setCountdownText(std::optional<std::string> text) {
    platform::assertMainThread();
    countdownText = std::move(text);
    accessibilityLabel_ = headline() + ". " + taskText;
    setNeedsDisplay();
}

void ResolutionNoticeView::setTaskText(std::string text) {
    platform::assertMainThread();
    taskText = std::move(text);
    accessibilityLabel_ = headline() + ". " + taskText;
    setNeedsDisplay();
}

// Leaves the label without the task line, so setTaskText() has to follow for the full one.
void ResolutionNoticeView::setFlags(bool restoringFlag, bool arrangingFlag, bool closingFlag, bool recoveringFlag,
                                    std::optional<bool> retro) {
    platform::assertMainThread();
    restoring = restoringFlag;
    arranging = arrangingFlag;
    closing = closingFlag;
    recovering = recoveringFlag;
    retroTransition = retro;
    accessibilityLabel_ = headline() + "…";
    setNeedsDisplay();
}

void ResolutionNoticeView::setProgress(double value) {
    platform::assertMainThread();
    progress = value;
    setNeedsDisplay();
}

void ResolutionNoticeView::setActivity(double value) {
    platform::assertMainThread();
    activity = value;
    setNeedsDisplay();
}

void ResolutionNoticeView::setDots(int value) {
    platform::assertMainThread();
    dots = value;
    setNeedsDisplay();
}

QFont ResolutionNoticeView::headlineFont(bool) {
    // The system font's digits are of one width, so the countdown does not
    // jitter as it counts.
    return systemFont(23, fontWeight::medium);
}

QFont ResolutionNoticeView::taskFont() { return systemFont(14, fontWeight::medium); }

// The three dots reserve room for the animated ones, so the card does not change size as they come
// and go.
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
    platform::assertMainThread();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card = bounds().adjusted(kCardInsetX, kCardInsetY, -kCardInsetX, -kCardInsetY);
    const QRectF pill = card.adjusted(16, 14, -16, -14);
    drawSoftShadow(painter, pill, 0.3);

    // This inner save confines the clips to the progress fill; without its restore the mark and
    // text would be cut off too.
    painter.save();
    painter.setClipPath(capsule(pill));
    const double fraction = std::clamp(progress, 0.0, 1.0);
    const QRectF filled(pill.left(), pill.top(), pill.width() * fraction, pill.height());
    if (fraction > 0) {
        painter.fillRect(filled, QColor(255, 255, 255, static_cast<int>(std::lround(0.12 * 255))));
        // Narrows the clip to the filled part, so the sheen does not run ahead of the progress.
        painter.setClipRect(filled, Qt::IntersectClip);
        // The 80-wide band travels from 10 left of the pill at activity 0 to 10 beyond its right
        // edge at 1, so the jump back to the start is out of sight.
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
    // A countdown line gets no dots. The clamp also guards the string's length argument, where a
    // negative count would turn into a huge one.
    const std::string line = countdown ? *countdownText : headline() + std::string(std::clamp(dots, 0, 3), '.');
    const double wrap = std::max(card.width() - 104, 1.0);
    // With a countdown the height comes from the widest countdown text, as in panelSize(), not
    // from the line being drawn.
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
