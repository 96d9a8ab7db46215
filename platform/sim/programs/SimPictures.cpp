// vistrel-sim screenshot and view: the simulated displays' pictures, for
// people and tests; the viewer's windows are also the world's mouse and
// keyboard.
#include "platform/sim/programs/SimPictures.h"

#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QStyleHints>
#include <QWheelEvent>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "platform/core/Duration.h"
#include "platform/core/Files.h"
#include "platform/core/Png.h"
#include "platform/core/RunLoop.h"
#include "platform/core/SharedMemory.h"
#include "platform/core/System.h"
#include "platform/events/EventMonitors.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/SocketClient.h"
#include "platform/sim/ViewerLayout.h"

namespace platform::sim {

namespace {

// Both deadlines bound a wait for a first picture, so a server that accepts the request but never
// delivers ends the command with a message and status 1 instead of hanging it.
constexpr Seconds kScreenshotDeadline{30};
constexpr Seconds kFirstPictureDeadline{30};
constexpr Seconds kDisplayPoll{0.5};          // between looks at the arrangement
constexpr Seconds kWindowInterval{1.0 / 30};  // a viewer, not a capture
constexpr Seconds kPngInterval{0.25};         // PNG writing costs more than drawing

// Prints the reason and returns 1, so a caller can leave with "return failed(...)". Status 1 means
// the work could not be done; a mistake in the arguments gives 2 through usageProblem, so scripts
// can tell the two apart.
int failed(const std::string& message) {
    std::fprintf(stderr, "vistrel-sim: %s\n", message.c_str());
    return 1;
}

int usageProblem(const std::string& message) {
    std::fprintf(stderr, "vistrel-sim: %s\n", message.c_str());
    return 2;
}

// Encodes with the project's own PNG writer first and falls back to Qt's when that returns
// nothing. The conversion comes first because the writer reads raw 32-bit pixels. The row length
// is passed along with the width because a QImage's rows may be padded.
std::string pngBytes(const QImage& picture) {
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (std::string png = png::opaqueRgb(reinterpret_cast<const std::uint32_t*>(image.constBits()), image.width(), image.height(),
                                         std::size_t(image.bytesPerLine()));
        !png.empty())
        return png;
    // Reached only when the first encoder gave an empty string. The buffer writes into the byte
    // array, which is then copied out as a string.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The fastest deflate level (Qt's 80): a screenshot is read back at once.
    image.save(&buffer, "PNG", 80);
    return bytes.toStdString();
}

// The picture of a BGRA buffer (premultiplied), copied.
QImage imageOf(const std::uint8_t* pixels, int width, int height, std::size_t bytesPerRow) {
    // A QImage built over foreign memory only points at it, so copy() is what makes the result own
    // its pixels. Without it the picture would change or dangle once the shared buffer is reused
    // or unmapped.
    return QImage(pixels, width, height, int(bytesPerRow), QImage::Format_ARGB32_Premultiplied).copy();
}

// Checks the numbers in a message before memory is read by them: sides from 1 to 16384, four bytes
// a pixel fitting in each row, and all rows fitting in the bytes. For 1920 x 1080 the row must be
// at least 7680, and with that row the size at least 8294400.
bool sane(int width, int height, std::size_t row, std::size_t bytes) {
    return width >= 1 && height >= 1 && width <= 16384 && height <= 16384 && row >= std::size_t(width) * 4 &&
           bytes >= row * std::size_t(height);
}

// "screenshot-done" as the server sends it: the picture in its memory file.
Result<QImage> pictureOf(const Json& event, Descriptors& fds) {
    // A nonzero error code means there is no picture, so the server's own message is passed on
    // before the size fields are looked at.
    if (event.value("error", 0) != 0) return Error(event.value("message", std::string("the screenshot failed")));
    int width = event.value("width", 0), height = event.value("height", 0);
    std::size_t row = event.value("bytesPerRow", std::size_t(0)), bytes = event.value("bytes", std::size_t(0));
    if (!sane(width, height, row, bytes) || fds.empty()) return Error("the server sent a malformed picture");
    auto memory = SharedMemory::adopt(std::move(fds.front()), row * std::size_t(height), bytes + (1u << 20));
    if (!memory) return Error("the picture could not be read: " + memory.error().message);
    // The mapping ends with this function, so the picture returned has to be the copy that imageOf
    // makes.
    return imageOf((*memory)->data(), width, height, row);
}

}  // namespace

// Asks for one picture and blocks until it comes. The call's answer only says that the request was
// accepted; the picture itself arrives as a separate event on the connection's reader thread,
// which hands it over through the mutex and the condition variable. No Qt event loop runs here.
int screenshotCommand(const std::string& socket, const std::vector<std::string>& a) {
    bool asCaptured = false, gamma = true;
    std::vector<std::string> positional;
    // Options may stand before, between or after the display and the file. Anything else that
    // begins with two dashes is refused, so a mistyped option is not taken for a file name.
    for (const std::string& arg : a) {
        if (arg == "--capture") asCaptured = true;
        else if (arg == "--no-gamma") gamma = false;
        else if (arg.rfind("--", 0) == 0) return usageProblem("unknown option \"" + arg + "\"");
        else positional.push_back(arg);
    }
    if (positional.size() != 2)
        return usageProblem("\"screenshot\" takes a display, a file and optionally --capture or --no-gamma");
    // QCoreApplication keeps references to argc and argv, so both must stay valid as long as it
    // does; as locals declared before it they outlive it.
    int argc = 1;
    char name[] = "vistrel-sim";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    auto system = makeProductionSystem();

    // Declared before the connection, which goes first (its reader thread may still deliver).
    std::mutex mutex;
    std::condition_variable arrived;
    // Filled by the reader thread and read here, both under the mutex. It stays empty until an
    // event with this request's token arrives.
    std::optional<std::pair<Json, Descriptors>> done;
    auto core = connectToServer(*system, socket, "vistrel-sim");
    if (!core) return failed(core.error().message);
    (*core)->setDirectEventHandler("capture.screenshot-done", [&](const Json& event, Descriptors&& fds) {
        std::lock_guard lock(mutex);
        if (event.value("token", 0) == 1) done.emplace(event, std::move(fds));
        arrived.notify_all();
    });
    // The handler was set before this call because the event may arrive before the answer does.
    // The token 1 sent here is the one the handler compares with.
    auto answer = (*core)->call("admin.screenshot",
                                Json{{"display", positional[0]}, {"token", 1}, {"capture", asCaptured}, {"gamma", gamma}});
    if (!answer.ok()) return failed(answer.message);
    // Waiting with a condition covers a picture that came before this line, since it is tested
    // before sleeping, and ignores wakeups caused by events with another token.
    std::unique_lock lock(mutex);
    if (!arrived.wait_for(lock, kScreenshotDeadline, [&] { return done.has_value(); }))
        return failed("no picture came");
    auto picture = pictureOf(done->first, done->second);
    if (!picture) return failed(picture.error().message);
    // Read back at once: replaced whole, not forced to disk.
    if (auto written = files::atomicWrite(positional[1], pngBytes(*picture), 0644, false); !written)
        return failed("cannot write " + positional[1] + ": " + written.error().message);
    // Printed only after the file is written, so a script that reads this line can open the file.
    // The size is the picture's own in pixels.
    std::printf("%s %dx%d\n", positional[1].c_str(), picture->width(), picture->height());
    return 0;
}

namespace {

// A display the viewer shows: every online display but a virtual display
// that another display mirrors (that display shows it).
struct Shown {
    // Plain values only, so the defaulted comparison covers every field. The viewers compare old
    // and new lists with it, and a change in any field, even the key or which display is main,
    // counts as a new arrangement.
    DisplayID id = 0;
    std::string key;
    Rect bounds;
    bool main = false;
    int pixelWidth = 0, pixelHeight = 0;  // its own (a mirror's hardware mode)
    bool operator==(const Shown&) const = default;
    std::string title() const { return "Display " + std::to_string(id) + (key.empty() ? "" : " (" + key + ")"); }
};

// Turns the server's list into the displays to show, in the server's order. An empty wanted list
// means all of them; otherwise a display is kept when its key or its number is named, or when it
// is the main one and "main" is named. Names that match nothing are passed over, so the result may
// be empty.
std::vector<Shown> shownDisplays(const Json& listed, const std::vector<std::string>& wanted) {
    std::vector<Shown> shown;
    const Json displays = listed.value("displays", Json::array());
    // Holds the displays that are mirrored, not the mirrors. If online display 2 says it mirrors
    // virtual display 7, then 7 goes in here and is left out below, while 2 is shown. A mirrored
    // display that is not virtual stays in the list, and an offline mirror hides nothing.
    std::set<DisplayID> mirrored;
    for (const Json& d : displays)
        if (d.value("online", false) && d.value("mirrorOf", 0u)) mirrored.insert(d.value("mirrorOf", 0u));
    // A second pass is needed because a mirror may be listed after the display it mirrors, so the
    // set must be complete before a display is judged.
    for (const Json& d : displays) {
        if (!d.value("online", false) || !d.contains("bounds")) continue;
        DisplayID id = d.value("id", 0u);
        if (d.value("virtual", false) && mirrored.count(id)) continue;
        std::string key = d.value("key", std::string());
        bool match = wanted.empty() || std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
                         return w == key || w == std::to_string(id) || (w == "main" && d.value("main", false));
                     });
        if (!match) continue;
        const Json& b = d["bounds"];
        Shown s;
        s.id = id;
        s.key = key;
        // The four numbers are x, y, width and height.
        s.bounds = Rect(b[0].get<double>(), b[1].get<double>(), b[2].get<double>(), b[3].get<double>());
        s.main = d.value("main", false);
        if (d.contains("mode")) {
            s.pixelWidth = d["mode"].value("pixelsWide", 0);
            s.pixelHeight = d["mode"].value("pixelsHigh", 0);
            // The mode gives the unturned size, so a quarter turn either way swaps the sides: 2560
            // x 1440 at 90 degrees becomes 1440 x 2560. The remainder keeps the sign of the angle,
            // hence the negative cases.
            long turn = std::lround(d.value("rotation", 0.0)) % 360;
            if (turn == 90 || turn == 270 || turn == -90 || turn == -270) std::swap(s.pixelWidth, s.pixelHeight);
        }
        shown.push_back(s);
    }
    return shown;
}

