/*
 * Runs the Sidecar command against fake services and a simulated clock, then checks the exit code
 * and the JSON answer. The fixture starts with one USB iPad, a Sidecar device of the same name and
 * a built-in display, and a test bends that state before or during a run. The reply arrives
 * through a callback, so the helpers move simulated time forward until it comes. Failures show as
 * exit code 2 for bad arguments, 3 for a refused connect, 4 for a connection that fails or runs
 * out of time and 5 for a raised exception.
 */
#include <gtest/gtest.h>

#include "platform/testing/TestSystem.h"
#include "sidecar-devices/SidecarCommand.h"
#include "sidecar-devices/UsbIPads.h"
#include "platform/core/Json.h"
#include "sidecar-devices/tests/Fakes.h"

using namespace std::chrono_literals;

namespace pallwick {
namespace {

using namespace pallwick::testing;
using platform::SidecarValue;

// Identities on the Sidecar side. --startup takes these, while --connect takes the hashed USB
// identifier from --list; replies give the Sidecar one as deviceID.
const char* const kStudio = "6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8";
const char* const kKitchen = "0B0C0D0E-1111-4222-8333-444455556666";

class SidecarCommandTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so changes do not carry over. The USB and
    // Sidecar entries have no common identifier, so their names have to be kept in step.
    SidecarCommandTest() {
        usb.devices.emplace_back();  // "Studio iPad", iPad13,4
        studio = makeSidecarDevice(kStudio, "Studio iPad");
        manager().devices = {studio};
        manager().recent = {studio};
        displays.displays = {FakeDisplay{1, 0x610, true}};
    }

    FakeSidecarManager& manager() { return *sidecar.manager; }
    std::string listID() const { return hashedDeviceID(usb.devices[0].identifier); }

    // The connection comes up as a Sidecar display mirroring the built-in one.
    void connectsAsMirror() {
        // The display is in place and the device listed as connected before the completion runs,
        // and the completion runs inside connectToDevice.
        manager().onConnect = [this](const platform::SidecarObjectPtr& device, auto completion) {
            manager().connected = {device};
            displays.displays.push_back(FakeDisplay{5, platform::kSidecarVendorNumber, false, {0, 0, 1180, 820}, 1,
                                                    platform::DisplayMode{2, 1180, 820, 2360, 1640, 60}});
            completion(std::nullopt);
        };
    }

    // Starts the command without moving the clock, for tests that check the moment of the answer.
    // Clearing reply first matters when a test runs several commands, or the earlier answer would
    // pass for the new one.
    void start(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "Pallwick");
        reply.reset();
        runSidecarCommand(system, SidecarServices{&usb, &sidecar, &displays}, arguments,
                          [this](SidecarReply r) { reply = std::move(r); });
    }
    SidecarReply run(std::vector<std::string> arguments) {
        start(std::move(arguments));
        system.runUntilIdle();
        // Up to 100 simulated seconds, well beyond the 25 second limit on connecting. A missing
        // reply fails the test, and the default reply returned then avoids reading an empty
        // optional.
        for (int i = 0; i < 100 && !reply; ++i) system.advance(1.0s);
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(SidecarReply{});
    }
    static Json error(const char* text) { return Json{{"error", text}}; }

    platform::testing::TestSystem system;
    FakeUsbDevices usb;
    FakeSidecarDevices sidecar;
    FakeDisplayServices displays;
    std::shared_ptr<FakeSidecarObject> studio;
    std::optional<SidecarReply> reply;
};

TEST_F(SidecarCommandTest, BadCommandLinesAreRefused) {
    // --LIST is among them because option names are case-sensitive.
    for (auto arguments : std::vector<std::vector<std::string>>{
             {}, {"--list", "x"}, {"--connect"}, {"--startup", "a", "b"}, {"--LIST"}, {"--connect", "a", "b"}}) {
        SidecarReply r = run(arguments);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.body, error("Unsupported Sidecar action."));
    }
    EXPECT_EQ(manager().connects, 0);
}

TEST_F(SidecarCommandTest, ListWithAndWithoutMobileDevice) {
    SidecarReply listed = run({"--list"});
    EXPECT_EQ(listed.exitCode, 0);
    EXPECT_EQ(listed.body, Json({{"devices", {{{"id", listID()}, {"kind", "iPad"}, {"model", "iPad13,4"}, {"name", "Studio iPad"}}}},
                                 {"supported", true}}));
    usb.frameworkPresent = false;
    EXPECT_EQ(run({"--list"}).body, Json({{"devices", Json::array()}, {"supported", false}}));
    EXPECT_EQ(run({"--startup"}).body, Json({{"outcome", "no-usb-ipad"}}));
    SidecarReply connect = run({"--connect", listID()});
    EXPECT_EQ(connect.exitCode, 3);
    EXPECT_EQ(connect.body, error("That iPad is no longer available. Check that it is connected by USB and available for Sidecar."));
}

