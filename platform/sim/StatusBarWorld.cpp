// The status bar concern: "statusbar.*", the menu words, the menu bar the
// compositor draws and the client.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include <QByteArray>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include "platform/core/System.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/sim/AppearanceWorld.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/CompositeScene.h"
#include "platform/sim/Compositor.h"
#include "platform/sim/DisplayWorld.h"
#include "platform/sim/ShellConcerns.h"
#include "platform/statusbar/StatusBar.h"

namespace platform::sim {

namespace {

// One item in the bar, held by the world from "statusbar.add" until "statusbar.remove" or until
// its owner's connection closes. Each client numbers its own items, so two clients may both have
// an item 1; only owner and clientItem together name a record.
struct StatusItemRecord {
    ConnectionID owner = 0;
    std::uint64_t clientItem = 0;
    std::string process;
    // Holds just the length after "statusbar.add"; each "statusbar.update" then replaces the whole
    // object, so a key left out of an update is gone afterwards.
    Json content = Json::object();
};

// The menu bar window level (NSMainMenuWindowLevel).
constexpr int kMenuBarLevel = 24;

// The main display's menu bar while any status item exists: a strip of the
// scenario's menu bar height across the display's top, the items right to
// left in the order they were added (each its image, template images in the
// bar's ink, then its title; titles need a QGuiApplication for fonts, which
// vistrel-sim-server has). Drawn at the display's pixel scale, again only
// when the items, the display or the appearance change.
class StatusBarWorld final : public Concern, public SurfaceProvider {
public:
    // Starts at generation 1 with no cached bar, so the first request that finds an item draws
    // one.
    explicit StatusBarWorld(World& world) : world_(world) {}

    // In the order the items were added (the menu bar's order).
    std::vector<StatusItemRecord> items;
    // Must follow each change to what the bar draws: drawn() compares this number with the cached
    // bar's, and surfacesGeneration() reports it to the compositor. Without it the old picture
    // stays up.
    void changed() { ++generation_; }
    // A client that goes away takes its items with it. The sizes are compared so that closing a
    // connection that had no items does not cause a redraw.
    void connectionClosed(ConnectionID connection) override {
        std::size_t before = items.size();
        std::erase_if(items, [&](const StatusItemRecord& r) { return r.owner == connection; });
        if (items.size() != before) changed();
    }
    // Each item with its owner and, while the bar shows, its "frame" in
    // global points (top-left origin).
    Json listing() {
        // May redraw the bar, so the frames match the present items even if no surface has been
        // asked for since the last change.
        const Bar* bar = drawn();
        Json list = Json::array();
        for (std::size_t i = 0; i < items.size(); ++i) {
            Json entry = items[i].content;
            entry["owner"] = items[i].process;
            // draw() adds one place per item in the order of the items, so the same index serves
            // both lists.
            if (bar && i < bar->places.size()) entry["frame"] = toJson(bar->places[i]);
            list.push_back(std::move(entry));
        }
        return list;
    }
    // Being const, this cannot call drawn(), so unlike listing() it reports no frames.
    void describe(Json& state) const override {
        Json list = Json::array();
        for (const auto& r : items) {
            Json entry = r.content;
            entry["owner"] = r.process;
            list.push_back(std::move(entry));
        }
        state["statusItems"] = list;
    }

