#pragma once
// The alignment arrows on the real displays: while a display of the
// arrangement map is dragged or hovered, each of two displays that will meet
// shows a white arrow at the point where they meet, pointing across the
// shared edge toward the other. One click-through panel per display, made
// once and kept: hiding only lowers its alpha and shrinks it to 1 x 1.
// Main thread only.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/foundation/DisplayArrangementGeometry.h"
#include "platform/core/Duration.h"
#include "platform/core/Notifications.h"
#include "platform/ui/View.h"

namespace platform {
class System;
class Timer;
}  // namespace platform

namespace vistrel {

class ClickThroughCaptureWindow;

// One arrow: a head 21 points long and 36 wide on a shaft 29 long and 16
// wide. Its bounce ("edgeBounce") moves it 4 points back along its direction
// and forth again, eased both ways, every 1.4 s until stopped; it runs on a
// 1/60 s timer of the main run loop.
class ArrangementArrowView : public platform::ui::View {
public:
    static constexpr platform::Seconds kBounceSeconds{1.4};
    static constexpr double kBounceDistance = 4;

    ArrangementArrowView(platform::System& system, View* superview);
    ~ArrangementArrowView() override;
    platform::Point direction{1, 0};
    platform::Point tip;
    // The direction the bounce was last started for.
    std::optional<platform::Point> animatedDirection;

    // Starts the bounce from its beginning (replacing a running one).
    void startBounce();
    void stopBounce();
    bool isBouncing() const { return bounce_ != nullptr; }
    // How far the arrow is drawn back along its direction now (points).
    double bounceShift() const { return shift_; }
    void drawRect(QPainter& painter, const QRectF& dirty) override;

private:
    void bounceTick();
    platform::System& system_;
    std::shared_ptr<platform::Timer> bounce_;
    platform::HostTime bounceStart_{};
    double shift_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The arrows of one panel (top-left origin of the display).
class ArrangementArrowCanvas : public platform::ui::View {
public:
    explicit ArrangementArrowCanvas(View* superview = nullptr) : View(superview) {}
    void clear();
    std::vector<ArrangementArrowView*> arrows() const;
};

class ArrangementArrows {
public:
    explicit ArrangementArrows(platform::System& system);
    ~ArrangementArrows();
    ArrangementArrows(const ArrangementArrows&) = delete;
    ArrangementArrows& operator=(const ArrangementArrows&) = delete;

    std::map<std::string, std::unique_ptr<ClickThroughCaptureWindow>> panels;
    std::map<std::string, platform::Rect> frames;  // screen convention (bottom-left origin)
    bool visible = false;
    std::shared_ptr<platform::Timer> fadeTimer;

    // The displays now connected (key -> screen frame): when the frames
    // changed the arrows are hidden at once; gone displays' panels are
    // ordered out and dropped, and each new display gets its panel.
    void setDisplays(const std::map<std::string, platform::Rect>& displayFrames);
    // Shows exactly these arrows (none: every panel cleared).
    void show(const std::vector<DisplayArrangementGeometry::ArrowPair>& pairs);
    void hide(bool animated);

private:
    void clear(const std::string& key);
    double safeTop(const ArrangementScreen& screen) const;

    platform::System& system_;
    platform::ObserverToken deactivation_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace vistrel
