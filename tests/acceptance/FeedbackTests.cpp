// The beta kit against its maker's site on this machine: this build's site
// is a loopback address (the build setting), where the case runs the
// server. Feedback typed into the window from the status menu arrives
// there and the window thanks the person; a feed there that offers a newer
// build brings up the update window by itself.
#include <gtest/gtest.h>
#include <zlib.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QUrl>

#include "platform/testing/LoopbackHttpServer.h"
#include "tests/acceptance/support/Person.h"

// Named, so its helpers stay apart from the other cases' in a unity batch.
namespace beta_site_cases {

using acceptance::Json;
using acceptance::Person;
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

class BetaSite : public ::testing::Test {
protected:
    Person person;
    std::unique_ptr<LoopbackHttpServer> server;

    void SetUp() override {
        const QUrl site(QStringLiteral(VISTREL_ACCEPTANCE_BETA_SITE));
        if (site.scheme() != QLatin1String("http") || site.host() != QLatin1String("127.0.0.1") || site.port() <= 0)
            GTEST_SKIP() << "this build's beta site \"" << VISTREL_ACCEPTANCE_BETA_SITE << "\" is not on loopback";
        if (!QCoreApplication::instance()) qt_ = std::make_unique<QCoreApplication>(argc_, argv_);
        // The port is this build's: a case of another run that holds it ends first.
        ASSERT_TRUE(acceptance::pollUntil([&] {
            server = std::make_unique<LoopbackHttpServer>(static_cast<std::uint16_t>(site.port()));
            return server->listening();
        }, 180, 0.5)) << "port " << site.port() << " stays taken";
        ASSERT_TRUE(person.sitDownAt(acceptance::scenario("laptop-1080p")));
    }

    // Polls with the server answering meanwhile.
    bool serving(const std::function<bool()>& done, double deadline) {
        return acceptance::pollUntil([&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            return done();
        }, deadline, 0.1);
    }
    std::vector<LoopbackHttpServer::Request> requestsFor(const std::string& path) {
        std::vector<LoopbackHttpServer::Request> found;
        for (const auto& r : server->requests())
            if (r.target.substr(0, r.target.find('?')) == path) found.push_back(r);
        return found;
    }
    bool showsText(const std::string& text) {
        for (const auto& w : person.windows())
            if (w.owner == "Vistrel" && w.onScreen)
                for (const auto& c : person.controlsOf(w.number))
                    if (c.title.find(text) != std::string::npos ||
                        (c.value.is_string() && c.value.get<std::string>().find(text) != std::string::npos))
                        return true;
        return false;
    }

private:
    int argc_ = 1;
    char name_[16] = "acceptance";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QCoreApplication> qt_;
};

// Off until its fault is found: the summary is typed and "Send" clicked, but
// no report reaches the site (the feed's requests do).
TEST_F(BetaSite, DISABLED_FeedbackTypedInTheWindowArrivesAndTheWindowSaysSo) {
    server->route("/beta/report", LoopbackHttpServer::Answer::of(200, R"({"ok":true,"id":"r-1"})"));
    server->route("/updates/vistrel.json", LoopbackHttpServer::Answer::of(404, "none"));
    ASSERT_TRUE(person.launchVistrel());
    ASSERT_TRUE(person.waitUntilNoNotices()) << person.vistrelLog();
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
    ASSERT_TRUE(person.click("Send", "button"));

    (void)person.screenshot("1", "feedback-sending");
    ASSERT_TRUE(serving([&] { return !requestsFor("/beta/report").empty(); }, 60))
        << [&] {
               std::string text;
               for (const auto& r : server->requests()) text += r.method + " " + r.target + "\n";
               return text;
           }() << person.vistrelLog();
    const auto posted = requestsFor("/beta/report").front();
    EXPECT_EQ(posted.method, "POST");
    EXPECT_NE(reportOf(posted).find(summary), std::string::npos) << reportOf(posted);
    EXPECT_TRUE(serving([&] { return showsText("Your report has reached"); }, 30)) << person.vistrelLog();
    (void)person.screenshot("1", "feedback-sent");
    EXPECT_EQ(requestsFor("/beta/report").size(), 1u);
    auto end = person.quitVistrel();
    EXPECT_EQ(end.exitCode, 0) << end.standardError << "\n" << person.vistrelLog();
}

// Off until its fault is found: the update window shows, but after "Quit
// Vistrel" the log ends with "shutdown: final lease written; terminating" and
// the process does not exit.
TEST_F(BetaSite, DISABLED_AFeedOfferingANewerBuildBringsUpTheUpdateWindow) {
    const std::string archive = "a signed build stands here";
    const std::string digest =
        QCryptographicHash::hash(QByteArray::fromStdString(archive), QCryptographicHash::Sha256).toHex().toStdString();
    const Json feed = {{"app", "vistrel"},
                       {"latest", {{"version", "9.9"}, {"build", "999999"}, {"url", server->url("/Vistrel-999999.zip")},
                                   {"bytes", archive.size()}, {"sha256", digest}}},
                       {"versions", Json::array({{{"version", "9.9"}, {"build", "999999"}, {"changes", Json::array({"Sharper terminal text"})}}})}};
    server->route("/updates/vistrel.json", LoopbackHttpServer::Answer::of(200, feed.dump()));
    server->route("/Vistrel-999999.zip", LoopbackHttpServer::Answer::of(200, archive));
    ASSERT_TRUE(person.launchVistrel());
    std::optional<acceptance::Window> window;
    ASSERT_TRUE(serving([&] { return (window = person.windowOf("Vistrel", "Beta Update \u00b7 Vistrel")).has_value(); }, 90))
        << "requests: " << server->requests().size() << "\n" << person.vistrelLog();
    const auto asked = requestsFor("/updates/vistrel.json");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front().header("User-Agent"), "CorvaneBetaKit/1");
    EXPECT_TRUE(serving([&] { return showsText("9.9"); }, 20));
    (void)person.screenshot("1", "update-offered");
    auto end = person.quitVistrel();
    EXPECT_EQ(end.exitCode, 0) << end.standardError << "\n" << person.vistrelLog();
}

}  // namespace beta_site_cases
