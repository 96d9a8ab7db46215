/*
 * Acts as the person at a simulated Mac: it starts a world from a scenario, runs Vistrel there as
 * a real process, and sends it clicks, drags and scrolls as simulator commands. What the person
 * sees comes back the same way, as JSON listings of menus, windows, controls and displays, and as
 * screenshots. A world must be started before anything else is called, and a launch sets the
 * process and guard that the later methods use. Waits go through pollUntil, which also watches the
 * seated person's Vistrel and gives up once it has ended unexpectedly. The free functions at the
 * end turn pictures and gamma tables into numbers a case can compare.
 */
#include "tests/acceptance/support/Person.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "Vistrel/foundation/BuildIdentity.h"
#include "platform/core/Defaults.h"
#include "platform/core/Files.h"

namespace acceptance {

namespace files = platform::files;

namespace {

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// <suite>-<case> of the running case, safe as a file name.
std::string caseName() {
    // GoogleTest has no current test outside a running case, so the pointer can be null here.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "-" + info->name() : "outside-a-case";
    // Parameterised suites and cases carry slashes in their names, which would otherwise be read
    // as folders in the artifact's path.
    std::replace(name.begin(), name.end(), '/', '-');
    return name;
}

// Coordinates reach the simulator with one decimal: 12.34 goes out as "12.3".
std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

// Searching backwards from position 0 tries only the beginning of the text. An empty `start`
// matches everything, which is why itemTitled rules out an empty title itself.
bool startsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// The item of `items` whose title starts with `title` (an exact title first).
const Json* itemTitled(const Json& items, const std::string& title) {
    // The result points into `items`, so the caller must keep that value alive while using it.
    if (!items.is_array()) return nullptr;
    // The exact title gets a pass of its own. Looking for "Display 1" among "Display 10" and
    // "Display 1" must give the second item, which a single pass by beginning would miss.
    for (const auto& item : items)
        if (item.value("title", std::string()) == title) return &item;
    for (const auto& item : items)
        if (!title.empty() && startsWith(item.value("title", std::string()), title)) return &item;
    return nullptr;
}

}  // namespace

std::string scenario(const std::string& name) { return std::string(VISTREL_ACCEPTANCE_SCENARIOS) + "/" + name + ".json"; }

namespace {
std::function<void()>& waitingWork() {
    static std::function<void()> work;
    return work;
}
}  // namespace

// The work stays set for the whole process, across cases, until another call replaces it; an empty
// function turns it off. Whatever it captures must live as long as it is set.
void whileWaiting(std::function<void()> work) { waitingWork() = std::move(work); }

namespace {
// The person of the running case: every wait watches their Vistrel.
Person*& seated() {
    // Handed out by reference, so the constructor and destructor can assign it.
    static Person* person = nullptr;
    return person;
}
}  // namespace

// Looks with `done` at most once per `interval`, the first time at once, while the waiting work
// runs on every round. The result is true only if `done` held; a deadline or a lost Vistrel gives
// false.
bool pollUntil(const std::function<bool()>& done, double deadline, double interval) {
    Person* person = seated();
    bool lost = false;
    auto next = std::chrono::steady_clock::now();
    // A lost Vistrel also has to stop the wait, so the inner function returns true for it, and
    // `!lost` then turns the result back into false.
    return integration::waitUntil(
        [&] {
            if (waitingWork()) waitingWork()();
            const auto now = std::chrono::steady_clock::now();
            if (now < next) return false;
            next = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(interval));
            if (done()) return true;
            // Asked only after `done` has said no, so a condition that is already met still counts
            // when Vistrel has gone.
            return lost = person && person->vistrelLost();
        },
        deadline) && !lost;
}

namespace {

// As pollUntil, but the first look comes an interval from now (pollUntil's
// is at once): for a look that must differ in time from the one just taken.
bool secondLookUntil(const std::function<bool()>& done, double deadline, double interval = 0.25) {
    // The exchange yields true on the first round alone, which skips `done` there. The first real
    // look therefore comes one interval after the call.
    bool first = true;
    return pollUntil([&] { return !std::exchange(first, false) && done(); }, deadline, interval);
}

}  // namespace

Person::Person() : bundle_(integration::bundleDir()) {
    // The first person built holds the seat until destroyed. A second one made meanwhile can act,
    // but waits go on watching the first one's Vistrel.
    if (!seated()) seated() = this;
}

Person::~Person() {
    // The seat is given up first, so no later wait reaches a person that no longer exists.
    if (seated() == this) seated() = nullptr;
    if (app_ && app_->running()) {
        (void)world_->sim({"menu", "click", "Quit"});
        (void)app_->wait(30);
    }
    app_.reset();
    // A guard that outlived Vistrel is killed, so that it does not run on into the next case.
    if (guard_ && !guard_->hasExited()) (void)guard_->signal(SIGKILL);
}

