#pragma once
// The side-by-side match board: a title, a hint, four picture tiles of the
// model's page, two faint peek tiles of the next page, page buttons, undo,
// redo and close buttons and "Restore default images". Tiles reorder by hold
// and drag, take dropped image files, enlarge and remove; the edges and page
// buttons turn the page while something is dragged over them. Every board
// observes its model, so the board in the Controls window and its duplicate
// on the other display always show the same page. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Vistrel/ui/ThemedButton.h"
#include "platform/core/Duration.h"
#include "platform/core/Notifications.h"
#include "platform/core/Result.h"
#include "platform/ui/Button.h"
#include "platform/ui/Dragging.h"
#include "platform/ui/View.h"

namespace platform {
class Timer;
}

namespace vistrel {

class ImageMatchModel;
class ScalableLabel;

inline constexpr const char* kPageTransition = "page";

// A round, unbordered icon button on the theme's surface.
class MatchIconButton : public platform::ui::Button {
public:
    // The symbol's description is `text`, which is also the hover help and
    // the accessibility label and help.
    MatchIconButton(const std::string& symbol, const std::string& text, std::function<void()> action);
    void setSymbol(const std::string& symbol, const std::string& description);
    const std::string& symbol() const { return symbol_; }
    void drawRect(QPainter& painter, const QRectF& dirty) override;

private:
    std::string symbol_;
};

// A strip at a side of the board: a drag resting on it for 0.55 s calls
// onDwell once per entry. Drops are refused.
class MatchDragEdge : public platform::ui::View {
public:
    static constexpr platform::Seconds kDwell{0.55};
    MatchDragEdge();
    ~MatchDragEdge() override;

    std::function<void()> onDwell;
    bool dwellPending() const { return dwell_ != nullptr; }
    void startDwell();
    void cancelDwell();

    platform::ui::DragOperation draggingEntered(const platform::ui::DraggingInfo& info) override;
    void draggingExited(const platform::ui::DraggingInfo& info) override;
    void draggingEnded(const platform::ui::DraggingInfo& info) override;
    bool performDragOperation(const platform::ui::DraggingInfo& info) override;

private:
    std::shared_ptr<platform::Timer> dwell_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// A page button: a drag over it starts its edge's dwell.
class MatchPageButton final : public MatchIconButton {
public:
    using MatchIconButton::MatchIconButton;
    MatchDragEdge* edge = nullptr;

    platform::ui::DragOperation draggingEntered(const platform::ui::DraggingInfo& info) override;
    void draggingExited(const platform::ui::DraggingInfo& info) override;
    void draggingEnded(const platform::ui::DraggingInfo& info) override;
    bool performDragOperation(const platform::ui::DraggingInfo& info) override;
};

// One slot's picture.
class MatchTile final : public platform::ui::View {
public:
    static constexpr platform::Seconds kDragDelay{0.25};
    static constexpr double kDragDistance = 5;
    static constexpr double kFlickDistance = 50;

    MatchTile(ImageMatchModel& model, int index);

    ImageMatchModel& model;
    int index;
    std::function<void(int step)> pageGesture;
    QPointF downPoint;
    platform::HostTime downTime{};
    bool dragged = false;
    bool dropHighlight = false;
    MatchIconButton* maximize = nullptr;
    MatchIconButton* remove = nullptr;  // the remove ("delete") button

    // Enlarges the slot, or shows four again when it is the enlarged one.
    void expand();
    // Removes the slot's picture: a supplied one at once (undoably), the
    // user's own after a confirmation.
    void removeImage();

    void layout() override;
    void resetCursorRects() override;
    void drawRect(QPainter& painter, const QRectF& dirty) override;
    void mouseDown(const platform::ui::Event& event) override;
    void mouseDragged(const platform::ui::Event& event) override;
    void mouseUp(const platform::ui::Event& event) override;
    void draggingSessionEnded(platform::ui::DragOperation operation) override;
    platform::ui::DragOperation draggingEntered(const platform::ui::DraggingInfo& info) override;
    void draggingExited(const platform::ui::DraggingInfo& info) override;
    bool performDragOperation(const platform::ui::DraggingInfo& info) override;

private:
    void showError(const platform::Error& error);
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Where a picture is drawn in a tile: aspect-fit for the light interface
// picture, else aspect-fill cropped about the centre. `source` is in image
// pixels, `target` in tile points.
struct TilePictureGeometry {
    QRectF source;
    QRectF target;
};
TilePictureGeometry tilePictureGeometry(QSizeF image, QSizeF bounds, bool fit);

class ImageMatchBoard final : public platform::ui::View {
public:
    static constexpr double kSwipeThreshold = 45;
    static constexpr platform::Seconds kSwipeInterval{0.6};

    explicit ImageMatchBoard(ImageMatchModel& model);
    ~ImageMatchBoard() override;

    ImageMatchModel& model;
    std::function<void()> onClose;
    std::vector<MatchTile*> tiles;
    std::vector<MatchTile*> peek;
    ScalableLabel* titleField = nullptr;
    ScalableLabel* hint = nullptr;
    ThemedButton* defaultsButton = nullptr;
    MatchIconButton* undoButton = nullptr;
    MatchIconButton* redoButton = nullptr;
    MatchIconButton* closeButton = nullptr;
    MatchPageButton* nextButton = nullptr;
    MatchPageButton* previousButton = nullptr;
    int previousPage = 0;
    std::optional<platform::HostTime> lastSwipe;  // none: no swipe yet
    double scrollTotal = 0;
    MatchDragEdge* leftEdge = nullptr;
    MatchDragEdge* rightEdge = nullptr;

    // The picture area of the last layout and whether the header took two rows.
    QRectF imageArea;
    bool twoRowHeader = false;

    void refresh();
    void turnPage(int step);
    void restoreDefaultImages();
    void undoImage();
    void redoImage();
    void closeMatch();
    void nextPage();
    void previousPageAction();

    void layout() override;
    void drawRect(QPainter& painter, const QRectF& dirty) override;
    void gesture(const platform::ui::Event& event) override;
    void scrollWheel(const platform::ui::Event& event) override;

private:
    std::vector<platform::ObserverToken> observers_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace vistrel
