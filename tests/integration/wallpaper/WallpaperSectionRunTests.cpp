// The "Manage displays" section in a window of this process on the simulated
// window server, driven by Qt mouse events with the server's pointer moved
// along: resting on a thumbnail previews its crops on both displays of
// laptop-4k, a click makes them the desktop pictures and the folders take a
// colour of the picture through the real folder colour tool; on laptop-ipads
// "+ Add Sidecar iPad" connects an iPad through the real Pallwick, and a
// connect that fails ends in the section's alert. Every wait has a
// real-time deadline; the virtual clock moves on while the test waits.
#include <gtest/gtest.h>
#include <chrono>

#include <QAbstractButton>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/capture/CaptureGeometry.h"
#include "Vistrel/displays/ArrangementArrows.h"
#include "Vistrel/displays/ArrangementHoverPresenter.h"
#include "Vistrel/displays/DisplayArrangementView.h"
#include "Vistrel/displays/SidecarAddController.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/scaling/ResolutionWallpaperKeeper.h"
#include "Vistrel/scaling/ScalingCommands.h"
#include "Vistrel/scaling/ScalingKeepAlive.h"
#include "Vistrel/ui/ThemedButton.h"
#include "Vistrel/wallpaper/FolderTintChoiceButton.h"
#include "Vistrel/wallpaper/FolderTintController.h"
#include "Vistrel/wallpaper/GiantWallpaperFollower.h"
#include "Vistrel/wallpaper/GiantWallpaperOriginals.h"
#include "Vistrel/wallpaper/GiantWallpaperPresenter.h"
#include "Vistrel/wallpaper/GiantWallpaperView.h"
#include "Vistrel/wallpaper/WallpaperHoverPresenter.h"
#include "Vistrel/wallpaper/WallpaperThumbnail.h"
#include "platform/appearance/SystemAppearance.h"
#include "platform/core/Defaults.h"
#include "platform/core/Files.h"
#include "platform/core/Json.h"
#include "platform/display/DisplayServices.h"
#include "platform/sim/SocketClient.h"
#include "platform/testing/Artifacts.h"
#include "platform/testing/ScopedEnvironment.h"
#include "platform/testing/TestSystem.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/UiTesting.h"
#include "platform/ui/Window.h"
#include "tests/integration/support/SimEnvironment.h"

using namespace std::chrono_literals;

namespace {

using platform::Rect;
using platform::json::Json;
using Picture = vistrel::ResolutionWallpaperKeeper::Picture;

constexpr const char* kArtifacts = "wallpaper-section";

// The section's world on one scenario: this process connected to the
// server, the section in a window on the built-in display, and the
// wallpaper objects the application shares, made for this test.
class SectionRun : public ::testing::Test {
protected:
    void startWorld(const std::string& scenarioName) {
        platform::ui::testing::ensureQtApplication();
        platform::ui::Application::resetShared();
        platform::ui::Alert::setTestResponder(nullptr);  // the real sheets
        auto text = platform::files::readFile(integration::binaryDir() + "/share/vistrel-sim/scenarios/" + scenarioName + ".json");
        ASSERT_TRUE(text);
        auto scenario = platform::json::parse(*text);
        ASSERT_TRUE(scenario);
        // The desktops as the world ships them (no picture of the test's);
        // Reduce Motion: previews and covers show and go without their fades, each a composite of both displays a frame.
        (*scenario)["appearance"] = {{"reduceMotion", true}};
        const std::string path = system.root() + "/" + scenarioName + ".json";
        ASSERT_TRUE(platform::files::atomicWrite(path, scenario->dump()));
        auto started = integration::SimEnvironment::start(path, 20);
        ASSERT_TRUE(started) << started.error().message;
        env = std::move(started).value();
        // The tools inherit the world's environment from this process.
        for (const auto& [name, value] : env->environment()) variables.set(name.c_str(), value);
        variables.set("VISTREL_SIM_TIME_SCALE", "0.05");
        vistrel::configureAppLog(system.root() + "/section.log", vistrel::LogAppender::rotating);
        ASSERT_TRUE(platform::sim::connectFromEnvironment(system));
        auto& services = system.get<platform::DisplayServices>();
        for (std::uint32_t id : services.onlineDisplayList(16).value)
            if (auto info = vistrel::displayInfoFromDisplayServices(services, id)) list.push_back(*info);
        mainID = services.mainDisplayID();
        wire();
    }
    void TearDown() override {
        window.reset();
        platform::ui::Alert::setTestResponder(nullptr);
        vistrel::configureAppLog(system.root() + "/unused.log", vistrel::LogAppender::rotating);
    }

