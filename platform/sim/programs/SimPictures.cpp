// vistrel-sim screenshot and view: the simulated displays' pictures, for
// people and tests.
#include "platform/sim/programs/SimPictures.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>

#include "platform/capture/ScreenCapture.h"
#include "platform/core/Dispatch.h"
#include "platform/core/Files.h"
#include "platform/core/RunLoop.h"
#include "platform/core/SharedMemory.h"
#include "platform/core/System.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/SocketClient.h"

namespace platform::sim {

namespace {

constexpr double kScreenshotDeadline = 30;
constexpr double kFirstPictureDeadline = 30;

int failed(const std::string& message) {
    std::fprintf(stderr, "vistrel-sim: %s\n", message.c_str());
    return 1;
}

int usageProblem(const std::string& message) {
    std::fprintf(stderr, "vistrel-sim: %s\n", message.c_str());
    return 2;
}

std::string pngBytes(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// The picture of a BGRA buffer (premultiplied), copied.
QImage imageOf(const std::uint8_t* pixels, int width, int height, std::size_t bytesPerRow) {
    return QImage(pixels, width, height, int(bytesPerRow), QImage::Format_ARGB32_Premultiplied).copy();
}

// "screenshot-done" as the server sends it: the picture in its memory file.
Result<QImage> pictureOf(const Json& event, Descriptors& fds) {
    if (event.value("error", 0) != 0) return Error(event.value("message", std::string("the screenshot failed")));
    int width = event.value("width", 0), height = event.value("height", 0);
    std::size_t row = event.value("bytesPerRow", std::size_t(0)), bytes = event.value("bytes", std::size_t(0));
    if (width < 1 || height < 1 || width > 16384 || height > 16384 || row < std::size_t(width) * 4 ||
        bytes < row * std::size_t(height) || fds.empty())
        return Error("the server sent a malformed picture");
    auto memory = SharedMemory::adopt(std::move(fds.front()), row * std::size_t(height), bytes + (1u << 20));
    if (!memory) return Error("the picture could not be read: " + memory.error().message);
    return imageOf((*memory)->data(), width, height, row);
}

}  // namespace

int screenshotCommand(const std::string& socket, const std::vector<std::string>& a) {
    if (a.size() < 2 || a.size() > 3 || (a.size() == 3 && a[2] != "--capture"))
        return usageProblem("\"screenshot\" takes a display, a file and optionally --capture");
    int argc = 1;
    char name[] = "vistrel-sim";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    auto system = makeProductionSystem();

    // Declared before the connection, which goes first (its reader thread may still deliver).
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<std::pair<Json, Descriptors>> done;
    auto core = connectToServer(*system, socket, "vistrel-sim");
    if (!core) return failed(core.error().message);
    (*core)->setDirectEventHandler("capture.screenshot-done", [&](const Json& event, Descriptors&& fds) {
        std::lock_guard lock(mutex);
        if (event.value("token", 0) == 1) done.emplace(event, std::move(fds));
        arrived.notify_all();
    });
    auto answer = (*core)->call("admin.screenshot", Json{{"display", a[0]}, {"token", 1}, {"capture", a.size() == 3}});
    if (!answer.ok()) return failed(answer.message);
    std::unique_lock lock(mutex);
    if (!arrived.wait_for(lock, std::chrono::duration<double>(kScreenshotDeadline), [&] { return done.has_value(); }))
        return failed("no picture came");
    auto picture = pictureOf(done->first, done->second);
    if (!picture) return failed(picture.error().message);
    if (auto written = files::atomicWrite(a[1], pngBytes(*picture), 0644); !written)
        return failed("cannot write " + a[1] + ": " + written.error().message);
    std::printf("%s %dx%d\n", a[1].c_str(), picture->width(), picture->height());
    return 0;
}

namespace {

class DisplayView;

// What a display's stream hands its window: runs on the sample-handler queue
// and the main run loop, and never owns the window (a widget goes on the main
// thread only).
class Pictures final : public capture::StreamOutput, public capture::StreamDelegate {
public:
    Pictures(System& system, std::weak_ptr<DisplayView> view) : system_(system), view_(std::move(view)) {}
    // The sample-handler queue: copies the picture for the main thread, which
    // shows only the newest one (pictures that come faster than it draws are skipped).
    void didOutputSampleBuffer(capture::Stream&, const capture::SampleBuffer& sample, capture::OutputType) override;
    void streamDidStopWithError(capture::Stream&, const Error& error) override;
    // The main thread: the newest picture not shown yet, if any.
    std::optional<QImage> take() {
        std::lock_guard lock(mutex_);
        std::optional<QImage> newest = std::move(pending_);
        pending_.reset();
        return newest;
    }

private:
    System& system_;
    std::weak_ptr<DisplayView> view_;
    std::mutex mutex_;
    std::optional<QImage> pending_;
};

// The main display's menu bar: the status items of every program, right to
// left as they were added, each a title or image; a click on one opens its
// menu, and choosing an item chooses it in the world as `vistrel-sim menu
// click` does. Main thread only.
class MenuBar {
public:
    static constexpr double kHeight = 24;  // points

