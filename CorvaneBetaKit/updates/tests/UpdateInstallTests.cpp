// Installing end to end against the loopback server: a good signed build
// downloads with progress, is verified and staged, and the swap replaces a
// test target once its watched process exits, then reopens it; every bad
// build ends in `failed` with its text and leaves nothing staged. Also the
// swap's own refusals, its rollback and its wait.
#include <signal.h>

#include "CorvaneBetaKit/updates/ApplicationSwap.h"
#include "CorvaneBetaKit/updates/BetaDownload.h"
#include "CorvaneBetaKit/updates/PrepareUpdate.h"
#include "UpdateArchiveFixture.h"
#include "UpdateTestFixture.h"
#include "platform/core/Bundle.h"
#include "platform/core/LaunchedProcess.h"

using namespace std::chrono_literals;

namespace corvane {
namespace {

using Kind = UpdateModel::Stage::Kind;
using platform::testing::LoopbackHttpServer;
using testing::SigningKey;
using testing::ZipEntry;

// The target and the good archives carry this same identifier; an archive with another one is
// refused as not containing this app.
constexpr const char* kIdentifier = "com.local.vistrel.test";

// Sets up build 120 as the installed application, a sleeping process in the role of the running
// one, and hooks that let the swap script really run while the test watches it. serve() then plays
// the server and install() the Download button, and the two flags tell how far things got.
class InstallTest : public testing::UpdateTest {
protected:
    InstallTest() {
        apps = system.root() + "/Applications";
        target = apps + "/Vistrel.app";
        EXPECT_TRUE(platform::files::createFolders(target + "/Contents/MacOS"));
        writeText(target + "/Contents/Info.plist", testing::infoPlist(kIdentifier, "120", "Vistrel"));
        // This executable is plain text and writes no mark, so a "reopened" file in the folder can
        // come from the new build alone.
        writeText(target + "/Contents/MacOS/Vistrel", "old\n");
        platform::LaunchOptions sleeper;
        sleeper.executable = "/bin/sleep";
        // Long enough to outlast a test: the process ends when the test kills it, and that is what
        // the script waits for.
        sleeper.arguments = {"120"};
        sleeper.pipeStandardInput = false;
        sleeper.captureStandardOutput = false;
        CorvaneBeta::start(configuration("120"));
        watched = platform::LaunchedProcess::create(system, sleeper);
        EXPECT_TRUE(watched->launch());
        // Replaces the bundle to install over, the process to wait for and the way to quit.
        // Without it an installation would aim at the program running the tests; here quitting
        // only sets `terminated`.
        setUpdateInstallTargetForTesting(UpdateInstallTarget{target, watched->pid(), [this] { terminated = true; }});
        // The script is started as asked but without pipes, and kept so that a test can wait for
        // its end. A `script` that is still null therefore proves that no swap was launched.
        setSwapLauncherForTesting([this](platform::LaunchOptions options) {
            options.captureStandardOutput = false;
            options.pipeStandardInput = false;
            script = platform::LaunchedProcess::create(system, std::move(options));
            script->onTermination = [this](const platform::Termination&) { scriptEnded = true; };
            return script->launch();
        });
    }
    // Both processes are killed and awaited while the members still exist, because the script's
    // termination callback writes to this fixture.
    ~InstallTest() override {
        if (watched && watched->isRunning()) watched->kill();
        if (script && script->isRunning()) script->kill();
        pumpUntil([&] { return (!watched || !watched->isRunning()) && (!script || !script->isRunning()); }, 10);
    }