    // The shared objects' wiring of the application, over this test's instances.
    void wire() {
        vistrel::DisplayScalingController::TestApi(*scaling).started() = true;
        originals.makeTransaction = [this] { return std::make_unique<vistrel::GiantWallpaperTransaction>(system); };
        follower->isSettled = [this] { return scaling->isSettled() && !presenter->busy; };
        follower->makeTransaction = originals.makeTransaction;
        follower->preserveOriginals = [this](const vistrel::GiantWallpaperPrepared& p, vistrel::GiantWallpaperTransaction& t) {
            return originals.record(p, t);
        };
        follower->mainDisplayID = [this] { return mainID; };
        follower->copiesRoot = system.paths().applicationSupport() + "/Vistrel/Wallpapers";
        follower->folderTint = folderTint;
        folderTint->helperURL = [] { return std::optional<std::string>(integration::helperPath("Huemont")); };
        folderTint->source = [this]() -> std::optional<std::string> {
            auto selection = follower->currentSelection();
            if (!selection) return std::nullopt;
            for (const auto& d : list)
                if (d.id == mainID && selection->files.count(d.key)) return selection->files.at(d.key);
            return std::nullopt;
        };
        folderTint->ready = [this] { return follower->isSettled() && !follower->busy(); };
        folderTint->mainID = [this] { return mainID; };
        auto reduceMotion = [this] {
            auto* appearance = system.find<platform::SystemAppearance>();
            return appearance && appearance->reduceMotion();
        };
        presenter->reduceMotion = reduceMotion;
        hover->reduceMotion = reduceMotion;
        presenter->scalingSettled = [this] { return scaling->isSettled(); };
        presenter->follower = follower;
        presenter->folderTint = folderTint;
        presenter->originals = &originals;
        presenter->hover.previewOpacity = [this](const std::string& source) { return hover->previewOpacity(source); };
        presenter->hover.clearSelectedSource = [this] { hover->selectedSource.reset(); };
        presenter->hover.hide = [this](bool immediately) { hover->hide(immediately); };
        presenter->hover.takeSelectionRipple = [this](const std::string& key) { return hover->takeSelectionRipple(key); };
        hover->scalingSettled = [this] { return scaling->isSettled(); };
        hover->presenterBusy = [this] { return presenter->busy; };
        sidecar->helperURL = [] { return std::optional<std::string>(integration::helperPath("Pallwick")); };
    }