    std::vector<CompositeSurface> surfacesOn(DisplayID display, const Rect&, const SurfaceQuery& query = {}) override {
        const DisplayWorld* displays = world_.concern<DisplayWorld>();
        // The bar belongs to the main display alone; for the others this returns before any
        // drawing is done.
        if (!displays || display != displays->mainDisplay()) return {};
        const Bar* bar = drawn();
        if (!bar) return {};
        CompositeSurface s;
        s.level = kMenuBarLevel;
        s.frame = bar->frame;
        s.ownerName = "Window Server";
        s.title = "Menubar";
        s.content = bar->picture;
        s.generation = bar->generation;
        if (query.wanted && !query.wanted(s)) return {};
        return {s};
    }
    std::uint64_t surfacesGeneration() const override { return generation_; }
    // The pointer goes into the vector, so it holds only until items are next added or erased.
    StatusItemRecord* find(ConnectionID owner, std::uint64_t item) {
        for (auto& r : items)
            if (r.owner == owner && r.clientItem == item) return &r;
        return nullptr;
    }

private:
    // The cached drawing. The generation, frame, pixel size and dark flag are the key that drawn()
    // compares; the picture and places are the results that are valid for that key.
    struct Bar {
        std::uint64_t generation = 0;  // the items' generation it shows
        Rect frame;                    // global points
        int width = 0, height = 0;     // pixels
        bool dark = false;
        std::shared_ptr<const gpu::PixelBuffer> picture;
        std::vector<Rect> places;      // each item's, global points
    };

    // The bar as it stands, drawn again when anything it shows changed; none
    // without status items or a main display.
    const Bar* drawn() {
        if (items.empty()) return nullptr;
        const DisplayWorld* displays = world_.concern<DisplayWorld>();
        if (!displays || !displays->online(displays->mainDisplay())) return nullptr;
        const DisplayID main = displays->mainDisplay();
        const Rect bounds = displays->bounds(main);
        const auto [pixelWidth, pixelHeight] = displayPixelSize(world_, main);
        // Checked before the division below, which needs a width above zero.
        if (bounds.width() <= 0 || pixelWidth <= 0) return nullptr;
        // Pixels per point: a display 1440 points wide with 2880 pixels gives 2. The drawing is in
        // pixels, while frames given to others are in points.
        const double scale = pixelWidth / bounds.width();
        // Capped so that the bar is never taller than the display itself.
        const double points = std::min<double>(displays->menuBarHeight(), bounds.height());
        const Rect frame(bounds.minX(), bounds.minY(), bounds.width(), points);
        // With 24 points at scale 2 the bar is 48 pixels high. At least one pixel is kept, so a
        // very thin bar still gives a valid image.
        const int width = pixelWidth, height = std::max(1, int(std::lround(points * scale)));
        const AppearanceWorld* appearance = world_.concern<AppearanceWorld>();
        const bool dark = appearance && appearance->dark;
        // Every input of the drawing is compared, since the display's size and the appearance can
        // change without changed() being called here. Anything new that draw() reads from outside
        // the items must be added to this test and to Bar.
        if (bar_ && bar_->generation == generation_ && bar_->frame == frame && bar_->width == width && bar_->height == height &&
            bar_->dark == dark)
            return &*bar_;
        if (points <= 0) return nullptr;
        bar_ = draw(frame, width, height, scale, dark);
        return &*bar_;
    }

