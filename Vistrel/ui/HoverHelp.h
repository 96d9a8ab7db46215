#pragma once
// The help text of a view or menu item: kept on the object under the
// program's hover-help key and mirrored as its accessibility help. Controls
// never use Qt's tool tips; the one AppHoverHelp shows these texts.
#include <optional>
#include <string>

namespace platform::ui {
class View;
struct MenuItem;
}  // namespace platform::ui

namespace vistrel {

// nullopt removes the text (and the accessibility help).
void setHoverHelp(const std::optional<std::string>& text, platform::ui::View* view);
void setHoverHelp(const std::optional<std::string>& text, platform::ui::MenuItem* item);
std::optional<std::string> hoverHelpText(const platform::ui::View* view);
std::optional<std::string> hoverHelpText(const platform::ui::MenuItem* item);

}  // namespace vistrel
