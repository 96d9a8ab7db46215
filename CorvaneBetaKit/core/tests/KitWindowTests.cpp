// The kit's look, the feedback model, the form and its window, the preview
// sheet, the menu helpers and the after-crash alert. Every window drawn here
// is kept as a PNG under test-artifacts/beta-kit.
#include <cmath>

#include <QApplication>
#include <QCheckBox>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <nlohmann/json.hpp>

#include "CorvaneBetaKit/core/BetaFeedbackView.h"
#include "CorvaneBetaKit/core/BetaMarks.h"
#include "CorvaneBetaKit/core/BetaStyles.h"
#include "CorvaneBetaKit/core/FeedbackWindowController.h"
#include "CorvaneBetaKit/core/PreviewSheet.h"
#include "KitTestFixture.h"
#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/BetaKitViews.h"
#include "Vistrel/ui/BrandMarks.h"
#include "Vistrel/ui/HoverHelp.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "Vistrel/ui/VistrelTitleButton.h"
#include "platform/testing/Artifacts.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"
#include "platform/ui/UiTesting.h"
#include "platform/ui/Window.h"

using namespace std::chrono_literals;

namespace corvane {
namespace {

using testing::KitTest;
constexpr const char* kArea = "beta-kit";

// A Qt application has to exist before any font is set or widget made, so the fixture holds this
// as a member and tests can create widgets straight away. The fixed font family keeps text widths,
// and with them the layouts, from following the machine's default font.
struct KitWindowQtApplication {
    KitWindowQtApplication() {
        platform::ui::testing::ensureQtApplication();
        QApplication::setFont(QFont("DejaVu Sans"));
    }
};

// A recorded upload that the test answers.
struct FakeDelivery {
    std::vector<std::string> uploads;
    // Completion callbacks in upload order. A test answers upload n by calling pending[n]; until
    // then the model stays in its sending stage, which is how the in-between states can be
    // examined.
    std::vector<std::function<void(BetaSendResult)>> pending;
    std::vector<std::pair<std::string, std::string>> mails;  // bytes, subject
    // The closures capture this, so the fake must outlive each model that may still send. As a
    // fixture member it outlives the models a test holds in local variables. The mail closure only
    // records: it has no callback, so mailing reports no result back.
    FeedbackModel::Delivery delivery() {
        return {[this](const std::string& report, const std::string&, const std::string&, std::function<void(BetaSendResult)> done) {
                    uploads.push_back(report);
                    pending.push_back(std::move(done));
                },
                [this](const std::string& report, const BetaConfiguration&, const std::string& subject) {
                    mails.emplace_back(report, subject);
                }};
    }
};

// Adds to KitTest a fresh Application, an answer for alerts and a fake delivery, so nothing here
// waits for a person or a network. Alerts get their second button unless a test sets its own
// responder.
class KitWindowTest : public KitTest {
protected:
    KitWindowTest() {
        platform::ui::Application::resetShared();
        platform::ui::Alert::setTestResponder([](const platform::ui::Alert&) { return platform::ui::kAlertSecondButtonReturn; });
    }
    // Runs before the KitTest destructor, so the window is closed and its pending events handled
    // while the facade, clock and log store still exist.
    ~KitWindowTest() override {
        FeedbackWindowController::closeCurrent();
        QApplication::processEvents();
        platform::ui::Alert::setTestResponder(nullptr);
    }
    BetaConfiguration configuration() const {
        BetaConfiguration c("vistrel", "Vistrel", "0123456789abcdef01234567", {}, nullptr);
        c.setProcessNameForTesting("Vistrel");
        c.appVersion = "1.2";
        return c;
    }
    // The model is shared because a form keeps it alive too. Models made in one test report to the
    // same fake, so their uploads and mails add up in the same lists.
    std::shared_ptr<FeedbackModel> model(BetaFeedback feedback = {}) {
        return std::make_shared<FeedbackModel>(configuration(), std::move(feedback), fake.delivery());
    }
    // Draws a view at its size, kept as an artifact.
    QImage draw(QWidget& widget, const std::string& name, bool dark, QSize size = {580, 760}) {
        // Appearance and size are set before the grab because the picture is taken from the
        // widget's state at that moment; the flag goes on the top-level window, not on the widget
        // passed in.
        setDrawsDark(widget.window(), dark);
        widget.resize(size);
        // Only a feedback form has a refresh to call; for other widgets the cast gives null and
        // the step is skipped.
        if (auto* view = dynamic_cast<BetaFeedbackView*>(&widget)) view->refresh();
        QImage image = widget.grab().toImage();
        platform::testing::saveArtifact(image, kArea, name);
        return image;
    }
    // Drops the alpha byte so that results compare with plain RGB values: 0xFFF7F7FB becomes
    // 0xF7F7FB.
    static QRgb pixel(const QImage& image, int x, int y) { return image.pixel(x, y) & 0xFFFFFF; }

