/*
 * Implements the kit's small widgets and renders a whole kit view into a PNG. The painted widgets
 * look up the appearance each time they draw, while labels and scroll bars hold fixed colours in
 * palettes, markup and style sheets. After a change of appearance, applyKitLabelColours and
 * applyKitScrollIndicators therefore have to be called again.
 */
#include "CorvaneBetaKit/core/BetaWidgets.h"

#include <QFontMetricsF>
#include <QImage>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <QLayout>
#include <QPainter>
#include <QScrollBar>

#include "platform/core/RunLoop.h"
#include "platform/core/System.h"

namespace corvane {

// Stores the address of the colour pair, so the pair must outlive the label.
KitLabel::KitLabel(const QString& text, double size, double weight, const BetaColour& labelColour, QWidget* parent,
                   double letterSpacing)
    : QLabel(text, parent), colour(&labelColour) {
    QFont font = betaFont(size, weight);
    if (letterSpacing != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    setFont(font);
    setTextFormat(Qt::PlainText);
}

// Searches all levels below root but not root itself: a KitLabel passed as root keeps its colour.
void applyKitLabelColours(QWidget* root, bool dark) {
    // KitLabel has no meta-object of its own: every QLabel is asked by RTTI.
    for (QLabel* plain : root->findChildren<QLabel*>()) {
        auto* label = dynamic_cast<KitLabel*>(plain);
        if (!label) continue;
        // Works on a copy of the label's palette, so the other colour roles stay as they were.
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, label->colour->resolve(dark));
        label->setPalette(palette);
        if (!label->heading.isEmpty()) {
            // Only the fixed heading is markup; the rest is escaped.
            label->setText("<span style='font-weight:600; color:" + betaTextColour.resolve(dark).name() + "'>" +
                           label->heading.toHtmlEscaped() + "</span>" + label->rest.toHtmlEscaped());
        }
    }
}

void applyKitScrollIndicators(QAbstractScrollArea* area, bool dark) {
    const QString knob = (dark ? betaMutedTextColour : betaBorderColour).resolve(dark).name();
    const QString sheet = QStringLiteral(
        "QScrollBar { background: transparent; border: none; margin: 0; }"
        "QScrollBar:vertical { width: 10px; } QScrollBar:horizontal { height: 10px; }"
        "QScrollBar::handle { background: %1; border-radius: 3px; margin: 2px; }"
        "QScrollBar::handle:vertical { min-height: 24px; } QScrollBar::handle:horizontal { min-width: 24px; }"
        "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }"
        "QScrollBar::add-page, QScrollBar::sub-page { background: none; }").arg(knob);
    // Set on the two bars rather than on the area, so the sheet does not cascade into the area's
    // content.
    area->verticalScrollBar()->setStyleSheet(sheet);
    area->horizontalScrollBar()->setStyleSheet(sheet);
}

namespace {
constexpr double kKitCheckBoxSide = 14;
constexpr double kKitCheckBoxGap = 7;
}  // namespace

QSize KitCheckBox::sizeHint() const {
    QFontMetricsF metrics(font());
    // The last 2 cover the box's offset of 1 and one spare point. A 50-wide title gives 73: the
    // box ends at 15, the title starts at 22 and has 51 left.
    const double width = kKitCheckBoxSide + kKitCheckBoxGap + metrics.horizontalAdvance(text()) + 2;
    return QSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(std::max(kKitCheckBoxSide + 2, metrics.height()))));
}

void KitCheckBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool dark = drawsDark(this);
    if (!isEnabled()) painter.setOpacity(0.45);
    const QRectF box(1, (height() - kKitCheckBoxSide) / 2, kKitCheckBoxSide, kKitCheckBoxSide);
    QPainterPath shape;
    shape.addRoundedRect(box, 3.5, 3.5);
    if (isChecked()) {
        painter.fillPath(shape, betaAccentColour.resolve(dark));
        QPainterPath tick;
        // Within the 14-point box the tick runs from (3.5, 7.2) down to (6, 10.2) and up to (10.8,
        // 3.8).
        tick.moveTo(box.left() + 3.5, box.center().y() + 0.2);
        tick.lineTo(box.left() + 6, box.bottom() - 3.8);
        tick.lineTo(box.right() - 3.2, box.top() + 3.8);
        painter.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPath(tick);
    } else {
        painter.fillPath(shape, betaFieldColour.resolve(dark));
        QColor edge = betaMutedTextColour.resolve(dark);
        edge.setAlphaF(0.6);
        painter.setPen(QPen(edge, 1));
        // Moved in by half the pen width, with the radius reduced to match, so the edge stays
        // inside the filled shape.
        painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
    }
    // Darkens the box while the mouse is held, whether checked or not; the title is left alone.
    if (isDown()) painter.fillPath(shape, QColor(0, 0, 0, 40));
    painter.setPen(betaTextColour.resolve(dark));
    painter.setFont(font());
    const QRectF title(box.right() + kKitCheckBoxGap, 0, width() - box.right() - kKitCheckBoxGap, height());
    painter.drawText(title, Qt::AlignLeft | Qt::AlignVCenter, text());
}

void Divider::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), betaBorderColour.resolve(drawsDark(this))); }

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    bool dark = drawsDark(this);
    // In the fixed 16 by 16 widget this leaves a 12 by 12 ring whose 2-wide stroke spans 1 to 15,
    // clear of the edges.
    QRectF ring = QRectF(rect()).adjusted(2, 2, -2, -2);
    painter.setPen(QPen(betaBorderColour.resolve(dark), 2));
    painter.drawEllipse(ring);
    painter.setPen(QPen(betaMutedTextColour.resolve(dark), 2, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock. This one starts
    // at the top and sweeps 100 degrees clockwise, ending just past three o'clock.
    painter.drawArc(ring, 90 * 16, -100 * 16);
}

bool renderKitView(const std::function<QWidget*(QWidget* window)>& make, const QSize& size, bool dark,
                   const std::string& path) {
    QWidget window(nullptr, Qt::FramelessWindowHint);
    // Set before make runs, so views that ask drawsDark while they are being built already get the
    // requested scheme.
    setDrawsDark(&window, dark);
    // make must return a view, not null, and parent it to the window: that is how the view finds
    // the scheme, and how it is freed when the window goes out of scope.
    QWidget* view = make(&window);
    window.resize(size);
    view->setGeometry(QRect(QPoint(0, 0), size));
    window.setAttribute(Qt::WA_DontShowOnScreen);
    window.ensurePolished();
    // A layout normally waits for an event before it places its children; activating it does so at
    // once for the size just set.
    if (auto* layout = view->layout()) layout->activate();
    // The view draws its first state; the window is never shown.
    platform::System::current().mainRunLoop().runFor(platform::Seconds(0.3));
    QImage image = view->grab().toImage();
    // A grab of an empty size gives a null image, reported as false just like a failed save.
    if (image.isNull()) return false;
    return image.save(QString::fromStdString(path), "PNG");
}

}  // namespace corvane