    MenuBar(std::shared_ptr<ClientCore> core, double scale) : core_(std::move(core)), scale_(scale) { refresh(); }

    // Reads the status items; true when what the bar shows changed.
    bool refresh() {
        auto answer = core_->call("admin.menu");
        Json now = answer.ok() ? answer.result->value("items", Json::array()) : Json::array();
        if (now == items_) return false;
        items_ = std::move(now);
        return true;
    }

    void draw(QImage& image) {
        places_.clear();
        if (items_.empty()) return;
        const double h = kHeight * scale_;
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillRect(QRectF(0, 0, image.width(), h), QColor(246, 246, 248, 235));
        QFont font = painter.font();
        font.setPixelSize(std::max(6, int(h * 0.55)));
        painter.setFont(font);
        double right = image.width() - 8 * scale_;
        for (std::size_t i = 0; i < items_.size(); ++i) {
            const Json& item = items_[i];
            QImage icon;
            if (item.contains("imagePNG") && item["imagePNG"].is_string())
                icon.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString(item["imagePNG"].get<std::string>())), "PNG");
            const QString title = QString::fromStdString(item.value("title", std::string()));
            double width = 0;
            if (!icon.isNull()) width = (h - 6 * scale_) * icon.width() / std::max(1, icon.height());
            if (!title.isEmpty()) width += painter.fontMetrics().horizontalAdvance(title) + (icon.isNull() ? 0 : 4 * scale_);
            width = std::max(width, h * 0.6);
            QRectF place(right - width, 0, width, h);
            if (!icon.isNull())
                painter.drawImage(QRectF(place.left(), 3 * scale_, (h - 6 * scale_) * icon.width() / std::max(1, icon.height()),
                                         h - 6 * scale_),
                                  icon);
            painter.setPen(QColor(30, 30, 32));
            if (!title.isEmpty()) painter.drawText(place, Qt::AlignRight | Qt::AlignVCenter, title);
            places_.push_back({place, i});
            right = place.left() - 14 * scale_;
        }
    }

    // A press at `point` (window pixels); true when it was on the bar.
    bool press(QPoint point, QWidget* over) {
        if (point.y() >= kHeight * scale_ || items_.empty()) return false;
        for (const auto& [place, index] : places_) {
            if (!place.contains(point)) continue;
            const Json& item = items_[index];
            if (!item.contains("menu") || !item["menu"].is_object()) return true;
            QMenu menu;
            fill(menu, item["menu"], {});
            QAction* chosen = menu.exec(over->mapToGlobal(QPoint(int(place.left()), int(kHeight * scale_))));
            if (chosen) {
                Json path = Json::array();
                for (const QVariant& t : chosen->data().toList()) path.push_back(t.toString().toStdString());
                auto answer = core_->call("admin.menu-click", Json{{"path", path}, {"owner", item.value("owner", std::string())}});
                if (!answer.ok()) std::fprintf(stderr, "vistrel-sim: %s\n", answer.message.c_str());
            }
            return true;
        }
        return true;
    }

private:
    static void fill(QMenu& menu, const Json& tree, const QVariantList& path) {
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
                fill(*sub, item, here);
                continue;
            }
            QAction* action = menu.addAction(title);
            action->setEnabled(item.value("enabled", true));
            action->setCheckable(item.value("checked", false));
            action->setChecked(item.value("checked", false));
            action->setData(here);
        }
    }

    std::shared_ptr<ClientCore> core_;
    double scale_;
    Json items_ = Json::array();
    std::vector<std::pair<QRectF, std::size_t>> places_;
};

