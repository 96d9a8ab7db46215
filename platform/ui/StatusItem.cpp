/*
 * Keeps one status bar entry in step with a button and a menu. The constructor obtains an id from
 * the bar, publish sends a full snapshot under that id, and a reported choice comes back through a
 * callback into choose, which publishes again. Changes to the button's fields are sent only by the
 * next publish.
 */
#include "platform/ui/StatusItem.h"

#include <QBuffer>

#include "platform/core/Json.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/ui/Menu.h"

namespace platform::ui {

StatusItem::StatusItem(System& system, double length)
    : system_(system), length_(length), self_(std::make_shared<StatusItem*>(this)) {
    if (auto* bar = system_.find<StatusBar>()) {
        // The callback holds only a weak reference, so a choice arriving after the item is
        // destroyed does nothing.
        std::weak_ptr<StatusItem*> weak = self_;
        id_ = bar->addItem(length, [weak](const std::vector<std::size_t>& path) {
            if (auto self = weak.lock()) (*self)->choose(path);
        });
    }
}

StatusItem::~StatusItem() {
    self_.reset();
    if (id_ != 0)
        if (auto* bar = system_.find<StatusBar>()) bar->removeItem(id_);
}

void StatusItem::setMenu(std::unique_ptr<Menu> menu) {
    assertMainThread(system_.mainRunLoop());
    menu_ = std::move(menu);
    publish();
}

void StatusItem::publish() {
    assertMainThread(system_.mainRunLoop());
    auto* bar = system_.find<StatusBar>();
    // An id of 0 means no entry was obtained, for instance because there was no status bar at
    // construction.
    if (!bar || id_ == 0) return;
    StatusItemContent content;
    content.length = length_;
    content.title = button.title;
    content.imageIsTemplate = button.imageIsTemplate;
    content.toolTip = button.toolTip;
    content.accessibilityHelp = button.accessibilityHelp;
    if (!button.image.isNull()) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        button.image.save(&buffer, "PNG");
        content.imagePNG.assign(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    }
    json::Json tree = menu_ ? menuTree(*menu_) : json::Json();
    // The content holds just the tree's address, so the tree must outlive the update call below.
    if (menu_) content.menu = &tree;
    bar->update(id_, content);
}

bool StatusItem::choose(const std::vector<std::size_t>& indexPath) {
    assertMainThread(system_.mainRunLoop());
    if (!menu_) return false;
    bool ran = chooseItem(*menu_, indexPath);
    // The action may have changed the button or the menu, so the result is published even when
    // nothing ran.
    publish();
    return ran;
}

}  // namespace platform::ui