    // The section in a window over the built-in display, shown and key.
    void openSection(double width = 1000) {
        const std::string builtIn = system.root() + "/Bundle/Wallpapers";
        ASSERT_TRUE(platform::files::createFolders(builtIn));
        // Laptop side red, amber and blue (its right fifth, where folder colours come from, amber and
        // blue); the 4K display's side green; in the two displays' proportions.
        QImage harbour(1680, 540, QImage::Format_RGB32);
        QPainter(&harbour).fillRect(0, 0, 360, 540, kRed);
        QPainter(&harbour).fillRect(360, 0, 288, 540, kAmber);
        QPainter(&harbour).fillRect(648, 0, 72, 540, kBlue);
        QPainter(&harbour).fillRect(720, 0, 960, 540, kGreen);
        ASSERT_TRUE(harbour.save(QString::fromStdString(builtIn + "/Harbour.png")));
        QImage tundra(1680, 540, QImage::Format_RGB32);
        tundra.fill(QColor(210, 215, 225));
        ASSERT_TRUE(tundra.save(QString::fromStdString(builtIn + "/Tundra.png")));

        vistrel::GiantWallpaperParts parts;
        parts.sidecarAdd = sidecar;
        parts.folderTint = folderTint;
        parts.hoverPresenter = hover;
        parts.preview = new vistrel::DisplayArrangementView(system, *scaling, arrows, arrangementHover, nullptr);
        parts.preview->listLayout = [this](std::function<void(std::optional<Json>, bool)> completion) {
            vistrel::runScalingCommand(system, {"--list"}, integration::helperPath("Brannock"), std::move(completion));
        };
        parts.preview->cancelSetupRecall = [] {};
        parts.preferences = defaults.get();
        // The user's own Application Support folder, whose name holds a space.
        parts.applicationSupport = system.paths().applicationSupport();
        parts.builtInFolder = builtIn;
        parts.scalingClosing = [this] { return scaling->isClosing(); };
        window = std::make_unique<platform::ui::Window>(Rect(220, 60, width, 760), platform::ui::style::titled);
        view = new vistrel::GiantWallpaperView(system, QRectF(0, 0, width, 760), parts);
        window->contentView()->addSubview(view);
        // The controls window lays the folder colour row under its resolution panel; here a fixed one.
        view->folderTintSectionLayout = [](double w) {
            vistrel::FolderTintRowFrames row;
            const double column = std::max(w - 48, 200.0) / 2 - 16;
            row.title = QRectF(16, 520, column, 18);
            row.help = QRectF(16, 544, column, 34);
            for (int i = 0; i < 6; ++i) row.buttons.push_back(QRectF(16 + 48 * i, 586, 42, 38));
            return row;
        };
        view->currentSelection = [this] { return follower->currentSelection(); };
        view->canChange = [this] { return scaling->isSettled(); };
        view->present = [this](const vistrel::GiantWallpaperPrepared& p, vistrel::GiantWallpaperView::PresentCompletion done) {
            presenter->present(p, std::move(done));
        };
        platform::ui::Application::shared().activate();
        window->makeKeyAndOrderFront();
        presenter->setDisplays(list);
        follower->setDisplays(list);
        hover->update(list);
        view->setDisplays(list);
        view->refresh(true);
        view->layout();
    }

    // Runs the loop and Qt's events until `done`, moving the virtual clock
    // on while it waits, within `seconds` of real time.
    // `done` is asked once a turn (it may ask the server); the clock moves
    // on by the real time each turn took, at most a quarter second.
    bool pump(const std::function<bool()>& done, double seconds = 30) {
        using RealClock = std::chrono::steady_clock;
        const auto deadline = RealClock::now() + std::chrono::duration<double>(seconds);
        auto turn = RealClock::now();
        while (!done()) {
            if (RealClock::now() > deadline) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            system.loop().waitFor([] { return false; }, 20ms);  // what arrives meanwhile
            const auto now = RealClock::now();
            system.loop().advance(platform::Seconds(std::min(std::chrono::duration<double>(now - turn).count(), 0.25)));
            turn = now;
        }
        return true;
    }

