#pragma once
// A person at a simulated machine: the world's server on a scenario, the real
// Vistrel bundle launched with a private HOME and runtime folder, and only
// what a person does (the status menu, the mouse and keys on Vistrel's
// windows, plugging displays, the world's fault knobs) through vistrel-sim.
// What it reads is what a person or the world shows: screenshots, the window
// list, status menus, gamma tables, desktop pictures, the world's log and the
// files the app writes.
//
//     acceptance::Person person;
//     ASSERT_TRUE(person.sitDownAt("laptop-4k"));
//     ASSERT_TRUE(person.launchVistrel());             // its status item is in the menu bar
//     ASSERT_TRUE(person.chooseFromStatusMenu({"Colours"}));
//     QImage shot = person.screenshot(2, "colours-off"); // build/<preset>/test-artifacts/acceptance/
//
// Every wait polls the world until its deadline (seconds, multiplied by
// platform::kBuildSlowdown as integration::waitUntil does); none sleeps for
// a fixed time. A wait fails at once, saying why, when the launched Vistrel
// is gone while the case did not end it (its guard ended it, it crashed or
// exited): nothing it waits for can come then.
#include <QImage>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Json.h"
#include "platform/core/ProcessIdentity.h"
#include "tests/integration/support/SimEnvironment.h"

namespace acceptance {

using Json = platform::json::Json;

// The external display's UUID in the acceptance scenarios and in laptop-4k.
inline constexpr const char* kExternalUUID = "8F2B6A3C-1D4E-4F5A-9B6C-7D8E9F0A1B2C";

// A scenario file of this suite (tests/acceptance/scenarios/<name>.json).
std::string scenario(const std::string& name);

// A control of a window's own layout (`vistrel-sim window controls`).
struct Control {
    std::string role;
    std::string title;
    double x = 0, y = 0, width = 0, height = 0;  // global points, top-left origin
    bool enabled = true;
    Json value;  // null when the control has none
};

// A window of the world's list (global points, top-left origin).
struct Window {
    std::uint32_t number = 0;
    std::string owner;
    std::string title;
    double x = 0, y = 0, width = 0, height = 0;
    int layer = 0;
    bool onScreen = true;
    double alpha = 1;  // how opaque the window is drawn (0-1)
    std::vector<Control> controls;  // its layout's controls, from windowsWithControls()
};

class Person {
public:
    Person();
    ~Person();  // quits a Vistrel still running through its menu, then ends the world

    // Starts the world on a scenario (a built-in name or a path).
    bool sitDownAt(const std::string& scenario);
    integration::SimEnvironment& world() { return *world_; }
    std::string home() const;
    // What an earlier session saved for a display's colours (the display
    // selected in the controls window, its sliders at these values), written
    // before Vistrel is launched.
    bool rememberColours(const std::string& uuid, const std::map<std::string, double>& adjustment);

    // ---- Vistrel ----
    // Puts a copy of a built bundle (its files hard links where the file
    // system allows) in ~/Applications, as a person installs an app; later
    // launches start it from there. Without it they start the build's bundle.
    bool installVistrel(const std::string& builtBundle);
    const std::string& vistrelBundle() const { return bundle_; }
    // Launches the bundle's Vistrel and waits until its status item is in
    // the menu bar and its recovery guard runs.
    bool launchVistrel(const std::vector<std::string>& arguments = {}, double deadline = 60);
    // Launches another Vistrel with the same HOME and world; returns it.
    std::unique_ptr<integration::ChildProcess> launchAnotherVistrel(const std::vector<std::string>& arguments = {});
    bool vistrelRunning();
    integration::ChildProcess* vistrel() { return app_.get(); }
    // Chooses "Quit Vistrel" from the status menu and waits for the exit.
    integration::RunResult quitVistrel(double deadline = 40);
    // kill -9 of Vistrel; waits for its end.
    void killVistrel();
    // The case makes the launched Vistrel end in some other way (it quits by
    // itself for an update, say): from here on its end fails no wait. Quit,
    // kill and stop say so themselves; the next launch takes it back.
    void expectVistrelToEnd() { endExpected_ = true; }
    // Whether the launched Vistrel is gone though the case did not expect
    // its end; the first time, the case fails with its exit, its guard's
    // alert and the end of its log. Every wait asks this at each look.
    bool vistrelLost();
    // SIGSTOP: Vistrel hangs where it is, its windows still up, as a program
    // stuck in a loop does. Returns at once.
    void stopVistrel();
    // The recovery guard Vistrel started (found at launch).
    bool guardRunning() const;
    bool waitUntilGuardEnds(double deadline);
    // The texts of the guard's recovery alert (a window of another program
    // with a "Reopen safely" button); empty when none is on screen.
    std::vector<std::string> guardAlert() const;
    // Crash reports written for the programs (~/Library/Logs/DiagnosticReports).
    std::vector<std::string> crashReports() const;
    // How many launches have finished putting the setup back and taken their
    // covers and "Ready." cards off (as Vistrel's log tells); a person waits
    // for that before using the controls window.
    std::size_t launchesSettled() const;
    // Vistrel's own log, for messages when a case fails.
    std::string vistrelLog() const;