// The other methods use `world_` without checking it, so a case must stop when this returns false.
bool Person::sitDownAt(const std::string& scenarioName) {
    auto started = integration::SimEnvironment::start(scenarioName, 20);
    if (!started) {
        ADD_FAILURE() << "the world did not start: " << started.error().message;
        return false;
    }
    world_ = std::move(*started);
    return true;
}

std::string Person::home() const { return world_->folder() + "/home"; }

bool Person::installVistrel(const std::string& built) {
    namespace fs = std::filesystem;
    // The copy lives under the world's own home, so a case can run Vistrel from an Applications
    // folder and leave the built bundle where it is.
    const std::string installed = home() + "/Applications/Vistrel.app";
    std::error_code ec;
    fs::create_directories(home() + "/Applications", ec);
    // Hard links spare copying the whole bundle, but linked files share their content with the
    // build: a case that writes into one in place changes the built file too.
    fs::copy(built, installed, fs::copy_options::recursive | fs::copy_options::create_hard_links, ec);
    if (ec) {  // another file system
        // The failed attempt may have left part of the bundle behind, so it is cleared before the
        // full copy. Both calls overwrite `ec`, and the check below therefore judges the last copy
        // alone.
        fs::remove_all(installed, ec);
        fs::copy(built, installed, fs::copy_options::recursive, ec);
    }
    if (ec) {
        ADD_FAILURE() << "cannot install " << built << " in " << installed << ": " << ec.message();
        return false;
    }
    // Launches take their paths from `bundle_`, so from here on they run the installed copy; after
    // a failed install they keep using the earlier bundle.
    bundle_ = installed;
    return true;
}

// Writes settings as an earlier session would have left them, so it belongs before the launch that
// is to read them.
bool Person::rememberColours(const std::string& uuid, const std::map<std::string, double>& adjustment) {
    using platform::plist::Value;
    platform::plist::Dictionary values;
    for (const auto& [key, value] : adjustment) values.emplace(key, Value(value));
    platform::Defaults settings(home() + "/.config/vistrel/Preferences", vistrel::kSettingsDomain);
    settings.set("selectedDisplayKey", Value(uuid));
    // The dictionary holds this one display: {"saturationIndex": 4.0} for display U is stored as
    // {U: {"saturationIndex": 4.0}}. A second call for another display replaces the first one's
    // colours instead of adding to them.
    settings.set("adjustmentsByDisplayKey", Value(platform::plist::Dictionary{{uuid, Value(values)}}));
    if (!settings.lastWriteStatus().ok()) ADD_FAILURE() << settings.lastWriteStatus().error().message;
    return settings.lastWriteStatus().ok();
}

std::string Person::artifactsFolder() {
    // Without the variable the pictures land below the current folder.
    const char* binary = std::getenv("VISTREL_BINARY_DIR");
    const std::string folder = std::string(binary ? binary : ".") + "/test-artifacts/acceptance";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return folder;
}

// ---- Vistrel ----

bool Person::launchVistrel(const std::vector<std::string>& arguments, double deadline) {
    // Replaces the process held from an earlier launch; a case that relaunches should have seen
    // that one end.
    app_ = world_->spawn(bundle_ + "/Contents/MacOS/Vistrel", arguments);
    // Cleared for the new process, or the expected end of the previous one would hide a crash of
    // this one.
    endExpected_ = endReported_ = false;
    if (!app_) return false;
    // The wait also ends when the process does, to avoid sitting out the deadline. The item is
    // therefore looked for once more to tell the two outcomes apart.
    if (!pollUntil([&] { return !statusItem().is_null() || !app_->running(); }, deadline) || statusItem().is_null()) {
        // vistrelLost has then already added a failure with the exit status and the log, so no
        // second one follows.
        if (vistrelLost()) return false;
        ADD_FAILURE() << "Vistrel's status item never showed in the menu bar\n" << vistrelLog();
        return false;
    }
    // The guard is found as a child of this very process, by the path of its program. Without it
    // guardRunning and waitUntilGuardEnds would have nothing to ask.
    guard_ = integration::findChildProcess(
        app_->pid(), bundle_ + "/Contents/Helpers/Vistrel Recovery.app/Contents/MacOS/VistrelGuard", 20);
    if (!guard_) {
        ADD_FAILURE() << "Vistrel runs no recovery guard";
        return false;
    }
    return true;
}

// The caller owns the second process. `app_`, `guard_` and the flags stay with the first, so waits
// do not notice when this one ends.
std::unique_ptr<integration::ChildProcess> Person::launchAnotherVistrel(const std::vector<std::string>& arguments) {
    return world_->spawn(bundle_ + "/Contents/MacOS/Vistrel", arguments);
}

