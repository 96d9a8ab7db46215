/*
 * Keeps a label's unscaled base font apart from the font it shows. Setting a font and the
 * appearance notification both lead to refreshFont, which works out the shown font from the base
 * again.
 */
#include "Vistrel/ui/ScalableLabel.h"

#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "platform/core/MainThread.h"
#include "platform/core/System.h"

namespace vistrel {

ScalableLabel::ScalableLabel(const QRectF& frame) {
    setFrame(frame);
    baseFont_ = systemFont(13);
    refreshFont();
    observer_ = platform::System::current().notificationCenter().addObserver(
        appearanceChangedNotification, [this](const platform::Notification&) { refreshFont(); });
}

void ScalableLabel::setFont(const QFont& font) {
    platform::assertMainThread();
    baseFont_ = font;
    refreshFont();
}

void ScalableLabel::clearFont() {
    platform::assertMainThread();
    // With no base font, later appearance changes just redraw and leave the default font in place.
    baseFont_.reset();
    font_ = QFont();
    update();
}

void ScalableLabel::refreshFont() {
    platform::assertMainThread();
    // Scaling starts from the base, not from the shown font, so repeated refreshes do not
    // compound: a 13-point base at scale 1.15 gives 14.95 however often this runs.
    if (baseFont_) font_ = resizedFont(themedFont(*baseFont_), fontPointSize(*baseFont_) * textSizeScale());
    update();
}

void ScalableLabel::viewDidMoveToSuperview() {
    platform::assertMainThread();
    setEditable(false);
    setSelectable(true);
}

ScalableLabel* makeThemedLabel(const std::string& text, double size, double weight) {
    auto* label = new ScalableLabel();
    label->setText(text);
    label->setFont(systemFont(size, weight));
    label->setLineBreak(platform::ui::LineBreak::truncateTail);
    label->setTextColour(AppTheme::current().foregroundColour());
    label->setEditable(false);
    label->setSelectable(true);
    return label;
}

}  // namespace vistrel
