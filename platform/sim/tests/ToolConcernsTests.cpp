// The Finder tint and iPad concerns of the simulated world, through the same
// client services programs use.
#include <gtest/gtest.h>

#include "platform/display/DisplayServices.h"
#include "platform/finder/FinderTint.h"
#include "platform/sidecar/SidecarDevices.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/World.h"
#include "platform/testing/TestSystem.h"
#include "platform/usb/UsbDevices.h"
#include "platform/core/Json.h"

using namespace std::chrono_literals;

using namespace platform;
using platform::sim::Json;
using platform::sim::World;

namespace {

// Every test gets its own fixture object, and so its own TestSystem, its own world loaded from the
// laptop-ipads scenario and one program connected as Tool. Tests change the world through admin
// and look at the outcome through the finder, usb and sidecar services, as a client would.
class ToolConcerns : public ::testing::Test {
protected:
    void SetUp() override { me->install(system); }
    FinderTint& finder() { return system.get<FinderTint>(); }
    UsbDevices& usb() { return system.get<UsbDevices>(); }
    SidecarDevices& sidecar() { return system.get<SidecarDevices>(); }
    // Takes the fields by value, so op and id go into the function's own copy. The reply comes
    // back from the same call, which is why one fixed id is enough. A refused request has no
    // result: that fails the test and shows the whole reply, but the function still returns an
    // empty Json, because an ASSERT can't be used where a value is returned.
    Json admin(const std::string& op, Json fields = Json::object()) {
        fields["op"] = op;
        fields["id"] = 1;
        Json reply = world.admin(fields);
        EXPECT_TRUE(reply.contains("result")) << reply.dump();
        return reply.value("result", Json());
    }
    // Asked for anew at each use, so a switch thrown through admin between two calls shows in the
    // second.
    std::shared_ptr<SidecarDisplayManager> manager() { return sidecar().sharedManager().value(); }
    // The list's name is itself the message sent to the manager, such as devices or recentDevices.
    // The index counts from zero in the order of the answer: device("devices", 1) is the second
    // iPad.
    SidecarObjectPtr device(const std::string& list, std::size_t index = 0) {
        SidecarValue devices = manager()->send(list).value();
        return devices.elements.at(index);
    }

    platform::testing::TestSystem system;
    World world{"laptop-ipads"};
    // Stays the last member: its initialiser uses both world and system, and members are destroyed
    // in reverse order, so the client goes before the two it was joined to.
    std::shared_ptr<sim::InProcessClient> me = world.connect(system, "Tool");
};

TEST_F(ToolConcerns, FinderSavesAreSharedAndConfigurationsAreSnapshots) {
    ASSERT_TRUE(finder().loadSkyLight());
    ASSERT_TRUE(finder().workspaceRespondsToCurrentIconAppearanceConfiguration());
    auto configuration = finder().currentIconAppearanceConfiguration().value();
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->iconTintColorName().value(), 10u);
    // In an Objective-C type encoding '^' marks a pointer, where an object would be '@'. The
    // colour is therefore a plain pointer and must not be handled as an object.
    EXPECT_EQ(configuration->methodSignature("otherIconTintColor")->returnType.front(), '^');
    // Objective-C signatures count the hidden self and _cmd too, so a setter with one argument has
    // 3.
    EXPECT_EQ(configuration->methodSignature("setIconTintColorName:")->argumentCount, 3);

    // Both setters change only this configuration object. The check after them fetches a second
    // configuration, which still has the stored 10 until save() writes this one back.
    ASSERT_TRUE(configuration->setIconTintColorName(4).ok());
    ASSERT_TRUE(configuration->setOtherIconTintColor(std::nullopt).ok());
    EXPECT_EQ(finder().currentIconAppearanceConfiguration().value()->iconTintColorName().value(), 10u);  // not saved yet
    ASSERT_TRUE(configuration->save().ok());

    // Another process sees the saved settings.
    platform::testing::TestSystem other;
    // A second system with its own client of the same world: what it reads can't come from Tool's
    // objects, only from what save() left in the world.
    auto otherClient = world.connect(other, "Other");
    otherClient->install(other);
    auto seen = other.get<FinderTint>().currentIconAppearanceConfiguration().value();
    EXPECT_EQ(seen->iconTintColorName().value(), 4u);
    EXPECT_FALSE(seen->otherIconTintColor().value().has_value());
    EXPECT_EQ(world.actionLog().back(), "finder save tint=4 color=none");
}

