// The world's rules, as a table of named cases over the in-process world.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/sim/InProcessClient.h"
#include "platform/sim/World.h"
#include "platform/testing/TestSystem.h"

using namespace std::chrono_literals;

using namespace platform;
using platform::sim::World;
namespace change = platform::display_change;

namespace {

// laptop-4k: 1 = built-in (main, 1440x900 HiDPI), 2 = 4K (1920x1080 HiDPI at
// 1440,0), 3 = a projector that is not plugged in.
class WorldRules : public ::testing::Test {
protected:
    // Connects this client's services to the test system, then records each reconfiguration notice
    // in `notices`. Notices are delivered on the run loop, so a rule has to call
    // `system.runUntilIdle()` before it looks for one there. ASSERT_TRUE stops the test here when
    // registration fails, since rules that read `notices` would otherwise fail for an unrelated
    // reason.
    void SetUp() override {
        me->install(system);
        auto reg = ds().registerReconfigurationCallback([this](DisplayID d, DisplayChangeFlags f) { notices.push_back({d, f}); });
        ASSERT_TRUE(reg.ok());
    }

    DisplayServices& ds() { return me->displayServices(); }
    Screens& screens() { return me->screens(); }
    GammaTables& gamma() { return me->gammaTables(); }

    // Looks a mode up by its id among all modes, duplicate low-resolution ones included, so that a
    // hidden mode can be asked for too. An unknown id records a failure without stopping the test
    // and yields a default mode, so the calls after it still run.
    DisplayMode mode(DisplayID d, std::int32_t id) {
        for (const auto& m : ds().allModes(d, true))
            if (m.modeID == id) return m;
        ADD_FAILURE() << "no mode " << id << " on display " << d;
        return {};
    }

    // Runs one whole transaction: begin, let `body` add its changes, complete for the login
    // session. The returned error is that of completion alone; what the single configure calls
    // return is lost unless `body` checks it. A rule that needs a permanent change or a
    // cancellation has to drive the transaction itself.
    DisplayError configure(const std::function<void(DisplayConfigRef)>& body) {
        auto config = ds().beginConfiguration();
        // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and
        // so compiles in void functions only.
        EXPECT_TRUE(config.ok());
        body(config.value);
        return ds().completeConfiguration(config.value, ConfigureOption::forSession);
    }

    // A virtual display owned by `owner`, with one HiDPI mode.
    std::unique_ptr<VirtualDisplay> makeVirtual(sim::InProcessClient& owner, std::uint32_t w, std::uint32_t h) {
        // `w` and `h` are the size in points, and the HiDPI mode needs twice that in pixels:
        // 2560x1440 becomes 5120x2880. The maximum of 6144 leaves room for it; a larger size
        // passed here may lose its HiDPI mode. The caller must hold the returned pointer for as
        // long as the display should exist, because destroying it takes the display offline.
        VirtualDisplayDescriptor d;
        d.name = "LG UltraFine (Vistrel)";
        d.vendorID = 22100;
        d.productID = d.serialNumber = 77;
        d.maxPixelsWide = d.maxPixelsHigh = 6144;
        auto vd = owner.virtualDisplays().create(d);
        EXPECT_TRUE(vd);
        // The EXPECT above does not leave the function, so this return keeps the next line from
        // dereferencing a null pointer.
        if (!vd) return vd;
        EXPECT_TRUE(vd->applySettings({true, {{w, h, 60}}}));
        return vd;
    }

    // Searches the whole record since it was last cleared, and matches if the notice has the flag
    // among others. It removes nothing, so a rule interested in later notices must clear `notices`
    // first, or an older one may satisfy it.
    bool noticed(DisplayID d, DisplayChangeFlags flag) {
        return std::any_of(notices.begin(), notices.end(), [&](auto& n) { return n.first == d && (n.second & flag); });
    }

    // No two active displays (a mirror set counts once, as its source) overlap.
    void expectApart() {
        // Compares every pair once, with j starting after i. Displays that share an edge must
        // count as apart: one covering x 0 to 1440 and its neighbour starting at 1440 is the
        // normal layout.
        auto active = ds().activeDisplayList(32).value;
        for (std::size_t i = 0; i < active.size(); ++i)
            for (std::size_t j = i + 1; j < active.size(); ++j)
                EXPECT_FALSE(ds().bounds(active[i]).intersects(ds().bounds(active[j])))
                    << "displays " << active[i] << " and " << active[j] << " overlap";
    }

    // Plugs a display in through the world's admin channel, as an operator would, and turns the
    // numeric error of the reply into a DisplayError. With `newID` set, the display comes back
    // under a different id; pass `as` to learn it, since the old id no longer finds the display.
    DisplayError plug(DisplayID d, bool newID, DisplayID* as = nullptr) {
        auto out = world.admin({{"op", "admin.plug"}, {"display", d}, {"newID", newID}});
        if (as) *as = out["result"]["display"];
        return static_cast<DisplayError>(out["result"]["error"].get<int>());
    }

    // The order of these members matters. `me` is initialised from `world` and `system`, so both
    // must be declared before it; destruction runs in reverse, so this handle is released before
    // the world and the system.
    platform::testing::TestSystem system;
    World world{"laptop-4k"};
    std::shared_ptr<sim::InProcessClient> me = world.connect(system, "Vistrel");
    // Display and flags of each notice, in order of arrival. The order is part of what the rules
    // check.
    std::vector<std::pair<DisplayID, DisplayChangeFlags>> notices;
};

// Makes the fixture's protected members public. The rules are free lambdas that receive a
// reference, not members of a test class, so they could not reach them otherwise. A helper added
// to WorldRules needs a using line here before a rule can call it.
class RuleRunner : public WorldRules {
public:
    using WorldRules::configure;
    using WorldRules::ds;
    using WorldRules::expectApart;
    using WorldRules::gamma;
    using WorldRules::makeVirtual;
    using WorldRules::me;
    using WorldRules::mode;
    using WorldRules::noticed;
    using WorldRules::notices;
    using WorldRules::plug;
    using WorldRules::screens;
    using WorldRules::system;
    using WorldRules::world;
};

struct Rule {
    // Becomes the last part of the gtest name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // Returns void, which lets a rule use ASSERT macros; a fatal one leaves the lambda, and
    // nothing follows it in the test body.
    std::function<void(RuleRunner&)> check;
};

// Uses WithParamInterface rather than TestWithParam, because RuleRunner already derives from
// ::testing::Test and a second Test base would be ambiguous.
class Rules : public RuleRunner, public ::testing::WithParamInterface<Rule> {};

}  // namespace

