/*
 * Paints the kit's boxes, buttons and choice rows with QPainter, and supplies the gradient, the
 * font and the light or dark decision they draw with. A widget's paintEvent asks drawsDark for the
 * appearance, resolves the colour pairs with it and passes plain colours to drawBetaBox or a style
 * struct. BetaButton builds its style struct afresh for measuring and for painting, so both use
 * the same font and padding. The appearance travels as a dynamic property that setDrawsDark writes
 * and drawsDark finds by walking up the parents.
 */
#include "CorvaneBetaKit/core/BetaStyles.h"

#include <QFontInfo>
#include <QPainter>
#include <QPainterPath>
#include <QVariant>
#include <QWidget>
#include <cmath>

#include "Vistrel/ui/ThemeFonts.h"
#include "platform/ui/Application.h"
#include "platform/ui/Symbols.h"

namespace corvane {

namespace {

// An undeclared property reads as an invalid QVariant until it is set, which lets drawsDark tell
// "not set" from "set to light".
constexpr const char* kDarkProperty = "betaDark";

QPainterPath rounded(const QRectF& rect, double radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

double textWidth(const QFont& font, const QString& text) { return vistrel::textWidth(font, text.toStdString()); }

}  // namespace

// The line tilts slightly downwards from left to right: a 100 by 32 rect at the origin runs from
// (0, 10.24) to (100, 21.76).
QLinearGradient betaBrandGradient(const QRectF& rect) {
    QLinearGradient gradient(rect.left(), rect.top() + rect.height() * 0.32, rect.right(), rect.top() + rect.height() * 0.68);
    gradient.setColorAt(0, QColor::fromRgb(0x6D3BEE));
    gradient.setColorAt(1, QColor::fromRgb(0xC026D5));
    return gradient;
}

QFont betaFont(double size, double weight) {
    // The variable font's static instances stand for its weight axis.
    QFont inter = vistrel::interFont(size, weight);
    // QFontInfo reports the family Qt really matched, so a silent substitute for a missing Inter
    // is turned down here and the system font is used instead.
    if (vistrel::isInterFont(inter) && QFontInfo(inter).family().startsWith(QLatin1String("Inter"))) return inter;
    // Steps down to a named weight: 432 gives regular, 599 still gives medium, and anything under
    // 400 gives light.
    double systemWeight = weight >= 600   ? vistrel::fontWeight::semibold
                          : weight >= 500 ? vistrel::fontWeight::medium
                          : weight >= 400 ? vistrel::fontWeight::regular
                                          : vistrel::fontWeight::light;
    return vistrel::systemFont(size, systemWeight);
}

bool drawsDark(const QWidget* widget) {
    // The nearest view that sets a scheme decides, as an environment would.
    for (const QWidget* view = widget; view; view = view->parentWidget()) {
        // A stored false also ends the search, so a light view can sit inside a dark one.
        QVariant value = view->property(kDarkProperty);
        if (value.isValid()) return value.toBool();
        // Tested after the window's own property has been read, so a scheme on the window counts,
        // but one on the parent of a dialog does not reach into the dialog.
        if (view->isWindow()) break;
    }
    // Also the answer for a null widget, since the loop then never runs.
    return platform::ui::Application::shared().effectiveAppearanceIsDark();
}

// Setting the property does not repaint by itself, hence the update. Colours already put into
// palettes or style sheets do not follow it.
void setDrawsDark(QWidget* view, bool dark) {
    view->setProperty(kDarkProperty, dark);
    view->update();
}

void drawBetaBox(QPainter& painter, const QRectF& rect, const QColor& fill, double radius, const QColor& border,
                 double line) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(rounded(rect, radius), fill);
    painter.setPen(QPen(border, line));
    // drawPath also fills with the current brush, so a brush left set by the caller would cover
    // the fill just painted.
    painter.setBrush(Qt::NoBrush);
    // A stroke is centred on its path, so the path moves in by half the line and the radius
    // shrinks with it. With a line of 1 on a 100-wide rect the path runs from 0.5 to 99.5 and the
    // stroke stays within 0 to 100.
    painter.drawPath(rounded(rect.adjusted(line / 2, line / 2, -line / 2, -line / 2), radius - line / 2));
    painter.restore();
}

// Keeps a reference to the colour pair, not a copy: pass one that outlives the box, such as the
// kit's colour constants, never a temporary.
BetaBox::BetaBox(const BetaColour& fill, double radius, QWidget* parent) : QWidget(parent), fill_(fill), radius_(radius) {}

void BetaBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    bool dark = drawsDark(this);
    drawBetaBox(painter, QRectF(rect()), fill_.resolve(dark), radius_, betaBorderColour.resolve(dark));
}

QSizeF BKPrimaryButtonStyle::sizeFor(const QString& label) const {
    return {textWidth(betaFont(13, 432), label) + 2 * kPadding, kHeight};
}

// The unnamed last argument is the appearance: gradient and white text are the same in light and
// dark.
void BKPrimaryButtonStyle::draw(QPainter& painter, const QRectF& rect, const QString& label, bool enabled, bool pressed,
                                bool) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Applies to fill and label alike. Disabled wins over pressed, so a button that is both draws
    // at 0.45.
    painter.setOpacity(opacity(enabled, pressed));
    painter.fillPath(rounded(rect, kRadius), betaBrandGradient(rect));
    painter.setPen(Qt::white);
    painter.setFont(betaFont(13, 432));
    painter.drawText(rect, Qt::AlignCenter, label);
    painter.restore();
}