TEST_F(ToolConcerns, FinderProbesCanBeRemovedAndSavesDistorted) {
    // Probe settings stay until they are set again. Those for configuration and workspace are put
    // back before the next check. The ones for iconTintColorName, save and skyLight stay changed
    // to the end, so the save checks further down use none of what they took away.
    admin("admin.finder-probe", {{"probe", "iconTintColorName"}, {"present", false}});
    EXPECT_FALSE(finder().currentIconAppearanceConfiguration().value()->methodSignature("iconTintColorName"));
    admin("admin.finder-probe", {{"probe", "save"}, {"present", true}, {"arguments", 3}});
    EXPECT_EQ(finder().currentIconAppearanceConfiguration().value()->methodSignature("save")->argumentCount, 3);
    admin("admin.finder-probe", {{"probe", "configuration"}, {"present", false}});
    EXPECT_FALSE(finder().currentIconAppearanceConfiguration().value());
    admin("admin.finder-probe", {{"probe", "configuration"}, {"present", true}});
    admin("admin.finder-probe", {{"probe", "workspace"}, {"present", false}});
    EXPECT_FALSE(finder().workspaceRespondsToCurrentIconAppearanceConfiguration());
    admin("admin.finder-probe", {{"probe", "workspace"}, {"present", true}});
    admin("admin.finder-probe", {{"probe", "skyLight"}, {"present", false}});
    EXPECT_FALSE(finder().loadSkyLight());
    // The workspace probe is present again here, so the refusal comes from skyLight being gone.
    EXPECT_FALSE(finder().workspaceRespondsToCurrentIconAppearanceConfiguration());

    // The shift changes what is stored, not the configuration: the red of 0.9 arrives as 0.65. The
    // object still holds 0.9, so saving it once more, with the count of 1 used up, stores 0.9.
    admin("admin.finder-save", {{"mode", "shift"}, {"count", 1}});
    auto configuration = finder().currentIconAppearanceConfiguration().value();
    ASSERT_TRUE(configuration);
    ASSERT_TRUE(configuration->setOtherIconTintColor(TintColour{"sRGB", {0.9, 0.5, 0.5, 1}}).ok());
    ASSERT_TRUE(configuration->save().ok());
    EXPECT_EQ(admin("admin.finder")["color"]["components"][0], 0.65);
    ASSERT_TRUE(configuration->save().ok());  // the knob was for one save
    EXPECT_EQ(admin("admin.finder")["color"]["components"][0], 0.9);

    admin("admin.fault", {{"action", "fail"}, {"target", "finder.save"}, {"code", 1000}});
    EXPECT_FALSE(configuration->save().ok());  // the system raises
}

TEST_F(ToolConcerns, UsbDevicesAreTheAttachedIPads) {
    ASSERT_TRUE(usb().loadMobileDevice());
    EXPECT_TRUE(usb().hasFunction("AMDeviceCopyDeviceIdentifier"));
    auto devices = usb().createDeviceList().value();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(usb().interfaceType(devices[0]).value(), kUsbInterfaceType);
    EXPECT_EQ(usb().copyValue(devices[0], "DeviceName").value(), Json("Studio iPad"));
    EXPECT_EQ(usb().copyDeviceIdentifier(devices[1]).value(), "00008110-001122334455667788");

    // The two changes differ in effect: a detached iPad leaves the list, while one that is
    // unpaired and moved to the network stays in it and only answers differently. The list is a
    // snapshot, so it has to be created again to show this.
    admin("admin.ipad-detach", {{"ipad", "kitchen"}});
    admin("admin.ipad-set", {{"ipad", "studio"}, {"paired", false}, {"interface", "network"}});
    devices = usb().createDeviceList().value();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(usb().isPaired(devices[0]).value(), 0);
    EXPECT_EQ(usb().interfaceType(devices[0]).value(), kNetworkInterfaceType);

    // One missing function doesn't stop the library from loading, so a caller has to ask
    // hasFunction for each one it needs. With mobileDevice false, the load itself fails.
    admin("admin.sidecar-frameworks", {{"missingFunctions", {"AMDeviceIsPaired"}}});
    ASSERT_TRUE(usb().loadMobileDevice());
    EXPECT_FALSE(usb().hasFunction("AMDeviceIsPaired"));
    admin("admin.sidecar-frameworks", {{"mobileDevice", false}});
    EXPECT_FALSE(usb().loadMobileDevice());
}

TEST_F(ToolConcerns, ConnectBringsUpTheSidecarDisplayBeforeTheCompletion) {
    ASSERT_TRUE(sidecar().loadSidecarCore());
    ASSERT_TRUE(sidecar().classRespondsToSelector("SidecarDisplayManager", "sharedManager"));
    SidecarObjectPtr studio = device("recentDevices");
    EXPECT_EQ(studio->send("identifier").value().kind, SidecarValue::Kind::uuid);
    // Self, _cmd, the device and the completion make 4.
    EXPECT_EQ(manager()->methodSignature("connectToDevice:completion:")->argumentCount, 4);

    DisplayServices& displays = system.get<DisplayServices>();
    // Two optionals for two questions: the outer one says whether the completion has run at all,
    // the inner one whether it brought an error. Success is an outer value holding an empty inner
    // one.
    std::optional<std::optional<Error>> outcome;
    bool displayOnlineAtCompletion = false;
    ASSERT_TRUE(manager()->connectToDevice(studio, [&](std::optional<Error> error) {
        outcome = error;
        // Read inside the completion, since a check made afterwards couldn't tell whether the
        // display or the completion came first.
        displayOnlineAtCompletion = displays.isOnline(4);
    }).ok());
    // Running the queued work alone doesn't finish the connection: the virtual clock has to move
    // as well.
    system.runUntilIdle();
    EXPECT_FALSE(outcome);
    system.advance(300ms);
    system.runUntilIdle();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->has_value());
    EXPECT_TRUE(displayOnlineAtCompletion);
    EXPECT_EQ(displays.vendorNumber(4), kSidecarVendorNumber);
    EXPECT_EQ(displays.mirrorsDisplay(4), 1u);  // comes up mirroring the laptop
    EXPECT_EQ(manager()->send("connectedDevices").value().elements.size(), 1u);

    admin("admin.ipad-detach", {{"ipad", "studio"}});
    EXPECT_FALSE(displays.isOnline(4));
    EXPECT_TRUE(manager()->send("connectedDevices").value().elements.empty());
}

