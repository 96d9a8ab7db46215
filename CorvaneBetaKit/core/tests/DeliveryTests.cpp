// Report delivery against the loopback server: the request, the answers, a
// closed port, the time-out on the platform clock, sending before start, and
// the mail fallback.
#include <QByteArray>
#include <QCoreApplication>
#include <chrono>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <zlib.h>

#include "CorvaneBetaKit/core/ReportDelivery.h"
#include "KitTestFixture.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/World.h"
#include "platform/testing/LoopbackHttpServer.h"
#include "platform/ui/UiTesting.h"

using namespace std::chrono_literals;

namespace corvane {
namespace {

using Json = nlohmann::json;
using platform::testing::LoopbackHttpServer;
using testing::KitTest;

// Undoes rawDeflate with zlib directly. On damaged or cut-short data it returns a fixed text that
// no report equals, so the comparison in the test fails visibly.
std::string inflateRaw(const std::string& compressed) {
    z_stream stream{};
    // Negative window bits tell zlib to expect raw DEFLATE, without header or checksum; 15 is the
    // largest window.
    inflateInit2(&stream, -15);
    std::string out;
    char buffer[65536];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    int result = Z_OK;
    // Z_OK means there is more to do. The end of the stream, an error or a lack of input each give
    // another code and end the loop.
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        // avail_out is what was left free, so the difference is what this round produced.
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    return result == Z_STREAM_END ? out : "(not a raw deflate stream)";
}

// The Qt application exists before the server's sockets.
struct DeliveryQtApplication {
    DeliveryQtApplication() { platform::ui::testing::ensureQtApplication(); }
};

class DeliveryTest : public KitTest {
protected:

