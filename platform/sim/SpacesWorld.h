#pragma once
// The Spaces and desktop-picture concern of the simulated world.
//
// Spaces: every screen (a mirror set is one) has its Spaces, at least one
// desktop Space, and shows one of them; fullscreen Spaces (type 4) hold one
// application's window. With separate Spaces off, one set of Spaces spans
// every screen and is reported under "Main". A Space switch tells every
// connection ("spaces.active-changed").
//
// Desktop pictures are kept per screen and Space: a Space without a picture
// of its own shows the screen's default from the scenario. Setting a picture
// decodes its file once (platform/imaging's reader, capped) and, with the
// lag knob, shows it only that many seconds later; a per-screen failure knob
// makes a set fail with a given error code.
//
// A plain colour is what a Mac shows from one of its solid-colour picture
// files: with a home folder set, the world writes that colour as a small
// picture file in "Library/Desktop Pictures/Solid Colours" there and names
// it as the screen's desktop picture; without one the colour has no file.
//
// With a home folder set (the server's $HOME), every change of pictures or
// Spaces rewrites the system's wallpaper store
// ("Library/Application Support/com.apple.wallpaper/Store/Index.plist") and
// Spaces preferences ("Library/Preferences/com.apple.spaces.plist") there,
// as XML property lists, as a Mac keeps them for other programs to read.
//
// For the compositor: shownDesktop(display) is what lies behind a display's
// windows now, and renderDesktop() draws it; `generation` changes whenever
// anything it returns could, so a rendered background can be cached.
// All methods expect the world's lock to be held (handlers run under it).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/PropertyList.h"
#include "platform/display/DisplayTypes.h"
#include "platform/spaces/DesktopPictures.h"
#include "platform/sim/Scenario.h"
#include "platform/sim/World.h"

namespace platform {
class System;
}
namespace platform::gpu {
class PixelBuffer;
}

namespace platform::sim {

struct SimSpace {
    std::uint64_t id = 0;  // "ManagedSpaceID" and "id64"
    std::string uuid;
    int type = 0;          // kDesktopSpaceType or kFullscreenSpaceType
    std::string owner;     // a fullscreen Space: the application whose window fills it
    bool fullscreen() const;
};

struct SimDesktopPicture {
    std::optional<std::string> url;                  // a file URL; none: a plain colour
    DesktopImageOptions options;
    std::shared_ptr<const gpu::PixelBuffer> image;   // premultiplied BGRA; none: colour only
    DesktopColour colour{0.15, 0.27, 0.45, 1};       // the plain colour of a picture without a file
};

// What a display shows behind its windows.
struct ShownDesktop {
    DisplayID screen = 0;                            // the display whose Space it is (a mirror shows its source's)
    std::uint64_t space = 0;
    bool fullscreen = false;                         // a fullscreen Space: black behind its window
    std::shared_ptr<const gpu::PixelBuffer> image;   // none: `fill` only
    DesktopImageOptions options;
    DesktopColour fill;                              // where the picture does not cover the display
    std::uint64_t generation = 0;
};

// Draws `desktop` into a BGRA buffer of the display's pixel size (opaque):
// the fill, then the picture fitted as its scaling and clipping options say.
void renderDesktop(const ShownDesktop& desktop, std::uint8_t* bgra, int width, int height, std::size_t bytesPerRow);

class SpacesWorld final : public Concern {
public:
    explicit SpacesWorld(World& world) : world_(world) {}
    // Reads "spaces" and "desktop"; throws ScenarioProblem.
    void loadScenario(const ScenarioField& root);

    // ---- Spaces -------------------------------------------------------------
    bool separateSpaces() const { return separate_; }
    // The Spaces of a display's screen, in order; empty for a display that is not online.
    std::vector<SimSpace> spaces(DisplayID display);
    std::optional<SimSpace> currentSpace(DisplayID display);
    // The managed-Spaces array; none while the framework knob is off.
    std::optional<plist::Value> managedDisplaySpaces();
    bool managedSpacesAvailable() const { return managedAvailable_; }
    void setManagedSpacesAvailable(bool available) { managedAvailable_ = available; }
    // While set, the reading's first display entry has a number for its
    // "Display Identifier" (a reader must drop the whole reading).
    bool managedSpacesMalformed() const { return managedMalformed_; }
    void setManagedSpacesMalformed(bool malformed) { managedMalformed_ = malformed; }

