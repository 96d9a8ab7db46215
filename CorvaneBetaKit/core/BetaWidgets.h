#pragma once
// Small views the kit's windows share: text in the kit's font and colours,
// the one-point rule and the small spinning indicator. Main thread.
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QLabel>
#include <QWidget>
#include <functional>
#include <string>

#include "CorvaneBetaKit/core/BetaStyles.h"

namespace corvane {

// Text in a kit font and colour; the colour resolves when the view's
// appearance is applied (applyKitLabelColours).
class KitLabel : public QLabel {
public:
    KitLabel(const QString& text, double size, double weight, const BetaColour& colour, QWidget* parent = nullptr,
             double letterSpacing = 0);
    const BetaColour* colour;
    // A paragraph that opens with a heading run in at weight 600 in the text colour.
    QString heading;
    QString rest;
};

// Gives every KitLabel below `root` its colour for `dark`.
void applyKitLabelColours(QWidget* root, bool dark);

// Thin scroll indicators in the kit's colours for `dark`: a rounded knob on a
// clear track, no arrows.
void applyKitScrollIndicators(QAbstractScrollArea* area, bool dark);

// A checkbox drawn in the kit's colours: a rounded box, filled with the
// accent and ticked when on, then its title in the text colour.
class KitCheckBox : public QCheckBox {
public:
    using QCheckBox::QCheckBox;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint& point) const override { return rect().contains(point); }
};

// A one-point rule in the kit's border colour.
class Divider : public QWidget {
public:
    explicit Divider(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override;
};

// A small spinning indicator: a ring with a brighter arc.
class Spinner : public QWidget {
public:
    explicit Spinner(QWidget* parent) : QWidget(parent) { setFixedSize(16, 16); }

protected:
    void paintEvent(QPaintEvent*) override;
};

// Draws a kit view into a PNG at `path` without showing a window: `make`
// builds the view in a frameless window of `size` drawn light or dark. The
// run loop turns for 0.3 s first. False when nothing was written.
bool renderKitView(const std::function<QWidget*(QWidget* window)>& make, const QSize& size, bool dark,
                   const std::string& path);

}  // namespace corvane
