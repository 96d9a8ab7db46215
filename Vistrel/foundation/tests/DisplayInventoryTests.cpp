// Display queries against the in-process simulated window server.
#include <gtest/gtest.h>

#include <fstream>

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/foundation/DisplayChangeMonitor.h"
#include "Vistrel/foundation/DisplayConflictMonitor.h"
#include "platform/core/Json.h"
#include "Vistrel/foundation/DisplayInventory.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "Vistrel/foundation/GeometryRecords.h"
#include "platform/core/Defaults.h"
#include "platform/display/DisplayServices.h"
#include "platform/display/VirtualDisplays.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/World.h"
#include "platform/testing/TestSystem.h"

namespace vistrel {
namespace {

using platform::json::Json;
using platform::testing::uptimeAt;
namespace change = platform::display_change;

// UUIDs of displays 1 and 2 in the "laptop-4k" world, spelled as the inventory returns them.
const std::string kLaptop = "37D8832A-2D66-02CA-B9F7-8F30A301B230";
const std::string k4K = "8F2B6A3C-1D4E-4F5A-9B6C-7D8E9F0A1B2C";

// A display of one mode for inline scenarios.
Json display(int id, const char* uuid, int vendor, int w, int h, int scale, double refresh, Json extra = Json::object()) {
    Json d{{"id", id}, {"vendor", vendor}, {"model", 1}, {"serial", id},
           {"modes", Json::array({{{"id", 1}, {"width", w}, {"height", h}, {"pixelsWide", w * scale},
                                   {"pixelsHigh", h * scale}, {"refreshRate", refresh}, {"default", true}}})}};
    // A null uuid leaves the field out altogether, which differs from an empty one.
    if (uuid) d["uuid"] = uuid;
    // Applied last, so extra can override the defaults above as well as add fields such as
    // "origin" or "main".
    d.update(extra);
    return d;
}

std::string scenario(Json displays) { return Json{{"menuBarHeight", 24}, {"displays", displays}}.dump(); }

// Connects a test system to a simulated window server in the same process. Tests change the world
// through admin requests, then run the loop until idle so that the resulting notices arrive before
// anything is checked. Further clients play other applications that own virtual displays.
class SimFixture : public ::testing::Test {
protected:
    explicit SimFixture(std::string world = "laptop-4k") : world_(world) {}
    void SetUp() override {
        // Puts the simulated client's services into the system; ds() and the inventory look them
        // up there.
        me->install(system);
        configureAppLog(log, LogAppender::rotating);
    }
    void TearDown() override { configureAppLog(system.root() + "/unused.log", LogAppender::rotating); }

    platform::DisplayServices& ds() { return system.get<platform::DisplayServices>(); }
    DisplayInventory inventory() { return DisplayInventory(system); }
    Json admin(Json request) { return world.admin(request); }

    // A virtual display of `owner` with one 1x mode.
    std::unique_ptr<platform::VirtualDisplay> makeVirtual(platform::sim::InProcessClient& owner, std::uint32_t vendor,
                                                          std::uint32_t model = 77, std::uint32_t serial = 77) {
        platform::VirtualDisplayDescriptor d;
        d.name = "Virtual";
        d.vendorID = vendor;
        d.productID = model;
        d.serialNumber = serial;
        d.maxPixelsWide = d.maxPixelsHigh = 6144;
        auto vd = owner.virtualDisplays().create(d);
        // The ASSERT macros return without a value and cannot be used in a function that returns
        // one, hence EXPECT followed by a null check. Callers assert the result themselves.
        EXPECT_TRUE(vd);
        if (vd) {
            EXPECT_TRUE(vd->applySettings({false, {{1920, 1080, 60}}}));
        }
        system.runUntilIdle();
        // The caller owns the display and keeps the pointer for as long as the test needs it
        // online.
        return vd;
    }