    bool pumpUntil(const std::function<bool()>& done) { return platform::testing::pumpUntil(system, done); }
    // Turns the callback into a return value by pumping until it has run. If it doesn't run, the
    // expectation has already failed, and the empty result returned would pass for a success with
    // no identifier.
    BetaSendResult upload(const std::string& report, const std::string& endpoint) {
        std::optional<BetaSendResult> result;
        uploadReport(report, endpoint, "0123456789abcdef01234567", [&](BetaSendResult r) { result = r; });
        EXPECT_TRUE(pumpUntil([&] { return result.has_value(); }));
        return result.value_or(BetaSendResult{});
    }
    BetaConfiguration configuration() {
        BetaConfiguration c("vistrel", "Vistrel", "0123456789abcdef01234567", {}, nullptr);
        c.endpoint = server.url("/beta/report");
        c.appVersion = "1.2";
        c.setProcessNameForTesting("Vistrel");
        return c;
    }
    // Members are built in the order they are declared and destroyed in reverse, so this one must
    // stay above the server.
    DeliveryQtApplication qt;
    LoopbackHttpServer server;
};

TEST_F(DeliveryTest, RequestCarriesTheReportAsSendingWouldShowIt) {
    server.answerWith(LoopbackHttpServer::Answer::of(200, R"({"ok":true,"id":"r-17"})"));
    CorvaneBeta::start(configuration());
    // The slashes in the title and the details are there to test the escaping.
    BetaFeedback feedback{BetaFeedback::Kind::idea, std::nullopt, "A/B idea", "details / more", "", true, false};
    std::optional<BetaSendResult> result;
    CorvaneBeta::send(feedback, [&](BetaSendResult r) { result = r; });
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    EXPECT_TRUE(result->ok());
    EXPECT_EQ(result->reportID, "r-17");
    ASSERT_EQ(server.requests().size(), 1u);
    const auto& request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/beta/report");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "CorvaneBetaKit/1");
    EXPECT_EQ(request.header("Cookie"), "");
    EXPECT_EQ(request.header("Authorization"), "");
    // Compact, slashes escaped, exactly three members.
    EXPECT_EQ(request.body.find(": "), std::string::npos);
    // Looks at the first slash, which must follow a backslash. Base64 text may happen to hold
    // none, and that passes too.
    EXPECT_EQ(request.body.find("/", 0) == std::string::npos || request.body[request.body.find('/') - 1] == '\\', true);
    Json envelope = Json::parse(request.body);
    EXPECT_EQ(envelope.size(), 3u);
    EXPECT_EQ(envelope["format"], "deflate+base64");
    EXPECT_EQ(envelope["key"], "0123456789abcdef01234567");
    QByteArray decoded = QByteArray::fromBase64(QByteArray::fromStdString(envelope["report"].get<std::string>()),
                                                QByteArray::AbortOnBase64DecodingErrors);
    // Undoing the base64 and the compression must give byte for byte the text that reportText
    // shows the user before sending.
    EXPECT_EQ(inflateRaw(decoded.toStdString()), CorvaneBeta::reportText(feedback));
}

// Success needs a JSON object with ok true and a text id; a number as id is refused. A body that
// is no JSON object counts as unreachable whatever the status, and so do the 5xx answers. Other
// objects are refusals. The server's own error text is used when there is one, else the status
// number.
TEST_F(DeliveryTest, AnswersAreRead) {
    struct Case {
        int status;
        const char* body;
        std::optional<BetaSendError> error;
        const char* id;
    } cases[] = {
        {200, R"({"ok":true,"id":"abc"})", std::nullopt, "abc"},
        {200, R"({"ok":true})", BetaSendError::refused("The server answered 200."), ""},
        {200, R"({"ok":false,"error":"Unknown app key."})", BetaSendError::refused("Unknown app key."), ""},
        {503, R"({"error":"Try again later."})", BetaSendError::unreachable("Try again later."), ""},
        {429, "", BetaSendError::unreachable("The server answered 429."), ""},
        {400, "<html>bad</html>", BetaSendError::unreachable("The server answered 400."), ""},
        {404, R"({"what":1})", BetaSendError::refused("The server answered 404."), ""},
        {500, R"({"what":1})", BetaSendError::unreachable("The server answered 500."), ""},
        {200, "[1]", BetaSendError::unreachable("The server answered 200."), ""},
        {200, R"({"ok":true,"id":7})", BetaSendError::refused("The server answered 200."), ""},
    };
    for (const Case& c : cases) {
        server.answerWith(LoopbackHttpServer::Answer::of(c.status, c.body));
        BetaSendResult result = upload("{\"report\":1}", server.url("/beta/report"));
        EXPECT_EQ(result.error, c.error) << c.status << " " << c.body;
        EXPECT_EQ(result.reportID, c.id) << c.status << " " << c.body;
    }
    // One request per case: a failed upload isn't tried again, not even after a 503.
    EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST_F(DeliveryTest, ClosedPortIsUnreachable) {
    std::string endpoint;
    {
        // The server lives just long enough to be given a port. Once it is gone, the address is
        // well formed but nothing listens there.
        LoopbackHttpServer closed;
        endpoint = closed.url("/beta/report");
    }
    BetaSendResult result = upload("{}", endpoint);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->kind, BetaSendError::Kind::unreachable);
    EXPECT_FALSE(result.error->message().empty());
}

TEST_F(DeliveryTest, TimeOutOnThePlatformClock) {
    server.answerWith(LoopbackHttpServer::Answer::silence());
    std::optional<BetaSendResult> result;
    uploadReport("{}", server.url("/beta/report"), "k", [&](BetaSendResult r) { result = r; });
    // The request must have reached the server before the clock is moved, so that what runs out is
    // the wait for an answer.
    ASSERT_TRUE(pumpUntil([&] { return server.requests().size() == 1; }));
    // 29.9 seconds stay just under the 30-second limit, and the 0.2 added below go just over it.
    // The virtual clock moves at once, so the test doesn't wait that long.
    system.advance(29900ms);
    // Gives a completion that came too early the chance to run before the check.
    QCoreApplication::processEvents();
    EXPECT_FALSE(result);
    system.advance(200ms);
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result->error, BetaSendError::unreachable("The request timed out."));
}

TEST_F(DeliveryTest, NothingGoesOutUnpackedUnstartedOrInsecure) {
    EXPECT_EQ(upload("", server.url("/beta/report")).error, BetaSendError::refused(kReportNotPacked));
    // Plain http is refused for a host other than this machine; the next line shows that a
    // loopback address doesn't help another scheme.
    EXPECT_EQ(upload("{}", "http://example.invalid/beta/report").error->kind, BetaSendError::Kind::refused);
    EXPECT_EQ(upload("{}", "ftp://127.0.0.1/beta/report").error->kind, BetaSendError::Kind::refused);
    std::optional<BetaSendResult> result;
    CorvaneBeta::send(BetaFeedback{}, [&](BetaSendResult r) { result = r; });
    // Nothing is pumped here: before start, the completion has already run when send returns.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error, BetaSendError::notStarted());
    EXPECT_EQ(result->error->message(), "Beta feedback isn't set up in this build.");
    EXPECT_TRUE(CorvaneBeta::reportText(BetaFeedback{}).empty());
    // The empty report and the ftp address both pointed at this machine, so this shows that they
    // were stopped before a connection.
    EXPECT_TRUE(server.requests().empty());
}

// The simulated world's workspace, with and without a mail account.
std::string mailWorld(bool mail) {
    return std::string(R"({"displays": [{"id": 1, "main": true, "modes": [{"width": 8, "height": 8, "pixelsWide": 8,
        "pixelsHigh": 8}]}], "mail": )") + (mail ? "true}" : "false}");
}

