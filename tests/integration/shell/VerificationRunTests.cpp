// Vistrel with --verify-live-capture= on a simulated window server: the
// moving test card goes to the external display and the report gains a row
// every two seconds.
#include <gtest/gtest.h>

#include "platform/core/Files.h"
#include "platform/core/Json.h"
#include "tests/integration/support/SimEnvironment.h"

namespace {

using Json = platform::json::Json;

TEST(VerificationRun, TheReportGainsARowEveryTwoSeconds) {
    auto started = integration::SimEnvironment::start("laptop-4k");
    ASSERT_TRUE(started) << started.error().message;
    auto env = std::move(*started);
    const std::string report = env->folder() + "/verification.json";
    auto app = env->spawn(integration::mainProgramPath(), {"--verify-live-capture=" + report});
    Json rows;
    const bool written = integration::waitUntil(
        [&] {
            rows = Json::parse(platform::files::readFile(report).valueOr(""), nullptr, false);
            return rows.is_array() && rows.size() >= 3;
        },
        60);
    ASSERT_TRUE(written) << platform::files::readFile(report).valueOr("no report");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_TRUE(rows[i]["elapsed"].is_number());
        EXPECT_EQ(rows[i]["capture"]["cpuMode"], "normal");
        EXPECT_FALSE(rows[i]["capture"].contains("sessionsByDisplay"));
        EXPECT_TRUE(rows[i]["capture"]["activeDisplayCount"].is_number_integer());
    }
    // Every fourth tick of a half-second timer: row i never before 2 (i + 1)
    // seconds. A busy machine delays ticks but keeps their grid (a late tick
    // delays only itself), so how much later a row comes is the machine's,
    // and two rows can stand closer than two seconds when the first was late.
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_GE(rows[i]["elapsed"].get<double>(), 2.0 * double(i + 1) - 0.1) << "row " << i;
    auto windows = env->sim({"windows"});
    std::string listing;
    for (const auto& line : windows.lines) listing += line + "\n";
    EXPECT_NE(listing.find("Vistrel verification pattern"), std::string::npos) << listing;
}

}  // namespace
