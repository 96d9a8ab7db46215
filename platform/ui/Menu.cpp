#include "platform/ui/Menu.h"

#include <QAction>
#include <QCloseEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QWidgetAction>
#include <cmath>

#include "platform/core/Json.h"
#include "platform/core/MainThread.h"
#include "platform/core/Notifications.h"
#include "platform/core/System.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/View.h"

namespace platform::ui {

namespace menuviews {

// Holds an item's view while the menu shows. Qt's clicks on it press the
// button under the pointer; entering it is the view's mouseEntered.
class ItemViewHolder final : public QWidget {
public:
    ItemViewHolder(QWidget* parent, std::shared_ptr<View> view) : QWidget(parent), view_(std::move(view)) {
        const QRectF f = view_->frame();
        setFixedSize(std::max(1, int(std::ceil(f.width()))), std::max(1, int(std::ceil(f.height()))));
        setMouseTracking(true);
        view_->setParent(this);
        view_->setFrame(QRectF(0, 0, f.width(), f.height()));
        view_->show();
    }
    void release() {
        if (view_ && view_->parentWidget() == this) {
            view_->hide();
            view_->setParent(nullptr);
        }
    }

protected:
    void enterEvent(QEnterEvent*) override { view_->mouseEntered(Event{}); }
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent* event) override {
        event->accept();
        View* hit = view_->hitTest(event->position() + view_->frame().topLeft());
        for (View* v = hit; v; v = v->superview())
            if (auto* button = dynamic_cast<Button*>(v)) {
                if (button->isEnabled()) button->performClick();
                return;
            }
    }

private:
    std::shared_ptr<View> view_;
};

class ItemViewAction final : public QWidgetAction {
public:
    ItemViewAction(QObject* parent, std::shared_ptr<View> view) : QWidgetAction(parent), view_(std::move(view)) {}

protected:
    QWidget* createWidget(QWidget* parent) override { return new ItemViewHolder(parent, view_); }
    void deleteWidget(QWidget* widget) override {
        if (auto* holder = dynamic_cast<ItemViewHolder*>(widget)) holder->release();
        delete widget;
    }

private:
    std::shared_ptr<View> view_;
};

int& keepOpenDepth() {
    static int depth = 0;
    return depth;
}

// A shown menu or submenu. Qt closes every open menu when a normal top-level
// window shows; while a MenusStayOpen lives that close is refused. A close
// asked for here (cancelTracking, the owner going) always goes through.
class ShownMenu final : public QMenu {
public:
    using QMenu::QMenu;
    void closeAsked() {
        asked_ = true;
        close();
        asked_ = false;
    }

protected:
    void closeEvent(QCloseEvent* event) override {
        if (keepOpenDepth() > 0 && !asked_) {
            event->ignore();
            return;
        }
        QMenu::closeEvent(event);
    }

private:
    bool asked_ = false;
};

void postTracking(const char* name, const std::string& identity) {
    if (System::hasCurrent()) System::current().notificationCenter().post(name, identity);
}

}  // namespace menuviews

Menu& MenuItem::setSubmenu(std::unique_ptr<Menu> menu) {
    submenu = std::move(menu);
    return *submenu;
}

MenusStayOpen::MenusStayOpen() { ++menuviews::keepOpenDepth(); }
MenusStayOpen::~MenusStayOpen() { --menuviews::keepOpenDepth(); }

MenuItem& Menu::addItem(std::string title) {
    assertMainThread();
    auto item = std::make_unique<MenuItem>();
    item->title = std::move(title);
    item->menu = this;
    items.push_back(std::move(item));
    return *items.back();
}

MenuItem& Menu::addItem(std::string title, std::string actionName, std::function<void(MenuItem&)> action,
                        std::string keyEquivalent) {
    assertMainThread();
    MenuItem& item = addItem(std::move(title));
    item.actionName = std::move(actionName);
    item.action = std::move(action);
    item.keyEquivalent = std::move(keyEquivalent);
    return item;
}

