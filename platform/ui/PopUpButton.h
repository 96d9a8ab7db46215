#pragma once
// A pop-up button: a menu of items, the selected one's title on the face,
// the menu shown on a click. Its cell draws the face. Main thread only.
#include <memory>
#include <optional>

#include "platform/ui/Button.h"
#include "platform/ui/Menu.h"

namespace platform::ui {

class PopUpButtonCell : public ButtonCell {
public:
    explicit PopUpButtonCell(std::string title = {}, bool pullsDown = false)
        : ButtonCell(std::move(title)), pullsDown(pullsDown) {}
    bool pullsDown;
};

class PopUpButton : public Button {
public:
    explicit PopUpButton(const QRectF& frame = {}, bool pullsDown = false);
    Menu& menu() { return menu_; }
    void addItem(const std::string& title);
    std::optional<std::size_t> indexOfSelectedItem() const { return selected_; }
    void selectItem(std::size_t index);
    // The selected item; none when nothing is selected.
    MenuItem* selectedItem() const { return selected_ ? menu_.items[*selected_].get() : nullptr; }
    // Empties the menu and the selection.
    void removeAllItems();
    // The new item selects itself and runs the action when chosen.
    MenuItem& addItem(const std::string& title, std::optional<std::string> representedObject);
    void addSeparator();
    bool pullsDown() const { return pullsDown_; }
    void mouseUp(const Event& event) override;

private:
    void refreshTitle();
    Menu menu_;
    std::optional<std::size_t> selected_;
    bool pullsDown_;
};

}  // namespace platform::ui