    BetaConfiguration keyed() {
        auto c = configuration("120");
        // The public half goes into the configuration and the private half signs in serve(), so an
        // archive signed with `key` passes and one signed with a fresh SigningKey doesn't.
        c.updatePublicKey = key.publicKeyHex();
        return c;
    }
    // Serves the archive at /build.zip and describes it in a feed.
    UpdateFeed serve(const std::string& zip, const SigningKey& signer) {
        // Size, digest and signature are all taken from the bytes given here, so the feed is true
        // to the archive until a test alters it.
        server.route("/build.zip", LoopbackHttpServer::Answer::of(200, zip));
        UpdateFeed feed;
        feed.app = "vistrel";
        feed.latest = {"2.0", "121", server.url("/build.zip"), static_cast<std::int64_t>(zip.size()),
                       testing::sha256Of(zip), std::nullopt, std::nullopt, signer.sign(zip)};
        return feed;
    }
    // Runs the Download button's flow to its end.
    std::shared_ptr<UpdateModel> install(const UpdateFeed& feed, BetaConfiguration c) {
        auto model = UpdateModel::create(std::move(c), UpdateModel::Stage::available(feed));
        // The model keeps this handler, so a strong pointer inside it would be a cycle and the
        // model would never be freed.
        model->onStageChange = [this, model = std::weak_ptr<UpdateModel>(model)] {
            if (auto m = model.lock(); m && m->stage().kind == Kind::downloading) progress.push_back(m->stage().received);
        };
        model->download(feed);
        // A good build ends by quitting and a bad one in `failed`. Waiting for both keeps a
        // refusal from looking like a wait that ran out.
        EXPECT_TRUE(pumpUntil([&] { return terminated || model->stage().kind == Kind::failed; }));
        return model;
    }
    std::vector<std::string> archivesLeft() const {
        std::vector<std::string> left;
        // The name must begin with "beta-update-" but may hold ".zip" anywhere, so a file with
        // something added after the ending is found as well.
        for (const auto& name : platform::files::listFolder(system.paths().temporary))
            if (name.rfind("beta-update-", 0) == 0 && name.find(".zip") != std::string::npos) left.push_back(name);
        return left;
    }
    std::vector<std::string> appsFolder() const { return platform::files::listFolder(apps); }