// The height of the main display's bounds, which the viewer needs to convert points for input. It
// is 0 when no listed display is marked main with bounds.
double mainHeightOf(const Json& listed) {
    for (const Json& d : listed.value("displays", Json::array()))
        if (d.value("main", false) && d.contains("bounds")) return d["bounds"][3].get<double>();
    return 0;
}

// The world's displays; on failure says why and ends the program's loop.
std::optional<Json> listDisplays(ClientCore& core) {
    auto listed = core.call("admin.displays");
    if (!listed.ok()) {
        std::fprintf(stderr, "vistrel-sim: %s\n", listed.message.c_str());
        // Matters when a repeating look fails while the loop runs: it ends the program with status
        // 1. Before the loop has started Qt ignores an exit, so callers also check the empty
        // result and stop by themselves.
        QCoreApplication::exit(1);
        return std::nullopt;
    }
    return *listed.result;
}

// The person streams of one connection ("admin.view-start"): their frames
// come on the reader thread and are shown on the main thread, the newest
// of each stream only; every buffer goes back at once. Main thread, but for
// the inbox the reader thread fills.
class Pictures {
public:
    using Show = std::function<void(const QImage&)>;
    using Ended = std::function<void(const std::string&)>;

    Pictures(System& system, std::shared_ptr<ClientCore> core) : system_(system), core_(std::move(core)) {}

