#include "platform/ui/Menu.h"

#include <QAction>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QWidgetAction>
#include <cmath>

#include "platform/core/Json.h"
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

void postTracking(const char* name, const std::string& identity) {
    if (System::hasCurrent()) System::current().notificationCenter().post(name, identity);
}

}  // namespace menuviews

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

// An item title as Qt shows it: "&" is literal, never a mnemonic marker.
QString menuTitleText(const std::string& title) { return QString::fromStdString(title).replace('&', "&&"); }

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
            QMenu* sub = target->addMenu(menuTitleText(item->title));
            sub->menuAction()->setData(QVariant::fromValue<qulonglong>(index));
            Menu* tree = item->submenu.get();
            QObject::connect(sub, &QMenu::aboutToShow, sub, [sub, tree] {
                if (tree->menuNeedsUpdate) tree->menuNeedsUpdate(*tree);
                sub->clear();
                fill(sub, *tree);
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
        QObject::connect(action, &QAction::triggered, [raw] {
            if (raw->action) raw->action(*raw);
        });
    }
}

}  // namespace

Menu::~Menu() {
    if (auto* menu = static_cast<QMenu*>(tracking_)) {
        QObject::disconnect(menu, nullptr, nullptr, nullptr);
        tracking_ = nullptr;
        menu->close();
    }
}

std::string Menu::menuIdentity() const {
    return "menu-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
}

void Menu::cancelTracking() {
    if (auto* menu = static_cast<QMenu*>(tracking_)) menu->close();
}

void Menu::popUp(QPoint globalPosition) {
    if (tracking_) return;
    if (menuNeedsUpdate) menuNeedsUpdate(*this);
    if (willOpen) willOpen(*this);
    auto* menu = new QMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    fill(menu, *this);
    QObject::connect(menu, &QMenu::hovered, [this](QAction* action) {
        // The action carries its item's index (hidden items have no action).
        const QVariant index = action ? action->data() : QVariant();
        highlight(index.isValid() ? std::optional<std::size_t>(index.toULongLong()) : std::nullopt);
    });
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