    platform::testing::TestSystem system;
    // Declared before world, which is built from it; members are initialised in order of
    // declaration, so swapping the two would read an unset name.
    std::string world_;
    platform::sim::World world{world_};
    std::shared_ptr<platform::sim::InProcessClient> me = world.connect(system, "Vistrel");
    std::string log = system.root() + "/inventory.log";
};

TEST_F(SimFixture, KeysVendorsAndModeSignature) {
    EXPECT_EQ(inventory().displayUUIDKey(1), kLaptop);
    EXPECT_EQ(inventory().displayUUIDKey(2), k4K);
    EXPECT_EQ(inventory().onlineDisplayVendors(), (std::vector<std::uint32_t>{1552, 7789}));
    // Each physical display contributes ID, size in points, size in pixels and refresh rate,
    // joined by semicolons. Display 2 is 1920x1080 points on 3840x2160 pixels, a 2x mode at 60 Hz.
    EXPECT_EQ(inventory().physicalModeSignature(), "1:1440x900:2880x1800:0.0;2:1920x1080:3840x2160:60.0");

    // The worker's virtual display and a display mirroring another are left out.
    auto other = world.connect(system, "Brannock");
    auto vd = makeVirtual(*other, kWorkerVirtualDisplayVendor);
    ASSERT_TRUE(vd);
    // Display 2 now shows the worker's virtual display, so its mode no longer describes the
    // monitor's own setting and drops out of the signature.
    admin({{"op", "admin.mirror"}, {"display", 2}, {"source", vd->displayID()}});
    system.runUntilIdle();
    EXPECT_EQ(inventory().physicalModeSignature(), "1:1440x900:2880x1800:0.0");

    auto mirrors = inventory().onlineDisplayMirrors();
    // A triple holds the display, the source it mirrors and the display's own vendor.
    EXPECT_NE(std::find(mirrors.begin(), mirrors.end(), MirrorTriple{2, vd->displayID(), 7789}), mirrors.end());
    EXPECT_TRUE(mirrorTargets(mirrors).empty()) << "a relation to the worker's display is no real mirror";

    platform::sim::World::Fault fault;
    fault.op = "display.list";
    fault.errorCode = 1000;
    world.addFault(fault);
    // A failed query gives nullopt, so callers can tell it from a system without displays. The
    // mirror list has no such distinction and is just empty.
    EXPECT_EQ(inventory().onlineDisplayVendors(), std::nullopt);
    EXPECT_EQ(inventory().physicalModeSignature(), std::nullopt);
    EXPECT_TRUE(inventory().onlineDisplayMirrors().empty());
}

TEST_F(SimFixture, RouteTextOfADisplay) {
    DisplayInfo info;
    info.id = 2;
    info.key = k4K;
    info.modeID = 3;
    info.pixelSize = {3840, 2160};
    // The frame and mirror state come from the display services, since info sets neither; mode and
    // pixel size come from info. Without a captureID the display's own ID fills the third field.
    EXPECT_EQ(info.logDescription(ds()), k4K + ":2:2:mirror=0:3:(1440.0, 0.0, 1920.0, 1080.0):(3840.0, 2160.0)");
    info.captureID = 9;
    // Setting captureID changes that field alone, from 2 to 9.
    EXPECT_EQ(info.logDescription(ds()).substr(k4K.size(), 6), ":2:9:m");
}

TEST_F(SimFixture, ScreensAndVisibleFramesInTopLeftCoordinates) {
    auto laptop = inventory().screen(1);
    ASSERT_TRUE(laptop);
    EXPECT_EQ(laptop->displayID, 1u);
    EXPECT_FALSE(inventory().screen(42));

    auto screens = system.get<platform::Screens>().screens();
    auto frames = inventory().visibleScreenFramesByDisplayUUID();
    ASSERT_EQ(frames.size(), screens.size());
    EXPECT_EQ(frames[0].first, kLaptop);
    // The system's frames count y from the bottom, so each visible frame is flipped within its
    // screen's full frame.
    EXPECT_EQ(frames[0].second, platform::flippedFrame(screens[0].visibleFrame, screens[0].frame));
    EXPECT_EQ(frames[0].second.minY(), 24) << "below the menu bar";
    EXPECT_EQ(frames[1].first, k4K);
}

TEST_F(SimFixture, PhysicalDisplayShownThroughTheWorkerIsReportedUnderItsOwnUuid) {
    auto worker = world.connect(system, "Brannock");
    auto vd = makeVirtual(*worker, kWorkerVirtualDisplayVendor);
    ASSERT_TRUE(vd);
    // One physical display mirrors the worker's, so the frame can be assigned to it without doubt
    // and callers keep seeing the monitor's key.
    admin({{"op", "admin.mirror"}, {"display", 2}, {"source", vd->displayID()}});
    system.runUntilIdle();
    auto frames = inventory().visibleScreenFramesByDisplayUUID();
    std::vector<std::string> keys;
    for (auto& f : frames) keys.push_back(f.first);
    EXPECT_EQ(keys, (std::vector<std::string>{kLaptop, k4K}));

    // Two physical displays mirror it: the virtual display's own UUID.
    admin({{"op", "admin.mirror"}, {"display", 1}, {"source", vd->displayID()}});
    system.runUntilIdle();
    frames = inventory().visibleScreenFramesByDisplayUUID();
    // With both monitors on one source a single screen remains, and choosing either key would be
    // arbitrary, so the virtual display's own UUID is used.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].first, ds().displayUUID(vd->displayID())->toString());
}

TEST_F(SimFixture, FirstSavedSizeMismatchSkipsMirroredDisplays) {
    DisplaySetupScreen remembered;
    remembered.key = k4K;
    remembered.width = 2560;
    remembered.height = 1440;
    DisplayInfo current;
    current.id = 2;
    current.key = k4K;
    current.frame = platform::Rect(1440, 0, 1920, 1080);
    // 2560x1440 was saved and 1920x1080 is current, so this is a mismatch as long as the display
    // stands alone.
    EXPECT_TRUE(firstSavedSizeMismatch({remembered}, {current}, {}, std::nullopt, ds()));
    admin({{"op", "admin.mirror"}, {"display", 2}, {"source", 1}});
    system.runUntilIdle();
    // The same data gives no mismatch once display 2 mirrors another, because its size then
    // follows the source.
    EXPECT_FALSE(firstSavedSizeMismatch({remembered}, {current}, {}, std::nullopt, ds()));
}

TEST_F(SimFixture, StoredPhysicalNamesMustAllBeText) {
    appDefaults().set("physicalDisplayNames", platform::plist::Dictionary{{"A", "LG"}, {"B", "Dell"}});
    EXPECT_EQ(physicalDisplayNames(appDefaults()), (std::map<std::string, std::string>{{"A", "LG"}, {"B", "Dell"}}));
    appDefaults().set("physicalDisplayNames", platform::plist::Dictionary{{"A", "LG"}, {"B", 3}});
    // One value of another type voids the whole map; "A" is not returned by itself.
    EXPECT_TRUE(physicalDisplayNames(appDefaults()).empty());
    // The defaults are reached through a global function, so the entry is removed to keep it out
    // of later tests.
    appDefaults().remove("physicalDisplayNames");
}

class NoUuidWorld : public SimFixture {
protected:
    NoUuidWorld() : SimFixture("no-uuid") {}
};

// The fallback key is built from the display ID, so it is tied to that number and not to the
// monitor.
TEST_F(NoUuidWorld, DisplayWithoutUuidIsKeyedByIdentifier) { EXPECT_EQ(inventory().displayUUIDKey(2), "display-id-2"); }

// Builds a world in which the main display has the higher ID, so system order and ID order differ.
class MainSecondWorld : public SimFixture {
protected:
    MainSecondWorld()
        : SimFixture(scenario(Json::array({display(1, "11111111-0000-4000-8000-000000000001", 5, 1280, 800, 2, 0,
                                                   {{"origin", {-1280, 0}}}),
                                           display(3, "11111111-0000-4000-8000-000000000003", 6, 1920, 1080, 1, 59.94,
                                                   {{"main", true}, {"origin", {0, 0}}})}))) {}
};

TEST_F(MainSecondWorld, SignatureIsInIdentifierOrderWhateverTheSystemOrder) {
    // Confirms the premise first: if the system listed display 1 first, the next check would pass
    // even without sorting.
    ASSERT_EQ(ds().onlineDisplayList(8).value.front(), 3u);
    EXPECT_EQ(inventory().physicalModeSignature(), "1:1280x800:2560x1600:0.0;3:1920x1080:1920x1080:59.94");
}

TEST(PureInventory, SoleVirtualDisplayAndMirrorTargets) {
    // The vendor list decides together with the count: 1552 beside 22100 is accepted, 4400 is not.
    // A count of 2 or an unknown vendor list gives false.
    EXPECT_TRUE(isSoleVirtualDisplayOnline(1, std::vector<std::uint32_t>{22100, 1552}));
    EXPECT_FALSE(isSoleVirtualDisplayOnline(1, std::vector<std::uint32_t>{22100, 4400}));
    EXPECT_FALSE(isSoleVirtualDisplayOnline(2, std::vector<std::uint32_t>{22100}));
    EXPECT_FALSE(isSoleVirtualDisplayOnline(1, std::nullopt));
    EXPECT_TRUE(isSoleVirtualDisplayOnline(1, std::vector<std::uint32_t>{0x6161706C}));

    const std::vector<MirrorTriple> triples{{1, 0, 1552}, {2, 1, 7789}, {3, 9, 7789},     {4, 5, 7789},
                                            {5, 0, 22100}, {6, 1, 22100}, {2, 0, 1}};
    // Only {2, 1, 7789} remains: source 1 is a listed real display. Display 3 mirrors a source
    // that is not in the list, 4 mirrors one with the worker's vendor, 6 has that vendor itself,
    // and a source of 0 means no mirroring.
    EXPECT_EQ(mirrorTargets(triples), (std::vector<MirrorTriple>{{2, 1, 7789}}));
}

TEST(PureInventory, DisambiguatedNames) {
    const std::map<std::string, std::string> names{{"B", "LG UltraFine"}, {"A", "LG UltraFine"}, {"C", "LG"},
                                                   {"D", "  "},           {"E", "  "},           {"F", "Dell"}};
    // Equal names are numbered in key order, so A gets 1 and B gets 2 whatever order they were
    // added in.
    EXPECT_EQ(disambiguateDisplayNames("A", names), "LG UltraFine 1");
    EXPECT_EQ(disambiguateDisplayNames("B", names), "LG UltraFine 2");
    EXPECT_EQ(disambiguateDisplayNames("C", names), "LG") << "shares only the first word";
    EXPECT_EQ(disambiguateDisplayNames("D", names), "  ") << "an all-space name is never numbered";
    EXPECT_EQ(disambiguateDisplayNames("F", names), "Dell");
    EXPECT_EQ(disambiguateDisplayNames("Z", names), "Display");
    // An unknown key gets the plain fallback without a number, even where two known displays have
    // that same name.
    EXPECT_EQ(disambiguateDisplayNames("Z", {{"X", "Display"}, {"Y", "Display"}}), "Display");
}

TEST(PureInventory, RandomPatternCells) {
    bool sawBlack = false, sawWhite = false;
    // Both colours are looked for across four patterns, 256 cells in total, so the test does not
    // hinge on the mix within a single one.
    for (int i = 0; i < 4; ++i) {
        auto pattern = CaptureSourcePattern::random({1920, 1080});
        ASSERT_EQ(pattern.colours.size(), 64u);
        for (auto c : pattern.colours) {
            ASSERT_TRUE(c == 0 || c == 7);
            sawBlack = sawBlack || c == 0;
            sawWhite = sawWhite || c == 7;
        }
        EXPECT_EQ(pattern.rect, platform::Rect(16, 16, 32, 32));
        EXPECT_EQ(pattern.desktop, (platform::Size{1920, 1080}));
    }
    EXPECT_TRUE(sawBlack && sawWhite);
}

// ---- Display change monitor ------------------------------------------------

TEST_F(SimFixture, ChangeMonitorDeliversCompletedChangesOnTheMainLoop) {
    std::vector<std::pair<std::uint32_t, platform::DisplayChangeFlags>> changes;
    DisplayChangeMonitor monitor(system, [&](std::uint32_t d, platform::DisplayChangeFlags f) {
        // The handler may touch main-thread state, so delivery on any other thread would be an
        // error.
        EXPECT_TRUE(system.loop().isMainThread());
        changes.push_back({d, f});
    });
    EXPECT_TRUE(monitor.registered());
    admin({{"op", "admin.set-mode"}, {"display", 2}, {"modeID", 4}});
    system.runUntilIdle();
    ASSERT_FALSE(changes.empty());
    // A change is announced before and after it happens; the handler must see just the completed
    // half, when new values can be read.
    for (auto& [d, f] : changes) EXPECT_FALSE(f & change::beginConfiguration);
    // Other displays may report changes too, so the check looks for display 2 with the mode flag
    // rather than for an exact list.
    EXPECT_TRUE(std::any_of(changes.begin(), changes.end(),
                            [](auto& c) { return c.first == 2 && (c.second & change::setMode); }));
}

TEST_F(SimFixture, ChangeMonitorFiltersBeginNoticesAndDropsChangesAfterItsEnd) {
    int calls = 0;
    std::vector<platform::DisplayChangeFlags> seen;
    DisplayChangeMonitor monitor(system, [&](std::uint32_t d, platform::DisplayChangeFlags f) {
        ++calls;
        EXPECT_EQ(d, 5u);
        seen.push_back(f);
    });
    // The callback reaches the monitor through this shared link, which lets a test call it
    // directly and end the link at a chosen moment.
    auto link = std::make_shared<DisplayChangeMonitor::Link>(DisplayChangeMonitor::Link{&monitor});
    // No flags at all and anything with the begin flag are dropped, even when setMode is set
    // beside it.
    for (platform::DisplayChangeFlags f : {0u, change::beginConfiguration, change::beginConfiguration | change::setMode}) {
        DisplayChangeMonitor::reconfigurationCallback(5, f, link, system.loop());
    }
    DisplayChangeMonitor::reconfigurationCallback(5, change::setMode, link, system.loop());
    // Delivery is queued on the loop; a synchronous call would run the handler in the middle of
    // the server's callback.
    EXPECT_EQ(calls, 0) << "never synchronously";
    system.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<platform::DisplayChangeFlags>{change::setMode}));

