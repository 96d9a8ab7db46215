// Crash detection over the running marker and the crash report summaries.
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "CorvaneBetaKit/core/CrashReports.h"
#include "KitTestFixture.h"
#include "platform/core/Notifications.h"
#include "platform/ui/Application.h"

namespace corvane {
namespace {

using testing::KitTest;
using Json = nlohmann::json;

constexpr double kNine = 1740819600;  // 2025-03-01 09:00:00 UTC
constexpr double kTen = 1740823200;   // 10:00:00

std::string fixture(const std::string& name) {
    auto bytes = platform::files::readFile(std::string(CORVANE_FIXTURES) + "/" + name);
    return bytes ? *bytes : std::string();
}

// A report is two JSON texts, the header on the first line and the body after it. dump() without
// an indent writes no line feeds, which keeps the header on one line.
std::string ips(const Json& header, const Json& body) { return header.dump() + "\n" + body.dump(); }

class CrashTest : public KitTest {
protected:
    std::string marker() const { return folder() + "/running"; }
    // Writes a report with an empty header and body and then sets its file time, which is what
    // detection compares; the date in the name plays no part. A subfolder is passed with its
    // leading slash, as in "/Retired".
    void report(const std::string& name, double modified, const std::string& folderName = "") {
        std::string path = reportsFolder() + folderName + "/" + name;
        writeText(path, ips(Json::object(), Json::object()));
        setModified(path, modified);
    }
    // The folder must exist before detection, which leaves a fresh marker in it. Each call thus
    // also begins a new run for the call after it.
    bool detect() {
        EXPECT_TRUE(platform::files::createFolders(folder()));
        return detectLastRunCrashed(folder(), "App");
    }
};

// The report alone proves nothing: without a marker from an earlier run there is no run that could
// have crashed.
TEST_F(CrashTest, FirstLaunchIsNoCrashAndLeavesAMarker) {
    report("App-2025-03-01-100000.ips", kTen);
    EXPECT_FALSE(detect());
    EXPECT_TRUE(platform::files::exists(marker()));
}

TEST_F(CrashTest, ReportAtOrAfterTheMarkerIsACrash) {
    for (double when : {kTen, kNine}) {
        // Detection replaces the marker, so each round writes an old one again. The second round
        // gives report and marker the same time, which still counts as a crash.
        writeText(marker(), "");
        setModified(marker(), kNine);
        report("App-x.ips", when);
        EXPECT_TRUE(detect()) << when;
    }
    // A marker left without a report (killed, power lost).
    writeText(marker(), "");
    // The loop's last report is dated kNine, so it is older than this marker and belongs to an
    // earlier run.
    setModified(marker(), kTen + 1);
    EXPECT_FALSE(detect());
}

// A report's name must be the process name, a dash, more text and a lower-case .ips, which shuts
// out AppHelper, .crash, .IPS and plain App.ips. App-old is one second too early. The Retired
// subfolder is searched as well.
TEST_F(CrashTest, ReportNamesAndFoldersAreFilteredAndMerged) {
    report("AppHelper-2025-03-01-100000.ips", kTen);
    report("App-1.crash", kTen);
    report("App-1.IPS", kTen);
    report("App.ips", kTen);
    report("App-old.ips", kNine - 1);
    report("App-b.ips", kTen, "/Retired");
    report("App-a.ips", kTen);
    report("App-newest.ips", kTen + 60, "/Retired");
    auto found = crashReports("App", platform::WallTime(platform::Seconds(kNine)));
    std::vector<std::string> names;
    for (const auto& path : found) names.push_back(platform::files::lastComponent(path));
    // Newest first, whichever folder a file is in. Files of the same time are ordered by name, so
    // a comes before b although b lies in Retired.
    EXPECT_EQ(names, (std::vector<std::string>{"App-newest.ips", "App-a.ips", "App-b.ips"}));
}

TEST_F(CrashTest, GoldenSummaryOfAFixtureReport) {
    std::string path = reportsFolder() + "/Vistrel-2025-03-01-100000.ips";
    writeText(path, fixture("Vistrel-2025-03-01-100000.ips"));
    setModified(path, kTen);
    auto summary = crashSummary(path);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->name, "Vistrel-2025-03-01-100000");
    EXPECT_EQ(summary->text, fixture("Vistrel-2025-03-01-100000.summary.txt"));
    // No home folder path and no document name from the report may reach the summary, which is
    // sent to the maker.
    EXPECT_EQ(summary->text.find("/Users"), std::string::npos);
    EXPECT_EQ(summary->text.find("plan.txt"), std::string::npos);
}

TEST_F(CrashTest, SummaryRules) {
    Json header = {{"app_name", "Vistrel/X"}, {"app_version", "1.2"}};
    Json frames = Json::array();
    // The image index 7 lies beyond the two images listed below, so these frames have no library
    // to name and show a question mark. There are 60 of them to go past the limit on frames.
    for (int i = 0; i < 60; ++i) frames.push_back({{"imageIndex", 7}, {"imageOffset", i}});
    Json body = {{"procName", "Proc"},
                 {"osVersion", "15.3"},
                 {"translated", true},
                 {"asi", {{"a", {"Fatal error: Division by zero"}}, {"b", {{"x", "Fatal error: Index out of range"}}}}},
                 {"threads", {{{"triggered", false}}, {{"triggered", true}, {"queue", "bad queue"}, {"frames", frames}}}},
                 {"usedImages", {{{"name", "a"}}, {{"name", "b"}}}}};
    auto text = crashSummaryText(ips(header, body), kTen);
    ASSERT_TRUE(text);
    std::vector<std::string> lines;
    // An empty last line is kept here, since the count of lines is checked below.
    for (std::size_t start = 0;;) {
        auto end = text->find('\n', start);
        lines.push_back(text->substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // The slash fails the field check: the body's name stands instead.
    EXPECT_EQ(lines[0], "Crash of Proc 1.2 at 2025-03-01 10:00:00 UTC");
    EXPECT_EQ(lines[1], "under Rosetta");
    // Two fatal errors are given at different depths. One line is written for them, and it names
    // the index error although the division comes first.
    EXPECT_EQ(lines[2], "Swift runtime: Index out of range");
    // The thread is the one marked as triggered, at index 1. Its queue name holds a blank and
    // fails the field check, so the queue is left out instead of being shown altered.
    EXPECT_EQ(lines[4], "Crashed thread 1:");
    EXPECT_EQ(lines[5], "  0  ?                             0x0");
    // The last frame kept is number 39, 0x27 in hexadecimal, so 40 of the 60 are shown.
    EXPECT_EQ(lines[44], " 39  ?                             0x27");
    EXPECT_EQ(lines[45], "");
    EXPECT_EQ(lines[46], "Code libraries in the stack:");
    // Five lines before the frames, 40 frames, a blank line and the heading make 47. No library
    // follows, because no frame refers to a listed image.
    EXPECT_EQ(lines.size(), 47u);

    // Without a version the title keeps its two blanks; an unknown fatal error is named generically.
    body = {{"asi", {"Fatal error: something else"}}, {"faultingThread", 5}, {"threads", Json::array()}};
    // The faulting thread 5 does not exist in the empty list, so the thread section is left out
    // rather than failing the report. The name falls back to "app".
    EXPECT_EQ(*crashSummaryText(ips(Json::object(), body), kTen),
              "Crash of app  at 2025-03-01 10:00:00 UTC\n\nSwift runtime: fatal error (its message isn't included)\n\n"
              "Code libraries in the stack:");
}

TEST_F(CrashTest, NotAReport) {
    // In turn: a header that isn't JSON, no body, a body that isn't an object, an empty first
    // line, and a byte that isn't UTF-8.
    for (const std::string& text : {std::string("not json\n{}"), std::string("{}"), std::string("{}\n[1]"),
                                    std::string("\n{}\n"), std::string("{}\n{\"a\":\xff}")})
        EXPECT_FALSE(crashSummaryText(text, kTen)) << text;
    EXPECT_FALSE(crashSummary(reportsFolder() + "/App-missing.ips"));
}

TEST_F(CrashTest, OnlyOwnedRegularFilesOfBoundedSizeAreRead) {
    ASSERT_TRUE(platform::files::createFolders(reportsFolder()));
    std::string fifo = reportsFolder() + "/App-fifo.ips";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(crashSummary(fifo));  // refused without blocking
    std::string target = system.root() + "/real.ips";
    writeText(target, ips(Json::object(), Json::object()));
    std::string link = reportsFolder() + "/App-link.ips";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_FALSE(crashSummary(link));
    std::string huge = reportsFolder() + "/App-huge.ips";
    // The string value alone is as long as the limit, so the JSON around it takes the file over.
    writeText(huge, "{}\n{\"a\":\"" + std::string(kMaxCrashReportBytes, 'x') + "\"}");
    EXPECT_FALSE(crashSummary(huge));
    // The same file is accepted under its own path, so it was the link that was refused above and
    // not the content.
    EXPECT_TRUE(crashSummary(target));
}

TEST(CrashNameTest, SafeNames) {
    EXPECT_EQ(safeCrashName("App (1)+x_y.z-2"), "App (1)+x_y.z-2");
    // One dash per character, not per byte: the slash, é, the colon, the emoji and the exclamation
    // mark give five.
    EXPECT_EQ(safeCrashName("App/\xc3\xa9:\xf0\x9f\x98\x80!"), "App-----");
    // Ill-formed bytes: a dash per byte of an overlong form, one for a cut-short character.
    EXPECT_EQ(safeCrashName("A\xc0\xaf" "b\xe2\x82"), "A--b-");
    EXPECT_EQ(safeCrashName(std::string(200, 'a')).size(), 120u);
}

TEST_F(CrashTest, QuitHandlerLogsFlushesAndRemovesTheMarker) {
    store->setFolder(folder());
    EXPECT_FALSE(detect());
    system.notificationCenter().post(platform::ui::kApplicationWillTerminateNotification);
    EXPECT_FALSE(platform::files::exists(marker()));
    // The log is read without running the queue first, so the line must reach the disk while the
    // notification is being handled. After a real quit nothing would be left to write it.
    EXPECT_EQ(readText(folder() + "/activity-2025-03-01.log"), "2025-03-01T10:15:30.250Z beta.quit\n");
}

}  // namespace
}  // namespace corvane