// ---- Lists, identity, screens ---------------------------------------------------

TEST_F(WorldRules, ListsHonourTheCallersMaximumAndPutMainFirst) {
    // The list holds online displays with the main one first, so a maximum of 1 keeps display 1
    // and drops display 2, while the count below still reports both.
    auto all = ds().onlineDisplayList(32);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all.value, (std::vector<DisplayID>{1, 2}));
    EXPECT_EQ(ds().onlineDisplayList(1).value, (std::vector<DisplayID>{1}));
    EXPECT_EQ(ds().onlineDisplayCount().value, 2u);
    EXPECT_EQ(ds().mainDisplayID(), 1u);
    EXPECT_FALSE(ds().isOnline(3));  // the projector is not plugged in
    EXPECT_EQ(ds().bounds(2), Rect(1440, 0, 1920, 1080));
    EXPECT_EQ(ds().displayUUID(2)->toString(), "8F2B6A3C-1D4E-4F5A-9B6C-7D8E9F0A1B2C");
    EXPECT_TRUE(ds().isBuiltin(1));
    EXPECT_EQ(ds().currentMode(2)->refreshRate, 60.0);
    // The second argument asks for duplicate low-resolution modes as well, so the full list must
    // be strictly longer for this display.
    auto visible = ds().allModes(2, false).size(), every = ds().allModes(2, true).size();
    EXPECT_LT(visible, every);  // duplicate low-resolution modes only on request
    // An id that names no display gives an empty optional or an empty rectangle, not an error.
    EXPECT_EQ(ds().currentMode(99), std::nullopt);
    EXPECT_EQ(ds().bounds(99), Rect());
}

TEST_F(WorldRules, ScreensUseFlippedFramesAndTheFirstCarriesTheMenuBar) {
    // Screen frames have their origin at the bottom left of the main screen with y growing
    // upwards, while display bounds grow downwards from the main display's top left.
    auto list = screens().screens();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].displayID, 1u);
    EXPECT_EQ(list[0].frame, Rect(0, 0, 1440, 900));
    // The Dock's 64 points lie at the bottom, so they raise the origin; the menu bar's 24 lie at
    // the top and shorten the height only. That leaves 900 - 24 - 64 = 812.
    EXPECT_EQ(list[0].visibleFrame, Rect(0, 64, 1440, 900 - 24 - 64));  // menu bar and Dock
    EXPECT_EQ(list[0].backingScaleFactor, 2.0);
    // Both displays share their top edge, and the second is 180 points taller, so its bottom lies
    // below the main screen's: 900 - 1080 = -180.
    EXPECT_EQ(list[1].frame, Rect(1440, 900 - 1080, 1920, 1080));
    EXPECT_EQ(list[1].localizedName, "LG UltraFine");
    // Flipping against the main frame leads back to the display's bounds: 900 - (-180 + 1080) = 0,
    // the y of display 2.
    EXPECT_EQ(flippedFrame(list[1].frame, list[0].frame), ds().bounds(2));
}

// A virtual display comes online with its first settings; HiDPI offers each
// size at twice its pixels and at its own as a duplicate low-resolution mode,
// within the descriptor's maximum pixel size; settings with no mode left are
// refused and change nothing.
TEST_F(WorldRules, VirtualDisplaySettingsKeepWithinTheMaximumPixelSize) {
    VirtualDisplayDescriptor d;
    d.name = "Scaled";
    d.maxPixelsWide = d.maxPixelsHigh = 3000;
    auto vd = me->virtualDisplays().create(d);
    ASSERT_TRUE(vd);
    DisplayID v = vd->displayID();
    // Creating the display reserves an id but does not bring it online; the first accepted
    // settings do that.
    EXPECT_FALSE(ds().isOnline(v));
    // With the 2x mode ruled out, the size is still accepted because its 1x mode of 2560x1440 fits
    // within 3000. That leaves the single mode checked below.
    EXPECT_TRUE(vd->applySettings({true, {{2560, 1440, 60}}}));  // 5120 pixels wide is too wide
    EXPECT_TRUE(ds().isOnline(v));
    auto modes = ds().allModes(v, true);
    ASSERT_EQ(modes.size(), 1u);
    EXPECT_EQ(modes[0].pixelWidth, 2560u);
    // At 2x this is 2560x1440, which fits, so now both modes are offered: the HiDPI one first and
    // the 1280x720 one as its duplicate. Leaving duplicates out gives one mode, asking for them
    // gives two.
    EXPECT_TRUE(vd->applySettings({true, {{1280, 720, 60}}}));
    EXPECT_EQ(ds().allModes(v, false).size(), 1u);
    modes = ds().allModes(v, true);
    ASSERT_EQ(modes.size(), 2u);
    EXPECT_EQ(modes[0].pixelWidth, 2560u);
    EXPECT_EQ(modes[1].pixelWidth, 1280u);
    EXPECT_TRUE(modes[1].duplicateLowResolution);
    // Even at 1x, 4000 pixels exceed the maximum of 3000, so no mode remains. The refusal must
    // leave both the mode list and the current mode from the previous settings in place.
    EXPECT_FALSE(vd->applySettings({false, {{4000, 3000, 60}}}));
    EXPECT_EQ(ds().allModes(v, true), modes);
    EXPECT_EQ(ds().currentMode(v)->pixelWidth, 2560u);
}

// ---- Rules --------------------------------------------------------------------------

