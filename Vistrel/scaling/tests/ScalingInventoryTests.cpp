/*
 * Checks decoding of the worker's display list, the HiDPI sizes derived from it and the cache that
 * holds it. The helpers build one valid reply in memory, and the tests alter single members of it
 * to see whether decoding rejects the whole reply, drops one display or accepts the change.
 * Decoded displays then feed the plan and panel size checks. The cache test moves its own clock by
 * hand, and the last test decodes reply files from the fixture folder.
 */
#include "Vistrel/scaling/ScalingInventory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vistrel {
namespace {

using platform::json::Json;

// The first pair is the size in points and the second the size in pixels, so a HiDPI mode has pw
// and ph at twice w and h.
Json mode(int w, int h, int pw, int ph) {
    return Json{{"width", w}, {"height", h}, {"pixelsWide", pw}, {"pixelsHigh", ph}, {"refreshRate", 60.0}, {"modeID", 7}};
}

// A complete display that decodes as it stands, so a failure after one edit can be blamed on that
// edit. It also carries members the decoder does not need, such as boundsWidth.
Json displayJson() {
    return Json{{"id", 2},          {"uuid", "UUID-2"}, {"name", "Studio"},   {"builtIn", 0},
                {"mirrored", 0},    {"mode", mode(2560, 1440, 5120, 2880)}, {"x", 0.0},
                {"y", 0.0},         {"mirrorOf", 0},    {"boundsWidth", 2560}, {"panelWidth", 5120},
                {"panelHeight", 2880}};
}

Json reply(Json displays) {
    return Json{{"displays", std::move(displays)},
                {"limits", {{"chip", "sim"}, {"maxWidth", 16384}, {"maxHeight", 16384}, {"maxPixels", 268435456}}}};
}

TEST(ScalingInventory, DecodesAllOrNothing) {
    struct Row {
        const char* name;
        std::function<void(Json&)> change;
        bool decodes;
    };
    // Types are matched strictly: builtIn must be a number, not a JSON boolean, and 5000000000
    // does not fit an unsigned 32-bit id, whose largest value is 4294967295. An optional member
    // may be absent or null, but one of the wrong type still fails the whole reply.
    const Row rows[] = {
        {"as given, extra members ignored", [](Json&) {}, true},
        {"no limits", [](Json& r) { r.erase("limits"); }, false},
        {"limits member missing", [](Json& r) { r["limits"].erase("maxPixels"); }, false},
        {"builtIn as true", [](Json& r) { r["displays"][0]["builtIn"] = true; }, false},
        {"id beyond 32 bits", [](Json& r) { r["displays"][0]["id"] = 5000000000LL; }, false},
        {"width with a fraction", [](Json& r) { r["displays"][0]["mode"]["width"] = 2560.5; }, false},
        {"mode member missing", [](Json& r) { r["displays"][0]["mode"].erase("modeID"); }, false},
        {"optional null", [](Json& r) { r["displays"][0]["vendor"] = nullptr; }, true},
        {"optional of the wrong type", [](Json& r) { r["displays"][0]["serial"] = "X"; }, false},
        {"nativeModes not a list", [](Json& r) { r["displays"][0]["nativeModes"] = 3; }, false},
        {"displays not a list", [](Json& r) { r["displays"] = Json::object(); }, false},
    };
    for (const Row& row : rows) {
        // Built anew for every row, so one row's edit cannot leak into the next.
        Json r = reply(Json::array({displayJson()}));
        row.change(r);
        EXPECT_EQ(decodeScalingInventory(r).has_value(), row.decodes) << row.name;
    }
    EXPECT_FALSE(decodeScalingInventory(std::string_view("{\"displays\":[")).has_value());
}

TEST(ScalingInventory, DisplayWithoutACurrentModeIsLeftOutAlone) {
    // An empty or absent mode drops only that display, unlike a mode with some members missing,
    // which rejects the whole reply. The good display sits between the two bad ones to show that
    // decoding goes on past them.
    Json modeless = displayJson();
    modeless["uuid"] = "UUID-3";
    modeless["mode"] = Json::object();
    Json missing = displayJson();
    missing["uuid"] = "UUID-4";
    missing.erase("mode");
    auto inventory = decodeScalingInventory(reply(Json::array({modeless, displayJson(), missing})));
    ASSERT_TRUE(inventory);
    ASSERT_EQ(inventory->displays.size(), 1u);
    EXPECT_EQ(inventory->displays[0].uuid, "UUID-2");
    EXPECT_EQ(inventory->displays[0].panelWidth, 5120);
    EXPECT_EQ(inventory->limits.maxPixels, 268435456);
}

TEST(ScalingInventory, NativeAndOfferedHiDPIPlans) {
    Json d = displayJson();
    // Of these seven modes, 1920 x 1080 with 1920 x 1080 pixels is not HiDPI, the second 3840 x
    // 2160 entry is a duplicate, and 300 x 240 is left out while 320 x 240 stays. The remaining
    // four come back ordered by width, then height. The offered list also drops 320 x 240.
    d["nativeModes"] = Json::array({mode(1920, 1080, 3840, 2160), mode(1920, 1080, 1920, 1080), mode(1280, 800, 2560, 1600),
                                    mode(1280, 720, 2560, 1440), mode(1920, 1080, 3840, 2160), mode(320, 240, 640, 480),
                                    mode(300, 240, 600, 480)});
    auto inventory = decodeScalingInventory(reply(Json::array({d})));
    ASSERT_TRUE(inventory);
    const ScalingDisplay& display = inventory->displays[0];
    EXPECT_EQ(nativeHiDPIPlans(display),
              (std::vector<ScalingPlan>{{320, 240}, {1280, 720}, {1280, 800}, {1920, 1080}}));
    EXPECT_EQ(offeredHiDPIPlans(display), (std::vector<ScalingPlan>{{1280, 720}, {1280, 800}, {1920, 1080}}));

    ScalingDisplay mirrored = display;
    mirrored.mirrored = 1;
    EXPECT_FALSE(mirrored.panelSize());
    ScalingDisplay noPanel = display;
    // Without a panel width the size falls back to the current mode's 2560 x 1440 points, not its
    // 5120 x 2880 pixels.
    noPanel.panelWidth = 0;
    EXPECT_EQ(noPanel.panelSize(), (ScalingDisplay::PanelSize{2560, 1440}));
}

TEST(ScalingInventory, CacheIsFreshForLessThanThreeAndAHalfSeconds) {
    platform::Uptime clock{platform::Seconds(100)};
    // The cache asks this function for the time, and the reference lets the test age the entry by
    // advancing clock. Stored at 100, it is fresh at 103.4 and stale at 103.5.
    ScalingInventoryCache cache([&clock] { return clock; });
    EXPECT_FALSE(cache.read());
    cache.store(ScalingInventory{});
    clock += platform::Seconds(3.4);
    EXPECT_TRUE(cache.read());
    clock += platform::Seconds(0.1);
    EXPECT_FALSE(cache.read());
    EXPECT_TRUE(cache.value());  // stale, but kept until replaced or forgotten
    cache.forget();
    EXPECT_FALSE(cache.value());
    // Forgetting drops the value but leaves the time of the last fetch in place.
    EXPECT_DOUBLE_EQ(platform::secondsOf(cache.fetchedAt()), 100);
}

// Replies recorded from the real worker on the simulated window server.
std::string fixture(const std::string& name) {
    // A file that cannot be opened gives an empty string, which the caller has to check before
    // decoding.
    std::ifstream in(std::string(SCALING_FIXTURES) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replies recorded from the real worker on the simulated window server's
// scenarios; the modeless one is the laptop-4k reply with the external
// display's "mode" emptied, as the worker writes it for a display without a
// current mode.
TEST(ScalingInventory, RecordedWorkerReplies) {
    struct Row {
        const char* file;
        std::vector<std::string> uuids;
    };
    // The identifiers are compared in reply order. A display with an empty uuid is kept, while the
    // one without a current mode disappears from the list.
    const Row rows[] = {
        {"list-laptop-4k.json", {"37D8832A-2D66-02CA-B9F7-8F30A301B230", "8F2B6A3C-1D4E-4F5A-9B6C-7D8E9F0A1B2C"}},
        {"list-laptop-two-1440p.json",
         {"37D8832A-2D66-02CA-B9F7-8F30A301B230", "1A2B3C4D-0000-4000-8000-00000000A001",
          "1A2B3C4D-0000-4000-8000-00000000A002"}},
        {"list-no-uuid.json", {"37D8832A-2D66-02CA-B9F7-8F30A301B230", ""}},
        {"list-laptop-4k-modeless.json", {"37D8832A-2D66-02CA-B9F7-8F30A301B230"}},
    };
    for (const Row& row : rows) {
        std::string text = fixture(row.file);
        ASSERT_FALSE(text.empty()) << row.file;
        auto inventory = decodeScalingInventory(std::string_view(text));
        ASSERT_TRUE(inventory) << row.file;
        std::vector<std::string> uuids;
        for (const auto& d : inventory->displays) uuids.push_back(d.uuid);
        EXPECT_EQ(uuids, row.uuids) << row.file;
        EXPECT_EQ(inventory->limits.maxWidth, 6144) << row.file;
    }
    auto fourK = decodeScalingInventory(std::string_view(fixture("list-laptop-4k.json")));
    ASSERT_TRUE(fourK);
    // The external display comes second in this reply. Its mode is 1920 points wide while its
    // panel is 3840 x 2160.
    const ScalingDisplay& external = fourK->displays[1];
    EXPECT_EQ(external.mode.width, 1920);
    EXPECT_EQ(external.panelSize(), (ScalingDisplay::PanelSize{3840, 2160}));
    EXPECT_FALSE(nativeHiDPIPlans(external).empty());
}

}  // namespace
}  // namespace vistrel
