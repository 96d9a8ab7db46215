// The feed: strict decoding, build numbers, newer releases, the system
// requirement, the size and progress texts, the error wording, and fetching
// from a file and from the loopback server.
#include <QUrl>
#include <QUrlQuery>

#include "CorvaneBetaKit/updates/UpdateFeed.h"
#include "UpdateTestFixture.h"

using namespace std::chrono_literals;

namespace corvane {
namespace {

using Json = nlohmann::json;
using platform::testing::LoopbackHttpServer;
using testing::UpdateTest;

// A feed that decodes, which the cases below change in one respect each. It already holds an
// unknown member, "notes", and a release without a date, so the unchanged feed checks both
// allowances too.
Json goodFeed() {
    return Json::parse(R"({"app":"vistrel","notes":"ignored",
        "latest":{"version":"2.0","build":"121","url":"https://example.invalid/v.zip","bytes":42,
                  "sha256":"AB","minMacOS":"14.2","page":"https://example.invalid/beta","signature":"c2ln"},
        "versions":[{"version":"2.0","build":"121","date":"2025-03-01","changes":["One","Two"]},
                    {"version":"1.9","build":"120","changes":[]}]})");
}

// `edit` changes the good feed in place, and `decodes` says whether the result must still be
// accepted.
struct DecodeCase {
    const char* name;
    std::function<void(Json&)> edit;
    bool decodes;
};

class FeedDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(FeedDecoding, IsStrict) {
    // The changed feed is dumped to text first, so the decoder gets what a server would send.
    // Whatever member was wrong, the refusal carries the one decoding text.
    Json feed = goodFeed();
    GetParam().edit(feed);
    auto decoded = UpdateFeed::decode(feed.dump());
    EXPECT_EQ(decoded.ok(), GetParam().decodes);
    if (!decoded) {
        EXPECT_EQ(decoded.error().message, kFeedDecodingFailed);
    }
}

// Strict means that nothing is converted: a build given as the number 121 or a size given as "42"
// is refused though its value could be read. The size 18446744073709551615 fits 64 unsigned bits
// but not 64 signed ones, and must be refused, not wrapped to -1. An empty `versions` array is
// accepted, a missing or null one isn't, and a single wrong change, the 2 in {"One", 2}, refuses
// the whole feed.
INSTANTIATE_TEST_SUITE_P(
    Members, FeedDecoding,
    ::testing::Values(
        DecodeCase{"Complete", [](Json&) {}, true},
        DecodeCase{"UnknownMembersIgnored", [](Json& f) { f["latest"]["extra"] = {1, 2}; }, true},
        DecodeCase{"OptionalsAbsent",
                   [](Json& f) {
                       // Leaving these members out is allowed, and the next case shows that null
                       // counts as absent too. A value of another type is still refused, as the
                       // cases further down check for each of them.
                       for (auto key : {"minMacOS", "page", "signature"}) f["latest"].erase(key);
                       f["versions"][0].erase("date");
                   },
                   true},
        DecodeCase{"OptionalsNull", [](Json& f) { f["latest"]["minMacOS"] = nullptr; f["latest"]["signature"] = nullptr; }, true},
        DecodeCase{"EmptyVersions", [](Json& f) { f["versions"] = Json::array(); }, true},
        DecodeCase{"BuildAsNumber", [](Json& f) { f["latest"]["build"] = 121; }, false},
        DecodeCase{"ReleaseBuildAsNumber", [](Json& f) { f["versions"][0]["build"] = 121; }, false},
        DecodeCase{"VersionsMissing", [](Json& f) { f.erase("versions"); }, false},
        DecodeCase{"VersionsNull", [](Json& f) { f["versions"] = nullptr; }, false},
        DecodeCase{"AppMissing", [](Json& f) { f.erase("app"); }, false},
        DecodeCase{"BytesAsText", [](Json& f) { f["latest"]["bytes"] = "42"; }, false},
        DecodeCase{"BytesFraction", [](Json& f) { f["latest"]["bytes"] = 4.5; }, false},
        DecodeCase{"BytesBeyond64Bits", [](Json& f) { f["latest"]["bytes"] = 18446744073709551615ull; }, false},
        DecodeCase{"MinMacOSOfAnotherType", [](Json& f) { f["latest"]["minMacOS"] = 14.2; }, false},
        DecodeCase{"PageOfAnotherType", [](Json& f) { f["latest"]["page"] = false; }, false},
        DecodeCase{"SignatureOfAnotherType", [](Json& f) { f["latest"]["signature"] = Json::array(); }, false},
        DecodeCase{"DateOfAnotherType", [](Json& f) { f["versions"][0]["date"] = 20250301; }, false},
        DecodeCase{"ChangeOfAnotherType", [](Json& f) { f["versions"][0]["changes"] = {"One", 2}; }, false},
        DecodeCase{"ChangesMissing", [](Json& f) { f["versions"][1].erase("changes"); }, false},
        DecodeCase{"UrlEmpty", [](Json& f) { f["latest"]["url"] = ""; }, false},
        DecodeCase{"LatestNotAnObject", [](Json& f) { f["latest"] = "2.0"; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Being JSON isn't enough, as the empty array shows: the top must be an object. The last text has
// proper braces, but the byte ff can't occur in UTF-8.
TEST(FeedDecodingText, NotJsonOrInvalidUtf8Fails) {
    for (std::string text : {std::string("<html>nope</html>"), std::string("[]"), std::string(""),
                             std::string("{\"app\":\"\xff\"}")})
        EXPECT_FALSE(UpdateFeed::decode(text).ok()) << text;
    // The unchanged feed must pass, or the refusals above could come from a decoder that refuses
    // everything.
    auto decoded = UpdateFeed::decode(goodFeed().dump());
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->latest.signature, "c2ln");
    EXPECT_EQ(decoded->latest.bytes, 42);
    EXPECT_EQ(decoded->versions[0].changes, (std::vector<std::string>{"One", "Two"}));
    // Decoding is repeatable and feeds compare by value, which lets other tests compare a stage's
    // feed with the one they served.
    EXPECT_EQ(*decoded, *UpdateFeed::decode(goodFeed().dump()));
}

// The whole text must be the number: an optional sign, then at least one digit, with nothing
// before, between or after. Leading zeros are allowed, so "0042" is 42. The lowest 64-bit value is
// still read, while 9223372036854775808, one past the highest, gives no number and doesn't wrap.
TEST(BuildNumber, ReadsSignedDecimal64BitText) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> number;
    };
    for (auto [text, number] : std::vector<Case>{{"0042", 42},
                                                 {"+7", 7},
                                                 {"-3", -3},
                                                 {"9223372036854775807", INT64_MAX},
                                                 {"-9223372036854775808", INT64_MIN},
                                                 {"9223372036854775808", std::nullopt},
                                                 {"12B", std::nullopt},
                                                 {"", std::nullopt},
                                                 {"+", std::nullopt},
                                                 {" 1", std::nullopt},
                                                 {"1.5", std::nullopt},
                                                 {"1_000", std::nullopt}})
        EXPECT_EQ(buildNumber(text), number) << text;
}

// Each release is named "v" and its build, so a test can tell from the names which releases came
// through and in what order.
UpdateFeed feedWith(const std::string& latestBuild, std::vector<std::string> releaseBuilds = {}) {
    UpdateFeed feed;
    feed.latest.build = latestBuild;
    for (const auto& build : releaseBuilds) feed.versions.push_back({"v" + build, build, std::nullopt, {}});
    return feed;
}

TEST(UpdateFeedBuilds, NewerAndReleasesAfter) {
    // The same build isn't newer, so someone who has 1234 isn't offered 1234 again.
    EXPECT_FALSE(feedWith("1234").isNewer(1234));
    EXPECT_TRUE(feedWith("1235").isNewer(1234));
    for (const char* notANumber : {"12a", ""}) {
        // A latest build that can't be read as a number must not be offered, whether 0 or 5 is
        // installed.
        EXPECT_FALSE(feedWith(notANumber).isNewer(0));
        EXPECT_FALSE(feedWith(notANumber).isNewer(5));
    }
    // Of these five, 99 is too old and "x" is no number; 105, 101 and 105 are left and must come
    // newest first.
    auto releases = feedWith("0", {"99", "105", "x", "101", "105"}).releases(100);
    std::vector<std::string> versions;
    for (const auto& r : releases) versions.push_back(r.version);
    // Stable: the two 105s keep the feed's order (they are equal here).
    EXPECT_EQ(versions, (std::vector<std::string>{"v105", "v105", "v101"}));
    // An unreadable build isn't thrown out: "x" counts as some number above -1, yet it didn't pass
    // 100 above.
    EXPECT_TRUE(feedWith("0", {"x"}).releases(-1).size() == 1);
}

// Major and minor decide, the third part doesn't: a minimum of 14.2.1 runs on 14.2.0. A part left
// out counts as 0, so "15" is met by 15.0.0 but not by 14.9.
TEST(UpdateFeedSystem, MinimumVersionAgainstTheRunningSystem) {
    struct Case {
        std::optional<std::string> minimum;
        platform::SystemFacts::Version running;
        bool runs;
    };
    // Parts that can't be read are skipped, not taken as 0: "..14..x.3" must act as 14.3 and so
    // refuse 14.2, where zeros in their place would let it through. When no part can be read, as
    // in "beta", the empty text or a number too long for 64 bits, there is no requirement and any
    // system will do.
    for (const auto& [minimum, running, runs] : std::vector<Case>{{std::nullopt, {10, 0, 0}, true},
                                                                  {"14.2.1", {14, 2, 0}, true},
                                                                  {"14.3", {14, 2, 5}, false},
                                                                  {"15", {14, 9, 0}, false},
                                                                  {"15", {15, 0, 0}, true},
                                                                  {"13.9", {14, 0, 0}, true},
                                                                  {"beta", {1, 0, 0}, true},
                                                                  {"", {1, 0, 0}, true},
                                                                  {"..14..x.3", {14, 2, 0}, false},
                                                                  {"99999999999999999999", {99, 0, 0}, true}}) {
        UpdateFeed feed;
        feed.latest.minMacOS = minimum;
        EXPECT_EQ(feed.runsOn(running), runs) << minimum.value_or("(none)") << " on " << running.major << "." << running.minor;
    }
}

// The received count is held between 0 and the total, and the total is at least one byte: 900 of
// 100 shows as 100%, -5 of 100 as 0%, and 0 of 0 divides by nothing.
TEST(UpdateTexts, SizesAndProgressNeverOverflow) {
    struct Case {
        std::int64_t received, total;
        const char* line;
    };
    // The percentage rounds down and the sizes round up, so 52'428'800 bytes show as 53MB, and one
    // byte short of the whole is still 99%. The total picks the unit for both sizes: at
    // 1'000'000'001 it passes to GB, and a single received byte becomes 0.1GB. The largest values
    // check that working out the percentage doesn't overflow, as a plain multiplication by 100
    // would.
    for (const auto& [received, total, line] : std::vector<Case>{
             {52'428'800, 104'857'600, "50% 53MB/105MB"},
             {0, 0, "0% 0MB/1MB"},
             {5, 0, "100% 1MB/1MB"},
             {5, 1, "100% 1MB/1MB"},
             {900, 100, "100% 1MB/1MB"},
             {-5, 100, "0% 0MB/1MB"},
             {1, 1'000'000'000, "0% 1MB/1000MB"},
             {1, 1'000'000'001, "0% 0.1GB/1.1GB"},
             {INT64_MAX, INT64_MAX, "100% 9223372036.9GB/9223372036.9GB"},
             {INT64_MAX - 1, INT64_MAX, "99% 9223372036.9GB/9223372036.9GB"},
             {INT64_MIN, INT64_MIN, "0% 0MB/1MB"}})
        EXPECT_EQ(downloadProgressText(received, total), line) << received << "/" << total;
    // Any started megabyte counts as a whole one, so a single byte over 1'000'000 gives 2MB.
    // Negative sizes give 0.
    EXPECT_EQ(megabytesText(1), "1MB");
    EXPECT_EQ(megabytesText(1'000'000), "1MB");
    EXPECT_EQ(megabytesText(1'000'001), "2MB");
    EXPECT_EQ(megabytesText(INT64_MAX), "9223372036855MB");
    EXPECT_EQ(megabytesText(-1), "0MB");
    // Rounded up to the next tenth: one byte over a billion is a little more than ten tenths, so
    // eleven are shown.
    EXPECT_EQ(gigabytesText(1'000'000'001), "1.1GB");
    EXPECT_EQ(gigabytesText(2'500'000'000), "2.5GB");
    // The lowest value has no positive counterpart in 64 bits, so it can't be handled by turning
    // its sign.
    EXPECT_EQ(gigabytesText(INT64_MIN), "0.0GB");
}

TEST(UpdateTexts, ErrorWording) {
    // The conditions in which the host wasn't reached share this sentence, which names the host
    // passed in. A failed TLS handshake isn't one of them: the host did answer, so the error keeps
    // its own message, as update, decoding and file errors do.
    std::string reach = "Couldn\u2019t reach beta.example. Check your internet connection and try again.";
    struct Case {
        platform::Error error;
        std::string text;
    };
    for (const auto& [error, text] : std::vector<Case>{
             {betaUpdateError("The update server answered 404."), "The update server answered 404."},
             {urlError(UrlErrorCode::notConnectedToInternet, "offline"), reach},
             {urlError(UrlErrorCode::networkConnectionLost, "lost"), reach},
             {urlError(UrlErrorCode::timedOut, "slow"), reach},
             {urlError(UrlErrorCode::cannotFindHost, "who"), reach},
             {urlError(UrlErrorCode::cannotConnectToHost, "refused"), reach},
             {urlError(UrlErrorCode::dnsLookupFailed, "dns"), reach},
             {urlError(UrlErrorCode::secureConnectionFailed, "The TLS handshake failed."), "The TLS handshake failed."},
             {platform::Error(kFeedDecodingFailed), kFeedDecodingFailed},
             {platform::Error("Could not read feed: No such file", 2, "posix"), "Could not read feed: No such file"}})
        EXPECT_EQ(updateErrorText(error, "beta.example"), text);
    // from() tells the updater's own errors from the rest: it gives back the message of one and
    // nothing for a network error.
    EXPECT_EQ(BetaUpdateError::from(betaUpdateError("x")), BetaUpdateError{"x"});
    EXPECT_FALSE(BetaUpdateError::from(urlError(UrlErrorCode::timedOut, "x")));
}

// The second argument says whether file addresses are allowed. It opens nothing else: a javascript
// address stays refused with it on. Plain http passes for this machine only, by number or as
// localhost.
TEST(UpdateAddresses, HttpsAnywhereHttpOnlyHereFilesOnlyWhenConfigured) {
    EXPECT_TRUE(isAllowedUpdateURL("https://example.invalid/feed.json", false));
    EXPECT_TRUE(isAllowedUpdateURL("http://127.0.0.1:8080/feed.json", false));
    EXPECT_TRUE(isAllowedUpdateURL("http://localhost/feed.json", false));
    EXPECT_FALSE(isAllowedUpdateURL("http://example.invalid/feed.json", false));
    EXPECT_FALSE(isAllowedUpdateURL("ftp://example.invalid/feed.json", false));
    EXPECT_FALSE(isAllowedUpdateURL("file:///tmp/feed.json", false));
    EXPECT_TRUE(isAllowedUpdateURL("file:///tmp/feed.json", true));
    EXPECT_FALSE(isAllowedUpdateURL("javascript:alert(1)", true));
}

class FeedFetchTest : public UpdateTest {
protected:
    // Turns the callback into a return value by running the event loop until the result is there.
    // If none comes, the EXPECT reports it and the caller gets the error "no answer", so it never
    // reads an empty optional.
    platform::Result<UpdateFeed> fetch(const BetaConfiguration& c) {
        std::optional<platform::Result<UpdateFeed>> result;
        fetchUpdateFeed(c, std::make_shared<UpdateTask>(), [&](platform::Result<UpdateFeed> r) { result = r; });
        EXPECT_TRUE(pumpUntil([&] { return result.has_value(); }));
        return result.value_or(platform::Error("no answer"));
    }
    LoopbackHttpServer server;
};

// With no feed configured, the address falls back to the maker's site. The installed build goes
// through the same number reading as a feed's build: "0042" is 42 and "12B" is no number, while
// the version is passed on as text.
TEST_F(FeedFetchTest, DefaultAddressAndInstalledBuild) {
    auto c = configuration("0042");
    c.updateFeed.reset();
    EXPECT_EQ(feedURL(c), betaMakerSite() + "/updates/vistrel.json");
    EXPECT_EQ(installedVersionAndBuild(c).build, 42);
    EXPECT_EQ(installedVersionAndBuild(c).version, "1.9");
    c.appBuild = "12B";
    EXPECT_EQ(installedVersionAndBuild(c).build, std::nullopt);
}

TEST_F(FeedFetchTest, FileFeedIsReadWithoutQueryOrStatus) {
    writeFeed(goodFeed());
    auto feed = fetch(configuration());
    ASSERT_TRUE(feed.ok()) << feed.error().message;
    EXPECT_EQ(feed->latest.build, "121");
    // An empty object can be read from the disk and parsed, so what fails here is the decoding,
    // and the error must say so.
    writeText(feedPath() + ".bad", "{}");
    auto c = configuration();
    c.updateFeed = "file://" + feedPath() + ".bad";
    EXPECT_EQ(fetch(c).error().message, kFeedDecodingFailed);
    c.updateFeed = "file://" + feedPath() + ".missing";
    // A file that isn't there keeps its own error, which stays distinguishable from a file that
    // holds no feed.
    EXPECT_TRUE(platform::files::isMissing(fetch(c).error()));
}

TEST_F(FeedFetchTest, RequestReplacesTheQueryAndSendsOnlyTheUserAgent) {
    server.answerWith(LoopbackHttpServer::Answer::of(200, goodFeed().dump()));
    auto c = configuration();
    // The configured query is dropped whole, `channel` along with the old `t`, and a single `t`
    // takes its place. The fixture's clock stands at a known time, so the number in it can be
    // compared exactly.
    c.updateFeed = server.url("/updates/vistrel.json?channel=beta&t=1");
    auto feed = fetch(c);
    ASSERT_TRUE(feed.ok()) << feed.error().message;
    ASSERT_EQ(server.requests().size(), 1u);
    const auto& request = server.requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/updates/vistrel.json?t=" + std::to_string(static_cast<long long>(testing::kMarch1)));
    EXPECT_EQ(request.header("User-Agent"), "CorvaneBetaKit/1");
    EXPECT_EQ(request.header("Cookie"), "");
    EXPECT_EQ(request.header("Authorization"), "");
}

TEST_F(FeedFetchTest, AnswersOtherThan200AndBodiesThatAreNoFeed) {
    auto c = configuration();
    c.updateFeed = server.url("/feed.json");
    server.answerWith(LoopbackHttpServer::Answer::of(404, "missing"));
    auto missing = fetch(c);
    EXPECT_EQ(missing.error().message, "The update server answered 404.");
    // The status text passes through the wording function unchanged; the host "x" isn't used,
    // since the server was reached.
    EXPECT_EQ(updateErrorText(missing.error(), "x"), "The update server answered 404.");
    server.answerWith(LoopbackHttpServer::Answer::of(200, "<html>hello</html>"));
    EXPECT_EQ(fetch(c).error().message, kFeedDecodingFailed);
    // Ten bytes over the limit: a body that is too long is reported with the same text as one that
    // doesn't decode.
    server.answerWith(LoopbackHttpServer::Answer::of(200, std::string(kMaxFeedBytes + 10, ' ')));
    EXPECT_EQ(fetch(c).error().message, kFeedDecodingFailed);
}

TEST_F(FeedFetchTest, RedirectsStayOnSafeAddresses) {
    // A second server means another port, so the redirect really leaves the first address, yet
    // stays on this machine, where plain http is allowed.
    LoopbackHttpServer other;
    other.answerWith(LoopbackHttpServer::Answer::of(200, goodFeed().dump()));
    auto c = configuration();
    c.updateFeed = server.url("/feed.json");
    server.answerWith({302, "", {{"Location", other.url("/moved.json")}}, false});
    auto moved = fetch(c);
    ASSERT_TRUE(moved.ok()) << moved.error().message;
    EXPECT_EQ(other.requests().size(), 1u);
    // The address rule holds for where a redirect leads as well as for the configured address. The
    // first request is allowed in each round, and it is the new location that must not be fetched.
    for (std::string location : {"http://example.invalid/feed.json", "file:///etc/passwd", "ftp://127.0.0.1/x"}) {
        server.answerWith({302, "", {{"Location", location}}, false});
        // Refused, or not followed at all.
        auto refused = fetch(c);
        ASSERT_FALSE(refused.ok()) << location;
        std::string text = updateErrorText(refused.error(), "h");
        EXPECT_TRUE(text == "The update address isn\u2019t a secure one." || text == "The update server answered 302.")
            << location << ": " << text;
    }
}

TEST_F(FeedFetchTest, InsecureAddressesAreNeverFetched) {
    auto c = configuration();
    c.updateFeed = "http://example.invalid/feed.json";
    // The text shows that the address check ended this. Had a lookup been tried, the reserved
    // .invalid name would have failed with a network error instead.
    EXPECT_EQ(fetch(c).error().message, "The update address isn\u2019t a secure one.");
}

TEST_F(FeedFetchTest, ClosedPortAndTimeOutAreNetworkConditions) {
    auto c = configuration();
    {
        // The server is gone at the end of this block, which leaves an address on this machine
        // where nothing listens any more.
        LoopbackHttpServer closed;
        c.updateFeed = closed.url("/feed.json");
    }
    auto refused = fetch(c);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(updateErrorText(refused.error(), "beta.example"),
              "Couldn\u2019t reach beta.example. Check your internet connection and try again.");

    server.answerWith(LoopbackHttpServer::Answer::silence());
    c.updateFeed = server.url("/feed.json");
    std::optional<platform::Result<UpdateFeed>> result;
    fetchUpdateFeed(c, std::make_shared<UpdateTask>(), [&](platform::Result<UpdateFeed> r) { result = r; });
    // The clock may move only once the request has arrived; moved earlier, it could run ahead of
    // the fetch it is meant to time out.
    ASSERT_TRUE(pumpUntil([&] { return server.requests().size() == 1; }));
    // One second before the limit the fetch must still be open, and the next second must end it.
    // The test's clock is advanced by hand, so nobody waits the real time.
    system.advance(kFeedTimeout - 1s);
    EXPECT_FALSE(result);
    system.advance(1s);
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result->error().code, static_cast<std::int64_t>(UrlErrorCode::timedOut));
}

TEST_F(FeedFetchTest, CancelledFetchEndsWithCancellation) {
    server.answerWith(LoopbackHttpServer::Answer::silence());
    auto c = configuration();
    c.updateFeed = server.url("/feed.json");
    auto task = std::make_shared<UpdateTask>();
    std::optional<platform::Result<UpdateFeed>> result;
    fetchUpdateFeed(c, task, [&](platform::Result<UpdateFeed> r) { result = r; });
    // Waiting for the request makes sure that a fetch under way is cancelled, not one that hasn't
    // begun.
    ASSERT_TRUE(pumpUntil([&] { return server.requests().size() == 1; }));
    task->cancel();
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    // Cancelling still calls back, with an error that isCancellation recognises, so a caller can
    // clean up and needn't show it as a failure.
    EXPECT_TRUE(isCancellation(result->error()));
}

}  // namespace
}  // namespace corvane