    DisplayChangeMonitor::reconfigurationCallback(5, change::setMode, link, system.loop());
    // The queued notice does not keep the link alive. It finds the link gone and does nothing, so
    // calls stays at the 1 from the first delivery.
    link.reset();  // the monitor went away before the main queue delivered
    system.runUntilIdle();
    EXPECT_EQ(calls, 1);
}

TEST_F(SimFixture, ChangeMonitorWithoutRegistrationStaysSilent) {
    platform::sim::World::Fault fault;
    fault.op = "display.callback.register";
    fault.errorCode = 1000;
    // The fault is used up by the first registration, so the second monitor below registers
    // normally.
    fault.remaining = 1;
    world.addFault(fault);
    int calls = 0;
    {
        DisplayChangeMonitor monitor(system, [&](std::uint32_t, platform::DisplayChangeFlags) { ++calls; });
        EXPECT_FALSE(monitor.registered());
        admin({{"op", "admin.set-mode"}, {"display", 2}, {"modeID", 4}});
        system.runUntilIdle();
    }
    EXPECT_EQ(calls, 0);

    auto monitor = std::make_unique<DisplayChangeMonitor>(system, [&](std::uint32_t, platform::DisplayChangeFlags) { ++calls; });
    admin({{"op", "admin.set-mode"}, {"display", 2}, {"modeID", 3}});
    // Destroyed between the mode change and the loop run, the moment when a notice may still be
    // queued for it.
    monitor.reset();  // notices queued for a destroyed monitor are dropped
    system.runUntilIdle();
    EXPECT_EQ(calls, 0);
}