TEST_F(SidecarCommandTest, WhileASidecarDisplayIsOnline) {
    displays.displays.push_back(FakeDisplay{5, platform::kSidecarVendorNumber});
    EXPECT_EQ(run({"--list"}).body, Json({{"devices", Json::array()}, {"supported", true}}));
    EXPECT_EQ(run({"--startup"}).body, Json({{"outcome", "already-connected"}}));
    // The same bad identity is refused with exit code 2 when no Sidecar display is online, so the
    // display check comes first.
    EXPECT_EQ(run({"--startup", "not a uuid"}).body, Json({{"outcome", "already-connected"}}));
    EXPECT_EQ(run({"--connect", listID()}).exitCode, 3);

    // The online display alone does not tell which iPad it belongs to; the deviceID appears once
    // the manager lists the device as connected.
    manager().connected = {studio};
    EXPECT_EQ(run({"--startup"}).body, Json({{"deviceID", kStudio}, {"outcome", "already-connected"}}));
}

TEST_F(SidecarCommandTest, StartupWithNothingToDo) {
    usb.devices.clear();
    EXPECT_EQ(run({"--startup"}).body, Json({{"outcome", "no-usb-ipad"}}));
    // Having no USB iPad also outranks the bad identity, which is reported only after a device is
    // back below.
    EXPECT_EQ(run({"--startup", "not a uuid"}).body, Json({{"outcome", "no-usb-ipad"}}));

    usb.devices.emplace_back();
    SidecarReply invalid = run({"--startup", "not a uuid"});
    EXPECT_EQ(invalid.exitCode, 2);
    EXPECT_EQ(invalid.body, error("Invalid iPad identity."));
    EXPECT_EQ(run({"--connect", "not a uuid"}).body, error("Invalid iPad identity."));
}

TEST_F(SidecarCommandTest, StartupWithoutAMatchWaitsTwoSecondsForTheDevicesToAppear) {
    manager().recent.clear();
    start({"--startup"});
    system.runUntilIdle();
    // 1.95 and 0.1 seconds put the checks at 1.95 and 2.05, on either side of the two second
    // limit.
    system.advance(1.95s);
    EXPECT_FALSE(reply);
    system.advance(0.1s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, Json({{"outcome", "no-matching-ipad"}}));

    // A device that becomes recent while the run waits is picked up.
    connectsAsMirror();
    start({"--startup"});
    system.runUntilIdle();
    system.advance(1.0s);
    manager().recent = {studio};
    system.advance(0.1s);
    for (int i = 0; i < 40 && !reply; ++i) system.advance(0.5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body["outcome"], "connected");
}

TEST_F(SidecarCommandTest, TwoRecentMatchesChooseNone) {
    usb.devices.emplace_back();
    usb.devices[1].identifier = "kitchen";
    usb.devices[1].values["DeviceName"] = "Kitchen iPad";
    auto kitchen = makeSidecarDevice(kKitchen, "Kitchen iPad");
    manager().devices = {studio, kitchen};
    manager().recent = {studio, kitchen};
    EXPECT_EQ(run({"--startup"}).body, Json({{"outcome", "no-matching-ipad"}}));

    connectsAsMirror();
    // Naming the iPad settles the choice. The identity is given in lower case and answered in the
    // manager's upper-case form.
    EXPECT_EQ(run({"--startup", "0b0c0d0e-1111-4222-8333-444455556666"}).body["deviceID"], kKitchen);
}

TEST_F(SidecarCommandTest, ConnectAcceptsTheListIdentifierInLowerCase) {
    connectsAsMirror();
    std::string lower = listID();
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    SidecarReply r = run({"--connect", lower});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.body, Json({{"accepted", true}, {"deviceID", kStudio}, {"outcome", "connected"}}));
    EXPECT_TRUE(displays.log.empty());  // --connect leaves the arrangement alone
}

TEST_F(SidecarCommandTest, ConnectRefusals) {
    const char* unavailable = "That iPad is no longer available. Check that it is connected by USB and available for Sidecar.";
    const char* unidentified = "Sidecar could not identify this iPad. Unlock it, check that it uses the same Apple Account as your Mac, and give each iPad a different name.";

    EXPECT_EQ(run({"--connect", kKitchen}).body, error(unavailable));  // not a listed iPad

    // Names are compared without regard to case, so studio ipad collides with Studio iPad.
    manager().devices = {studio, makeSidecarDevice(kKitchen, "studio ipad")};  // ambiguous name
    SidecarReply ambiguous = run({"--connect", listID()});
    EXPECT_EQ(ambiguous.exitCode, 3);
    EXPECT_EQ(ambiguous.body, error(unidentified));

    manager().devices = {studio};
    manager().connected = {std::make_shared<FakeSidecarObject>()};  // any object counts
    EXPECT_EQ(run({"--connect", listID()}).body, error("Sidecar is already connected. Disconnect it before adding another iPad."));

    manager().connected.clear();
    manager().canConnect = false;
    EXPECT_EQ(run({"--connect", listID()}).body, error(unavailable));
    EXPECT_EQ(manager().connects, 0);
}