// A display's picture; the main display's carries the menu bar and takes its clicks.
class DisplayLabel final : public QLabel {
public:
    MenuBar* menuBar = nullptr;

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (menuBar && menuBar->press(event->position().toPoint(), this)) return;
        QLabel::mousePressEvent(event);
    }
};

// One display's window and stream; main thread only.
class DisplayView {
public:
    DisplayView(DisplayID display, const std::string& title, QSize size) : display_(display), title_(title) {
        label_.setWindowTitle(QString::fromStdString(title));
        label_.setScaledContents(true);
        label_.setFixedSize(size);
        label_.setStyleSheet("background: black");
        label_.show();
    }

    DisplayID display() const { return display_; }
    QLabel& label() { return label_; }
    std::function<void(DisplayView&)> onFirstPicture;
    std::shared_ptr<Pictures> pictures;
    std::shared_ptr<capture::Stream> stream;

    ~DisplayView() {
        if (refresh_) refresh_->cancel();
    }

    void setMenuBar(std::unique_ptr<MenuBar> bar, RunLoop& loop) {
        menuBar_ = std::move(bar);
        label_.menuBar = menuBar_.get();
        // Status items change while the viewer runs; once a second is enough for a person.
        refresh_ = loop.scheduleRepeating(1.0, [this] {
            if (menuBar_->refresh() && !last_.isNull()) show(last_);
        });
    }

    void show(const QImage& picture) {
        last_ = picture;
        QImage image = picture;
        if (menuBar_) menuBar_->draw(image);
        label_.setPixmap(QPixmap::fromImage(image));
        if (!shown_ && onFirstPicture) {
            shown_ = true;
            onFirstPicture(*this);
        }
    }
    void ended(const Error& error) { label_.setWindowTitle(QString::fromStdString(title_ + " (ended: " + error.message + ")")); }

private:
    DisplayID display_;
    std::string title_;
    DisplayLabel label_;
    std::unique_ptr<MenuBar> menuBar_;
    std::shared_ptr<Timer> refresh_;
    QImage last_;
    bool shown_ = false;
};

void Pictures::didOutputSampleBuffer(capture::Stream&, const capture::SampleBuffer& sample, capture::OutputType) {
    if (!sample.imageBuffer) return;
    const gpu::PixelBuffer& b = *sample.imageBuffer;
    QImage image = imageOf(b.baseAddress(), b.width(), b.height(), b.bytesPerRow());
    {
        std::lock_guard lock(mutex_);
        bool posted = pending_.has_value();
        pending_ = std::move(image);
        if (posted) return;
    }
    system_.mainRunLoop().post([view = view_] {
        if (auto v = view.lock())
            if (auto newest = v->pictures->take()) v->show(*newest);
    });
}

void Pictures::streamDidStopWithError(capture::Stream&, const Error& error) {
    if (auto v = view_.lock()) v->ended(error);
}

}  // namespace