    // Changes, as the user makes them; each logs a line. Errors are texts for vistrel-sim.
    Result<std::uint64_t> addSpace(DisplayID display, bool fullscreen, const std::string& owner, bool makeCurrent);
    Status switchSpace(DisplayID display, std::uint64_t space);
    Status removeSpace(std::uint64_t space);
    void setSeparateSpaces(bool separate);

    // ---- Desktop pictures ---------------------------------------------------
    // The picture of the Space a screen shows now; none when it is not a screen.
    std::optional<SimDesktopPicture> picture(DisplayID screen);
    // Sets the picture of the Space the screen shows now (or of `space`).
    Status setPicture(DisplayID screen, const std::string& url, const DesktopImageOptions& options,
                      const std::string& by, std::optional<std::uint64_t> space = std::nullopt);
    void setLag(Seconds lag) { lag_ = lag; }
    Seconds lag() const { return lag_; }
    void setFailure(DisplayID screen, std::optional<std::int64_t> code);
    // Where the store files go; empty: none are written.
    void setStoreHome(std::string home);

    // ---- The compositor's view ----------------------------------------------
    ShownDesktop shownDesktop(DisplayID display);
    std::uint64_t generation() const { return generation_; }

    void describe(Json& state) const override;

private:
    struct Group {
        std::vector<SimSpace> spaces;
        std::uint64_t current = 0;
    };
    // The group of a display's screen (0 stands for the shared group), made on first use.
    Group* groupOf(DisplayID display, DisplayID* screenOut = nullptr);
    DisplayID screenOf(DisplayID display) const;
    SimSpace makeSpace(int type, const std::string& owner);
    SimDesktopPicture defaultPicture(DisplayID screen) const;
    // `picture` itself, or, for a plain colour with a home folder set, the
    // picture file of that colour (written once; the colour alone when it cannot be).
    SimDesktopPicture solidColourFile(const SimDesktopPicture& picture) const;
    void changed();
    void announceSwitch();
    void writeStoreFiles();
    std::string screenIdentifier(DisplayID screen) const;

    World& world_;
    bool separate_ = true;
    bool managedAvailable_ = true;
    bool managedMalformed_ = false;
    std::map<DisplayID, Group> groups_;  // by screen; key 0: the shared group
    std::uint64_t nextSpace_ = 1;
    std::map<std::pair<DisplayID, std::uint64_t>, SimDesktopPicture> pictures_;
    std::map<DisplayID, SimDesktopPicture> defaults_;  // by display, from the scenario
    std::optional<SimDesktopPicture> defaultAll_;
    std::map<DisplayID, std::int64_t> failures_;
    Seconds lag_{};
    std::uint64_t generation_ = 1;
    std::string storeHome_;
    mutable std::map<std::string, SimDesktopPicture> solidColours_;  // by file path
    std::map<DisplayID, std::string> lastSet_;  // the URL last set on each screen, any Space
};

// Server side: "spaces.*", "desktop.*" and their admin words. Needs the display concern.
void installSpacesConcern(World& world, const ScenarioField& scenario);
// The server's home for the store files (locks the world).
void setWallpaperStoreHome(World& world, std::string home);
// Client side: SpacesServices and DesktopPictures over `core`; the
// active-Space event becomes kActiveSpaceDidChangeNotification.
class ClientCore;
void installSpacesClientServices(System& system, const std::shared_ptr<ClientCore>& core);

// vistrel-sim: the words "space" and "desktop" (kSpacesUsage); none for other
// words; throws std::invalid_argument for a bad command line.
extern const char* const kSpacesUsage;
std::optional<Json> spacesRequestFor(const std::string& command, const std::vector<std::string>& arguments);

// Wire forms shared by the two sides.
Json toJson(const DesktopImageOptions& options);
DesktopImageOptions desktopOptionsFromJson(const Json& value);  // throws BadRequest

}  // namespace platform::sim
