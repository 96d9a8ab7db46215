// The desktop-picture transaction and the originals kept across launches.
#include <gtest/gtest.h>

#include <fstream>

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/wallpaper/GiantWallpaperOriginals.h"
#include "Vistrel/wallpaper/GiantWallpaperPreparation.h"
#include "Vistrel/wallpaper/WallpaperFiles.h"
#include "Vistrel/wallpaper/tests/FakeDesktop.h"
#include "Vistrel/wallpaper/tests/WallpaperTestSupport.h"
#include "platform/core/Defaults.h"
#include "platform/core/Files.h"
#include "platform/spaces/DesktopPictures.h"
#include "platform/testing/TestSystem.h"

namespace vistrel {
namespace {

using namespace wallpaper_testing;
using Picture = ResolutionWallpaperKeeper::Picture;

// The members are public because the case lambdas in RefusesBeforeWritingAnything reach them
// through a Transaction&, which protected access would not allow from a derived test class.
class Transaction : public ::testing::Test {
public:
    platform::testing::TestSystem system;
    FakeDesktop desktop;
    GiantWallpaperPrepared prepared;
    std::string folder = system.root() + "/cut";

    void SetUp() override { reset(); }
    // Runs before each test and again for each case of a table. It replaces the whole fake desktop
    // and writes the crops anew, so a screen added, a picture erased or a crop deleted by one case
    // is undone for the next.
    void reset() {
        desktop = FakeDesktop{};
        prepared = GiantWallpaperPrepared{};
        ASSERT_TRUE(platform::files::createFolders(folder));
        for (std::uint32_t id : {1u, 2u, 3u}) {
            desktop.screens.push_back({id, "K" + std::to_string(id)});
            desktop.pictures[id] = Picture{"file:///old/" + std::to_string(id) + ".jpg", {}};
            const std::string crop = folder + "/display-" + std::to_string(id - 1) + ".jpg";
            // Four letters rather than a picture: these tests need the file to exist, not to
            // decode. The temporary stream closes at the end of the statement, so the file is
            // complete from then on.
            std::ofstream(crop) << "jpeg";
            prepared.files["K" + std::to_string(id)] = fileURLText(crop);
        }
    }
};

TEST_F(Transaction, WritesEveryCropStretchedAndSettles) {
    auto t = desktop.transaction();
    ASSERT_TRUE(t->applyWallpaperTransaction(prepared));
    for (std::uint32_t id : {1u, 2u, 3u}) {
        EXPECT_EQ(desktop.url(id), prepared.files["K" + std::to_string(id)]);
        // The stored dictionary is decoded before the comparison, so the check is about the values
        // and not about how the dictionary is laid out.
        const auto options = platform::DesktopImageOptions{std::uint32_t(1), false, platform::DesktopColour{0, 0, 0, 1}};
        EXPECT_EQ(desktopImageOptions(desktop.pictures[id].options), options);
        // The pictures from before the writes stay in `before` after a success, so a later
        // rollback() still has something to put back.
        EXPECT_EQ(t->before.at("K" + std::to_string(id)).url, "file:///old/" + std::to_string(id) + ".jpg");
    }
    EXPECT_TRUE(t->isSettled(prepared));
    // A path with a current-folder part is the same file.
    desktop.pictures[2].url = fileURLText(folder + "/./display-1.jpg");
    EXPECT_TRUE(t->isSettled(prepared));
    desktop.pictures[2].url = "file:///elsewhere.jpg";
    // One display with another picture is enough to make the whole set unsettled.
    EXPECT_FALSE(t->isSettled(prepared));
}

TEST_F(Transaction, RefusesBeforeWritingAnything) {
    struct Case {
        const char* name;
        // Takes the fixture rather than a value because the cases spoil different things: the
        // screens, the stored pictures and a file on disk.
        std::function<void(Transaction&)> change;
        GiantWallpaperApplyError error;
    } cases[] = {
        {"a display was added", [](Transaction& t) { t.desktop.screens.push_back({4, "K4"}); }, GiantWallpaperApplyError::changed},
        {"second display has no picture file", [](Transaction& t) { t.desktop.pictures.erase(2); }, GiantWallpaperApplyError::unavailable},
        {"a crop was deleted", [](Transaction& t) { ::unlink((t.folder + "/display-2.jpg").c_str()); }, GiantWallpaperApplyError::unavailable},
    };
    for (const Case& c : cases) {
        // The order matters: a clean state first, then the one change, then the transaction that
        // has to notice it.
        reset();
        c.change(*this);
        auto t = desktop.transaction();
        auto result = t->applyWallpaperTransaction(prepared);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(giantWallpaperApplyError(result.error()), c.error) << c.name;
        EXPECT_EQ(result.error().message, errorDescription(c.error));
        // The spoiled display is the second or the third in two of the cases, so an empty list
        // shows that the checks cover the set before display 1 is written.
        EXPECT_TRUE(desktop.writes.empty()) << c.name;
    }
}

TEST_F(Transaction, AFailedThirdWriteRollsEveryDisplayBack) {
    desktop.failing = {3};
    auto t = desktop.transaction();
    auto result = t->applyWallpaperTransaction(prepared);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, 7);
    // Display 3 is left out because its write failed; displays 1 and 2 had been changed and must
    // be back.
    for (std::uint32_t id : {1u, 2u}) EXPECT_EQ(desktop.url(id), "file:///old/" + std::to_string(id) + ".jpg");
    // The third display was asked to take its picture back too; the failure is logged and the pass went on.
    EXPECT_EQ(desktop.writes.back(), "3 file:///old/3.jpg");
    // The rollback inside the failed call has used up the stored pictures. The explicit rollback()
    // below therefore finds none and adds no write, so calling it twice does no harm.
    EXPECT_TRUE(t->before.empty());
    const auto writes = desktop.writes.size();
    t->rollback();
    EXPECT_EQ(desktop.writes.size(), writes);
}

TEST_F(Transaction, OptionsArchiveKeepsAFillColourAndRefusesOtherShapes) {
    platform::DesktopImageOptions options{std::uint32_t(3), true, platform::DesktopColour{0.2, 0.4, 0.6, 1}};
    auto data = archiveDesktopOptions(desktopImageOptionsDictionary(options));
    auto back = unarchiveDesktopOptions(data);
    ASSERT_TRUE(back);
    EXPECT_EQ(desktopImageOptions(*back), options);
    // Three refusals with the same error code: a list where a dictionary is expected, a dictionary
    // holding a date, and text that breaks off before it is closed.
    for (const std::string& xml :
         {platform::plist::toXml(platform::plist::Value(platform::plist::Array{1, 2})),
          platform::plist::toXml(platform::plist::Value(platform::plist::Dictionary{{"when", platform::plist::Date{5}}})),
          std::string("<plist><dict><key>a</key>")}) {
        auto refused = unarchiveDesktopOptions(platform::plist::Data(xml.begin(), xml.end()));
        ASSERT_FALSE(refused) << xml;
        EXPECT_EQ(refused.error().code, kCoderReadCorruptError);
    }
}

// Adds a preferences store to the transaction fixture. Objects from make() share that store, so
// making a second one stands for the next launch of the app.
class Originals : public Transaction {
protected:
    std::shared_ptr<platform::Defaults> defaults = system.defaults("originals-test");
    // Must follow `defaults`, which make() dereferences. This runs before SetUp(), which is fine
    // because the store is still empty and the lambda looks at `desktop` only when it is called.
    std::unique_ptr<GiantWallpaperOriginals> originals = make();
    std::unique_ptr<GiantWallpaperOriginals> make() {
        auto o = std::make_unique<GiantWallpaperOriginals>(*defaults);
        o->makeTransaction = [this] { return desktop.transaction(); };
        return o;
    }
    // The same displays with other addresses, as a second wallpaper would have. No files are made
    // for them, and record() accepts that.
    GiantWallpaperPrepared second() {
        GiantWallpaperPrepared p = prepared;
        for (auto& [key, url] : p.files) url += ".second";
        return p;
    }
};

TEST_F(Originals, KeepThePictureFromBeforeTheFirstWallpaperAcrossLaunches) {
    auto t = desktop.transaction();
    ASSERT_TRUE(originals->record(prepared, *t));
    // Display 1 now shows the first crop. The second record() must see that this is a replacement
    // and keep /old/1.jpg as the original, adding the new crop to the set of replacements.
    desktop.pictures[1].url = prepared.files["K1"];
    auto p2 = second();
    ASSERT_TRUE(originals->record(p2, *t));
    const auto& o = originals->originals.at("K1");
    EXPECT_EQ(o.url, "file:///old/1.jpg");
    EXPECT_EQ(o.replacements, (std::set<std::string>{prepared.files["K1"], p2.files["K1"]}));

    // Another launch reads the same originals.
    auto again = make();
    EXPECT_EQ(again->originals, originals->originals);

    // Display 1 shows crop 2, display 2 shows a picture the user chose, display 3 is gone.
    desktop.pictures[1].url = p2.files["K1"];
    desktop.pictures[2].url = "file:///user/chosen.jpg";
    // Removes the last screen, which is display 3.
    desktop.screens.pop_back();
    again->restore();
    EXPECT_EQ(desktop.url(1), "file:///old/1.jpg");
    EXPECT_EQ(desktop.url(2), "file:///user/chosen.jpg");
    // K1 was put back and K2 was given up because the user had picked something else, so both
    // entries go. K3 stays until its display can be restored.
    EXPECT_EQ(again->originals.size(), 1u);
    EXPECT_TRUE(again->originals.count("K3"));
    // A fresh object reads the same remainder, so restore() has saved the shortened list and not
    // just changed it in memory.
    EXPECT_EQ(make()->originals, again->originals);
}

TEST_F(Originals, RecordIsAllOrNothingAndBadStoredDataIsIgnored) {
    // Displays 1 and 2 could still be read, yet nothing may be kept for them, neither in memory
    // nor in the store.
    desktop.pictures.erase(3);
    auto t = desktop.transaction();
    auto result = originals->record(prepared, *t);
    ASSERT_FALSE(result);
    EXPECT_EQ(giantWallpaperApplyError(result.error()), GiantWallpaperApplyError::unavailable);
    EXPECT_TRUE(originals->originals.empty());
    EXPECT_FALSE(defaults->data(kGiantWallpaperOriginalsKey));

    // Well-formed JSON with a number where the address should be text: the fault is in the shape,
    // not the syntax. Loading it gives an empty list instead of an error.
    std::string bad = "{\"K1\": {\"url\": 5}}";
    defaults->set(kGiantWallpaperOriginalsKey, platform::plist::Value(platform::plist::Data(bad.begin(), bad.end())));
    EXPECT_TRUE(make()->originals.empty());
}

TEST_F(Originals, UnreadableOptionsOrAFailedWriteDeferTheRestore) {
    auto t = desktop.transaction();
    ASSERT_TRUE(originals->record(prepared, *t));
    for (std::uint32_t id : {1u, 2u, 3u}) desktop.pictures[id].url = prepared.files["K" + std::to_string(id)];
    // One letter is not a readable options archive, so K1 cannot be restored with its settings and
    // keeps its entry.
    originals->originals.at("K1").options = {'x'};
    desktop.failing = {2};
    originals->restore();
    // K1 waits because of its options and K2 because its write was refused. Neither holds up K3,
    // which is restored and dropped from the list.
    EXPECT_EQ(originals->originals.size(), 2u);
    EXPECT_TRUE(originals->originals.count("K1") && originals->originals.count("K2"));
    EXPECT_EQ(desktop.url(3), "file:///old/3.jpg");
}

}  // namespace
}  // namespace vistrel