    LoopbackHttpServer server;
    SigningKey key;
    std::string apps, target;
    std::shared_ptr<platform::LaunchedProcess> watched, script;
    bool terminated = false, scriptEnded = false;
    std::vector<std::int64_t> progress;
};

TEST_F(InstallTest, GoodSignedBuildInstallsOnceTheWatchedProcessExits) {
    std::string zip = testing::makeZip(testing::bundleEntries(kIdentifier, "121"));
    UpdateFeed feed = serve(zip, key);
    // Reached through a redirect to another loopback port.
    LoopbackHttpServer front;
    // The redirect is followed because it leads to this machine. Size, digest and signature speak
    // of the bytes, not the address, so they still hold.
    front.route("/moved.zip", {302, "", {{"Location", server.url("/build.zip")}}, false});
    feed.latest.url = front.url("/moved.zip");
    auto model = install(feed, keyed());
    ASSERT_TRUE(terminated) << model->stage().text;
    EXPECT_EQ(model->stage().kind, Kind::installing);
    ASSERT_FALSE(progress.empty());
    // The last step reported must be the whole archive, here its size in bytes, so that the
    // display doesn't stop short.
    EXPECT_EQ(progress.back(), static_cast<std::int64_t>(zip.size()));
    EXPECT_EQ(countLines("beta.update_download build=121"), 1u);
    EXPECT_EQ(countLines("beta.update_installing build=121"), 1u);
    EXPECT_TRUE(archivesLeft().empty());

    // Staged beside the target, set-id bits dropped; nothing moved yet.
    auto entries = appsFolder();
    ASSERT_EQ(entries.size(), 2u);
    // The folder holds the target and the staging folder. Which comes first in the listing isn't
    // relied on: whatever isn't Vistrel.app is taken.
    std::string staging = apps + "/" + (entries[0] == "Vistrel.app" ? entries[1] : entries[0]);
    EXPECT_TRUE(isStagingFolderName(platform::files::lastComponent(staging), target));
    struct stat st {};
    ASSERT_EQ(::lstat(staging.c_str(), &st), 0);
    // Only the owner may look into or change the staging folder while the new build waits in it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat((staging + "/Vistrel.app/Contents/MacOS/helper").c_str(), &st), 0);
    // The archive gave `helper` 06755, and 0755 must be left. The mask is 07777 because 0777 would
    // hide the very set-id bits being checked.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(platform::Bundle::atPath(target).infoString("CFBundleVersion"), "120");
    ASSERT_NE(script, nullptr);
    // Quitting has been asked for, but the watched process still lives, so the script must be
    // waiting and the target must still be build 120.
    EXPECT_TRUE(script->isRunning());

    // Plays the application's exit; from here on the script is free to swap the bundles.
    watched->kill();
    ASSERT_TRUE(pumpUntil([&] { return scriptEnded; }));
    EXPECT_EQ(platform::Bundle::atPath(target).infoString("CFBundleVersion"), "121");
    // Reopened: the new build's executable ran from the old build's path. It
    // runs beside the script's end, so its mark is awaited before the folder is read.
    ASSERT_TRUE(pumpUntil([&] { return readText(apps + "/reopened") == "121\n"; }));
    EXPECT_EQ(appsFolder(), (std::vector<std::string>{"Vistrel.app", "reopened"})) << "staging folder left";
}

// A case can spoil a build in three places, which the test applies in this order: the entries
// before zipping, the finished bytes, and the feed or the server after serve(). Bytes changed by
// `bytes` are thus still measured, digested and signed as they are served, so such a case gets
// past those checks and must be refused as an archive.
struct BadCase {
    const char* name;
    std::function<void(std::vector<ZipEntry>&)> entries;
    std::function<void(UpdateFeed::Latest&, const std::string& zip, LoopbackHttpServer&)> feed;
    std::string message;
    std::function<std::string(std::string)> bytes = nullptr;  // what is served instead of the zip
};

// Lets GoogleTest name the case in its output, where it would otherwise print the bytes of the
// struct.
void PrintTo(const BadCase& bad, std::ostream* out) { *out << bad.name; }

class BadBuildTest : public InstallTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadBuildTest, EndsFailedAndLeavesNothingStaged) {
    const BadCase& bad = GetParam();
    std::string outside = system.root() + "/outside";
    ASSERT_TRUE(platform::files::createFolders(outside));
    auto entries = testing::bundleEntries(kIdentifier, "121");
    if (bad.entries) bad.entries(entries);
    for (auto& entry : entries) {
        // The cases are written before the test's root folder is known, so an absolute path
        // carries this nine-character mark, which is replaced here.
        std::size_t at = entry.name.find("@OUTSIDE@");
        if (at != std::string::npos) entry.name.replace(at, 9, outside);
    }
    std::string zip = testing::makeZip(entries);
    if (bad.bytes) zip = bad.bytes(zip);
    UpdateFeed feed = serve(zip, key);
    if (bad.feed) bad.feed(feed.latest, zip, server);
    auto model = install(feed, keyed());
    EXPECT_FALSE(terminated);
    ASSERT_EQ(model->stage().kind, Kind::failed);
    // Only the beginning is compared. kRefused stops inside its parenthesis, so a case may accept
    // any reason, or add one, such as "link).", to insist on it.
    EXPECT_EQ(model->stage().text.substr(0, bad.message.size()), bad.message);
    // The failed stage still carries the feed it was given, including whatever the case changed in
    // it.
    EXPECT_EQ(model->stage().feed, feed);
    EXPECT_EQ(countLines("beta.update_failed"), 1u);
    EXPECT_TRUE(archivesLeft().empty());
    // The exact list shows that the staging folder is gone as well. It would also show a file that
    // climbed out: "Vistrel.app/../../evil", unpacked in a staging folder, lands here.
    EXPECT_EQ(appsFolder(), (std::vector<std::string>{"Vistrel.app"}));
    EXPECT_TRUE(platform::files::listFolder(outside).empty());
    EXPECT_FALSE(platform::files::exists(system.root() + "/evil"));
    EXPECT_EQ(platform::Bundle::atPath(target).infoString("CFBundleVersion"), "120");
    EXPECT_EQ(script, nullptr);
}

const std::string kNotIntact = kDownloadNotIntact;
const std::string kRefused = "The new build couldn\u2019t be checked (archive ";
const std::string kUnchecked = "The new build\u2019s signature couldn\u2019t be checked.";

// A size or digest that doesn't fit the bytes counts as a damaged download. A signature that is
// absent, isn't Base64 or is too short can't be checked, while one of the right length that
// doesn't match is reported as another signer's; the two have different texts. The archive and
// bundle cases are signed with the right key, so a valid signature must not spare an archive the
// checks on its paths, links, sizes, build and identifier.
INSTANTIATE_TEST_SUITE_P(
    Builds, BadBuildTest,
    ::testing::Values(
        BadCase{"WrongSize", nullptr, [](auto& latest, auto&, auto&) { latest.bytes += 1; }, kNotIntact},
        BadCase{"WrongDigest", nullptr, [](auto& latest, auto&, auto&) { latest.sha256 = std::string(64, '0'); }, kNotIntact},
        BadCase{"BytesBeyondTheFeedsSize", nullptr, [](auto& latest, auto&, auto&) { latest.bytes -= 10; }, kNotIntact},
        BadCase{"SignedByAnotherKey", nullptr,
                [](auto& latest, const std::string& zip, auto&) { latest.signature = SigningKey().sign(zip); },
                "The new build isn\u2019t signed by Corvane Workshop\u2019s developer, so it wasn\u2019t installed."},
        BadCase{"SignatureOfOtherBytes", nullptr,
                [](auto& latest, const std::string& zip, auto&) { latest.signature = SigningKey().sign(zip + "x"); },
                "The new build isn\u2019t signed by Corvane Workshop\u2019s developer"},
        BadCase{"NoSignature", nullptr, [](auto& latest, auto&, auto&) { latest.signature.reset(); }, kUnchecked},
        BadCase{"UndecodableSignature", nullptr, [](auto& latest, auto&, auto&) { latest.signature = "%%%"; }, kUnchecked},
        BadCase{"ShortSignature", nullptr, [](auto& latest, auto&, auto&) { latest.signature = "c2ln"; }, kUnchecked},
        BadCase{"DotDotPath", [](auto& e) { e.push_back(ZipEntry::file("Vistrel.app/../../evil", "x")); }, nullptr, kRefused},
        BadCase{"AbsolutePath", [](auto& e) { e.push_back(ZipEntry::file("@OUTSIDE@/evil", "x")); }, nullptr, kRefused},
        BadCase{"LinkOut",
                [](auto& e) {
                    // Three steps up from Contents pass the bundle and the staging folder. The
                    // entry after it would be written through the link, so refusing names that
                    // contain ".." wouldn't be enough.
                    e.push_back(ZipEntry::link("Vistrel.app/Contents/out", "../../../outside"));
                    e.push_back(ZipEntry::file("Vistrel.app/Contents/out/evil", "x"));
                },
                nullptr, kRefused},
        BadCase{"AbsoluteLink", [](auto& e) { e.push_back(ZipEntry::link("Vistrel.app/Contents/etc", "/etc")); }, nullptr, kRefused},
        BadCase{"Device", [](auto& e) { e.push_back(ZipEntry::special("Vistrel.app/Contents/dev", S_IFCHR)); }, nullptr, kRefused},
        BadCase{"Fifo", [](auto& e) { e.push_back(ZipEntry::special("Vistrel.app/Contents/fifo", S_IFIFO)); }, nullptr,
                kRefused + "special file)."},
        // Links that each look inside the bundle by their text, but reach out
        // of it when followed through one another, in either order.
        BadCase{"LinksOutTogether",
                [](auto& e) {
                    // By its text "up/.." is Contents again. Followed for real, `up` leads to
                    // Vistrel.app, and ".." from there is the staging folder, outside the bundle.
                    e.push_back(ZipEntry::link("Vistrel.app/Contents/up", ".."));
                    e.push_back(ZipEntry::link("Vistrel.app/Contents/esc", "up/.."));
                },
                nullptr, kRefused + "link)."},
        BadCase{"LinksOutTogetherLaterFirst",
                [](auto& e) {
                    // The same pair with `esc` first: when it is read, `up` doesn't exist yet. A
                    // link can therefore be judged only against all the links of the archive, not
                    // just those before it.
                    e.push_back(ZipEntry::link("Vistrel.app/Contents/esc", "up/.."));
                    e.push_back(ZipEntry::link("Vistrel.app/Contents/up", ".."));
                },
                nullptr, kRefused + "link)."},
        BadCase{"LinksOutOfTheStagingFolder",
                [](auto& e) {
                    // `up` already leads to the staging folder, and `esc` goes one further, to the
                    // folder that holds the installed application.
                    e.push_back(ZipEntry::link("Vistrel.app/Contents/up", "../.."));
                    e.push_back(ZipEntry::link("Vistrel.app/Contents/esc", "up/.."));
                },
                nullptr, kRefused + "link)."},
        BadCase{"LinkLoop",
                [](auto& e) {
                    // Each link leads to the other, so following them never arrives anywhere; the
                    // check must give up and refuse, not run on.
                    e.push_back(ZipEntry::link("Vistrel.app/Contents/a", "b"));
                    e.push_back(ZipEntry::link("Vistrel.app/Contents/b", "a"));
                },
                nullptr, kRefused + "link)."},
        // Sizes declared past the unpacking bound are refused before any byte
        // is written; an entry never holds more than it declares.
        BadCase{"HugeDeclaredSizes",
                [](auto& e) {
                    // Three bytes of content claim almost 13 GB together. Each size stays just
                    // under 0xffffffff, the value that would send a reader to the Zip64 fields, so
                    // it is taken as an ordinary size.
                    for (const char* name : {"a", "b", "c"})
                        e.push_back(ZipEntry::declaring(std::string("Vistrel.app/Contents/") + name, "x", 0xfffffff0u));
                },
                nullptr, kRefused + "too large)."},
        BadCase{"MoreThanDeclared",
                [](auto& e) { e.push_back(ZipEntry::declaring("Vistrel.app/Contents/big", std::string(4096, 'x'), 10)); },
                nullptr, kRefused + "too large)."},
        BadCase{"NotAZip", nullptr, nullptr, kRefused, [](std::string) { return std::string("PK\x03\x04 not really"); }},
        BadCase{"TruncatedZip", nullptr, nullptr, kRefused, [](std::string zip) { return zip.substr(0, zip.size() / 2); }},
        BadCase{"AnotherBuild", [](auto& e) { e = testing::bundleEntries(kIdentifier, "122"); }, nullptr,
                "The download isn\u2019t the build it should be. Please try again later."},
        BadCase{"AnotherBundleIdentifier", [](auto& e) { e = testing::bundleEntries("com.other.app", "121"); }, nullptr,
                "The download doesn\u2019t contain this app. Please try again later."},
        BadCase{"AppTwoFoldersDown", [](auto& e) { e = testing::bundleEntries(kIdentifier, "121", "a/b/"); }, nullptr,
                "The download doesn\u2019t contain this app. Please try again later."},
        BadCase{"NotFound", nullptr,
                [](auto& latest, auto&, LoopbackHttpServer& server) {
                    // Takes the place of the route that serve() set, so the feed is right and only
                    // the server's answer is wrong.
                    server.route("/build.zip", LoopbackHttpServer::Answer::of(404, "missing"));
                    (void)latest;
                },
                "The download server answered 404."},
        BadCase{"RedirectOffThisMachine", nullptr,
                [](auto&, auto&, LoopbackHttpServer& server) {
                    // The feed's own address is on this machine and allowed; the download must
                    // hold the redirect's target to the same rule.
                    server.route("/build.zip", {302, "", {{"Location", "http://example.invalid/build.zip"}}, false});
                },
                "The update address isn\u2019t a secure one."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallTest, NoConfiguredKeyInstallsNothing) {
    UpdateFeed feed = serve(testing::makeZip(testing::bundleEntries(kIdentifier, "121")), key);
    // The archive is signed properly, but this configuration has no public key to check it with.
    // That must count as a refusal, never as a check that can be left out.
    auto model = install(feed, configuration("120"));
    ASSERT_EQ(model->stage().kind, Kind::failed);
    EXPECT_EQ(model->stage().text, kUnchecked);
    EXPECT_EQ(appsFolder(), (std::vector<std::string>{"Vistrel.app"}));
}

TEST_F(InstallTest, DownloadGivesUpAfterSixtySilentSeconds) {
    UpdateFeed feed = serve("zip", key);
    // Overrides the route that serve() made, so the three bytes "zip" are never sent and only the
    // feed's description of them is used.
    server.route("/build.zip", LoopbackHttpServer::Answer::silence());
    auto model = UpdateModel::create(keyed(), UpdateModel::Stage::available(feed));
    model->download(feed);
    ASSERT_TRUE(pumpUntil([&] { return server.requests().size() == 1; }));
    // A second before the limit the stage must still be `downloading`; the second after that must
    // end it.
    system.advance(kDownloadTimeout - 1s);
    EXPECT_EQ(model->stage().kind, Kind::downloading);
    system.advance(1s);
    ASSERT_TRUE(pumpUntil([&] { return model->stage().kind == Kind::failed; }));
    // The sentence names the maker's site, although the archive was requested from the loopback
    // server.
    EXPECT_EQ(model->stage().text, "Couldn\u2019t reach " + makerSiteHost() + ". Check your internet connection and try again.");
    EXPECT_TRUE(archivesLeft().empty());
}

TEST_F(InstallTest, ArchiveChecksBeforeAnyUnpacking) {
    std::string zip = testing::makeZip(testing::bundleEntries(kIdentifier, "121"));
    std::string archive = system.paths().temporary + "beta-update-check.zip";
    // prepareUpdate removes the archive whatever the outcome, so it is written again before each
    // round. The ASSERT inside leaves only this lambda, not the test.
    auto write = [&] { ASSERT_TRUE(platform::files::atomicWrite(archive, zip)); };
    auto size = static_cast<std::int64_t>(zip.size());
    write();
    // One byte short fails before hashing; the archive is gone either way.
    auto shortBy1 = prepareUpdate({archive, size + 1, testing::sha256Of(zip), "121", key.sign(zip)}, target,
                                  key.publicKeyHex(), "M");
    EXPECT_EQ(shortBy1.error().message, kNotIntact);
    EXPECT_FALSE(platform::files::exists(archive));
    write();
    std::string upper = testing::sha256Of(zip);
    // A feed may give its digest in capitals, so the comparison must not depend on case; the later
    // rounds keep using this form.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto staged = prepareUpdate({archive, size, upper, "121", key.sign(zip)}, target, key.publicKeyHex(), "M");
    ASSERT_TRUE(staged.ok()) << staged.error().message;
    EXPECT_EQ(platform::files::lastComponent(*staged), "Vistrel.app");
    EXPECT_FALSE(platform::files::exists(archive));
    // A build that differs only by a leading zero is another build.
    write();
    // As numbers "0121" and "121" are the same, so the archive's build has to be compared with the
    // feed's as text.
    auto zero = prepareUpdate({archive, size, upper, "0121", key.sign(zip)}, target, key.publicKeyHex(), "M");
    EXPECT_EQ(zero.error().message, "The download isn\u2019t the build it should be. Please try again later.");
    // A target in a folder it cannot write is left where it is.
    write();
    // macOS runs some downloaded applications from a read-only AppTranslocation path, where a
    // bundle can't be replaced. The user is told to move the application, and the archive is still
    // cleared away.
    auto translocated = prepareUpdate({archive, size, upper, "121", key.sign(zip)},
                                      apps + "/AppTranslocation/x/Vistrel.app", key.publicKeyHex(), "M");
    EXPECT_EQ(translocated.error().message,
              "This copy of Vistrel can\u2019t be replaced where it is. Move it to your Applications folder and try "
              "again, or download the new beta from the website.");
    EXPECT_FALSE(platform::files::exists(archive));
    EXPECT_EQ(sha256Hex(system.root() + "/none").ok(), false);
}

TEST_F(InstallTest, SwapRefusesAFolderItDidNotStage) {
    std::string foreign = apps + "/Other";
    ASSERT_TRUE(platform::files::createFolders(foreign + "/Vistrel.app/Contents"));
    // The ending has the right length, but X, Y and Z aren't hexadecimal digits as in the names
    // that are accepted.
    std::string lookalike = apps + "/.Vistrel-update-XYZ12345";
    ASSERT_TRUE(platform::files::createFolders(lookalike + "/Vistrel.app/Contents"));
    std::string nested = apps + "/.Vistrel-update-0123ABCD/deep/Vistrel.app";
    ASSERT_TRUE(platform::files::createFolders(nested));
    ::symlink(foreign.c_str(), (apps + "/.Vistrel-update-0000AAAA").c_str());
    // In order: a folder with another name, the lookalike, a bundle directly under the root, a
    // link and a relative path. The link is the subtle one: its name fits and a Vistrel.app can be
    // reached through it, but it points to a folder that the updater didn't make.
    for (const std::string& staged : {foreign + "/Vistrel.app", lookalike + "/Vistrel.app", std::string("/Vistrel.app"),
                                      apps + "/.Vistrel-update-0000AAAA/Vistrel.app", std::string("relative/Vistrel.app")}) {
        auto refused = CorvaneBeta::swapUpdate(staged, target, watched->pid());
        ASSERT_FALSE(refused.ok()) << staged;
        EXPECT_EQ(refused.error().message, "The new build isn\u2019t in its staging folder, so it wasn\u2019t installed.");
    }
    EXPECT_EQ(script, nullptr);
    // The folder is found from a path deeper inside it as well: `deep` is passed over on the way
    // up. A bundle directly under the root has none.
    EXPECT_EQ(stagingFolder(nested, target), apps + "/.Vistrel-update-0123ABCD");
    EXPECT_EQ(stagingFolder("/Vistrel.app", target), std::nullopt);
}

// Starts the swap directly, without download or verification, so that a test can change the staged
// build or the wait while the script is already running.
class SwapTest : public InstallTest {
protected:
    // A staging folder as verification leaves it, holding build 121.
    std::string stage() {
        // The name must keep to the pattern, with eight hexadecimal digits at the end, or
        // swapUpdate refuses the folder.
        std::string staging = apps + "/.Vistrel-update-1234ABCD";
        std::string staged = staging + "/Vistrel.app";
        EXPECT_TRUE(platform::files::createPrivateFolder(staging));
        EXPECT_TRUE(platform::files::createFolders(staged + "/Contents/MacOS"));
        writeText(staged + "/Contents/Info.plist", testing::infoPlist(kIdentifier, "121", "Vistrel"));
        return staged;
    }
};

TEST_F(SwapTest, SecondMoveFailingRollsBack) {
    std::string staged = stage();
    // When this returns the script is waiting for the watched process, which leaves time to spoil
    // the staged build before the first move.
    ASSERT_TRUE(CorvaneBeta::swapUpdate(staged, target, watched->pid()));
    // The staged build disappears before the process exits: the second move fails.
    ASSERT_TRUE(platform::files::removeAll(staged));
    watched->kill();
    ASSERT_TRUE(pumpUntil([&] { return scriptEnded; }));
    // The old build had been set aside as previous.app in the staging folder. It must be back at
    // its path, which also means that previous.app is gone, while the staging folder itself stays.
    EXPECT_EQ(platform::Bundle::atPath(target).infoString("CFBundleVersion"), "120");
    EXPECT_TRUE(platform::files::isDirectory(apps + "/.Vistrel-update-1234ABCD"));
    EXPECT_FALSE(platform::files::exists(apps + "/.Vistrel-update-1234ABCD/previous.app"));
    EXPECT_FALSE(platform::files::exists(apps + "/reopened"));
}

TEST_F(SwapTest, ProcessThatOutlivesTheWaitKeepsItsBuild) {
    // Three rounds are over long before the sleeping process ends, so the script gives up by
    // itself and the test needn't sit through the full wait.
    setSwapWaitRoundsForTesting(3);
    std::string staged = stage();
    ASSERT_TRUE(CorvaneBeta::swapUpdate(staged, target, watched->pid()));
    ASSERT_TRUE(pumpUntil([&] { return scriptEnded; }));
    EXPECT_TRUE(watched->isRunning());
    EXPECT_EQ(platform::Bundle::atPath(target).infoString("CFBundleVersion"), "120");
    // Giving up moves nothing: the old build stays in use, and the staged one is still whole in
    // its folder.
    EXPECT_EQ(platform::Bundle::atPath(staged).infoString("CFBundleVersion"), "121");
}

TEST_F(SwapTest, PathsReachTheScriptAsArgumentsOnly) {
    // A target whose name would be a command in a shell text.
    std::string odd = apps + "/$(touch pwned); x\".app";
    ASSERT_TRUE(platform::files::createFolders(odd + "/Contents"));
    writeText(odd + "/Contents/Info.plist", testing::infoPlist(kIdentifier, "120", "Vistrel"));
    // A staging folder takes its name from the target: a dot, the name without ".app", "-update-"
    // and the digits. The odd characters are therefore in both paths that the script gets.
    std::string staging = apps + "/.$(touch pwned); x\"-update-0A0B0C0D";
    ASSERT_TRUE(platform::files::createPrivateFolder(staging));
    ASSERT_TRUE(platform::files::createFolders(staging + "/Vistrel.app/Contents"));
    writeText(staging + "/Vistrel.app/Contents/Info.plist", testing::infoPlist(kIdentifier, "121", "Vistrel"));
    ASSERT_TRUE(CorvaneBeta::swapUpdate(staging + "/Vistrel.app", odd, watched->pid()));
    watched->kill();
    ASSERT_TRUE(pumpUntil([&] { return scriptEnded; }));
    // Build 121 at the odd path shows that the name arrived unchanged, character for character; a
    // mangled one would have left 120 in place.
    EXPECT_EQ(platform::Bundle::atPath(odd).infoString("CFBundleVersion"), "121");
    EXPECT_FALSE(platform::files::exists(apps + "/pwned"));
    EXPECT_FALSE(platform::files::exists(staging));
}

}  // namespace
}  // namespace corvane