    // ---- the status menu ----
    // Vistrel's status item as the world lists it (null when absent).
    Json statusItem() const;
    int statusItemCount(const std::string& owner = "Vistrel") const;
    // An item of Vistrel's status menu by its title path ("Theme", "Quenlix");
    // a title matches an item whose title starts with it. Null when absent.
    Json statusMenuItem(const std::vector<std::string>& path) const;
    bool chooseFromStatusMenu(const std::vector<std::string>& path);
    bool waitUntilStatusMenu(const std::function<bool(const Json& item)>& shows, double deadline);

    // ---- windows and controls ----
    std::vector<Window> windows() const;
    // The list with each window's controls, in one look.
    std::vector<Window> windowsWithControls() const;
    std::optional<Window> windowOf(const std::string& owner, const std::string& title) const;
    std::optional<Window> waitForWindow(const std::string& owner, const std::string& title, double deadline);
    // Whether one of Vistrel's progress notices or "Ready." cards is on screen.
    bool noticeShows() const;
    // Waits until none of Vistrel's progress notices or "Ready." cards is on
    // screen (a launch's or a display change's set-up presentation ended).
    bool waitUntilNoNotices(double deadline = 90);
    // What a person waits for after a launch before using the app: the launch's
    // set-up presentation ended (its countdown and "Ready." card come and go a
    // little after the launch, so no notice right after it says nothing).
    bool waitUntilLaunchSettled(double deadline = 90);
    // "Launch Controls" from the status menu; waits for the controls window.
    std::optional<Window> openControls(double deadline = 30);
    std::vector<Control> controlsOf(std::uint32_t window) const;
    // The enabled control titled `title` (and of `role` when given) in
    // Vistrel's windows, front to back, waiting for it to be laid out.
    std::optional<Control> waitForControl(const std::string& title, const std::string& role = {}, double deadline = 15);
    // The same in the windows of another program (`owner` as the window list
    // names it; empty: any program's).
    std::optional<Control> waitForControlOf(const std::string& owner, const std::string& title, const std::string& role = {},
                                            double deadline = 15);
    // Every control of Vistrel's on-screen windows, front to back.
    std::vector<Control> vistrelControls() const;
    // Clicks the middle of that control.
    bool click(const std::string& title, const std::string& role = {});
    // Clicks the middle of that control of another program's window.
    bool clickIn(const std::string& owner, const std::string& title, const std::string& role = {});
    // Clicks it at `fraction` of its width (0: its left edge), halfway down.
    bool clickWithin(const std::string& title, const std::string& role, double fraction);
    // One look for an enabled control, front to back; none when no window shows it.
    std::optional<Control> controlNow(const std::string& owner, const std::string& title, const std::string& role) const;
    // The control once two looks find it in the same place.
    std::optional<Control> waitForStillControl(const std::string& owner, const std::string& title, const std::string& role);
    // Opens the popup titled `popup` (its shown choice) and chooses its item titled `item`.
    bool choose(const std::string& popup, const std::string& item);
    // The same with the first item whose title starts with `prefix`.
    bool chooseStartingWith(const std::string& popup, const std::string& prefix);
    // Drags the slider titled `title` from its knob to the place of `value`
    // along its track, the slider's ends being `minimum` and `maximum` (as
    // drawn beside it).
    bool dragSlider(const std::string& title, double value, double minimum = -1, double maximum = 1);
    // Scrolls the controls window's content by `points` (positive: down,
    // towards the wallpaper gallery), the pointer over the window's middle.
    bool scrollControls(double points);
    // Drags the picture of the display `uuid` in the controls window's
    // arrangement view (shown, as on the Manage displays tab) by (dx, dy)
    // display points, from its middle.
    bool dragDisplayPicture(const std::string& uuid, double dx, double dy);
    // Input at a point in global top-left points, as the pointer gives it;
    // `button` is "left", "right" or "other".
    bool clickAt(double x, double y, const std::string& button = "left");
    bool dragBetween(double x1, double y1, double x2, double y2);
    // Moves the pointer there and turns the scroll wheel.
    bool scrollAt(double x, double y);
    // Moves the pointer there.
    bool moveTo(double x, double y);
    // Types `text` on the keyboard, to the active application.
    bool type(const std::string& text);
    // Presses and releases the key with that key code (53: Escape).
    bool pressKey(int keyCode);

