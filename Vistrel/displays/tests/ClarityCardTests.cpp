// The clarity card: its copy of the panel, its close button and a render.
#include <gtest/gtest.h>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/displays/ClarityCardView.h"
#include "Vistrel/displays/ResolutionControlView.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/scaling/ScalingKeepAlive.h"
#include "Vistrel/ui/ScalableLabel.h"
#include "Vistrel/ui/tests/KitFixture.h"
#include "platform/testing/Artifacts.h"
#include "platform/ui/Button.h"
#include "platform/ui/Window.h"

namespace vistrel {
namespace {

// The card tests run against a real scaling controller, built from a defaults domain of their own
// and the test system's clock and notification centre. Each member is initialised from the ones
// above it, so the order of declaration is the order of construction: defaults, cpu, cache and
// keepAlive have to exist before services, and services before the controller.
class CardTest : public testing::KitTest {
protected:
    std::shared_ptr<platform::Defaults> defaults = system.defaults("com.local.card-tests");
    CaptureCPUSettings cpu{*defaults, system.notificationCenter()};
    ScalingInventoryCache cache{[this] { return system.clock().uptimeReading(); }};
    std::shared_ptr<ScalingKeepAlive> keepAlive = ScalingKeepAlive::create(system);
    // The first callback answers with no list at all, which differs from an empty list; the second
    // answers with an empty map.
    ScalingServices services{system, *defaults, cpu, cache, *keepAlive, "/nonexistent/Brannock",
                             [] { return std::optional<std::vector<std::uint32_t>>(); },
                             [] { return std::map<std::string, std::string>{}; }};
    std::shared_ptr<DisplayScalingController> controller = DisplayScalingController::create(services);
};

TEST_F(CardTest, TheCardHoldsTheExternalCopyAndClosesOnlyWhenAsked) {
    for (auto theme : {AppearanceChoice::light, AppearanceChoice::dark}) {
        setTheme(ThemeChoice::quenlix, theme);
        platform::ui::Window window(platform::Rect(0, 0, 640, 300), platform::ui::style::titled);
        auto* card = new ClarityCardView(*controller);
        window.contentView()->addSubview(card);
        card->setFrame(QRectF(0, 0, 640, 300));
        card->layout();
        EXPECT_TRUE(card->controls->isExternalCopy);
        EXPECT_EQ(card->controls->heading->text(), ResolutionControlView::kExternalHeading);
        EXPECT_TRUE(card->controls->trackingAreas().empty()) << "the external copy has no slider tracking area";
        // Inset by 28 on every side: 640 - 2 * 28 = 584 wide and 300 - 2 * 28 = 244 high.
        EXPECT_EQ(card->scroll->frame(), QRectF(28, 28, 584, 244));
        // The button ends at x = 604 + 20 = 624, which leaves 16 to the card's right edge, the
        // same as its y offset.
        EXPECT_EQ(card->closeButton->frame(), QRectF(604, 16, 20, 20));
        const QImage image = window.snapshot();
        platform::testing::saveArtifact(image, "displays",
                                        std::string("clarity-card-") + (theme == AppearanceChoice::dark ? "dark" : "light"));
        // Both samples sit at half the height and left of the scroll area, which starts at x = 28,
        // so no content of the panel can colour them.
        EXPECT_EQ(image.pixelColor(20, 150), AppTheme::current().surfaceColour()) << "the inner surface";
        EXPECT_EQ(image.pixelColor(8, 150), AppTheme::current().backgroundColour()) << "the card's rim";

        card->closeButton->performClick();  // no onClose: nothing happens
        int closes = 0;
        card->onClose = [&] { ++closes; };
        card->closeButton->performClick();
        EXPECT_EQ(closes, 1);
    }
}

}  // namespace
}  // namespace vistrel
