/*
 * Draws the text-size and appearance buttons and handles the + and - keys for the whole
 * application. Button presses and keys both end in changeTextSize, and the size control refreshes
 * when the appearance notification arrives. The key decision is split in two: one function gathers
 * the application's state into a plain struct, another decides from the struct and the event
 * alone, which lets the decision be tested without windows.
 */
#include "Vistrel/ui/TextSizeControl.h"

#include <cmath>

#include <QPainter>
#include <QPainterPath>

#include "Vistrel/ui/HoverHelp.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "platform/core/MainThread.h"
#include "platform/core/System.h"
#include "platform/ui/Application.h"
#include "platform/ui/Symbols.h"
#include "platform/ui/Window.h"

namespace vistrel {

using platform::ui::Application;
using platform::ui::Event;

TextSizeButton::TextSizeButton(int direction) : direction_(direction) {
    setTitle("A");
    setBordered(false);
    action = [this] { changeSize(); };
    accessibilityLabel = direction < 0 ? "Smaller text" : "Larger text";
}

void TextSizeButton::changeSize() {
    platform::assertMainThread();
    changeTextSize(direction_);
}

void TextSizeButton::drawRect(QPainter& painter, const QRectF&) {
    platform::assertMainThread();
    // The wanted height of the capital in pixels: 16 for the larger button and 10.88 for the
    // smaller at scale 1. Growth stops at scale 1.15, giving 18.4 and 12.51, so the letter does
    // not outgrow its button at large text sizes.
    const double wantedCap = 16 * std::min(textSizeScale(), 1.15) * (direction_ > 0 ? 1.0 : 0.68);
    // Cap height grows in proportion to font size, so one measurement at 18 points gives the size
    // needed. If it measures 13, a wanted 16 needs 16 * 18 / 13 = 22.2 points. A font reporting no
    // cap height uses the wanted height as its size.
    const double cap18 = capHeight(systemFont(18));
    const QFont font = systemFont(cap18 > 0 ? wantedCap * 18 / cap18 : wantedCap);
    QPainterPath path;
    path.addText(0, 0, font, "A");
    const QRectF box = path.boundingRect();
    // Centres the letter's outline itself; centring by font metrics would include the empty space
    // for descenders.
    path.translate(bounds().center() - box.center());
    const AppTheme theme = AppTheme::current();
    const bool focused = isFirstResponder();
    QColor colour = (focused || cell().highlighted) ? theme.accentColour() : theme.iconColour();
    colour.setAlphaF(isEnabled() ? 1.0f : 0.3f);
    painter.fillPath(path, colour);
    if (focused) {
        QColor ring = theme.accentColour();
        ring.setAlphaF(0.6f);
        painter.setPen(QPen(ring, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(bounds().adjusted(2, 2, -2, -2), 5, 5);
    }
}

TextSizeControl::TextSizeControl(const QRectF& frame) {
    // Both buttons must exist before refresh and layout, which use them without a null check.
    smaller_ = new TextSizeButton(-1);
    larger_ = new TextSizeButton(+1);
    addSubview(smaller_);
    addSubview(larger_);
    installTextSizeKeyMonitor();
    accessibilityRole = "group";
    accessibilityLabel = "Text size";
    observer_ = platform::System::current().notificationCenter().addObserver(
        appearanceChangedNotification, [this](const platform::Notification&) { refresh(); });
    setFrame(frame);
    refresh();
}

void TextSizeControl::refresh() {
    platform::assertMainThread();
    const int step = storedTextSizeStep();
    // The smaller button goes off at step -1 and the larger one at step 3, the two ends of the
    // range.
    smaller_->setEnabled(step >= 0);
    larger_->setEnabled(step < 3);
    // Rounding matters here: 1.15 * 100 is slightly below 115 in floating point, and a plain cast
    // would show 114%.
    const std::string percent = std::to_string(static_cast<int>(std::lround(textSizeScale() * 100)));
    setHoverHelp("Smaller text (\u2212 key; currently " + percent + "%)", smaller_);
    setHoverHelp("Larger text (+ key; currently " + percent + "%)", larger_);
    accessibilityValue = percent + "%";
    update();
    smaller_->update();
    larger_->update();
}

void TextSizeControl::layout() {
    platform::assertMainThread();
    const QRectF b = bounds();
    // Two halves with a 2-point margin around the pair and no gap between them. At 60 by 24 the
    // smaller button spans x 2 to 30, the larger 30 to 58, both 20 high.
    smaller_->setFrame(QRectF(2, 2, b.width() / 2 - 2, b.height() - 4));
    larger_->setFrame(QRectF(b.width() / 2, 2, b.width() / 2 - 2, b.height() - 4));
}

AppearanceButton::AppearanceButton(const QRectF& frame) {
    setBordered(false);
    action = [this] { cycle(); };
    setFrame(frame);
    refresh();
}

void AppearanceButton::cycle() {
    platform::assertMainThread();
    cycleAppearance();
}

// Rebuilds the texts that name the current and next choice. Drawing reads the stored choice
// afresh, but these texts stay as they were until refresh runs, and cycle does not call it
// directly.
void AppearanceButton::refresh() {
    platform::assertMainThread();
    const AppearanceChoice current = storedAppearanceChoice();
    const std::string now = appearanceChoiceTitle(current);
    const std::string next = appearanceChoiceTitle(nextAppearanceChoice(current));
    setHoverHelp("Appearance: " + now + ". Switch to " + next + ".", this);
    accessibilityLabel = "Appearance: " + now;
    accessibilityHelp = "Cycles Light, Dark and System. Next: " + next + ".";
    update();
}

const char* AppearanceButton::symbolName(AppearanceChoice choice) {
    switch (choice) {
        case AppearanceChoice::light: return "sun.max.fill";
        case AppearanceChoice::dark: return "moon.fill";
        case AppearanceChoice::system: return "circle.lefthalf.filled";
    }
    // Reached just for a value outside the enumerators; it falls back to the system symbol.
    return "circle.lefthalf.filled";
}

void AppearanceButton::drawRect(QPainter& painter, const QRectF&) {
    platform::assertMainThread();
    const AppTheme theme = AppTheme::current();
    if (isFirstResponder()) {
        QColor ring = theme.accentColour();
        ring.setAlphaF(0.6f);
        painter.setPen(QPen(ring, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(bounds().adjusted(3, 3, -3, -3), 6, 6);
    }
    const double size = 16 * std::min(textSizeScale(), 1.15);
    const double side = size + 2;
    const QRectF box(bounds().center().x() - side / 2, bounds().center().y() - side / 2, side, side);
    platform::ui::drawSymbol(painter, symbolName(storedAppearanceChoice()), box,
                             cell().highlighted ? theme.accentColour() : theme.iconColour());
}

TextSizeKeyAction textSizeKeyAction(const Event& event, const TextSizeKeyContext& c) {
    // The keys belong to the active application's key window. With a modal window or a sheet up,
    // the event goes on untouched.
    if (c.modalRunning || !c.applicationActive || !c.hasKeyWindow || c.keyWindowHasSheet || !c.eventInKeyWindow)
        return TextSizeKeyAction::pass;
    using namespace platform::ui::modifier;
    // Shift is left out of the mask because many keyboard layouts need it to type "+".
    if (event.modifierFlags & (control | option | command)) return TextSizeKeyAction::pass;
    // While editable text has the focus, + and - must reach it as typed characters.
    if (c.firstResponderEditable) return TextSizeKeyAction::pass;
    if (event.characters == "+") return TextSizeKeyAction::larger;
    if (event.characters == "-") return TextSizeKeyAction::smaller;
    return TextSizeKeyAction::pass;
}

TextSizeKeyContext currentTextSizeKeyContext(const Event& event) {
    auto& app = Application::shared();
    TextSizeKeyContext c;
    c.modalRunning = app.modalWindow() != nullptr;
    c.applicationActive = app.isActive();
    platform::ui::Window* key = app.keyWindow();
    c.hasKeyWindow = key != nullptr;
    c.keyWindowHasSheet = key && key->attachedSheet();
    // An event that carries no window counts as belonging to the key window.
    c.eventInKeyWindow = !event.window || event.window == key;
    c.firstResponderEditable = key && key->firstResponder() && key->firstResponder()->isEditableText();
    return c;
}

namespace {
std::optional<int>& monitorToken() {
    static std::optional<int> token;
    return token;
}
}  // namespace

void installTextSizeKeyMonitor() {
    // The token marks the process's one monitor. Without this test a second control would add
    // another monitor for the same keys.
    if (monitorToken()) return;
    monitorToken() = Application::shared().addLocalMonitor(
        platform::ui::eventMaskBit(platform::ui::EventType::keyDown), [](const Event& event) -> std::optional<Event> {
            switch (textSizeKeyAction(event, currentTextSizeKeyContext(event))) {
                // Returning the event lets it travel on to the views; returning nullopt swallows
                // it after the step.
                case TextSizeKeyAction::pass: return event;
                case TextSizeKeyAction::larger: changeTextSize(+1); return std::nullopt;
                case TextSizeKeyAction::smaller: changeTextSize(-1); return std::nullopt;
            }
            return event;
        });
}

bool textSizeKeyMonitorInstalled() { return monitorToken().has_value(); }

// Drops just the token; nothing is removed from the application here, so the application has to be
// reset first.
void resetTextSizeKeyMonitorForTesting() { monitorToken().reset(); }

}  // namespace vistrel
