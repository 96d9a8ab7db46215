/*
 * A terminal filter forces the system into dark appearance, and these tests check that the user's
 * own setting comes back afterwards. The override reads and writes the appearance through
 * functions given to it, and keeps the setting to restore both in `saved` and in a defaults record
 * that outlives it. Most tests replace the system with the fixture's `system_`; the last one runs
 * against a simulated window server. Changes are announced after a delay of 250 ms, which the
 * virtual clock steps through.
 */
#include "KitFixture.h"
#include "Vistrel/ui/TerminalAppearanceOverride.h"
#include "platform/appearance/SystemAppearance.h"
#include "platform/sim/AppearanceWorld.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/World.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

using Preference = SystemAppearance::Preference;
using testing::KitTest;

// The system's appearance as the fake probes see it; a write also sets
// "AppleInterfaceStyle" as the system would.
class TerminalAppearance : public KitTest {
protected:
    // The last known state is shared between tests, so it is emptied for the first update to start
    // from nothing.
    TerminalAppearance() { lastKnownSystemDark().reset(); }
    std::unique_ptr<TerminalAppearanceOverride> make() {
        // Builds an override over the fake system, with the real function that stores the record.
        // A call while a record exists stands for a new process, since the record is picked up on
        // construction.
        return std::make_unique<TerminalAppearanceOverride>(
            [this]() -> std::optional<Preference> { return probesMissing ? std::nullopt : std::optional(system_); },
            [this](const Preference& p) {
                // A refused write leaves both `writes` and the system untouched.
                if (probesMissing || writeFails) return false;
                ++writes;
                setSystem(p);
                return true;
            },
            persistAppearanceRestore);
    }
    // Changes the system without counting a write, so tests also use it to play the user. Light is
    // expressed by the key's absence, not by another value.
    void setSystem(Preference p) {
        system_ = p;
        if (p.dark) appDefaults().set("AppleInterfaceStyle", "Dark");
        else appDefaults().remove("AppleInterfaceStyle");
    }
    // A missing record and one that does not decode both come back as `nullopt`.
    std::optional<Preference> record() {
        auto text = appDefaults().string(kTerminalAppearanceRestoreKey);
        return text ? SystemAppearance::decode(*text) : std::nullopt;
    }
    // The first value is dark, the second is automatic switching: this is a light system that
    // switches by itself.
    Preference system_{false, true};
    bool probesMissing = false, writeFails = false;
    int writes = 0;
};

const std::vector<RetroFilter> kGreen{RetroFilter::greenTerminal, RetroFilter::off};
const std::vector<RetroFilter> kBoth{RetroFilter::greenTerminal, RetroFilter::amberTerminal};
// A filter that is on but is not a terminal one, such as `colourCRT`, does not ask for dark.
const std::vector<RetroFilter> kNone{RetroFilter::off, RetroFilter::colourCRT};

TEST_F(TerminalAppearance, ForcesDarkOnceAndRestoresTheUsersAppearance) {
    setSystem({false, true});
    int* posts = count(systemAppearanceChangedNotification);
    auto o = make();
    o->update({});  // first broadcast records the light state
    system.advance(250ms);
    // With no earlier state known, the first update counts as a change and posts once.
    EXPECT_EQ(*posts, 1);
    o->update(kGreen);
    EXPECT_EQ(record(), (std::optional<Preference>{{false, true}}));
    // Automatic switching is turned off as well, or the system could leave dark by itself while
    // the filter is on.
    EXPECT_EQ(system_, (Preference{true, false}));
    system.advance(240ms);
    // 240 ms is just short of the delay; the next 10 ms complete the 250.
    EXPECT_EQ(*posts, 1);
    system.advance(10ms);
    EXPECT_EQ(*posts, 2);
    o->update(kBoth);
    // A second terminal filter finds dark already forced, so nothing is written and the record
    // keeps the user's light setting.
    EXPECT_EQ(writes, 1);
    o->update(kNone);
    EXPECT_EQ(system_, (Preference{false, true}));
    EXPECT_EQ(record(), std::nullopt);
    system.advance(250ms);
    EXPECT_EQ(*posts, 3);
}

TEST_F(TerminalAppearance, AlreadyDarkStoresNothingAndAUserChangeIsKept) {
    setSystem({true, false});
    auto o = make();
    o->update(kGreen);
    EXPECT_EQ(record(), std::nullopt);
    // The system was dark already, so there is nothing to force and later nothing to restore.
    EXPECT_EQ(writes, 0);
    o->update(kNone);
    EXPECT_EQ(writes, 0);

    setSystem({false, false});
    o->update(kGreen);
    setSystem({false, true});  // the user switches back while the filter is on
    o->update(kGreen);
    // Still the one write that forced dark: the override does not fight the user's change by
    // forcing it again.
    EXPECT_EQ(writes, 1);
    o->update(kNone);
    // The system is no longer as the override left it, so restoring would overwrite the user's
    // choice. The record is dropped without a write.
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(record(), std::nullopt);
    EXPECT_EQ(system_, (Preference{false, true}));
}