    // Paints everything into a QImage in pixels, then copies it to a pixel buffer. Each call makes
    // a new buffer, so a picture already handed to the compositor is not painted over.
    Bar draw(const Rect& frame, int width, int height, double scale, bool dark) {
        Bar bar;
        bar.generation = generation_;
        bar.frame = frame;
        bar.width = width;
        bar.height = height;
        bar.dark = dark;
        QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
        image.fill(dark ? QColor(38, 38, 42, 235) : QColor(246, 246, 248, 235));
        const QColor ink = dark ? QColor(236, 236, 238) : QColor(30, 30, 32);
        // Fonts need a QGuiApplication; without one (in-process worlds) titles are left out.
        const bool text = qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        if (text) {
            QFont font = painter.font();
            // Qt needs a positive pixel size. A bar 48 pixels high gives 26.4, cut to 26.
            font.setPixelSize(std::max(6, int(height * 0.55)));
            painter.setFont(font);
        }
        // Leaves 3 points free above and below the image: at scale 2, 48 pixels of bar leave 36
        // for the icon.
        const double iconHeight = std::max(1.0, height - 6 * scale);
        // The right edge of the next item. It starts 8 points in from the display's edge and moves
        // left as items are placed.
        double right = width - 8 * scale;
        for (const StatusItemRecord& item : items) {
            const Json& c = item.content;
            QImage icon;
            if (c.contains("imagePNG") && c["imagePNG"].is_string())
                icon.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString(c["imagePNG"].get<std::string>())), "PNG");
            if (!icon.isNull() && c.value("template", false)) {
                // A template image is drawn in the bar's ink, keeping its alpha.
                icon = icon.convertToFormat(QImage::Format_ARGB32_Premultiplied);
                QPainter tint(&icon);
                // SourceIn puts the ink where the image already has alpha and scales it by that
                // alpha, so only the shape of the icon survives, not its colours.
                tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
                tint.fillRect(icon.rect(), ink);
            }
            const QString title = text ? QString::fromStdString(c.value("title", std::string())) : QString();
            // Keeps the image's proportions at the fixed height: a 36 by 18 image drawn 36 high
            // becomes 72 wide.
            const double iconWidth = icon.isNull() ? 0 : iconHeight * icon.width() / std::max(1, icon.height());
            double w = iconWidth;
            if (!title.isEmpty()) w += painter.fontMetrics().horizontalAdvance(title) + (icon.isNull() ? 0 : 4 * scale);
            const double length = c.value("length", 0.0);
            // A positive length is a fixed width in points. Otherwise the item is as wide as its
            // content, but at least 0.6 of the bar's height, so an item with neither icon nor
            // title still takes 28.8 pixels in a 48 pixel bar.
            w = length > 0 ? length * scale : std::max(w, height * 0.6);
            const QRectF place(right - w, 0, w, height);
            const double used = iconWidth + (title.isEmpty() ? 0 : painter.fontMetrics().horizontalAdvance(title) +
                                                                         (icon.isNull() ? 0 : 4 * scale));
            // Centres the content in its place: 60 pixels of content in a width of 100 start 20
            // in. Content wider than a fixed length starts at the place's left edge instead of
            // left of it.
            const double left = place.left() + std::max(0.0, (w - used) / 2);
            if (!icon.isNull()) painter.drawImage(QRectF(left, (height - iconHeight) / 2, iconWidth, iconHeight), icon);
            if (!title.isEmpty()) {
                painter.setPen(ink);
                painter.drawText(QRectF(left + iconWidth + (icon.isNull() ? 0 : 4 * scale), 0, place.right() - left, height),
                                 Qt::AlignLeft | Qt::AlignVCenter, title);
            }
            // Back from pixels to global points. At scale 2 on a 2880 pixel display at the origin,
            // a first item 60 wide starts at pixel 2804, which is point 1402, and is 30 points
            // wide.
            bar.places.push_back(Rect(frame.minX() + place.left() / scale, frame.minY(), w / scale, frame.height()));
            right = place.left() - 14 * scale;
        }
        // The painter has to finish before the image's pixels are read below.
        painter.end();
        auto picture = gpu::PixelBuffer::make(width, height);
        // Copied row by row, as the two buffers may pad their rows differently; only the 4 bytes
        // of each pixel are taken.
        for (int y = 0; y < height; ++y)
            std::memcpy(picture->baseAddress() + std::size_t(y) * picture->bytesPerRow(), image.constScanLine(y), std::size_t(width) * 4);
        bar.picture = std::move(picture);
        return bar;
    }

    World& world_;
    std::uint64_t generation_ = 1;
    std::optional<Bar> bar_;
};

// Whether a menu item can be named by title. Items that fail this are skipped in the search but
// still counted in the indices, so a path fits the full menu as the client sent it.
bool visible(const Json& item) { return !item.value("hidden", false) && !item.value("separator", false); }

// The client's end: changes go out as calls through the core, and choices come back as
// "statusbar.choose" events, which deliver() passes to the item's handler. The mutex guards the
// handler table and the numbering, and is not held during a call to the core or to a handler.
class ClientStatusBar final : public StatusBar {
public:
    explicit ClientStatusBar(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}

