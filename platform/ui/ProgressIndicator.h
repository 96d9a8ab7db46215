#pragma once
// A small spinning progress indicator; while animating it turns on the main
// run loop's timer (12 steps a second). Main thread only.
#include <memory>

#include "platform/core/RunLoop.h"
#include "platform/ui/View.h"

namespace platform::ui {

class ProgressIndicator : public View {
public:
    explicit ProgressIndicator(View* superview = nullptr);
    ~ProgressIndicator() override;
    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return timer_ != nullptr; }
    void drawRect(QPainter& painter, const QRectF& dirty) override;

private:
    std::shared_ptr<Timer> timer_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    int step_ = 0;
};

}  // namespace platform::ui