TEST_F(DeliveryTest, MailFallbackOnTheSimulation) {
    {
        // Without a mail account the report can't be attached, so the mail is opened by URL and
        // the file shown for the user to attach. The block ends this world before the second one
        // is set up on the same system.
        platform::sim::World world{mailWorld(false)};
        auto app = world.connect(system, "Vistrel");
        app->install(system);
        mailReport("{\"r\":1}", configuration(), "Vistrel beta: problem & more");
        const auto log = world.actionLog();
        ASSERT_EQ(log.size(), 2u);
        // Blanks become %20 and the ampersand %26. A bare ampersand would end the subject and
        // begin another field of the URL.
        EXPECT_EQ(log[0],
                  "open-url mailto:beta@corvane.invalid?subject=Vistrel%20beta:%20problem%20%26%20more&body=My%20Vistrel%20"
                  "beta%20report%20is%20attached.%20(Please%20attach%20the%20file%20shown%20in%20Finder.) by=Vistrel");
        ASSERT_EQ(log[1].rfind("reveal ", 0), 0u);
        // Takes the path out of "reveal <path> by=Vistrel" by dropping seven characters in front
        // and the suffix. The path itself can't be foretold, as the folder name has a part that
        // changes.
        const std::string file = log[1].substr(7, log[1].size() - 7 - std::string(" by=Vistrel").size());
        EXPECT_EQ(readText(file), "{\"r\":1}");
        EXPECT_EQ(platform::files::lastComponent(file), "Vistrel beta report.json");
        const std::string folder = platform::files::parent(file);
        EXPECT_EQ(platform::files::lastComponent(folder).substr(0, 12), "Beta report ");
        // "Beta report " has 12 characters and the changing part 8, which makes 20.
        EXPECT_EQ(platform::files::lastComponent(folder).size(), 20u);
        EXPECT_TRUE(platform::files::checkPrivateFolder(folder));
    }
    platform::sim::World world{mailWorld(true)};
    auto app = world.connect(system, "Vistrel");
    app->install(system);
    mailReport("{}", configuration(), "Subject");
    // With an account the file travels as an attachment, so this is the one action: no URL is
    // opened and no file revealed.
    EXPECT_EQ(world.actionLog(),
              std::vector<std::string>{"compose-mail to=beta@corvane.invalid subject=Subject attachments=1 by=Vistrel"});
}

}  // namespace
}  // namespace corvane