    // Registers both handlers and must run before the first start(). The frame handler only
    // queues; the queue is emptied by drain() on the main thread. Both capture a weak pointer to
    // alive_, because the connection can outlive this object and still have events to deliver.
    void listen() {
        std::weak_ptr<bool> alive = alive_;
        core_->setDirectEventHandler("view.frame", [inbox = inbox_, &loop = system_.mainRunLoop(), this, alive](
                                                       const Json& event, Descriptors&& fds) {
            // On the reader thread this object must not be touched, since it may be going away on
            // the main thread. The handler therefore uses only the shared inbox, which it keeps
            // alive itself, and the loop reference taken when it was registered; "this" is merely
            // passed on.
            std::lock_guard lock(inbox->mutex);
            inbox->frames.push_back({event, std::move(fds)});
            // One drain is posted for a whole batch. If three frames arrive before the main thread
            // gets round to it, the first posts and the other two just join the queue. drain()
            // clears the flag under the same mutex that it takes the frames with, so no frame is
            // left without a drain to come.
            if (inbox->posted) return;
            inbox->posted = true;
            // Runs on the main thread, where this object lives and dies.
            loop.post([this, alive] {
                if (!alive.expired()) drain();
            });
        });
        core_->setEventHandler("view.stopped", [this, alive](const Json& event) {
            if (alive.expired()) return;
            auto it = streams_.find(event.value("stream", std::uint64_t(0)));
            // A stream that was stopped from this side is already out of the map, so its callback
            // is not called.
            if (it == streams_.end()) return;
            // The callback is moved out and the stream erased before it is called, so it may
            // itself call start() or stop() without upsetting the entry in use.
            Ended ended = std::move(it->second.ended);
            streams_.erase(it);
            memory_.erase(event.value("stream", std::uint64_t(0)));
            if (ended) ended(event.value("message", std::string()));
        });
    }

    // A stream of the display's picture at that size; 0 when refused.
    std::uint64_t start(DisplayID display, int width, int height, double interval, bool gamma, Show show, Ended ended) {
        // Numbers start at 1 and are not used again, which leaves 0 free to mean "no stream" and
        // keeps a late frame of an old stream from being taken for one of a newer stream.
        std::uint64_t id = next_++;
        // The callbacks are stored before the server is asked, so a running stream is never
        // without them. A refusal takes them out again.
        streams_[id] = Stream{std::move(show), std::move(ended)};
        auto answer = core_->call("admin.view-start", Json{{"stream", id}, {"display", display}, {"width", width}, {"height", height},
                                                            {"interval", interval}, {"gamma", gamma}});
        if (!answer.ok()) {
            std::fprintf(stderr, "vistrel-sim: display %u: %s\n", display, answer.message.c_str());
            streams_.erase(id);
            return 0;
        }
        return id;
    }
    // Takes 0 and streams that have already ended without complaint, so callers can pass their
    // stored number unchecked. The callbacks go first, so frames still in the inbox are skipped by
    // drain(). The request is posted without waiting for an answer.
    void stop(std::uint64_t id) {
        if (!id || !streams_.erase(id)) return;
        memory_.erase(id);
        core_->post("admin.view-stop", Json{{"stream", id}});
    }

private:
    struct Stream {
        Show show;
        Ended ended;
    };
    struct Inbox {
        std::mutex mutex;
        std::vector<std::pair<Json, Descriptors>> frames;
        bool posted = false;
    };

    // Takes the whole inbox in one swap, so the lock is held only briefly and the reader thread
    // does not wait while pictures are copied.
    void drain() {
        std::vector<std::pair<Json, Descriptors>> frames;
        {
            std::lock_guard lock(inbox_->mutex);
            frames.swap(inbox_->frames);
            inbox_->posted = false;
        }
        // Later frames of the same stream overwrite earlier ones, so after a slow moment each
        // stream shows its latest readable picture once instead of replaying the backlog.
        std::map<std::uint64_t, QImage> newest;
        for (auto& [event, fds] : frames) {
            const std::uint64_t stream = event.value("stream", std::uint64_t(0));
            const std::uint64_t buffer = event.value("buffer", std::uint64_t(0));
            if (!streams_.count(stream)) continue;  // stopped: its buffers went with it
            const int width = event.value("width", 0), height = event.value("height", 0);
            const std::size_t row = event.value("bytesPerRow", std::size_t(0)), bytes = event.value("bytes", std::size_t(0));
            auto& buffers = memory_[stream];
            const std::uint64_t first = event.value("firstBuffer", std::uint64_t(0));
            // Buffers numbered below firstBuffer are finished with and their memory is let go.
            // With buffers 1 to 3 held and firstBuffer 3, buffers 1 and 2 are dropped and 3 stays.
            std::erase_if(buffers, [&](const auto& b) { return b.first < first; });
            // A descriptor comes along only when a buffer has to be mapped. A frame without one
            // refers by number to memory adopted from an earlier frame, which is why the mappings
            // are kept from one drain to the next.
            if (!fds.empty() && sane(width, height, row, bytes)) {
                auto adopted = SharedMemory::adopt(std::move(fds.front()), row * std::size_t(height), bytes + (1u << 20));
                if (adopted) buffers[buffer] = *adopted;
            }
            auto it = buffers.find(buffer);
            // Checked again against the size of the mapping itself, because the frame may describe
            // a buffer that was adopted with an earlier message, and these are the numbers the
            // pixels are read by.
            if (it != buffers.end() && sane(width, height, row, it->second->size()))
                newest[stream] = imageOf(it->second->data(), width, height, row);
            // Sent after the copy, since the server may draw into the buffer again once it is
            // released. It is sent for unreadable frames too, so that their buffers are not held
            // back from the server.
            core_->post("admin.view-release", Json{{"stream", stream}, {"buffer", buffer}});
        }
        for (auto& [stream, image] : newest) {
            // Looked up again for each picture, because a callback run just before may have
            // stopped this stream.
            auto it = streams_.find(stream);
            if (it != streams_.end() && it->second.show) it->second.show(image);
        }
    }

