// The update window drawn: the facade's rendering of an offer and of up to
// date, light and dark, and the open window checking, downloading and
// failed, kept as PNGs; and the diagnosis of the update source.
#include <QImage>
#include <QLabel>
#include <filesystem>

#include "CorvaneBetaKit/core/BetaStyles.h"
#include "CorvaneBetaKit/core/BetaWidgets.h"
#include "CorvaneBetaKit/updates/UpdateView.h"
#include "UpdateArchiveFixture.h"
#include "UpdateTestFixture.h"
#include "platform/testing/Artifacts.h"
#include "platform/workspace/Workspace.h"

namespace corvane {
namespace {

using Stage = UpdateModel::Stage;
using platform::testing::LoopbackHttpServer;

// The base feed offers build 121; its version list is swapped for two whole-number builds and two
// that are not. With 119 installed, a parser that stopped at the dot would read "120.5" as 120 and
// list it, so that entry catches lenient parsing.
nlohmann::json offerFeed() {
    auto feed = testing::feedJson("121");
    feed["latest"]["version"] = "2.0";
    feed["versions"] = nlohmann::json::array(
        {{{"version", "2.0"}, {"build", "121"}, {"changes", {"Sharper text on external displays.", "A calmer update window."}}},
         {{"version", "1.9.5"}, {"build", "120"}, {"changes", {"Installed already."}}},
         {{"version", "1.9.8"}, {"build", "119b"}, {"changes", {"Not a number: never listed."}}},
         {{"version", "1.9.9"}, {"build", "120.5"}, {"changes", {"Not a number either."}}}});
    return feed;
}

// Whether most of a colour's channels are near the expected colour.
bool near(const QColor& actual, const QColor& expected, int tolerance = 6) {
    // Red, green and blue must each be within the tolerance, limits included; alpha is not
    // compared. With the default of 6, a red of 100 matches 106 but not 107.
    return std::abs(actual.red() - expected.red()) <= tolerance && std::abs(actual.green() - expected.green()) <= tolerance &&
           std::abs(actual.blue() - expected.blue()) <= tolerance;
}

// Pixels close to the accent colour inside `area`.
int accentPixels(const QImage& image, const QRect& area, bool dark) {
    QColor accent = betaAccentColour.resolve(dark);
    int count = 0;
    // QRect's bottom() and right() are the last row and column inside the rectangle, hence <=.
    // QRect(70, 20, 120, 20) covers x 70 to 189 and y 20 to 39. The area must lie within the
    // image, since pixelColor has no valid colour outside it.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (near(image.pixelColor(x, y), accent, 40)) ++count;
    return count;
}

// Stands in for the platform's workspace and records each address it is asked to open, so a test
// can click a link button without starting a browser.
class OpenedAddresses final : public platform::Workspace {
public:
    std::vector<std::string> opened;
    // The completion callback is dropped, so code that waits for an application to open would
    // never hear back from this class.
    void openApplication(const std::string&, const std::vector<std::string>&, std::function<void(platform::Status)>) override {}
    // The comma operator records the address first and then returns true, so the caller sees a
    // successful open.
    bool openURL(const std::string& url) override { return opened.push_back(url), true; }
    bool activateApplication(pid_t) override { return true; }
    bool revealFile(const std::string&) override { return true; }
    bool canComposeMail(const platform::MailDraft&) override { return false; }
    bool composeMail(const platform::MailDraft&) override { return false; }
};

class UpdateRenderTest : public testing::UpdateTest {
protected:
    std::string artifact(const std::string& name) { return system.root() + "/" + name + ".png"; }
    // Draws through the facade to a PNG and reads that file back, so the written file is what gets
    // tested. A failed drawing does not stop here: the image is then null with size 0x0, and
    // callers must assert the size before reading pixels.
    QImage render(const nlohmann::json& feed, const std::string& installed, bool dark, const std::string& name) {
        std::string path = artifact(name);
        EXPECT_TRUE(CorvaneBeta::renderUpdate(feed.dump(), installed, dark, path));
        QImage image(QString::fromStdString(path));
        platform::testing::saveArtifact(image, "beta-kit", name);
        return image;
    }
    // Needs an open window, since current() is used unchecked. The image is in device pixels, so
    // the sizes the tests expect hold at a pixel ratio of 1; at 2, a 520x240 view would come out
    // as 1040x480.
    QImage grabWindow(const std::string& name) {
        flushQt();
        QImage image = UpdateWindowController::current()->view()->grab().toImage();
        platform::testing::saveArtifact(image, "beta-kit", name);
        return image;
    }
};

TEST_F(UpdateRenderTest, BeforeStartNothingIsDrawnOrDiagnosed) {
    EXPECT_FALSE(CorvaneBeta::renderUpdate(offerFeed().dump(), "120", false, artifact("none")));
    EXPECT_FALSE(platform::files::exists(artifact("none")));
    std::optional<std::string> text;
    // The event loop is not run before the next check, so the answer has to arrive during this
    // very call.
    CorvaneBeta::checkUpdateSource([&](std::string t) { text = t; });
    EXPECT_EQ(text, "not started");
}

TEST_F(UpdateRenderTest, OfferAndUpToDateInBothAppearances) {
    CorvaneBeta::start(configuration("120"));
    for (bool dark : {false, true}) {
        std::string look = dark ? "dark" : "light";
        QImage offer = render(offerFeed(), "120", dark, "update-offer-" + look);
        ASSERT_EQ(offer.size(), QSize(520, 560));
        EXPECT_TRUE(near(offer.pixelColor(2, 2), betaBackgroundColour.resolve(dark)));
        // The change list sits on the surface colour inside its box.
        EXPECT_TRUE(near(offer.pixelColor(260, 380), betaSurfaceColour.resolve(dark)))
            << offer.pixelColor(260, 380).name().toStdString();
        // The accent caption at the top left, the primary button at the bottom right.
        EXPECT_GT(accentPixels(offer, QRect(70, 20, 120, 20), dark), 5);
        // Passes if the area holds an accent pixel or if the sampled point differs from the
        // background: with no accent pixels, a differing sample still gives 0 + 1 > 0.
        EXPECT_GT(accentPixels(offer, QRect(380, 500, 130, 50), dark) +
                      static_cast<int>(!near(offer.pixelColor(470, 530), betaBackgroundColour.resolve(dark))),
                  0);

        // The same feed with 121 installed: its latest build is no longer newer, so the short
        // up-to-date layout is drawn instead of the offer.
        QImage upToDate = render(offerFeed(), "121", dark, "update-uptodate-" + look);
        ASSERT_EQ(upToDate.size(), QSize(520, 240));
        EXPECT_TRUE(near(upToDate.pixelColor(518, 2), betaBackgroundColour.resolve(dark)));
    }
    EXPECT_FALSE(CorvaneBeta::renderUpdate("{\"app\":1}", "120", false, artifact("bad")));
}

TEST_F(UpdateRenderTest, OfferListsNewerReleasesOnly) {
    // With 119 installed, both 121 and 120 count as newer, so two releases are listed; with 120
    // the 1.9.5 entry would drop out.
    CorvaneBeta::start(configuration("119"));
    auto feed = *UpdateFeed::decode(offerFeed().dump());
    auto model = UpdateWindowController::show(*CorvaneBeta::storedConfiguration(), Stage::available(feed));
    const auto& parts = UpdateWindowController::current()->view()->parts();
    ASSERT_NE(parts.bodyText, nullptr);
    EXPECT_EQ(parts.bodyText->text(), QString::fromUtf8("Vistrel 2.0 is ready. You have 1.9."));
    QStringList texts;
    // findChildren walks the widget tree in child order, so the comparison below also fixes the
    // order: each release's heading, then its changes, newest release first.
    for (auto* label : parts.changes->findChildren<QLabel*>()) texts << label->text();
    EXPECT_EQ(texts, (QStringList{"2.0 changes:", "Sharper text on external displays.", "A calmer update window.",
                                  "1.9.5 changes:", "Installed already."}));
    grabWindow("update-window-offer");
}

TEST_F(UpdateRenderTest, WindowCheckingDownloadingAndFailed) {
    CorvaneBeta::start(configuration("120"));
    auto feed = *UpdateFeed::decode(offerFeed().dump());
    // The test sets each stage by hand and starts no check or download, so no answer arrives to
    // replace the stage being drawn.
    auto model = UpdateWindowController::show(*CorvaneBeta::storedConfiguration(), Stage::checking());
    QImage checking = grabWindow("update-window-checking");
    EXPECT_EQ(checking.size(), QSize(520, 240));

    // Exactly half of the total, hence 50%. The text counts a megabyte as a million bytes and
    // rounds up: 52.4288 shows as 53, where rounding to nearest would give 52, and 104.8576 shows
    // as 105.
    model->setStage(Stage::downloading(52'428'800, 104'857'600));
    const auto& parts = UpdateWindowController::current()->view()->parts();
    EXPECT_EQ(parts.bodyText->text(), QString::fromUtf8("Downloading Vistrel\u2026 50% 53MB/105MB"));
    QImage downloading = grabWindow("update-window-downloading");
    EXPECT_EQ(downloading.size(), QSize(520, 520));
    // The bar's own position is relative to its parent, while the grabbed image starts at the
    // view's corner, so the origin is mapped into the view first.
    QRect bar(parts.progress->mapTo(UpdateWindowController::current()->view(), QPoint(0, 0)), parts.progress->size());
    // The two samples leave a gap around the halfway point, so the fill's edge cannot upset the
    // counts. For a bar 400 wide at x 0, this one covers 0 to 197 and the next 207 to 396.
    EXPECT_GT(accentPixels(downloading, QRect(bar.left(), bar.top(), bar.width() / 2 - 2, bar.height()), false), 10);
    EXPECT_EQ(accentPixels(downloading, QRect(bar.center().x() + 8, bar.top(), bar.width() / 2 - 10, bar.height()), false), 0);

    // The failure text is followed by the reassurance that the installed app is unchanged, and the
    // window shrinks from 520 back to 240 high.
    model->setStage(Stage::failed("The download server answered 404.", feed));
    EXPECT_EQ(UpdateWindowController::current()->view()->parts().bodyText->text(),
              QString::fromUtf8("The download server answered 404. Your current Vistrel hasn\u2019t changed."));
    EXPECT_NE(UpdateWindowController::current()->view()->parts().button("Download from the Website"), nullptr);
    QImage failed = grabWindow("update-window-failed");
    EXPECT_EQ(failed.size(), QSize(520, 240));
}

TEST_F(UpdateRenderTest, WebsiteButtonOpensOnlyWebPagesAndCloses) {
    auto workspace = std::make_shared<OpenedAddresses>();
    // Provided before the kit starts and shared with the test, which reads the recorded addresses
    // after each click.
    system.provide<platform::Workspace>(workspace);
    CorvaneBeta::start(configuration("120"));
    auto feed = *UpdateFeed::decode(offerFeed().dump());
    struct Case {
        std::optional<std::string> page;
        std::string url;
        std::vector<std::string> opened;
    };
    // Without a page the button opens the archive's address; a web page takes precedence over it.
    // A page with another scheme opens nothing at all, with no fallback to the archive, yet the
    // window still closes.
    for (const auto& [page, url, opened] : std::vector<Case>{
             {std::nullopt, "https://example.invalid/b.zip", {"https://example.invalid/b.zip"}},
             {"http://example.invalid/beta", "https://example.invalid/b.zip", {"http://example.invalid/beta"}},
             {"file:///etc/passwd", "https://example.invalid/b.zip", {}},
             {"javascript:alert(1)", "https://example.invalid/b.zip", {}}}) {
        workspace->opened.clear();
        feed.latest.page = page;
        feed.latest.url = url;
        // Each click closes the window, so every case has to show a new one.
        UpdateWindowController::show(*CorvaneBeta::storedConfiguration(), Stage::failed("Failed.", feed));
        UpdateWindowController::current()->view()->parts().button("Download from the Website")->click();
        flushQt();
        EXPECT_EQ(workspace->opened, opened) << page.value_or("(no page)");
        EXPECT_EQ(UpdateWindowController::current(), nullptr);
    }
}

TEST_F(UpdateRenderTest, SourceDiagnosisNamesTheFeedAndChecksTheDownload) {
    LoopbackHttpServer server;
    std::string zip = "archive bytes";
    server.route("/build.zip", LoopbackHttpServer::Answer::of(200, zip));
    auto feed = testing::feedJson("121", server.url("/build.zip"));
    // Size and digest are taken from the served bytes, 13 characters, so the diagnosis can call
    // the download intact.
    feed["latest"]["bytes"] = zip.size();
    feed["latest"]["sha256"] = testing::sha256Of(zip);
    // A release older than the installed 120 and without changes: the diagnosis still lists it,
    // with nothing after the colon.
    feed["versions"].push_back({{"version", "1.0"}, {"build", "1"}, {"changes", nlohmann::json::array()}});
    // dump() fixes the text served from here on, so a later change to the feed takes effect only
    // once the route is set again.
    server.route("/feed.json", LoopbackHttpServer::Answer::of(200, feed.dump()));
    auto c = configuration("120");
    c.updateFeed = server.url("/feed.json");
    CorvaneBeta::start(c);
    std::optional<std::string> text;
    CorvaneBeta::checkUpdateSource([&](std::string t) { text = t; });
    ASSERT_TRUE(pumpUntil([&] { return text.has_value(); }));
    EXPECT_EQ(*text, "latest 2.0 (121) build 121, 13 bytes, from " + server.url("/build.zip") +
                         "\npage -, minMacOS -, runs here: true\n  2.0 build 121: Sharper.\n  1.0 build 1: \n"
                         "download intact (13 bytes)");

    // A digest of the right length that does not match, while the size stays 13 bytes, so the
    // difference can come only from the digest.
    feed["latest"]["sha256"] = std::string(64, 'b');
    server.route("/feed.json", LoopbackHttpServer::Answer::of(200, feed.dump()));
    // Without the reset, pumpUntil would return at once on the previous answer and the test would
    // check old text.
    text.reset();
    CorvaneBeta::checkUpdateSource([&](std::string t) { text = t; });
    ASSERT_TRUE(pumpUntil([&] { return text.has_value(); }));
    EXPECT_NE(text->find("\ndownload DIFFERS (13 bytes)"), std::string::npos) << *text;

    // The feed is still served and only the archive is gone; the failure then replaces the whole
    // report instead of being added after the feed's details.
    server.route("/build.zip", LoopbackHttpServer::Answer::of(404, ""));
    text.reset();
    CorvaneBeta::checkUpdateSource([&](std::string t) { text = t; });
    ASSERT_TRUE(pumpUntil([&] { return text.has_value(); }));
    EXPECT_EQ(*text, "failed: The download server answered 404.");

    // The plain download reports fractions and leaves the file to the caller.
    server.route("/build.zip", LoopbackHttpServer::Answer::of(200, zip));
    std::vector<double> fractions;
    std::optional<platform::Result<std::string>> file;
    CorvaneBeta::downloadForCheck(server.url("/build.zip"), [&](double f) { fractions.push_back(f); },
                                  [&](platform::Result<std::string> r) { file = r; });
    // The result arrives on failure as well as on success, so waiting for it is not enough and
    // ok() is asserted before the path is read.
    ASSERT_TRUE(pumpUntil([&] { return file.has_value(); }));
    ASSERT_TRUE(file->ok());
    // The first star opens the optional, the second the result, giving the path of the downloaded
    // file.
    EXPECT_EQ(readText(**file), zip);
    ASSERT_FALSE(fractions.empty());
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    std::filesystem::remove(**file);
}

}  // namespace
}  // namespace corvane
