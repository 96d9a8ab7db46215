/*
 * Keeps a server window in step with each plain Qt top-level widget it mirrors, driven by an event
 * filter on the whole application. A show creates or reuses the widget's entry, sends picture and
 * controls, then orders it front; later paints and layout requests queue one refresh per widget
 * for the next event loop pass. Input comes back through the server window's handler, which raises
 * the window and settles the keyboard before Qt sees the event. The entries are keyed by widget
 * pointer and last until the widget is destroyed, so hiding a widget only orders its window out.
 */
#include "platform/ui/WindowMirror.h"

#include <cstring>
#include <map>
#include <memory>

#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include "platform/core/MainThread.h"
#include "platform/core/System.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "platform/ui/WindowControls.h"
#include "platform/ui/WindowInput.h"
#include "platform/windows/WindowServer.h"

namespace platform::ui::windowmirror {

namespace {

// The property holds a Window* stored as void*, so whatever sets it must store exactly that type.
// A null widget or one without the property gives null, which here means a plain Qt window.
Window* platformWindowOf(const QWidget* topLevel) {
    const QVariant owner = topLevel ? topLevel->property("platformWindow") : QVariant();
    return owner.isValid() ? static_cast<Window*>(owner.value<void*>()) : nullptr;
}

// Compares the whole window type: Qt's ToolTip value contains the Popup bits, so testing flags
// would take a tool tip for a menu.
bool isMenuOrToolTip(const QWidget* w) {
    return w->windowType() == Qt::Popup || w->windowType() == Qt::ToolTip;
}

// A window that takes the keyboard when it shows or is clicked.
bool becomesKey(const QWidget* w) {
    return !isMenuOrToolTip(w) && !w->testAttribute(Qt::WA_ShowWithoutActivating) &&
           !(w->windowFlags() & Qt::WindowDoesNotAcceptFocus);
}

// geometry() leaves out any frame around the window, so the server window covers the content
// alone.
Rect frameOf(const QWidget* w) {
    const QRect g = w->geometry();
    return Rect(g.x(), g.y(), g.width(), g.height());
}

class Mirror final : public QObject {
public:
    // What is known of one mirrored widget. sent is the last picture handed over, compared to skip
    // equal ones; level is kept so that menus and dialogs opened from this widget can start from
    // it.
    struct Entry {
        QPointer<QWidget> widget;
        std::shared_ptr<ServerWindow> server;
        QImage sent;
        int level = 0;
        bool refreshQueued = false;
    };

    // Sees every event of the application, so unrelated types leave at the first switch. It
    // returns false on all paths: the mirror only watches, and Qt still delivers the event.
    bool eventFilter(QObject* object, QEvent* event) override {
        switch (event->type()) {
            case QEvent::Show:
            case QEvent::Hide:
            case QEvent::Move:
            case QEvent::Resize:
            case QEvent::Paint:
            case QEvent::WindowTitleChange:
            case QEvent::LayoutRequest: break;
            default: return false;
        }
        // Events of objects that are not widgets pass here too; the cast below is valid only after
        // this test.
        if (!object->isWidgetType()) return false;
        auto* widget = static_cast<QWidget*>(object);
        if (event->type() == QEvent::Paint || event->type() == QEvent::LayoutRequest) {
            // grab() in refresh makes widgets paint, and those paints arrive here. Without this
            // test each refresh would queue the next one without end.
            if (rendering_) return false;
            // The painted widget may be a child deep inside; the entry belongs to its top-level
            // window.
            auto it = entries_.find(widget->window());
            if (it != entries_.end()) queueRefresh(it->first);
            return false;
        }
        if (!widget->isWindow()) return false;
        switch (event->type()) {
            case QEvent::Show: shown(widget); break;
            case QEvent::Hide: hidden(widget); break;
            case QEvent::Move:
            case QEvent::Resize:
                if (auto it = entries_.find(widget); it != entries_.end()) {
                    it->second.server->setFrame(frameOf(widget));
                    if (event->type() == QEvent::Resize) queueRefresh(widget);
                }
                break;
            case QEvent::WindowTitleChange:
                if (auto it = entries_.find(widget); it != entries_.end())
                    it->second.server->setTitle(widget->windowTitle().toStdString());
                break;
            default: break;
        }
        return false;
    }