    // Returns the new item's number, or 0 when the server refuses it. Numbering starts at 1, so 0
    // is free to mean failure.
    ItemID addItem(double length, ChooseHandler onChoose) override {
        ItemID id;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            id = next_++;
            // Stored before the server hears of the item, so a choice can find its handler as soon
            // as the item exists there.
            handlers_[id] = std::move(onChoose);
        }
        if (!subscribed_) {
            subscribed_ = true;
            std::weak_ptr<Shared> weak = shared_;
            // One subscription serves all items, as the event carries the item's number. It holds
            // a weak pointer, so the core's copy of the callback does not keep the shared state
            // alive after this object is gone.
            core_->setEventHandler("statusbar.choose", [weak](const Json& event) {
                auto shared = weak.lock();
                if (!shared || !shared->owner) return;
                shared->owner->deliver(event);
            });
        }
        auto answer = core_->call("statusbar.add", Json{{"item", id}, {"length", length}});
        if (!answer.ok()) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Undoes the registration; otherwise the handler and all it captures would stay for an
            // item that does not exist.
            handlers_.erase(id);
            return 0;
        }
        return id;
    }

    // Sends the full content each time, because the server replaces what it holds and does not
    // merge.
    void update(ItemID item, const StatusItemContent& content) override {
        Json c{{"length", content.length},
               {"title", content.title},
               {"template", content.imageIsTemplate},
               {"toolTip", content.toolTip},
               {"accessibilityHelp", content.accessibilityHelp}};
        if (!content.imagePNG.empty())
            c["imagePNG"] = QByteArray(content.imagePNG.data(), qsizetype(content.imagePNG.size())).toBase64().toStdString();
        // No menu is sent as null, which "admin.menu-click" treats as an item without one.
        c["menu"] = content.menu ? *content.menu : Json();
        (void)core_->call("statusbar.update", Json{{"item", item}, {"content", std::move(c)}});
    }

    void removeItem(ItemID item) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Dropped before the server is told, so a choice still on its way finds no handler and
            // is ignored.
            handlers_.erase(item);
        }
        (void)core_->call("statusbar.remove", Json{{"item", item}});
    }

    ~ClientStatusBar() override { shared_->owner = nullptr; }

private:
    struct Shared {
        ClientStatusBar* owner = nullptr;
    };
    void deliver(const Json& event) {
        ChooseHandler handler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = handlers_.find(event.value("item", std::uint64_t{0}));
            if (it == handlers_.end()) return;
            // Copied so that it can run after the lock is released. A handler may then add or
            // remove items, which take the same mutex, without a deadlock.
            handler = it->second;
        }
        std::vector<std::size_t> path;
        if (event.contains("path") && event["path"].is_array())
            for (const auto& i : event["path"])
                if (i.is_number_unsigned()) path.push_back(i.get<std::size_t>());
        // An empty path names no menu item, so the handler is not troubled with it.
        if (handler && !path.empty()) handler(path);
    }

    std::shared_ptr<ClientCore> core_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>(Shared{this});
    std::mutex mutex_;
    std::map<ItemID, ChooseHandler> handlers_;
    ItemID next_ = 1;
    bool subscribed_ = false;
};

}  // namespace

