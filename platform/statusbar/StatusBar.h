#pragma once
// The system status bar: the items applications put in the menu bar, as the
// window server shows them. An item belongs to the process that added it
// and goes when that process ends. Any thread; the choose handler runs on
// the main run loop.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/JsonFwd.h"

namespace platform {

struct StatusItemContent {
    double length = 0;            // points; 0 for variable length
    std::string title;
    std::string imagePNG;         // the button's image as PNG bytes; empty for none
    bool imageIsTemplate = false;
    std::string toolTip;
    std::string accessibilityHelp;
    // The menu as a tree: {"title", "items": [{"title", "enabled", "checked",
    // "hidden", "separator", "key"?, "items"?}]}; null for no menu.
    const platform::json::Json* menu = nullptr;
};

class StatusBar {
public:
    using ItemID = std::uint64_t;
    // The item at an index path of its menu was chosen (by the user, or by
    // the window server's tools).
    using ChooseHandler = std::function<void(const std::vector<std::size_t>& indexPath)>;
    virtual ~StatusBar() = default;

    // A new item; 0 when the status bar cannot take one.
    virtual ItemID addItem(double length, ChooseHandler onChoose) = 0;
    // Replaces what the status bar shows of the item.
    virtual void update(ItemID item, const StatusItemContent& content) = 0;
    virtual void removeItem(ItemID item) = 0;
};

}  // namespace platform
