#include "platform/ui/Menu.h"

#include <QAction>
#include <QMenu>

namespace platform::ui {

MenuItem& Menu::addItem(std::string title) {
    auto item = std::make_unique<MenuItem>();
    item->title = std::move(title);
    item->menu = this;
    items.push_back(std::move(item));
    return *items.back();
}

MenuItem* Menu::highlightedItem() const {
    if (!highlightedIndex || *highlightedIndex >= items.size()) return nullptr;
    return items[*highlightedIndex].get();
}

void Menu::popUp(QPoint globalPosition) {
    if (menuNeedsUpdate) menuNeedsUpdate(*this);
    auto* menu = new QMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (auto& item : items) {
        QAction* action = menu->addAction(QString::fromStdString(item->title));
        action->setCheckable(true);
        action->setChecked(item->stateOn);
        action->setEnabled(item->enabled);
        MenuItem* raw = item.get();
        QObject::connect(action, &QAction::triggered, [raw] {
            if (raw->action) raw->action(*raw);
        });
    }
    QObject::connect(menu, &QMenu::hovered, [this, menu](QAction* action) {
        highlightedIndex = static_cast<std::size_t>(menu->actions().indexOf(action));
    });
    QObject::connect(menu, &QMenu::aboutToHide, [this] {
        highlightedIndex.reset();
        if (trackingObserver) trackingObserver(this, false);
    });
    if (trackingObserver) trackingObserver(this, true);
    menu->popup(globalPosition);
}

}  // namespace platform::ui