MenuItem& Menu::addSeparator() {
    assertMainThread();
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

// An item title as Qt shows it: "&" is literal, never a mnemonic marker.
QString menuTitleText(const std::string& title) { return QString::fromStdString(title).replace('&', "&&"); }

// The item of the menu a person picked from a Qt menu filled earlier: the
// same item where it was, or else the item now there with its title and
// represented object; none once the menu or every such item is gone. A Qt
// menu outlives the tree's items (a pop-up's items can be rebuilt while it
// shows), so its actions look their item up again instead of keeping it.
MenuItem* pickedItem(const std::weak_ptr<Menu*>& owner, std::size_t index, const MenuItem* raw, const std::string& title,
                     const std::optional<std::string>& representedObject) {
    const std::shared_ptr<Menu*> alive = owner.lock();
    if (!alive) return nullptr;
    const Menu* menu = *alive;
    if (index < menu->items.size() && menu->items[index].get() == raw && raw->title == title &&
        raw->representedObject == representedObject)
        return menu->items[index].get();
    for (const auto& item : menu->items)
        if (!item->separator && item->title == title && item->representedObject == representedObject) return item.get();
    return nullptr;
}

// Hovers over a shown menu's items highlight them in the menu it was filled
// from while that menu lives. Qt also tells a menu of hovers in its open
// submenus, whose actions carry indices into the submenu: each menu takes
// only its own.
void followHovers(QMenu* shown, std::weak_ptr<Menu*> tree) {
    QObject::connect(shown, &QMenu::hovered, shown, [shown, tree = std::move(tree)](QAction* action) {
        if (action && !shown->actions().contains(action)) return;
        const std::shared_ptr<Menu*> alive = tree.lock();
        if (!alive) return;
        // The action carries its item's index (hidden items have no action).
        const QVariant index = action ? action->data() : QVariant();
        (*alive)->highlight(index.isValid() ? std::optional<std::size_t>(index.toULongLong()) : std::nullopt);
    });
}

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
            auto* sub = new menuviews::ShownMenu(menuTitleText(item->title), target);
            target->addMenu(sub);
            sub->menuAction()->setData(QVariant::fromValue<qulonglong>(index));
            followHovers(sub, item->submenu->lifetime());
            // Its item can be removed while the menu shows, and the submenu with it.
            QObject::connect(sub, &QMenu::aboutToShow, sub, [sub, tree = item->submenu->lifetime()] {
                const std::shared_ptr<Menu*> alive = tree.lock();
                if (!alive) return;
                Menu& shown = **alive;
                if (shown.menuNeedsUpdate) shown.menuNeedsUpdate(shown);
                sub->clear();
                fill(sub, shown);
            });
            continue;
        }
        if (item->view) {
            auto* holder = new menuviews::ItemViewAction(target, item->view);
            holder->setData(QVariant::fromValue<qulonglong>(index));
            holder->setEnabled(item->enabled);
            target->addAction(holder);
            continue;
        }
        QAction* action = target->addAction(menuTitleText(item->title));
        action->setData(QVariant::fromValue<qulonglong>(index));
        action->setCheckable(true);
        action->setChecked(item->stateOn);
        action->setEnabled(item->enabled && item->action);
        QObject::connect(action, &QAction::triggered,
                         [owner = menu.lifetime(), index, raw, title = item->title, represented = item->representedObject] {
                             MenuItem* picked = pickedItem(owner, index, raw, title, represented);
                             if (picked && picked->action) picked->action(*picked);
                         });
    }
}

}  // namespace

Menu::~Menu() {
    alive_.reset();
    if (auto* menu = static_cast<menuviews::ShownMenu*>(tracking_)) {
        // Its owner goes (a control rebuilt under the menu): the Qt menu
        // closes without calling back into this one, and those who watch
        // menus still hear that the tracking ended.
        QObject::disconnect(menu, nullptr, nullptr, nullptr);
        tracking_ = nullptr;
        menu->closeAsked();
        if (trackingObserver) trackingObserver(this, false);
        menuviews::postTracking(kMenuDidEndTrackingNotification, menuIdentity());
    }
}

std::string Menu::menuIdentity() const {
    return "menu-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
}

void Menu::cancelTracking() {
    assertMainThread();
    if (auto* menu = static_cast<menuviews::ShownMenu*>(tracking_)) menu->closeAsked();
}

void Menu::popUp(QPoint globalPosition) {
    assertMainThread();
    if (tracking_) return;
    if (menuNeedsUpdate) menuNeedsUpdate(*this);
    if (willOpen) willOpen(*this);
    auto* menu = new menuviews::ShownMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    fill(menu, *this);
    followHovers(menu, lifetime());
    QObject::connect(menu, &QMenu::aboutToHide, [this] { endTracking(); });
    tracking_ = menu;
    if (trackingObserver) trackingObserver(this, true);
    menuviews::postTracking(kMenuDidBeginTrackingNotification, menuIdentity());
    menu->popup(globalPosition);
}

void Menu::highlight(std::optional<std::size_t> index) {
    if (index && *index >= items.size()) index.reset();
    highlightedIndex = index;
    if (willHighlight) willHighlight(*this, index ? items[*index].get() : nullptr);
}

void Menu::endTracking() {
    tracking_ = nullptr;
    highlightedIndex.reset();
    if (trackingObserver) trackingObserver(this, false);
    if (didClose) didClose(*this);
    menuviews::postTracking(kMenuDidEndTrackingNotification, menuIdentity());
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