    // ---- what the displays show ----
    // Writes what display `display` shows to the artifacts folder as
    // <case>-<name>.png and reads it back; a null image when it failed.
    QImage screenshot(const std::string& display, const std::string& name);
    // Screenshots until `shows` holds of one; the last picture (kept as an
    // artifact), null when none came.
    QImage waitUntilDisplayShows(const std::string& display, const std::string& name,
                                 const std::function<bool(const QImage&)>& shows, double deadline);
    Json gammaTable(const std::string& display) const;  // {set, table {red, green, blue}}
    bool waitUntilGamma(const std::string& display, const std::function<bool(const Json&)>& shows, double deadline);
    Json displays() const;  // the world's displays (JSON)
    Json display(const std::string& uuid) const;
    Json desktopPictures() const;
    // The world's pointer: {x, y, current ("arrow", "custom", …), visible}; null when unread.
    Json cursor() const;
    Json finder() const;  // the Finder's folder tint: {tint, theme, color (null: none)}
    std::vector<std::string> worldLog() const;
    // vistrel-sim with `arguments`; true when it succeeded.
    bool sim(const std::vector<std::string>& arguments, double deadline = 20) const;

    // The artifacts folder of this suite.
    static std::string artifactsFolder();

private:
    double inputY(double y) const;
    Json simJson(const std::vector<std::string>& arguments, double deadline = 20) const;
    std::unique_ptr<integration::SimEnvironment> world_;
    std::string bundle_;
    std::unique_ptr<integration::ChildProcess> app_;
    std::optional<platform::ProcessHandle> guard_;
    bool endExpected_ = false;
    bool endReported_ = false;
};

// ---- reading pictures and tables ----

// The median saturation (largest minus smallest channel, 0-255) of a
// rectangle of display points in a screenshot of a display at `scale`
// pixels a point.
double saturation(const QImage& image, int x, int y, int width, int height, int scale = 1);
// How much greener than red and blue the picture's middle third is (0-255;
// -255 for no picture): a terminal look's phosphor.
double greenness(const QImage& shot);
// Whether a gamma table is the identity (within `tolerance`).
bool identityTable(const Json& gamma, double tolerance = 0.002);
// The top of a channel's curve ("red", "green", "blue").
double tableTop(const Json& gamma, const std::string& channel);

// Polls `done` at most every `interval` seconds until it holds or the
// deadline passes (integration::waitUntil's deadline); false at once when the
// case's Vistrel is lost (Person::vistrelLost).
bool pollUntil(const std::function<bool()>& done, double deadline, double interval = 0.25);
// Work every wait of this suite does while it polls (a site the case serves
// on its own thread keeps answering); empty: none.
void whileWaiting(std::function<void()> work);

}  // namespace acceptance