    unsigned numberOf(const QWidget* w) const {
        auto it = entries_.find(const_cast<QWidget*>(w));
        return it != entries_.end() && it->second.server ? it->second.server->windowNumber() : 0;
    }

private:
    // Starts from the parent's level, then raises it by kind and never lowers it. A menu over a
    // normal window gets popUpMenu and a tool tip popUpMenu + 1, while a menu whose parent is
    // already above popUpMenu stays at the parent's level.
    int levelFor(QWidget* w) const {
        int base = window_level::normal;
        if (QWidget* parent = w->parentWidget()) {
            QWidget* top = parent->window();
            if (Window* owner = platformWindowOf(top)) base = owner->level();
            else if (auto it = entries_.find(top); it != entries_.end()) base = it->second.level;
        }
        if (w->windowType() == Qt::Popup) return std::max(base, int(window_level::popUpMenu));
        if (w->windowType() == Qt::ToolTip) return std::max(base, int(window_level::popUpMenu) + 1);
        if (w->windowFlags() & Qt::WindowStaysOnTopHint) return std::max(base, int(window_level::floating));
        return base;
    }

    void shown(QWidget* w) {
        // A widget hosting an interface Window is left to that Window; mirroring it as well would
        // enter it in the server twice.
        if (platformWindowOf(w) || w->windowType() == Qt::Desktop || w->testAttribute(Qt::WA_DontShowOnScreen)) return;
        auto it = entries_.find(w);
        if (it == entries_.end() || !it->second.server || it->second.server->isClosed()) {
            // Without a System or window server nothing is recorded, so the widget's next show
            // tries again.
            if (!System::hasCurrent()) return;
            WindowServer* windowServer = System::current().find<WindowServer>();
            if (!windowServer) return;
            WindowAttributes attributes;
            attributes.frame = frameOf(w);
            attributes.interfaceWindow = true;
            attributes.level = levelFor(w);
            attributes.title = w->windowTitle().toStdString();
            std::shared_ptr<ServerWindow> server = windowServer->makeWindow(attributes);
            if (!server) return;
            windowinput::listenForApplicationInput(*windowServer);
            QPointer<QWidget> guard(w);
            // The server window can outlive the widget, so the handler holds a QPointer and drops
            // input once the widget is gone.
            server->setInputHandler([this, guard](const WindowInput& input) {
                if (QWidget* widget = guard) received(widget, input);
            });
            // Connected only with a new entry; a widget whose server window was closed and made
            // again keeps its first connection.
            if (it == entries_.end()) {
                QObject::connect(w, &QObject::destroyed, this, [this, w] { forget(w); });
                it = entries_.emplace(w, Entry{}).first;
            }
            it->second = Entry{guard, std::move(server), QImage(), attributes.level, false};
        } else {
            it->second.level = levelFor(w);
            it->second.server->setLevel(it->second.level);
            it->second.server->setFrame(frameOf(w));
        }
        // The picture goes in before the window is ordered front, so it does not appear empty.
        refresh(it->second);
        it->second.server->orderFront();
        if (becomesKey(w)) makeKey(w);
        queueRefresh(w);  // once laid out and painted
    }

    void hidden(QWidget* w) {
        auto it = entries_.find(w);
        if (it == entries_.end()) return;
        it->second.server->orderOut();
        if (windowinput::keyWidget() == nullptr || windowinput::keyWidget() == w) handBackKey(w);
    }

    // Runs while the widget is being destroyed, so w serves only as a map key and is not
    // dereferenced.
    void forget(QWidget* w) {
        auto it = entries_.find(w);
        if (it == entries_.end()) return;
        if (it->second.server) it->second.server->close();
        entries_.erase(it);
    }