    System& system_;
    std::shared_ptr<ClientCore> core_;
    // Its value is never read. Only its lifetime counts: it goes when this object does, and the
    // handlers' weak pointers then expire.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
    std::map<std::uint64_t, Stream> streams_;
    std::uint64_t next_ = 1;
    // The mapped buffers, by stream and then by buffer number. An entry lives until firstBuffer
    // passes it or its stream ends.
    std::map<std::uint64_t, std::map<std::uint64_t, std::shared_ptr<SharedMemory>>> memory_;
};

// ---- Windows ---------------------------------------------------------------

class Viewer;

// One display's window: its picture, and the pointer and keys over it as
// the world's input at that point.
class DisplayWindow final : public QWidget {
public:
    DisplayWindow(Viewer& viewer, const Shown& display) : viewer_(viewer), display_(display) {
        setWindowTitle(QString::fromStdString(display.title()));
        // Tells Qt that paintEvent covers every pixel, so the background is not erased first. That
        // is why paintEvent must fill the window even when there is no picture yet.
        setAttribute(Qt::WA_OpaquePaintEvent);
        // Without tracking Qt reports moves only while a button is held, and the world's pointer
        // would not follow a plain move.
        setMouseTracking(true);
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::BlankCursor);  // the world draws its own pointer
    }

    const Shown& display() const { return display_; }
    void setDisplay(const Shown& display) {
        display_ = display;
        setWindowTitle(QString::fromStdString(display.title() + (ended_.empty() ? "" : " (" + ended_ + ")")));
    }
    void showPicture(const QImage& picture) {
        picture_ = picture;
        ended_.clear();
        update();
    }
    // The last picture stays in the window; only the title tells that it no longer changes. An
    // empty reason becomes "ended", because an empty ended_ means the stream is running.
    void ended(const std::string& why) {
        ended_ = why.empty() ? "ended" : why;
        setWindowTitle(QString::fromStdString(display_.title() + " (" + ended_ + ")"));
    }
    std::uint64_t stream = 0;
    // The size asked for with the current stream. Viewer compares it with the new size to decide
    // whether the stream has to be restarted.
    QSize streamSize;
    bool closedByPerson = false;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        if (picture_.isNull()) painter.fillRect(rect(), Qt::black);
        else {
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            // The picture is stretched to the window's present size, so a window resized by hand
            // still shows the whole display.
            painter.drawImage(QRectF(rect()), picture_);
        }
    }
    void closeEvent(QCloseEvent* event) override {
        // Only marks the window. The Viewer's next look at the arrangement moves the display into
        // its dismissed set, so nothing is destroyed inside the event.
        closedByPerson = true;
        QWidget::closeEvent(event);
    }
    bool focusNextPrevChild(bool) override { return false; }  // Tab is a key of the world's
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    // Qt sends a double click in place of the second press. Passing it on as a press keeps the
    // world's presses and releases paired and lets the click count reach 2.
    void mouseDoubleClickEvent(QMouseEvent* event) override { mousePressEvent(event); }
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override { key(event, true); }
    void keyReleaseEvent(QKeyEvent* event) override { key(event, false); }

private:
    // Maps a place in the window to a point of the display's bounds, using the window's present
    // size and not the one it was laid out with.
    Point global(QPointF local) const {
        ViewerWindow geometry{display_.id, display_.bounds, Rect(0, 0, width(), height())};
        return displayPointAt(geometry, {local.x(), local.y()});
    }
    Json mouse(EventType type, QPointF local, Qt::KeyboardModifiers modifiers) const;
    void key(QKeyEvent* event, bool down);
    bool openStatusMenu(Point at);

    Viewer& viewer_;
    Shown display_;
    QImage picture_;
    std::string ended_;
    // Click counting: the button and place of the last press.
    Qt::MouseButton lastButton_ = Qt::NoButton;
    QPointF lastPress_;
    std::chrono::steady_clock::time_point lastPressTime_;
    int clickCount_ = 0;
    double wheelLines_ = 0;  // notches not yet a whole line
};

// The windows of every shown display, following the arrangement.
class Viewer {
public:
    Viewer(System& system, std::shared_ptr<ClientCore> core, std::vector<std::string> wanted, bool gamma)
        : system_(system), core_(std::move(core)), pictures_(system, core_), wanted_(std::move(wanted)), gamma_(gamma) {
        pictures_.listen();
    }
    // The timer is cancelled before the streams are stopped, so no refresh can start new ones. The
    // connection must still be open here for the stop requests to go out.
    ~Viewer() {
        if (poll_) poll_->cancel();
        for (auto& [id, window] : windows_) pictures_.stop(window->stream);
    }

    // Opens the windows; false (with the reason printed) when no display is shown.
    bool open() {
        if (!refresh()) return false;
        poll_ = system_.mainRunLoop().scheduleRepeating(kDisplayPoll, [this] { refresh(); });
        return true;
    }

