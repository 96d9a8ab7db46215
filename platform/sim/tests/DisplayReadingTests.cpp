// One reading of the displays (DisplayReadings) over the in-process world:
// it answers as the live queries do, only for its holder and only until the
// holder changes something or lets it go.
#include <gtest/gtest.h>

#include <thread>

#include "platform/display/DisplayReadings.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/Protocol.h"
#include "platform/sim/World.h"
#include "platform/testing/TestSystem.h"

using namespace platform;
using platform::sim::Json;
using platform::sim::World;

namespace {

// laptop-4k: 1 = built-in (main), 2 = 4K at 1440,0, 3 = a projector that is
// not plugged in; 99 is no display at all.
class OneReading : public ::testing::Test {
protected:
    void SetUp() override {
        me->install(system);
        readings = system.find<DisplayReadings>();
        ASSERT_NE(readings, nullptr);
    }

    DisplayServices& ds() { return me->displayServices(); }

    static DisplayError configure(DisplayServices& services, const std::function<void(DisplayConfigRef)>& body) {
        auto config = services.beginConfiguration();
        EXPECT_TRUE(config.ok());
        body(config.value);
        return services.completeConfiguration(config.value, ConfigureOption::forSession);
    }

    // A mode of display 2 other than its current one.
    DisplayMode otherModeOf2() {
        const auto current = ds().currentMode(2);
        for (const auto& m : ds().allModes(2, false))
            if (m.usableForDesktop && (!current || m.modeID != current->modeID)) return m;
        ADD_FAILURE() << "display 2 has one mode only";
        return {};
    }

    // Everything a caller can ask of the display services, for `ids`.
    Json everything(const std::vector<DisplayID>& ids) {
        auto modes = [](const std::vector<DisplayMode>& list) {
            Json out = Json::array();
            for (const auto& m : list) out.push_back(sim::toJson(m));
            return out;
        };
        Json all{{"online", ds().onlineDisplayList(32).value},     {"firstOnline", ds().onlineDisplayList(1).value},
                 {"active", ds().activeDisplayList(32).value},     {"onlineCount", ds().onlineDisplayCount().value},
                 {"activeCount", ds().activeDisplayCount().value}, {"main", ds().mainDisplayID()}};
        for (DisplayID id : ids) {
            const auto uuid = ds().displayUUID(id);
            const auto mode = ds().currentMode(id);
            const Size mm = ds().screenSizeMillimetres(id);
            all[std::to_string(id)] = Json{
                {"uuid", uuid ? uuid->toString() : "none"},
                {"vendor", ds().vendorNumber(id)},
                {"model", ds().modelNumber(id)},
                {"serial", ds().serialNumber(id)},
                {"builtIn", ds().isBuiltin(id)},
                {"online", ds().isOnline(id)},
                {"active", ds().isActive(id)},
                {"isMain", ds().isMain(id)},
                {"bounds", sim::toJson(ds().bounds(id))},
                {"rotation", ds().rotation(id)},
                {"millimetres", Json::array({mm.width, mm.height})},
                {"mode", mode ? sim::toJson(*mode) : Json()},
                {"modes", modes(ds().allModes(id, false))},
                {"everyMode", modes(ds().allModes(id, true))},
                {"mirrorOf", ds().mirrorsDisplay(id)},
                {"inMirrorSet", ds().isInMirrorSet(id)},
                {"primary", ds().primaryDisplay(id)},
            };
        }
        return all;
    }

    platform::testing::TestSystem system;
    World world{"laptop-4k"};
    std::shared_ptr<sim::InProcessClient> me = world.connect(system, "Brannock");
    std::shared_ptr<sim::InProcessClient> other = world.connect(system, "OtherApp");
    DisplayReadings* readings = nullptr;
};

}  // namespace

// Held or not, every query gets the same answer: lists and their maximum,
// a mirror and its source, an offline display, an unknown one, and a virtual
// display's modes (duplicate low-resolution ones only on request).
TEST_F(OneReading, AnswersEveryQueryAsTheLiveQueriesDo) {
    VirtualDisplayDescriptor descriptor;
    descriptor.name = "Scaled";
    descriptor.vendorID = 22100;
    descriptor.maxPixelsWide = descriptor.maxPixelsHigh = 6144;
    auto virtualDisplay = other->virtualDisplays().create(descriptor);
    ASSERT_TRUE(virtualDisplay);
    ASSERT_TRUE(virtualDisplay->applySettings({true, {{1280, 720, 60}, {1600, 900, 60}}}));
    const DisplayID v = virtualDisplay->displayID();
    ASSERT_EQ(configure(ds(), [&](DisplayConfigRef c) { ds().configureDisplayMirrorOfDisplay(c, 2, v); }),
              DisplayError::success);

    const std::vector<DisplayID> ids{1, 2, 3, v, 99};
    const Json live = everything(ids);
    auto reading = readings->holdOneReading();
    ASSERT_NE(reading, nullptr);
    EXPECT_EQ(everything(ids), live);
}

// Another process's change is not part of the reading while it is held (on
// the holding thread), is seen at once by other threads, and by the holder
// once it lets go; a second hold meanwhile adds nothing.
TEST_F(OneReading, DescribesTheMomentItWasTakenUntilItEnds) {
    const auto before = ds().currentMode(2);
    const DisplayMode next = otherModeOf2();
    auto reading = readings->holdOneReading();
    ASSERT_NE(reading, nullptr);
    EXPECT_EQ(readings->holdOneReading(), nullptr);

    ASSERT_EQ(configure(other->displayServices(),
                        [&](DisplayConfigRef c) { other->displayServices().configureDisplayWithMode(c, 2, next); }),
              DisplayError::success);
    EXPECT_EQ(ds().currentMode(2)->modeID, before->modeID);
    std::int32_t seenElsewhere = 0;
    std::thread([&] { seenElsewhere = ds().currentMode(2)->modeID; }).join();
    EXPECT_EQ(seenElsewhere, next.modeID);

    reading.reset();
    EXPECT_EQ(ds().currentMode(2)->modeID, next.modeID);
    EXPECT_NE(readings->holdOneReading(), nullptr);
}

// The holder's own change outdates its reading: from the change on it reads live.
TEST_F(OneReading, EndsAtTheHoldersOwnChange) {
    const DisplayMode next = otherModeOf2();
    auto reading = readings->holdOneReading();
    ASSERT_NE(reading, nullptr);
    ASSERT_EQ(configure(ds(), [&](DisplayConfigRef c) { ds().configureDisplayWithMode(c, 2, next); }),
              DisplayError::success);
    EXPECT_EQ(ds().currentMode(2)->modeID, next.modeID);
}

// While a fault is set on one of the single reads, no reading is given, so
// the fault still hits the reads it names.
TEST_F(OneReading, IsNotGivenWhileASingleReadIsFaulted) {
    for (const char* op : {"display.info", "display.list", "display.*"}) {
        SCOPED_TRACE(op);
        world.addFault({op, 1000, Seconds::zero(), -1});
        EXPECT_EQ(readings->holdOneReading(), nullptr);
        world.clearFaults();
    }
    world.addFault({"display.info", 1000, Seconds::zero(), -1});
    auto reading = readings->holdOneReading();
    EXPECT_EQ(ds().vendorNumber(1), 0u);
    world.clearFaults();
    EXPECT_NE(ds().vendorNumber(1), 0u);
}
