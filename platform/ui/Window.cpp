/*
 * Shows one window through a Qt widget and, where a window server is running, through a second
 * window entered there, keeping frame, picture and visibility in step. Qt events, and server input
 * replayed on the widget, become Event values that pass the application's monitors before reaching
 * views, tracking areas and the cursor. Frames are kept in screen coordinates with y up, while
 * views count from the top left. A handler may destroy the window during its own event, so event
 * code holds the shared Dispatch record and checks it before touching the window again.
 */
#include "platform/ui/Window.h"

#include <cmath>
#include <cstring>

#include <QCoreApplication>
#include <QCursor>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QWheelEvent>

#include "platform/core/Clock.h"
#include "platform/core/MainThread.h"
#include "platform/core/Notifications.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"
#include "platform/ui/WindowControls.h"
#include "platform/ui/WindowInput.h"
#include "platform/windows/WindowServer.h"

namespace platform::ui {

namespace {

// The window's number, as text, tells observers which window is meant. Without a current System
// there is no notification center, so the post is dropped.
void postWindowNotification(const char* name, const Window& window) {
    if (!System::hasCurrent()) return;
    System::current().notificationCenter().post(name, std::to_string(window.windowNumber()));
}

// The tests are independent, so flags add up: Shift with Qt's Control gives shift | command.
std::uint32_t qtModifiers(Qt::KeyboardModifiers m) {
    std::uint32_t flags = 0;
    if (m & Qt::ShiftModifier) flags |= modifier::shift;
    if (m & Qt::ControlModifier) flags |= modifier::command;  // Qt's Control is the Mac's Command
    if (m & Qt::MetaModifier) flags |= modifier::control;
    if (m & Qt::AltModifier) flags |= modifier::option;
    return flags;
}

// Return and the keypad's Enter give the same key. A key without a case here becomes Key::other,
// and handlers can still read what it typed from the event's characters.
Key keyOf(int qtKey) {
    switch (qtKey) {
        case Qt::Key_Left: return Key::leftArrow;
        case Qt::Key_Right: return Key::rightArrow;
        case Qt::Key_Up: return Key::upArrow;
        case Qt::Key_Down: return Key::downArrow;
        case Qt::Key_Backspace: return Key::deleteBackward;
        case Qt::Key_Delete: return Key::deleteForward;
        case Qt::Key_Escape: return Key::escape;
        case Qt::Key_Return:
        case Qt::Key_Enter: return Key::returnKey;
        case Qt::Key_Tab: return Key::tab;
        case Qt::Key_Home: return Key::home;
        case Qt::Key_End: return Key::end;
        case Qt::Key_PageUp: return Key::pageUp;
        case Qt::Key_PageDown: return Key::pageDown;
        default: return Key::other;
    }
}

// Visits a view before its subviews, in subview order. cursorAt depends on this order to let inner
// views win over the ones that contain them.
void forEachView(View* root, const std::function<void(View*)>& visit) {
    if (!root) return;
    visit(root);
    for (View* sub : root->subviews()) forEachView(sub, visit);
}

}  // namespace

// The widget Qt talks to. It turns Qt's events into platform events and hands them to the owning
// window, which does the routing, so views get their input from Window and not from Qt's own child
// delivery to this class.
class Window::Host : public QWidget {
public:
    explicit Host(Window* owner) : owner_(owner) {
        // Stored as a void pointer made from a Window*, so whoever reads the property must cast it
        // back to exactly that type.
        setProperty("platformWindow", QVariant::fromValue(static_cast<void*>(owner)));
        // Without tracking, Qt reports moves only while a button is held, and hover, tracking
        // areas and cursor rectangles would get nothing.
        setMouseTracking(true);
        setFocusPolicy(Qt::StrongFocus);
        // Keeps Qt from filling the background itself; paintEvent decides, by whether the window
        // is opaque.
        setAttribute(Qt::WA_NoSystemBackground);
        setAcceptDrops(true);
    }

protected:
    // Drags from other applications: file URLs only.
    static Pasteboard pasteboardOf(const QMimeData* data) {
        Pasteboard pasteboard;
        if (!data) return pasteboard;
        for (const QUrl& url : data->urls())
            if (url.isLocalFile()) pasteboard.fileURLs.push_back(url.toLocalFile().toStdString());
        return pasteboard;
    }
    // Entering and moving share this path. Accepting tells Qt that a drop is possible at this
    // point; the answer comes from the view under the pointer by way of moveDrag.
    void dragMove(QDropEvent* e) {
        if (owner_->dragUpdated(pasteboardOf(e->mimeData()), e->position()) != DragOperation::none)
            e->acceptProposedAction();
        else
            e->ignore();
    }
    void dragEnterEvent(QDragEnterEvent* e) override { dragMove(e); }
    void dragMoveEvent(QDragMoveEvent* e) override { dragMove(e); }
    void dragLeaveEvent(QDragLeaveEvent*) override { owner_->dragExited(); }
    void dropEvent(QDropEvent* e) override {
        if (owner_->dragDropped(pasteboardOf(e->mimeData()), e->position())) e->acceptProposedAction();
    }
    void mousePressEvent(QMouseEvent* e) override { sendMouse(e, down(e->button()), 1); }
    // Qt sends a double-click event in place of the second press, so it is passed on as an
    // ordinary button-down with a count of 2.
    void mouseDoubleClickEvent(QMouseEvent* e) override { sendMouse(e, down(e->button()), 2); }
    void mouseReleaseEvent(QMouseEvent* e) override { sendMouse(e, up(e->button()), 1); }
    // With several buttons held the left one wins, then the right: left and right together give
    // leftMouseDragged.
    void mouseMoveEvent(QMouseEvent* e) override {
        EventType type = EventType::mouseMoved;
        if (e->buttons() & Qt::LeftButton) type = EventType::leftMouseDragged;
        else if (e->buttons() & Qt::RightButton) type = EventType::rightMouseDragged;
        else if (e->buttons() != Qt::NoButton) type = EventType::otherMouseDragged;
        sendMouse(e, type, 0);
    }
    void wheelEvent(QWheelEvent* e) override {
        Event event;
        event.type = EventType::scrollWheel;
        event.locationInWindow = e->position();
        // Pixel deltas from trackpads; wheel notches are 120 units, taken as 40 points each.
        event.scrollingDelta = !e->pixelDelta().isNull() ? QPointF(e->pixelDelta()) : QPointF(e->angleDelta()) / 3.0;
        event.modifierFlags = qtModifiers(e->modifiers());
        finish(event);
    }
    void keyPressEvent(QKeyEvent* e) override {
        Event event;
        event.type = EventType::keyDown;
        event.characters = e->text().toStdString();
        event.key = keyOf(e->key());
        event.modifierFlags = qtModifiers(e->modifiers());
        finish(event);
    }
    void keyReleaseEvent(QKeyEvent* e) override {
        Event event;
        event.type = EventType::keyUp;
        event.characters = e->text().toStdString();
        event.key = keyOf(e->key());
        event.modifierFlags = qtModifiers(e->modifiers());
        finish(event);
    }
    void paintEvent(QPaintEvent*) override {
        // A window that is not opaque paints nothing here, which leaves the pixels no view covers
        // transparent in the snapshot.
        if (!owner_ || !owner_->isOpaque()) return;
        QPainter painter(this);
        painter.fillRect(rect(), palette().window());
    }

private:
    static EventType down(Qt::MouseButton b) {
        return b == Qt::LeftButton ? EventType::leftMouseDown
               : b == Qt::RightButton ? EventType::rightMouseDown : EventType::otherMouseDown;
    }
    static EventType up(Qt::MouseButton b) {
        return b == Qt::LeftButton ? EventType::leftMouseUp
               : b == Qt::RightButton ? EventType::rightMouseUp : EventType::otherMouseUp;
    }
    // A count of 0 marks a move or drag, which is not a click.
    void sendMouse(QMouseEvent* e, EventType type, int clicks) {
        Event event;
        event.type = type;
        event.locationInWindow = e->position();
        // A click the window server delivered carries its own count.
        const int delivered = windowinput::deliveringClickCount();
        // With a press counted 1 by Qt and 3 by the window server, the event says 3. If the server
        // delivered nothing, its count is 0 and Qt's 1 stands. A move keeps its 0 either way.
        event.clickCount = clicks > 0 && delivered > 0 ? delivered : clicks;
        event.modifierFlags = qtModifiers(e->modifiers());
        finish(event);
    }
    // Fills in the fields that depend on the window, then sends. Nothing reads owner_ after
    // sendEvent, because a handler may have destroyed the window by then.
    void finish(Event& event) {
        if (!owner_) return;
        event.window = owner_;
        event.screenLocation = owner_->convertToScreen(event.locationInWindow);
        owner_->sendEvent(event);
    }

public:
    // The window is gone while this widget still delivers its event: later
    // events go nowhere and views find no window.
    void detach() {
        owner_ = nullptr;
        setProperty("platformWindow", QVariant());
    }

private:
    // Not owned: the window owns this widget through host_. Null once detach has run.
    Window* owner_;
};

namespace {

// The window server counts from the top left of the main display, y down.
Rect serverFrame(const Rect& screenFrame) {
    // On a main display 900 high, a frame with its lower edge at 100 and a height of 300 has its
    // upper edge at 400, so the server gets a top of 500.
    const double top = Application::shared().mainScreenHeight() - screenFrame.maxY();
    return Rect(screenFrame.minX(), top, screenFrame.width(), screenFrame.height());
}

}  // namespace

Window::Window(Rect contentRect, std::uint32_t styleMask)
    : frame_(contentRect), styleMask_(styleMask), host_(std::make_unique<Host>(this)) {
    // This number stays in use only if the window server makes no window below; otherwise the
    // server's own number replaces it.
    number_ = Application::shared().registerWindow(this);
    if (System::hasCurrent())
        if (auto* windowServer = System::current().find<WindowServer>()) {
            WindowAttributes attributes;
            attributes.frame = serverFrame(frame_);
            attributes.interfaceWindow = true;
            server_ = windowServer->makeWindow(attributes);
            if (server_) {
                number_ = static_cast<int>(server_->windowNumber());
                std::weak_ptr<Dispatch> alive = dispatch_;
                // The handler can be called after the window is gone, so it holds the record
                // weakly. Locking alone is not enough: an event still on the stack keeps the
                // record alive past the destructor, and then the destroyed flag is what tells.
                server_->setInputHandler([this, alive](const WindowInput& input) {
                    if (auto dispatch = alive.lock(); dispatch && !dispatch->destroyed) receiveWindowServerInput(input);
                });
                windowinput::listenForApplicationInput(*windowServer);
            }
        }
    host_->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    // The window takes ownership of this view; a later setContentView deletes it. It comes before
    // applyQtGeometry so that the geometry step finds a view to size.
    setContentView(new View());
    applyQtGeometry();
}

Window::~Window() {
    // Set before anything is torn down, so that event code further up the stack, holding its own
    // reference to the record, stops using this window.
    dispatch_->destroyed = true;
    if (!QCoreApplication::instance()) {
        // Held by a process-wide object past the application object's end:
        // its widget went with the application and the process is exiting,
        // so nothing of Qt's or the application's is touched.
        (void)host_.release();
        return;
    }
    if (server_) server_->close();
    Application::shared().unregisterWindow(this);
    // The content view is a child of the host widget and is deleted with it, so only the pointer
    // is cleared.
    content_ = nullptr;
    if (dispatch_->depth > 0) {
        // Destroyed by a handler of its own event: the widget that delivered
        // the event, and the views handling it, are still on the stack, so
        // they go once the event returns.
        auto* host = static_cast<Host*>(host_.release());
        host->detach();
        host->hide();
        host->deleteLater();
    } else {
        // No event is being delivered, so the widget and its child views can be deleted at once.
        host_.reset();
    }
}

// Qt takes whole pixels: the position is rounded to the nearest one, and the size is rounded up
// with a minimum of 1, so a width of 100.2 becomes 101 and nothing is cut off. The content view
// still gets the exact size.
void Window::applyQtGeometry() {
    const double top = Application::shared().mainScreenHeight() - frame_.maxY();
    host_->setGeometry(static_cast<int>(std::lround(frame_.minX())), static_cast<int>(std::lround(top)),
                       std::max(1, static_cast<int>(std::ceil(frame_.width()))),
                       std::max(1, static_cast<int>(std::ceil(frame_.height()))));
    if (content_) content_->setFrame(QRectF(0, 0, frame_.width(), frame_.height()));
}

void Window::setFrame(Rect frame, bool display) {
    assertMainThread();
    // Both comparisons need the old frame, so they come before frame_ is overwritten.
    const bool resized = !(frame.size == frame_.size);
    const bool moved = !(frame.origin == frame_.origin);
    frame_ = frame;
    applyQtGeometry();
    if (display) host_->update();
    updateWindowServerFrame();
    // A plain move needs no new picture; the server shows the one it has at the new place.
    if (resized && visible_) updateWindowServerPicture();
    // The window server posts these for the windows entered in it.
    if (!server_) {
        if (moved) postWindowNotification(kWindowDidMoveNotification, *this);
        if (resized) postWindowNotification(kWindowDidResizeNotification, *this);
    }
}

void Window::setMiniaturized(bool miniaturized) {
    assertMainThread();
    // Setting the same state again stops here, so the notification goes out once for each change
    // to miniaturized.
    if (miniaturized == miniaturized_) return;
    miniaturized_ = miniaturized;
    if (miniaturized) postWindowNotification(kWindowDidMiniaturizeNotification, *this);
}

void Window::updateWindowServerFrame() {
    if (server_) server_->setFrame(serverFrame(frame_));
}

void Window::receiveWindowServerInput(const WindowInput& input) {
    if (input.kind == WindowInputKind::mouseDown && visible_) {
        // A click brings the window forward and makes it key, as the window server's clicks do.
        Application& app = Application::shared();
        app.windowOrderedFront(this);
        // The server's window is raised directly and not through orderFront(), so a click neither
        // constrains the frame nor renders a new picture.
        if (server_) server_->orderFront();
        if (canBecomeKeyWindow() && !isKeyWindow()) app.makeKey(this);
    }
    // Delivering the input runs handlers that may destroy this window. The local reference keeps
    // the record readable afterwards, when members no longer are.
    const std::shared_ptr<Dispatch> dispatch = dispatch_;
    windowinput::deliverMouse(host_.get(), input);
    if (input.kind == WindowInputKind::exited && !dispatch->destroyed) {
        // The pointer left the window: its tracking areas hear it go.
        const Rect frame = serverFrame(frame_);
        Event left;
        left.type = EventType::mouseMoved;
        left.window = this;
        // Both values count from the top left with y down, so a subtraction is enough. For a
        // window at x 100 and 300 wide, a pointer at 410 gives 310, outside the content, so the
        // areas the pointer was in see it leave.
        left.locationInWindow = QPointF(input.screenLocation.x - frame.minX(), input.screenLocation.y - frame.minY());
        left.screenLocation = convertToScreen(left.locationInWindow);
        // Goes straight to the tracking areas: this made-up move passes no monitors, is not routed
        // to views and does not set the cursor.
        updateTracking(left);
    }
}

void Window::contentPainted() {
    // Many paints in one pass lead to a single queued refresh. Painting done for the snapshot
    // itself is ignored, or each refresh would ask for the next one.
    if (!server_ || !visible_ || renderingPicture_ || pictureRefreshQueued_) return;
    pictureRefreshQueued_ = true;
    // Queued on the host, so a window closed first drops it; a window
    // destroyed inside its own event handler leaves its host to a later
    // deletion, so the refresh also checks that the window still lives.
    std::weak_ptr<Dispatch> alive = dispatch_;
    QMetaObject::invokeMethod(
        host_.get(),
        [this, alive] {
            if (auto dispatch = alive.lock(); !dispatch || dispatch->destroyed) return;
            // Cleared before the update, so that a paint coming later can queue a fresh one.
            // Visibility is tested again because the window may have been ordered out while the
            // call waited.
            pictureRefreshQueued_ = false;
            if (visible_) updateWindowServerPicture();
        },
        Qt::QueuedConnection);
}

// While a content layer is set it stands in for the rendered picture, and
// updateWindowServerPicture just displays. Passing null goes back to the picture.
void Window::setContentLayer(std::shared_ptr<Layer> layer) {
    assertMainThread();
    if (contentLayer_ == layer) return;
    if (contentLayer_) contentLayer_->removeFromSuperlayer();
    contentLayer_ = std::move(layer);
    if (!server_) return;
    if (contentLayer_) {
        // Takes the old picture away from under the layer. It also matters later: with the
        // contents empty, removing the layer sends the picture again even if it equals
        // sentPicture_.
        server_->contentLayer()->setContents(nullptr);
        server_->contentLayer()->addSublayer(contentLayer_);
    }
    updateWindowServerPicture();
}

void Window::setClickThrough(bool clickThrough) {
    assertMainThread();
    if (server_) server_->setClickThrough(clickThrough);
}

void Window::setTouchHandler(std::function<void(const TouchGesture&)> handler) {
    if (server_) server_->setTouchHandler(std::move(handler));
}

void Window::animateAlpha(double alpha, Seconds duration, AnimationCurve curve, std::function<void()> completion) {
    assertMainThread();
    if (!server_) {
        setAlphaValue(alpha);
        if (!completion) return;
        // Posted to the run loop, so the completion runs after this call has returned, as a caller
        // would expect of an animation. With no System there is no loop and it runs at once.
        if (System::hasCurrent())
            System::current().mainRunLoop().post(std::move(completion));
        else
            completion();
        return;
    }
    // The widget and alpha_ take the final value immediately; only the server's window passes
    // through the values between.
    host_->setWindowOpacity(alpha);
    alpha_ = alpha;
    server_->animateAlpha(alpha, duration, curve, std::move(completion));
}

void Window::updateWindowServerPicture() {
    if (!server_) return;
    if (contentLayer_) {
        server_->display();
        return;
    }
    renderingPicture_ = true;
    // The format has four bytes per pixel, which the row copy below relies on.
    QImage image = snapshot().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    renderingPicture_ = false;
    // The controls go with the picture; each is sent on only when it changed.
    server_->setControls(controlsOfViews(content_));
    // An unchanged picture is not sent again, provided the server's layer still holds one.
    if (image == sentPicture_ && server_->contentLayer()->contents()) return;
    sentPicture_ = image;
    auto picture = gpu::PixelBuffer::make(image.width(), image.height());
    // Copied row by row because the buffer may pad its rows: an image 100 wide gives 400 bytes per
    // row, while row 2 starts at twice bytesPerRow.
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(picture->baseAddress() + picture->bytesPerRow() * static_cast<std::size_t>(y), image.constScanLine(y),
                    static_cast<std::size_t>(image.width()) * 4);
    server_->contentLayer()->setContents(picture);
    server_->display();
}

void Window::setLevel(int level) {
    assertMainThread();
    level_ = level;
    if (server_) server_->setLevel(level);
}

void Window::setCollectionBehavior(std::uint32_t behaviour) {
    assertMainThread();
    collection_ = behaviour;
    if (server_) server_->setCollectionBehavior(behaviour);
}

void Window::setSharingType(SharingType type) {
    assertMainThread();
    sharing_ = type;
    if (server_) server_->setSharingType(type);
}

void Window::setIgnoresMouseEvents(bool ignores) {
    assertMainThread();
    // Also read by sendEvent, which stops mouse events that arrive through Qt. Keys and monitors
    // come before that test and still get theirs.
    ignoresMouse_ = ignores;
    if (server_) server_->setIgnoresMouseEvents(ignores);
}

// Looks at the first screen the frame touches and limits just the upper edge. With a visible top
// of 875, a frame at 600 and 300 high would reach 900, so its origin drops to 575. A frame on no
// screen comes back unchanged.
Rect Window::constrainFrameRect(Rect frame) const {
    for (const auto& screen : Application::shared().screens()) {
        if (!screen.frame.intersects(frame)) continue;
        if (frame.maxY() > screen.visibleFrame.maxY()) frame.origin.y = screen.visibleFrame.maxY() - frame.height();
        break;
    }
    return frame;
}

// Takes ownership of the new view and deletes the old one. Null is allowed and leaves the window
// without content.
void Window::setContentView(View* view) {
    assertMainThread();
    if (content_ == view) return;
    View* old = content_;
    content_ = view;
    // The first responder may belong to the old tree, so it is forgotten here without being asked
    // to resign.
    firstResponder_ = nullptr;
    if (old) {
        old->setParent(nullptr);
        old->notifyMovedToWindow();
        delete old;
    }
    if (view) {
        view->setParent(host_.get());
        view->setFrame(QRectF(0, 0, frame_.width(), frame_.height()));
        // Qt keeps a child added to an already visible parent hidden until it is shown.
        view->show();
        view->notifyMovedToWindow();
    }
}

// Like setContentView(nullptr), except that the view is not deleted: the caller owns it from here
// on.
View* Window::releaseContentView() {
    assertMainThread();
    View* old = content_;
    content_ = nullptr;
    firstResponder_ = nullptr;
    if (old) {
        // A view that already has another parent keeps it.
        if (old->parentWidget() == host_.get()) old->setParent(nullptr);
        old->notifyMovedToWindow();
    }
    return old;
}

void Window::setAlphaValue(double alpha) {
    assertMainThread();
    alpha_ = alpha;
    host_->setWindowOpacity(alpha);
    if (server_) server_->setAlphaValue(alpha);
}

void Window::setTitle(std::string title) {
    assertMainThread();
    title_ = std::move(title);
    host_->setWindowTitle(QString::fromStdString(title_));
    if (server_) server_->setTitle(title_);
}

bool Window::effectiveAppearanceIsDark() const {
    // A window without an appearance of its own follows the application.
    return appearanceDark_ ? *appearanceDark_ : Application::shared().effectiveAppearanceIsDark();
}

bool Window::isKeyWindow() const { return Application::shared().keyWindow() == this; }

// A window that cannot become key is still brought to the front.
void Window::makeKeyAndOrderFront() {
    assertMainThread();
    orderFront();
    if (canBecomeKeyWindow()) Application::shared().makeKey(this);
}

void Window::orderFront() {
    assertMainThread();
    frame_ = constrainFrameRect(frame_);
    orderFrontRegardless();
}

void Window::orderFrontRegardless() {
    assertMainThread();
    // The server is given the frame and the picture before it raises its window, so the window
    // comes up in place with current content.
    visible_ = true;
    applyQtGeometry();
    {
        // Ordering a window front never closes the menu a person has open.
        const MenusStayOpen keep;
        host_->show();
    }
    Application::shared().windowOrderedFront(this);
    if (server_) {
        updateWindowServerFrame();
        updateWindowServerPicture();
        server_->orderFront();
    }
}

void Window::orderOut() {
    assertMainThread();
    if (!visible_) return;
    // Set before hiding, so paints from here on queue no refresh and one already queued does
    // nothing.
    visible_ = false;
    host_->hide();
    if (server_) server_->orderOut();
    Application::shared().windowOrderedOut(this);
}

// Announces the close, then only orders the window out. The object, its widget and the server's
// window last until the destructor.
void Window::close() {
    assertMainThread();
    postWindowNotification(kWindowWillCloseNotification, *this);
    orderOut();
}

// Null is accepted and clears the first responder. A current responder that refuses to resign
// keeps its place.
bool Window::makeFirstResponder(View* view) {
    assertMainThread();
    if (view == firstResponder_) return true;
    if (view && !view->acceptsFirstResponder()) return false;
    if (firstResponder_ && !firstResponder_->resignFirstResponder()) return false;
    View* old = firstResponder_;
    // Cleared before the new view is asked. If that view declines, the old one has already
    // resigned, and the window is left with no first responder.
    firstResponder_ = nullptr;
    if (view && !view->becomeFirstResponder()) return false;
    firstResponder_ = view;
    if (old) old->update();
    return true;
}

void Window::enableCursorRects() { cursorRectsEnabled_ = true; }

void Window::invalidateCursorRectsForView(View* view) {
    if (!view) return;
    // The old rectangles go first, so that a view adding its own again does not pile them up.
    view->discardCursorRects();
    view->resetCursorRects();
}

// The last match wins. Since parents are visited before their subviews, an inner view's rectangle
// overrides its parent's, and a later sibling's an earlier one's. With no match the arrow remains.
CursorKind Window::cursorAt(QPointF point) const {
    CursorKind found = CursorKind::arrow;
    forEachView(content_, [&](View* v) {
        if (v->isHiddenOrHasHiddenAncestor()) return;
        for (const auto& [rect, cursor] : v->cursorRects())
            if (v->convertRectToWindow(rect).contains(point)) found = cursor;
    });
    return found;
}

void Window::refreshTrackingAreas() {
    forEachView(content_, [](View* v) { v->updateTrackingAreas(); });
}

void Window::sendEvent(Event event) {
    assertMainThread();
    event.window = this;
    if (event.timestamp == HostTime{} && System::hasCurrent()) event.timestamp = System::current().clock().hostReading();
    // The record is shared so that it outlives a window destroyed by its own handler. Every step
    // below that can run a handler is followed by a test of it or by a return.
    const std::shared_ptr<Dispatch> dispatch = dispatch_;
    ++dispatch->depth;
    // Lowers the depth on every way out. It refers to the record and not to the window, and it is
    // declared after the shared pointer, so it runs while the record is still held.
    struct Leave {
        Dispatch& dispatch;
        ~Leave() { --dispatch.depth; }
    } leave{*dispatch};
    Application& app = Application::shared();
    app.noteEvent(event);
    if (!app.runMonitors(event) || dispatch->destroyed) return;
    if (!shouldRouteEvent(event) || dispatch->destroyed) return;
    switch (event.type) {
        case EventType::keyDown: {
            // The key climbs from the first responder through its superviews until one handles it.
            // An Escape nobody took cancels; other unhandled keys are dropped.
            for (View* v = firstResponder_; v; v = v->superview())
                if (v->keyDown(event) || dispatch->destroyed) return;
            if (event.key == Key::escape) cancelOperation();
            return;
        }
        case EventType::keyUp: return;
        default: break;
    }
    if (ignoresMouse_) return;
    routeMouse(event);
    if (dispatch->destroyed) return;
    updateTracking(event);
    if (dispatch->destroyed) return;
    if (cursorRectsEnabled_ && event.type == EventType::mouseMoved) {
        // Cursor rectangles become the hosting widget's cursor.
        const CursorKind cursor = cursorAt(event.locationInWindow);
        app.setCursor(cursor);
        host_->setCursor(QCursor(toQtCursor(cursor)));
    }
}

// One drag in progress, either begun by a view of this window or, with fromOutside set, arriving
// through Qt. The view pointers turn null if their view is deleted during the drag. The operation
// is what the target answered on entry.
struct Window::DragState {
    Pasteboard pasteboard;
    QPointer<View> source;
    bool fromOutside = false;
    QImage picture;
    QPointer<View> target;
    DragOperation operation = DragOperation::none;
};

void Window::beginDraggingSession(View* source, Pasteboard pasteboard, QImage picture) {
    assertMainThread();
    // Ends an earlier drag without a drop. The far-off point lies outside the content, so the old
    // target hears an exit and the old source hears that nothing was done.
    if (drag_) finishDrag(QPointF(-1e9, -1e9), false);
    drag_ = std::make_unique<DragState>();
    drag_->pasteboard = std::move(pasteboard);
    drag_->source = source;
    drag_->picture = std::move(picture);
}

// Starts at the deepest view under the point and climbs, so the innermost view that registered one
// of the pasteboard's types gets the drag.
View* Window::dropTargetAt(QPointF point, const Pasteboard& pasteboard) const {
    for (View* v = content_ ? content_->hitTest(point) : nullptr; v; v = v->superview())
        for (const std::string& type : v->registeredDraggedTypes())
            if (pasteboard.hasType(type)) return v;
    return nullptr;
}

// Needs a drag in progress. A target is asked for its operation when the pointer enters it, and
// that answer holds until the target changes; the old target hears its exit before the new one
// hears its entry.
DragOperation Window::moveDrag(QPointF point) {
    DragState& d = *drag_;
    const DraggingInfo info{d.pasteboard, d.source, point};
    View* now = dropTargetAt(point, d.pasteboard);
    if (now != d.target) {
        if (View* old = d.target) old->draggingExited(info);
        d.target = now;
        d.operation = now ? now->draggingEntered(info) : DragOperation::none;
    }
    return d.target ? d.operation : DragOperation::none;
}

bool Window::finishDrag(QPointF point, bool drop) {
    if (!drag_) return false;
    // Brings the target up to date with the final point before anything is dropped.
    moveDrag(point);
    // Taken first: a target's handlers may start another drag or close the window.
    std::unique_ptr<DragState> d = std::move(drag_);
    const DraggingInfo info{d->pasteboard, d->source, point};
    bool accepted = false;
    if (View* target = d->target) {
        if (drop && d->operation != DragOperation::none) accepted = target->performDragOperation(info);
        // The pointer is read again because performDragOperation may have deleted the target.
        if (d->target) d->target->draggingEnded(info);
    }
    if (View* source = d->source) source->draggingSessionEnded(accepted ? d->operation : DragOperation::none);
    return accepted;
}

// Begins the outside drag on first use, since entering and moving both arrive here. The pasteboard
// is replaced each time because the host rebuilds it from Qt's data.
DragOperation Window::dragUpdated(const Pasteboard& pasteboard, QPointF point) {
    if (!drag_ || !drag_->fromOutside) {
        drag_ = std::make_unique<DragState>();
        drag_->fromOutside = true;
    }
    drag_->pasteboard = pasteboard;
    return moveDrag(point);
}

void Window::dragExited() {
    // A drag begun in this window is carried by mouse events, so Qt's leave event does not end it.
    if (!drag_ || !drag_->fromOutside) return;
    std::unique_ptr<DragState> d = std::move(drag_);
    if (View* target = d->target) {
        const DraggingInfo info{d->pasteboard, nullptr, QPointF()};
        target->draggingExited(info);
    }
}

bool Window::dragDropped(const Pasteboard& pasteboard, QPointF point) {
    dragUpdated(pasteboard, point);
    return finishDrag(point, true);
}

// The view that takes the left press also gets the drags and the release, even when the pointer
// has moved off it. Right and other presses, scrolling and gestures go to the view under the
// pointer.
void Window::routeMouse(const Event& event) {
    QPointer<View>& downView = mouseDownView_;
    auto target = [&]() -> View* { return content_ ? content_->hitTest(event.locationInWindow) : nullptr; };
    if (drag_ && !drag_->fromOutside) {
        // A session of our own: the held button carries the drag.
        if (event.type == EventType::leftMouseDragged) {
            moveDrag(event.locationInWindow);
            return;
        }
        if (event.type == EventType::leftMouseUp) {
            // The release is used up by the drop, so the view that was pressed gets no mouseUp.
            downView = nullptr;
            finishDrag(event.locationInWindow, true);
            return;
        }
    }
    switch (event.type) {
        case EventType::leftMouseDown:
            downView = target();
            // A click in editable text gives it the keyboard first.
            if (downView && downView->isEditableText() && downView != firstResponder_) makeFirstResponder(downView);
            // Tested again because giving the view the keyboard runs code that may delete it.
            if (downView) downView->mouseDown(event);
            break;
        case EventType::leftMouseDragged:
            if (downView) downView->mouseDragged(event);
            break;
        case EventType::leftMouseUp:
            if (View* v = downView) {
                // Cleared before the handler runs, because mouseUp may destroy the window that
                // holds this pointer.
                downView = nullptr;
                v->mouseUp(event);
            }
            break;
        case EventType::rightMouseDown:
            if (View* v = target()) v->rightMouseDown(event);
            break;
        case EventType::rightMouseDragged:
        case EventType::rightMouseUp:
        case EventType::otherMouseDragged:
        case EventType::otherMouseUp:
            break;
        case EventType::otherMouseDown:
            if (View* v = target()) v->otherMouseDown(event);
            break;
        case EventType::scrollWheel:
            if (View* v = target()) v->scrollWheel(event);
            break;
        case EventType::magnify:
        case EventType::rotate:
        case EventType::swipe:
            if (View* v = target()) v->gesture(event);
            break;
        default: break;
    }
}

void Window::updateTracking(const Event& event) {
    const bool moved = event.type == EventType::mouseMoved;
    const bool dragged = event.type == EventType::leftMouseDragged || event.type == EventType::rightMouseDragged ||
                         event.type == EventType::otherMouseDragged;
    if (!moved && !dragged) return;
    // Collect first: handlers may change the tree or the areas.
    std::vector<std::pair<QPointer<View>, std::shared_ptr<TrackingArea>>> areas;
    forEachView(content_, [&](View* v) {
        for (auto& area : v->trackingAreas()) areas.emplace_back(v, area);
    });
    // Held here as well because receiveWindowServerInput calls this without going through
    // sendEvent.
    const std::shared_ptr<Dispatch> dispatch = dispatch_;
    for (auto& [view, area] : areas) {
        if (dispatch->destroyed) return;
        if (!view) continue;
        // Skipping leaves area->inside as it was, so a crossing missed while the window was not
        // key is reported by a later move once it is.
        if ((area->options & tracking::activeInKeyWindow) && !isKeyWindow()) continue;
        if (dragged && !(area->options & tracking::enabledDuringMouseDrag)) continue;
        const QRectF local = (area->options & tracking::inVisibleRect) ? view->bounds() : area->rect;
        const bool inside = !view->isHiddenOrHasHiddenAncestor() &&
                            view->convertRectToWindow(local).contains(event.locationInWindow);
        // Events come from the change of state. For an area from x 100 to 200, a pointer going
        // from 90 to 110 enters, and going on to 120 gives mouseMoved if the area asks for it. The
        // state is stored before the handler runs and even when no event is wanted.
        if (inside != area->inside) {
            area->inside = inside;
            if (area->options & tracking::mouseEnteredAndExited) {
                if (inside) {
                    // Entries and moves can be held back by shouldDeliverTrackingEvent; exits are
                    // delivered without asking.
                    if (shouldDeliverTrackingEvent(event, view, *area)) view->mouseEntered(event);
                } else if (view) {
                    view->mouseExited(event);
                }
            }
        } else if (inside && moved && (area->options & tracking::mouseMoved)) {
            if (shouldDeliverTrackingEvent(event, view, *area)) view->mouseMoved(event);
        }
    }
}

QPointF Window::mouseLocationOutsideOfEventStream() const {
    return convertFromScreen(Application::shared().pointerLocation());
}

// For a frame at (100, 200) sized 400 by 300 the upper edge is 500, so screen point (150, 480)
// becomes (50, 20). convertToScreen is the exact reverse.
QPointF Window::convertFromScreen(Point screen) const {
    return QPointF(screen.x - frame_.minX(), frame_.maxY() - screen.y);
}

Point Window::convertToScreen(QPointF content) const {
    return Point{frame_.minX() + content.x(), frame_.maxY() - content.y()};
}

// The upper edge becomes the new y. With the frame's upper edge at 500, a rectangle from 400 to
// 450 gets y 50. Using its lower edge would put it one height too low.
QRectF Window::convertRectFromScreen(Rect rect) const {
    return QRectF(rect.minX() - frame_.minX(), frame_.maxY() - rect.maxY(), rect.width(), rect.height());
}

Rect Window::convertRectToScreen(const QRectF& rect) const {
    // QRectF's bottom is y plus height, so y 50 with height 50 gives 100, and an upper frame edge
    // of 500 brings back 400.
    return Rect(frame_.minX() + rect.x(), frame_.maxY() - rect.bottom(), rect.width(), rect.height());
}

// Rounds the size as applyQtGeometry does, so the image matches the widget.
QImage Window::snapshot() {
    QImage image(std::max(1, static_cast<int>(std::ceil(frame_.width()))),
                 std::max(1, static_cast<int>(std::ceil(frame_.height()))), QImage::Format_ARGB32_Premultiplied);
    // A new QImage starts with undefined pixels, and places no view paints must come out clear.
    image.fill(Qt::transparent);
    if (content_) {
        layingOutForPicture_ = true;
        // Laid out first, so the picture shows views at their current positions even if Qt has not
        // painted them yet.
        content_->layout();
        layingOutForPicture_ = false;
    }
    host_->render(&image, QPoint(), QRegion(), opaque_ ? QWidget::DrawWindowBackground | QWidget::DrawChildren
                                                        : QWidget::DrawChildren);
    return image;
}

}  // namespace platform::ui