    // Posted without waiting for an answer, so a stream of mouse moves does not hold up the main
    // thread.
    void input(Json events) { core_->post("admin.input", Json{{"events", std::move(events)}}); }
    double mainHeight() const { return mainHeight_; }
    ClientCore& core() { return *core_; }

private:
    // Compares the arrangement with the one on screen and lays out again only if something
    // changed. Returns false when the server cannot be asked or when there is nothing to show and
    // no window is open.
    bool refresh() {
        std::optional<Json> listed = listDisplays(*core_);
        if (!listed) return false;
        // Updated before the early return below, so input conversion uses the latest height even
        // when the windows stay as they are.
        mainHeight_ = mainHeightOf(*listed);
        // A window the person closed stays closed; the last one ends the viewer.
        for (const auto& [id, window] : windows_)
            if (window->closedByPerson) dismissed_.insert(id);
        std::vector<Shown> now = shownDisplays(*listed, wanted_);
        std::erase_if(now, [&](const Shown& s) { return dismissed_.count(s.id) != 0; });
        if (now == shown_ && !windows_.empty()) return true;
        if (now.empty() && windows_.empty()) {
            std::fprintf(stderr, "vistrel-sim: no such display is online\n");
            return false;
        }
        shown_ = now;
        layOut();
        return true;
    }

    // Brings the windows in line with shown_: creates the missing ones, moves all to their new
    // places, restarts the streams whose size changed and removes the windows of displays that
    // went.
    void layOut() {
        QScreen* screen = QGuiApplication::primaryScreen();
        QRect free = screen ? screen->availableGeometry() : QRect(0, 0, 1600, 1000);
        const double ratio = screen ? screen->devicePixelRatio() : 1;
        std::vector<ViewedDisplay> viewed;
        for (const Shown& s : shown_) viewed.push_back({s.id, s.bounds});
        // Room for each window's frame: a title bar above, a border beside.
        std::vector<ViewerWindow> placed =
            layOutViewer(viewed, Rect(free.x() + 8, free.y() + 32, free.width() - 16, free.height() - 40), Size{12, 36});
        std::set<DisplayID> kept;
        // Relies on layOutViewer returning one place for each display in the order given, since
        // shown_ and placed are matched by index.
        for (std::size_t i = 0; i < placed.size(); ++i) {
            const Shown& s = shown_[i];
            const ViewerWindow& w = placed[i];
            kept.insert(s.id);
            auto& window = windows_[s.id];
            if (!window) {
                window = std::make_unique<DisplayWindow>(*this, s);
                window->setAttribute(Qt::WA_QuitOnClose, true);
            }
            window->setDisplay(s);
            window->setGeometry(int(w.frame.minX()), int(w.frame.minY()), int(w.frame.width()), int(w.frame.height()));
            if (!window->isVisible()) window->show();
            // Pictures of the window's pixels, never more than the display's own.
            int pw = int(std::lround(w.frame.width() * ratio)), ph = int(std::lround(w.frame.height() * ratio));
            // Both sides are taken from the display together, which keeps its proportions. On a
            // screen of ratio 2, a 1200 point wide window would want 2400 pixels; a 1920 x 1080
            // display is then asked for at 1920 x 1080.
            if (s.pixelWidth > 0 && pw > s.pixelWidth) pw = s.pixelWidth, ph = std::max(1, s.pixelHeight);
            QSize size(std::max(1, pw), std::max(1, ph));
            // A window that only moved keeps its stream, which avoids a restart and the gap in the
            // pictures that comes with it.
            if (window->stream && window->streamSize == size) continue;
            pictures_.stop(window->stream);
            DisplayWindow* target = window.get();
            // The callbacks hold a plain pointer to the window. That holds because a window's
            // stream is stopped before the window is erased, and a stopped stream calls nobody.
            window->stream = pictures_.start(
                s.id, size.width(), size.height(), kWindowInterval.count(), gamma_, [target](const QImage& image) { target->showPicture(image); },
                [target](const std::string& why) { target->ended(why); });
            window->streamSize = size;
        }
        for (auto it = windows_.begin(); it != windows_.end();) {
            if (kept.count(it->first)) {
                ++it;
                continue;
            }
            pictures_.stop(it->second->stream);
            it->second->hide();
            it = windows_.erase(it);
        }
        // Printed once, after the first layout, and flushed so that a program reading through a
        // pipe sees at once that the windows are up.
        if (!announced_) {
            announced_ = true;
            std::printf("vistrel-sim view: %zu display%s\n", windows_.size(), windows_.size() == 1 ? "" : "s");
            std::fflush(stdout);
        }
    }

    System& system_;
    std::shared_ptr<ClientCore> core_;
    // Declared before windows_, so it is destroyed after them.
    Pictures pictures_;
    std::vector<std::string> wanted_;
    bool gamma_;
    std::vector<Shown> shown_;
    std::map<DisplayID, std::unique_ptr<DisplayWindow>> windows_;
    std::set<DisplayID> dismissed_;
    std::shared_ptr<Timer> poll_;
    double mainHeight_ = 0;
    bool announced_ = false;
};

// Rows are the kinds of button and columns the phases, so phase must be 0, 1 or 2. Every button
// other than left and right counts as "other".
EventType buttonEvent(Qt::MouseButton button, int phase) {  // phase 0 down, 1 up, 2 dragged
    static const EventType types[3][3] = {
        {EventType::leftMouseDown, EventType::leftMouseUp, EventType::leftMouseDragged},
        {EventType::rightMouseDown, EventType::rightMouseUp, EventType::rightMouseDragged},
        {EventType::otherMouseDown, EventType::otherMouseUp, EventType::otherMouseDragged}};
    const int kind = button == Qt::LeftButton ? 0 : button == Qt::RightButton ? 1 : 2;
    return types[kind][phase];
}

// The fields that all mouse events share. The place goes from window to display point and then,
// with the main display's height, to the point that input events carry. Callers add click counts
// or scroll distances.
Json DisplayWindow::mouse(EventType type, QPointF local, Qt::KeyboardModifiers modifiers) const {
    const Point at = inputPointOf(global(local), viewer_.mainHeight());
    return Json{{"type", static_cast<std::uint32_t>(type)},
                {"x", at.x},
                {"y", at.y},
                {"modifiers", macModifierFlags(int(modifiers))}};
}

