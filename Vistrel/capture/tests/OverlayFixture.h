/*
 * Lets a test watch a session from three sides: the ordered action list, the fakes themselves and
 * the app log on disk. factory() gives its caller a shared FakeCapture and keeps a second
 * reference in made, so a test can change a fake's public fields while a session uses it and still
 * read them after the session has let go. The fixture must outlive whatever holds the results of
 * factory() or wall(), because both functions capture this.
 */
#pragma once
// Fake captures for the overlay engine's sessions: each records the calls it
// receives into one shared action list and can be told to report a verified
// presentation, a status, a session report or a failure. Plus the log read back.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/capture/OverlayCapture.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "platform/core/Defaults.h"
#include "platform/core/Json.h"
#include "platform/testing/TestSystem.h"

namespace vistrel::testing {

class FakeCapture final : public OverlayCapture {
public:
    // The list is held by reference, so the calls of several fakes interleave in the order they
    // came. It has to outlive the fakes.
    FakeCapture(std::string name, std::vector<std::string>& actions) : name_(std::move(name)), actions_(actions) {}
    void start() override { actions_.push_back("start " + name_); }
    void stop() override {
        // Nothing here clears this again, not even start(), so a restart shows only in the action
        // list.
        stopped = true;
        actions_.push_back("stop " + name_);
    }
    void update(const DisplayAdjustment&) override { actions_.push_back("update " + name_); }
    void setBypassed(bool bypassed) override {
        this->bypassed = bypassed;
        // For a fake named "A" this gives "bypass on A" or "bypass off A".
        actions_.push_back(std::string("bypass ") + (bypassed ? "on " : "off ") + name_);
    }
    void setResolutionPreview(double scale, bool ended) override {
        // Previews leave no entry in the action list; only the latest scale and ended flag are
        // kept.
        previewScale = scale;
        previewEnded = ended;
    }
    bool verifiedPresentation() const override { return verified; }
    bool showsFilteredPicture() const override { return verified; }
    CaptureStatus status() const override { return captureStatus; }
    platform::json::Json sessionReport() const override { return report; }
    platform::json::Json performanceSummary() const override {
        // Works on a copy, so the extra key tells a summary from a session report and report
        // itself stays as the test set it.
        platform::json::Json summary = report;
        summary["summary"] = true;
        return summary;
    }

    bool verified = false;
    bool stopped = false;
    bool bypassed = false;
    // Negative until the first preview arrives, which tells "never called" from a real scale.
    double previewScale = -1;
    bool previewEnded = false;
    CaptureStatus captureStatus;
    platform::json::Json report = platform::json::Json::object();

private:
    std::string name_;
    std::vector<std::string>& actions_;
};

struct OverlayFixture : ::testing::Test {
    platform::testing::TestSystem system;
    std::shared_ptr<platform::Defaults> defaults = system.defaults("com.local.vistrel.overlay-tests");
    // Built from defaults and system, so it must stay declared after both: members are initialised
    // in declaration order.
    CaptureCPUSettings cpu{*defaults, system.notificationCenter()};
    std::vector<std::string> actions;
    std::vector<std::shared_ptr<FakeCapture>> made;
    std::string failCreation;  // non-empty: the factory fails with this text
    std::string logPath = system.root() + "/app.log";

    OverlayFixture() { configureAppLog(logPath, LogAppender::rotating); }

    OverlayCaptureFactory factory() {
        return [this](const DisplayInfo& display, const DisplayAdjustment&,
                      bool) -> platform::Result<std::shared_ptr<OverlayCapture>> {
            // Fails before anything is made, so made holds successful creations only.
            if (!failCreation.empty()) return platform::Error(failCreation);
            auto capture = std::make_shared<FakeCapture>(display.key, actions);
            made.push_back(capture);
            return std::shared_ptr<OverlayCapture>(capture);
        };
    }
    std::function<platform::WallTime()> wall() {
        // The clock is read on each call of the returned function, so advancing the test clock
        // later shows up in it.
        return [this] { return system.clock().wallReading(); };
    }
    void setMode(CaptureCPUMode mode) { defaults->set(cpu.key, platform::plist::Value(std::string(rawValue(mode)))); }

    static DisplayInfo display(std::string key, std::uint32_t id) {
        DisplayInfo d;
        d.id = id;
        d.key = std::move(key);
        d.name = "Display " + std::to_string(id);
        d.frame = platform::Rect(0, 0, 640, 400);
        d.pixelSize = platform::Size{1280, 800};
        // The three sizes belong together: 640 x 400 points at scale 2 are 1280 x 800 pixels.
        d.backingScaleFactor = 2;
        return d;
    }
    static DisplayAdjustment retro(RetroFilter filter = RetroFilter::greenTerminal) {
        DisplayAdjustment a;
        a.retro.filter = filter;
        return a;
    }
    static DisplayAdjustment saturated(double index = 3) {
        DisplayAdjustment a;
        a.saturationIndex = index;
        return a;
    }
    static BoostSettings selecting(const std::string& key, const DisplayAdjustment& adjustment) {
        BoostSettings s;
        s.selectedDisplayKey = key;
        s.adjustment = adjustment;
        return s;
    }

    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        std::ifstream in(logPath);
        for (std::string line; std::getline(in, line);) {
            // "<date> <time> <zone> <message>"
            std::size_t at = 0;
            // For "D T Z hello" the spaces are found at 1, 3 and 5, and the text after 5 is
            // "hello". A line with fewer than three spaces ends at npos and is kept whole; without
            // the npos test, at + 1 would wrap to 0 and search from the start again.
            for (int i = 0; i < 3 && at != std::string::npos; ++i) at = line.find(' ', at + 1);
            lines.push_back(at == std::string::npos ? line : line.substr(at + 1));
        }
        return lines;
    }
    // Counts lines, not occurrences: a line that holds the text twice adds one. The file is read
    // afresh on each call.
    int logCount(const std::string& text) const {
        int count = 0;
        for (const auto& line : logLines())
            if (line.find(text) != std::string::npos) ++count;
        return count;
    }
};

}  // namespace vistrel::testing