bool Person::vistrelRunning() { return app_ && app_->running(); }

integration::RunResult Person::quitVistrel(double deadline) {
    // Choosing the item also marks the end as expected. A failed choice has already been reported
    // by the time the empty result is returned.
    if (!chooseFromStatusMenu({"Quit Vistrel"})) return {};
    integration::RunResult end = app_->wait(deadline);
    // Added to the standard error because cases print that text when the exit code is not 0.
    if (end.exitCode != 0) end.standardError += world_->sanitizerNotes();
    return end;
}

void Person::killVistrel() {
    // Marked before the signal: a wait that found the process gone without the mark would report
    // it as lost.
    expectVistrelToEnd();
    app_->signal(SIGKILL);
    (void)app_->wait(20);
}

void Person::stopVistrel() {
    expectVistrelToEnd();  // its guard ends it
    // A stopped process still exists, so it counts as running until something kills it.
    app_->signal(SIGSTOP);
}

// Tells whether Vistrel ended without the case asking for it, and reports the first such discovery
// as a failure with everything known about the end.
bool Person::vistrelLost() {
    // Later waits get the same answer at once and add no further failures.
    if (endReported_) return true;
    if (endExpected_ || !app_ || app_->running()) return false;
    // Set before the evidence is gathered. The wait for the alert below calls
    // integration::waitUntil directly, because pollUntil would come back to this method and stop
    // on the spot.
    endReported_ = true;
    const integration::RunResult end = app_->wait(5);
    std::string exit = end.signal ? "ended by signal " + std::to_string(*end.signal) + " (" + strsignal(*end.signal) + ")"
                                  : "exited with status " + std::to_string(end.exitCode);
    // Its guard puts the display back before it asks; a crash it saw has an alert too.
    std::vector<std::string> alert;
    (void)integration::waitUntil([&] { return !(alert = guardAlert()).empty() || !guardRunning(); }, 10);
    std::string asked;
    for (const auto& text : alert) asked += "  " + text + "\n";
    // Trailing blanks are cut off. For text that is all blanks the search gives npos, and npos + 1
    // wraps to 0, leaving an empty string.
    std::string errors = end.standardError.substr(0, end.standardError.find_last_not_of(" \n") + 1);
    if (errors.size() > 4000) errors = "…" + errors.substr(errors.size() - 4000);
    ADD_FAILURE() << "Vistrel is gone (" << exit << ") while the case still needs it: nothing it waits for can come.\n"
                  << (asked.empty() ? "Its guard shows no alert.\n" : "Its guard's alert:\n" + asked)
                  << (errors.empty() ? "" : "Its standard error ends:\n" + errors + "\n") << "Its log ends:\n"
                  << vistrelLog();
    return true;
}

bool Person::guardRunning() const { return guard_ && !guard_->hasExited(); }

// Knows the alert by its "Reopen safely" button in a window that is not Vistrel's, and returns the
// titles of all that window's controls. An empty list means no such alert is on screen.
std::vector<std::string> Person::guardAlert() const {
    for (const auto& w : windowsWithControls())
        if (w.onScreen && w.owner != "Vistrel") {
            std::vector<std::string> texts;
            bool asks = false;
            for (const auto& c : w.controls) {
                asks = asks || (c.role == "button" && c.title == "Reopen safely");
                texts.push_back(c.title);
            }
            if (asks) return texts;
        }
    return {};
}

// Does not use pollUntil, since the guard may well be waited for after Vistrel has gone, which
// would cut that wait short.
bool Person::waitUntilGuardEnds(double deadline) {
    return guard_ && integration::waitUntil([&] { return guard_->hasExited(); }, deadline);
}

// Returns full paths rather than a count, so a comparison with an empty list prints which reports
// were found.
std::vector<std::string> Person::crashReports() const {
    std::vector<std::string> found;
    const std::string folder = home() + "/Library/Logs/DiagnosticReports";
    for (const std::string& sub : {std::string(), std::string("/Retired")})
        for (const auto& name : files::listFolder(folder + sub))
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ips") == 0) found.push_back(folder + sub + "/" + name);
    return found;
}

// Counts the completed launches in the whole log; a log that cannot be read counts as 0, so
// polling simply goes on.
std::size_t Person::launchesSettled() const {
    const std::string log = files::readFile(home() + "/Library/Logs/Glowmere/Glowmere.log").valueOr("");
    const std::string line = "setup presentation completed";
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
}

std::string Person::vistrelLog() const {
    const std::string log = files::readFile(home() + "/Library/Logs/Glowmere/Glowmere.log").valueOr("");
    // The end is what a failure needs.
    return log.size() > 12000 ? "…" + log.substr(log.size() - 12000) : log;
}

