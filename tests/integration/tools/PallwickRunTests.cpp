// Pallwick against simulated USB iPads, the Sidecar device manager and the
// display list. Its waits run shortened (ToolRuns.h), so the 25-second
// connection limit passes in about a second.
#include "tests/integration/tools/ToolRuns.h"

namespace tools {
namespace {

// The Sidecar identities that replies carry as deviceID. They differ from the ids --list prints:
// --connect takes a listed id and answers with one of these, while --startup takes one of these as
// its optional argument.
const char* const kStudioSidecarID = "6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8";
const char* const kKitchenSidecarID = "0B0C0D0E-1111-4222-8333-444455556666";
const char* const kCouldNotConnect = "Sidecar could not connect. Unlock the iPad, check its USB connection and try again.";

class PallwickRun : public ToolRun {
protected:
    // The list identifier of the listed iPad named `name`.
    std::string listID(const std::string& name) {
        // Runs the tool afresh, so the result depends on the world at that moment: with a Sidecar
        // display online the list is empty and this fails.
        Json list = pallwick({"--list"}).body;
        for (const Json& device : list["devices"])
            if (device["name"] == name) return device["id"];
        // A function that returns a value cannot use gtest's fatal checks, so the failure is
        // recorded and the test goes on with an empty id.
        ADD_FAILURE() << "no listed iPad " << name;
        return {};
    }
    // Gives null for an id the server does not list. Reading "online" from that gives null, which
    // equals neither true nor false, so checks for an offline display also prove that it is
    // listed.
    Json display(std::uint32_t id) {
        Json displays = simJson({"--json", "displays"});
        for (const Json& d : displays["displays"])
            if (d["id"] == id) return d;
        return Json();
    }
};

TEST_F(PallwickRun, ArgumentTable) {
    struct Case {
        std::vector<std::string> arguments;
        const char* error;
    };
    // The shape of the command line is judged before the identity: --pair with a well-formed
    // identity is still unsupported, and "studio" is only called invalid where one identity is
    // expected.
    const Case cases[] = {
        {{}, "Unsupported Sidecar action."},
        {{"--startup", "a", "b"}, "Unsupported Sidecar action."},
        {{"--connect"}, "Unsupported Sidecar action."},
        {{"--list", "x"}, "Unsupported Sidecar action."},
        {{"--pair", kStudioSidecarID}, "Unsupported Sidecar action."},
        {{"--connect", "studio"}, "Invalid iPad identity."},
        {{"--startup", "studio"}, "Invalid iPad identity."},
    };
    for (const Case& c : cases) {
        ToolReply reply = pallwick(c.arguments);
        // Exit codes in these tests: 2 for bad arguments, 3 for an iPad that is not available, 4
        // for a connect that failed, and 0 for a startup that found nothing to do.
        EXPECT_EQ(reply.exitCode, 2) << ::testing::PrintToString(c.arguments);
        EXPECT_EQ(reply.body, Json({{"error", c.error}})) << ::testing::PrintToString(c.arguments);
    }
}

TEST_F(PallwickRun, ListWithAndWithoutMobileDevice) {
    ToolReply list = pallwick({"--list"});
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_EQ(list.body["supported"], true);
    ASSERT_EQ(list.body["devices"].size(), 2u);
    // Sorted by name; the id is the first half of the USB identifier's SHA-256 digest.
    EXPECT_EQ(list.body["devices"][0], Json({{"id", "8F3B8D03-C770-E1B1-59D9-CA6D4F2EEC6E"},
                                             {"kind", "iPad"}, {"model", "iPad14,1"}, {"name", "Kitchen iPad"}}));
    EXPECT_EQ(list.body["devices"][1], Json({{"id", "3837760D-0C3B-AEBF-F602-3FF34D985CA5"},
                                             {"kind", "iPad"}, {"model", "iPad13,4"}, {"name", "Studio iPad"}}));

    // Changes add up within a test: the kitchen iPad stays unpaired in the steps below.
    sim({"ipad", "set", "kitchen", "paired", "off"});
    EXPECT_EQ(pallwick({"--list"}).body["devices"].size(), 1u);

    sim({"sidecar", "frameworks", "mobile-device", "off"});
    EXPECT_EQ(pallwick({"--list"}).body, Json({{"devices", Json::array()}, {"supported", false}}));
    // Without the framework --startup does not fail; it answers as if no iPad were plugged in.
    EXPECT_EQ(pallwick({"--startup"}).body, Json({{"outcome", "no-usb-ipad"}}));
}

TEST_F(PallwickRun, StartupWithNoUsbIPad) {
    sim({"ipad", "detach", "studio"});
    sim({"ipad", "detach", "kitchen"});
    ToolReply reply = pallwick({"--startup"});
    EXPECT_EQ(reply.exitCode, 0);
    EXPECT_EQ(reply.body, Json({{"outcome", "no-usb-ipad"}}));

    sim({"ipad", "attach", "kitchen"});  // plugged in again
    Json list = pallwick({"--list"}).body;
    ASSERT_EQ(list["devices"].size(), 1u) << list.dump();
    EXPECT_EQ(list["devices"][0]["name"], "Kitchen iPad");
}

TEST_F(PallwickRun, StartupWhileAlreadyConnected) {
    sim({"ipad", "connect", "studio"});
    ToolReply reply = pallwick({"--startup"});
    EXPECT_EQ(reply.exitCode, 0);
    EXPECT_EQ(reply.body, Json({{"deviceID", kStudioSidecarID}, {"outcome", "already-connected"}}));
    // An online Sidecar display empties the list, yet "supported" stays true, unlike the case of
    // the absent framework.
    EXPECT_EQ(pallwick({"--list"}).body, Json({{"devices", Json::array()}, {"supported", true}}));
}

TEST_F(PallwickRun, StartupWithNoMatchingIPad) {
    // The kitchen iPad is still attached and paired, so the outcome is "no-matching-ipad" and not
    // "no-usb-ipad": startup does not fall back to just any iPad on USB.
    sim({"ipad", "set", "studio", "recent", "off"});
    ToolReply reply = pallwick({"--startup"});
    EXPECT_EQ(reply.exitCode, 0);
    EXPECT_EQ(reply.body, Json({{"outcome", "no-matching-ipad"}}));
}

TEST_F(PallwickRun, StartupConnectsAndSeparatesTheMirroringDisplay) {
    // Display 4 belongs to the studio iPad. Checking that it starts offline ties its later state
    // to the tool's run.
    ASSERT_EQ(display(4)["online"], false);
    ToolReply reply = pallwick({"--startup"});
    EXPECT_EQ(reply.exitCode, 0) << reply.body.dump();
    EXPECT_EQ(reply.body,
              Json({{"accepted", true}, {"deviceID", kStudioSidecarID}, {"outcome", "connected"}, {"separated", true}}));
    Json sidecarDisplay = display(4);
    EXPECT_EQ(sidecarDisplay["online"], true);
    EXPECT_EQ(sidecarDisplay["vendor"], 0x6161706C);
    // A missing "mirrorOf" counts as 0, so both ways of saying "mirrors nothing" pass.
    EXPECT_EQ(sidecarDisplay.value("mirrorOf", 0u), 0u);
    EXPECT_LT(sidecarDisplay["bounds"][0].get<double>(), 0);  // left of the laptop
    EXPECT_EQ(display(1)["main"], true);
}

TEST_F(PallwickRun, ConnectTheListedIPadInLowerCase) {
    std::string id = listID("Kitchen iPad");
    // Read before the connect, because afterwards nothing is listed and the lookup would fail.
    std::string studio = listID("Studio iPad");
    // The cast to unsigned char keeps the argument in the range tolower accepts. The id must match
    // whatever its case.
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ToolReply reply = pallwick({"--connect", id});
    EXPECT_EQ(reply.exitCode, 0);
    EXPECT_EQ(reply.body, Json({{"accepted", true}, {"deviceID", kKitchenSidecarID}, {"outcome", "connected"}}));
    EXPECT_EQ(display(5)["online"], true);

    ToolReply again = pallwick({"--connect", studio});
    EXPECT_EQ(again.exitCode, 3);  // a Sidecar display is online: nothing is listed
    EXPECT_EQ(again.body, Json({{"error", "That iPad is no longer available. Check that it is connected by USB and available for Sidecar."}}));

    sim({"ipad", "disconnect", "kitchen"});  // the Sidecar display leaves the list again
    EXPECT_EQ(display(5)["online"], false);
    EXPECT_EQ(pallwick({"--list"}).body["devices"].size(), 2u);
}

TEST_F(PallwickRun, ConnectThatFails) {
    // Applies to the connect that follows, so it has to be set before the tool starts.
    sim({"sidecar", "next-connect", "fail"});
    ToolReply reply = pallwick({"--connect", listID("Kitchen iPad")});
    EXPECT_EQ(reply.exitCode, 4);
    EXPECT_EQ(reply.body, Json({{"error", kCouldNotConnect}}));
    EXPECT_EQ(display(5)["online"], false);
}

TEST_F(PallwickRun, ConnectThatNeverCompletesWithinTheLimit) {
    // No answer ever comes, so the tool's own limit ends the run: 25 s at a scale of 0.05 is 1.25
    // s, well inside the 30 s runTool waits. Code and text are the same as for a refused connect.
    sim({"sidecar", "next-connect", "hang"});
    ToolReply reply = pallwick({"--startup", kStudioSidecarID});
    EXPECT_EQ(reply.exitCode, 4);
    EXPECT_EQ(reply.body, Json({{"error", kCouldNotConnect}}));
}

TEST_F(PallwickRun, WithoutSidecarCore) {
    sim({"sidecar", "frameworks", "sidecar-core", "off"});
    // The id is looked up after SidecarCore is switched off: listing still works without it, and
    // only the connect is turned down.
    ToolReply reply = pallwick({"--connect", listID("Studio iPad")});
    EXPECT_EQ(reply.exitCode, 3);
    EXPECT_EQ(reply.body, Json({{"error", "That iPad is no longer available. Check that it is connected by USB and available for Sidecar."}}));
}

}  // namespace
}  // namespace tools
