// The beta kit against its maker's site on this machine: the beta-site build
// (its site a loopback port, its new builds signed with a test key) installed
// in ~/Applications, and the site served by the case. Feedback typed into the
// window from the status menu arrives there and the window thanks the
// person; a feed there that offers a newer build brings up the update window
// by itself, and its download is installed only when it is the announced,
// signed build.
#include <gtest/gtest.h>
#include <zlib.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QUrl>
#include <filesystem>

#include "CorvaneBetaKit/updates/tests/UpdateArchiveFixture.h"
#include "platform/core/Bundle.h"
#include "platform/core/Files.h"
#include "platform/testing/LoopbackHttpServer.h"
#include "tests/acceptance/support/Person.h"

// Named, so its helpers stay apart from the other cases' in a unity batch.
namespace beta_site_cases {

using acceptance::Json;
using acceptance::Person;
using corvane::testing::SigningKey;
using corvane::testing::ZipEntry;
using platform::testing::LoopbackHttpServer;

std::string inflateRaw(const std::string& packed) {
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) return {};
    std::string out;
    char chunk[16384];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = static_cast<uInt>(packed.size());
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - stream.avail_out);
    }
    inflateEnd(&stream);
    return status == Z_STREAM_END ? out : std::string();
}

// The report a POST carries (its envelope: format, key, report).
std::string reportOf(const LoopbackHttpServer::Request& request) {
    const Json envelope = Json::parse(request.body, nullptr, false);
    if (!envelope.is_object() || envelope.value("format", std::string()) != "deflate+base64") return {};
    const QByteArray packed = QByteArray::fromBase64(QByteArray::fromStdString(envelope.value("report", std::string())));
    return inflateRaw(packed.toStdString());
}

// Build 999999 of the installed app, as the maker would publish it: a bundle
// whose program, once the swap opens it, leaves "reopened" (its build) beside
// the bundle.
std::string newBuildArchive(const std::string& identifier) {
    return corvane::testing::makeZip(
        {ZipEntry::folder("Vistrel.app"), ZipEntry::folder("Vistrel.app/Contents"),
         ZipEntry::file("Vistrel.app/Contents/Info.plist", corvane::testing::infoPlist(identifier, "999999", "Vistrel")),
         ZipEntry::folder("Vistrel.app/Contents/MacOS"),
         ZipEntry::file("Vistrel.app/Contents/MacOS/Vistrel",
                        "#!/bin/sh\necho 999999 > \"$(dirname \"$0\")/../../../reopened\"\n", 0755)});
}

class BetaSite : public ::testing::Test {
protected:
    Person person;
    std::unique_ptr<LoopbackHttpServer> server;