// ---- the status menu ----

Json Person::statusItem() const {
    Json menu = simJson({"menu"});
    if (!menu.is_object()) return Json();  // a look that failed shows nothing
    for (const auto& item : menu.value("items", Json::array()))
        if (item.value("owner", std::string()) == "Vistrel") return item;
    return Json();
}

int Person::statusItemCount(const std::string& owner) const {
    int n = 0;
    const Json menu = simJson({"menu"});
    if (!menu.is_object()) return 0;
    for (const auto& item : menu.value("items", Json::array()))
        if (item.value("owner", std::string()) == owner) ++n;
    return n;
}

Json Person::statusMenuItem(const std::vector<std::string>& path) const {
    // `level` and `found` point into this local value, so the match is copied out at the end.
    Json item = statusItem();
    if (item.is_null()) return item;
    // The top level hangs under "menu", while deeper items carry their own "items". For the path
    // {A, B}, A is sought in the menu's items and B in A's.
    const Json* level = item.contains("menu") ? &item["menu"] : nullptr;
    const Json* found = nullptr;
    for (const auto& title : path) {
        if (!level || !level->contains("items")) return Json();
        found = itemTitled((*level)["items"], title);
        if (!found) return Json();
        level = found;
    }
    return found ? *found : Json();
}

bool Person::chooseFromStatusMenu(const std::vector<std::string>& path) {
    // Marked before the click, since Vistrel may be gone before the command returns.
    if (!path.empty() && path.front() == "Quit Vistrel") expectVistrelToEnd();
    // Each title of the path is an argument of its own, so titles with spaces need no quoting.
    std::vector<std::string> arguments{"menu", "click"};
    arguments.insert(arguments.end(), path.begin(), path.end());
    auto chosen = world_->sim(arguments, 20);
    if (chosen.exitCode != 0) {
        ADD_FAILURE() << "could not choose " << joined(path) << " from the status menu: " << chosen.standardError;
        return false;
    }
    return true;
}

bool Person::waitUntilStatusMenu(const std::function<bool(const Json&)>& shows, double deadline) {
    return pollUntil([&] {
        Json item = statusItem();
        return !item.is_null() && shows(item);
    }, deadline);
}

// ---- windows and controls ----

namespace {

// Takes either a bare array or an object holding one under "controls". The listing is passed by
// value because it may be replaced by its own inner part.
std::vector<Control> controlsFrom(Json listing) {
    std::vector<Control> list;
    if (listing.is_object() && listing.contains("controls")) listing = listing["controls"];
    if (!listing.is_array()) return list;
    for (const auto& c : listing) {
        Control control;
        control.role = c.value("role", std::string());
        control.title = c.value("title", std::string());
        const Json f = c.value("frame", Json::array({0, 0, 0, 0}));
        // A control without a usable frame is dropped, as it could not be aimed at. One with no
        // frame at all gets zero size, which controlNow passes over.
        if (!f.is_array() || f.size() != 4) continue;
        control.x = f[0].get<double>(), control.y = f[1].get<double>();
        control.width = f[2].get<double>(), control.height = f[3].get<double>();
        control.enabled = c.value("enabled", true);
        if (c.contains("value")) control.value = c["value"];
        list.push_back(control);
    }
    return list;
}

// Keeps the order of the listing, on which controlNow relies to find the frontmost match.
std::vector<Window> windowsFrom(const Json& listing) {
    std::vector<Window> list;
    if (!listing.is_object()) return list;  // a look that failed shows no windows
    for (const auto& w : listing.value("windows", Json::array())) {
        Window window;
        window.number = w.value("number", 0u);
        window.owner = w.value("ownerName", std::string());
        window.title = w.value("name", std::string());
        const Json b = w.value("bounds", Json::array({0, 0, 0, 0}));
        window.x = b[0].get<double>(), window.y = b[1].get<double>();
        window.width = b[2].get<double>(), window.height = b[3].get<double>();
        window.layer = w.value("layer", 0);
        window.onScreen = w.value("onScreen", true);
        window.alpha = w.value("alpha", 1.0);
        if (w.contains("controls")) window.controls = controlsFrom(w["controls"]);
        list.push_back(window);
    }
    return list;
}

}  // namespace

std::vector<Window> Person::windows() const { return windowsFrom(simJson({"windows"})); }

std::vector<Window> Person::windowsWithControls() const { return windowsFrom(simJson({"windows", "--controls"})); }

std::optional<Window> Person::windowOf(const std::string& owner, const std::string& title) const {
    for (const auto& w : windows())
        if (w.owner == owner && w.title == title && w.onScreen) return w;
    return std::nullopt;
}

