// The progress card and the Ready notice, drawn to PNGs under several themes.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "Vistrel/restoration/ReadyNotices.h"
#include "Vistrel/restoration/ResolutionNoticeView.h"
#include "Vistrel/ui/tests/KitFixture.h"
#include "platform/testing/Artifacts.h"

namespace vistrel {
namespace {

// A desktop-like backdrop under a view, as the notice sits over a display.
QImage render(platform::ui::View& view) {
    // The image takes its size from the view's bounds, so a view needs its frame set before it is
    // rendered. The view is drawn straight into the image, without a window.
    QImage image(view.bounds().size().toSize(), QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    QLinearGradient backdrop(0, 0, image.width(), image.height());
    backdrop.setColorAt(0, QColor(70, 110, 160));
    backdrop.setColorAt(1, QColor(190, 150, 120));
    painter.fillRect(image.rect(), backdrop);
    view.drawRect(painter, view.bounds());
    return image;
}

class NoticeViews : public testing::KitTest {};

// The flags are replaced as a set by each call, and the steps below show which one wins: the
// second over the first, the fourth over both, and the third over all of them. The last argument
// has three states: true for loading, false for unloading, and nullopt for no retro change.
TEST_F(NoticeViews, HeadlineFollowsTheStateAndTheLabelTheLines) {
    ResolutionNoticeView view;
    EXPECT_EQ(view.headline(), "Resizing, please wait");
    EXPECT_EQ(view.accessibilityLabel(), "Resizing, please wait…");
    view.setFlags(false, false, false, false, true);
    EXPECT_EQ(view.headline(), "Loading retro display");
    view.setFlags(false, false, false, false, false);
    EXPECT_EQ(view.headline(), "Unloading retro display");
    view.setFlags(true, false, false, false, std::nullopt);
    EXPECT_EQ(view.headline(), "Restoring Vistrel settings, please wait");
    view.setFlags(true, true, false, false, std::nullopt);
    EXPECT_EQ(view.headline(), "Aligning displays, please wait");
    view.setFlags(true, true, false, true, std::nullopt);
    EXPECT_EQ(view.headline(), "Restoring displays, please wait");
    view.setFlags(true, true, true, true, std::nullopt);
    EXPECT_EQ(view.headline(), "Closing Vistrel safely, please wait");
    view.setTaskText("Checking saved resolutions");
    // With a task line the label is the headline, a full stop and the task; without one it ends in
    // an ellipsis, as in the first check.
    EXPECT_EQ(view.accessibilityLabel(), "Closing Vistrel safely, please wait. Checking saved resolutions");
    view.setCountdownText("Ready in approx. 12 seconds");
    // A countdown line replaces the headline even while the closing flag is set, and the label
    // follows it.
    EXPECT_EQ(view.headline(), "Ready in approx. 12 seconds");
    EXPECT_EQ(view.accessibilityLabel(), "Ready in approx. 12 seconds. Checking saved resolutions");
}

// Draws six cards, each theme with and without a countdown line, and saves each under its own file
// name.
TEST_F(NoticeViews, ProgressCardsUnderThreeThemes) {
    const std::pair<const char*, ThemeChoice> themes[] = {
        {"quenlix", ThemeChoice::quenlix}, {"quenlix-soft", ThemeChoice::quenlixSoft}, {"zodevizo", ThemeChoice::seagrass}};
    for (const auto& [name, theme] : themes) {
        setTheme(theme, AppearanceChoice::dark);
        for (const bool countdown : {false, true}) {
            ResolutionNoticeView view;
            view.setFrame(QRectF(0, 0, 640, 260));
            view.setFlags(true, false, false, false, std::nullopt);
            view.setTaskText("Checking saved resolutions");
            if (countdown) view.setCountdownText("Ready in approx. 1 min 15 seconds");
            view.setDots(3);
            // The progress of 0.45 lies between the two places probed below, 0.2 and 0.8 of the
            // pill's width, so one is filled and the other is not.
            view.setProgress(0.45);
            view.setActivity(0.3);
            const QImage image = render(view);
            platform::testing::saveArtifact(image, "restoration",
                                            std::string("notice-") + name + (countdown ? "-countdown" : "-restoring"));
            // The filled part of the pill is lighter than the rest of it.
            const QRectF pill = view.bounds().adjusted(106, 89, -106, -89);
            // The card is 640 x 260, so the insets leave a pill of 428 x 82 that starts at (106,
            // 89). The probes fall on x = 191 and x = 448, both at y = 165. A change to the card's
            // layout has to move these insets too.
            const QColor filled = image.pixelColor(int(pill.left() + 0.2 * pill.width()), int(pill.bottom() - 6));
            const QColor empty = image.pixelColor(int(pill.left() + 0.8 * pill.width()), int(pill.bottom() - 6));
            EXPECT_GT(filled.lightness(), empty.lightness()) << name;
        }
    }
}

TEST_F(NoticeViews, ProgressOutsideItsRangeFillsThePillOrNothing) {
    ResolutionNoticeView view;
    view.setFrame(QRectF(0, 0, 600, 240));
    view.setProgress(1.2);
    const QImage full = render(view);
    view.setProgress(-0.5);
    const QImage none = render(view);
    view.setProgress(0);
    const QImage zero = render(view);
    // Whole images are compared, so a single stray pixel of fill or sheen would fail this.
    EXPECT_EQ(none, zero) << "a negative progress shows no fill and no sheen";
    EXPECT_NE(full, zero);
    platform::testing::saveArtifact(full, "restoration", "notice-progress-full");
}

TEST_F(NoticeViews, ReadyNoticeFadesOverTwoAndAHalfSeconds) {
    ReadyNoticeView view;
    view.setFrame(QRectF(0, 0, 760, 440));
    // The elapsed time is set by hand, so no clock runs. File names carry tenths of a second: 2.4
    // becomes "ready-24ds".
    for (const double t : {0.0, 1.0, 2.4}) {
        view.elapsed = platform::Seconds(t);
        const QImage image = render(view);
        platform::testing::saveArtifact(image, "restoration", "ready-" + std::to_string(int(t * 10)) + "ds");
    }
    view.elapsed = platform::Seconds(1);
    // The fade is not linear: a straight line over 2.5 seconds would still be at 0.6 here.
    EXPECT_NEAR(view.strength(), 0.5, 1e-12) << "half faded at about one second";
    view.elapsed = platform::Seconds(2.5);
    EXPECT_EQ(view.strength(), 0);
    view.elapsed = platform::Seconds(-1);
    // A time before the start counts as not faded at all.
    EXPECT_EQ(view.strength(), 1);
    view.elapsed = platform::Seconds(2.5);
    // A transparent image is used instead of render(), whose backdrop would fill every pixel and
    // leave nothing blank to compare with.
    QImage blank(760, 440, QImage::Format_ARGB32_Premultiplied);
    blank.fill(Qt::transparent);
    // The copy shares its pixels with blank until the painter writes to it, so blank itself stays
    // unchanged.
    QImage drawn = blank;
    {
        // The inner scope ends the painter before the image is compared.
        QPainter painter(&drawn);
        view.drawRect(painter, view.bounds());
    }
    EXPECT_EQ(drawn, blank) << "nothing is drawn once faded";
}

}  // namespace
}  // namespace vistrel