TEST_F(TerminalAppearance, ARecordFromACrashedRunIsRestoredFirst) {
    persistAppearanceRestore(Preference{false, true});
    // Dark with automatic switching off is just what a run that ended without restoring leaves
    // behind.
    setSystem({true, false});
    auto o = make();
    EXPECT_EQ(o->saved, (std::optional<Preference>{{false, true}}));
    o->update(kNone);
    EXPECT_EQ(system_, (Preference{false, true}));
    EXPECT_EQ(record(), std::nullopt);
}

TEST_F(TerminalAppearance, MissingProbesAndFailingWritesKeepThingsSafe) {
    setSystem({false, true});
    writeFails = true;
    auto o = make();
    o->update(kGreen);
    // Nothing was forced, so nothing may be kept; a leftover record would later restore over a
    // setting that had not been changed.
    EXPECT_EQ(o->saved, std::nullopt);
    EXPECT_EQ(record(), std::nullopt);
    o->update(kNone);
    writeFails = false;
    persistAppearanceRestore(Preference{false, true});
    auto pending = make();
    // Set after `pending` has picked up the record, so it has something to restore but cannot read
    // the system.
    probesMissing = true;
    pending->update(kNone);
    EXPECT_EQ(record(), (std::optional<Preference>{{false, true}}));  // stays for a later attempt
    appDefaults().set(kTerminalAppearanceRestoreKey, "{\"dark\": 1}");
    EXPECT_EQ(make()->saved, std::nullopt);
}

TEST_F(TerminalAppearance, TwoUpdatesPostOnceForOneFlip) {
    setSystem({false, true});
    // Light is made the known state, so the first update does not add a post for it and the flip
    // to dark is the single change.
    lastKnownSystemDark() = false;
    int* posts = count(systemAppearanceChangedNotification);
    auto o = make();
    o->update(kGreen);
    system.advance(100ms);
    // Comes 100 ms into the delay of the first post. Both delays are over 500 ms later, yet one
    // post is expected.
    o->update(kBoth);
    system.advance(500ms);
    EXPECT_EQ(*posts, 1);
}

// The override over the window server's appearance: what it forced
// outlives the process, a new process's first update restores the record,
// and removed framework functions or failing writes leave nothing recorded.
TEST_F(TerminalAppearance, SystemOverrideDrivesTheSystemAppearance) {
    platform::sim::World world(R"({"displays": [{"id": 1, "main": true, "modes": [{"width": 8, "height": 8,
                                   "pixelsWide": 8, "pixelsHigh": 8}]}], "appearance": {"automatic": true}})");
    auto me = world.connect(system, "Vistrel");
    me->install(system);
    // Must follow `install`, which puts the simulated client's services into `system`.
    auto& appearance = *system.find<platform::SystemAppearance>();
    int* themeChanges = count(platform::kInterfaceThemeChangedNotification);
    // Acts on the world from outside the client, as the user or a changed system would.
    auto admin = [&](std::vector<std::string> words) {
        world.admin(*platform::sim::appearanceRequestFor("appearance", words));
    };
    // Each run is a new process's override.
    auto run = [](const std::vector<RetroFilter>& filters) { systemTerminalAppearanceOverride()->update(filters); };

    run(kGreen);
    EXPECT_EQ(appearance.darkAppearance(), true);
    EXPECT_EQ(appearance.switchesAutomatically(), false);
    EXPECT_EQ(record(), (std::optional<Preference>{{false, true}}));
    system.advance(250ms);
    EXPECT_EQ(*themeChanges, 1);
    EXPECT_TRUE(systemAppearanceIsDark());

    run(kNone);  // a new process: its first update restores what the record holds
    EXPECT_EQ(appearance.darkAppearance(), false);
    EXPECT_EQ(appearance.switchesAutomatically(), true);
    EXPECT_EQ(record(), std::nullopt);
    system.advance(250ms);
    EXPECT_EQ(*themeChanges, 2);

    admin({"probe", platform::appearance_function::getSwitchesAutomatically, "off"});
    // With one getter gone the user's setting cannot be read in full, so it could not be restored;
    // dark is therefore not forced.
    run(kGreen);
    EXPECT_EQ(appearance.darkAppearance(), false);
    EXPECT_EQ(record(), std::nullopt);
    admin({"probe", platform::appearance_function::getSwitchesAutomatically, "on"});
    admin({"write", "fail"});
    run(kGreen);
    EXPECT_EQ(appearance.darkAppearance(), false);
    EXPECT_EQ(record(), std::nullopt);
    admin({"write", "succeed"});

    admin({"set", "--dark", "on"});  // the user, in System Settings
    system.advance(10ms);
    // Exactly one more than the 2 before, so neither of the two failed attempts caused a theme
    // change.
    EXPECT_EQ(*themeChanges, 3);
}

}  // namespace
}  // namespace vistrel