    void SetUp() override {
        if (!QCoreApplication::instance()) qt_ = std::make_unique<QCoreApplication>(argc_, argv_);
        const QUrl site(QStringLiteral(VISTREL_ACCEPTANCE_BETA_SITE));
        // The port is the build tree's: a case of another run in this tree
        // that holds it ends first.
        ASSERT_TRUE(acceptance::pollUntil([&] {
            server = std::make_unique<LoopbackHttpServer>(static_cast<std::uint16_t>(site.port()));
            return server->listening();
        }, 60, 0.5)) << "port " << site.port() << " stays taken";
        // The site answers while the person waits for anything.
        acceptance::whileWaiting([] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); });
        ASSERT_TRUE(person.sitDownAt(acceptance::scenario("laptop-1080p")));
        ASSERT_TRUE(person.installVistrel(VISTREL_ACCEPTANCE_BETA_BUNDLE));
    }
    void TearDown() override { acceptance::whileWaiting(nullptr); }

    std::vector<LoopbackHttpServer::Request> requestsFor(const std::string& path) {
        std::vector<LoopbackHttpServer::Request> found;
        for (const auto& r : server->requests())
            if (r.target.substr(0, r.target.find('?')) == path) found.push_back(r);
        return found;
    }
    std::string requestList() {
        std::string text;
        for (const auto& r : server->requests()) text += r.method + " " + r.target + "\n";
        return text;
    }
    bool showsText(const std::string& text) {
        for (const auto& w : person.windowsWithControls())
            if (w.owner == "Vistrel" && w.onScreen)
                for (const auto& c : w.controls)
                    if (c.title.find(text) != std::string::npos ||
                        (c.value.is_string() && c.value.get<std::string>().find(text) != std::string::npos))
                        return true;
        return false;
    }
    bool waitUntilShown(const std::string& text, double deadline) {
        return acceptance::pollUntil([&] { return showsText(text); }, deadline, 0.2);
    }

    // The site's feed offers build 999999 (version 9.9): `served` are the
    // bytes its download gives, `announced` the archive the feed describes
    // (size and digest), signed with `key`.
    void publish(const std::string& served, const std::string& announced, const SigningKey& key) {
        const Json feed = {{"app", "vistrel"},
                           {"latest",
                            {{"version", "9.9"},
                             {"build", "999999"},
                             {"url", server->url("/Vistrel-999999.zip")},
                             {"bytes", announced.size()},
                             {"sha256", corvane::testing::sha256Of(announced)},
                             {"signature", key.sign(announced)}}},
                           {"versions", Json::array({{{"version", "9.9"},
                                                      {"build", "999999"},
                                                      {"changes", Json::array({"Sharper terminal text"})}}})}};
        server->route("/updates/vistrel.json", LoopbackHttpServer::Answer::of(200, feed.dump()));
        server->route("/Vistrel-999999.zip", LoopbackHttpServer::Answer::of(200, served));
    }
    std::string installedIdentifier() const {
        return platform::Bundle::atPath(person.vistrelBundle()).identifier().value_or("");
    }
    std::string installedBuild() const {
        return platform::Bundle::atPath(person.vistrelBundle()).infoString("CFBundleVersion").value_or("");
    }
    // What the update leaves beside the installed app (a staging folder, the
    // new build's mark), "Vistrel.app" itself left out.
    std::vector<std::string> besideTheApp() const {
        std::vector<std::string> names;
        for (const auto& name : platform::files::listFolder(platform::files::parent(person.vistrelBundle())))
            if (name != "Vistrel.app") names.push_back(name);
        return names;
    }
    // The launch's quiet check brings up the update window with the offer.
    bool offerShows() {
        if (!person.waitForWindow("Vistrel", "Beta Update \u00b7 Vistrel", 90)) return false;
        const std::string version =
            platform::Bundle::atPath(person.vistrelBundle()).infoString("CFBundleShortVersionString").value_or("?");
        return waitUntilShown("Vistrel 9.9 is ready. You have " + version + ".", 20) &&
               waitUntilShown("Sharper terminal text", 5);
    }

    const SigningKey testKey{VISTREL_ACCEPTANCE_UPDATE_SEED};

private:
    int argc_ = 1;
    char name_[16] = "acceptance";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QCoreApplication> qt_;
};

TEST_F(BetaSite, FeedbackTypedInTheWindowArrivesAndTheWindowSaysSo) {
    server->route("/beta/report", LoopbackHttpServer::Answer::of(200, R"({"ok":true,"id":"r-1"})"));
    server->route("/updates/vistrel.json", LoopbackHttpServer::Answer::of(404, "none"));
    ASSERT_TRUE(person.launchVistrel());
    ASSERT_TRUE(person.waitUntilLaunchSettled()) << person.vistrelLog();
    ASSERT_TRUE(person.chooseFromStatusMenu({"Send Beta Feedback\u2026"}));
    auto window = person.waitForWindow("Vistrel", "Beta Feedback \u00b7 Vistrel", 30);
    ASSERT_TRUE(window) << person.vistrelLog();
    ASSERT_TRUE(person.click("One line, in your own words", "textfield"));
    const std::string summary = "The grade flickers on my second display";
    ASSERT_TRUE(person.type(summary));
    ASSERT_TRUE(acceptance::pollUntil([&] {
        for (const auto& c : person.controlsOf(window->number))
            if (c.role == "textfield" && c.value == Json(summary)) return true;
        return false;
    }, 20)) << "the summary field did not take the typing";
    (void)person.screenshot("1", "feedback-typed");
    // The window fits above the Dock, so the click reaches "Send".
    ASSERT_TRUE(person.click("Send", "button"));

    ASSERT_TRUE(acceptance::pollUntil([&] { return !requestsFor("/beta/report").empty(); }, 60))
        << requestList() << person.vistrelLog();
    const auto posted = requestsFor("/beta/report").front();
    EXPECT_EQ(posted.method, "POST");
    EXPECT_NE(reportOf(posted).find(summary), std::string::npos) << reportOf(posted);
    EXPECT_TRUE(waitUntilShown("Your report has reached Corvane Workshop.", 30)) << person.vistrelLog();
    (void)person.screenshot("1", "feedback-sent");
    EXPECT_EQ(requestsFor("/beta/report").size(), 1u);
    auto end = person.quitVistrel();
    EXPECT_EQ(end.exitCode, 0) << end.standardError << "\n" << person.vistrelLog();
    EXPECT_TRUE(person.crashReports().empty());
}