std::optional<Window> Person::waitForWindow(const std::string& owner, const std::string& title, double deadline) {
    std::optional<Window> found;
    // The assignment inside the condition keeps the window that was seen. Running out of time
    // gives nothing and adds no failure; that is left to the caller.
    pollUntil([&] { return (found = windowOf(owner, title)).has_value(); }, deadline);
    return found;
}

bool Person::noticeShows() const {
    for (const auto& w : windows())
        if (w.owner == "Vistrel" && w.onScreen &&
            (w.title.find("Ready in approx.") != std::string::npos || w.title.find("please wait") != std::string::npos ||
             w.title == "Ready."))
            return true;
    return false;
}

bool Person::waitUntilNoNotices(double deadline) {
    return pollUntil([&] { return !noticeShows(); }, deadline);
}

// One completed launch anywhere in the log is enough. Each of the two waits has the full deadline,
// so together they can take twice as long.
bool Person::waitUntilLaunchSettled(double deadline) {
    return pollUntil([&] { return launchesSettled() > 0; }, deadline) && waitUntilNoNotices(deadline);
}

std::optional<Window> Person::openControls(double deadline) {
    // An open window is returned as it is, without touching the status menu.
    if (auto open = windowOf("Vistrel", "Vistrel")) return open;
    if (!chooseFromStatusMenu({"Launch Controls"})) return std::nullopt;
    auto window = waitForWindow("Vistrel", "Vistrel", deadline);
    if (!window) ADD_FAILURE() << "the controls window did not open\n" << vistrelLog();
    return window;
}

std::vector<Control> Person::controlsOf(std::uint32_t window) const {
    return controlsFrom(simJson({"window", "controls", std::to_string(window)}));
}

std::optional<Control> Person::waitForControl(const std::string& title, const std::string& role, double deadline) {
    return waitForControlOf("Vistrel", title, role, deadline);
}

std::optional<Control> Person::waitForControlOf(const std::string& owner, const std::string& title, const std::string& role,
                                                double deadline) {
    // An empty owner means any program, and an empty role any kind of control.
    std::optional<Control> found;
    pollUntil([&] { return (found = controlNow(owner, title, role)).has_value(); }, deadline);
    if (!found) {
        // The failure lists what was on screen instead, so a changed title or a disabled control
        // shows up straight away.
        std::string seen;
        for (const auto& window : windowsWithControls())
            if ((owner.empty() || window.owner == owner) && window.onScreen)
                for (const auto& c : window.controls)
                    seen += "  " + std::to_string(window.number) + " " + c.role + " \"" + c.title + "\"" + (c.enabled ? "" : " (disabled)") + "\n";
        ADD_FAILURE() << "no control titled \"" << title << "\" in " << (owner.empty() ? "any program" : owner) << "'s windows; they show:\n"
                      << seen;
    }
    return found;
}

std::vector<Control> Person::vistrelControls() const {
    std::vector<Control> all;
    for (const auto& window : windowsWithControls())
        if (window.owner == "Vistrel" && window.onScreen) all.insert(all.end(), window.controls.begin(), window.controls.end());
    return all;
}

bool Person::click(const std::string& title, const std::string& role) { return clickWithin(title, role, 0.5); }

std::optional<Control> Person::controlNow(const std::string& owner, const std::string& title, const std::string& role) const {
    // Front to back: a popup's menu or a sheet over the controls window first.
    for (const auto& window : windowsWithControls()) {
        // Windows off screen are passed over, and below so are controls that are disabled or have
        // no area: a click on them would do nothing.
        if ((!owner.empty() && window.owner != owner) || !window.onScreen) continue;
        for (const auto& c : window.controls)
            if (c.title == title && (role.empty() || c.role == role) && c.enabled && c.width > 0 && c.height > 0) return c;
    }
    return std::nullopt;
}

std::optional<Control> Person::waitForStillControl(const std::string& owner, const std::string& title, const std::string& role) {
    // A panel may still be laying itself out after the last change: a person
    // aims once a second look finds the control where the first one did.
    std::optional<Control> last = waitForControlOf(owner, title, role);
    if (!last) return last;
    std::optional<Control> still;
    // Each look is compared with the previous sighting, not the first. A control first seen at x
    // 100, then at 120 and again at 120, is accepted on the third look.
    secondLookUntil([&] {
        auto again = controlNow(owner, title, role);
        if (again && again->x == last->x && again->y == last->y && again->width == last->width && again->height == last->height)
            still = again;
        // A control that vanishes for a moment leaves the last sighting in place.
        if (again) last = again;
        return still.has_value();
    }, 10, 0.1);
    // If it never stood still in those 10 seconds, the latest place is used rather than failing.
    return still ? still : last;
}

