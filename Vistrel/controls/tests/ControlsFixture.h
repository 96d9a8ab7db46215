#pragma once
// Shared pieces of the controls tests: the four theme rows every picture is
// drawn under, pixel probes, and a key window holding one view.
#include <cstdlib>
#include <string>

#include <QColor>
#include <QImage>
#include <QPointF>

#include "Vistrel/ui/AppTheme.h"
#include "platform/ui/Window.h"

namespace vistrel::testing {

struct ThemeRow {
    const char* name;
    ThemeChoice theme;
    AppearanceChoice appearance;
};

inline constexpr ThemeRow kThemeRows[] = {{"quenlix-light", ThemeChoice::quenlix, AppearanceChoice::light},
                                          {"quenlix-dark", ThemeChoice::quenlix, AppearanceChoice::dark},
                                          {"zodevizo-light", ThemeChoice::seagrass, AppearanceChoice::light},
                                          {"zodevizo-dark", ThemeChoice::seagrass, AppearanceChoice::dark}};

inline QColor pixel(const QImage& image, QPointF at) { return image.pixelColor(int(at.x()), int(at.y())); }

inline bool near(const QColor& a, const QColor& b, int tolerance = 6) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// A key window of the view's size with `view` (owned by the window) filling it.
template <typename V>
V* showInWindow(platform::ui::Window& window, V* view) {
    const platform::Rect frame = window.frame();
    view->setFrame(QRectF(0, 0, frame.size.width, frame.size.height));
    window.contentView()->addSubview(view);
    window.makeKeyAndOrderFront();
    return view;
}

}  // namespace vistrel::testing