// ---- Display conflict monitor: the owners check ----------------------------

class OwnersCheck : public SimFixture {
protected:
    void SetUp() override {
        // The base set-up comes first: it installs the services and opens the log that the rest
        // depends on.
        SimFixture::SetUp();
        other = world.connect(system, "OutsideApp");
        screenOfOutside = makeVirtual(*other, 7000, 1, 2);
        ASSERT_TRUE(screenOfOutside);
        // The preferences describe the virtual display just created: vendor 7000, model 1, serial
        // 2. Its associated display 11 carries the UUID of display 2 in lower case.
        platform::Defaults outside(system.paths().preferences, "com.example.outside");
        outside.set("virtualScreenTagIDs", platform::plist::Array{3});
        outside.set("vendorNumber@VirtualScreen:3", 7000);
        outside.set("modelNumber@VirtualScreen:3", 1);
        outside.set("serial@VirtualScreen:3", 2);
        outside.set("associatedDisplays@VirtualScreen:3", R"([{"tagID": 11}])");
        outside.set("storedIdentifiers@Display:11", R"([{"systemUUID": "8f2b6a3c-1d4e-4f5a-9b6c-7d8e9f0a1b2c"}])");
        // Reads running at each call, so a test can make the application quit by changing the
        // flag.
        monitor.isApplicationRunning = [this](const std::string& id) { return running && id == "com.example.outside"; };
    }
    int conflictLines() {
        std::ifstream in(log);
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line.find("display control conflict") != std::string::npos;
        return n;
    }