// Turns titles into indices, one menu level per title, taking an exact title or a prefix that fits
// just one visible item. With "File", a separator, "Format" and "Find", the title "Fo" gives index
// 2, while "Fi" fits both 0 and 3 and throws.
std::vector<std::size_t> resolveMenuPath(const Json& tree, const std::vector<std::string>& titles) {
    std::vector<std::size_t> path;
    const Json* items = tree.is_object() && tree.contains("items") ? &tree["items"] : nullptr;
    std::string walked;
    for (const std::string& wanted : titles) {
        if (!items || !items->is_array()) throw BadRequest("\"" + walked + "\" has no submenu");
        std::optional<std::size_t> exact, prefix;
        int prefixes = 0;
        for (std::size_t i = 0; i < items->size(); ++i) {
            const Json& item = (*items)[i];
            if (!visible(item)) continue;
            const std::string title = item.value("title", "");
            // Of several items with the same title, the first is taken.
            if (title == wanted && !exact) exact = i;
            // True when the title begins with the wanted text; an exact match counts here too.
            if (title.rfind(wanted, 0) == 0) {
                prefix = i;
                ++prefixes;
            }
        }
        // An exact title wins however many prefixes fit, so "Save" can be chosen beside "Save As".
        std::optional<std::size_t> chosen = exact ? exact : (prefixes == 1 ? prefix : std::nullopt);
        if (!chosen)
            throw BadRequest(prefixes > 1 ? "\"" + wanted + "\" names more than one menu item"
                                          : "no menu item \"" + wanted + "\"");
        path.push_back(*chosen);
        const Json& item = (*items)[*chosen];
        walked = item.value("title", "");
        // Null for an item without a submenu. That is no error unless another title follows, when
        // the next round throws.
        items = item.contains("items") ? &item["items"] : nullptr;
        // Comparing addresses finds the last title even if the same text occurs earlier in the
        // path. Only the final item must be enabled; a disabled item on the way to it does not
        // stop the walk.
        if (&wanted == &titles.back() && !item.value("enabled", true))
            throw BadRequest("the menu item \"" + walked + "\" is disabled");
    }
    if (path.empty()) throw BadRequest("no menu item named");
    return path;
}

// Lists a menu as text, one line per item, with each submenu 4 spaces deeper below its parent.
// Hidden items are listed and marked, though resolveMenuPath() would not find them. A tree without
// "items", such as a null menu, gives an empty text.
std::string menuText(const Json& tree, int indent) {
    std::string out;
    if (!tree.is_object() || !tree.contains("items")) return out;
    for (const auto& item : tree["items"]) {
        out.append(std::size_t(indent), ' ');
        if (item.value("separator", false)) {
            out += "---\n";
            continue;
        }
        // Both forms take two columns, so titles line up whether checked or not.
        out += item.value("checked", false) ? "✓ " : "  ";
        out += item.value("title", "");
        if (item.contains("key")) out += "  ⌘" + item["key"].get<std::string>();
        if (!item.value("enabled", true)) out += "  (disabled)";
        if (item.value("hidden", false)) out += "  (hidden)";
        out += "\n";
        // The submenu's array is wrapped in an object because this function expects a tree with
        // "items".
        if (item.contains("items")) out += menuText(Json{{"items", item["items"]}}, indent + 4);
    }
    return out;
}

