#pragma once
// The gallery's last tile: "+ Add wallpaper" with the recommended size, a
// click to choose a picture and a drop target for one image file. Made
// only in code; main thread only.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QFont>

#include "platform/ui/Button.h"

namespace vistrel {

inline constexpr const char* kAddWallpaperTitle = "+ Add wallpaper";
inline constexpr const char* kAddWallpaperNote = "Recommended: 11,250 x 6480, 16:9, jpg";

// The tile's two fonts for a width: the title shrunk to fit on one line.
struct AddWallpaperFonts {
    QFont title;
    QFont detail;
};
AddWallpaperFonts addWallpaperFonts(double width);

class AddWallpaperButton : public platform::ui::Button {
public:
    explicit AddWallpaperButton(const QRectF& frame = {});

    std::function<bool(const std::string& url)> onDrop;
    std::function<void()> onInteraction;
    bool acceptingDrop = false;

    // The URL texts a drag offers, as file URLs only (other URLs dropped):
    // a file URL when exactly one remains and its extension names an image
    // type; none otherwise.
    static std::optional<std::string> droppedImageURL(const std::vector<std::string>& urls);

    // The drag hooks over a drag's URL texts, in the order a drag calls them.
    bool draggingEntered(const std::vector<std::string>& urls);  // true: the copy operation
    void draggingExited();
    bool performDragOperation(const std::vector<std::string>& urls);
    // The window's routed drag, its file URLs handed to the hooks above.
    platform::ui::DragOperation draggingEntered(const platform::ui::DraggingInfo& info) override;
    void draggingExited(const platform::ui::DraggingInfo& info) override;
    bool performDragOperation(const platform::ui::DraggingInfo& info) override;

    void drawRect(QPainter& painter, const QRectF& dirty) override;

};

}  // namespace vistrel
