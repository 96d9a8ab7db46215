/*
 * Stores help texts on views as a dynamic property and on menu items as a plain field, and reads
 * them back; null objects are ignored or give nullopt.
 */
#include "Vistrel/ui/HoverHelp.h"

#include <QVariant>

#include "platform/ui/Menu.h"
#include "platform/ui/View.h"

namespace vistrel {

namespace {
constexpr const char* kHoverHelpKey = "vistrelHoverHelp";
}

void setHoverHelp(const std::optional<std::string>& text, platform::ui::View* view) {
    if (!view) return;
    // Setting an invalid QVariant removes a dynamic property. An empty string is still a valid
    // one, so it reads back as "" and not as nullopt.
    view->setProperty(kHoverHelpKey, text ? QVariant(QString::fromStdString(*text)) : QVariant());
    view->accessibilityHelp = text.value_or("");
}

void setHoverHelp(const std::optional<std::string>& text, platform::ui::MenuItem* item) {
    if (!item) return;
    item->hoverHelp = text;
}

std::optional<std::string> hoverHelpText(const platform::ui::View* view) {
    if (!view) return std::nullopt;
    const QVariant v = view->property(kHoverHelpKey);
    if (!v.isValid() || v.typeId() != QMetaType::QString) return std::nullopt;
    return v.toString().toStdString();
}

std::optional<std::string> hoverHelpText(const platform::ui::MenuItem* item) {
    return item ? item->hoverHelp : std::nullopt;
}

}  // namespace vistrel
