#pragma once
// The hover highlight on the real displays: while a display of the
// arrangement map (or of the controls window's display menu) is hovered, that
// display shows a thin white rounded outline along its edges and a brief
// ripple over a screenshot of itself, so the user can tell which physical
// display is meant. The display that shows the asking window is outlined
// without ripple. One click-through window per display, kept between uses.
// Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QImage>
#include <QPointer>

#include "Vistrel/foundation/DisplayRecords.h"
#include "platform/core/Duration.h"
#include "platform/core/Notifications.h"
#include "platform/ui/View.h"

namespace platform {
class System;
class Timer;
namespace ui {
class Window;
}
}  // namespace platform

namespace vistrel {

class ArrangementArrows;
class ClickThroughCaptureWindow;

// A ripple over a still picture, drawn by the restoration library's ripple
// view; this library only shows and fades it.
class HoverRippleView : public platform::ui::View {
public:
    using View::View;
    // Called once when the first picture reached the screen.
    virtual void setFirstFrameHandler(std::function<void()> handler) = 0;
    // Starts the wave now and stops waiting for the reveal.
    virtual void reveal() = 0;
};

class ArrangementHoverView : public platform::ui::View {
public:
    // Makes the ripple view for a picture over `bounds`; none until the
    // restoration library installs one (there is then no ripple).
    static std::function<HoverRippleView*(const QRectF& bounds, const QImage& picture)> makeRipple;

    class Border : public platform::ui::View {
    public:
        using View::View;
        void drawRect(QPainter& painter, const QRectF& dirty) override;
    };

    ArrangementHoverView(platform::System& system, const QRectF& frame);
    ~ArrangementHoverView() override;
    Border* border = nullptr;
    QPointer<HoverRippleView> rippleView;
    std::shared_ptr<platform::Timer> expiry;  // the end of the ripple's current stage

    void playRipple(const QImage& picture);
    void removeRipple();
    void layout() override;

private:
    // Takes the ripple's alpha to 0 in 1.25 s, eased both ways, then `done`.
    void fadeRipple(std::function<void()> done);
    platform::System& system_;
};

class ArrangementHoverPresenter {
public:
    // The ripple's screenshot leaves out the highlights and the windows of
    // `arrows` (none: no arrows).
    explicit ArrangementHoverPresenter(platform::System& system, ArrangementArrows* arrows = nullptr);
    ~ArrangementHoverPresenter();
    ArrangementHoverPresenter(const ArrangementHoverPresenter&) = delete;
    ArrangementHoverPresenter& operator=(const ArrangementHoverPresenter&) = delete;

    std::map<std::string, std::unique_ptr<ClickThroughCaptureWindow>> windows;
    std::optional<std::string> selected;
    std::map<std::string, platform::Rect> frames;  // screen convention
    std::map<std::string, DisplayInfo> displays;
    int generation = 0;
    QPointer<QWidget> controlsWindow;  // the asking window's host widget
    const platform::ui::Window* controlsWindowRef = nullptr;
    bool rippleAllowed = true;
    // Between the highlight and its screenshot.
    platform::Seconds rippleDelay{0.12};

    // The displays now connected: a window each (gone ones dropped). Changed
    // frames, or the highlighted display gone, clear the highlight; the
    // highlighted display's window keeps its display's frame, the others 1 x 1.
    void setDisplays(const std::map<std::string, DisplayInfo>& connected);
    void show(const std::optional<std::string>& displayKey, const platform::ui::Window* window);
    bool rippleWanted(const std::string& displayKey) const;
    void startRipple(const std::string& displayKey, int generation);

private:
    platform::System& system_;
    ArrangementArrows* arrows_;
    platform::ObserverToken deactivation_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace vistrel
