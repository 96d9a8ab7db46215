/*
 * Turns the window server's input records into Qt events and sends them to a QWindow, leaving it
 * to Qt to find the widget inside. Mouse and scroll input goes to the window the caller names;
 * keys go to the target keyTarget picks, and a mouse-down outside closes the open menus.
 * listenForApplicationInput registers the handler for the input that belongs to no single window,
 * and deliverMouse forwards such kinds to the same handler. The chosen key widget, the held
 * buttons and the click count live in function-local statics without a lock, so delivery must stay
 * on the main thread.
 */
#include "platform/ui/WindowInput.h"

#include <cmath>

#include <QApplication>
#include <QCoreApplication>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWindow>

#include "platform/core/MainThread.h"
#include "platform/events/KeyCodes.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

namespace platform::ui::windowinput {

namespace {

namespace keys = platform::keys;
using keys::kCommand;
using keys::kControl;
using keys::kOption;
using keys::kShift;

// A QPointer turns null when the widget is destroyed, so the slot needs no clearing by the
// widget's owner.
QPointer<QWidget>& keyWidgetSlot() {
    static QPointer<QWidget> slot;
    return slot;
}

// Zero except while a press or release is being delivered.
int& clickCountSlot() {
    static int count = 0;
    return count;
}

// The buttons held, as the window server's mouse-downs and mouse-ups left them.
Qt::MouseButtons& heldButtons() {
    static Qt::MouseButtons held;
    return held;
}

Qt::MouseButton qtButton(WindowInputButton button) {
    switch (button) {
        case WindowInputButton::left: return Qt::LeftButton;
        case WindowInputButton::right: return Qt::RightButton;
        case WindowInputButton::other: return Qt::MiddleButton;
    }
    return Qt::LeftButton;
}

// Publishes the click count for the length of one sendEvent. It restores the earlier count instead
// of zero because a handler may deliver another click before it returns, and the outer click must
// then find its own count again.
struct ClickCountScope {
    explicit ClickCountScope(int count) : saved(clickCountSlot()) { clickCountSlot() = count; }
    ~ClickCountScope() { clickCountSlot() = saved; }
    int saved;
};

// Where keys go: an open menu, an application-modal dialog, the key window
// (a window-modal dialog on it takes them instead), else Qt's active window
// when it is a plain Qt window.
QWidget* keyTarget() {
    if (QWidget* popup = QApplication::activePopupWidget()) return popup;
    QWidget* modal = QApplication::activeModalWidget();
    // A window-modal dialog blocks only its own parent window, so it is left for the check at the
    // end.
    if (modal && modal->windowModality() == Qt::ApplicationModal) return modal;
    // A widget set through setKeyWidget comes before the application's key window.
    QWidget* target = keyWidget();
    if (!target)
        if (Window* key = Application::shared().keyWindow(); key && key->isVisible()) target = key->host();
    // Qt's active window only when it is a plain Qt window: an interface
    // window takes keys only as the key window.
    if (!target)
        if (QWidget* active = QApplication::activeWindow(); active && !active->property("platformWindow").isValid())
            target = active;
    // The dialog takes the keys only if its parent lies in the target window; a modal dialog on
    // some other window leaves the target as it is.
    if (modal && target && modal->parentWidget() && modal->parentWidget()->window() == target) return modal;
    return target;
}

// The modifier a modifier key's flags-changed event is about.
std::uint64_t modifierOfKey(std::uint16_t keyCode, int* qtKey) {
    // Control maps to Qt's Meta and Command to Qt's Control, the naming Qt uses on the Mac;
    // qtModifiers must make the same swap. Both the left and the right key of a pair give one Qt
    // key. A key that is no modifier returns 0.
    switch (keyCode) {
        case keys::kShiftKey: case keys::kRightShift: *qtKey = Qt::Key_Shift; break;
        case keys::kControlKey: case keys::kRightControl: *qtKey = Qt::Key_Meta; break;
        case keys::kOptionKey: case keys::kRightOption: *qtKey = Qt::Key_Alt; break;
        case keys::kCommandKey: case keys::kRightCommand: *qtKey = Qt::Key_Control; break;
        default: *qtKey = 0; return 0;
    }
    return keys::modifierFlagOfKey(keyCode);
}

void deliverKey(const WindowInput& input) {
    QWidget* target = keyTarget();
    QWindow* window = target ? target->windowHandle() : nullptr;
    // Without a target, or before the target has a native window, the key is dropped.
    if (!window) return;
    const Qt::KeyboardModifiers modifiers = qtModifiers(input.modifierFlags);
    if (input.kind == WindowInputKind::flagsChanged) {
        int qtKey = 0;
        const std::uint64_t bit = modifierOfKey(input.keyCode, &qtKey);
        if (!bit) return;
        // A flags-changed record does not say whether the key went down or up; the flags after the
        // change do. Pressing Shift arrives with the Shift bit set and becomes a press, letting go
        // arrives with it clear and becomes a release.
        QKeyEvent event((input.modifierFlags & bit) ? QEvent::KeyPress : QEvent::KeyRelease, qtKey, modifiers);
        QCoreApplication::sendEvent(window, &event);
        return;
    }
    const KeyMeaning meaning = keyMeaning(input.keyCode);
    // A key with no Qt equivalent is dropped.
    if (!meaning.qtKey) return;
    const std::string& text = (input.modifierFlags & kShift) ? meaning.shiftedText : meaning.text;
    // Letters name their key in upper case; a shifted symbol names its own key ('!' not '1').
    int qtKey = meaning.qtKey;
    const bool letter = qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z;
    // Qt's codes for printable symbols are their character codes, so Shift with 1 changes the key
    // from 0x31 to 0x21, '!'. Space, Return and Tab fail the "above space" test and keep their
    // named keys.
    if (!letter && (input.modifierFlags & kShift) && text.size() == 1 && text[0] > ' ') qtKey = static_cast<unsigned char>(text[0]);
    QKeyEvent event(input.kind == WindowInputKind::keyDown ? QEvent::KeyPress : QEvent::KeyRelease, qtKey, modifiers,
                    QString::fromStdString(text), input.isAutorepeat);
    QCoreApplication::sendEvent(window, &event);
}

// A popup still active after close() is hidden as a second try. The limit of 16 rounds ends the
// loop even if closing one popup keeps opening another.
void closeMenus() {
    // Each close takes one popup off Qt's stack; a popup that refuses to close ends the loop.
    for (int guard = 0; guard < 16; ++guard) {
        QWidget* popup = QApplication::activePopupWidget();
        if (!popup) return;
        popup->close();
        if (QApplication::activePopupWidget() == popup) popup->hide();
        if (QApplication::activePopupWidget() == popup) return;
    }
}

}  // namespace

// Command becomes Qt's Control, so a shortcut written as Ctrl+S in Qt answers to Command+S. Flags
// other than these four are ignored.
Qt::KeyboardModifiers qtModifiers(std::uint64_t flags) {
    Qt::KeyboardModifiers m;
    if (flags & kShift) m |= Qt::ShiftModifier;
    if (flags & kCommand) m |= Qt::ControlModifier;
    if (flags & kControl) m |= Qt::MetaModifier;
    if (flags & kOption) m |= Qt::AltModifier;
    return m;
}

KeyMeaning keyMeaning(std::uint16_t keyCode) {
    if (const keys::PrintableKey* p = keys::printableKey(keyCode)) {
        KeyMeaning m;
        // Qt names letters by their capitals: 'a' is 97 - 97 + 65 = 65, Qt::Key_A. Digits and
        // symbols keep their own code.
        const char upper = (p->plain >= 'a' && p->plain <= 'z') ? static_cast<char>(p->plain - 'a' + 'A') : p->plain;
        m.qtKey = p->code == keys::kSpace ? int(Qt::Key_Space) : int(static_cast<unsigned char>(upper));
        m.text = std::string(1, p->plain);
        m.shiftedText = std::string(1, p->shifted);
        return m;
    }
    struct Named {
        std::uint16_t code;
        int qtKey;
        const char* text;
    };
    // The text is what the key types, empty for keys that only act. Shift does not change it, so
    // the lookup below uses it for both the plain and the shifted text.
    static const Named named[] = {
        {keys::kReturn, Qt::Key_Return, "\r"},   {keys::kKeypadEnter, Qt::Key_Enter, "\r"},
        {keys::kTab, Qt::Key_Tab, "\t"},         {keys::kDelete, Qt::Key_Backspace, "\b"},
        {keys::kForwardDelete, Qt::Key_Delete, ""}, {keys::kEscape, Qt::Key_Escape, "\x1b"},
        {keys::kLeftArrow, Qt::Key_Left, ""},     {keys::kRightArrow, Qt::Key_Right, ""},
        {keys::kDownArrow, Qt::Key_Down, ""},     {keys::kUpArrow, Qt::Key_Up, ""},
        {keys::kHome, Qt::Key_Home, ""},          {keys::kEnd, Qt::Key_End, ""},
        {keys::kPageUp, Qt::Key_PageUp, ""},      {keys::kPageDown, Qt::Key_PageDown, ""},
        {keys::kHelp, Qt::Key_Help, ""},          {keys::kKeypadClear, Qt::Key_Clear, ""},
        {122, Qt::Key_F1, ""},      {120, Qt::Key_F2, ""},        {99, Qt::Key_F3, ""},         {118, Qt::Key_F4, ""},
        {96, Qt::Key_F5, ""},       {97, Qt::Key_F6, ""},         {98, Qt::Key_F7, ""},         {100, Qt::Key_F8, ""},
        {101, Qt::Key_F9, ""},      {109, Qt::Key_F10, ""},       {103, Qt::Key_F11, ""},       {111, Qt::Key_F12, ""},
    };
    for (const Named& n : named)
        if (n.code == keyCode) return KeyMeaning{n.qtKey, n.text, n.text};
    return {};
}

// The widget is not owned, and null clears the choice.
void setKeyWidget(QWidget* topLevel) {
    assertMainThread();
    keyWidgetSlot() = topLevel;
}

QWidget* keyWidget() {
    assertMainThread();
    QWidget* w = keyWidgetSlot();
    // A hidden widget is passed over but not forgotten: it takes keys again once it is shown.
    return w && w->isVisible() ? w : nullptr;
}

// For handlers running inside a delivery. Qt's mouse event has no click count, so a third click
// looks like another double click and only this tells it is the third.
int deliveringClickCount() { return clickCountSlot(); }

void deliverMouse(QWidget* topLevel, const WindowInput& input) {
    assertMainThread();
    QWindow* window = topLevel ? topLevel->windowHandle() : nullptr;
    // Events go to the native window, so nothing can be delivered before it exists.
    if (!window) return;
    const QPointF local(input.location.x, input.location.y);
    const QPointF global(input.screenLocation.x, input.screenLocation.y);
    const Qt::KeyboardModifiers modifiers = qtModifiers(input.modifierFlags);
    const Qt::MouseButton button = qtButton(input.button);
    Qt::MouseButtons& held = heldButtons();
    switch (input.kind) {
        case WindowInputKind::entered: {
            QEnterEvent event(local, local, global);
            QCoreApplication::sendEvent(window, &event);
            return;
        }
        case WindowInputKind::exited: {
            QEvent event(QEvent::Leave);
            QCoreApplication::sendEvent(window, &event);
            return;
        }
        case WindowInputKind::mouseMoved:
        case WindowInputKind::mouseDragged: {
            // A plain move means no button is down, which also clears one whose mouse-up never
            // arrived here. A drag adds its button in case the mouse-down was not delivered here.
            if (input.kind == WindowInputKind::mouseMoved) held = Qt::NoButton;
            else held |= button;
            // In Qt a move is caused by no button; those being held are given separately.
            QMouseEvent event(QEvent::MouseMove, local, local, global, Qt::NoButton, held, modifiers);
            QCoreApplication::sendEvent(window, &event);
            return;
        }
        case WindowInputKind::mouseDown: {
            // Updated before the event is built, since Qt expects a press to include its own
            // button among those held.
            held |= button;
            // A count of 0 is raised to 1, as 0 stands for no click being delivered.
            const ClickCountScope scope(std::max(1, input.clickCount));
            // A second click comes as Qt's double click (the widgets' own route for it).
            QMouseEvent event(input.clickCount >= 2 ? QEvent::MouseButtonDblClick : QEvent::MouseButtonPress, local, local,
                              global, button, held, modifiers);
            QCoreApplication::sendEvent(window, &event);
            return;
        }
        case WindowInputKind::mouseUp: {
            // Taken out before the event is built: a release no longer counts its own button as
            // held, but still reports the others.
            held &= ~button;
            const ClickCountScope scope(std::max(1, input.clickCount));
            QMouseEvent event(QEvent::MouseButtonRelease, local, local, global, button, held, modifiers);
            QCoreApplication::sendEvent(window, &event);
            return;
        }
        case WindowInputKind::scrollWheel: {
            // Pixels as a trackpad gives them; a wheel's notches (120) at 40 pixels each.
            const QPoint pixels(static_cast<int>(std::lround(input.scrollX)), static_cast<int>(std::lround(input.scrollY)));
            // The factor 3 is 120 / 40: a scroll of 40 pixels gives an angle of 120, one notch,
            // and 10 pixels give 30.
            QWheelEvent event(local, global, pixels, pixels * 3, held, modifiers, Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(window, &event);
            return;
        }
        case WindowInputKind::keyDown:
        case WindowInputKind::keyUp:
        case WindowInputKind::flagsChanged:
        // These kinds do not depend on the pointer's window, so topLevel is not passed on.
        case WindowInputKind::mouseDownOutside: deliverApplicationInput(input); return;
    }
}

// Takes only input without a window of its own; mouse and scroll kinds are ignored here because
// there is no window to send them to.
void deliverApplicationInput(const WindowInput& input) {
    assertMainThread();
    switch (input.kind) {
        case WindowInputKind::keyDown:
        case WindowInputKind::keyUp:
        case WindowInputKind::flagsChanged: deliverKey(input); return;
        case WindowInputKind::mouseDownOutside: closeMenus(); return;
        default: return;
    }
}

void listenForApplicationInput(WindowServer& server) {
    assertMainThread();
    // The handler asserts the main thread, so the server has to call it there.
    server.setApplicationInputHandler(deliverApplicationInput);
}

}  // namespace platform::ui::windowinput