// Registers one StatusBarWorld both as a concern, which the handlers look up, and as a surface
// provider, which the compositor asks for the bar.
void installStatusBarConcern(World& world, const ScenarioField&) {
    addSurfaceProvider(world, world.addConcern(std::make_unique<StatusBarWorld>(world)));
    auto bar = [](HandlerContext& c) -> StatusBarWorld& { return *c.world.concern<StatusBarWorld>(); };

    world.addHandler("statusbar.add", [bar](HandlerContext& c, const Json& m) {
        std::uint64_t item = requireUInt64(m, "item");
        double length = requireNumber(m, "length");
        StatusBarWorld& state = bar(c);
        // The client picks the number, so a repeat on the same connection is refused; the same
        // number from another connection is a different item.
        if (state.find(c.connection, item)) throw BadRequest("the status item exists");
        // The process name is stored now and used later as the item's owner in listings and for
        // "admin.menu-click".
        StatusItemRecord record{c.connection, item, c.world.processName(c.connection), Json{{"length", length}}};
        state.items.push_back(std::move(record));
        state.changed();
        c.world.log("status-item add by=" + c.world.processName(c.connection));
        return Json{{"error", 0}};
    });
    world.addHandler("statusbar.update", [bar](HandlerContext& c, const Json& m) {
        std::uint64_t item = requireUInt64(m, "item");
        const Json& content = requireObject(m, "content");
        StatusItemRecord* record = bar(c).find(c.connection, item);
        if (!record) throw BadRequest("no such status item");
        // Only what the bar draws redraws it (a menu's check marks do not).
        auto look = [](const Json& j) {
            return Json{{"title", j.value("title", Json())}, {"imagePNG", j.value("imagePNG", Json())},
                        {"template", j.value("template", Json())}, {"length", j.value("length", Json())}};
        };
        // Compared before the content is replaced, as the old look is lost after that. Missing
        // keys read as null, so the first update after an add counts as a change once it brings a
        // title, even an empty one.
        if (look(record->content) != look(content)) bar(c).changed();
        record->content = content;
        return Json{{"error", 0}};
    });
    world.addHandler("statusbar.remove", [bar](HandlerContext& c, const Json& m) {
        std::uint64_t item = requireUInt64(m, "item");
        StatusBarWorld& state = bar(c);
        auto before = state.items.size();
        std::erase_if(state.items,
                      [&](const StatusItemRecord& r) { return r.owner == c.connection && r.clientItem == item; });
        // Removing an item that is not there is answered as a success, but is neither logged nor
        // redrawn.
        if (state.items.size() != before) {
            state.changed();
            c.world.log("status-item remove by=" + c.world.processName(c.connection));
        }
        return Json{{"error", 0}};
    });
    world.addHandler("admin.menu", [bar](HandlerContext& c, const Json&) {
        return Json{{"items", bar(c).listing()}};
    });
    // Chooses an item of a status item's menu (the first status item, or
    // the one of process "owner"), as a click on it would.
    world.addHandler("admin.menu-click", [bar](HandlerContext& c, const Json& m) {
        const Json& titles = requireArray(m, "path");
        std::vector<std::string> path;
        for (const auto& t : titles) {
            if (!t.is_string()) throw BadRequest("\"path\" holds titles");
            path.push_back(t.get<std::string>());
        }
        // Empty means any process, so the first item that has a menu is used.
        std::string owner = m.contains("owner") ? requireString(m, "owner") : std::string();
        StatusBarWorld& state = bar(c);
        for (auto& record : state.items) {
            if (!owner.empty() && record.process != owner) continue;
            if (!record.content.contains("menu") || record.content["menu"].is_null()) continue;
            // Throws when the titles do not fit this menu, which ends the request; later items are
            // not tried.
            std::vector<std::size_t> indices = resolveMenuPath(record.content["menu"], path);
            Json walked = Json::array();
            const Json* items = &record.content["menu"]["items"];
            // Walks the indices again to collect full titles, so a choice made by prefix is logged
            // and answered with the real names. The indices were just resolved against this same
            // menu, so each one is in range.
            for (std::size_t i : indices) {
                walked.push_back((*items)[i].value("title", ""));
                if ((*items)[i].contains("items")) items = &(*items)[i]["items"];
            }
            std::string text;
            for (const auto& w : walked) text += (text.empty() ? "" : " > ") + w.get<std::string>();
            c.world.log("menu-click \"" + text + "\" owner=" + record.process);
            // Sent just to the connection that owns the item, with the client's own item number,
            // by which deliver() finds the handler. The menu held here does not change; a new
            // check mark arrives with the client's next update.
            c.world.send(record.owner, Json{{"event", "statusbar.choose"}, {"item", record.clientItem}, {"path", indices}});
            return Json{{"error", 0}, {"chosen", walked}};
        }
        throw BadRequest(owner.empty() ? "no status item has a menu" : "no status item of \"" + owner + "\"");
    });
}

// The service shares ownership of the core, so the core lives at least as long as the status bar
// does.
void installStatusBarClientServices(System& system, const std::shared_ptr<ClientCore>& core) {
    system.provide<StatusBar>(std::make_shared<ClientStatusBar>(core));
}

}  // namespace platform::sim
