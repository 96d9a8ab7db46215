/*
 * Saves the desktop picture of each display and later puts back those that changed. capture()
 * fills `saved` by display key and restore() looks the same keys up again, so a display can come
 * back under another id and still get its picture. Both work through the replaceable functions
 * `screens`, `read` and `write`; makeDesktopWallpaperKeeper binds them to the system's display and
 * desktop picture services. Options travel as a property list dictionary, which makes them
 * comparable, and are turned back into the system's form just before a write. Each call replaces
 * lastReport.
 */
#include "Vistrel/scaling/ResolutionWallpaperKeeper.h"

#include <vector>

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/foundation/DisplayInventory.h"
#include "platform/core/MainThread.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/display/Screens.h"
#include "platform/spaces/DesktopPictures.h"

namespace vistrel {

// An option that is not set gets no entry, so it stays distinct from one set to zero or false when
// restore() compares dictionaries. The colour is stored as red, green, blue, alpha, the order
// desktopImageOptions reads.
platform::plist::Dictionary desktopImageOptionsDictionary(const platform::DesktopImageOptions& options) {
    platform::plist::Dictionary d;
    if (options.imageScaling) d[kDesktopImageScalingKey] = platform::plist::Value(std::int64_t(*options.imageScaling));
    if (options.allowClipping) d[kDesktopImageAllowClippingKey] = platform::plist::Value(*options.allowClipping);
    if (options.fillColor) {
        const auto& c = *options.fillColor;
        d[kDesktopImageFillColorKey] = platform::plist::Value(platform::plist::Array{
            platform::plist::Value(c.red), platform::plist::Value(c.green), platform::plist::Value(c.blue),
            platform::plist::Value(c.alpha)});
    }
    return d;
}

// Each entry is judged alone: a missing key, a wrong type or a scaling outside 0 to 3 leaves that
// one option unset and the others intact. The range is checked before the cast, so a negative
// number cannot wrap into a large unsigned one.
platform::DesktopImageOptions desktopImageOptions(const platform::plist::Dictionary& d) {
    platform::DesktopImageOptions options;
    if (auto it = d.find(kDesktopImageScalingKey); it != d.end())
        if (auto v = it->second.asInteger(); v && *v >= 0 && *v <= 3) options.imageScaling = std::uint32_t(*v);
    if (auto it = d.find(kDesktopImageAllowClippingKey); it != d.end())
        if (auto v = it->second.asBool()) options.allowClipping = *v;
    if (auto it = d.find(kDesktopImageFillColorKey); it != d.end())
        if (auto* a = it->second.asArray(); a && a->size() == 4) {
            platform::DesktopColour c;
            double* parts[4] = {&c.red, &c.green, &c.blue, &c.alpha};
            bool ok = true;
            // The colour is filled in piece by piece but handed over only if all four parts are
            // numbers; one bad part drops the whole colour.
            for (std::size_t i = 0; i < 4; ++i) {
                auto v = (*a)[i].asNumber();
                if (!v) ok = false;
                else *parts[i] = *v;
            }
            if (ok) options.fillColor = c;
        }
    return options;
}

std::optional<ResolutionWallpaperKeeper::Picture> ResolutionWallpaperKeeper::Picture::current(std::uint32_t displayID) {
    return current(platform::System::current(), displayID);
}

std::optional<ResolutionWallpaperKeeper::Picture> ResolutionWallpaperKeeper::Picture::current(platform::System& system,
                                                                                            std::uint32_t displayID) {
    auto* pictures = system.find<platform::DesktopPictures>();
    if (!pictures) return std::nullopt;
    auto url = pictures->desktopImageURL(displayID);
    // The prefix must stand at the very start. Anything other than a file URL counts as no
    // picture, so it is neither saved nor compared.
    if (!url || url->rfind("file://", 0) != 0) return std::nullopt;
    Picture picture{*url, {}};
    // Options that cannot be read leave the dictionary empty; the picture is still returned.
    if (auto options = pictures->desktopImageOptions(displayID)) picture.options = desktopImageOptionsDictionary(*options);
    return picture;
}

std::vector<ResolutionWallpaperKeeper::Screen> currentWallpaperScreens(platform::System& system) {
    std::vector<ResolutionWallpaperKeeper::Screen> out;
    auto* screens = system.find<platform::Screens>();
    auto* displays = system.find<platform::DisplayServices>();
    if (!screens || !displays) return out;
    // One round trip for the list (this runs on the main thread around every
    // change, while the window server may be busy), none for a count first.
    auto listed = displays->onlineDisplayList(32);
    if (!listed.ok() || listed.value.empty()) return out;
    const std::vector<std::uint32_t>& online = listed.value;
    for (const auto& screen : screens->screens()) {
        std::uint32_t d = screen.displayID;
        if (!d) continue;
        std::uint32_t keyed = d;
        // A virtual display's own UUID would not name the physical display the user sees. If
        // screen 5 is virtual and display 2 alone mirrors it, the result is id 5 with the UUID of
        // display 2: reads and writes address the screen, while the key matches the one display 2
        // has when it shows its own desktop.
        if (displays->vendorNumber(d) == kWorkerVirtualDisplayVendor) {
            std::vector<std::uint32_t> mirrors;
            for (std::uint32_t other : online)
                if (other != d && displays->vendorNumber(other) != kWorkerVirtualDisplayVendor &&
                    displays->mirrorsDisplay(other) == d)
                    mirrors.push_back(other);
            if (mirrors.size() != 1) continue;
            keyed = mirrors.front();
        }
        auto uuid = displays->displayUUID(keyed);
        if (!uuid) continue;
        out.push_back({d, uuid->toString()});
    }
    return out;
}

// The screen list is read afresh, because a display may have gone between the caller's listing and
// this write.
platform::Status writeDesktopPicture(platform::System& system, std::uint32_t displayID,
                                     const ResolutionWallpaperKeeper::Picture& picture) {
    auto* screens = system.find<platform::Screens>();
    auto* pictures = system.find<platform::DesktopPictures>();
    bool found = false;
    if (screens)
        for (const auto& s : screens->screens()) found |= s.displayID == displayID;
    if (!found || !pictures) return platform::Error("The screen is not available.", 1, "VistrelWallpaper");
    return pictures->setDesktopImageURL(picture.url, displayID, desktopImageOptions(picture.options));
}

ResolutionWallpaperKeeper makeDesktopWallpaperKeeper(platform::System& system) {
    ResolutionWallpaperKeeper keeper;
    // The three functions keep this pointer, so the system must outlive the keeper and any copy of
    // it.
    platform::System* sys = &system;
    keeper.screens = [sys] { return currentWallpaperScreens(*sys); };
    keeper.read = [sys](std::uint32_t id) { return ResolutionWallpaperKeeper::Picture::current(*sys, id); };
    keeper.write = [sys](std::uint32_t id, const ResolutionWallpaperKeeper::Picture& p) {
        return writeDesktopPicture(*sys, id, p);
    };
    return keeper;
}

std::string standardizedFileURL(const std::string& url) {
    const std::string scheme = "file://";
    if (url.rfind(scheme, 0) != 0) return url;
    std::string path = url.substr(scheme.size());
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The bound includes path.size() so that a path ending in a slash yields one last empty part,
    // which is skipped; start then passes the size and the loop ends.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string result = scheme;
    for (const auto& part : parts) result += "/" + part;
    if (parts.empty()) result += "/";
    return result;
}

// Forgets the previous capture first, so a display whose picture cannot be read now has no entry
// and restore() leaves it alone, instead of getting an older picture.
void ResolutionWallpaperKeeper::capture() {
    platform::assertMainThread();
    saved.clear();
    if (screens && read)
        for (const Screen& screen : screens())
            if (auto picture = read(screen.id)) saved[screen.key] = *picture;
    lastReport = {{"captured", static_cast<std::int64_t>(saved.size())},
                  {"restored", 0},
                  {"unchanged", 0},
                  {"unavailable", 0},
                  {"failed", 0}};
}

// Goes through the screens present now, not through `saved`. A saved display that is absent is
// counted nowhere, so the four results can add up to less than "captured". `saved` is kept, which
// lets a later call try again.
void ResolutionWallpaperKeeper::restore() {
    platform::assertMainThread();
    std::int64_t restored = 0, unchanged = 0, unavailable = 0, failed = 0;
    if (screens && read) {
        for (const Screen& screen : screens()) {
            auto it = saved.find(screen.key);
            if (it == saved.end()) continue;
            auto current = read(screen.id);
            if (!current) {
                ++unavailable;
                continue;
            }
            // URLs are compared in standardised form so that a mere difference in spelling does
            // not cause a write; the write itself uses the saved URL unchanged.
            if (standardizedFileURL(current->url) == standardizedFileURL(it->second.url) &&
                current->options == it->second.options) {
                ++unchanged;
                continue;
            }
            // A keeper without a writer reports each differing picture as failed.
            auto written = write ? write(screen.id, it->second) : platform::Status(platform::Error("no writer"));
            if (written) {
                ++restored;
            } else {
                ++failed;
                appLog("wallpaper restoration failed display=" + screen.key + ": " + errorText(written.error()));
            }
        }
    }
    lastReport = {{"captured", static_cast<std::int64_t>(saved.size())},
                  {"restored", restored},
                  {"unchanged", unchanged},
                  {"unavailable", unavailable},
                  {"failed", failed}};
    appLog("resolution wallpapers restored=" + std::to_string(restored) + " unchanged=" + std::to_string(unchanged) +
           " unavailable=" + std::to_string(unavailable) + " failed=" + std::to_string(failed));
}

}  // namespace vistrel