TEST_F(ToolConcerns, NextConnectCanFailOrHang) {
    SidecarObjectPtr kitchen = device("devices", 1);
    std::vector<std::optional<Error>> outcomes;
    auto record = [&](std::optional<Error> error) { outcomes.push_back(error); };

    admin("admin.sidecar-next-connect", {{"outcome", "fail"}});
    // The call is accepted even though the connection is going to fail. The failure comes later,
    // through the completion.
    ASSERT_TRUE(manager()->connectToDevice(kitchen, record).ok());
    system.advance(1s);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].has_value());

    // Each outcome set here is used up by one connect. The hanging one never calls its completion,
    // not even after 60 seconds, so the count stays at 1; the connect after it succeeds with no
    // setting at all.
    admin("admin.sidecar-next-connect", {{"outcome", "hang"}});
    ASSERT_TRUE(manager()->connectToDevice(kitchen, record).ok());
    system.advance(60s);
    EXPECT_EQ(outcomes.size(), 1u);

    ASSERT_TRUE(manager()->connectToDevice(kitchen, record).ok());  // back to succeeding
    system.advance(1s);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_FALSE(outcomes[1].has_value());
    DisplayServices& displays = system.get<DisplayServices>();
    EXPECT_EQ(displays.mirrorsDisplay(5), 0u);  // the kitchen iPad extends the desktop
}

TEST_F(ToolConcerns, TheUserConnectsAndDisconnectsAsOtherProcessesWatch) {
    DisplayServices& displays = system.get<DisplayServices>();
    std::vector<DisplayID> added;
    ASSERT_TRUE(displays.registerReconfigurationCallback([&](DisplayID d, DisplayChangeFlags f) {
        // Other kinds of change reach the same callback, so only those with the add flag are
        // collected.
        if (f & display_change::add) added.push_back(d);
    }).ok());
    EXPECT_EQ(admin("admin.ipad-connect", {{"ipad", "studio"}})["display"], 4);
    system.runUntilIdle();
    EXPECT_EQ(added, std::vector<DisplayID>{4});
    EXPECT_TRUE(displays.isOnline(4));
    admin("admin.ipad-disconnect", {{"ipad", "studio"}});
    EXPECT_FALSE(displays.isOnline(4));
}

TEST_F(ToolConcerns, FrameworkSwitches) {
    admin("admin.sidecar-frameworks", {{"connectMethod", false}});
    EXPECT_FALSE(manager()->methodSignature("connectToDevice:completion:"));
    // Switched off last, because manager() itself needs sharedManager. The check therefore asks
    // the class and not an object.
    admin("admin.sidecar-frameworks", {{"sharedManager", false}});
    EXPECT_FALSE(sidecar().classRespondsToSelector("SidecarDisplayManager", "sharedManager"));
}

TEST(ToolScenarios, IPadProblemsNameTheField) {
    // The display named by the iPad does exist in this scenario, so the error is about its kind
    // and not about an unknown key. The message gives the file, the path with its index and the
    // reason.
    auto result = World::loadText(R"({"displays": [{"key": "laptop", "id": 1, "builtIn": true, "main": true, "origin": [0, 0],
        "modes": [{"width": 1440, "height": 900, "pixelsWide": 2880, "pixelsHigh": 1800}]}],
        "ipads": [{"key": "a", "name": "A", "sidecarIdentifier": "6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8", "display": "laptop"}]})",
                                  "ipad.json");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "scenario ipad.json: ipads[0].display: not a Sidecar display (vendor 1633775724)");

    auto colour = World::loadText(R"({"displays": [{"key": "laptop", "id": 1, "builtIn": true, "main": true, "origin": [0, 0],
        "modes": [{"width": 1440, "height": 900, "pixelsWide": 2880, "pixelsHigh": 1800}]}], "finder": {"color": "red"}})",
                                  "finder.json");
    ASSERT_FALSE(colour.ok());
    // Only the path of the field is fixed here; the rest of the wording may change.
    EXPECT_NE(colour.error().message.find("finder.color"), std::string::npos) << colour.error().message;
}

}  // namespace