void DisplayWindow::mousePressEvent(QMouseEvent* event) {
    const QPointF local = event->position();
    // Tried only for a left press on the main display. When the menu takes the press, it is not
    // sent to the world and does not enter the click counting below.
    if (display_.main && event->button() == Qt::LeftButton && openStatusMenu(global(local))) return;
    const auto now = std::chrono::steady_clock::now();
    const double interval = QGuiApplication::styleHints()->mouseDoubleClickInterval() / 1000.0;
    // A press continues the count when it has the same button, comes within the host's double
    // click time and lies at most 4 window units away on each axis. Each press is compared with
    // the one before it, so a third quick press gives 3; any miss starts again at 1.
    const bool again = event->button() == lastButton_ && std::chrono::duration<double>(now - lastPressTime_).count() <= interval &&
                       std::abs(local.x() - lastPress_.x()) <= 4 && std::abs(local.y() - lastPress_.y()) <= 4;
    clickCount_ = again ? clickCount_ + 1 : 1;
    lastButton_ = event->button();
    lastPress_ = local;
    lastPressTime_ = now;
    Json e = mouse(buttonEvent(event->button(), 0), local, event->modifiers());
    e["clickCount"] = clickCount_;
    viewer_.input(Json::array({e}));
}

void DisplayWindow::mouseReleaseEvent(QMouseEvent* event) {
    Json e = mouse(buttonEvent(event->button(), 1), event->position(), event->modifiers());
    // The release repeats its press's count, so both halves of a double click say 2. The count is
    // still 0 if no press has been counted in this window, and 1 is sent then.
    e["clickCount"] = std::max(1, clickCount_);
    viewer_.input(Json::array({e}));
}

void DisplayWindow::mouseMoveEvent(QMouseEvent* event) {
    // Uses the buttons held down, because a move has no button of its own. With several held, left
    // wins over right and right over the others, so each move gives exactly one event.
    const Qt::MouseButtons held = event->buttons();
    EventType type = EventType::mouseMoved;
    if (held & Qt::LeftButton) type = EventType::leftMouseDragged;
    else if (held & Qt::RightButton) type = EventType::rightMouseDragged;
    else if (held != Qt::NoButton) type = EventType::otherMouseDragged;
    viewer_.input(Json::array({mouse(type, event->position(), event->modifiers())}));
}

void DisplayWindow::wheelEvent(QWheelEvent* event) {
    Json e = mouse(EventType::scrollWheel, event->position(), event->modifiers());
    const QPoint pixels = event->pixelDelta(), angle = event->angleDelta();
    if (!pixels.isNull()) {
        // A trackpad's distance, in the display's points.
        const double pointsPerUnit = width() > 0 ? display_.bounds.width() / width() : 1;
        e["dx"] = pixels.x() * pointsPerUnit;
        e["dy"] = pixels.y() * pointsPerUnit;
    } else {
        // A wheel: 120 eighths of a degree a notch, a line of 10 pixels each.
        e["dx"] = angle.x() / 12.0;
        e["dy"] = angle.y() / 12.0;
        // Fine wheels send parts of a notch, so the parts are saved up until they make a line. Two
        // steps of 60 give 0.5 and then 1.0: the first sends no line, the second sends 1 and
        // leaves 0. Cutting towards zero makes scrolling the other way work alike.
        wheelLines_ += angle.y() / 120.0;
        const double lines = std::trunc(wheelLines_);
        wheelLines_ -= lines;
        if (lines != 0) e["lines"] = int(lines);
    }
    viewer_.input(Json::array({e}));
    event->accept();
}

// Sends a key as the world's key code. Keys without such a code are dropped. Modifier keys go out
// as flagsChanged, all others as keyDown or keyUp.
void DisplayWindow::key(QKeyEvent* event, bool down) {
    // The keypad modifier is part of the lookup because Qt gives a digit the same key value on the
    // keypad and in the main row.
    const auto code = macKeyCode(event->key(), event->modifiers() & Qt::KeypadModifier);
    if (!code) return;
    std::uint64_t flags = macModifierFlags(int(event->modifiers()));
    if (const std::uint64_t own = macModifierFlagOfKey(*code)) {
        if (event->isAutoRepeat()) return;
        // The event's modifiers may show the state before or after the key itself, depending on
        // the platform. Setting the key's own flag on press and clearing it on release gives the
        // state after the change either way.
        flags = down ? flags | own : flags & ~own;
        viewer_.input(Json::array({{{"type", static_cast<std::uint32_t>(EventType::flagsChanged)}, {"keyCode", *code},
                                    {"modifiers", flags}}}));
        return;
    }
    // Some platforms report a held key as pairs of release and press. Dropping those releases
    // leaves one keyDown, then keyDowns marked as repeats, and a single keyUp when the key is let
    // go.
    if (!down && event->isAutoRepeat()) return;  // a held key's repeats are key downs
    viewer_.input(Json::array({{{"type", static_cast<std::uint32_t>(down ? EventType::keyDown : EventType::keyUp)},
                                {"keyCode", *code},
                                {"modifiers", flags},
                                {"repeat", down && event->isAutoRepeat()}}}));
}

// The status items' menus open from the main display's menu bar as host
// menus; choosing an item chooses it in the world, as `vistrel-sim menu
// click` does.
void fillMenu(QMenu& menu, const Json& tree, const QVariantList& path) {
    for (const Json& item : tree.value("items", Json::array())) {
        if (item.value("hidden", false)) continue;
        if (item.value("separator", false)) {
            menu.addSeparator();
            continue;
        }
        const QString title = QString::fromStdString(item.value("title", std::string()));
        QVariantList here = path;
        here.push_back(title);
        if (item.contains("items") && item["items"].is_array()) {
            QMenu* sub = menu.addMenu(title);
            sub->setEnabled(item.value("enabled", true));
            fillMenu(*sub, item, here);
            continue;
        }
        QAction* action = menu.addAction(title);
        action->setEnabled(item.value("enabled", true));
        // An item is made checkable only when it is checked, so unchecked ones show no empty box.
        action->setCheckable(item.value("checked", false));
        action->setChecked(item.value("checked", false));
        action->setData(here);
    }
}

