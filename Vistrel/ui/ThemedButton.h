#pragma once
// The themed push button, its cell (which draws the whole face from the
// palette) and the reload button with its spinner. Main thread only.
#include <QColor>
#include <QFont>

#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "platform/ui/Button.h"
#include "platform/ui/ProgressIndicator.h"

namespace vistrel {

// What decides the face: the button's flags and the cell's state.
struct ButtonFaceInputs {
    bool sectionSelected = false;
    bool stateOn = false;
    bool showsStateBy = false;
    bool highlighted = false;
    bool hovering = false;
    bool primaryAction = false;
    bool subdued = false;
};

struct ButtonLook {
    QColor fill;
    bool primaryLook = false;
    QColor text;
};

// The fill, the primary look and the text colour of a themed button face.
ButtonLook themedButtonLook(const AppTheme& theme, const ButtonFaceInputs& inputs);

class ThemedButtonCell : public platform::ui::ButtonCell {
public:
    using ButtonCell::ButtonCell;
    void drawWithFrame(QPainter& painter, const QRectF& frame, platform::ui::View* controlView) override;
};

class ThemedButton : public platform::ui::Button {
public:
    explicit ThemedButton(const QRectF& frame = {});

    bool primaryAction() const { return primaryAction_; }
    void setPrimaryAction(bool v) { primaryAction_ = v, update(); }
    bool subduedStyle() const { return subduedStyle_; }
    void setSubduedStyle(bool v) { subduedStyle_ = v, update(); }
    bool sectionSelected() const { return sectionSelected_; }
    void setSectionSelected(bool v) { sectionSelected_ = v, update(); }
    bool wrapsLabel() const { return wrapsLabel_; }
    void setWrapsLabel(bool v) { wrapsLabel_ = v, update(); }
    double labelPointSize() const { return labelPointSize_; }
    void setLabelPointSize(double v) { labelPointSize_ = v, update(); }
    double labelPadding() const { return labelPadding_; }
    void setLabelPadding(double v) { labelPadding_ = v, update(); }
    double labelWeight() const { return labelWeight_; }
    void setLabelWeight(double v) { labelWeight_ = v, update(); }
    bool hovering() const { return hovering_; }
    void setHovering(bool v) { hovering_ = v, update(); }

    // Quenlix: Inter at max(labelPointSize, 13), axis 432; Zodevizo: the
    // system font of labelPointSize and labelWeight. Unscaled.
    virtual QFont labelFont() const;

    void updateTrackingAreas() override;
    void mouseEntered(const platform::ui::Event& event) override;
    void mouseExited(const platform::ui::Event& event) override;

private:
    bool primaryAction_ = false;
    bool subduedStyle_ = false;
    bool sectionSelected_ = false;
    bool wrapsLabel_ = false;
    double labelPointSize_ = 11;
    double labelPadding_ = 7;
    double labelWeight_ = fontWeight::medium;
    bool hovering_ = false;
};

class ReloadButton : public ThemedButton {
public:
    explicit ReloadButton(const QRectF& frame = {});
    bool busy() const { return busy_; }
    void setBusy(bool busy);
    platform::ui::ProgressIndicator& progress() const { return *progress_; }
    void layout() override;

private:
    platform::ui::ProgressIndicator* progress_;
    bool busy_ = false;
};

// The tracking area of the hand-drawn controls: entered/exited over the
// bounds, in the key window, tagged "VistrelHover" (replacing earlier ones).
void installHoverTrackingArea(platform::ui::View& view, unsigned extraOptions = 0);
// The hover rule of the themed controls: visible, reachable through overlays
// and over its own window at the pointer.
bool mayHover(const platform::ui::View& view);

}  // namespace vistrel
