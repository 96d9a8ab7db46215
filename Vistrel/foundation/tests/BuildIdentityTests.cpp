/*
 * Checks how a build is recognized and compared: which bundle identifiers count as own, how
 * version texts become build numbers, and when a bundle waiting in a folder is offered as newer.
 * The NewerBuild tests write a small application bundle to a temporary root, then ask
 * findNewerInstalledBuild about it with a chosen identifier and current build number. The
 * remaining tests pass plain values to the helpers for crop folders, error texts, UUIDs and the
 * defaults domain, and touch no fixture.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "Vistrel/foundation/BuildIdentity.h"
#include "platform/core/Files.h"
#include "platform/testing/TestSystem.h"

namespace vistrel {
namespace {

using platform::plist::Value;

struct OwnCase {
    const char* name;
    std::optional<std::string> identifier;
    bool own;
};

class OwnIdentity : public ::testing::TestWithParam<OwnCase> {};

TEST_P(OwnIdentity, MatchesOnlyOwnBuilds) {
    EXPECT_EQ(isOwnBundleIdentifier(GetParam().identifier), GetParam().own);
}

// The installed identifier must match exactly, so "vistrel2" fails, while the local build prefix
// matches alone or with a further part such as ".42". Recovery builds are not own builds here,
// although chooseLogFilePath gives them the shared log file.
INSTANTIATE_TEST_SUITE_P(
    Identities, OwnIdentity,
    ::testing::Values(OwnCase{"Installed", "com.quenlix.vistrel", true}, OwnCase{"Suite", "com.local.glowmere", true},
                      OwnCase{"LocalPrefixItself", "com.local.vistrel.build", true},
                      OwnCase{"LocalBuild", "com.local.vistrel.build.42", true},
                      OwnCase{"Recovery", "com.quenlix.vistrel.recovery", false},
                      OwnCase{"InstalledPrefix", "com.quenlix.vistrel2", false},
                      OwnCase{"LocalRecovery", "com.local.vistrel.recovery", false},
                      OwnCase{"Missing", std::nullopt, false}, OwnCase{"Empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BuildNumber, FormatsWithThreeDigitsAndFallsBackTo109) {
    struct Case {
        std::optional<Value> version;
        const char* expected;
    };
    // Only a version stored as text and holding a whole number is used; the integer 12, "1.2", a
    // leading space, a lone sign and a number too large for 64 bits all give "109". Padding is to
    // three characters with the sign included, so "-7" becomes "-07", while "+5" loses its sign
    // and becomes "005". Longer numbers are not cut.
    const Case cases[] = {{std::nullopt, "109"}, {Value("12"), "012"},   {Value("1.2"), "109"},
                          {Value("7"), "007"},   {Value("1234"), "1234"}, {Value("+5"), "005"},
                          {Value("-7"), "-07"},  {Value(12), "109"},     {Value(""), "109"},
                          {Value("+"), "109"},   {Value(" 1"), "109"},   {Value("99999999999999999999"), "109"}};
    for (const Case& c : cases) {
        EXPECT_EQ(buildNumberText(c.version), c.expected);
    }
    // Both ends of the 64-bit range parse; one past the upper end gives nullopt instead of
    // wrapping around.
    EXPECT_EQ(parseBuildNumber("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(parseBuildNumber("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(parseBuildNumber("9223372036854775808"), std::nullopt);
}

class NewerBuild : public ::testing::Test {
protected:
    platform::testing::TestSystem system;
    std::string folder = system.root() + "/Update";
    std::string app = folder + "/Vistrel.app";

    // The defaults describe a bundle that can be offered, so a test changes one argument to show
    // that this property alone causes the rejection. The executable argument changes only the name
    // in Info.plist; the file on disk is always called Vistrel.
    void install(const std::string& version, const std::string& identifier = "com.local.vistrel.build",
                 const std::string& executable = "Vistrel", const std::string& packageType = "APPL",
                 bool executableBit = true) {
        // A failed ASSERT here leaves only install(), not the test that called it, so later
        // expectations still run.
        ASSERT_TRUE(platform::files::createFolders(app + "/Contents/MacOS").ok());
        platform::plist::Dictionary info{{"CFBundleVersion", version},
                                         {"CFBundleIdentifier", identifier},
                                         {"CFBundleExecutable", executable},
                                         {"CFBundlePackageType", packageType}};
        // A repeated install() in the same test replaces the previous Info.plist and executable,
        // so each variant starts from its own values.
        ASSERT_TRUE(platform::files::atomicWrite(app + "/Contents/Info.plist", platform::plist::toXml(info)).ok());
        ASSERT_TRUE(platform::files::atomicWrite(app + "/Contents/MacOS/Vistrel", "#!/bin/sh\n",
                                                 executableBit ? 0755 : 0644)
                        .ok());
    }
};

TEST_F(NewerBuild, OffersOnlyAHigherMatchingBuild) {
    install("12");
    auto found = findNewerInstalledBuild(folder, "com.local.vistrel.build", 11);
    // Stops the test before the lines below dereference an empty optional.
    ASSERT_TRUE(found);
    EXPECT_EQ(found->location, app);
    EXPECT_EQ(found->build, 12);
    // The waiting build is 12 in each of these calls, so a current build of 12 shows that the
    // comparison is strict. The two calls after it use 1, which leaves the identifier as the only
    // reason for refusal.
    EXPECT_FALSE(findNewerInstalledBuild(folder, "com.local.vistrel.build", 12)) << "equal build";
    EXPECT_FALSE(findNewerInstalledBuild(folder, std::nullopt, 1)) << "no expected identifier";
    EXPECT_FALSE(findNewerInstalledBuild(folder, "com.quenlix.vistrel", 1)) << "other identifier";
}

TEST_F(NewerBuild, RejectsMalformedBundles) {
    // The current build passed below is 1 throughout, so version 12 would be high enough and the
    // changed property is what gets the bundle refused.
    install("12", "com.local.vistrel.build", "Other");
    EXPECT_FALSE(findNewerInstalledBuild(folder, "com.local.vistrel.build", 1)) << "executable of another name";
    install("12", "com.local.vistrel.build", "Vistrel", "FMWK");
    EXPECT_FALSE(findNewerInstalledBuild(folder, "com.local.vistrel.build", 1)) << "not an application";
    install("12.1");
    EXPECT_FALSE(findNewerInstalledBuild(folder, "com.local.vistrel.build", 1)) << "not a whole number";
    install("12", "com.local.vistrel.build", "Vistrel", "APPL", false);
    EXPECT_FALSE(findNewerInstalledBuild(folder, "com.local.vistrel.build", 1)) << "not executable";
    // A folder that does not exist gives no result rather than an error.
    EXPECT_FALSE(findNewerInstalledBuild(system.root() + "/missing", "com.local.vistrel.build", 1));
}

TEST_F(NewerBuild, ABundleThatIsALinkIsNotOffered) {
    // A valid newer bundle elsewhere, reached through a link in the waiting-build folder.
    install("12");
    const std::string elsewhere = system.root() + "/elsewhere.app";
    // Moving the bundle keeps its contents valid, and the link then stands at the path where
    // install() had put it. The refusal therefore comes from the link and not from a defect in the
    // bundle.
    ASSERT_EQ(::rename(app.c_str(), elsewhere.c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), app.c_str()), 0);
    EXPECT_FALSE(findNewerInstalledBuild(folder, "com.local.vistrel.build", 1));
}

TEST(UuidFolder, OnlyTheDirectChildFolderOfTheRoot) {
    const std::string uuid = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
    EXPECT_EQ(uuidFolder("/root/" + uuid + "/crop.png", "/root"), "/root/" + uuid);
    // Paths are compared after resolving "." and "..", and a trailing slash on the root makes no
    // difference: "/root/./<uuid>/x/../crop.png" lies directly in the UUID folder.
    EXPECT_EQ(uuidFolder("/root/./" + uuid + "/x/../crop.png", "/root/"), "/root/" + uuid);
    EXPECT_EQ(uuidFolder("/root/crop.png", "/root"), std::nullopt) << "directly inside the root";
    EXPECT_EQ(uuidFolder("/root/" + uuid + "/sub/crop.png", "/root"), std::nullopt) << "two levels below";
    EXPECT_EQ(uuidFolder("/root/not-a-uuid/crop.png", "/root"), std::nullopt);
    EXPECT_EQ(uuidFolder("/other/" + uuid + "/crop.png", "/root"), std::nullopt);
}

TEST(SharedText, ErrorTextAndUuids) {
    // The text is built from the domain and the code; the message, "missing" here, does not appear
    // in it.
    EXPECT_EQ(errorText(platform::Error("missing", 260, "NSCocoaErrorDomain")), "NSCocoaErrorDomain 260");
    EXPECT_EQ(errorText(platform::Error("refused", -1004, "sim")), "sim -1004");
    EXPECT_TRUE(isUUIDString("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"));
    EXPECT_FALSE(isUUIDString("display-id-3"));
    // The 32 hexadecimal digits alone are not enough, the hyphens are required. Lower case is
    // accepted, as the first check shows.
    EXPECT_FALSE(isUUIDString("0A1B2C3D4E5F60718293A4B5C6D7E8F9"));
}

TEST(Defaults, OwnBuildsShareTheSuite) {
    EXPECT_EQ(appDefaultsDomain("com.local.vistrel.build.7"), "com.local.glowmere");
    EXPECT_EQ(appDefaultsDomain("com.quenlix.vistrel"), "com.local.glowmere");
    // An identifier that is not an own build keeps its own domain, so it does not read or write
    // the shared suite.
    EXPECT_EQ(appDefaultsDomain("com.example.tool"), "com.example.tool");
    EXPECT_TRUE(isLocalBuildIdentifier("com.local.vistrel.build"));
    // The installed build shares the suite with local builds but is not itself a local build, so
    // the two questions need separate checks.
    EXPECT_FALSE(isLocalBuildIdentifier("com.quenlix.vistrel"));
    EXPECT_FALSE(isLocalBuildIdentifier(std::nullopt));
}

}  // namespace
}  // namespace vistrel