    KitWindowQtApplication qt;
    FakeDelivery fake;
};

// ---- Look --------------------------------------------------------------

TEST_F(KitWindowTest, FontFallsBackToTheSystemFontByWeight) {
    vistrel::resetThemeFontsForTesting({}, true);  // no InterVariable anywhere
    // Without the variable font an in-between weight has to land on a named one: 432 becomes
    // regular and 517 medium, while 600 and 300 match semibold and light.
    EXPECT_EQ(betaFont(13, 432).weight(), vistrel::systemFont(13, vistrel::fontWeight::regular).weight());
    EXPECT_EQ(betaFont(13, 600).weight(), vistrel::systemFont(13, vistrel::fontWeight::semibold).weight());
    EXPECT_EQ(betaFont(13, 300).weight(), vistrel::systemFont(13, vistrel::fontWeight::light).weight());
    EXPECT_EQ(betaFont(13, 517).weight(), vistrel::systemFont(13, vistrel::fontWeight::medium).weight());
    // The theme fonts are shared by the whole process, so the normal lookup is restored for the
    // tests that follow. The checks above are EXPECTs, so a failing one still reaches this line.
    vistrel::resetThemeFontsForTesting();
}

TEST(KitStyleTest, ButtonOpacitiesAndSizes) {
    // A false first argument gives 0.45 whatever the second says, so a disabled button shows no
    // pressed look. With true, the second argument lowers 1.0 to 0.85.
    EXPECT_EQ(BKPrimaryButtonStyle::opacity(false, true), 0.45);
    EXPECT_EQ(BKPrimaryButtonStyle::opacity(false, false), 0.45);
    EXPECT_EQ(BKPrimaryButtonStyle::opacity(true, true), 0.85);
    EXPECT_EQ(BKPrimaryButtonStyle::opacity(true, false), 1.0);
    EXPECT_EQ(BKSecondaryButtonStyle::opacity(false), 0.45);
    // The compact form changes the height from 32 to 28; the same flag decides the padding.
    BKSecondaryButtonStyle compact{true};
    EXPECT_EQ(compact.height(), 28);
    EXPECT_EQ(compact.padding(), 10);
    EXPECT_EQ(BKSecondaryButtonStyle{}.height(), 32);
}

TEST_F(KitWindowTest, ChoicesMarksAndButtonsAsDrawn) {
    QWidget gallery;
    gallery.resize(420, 150);
    bool clicked = false;
    // Each widget gets the gallery as its parent, which deletes it when the gallery leaves scope,
    // so the raw pointers stay valid to the end of the test.
    auto* plain = new BKChoice("Minor", std::nullopt, false, [&] { clicked = true; }, &gallery);
    auto* chosen = new BKChoice("Idea", std::string("lightbulb"), true, nullptr, &gallery);
    plain->setGeometry(10, 10, plain->sizeHint().width(), 30);
    chosen->setGeometry(120, 10, chosen->sizeHint().width(), 30);
    EXPECT_EQ(plain->borderWidth(), 1.0);
    EXPECT_EQ(chosen->borderWidth(), 1.5);
    EXPECT_TRUE(chosen->isChecked());  // the selected trait
    EXPECT_FALSE(plain->isChecked());
    // The icon needs room of its own: "Idea" is the shorter word, yet its choice is the wider one.
    EXPECT_GT(chosen->sizeHint().width(), plain->sizeHint().width());
    plain->click();
    EXPECT_TRUE(clicked);
    EXPECT_FALSE(plain->isChecked());  // the owner selects, a click does not
    auto* workshop = new BetaMakerMark(BetaMaker::Mark::corvaneWorkshop(), &gallery);
    workshop->setGeometry(10, 60, 80, 80);
    auto* instruments = new BetaMakerMark(BetaMaker::Mark::corvaneInstruments(), &gallery);
    instruments->setGeometry(100, 60, 80, 80);
    EXPECT_EQ(workshop->accessibleName(), "Corvane Workshop");
    auto* primary = new BetaButton("Send", BetaButton::Kind::primary, &gallery);
    primary->setGeometry(200, 70, primary->sizeHint().width(), 32);
    auto* disabled = new BetaButton("Send", BetaButton::Kind::primary, &gallery);
    disabled->setGeometry(280, 70, disabled->sizeHint().width(), 32);
    disabled->setEnabled(false);
    auto* feedbackButton = new BetaFeedbackButton(false, &gallery);
    feedbackButton->setGeometry(200, 110, feedbackButton->sizeHint().width(), 28);
    EXPECT_EQ(feedbackButton->toolTip(), "Tell Corvane Workshop about a problem, an idea or something you like");
    // Without this the gallery would not paint its own palette's window colour, and the picture
    // would lack the kit's background.
    gallery.setAutoFillBackground(true);
    for (bool dark : {false, true}) {
        setDrawsDark(&gallery, dark);
        // The gallery is a plain QWidget that knows nothing of the kit's colours, so its
        // background is resolved by hand again for each appearance.
        QPalette palette = gallery.palette();
        palette.setColor(QPalette::Window, betaBackgroundColour.resolve(dark));
        gallery.setPalette(palette);
        QImage image = gallery.grab().toImage();
        platform::testing::saveArtifact(image, kArea, dark ? "gallery-dark" : "gallery-light");
        // The selected choice is filled with the selection colour, the primary button with the gradient.
        EXPECT_EQ(pixel(image, 125, 35), betaSelectionColour.resolve(dark).rgb() & 0xFFFFFF);
        // The button starts at (200, 70) and is 32 high, so (203, 86) lies 3 pixels inside its
        // left edge at half height, clear of the label. Bounds stand in for an exact colour
        // because the value changes along the gradient: strong blue with little green.
        QColor gradient = QColor::fromRgb(image.pixel(203, 86));
        EXPECT_GT(gradient.blue(), 180);
        EXPECT_LT(gradient.green(), 90);
        // The mark's centre of the monogram's ring is left of centre; the instruments mark fills its box.
        EXPECT_NE(pixel(image, 110, 100), pixel(image, 195, 145));
    }
}

// The host's side of the brand header: the kit's button and mark, hosted
// the way Vistrel's shell installs them.
struct HostedKitViews final : vistrel::BetaKitViews {
    // The caller receives ownership, so the kit's widget lives as long as the header's host keeps
    // it.
    std::unique_ptr<QWidget> makeFeedbackButton(bool iconOnly) override {
        return std::make_unique<BetaFeedbackButton>(iconOnly);
    }
    // The host passes the appearance in and it is set on the mark at once, since the mark has no
    // window yet to take it from.
    std::unique_ptr<QWidget> makeStudioMark(bool dark) override {
        auto mark = std::make_unique<CorvaneWorkshopMark>();
        setDrawsDark(mark.get(), dark);
        return mark;
    }
};

// The controls window's background behind the header.
struct ThemedBackdrop final : platform::ui::View {
    // Fills the whole bounds rather than the dirty part, and asks for the theme at each drawing,
    // so the colour follows the theme in force at that moment.
    void drawRect(QPainter& painter, const QRectF&) override {
        painter.fillRect(bounds(), vistrel::AppTheme::current().backgroundColour());
    }
};

TEST_F(KitWindowTest, TheBrandHeaderHostsTheKitsButtonAndMarks) {
    // Has to come before the widths are read: the first header column is measured from the
    // installed kit button, its natural width rounded up to a whole number.
    vistrel::installBetaKitViews(std::make_shared<HostedKitViews>());
    const double slotWidth = vistrel::headerColumnWidths(false)[0];
    EXPECT_EQ(slotWidth, std::ceil(BetaFeedbackButton(false).sizeHint().width()));
    for (bool dark : {false, true}) {
        // The appearance is switched before the theme state is reset and before the window is
        // made, so everything built in this pass starts from the same appearance.
        platform::ui::Application::shared().setAppearanceDark(dark);
        vistrel::resetThemeStateForTesting();
        platform::ui::Window window(platform::Rect(0, 0, 560, 140), platform::ui::style::titled);
        auto* content = new ThemedBackdrop();
        window.contentView()->addSubview(content);
        content->setFrame(QRectF(0, 0, 560, 140));
        auto* title = new vistrel::VistrelTitleButton();
        content->addSubview(title);
        title->setFrame(QRectF(20, 16, 300, 64));
        // The header credit is placed at its own natural size, while the smaller credit below is
        // given a fixed frame; both must still draw their mark.
        const QSizeF natural = vistrel::CorvaneWorkshopHeaderCredit::naturalSize();
        auto* header = new vistrel::CorvaneWorkshopHeaderCredit();
        content->addSubview(header);
        header->setFrame(QRectF(QPointF(20, 100), natural));
        auto* slot = new vistrel::BetaFeedbackSlot();
        content->addSubview(slot);
        slot->setFrame(QRectF(400, 33, slotWidth, 34));
        auto* credit = new vistrel::CorvaneWorkshopCredit();
        content->addSubview(credit);
        credit->setFrame(QRectF(300, 100, 220, 24));
        // Stops the test here if a hosted view is absent, because the lines below use the marks'
        // pointers without checking them.
        ASSERT_TRUE(slot->host() && header->mark() && credit->mark());
        EXPECT_EQ(vistrel::hoverHelpText(slot), "Tell Corvane Workshop about a problem, an idea or something you like");
        // The whole host is grabbed, so window coordinates serve directly as image coordinates.
        // The slot starts at (400, 33) and is 34 high, which puts (404, 50) just inside its left
        // edge at half height.
        QImage image = window.host()->grab().toImage();
        platform::testing::saveArtifact(image, kArea, dark ? "brand-header-dark" : "brand-header-light");
        // The button's surface in the window's appearance; the marks in the studio's violets.
        EXPECT_EQ(pixel(image, 404, 50), betaSurfaceColour.resolve(dark).rgb() & 0xFFFFFF);
        for (const QRectF mark : {header->mark()->convertRectToWindow(header->mark()->bounds()),
                                  credit->mark()->convertRectToWindow(credit->mark()->bounds())}) {
            // Counts pixels with strong blue and little green instead of comparing one exact
            // colour, since smoothed edges blend with the background. More than 10 of them in the
            // mark's rectangle means that something violet was drawn there.
            int violet = 0;
            for (int y = int(mark.top()); y < int(mark.bottom()); ++y)
                for (int x = int(mark.left()); x < int(mark.right()); ++x) {
                    QColor c = QColor::fromRgb(image.pixel(x, y));
                    violet += c.blue() > 150 && c.green() < 110;
                }
            EXPECT_GT(violet, 10) << "no mark drawn at " << mark.x() << "," << mark.y();
        }
        // A click on the slot opens the feedback window once the kit runs.
        CorvaneBeta::start(configuration());
        // The point is 10 to the right of the slot's left edge. In the second pass the start just
        // before this is a repeat and changes nothing, so the click works on the kit already
        // running.
        platform::ui::testing::click(window, QPointF(410, 50));
        ASSERT_NE(FeedbackWindowController::current(), nullptr);
        // Closing the window and running its events leaves none open, so the dark pass has to open
        // one again to satisfy its own check.
        FeedbackWindowController::closeCurrent();
        QApplication::processEvents();
    }
    // The forced appearance and the installed views are process-wide, so both are taken back
    // before other tests draw.
    platform::ui::Application::shared().setAppearanceDark(std::nullopt);
    vistrel::installBetaKitViews(nullptr);
}

TEST(PathReaderTest, CharacterReader) {
    // After the first pair a move command goes on taking pairs without a new letter, so 30 40 adds
    // a second element.
    QPainterPath a = readPathCharacters("M10 20 30 40");
    ASSERT_EQ(a.elementCount(), 2);
    EXPECT_TRUE(a.elementAt(0).isMoveTo());
    EXPECT_EQ(QPointF(a.elementAt(0)), QPointF(10, 20));
    EXPECT_EQ(QPointF(a.elementAt(1)), QPointF(30, 40));
    // A comma separates numbers just as a blank does. The last 30 has no partner to form a point,
    // so it adds nothing.
    QPainterPath b = readPathCharacters("M0 0L10,20 30");
    ASSERT_EQ(b.elementCount(), 2);
    EXPECT_EQ(QPointF(b.elementAt(1)), QPointF(10, 20));
    // A quadratic curve takes two pairs, a control point and an end point, so it ends at (2, 2).
    // The pair 3 3 left over is too short for another curve and is dropped. QPainterPath stores
    // the curve as a cubic, hence three elements after the move.
    QPainterPath q = readPathCharacters("M0 0Q1 1 2 2 3 3");
    EXPECT_EQ(q.elementCount(), 4);  // the curve and its two control elements
    EXPECT_EQ(QPointF(q.elementAt(3)), QPointF(2, 2));
    // Lowercase commands are not read: the relative line adds nothing and the move stands alone.
    EXPECT_EQ(readPathCharacters("M0 0l5 5").elementCount(), 1);
    // A number with two points counts as 0 but keeps its place, so the 4 is still the y value and
    // the result is (0, 4).
    QPainterPath bad = readPathCharacters("M1.2.3 4");
    EXPECT_EQ(QPointF(bad.elementAt(0)), QPointF(0, 4));
    // A minus sign begins a new number without any separator, so "-1-2" is the pair (-1, -2) and
    // "3-4" the pair (3, -4).
    QPainterPath minus = readPathCharacters("M-1-2L3-4");
    EXPECT_EQ(QPointF(minus.elementAt(0)), QPointF(-1, -2));
    EXPECT_EQ(QPointF(minus.elementAt(1)), QPointF(3, -4));
    QPainterPath cubic = readPathCharacters("M0 0C1 1 2 2 3 3Z");
    EXPECT_EQ(QPointF(cubic.elementAt(3)), QPointF(3, 3));
}

TEST(PathReaderTest, TokenReader) {
    // In this reader a letter may be joined to the first number of its pair. The piece "x5" is no
    // known command, and the points read before it must survive; how many elements follow is left
    // open.
    QPainterPath fused = readPathTokens("M10 20 L30 40 x5 Z");
    ASSERT_GE(fused.elementCount(), 2);
    EXPECT_EQ(QPointF(fused.elementAt(0)), QPointF(10, 20));
    EXPECT_EQ(QPointF(fused.elementAt(1)), QPointF(30, 40));
    // Closing the first figure does not end the reading. Only the last element is checked, so the
    // test does not depend on how the close itself is stored.
    QPainterPath two = readPathTokens("M0 0 L10 0 L10 10 Z M20 20 L30 30");
    EXPECT_EQ(QPointF(two.elementAt(two.elementCount() - 1)), QPointF(30, 30));
    QPainterPath junk = readPathTokens("M1 2 L3 4.4.4 4");  // a piece that is no number is skipped
    EXPECT_EQ(QPointF(junk.elementAt(1)), QPointF(3, 4));
}

TEST(PathReaderTest, FittingKeepsTheShape) {
    QPainterPath square;
    square.addRect(0, 0, 10, 10);
    // One scale serves both directions, the smaller of 200/10 and 100/10. At 10 the square becomes
    // 100 by 100, and the 100 left over in width is split evenly, so x starts at 50.
    QRectF fitted = fitOutline(square, QRectF(0, 0, 10, 10), QRectF(0, 0, 200, 100)).boundingRect();
    EXPECT_EQ(fitted, QRectF(50, 0, 100, 100));
    EXPECT_EQ(MonogramShape{}.path(QRectF(0, 0, 100, 100)).boundingRect().height(), 100);
    // In a box of 90 by 200 the width is the tighter limit, so the outline spans all 90. The
    // tolerance absorbs rounding from the scaling.
    EXPECT_NEAR(CVMonogramShape{}.path(QRectF(0, 0, 90, 200)).boundingRect().width(), 90, 1e-9);
}

// ---- Model -------------------------------------------------------------

TEST(FeedbackRecordTest, SummaryEmailAndCanSend) {
    BetaFeedback f;
    // Blanks, tabs and line breaks alone count as an empty summary, which cannot be sent.
    f.summary = " \t\n ";
    EXPECT_FALSE(canSend(f));
    f.summary = "  two\nlines  ";
    // Outer blanks are cut off and an inner line break turns into one blank, which keeps the
    // summary on a single line.
    EXPECT_EQ(trimmedSummary(f), "two lines");
    f.summary = "a\r\nb";
    // Carriage return and line feed are replaced one by one, so the pair leaves two blanks.
    EXPECT_EQ(trimmedSummary(f), "a  b");
    // The limit applies to the trimmed text: these 204 characters shrink to 200, the longest
    // summary allowed, and 201 is refused.
    f.summary = "  " + std::string(200, 's') + "  ";
    EXPECT_TRUE(canSend(f));
    f.summary = std::string(201, 's');
    EXPECT_FALSE(canSend(f));
    f.summary = "ok";
    // For the details 20000 characters still pass and one more does not.
    f.details = std::string(20000, 'd');
    EXPECT_TRUE(canSend(f));
    f.details += "d";
    EXPECT_FALSE(canSend(f));
    f.details.clear();
    struct Case {
        const char* email;
        bool valid;
    } cases[] = {{"", true}, {"   ", true}, {"a@b.co", true}, {"a@b.c", false}, {"a b@c.de", false},
                 {"a@@b.de", false}, {"  a@b.co  ", true}, {"a@b.c.de", true}, {"@b.de", false}};
    // The summary is "ok" and the details are empty by now, so canSend depends on the address
    // alone and must agree with hasValidEmail.
    for (const Case& c : cases) {
        f.email = c.email;
        EXPECT_EQ(hasValidEmail(f), c.valid) << c.email;
        EXPECT_EQ(canSend(f), c.valid) << c.email;
    }
}

TEST_F(KitWindowTest, PreviewThenSendSendsThePreviewedBytes) {
    // This test never starts the kit, so the store is given its folder by hand; the log line
    // checked at the end needs a place to go.
    store->setFolder(folder());
    BetaFeedback f;
    f.summary = "Broken";
    auto m = model(f);
    // Builds the report and keeps its bytes. As long as the record is not edited, send passes on
    // those same bytes, so the tester sends exactly what was shown.
    m->showPreview();
    ASSERT_TRUE(m->preview());
    system.virtualClock().setWallClock(system.clock().wallReading() + 5s);  // a later stamp would differ
    m->send();
    m->send();  // already sending: nothing
    ASSERT_EQ(fake.uploads.size(), 1u);
    EXPECT_EQ(fake.uploads[0], *m->preview());
    EXPECT_EQ(m->stage().kind, FeedbackModel::Stage::Kind::sending);
    // The first field is the report's id and the second the error; an empty error means success
    // and moves the stage to sent.
    fake.pending[0]({"id-1", std::nullopt});
    EXPECT_EQ(m->stage(), FeedbackModel::Stage::sent("id-1"));
    // The log line is written on the store's queue, so the queue must run before the file is read.
    system.runUntilIdle();
    EXPECT_NE(readText(folder() + "/activity-2025-03-01.log").find("beta.feedback_send diagnostics=false"), std::string::npos);
}

TEST_F(KitWindowTest, AnEditAfterThePreviewSendsFreshBytes) {
    BetaFeedback f;
    f.summary = "Broken";
    auto m = model(f);
    m->showPreview();
    // A copy, because the edit that follows makes the kept preview out of date.
    std::string previewed = *m->preview();
    m->edit([](BetaFeedback& r) { r.summary = "Broken!"; });
    m->send();
    ASSERT_EQ(fake.uploads.size(), 1u);
    // The edit discards the kept bytes, so send builds a new report that carries the changed
    // summary.
    EXPECT_NE(fake.uploads[0], previewed);
    EXPECT_EQ(nlohmann::json::parse(fake.uploads[0])["summary"], "Broken!");
}

TEST_F(KitWindowTest, FailureThenMailAttachesTheFailedAttemptUntilAnEdit) {
    BetaFeedback f;
    f.kind = BetaFeedback::Kind::problem;
    f.summary = "  It crashed \n";
    auto m = model(f);
    m->send();
    // An answer with an error and no id moves the model to failed, and the bytes of that attempt
    // are kept for the mail.
    fake.pending[0]({{}, BetaSendError::unreachable("No connection.")});
    EXPECT_EQ(m->stage(), FeedbackModel::Stage::failed(BetaSendError::unreachable("No connection.")));
    m->sendByEmail();
    ASSERT_EQ(fake.mails.size(), 1u);
    // Mail attaches the very bytes that failed to upload. The subject is made from the kind's
    // title and the trimmed summary, so "  It crashed \n" reads as "It crashed".
    EXPECT_EQ(fake.mails[0].first, fake.uploads[0]);
    EXPECT_EQ(fake.mails[0].second, "[Vistrel beta] Problem: It crashed");
    // Mailing does not count as sending: the stage stays failed, so the tester can still try the
    // upload again.
    EXPECT_EQ(m->stage().kind, FeedbackModel::Stage::Kind::failed);
    // After an edit the mail's report is built afresh, so subject and report agree.
    m->edit([](BetaFeedback& r) { r.summary = "It froze"; });
    m->sendByEmail();
    EXPECT_EQ(fake.mails[1].second, "[Vistrel beta] Problem: It froze");
    EXPECT_EQ(nlohmann::json::parse(fake.mails[1].first)["summary"], "It froze");
    // Try again: a sendable record goes out again.
    m->send();
    EXPECT_EQ(fake.uploads.size(), 2u);
}

// ---- Form and window ---------------------------------------------------

TEST_F(KitWindowTest, FormLightAndDarkWithBothBackgrounds) {
    CorvaneBeta::start(configuration());
    std::string light = system.root() + "/light.png";
    std::string dark = system.root() + "/dark.png";
    // The form comes out 580 wide and as high as the third argument asks, drawn to a file without
    // a window having been opened by the test.
    ASSERT_TRUE(CorvaneBeta::renderForm(BetaFeedback{}, false, 760, light));
    ASSERT_TRUE(CorvaneBeta::renderForm(BetaFeedback{}, true, 760, dark));
    QImage lightImage(QString::fromStdString(light));
    QImage darkImage(QString::fromStdString(dark));
    platform::testing::saveArtifact(lightImage, kArea, "form-light");
    platform::testing::saveArtifact(darkImage, kArea, "form-dark");
    EXPECT_EQ(lightImage.size(), QSize(580, 760));
    // A point 4 pixels in from the corner lies in the margin, where only the background shows.
    EXPECT_EQ(pixel(lightImage, 4, 4), 0xF7F7FBu);
    EXPECT_EQ(pixel(darkImage, 4, 4), 0x0D0D12u);
    // The divider above the bottom row in the border colour.
    bool lightBorder = false, darkBorder = false;
    // The divider's height depends on the layout of the form, so the test searches the middle
    // column, x 290 of 580, through the lower 160 rows instead of fixing a row.
    for (int y = 600; y < 760; ++y) {
        lightBorder = lightBorder || pixel(lightImage, 290, y) == 0xE4E4EEu;
        darkBorder = darkBorder || pixel(darkImage, 290, y) == 0x2A2A3Au;
    }
    EXPECT_TRUE(lightBorder);
    EXPECT_TRUE(darkBorder);
    BetaFeedback crashed;
    crashed.afterCrash = true;
    ASSERT_TRUE(CorvaneBeta::renderForm(crashed, false, 760, system.root() + "/crash.png"));
    platform::testing::saveArtifact(QImage(QString::fromStdString(system.root() + "/crash.png")), kArea, "form-after-crash");
    // The whole form with diagnostics ticked, every section in view.
    BetaFeedback whole;
    whole.includeDiagnostics = true;
    for (bool inDark : {false, true}) {
        // Both passes write to the same path, so each picture is read back and stored before the
        // next pass replaces it.
        const std::string path = system.root() + "/whole.png";
        ASSERT_TRUE(CorvaneBeta::renderForm(whole, inDark, 1180, path));
        platform::testing::saveArtifact(QImage(QString::fromStdString(path)), kArea, inDark ? "form-whole-dark" : "form-whole-light");
    }
}

TEST_F(KitWindowTest, RenderBeforeStartWritesNothing) {
    std::string path = system.root() + "/none.png";
    // The form needs the stored configuration, which exists only once the kit has started; false
    // comes back and no file is left.
    EXPECT_FALSE(CorvaneBeta::renderForm(BetaFeedback{}, false, 760, path));
    EXPECT_FALSE(platform::files::exists(path));
}

TEST_F(KitWindowTest, FormFollowsTheRecord) {
    auto m = model();
    // The view shares the model, so the test can click in the form and read the record, and the
    // second argument is a callback this test has no use for.
    BetaFeedbackView view(m, [] {});
    const auto& p = view.parts();
    EXPECT_EQ(p.title->text(), "Tell us about Vistrel");
    EXPECT_FALSE(p.severitySection->isHidden());
    p.severities[2]->click();
    EXPECT_EQ(m->feedback().severity, BetaFeedback::Severity::blocking);
    // Clicking the severity already chosen clears it, so the field goes back to empty. Severity is
    // optional.
    p.severities[2]->click();
    EXPECT_FALSE(m->feedback().severity);
    // Chosen here so that the end of the loop can show it outlasting the kinds that hide the
    // section.
    p.severities[1]->click();
    const char* names[] = {"form-problem", "form-confusing", "form-idea", "form-love"};
    const char* placeholders[] = {"What happened, and what did you expect to happen?",
                                  "What were you trying to do, and what got in the way?", "What would you like Vistrel to do?",
                                  "What do you like? It helps us keep it."};
    for (std::size_t i = 0; i < 4; ++i) {
        // The buttons follow the order of the names above. Only index 0, a problem, shows the
        // severity section; the other three hide it and change the placeholder alone.
        p.kinds[i]->click();
        EXPECT_EQ(p.detailsPlaceholder->text(), placeholders[i]);
        EXPECT_EQ(p.severitySection->isHidden(), i != 0);
        draw(view, names[i], false);
    }
    p.kinds[0]->click();
    EXPECT_TRUE(p.severities[1]->selected());  // kept while hidden
    // Summary limit and the Send button.
    EXPECT_FALSE(p.send->isEnabled());
    p.summary->setText(QString(201, 's'));
    // Qt emits textEdited for typing but not for setText, so the test emits it by hand; without
    // that the record would not learn of the new text.
    emit p.summary->textEdited(p.summary->text());
    EXPECT_FALSE(p.summaryLimit->isHidden());
    EXPECT_FALSE(p.send->isEnabled());
    // 203 characters are in the field, but the three trailing blanks do not count, so the text is
    // exactly at the limit of 200 and Send comes back.
    p.summary->setText(QString(200, 's') + "   ");
    emit p.summary->textEdited(p.summary->text());
    EXPECT_TRUE(p.summaryLimit->isHidden());
    EXPECT_TRUE(p.send->isEnabled());
    // E-mail message.
    EXPECT_EQ(p.emailMessage->text().left(12), "Receive news");
    p.email->setText("a b@c.de");
    emit p.email->textEdited(p.email->text());
    EXPECT_EQ(p.emailMessage->text(), "That doesn\u2019t look like an email address.");
    EXPECT_EQ(p.emailMessage->palette().color(QPalette::WindowText).rgb() & 0xFFFFFF, 0xD85F72u);
    // The summary is fine at this point, so the bad address alone holds Send back.
    EXPECT_FALSE(p.send->isEnabled());
    // One blank hides the placeholder.
    p.details->setPlainText(" ");
    EXPECT_TRUE(p.detailsPlaceholder->isHidden());
    // setChecked emits its change signal even from code, so unlike the text fields this needs no
    // signal sent by hand.
    p.diagnostics->setChecked(true);
    EXPECT_TRUE(m->feedback().includeDiagnostics);
}

TEST_F(KitWindowTest, BottomRowByStageAndTheThankYouScreen) {
    BetaFeedback f;
    f.summary = "It broke";
    f.email = "  tester@example.co ";
    auto m = model(f);
    BetaFeedbackView view(m, [] {});
    const auto& p = view.parts();
    // The fake keeps the answer back, so the form stays in its sending state while the next lines
    // look at it.
    p.send->click();
    EXPECT_FALSE(p.sendingIndicator->isHidden());
    EXPECT_FALSE(p.send->isEnabled());
    draw(view, "form-sending", false);
    fake.pending[0]({{}, BetaSendError::refused("The server answered 404.")});
    EXPECT_EQ(p.failure->text(), "Couldn\u2019t send: The server answered 404.");
    // isVisibleTo asks whether the button would show if the form did, so it also notices a hidden
    // parent row and works although the form is never put on screen.
    EXPECT_TRUE(p.cancel->isHidden() || !p.cancel->isVisibleTo(&view));
    QImage failed = draw(view, "form-failed", false);
    // Trying again starts a second upload, which is why the next answer goes to pending[1].
    p.tryAgain->click();
    fake.pending[1]({"r-2", std::nullopt});
    // The address was typed with blanks around it and appears here trimmed.
    EXPECT_EQ(p.thankYouMessage->text(),
              "Your report has reached Corvane Workshop. We\u2019ll email tester@example.co when there\u2019s a new Vistrel beta.");
    QImage thanks = draw(view, "thank-you", false);
    // The success mark in its colour somewhere in the middle column.
    bool green = false;
    // The mark's exact row depends on the layout, so the middle column is searched from 200 to 499
    // and the search ends at the first match.
    for (int y = 200; y < 500 && !green; ++y) green = pixel(thanks, 290, y) == 0x53C78Cu;
    EXPECT_TRUE(green);
    draw(view, "thank-you-dark", true);
}

TEST_F(KitWindowTest, PreviewSheet) {
    // The size reads as whole kilobytes plus one: 1023 bytes give 0 + 1, and 1024 give 1 + 1. It
    // counts UTF-8 bytes, not characters, so 512 characters of two bytes each also give 2.
    EXPECT_EQ(PreviewSheet::sizeText(QString(1023, 'a')), "1 KB");
    EXPECT_EQ(PreviewSheet::sizeText(QString(1024, 'a')), "2 KB");
    EXPECT_EQ(PreviewSheet::sizeText(QString(512, QChar(0xE9))), "2 KB");  // two bytes each
    CorvaneBeta::start(configuration());
    CorvaneBeta::openFeedbackWindow();
    auto* controller = FeedbackWindowController::current();
    ASSERT_TRUE(controller);
    BetaFeedbackView* view = controller->view();
    view->parts().summary->setText("Look");
    emit view->parts().summary->textEdited("Look");
    // The sheet is not opened directly: the form puts it up in response to the model holding a
    // preview, and its text must equal those bytes.
    controller->model()->showPreview();
    ASSERT_TRUE(view->sheet());
    EXPECT_EQ(view->sheet()->textView()->toPlainText().toStdString(), *controller->model()->preview());
    setDrawsDark(view->sheet(), false);
    platform::testing::saveArtifact(view->sheet()->grab().toImage(), kArea, "preview-sheet");
    EXPECT_EQ(view->sheet()->size(), QSize(640, 560));
    view->sheet()->doneButton()->click();
    // Done clears the preview in the model; pending events are handled before the test checks that
    // the sheet has gone.
    QApplication::processEvents();
    EXPECT_FALSE(controller->model()->preview());
    EXPECT_FALSE(view->sheet());
}

TEST_F(KitWindowTest, OneWindowReusedAndFreshAfterClosing) {
    // Neither call may open a window yet, since no configuration is stored.
    CorvaneBeta::showFeedback(BetaFeedback::Kind::idea, false);
    CorvaneBeta::openFeedbackWindow();
    EXPECT_FALSE(FeedbackWindowController::current()) << "not before start";
    CorvaneBeta::start(configuration());
    CorvaneBeta::showFeedback(BetaFeedback::Kind::idea, false);
    auto* first = FeedbackWindowController::current();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->window()->windowTitle(), "Beta Feedback \u00b7 Vistrel");
    EXPECT_FALSE(first->window()->windowFlags() & Qt::WindowMinimizeButtonHint);
    first->model()->edit([](BetaFeedback& f) { f.summary = "typed"; });
    // With a window open and no crash to report, the request only reuses that window. The kind
    // stays idea, so a second menu click cannot overwrite what the tester has begun.
    CorvaneBeta::showFeedback(BetaFeedback::Kind::love, false);
    EXPECT_EQ(FeedbackWindowController::current(), first);
    EXPECT_EQ(first->model()->feedback().kind, BetaFeedback::Kind::idea);
    // A crash does change the open record: it becomes a problem whatever kind was passed, here
    // love, and is marked afterCrash, while the summary already typed stays.
    CorvaneBeta::showFeedback(BetaFeedback::Kind::love, true);
    EXPECT_EQ(first->model()->feedback().kind, BetaFeedback::Kind::problem);
    EXPECT_TRUE(first->model()->feedback().afterCrash);
    EXPECT_EQ(first->model()->feedback().summary, "typed");
    EXPECT_EQ(first->view()->parts().title->text(), "Vistrel quit unexpectedly. What happened?");
    first->window()->close();
    // The controller goes away once the close has been handled, so first must not be used from
    // here on.
    QApplication::processEvents();
    EXPECT_FALSE(FeedbackWindowController::current());
    CorvaneBeta::openFeedbackWindow();
    ASSERT_TRUE(FeedbackWindowController::current());
    // The new window begins with an empty record and the editing stage; neither "typed" nor the
    // crash mark carries over.
    EXPECT_EQ(FeedbackWindowController::current()->model()->feedback(), BetaFeedback{});
    EXPECT_EQ(FeedbackWindowController::current()->model()->stage(), FeedbackModel::Stage::editing());
}

TEST_F(KitWindowTest, AfterCrashAlertOpensAnAfterCrashReport) {
    std::vector<std::string> alerts;
    // Joins both texts and both button titles into one string for a single comparison. Answering
    // with the first button stands for agreeing to tell, and that opens the report.
    platform::ui::Alert::setTestResponder([&](const platform::ui::Alert& alert) {
        alerts.push_back(alert.messageText + "|" + alert.informativeText + "|" + alert.buttons[0] + "|" + alert.buttons[1]);
        return platform::ui::kAlertFirstButtonReturn;
    });
    CorvaneBeta::askAboutCrash();
    EXPECT_TRUE(alerts.empty());
    CorvaneBeta::start(configuration());
    // No crash has been set up and the clock is not advanced, so the one alert comes from this
    // direct call and not from the delayed prompt.
    CorvaneBeta::askAboutCrash();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0],
              "Vistrel quit unexpectedly last time. Tell us what happened?|A few words help us fix it. You choose what to "
              "send.|Tell Us\u2026|Not Now");
    ASSERT_TRUE(FeedbackWindowController::current());
    EXPECT_TRUE(FeedbackWindowController::current()->model()->feedback().afterCrash);
}