    std::shared_ptr<platform::sim::InProcessClient> other;
    std::unique_ptr<platform::VirtualDisplay> screenOfOutside;
    // Declared after the outside client and its display, so it is destroyed before them.
    DisplayConflictMonitor monitor{system, "com.example.outside"};
    bool running = true;
};

TEST_F(OwnersCheck, AttributedNoticeForAConfiguredDisplayAndItsWithdrawal) {
    monitor.reportUnattributedConflict("colour/gamma", k4K);
    // The configured key is given in lower case and still matches; the notice uses the upper-case
    // form.
    monitor.update({"8f2b6a3c-1d4e-4f5a-9b6c-7d8e9f0a1b2c"}, false, uptimeAt(100));
    ASSERT_EQ(monitor.owners.size(), 1u);
    EXPECT_EQ(monitor.owners[0].sourceID, screenOfOutside->displayID());
    ASSERT_TRUE(monitor.pending);
    EXPECT_EQ(*monitor.pending, (DisplayConflictNotice{"mirroring", k4K, "BetterDisplay", true}))
        << "replaces the unattributed notice";
    // One line from the direct report and one from the attributed conflict; replacing the notice
    // does not remove the first.
    EXPECT_EQ(conflictLines(), 2);

    running = false;
    monitor.update({k4K}, false, uptimeAt(101));
    // At 101 one second has passed since the last check, so the old owners are still in place. At
    // 102 the interval is complete and the application is found to be gone.
    EXPECT_TRUE(monitor.pending) << "the owners check runs at most every 2 seconds";
    monitor.update({k4K}, false, uptimeAt(102));
    EXPECT_TRUE(monitor.owners.empty());
    EXPECT_FALSE(monitor.pending) << "withdrawn once the application no longer drives the display";
}

