#pragma once
// The map of the connected displays: one rounded thumbnail of each display's
// desktop picture, at the displays' relative positions and sizes, scaled to
// fit. On it the user drags a display to rearrange the displays (with
// magnetic detents, swapping when dropped onto another), hovers a display to
// light up the real one, and clicks one to select it. The layout comes from
// the resolution worker's "--list"; a commit goes to the scaling engine.
//
// Arrangement coordinates are global display points (y down, the main
// display at (0, 0)); view coordinates are offset + scale x an arrangement
// point (layoutTransform). Main thread only.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QImage>

#include "Vistrel/displays/ArrangementAxisDetent.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "platform/core/Json.h"
#include "platform/core/Notifications.h"
#include "platform/ui/View.h"

namespace platform {
class System;
class Timer;
}  // namespace platform

namespace vistrel {

class ArrangementArrows;
class ArrangementHoverPresenter;
class DisplayScalingController;
class DisplaySetupMemory;
class HoverLift;
class ScalableLabel;

struct ArrangementCornerDetent {
    platform::Point offset;               // the lag accumulated by releasing corners
    std::optional<platform::Point> held;  // the corner origin the display is stuck to
    std::optional<platform::Point> left;  // the corner origin just released
};

struct ArrangementDragDetents {
    ArrangementAxisDetent x;
    ArrangementAxisDetent y;
    ArrangementCornerDetent corner;
};

class DisplayArrangementView : public platform::ui::View {
public:
    struct Transform {
        double scale = 1;
        double offsetX = 0;
        double offsetY = 0;
        bool operator==(const Transform&) const = default;
    };
    struct ResizeHandle {
        int x = 0;  // -1 left edge, 1 right edge
        int y = 0;  // -1 top edge, 1 bottom edge
        bool operator==(const ResizeHandle&) const = default;
    };
    // An edge drag: the display's width follows the pointer and drives the
    // scaling engine's size drag of the selected display.
    struct EdgeResize {
        std::size_t index = 0;      // the display in `screens`
        ResizeHandle handle;        // never (0, 0)
        QRectF start;               // the display's thumbnail when grabbed (view points)
        std::vector<double> targets;  // widths in view points at which the dragged width sticks
        ArrangementAxisDetent detent;
    };
    // Runs the worker's "--list"; the completion gets the reply and whether it succeeded (main thread).
    using LayoutRunner = std::function<void(std::function<void(std::optional<platform::json::Json>, bool)>)>;

    // Over the scaling controller, arrows, hover presenter, the setup memory
    // whose pending recall a commit cancels (none: nothing to cancel) and the worker.
    DisplayArrangementView(platform::System& system, DisplayScalingController& scaling, ArrangementArrows& arrows,
                           ArrangementHoverPresenter& presenter, DisplaySetupMemory* setupMemory, const QRectF& frame = {});
    ~DisplayArrangementView() override;

    // ---- Model (loading and drawing) ----
    ScalableLabel* emptyField = nullptr;
    std::vector<ArrangementScreen> screens;
    std::vector<platform::json::Json> snapshot;
    std::map<std::string, QImage> images;
    std::shared_ptr<platform::Timer> timer;
    int generation = 0;
    bool loading = false;
    std::map<std::string, std::string> wallpaperURLs;
    std::function<void(const std::string&)> onSelectDisplay;
    std::function<void()> onWallpaperRefresh;
    // The wallpaper section's map: the applied unified wallpaper, cut per
    // display, instead of the desktop pictures, and the chosen display ringed.
    bool wallpaperMode = false;
    std::optional<QImage> wallpaperImage;
    std::optional<std::string> selectedDisplayKey;
    bool interactionEnabled = true;
    bool enabled = false;
    bool busy = false;
    LayoutRunner listLayout;
    // A commit cancels a pending setup recall (the setup memory's unless replaced).
    std::function<void()> cancelSetupRecall;
    // Whether the window is at least partly visible (the timer's refreshes skip otherwise).
    std::function<bool()> windowVisible;

