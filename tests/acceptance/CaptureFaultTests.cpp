// The live grade over a capture that goes wrong: whatever the world's
// capture does (no frames, one old frame, blank or suspended frames, most
// frames dropped, another display's picture, streams ended), a person who
// scrolls over the display soon sees its own, ungraded desktop instead of a
// wrong or stuck picture, and once the capture is sound again the display
// is graded again.
#include <gtest/gtest.h>

#include "tests/acceptance/support/GradedDisplay.h"

namespace {

struct CaptureFault : acceptance::GradedDisplay {
    // Turns the knob on the graded display and waits until its overlay is
    // off; then turns every knob off and waits for the grade to come back.
    void turnKnobAndSeeThePlainDesktop(const std::vector<std::string>& knob) {
        std::vector<std::string> command{"capture", "2"};
        command.insert(command.end(), knob.begin(), knob.end());
        ASSERT_TRUE(person.sim(command));
        EXPECT_TRUE(waitUntilGraded("after-" + knob[0], false, 40, true));
        EXPECT_TRUE(person.vistrelRunning());
        EXPECT_TRUE(person.guardRunning());
        ASSERT_TRUE(person.sim({"capture", "2", "clear"}));
        EXPECT_TRUE(waitUntilGraded("sound-again-after-" + knob[0], true, 90));
        EXPECT_TRUE(person.vistrelRunning());
    }
};

TEST_F(CaptureFault, NoMoreFrames) { turnKnobAndSeeThePlainDesktop({"freeze", "on"}); }
TEST_F(CaptureFault, OneOldPictureAsEveryFrame) { turnKnobAndSeeThePlainDesktop({"stale", "on"}); }
TEST_F(CaptureFault, BlankFrames) { turnKnobAndSeeThePlainDesktop({"blank", "on"}); }
TEST_F(CaptureFault, SuspendedFrames) { turnKnobAndSeeThePlainDesktop({"suspend", "on"}); }
TEST_F(CaptureFault, MostFramesDropped) { turnKnobAndSeeThePlainDesktop({"drop", "1000"}); }
TEST_F(CaptureFault, AnotherDisplaysPicture) { turnKnobAndSeeThePlainDesktop({"cross", "1"}); }
// Ended streams take the overlay off at once and Vistrel starts a new one
// within moments: the person sees the overlay window go, then the display
// graded again.
TEST_F(CaptureFault, StreamsEndedAndStartedAgain) {
    auto overlay = [&]() -> std::optional<acceptance::Window> {
        for (const auto& w : person.windows())
            if (w.owner == "Vistrel" && w.onScreen && w.x == 1280 && w.y == 0 && w.width == 1920 && w.height == 1080) return w;
        return std::nullopt;
    };
    const auto before = overlay();
    ASSERT_TRUE(before) << "no overlay window over the graded display";
    ASSERT_TRUE(person.sim({"capture", "2", "stop"}));
    EXPECT_TRUE(acceptance::pollUntil([&] {
        const auto now = overlay();
        return !now || now->number != before->number;
    }, 20)) << "the overlay window stayed";
    EXPECT_TRUE(waitUntilGraded("graded-again"));
    EXPECT_TRUE(person.vistrelRunning());
}

}  // namespace