// ---- Menus -------------------------------------------------------------

TEST_F(KitWindowTest, MenuHelpers) {
    auto& application = platform::ui::Application::shared();
    auto main = std::make_unique<platform::ui::Menu>("Main");
    auto& appItem = main->addItem("Vistrel");
    // The reference points into the menu tree that the application is about to own. It stays
    // usable only until another main menu replaces this one.
    auto& appMenu = appItem.setSubmenu(std::make_unique<platform::ui::Menu>("Vistrel"));
    appMenu.addItem("Settings\u2026");
    appMenu.addItem("About Vistrel");
    appMenu.addItem("Quit Vistrel");
    auto& helpItem = main->addItem("Help");
    auto& help = helpItem.setSubmenu(std::make_unique<platform::ui::Menu>("Help"));
    application.setMainMenu(std::move(main));

    CorvaneBeta::addToHelpMenu();
    // Each helper is called twice to show that a repeat finds the item already there and adds
    // nothing.
    CorvaneBeta::addToHelpMenu();
    ASSERT_EQ(help.items.size(), 1u);  // an empty menu gets no separator
    EXPECT_EQ(help.items[0]->title, "Send Beta Feedback\u2026");
    EXPECT_EQ(help.items[0]->actionName, "open:");
    EXPECT_EQ(help.items[0]->target, &MenuTarget::shared());

    CorvaneBeta::addUpdateItemToAppMenu();
    CorvaneBeta::addUpdateItemToAppMenu();
    ASSERT_EQ(appMenu.items.size(), 4u);
    // Settings is at 0 and About at 1, so the update item goes in directly after About and pushes
    // Quit to 3.
    EXPECT_EQ(appMenu.items[2]->title, "Check for Beta Update\u2026");
    EXPECT_EQ(appMenu.items[2]->actionName, "checkForUpdate:");

    // Without an About item the update item goes first; an item with the action already there is kept alone.
    auto other = std::make_unique<platform::ui::Menu>("Main");
    auto& first = other->addItem("App").setSubmenu(std::make_unique<platform::ui::Menu>("App"));
    first.addItem("Quit");
    auto& more = other->addItem("Help").setSubmenu(std::make_unique<platform::ui::Menu>("Help"));
    more.addItem("Vistrel Help");
    application.setMainMenu(std::move(other));
    CorvaneBeta::addUpdateItemToAppMenu();
    EXPECT_EQ(first.items[0]->actionName, "checkForUpdate:");
    CorvaneBeta::addToHelpMenu();
    // A menu that already has an item gets a separator first: Vistrel Help, the separator, then
    // the feedback item.
    ASSERT_EQ(more.items.size(), 3u);
    EXPECT_TRUE(more.items[1]->separator);
    auto elsewhere = std::make_unique<platform::ui::Menu>("Main");
    auto& third = elsewhere->addItem("App").setSubmenu(std::make_unique<platform::ui::Menu>("App"));
    // The title differs from the kit's own, so it is the action name that marks the item as
    // present and keeps a second one out.
    third.addItem("Check", "checkForUpdate:", [](platform::ui::MenuItem&) {});
    application.setMainMenu(std::move(elsewhere));
    CorvaneBeta::addUpdateItemToAppMenu();
    EXPECT_EQ(third.items.size(), 1u);

    // The items' actions: before start nothing opens. (The earlier menus,
    // `help` among them, went with the main menus that replaced them.)
    auto early = CorvaneBeta::makeMenuItem();
    // The action can be run before start without harm: it finds no configuration and opens
    // nothing.
    early->action(*early);
    EXPECT_FALSE(FeedbackWindowController::current());
    CorvaneBeta::start(configuration());
    // The same kind of item, run after start, does open the window, so whether it works is decided
    // at the click and not by the menu.
    auto item = CorvaneBeta::makeMenuItem();
    item->action(*item);
    EXPECT_TRUE(FeedbackWindowController::current());
}

}  // namespace
}  // namespace corvane