    // A person's mouse: the server's pointer moves there, then the window gets Qt's event.
    void sendMouse(QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons held) {
        const platform::Point screen = window->convertToScreen(at);
        ASSERT_EQ(env->sim({"input", "move", std::to_string(screen.x), std::to_string(screen.y)}).exitCode, 0);
        QWidget* host = window->host();
        QMouseEvent event(type, at, host->mapToGlobal(at), button, held, Qt::NoModifier);
        QCoreApplication::sendEvent(host, &event);
    }
    void moveTo(QPointF at) { sendMouse(QEvent::MouseMove, at, Qt::NoButton, Qt::NoButton); }
    void clickAt(QPointF at) {
        moveTo(at);
        sendMouse(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
        sendMouse(QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
    }
    // A view's centre in the window's content coordinates.
    static QPointF centreOf(const platform::ui::View* v) { return v->convertToWindow(v->bounds().center()); }
    vistrel::WallpaperThumbnail* thumbnail(const std::string& name) {
        for (std::size_t i = 0; i < view->assets.size() && i < view->buttons.size(); ++i)
            if (view->assets[i].url.ends_with("/" + name)) return view->buttons[i];
        return nullptr;
    }
    vistrel::FolderTintChoiceButton* folderButton(int index) {
        for (auto* b : view->folderTintButtons)
            if (b->index == index) return b;
        return nullptr;
    }

    QImage screenshot(std::uint32_t display) {
        const std::string path = env->folder() + "/shot-" + std::to_string(display) + ".png";
        if (env->sim({"screenshot", std::to_string(display), path}, 60).exitCode != 0) return QImage();
        return QImage(QString::fromStdString(path));
    }
    static bool near(QColor a, QColor b, int tolerance = 12) {
        return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
               std::abs(a.blue() - b.blue()) <= tolerance;
    }
    // Until both displays show these colours at points clear of every window
    // (the built-in display right of the section, the 4K one's top right).
    bool displaysShow(QColor laptop, QColor external, const std::string& artifact, double seconds = 30) {
        QImage one, two;
        const bool shown = pump(
            [&] {
                one = screenshot(1);
                two = screenshot(2);
                return !one.isNull() && !two.isNull() && near(one.pixelColor(2700, 800), laptop) &&
                       near(two.pixelColor(3700, 600), external);
            },
            seconds);
        if (!one.isNull()) platform::testing::saveArtifact(one, kArtifacts, "wallpaper-section-laptop-4k-" + artifact + "-display-1");
        if (!two.isNull()) platform::testing::saveArtifact(two, kArtifacts, "wallpaper-section-laptop-4k-" + artifact + "-display-2");
        return shown;
    }
    Json simJson(const std::vector<std::string>& words) {
        std::vector<std::string> arguments{"--json"};
        arguments.insert(arguments.end(), words.begin(), words.end());
        auto run = env->sim(arguments);
        auto parsed = platform::json::parse(run.lines.empty() ? std::string() : run.lines[0]);
        return parsed ? *parsed : Json();
    }
    bool displayOnline(std::uint32_t id) {
        const Json all = simJson({"displays"});
        for (const Json& d : all["displays"])
            if (d["id"] == id) return d.value("online", false);
        return false;
    }
    std::string log() const {
        auto text = platform::files::readFile(system.root() + "/section.log");
        return text ? *text : std::string();
    }
    void render(const std::string& name) {
        view->layout();
        platform::testing::saveArtifact(window->snapshot(), kArtifacts, name);
    }

    static inline const QColor kRed{200, 60, 40}, kAmber{230, 170, 40}, kBlue{60, 110, 220}, kGreen{40, 150, 90}, kDesktop{38, 69, 115};

    std::unique_ptr<integration::SimEnvironment> env;
    platform::testing::ScopedEnvironment variables;
    platform::testing::TestSystem system;
    std::shared_ptr<platform::Defaults> defaults = system.defaults("com.local.wallpaper-section-run-tests");
    vistrel::CaptureCPUSettings cpu{*defaults, system.notificationCenter()};
    vistrel::ScalingInventoryCache inventory{[this] { return system.clock().uptimeReading(); }};
    std::shared_ptr<vistrel::ScalingKeepAlive> keepAlive = vistrel::ScalingKeepAlive::create(system);
    vistrel::ScalingServices services{system, *defaults, cpu, inventory, *keepAlive, integration::helperPath("Brannock"),
                                      [] { return std::optional<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{}); },
                                      [] { return std::map<std::string, std::string>{}; }};
    std::shared_ptr<vistrel::DisplayScalingController> scaling = vistrel::DisplayScalingController::create(services);
    vistrel::ArrangementArrows arrows{system};
    vistrel::ArrangementHoverPresenter arrangementHover{system};
    vistrel::GiantWallpaperOriginals originals{*defaults};
    std::shared_ptr<vistrel::FolderTintController> folderTint = vistrel::FolderTintController::create(system, *defaults);
    std::shared_ptr<vistrel::GiantWallpaperFollower> follower = vistrel::GiantWallpaperFollower::create(system, *defaults);
    std::shared_ptr<vistrel::GiantWallpaperPresenter> presenter = vistrel::GiantWallpaperPresenter::create(system);
    std::shared_ptr<vistrel::WallpaperHoverPresenter> hover = vistrel::WallpaperHoverPresenter::create(system);
    std::shared_ptr<vistrel::SidecarAddController> sidecar = vistrel::SidecarAddController::create(system, *defaults);
    std::unique_ptr<platform::ui::Window> window;
    vistrel::GiantWallpaperView* view = nullptr;
    std::vector<vistrel::DisplayInfo> list;
    std::uint32_t mainID = 0;
};

TEST_F(SectionRun, HoveringPreviewsOnBothDisplaysAndAClickMakesTheDesktopsAndFoldersFollow) {
    startWorld("laptop-4k");
    ASSERT_EQ(list.size(), 2u);
    openSection();
    ASSERT_TRUE(pump([&] { return !view->preview->loading; })) << "the worker's --list for the map";
    vistrel::WallpaperThumbnail* harbour = thumbnail("Harbour.png");
    ASSERT_TRUE(harbour);
    render("wallpaper-section-laptop-4k");
    ASSERT_TRUE(displaysShow(kDesktop, kDesktop, "before"));

    // Resting on the thumbnail: its crops over both displays, the laptop's right edge blue, the 4K display green.
    moveTo(centreOf(harbour) - QPointF(30, 0));
    moveTo(centreOf(harbour));
    ASSERT_EQ(view->auditionURL, std::optional<std::string>(view->assets[std::size_t(harbour->tag)].url));
    ASSERT_TRUE(pump([&] { return hover->opacity > 0.99 && hover->previewPictures.size() == 2; }));
    EXPECT_TRUE(displaysShow(kBlue, kGreen, "hover-preview"));

    // A click: the crops become both desktop pictures and the section settles with nothing to say.
    clickAt(centreOf(harbour));
    ASSERT_TRUE(pump([&] { return view->applying || presenter->busy || view->status == "Wallpaper could not be applied"; }, 30))
        << view->status;
    ASSERT_TRUE(pump([&] { return !view->applying && !presenter->busy && !view->work; }, 60)) << view->status;
    EXPECT_EQ(view->status, "");
    EXPECT_EQ(view->selected, std::optional<std::size_t>(std::size_t(harbour->tag)));
    auto selection = follower->currentSelection();
    ASSERT_TRUE(selection);
    for (const auto& d : list) {
        auto shown = Picture::current(system, d.id);
        ASSERT_TRUE(shown) << d.key;
        EXPECT_EQ(vistrel::standardizedFileURL(shown->url), vistrel::standardizedFileURL(selection->files.at(d.key))) << d.key;
    }
    // Off the gallery the preview goes; what stays is the desktop pictures themselves.
    moveTo(QPointF(60, 300));
    EXPECT_TRUE(pump([&] { return !view->auditionURL && hover->opacity < 0.01; }, 30));
    EXPECT_TRUE(displaysShow(kBlue, kGreen, "applied"));
    render("wallpaper-section-laptop-4k-applied");

    // The folders took a colour of the picture; the second button gives them another.
    ASSERT_TRUE(pump([&] { return folderTint->palette() && !folderTint->isRunningHelper() && !folderTint->hasPendingRequest(); }, 60));
    const auto& palette = *folderTint->palette();
    ASSERT_GE(palette.colours.size(), 2u);
    ASSERT_NE(palette.colours[0], palette.colours[1]) << "the strip's two hues";
    auto finderColour = [&] {
        const Json finder = simJson({"finder"});
        std::vector<double> c;
        for (const Json& v : finder["color"]["components"]) c.push_back(v.get<double>());
        return c;
    };
    auto showsColour = [&](std::size_t k) {
        const auto c = finderColour();
        return c.size() >= 3 && std::abs(c[0] - palette.colours[k][0]) < 1e-6 && std::abs(c[1] - palette.colours[k][1]) < 1e-6 &&
               std::abs(c[2] - palette.colours[k][2]) < 1e-6;
    };
    ASSERT_GE(folderTint->choice(), 1);
    EXPECT_TRUE(showsColour(std::size_t(folderTint->choice() - 1))) << simJson({"finder"}).dump();
    const int other = folderTint->choice() == 2 ? 1 : 2;
    vistrel::FolderTintChoiceButton* button = folderButton(other);
    ASSERT_TRUE(button);
    ASSERT_TRUE(pump([&] { return button->isEnabled(); }, 10));
    clickAt(centreOf(button));
    EXPECT_EQ(folderTint->choice(), other);
    EXPECT_TRUE(pump([&] { return !folderTint->isRunningHelper() && !folderTint->hasPendingRequest() && showsColour(std::size_t(other - 1)); }, 30))
        << simJson({"finder"}).dump();
    moveTo(centreOf(button));
    render("folder-buttons-laptop-4k-chosen");
}

TEST_F(SectionRun, AddSidecarIPadConnectsThroughPallwickAndAFailedConnectSaysSo) {
    startWorld("laptop-ipads");
    openSection();
    // The section's discovery lists both iPads: the button shows.
    ASSERT_TRUE(pump([&] { return sidecar->candidates.size() == 2 && !view->addSidecarButton->isHidden(); }, 30));
    EXPECT_EQ(view->addSidecarButton->title(), "+ Add Sidecar iPad");
    render("wallpaper-section-laptop-ipads");

    // Opens the button's menu and chooses the kitchen iPad with Qt's mouse on the menu.
    auto chooseKitchen = [&] {
        clickAt(centreOf(view->addSidecarButton));
        ASSERT_TRUE(view->sidecarMenu());
        QPointer<QMenu> menu;
        ASSERT_TRUE(pump([&] {
            menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            return menu && menu->isVisible();
        }, 10));
        QAction* kitchen = nullptr;
        for (QAction* action : menu->actions())
            if (action->text() == "Kitchen iPad") kitchen = action;
        ASSERT_TRUE(kitchen) << "the menu's items";
        const QPointF at = menu->actionGeometry(kitchen).center();
        QMouseEvent press(QEvent::MouseButtonPress, at, menu->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(menu, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, at, menu->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(menu, &release);
    };

    // A connect the iPad refuses: one sheet with the tool's text, and the list comes back.
    ASSERT_EQ(env->sim({"sidecar", "next-connect", "fail"}).exitCode, 0);
    chooseKitchen();
    if (HasFatalFailure()) return;
    // The request runs: the button says so and cannot be pressed.
    EXPECT_TRUE(sidecar->busy);
    EXPECT_EQ(view->addSidecarButton->title(), "Connecting…");
    EXPECT_FALSE(view->addSidecarButton->isEnabled());
    QPointer<QMessageBox> box;
    ASSERT_TRUE(pump([&] {
        box = window->host()->findChild<QMessageBox*>();
        return box && box->isVisible();
    }, 30));
    EXPECT_EQ(box->text().toStdString(), "iPad could not connect");
    EXPECT_EQ(box->informativeText().toStdString(),
              "Sidecar could not connect. Unlock the iPad, check its USB connection and try again.");
    ASSERT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->buttons()[0]->text().toStdString(), "OK");
    platform::testing::saveArtifact(box->grab().toImage(), kArtifacts, "wallpaper-section-sidecar-alert");
    EXPECT_FALSE(displayOnline(5));
    QAbstractButton* ok = box->buttons()[0];
    const QPointF centre = QRectF(ok->rect()).center();
    QMouseEvent press(QEvent::MouseButtonPress, centre, ok->mapToGlobal(centre), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(ok, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, centre, ok->mapToGlobal(centre), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(ok, &release);
    ASSERT_TRUE(pump([&] { return !box || !box->isVisible(); }, 10));
    ASSERT_TRUE(pump([&] { return !platform::ui::sheetIsAttached(*window) && sidecar->candidates.size() == 2 && !sidecar->busy; }, 30));

    // Again, now accepted: the kitchen iPad's display comes online and nothing is said.
    chooseKitchen();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(sidecar->busy);
    ASSERT_TRUE(pump([&] { return !sidecar->busy && !sidecar->connecting && !view->sidecarMenuOpen; }, 30));
    EXPECT_TRUE(pump([&] { return displayOnline(5); }, 10));
    // The reply's end shows any sheet at once: none is up.
    EXPECT_FALSE(platform::ui::sheetIsAttached(*window));
    render("wallpaper-section-laptop-ipads-connected");
}

}  // namespace