TEST_P(Rules, Hold) { GetParam().check(*this); }

// Every entry becomes a test of its own with a fresh fixture, so each rule starts from the
// untouched laptop-4k layout, an empty action log and no notices. Rules therefore do not depend on
// their order in the table.
INSTANTIATE_TEST_SUITE_P(
    World, Rules,
    ::testing::Values(
        // Members of a mirror set share the source's rectangle, keep their own
        // hardware mode, and the mirror is no screen of its own.
        Rule{"MirrorSetSharesTheSourceRectangle", [](RuleRunner& t) {
            // Kept to show that mirroring changes the shared rectangle but not the mirror's own
            // hardware mode.
            auto own = t.ds().currentMode(2);
            EXPECT_EQ(t.configure([&](DisplayConfigRef c) { t.ds().configureDisplayMirrorOfDisplay(c, 2, 1); }),
                      DisplayError::success);
            EXPECT_EQ(t.ds().mirrorsDisplay(2), 1u);
            EXPECT_EQ(t.ds().bounds(2), t.ds().bounds(1));
            EXPECT_EQ(t.ds().currentMode(2), own);
            EXPECT_TRUE(t.ds().isInMirrorSet(1));
            EXPECT_TRUE(t.ds().isInMirrorSet(2));
            EXPECT_EQ(t.ds().primaryDisplay(2), 1u);
            // The active list names the set once, by its source, although display 2 stays online.
            EXPECT_EQ(t.ds().activeDisplayList(8).value, (std::vector<DisplayID>{1}));
            EXPECT_EQ(t.screens().screens().size(), 1u);
            // Compares the whole log, so a further logged action would fail the rule as well.
            EXPECT_EQ(t.world.actionLog(), (std::vector<std::string>{"mirror 2 -> 1"}));
        }},
        // A physical display mirrored from a virtual display shows the virtual
        // display's size and scale; when the virtual display's process goes,
        // it returns with its own mode and place, and the others are told.
        Rule{"VirtualSourceGivesItsSizeAndGoesWithItsProcess", [](RuleRunner& t) {
            // A second client owns the virtual display, so that closing it can take the display
            // away while the first client stays connected and watches.
            auto other = t.world.connect(t.system, "Brannock");
            auto vd = t.makeVirtual(*other, 2560, 1440);
            DisplayID v = vd->displayID();
            // Delivers the queued notices; without it the add notice would not be in the record
            // yet.
            t.system.runUntilIdle();
            EXPECT_TRUE(t.noticed(v, change::add));
            auto vmode = t.ds().currentMode(v);
            ASSERT_TRUE(vmode);
            // The HiDPI mode counts pixels, so 2560 points are 5120 pixels wide.
            EXPECT_EQ(vmode->pixelWidth, 5120u);
            // Place and mode before mirroring, which display 2 must get back once its source is
            // gone.
            Rect before = t.ds().bounds(2);
            auto own = t.ds().currentMode(2);
            EXPECT_EQ(t.configure([&](DisplayConfigRef c) { t.ds().configureDisplayMirrorOfDisplay(c, 2, v); }),
                      DisplayError::success);
            // The physical display takes on the source's 2560x1440 points instead of its own
            // 1920x1080.
            EXPECT_EQ(t.ds().bounds(2).size, (Size{2560, 1440}));
            auto shown = t.screens().screen(v);
            ASSERT_TRUE(shown);
            EXPECT_EQ(shown->backingScaleFactor, 2.0);
            EXPECT_FALSE(t.screens().screen(2));
            // Forgets the notices of the set-up, so the checks after the close can be met only by
            // what the close caused.
            t.notices.clear();
            other->close();
            t.system.runUntilIdle();
            EXPECT_FALSE(t.ds().isOnline(v));
            EXPECT_EQ(t.ds().mirrorsDisplay(2), 0u);
            EXPECT_EQ(t.ds().currentMode(2), own);
            EXPECT_EQ(t.ds().bounds(2), before);
            EXPECT_TRUE(t.noticed(v, change::remove));
            EXPECT_TRUE(t.noticed(2, change::unMirror));
            // Creation and mirroring come earlier in the log, so the rule looks at the last entry
            // alone.
            EXPECT_EQ(t.world.actionLog().back(), "destroy-virtual display=" + std::to_string(v));
        }},
        // When the main display's picture came from a virtual display that goes,
        // the main role passes to the display that mirrored it.
        Rule{"MainRolePassesToTheMirrorOfAVanishedSource", [](RuleRunner& t) {
            auto other = t.world.connect(t.system, "Brannock");
            auto vd = t.makeVirtual(*other, 1512, 982);
            DisplayID v = vd->displayID();
            // Display 1 is the main display. As a mirror it cannot keep that role, so its source
            // takes over both the role and the origin.
            EXPECT_EQ(t.configure([&](DisplayConfigRef c) { t.ds().configureDisplayMirrorOfDisplay(c, 1, v); }),
                      DisplayError::success);
            EXPECT_EQ(t.ds().mainDisplayID(), v);
            EXPECT_EQ(t.ds().bounds(v).origin, (Point{0, 0}));
            t.notices.clear();
            vd.reset();  // the object going ends the display too
            t.system.runUntilIdle();
            EXPECT_EQ(t.ds().mainDisplayID(), 1u);
            // With the source gone, display 1 is back at its own 1440x900 rather than the virtual
            // 1512x982.
            EXPECT_EQ(t.ds().bounds(1), Rect(0, 0, 1440, 900));
            EXPECT_TRUE(t.noticed(1, change::setMain));
            EXPECT_EQ(t.screens().screens().front().displayID, 1u);
        }},
        // A display moved to (0, 0) becomes main and global coordinates follow it.
        Rule{"DisplayAtOriginBecomesMain", [](RuleRunner& t) {
            // Both moves belong to one transaction, so the layout is judged as a whole. Display 1
            // ends up left of the new main display, covering y 180 to 1080, which lines up its
            // bottom edge with that of display 2.
            EXPECT_EQ(t.configure([&](DisplayConfigRef c) {
                          t.ds().configureDisplayOrigin(c, 2, 0, 0);
                          t.ds().configureDisplayOrigin(c, 1, -1440, 180);
                      }),
                      DisplayError::success);
            t.system.runUntilIdle();
            EXPECT_EQ(t.ds().mainDisplayID(), 2u);
            EXPECT_EQ(t.ds().bounds(1), Rect(-1440, 180, 1440, 900));
            EXPECT_EQ(t.screens().screens().front().displayID, 2u);
            EXPECT_TRUE(t.noticed(2, change::setMain));
        }},
        // Put at (0, 0), a display takes the main role from the main display
        // that stays there, which moves beside it.
        Rule{"OriginTakesTheMainRoleFromADisplayStayingThere", [](RuleRunner& t) {
            // Unlike in the rule before, display 1 is given no new place and would lie under
            // display 2. The explicit request wins, and display 1 goes to the new main display's
            // right edge at x = 1920.
            EXPECT_EQ(t.configure([&](DisplayConfigRef c) { t.ds().configureDisplayOrigin(c, 2, 0, 0); }),
                      DisplayError::success);
            t.system.runUntilIdle();
            EXPECT_EQ(t.ds().mainDisplayID(), 2u);
            EXPECT_EQ(t.ds().bounds(2), Rect(0, 0, 1920, 1080));
            EXPECT_EQ(t.ds().bounds(1), Rect(1920, 0, 1440, 900));
            EXPECT_TRUE(t.noticed(2, change::setMain));
            EXPECT_EQ(t.screens().screens().front().displayID, 2u);
        }},
        // A built-in display separated from the external it mirrored and put at
        // (0, 0) becomes main; the external moves out of its way.
        Rule{"SeparatedDisplayAtOriginBecomesMain", [](RuleRunner& t) {
            EXPECT_EQ(t.configure([&](DisplayConfigRef c) { t.ds().configureDisplayMirrorOfDisplay(c, 1, 2); }),
                      DisplayError::success);
            // Confirms the starting point: the external is main and sits at the origin, so the
            // separation below really has to displace it.
            ASSERT_EQ(t.ds().mainDisplayID(), 2u);
            ASSERT_EQ(t.ds().bounds(2).origin, (Point{0, 0}));
            EXPECT_EQ(t.configure([&](DisplayConfigRef c) {
                          // Mirroring display 0 means leaving the mirror set. It shares a
                          // transaction with the move, so display 1 is independent again when its
                          // origin takes effect.
                          t.ds().configureDisplayMirrorOfDisplay(c, 1, 0);
                          t.ds().configureDisplayOrigin(c, 1, 0, 0);
                      }),
                      DisplayError::success);
            EXPECT_EQ(t.ds().mainDisplayID(), 1u);
            EXPECT_EQ(t.ds().mirrorsDisplay(1), 0u);
            EXPECT_EQ(t.ds().bounds(1), Rect(0, 0, 1440, 900));
            // The external was at (0, 0) and was not told to move; it lands beside the built-in
            // display, whose width is 1440.
            EXPECT_EQ(t.ds().bounds(2), Rect(1440, 0, 1920, 1080));
        }},
        // A display leaving the virtual main display it mirrored, restored to
        // (0, 0) with its neighbour beside it, is main; the virtual display
        // that stayed at (0, 0) moves aside, and its going changes nothing.
        Rule{"RestoredDisplayAtOriginTakesTheMainRoleFromAVirtualSource", [](RuleRunner& t) {
            auto other = t.world.connect(t.system, "Brannock");
            auto vd = t.makeVirtual(*other, 1512, 982);
            DisplayID v = vd->displayID();
            EXPECT_EQ(t.configure([&](DisplayConfigRef c) { t.ds().configureDisplayMirrorOfDisplay(c, 1, v); }),
                      DisplayError::success);
            ASSERT_EQ(t.ds().mainDisplayID(), v);
            EXPECT_EQ(t.configure([&](DisplayConfigRef c) {
                          // The virtual display is deliberately not mentioned in this transaction,
                          // so the world has to find a new place for it.
                          t.ds().configureDisplayMirrorOfDisplay(c, 1, 0);
                          t.ds().configureDisplayOrigin(c, 1, 0, 0);
                          t.ds().configureDisplayOrigin(c, 2, 1440, 0);
                      }),
                      DisplayError::success);
            EXPECT_EQ(t.ds().mainDisplayID(), 1u);
            EXPECT_EQ(t.ds().bounds(1), Rect(0, 0, 1440, 900));
            EXPECT_EQ(t.ds().bounds(2), Rect(1440, 0, 1920, 1080));
            // Displays 1 and 2 have claimed x 0 to 3360 (1440 + 1920), so the virtual display goes
            // to the right of both.
            EXPECT_EQ(t.ds().bounds(v), Rect(3360, 0, 1512, 982));
            t.expectApart();
            // The virtual display is neither main nor a mirror source any more, so its removal
            // must not move the others or pass on the main role.
            vd.reset();
            t.system.runUntilIdle();
            EXPECT_EQ(t.ds().mainDisplayID(), 1u);
            EXPECT_EQ(t.ds().bounds(2), Rect(1440, 0, 1920, 1080));
        }},
        // A display plugged in while a mirror set sits where it would land
        // goes beside the arrangement; the mirror set stays.
        Rule{"PluggedDisplayGoesBesideAMirrorSet", [](RuleRunner& t) {
            auto other = t.world.connect(t.system, "Brannock");
            auto vd = t.makeVirtual(*other, 2560, 1440);
            DisplayID v = vd->displayID();
            EXPECT_EQ(t.configure([&](DisplayConfigRef c) {
                          t.ds().configureDisplayMirrorOfDisplay(c, 2, v);
                          // The origin is set on the source, and its mirror follows because the
                          // set shares one rectangle.
                          t.ds().configureDisplayOrigin(c, v, 1440, 0);
                      }),
                      DisplayError::success);
            ASSERT_EQ(t.ds().bounds(2), Rect(1440, 0, 2560, 1440));
            EXPECT_EQ(t.plug(3, false), DisplayError::success);  // remembered at (0, 0), under the main display
            EXPECT_EQ(t.ds().bounds(2), Rect(1440, 0, 2560, 1440));
            EXPECT_EQ(t.ds().bounds(v), Rect(1440, 0, 2560, 1440));
            // The mirror set ends at 1440 + 2560 = 4000, so the new display starts there, level
            // with the top.
            EXPECT_EQ(t.ds().bounds(3), Rect(4000, 0, 1920, 1080));
            EXPECT_EQ(t.ds().mainDisplayID(), 1u);
            t.expectApart();
        }},
        // A display coming back online to a place a mirror set took meanwhile
        // goes beside the arrangement too, under its new id.
        Rule{"ReturningDisplayGoesBesideAMirrorSet", [](RuleRunner& t) {
            // The first plug gives display 3 its place at 1440 + 1920 = 3360. Unplugging it then
            // leaves that spot free for something else.
            EXPECT_EQ(t.plug(3, false), DisplayError::success);
            ASSERT_EQ(t.ds().bounds(3), Rect(3360, 0, 1920, 1080));
            EXPECT_EQ(t.world.admin({{"op", "admin.unplug"}, {"display", 3}})["result"]["error"], 0);
            auto other = t.world.connect(t.system, "Brannock");
            auto vd = t.makeVirtual(*other, 2560, 1440);
            DisplayID v = vd->displayID();
            // The set now covers x 1440 to 4000 and with it the place at 3360 where display 3 was
            // before.
            EXPECT_EQ(t.configure([&](DisplayConfigRef c) {
                          t.ds().configureDisplayMirrorOfDisplay(c, 2, v);
                          t.ds().configureDisplayOrigin(c, v, 1440, 0);
                      }),
                      DisplayError::success);
            DisplayID back = 0;
            // Returning under a new id must not get round the overlap rule, so the display ends up
            // at 4000 instead of its earlier 3360.
            EXPECT_EQ(t.plug(3, true, &back), DisplayError::success);
            EXPECT_NE(back, 3u);
            EXPECT_EQ(t.ds().bounds(v), Rect(1440, 0, 2560, 1440));
            EXPECT_EQ(t.ds().bounds(2), t.ds().bounds(v));
            EXPECT_EQ(t.ds().bounds(back), Rect(4000, 0, 1920, 1080));
            t.expectApart();
        }},
        // Displays never overlap: one moved onto another goes to the right edge.
        Rule{"DisplaysNeverOverlap", [](RuleRunner& t) {
            // (100, 100) lies inside the main display's 1440x900. The request still succeeds, but
            // the display is placed at the right edge, x = 1440.
            EXPECT_EQ(t.configure([&](DisplayConfigRef c) { t.ds().configureDisplayOrigin(c, 2, 100, 100); }),
                      DisplayError::success);
            EXPECT_EQ(t.ds().bounds(2).origin, (Point{1440, 0}));
        }},
        // Gamma tables stay set while the display is online and return to the
        // identity table when the setting process goes.
        Rule{"GammaReturnsToIdentityWhenItsSetterGoes", [](RuleRunner& t) {
            auto other = t.world.connect(t.system, "Tinter");
            // Two samples per channel, a straight ramp from 0 to 0.5, which halves the output.
            TransferTable half{{0, 0.5f}, {0, 0.5f}, {0, 0.5f}};
            EXPECT_EQ(other->gammaTables().setTransferTable(2, half), DisplayError::success);
            // Asks for more samples than were set. The table is resampled to 1024 entries, and its
            // last one must still be the end of the ramp.
            auto read = t.gamma().transferTable(2, 1024);
            ASSERT_TRUE(read.ok());
            EXPECT_EQ(read.value.red.size(), 1024u);
            EXPECT_FLOAT_EQ(read.value.red.back(), 0.5f);
            other->close();
            // Reads without running the loop first: the table has to be restored by the time
            // close() returns.
            read = t.gamma().transferTable(2, 1024);
            EXPECT_FLOAT_EQ(read.value.red.back(), 1.0f);
            // The log gives the number of samples that were set, not the 1024 that were read, and
            // the reads themselves leave no entry.
            EXPECT_EQ(t.world.actionLog(),
                      (std::vector<std::string>{"set-gamma display=2 samples=2", "restore-gamma display=2"}));
        }},
        // Unplug and replug under a new id keeps the UUID; the table is gone.
        Rule{"ReplugKeepsTheUuidUnderANewId", [](RuleRunner& t) {
            // The UUID is what identifies the monitor across the replug, because its display id
            // changes.
            auto uuid = t.ds().displayUUID(2);
            EXPECT_EQ(t.gamma().setTransferTable(2, {{0, 0.2f}, {0, 0.2f}, {0, 0.2f}}), DisplayError::success);
            auto out = t.world.admin({{"op", "admin.unplug"}, {"display", 2}});
            EXPECT_EQ(out["result"]["error"], 0);
            t.system.runUntilIdle();
            EXPECT_TRUE(t.noticed(2, change::remove));
            EXPECT_FALSE(t.ds().isOnline(2));
            // Plugs in by UUID instead of id, which the admin command accepts as well. This is why
            // the rule does not use the plug() helper.
            auto in = t.world.admin({{"op", "admin.plug"}, {"display", uuid->toString()}, {"newID", true}});
            DisplayID now = in["result"]["display"];
            EXPECT_NE(now, 2u);
            EXPECT_EQ(t.ds().displayUUID(now), uuid);
            // The old id must stop resolving, or a client could mistake it for the display under
            // its new id.
            EXPECT_FALSE(t.ds().displayUUID(2));
            // The last sample is 1.0 again, as in the identity table, so the 0.2 ramp did not
            // follow the display to its new id.
            EXPECT_FLOAT_EQ(t.gamma().transferTable(now, 16).value.red.back(), 1.0f);
            t.system.runUntilIdle();
            EXPECT_TRUE(t.noticed(now, change::add));
        }},
        // A mode set for the login session goes when the display is unplugged:
        // plugged in again, under a new id or its own, the display comes up
        // in its stored mode, which only a permanent change replaces.
        Rule{"PluggedDisplayComesUpInItsStoredMode", [](RuleRunner& t) {
            // configure() completes for the session, so mode 2 is in use but mode 3 remains the
            // stored one.
            EXPECT_EQ(t.configure([&](DisplayConfigRef c) { t.ds().configureDisplayWithMode(c, 2, t.mode(2, 2)); }),
                      DisplayError::success);
            EXPECT_EQ(t.ds().currentMode(2)->modeID, 2);
            t.world.admin({{"op", "admin.unplug"}, {"display", 2}});
            DisplayID now = 0;
            EXPECT_EQ(t.plug(2, true, &now), DisplayError::success);
            EXPECT_EQ(t.ds().currentMode(now)->modeID, 3);
            // Drives the transaction by hand because configure() has no way to ask for a permanent
            // change.
            auto config = t.ds().beginConfiguration().value;
            EXPECT_EQ(t.ds().configureDisplayWithMode(config, now, t.mode(now, 2)), DisplayError::success);
            EXPECT_EQ(t.ds().completeConfiguration(config, ConfigureOption::permanently), DisplayError::success);
            t.world.admin({{"op", "admin.unplug"}, {"display", now}});
            // The id is kept this time. Mode 2 now survives the unplug because it was stored, not
            // because of the id.
            EXPECT_EQ(t.plug(now, false), DisplayError::success);
            EXPECT_EQ(t.ds().currentMode(now)->modeID, 2);
        }},
        // A failed transaction changes nothing; a cancelled one neither.
        Rule{"FailedOrCancelledTransactionChangesNothing", [](RuleRunner& t) {
            auto config = t.ds().beginConfiguration().value;
            DisplayMode unknown;
            unknown.modeID = 999;
            // Bad arguments are refused by the call itself, and the transaction stays open for the
            // calls that follow.
            EXPECT_EQ(t.ds().configureDisplayWithMode(config, 2, unknown), DisplayError::illegalArgument);
            EXPECT_EQ(t.ds().configureDisplayMirrorOfDisplay(config, 2, 2), DisplayError::illegalArgument);
            // Each of these two requests is acceptable alone, but together they make a cycle, 1
            // mirrors 2 and 2 mirrors 1. That shows only when the transaction is judged as a
            // whole, so completion is what fails.
            EXPECT_EQ(t.ds().configureDisplayMirrorOfDisplay(config, 1, 2), DisplayError::success);
            EXPECT_EQ(t.ds().configureDisplayMirrorOfDisplay(config, 2, 1), DisplayError::success);
            EXPECT_EQ(t.ds().completeConfiguration(config, ConfigureOption::forSession), DisplayError::illegalArgument);
            config = t.ds().beginConfiguration().value;
            EXPECT_EQ(t.ds().configureDisplayWithMode(config, 2, t.mode(2, 5)), DisplayError::success);
            EXPECT_EQ(t.ds().cancelConfiguration(config), DisplayError::success);
            // Cancelling ends the transaction, so its reference is no longer valid for completion.
            EXPECT_EQ(t.ds().completeConfiguration(config, ConfigureOption::forSession), DisplayError::illegalArgument);
            EXPECT_EQ(t.ds().mirrorsDisplay(1), 0u);
            EXPECT_EQ(t.ds().currentMode(2)->modeID, 3);
            // Neither transaction may leave a trace: no logged action here and, after the loop has
            // run, no notice either, not even a begin notice.
            EXPECT_TRUE(t.world.actionLog().empty());
            t.system.runUntilIdle();
            EXPECT_TRUE(t.notices.empty());
        }},
        // Reconfiguration notices: a begin notice, then what changed, on the
        // registering process's run loop, never inside the call.
        Rule{"NoticesComeOnTheRunLoopAfterABeginNotice", [](RuleRunner& t) {
            EXPECT_EQ(t.configure([&](DisplayConfigRef c) { t.ds().configureDisplayWithMode(c, 2, t.mode(2, 5)); }),
                      DisplayError::success);
            // Checked before the loop runs, to show that the callback was not called from within
            // the configuration call.
            EXPECT_TRUE(t.notices.empty());
            t.system.runUntilIdle();
            ASSERT_EQ(t.notices.size(), 2u);
            // The begin notice carries that flag alone, so it is compared exactly. The second
            // notice combines several flags, so they are tested one by one.
            EXPECT_EQ(t.notices[0], (std::pair<DisplayID, DisplayChangeFlags>{2, change::beginConfiguration}));
            EXPECT_EQ(t.notices[1].first, 2u);
            EXPECT_TRUE(t.notices[1].second & change::setMode);
            EXPECT_TRUE(t.notices[1].second & change::desktopShapeChanged);
            EXPECT_EQ(t.world.actionLog(), (std::vector<std::string>{"configure display=2 mode=5"}));
            // Mode 5 is larger in points than the 1920x1080 before it, which is why the desktop
            // shape flag is set too.
            EXPECT_EQ(t.ds().bounds(2), Rect(1440, 0, 3840, 2160));
        }},
        // A removed callback is not called for changes already queued.
        Rule{"RemovedCallbackIsNotCalledForQueuedChanges", [](RuleRunner& t) {
            int calls = 0;
            auto id = t.ds().registerReconfigurationCallback([&](DisplayID, DisplayChangeFlags) { ++calls; }).value;
            EXPECT_EQ(t.configure([&](DisplayConfigRef c) { t.ds().configureDisplayOrigin(c, 2, 1440, 300); }),
                      DisplayError::success);
            // The change is already queued at this point. Removal has to take effect at once, and
            // removing the same id again is an error.
            EXPECT_EQ(t.ds().removeReconfigurationCallback(id), DisplayError::success);
            EXPECT_EQ(t.ds().removeReconfigurationCallback(id), DisplayError::illegalArgument);
            t.system.runUntilIdle();
            EXPECT_EQ(calls, 0);
            // The fixture's own callback did hear of the change, so the zero calls above come from
            // the removal and not from an empty queue.
            EXPECT_FALSE(t.notices.empty());
        }},
        // Knobs: a forced failure, missing virtual display support, and changes
        // that show only after they settle.
        Rule{"KnobsForceFailuresAndLateChanges", [](RuleRunner& t) {
            // A count of 1 makes the next completion fail and is then used up, so the later
            // configuration in this rule succeeds.
            t.world.admin({{"op", "admin.fault"}, {"action", "fail"}, {"target", "display.config.complete"}, {"code", 1004}, {"count", 1}});
            EXPECT_EQ(t.configure([&](DisplayConfigRef c) { t.ds().configureDisplayOrigin(c, 2, 1440, 300); }),
                      DisplayError::cannotComplete);
            EXPECT_EQ(t.ds().bounds(2).origin, (Point{1440, 0}));
            t.world.admin({{"op", "admin.fault"}, {"action", "virtual-displays"}, {"available", false}});
            EXPECT_FALSE(t.me->virtualDisplays().isAvailable());
            VirtualDisplayDescriptor descriptor;
            descriptor.maxPixelsWide = descriptor.maxPixelsHigh = 100;
            EXPECT_FALSE(t.me->virtualDisplays().create(descriptor));
            // From here on a change succeeds at once but becomes visible after 1.5 seconds of the
            // test system's time.
            t.world.admin({{"op", "admin.fault"}, {"action", "settle"}, {"seconds", 1.5}});
            EXPECT_EQ(t.configure([&](DisplayConfigRef c) { t.ds().configureDisplayOrigin(c, 2, 1440, 300); }),
                      DisplayError::success);
            EXPECT_EQ(t.ds().bounds(2).origin, (Point{1440, 0}));
            // 1 second is short of the 1.5, so the old origin still shows; 600 ms more makes 1.6
            // seconds and brings the new one.
            t.system.advance(1s);
            EXPECT_EQ(t.ds().bounds(2).origin, (Point{1440, 0}));
            t.system.advance(600ms);
            EXPECT_EQ(t.ds().bounds(2).origin, (Point{1440, 300}));
        }},
        // Capacity rules of the gamma tables.
        Rule{"GammaCapacityRules", [](RuleRunner& t) {
            EXPECT_EQ(t.gamma().gammaTableCapacity(1), 1024u);
            // An unknown display has a capacity of 0, while setting a table on one is an error.
            EXPECT_EQ(t.gamma().gammaTableCapacity(99), 0u);
            // A table with no samples cannot be read, so a count of 0 is out of range.
            EXPECT_EQ(t.gamma().transferTable(1, 0).error, DisplayError::rangeCheck);
            EXPECT_EQ(t.gamma().transferTable(1, 256).value.red.size(), 256u);
            // The channels have 1, 2 and 1 samples; all three must have the same length.
            EXPECT_EQ(t.gamma().setTransferTable(1, {{0.1f}, {0.1f, 0.2f}, {0.1f}}), DisplayError::illegalArgument);
            EXPECT_EQ(t.gamma().setTransferTable(99, {{0.1f}, {0.1f}, {0.1f}}), DisplayError::illegalArgument);
            // No table was set successfully, so there is nothing to restore, and neither this call
            // nor the refused ones are logged.
            t.gamma().restoreColorSyncSettings();
            EXPECT_TRUE(t.world.actionLog().empty());
        }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Scenarios --------------------------------------------------------------------------

struct ScenarioCase {
    // Used as the gtest name, which allows no hyphens; hence laptop_4k for the scenario laptop-4k.
    const char* name;
    // Either the name of a built-in scenario or a file name ending in .json.
    const char* scenario;
    const char* error;  // expected error text, or null when it loads
};

class Scenarios : public ::testing::TestWithParam<ScenarioCase> {};

TEST_P(Scenarios, LoadOrNameTheFileAndField) {
    // The result is true when a world was loaded and otherwise holds the error, so the error may
    // be read only after checking that loading failed.
    auto world = World::loadFile(GetParam().scenario);
    if (!GetParam().error) {
        ASSERT_TRUE(world) << world.error().message;
        return;
    }
    ASSERT_FALSE(world);
    // Compares the full text, so the wording and the path to the field are part of what callers
    // may rely on.
    EXPECT_EQ(world.error().message, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    BuiltIn, Scenarios,
    ::testing::Values(ScenarioCase{"laptop", "laptop", nullptr}, ScenarioCase{"laptop_4k", "laptop-4k", nullptr},
                      ScenarioCase{"two_1440p", "laptop-two-1440p.json", nullptr}, ScenarioCase{"no_uuid", "no-uuid", nullptr},
                      ScenarioCase{"sidecar", "sidecar", nullptr},
                      ScenarioCase{"laptop_ipads", "laptop-ipads", nullptr},
                      ScenarioCase{"broken", "broken", "scenario broken.json: displays[1].modes[0].pixelsWide: missing"},
                      ScenarioCase{"missing", "nowhere", "scenario nowhere: no such file or built-in scenario"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScenarioText, ErrorsNameTheField) {
    // The JSON texts each break one thing. The expected message gives the path to it, with indices
    // from 0, so displays[1].id is the second display's id.
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"[1]", "scenario t.json: the top level is not an object"},
        {"{", "scenario t.json: not valid JSON"},
        {R"({"displays": []})", "scenario t.json: displays: expected at least one display"},
        {R"({"displays": [{"id": 1, "uuid": "nope", "modes": []}]})", "scenario t.json: displays[0].uuid: expected a UUID in 8-4-4-4-12 form"},
        {R"({"displays": [{"id": 1, "modes": [{"width": 10, "height": 10, "pixelsWide": 10, "pixelsHigh": 10}], "currentMode": 4}]})",
         "scenario t.json: displays[0].currentMode: names no mode of this display"},
        {R"({"displays": [{"id": 1, "modes": [{"width": 10, "height": 10, "pixelsWide": 10, "pixelsHigh": 10}]},
                          {"id": 1, "modes": [{"width": 10, "height": 10, "pixelsWide": 10, "pixelsHigh": 10}]}]})",
         "scenario t.json: displays[1].id: display id 1 is used twice"},
    };
    for (const auto& c : cases) {
        // The second argument is the name the errors start with; no file of that name is needed,
        // since the text is given directly.
        auto world = World::loadText(c.text, "t.json");
        // Ends the whole test, not just this case, if a faulty text loads; the text is printed to
        // show which one it was.
        ASSERT_FALSE(world) << c.text;
        EXPECT_EQ(world.error().message, c.error);
    }
}

TEST(ScenarioSets, IdenticalMonitorsAndSpecialDisplays) {
    // One test system serves three worlds in turn. The blocks end each client and its world before
    // the next world connects.
    platform::testing::TestSystem system;
    {
        World world("laptop-two-1440p");
        auto me = world.connect(system);
        auto& ds = me->displayServices();
        // Identical monitors share a model number and report a serial number of 0, so the UUID is
        // what tells them apart.
        EXPECT_EQ(ds.modelNumber(2), ds.modelNumber(3));
        EXPECT_EQ(ds.serialNumber(2), 0u);
        EXPECT_NE(ds.displayUUID(2), ds.displayUUID(3));
    }
    {
        World world("no-uuid");
        auto me = world.connect(system);
        // A display without a UUID is still online, so code that looks displays up by UUID must
        // cope with an empty one.
        EXPECT_TRUE(me->displayServices().isOnline(2));
        EXPECT_FALSE(me->displayServices().displayUUID(2));
    }
    {
        World world("sidecar");
        auto me = world.connect(system);
        EXPECT_EQ(me->displayServices().vendorNumber(4), kSidecarVendorNumber);
    }
}

TEST(WorldLifetime, ClientsThatOutliveTheWorldGetAnInvalidConnection) {
    platform::testing::TestSystem system;
    // Held by pointer so that the world can be ended while its client is still alive.
    auto world = std::make_unique<World>("laptop");
    auto me = world->connect(system);
    me->install(system);
    EXPECT_TRUE(system.get<DisplayServices>().isOnline(1));
    world.reset();
    // After the world has gone, queries give their empty answer and a transaction reports
    // invalidConnection; the service object itself stays usable through the system.
    EXPECT_FALSE(system.get<DisplayServices>().isOnline(1));
    EXPECT_EQ(system.get<DisplayServices>().beginConfiguration().error, DisplayError::invalidConnection);
    // Closing must also work when there is no world left to tell.
    me->close();
}

// What the scenario says of each display and mode reaches the client as given:
// native bit, a refresh rate of 0, millimetres, rotation (which turns the
// bounds), modes not usable for the desktop, and a lasting configuration.
TEST(ScenarioFacts, ReachTheClientAsGiven) {
    platform::testing::TestSystem system;
    {
        World world("laptop-4k");
        auto me = world.connect(system);
        auto& ds = me->displayServices();
        auto native = ds.allModes(1, true);
        // The size is checked fatally first, because the lines below index the second mode.
        ASSERT_GE(native.size(), 2u);
        EXPECT_TRUE(native[1].isNative());
        EXPECT_EQ(native[1].ioFlags & kDisplayModeNativeFlag, kDisplayModeNativeFlag);
        EXPECT_FALSE(native[0].isNative());
        // A refresh rate of 0 is passed on as it is, not replaced by a default such as 60.
        EXPECT_EQ(ds.currentMode(1)->refreshRate, 0.0);
        EXPECT_EQ(ds.screenSizeMillimetres(2), (Size{597, 336}));
        EXPECT_EQ(ds.screenSizeMillimetres(99), Size());
        EXPECT_EQ(ds.rotation(2), 0.0);
        EXPECT_EQ(ds.activeDisplayCount().value, 2u);
        EXPECT_TRUE(ds.isActive(2));
        auto config = ds.beginConfiguration().value;
        // Stays a default mode if id 5 is not found; the configure call below would then be
        // expected to fail the test.
        DisplayMode wanted;
        for (const auto& m : ds.allModes(2, true))
            if (m.modeID == 5) wanted = m;
        EXPECT_EQ(ds.configureDisplayWithMode(config, 2, wanted), DisplayError::success);
        EXPECT_EQ(ds.completeConfiguration(config, ConfigureOption::permanently), DisplayError::success);
        EXPECT_EQ(ds.currentMode(2)->modeID, 5);
    }
    {
        // The constructor takes scenario text as well as a name, which lets this block describe a
        // display that no other test uses.
        World world(R"({"displays": [{"id": 1, "rotation": 90, "sizeMillimetres": [300, 200], "modes": [
            {"id": 1, "width": 1920, "height": 1080, "pixelsWide": 1920, "pixelsHigh": 1080, "refreshRate": 60, "default": true},
            {"id": 2, "width": 640, "height": 480, "pixelsWide": 640, "pixelsHigh": 480, "refreshRate": 60, "usable": false}]}]})");
        auto me = world.connect(system);
        auto& ds = me->displayServices();
        EXPECT_EQ(ds.rotation(1), 90.0);
        // A rotation of 90 degrees swaps the sides of the bounds: the 1920x1080 mode covers
        // 1080x1920.
        EXPECT_EQ(ds.bounds(1), Rect(0, 0, 1080, 1920));
        auto modes = ds.allModes(1, true);
        // The mode marked unusable is still listed; clients have to look at usableForDesktop
        // themselves.
        ASSERT_EQ(modes.size(), 2u);
        EXPECT_TRUE(modes[0].usableForDesktop);
        EXPECT_FALSE(modes[1].usableForDesktop);
    }
}
