#include "CorvaneBetaKit/core/BetaWidgets.h"

#include <QImage>
#include <QLayout>
#include <QPainter>

#include "platform/core/RunLoop.h"
#include "platform/core/System.h"

namespace corvane {

KitLabel::KitLabel(const QString& text, double size, double weight, const BetaColour& labelColour, QWidget* parent,
                   double letterSpacing)
    : QLabel(text, parent), colour(&labelColour) {
    QFont font = betaFont(size, weight);
    if (letterSpacing != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    setFont(font);
    setTextFormat(Qt::PlainText);
}

void applyKitLabelColours(QWidget* root, bool dark) {
    // KitLabel has no meta-object of its own: every QLabel is asked by RTTI.
    for (QLabel* plain : root->findChildren<QLabel*>()) {
        auto* label = dynamic_cast<KitLabel*>(plain);
        if (!label) continue;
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

void Divider::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), betaBorderColour.resolve(drawsDark(this))); }

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    bool dark = drawsDark(this);
    QRectF ring = QRectF(rect()).adjusted(2, 2, -2, -2);
    painter.setPen(QPen(betaBorderColour.resolve(dark), 2));
    painter.drawEllipse(ring);
    painter.setPen(QPen(betaMutedTextColour.resolve(dark), 2, Qt::SolidLine, Qt::RoundCap));
    painter.drawArc(ring, 90 * 16, -100 * 16);
}

bool renderKitView(const std::function<QWidget*(QWidget* window)>& make, const QSize& size, bool dark,
                   const std::string& path) {
    QWidget window(nullptr, Qt::FramelessWindowHint);
    setDrawsDark(&window, dark);
    QWidget* view = make(&window);
    window.resize(size);
    view->setGeometry(QRect(QPoint(0, 0), size));
    window.setAttribute(Qt::WA_DontShowOnScreen);
    window.ensurePolished();
    if (auto* layout = view->layout()) layout->activate();
    // The view draws its first state; the window is never shown.
    platform::System::current().mainRunLoop().runFor(0.3);
    QImage image = view->grab().toImage();
    if (image.isNull()) return false;
    return image.save(QString::fromStdString(path), "PNG");
}

}  // namespace corvane
