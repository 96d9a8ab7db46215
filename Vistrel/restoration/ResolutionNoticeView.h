#pragma once
// The progress card of the notices: a soft dark pill with the product mark,
// a headline (the countdown line, or what is happening with animated dots),
// the task line and a paced progress fill with a moving sheen. Drawn in
// flipped coordinates, origin top left. Main thread only.
#include <optional>
#include <string>

#include <QFont>

#include "platform/ui/View.h"

class QPainter;

namespace vistrel {

class ResolutionNoticeView : public platform::ui::View {
public:
    ResolutionNoticeView();

    std::optional<std::string> countdownText;
    double progress = 0;
    std::string taskText;
    double activity = 0;  // 0 ... 1, the sheen's phase
    int dots = 1;         // 1 ... 3 after a headline without countdown
    bool restoring = false;
    bool arranging = false;
    bool closing = false;
    bool recovering = false;
    std::optional<bool> retroTransition;

    // Setters that redraw and keep the accessibility label current.
    void setCountdownText(std::optional<std::string> text);
    void setTaskText(std::string text);
    void setFlags(bool restoring, bool arranging, bool closing, bool recovering, std::optional<bool> retroTransition);
    void setProgress(double value);
    void setActivity(double value);
    void setDots(int value);

    // The countdown line, else the state's sentence.
    std::string headline() const;
    const std::string& accessibilityLabel() const { return accessibilityLabel_; }

    void drawRect(QPainter& painter, const QRectF& dirty) override;

    // The card's measures, shared with the notice controller's sizing.
    static constexpr double kCardInsetX = 90;
    static constexpr double kCardInsetY = 75;
    static QFont headlineFont(bool countdown);
    static QFont taskFont();
    // The headline's height measured on its widest text at a wrap width.
    static double headlineHeight(bool countdown, const std::string& headline, double wrapWidth);
    static double taskHeight(const std::string& task, double wrapWidth);
    // The text the card width is measured on.
    static std::string measuredHeadline(bool countdown, const std::string& headline);

private:
    std::string accessibilityLabel_;
};

// A dark halo around `rect` whose opacity falls from `opacity` (0 ... 0.3)
// at the edge to almost nothing 72 points out; the rectangle itself is
// filled at `opacity` too.
void drawSoftShadow(QPainter& painter, const QRectF& rect, double opacity);

}  // namespace vistrel
