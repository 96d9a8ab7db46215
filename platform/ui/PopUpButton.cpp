/*
 * A button that shows its selected item's title and opens a menu on release. Choosing an item in
 * the menu selects it by index, then runs the control's action; selectItem called from code
 * changes the check marks and title without running that action.
 */
#include "platform/ui/PopUpButton.h"

#include "platform/core/MainThread.h"
#include "platform/ui/Window.h"

namespace platform::ui {

PopUpButton::PopUpButton(const QRectF& frame, bool pullsDown) : pullsDown_(pullsDown) {
    setCell(std::make_unique<PopUpButtonCell>("", pullsDown));
    setFrame(frame);
}

void PopUpButton::addItem(const std::string& title) {
    assertMainThread();
    MenuItem& item = menu_.addItem(title);
    // The action remembers a position, so it holds only while the items before it stay put.
    // Separators count too: after "A" and a separator, "B" has index 2.
    const std::size_t index = menu_.items.size() - 1;
    item.action = [this, index](MenuItem&) {
        selectItem(index);
        if (action) action();
    };
    // The first item added to an empty selection becomes the selected one.
    if (!selected_) selectItem(index);
}

MenuItem& PopUpButton::addItem(const std::string& title, std::optional<std::string> representedObject) {
    assertMainThread();
    addItem(title);
    MenuItem& item = *menu_.items.back();
    item.representedObject = std::move(representedObject);
    return item;
}

void PopUpButton::addSeparator() { menu_.addSeparator(); }

void PopUpButton::removeAllItems() {
    assertMainThread();
    menu_.items.clear();
    // Cleared before the title is refreshed, which would otherwise index into the emptied list.
    selected_.reset();
    refreshTitle();
}

void PopUpButton::selectItem(std::size_t index) {
    assertMainThread();
    if (index >= menu_.items.size()) return;
    selected_ = index;
    for (std::size_t i = 0; i < menu_.items.size(); ++i) menu_.items[i]->stateOn = i == index;
    refreshTitle();
}

void PopUpButton::refreshTitle() {
    cell().title = selected_ ? menu_.items[*selected_]->title : std::string();
    update();
}

void PopUpButton::mouseUp(const Event& event) {
    assertMainThread();
    const bool wasHighlighted = cell().highlighted;
    cell().highlighted = false;
    update();
    // The highlight is dropped first, so a disabled button loses it too.
    if (!wasHighlighted || !isEnabled()) return;
    menu_.popUp(mapToGlobal(QPoint(0, static_cast<int>(bounds().height()))));
    (void)event;
}

}  // namespace platform::ui