bool Person::clickIn(const std::string& owner, const std::string& title, const std::string& role) {
    auto control = waitForStillControl(owner, title, role);
    return control && clickAt(control->x + control->width / 2, control->y + control->height / 2);
}

bool Person::clickWithin(const std::string& title, const std::string& role, double fraction) {
    auto control = waitForStillControl("Vistrel", title, role);
    return control && clickAt(control->x + control->width * fraction, control->y + control->height / 2);
}

// `popup` is the title the pop-up bears now, its current choice; afterwards it bears the title of
// `item`.
bool Person::choose(const std::string& popup, const std::string& item) {
    // The pop-up shows the item once the pick went through.
    return click(popup, "popup") && click(item, "menuitem") && waitForControl(item, "popup", 20);
}

// Picks the first menu item with that beginning. Unlike choose, it returns once the click is sent
// and does not wait for the pop-up to change.
bool Person::chooseStartingWith(const std::string& popup, const std::string& prefix) {
    if (!click(popup, "popup")) return false;
    std::optional<Control> item;
    pollUntil([&] {
        for (const auto& c : vistrelControls())
            if (c.role == "menuitem" && c.title.rfind(prefix, 0) == 0) return (item = c).has_value();
        return false;
    }, 20);
    if (!item) ADD_FAILURE() << "no item starting with \"" << prefix << "\" in the menu of " << popup;
    return item && clickAt(item->x + item->width / 2, item->y + item->height / 2);
}

// Drags the knob from where it should be now to the place for `value`. It does not read the slider
// afterwards, so the case must check the effect.
bool Person::dragSlider(const std::string& title, double value, double minimum, double maximum) {
    auto slider = waitForControl(title, "slider");
    if (!slider || !(maximum > minimum)) return false;
    // The knob sits at the value's place along the track, a knob's half
    // width in from either end; a tall slider grows upwards.
    const bool vertical = slider->height > slider->width;
    const double length = vertical ? slider->height : slider->width;
    // The quarter keeps some track on very short sliders: 20 points long gives an inset of 5 and
    // leaves 10 to move along.
    const double inset = std::min(8.0, length / 4);
    auto along = [&](double v) {
        // On a slider 216 long from -1 to 1, the value 0.8 gives f = 0.9 and a place 8 + 200 * 0.9
        // = 188 from its start. Values out of range stop at the ends.
        const double f = std::clamp((v - minimum) / (maximum - minimum), 0.0, 1.0);
        return inset + (length - 2 * inset) * f;
    };
    // Without a reported value the knob is taken to be in the middle.
    const double now = slider->value.is_number() ? slider->value.get<double>() : (minimum + maximum) / 2;
    if (vertical) {
        const double x = slider->x + slider->width / 2, bottom = slider->y + slider->height;
        return dragBetween(x, bottom - along(now), x, bottom - along(value));
    }
    const double y = slider->y + slider->height / 2;
    return dragBetween(slider->x + along(now), y, slider->x + along(value), y);
}

// Positive `points` move towards the content further down, negative ones back up; the simulator
// takes the opposite sign.
bool Person::scrollControls(double points) {
    auto window = windowOf("Vistrel", "Vistrel");
    if (!window) return false;
    const double x = window->x + window->width / 2, y = inputY(window->y + window->height / 2);
    // The frames of all the controls together stand for the scroll position, which is not reported
    // itself.
    auto framesOf = [&] {
        std::vector<std::array<double, 4>> frames;
        for (const auto& c : controlsOf(window->number)) frames.push_back({c.x, c.y, c.width, c.height});
        return frames;
    };
    const auto before = framesOf();
    // The pointer goes over the window first, since a scroll is meant for what lies under it.
    if (!sim({"input", "move", number(x), number(y)}) || !sim({"input", "scroll", "0", number(-points), "--at", number(x), number(y)}))
        return false;
    // The app takes the scroll in its own time, and its layout follows: a
    // person waits until the content moves, then looks again until it stands
    // still before aiming at a control. Content already at its end does not
    // move; after a while a person takes that as the answer.
    auto last = before;
    (void)pollUntil([&] { return (last = framesOf()) != before; }, 5);
    // `last` holds the frames of the previous wait's final look. The comparison has to come before
    // the move, which overwrites them.
    return secondLookUntil([&] {
        auto now = framesOf();
        const bool still = now == last;
        last = std::move(now);
        return still;
    }, 10);
}