int viewCommand(const std::string& socket, const std::vector<std::string>& a, int argc, char** argv) {
    std::vector<std::string> wanted;
    std::string pngFolder;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] == "--png") {
            if (i + 1 >= a.size()) return usageProblem("--png needs a folder");
            pngFolder = a[++i];
        } else {
            wanted.push_back(a[i]);
        }
    }
    QApplication app(argc, argv);
    auto system = makeProductionSystem();
    auto core = connectToServer(*system, socket, "vistrel-sim view");
    if (!core) return failed(core.error().message);
    installClientServices(*system, *core);

    auto listed = (*core)->call("admin.displays");
    if (!listed.ok()) return failed(listed.message);
    struct Wanted {
        DisplayID id;
        std::string title;
        bool main = false;
    };
    std::vector<Wanted> shown;
    for (const Json& d : (*listed.result)["displays"]) {
        if (!d.value("online", false)) continue;
        DisplayID id = d.value("id", 0u);
        std::string key = d.value("key", std::string());
        bool match = wanted.empty() || std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
                         return w == key || w == std::to_string(id) || (w == "main" && d.value("main", false));
                     });
        if (match)
            shown.push_back({id, "Display " + std::to_string(id) + (key.empty() ? "" : " (" + key + ")"), d.value("main", false)});
    }
    if (shown.empty()) return failed("no such display is online");

    auto& capture = system->get<capture::ScreenCapture>();
    auto queue = system->makeQueue("vistrel-sim.view");
    std::vector<std::shared_ptr<DisplayView>> views;
    std::size_t saved = 0;
    int status = 0;
    auto saveIfAsked = [&](DisplayView& view) {
        if (pngFolder.empty()) return;
        std::string path = files::join(pngFolder, "display-" + std::to_string(view.display()) + ".png");
        if (auto written = files::atomicWrite(path, pngBytes(view.label().grab().toImage()), 0644); !written) {
            std::fprintf(stderr, "vistrel-sim: cannot write %s: %s\n", path.c_str(), written.error().message.c_str());
            status = 1;
        } else {
            std::printf("%s\n", path.c_str());
        }
        if (++saved == views.size()) app.exit(status);
    };

    capture.getShareableContent({}, [&](Result<capture::ShareableContent> content) {
        if (!content) {
            std::fprintf(stderr, "vistrel-sim: %s\n", content.error().message.c_str());
            app.exit(1);
            return;
        }
        for (const Wanted& w : shown) {
            auto d = std::find_if(content->displays.begin(), content->displays.end(),
                                  [&](const capture::ShareableDisplay& s) { return s.displayID == w.id; });
            if (d == content->displays.end()) continue;
            // At most 1600 x 1000 points on screen, in the display's proportions.
            double fit = std::min({1.0, 1600.0 / std::max(d->width, 1), 1000.0 / std::max(d->height, 1)});
            QSize size(std::max(1, int(d->width * fit)), std::max(1, int(d->height * fit)));
            auto view = std::make_shared<DisplayView>(w.id, w.title, size);
            if (w.main) view->setMenuBar(std::make_unique<MenuBar>(*core, fit), system->mainRunLoop());
            view->pictures = std::make_shared<Pictures>(*system, view);
            view->onFirstPicture = saveIfAsked;
            // Pictures of the window's size, at most 30 a second: a viewer, not a capture.
            capture::StreamConfiguration configuration;
            configuration.width = size.width();
            configuration.height = size.height();
            configuration.minimumFrameInterval = 1.0 / 30;
            view->stream = capture.makeStream(capture::ContentFilter::display(*d), configuration, view->pictures);
            (void)view->stream->addStreamOutput(view->pictures, capture::OutputType::screen, queue);
            view->stream->startCapture([title = w.title](Status started) {
                if (!started) std::fprintf(stderr, "vistrel-sim: %s: %s\n", title.c_str(), started.error().message.c_str());
            });
            views.push_back(view);
        }
        if (views.empty()) app.exit(1);
    });
    if (!pngFolder.empty())
        system->mainRunLoop().scheduleOnce(kFirstPictureDeadline, [&] {
            std::fprintf(stderr, "vistrel-sim: no picture came within %g seconds\n", kFirstPictureDeadline);
            app.exit(1);
        });
    int result = app.exec();
    for (auto& view : views) view->stream->stopCapture(nullptr);
    views.clear();  // the windows, here on the main thread
    (*core)->close();  // requests still queued end at once
    return result;
}

}  // namespace platform::sim
