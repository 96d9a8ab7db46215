/*
 * Paints push buttons from the current theme and decides when the pointer counts as hovering over
 * them. The cell gathers its own flags and the button's into one set of inputs, resolves them to a
 * fill, a text colour and a primary flag, paints the face, then lays the image or title over it.
 * Mouse events change a stored hover flag whose setter asks for an update, so drawing only reads
 * button state. The reload variant trades its image for a spinner by changing the image position.
 */
#include "Vistrel/ui/ThemedButton.h"

#include <cmath>

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QTextOption>

#include "Vistrel/ui/ThemedDrawing.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "platform/core/MainThread.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

namespace vistrel {

using platform::ui::Application;
using platform::ui::ImagePosition;
using platform::ui::View;

// The branches are a priority list: a selected section beats the on state, which beats the
// highlight, which beats hovering. A button that is both selected and highlighted therefore gets
// the 0.45 blend, not the pressed fill. The first two force the primary look in the Quenlix family
// even when the button is no primary action.
ButtonLook themedButtonLook(const AppTheme& theme, const ButtonFaceInputs& in) {
    ButtonLook look;
    const bool family = theme.isQuenlixFamily();
    if (in.sectionSelected) {
        look.fill = blended(theme.controlFill(), 0.45, theme.surfaceColour());
        look.primaryLook = family;
    } else if (in.stateOn && in.showsStateBy) {
        look.fill = theme.pressedFill();
        look.primaryLook = family;
    } else if (in.highlighted) {
        look.fill = theme.pressedFill();
        look.primaryLook = family && in.primaryAction;
    } else {
        look.fill = in.hovering ? theme.insetColour() : theme.controlFill();
        look.primaryLook = family && in.primaryAction;
    }
    // White text needs the primary look and a style other than 11. Style 11 falls through to the
    // icon or foreground colour, so a primary button there can still take the subdued text colour.
    if (look.primaryLook && theme.style != 11) look.text = Qt::white;
    else if (in.subdued) look.text = theme.iconColour();
    else look.text = theme.foregroundColour();
    return look;
}

namespace {

// A wrapped title is passed on whole, while a single line is shortened with an ellipsis to the
// width of the rectangle. The save and restore pair keeps the font and pen from reaching later
// drawing.
void drawTitle(QPainter& painter, const QString& title, const QFont& font, const QColor& colour, const QRectF& rect,
               Qt::Alignment align, bool wrap) {
    painter.save();
    painter.setFont(font);
    painter.setPen(colour);
    if (wrap) {
        painter.drawText(rect, static_cast<int>(align | Qt::AlignTop) | Qt::TextWordWrap, title);
    } else {
        const QString shown = QFontMetricsF(font).elidedText(title, Qt::ElideRight, rect.width());
        painter.drawText(rect, static_cast<int>(align | Qt::AlignTop), shown);
    }
    painter.restore();
}

}  // namespace

void ThemedButtonCell::drawWithFrame(QPainter& painter, const QRectF& F, View* V) {
    platform::assertMainThread();
    const AppTheme T = AppTheme::current();
    // For a null view or one of another class the cast gives null. The button inputs then stay
    // false, and the label font and padding further down use their fallbacks.
    auto* button = dynamic_cast<ThemedButton*>(V);
    ButtonFaceInputs in;
    in.stateOn = stateOn;
    in.showsStateBy = showsStateBy;
    in.highlighted = highlighted;
    if (button) {
        in.sectionSelected = button->sectionSelected();
        in.hovering = button->hovering();
        in.primaryAction = button->primaryAction();
        in.subdued = button->subduedStyle();
    }
    const ButtonLook look = themedButtonLook(T, in);
    const bool focused = V && V->isFirstResponder();

    if (in.subdued) {
        const QPainterPath path = roundedRect(F.adjusted(3, 3, -3, -3), 8);
        // The subdued face picks its own fill here and ignores the one in the look. Only the
        // look's text colour is used for it later.
        QColor fill = highlighted ? T.pressedFill()
                                  : blended(T.backgroundColour(), in.hovering ? 0.8 : 0.4, T.surfaceColour());
        painter.save();
        painter.fillPath(path, fill);
        painter.setPen(QPen(T.borderColour(), 0.8));
        painter.drawPath(path);
        if (focused) {
            QColor ring = T.accentColour();
            ring.setAlphaF(0.7f);
            painter.setPen(QPen(ring, 1.5));
            painter.drawPath(path);
        }
        painter.restore();
    } else {
        const double R = std::min(T.radius, 8.0);
        if (!T.isQuenlixFamily()) {
            const double alpha = enabled ? (T.dark ? 0.26 : 0.13) : 0.05;
            // Outside the Quenlix family focus has no ring: it shows as accent mixed into the fill
            // and a shadow blur of 5 instead of 3.
            QColor fill = focused ? blended(look.fill, 0.22, T.accentColour()) : look.fill;
            fillWithShadow(painter, roundedRect(F.adjusted(2, 2, -2, -2), R), fill, alpha, focused ? 5 : 3);
        } else {
            const QPainterPath path = roundedRect(F.adjusted(3, 3, -3, -3), R);
            painter.save();
            if (look.primaryLook) {
                if (T.style == 11) {
                    painter.fillPath(path, T.primaryFill());
                    painter.setPen(QPen(T.primaryStroke(), 1));
                    painter.drawPath(path);
                } else {
                    // The gradient runs at -20 degrees across the face.
                    const Gradient g = accentGradient();
                    const QRectF b = path.boundingRect();
                    const double a = -20.0 * M_PI / 180.0;
                    // Half the extent of the box along the gradient direction, so the end colours
                    // fall exactly on two opposite corners. A 100 x 30 face gives (0.940 * 100 +
                    // 0.342 * 30) / 2, about 52.1 points each way from the centre.
                    const double half = (std::abs(std::cos(a)) * b.width() + std::abs(std::sin(a)) * b.height()) / 2;
                    const QPointF d(std::cos(a) * half, -std::sin(a) * half);
                    QLinearGradient lg(b.center() - d, b.center() + d);
                    lg.setColorAt(0, g.start);
                    lg.setColorAt(1, g.end);
                    painter.fillPath(path, lg);
                }
            } else {
                painter.fillPath(path, look.fill);
                painter.setPen(QPen(T.borderColour(), 1));
                painter.drawPath(path);
            }
            if (focused) {
                painter.setPen(QPen(T.accentColour(), 2));
                painter.setBrush(Qt::NoBrush);
                // The 2 point pen is centred 1 point inside the frame and covers insets 0 to 2.
                // The ring thus stays within the frame and clear of the 1 point border centred at
                // inset 3.
                painter.drawPath(roundedRect(F.adjusted(1, 1, -1, -1), 10));
            }
            painter.restore();
        }
    }

    // Content.
    painter.save();
    // Multiplying keeps any opacity the painter already had. Only the content fades to 0.35 here,
    // since the face is already painted.
    painter.setOpacity(painter.opacity() * (enabled ? 1.0 : 0.35));
    if (imagePosition == ImagePosition::imageOnly && !image.isNull()) {
        // The icon keeps 3 points free on each side and stops growing at 13, or 16 when subdued. A
        // plain 24 x 24 button gets 13, a 16 x 16 one gets 10.
        const double side = std::min(std::min(F.width(), F.height()) - 6, in.subdued ? 16.0 : 13.0);
        const QRectF box(F.center().x() - side / 2, F.center().y() - side / 2, side, side);
        platform::ui::drawImage(painter, image, box, look.text);
        // This exit skips the restore at the end of the method, so it has to balance the save
        // itself.
        painter.restore();
        return;
    }
    const double k = textSizeScale();
    QFont labelFont = button ? button->labelFont()
                             : (AppTheme::current().isQuenlixFamily() ? interFont(13, 432) : systemFont(11, fontWeight::medium));
    const double labelSize = fontPointSize(labelFont);
    // The label font arrives unscaled and the text size is applied once, here. With size 13 and a
    // scale of 1.2 the title is drawn at 15.6 points and the line height below becomes ceil(20.28)
    // = 21.
    const QFont D = resizedFont(themedFont(labelFont), labelSize * k);
    const double L = std::ceil(labelSize * k * 1.3);
    const double P = button ? button->labelPadding() : 7;
    const QString text = QString::fromStdString(title);
    if (imagePosition == ImagePosition::imageLeading && !image.isNull()) {
        const double S = std::ceil(fontPointSize(D));
        const double W = std::ceil(QFontMetricsF(D).horizontalAdvance(text));
        // Image, 5 point gap and title are centred as one group. With S = 13 and W = 50 the group
        // is 68 wide and starts 34 points left of the centre.
        const double x0 = F.center().x() - (S + 5 + W) / 2;
        platform::ui::drawImage(painter, image, QRectF(x0, F.center().y() - S / 2, S, S), look.text);
        drawTitle(painter, text, D, look.text, QRectF(x0 + S + 5, F.center().y() - L / 2, W + 1, L + 2), Qt::AlignLeft, false);
    } else if (button && button->wrapsLabel()) {
        const double width = F.width() - 2 * P;
        // The title is laid out once at the padded width just to learn its wrapped height. Half of
        // that height places the top, so the block stays vertically centred however many lines it
        // takes.
        const QRectF measured = QFontMetricsF(D).boundingRect(QRectF(0, 0, width, 100), Qt::TextWordWrap | Qt::AlignHCenter, text);
        const double H = std::ceil(measured.height());
        drawTitle(painter, text, D, look.text, QRectF(F.x() + P, F.center().y() - H / 2, width, H + 2), Qt::AlignHCenter, true);
    } else {
        drawTitle(painter, text, D, look.text, QRectF(F.x() + P, F.center().y() - L / 2, F.width() - 2 * P, L + 2),
                  Qt::AlignHCenter, false);
    }
    painter.restore();
}

ThemedButton::ThemedButton(const QRectF& frame) {
    setCell(std::make_unique<ThemedButtonCell>(""));
    setBordered(false);
    setFrame(frame);
}

// The Quenlix branch has a floor of 13 and ignores the label weight: the default size 11 becomes
// 13, while 15 stays 15.
QFont ThemedButton::labelFont() const {
    platform::assertMainThread();
    if (AppTheme::current().isQuenlixFamily()) return interFont(std::max(labelPointSize_, 13.0), 432);
    return systemFont(labelPointSize_, labelWeight_);
}

void installHoverTrackingArea(View& view, unsigned extraOptions) {
    using namespace platform::ui::tracking;
    // Removing by tag first lets this run on each tracking update without piling up areas that
    // report the same crossing.
    view.removeTrackingAreas("VistrelHover");
    view.addTrackingArea({QRectF(), mouseEnteredAndExited | activeInKeyWindow | inVisibleRect | extraOptions,
                          {{"VistrelHover", true}}});
}

bool mayHover(const View& view) {
    if (view.isHiddenOrHasHiddenAncestor() || !isReachableThroughOverlay(&view)) return false;
    return isPointerOverOwnWindow(view.window(), Application::shared().pointerLocation());
}

void ThemedButton::updateTrackingAreas() {
    platform::assertMainThread();
    installHoverTrackingArea(*this);
}

void ThemedButton::mouseEntered(const platform::ui::Event&) {
    platform::assertMainThread();
    // An enter event alone does not prove a hover, because an overlay or another window may cover
    // the button, so the rule is checked again. Leaving clears the flag without any check.
    setHovering(mayHover(*this));
}

void ThemedButton::mouseExited(const platform::ui::Event&) {
    platform::assertMainThread();
    setHovering(false);
}

ReloadButton::ReloadButton(const QRectF& frame) : ThemedButton(frame) {
    progress_ = new platform::ui::ProgressIndicator();
    addSubview(progress_);
    progress_->setHidden(true);
    setImagePosition(ImagePosition::imageOnly);
    // The spinner must exist before this call, which gives it its frame.
    layout();
}

void ReloadButton::setBusy(bool busy) {
    platform::assertMainThread();
    busy_ = busy;
    // With noImage the cell skips both image branches, so the icon is not painted beneath the
    // spinner.
    setImagePosition(busy ? ImagePosition::noImage : ImagePosition::imageOnly);
    progress_->setHidden(!busy);
    if (busy) progress_->startAnimation();
    else progress_->stopAnimation();
    update();
}

void ReloadButton::layout() {
    platform::assertMainThread();
    // Half of the 16 point side is taken off the centre: in 30 x 30 bounds the spinner sits at (7,
    // 7).
    if (progress_) progress_->setFrame(QRectF(bounds().center().x() - 8, bounds().center().y() - 8, 16, 16));
}

}  // namespace vistrel
