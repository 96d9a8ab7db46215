#pragma once
// The kit's own look, independent of the host's themes: colours that follow
// the light or dark appearance, the brand gradient, the font, two button
// styles and the choice row. Drawn with QPainter; main thread only.
#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QLinearGradient>
#include <QRectF>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

class QPainter;
class QWidget;

namespace corvane {

// A colour with a light and a dark value, resolved when drawing.
struct BetaColour {
    QRgb light;
    QRgb dark;
    QColor resolve(bool darkAppearance) const { return QColor::fromRgb(darkAppearance ? dark : light); }
};

inline constexpr BetaColour betaBackgroundColour{0xF7F7FB, 0x0D0D12};
inline constexpr BetaColour betaSurfaceColour{0xFFFFFF, 0x16161F};
inline constexpr BetaColour betaFieldColour{0xFFFFFF, 0x1F1F2A};
inline constexpr BetaColour betaBorderColour{0xE4E4EE, 0x2A2A3A};
inline constexpr BetaColour betaTextColour{0x1C1C28, 0xECECF4};
inline constexpr BetaColour betaMutedTextColour{0x63637A, 0x9C9CB0};
inline constexpr BetaColour betaAccentColour{0x6D3BEE, 0x8B5CF6};
inline constexpr BetaColour betaSelectionColour{0xF1ECFE, 0x221A38};
inline constexpr BetaColour betaSuccessColour{0x53C78C, 0x53C78C};
inline constexpr BetaColour betaWarningColour{0xD85F72, 0xD85F72};

// From 0x6D3BEE to 0xC026D5, unit points (0, 0.32) to (1, 0.68) of `rect`.
QLinearGradient betaBrandGradient(const QRectF& rect);

// InterVariable at an axis weight (400 regular, 600 semibold) when the host
// made it available, else the system font at the nearest weight.
QFont betaFont(double size, double weight);

// The appearance a kit widget draws in: the scheme set on it or on the
// nearest view above it in its window (windows rendered to images, hosted
// marks), else the application's.
bool drawsDark(const QWidget* widget);
void setDrawsDark(QWidget* view, bool dark);

// A rounded rectangle filled with `fill`, outlined inside its edge by a
// `line`-wide stroke of `border`.
void drawBetaBox(QPainter& painter, const QRectF& rect, const QColor& fill, double radius, const QColor& border,
                 double line = 1);

// A view drawn as such a box in the kit's border colour (fields, cards).
class BetaBox : public QWidget {
public:
    BetaBox(const BetaColour& fill, double radius, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    const BetaColour& fill_;
    double radius_;
};

struct BKPrimaryButtonStyle {
    static constexpr double kHeight = 32, kPadding = 16, kRadius = 8;
    static double opacity(bool enabled, bool pressed) { return !enabled ? 0.45 : pressed ? 0.85 : 1.0; }
    QSizeF sizeFor(const QString& label) const;
    void draw(QPainter& painter, const QRectF& rect, const QString& label, bool enabled, bool pressed, bool dark) const;
};

struct BKSecondaryButtonStyle {
    bool compact = false;
    double height() const { return compact ? 28 : 32; }
    double padding() const { return compact ? 10 : 16; }
    static double opacity(bool enabled) { return enabled ? 1.0 : 0.45; }
    QSizeF sizeFor(const QString& label, bool withSymbol = false) const;
    void draw(QPainter& painter, const QRectF& rect, const QString& label, bool enabled, bool pressed, bool dark,
              const std::string& symbol = {}) const;
};

// A button drawn in one of the two styles.
class BetaButton : public QAbstractButton {
public:
    enum class Kind { primary, secondary, secondaryCompact };
    BetaButton(const QString& title, Kind kind, QWidget* parent = nullptr);
    void setSymbol(std::string symbol) { symbol_ = std::move(symbol); }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Kind kind_;
    std::string symbol_;
};

// A selectable row: an optional symbol and a title.
class BKChoice : public QAbstractButton {
public:
    BKChoice(QString title, std::optional<std::string> systemImage, bool selected, std::function<void()> action,
             QWidget* parent = nullptr);
    bool selected() const { return selected_; }
    void setSelected(bool selected);
    QSize sizeHint() const override;
    // The border: 1.5 points in the accent colour when selected, else 1.
    double borderWidth() const { return selected_ ? 1.5 : 1.0; }

protected:
    void paintEvent(QPaintEvent*) override;
    void nextCheckState() override {}

private:
    std::optional<std::string> systemImage_;
    bool selected_;
};


}  // namespace corvane
