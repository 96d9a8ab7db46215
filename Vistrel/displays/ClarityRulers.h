#pragma once
// The rulers drawn along the edge that the changed display shares with the
// main display while text sizes are matched: one view per ruler, one
// click-through window per display (created once, hidden by alpha and a 1 x 1
// frame between uses). Main thread only.
#include <map>
#include <memory>
#include <string>

#include "Vistrel/foundation/DisplayArrangementGeometry.h"
#include "platform/ui/View.h"

namespace vistrel {

class ClickThroughCaptureWindow;

class ClarityRulerView : public platform::ui::View {
public:
    explicit ClarityRulerView(const QRectF& frame = {});

    DisplayArrangementGeometry::Edge edge = DisplayArrangementGeometry::Edge::left;
    double coordinate = 0;        // the ruler's centre along the edge, view points
    double safeTop = 0;           // the screen's top safe-area inset
    double previewScale = 1;      // drawn clamped to 0.25 ... 4
    double referenceLength = 200; // points before scaling

    void drawRect(QPainter& painter, const QRectF& dirty) override;
};

class ClarityRulers {
public:
    ClarityRulers() = default;
    ~ClarityRulers();  // hides every window
    ClarityRulers(const ClarityRulers&) = delete;
    ClarityRulers& operator=(const ClarityRulers&) = delete;

    // Display key -> the window holding that display's ruler.
    std::map<std::string, std::unique_ptr<ClickThroughCaptureWindow>> panels;

    // The displays now connected (key -> screen frame): gone displays'
    // windows are ordered out and dropped, and each new display gets one.
    void setDisplays(const std::map<std::string, platform::Rect>& displayFrames);
    // Every window gets alpha 0.001 and a 1 x 1 frame at its origin; kept for reuse.
    void hideAll();
};

}  // namespace vistrel