// Returns true when the press landed on a status item and is used up, also if that item has no
// menu, and false when the press should go to the world as usual. The point is in display
// coordinates.
bool DisplayWindow::openStatusMenu(Point at) {
    // A cheap test before the blocking call, so ordinary clicks lower down do not wait for the
    // server's answer.
    if (at.y - display_.bounds.minY() > 64) return false;  // far below any menu bar
    auto answer = viewer_.core().call("admin.menu");
    if (!answer.ok()) return false;
    for (const Json& item : answer.result->value("items", Json::array())) {
        if (!item.contains("frame") || !item["frame"].is_array() || item["frame"].size() != 4) continue;
        const Json& f = item["frame"];
        const Rect frame(f[0].get<double>(), f[1].get<double>(), f[2].get<double>(), f[3].get<double>());
        if (!frame.contains(at)) continue;
        if (!item.contains("menu") || !item["menu"].is_object()) return true;
        // The world's pointer goes there first, as a person's would.
        const Point pointer = inputPointOf(at, viewer_.mainHeight());
        viewer_.input(Json::array({{{"type", static_cast<std::uint32_t>(EventType::mouseMoved)}, {"x", pointer.x}, {"y", pointer.y}}}));
        QMenu menu;
        fillMenu(menu, item["menu"], {});
        const double sx = width() / std::max(1.0, display_.bounds.width()), sy = height() / std::max(1.0, display_.bounds.height());
        // The lower left corner of the status item, scaled to the window. On a 1920 x 1080 display
        // in a 960 x 540 window, an item at x 1500 that ends at y 24 opens its menu at 750, 12.
        const QPoint below(int((frame.minX() - display_.bounds.minX()) * sx), int((frame.maxY() - display_.bounds.minY()) * sy));
        // Blocks in an event loop of its own until the menu closes, and gives null when nothing
        // was chosen; the press still counts as used up then.
        QAction* chosen = menu.exec(mapToGlobal(below));
        if (chosen) {
            Json path = Json::array();
            for (const QVariant& t : chosen->data().toList()) path.push_back(t.toString().toStdString());
            auto clicked = viewer_.core().call("admin.menu-click", Json{{"path", path}, {"owner", item.value("owner", std::string())}});
            if (!clicked.ok()) std::fprintf(stderr, "vistrel-sim: %s\n", clicked.message.c_str());
        }
        return true;
    }
    return false;
}

// ---- PNG files ---------------------------------------------------------------

// Each shown display's picture as <folder>/display-<id>.png, written again
// as it changes (atomically: a reader never sees half a file); with `once`
// the first picture of each, then the end.
class PngWriter {
public:
    PngWriter(System& system, std::shared_ptr<ClientCore> core, std::vector<std::string> wanted, std::string folder, bool once,
              bool gamma)
        : system_(system), core_(std::move(core)), pictures_(system, core_), wanted_(std::move(wanted)), folder_(std::move(folder)),
          once_(once), gamma_(gamma) {
        pictures_.listen();
    }
    // Same order as in Viewer: first no more looks, then the streams, while the connection is
    // still open. The files stay in the folder.
    ~PngWriter() {
        if (poll_) poll_->cancel();
        for (auto& [id, file] : files_) pictures_.stop(file.stream);
    }

    bool open() {
        if (!refresh()) return false;
        // With once_ the set of displays is fixed by the first look, since files_ has to stay the
        // same for "all written" to mean anything.
        if (!once_) poll_ = system_.mainRunLoop().scheduleRepeating(kDisplayPoll, [this] { refresh(); });
        return true;
    }
    int status = 0;

private:
    struct File {
        Shown display;
        // 0 means no running stream, either not started, refused or ended. The next refresh() then
        // tries again.
        std::uint64_t stream = 0;
        bool written = false;
    };

    std::string pathOf(DisplayID id) const { return files::join(folder_, "display-" + std::to_string(id) + ".png"); }

    bool refresh() {
        std::optional<Json> listed = listDisplays(*core_);
        if (!listed) return false;
        std::vector<Shown> now = shownDisplays(*listed, wanted_);
        if (now.empty() && files_.empty()) {
            std::fprintf(stderr, "vistrel-sim: no such display is online\n");
            return false;
        }
        std::set<DisplayID> kept;
        for (const Shown& s : now) {
            kept.insert(s.id);
            File& file = files_[s.id];
            // Any change to the display restarts its stream, since the size asked for depends on
            // its bounds. A stream that is 0 is restarted even when the display is the same.
            if (file.stream && file.display == s) continue;
            pictures_.stop(file.stream);
            file.display = s;
            // At most 1600 x 1000 points, in the display's proportions.
            const double fit = std::min({1.0, 1600.0 / std::max(1.0, s.bounds.width()), 1000.0 / std::max(1.0, s.bounds.height())});
            const int width = std::max(1, int(std::lround(s.bounds.width() * fit)));
            const int height = std::max(1, int(std::lround(s.bounds.height() * fit)));
            const DisplayID id = s.id;
            file.stream = pictures_.start(
                id, width, height, kPngInterval.count(), gamma_, [this, id](const QImage& image) { write(id, image); },
                [this, id](const std::string&) { gone(id); });
        }
        for (auto it = files_.begin(); it != files_.end();) {
            if (kept.count(it->first)) {
                ++it;
                continue;
            }
            pictures_.stop(it->second.stream);
            (void)files::removeAll(pathOf(it->first));
            it = files_.erase(it);
        }
        return true;
    }

