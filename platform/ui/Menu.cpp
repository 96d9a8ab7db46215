#include "platform/ui/Menu.h"

#include <QAction>
#include <QMenu>

#include "platform/core/Json.h"

namespace platform::ui {

Menu& MenuItem::setSubmenu(std::unique_ptr<Menu> menu) {
    submenu = std::move(menu);
    return *submenu;
}

MenuItem& Menu::addItem(std::string title) {
    auto item = std::make_unique<MenuItem>();
    item->title = std::move(title);
    item->menu = this;
    items.push_back(std::move(item));
    return *items.back();
}

MenuItem& Menu::addItem(std::string title, std::string actionName, std::function<void(MenuItem&)> action,
                        std::string keyEquivalent) {
    MenuItem& item = addItem(std::move(title));
    item.actionName = std::move(actionName);
    item.action = std::move(action);
    item.keyEquivalent = std::move(keyEquivalent);
    return item;
}

MenuItem& Menu::addSeparator() {
    MenuItem& item = addItem("");
    item.separator = true;
    item.enabled = false;
    return item;
}

MenuItem* Menu::highlightedItem() const {
    if (!highlightedIndex || *highlightedIndex >= items.size()) return nullptr;
    return items[*highlightedIndex].get();
}

MenuItem* Menu::itemWithTitle(const std::string& wanted) const {
    for (const auto& item : items)
        if (!item->separator && item->title == wanted) return item.get();
    return nullptr;
}

void Menu::forEachItem(const std::function<void(MenuItem&)>& visit) const {
    for (const auto& item : items) {
        visit(*item);
        if (item->submenu) item->submenu->forEachItem(visit);
    }
}

namespace {

// Fills a QMenu from the tree; submenus run their hook as they open.
void fill(QMenu* target, Menu& menu) {
    for (std::size_t index = 0; index < menu.items.size(); ++index) {
        auto& item = menu.items[index];
        if (item->hidden) continue;
        if (item->separator) {
            target->addSeparator();
            continue;
        }
        MenuItem* raw = item.get();
        if (item->submenu) {
            QMenu* sub = target->addMenu(QString::fromStdString(item->title));
            sub->menuAction()->setData(QVariant::fromValue<qulonglong>(index));
            Menu* tree = item->submenu.get();
            QObject::connect(sub, &QMenu::aboutToShow, sub, [sub, tree] {
                if (tree->menuNeedsUpdate) tree->menuNeedsUpdate(*tree);
                sub->clear();
                fill(sub, *tree);
            });
            continue;
        }
        QAction* action = target->addAction(QString::fromStdString(item->title));
        action->setData(QVariant::fromValue<qulonglong>(index));
        action->setCheckable(true);
        action->setChecked(item->stateOn);
        action->setEnabled(item->enabled && item->action);
        QObject::connect(action, &QAction::triggered, [raw] {
            if (raw->action) raw->action(*raw);
        });
    }
}

}  // namespace

void Menu::popUp(QPoint globalPosition) {
    if (menuNeedsUpdate) menuNeedsUpdate(*this);
    auto* menu = new QMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    fill(menu, *this);
    QObject::connect(menu, &QMenu::hovered, [this](QAction* action) {
        // The action carries its item's index (hidden items have no action).
        const QVariant index = action ? action->data() : QVariant();
        highlight(index.isValid() ? std::optional<std::size_t>(index.toULongLong()) : std::nullopt);
    });
    QObject::connect(menu, &QMenu::aboutToHide, [this] { endTracking(); });
    if (trackingObserver) trackingObserver(this, true);
    menu->popup(globalPosition);
}

void Menu::highlight(std::optional<std::size_t> index) {
    if (index && *index >= items.size()) index.reset();
    highlightedIndex = index;
    if (willHighlightItem) willHighlightItem(*this, index ? items[*index].get() : nullptr);
}

void Menu::endTracking() {
    highlightedIndex.reset();
    if (trackingObserver) trackingObserver(this, false);
    if (didClose) didClose(*this);
}

json::Json menuTree(const Menu& menu) {
    json::Json items = json::Json::array();
    for (const auto& item : menu.items) {
        json::Json entry{{"title", item->title},
                         {"enabled", item->enabled && !item->separator && (item->action || item->submenu)},
                         {"checked", item->stateOn},
                         {"hidden", item->hidden},
                         {"separator", item->separator}};
        if (!item->keyEquivalent.empty()) entry["key"] = item->keyEquivalent;
        if (item->submenu) entry["items"] = menuTree(*item->submenu)["items"];
        items.push_back(std::move(entry));
    }
    return json::Json{{"title", menu.title}, {"items", std::move(items)}};
}

MenuItem* itemAtIndexPath(const Menu& menu, const std::vector<std::size_t>& path) {
    const Menu* current = &menu;
    MenuItem* item = nullptr;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (!current || path[i] >= current->items.size()) return nullptr;
        item = current->items[path[i]].get();
        current = item->submenu.get();
    }
    return item;
}

bool chooseItem(Menu& root, const std::vector<std::size_t>& path) {
    if (path.empty()) return false;
    Menu* current = &root;
    MenuItem* item = nullptr;
    for (std::size_t index : path) {
        if (!current) return false;
        if (current->menuNeedsUpdate) current->menuNeedsUpdate(*current);
        if (index >= current->items.size()) return false;
        item = current->items[index].get();
        if (item->hidden || item->separator) return false;
        current = item->submenu.get();
    }
    if (!item || !item->enabled || !item->action) return false;
    item->action(*item);
    return true;
}

}  // namespace platform::ui
