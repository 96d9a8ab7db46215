/*
 * Checks how the recovery records are decoded, written and read back, and when a gamma entry or a
 * process identity counts as valid. A table of JSON texts runs through one parameterised test,
 * which hands each text to the decoder for its kind; the remaining tests use values built in
 * place, a temporary folder and the test process itself. Decoding and acceptance are separate
 * steps: a gamma list can decode and still be refused by isRestorable.
 */
#include "Vistrel/recovery/SafetyRecords.h"
#include "platform/core/Json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/core/Files.h"

namespace vistrel {
namespace {

using platform::json::Json;

// One case: `file` picks the decoder, `text` is the raw JSON, and `decodes` says whether a record
// must come out.
struct DecodeRow {
    const char* name;
    const char* file;
    const char* text;
    bool decodes;
};

class SafetyDecode : public ::testing::TestWithParam<DecodeRow> {};

// Maps the kind named in a row to its decoder and keeps only whether a value came back. An unknown
// kind counts as not decoding.
bool decodes(const std::string& file, const Json& json) {
    if (file == "lease") return safetyLeaseFromJson(json).has_value();
    if (file == "session") return safetySessionFromJson(json).has_value();
    if (file == "gamma") return safetyGammaListFromJson(json).has_value();
    if (file == "cursor") return retroCursorLeaseFromJson(json).has_value();
    if (file == "record") return safetyRecoveryRecordFromJson(json).has_value();
    return false;
}

TEST_P(SafetyDecode, Row) {
    const DecodeRow& row = GetParam();
    auto json = platform::json::parse(row.text);
    // Text that is not JSON at all also counts as not decoding; the && keeps the empty result from
    // being dereferenced.
    EXPECT_EQ(json && decodes(row.file, *json), row.decodes);
}

const char* kIdentity = R"({"pid":12,"uid":501,"seconds":1700000000,"microseconds":5,"path":"/A/Vistrel"})";

// The rows fix the decoding rules: optional fields may be absent or null, unknown keys are
// ignored, and a missing required field or a wrong type refuses the whole record. An index of -1
// is valid and means no lease, while 1.5 is refused, as is a negative uid. Row names become test
// names, so they must be unique and contain no spaces.
INSTANTIATE_TEST_SUITE_P(
    Records, SafetyDecode,
    ::testing::Values(
        DecodeRow{"LeaseWithoutDetails", "lease", R"({"time":1.5,"armed":true,"pipelineStalled":false,"shutdown":false})", true},
        DecodeRow{"LeaseNullDetails", "lease", R"({"time":1,"armed":true,"pipelineStalled":false,"shutdown":false,"pipelineDetails":null})", true},
        DecodeRow{"LeaseUnknownKey", "lease", R"({"time":1,"armed":false,"pipelineStalled":false,"shutdown":true,"extra":3})", true},
        DecodeRow{"LeaseMissingShutdown", "lease", R"({"time":1,"armed":false,"pipelineStalled":false})", false},
        DecodeRow{"LeaseStringTime", "lease", R"({"time":"1","armed":false,"pipelineStalled":false,"shutdown":false})", false},
        DecodeRow{"LeaseDetailsNotStrings", "lease", R"({"time":1,"armed":true,"pipelineStalled":true,"shutdown":false,"pipelineDetails":[1]})", false},
        DecodeRow{"LeaseArray", "lease", "[]", false},
        DecodeRow{"SessionComplete", "session", R"({"identity":{"pid":12,"uid":501,"seconds":1,"microseconds":2,"path":"/x"},"nonce":"N","appPath":"/A.app"})", true},
        DecodeRow{"SessionNegativeUid", "session", R"({"identity":{"pid":12,"uid":-1,"seconds":1,"microseconds":2,"path":"/x"},"nonce":"N","appPath":"/A.app"})", false},
        DecodeRow{"SessionNoNonce", "session", R"({"identity":{"pid":12,"uid":1,"seconds":1,"microseconds":2,"path":"/x"},"appPath":"/A.app"})", false},
        DecodeRow{"GammaEmptyArray", "gamma", "[]", true},
        DecodeRow{"GammaEntry", "gamma", R"([{"id":1,"key":"K","red":[0,1],"green":[0,1],"blue":[0,1]}])", true},
        DecodeRow{"GammaNotArray", "gamma", R"({"id":1})", false},
        DecodeRow{"GammaTextSample", "gamma", R"([{"id":1,"key":"K","red":["0"],"green":[0],"blue":[0]}])", false},
        DecodeRow{"CursorNoLease", "cursor", R"({"index":-1,"style":{"red":0,"green":0,"blue":0,"classic":false}})", true},
        DecodeRow{"CursorHidden", "cursor", R"({"index":3,"style":{"red":1,"green":0.5,"blue":0,"classic":true},"nativeHidden":true})", true},
        DecodeRow{"CursorNoStyle", "cursor", R"({"index":3})", false},
        DecodeRow{"CursorFractionalIndex", "cursor", R"({"index":1.5,"style":{"red":0,"green":0,"blue":0,"classic":false}})", false},
        DecodeRow{"RecordWithoutLease", "record", R"({"date":1.0,"reason":"r","diagnostics":"","identity":{"pid":1,"uid":1,"seconds":1,"microseconds":1,"path":"/p"}})", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SafetyGammaRule, OnlyEqualFiniteListsOfTwoToFourThousandSamples) {
    // Every sample is 0.5, so in these cases the list lengths alone decide: 2 and 4096 are the
    // accepted ends, 1 and 4097 fall just outside, and 256, 256, 255 fails for being unequal.
    auto make = [](std::size_t r, std::size_t g, std::size_t b) {
        return SafetyGamma{1, "K", std::vector<float>(r, 0.5f), std::vector<float>(g, 0.5f), std::vector<float>(b, 0.5f)};
    };
    EXPECT_TRUE(make(2, 2, 2).isRestorable());
    EXPECT_TRUE(make(4096, 4096, 4096).isRestorable());
    EXPECT_FALSE(make(1, 1, 1).isRestorable());
    EXPECT_FALSE(make(4097, 4097, 4097).isRestorable());
    EXPECT_FALSE(make(256, 256, 255).isRestorable());
    SafetyGamma infinite = make(4, 4, 4);
    // A single bad sample in one channel is enough to refuse the entry, although the lengths
    // agree.
    infinite.green[2] = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(infinite.isRestorable());
    // A number too large for a sample decodes but is not finite.
    auto list = safetyGammaListFromJson(*platform::json::parse(R"([{"id":1,"key":"K","red":[0,1e39],"green":[0,1],"blue":[0,1]}])"));
    // The largest float is about 3.4e38, so 1e39 does not fit. The list must still decode, which
    // leaves the refusal to isRestorable.
    ASSERT_TRUE(list);
    EXPECT_FALSE(list->front().isRestorable());
}

TEST(SafetyFiles, WriteReadRoundTripAndTolerantReading) {
    auto folder = platform::files::makeTemporaryFolder("safety");
    ASSERT_TRUE(folder);
    // 12.25 has an exact binary form, so the lease read back can be compared for equality.
    SafetyLease lease{platform::HostTime(platform::Seconds(12.25)), true, true, false, std::vector<std::string>{"display=1 renderer=x queued age=4.100s"}};
    ASSERT_TRUE(writeSafetyRecord(*folder + "/lease.json", toJson(lease)));
    EXPECT_EQ(readSafetyLease(*folder), lease);
    // A non-finite number is never written; the previous file stays.
    SafetyLease bad = lease;
    bad.time = platform::HostTime(platform::Seconds(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(writeSafetyRecord(*folder + "/lease.json", toJson(bad)));
    // The refused write must not have truncated or replaced the file, so the earlier lease still
    // reads back whole.
    EXPECT_EQ(readSafetyLease(*folder), lease);
    // ready.json counts only as a JSON string.
    const std::pair<const char*, std::optional<std::string>> ready[] = {
        {"\"ABC\"", "ABC"}, {"ABC", std::nullopt}, {"", std::nullopt}, {"{\"nonce\":\"ABC\"}", std::nullopt}};
    for (const auto& [text, nonce] : ready) {
        ASSERT_TRUE(platform::files::atomicWrite(*folder + "/ready.json", text));
        EXPECT_EQ(readReadyNonce(*folder), nonce) << text;
    }
    // No gamma.json has been written yet; a missing file and a broken one both give an empty list,
    // so the caller has nothing to restore and no error to handle.
    EXPECT_TRUE(readSafetyGamma(*folder).empty());  // missing
    ASSERT_TRUE(platform::files::atomicWrite(*folder + "/gamma.json", "[{]"));
    EXPECT_TRUE(readSafetyGamma(*folder).empty());  // undecodable
    (void)platform::files::removeAll(*folder);
}

TEST(SafetyIdentityTest, MatchesOnlyTheLiveProcess) {
    auto me = SafetyIdentity::current(::getpid());
    ASSERT_TRUE(me);
    EXPECT_EQ(me->uid, ::getuid());
    EXPECT_TRUE(me->matchesRunningProcess());
    SafetyIdentity reused = *me;
    // A pid can be given to a new process, so the start time is part of the identity, and a
    // difference of one microsecond is enough to refuse it.
    reused.microseconds += 1;  // same pid, another start time
    EXPECT_FALSE(reused.matchesRunningProcess());
    // Going through JSON must lose nothing, since the guard compares the identity it reads with a
    // live process.
    auto decoded = safetyIdentityFromJson(toJson(*me));
    EXPECT_EQ(decoded, me);
    EXPECT_TRUE(safetyIdentityFromJson(*platform::json::parse(kIdentity)).has_value());
}

}  // namespace
}  // namespace vistrel