    // The window a person clicked or that just opened takes the keyboard.
    static void makeKey(QWidget* w) {
        // The interface windows give up the key as the plain window takes it, so that only one of
        // the two kinds holds it.
        windowinput::setKeyWidget(w);
        Application::shared().makeKey(nullptr);
        w->activateWindow();
    }

    // The key window closed: the frontmost interface window that can be key takes it.
    static void handBackKey(QWidget* closing) {
        // Closing a window that is not the key one must not move the keyboard. When an interface
        // window is already key, the later test leaves it there.
        if (windowinput::keyWidget() && windowinput::keyWidget() != closing) return;
        windowinput::setKeyWidget(nullptr);
        Application& app = Application::shared();
        if (app.keyWindow()) return;
        for (Window* window : app.windows())
            if (window->isVisible() && window->canBecomeKeyWindow()) {
                app.makeKey(window);
                return;
            }
    }

    void received(QWidget* w, const WindowInput& input) {
        if (input.kind == WindowInputKind::mouseDown && w->isVisible()) {
            // Raising and taking the key come before delivery, so the widget handles the click as
            // the key window. A clicked menu is raised too but leaves the keyboard where it was.
            if (auto it = entries_.find(w); it != entries_.end()) it->second.server->orderFront();
            if (becomesKey(w) && windowinput::keyWidget() != w) makeKey(w);
        }
        windowinput::deliverMouse(w, input);
    }

    void queueRefresh(QWidget* w) {
        auto it = entries_.find(w);
        if (it == entries_.end() || it->second.refreshQueued) return;
        // Many paints before the next pass share one refresh. The flag is cleared before that
        // refresh runs, so a change made later queues another.
        it->second.refreshQueued = true;
        QPointer<QWidget> guard(w);
        QMetaObject::invokeMethod(
            this,
            [this, guard] {
                if (!guard) return;
                // Looked up again because the entry may have been erased while the call waited.
                auto found = entries_.find(guard.data());
                if (found == entries_.end()) return;
                found->second.refreshQueued = false;
                if (guard->isVisible()) refresh(found->second);
            },
            Qt::QueuedConnection);
    }

    // The picture (when its pixels changed) and the controls.
    void refresh(Entry& entry) {
        QWidget* w = entry.widget;
        if (!w || !entry.server || entry.server->isClosed()) return;
        rendering_ = true;
        QImage image = w->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        rendering_ = false;
        entry.server->setControls(controlsOfWidgets(w));
        // An equal picture is skipped only while the layer still has contents. The controls were
        // sent above in either case, since they can change without a pixel changing.
        if (image.isNull() || (image == entry.sent && entry.server->contentLayer()->contents())) return;
        entry.sent = image;
        auto picture = gpu::PixelBuffer::make(image.width(), image.height());
        // Copied row by row because the two buffers may pad their rows differently; a row 100
        // pixels wide carries 400 bytes.
        for (int y = 0; y < image.height(); ++y)
            std::memcpy(picture->baseAddress() + picture->bytesPerRow() * static_cast<std::size_t>(y), image.constScanLine(y),
                        static_cast<std::size_t>(image.width()) * 4);
        entry.server->contentLayer()->setContents(picture);
        entry.server->display();
    }

    std::map<QWidget*, Entry> entries_;
    bool rendering_ = false;
};

Mirror*& mirrorSlot() {
    static Mirror* mirror = nullptr;
    return mirror;
}

}  // namespace

void install() {
    assertMainThread();
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || mirrorSlot()) return;
    auto* mirror = new Mirror();
    mirror->setParent(app);
    // The application owns the mirror as its parent. Clearing the slot lets install work again for
    // a later application, and windowNumberOf answers 0 until then.
    QObject::connect(mirror, &QObject::destroyed, [] { mirrorSlot() = nullptr; });
    mirrorSlot() = mirror;
    app->installEventFilter(mirror);
}

unsigned windowNumberOf(const QWidget* topLevel) {
    assertMainThread();
    return mirrorSlot() ? mirrorSlot()->numberOf(topLevel) : 0;
}

}  // namespace platform::ui::windowmirror
