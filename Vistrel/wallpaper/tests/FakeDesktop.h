#pragma once
// A fake desktop for transactions: screens, their pictures, and writes that
// can fail or show late.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Vistrel/wallpaper/GiantWallpaperTransaction.h"

namespace vistrel::wallpaper_testing {

struct FakeDesktop {
    using Screen = ResolutionWallpaperKeeper::Screen;
    using Picture = ResolutionWallpaperKeeper::Picture;
    std::vector<Screen> screens;
    std::map<std::uint32_t, Picture> pictures;
    std::set<std::uint32_t> failing;    // writes to these fail
    std::set<std::uint32_t> unsettled;  // writes to these are accepted but never show
    std::vector<std::string> writes;    // "<id> <url>"

    std::unique_ptr<GiantWallpaperTransaction> transaction() {
        return std::make_unique<GiantWallpaperTransaction>(
            [this] { return screens; },
            [this](std::uint32_t id) -> std::optional<Picture> {
                auto it = pictures.find(id);
                if (it == pictures.end()) return std::nullopt;
                return it->second;
            },
            [this](std::uint32_t id, const Picture& p) -> platform::Status {
                writes.push_back(std::to_string(id) + " " + p.url);
                if (failing.count(id)) return platform::Error("refused", 7, "NSCocoaErrorDomain");
                if (!unsettled.count(id)) pictures[id] = p;
                return platform::Status::success();
            });
    }
    std::string url(std::uint32_t id) const { return pictures.count(id) ? pictures.at(id).url : ""; }
};

}  // namespace vistrel::wallpaper_testing