    void write(DisplayID id, const QImage& image) {
        auto it = files_.find(id);
        // The display may have gone meanwhile, and with once_ its first picture is the one that
        // stays.
        if (it == files_.end() || (once_ && it->second.written)) return;
        const std::string path = pathOf(id);
        if (auto written = files::atomicWrite(path, pngBytes(image), 0644, false); !written) {
            std::fprintf(stderr, "vistrel-sim: cannot write %s: %s\n", path.c_str(), written.error().message.c_str());
            status = 1;
        } else if (!it->second.written) {
            // The path is printed the first time only, and flushed, which tells a reading script
            // that the file now exists.
            std::printf("%s\n", path.c_str());
            std::fflush(stdout);
        }
        // Set after a failed write too. With once_ the program then still comes to its end, with
        // the failure kept in status, instead of waiting for the deadline.
        it->second.written = true;
        if (once_ && std::all_of(files_.begin(), files_.end(), [](const auto& f) { return f.second.written; }))
            QCoreApplication::exit(status);
    }

    // Called when the server ends the stream. With once_ there is no later look that could restart
    // it, so the missing picture ends the program with status 1.
    void gone(DisplayID id) {
        auto it = files_.find(id);
        if (it == files_.end()) return;
        it->second.stream = 0;  // the next look at the arrangement decides
        if (once_) {
            std::fprintf(stderr, "vistrel-sim: display %u went before its picture came\n", id);
            QCoreApplication::exit(1);
        }
    }

    System& system_;
    std::shared_ptr<ClientCore> core_;
    Pictures pictures_;
    std::vector<std::string> wanted_;
    std::string folder_;
    bool once_, gamma_;
    std::map<DisplayID, File> files_;
    std::shared_ptr<Timer> poll_;
};

}  // namespace

// Two modes share the argument parsing: with --png the pictures go to files and no graphical
// display is needed, without it windows are opened. In both, the viewing object lives in an inner
// scope, so it is destroyed before the connection is closed.
int viewCommand(const std::string& socket, const std::vector<std::string>& a, int argc, char** argv) {
    std::vector<std::string> wanted;
    std::string pngFolder;
    bool once = false, gamma = true;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] == "--png") {
            if (i + 1 >= a.size()) return usageProblem("--png needs a folder");
            // The next argument is taken as the folder whatever it looks like, and the index moves
            // past it so that it is not read again as a display.
            pngFolder = a[++i];
        } else if (a[i] == "--once") {
            once = true;
        } else if (a[i] == "--no-gamma") {
            gamma = false;
        } else if (a[i].rfind("--", 0) == 0) {
            return usageProblem("unknown option \"" + a[i] + "\"");
        } else {
            wanted.push_back(a[i]);
        }
    }
    // Windows have no first picture to stop at, so --once alone is refused as a usage mistake.
    if (once && pngFolder.empty()) return usageProblem("--once goes with --png");

    if (!pngFolder.empty()) {
        // Done before connecting, so a folder that cannot be made is reported without troubling
        // the server.
        if (auto made = files::createFolders(pngFolder); !made) return failed("cannot make " + pngFolder + ": " + made.error().message);
        QCoreApplication app(argc, argv);
        auto system = makeProductionSystem();
        auto core = connectToServer(*system, socket, "vistrel-sim view");
        if (!core) return failed(core.error().message);
        int result = 1;
        {
            PngWriter writer(*system, *core, wanted, pngFolder, once, gamma);
            if (!writer.open()) {
                (*core)->close();
                return 1;
            }
            std::shared_ptr<Timer> deadline;
            // Covers a display whose stream was refused or never delivers: its file stays
            // unwritten, so write() would not end the loop. Without --once the program is meant to
            // run on, so there is no deadline.
            if (once)
                deadline = system->mainRunLoop().scheduleOnce(kFirstPictureDeadline, [] {
                    std::fprintf(stderr, "vistrel-sim: no picture came within %g seconds\n", kFirstPictureDeadline.count());
                    QCoreApplication::exit(1);
                });
            (*core)->addConnectionEndedHandler([&system] {
                system->mainRunLoop().post([] { QCoreApplication::exit(1); });
            });
            result = app.exec();
            // Cancelled so that the timer does not outlast the wait it was set for.
            if (deadline) deadline->cancel();
        }
        (*core)->close();
        return result;
    }

    // Qt aborts the program when it can open no display, so this is tested first and answered with
    // a usable hint. A set QT_QPA_PLATFORM counts as well, because it can name a platform such as
    // offscreen that needs neither of the others.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
        return failed("no graphical display (DISPLAY and WAYLAND_DISPLAY are unset): watch with \"view --png <folder>\" or "
                      "\"screenshot <display> <file.png>\"");
    QApplication app(argc, argv);
    auto system = makeProductionSystem();
    auto core = connectToServer(*system, socket, "vistrel-sim view");
    if (!core) return failed(core.error().message);
    // Stays 1 when open() fails, which has already printed its reason; otherwise the event loop's
    // exit status replaces it.
    int result = 1;
    {
        Viewer viewer(*system, *core, wanted, gamma);
        if (viewer.open()) {
            (*core)->addConnectionEndedHandler([&system] {
                system->mainRunLoop().post([] {
                    std::fprintf(stderr, "vistrel-sim: the simulated window server went\n");
                    QCoreApplication::exit(1);
                });
            });
            result = app.exec();
        }
    }  // the windows, here on the main thread
    (*core)->close();  // requests still queued end at once
    // Reached after a normal close of the windows as well as after an exit from a handler, so the
    // status tells the two apart.
    return result;
}

}  // namespace platform::sim
