// The arrangement commands run against the in-process world, their own
// sub-steps included: "--separate", "--topology-phase" and "--repair-topology".
#include <gtest/gtest.h>

#include "resolution-worker/DisplayTransaction.h"
#include "resolution-worker/Inventory.h"
#include "resolution-worker/LayoutGeometry.h"
#include "resolution-worker/tests/SessionHarness.h"

using namespace brannock;

namespace {

// `reply` holds the outcome of the latest command, so a test checks it before running the next
// one.
class TopologyCommands : public brannock::testing::SessionWorld {
protected:
    TopologyCommands() : SessionWorld("laptop-two-1440p") {}

    // Runs one command; its reply is the last captured line.
    int command(std::vector<std::string> arguments) {
        // Stands in for the program name, which puts the option at index 1 as on a real command
        // line.
        arguments.insert(arguments.begin(), "Brannock");
        const int status = runWorkerCommand(*env, arguments);
        // With no captured event the reply is a null Json, which avoids calling back() on an empty
        // container.
        reply = events.empty() ? Json() : events.back().line;
        return status;
    }
    std::string writeLayout(const Json& value) {
        const std::string path = system.root() + "/layout.json";
        // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a
        // function returning void.
        EXPECT_TRUE(writeFileAtomically(path, compactText(value), false));
        return path;
    }
    // The result points into `layout`, so the layout must outlive it; null means that no entry has
    // this identifier.
    const Json* entry(const Json& layout, std::uint32_t id) {
        for (const Json& e : layout)
            if (entryID(e) == id) return &e;
        return nullptr;
    }

    Json reply;
};

}  // namespace

TEST_F(TopologyCommands, SeparateEndsTheGivenMirrorsAndPutsTheBuiltInDisplayAtTheOrigin) {
    admin("admin.mirror", {{"display", 3}, {"source", 2}});
    admin("admin.mirror", {{"display", 1}, {"source", 2}});
    // Confirms the set-up: without a mirror in place, the zeros expected below would prove
    // nothing.
    ASSERT_EQ(mirrorOf(1), 2u);
    EXPECT_EQ(command({"--separate", "1", "3", "9"}), 0);  // 9 is no display: skipped
    EXPECT_EQ(text(reply, "event"), "separated");
    EXPECT_EQ(reply["error"], 0);
    EXPECT_EQ(mirrorOf(1), 0u);
    EXPECT_EQ(mirrorOf(3), 0u);
    const auto origin = env->displays().bounds(1).origin;
    EXPECT_EQ(origin.x, 0);
    EXPECT_EQ(origin.y, 0);
    for (const Json& e : reply["after"]) EXPECT_EQ(entryMirrorOf(e), 0u) << e.dump();
}

TEST_F(TopologyCommands, TopologyPhasesApplyAndUndoMirrors) {
    // Taken before any mirror exists, so it serves both as the base of the edited layout and as
    // the state to return to.
    const Json alone = listDisplays(*env);
    Json mirrored = alone;
    Json& copy = mirrored[2];
    // The edits below address entries by position, so the test stops if index 2 is not display 3.
    ASSERT_EQ(entryID(copy), 3u);
    copy["mirrorOf"] = 2;
    copy["mirrorUUID"] = text(alone[1], "uuid");
    copy["x"] = alone[1]["x"];  // a mirror stands where its source stands
    copy["y"] = alone[1]["y"];

    EXPECT_EQ(command({"--topology-phase", "apply", compactText(mirrored)}), 0);
    EXPECT_EQ(reply, (Json{{"error", 0}}));
    EXPECT_EQ(mirrorOf(3), 2u);

    // The unedited listing has no mirror for display 3, so handing it to the detach phase ends the
    // mirror made above.
    EXPECT_EQ(command({"--topology-phase", "detach", compactText(alone)}), 0);
    EXPECT_EQ(mirrorOf(3), 0u);

    Json unknown = alone;
    // No listed display has the identifier 77; the layout is well formed but gets the same status
    // and reply as text that is not JSON.
    unknown[2]["id"] = 77;
    EXPECT_EQ(command({"--topology-phase", "apply", compactText(unknown)}), 2);
    EXPECT_EQ(reply, (Json{{"error", kInvalidLayout}}));
    EXPECT_EQ(command({"--topology-phase", "apply", "not json"}), 2);
    EXPECT_EQ(reply, (Json{{"error", kInvalidLayout}}));
}

TEST_F(TopologyCommands, RepairTopologyPutsARecordedLayoutBack) {
    const Json before = listDisplays(*env);
    EXPECT_EQ(command({"--repair-topology", writeLayout(before)}), 0);
    EXPECT_EQ(reply["repaired"], 0);  // nothing to do

    admin("admin.mirror", {{"display", 3}, {"source", 2}});
    EXPECT_EQ(command({"--repair-topology", writeLayout(before)}), 0);
    EXPECT_EQ(reply["repaired"], true);
    EXPECT_EQ(mirrorOf(3), 0u);
    const Json* three = entry(reply["after"], 3);
    ASSERT_TRUE(three);
    // Ending the mirror is not enough: the display must also be back at its recorded x.
    EXPECT_EQ(number(*three, "x"), number(*entry(before, 3), "x"));

    // An object instead of a list of entries is valid JSON, yet it is refused with status 2.
    EXPECT_EQ(command({"--repair-topology", writeLayout(Json::object())}), 2);
    EXPECT_EQ(reply, (Json{{"error", "Invalid display graph request"}}));
}