QSizeF BKSecondaryButtonStyle::sizeFor(const QString& label, bool withSymbol) const {
    double width = textWidth(betaFont(13, 432), label) + 2 * padding();
    // Must match what draw lays out: a 14-wide symbol, plus a gap of 6 when there is a label. A
    // compact button with a 40-wide label and a symbol is 40 + 20 + 20 = 80 wide.
    if (withSymbol) width += label.isEmpty() ? 14 : 20;
    return {width, height()};
}

void BKSecondaryButtonStyle::draw(QPainter& painter, const QRectF& rect, const QString& label, bool enabled, bool pressed,
                                  bool dark, const std::string& symbol) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(opacity(enabled));
    QColor fill = pressed ? betaFieldColour.resolve(dark) : betaSurfaceColour.resolve(dark);
    // The pressed fill lets some of what lies behind the button show through.
    if (pressed) fill.setAlphaF(0.6);
    drawBetaBox(painter, rect, fill, 8, betaBorderColour.resolve(dark));
    QColor text = betaTextColour.resolve(dark);
    QFont font = betaFont(13, 432);
    double labelWidth = textWidth(font, label);
    double symbolWidth = symbol.empty() ? 0 : 14;
    double gap = symbol.empty() || label.isEmpty() ? 0 : 6;
    // Centres symbol, gap and label as one group. In a rect from 0 to 100, a 40-wide label with a
    // symbol takes 60, so the symbol starts at 20 and the label at 40.
    double x = rect.center().x() - (labelWidth + symbolWidth + gap) / 2;
    if (!symbol.empty()) platform::ui::drawSymbol(painter, symbol, QRectF(x, rect.center().y() - 7, 14, 14), text);
    painter.setPen(text);
    painter.setFont(font);
    painter.drawText(QRectF(x + symbolWidth + gap, rect.top(), labelWidth + 1, rect.height()), Qt::AlignVCenter | Qt::AlignLeft,
                     label);
    painter.restore();
}

BetaButton::BetaButton(const QString& title, Kind kind, QWidget* parent) : QAbstractButton(parent), kind_(kind) {
    setText(title);
    setCursor(Qt::ArrowCursor);
}

QSize BetaButton::sizeHint() const {
    QSizeF size = kind_ == Kind::primary ? BKPrimaryButtonStyle{}.sizeFor(text())
                                         : BKSecondaryButtonStyle{kind_ == Kind::secondaryCompact}.sizeFor(text(), !symbol_.empty());
    // toSize rounds to the nearest integer, so 80.4 would become 80 and fall short of the label;
    // the extra point keeps the hint at least as wide as measured.
    return size.toSize() + QSize(1, 0);
}

void BetaButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QRectF area = rect();
    bool dark = drawsDark(this);
    // The primary style takes no symbol, so one set on a primary button is neither measured nor
    // drawn.
    if (kind_ == Kind::primary) BKPrimaryButtonStyle{}.draw(painter, area, text(), isEnabled(), isDown(), dark);
    else BKSecondaryButtonStyle{kind_ == Kind::secondaryCompact}.draw(painter, area, text(), isEnabled(), isDown(), dark, symbol_);
}

BKChoice::BKChoice(QString title, std::optional<std::string> systemImage, bool selected, std::function<void()> action,
                   QWidget* parent)
    : QAbstractButton(parent), systemImage_(std::move(systemImage)), selected_(selected) {
    setText(title);
    // Calling an empty std::function throws, so the click is connected only when there is an
    // action.
    if (action) connect(this, &QAbstractButton::clicked, this, [action] { action(); });
    setAccessibleName(title);
    // Checked is the selected trait assistive technology reads; the owner's
    // action decides the selection, a click never toggles it.
    setCheckable(true);
    // Has to follow setCheckable, because Qt ignores setChecked on a button that is not checkable.
    // It does not emit clicked, so the action does not run.
    setChecked(selected_);
}

void BKChoice::setSelected(bool selected) {
    // Comes before the early return so that the checked state is brought into line even when
    // selected_ already has the value. The owner's action is not triggered.
    setChecked(selected);
    if (selected_ == selected) return;
    selected_ = selected;
    update();
}

QSize BKChoice::sizeHint() const {
    // 24 is the 12-point margin on both sides, 18 the 12-point symbol with its gap of 6. A 50-wide
    // title with a symbol needs 92.
    double width = textWidth(betaFont(13, 432), text()) + 24 + (systemImage_ ? 18 : 0);
    return QSize(static_cast<int>(std::ceil(width)), 30);
}

void BKChoice::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    bool dark = drawsDark(this);
    QRectF area = rect();
    // The thicker border of a selected row grows inwards, so selecting does not change the row's
    // size.
    drawBetaBox(painter, area, (selected_ ? betaSelectionColour : betaSurfaceColour).resolve(dark), 8,
                (selected_ ? betaAccentColour : betaBorderColour).resolve(dark), borderWidth());
    QColor content = (selected_ ? betaAccentColour : betaTextColour).resolve(dark);
    double x = 12;
    if (systemImage_) {
        platform::ui::drawSymbol(painter, *systemImage_, QRectF(x, area.center().y() - 6, 12, 12), content);
        x += 18;
    }
    painter.setPen(content);
    painter.setFont(betaFont(13, 432));
    painter.drawText(QRectF(x, 0, area.width() - x, area.height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

}  // namespace corvane
