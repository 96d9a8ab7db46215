// The clarity ruler's geometry, read back from its pixels, and the reuse of
// the ruler windows.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "Vistrel/displays/ClarityRulers.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "Vistrel/ui/tests/KitFixture.h"
#include "platform/testing/Artifacts.h"

namespace vistrel {
namespace {

using Edge = DisplayArrangementGeometry::Edge;

// Draws the view into an image of one pixel per point, so view coordinates can be used directly as
// pixel coordinates. The fill has every channel far below the threshold in white(), so a pixel
// counted as white must have been painted by drawRect.
QImage render(ClarityRulerView& view) {
    QImage image(view.bounds().size().toSize(), QImage::Format_ARGB32);
    image.fill(QColor(40, 60, 90));
    QPainter painter(&image);
    view.drawRect(painter, view.bounds());
    return image;
}

// Every channel has to exceed 240, which leaves out blended edge pixels: white covering half a
// pixel over the fill's red of 40 gives about 147.
bool white(const QImage& image, int x, int y) {
    const QColor c = image.pixelColor(x, y);
    return c.red() > 240 && c.green() > 240 && c.blue() > 240;
}

// The extent of white pixels along the ruler's line.
std::pair<int, int> whiteSpan(const QImage& image, bool alongX, int line) {
    // Gaps do not end the span, since only the first and last white pixels are kept; a dashed line
    // still gives its full extent. A line without white returns {-1, -1}.
    int first = -1, last = -1;
    const int n = alongX ? image.width() : image.height();
    for (int i = 0; i < n; ++i) {
        if (white(image, alongX ? i : line, alongX ? line : i)) {
            if (first < 0) first = i;
            last = i;
        }
    }
    return {first, last};
}

class RulerTest : public testing::KitTest {};

TEST_F(RulerTest, LengthScaleAndCentreAreClampedToTheEdge) {
    struct Case {
        const char* name;
        Edge edge;
        double coordinate, scale, reference;
        double width, height, safeTop;
        int line;  // where the ruler lies across the edge
        std::pair<int, int> span;
    };
    // The spans follow from centre and length. Left: 200 long around 200 is 100 to 299. Scale 10
    // counts as 4, so 100 becomes 400 around 500, or 300 to 699. Scale 0.1 counts as 0.25, so 200
    // becomes 50. The long reference is cut to 8 points from each end, and a centre of 5 is pushed
    // along until the ruler starts at 8. The line lies 18 from the edge: 48 - 18 = 30 at the right
    // and bottom, 24 + 18 = 42 below the top's safe area.
    const std::vector<Case> cases{
        {"left", Edge::left, 200, 1, 200, 48, 400, 0, 18, {100, 299}},
        {"scale10DrawsAs4", Edge::left, 500, 10, 100, 48, 1000, 0, 18, {300, 699}},
        {"scale0_1DrawsAs0_25", Edge::right, 200, 0.1, 200, 48, 400, 0, 30, {175, 224}},
        {"referenceLongerThanTheEdge", Edge::bottom, 150, 1, 2000, 300, 48, 0, 30, {8, 291}},
        {"centreNearTheEnd", Edge::top, 5, 1, 100, 400, 80, 24, 42, {8, 107}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClarityRulerView view(QRectF(0, 0, c.width, c.height));
        view.edge = c.edge;
        view.coordinate = c.coordinate;
        view.previewScale = c.scale;
        view.referenceLength = c.reference;
        view.safeTop = c.safeTop;
        const QImage image = render(view);
        platform::testing::saveArtifact(image, "displays", std::string("clarity-ruler-") + c.name);
        const bool alongX = c.edge == Edge::top || c.edge == Edge::bottom;
        auto span = whiteSpan(image, alongX, c.line);
        // The arrow tips are antialiased points: a few pixels of slack.
        EXPECT_NEAR(span.first, c.span.first, 3);
        EXPECT_NEAR(span.second, c.span.second, 3);
        // A tick 30 points deep at each end, from the view's edge inwards.
        const int end = c.span.first + 1;
        // The third pixel in from the edge in each case: 2 at the left, 48 - 3 = 45 at the right
        // and bottom, and 24 + 2 = 26 at the top, where the safe area moves the edge inwards.
        const int edgeAt = c.edge == Edge::left ? 2 : c.edge == Edge::right ? static_cast<int>(c.width) - 3
                           : c.edge == Edge::top ? static_cast<int>(c.safeTop) + 2 : static_cast<int>(c.height) - 3;
        EXPECT_TRUE(white(image, alongX ? end : edgeAt, alongX ? edgeAt : end)) << "the first dash of the tick";
    }
}

TEST_F(RulerTest, AnEdgeTooShortForTheRulerStillDraws) {
    // A height of 12 cannot hold the 8 points kept free at both ends in the cases above, which
    // need 16.
    ClarityRulerView view(QRectF(0, 0, 48, 12));
    view.edge = Edge::left;
    const QImage image = render(view);  // low above high in the centre clamp: no failure
    EXPECT_EQ(image.width(), 48);
}

TEST_F(RulerTest, HidingKeepsTheWindowsForReuse) {
    ClarityRulers rulers;
    rulers.panels["A"] = std::make_unique<ClickThroughCaptureWindow>(platform::Rect(100, 100, 48, 400), 0);
    // Starts fully opaque, so that the later 0.001 can only come from hideAll.
    rulers.panels["A"]->setAlphaValue(1);
    rulers.hideAll();
    // The second call meets windows that are already hidden and must neither drop them nor change
    // them further.
    rulers.hideAll();
    ASSERT_EQ(rulers.panels.size(), 1u);
    EXPECT_DOUBLE_EQ(rulers.panels["A"]->alphaValue(), 0.001);
    // The origin stays and the size shrinks to a single point.
    EXPECT_EQ(rulers.panels["A"]->frame(), platform::Rect(100, 100, 1, 1));
}

}  // namespace
}  // namespace vistrel