TEST_F(SidecarCommandTest, ConnectionErrorAndTheFirstCompletionWins) {
    manager().onConnect = [](const platform::SidecarObjectPtr&, auto completion) {
        // The error comes first and decides the outcome; its text is replaced by the command's own
        // message. The success that follows is ignored.
        completion(platform::Error("The operation couldn't be completed."));
        completion(std::nullopt);
    };
    SidecarReply r = run({"--connect", listID()});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.body, error("Sidecar could not connect. Unlock the iPad, check its USB connection and try again."));
}

TEST_F(SidecarCommandTest, ConnectionThatNeverCompletesFailsAfterTwentyFiveSeconds) {
    platform::SidecarDisplayManager::ConnectCompletion late;
    manager().onConnect = [&](const platform::SidecarObjectPtr&, auto completion) { late = completion; };
    start({"--connect", listID()});
    system.runUntilIdle();
    system.advance(24.9s);
    EXPECT_FALSE(reply);
    system.advance(0.2s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->exitCode, 4);
    EXPECT_EQ(reply->body, error("Sidecar could not connect. Unlock the iPad, check its USB connection and try again."));
    late(std::nullopt);  // after the wait ended: ignored
    // Gives work queued by the late completion a chance to run while the fixture still exists.
    system.runUntilIdle();
}

TEST_F(SidecarCommandTest, StartupSeparatesAMirroringSidecarDisplay) {
    connectsAsMirror();
    SidecarReply r = run({"--startup"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.body, Json({{"accepted", true}, {"deviceID", kStudio}, {"outcome", "connected"}, {"separated", true}}));
    // Ending the mirroring gives display 5 the 1512 by 982 rectangle of display 1, so its place to
    // the left is x = -1512 and not -1180. The order matters, since leaving the mirror set
    // overwrites the origin.
    EXPECT_EQ(displays.log, (std::vector<std::string>{"mirror 5 -> 0", "origin 5 -1512,0", "complete session"}));
}

TEST_F(SidecarCommandTest, StartupWithAnIndependentDisplayNeedsNoSeparation) {
    manager().onConnect = [this](const platform::SidecarObjectPtr&, auto completion) {
        // It starts at -1180 and is 1180 wide, so it ends where the built-in display begins. With
        // no mirroring the reply has no separated key at all.
        displays.displays.push_back(FakeDisplay{5, platform::kSidecarVendorNumber, false, {-1180, 0, 1180, 820}});
        completion(std::nullopt);
    };
    EXPECT_EQ(run({"--startup", kStudio}).body, Json({{"accepted", true}, {"deviceID", kStudio}, {"outcome", "connected"}}));
}

TEST_F(SidecarCommandTest, FailedSeparationStillSucceeds) {
    connectsAsMirror();
    displays.failOrigin = platform::DisplayError::cannotComplete;
    SidecarReply r = run({"--startup"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.body["separated"], false);
}

TEST_F(SidecarCommandTest, ArrangementThatKeepsChangingIsNotInTime) {
    connectsAsMirror();
    start({"--startup"});
    system.runUntilIdle();
    // The Sidecar display keeps changing its mode every second.
    for (int i = 0; i < 24 && !reply; ++i) {
        system.advance(1.0s);
        // The width goes 1180, 1181, 1182 and so on, so the arrangement never stays the same for
        // long. The size check is there because the display exists only once the connection is up.
        if (displays.displays.size() > 1) displays.displays[1].mode->width += 1;
    }
    EXPECT_FALSE(reply);
    // 24 steps of 1.0 and then 1.1 make 25.1 seconds, past the limit.
    system.advance(1.1s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->exitCode, 4);
    EXPECT_EQ(reply->body, error("Sidecar did not finish connecting in time. Your other displays will continue setting up."));
}

TEST_F(SidecarCommandTest, RaisedExceptionAnswersUnavailable) {
    usb.devices[0].raiseOnValues = true;
    SidecarReply r = run({"--list"});
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_EQ(r.body, error("Sidecar is unavailable on this Mac right now."));
    // A device opened before the failed read must still be closed; zero shows none was left open.
    EXPECT_EQ(usb.openDevices, 0);
}

}  // namespace
}  // namespace pallwick