    // ---- Drag state ----
    std::optional<std::size_t> dragIndex;
    QPointF dragStart;
    platform::Rect originalRect;
    std::optional<platform::Rect> draft;
    std::optional<Transform> fixedTransform;
    std::optional<ArrangementDragDetents> detents;
    bool dragged = false;
    std::optional<std::size_t> swapIndex;
    QPointF swapPoint;
    std::optional<platform::Rect> swapRaw;
    bool refreshAfterDrag = false;

    // ---- Resolution preview state ----
    std::optional<std::map<std::string, platform::Rect>> resolutionDraft;
    std::optional<Transform> resolutionTransform;
    std::optional<std::string> resolutionKey;
    bool resolutionAwaitingCommit = false;

    // ---- Hover state ----
    std::optional<std::string> hoverKey;
    std::optional<std::string> animatedHoverKey;
    std::optional<std::string> releasedHoverKey;
    std::unique_ptr<HoverLift> hoverLift;
    std::optional<std::size_t> resizeHoverIndex;
    std::optional<EdgeResize> edgeResize;

    void setActive(bool active);
    void reload();
    void applyLayoutReply(const std::optional<platform::json::Json>& reply, bool succeeded, int generation);
    void refreshThumbnails();
    Transform layoutTransform() const;
    std::optional<std::pair<std::size_t, ResizeHandle>> edgeHandle(QPointF point) const;
    QRectF viewRect(const platform::Rect& rect) const;

    // ---- Dragging and commit ----
    void commitArrangement(const std::vector<platform::Rect>& rects, const std::string& key);
    void finishCommit();
    void endDrag(bool animated);
    void updateArrows();
    void updateCursor();

    // ---- Resolution preview and edge resize ----
    // At every resolution-changed notice: the selected display at the size under the drag.
    void previewResolutionChange();
    // Grabs the edge or corner `handle` of display `index`, first selecting it;
    // false when no edge drag starts (the press then picks the display up).
    bool beginEdgeResize(std::size_t index, ResizeHandle handle);
    // The pointer at `point` (view points) during an edge drag.
    void continueEdgeResize(QPointF point);
    // Ends an edge drag: applies the size under the drag, or returns to the
    // size before it. Nothing without an edge drag.
    void endEdgeResize(bool commit);
    // The frame-resize cursor of a handle.
    static platform::ui::CursorKind resizeCursor(ResizeHandle handle);

    // ---- Hover ----
    void setHoverKey(const std::optional<std::string>& key);
    void updateEdgeResizeHover(std::optional<std::size_t> index);

    void drawRect(QPainter& painter, const QRectF& dirty) override;
    void mouseDown(const platform::ui::Event& event) override;
    void mouseDragged(const platform::ui::Event& event) override;
    void mouseUp(const platform::ui::Event& event) override;
    void mouseMoved(const platform::ui::Event& event) override;
    void mouseEntered(const platform::ui::Event& event) override;
    void mouseExited(const platform::ui::Event& event) override;
    bool keyDown(const platform::ui::Event& event) override;
    bool acceptsFirstResponder() const override { return true; }
    void resetCursorRects() override;
    void updateTrackingAreas() override;
    void viewDidMoveToWindow() override;
    // Escape: ends a drag without committing.
    void cancelOperation();

private:
    QPointF local(const platform::ui::Event& event) const;
    // The pointer in view points, and whether it is over the view's own window.
    std::optional<QPointF> pointerInView() const;
    bool pointerOverOwnWindow() const;
    void setViewCursor(platform::ui::CursorKind kind);
    void postResolutionChanged();
    void pointerMoved(QPointF point, platform::Point screenPoint);
    bool dropArrangement(std::vector<platform::Rect>& result, std::size_t w);
    bool swapArrangement(std::vector<platform::Rect>& result, std::size_t w, std::size_t q);
    std::size_t mainIndex() const;
    bool engineIdle() const;
    void drawGuides(QPainter& painter, const Transform& t);
    void drawSwapBadge(QPainter& painter);

    platform::System& system_;
    DisplayScalingController& scaling_;
    ArrangementArrows& arrows_;
    ArrangementHoverPresenter& presenter_;
    platform::ObserverToken resolutionObserver_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace vistrel
