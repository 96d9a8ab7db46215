/*
 * Builds and clears the surroundings an update test runs in: constructing UpdateTest installs a
 * fixed system version and resets the update checks, and destroying it closes the windows and puts
 * back what a test may have overridden. A test writes a feed with writeFeed, takes a configuration
 * whose feed address names that same file, and drives the work with pumpUntil. The log helpers
 * then read back what the kit wrote to its activity files.
 */
#pragma once
// A fresh kit per update test: the kit fixture, the offscreen Qt
// application, a system version, feeds written as files or served by the
// loopback server, and the update checks' state forgotten.
#include <QCoreApplication>
#include <chrono>
#include <nlohmann/json.hpp>

#include "CorvaneBetaKit/core/FeedbackWindowController.h"
#include "CorvaneBetaKit/core/tests/KitTestFixture.h"
#include "CorvaneBetaKit/updates/ApplicationSwap.h"
#include "CorvaneBetaKit/updates/UpdateModel.h"
#include "CorvaneBetaKit/updates/UpdateWindowController.h"
#include "platform/core/SystemFacts.h"
#include "platform/testing/LoopbackHttpServer.h"
#include "platform/ui/UiTesting.h"

namespace corvane {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// UpdateModel.
inline void PrintTo(const UpdateModel::Stage& stage, std::ostream* out) {
    *out << "stage " << static_cast<int>(stage.kind) << " \"" << stage.text << "\" ahead=" << stage.ahead << " "
         << stage.received << "/" << stage.total << (stage.feed ? " feed " + stage.feed->latest.build : "");
}
}  // namespace corvane

namespace corvane::testing {

// The operating system version the simulated world reports.
class FixedSystemFacts final : public platform::SystemFacts {
public:
    // A test can change this through the fixture's facts pointer; the version string below stays
    // at 14.2 whatever is set here.
    Version version{14, 2, 0};
    std::string operatingSystemVersionString() const override { return "macOS 14.2"; }
    Version operatingSystemVersion() const override { return version; }
    std::optional<std::int32_t> controlValue(const std::string&) const override { return std::nullopt; }
    std::optional<std::string> controlText(const std::string&) const override { return std::nullopt; }
};

struct QtApplication {
    QtApplication() { platform::ui::testing::ensureQtApplication(); }
};

inline nlohmann::json feedJson(const std::string& build, const std::string& url = "https://example.invalid/b.zip") {
    return {{"app", "vistrel"},
            {"latest",
             {{"version", "2.0 (" + build + ")"},
              {"build", build},
              {"url", url},
              {"bytes", 1234},
              {"sha256", std::string(64, 'a')}}},
            {"versions", nlohmann::json::array({{{"version", "2.0"}, {"build", build}, {"changes", {"Sharper."}}}})}};
}

class UpdateTest : public KitTest {
protected:
    UpdateTest() {
        facts = std::make_shared<FixedSystemFacts>();
        system.provide<platform::SystemFacts>(facts);
        resetUpdateChecksForTesting();
    }
    ~UpdateTest() override {
        // Closing only posts the deletions, so flushQt follows while the system and the Qt
        // application still exist. The checks are reset after that, so that nothing run by the
        // flush leaves state for the next test.
        UpdateWindowController::closeCurrent();
        FeedbackWindowController::closeCurrent();
        flushQt();
        resetUpdateChecksForTesting();
        // These setters act outside the fixture object, so a value set by one test would otherwise
        // still hold in the next.
        setUpdateInstallTargetForTesting(std::nullopt);
        setSwapWaitRoundsForTesting(kSwapWaitRounds);
        setSwapLauncherForTesting(nullptr);
    }

    BetaConfiguration configuration(const std::string& installedBuild = "120") {
        BetaConfiguration c("vistrel", "Vistrel", "0123456789abcdef01234567", {}, nullptr);
        c.appVersion = "1.9";
        c.appBuild = installedBuild;
        c.checksForUpdates = true;
        c.updateFeed = "file://" + feedPath();
        c.setProcessNameForTesting("Vistrel");
        return c;
    }
    std::string feedPath() const { return system.root() + "/feed.json"; }
    void writeFeed(const nlohmann::json& feed) { writeText(feedPath(), feed.dump()); }

    bool pumpUntil(const std::function<bool()>& done, double seconds = 20) {
        return platform::testing::pumpUntil(system, done, platform::Seconds(seconds));
    }
    // Deferred deletions (closed windows) happen now.
    void flushQt() {
        // processEvents alone does not deliver deferred deletions when no event loop is running,
        // so they are sent by type first.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        system.runUntilIdle();
    }
    std::vector<std::string> logLines() {
        // Lines still waiting in the store would be missing from the files read below.
        store->flush();
        std::vector<std::string> lines;
        const auto& stored = CorvaneBeta::storedConfiguration();
        // Without a stored configuration there is no kit folder to read, and the result is empty.
        if (!stored) return lines;
        std::string kit = CorvaneBeta::kitFolder(*stored);
        for (const auto& name : platform::files::listFolder(kit)) {
            if (name.rfind("activity-", 0) != 0) continue;
            std::string text = readText(platform::files::join(kit, name));
            std::size_t start = 0;
            while (start < text.size()) {
                auto end = text.find('\n', start);
                // On a last line without a newline, end is npos and substr stops at the end of the
                // text. "a\n\nb" gives "a", "" and "b", while a closing newline adds no empty
                // line.
                lines.push_back(text.substr(start, end - start));
                if (end == std::string::npos) break;
                start = end + 1;
            }
        }
        return lines;
    }
    // Counts lines, not occurrences: a line holding the fragment twice adds one.
    std::size_t countLines(const std::string& fragment) {
        std::size_t n = 0;
        for (const auto& line : logLines())
            if (line.find(fragment) != std::string::npos) ++n;
        return n;
    }

    // Members are built before the constructor body runs, so the Qt application exists by the time
    // the update checks are reset.
    QtApplication qt;
    std::shared_ptr<FixedSystemFacts> facts;
};

}  // namespace corvane::testing
