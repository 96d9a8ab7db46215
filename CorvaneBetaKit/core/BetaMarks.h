#pragma once
// The maker's marks: a picture the host supplies, or one of the two
// built-in vector marks, read once from path data and fitted, undistorted,
// into any rectangle. Main thread.
#include <QPainterPath>
#include <QRectF>
#include <QWidget>
#include <string_view>

#include "CorvaneBetaKit/core/BetaConfiguration.h"

class QPainter;

namespace corvane {

// Path data readers; both start with M, take absolute coordinates only and
// skip what they do not know. The character reader knows M L Q C Z and reads
// numbers character by character (a "-" starts a number, a letter a command,
// no exponents); the token reader knows M L Z and splits at white space.
QPainterPath readPathCharacters(std::string_view data);
QPainterPath readPathTokens(std::string_view data);

// `outline` (drawn in `bounds`) scaled uniformly and centred in `rect`.
QPainterPath fitOutline(const QPainterPath& outline, const QRectF& bounds, const QRectF& rect);

struct MonogramShape {
    QPainterPath path(const QRectF& rect) const;
};
struct CVMonogramShape {
    QPainterPath path(const QRectF& rect) const;
};

// The marks as drawn: the shape filled with the artwork's gradient for the
// appearance, keeping its aspect ratio inside `rect`.
void drawCorvaneWorkshopMark(QPainter& painter, const QRectF& rect, bool dark);
void drawCorvaneInstrumentsMark(QPainter& painter, const QRectF& rect, bool dark);
void drawMakerMark(QPainter& painter, const BetaMaker::Mark& mark, const QRectF& rect, bool dark);

// The two built-in marks as views: the mark in the colour scheme of the view
// (setDrawsDark on it or a view above it), fitted into its bounds, one
// accessibility element labelled with the maker's name.
class CorvaneWorkshopMark : public QWidget {
public:
    explicit CorvaneWorkshopMark(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
};

class CorvaneInstrumentsMark : public QWidget {
public:
    explicit CorvaneInstrumentsMark(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
};

// A view of a maker's mark, labelled for accessibility with the maker's name.
class BetaMakerMark : public QWidget {
public:
    explicit BetaMakerMark(BetaMaker::Mark mark, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    BetaMaker::Mark mark_;
};

}  // namespace corvane