// `dx` and `dy` are distances in the arrangement of the displays, not in the view, and are scaled
// down for the pointer. True means only that the drag was sent; the new bounds may follow later.
bool Person::dragDisplayPicture(const std::string& uuid, double dx, double dy) {
    auto view = waitForControl(
        "Arrange Displays. Drag external display. Use the arrows to perfectly line up the external display with your main display");
    const Json moved = display(uuid);
    if (!view || !moved.contains("bounds")) return false;
    // The view draws the union of the online displays scaled to 96 % of its
    // bounds less an 8-point margin, centred.
    double left = 1e9, top = 1e9, right = -1e9, bottom = -1e9;
    // Displays that are off are left out, as they would stretch the union and shift every picture.
    for (const auto& d : displays()) {
        if (!d.value("online", true) || !d.contains("bounds")) continue;
        const Json& b = d["bounds"];
        left = std::min(left, b[0].get<double>()), top = std::min(top, b[1].get<double>());
        right = std::max(right, b[0].get<double>() + b[2].get<double>());
        bottom = std::max(bottom, b[1].get<double>() + b[3].get<double>());
    }
    // The tighter direction decides. A view of 316 by 216 and a union of 3000 by 1000 give the
    // smaller of 300/3000 and 200/1000, so a scale of 0.096, and a `dy` of 300 becomes a drag of
    // 28.8 points. The lower limit of 1 keeps an empty union from dividing by zero or less.
    const double scale = 0.96 * std::min((view->width - 16) / std::max(right - left, 1.0), (view->height - 16) / std::max(bottom - top, 1.0));
    const Json& b = moved["bounds"];
    // The union's centre lies on the view's centre, so the display's picture is as far from it as
    // their centres are apart, times the scale. With a union from 0 to 3000 and a display centred
    // at 2000, that is 500 * 0.096 = 48 points to the right.
    const double x = view->x + view->width / 2 + scale * (b[0].get<double>() + b[2].get<double>() / 2 - (left + right) / 2);
    const double y = view->y + view->height / 2 + scale * (b[1].get<double>() + b[3].get<double>() / 2 - (top + bottom) / 2);
    return dragBetween(x, y, x + scale * dx, y + scale * dy);
}

// Input takes the screen convention: y up from the main display's bottom edge.
double Person::inputY(double y) const {
    // Windows and controls are listed with y going down from the top. On a main display 900 high,
    // y 100 becomes 800; a point below that display comes out negative. The height is read anew
    // each time, so it follows a changed arrangement.
    for (const auto& d : displays())
        if (d.value("main", false) && d.contains("bounds")) return d["bounds"][3].get<double>() - y;
    return y;
}

bool Person::clickAt(double x, double y, const std::string& button) {
    return sim({"input", "click", number(x), number(inputY(y)), "--button", button});
}

bool Person::dragBetween(double x1, double y1, double x2, double y2) {
    return sim({"input", "drag", number(x1), number(inputY(y1)), number(x2), number(inputY(y2))});
}

bool Person::scrollAt(double x, double y) {
    const std::string upY = number(inputY(y));
    return sim({"input", "move", number(x), upY}) && sim({"input", "scroll", "0", "3", "--at", number(x), upY});
}

bool Person::moveTo(double x, double y) { return sim({"input", "move", number(x), number(inputY(y))}); }

bool Person::type(const std::string& text) { return sim({"input", "type", text}); }

bool Person::pressKey(int keyCode) { return sim({"input", "key", std::to_string(keyCode)}); }

// ---- what the displays show ----

QImage Person::screenshot(const std::string& display, const std::string& name) {
    // A repeated name within a case overwrites the earlier picture, so a wait leaves just its
    // latest look in the folder.
    const std::string path = artifactsFolder() + "/" + caseName() + "-" + name + ".png";
    auto shot = world_->sim({"screenshot", display, path}, 60);
    // No failure is added: a null picture lets a wait try again, and the caller has to check for
    // it.
    if (shot.exitCode != 0) return QImage();
    return QImage(QString::fromStdString(path));
}

QImage Person::waitUntilDisplayShows(const std::string& display, const std::string& name,
                                     const std::function<bool(const QImage&)>& shows, double deadline) {
    // Keeps the latest real picture even when it never showed what was wanted, so the case can
    // test it again and say what was there.
    QImage last;
    pollUntil([&] {
        QImage shot = screenshot(display, name);
        if (!shot.isNull()) last = shot;
        return !shot.isNull() && shows(shot);
    }, deadline, 0.5);
    return last;
}

Json Person::gammaTable(const std::string& display) const { return simJson({"get-gamma", display}); }

bool Person::waitUntilGamma(const std::string& display, const std::function<bool(const Json&)>& shows, double deadline) {
    return pollUntil([&] {
        Json table = gammaTable(display);
        return table.is_object() && shows(table);
    }, deadline);
}

// A failed look gives an empty array, so loops over the displays just do nothing.
Json Person::displays() const {
    Json state = simJson({"displays"});
    return state.is_object() && state.contains("displays") ? state["displays"] : Json::array();
}

