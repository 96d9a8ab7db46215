#pragma once
// A window or panel of the application: a top-level Qt widget hosting one
// content view, with the window server's attributes (number, level,
// collection behaviour, sharing type, alpha) and a frame in the screens'
// convention (bottom-left origin of the main screen, y up, points). The
// window routes the input it receives: mouse-downs to the hit-tested view
// (drags and the mouse-up to the same view), keys to the first responder and
// up its superviews, pointer moves to the tracking areas. Event monitors of
// the Application see every event first. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QPointer>
#include <QWidget>

#include "platform/core/Duration.h"
#include "platform/display/DisplayTypes.h"
#include "platform/ui/Dragging.h"
#include "platform/ui/Event.h"
#include "platform/ui/View.h"
#include "platform/windows/WindowServer.h"


namespace platform::ui {

// Names of the window notifications on the System's NotificationCenter; the
// object is the window number as text.
inline constexpr const char* kWindowDidBecomeKeyNotification = "NSWindowDidBecomeKeyNotification";
inline constexpr const char* kWindowDidResignKeyNotification = "NSWindowDidResignKeyNotification";
inline constexpr const char* kWindowWillCloseNotification = "NSWindowWillCloseNotification";
inline constexpr const char* kWindowDidUpdateNotification = "NSWindowDidUpdateNotification";
inline constexpr const char* kWindowDidMiniaturizeNotification = "NSWindowDidMiniaturizeNotification";
// Posted by setFrame for a change of origin or size (by the window server for
// a window entered in it).
using platform::kWindowDidMoveNotification;
using platform::kWindowDidResizeNotification;

// The window server's collection behaviour bits and sharing types.
namespace collection = platform::window_collection;
using SharingType = platform::WindowSharingType;

namespace style {
inline constexpr std::uint32_t borderless = 0;
inline constexpr std::uint32_t titled = 1u << 0;
inline constexpr std::uint32_t closable = 1u << 1;
inline constexpr std::uint32_t miniaturizable = 1u << 2;
inline constexpr std::uint32_t resizable = 1u << 3;
inline constexpr std::uint32_t nonactivatingPanel = 1u << 7;
}  // namespace style

class Window;

class Window {
public:
    Window(Rect contentRect, std::uint32_t styleMask);
    virtual ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // The window server's number of this window (unique, above 0).
    int windowNumber() const { return number_; }

    Rect frame() const { return frame_; }
    // Moves and resizes the window; the content view fills it.
    void setFrame(Rect frame, bool display = true);
    // What the window does with a frame before it is shown: the default keeps
    // the top edge below the top of the visible frame of the screen it is on.
    virtual Rect constrainFrameRect(Rect frame) const;

    View* contentView() const { return content_; }
    // Takes ownership; the previous content view is deleted.
    void setContentView(View* view);
    // Takes the content view out of the window without deleting it (the
    // caller owns it then); the window has no content view afterwards.
    View* releaseContentView();

    int level() const { return level_; }
    void setLevel(int level);
    std::uint32_t collectionBehavior() const { return collection_; }
    void setCollectionBehavior(std::uint32_t behaviour);
    SharingType sharingType() const { return sharing_; }
    void setSharingType(SharingType type);
    double alphaValue() const { return alpha_; }
    void setAlphaValue(double alpha);
    std::uint32_t styleMask() const { return styleMask_; }
    bool ignoresMouseEvents() const { return ignoresMouse_; }
    void setIgnoresMouseEvents(bool ignores);
    bool acceptsMouseMovedEvents() const { return acceptsMouseMoved_; }
    void setAcceptsMouseMovedEvents(bool accepts) { acceptsMouseMoved_ = accepts; }
    bool hidesOnDeactivate() const { return hidesOnDeactivate_; }
    void setHidesOnDeactivate(bool hides) { hidesOnDeactivate_ = hides; }
    bool isOpaque() const { return opaque_; }
    void setOpaque(bool opaque) { opaque_ = opaque; }
    bool hasShadow() const { return shadow_; }
    void setHasShadow(bool shadow) { shadow_ = shadow; }
    const std::string& title() const { return title_; }
    void setTitle(std::string title);
    // Appearance of the window's views: nullopt follows the application.
    std::optional<bool> appearanceDark() const { return appearanceDark_; }
    void setAppearanceDark(std::optional<bool> dark) { appearanceDark_ = dark; }
    bool effectiveAppearanceIsDark() const;

