// The unified wallpaper chosen in the controls window: one gallery picture
// across every display, the Finder's folders tinted after it, a moved display
// given its new part of the picture, and Quit putting everything back.
#include <gtest/gtest.h>

#include <QUrl>
#include <cmath>
#include <map>
#include <set>

#include "tests/acceptance/support/Person.h"

namespace {

using acceptance::Control;
using acceptance::Json;
using acceptance::Person;

// Each display's desktop picture as a file path (the world names file URLs).
std::map<int, std::string> wallpaperFiles(const Person& person) {
    std::map<int, std::string> pictures;
    const Json desktop = person.desktopPictures();
    for (const auto& screen : desktop.value("screens", Json::array()))
        pictures[screen.value("display", 0)] =
            QUrl(QString::fromStdString(screen.value("url", std::string()))).toLocalFile().toStdString();
    return pictures;
}

// Every display shows one of Vistrel's unified-wallpaper crops, each its own.
bool unifiedWallpaperShown(const std::map<int, std::string>& pictures, std::size_t displays) {
    if (pictures.size() != displays) return false;
    std::set<std::string> files;
    for (const auto& [display, path] : pictures) {
        if (path.find("/Vistrel/Wallpapers/") == std::string::npos) return false;
        files.insert(path);
    }
    return files.size() == displays;
}

bool titleEndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A picture of the gallery strip (not the "+ Add wallpaper" tile, not a delete button).
std::optional<Control> galleryPicture(const Person& person) {
    std::optional<Control> found;
    acceptance::pollUntil([&] {
        for (const auto& c : person.vistrelControls())
            if (titleEndsWith(c.title, " wallpaper") && c.title.find("Add wallpaper") == std::string::npos && c.title != "Delete custom wallpaper" && c.enabled && c.width > 20 && c.height > 20) {
                found = c;
                return true;
            }
        return false;
    }, 30);
    return found;
}

// Whether the external display's desktop, away from every window, looks
// different in two screenshots (the mean of a channel apart by more than 8).
bool externalDesktopDiffers(const QImage& a, const QImage& b) {
    if (a.isNull() || b.isNull()) return false;
    auto mean = [](const QImage& image, int channel) {
        double sum = 0;
        int n = 0;
        for (int y = 100; y < 140 && y < image.height(); ++y)
            for (int x = 1500; x < 1540 && x < image.width(); ++x, ++n) {
                const QRgb c = image.pixel(x, y);
                sum += channel == 0 ? qRed(c) : channel == 1 ? qGreen(c) : qBlue(c);
            }
        return n ? sum / n : -1;
    };
    for (int channel = 0; channel < 3; ++channel)
        if (std::abs(mean(a, channel) - mean(b, channel)) > 8) return true;
    return false;
}

bool wallpaperPanelSays(const Person& person, const std::string& text) {
    for (const auto& c : person.vistrelControls())
        if (c.title == text) return true;
    return false;
}

TEST(UnifiedWallpaper, AGalleryPictureCoversEveryDisplayTintsTheFoldersFollowsAMovedDisplayAndQuitPutsItBack) {
    Person person;
    ASSERT_TRUE(person.sitDownAt("laptop-4k"));
    const auto before = wallpaperFiles(person);
    ASSERT_EQ(before.size(), 2u) << person.desktopPictures().dump();
    const Json tintBefore = person.finder().value("color", Json());
    const QImage plain = person.screenshot("2", "before");
    ASSERT_TRUE(person.launchVistrel());
    ASSERT_TRUE(person.openControls());
    ASSERT_TRUE(person.click("Manage displays", "tab"));
    ASSERT_TRUE(acceptance::pollUntil([&] { return person.launchesSettled() > 0; }, 90)) << person.vistrelLog();
    ASSERT_TRUE(person.scrollControls(600));
    auto picture = galleryPicture(person);
    ASSERT_TRUE(picture) << "no picture in the wallpaper gallery\n" << person.vistrelLog();
    ASSERT_TRUE(person.clickAt(picture->x + picture->width / 2, picture->y + picture->height / 2));

    // Every desktop shows its part of the picture.
    std::map<int, std::string> applied;
    EXPECT_TRUE(acceptance::pollUntil([&] { return unifiedWallpaperShown(applied = wallpaperFiles(person), 2); }, 90))
        << person.desktopPictures().dump() << "\n" << person.vistrelLog();
    EXPECT_FALSE(wallpaperPanelSays(person, "Wallpaper could not be applied"));
    const QImage shown = person.waitUntilDisplayShows("2", "applied", [&](const QImage& s) { return externalDesktopDiffers(s, plain); }, 30);
    EXPECT_TRUE(externalDesktopDiffers(shown, plain)) << "the external display shows the desktop it had before";
    (void)person.screenshot("1", "applied-laptop");
    // The folders take a colour of the picture, and keep it.
    EXPECT_TRUE(acceptance::pollUntil([&] { return !person.finder().value("color", Json()).is_null(); }, 60)) << person.finder().dump();

    // The arrangement takes no drag while the panel says the picture is
    // being applied; the person waits for that line to go.
    EXPECT_TRUE(acceptance::pollUntil([&] { return !wallpaperPanelSays(person, "Applying wallpaper\u2026"); }, 60))
        << person.vistrelLog();

    // The external display moved down in the arrangement view: it gets the part of the picture now behind it.
    ASSERT_TRUE(person.scrollControls(-600));
    ASSERT_TRUE(person.dragDisplayPicture(acceptance::kExternalUUID, 0, 300));
    ASSERT_TRUE(acceptance::pollUntil([&] { return person.display(acceptance::kExternalUUID)["bounds"][1].get<double>() > 200; }, 60))
        << person.display(acceptance::kExternalUUID).dump();
    EXPECT_TRUE(acceptance::pollUntil([&] {
        const auto now = wallpaperFiles(person);
        return unifiedWallpaperShown(now, 2) && now.at(2) != applied.at(2);
    }, 90)) << person.desktopPictures().dump() << "\n" << person.vistrelLog();
    (void)person.screenshot("2", "followed");
    EXPECT_FALSE(person.finder().value("color", Json()).is_null()) << person.finder().dump();

    // Quit: the desktops and the folders as they were before Vistrel.
    auto end = person.quitVistrel(60);
    EXPECT_EQ(end.exitCode, 0) << end.standardError;
    EXPECT_TRUE(acceptance::pollUntil([&] { return wallpaperFiles(person) == before; }, 30)) << person.desktopPictures().dump();
    EXPECT_EQ(person.finder().value("color", Json()), tintBefore) << person.finder().dump();
    const QImage after = person.waitUntilDisplayShows("2", "after-quit", [&](const QImage& s) { return !externalDesktopDiffers(s, plain); }, 30);
    EXPECT_FALSE(externalDesktopDiffers(after, plain)) << "the external display still shows the unified wallpaper";
}

}  // namespace