TEST_F(BetaSite, AGoodBuildFromTheFeedIsOfferedInstalledInPlaceOfTheRunningOneAndOpened) {
    const std::string archive = newBuildArchive(installedIdentifier());
    ASSERT_EQ(testKey.publicKeyHex(), VISTREL_ACCEPTANCE_UPDATE_KEY);
    publish(archive, archive, testKey);
    ASSERT_TRUE(person.launchVistrel());
    ASSERT_TRUE(offerShows()) << requestList() << person.vistrelLog();
    const auto asked = requestsFor("/updates/vistrel.json");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front().header("User-Agent"), "CorvaneBetaKit/1");
    (void)person.screenshot("1", "update-offered");

    // Vistrel quits by itself once the new build is staged and the swap waits
    // for it (seconds); a Vistrel still running ends the case with its log,
    // well inside the test's time limit.
    person.expectVistrelToEnd();
    ASSERT_TRUE(person.click("Download", "button"));
    ASSERT_TRUE(acceptance::pollUntil([&] { return !person.vistrelRunning(); }, 60)) << requestList() << person.vistrelLog();
    auto end = person.vistrel()->wait(30);
    EXPECT_EQ(end.exitCode, 0) << end.standardError << "\n" << requestList() << person.vistrelLog();
    EXPECT_EQ(requestsFor("/Vistrel-999999.zip").size(), 1u);
    // The new build stands where the old one stood, and it was opened.
    const std::string reopened = platform::files::parent(person.vistrelBundle()) + "/reopened";
    EXPECT_TRUE(acceptance::pollUntil([&] { return platform::files::exists(reopened); }, 30)) << person.vistrelLog();
    EXPECT_EQ(installedBuild(), "999999");
    EXPECT_EQ(platform::files::readFile(reopened).valueOr(""), "999999\n");
    EXPECT_EQ(besideTheApp(), std::vector<std::string>{"reopened"});
    EXPECT_TRUE(person.crashReports().empty());
}

// A download that is not the announced, signed build: what the window says.
struct Refusal {
    const char* name;
    std::string (*served)(const std::string& archive);
    std::string (*announced)(const std::string& archive);
    bool signedByAnotherKey;
    const char* says;
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

std::string same(const std::string& archive) { return archive; }
std::string oneByteShort(const std::string& archive) { return archive.substr(0, archive.size() - 1); }
std::string oneByteChanged(const std::string& archive) {
    std::string changed = archive;
    changed[changed.size() / 2] ^= 1;
    return changed;
}

const Refusal kRefusals[] = {
    {"wrongSize", oneByteShort, same, false, "The download didn\u2019t arrive intact. Please try again."},
    {"wrongDigest", oneByteChanged, same, false, "The download didn\u2019t arrive intact. Please try again."},
    {"wrongSignature", same, same, true, "The new build isn\u2019t signed by Corvane Workshop\u2019s developer, so it wasn\u2019t installed."},
};

class BetaSiteRefusal : public BetaSite, public ::testing::WithParamInterface<Refusal> {};

TEST_P(BetaSiteRefusal, IsShownInTheUpdateWindowAndTheInstalledAppStaysAsItWas) {
    const Refusal& refusal = GetParam();
    const std::string archive = newBuildArchive(installedIdentifier());
    const std::string build = installedBuild();
    const SigningKey anotherKey;
    publish(refusal.served(archive), refusal.announced(archive), refusal.signedByAnotherKey ? anotherKey : testKey);
    ASSERT_TRUE(person.launchVistrel());
    ASSERT_TRUE(offerShows()) << requestList() << person.vistrelLog();
    ASSERT_TRUE(person.click("Download", "button"));

    EXPECT_TRUE(waitUntilShown("The update didn\u2019t install", 60)) << requestList() << person.vistrelLog();
    EXPECT_TRUE(waitUntilShown(std::string(refusal.says) + " Your current Vistrel hasn\u2019t changed.", 10));
    EXPECT_TRUE(person.waitForControl("Download from the Website", "button", 10));
    (void)person.screenshot("1", std::string("update-refused-") + refusal.name);
    EXPECT_TRUE(person.vistrelRunning());
    EXPECT_EQ(installedBuild(), build);
    EXPECT_TRUE(besideTheApp().empty());
    // Quit with the update window still open ends cleanly.
    auto end = person.quitVistrel();
    EXPECT_EQ(end.exitCode, 0) << end.standardError << "\n" << person.vistrelLog();
    EXPECT_TRUE(person.crashReports().empty());
}

INSTANTIATE_TEST_SUITE_P(Downloads, BetaSiteRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace beta_site_cases