    virtual bool canBecomeKeyWindow() const { return true; }
    virtual bool canBecomeMainWindow() const { return (styleMask_ & style::titled) != 0; }

    bool isVisible() const { return visible_; }
    bool isKeyWindow() const;
    bool isMiniaturized() const { return miniaturized_; }
    // Minimising posts the did-miniaturize notification.
    void setMiniaturized(bool miniaturized);
    Window* attachedSheet() const { return sheet_; }
    void setAttachedSheet(Window* sheet) { sheet_ = sheet; }

    void makeKeyAndOrderFront();
    void orderFront();
    // Brings the window to the front even while the application is inactive.
    void orderFrontRegardless();
    void orderOut();
    // Posts the will-close notification, then orders out.
    void close();

    View* firstResponder() const { return firstResponder_; }
    // Asks the old responder to resign and the new one to become first
    // responder; false (nothing changes) when either refuses.
    bool makeFirstResponder(View* view);

    // Cursor rectangles: while disabled the window never changes the cursor.
    void disableCursorRects() { cursorRectsEnabled_ = false; }
    void enableCursorRects();
    bool areCursorRectsEnabled() const { return cursorRectsEnabled_; }
    // Rebuilds the cursor rectangles of `view` (resetCursorRects).
    void invalidateCursorRectsForView(View* view);
    // The cursor the rectangles choose at a content point (arrow when none).
    CursorKind cursorAt(QPointF point) const;

    // Routes an event to the views; monitors run first (nullptr swallows).
    void sendEvent(Event event);
    // The pointer in content coordinates, read from the pointer (outside the event stream).
    QPointF mouseLocationOutsideOfEventStream() const;
    QPointF convertFromScreen(Point screen) const;
    Point convertToScreen(QPointF content) const;
    QRectF convertRectFromScreen(Rect rect) const;
    Rect convertRectToScreen(const QRectF& rect) const;

    // Drag and drop. A view starts a session from its mouseDragged: until the
    // button goes up, moves offer the drag to the targets under the pointer
    // and the release drops it (the source hears draggingSessionEnded; it
    // gets no mouseUp).
    void beginDraggingSession(View* source, Pasteboard pasteboard, QImage picture = {});
    bool isDraggingSession() const { return drag_ != nullptr; }
    // A drag from another application (the Qt host's drop events, or a
    // test): the pointer carrying `pasteboard` is at `point`; leaves the
    // window; drops at `point` (true when a target took it).
    DragOperation dragUpdated(const Pasteboard& pasteboard, QPointF point);
    void dragExited();
    bool dragDropped(const Pasteboard& pasteboard, QPointF point);

    // Lays out and paints the content into an image (points as pixels).
    QImage snapshot();
    // True while snapshot() lays the content out: the snapshot paints every
    // view itself, so the redraws that layout asks for are left out; asked
    // for, they would paint the window again and take another snapshot.
    bool layingOutForPicture() const { return layingOutForPicture_; }
    // With a window server on the System, the window is entered in it (its
    // number is the window server's, its frame, level, alpha and sharing
    // follow), so the window list, the point query and screenshots see it.
    // Its picture is sent when it is ordered front or resized, after views
    // repaint (once per pass of the event loop), and here.
    void updateWindowServerPicture();
    // From a view that painted: queues one picture refresh while shown.
    void contentPainted();
    // A screen surface's content: a layer tree shown by the window server in
    // place of the views' picture (a Metal layer the renderer draws into, a
    // marker). None puts the views' picture back.
    void setContentLayer(std::shared_ptr<Layer> layer);
    const std::shared_ptr<Layer>& contentLayer() const { return contentLayer_; }
    // Tags the window as one of the program's click-through windows.
    void setClickThrough(bool clickThrough);
    // Touches that begin on the window (a screen surface on a touch screen)
    // go to `handler` on the main thread; without a window server none come.
    void setTouchHandler(std::function<void(const TouchGesture&)> handler);
    // Moves the alpha to `alpha` over `duration` (the window server's
    // animation; at once without one); `completion` runs once on the main
    // thread when it ends or another alpha change stops it.
    void animateAlpha(double alpha, Seconds duration, AnimationCurve curve, std::function<void()> completion);
    // The hosting widget (for tests and the gallery).
    QWidget* host() const { return host_.get(); }

