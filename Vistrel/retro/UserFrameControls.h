#pragma once
// The two controls through which the user reaches the user frame library:
// the add-frame card (a button and drop target showing the recommended
// picture size) and the frame menu row of one saved frame with its remove
// button. Their owners connect the actions. Main thread only.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Button.h"

namespace vistrel {

// What a drag over the card offers: the file paths of the dragged objects,
// none when one of them is not a file URL.
using DraggedFiles = std::optional<std::vector<std::string>>;
enum class DragOperation { none, copy };

class AddRetroFrameButton : public platform::ui::Button {
public:
    explicit AddRetroFrameButton(const QRectF& frame);

    // What to do with a dropped picture; the result says whether it was taken.
    std::function<bool(const std::string& path)> onDrop;
    bool acceptingDrop = false;
    const std::vector<std::string>& registeredDraggedTypes() const { return draggedTypes_; }

    // The drag hooks, in the order a drag calls them (Qt's drag events end here).
    using platform::ui::View::draggingEntered;
    using platform::ui::View::draggingExited;
    using platform::ui::View::performDragOperation;
    DragOperation draggingEntered(const DraggedFiles& files);
    DragOperation draggingUpdated(const DraggedFiles& files) { return draggingEntered(files); }
    void draggingExited();
    bool performDragOperation(const DraggedFiles& files);

    // The content scale the drawing uses for the bounds' height (1 down to 0.65).
    double contentScale() const;
    void drawRect(QPainter& painter, const QRectF& dirty) override;

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    std::vector<std::string> draggedTypes_;
};

class UserFrameMenuRow : public platform::ui::View {
public:
    explicit UserFrameMenuRow(const std::string& name);

    std::function<void()> select;
    std::function<void()> remove;
    std::function<void()> preview;
    platform::ui::Button* choice() const { return choice_; }
    platform::ui::Button* deleteButton() const { return delete_; }
    bool choiceEnabled = true;

    void layout() override;
    void updateTrackingAreas() override;
    void mouseEntered(const platform::ui::Event& event) override;
    void choose();
    void erase();

private:
    platform::ui::Button* choice_ = nullptr;
    platform::ui::Button* delete_ = nullptr;
};

}  // namespace vistrel