Json Person::display(const std::string& uuid) const {
    // Some entries may have no text as their UUID, and get<std::string> throws on any other type.
    for (const auto& d : displays())
        if (d.value("uuid", Json()).is_string() && d["uuid"].get<std::string>() == uuid) return d;
    return Json();
}

Json Person::desktopPictures() const { return simJson({"desktop"}); }

Json Person::cursor() const {
    const Json state = simJson({"state"});
    return state.is_object() && state.contains("cursor") ? state["cursor"] : Json();
}

Json Person::finder() const { return simJson({"finder"}); }

std::vector<std::string> Person::worldLog() const { return world_->sim({"log"}).lines; }

// For commands that act: a refused one fails the case here, so callers need only pass on the
// result.
bool Person::sim(const std::vector<std::string>& arguments, double deadline) const {
    auto run = world_->sim(arguments, deadline);
    if (run.exitCode != 0) ADD_FAILURE() << "vistrel-sim " << joined(arguments) << "failed: " << run.standardError;
    return run.exitCode == 0;
}

// For looks, which stay silent when they fail, as waits repeat them.
Json Person::simJson(const std::vector<std::string>& arguments, double deadline) const {
    std::vector<std::string> all{"--json"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    auto run = world_->sim(all, deadline);
    if (run.exitCode != 0) return Json();
    // Parsing without exceptions yields a discarded value for broken output. It is neither null
    // nor an object or array, so callers must test is_object() or is_array() and not rely on
    // is_null().
    return Json::parse(joined(run.lines), nullptr, false);
}

// ---- reading pictures and tables ----

double greenness(const QImage& shot) {
    // The lowest value a pixel can reach, so a missing picture never passes as green.
    if (shot.isNull()) return -255;
    double sum = 0;
    int n = 0;
    // Samples the middle third each way, every second pixel: 320 by 180 points of a 1920 by 1080
    // picture. The menu bar and the edges stay out of it.
    for (int y = shot.height() / 3; y < shot.height() * 2 / 3; y += 2)
        for (int x = shot.width() / 3; x < shot.width() * 2 / 3; x += 2) {
            const QRgb c = shot.pixel(x, y);
            // How far green stands above the stronger of the other two: grey gives 0, and yellow
            // at (200, 220, 0) only 20.
            sum += qGreen(c) - std::max(qRed(c), qBlue(c));
            ++n;
        }
    return n ? sum / n : -255;
}

// The median over the patch of each pixel's strongest channel less its weakest, from 0 for grey to
// 255. A median ignores a few odd pixels, such as an icon's edge, that would shift a mean.
double saturation(const QImage& image, int x, int y, int width, int height, int scale) {
    std::vector<int> values;
    // The patch is given in points and `scale` makes pixels of them: x 1100 and width 40 at scale
    // 2 read the pixels 2200 to 2279. Parts beyond the picture are left out, and a patch wholly
    // outside gives -1.
    for (int py = y * scale; py < (y + height) * scale && py < image.height(); ++py)
        for (int px = x * scale; px < (x + width) * scale && px < image.width(); ++px) {
            const QRgb c = image.pixel(px, py);
            const int r = qRed(c), g = qGreen(c), b = qBlue(c);
            values.push_back(std::max({r, g, b}) - std::min({r, g, b}));
        }
    if (values.empty()) return -1;
    auto middle = values.begin() + std::ptrdiff_t(values.size() / 2);
    // Sorts just enough to put the middle value in place. With an even number it is the upper of
    // the two middle ones: index 2 of 4.
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// True when each channel rises evenly from 0 to 1, so the display's colours pass unchanged. In a
// table of 256 entries, entry 128 should be 128/255, about 0.502, give or take `tolerance`.
bool identityTable(const Json& gamma, double tolerance) {
    if (!gamma.is_object() || !gamma.contains("table")) return false;
    for (const char* channel : {"red", "green", "blue"}) {
        const Json& values = gamma["table"][channel];
        // A single entry has no slope and would make `last` 0, the divisor below.
        if (!values.is_array() || values.size() < 2) return false;
        const double last = double(values.size() - 1);
        for (std::size_t i = 0; i < values.size(); ++i)
            if (std::abs(values[i].get<double>() - double(i) / last) > tolerance) return false;
    }
    return true;
}

// The last entry is the output for full input, so a dimmed channel shows here as less than 1; -1
// means there was no table to read.
double tableTop(const Json& gamma, const std::string& channel) {
    if (!gamma.is_object() || !gamma.contains("table")) return -1;
    const Json& values = gamma["table"][channel];
    return values.is_array() && !values.empty() ? values.back().get<double>() : -1;
}

}  // namespace acceptance