TEST_F(OwnersCheck, UnconfiguredDisplaysAndSettling) {
    monitor.update({kLaptop}, true, uptimeAt(100));
    EXPECT_EQ(monitor.owners.size(), 1u);
    // An owner was found, but it drives display 2 while the laptop display is the configured one,
    // so there is nothing to report.
    EXPECT_FALSE(monitor.pending);
    EXPECT_EQ(monitor.settlingUntil, uptimeAt(105));
    monitor.update({}, true, uptimeAt(101));
    // Each update with the flag set moves the end of settling to five seconds after its own time:
    // 101 + 5 = 106. An update without it leaves that time alone, even once it has passed.
    EXPECT_EQ(monitor.settlingUntil, uptimeAt(106));
    monitor.update({}, false, uptimeAt(120));
    EXPECT_EQ(monitor.settlingUntil, uptimeAt(106));
}

TEST_F(OwnersCheck, NoNoticeOnceOneWasPresented) {
    // Set directly to stand for a notice shown earlier in this process; it holds back attributed
    // notices as well as unattributed ones.
    monitor.noticePresented = true;
    monitor.update({k4K}, false, uptimeAt(100));
    EXPECT_FALSE(monitor.pending);
    EXPECT_EQ(conflictLines(), 1) << "still logged";
}

}  // namespace
}  // namespace vistrel
