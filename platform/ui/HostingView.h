#pragma once
// A view that hosts a plain Qt widget (a view of another interface layer,
// such as the beta kit's), sized to the view's bounds. The window routes
// mouse input through the view tree, so the hosted widget gets the left
// button's press, drags and release from this view as Qt mouse events at the
// same point. Main thread only.
#include <QEvent>
#include <QPointer>
#include <memory>

#include "platform/ui/View.h"

namespace platform::ui {

class HostingView : public View {
public:
    // Takes the widget as a child: it lives as long as the view.
    explicit HostingView(std::unique_ptr<QWidget> content, View* superview = nullptr);
    QWidget* content() const { return content_; }

    void layout() override;
    void mouseDown(const Event& event) override;
    void mouseDragged(const Event& event) override;
    void mouseUp(const Event& event) override;

private:
    void forwardMouse(QEvent::Type type, const Event& event, Qt::MouseButtons buttons);
    QPointer<QWidget> content_;
};

}  // namespace platform::ui
