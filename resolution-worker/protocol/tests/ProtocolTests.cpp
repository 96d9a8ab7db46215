/*
 * Pins the JSON exchanged between worker and app in both directions: events as single lines, and
 * the session request as a saved record. Events are built as typed values and encoded, and session
 * events are decoded again and re-encoded to prove that nothing is lost. Decoding runs on two
 * levels: input that is no event or request at all gives no value, while a bad member inside a
 * valid object falls back to its default. An event name the reader does not know lands in
 * OtherEvent, which keeps the name.
 */
#include <gtest/gtest.h>

#include "resolution-worker/protocol/Events.h"
#include "resolution-worker/protocol/SessionRequest.h"

namespace brannock::protocol {
namespace {

// Unwraps the parse result without a check, so it is only for text that is valid JSON, including
// the hostile lines below, which are malformed as events and not as JSON.
Json parsed(std::string_view text) { return platform::json::parse(text).value(); }

// Each event's line exactly as the app, the tests and the logs read it.
TEST(WorkerEvents, EncodeWritesTheWireLines) {
    // Members left unset here, such as native and physical, must produce no key at all in the
    // expected line.
    Ready rolledBack;
    rolledBack.virtualID = 9;
    rolledBack.actual = parsed(R"({"width":1600,"height":900})");
    rolledBack.rolledBack = true;
    rolledBack.reusedDisplay = true;
    rolledBack.message = "restored";
    Ready native;
    native.native = true;
    // An empty object is a value and is written as {}, unlike a member that was not set.
    native.actual = Json::object();
    ExternalMirrorEvidence evidence{{"U-1", 9, 12, 1552, false, platform::Seconds(2.5)}};
    RefreshFailed refresh{{1, Json::array(), Json::array(), Json::array(), Json::array(), false, Json::array(), true}};
    // The expected lines have their keys in alphabetical order whatever order the struct declares
    // them in. Number types show as well: whole-number members print as 1600, while real ones keep
    // their fraction and print as 60.0.
    const struct {
        Json encoded;
        const char* line;
    } cases[] = {
        {encode(Starting{parsed(R"({"width":1920})"), Json::object(), 1600, 900, 60.0}),
         R"({"event":"starting","height":900,"previous":{"width":1920},"refreshRate":60.0,"restoreMode":{},"width":1600})"},
        {encode(rolledBack),
         R"({"actual":{"height":900,"width":1600},"event":"ready","message":"restored","reusedDisplay":true,"rolledBack":true,"virtualID":9})"},
        {encode(native), R"({"actual":{},"event":"ready","native":true})"},
        {encode(PortraitReady{5, 1080, 1920}), R"({"event":"ready","height":1920,"sourceID":5,"width":1080})"},
        {encode(Kept{}), R"({"event":"kept"})"},
        {encode(Stopped{}), R"({"event":"stopped"})"},
        {encode(Stopped{.reason = "Display restored."}), R"({"event":"stopped","reason":"Display restored."})"},
        {encode(Error{.message = "No", .stage = "HiDPI"}), R"({"event":"error","message":"No","stage":"HiDPI"})"},
        {encode(ControllerSilent{platform::Seconds(3.5), platform::Seconds(-1.0)}), R"({"event":"controller-silent","inputAge":-1.0,"pingAge":3.5})"},
        {encode(evidence),
         R"({"event":"external-mirror-evidence","expectedSource":9,"mismatchSeconds":2.5,"observedSource":12,"observedVendor":1552,"primaryFallback":false,"targetUUID":"U-1"})"},
        {encode(ConnectionRestored{4, 9, true}),
         R"({"event":"connection-restored","source":9,"target":4,"verifiedOwnDisplay":true})"},
        {encode(ResizeSinkDetached{1, 9, Json::array(), Json::array()}),
         R"({"actual":[],"event":"resize-sink-detached","source":9,"verified":1,"wanted":[]})"},
        {encode(refresh),
         R"({"after":[],"before":[],"descriptors":[],"error":1,"event":"refresh-failed","journalSaved":true,"remainingRecords":[],"rolledBack":false,"skips":[]})"},
        {encode(ToolFailure{"--configure", 3, Json::object()}),
         R"({"event":"tool-failure","operation":"--configure","reply":{},"status":3})"},
        {encode(Separated{-2, Json::array()}), R"({"after":[],"error":-2,"event":"separated"})"},
        {encode(ShutdownPlanUnavailable{}), R"({"event":"shutdown-plan-unavailable"})"},
    };
    // Compares text and not Json values, because 60 and 60.0 are equal as numbers but differ on
    // the wire, and a changed key order would go unnoticed too.
    for (const auto& c : cases) EXPECT_EQ(platform::json::compact(c.encoded), c.line);
}

// What the app reads back is what the worker wrote.
TEST(WorkerEvents, SessionEventsRoundTrip) {
    Ready ready;
    ready.virtualID = 9;
    ready.actual = parsed(R"({"width":1600,"height":900,"pixelsWide":3200})");
    ready.physical = Json::object();
    ready.rolledBack = false;
    ready.message = "That size could not be applied.";
    // Optional members appear here in their unset form as well, for example the nullopt in
    // ConnectionRestored, so the round trip also proves that an absent key stays absent.
    const Json lines[] = {
        encode(Starting{Json::object(), parsed(R"({"width":2560,"refreshRate":59.94})"), 1920, 1080, 60.0}),
        encode(BootstrapDetached{{parsed(R"({"after":[]})")}}),
        encode(MirrorResult{{Json::object()}}),
        encode(ready),
        encode(Kept{}),
        encode(ConnectionLost{parsed(R"({"x":-1920.0,"y":0.0,"width":1600,"height":900})")}),
        encode(ConnectionRestored{4, 9, std::nullopt}),
        encode(ExternalMirrorEvidence{{"U-1", 9, 12, 1552, true, platform::Seconds(0.25)}}),
        encode(Error{.message = "Could not lock display configuration."}),
        encode(Stopped{.reason = "Previous display settings restored."}),
    };
    for (const Json& line : lines) {
        auto event = decodeSessionEvent(line);
        ASSERT_TRUE(event) << line.dump();
        // An unknown name also decodes successfully, as OtherEvent, so the check above would not
        // notice a session event that the reader had stopped recognising.
        EXPECT_FALSE(std::holds_alternative<OtherEvent>(*event)) << line.dump();
        EXPECT_EQ(eventName(*event), line["event"].get<std::string>());
        Json again = std::visit(
            [](const auto& e) {
                // The lambda is compiled once for each alternative, and std::visit needs the same
                // return type from all of them. The constexpr branch leaves the encode call out
                // for OtherEvent and gives a null Json in its place; the check above has already
                // ruled that case out at run time.
                if constexpr (std::is_same_v<std::decay_t<decltype(e)>, OtherEvent>) return Json();
                else return encode(e);
            },
            *event);
        // Comparing whole objects catches a member the decoder dropped as well as one the encoder
        // added from a default.
        EXPECT_EQ(again, line);
    }
}

// A reader never throws: members of the wrong type keep their defaults, and a
// line that is not an event object decodes to nothing.
TEST(WorkerEvents, HostileLinesDecodeToDefaultsOrNothing) {
    // The first four are not objects at all; the others are objects whose event member is missing
    // or is a number, null or an array. A name inside an array is not unpacked.
    for (const char* line : {R"([])", R"("ready")", R"(7)", R"(null)", R"({})", R"({"event":7})",
                             R"({"event":null})", R"({"event":["ready"]})"})
        EXPECT_FALSE(decodeSessionEvent(parsed(line))) << line;

    // The name alone decides the type, so this is still a Ready although its other members are
    // wrong. The string "9" is not converted to a number, and null counts as not set. Members held
    // as raw Json have no wrong type, which is why actual keeps the 3 and physical keeps the empty
    // array.
    auto ready = decodeSessionEvent(parsed(
        R"({"event":"ready","virtualID":"9","actual":3,"rolledBack":"yes","message":5,"native":null,"physical":[]})"));
    ASSERT_TRUE(ready && std::holds_alternative<Ready>(*ready));
    const Ready& r = std::get<Ready>(*ready);
    EXPECT_FALSE(r.virtualID);
    EXPECT_EQ(r.actual, Json(3));  // carried as it came; the app checks its shape
    EXPECT_FALSE(r.rolledBack);
    EXPECT_FALSE(r.message);
    EXPECT_FALSE(r.native);
    EXPECT_EQ(r.physical, Json::array());

    // Numbers that do not fit an unsigned 32-bit id become 0. They must not wrap: -4 would
    // otherwise turn into 4294967292, which looks like a real display id.
    auto restored = decodeSessionEvent(parsed(R"({"event":"connection-restored","target":-4,"source":1e300})"));
    ASSERT_TRUE(restored && std::holds_alternative<ConnectionRestored>(*restored));
    EXPECT_EQ(std::get<ConnectionRestored>(*restored).target, 0u);
    EXPECT_EQ(std::get<ConnectionRestored>(*restored).source, 0u);

    // A missing raw Json member reads as null, which keeps it distinct from an empty object that
    // was really sent.
    auto starting = decodeSessionEvent(parsed(R"({"event":"starting"})"));
    ASSERT_TRUE(starting && std::holds_alternative<Starting>(*starting));
    EXPECT_TRUE(std::get<Starting>(*starting).restoreMode.is_null());

    auto other = decodeSessionEvent(parsed(R"({"event":"resize-result","reply":{}})"));
    ASSERT_TRUE(other && std::holds_alternative<OtherEvent>(*other));
    EXPECT_EQ(eventName(*other), "resize-result");

    // A text member that is not UTF-8 (as a record built in memory may hold) is still read without throwing.
    Json invalid = parsed(R"({"event":"stopped"})");
    // Set after parsing, since the bytes are placed in the record directly and never pass through
    // the parser. The decoder has to hand them on unchanged.
    invalid["reason"] = std::string("\xff\xfe");
    auto stopped = decodeSessionEvent(invalid);
    ASSERT_TRUE(stopped && std::holds_alternative<Stopped>(*stopped));
    EXPECT_EQ(std::get<Stopped>(*stopped).reason, std::string("\xff\xfe"));
}

// Encodes a request without a resume frame and one with it, then decodes both. The text comparison
// fixes the key order and the number types: x and refreshRateCap are given as whole numbers but
// are written as -1920.0 and 60.0.
TEST(SessionRequestRecord, RoundTripsAndKeepsTheFileShape) {
    SessionRequest request;
    request.displayID = 4;
    request.uuid = "U-1";
    request.monitorName = "Studio";
    request.width = 1600;
    request.height = 900;
    request.restoreMode = parsed(R"({"width":2560.0,"height":1440.0,"refreshRate":60.0})");
    request.x = -1920;
    request.native = true;
    request.refreshRateCap = 60;
    // An absent resume frame is written as an empty object and not left out, and y, which was
    // never set, is written as 0.0.
    const std::string without = platform::json::compact(encodeSessionRequest(request));
    EXPECT_EQ(without,
              R"({"displayID":4,"height":900,"lowResolution":false,"monitorName":"Studio","native":true,)"
              R"("nativeHiDPIOnly":false,"refreshRateCap":60.0,)"
              R"("restoreMode":{"height":1440.0,"refreshRate":60.0,"width":2560.0},"resumeFrame":{},"uuid":"U-1","width":1600,)"
              R"("x":-1920.0,"y":0.0})");
    request.resumeFrame = platform::Rect(-1920, 12, 1600, 900);
    const std::string with = platform::json::compact(encodeSessionRequest(request));
    auto back = decodeSessionRequest(with);
    ASSERT_TRUE(back);
    // Encoding the decoded request must give the same text, which covers every written member
    // without listing them.
    EXPECT_EQ(platform::json::compact(encodeSessionRequest(*back)), with);
    EXPECT_EQ(back->resumeFrame->minX(), -1920);
    // The empty object written for a missing frame has to read as no frame, not as a rectangle of
    // zero size at the origin.
    EXPECT_FALSE(decodeSessionRequest(without)->resumeFrame);
}

TEST(SessionRequestRecord, HostileFilesNeverThrow) {
    // These fail as a whole: empty input, a root that is not an object, text cut off in the
    // middle, and a string that is not UTF-8.
    for (std::string_view bytes : {std::string_view(""), std::string_view("[]"), std::string_view("{\"width\":"),
                                   std::string_view("{\"uuid\":\"\xff\"}"), std::string_view("null")})
        EXPECT_FALSE(decodeSessionRequest(bytes)) << bytes;

    // The root is a proper object, so a request comes back and each bad member is judged by
    // itself. A width of -5 and a height of 1e20 do not fit the field and become 0.
    auto mistyped = decodeSessionRequest(
        R"({"displayID":"4","width":-5,"height":1e20,"native":"yes","lowResolution":2,"uuid":7,)"
        R"("restoreMode":[1],"refreshRateCap":true,"resumeFrame":{"x":1,"y":"2","width":3,"height":4}})");
    ASSERT_TRUE(mistyped);
    EXPECT_EQ(mistyped->displayID, 0u);
    EXPECT_EQ(mistyped->width, 0u);
    EXPECT_EQ(mistyped->height, 0u);
    EXPECT_FALSE(mistyped->native);
    EXPECT_TRUE(mistyped->lowResolution);  // a number other than 0 counts as true
    EXPECT_EQ(mistyped->uuid, "");
    // An array is no mode record, so the member stays unset and does not become an empty mode.
    EXPECT_FALSE(mistyped->restoreMode);
    // A boolean is accepted where a number is expected, so true reads as 1.
    EXPECT_EQ(mistyped->refreshRateCap, 1);
    EXPECT_FALSE(mistyped->resumeFrame);  // "y" is not a number
}

}  // namespace
}  // namespace brannock::protocol
