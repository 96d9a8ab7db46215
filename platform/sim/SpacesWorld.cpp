// The Spaces and desktop-picture state of the simulated world.
#include "platform/sim/SpacesWorld.h"

#include <QUrl>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/core/Files.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/imaging/ImageFile.h"
#include "platform/sim/DisplayWorld.h"
#include "platform/spaces/SpacesServices.h"

namespace platform::sim {

namespace {

// Workspace error codes (the Cocoa error domain's).
constexpr std::int64_t kFileReadUnknownError = 256;
constexpr std::int64_t kFileReadCorruptFileError = 259;
constexpr std::int64_t kFileReadNoSuchFileError = 260;
constexpr std::int64_t kFileReadUnsupportedSchemeError = 262;

// The id fills the last twelve hex digits, so Space 26 ends in 00000000001A. The same id gives the
// same text, and different ids in that range give different ones, which lets writeStoreFiles use
// it as a key.
std::string uuidFor(std::uint64_t id) {
    char text[40];
    std::snprintf(text, sizeof text, "5350ACE5-0000-4000-8000-%012llX", static_cast<unsigned long long>(id));
    return text;
}

// A display without a UUID is identified by its decimal ID instead.
std::string displayIdentifier(const SimDisplay& d) { return d.uuid ? d.uuid->toString() : std::to_string(d.id); }

// The id goes out under two keys with the same value. Both the managed-Spaces reading and the
// preferences file use this form.
plist::Value spaceValue(const SimSpace& s) {
    return plist::Dictionary{{"ManagedSpaceID", static_cast<std::int64_t>(s.id)},
                             {"id64", static_cast<std::int64_t>(s.id)},
                             {"uuid", s.uuid},
                             {"type", s.type}};
}

// Clamps before rounding, so 1.7 gives 255 and cannot wrap around in the byte; 0.5 gives 127.5,
// which rounds to 128.
std::uint8_t channel(double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

// A picture record from the scenario: {"url" | "path", "colour": [r, g, b],
// "imageScaling", "allowClipping", "fillColor": [r, g, b, a]}.
SimDesktopPicture pictureFromScenario(const ScenarioField& f) {
    f.requireObject();
    SimDesktopPicture picture;
    try {
        // The whole record goes through the parser the handlers use. Its BadRequest is turned into
        // a scenario failure, so that the message is tied to this field.
        picture.options = desktopOptionsFromJson(f.value);
    } catch (const BadRequest& bad) {
        f.fail(bad.what());
    }
    if (f.has("colour")) {
        ScenarioField c = f["colour"];
        if (c.size() != 3) c.fail("expected [red, green, blue] from 0 to 1");
        picture.colour = {c.at(0).number(), c.at(1).number(), c.at(2).number(), 1};
    }
    std::string path;
    if (f.has("path")) path = f["path"].string();
    // When both keys are present the url replaces the path.
    if (f.has("url")) {
        QUrl url(QString::fromStdString(f["url"].string()));
        if (!url.isLocalFile()) f["url"].fail("expected a file URL");
        path = url.toLocalFile().toStdString();
    }
    // The file is read while the scenario loads, so a missing or broken picture fails at once and
    // not when a screen is first shown. With neither key the record remains a plain colour.
    if (!path.empty()) {
        auto image = imaging::readImageFile(path);
        if (!image) f.fail(image.error().message);
        picture.image = *image;
        // Rebuilt from the path so that "path" and "url" records end up with the same encoded
        // form.
        picture.url = QUrl::fromLocalFile(QString::fromStdString(path)).toString(QUrl::FullyEncoded).toStdString();
    }
    return picture;
}

}  // namespace

bool SimSpace::fullscreen() const { return type == kFullscreenSpaceType; }

// Reads the Spaces first, then the desktop pictures, and finally asks groupOf for each screen so
// that those the scenario does not list get a desktop Space. Display names are resolved through
// DisplayWorld, which must already hold its displays.
void SpacesWorld::loadScenario(const ScenarioField& root) {
    DisplayWorld& displays = *world_.concern<DisplayWorld>();
    auto displayNamed = [&](const ScenarioField& at, const std::string& name) {
        Json reference = name;
        // Only a key made entirely of digits is handed to resolve as a number; other names stay
        // text.
        if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            reference = std::stoul(name);
        const SimDisplay* d = displays.resolve(reference);
        if (!d) at.fail("no display \"" + name + "\"");
        return d->id;
    };
    if (root.has("spaces")) {
        ScenarioField s = root["spaces"];
        s.requireObject();
        separate_ = s.booleanOr("separate", true);
        managedAvailable_ = s.booleanOr("managedSpacesAvailable", true);
        if (s.has("displays")) {
            ScenarioField list = s["displays"];
            list.requireObject();
            for (const auto& [name, value] : list.value.items()) {
                ScenarioField entry{value, list.path + "." + name};
                DisplayID id = displayNamed(entry, name);
                Group group;
                for (std::size_t i = 0; i < entry.size(); ++i) {
                    ScenarioField space = entry.at(i);
                    space.requireObject();
                    std::string type = space.stringOr("type", "desktop");
                    if (type != "desktop" && type != "fullscreen") space["type"].fail("expected \"desktop\" or \"fullscreen\"");
                    group.spaces.push_back(makeSpace(type == "fullscreen" ? kFullscreenSpaceType : kDesktopSpaceType,
                                                     space.stringOr("owner", "")));
                    // If several Spaces are marked current, the last one wins; if none is, the
                    // first in the list is chosen below.
                    if (space.booleanOr("current", false)) group.current = group.spaces.back().id;
                }
                // This is the rule removeSpace keeps later on. It also refuses an empty list, so
                // front() below has an element to return.
                if (std::none_of(group.spaces.begin(), group.spaces.end(), [](const SimSpace& x) { return !x.fullscreen(); }))
                    entry.fail("a display has at least one desktop Space");
                if (!group.current) group.current = group.spaces.front().id;
                // Groups are keyed by screen while Spaces are separate, and by 0 when all screens
                // share one group. groupOf looks them up by the same rule.
                groups_[separate_ ? id : 0] = std::move(group);
            }
        }
    }
    if (root.has("desktop")) {
        ScenarioField d = root["desktop"];
        d.requireObject();
        lag_ = Seconds(d.numberOr("lag", 0));
        if (lag_ < Seconds::zero()) d["lag"].fail("expected seconds of at least 0");
        if (d.has("default")) defaultAll_ = pictureFromScenario(d["default"]);
        if (d.has("displays")) {
            ScenarioField list = d["displays"];
            list.requireObject();
            for (const auto& [name, value] : list.value.items()) {
                ScenarioField entry{value, list.path + "." + name};
                // Stored per display ID; defaultPicture tries these before the default for all
                // displays.
                defaults_[displayNamed(entry, name)] = pictureFromScenario(entry);
            }
        }
    }
    // Every screen has its Spaces from the start, numbered in screen order.
    for (const ScreenInfo& screen : displays.screens()) (void)groupOf(screen.displayID);
}

// Ids come from a counter that is only counted up, so the id of a removed Space is not handed out
// again and pictures_ can use it as part of a key.
SimSpace SpacesWorld::makeSpace(int type, const std::string& owner) {
    SimSpace space;
    space.id = nextSpace_++;
    space.uuid = uuidFor(space.id);
    space.type = type;
    space.owner = owner;
    return space;
}

// Finds the screen whose content a display shows by following mirrorOf to its source. If 3 mirrors
// 1, both give 1. A display that is not online gives 0, which callers treat as no screen.
DisplayID SpacesWorld::screenOf(DisplayID display) const {
    const DisplayWorld& displays = *world_.concern<DisplayWorld>();
    const SimDisplay* d = displays.online(display);
    // The limit of eight hops ends the walk even if displays mirror each other in a circle.
    for (int hops = 0; d && d->mirrorOf && hops < 8; ++hops) {
        const SimDisplay* source = displays.online(d->mirrorOf);
        // A mirror whose source is offline counts as a screen of its own.
        if (!source) break;
        d = source;
    }
    return d ? d->id : 0;
}

// Returns the Spaces of the screen behind a display, or null when there is no such screen. A group
// that does not exist yet is created with one current desktop Space, so even a plain reading can
// use up a Space id. The pointer goes into groups_ and is invalid once setSeparateSpaces clears
// that map.
SpacesWorld::Group* SpacesWorld::groupOf(DisplayID display, DisplayID* screenOut) {
    DisplayID screen = screenOf(display);
    if (screenOut) *screenOut = screen;
    if (!screen) return nullptr;
    DisplayID key = separate_ ? screen : 0;
    auto it = groups_.find(key);
    if (it == groups_.end()) {
        Group group;
        group.spaces.push_back(makeSpace(kDesktopSpaceType, ""));
        group.current = group.spaces.back().id;
        it = groups_.emplace(key, std::move(group)).first;
    }
    return &it->second;
}

// Hands out a copy, empty when the display is not online, so callers can keep the list while the
// groups change.
std::vector<SimSpace> SpacesWorld::spaces(DisplayID display) {
    Group* group = groupOf(display);
    return group ? group->spaces : std::vector<SimSpace>{};
}

// A mirror gives the Space of its source, unlike picture(), which gives nothing for one.
std::optional<SimSpace> SpacesWorld::currentSpace(DisplayID display) {
    Group* group = groupOf(display);
    if (!group) return std::nullopt;
    for (const SimSpace& s : group->spaces)
        if (s.id == group->current) return s;
    return std::nullopt;
}

// Builds one entry per screen, with its identifier, its Spaces and its current Space. Nothing is
// returned while the reading is switched off, which is different from an empty array.
std::optional<plist::Value> SpacesWorld::managedDisplaySpaces() {
    if (!managedAvailable_) return std::nullopt;
    const DisplayWorld& displays = *world_.concern<DisplayWorld>();
    plist::Array result;
    auto entry = [&](const std::string& identifier, const Group& group) {
        plist::Array list;
        plist::Value current;
        for (const SimSpace& s : group.spaces) {
            list.push_back(spaceValue(s));
            if (s.id == group.current) current = spaceValue(s);
        }
        result.push_back(plist::Dictionary{{"Display Identifier", identifier}, {"Spaces", list}, {"Current Space", current}});
    };
    for (const ScreenInfo& screen : displays.screens()) {
        Group* group = groupOf(screen.displayID);
        if (!group) continue;
        // All screens share a single group here, so one entry named "Main" describes them all and
        // the loop ends.
        if (!separate_) {
            entry("Main", *group);
            break;
        }
        // The pointer can be dereferenced because groupOf returned a group, which it does only if
        // online() finds this display.
        entry(displayIdentifier(*displays.online(screen.displayID)), *group);
    }
    // Garbling puts an integer where the identifier string belongs, in the first entry only; the
    // others keep their proper form.
    if (managedMalformed_ && !result.empty())
        if (auto* first = result.front().asDictionary()) (*first)["Display Identifier"] = std::int64_t(0);
    return plist::Value(std::move(result));
}

// Call this after the state is fully updated, because the store files are written from it at once.
// The raised generation is passed on in ShownDesktop, where a reader can compare it with the last
// one it saw.
void SpacesWorld::changed() {
    ++generation_;
    writeStoreFiles();
}

// The files are written right away so that they exist before the first change. An empty home stops
// further writing but does not delete files written earlier.
void SpacesWorld::setStoreHome(std::string home) {
    storeHome_ = std::move(home);
    writeStoreFiles();
}

// Holds the world's mutex during the change. The mutex is recursive, so a thread that already
// holds it can call this as well. A world without a SpacesWorld is left alone.
void setWallpaperStoreHome(World& world, std::string home) {
    std::lock_guard<std::recursive_mutex> lock(world.mutex());
    if (auto* spaces = world.concern<SpacesWorld>()) spaces->setStoreHome(std::move(home));
}

// Pictures stay recorded for a display that has gone offline; its UUID can no longer be looked up
// then, so the number serves as its key.
std::string SpacesWorld::screenIdentifier(DisplayID screen) const {
    const SimDisplay* d = world_.concern<DisplayWorld>()->online(screen);
    return d ? displayIdentifier(*d) : std::to_string(screen);
}

namespace {
// One store entry naming a picture, in the nesting the system uses. Built
// member by member (nested brace lists of property-list values trip g++ 12's
// uninitialised-use warning).
plist::Value storeEntry(const std::string& url) {
    // Built from the inside out. The url ends up at Desktop, Content, Choices[0], Files[0],
    // relative.
    plist::Dictionary file;
    file["relative"] = plist::Value(url);
    plist::Array files;
    files.push_back(plist::Value(std::move(file)));
    plist::Dictionary choice;
    choice["Provider"] = plist::Value("com.apple.wallpaper.choice.image");
    choice["Files"] = plist::Value(std::move(files));
    plist::Array choices;
    choices.push_back(plist::Value(std::move(choice)));
    plist::Dictionary content;
    content["Choices"] = plist::Value(std::move(choices));
    plist::Dictionary desktop;
    desktop["Content"] = plist::Value(std::move(content));
    plist::Dictionary entry;
    entry["Desktop"] = plist::Value(std::move(desktop));
    return plist::Value(std::move(entry));
}
}  // namespace

// Rewrites two property lists in full from the current state: the wallpaper index and the Spaces
// preferences. Without a store home it does nothing.
void SpacesWorld::writeStoreFiles() {
    if (storeHome_.empty()) return;
    const DisplayWorld& displays = *world_.concern<DisplayWorld>();
    plist::Dictionary store;
    if (defaultAll_ && defaultAll_->url) {
        store["AllSpacesAndDisplays"] = storeEntry(*defaultAll_->url);
        store["SystemDefault"] = storeEntry(*defaultAll_->url);
    } else {
        // Without a default picture that has a url, the key is still written, with an empty
        // dictionary.
        store["AllSpacesAndDisplays"] = plist::Value(plist::Dictionary());
    }
    plist::Dictionary byDisplay;
    // lastSet_ holds the latest picture per screen whatever its Space, and pictures_ holds one per
    // screen and Space. After A is set on Space 1 and B on Space 2 of one screen, "Displays" names
    // B while "Spaces" lists both.
    for (const auto& [screen, url] : lastSet_) byDisplay[screenIdentifier(screen)] = storeEntry(url);
    store["Displays"] = plist::Value(std::move(byDisplay));
    // Collected by Space first, because several screens can have pictures on the same Space when
    // they share a group.
    std::map<std::string, plist::Dictionary> spaceDisplays;
    for (const auto& [where, picture] : pictures_) {
        if (!picture.url) continue;
        std::string uuid;
        for (const auto& [key, group] : groups_)
            for (const SimSpace& sp : group.spaces)
                if (sp.id == where.second) uuid = sp.uuid;
        // A delayed picture can arrive after its Space was removed. No group holds that id then,
        // the uuid stays empty and the entry is left out.
        if (!uuid.empty()) spaceDisplays[uuid][screenIdentifier(where.first)] = storeEntry(*picture.url);
    }
    plist::Dictionary bySpace;
    for (auto& [uuid, entries] : spaceDisplays) {
        plist::Dictionary space;
        space["Displays"] = plist::Value(std::move(entries));
        bySpace[uuid] = plist::Value(std::move(space));
    }
    store["Spaces"] = plist::Value(std::move(bySpace));

    plist::Array monitors;
    for (const auto& [key, group] : groups_) {
        plist::Array spaces;
        for (const SimSpace& sp : group.spaces) spaces.push_back(spaceValue(sp));
        // Key 0 is the group shared by all screens and has no display to look up, so it is written
        // as "Main".
        const SimDisplay* d = key ? displays.online(key) : nullptr;
        plist::Dictionary monitor;
        monitor["Display Identifier"] = plist::Value(d ? displayIdentifier(*d) : std::string("Main"));
        monitor["Spaces"] = plist::Value(std::move(spaces));
        monitors.push_back(plist::Value(std::move(monitor)));
    }
    plist::Dictionary management;
    management["Monitors"] = plist::Value(std::move(monitors));
    plist::Dictionary configuration;
    configuration["Management Data"] = plist::Value(std::move(management));
    plist::Dictionary preferences;
    preferences["SpacesDisplayConfiguration"] = plist::Value(std::move(configuration));

    const std::string storeFolder = storeHome_ + "/Library/Application Support/com.apple.wallpaper/Store";
    const std::string preferencesFolder = storeHome_ + "/Library/Preferences";
    // Each file is written on its own and failures are ignored, so a change to the Spaces succeeds
    // even if the store cannot be written.
    if (files::createFolders(storeFolder))
        (void)files::atomicWrite(storeFolder + "/Index.plist", plist::toXml(plist::Value(store)), 0600, false);
    if (files::createFolders(preferencesFolder))
        (void)files::atomicWrite(preferencesFolder + "/com.apple.spaces.plist", plist::toXml(plist::Value(preferences)),
                                 0600, false);
}

// The event names neither display nor Space, so a listener has to ask for the new state.
void SpacesWorld::announceSwitch() { world_.broadcast(Json{{"event", "spaces.active-changed"}}); }

// Appends a Space to the group of the screen behind the display, which for a mirror is its source.
// Only a switch is announced: a Space added without makeCurrent updates the files and the
// generation but broadcasts nothing.
Result<std::uint64_t> SpacesWorld::addSpace(DisplayID display, bool fullscreen, const std::string& owner, bool makeCurrent) {
    DisplayID screen = 0;
    Group* group = groupOf(display, &screen);
    if (!group) return Error("display " + std::to_string(display) + " is not a screen");
    group->spaces.push_back(makeSpace(fullscreen ? kFullscreenSpaceType : kDesktopSpaceType, owner));
    std::uint64_t id = group->spaces.back().id;
    world_.log("space-add display=" + std::to_string(screen) + " space=" + std::to_string(id) +
               (fullscreen ? " type=fullscreen" : " type=desktop") + (owner.empty() ? "" : " owner=" + owner));
    changed();
    // The result can be dropped, as the Space was just added to this same screen's group and so is
    // found there.
    if (makeCurrent) (void)switchSpace(screen, id);
    return id;
}

// The Space must belong to the group of this display's screen; an id from another screen's group
// is refused.
Status SpacesWorld::switchSpace(DisplayID display, std::uint64_t space) {
    DisplayID screen = 0;
    Group* group = groupOf(display, &screen);
    if (!group) return Error("display " + std::to_string(display) + " is not a screen");
    if (std::none_of(group->spaces.begin(), group->spaces.end(), [&](const SimSpace& s) { return s.id == space; }))
        return Error("display " + std::to_string(screen) + " has no Space " + std::to_string(space));
    // Choosing the Space that is already current succeeds without a log line, a new generation or
    // an event.
    if (group->current == space) return Status::success();
    group->current = space;
    // Logged as display 0 when the screens share a group, since they all switch together.
    world_.log("space-switch display=" + std::to_string(separate_ ? screen : 0) + " space=" + std::to_string(space));
    changed();
    announceSwitch();
    return Status::success();
}

// Space ids are unique across groups, so the search needs no display and ends at the first match.
// Pictures set on the Space go with it.
Status SpacesWorld::removeSpace(std::uint64_t space) {
    for (auto& [key, group] : groups_) {
        auto it = std::find_if(group.spaces.begin(), group.spaces.end(), [&](const SimSpace& s) { return s.id == space; });
        if (it == group.spaces.end()) continue;
        // Only desktop Spaces count: with one desktop and two fullscreen Spaces, either fullscreen
        // one can go but the desktop cannot.
        bool lastDesktop = !it->fullscreen() && std::count_if(group.spaces.begin(), group.spaces.end(),
                                                               [](const SimSpace& s) { return !s.fullscreen(); }) == 1;
        if (lastDesktop) return Error("a screen keeps at least one desktop Space");
        // Both facts about the Space are taken before erase, which invalidates the iterator.
        bool wasCurrent = group.current == space;
        group.spaces.erase(it);
        std::erase_if(pictures_, [&](const auto& item) { return item.first.second == space; });
        world_.log("space-remove space=" + std::to_string(space));
        // Falls back to the first desktop Space left, which exists because of the check above.
        // With desktops 1 and 3 and fullscreen 2 showing, removing 2 shows 1.
        if (wasCurrent)
            for (const SimSpace& s : group.spaces)
                if (!s.fullscreen()) {
                    group.current = s.id;
                    break;
                }
        changed();
        if (wasCurrent) announceSwitch();
        return Status::success();
    }
    return Error("no Space " + std::to_string(space));
}

// Only the main display's group survives the change, moving between key 0 and the main display's
// ID. The other groups are dropped, and groupOf gives those screens a fresh desktop Space when
// they are next asked for.
void SpacesWorld::setSeparateSpaces(bool separate) {
    if (separate == separate_) return;
    DisplayID main = screenOf(world_.concern<DisplayWorld>()->mainDisplay());
    // Must run before separate_ changes, because groupOf chooses its key by that flag.
    Group* kept = groupOf(main);
    // A copy, since clear() destroys the group that kept points to. Afterwards kept is only tested
    // for null.
    Group carried = kept ? *kept : Group{};
    groups_.clear();
    separate_ = separate;
    if (kept) groups_[separate ? main : 0] = std::move(carried);
    world_.log(std::string("spaces separate=") + (separate ? "on" : "off"));
    changed();
    announceSwitch();
}

// The display's own default comes first, then the one for all displays, and last a picture with
// nothing set, which shows its initial colour.
SimDesktopPicture SpacesWorld::defaultPicture(DisplayID screen) const {
    if (auto it = defaults_.find(screen); it != defaults_.end()) return solidColourFile(it->second);
    if (defaultAll_) return solidColourFile(*defaultAll_);
    return solidColourFile(SimDesktopPicture{});
}

// Backs a plain colour with a small picture file in the store home, so that a program asking for
// the picture gets a url. Pictures that already have one, and worlds without a store home, pass
// through unchanged.
SimDesktopPicture SpacesWorld::solidColourFile(const SimDesktopPicture& picture) const {
    if (picture.url || storeHome_.empty()) return picture;
    const std::uint8_t r = channel(picture.colour.red), g = channel(picture.colour.green), b = channel(picture.colour.blue);
    char name[16];
    // The file name is the colour in hex: red 1, green 0.5 and blue 0 give FF8000.ppm.
    std::snprintf(name, sizeof name, "%02X%02X%02X", r, g, b);
    const std::string folder = storeHome_ + "/Library/Desktop Pictures/Solid Colours";
    const std::string path = folder + "/" + name + ".ppm";
    // Keyed by the full path, so after a change of store home the file is looked for again in the
    // new folder.
    if (auto known = solidColours_.find(path); known != solidColours_.end()) return known->second;
    // A binary portable pixmap: the simplest picture file the image reader knows.
    constexpr int kSide = 4;
    // The header takes 11 bytes and the 16 pixels 48, so the file has 59 bytes.
    std::string bytes = "P6\n" + std::to_string(kSide) + " " + std::to_string(kSide) + "\n255\n";
    for (int i = 0; i < kSide * kSide; ++i) bytes += {char(r), char(g), char(b)};
    // A readable file already at this path is used as it is; it is written only when reading
    // fails.
    auto image = imaging::readImageFile(path);
    if (!image) {
        // If the file cannot be made or read back, the caller still gets the plain colour, only
        // without a url.
        if (!files::createFolders(folder) || !files::atomicWrite(path, bytes)) return picture;
        image = imaging::readImageFile(path);
        if (!image) return picture;
    }
    SimDesktopPicture shown = picture;
    shown.url = QUrl::fromLocalFile(QString::fromStdString(path)).toString(QUrl::FullyEncoded).toStdString();
    shown.image = *image;
    solidColours_[path] = shown;
    return shown;
}

std::optional<SimDesktopPicture> SpacesWorld::picture(DisplayID screen) {
    // Mirrors are refused here, not resolved. Zero needs its own test because screenOf gives 0 for
    // a display that is not online, which would make 0 equal to itself.
    if (screenOf(screen) != screen || !screen) return std::nullopt;
    auto current = currentSpace(screen);
    if (!current) return std::nullopt;
    // A picture belongs to one screen and one Space, so switching Spaces can change what is shown.
    // A Space without its own picture shows the default.
    if (auto it = pictures_.find({screen, current->id}); it != pictures_.end()) return it->second;
    return defaultPicture(screen);
}

// All checks are made before the lag starts, so a refusal is immediate and only the change itself
// is delayed. With a lag, success means that the picture was accepted, not that it is already
// showing.
Status SpacesWorld::setPicture(DisplayID screen, const std::string& url, const DesktopImageOptions& options,
                               const std::string& by, std::optional<std::uint64_t> space) {
    if (!screen || screenOf(screen) != screen)
        return Error("The screen is not available.", kFileReadUnknownError, kCocoaErrorDomain);
    // A forced failure is tested before the url is looked at, so it gives its own code even for a
    // file that does not exist.
    if (auto it = failures_.find(screen); it != failures_.end())
        return Error("The desktop picture could not be set.", it->second, kCocoaErrorDomain);
    QUrl parsed(QString::fromStdString(url));
    if (!parsed.isValid() || !parsed.isLocalFile())
        return Error("The picture is not a file.", kFileReadUnsupportedSchemeError, kCocoaErrorDomain);
    std::string path = parsed.toLocalFile().toStdString();
    // The pixels are read now and kept with the picture, so deleting the file during the lag does
    // not change what appears.
    auto image = imaging::readImageFile(path);
    // A file that exists but cannot be read as an image gives 259, and a missing one gives 260.
    if (!image)
        return Error(image.error().message, files::exists(path) ? kFileReadCorruptFileError : kFileReadNoSuchFileError,
                     kCocoaErrorDomain);
    // The Space is fixed at the time of the call. If the user switches away during the lag, the
    // picture still goes to the Space that was current when it was requested.
    std::uint64_t target = space ? *space : currentSpace(screen)->id;
    auto own = spaces(screen);
    // This matters for a Space named by the caller, which may belong to another screen or not
    // exist. The error carries no code.
    if (std::none_of(own.begin(), own.end(), [&](const SimSpace& s) { return s.id == target; }))
        return Error("display " + std::to_string(screen) + " has no Space " + std::to_string(target));
    SimDesktopPicture picture;
    picture.url = url;
    picture.options = options;
    picture.image = *image;
    std::string line = "set-desktop display=" + std::to_string(screen) + " space=" + std::to_string(target) + " url=" + url;
    if (options.imageScaling) line += " scaling=" + std::to_string(*options.imageScaling);
    if (options.allowClipping) line += std::string(" clipping=") + (*options.allowClipping ? "on" : "off");
    if (options.fillColor) line += " fill";
    world_.log(line + " by=" + by);
    // Captures copies because it may run after this call has returned. It also holds this, so the
    // object has to outlive the scheduled work.
    auto apply = [this, screen, target, picture] {
        pictures_[{screen, target}] = picture;
        lastSet_[screen] = *picture.url;
        changed();
    };
    // Without a lag the change is made before returning, so the caller's next reading already
    // shows it.
    if (lag_ > Seconds::zero()) world_.schedule(lag_, apply);
    else apply();
    return Status::success();
}

// A failure stays in force for each later attempt on this screen until it is cleared with an empty
// code.
void SpacesWorld::setFailure(DisplayID screen, std::optional<std::int64_t> code) {
    if (code) failures_[screen] = *code;
    else failures_.erase(screen);
}

// Gathers what renderDesktop needs for a display. Mirrors are accepted and give the desktop of
// their source. For a display that is not online only the generation and a zero screen are filled
// in.
ShownDesktop SpacesWorld::shownDesktop(DisplayID display) {
    ShownDesktop shown;
    shown.generation = generation_;
    shown.screen = screenOf(display);
    auto current = currentSpace(display);
    if (!current) return shown;
    shown.space = current->id;
    shown.fullscreen = current->fullscreen();
    // A fullscreen Space covers the desktop, so it gives opaque black and no picture.
    if (shown.fullscreen) {
        shown.fill = {0, 0, 0, 1};
        return shown;
    }
    // Passes the resolved screen, not the display, because picture() returns nothing for a mirror.
    SimDesktopPicture p = *picture(shown.screen);
    shown.image = p.image;
    shown.options = p.options;
    // Behind an image the fill is its fillColor, or opaque black when unset. Without an image the
    // plain colour is the whole desktop and fillColor is not used.
    shown.fill = p.image ? p.options.fillColor.value_or(DesktopColour{0, 0, 0, 1}) : p.colour;
    return shown;
}

// Only reads what is stored. Pictures list those that were set on a Space, not the defaults, and a
// delayed one is missing until its lag is over. A shared group appears as display 0.
void SpacesWorld::describe(Json& state) const {
    Json groups = Json::array();
    for (const auto& [key, group] : groups_) {
        Json list = Json::array();
        for (const SimSpace& s : group.spaces)
            list.push_back({{"id", s.id}, {"uuid", s.uuid}, {"type", s.type}, {"owner", s.owner}});
        groups.push_back({{"display", key}, {"current", group.current}, {"spaces", list}});
    }
    Json pictures = Json::array();
    for (const auto& [where, p] : pictures_)
        pictures.push_back({{"display", where.first}, {"space", where.second}, {"url", p.url.value_or("")},
                            {"options", toJson(p.options)}});
    state["spaces"] = {{"separate", separate_}, {"managedSpacesAvailable", managedAvailable_},
                       {"managedSpacesMalformed", managedMalformed_}, {"screens", groups}};
    state["desktop"] = {{"lag", lag_.count()}, {"pictures", pictures}};
}

// Paints the whole buffer with the fill, then draws the picture centred over it by taking the
// nearest source pixel. The buffer must have height rows of bytesPerRow bytes, each with room for
// four bytes per pixel.
void renderDesktop(const ShownDesktop& desktop, std::uint8_t* bgra, int width, int height, std::size_t bytesPerRow) {
    const DesktopColour& f = desktop.fill;
    // In the buffer's blue, green, red, alpha order. The fill is drawn opaque whatever its own
    // alpha says.
    const std::uint8_t fill[4] = {channel(f.blue), channel(f.green), channel(f.red), 255};
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = bgra + y * bytesPerRow;
        for (int x = 0; x < width; ++x) std::memcpy(row + 4 * x, fill, 4);
    }
    const gpu::PixelBuffer* image = desktop.image.get();
    // The fill is already in place, so leaving here shows the plain colour. The size checks also
    // keep the divisions below away from zero.
    if (!image || image->width() <= 0 || image->height() <= 0 || width <= 0 || height <= 0) return;
    double w = image->width(), h = image->height();
    double sx = width / w, sy = height / h;
    // Unset options get their defaults here: scaling 3 and clipping on.
    auto scaling = static_cast<DesktopImageScaling>(desktop.options.imageScaling.value_or(3));
    bool clip = desktop.options.allowClipping.value_or(true);
    double dw = w, dh = h;
    switch (scaling) {
    case DesktopImageScaling::axesIndependently: dw = width; dh = height; break;
    case DesktopImageScaling::none: break;
    // Scales as in the default case but by at most 1, so a small picture is not enlarged: 50x50 on
    // a 100x100 screen stays 50x50.
    case DesktopImageScaling::proportionallyDown: {
        double s = std::min(1.0, clip ? std::max(sx, sy) : std::min(sx, sy));
        dw = w * s; dh = h * s;
        break;
    }
    // With clipping the larger ratio is used, so the picture covers the screen and the excess is
    // cut off; without it the smaller one, so all of it fits with fill around it. For a 200x100
    // picture on 100x100 the ratios are 0.5 and 1, giving 200x100 or 100x50.
    default: {
        double s = clip ? std::max(sx, sy) : std::min(sx, sy);
        dw = w * s; dh = h * s;
        break;
    }
    }
    // Negative when the picture is larger than the screen: 200 wide on 100 gives a left of -50.
    double left = (width - dw) / 2, top = (height - dh) / 2;
    // A pixel is drawn when its centre lies inside the picture. With a width of 5 on a screen of
    // 10, left is 2.5, so x0 is 2 and x1 is 7, which is exactly five pixels. The limits keep both
    // ends inside the buffer.
    int x0 = std::max(0, int(std::ceil(left - 0.5))), x1 = std::min(width, int(std::ceil(left + dw - 0.5)));
    int y0 = std::max(0, int(std::ceil(top - 0.5))), y1 = std::min(height, int(std::ceil(top + dh - 0.5)));
    if (x0 >= x1 || y0 >= y1) return;
    // The source column for each x is the same in all rows, so it is worked out once. With left at
    // -50 and no scaling, x 0 gives 50.5 and so column 50. The clamp catches rounding at the
    // edges.
    std::vector<int> columns(std::size_t(x1 - x0));
    for (int x = x0; x < x1; ++x)
        columns[std::size_t(x - x0)] = std::clamp(int((x + 0.5 - left) * w / dw), 0, image->width() - 1);
    for (int y = y0; y < y1; ++y) {
        int sy0 = std::clamp(int((y + 0.5 - top) * h / dh), 0, image->height() - 1);
        const std::uint8_t* src = image->baseAddress() + sy0 * image->bytesPerRow();
        std::uint8_t* dst = bgra + y * bytesPerRow;
        for (int x = x0; x < x1; ++x) {
            const std::uint8_t* s = src + 4 * columns[std::size_t(x - x0)];
            std::uint8_t* d = dst + 4 * x;
            unsigned a = s[3];
            if (a == 255) {
                std::memcpy(d, s, 3);
            } else {  // premultiplied source over the opaque fill
                // The source colour is already multiplied by its alpha, so only the fill is
                // scaled, and adding 127 rounds to the nearest. A source of 64 with alpha 128 over
                // 200 gives 64 + 100 = 164. The sum stays within 255 as long as no colour exceeds
                // its alpha.
                for (int c = 0; c < 3; ++c) d[c] = std::uint8_t(s[c] + (d[c] * (255 - a) + 127) / 255);
            }
            d[3] = 255;
        }
    }
}

}  // namespace platform::sim