    // Walks every view of the tree (content view first).
    void refreshTrackingAreas();

    // The smallest content size a person can resize the window to.
    Size contentMinSize() const { return contentMinSize_; }
    void setContentMinSize(Size size) { contentMinSize_ = size; }
    // The largest content size a person can resize the window to (frames set
    // in code are not limited, as on the Mac).
    Size contentMaxSize() const { return contentMaxSize_; }
    void setContentMaxSize(Size size) { contentMaxSize_ = size; }
    // The title bar's height: the top of the frame a titled window's title bar covers.
    double titleBarHeight() const { return (styleMask_ & style::titled) ? kTitleBarHeight : 0; }
    static constexpr double kTitleBarHeight = 28;

protected:
    // Asked before an event is routed (after the monitors): false drops it.
    virtual bool shouldRouteEvent(const Event&) { return true; }
    // Asked before a tracking area's entered or moved event reaches `owner`:
    // false drops it (the area still tracks whether the pointer is inside).
    virtual bool shouldDeliverTrackingEvent(const Event&, View* /*owner*/, const TrackingArea&) { return true; }
    // Escape that no responder took.
    virtual void cancelOperation() {}

private:
    class Host;
    struct DragState;
    void routeMouse(const Event& event);
    View* dropTargetAt(QPointF point, const Pasteboard& pasteboard) const;
    DragOperation moveDrag(QPointF point);
    bool finishDrag(QPointF point, bool drop);
    void updateTracking(const Event& event);
    void applyQtGeometry();
    void updateWindowServerFrame();
    // Input the window server routes to this window (mouse, scroll, enter, leave).
    void receiveWindowServerInput(const WindowInput& input);

    // Shared with the events being dispatched: a handler may destroy the
    // window its event came to (a cancelled panel), which then ends the
    // dispatch instead of touching freed members.
    struct Dispatch {
        int depth = 0;
        bool destroyed = false;
    };
    std::shared_ptr<Dispatch> dispatch_ = std::make_shared<Dispatch>();
    int number_;
    Rect frame_;
    std::uint32_t styleMask_;
    std::unique_ptr<QWidget> host_;
    std::shared_ptr<ServerWindow> server_;  // the window server's entry, when there is one
    std::shared_ptr<Layer> contentLayer_;
    std::unique_ptr<DragState> drag_;
    View* content_ = nullptr;
    QPointer<View> mouseDownView_;
    View* firstResponder_ = nullptr;
    Window* sheet_ = nullptr;
    int level_ = 0;
    std::uint32_t collection_ = 0;
    SharingType sharing_ = SharingType::readOnly;
    double alpha_ = 1.0;
    bool ignoresMouse_ = false;
    bool acceptsMouseMoved_ = false;
    bool hidesOnDeactivate_ = false;
    bool opaque_ = true;
    bool shadow_ = true;
    bool visible_ = false;
    bool miniaturized_ = false;
    Size contentMinSize_{0, 0};
    Size contentMaxSize_{1e9, 1e9};
    bool renderingPicture_ = false;  // the snapshot's own painting is not a change
    bool layingOutForPicture_ = false;
    QImage sentPicture_;             // the views' picture the window server has
    bool pictureRefreshQueued_ = false;
    bool cursorRectsEnabled_ = true;
    std::optional<bool> appearanceDark_;
    std::string title_;
};

}  // namespace platform::ui
