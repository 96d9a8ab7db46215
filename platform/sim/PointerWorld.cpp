// The hot-key and cursor concerns: "hotkeys.*", "cursor.*" and their admin words.
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "platform/core/System.h"
#include "platform/hotkeys/HotKeys.h"
#include "platform/sim/ActivationConcerns.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/DisplayWorld.h"
#include "platform/sim/PointerConcerns.h"

namespace platform::sim {

namespace {

// Runs the global hot keys and the system cursor on the server and wraps both as client services.
// Request handlers change the two concerns, and closing a connection removes its hot keys, its
// outstanding hides and its background right. Pointer location and buttons are also written to a
// shared page, so a change to either after installation must be followed by publish. Clients read
// that page when they have it and send a request otherwise. Both client services must be owned by
// a shared_ptr before listen is called.
constexpr std::int32_t kHotKeyExists = -9878;   // the combination belongs to another process
constexpr std::int32_t kUnknownProperty = 1001;

struct HotKeyRegistration {
    ConnectionID connection = 0;
    std::uint32_t keyCode = 0;
    std::uint32_t modifiers = 0;
    // The signature and number are the client's own name for the hot key. The server stores them
    // and sends them back with the press event, while the map key is what unregistering uses.
    std::uint32_t signature = 0;
    std::uint32_t number = 0;
};

class HotKeyWorld final : public Concern {
public:
    std::map<std::uint64_t, HotKeyRegistration> registrations;
    // Counts up from 1 and is not reused, so a stale ref does not come to mean a newer
    // registration. The client's fallback of 0 cannot match a real one either.
    std::uint64_t next = 1;
    void connectionClosed(ConnectionID connection) override {
        std::erase_if(registrations, [&](const auto& item) { return item.second.connection == connection; });
    }
    void describe(Json& state) const override {
        Json list = Json::array();
        for (const auto& [ref, r] : registrations)
            list.push_back({{"ref", ref}, {"keyCode", r.keyCode}, {"modifiers", r.modifiers}});
        state["hotKeys"] = list;
    }
};

// The pointer as every connection reads it without a request (as a Mac's
// processes read the mouse location from the window server's shared memory):
// one page the server writes under the world's lock and each client maps
// read-only. `sequence` is odd while a write is under way; a reader retries
// until it reads the same even value before and after the fields.
struct PointerPage {
    std::atomic<std::uint64_t> sequence{0};
    // Held as integers so that the lock-free check below covers the coordinates too.
    std::atomic<std::uint64_t> x{0}, y{0};  // bit patterns of the doubles
    std::atomic<std::uint32_t> buttons{0};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free,
              "the page is shared between processes only through lock-free atomics");

class CursorWorld final : public Concern {
public:
    Point location{100, 100};
    CursorImage current = simulatedSystemCursor("arrow");
    std::string currentName = "arrow";
    // Connections that may set the cursor while their process is not frontmost.
    std::set<ConnectionID> background;
    std::map<ConnectionID, int> hides;  // outstanding hides per connection (never 0 entries)
    std::uint32_t buttons = 0;          // bit 0 left, bit 1 right, bit 2 other
    // Set right after the concern is added; connectionClosed needs it for the log and gets no
    // world passed in.
    World* world = nullptr;
    bool visible() const { return hides.empty(); }
    // The shared page, made when a connection first asks for it; empty if it could not be.
    const std::shared_ptr<SharedMemory>& page() {
        // A failed creation leaves the page empty, so the next request for it tries again.
        if (!page_) {
            if (auto made = SharedMemory::create(sizeof(PointerPage), "pointer")) {
                page_ = *made;
                // The atomics have to be constructed in the raw mapping before use. The sequence
                // starts at 0, and the publish that follows brings it to 2 with the current values
                // in place.
                new (page_->data()) PointerPage;
                publish();
            }
        }
        return page_;
    }
    // Writes the location and buttons to the page; after every change, world locked.
    void publish() {
        // Changes made before a page exists need no record, because page() publishes the current
        // state when it creates one.
        if (!page_) return;
        auto& p = *reinterpret_cast<PointerPage*>(page_->data());
        // The world's lock leaves a single writer, so a relaxed load is enough. One write takes
        // the sequence from, say, 4 to 5 and then to 6.
        const std::uint64_t s = p.sequence.load(std::memory_order_relaxed);
        p.sequence.store(s + 1, std::memory_order_relaxed);
        // Orders the odd sequence before the field writes: a reader that picks up a new field
        // value will then also see that the sequence has moved on. Without the fence, a
        // half-written page could pass for a whole one.
        std::atomic_thread_fence(std::memory_order_release);
        p.x.store(std::bit_cast<std::uint64_t>(location.x), std::memory_order_relaxed);
        p.y.store(std::bit_cast<std::uint64_t>(location.y), std::memory_order_relaxed);
        p.buttons.store(buttons, std::memory_order_relaxed);
        // The release store pairs with the reader's acquire load, so whoever sees the new even
        // value also sees the fields written before it.
        p.sequence.store(s + 2, std::memory_order_release);
    }
    void connectionClosed(ConnectionID connection) override {
        background.erase(connection);
        // Drops all the connection's hides at once, however many there were, so a process that
        // ends without showing the cursor cannot keep it hidden. The log line appears only if
        // there were some.
        if (hides.erase(connection))
            world->log("show-cursor count=0 by=" + world->processName(connection) + " (closed)");
    }
    void describe(Json& state) const override {
        Json hidden = Json::object();
        for (const auto& [connection, count] : hides) hidden[std::to_string(connection)] = count;
        state["cursor"] = {{"x", location.x}, {"y", location.y}, {"current", currentName}, {"visible", visible()},
                           {"hides", hidden}};
    }

private:
    std::shared_ptr<SharedMemory> page_;
};

// Writes two lowercase digits per byte, high half first: 175 becomes "af". cursorImageFromJson
// reads the same order back.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Accepts both letter cases and gives -1 for other characters, which the caller must test before
// combining digits.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string describeImage(const CursorImage& image) {
    char text[96];
    std::snprintf(text, sizeof text, "%dx%d hot=%g,%g", image.width, image.height, image.hotSpot.x, image.hotSpot.y);
    return text;
}

}  // namespace

CursorPicture cursorPicture(const World& world) {
    const CursorWorld* cursor = world.concern<CursorWorld>();
    // Without a cursor concern there is nothing to draw, so the picture is marked invisible,
    // unlike the struct's default.
    if (!cursor) return {false, {}, {}};
    return {cursor->visible(), cursor->location, cursor->current};
}

void movePointer(World& world, Point location) {
    if (CursorWorld* cursor = world.concern<CursorWorld>()) {
        cursor->location = location;
        cursor->publish();
    }
}

// Each button has one bit, set on press and cleared on release: left down then right down gives 3,
// and left up then leaves 2.
void notePointerButtons(World& world, EventType type) {
    CursorWorld* cursor = world.concern<CursorWorld>();
    if (!cursor) return;
    switch (type) {
    case EventType::leftMouseDown: cursor->buttons |= 1u; break;
    case EventType::leftMouseUp: cursor->buttons &= ~1u; break;
    case EventType::rightMouseDown: cursor->buttons |= 2u; break;
    case EventType::rightMouseUp: cursor->buttons &= ~2u; break;
    case EventType::otherMouseDown: cursor->buttons |= 4u; break;
    case EventType::otherMouseUp: cursor->buttons &= ~4u; break;
    // Other events change no button, so they return before the page is rewritten.
    default: return;
    }
    cursor->publish();
}

CursorImage simulatedSystemCursor(const std::string& name) {
    // A 16 x 20 (arrow) or 24 x 24 picture whose bytes depend on the name.
    std::uint32_t hash = 2166136261u;
    // Unsigned arithmetic wraps at 32 bits, and the cast removes the platform's choice of a signed
    // or unsigned char. The same name therefore gives the same picture in each process, which
    // cursor.set relies on to recognise a system image.
    for (char c : name) hash = (hash ^ std::uint8_t(c)) * 16777619u;
    CursorImage image;
    image.width = name == "arrow" ? 16 : 24;
    image.height = name == "arrow" ? 20 : 24;
    image.hotSpot = name == "arrow" ? Point{1, 1} : Point{12, 12};
    image.pixels.resize(std::size_t(4) * image.width * image.height);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            // Paints the pixels whose sum leaves 0 or 1 modulo 5. With a hash of 10, the pixel at
            // 0,0 gives 10 % 5 = 0 and is painted, while 1,0 gives 17 % 5 = 2 and is not.
            bool painted = ((x * 7 + y * 3 + hash) % 5) < 2;
            std::uint8_t* p = &image.pixels[std::size_t(4) * (y * image.width + x)];
            // The shift is at most 23, so it always picks eight bits of the hash. Unpainted pixels
            // become fully transparent black.
            std::uint8_t shade = painted ? std::uint8_t(hash >> ((x + y) % 24)) : 0;
            p[0] = p[1] = p[2] = shade;
            p[3] = painted ? 255 : 0;
        }
    return image;
}

Json cursorImageToJson(const CursorImage& image) {
    return Json{{"width", image.width}, {"height", image.height}, {"hotX", image.hotSpot.x},
                {"hotY", image.hotSpot.y}, {"pixels", hex(image.pixels)}};
}

CursorImage cursorImageFromJson(const Json& value) {
    if (!value.is_object()) throw BadRequest("an image is an object");
    CursorImage image;
    image.width = requireInt32(value, "width");
    image.height = requireInt32(value, "height");
    image.hotSpot = {requireNumber(value, "hotX"), requireNumber(value, "hotY")};
    std::string text = requireString(value, "pixels");
    // Negative sizes are tested first, because converting them to size_t in the product would wrap
    // to huge values. Each pixel takes 8 digits, so a 16 x 20 image needs 2560 characters. An
    // image with a zero side and empty text passes.
    if (image.width < 0 || image.height < 0 || text.size() != std::size_t(8) * image.width * image.height)
        throw BadRequest("field \"pixels\" holds 4 bytes per pixel in hexadecimal");
    image.pixels.resize(text.size() / 2);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        int high = hexDigit(text[2 * i]), low = hexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) throw BadRequest("field \"pixels\" is hexadecimal");
        image.pixels[i] = std::uint8_t(high * 16 + low);
    }
    return image;
}

void installPointerConcerns(World& world, const ScenarioField& scenario) {
    world.addConcern(std::make_unique<HotKeyWorld>());
    CursorWorld& cursor = world.addConcern(std::make_unique<CursorWorld>());
    cursor.world = &world;
    if (scenario.has("pointer")) {
        ScenarioField p = scenario["pointer"];
        p.requireObject();
        // No publish is needed here: the page does not exist yet and takes this location when it
        // is made.
        cursor.location = {p["x"].number(), p["y"].number()};
    }

    auto hotKeys = [](HandlerContext& c) -> HotKeyWorld& { return *c.world.concern<HotKeyWorld>(); };
    auto cursors = [](HandlerContext& c) -> CursorWorld& { return *c.world.concern<CursorWorld>(); };

    world.addHandler("hotkeys.register", [hotKeys](HandlerContext& c, const Json& m) {
        HotKeyRegistration r{c.connection, requireUInt32(m, "keyCode"), requireUInt32(m, "modifiers"),
                             requireUInt32(m, "signature"), requireUInt32(m, "number")};
        HotKeyWorld& world = hotKeys(c);
        // Only another connection's registration is a conflict. The same connection may register a
        // combination again and gets a second ref for it. The conflict travels as an error code in
        // a normal answer, not as an exception.
        for (const auto& [ref, other] : world.registrations)
            if (other.keyCode == r.keyCode && other.modifiers == r.modifiers && other.connection != c.connection)
                return Json{{"error", kHotKeyExists}};
        std::uint64_t ref = world.next++;
        world.registrations[ref] = r;
        c.world.log("register-hotkey key=" + std::to_string(r.keyCode) + " modifiers=" + std::to_string(r.modifiers) +
                    " by=" + c.world.processName(c.connection));
        return Json{{"error", 0}, {"ref", ref}};
    });
    world.addHandler("hotkeys.unregister", [hotKeys](HandlerContext& c, const Json& m) {
        hotKeys(c).registrations.erase(requireUInt64(m, "ref"));
        return Json{{"error", 0}};
    });
    world.addHandler("admin.hotkey-press", [hotKeys](HandlerContext& c, const Json& m) {
        std::uint32_t keyCode = requireUInt32(m, "keyCode"), modifiers = requireUInt32(m, "modifiers");
        c.world.log("hotkey-press key=" + std::to_string(keyCode) + " modifiers=" + std::to_string(modifiers));
        // Walks the registrations in ref order and stops at the first match. Registration keeps a
        // combination within one connection, so that match belongs to the owner. If the owner
        // registered it twice, a press sends one event, carrying the older signature and number.
        for (const auto& [ref, r] : hotKeys(c).registrations) {
            if (r.keyCode != keyCode || r.modifiers != modifiers) continue;
            c.world.send(r.connection,
                         Json{{"event", "hotkeys.pressed"}, {"signature", r.signature}, {"number", r.number}});
            return Json{{"delivered", true}};
        }
        return Json{{"delivered", false}};
    });

    world.addHandler("cursor.location", [cursors](HandlerContext& c, const Json&) {
        const Point& p = cursors(c).location;
        return Json{{"x", p.x}, {"y", p.y}};
    });
    world.addHandler("cursor.system", [](HandlerContext&, const Json& m) {
        return Json{{"image", cursorImageToJson(simulatedSystemCursor(requireString(m, "name")))}};
    });
    world.addHandler("cursor.current", [cursors](HandlerContext& c, const Json&) {
        return Json{{"image", cursorImageToJson(cursors(c).current)}};
    });
    world.addHandler("cursor.set-property", [cursors](HandlerContext& c, const Json& m) {
        if (requireString(m, "name") != "SetsCursorInBackground") return Json{{"error", kUnknownProperty}};
        if (requireBool(m, "value"))
            cursors(c).background.insert(c.connection);
        else
            cursors(c).background.erase(c.connection);
        return Json{{"error", 0}};
    });
    world.addHandler("cursor.set", [cursors](HandlerContext& c, const Json& m) {
        // Decoded before anything else, so a malformed image is refused even when the process
        // would not be allowed to set it.
        CursorImage image = cursorImageFromJson(requireObject(m, "image"));
        CursorWorld& cursor = cursors(c);
        const std::int64_t pid = c.world.processIdentifier(c.connection);
        // A pid of 0 never counts as frontmost, even if frontmostProcess also gives 0.
        const bool frontmost = pid != 0 && frontmostProcess(c.world) == pid;
        // A refusal is a normal answer with "set" false, and the current image stays as it was.
        if (!frontmost && !cursor.background.count(c.connection)) return Json{{"set", false}};
        cursor.current = image;
        cursor.currentName = "custom";
        // The request carries pixels and no name, so the name is recovered by comparing with the
        // pictures generated for these three. An image matching none of them stays "custom".
        for (const std::string name : {"arrow", "IBeam", "pointingHand"})
            if (simulatedSystemCursor(name) == image) cursor.currentName = name;
        c.world.log("set-cursor " + describeImage(image) + " by=" + c.world.processName(c.connection));
        return Json{{"set", true}};
    });
    world.addHandler("cursor.hide", [cursors](HandlerContext& c, const Json& m) {
        (void)requireUInt32(m, "display");
        // operator[] starts a missing count at 0, so the first hide gives 1 and no zero entry
        // remains in the map.
        int count = ++cursors(c).hides[c.connection];
        c.world.log("hide-cursor count=" + std::to_string(count) + " by=" + c.world.processName(c.connection));
        return Json{{"error", 0}};
    });
    world.addHandler("cursor.show", [cursors](HandlerContext& c, const Json& m) {
        (void)requireUInt32(m, "display");
        CursorWorld& cursor = cursors(c);
        auto it = cursor.hides.find(c.connection);
        // A show without an outstanding hide succeeds silently, so the count cannot go below zero
        // and save up for a later hide.
        if (it == cursor.hides.end()) return Json{{"error", 0}};
        int count = --it->second;
        // The entry has to go at zero because visible() only tests whether the map is empty. After
        // two hides, the first show leaves 1 and the cursor stays hidden; the second removes the
        // entry.
        if (count == 0) cursor.hides.erase(it);
        c.world.log("show-cursor count=" + std::to_string(count) + " by=" + c.world.processName(c.connection));
        return Json{{"error", 0}};
    });
    world.addHandler("cursor.visible", [cursors](HandlerContext& c, const Json&) {
        return Json{{"visible", cursors(c).visible()}};
    });
    world.addHandler("cursor.buttons", [cursors](HandlerContext& c, const Json&) {
        return Json{{"buttons", cursors(c).buttons}};
    });
    // The page goes to the asking connection as a "cursor.page" event, ahead of this answer.
    world.addHandler("cursor.page", [cursors](HandlerContext& c, const Json&) {
        const auto& page = cursors(c).page();
        // The event takes ownership of the descriptor it sends, so it gets a duplicate and the
        // world's page keeps its own. If there is no page or the duplication fails, the client is
        // told that nothing was sent.
        UniqueFd fd = page ? UniqueFd::duplicateOf(page->fd()) : UniqueFd();
        if (!fd) return Json{{"sent", false}};
        Descriptors descriptors;
        descriptors.push_back(std::move(fd));
        // The client looks for the page as soon as its request returns, so the event has to be
        // sent before the answer.
        c.world.send(c.connection, Json{{"event", "cursor.page"}}, std::move(descriptors));
        return Json{{"sent", true}};
    });
    world.addHandler("cursor.warp", [cursors](HandlerContext& c, const Json& m) {
        const double x = requireNumber(m, "x"), y = requireNumber(m, "y");
        if (!std::isfinite(x) || !std::isfinite(y)) throw BadRequest("a pointer position is finite");
        double mainHeight = 0;
        if (const DisplayWorld* displays = c.world.concern<DisplayWorld>())
            mainHeight = displays->bounds(displays->mainDisplay()).size.height;
        // Turns the top-left origin of events into the bottom-left origin kept here: on a main
        // display 1080 high, y = 100 is stored as 980. Without a display concern the height is 0
        // and y is just negated.
        cursors(c).location = {x, mainHeight - y};
        cursors(c).publish();
        char text[96];
        // Logs the coordinates as the caller gave them, not the flipped ones.
        std::snprintf(text, sizeof text, "warp-pointer x=%g y=%g by=", x, y);
        c.world.log(text + c.world.processName(c.connection));
        return Json{{"error", 0}};
    });
    world.addHandler("admin.cursor", [cursors](HandlerContext& c, const Json&) {
        const CursorWorld& cursor = cursors(c);
        return Json{{"x", cursor.location.x}, {"y", cursor.location.y}, {"current", cursor.currentName},
                    {"visible", cursor.visible()}, {"image", cursorImageToJson(cursor.current)}};
    });
    world.addHandler("admin.cursor-set", [cursors](HandlerContext& c, const Json& m) {
        CursorWorld& cursor = cursors(c);
        // A name takes precedence over an image. It is kept as given, and a name other than
        // "arrow" gets a generated 24 x 24 picture. The frontmost rule of cursor.set does not
        // apply here.
        if (m.contains("name")) {
            cursor.currentName = requireString(m, "name");
            cursor.current = simulatedSystemCursor(cursor.currentName);
        } else {
            cursor.current = cursorImageFromJson(requireObject(m, "image"));
            cursor.currentName = "custom";
        }
        c.world.log("set-cursor " + describeImage(cursor.current) + " by=admin");
        return Json{{"error", 0}};
    });
    world.addHandler("admin.pointer-move", [cursors](HandlerContext& c, const Json& m) {
        // These coordinates are already in screen convention, so y is stored without the flip that
        // cursor.warp makes.
        cursors(c).location = {requireNumber(m, "x"), requireNumber(m, "y")};
        cursors(c).publish();
        return Json{{"error", 0}};
    });
}

namespace {

class ClientHotKeys final : public HotKeys, public std::enable_shared_from_this<ClientHotKeys> {
public:
    explicit ClientHotKeys(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}

    // Kept out of the constructor because weak_from_this is empty until a shared_ptr owns the
    // object. The event handler holds a weak pointer because the service already holds the core; a
    // strong one would let the two keep each other alive.
    void listen() {
        std::weak_ptr<ClientHotKeys> weak = weak_from_this();
        core_->setEventHandler("hotkeys.pressed", [weak](const Json& event) {
            auto self = weak.lock();
            if (!self) return;
            HotKeyID id{event.value("signature", 0u), event.value("number", 0u)};
            std::vector<std::function<void(HotKeyID)>> handlers;
            {
                // The handlers are copied under the lock and called after it is released, so one
                // of them may install or remove handlers without deadlocking on the mutex. A
                // handler removed during a delivery can therefore still be called once for that
                // press.
                std::lock_guard<std::mutex> lock(self->mutex_);
                for (auto& [ref, handler] : self->handlers_) handlers.push_back(handler);
            }
            // Each installed handler gets every press delivered to this connection and has to
            // compare the id itself.
            for (auto& handler : handlers) handler(id);
        });
    }

    // Stays within the client and sends nothing to the server; registerHotKey is the separate step
    // that makes presses arrive.
    Result<HandlerRef> installHandler(std::function<void(HotKeyID)> pressed) override {
        if (!core_->isOpen()) return Error("The window server connection is closed.");
        std::lock_guard<std::mutex> lock(mutex_);
        HandlerRef ref = nextHandler_++;
        handlers_[ref] = std::move(pressed);
        return ref;
    }
    void removeHandler(HandlerRef handler) override {
        std::lock_guard<std::mutex> lock(mutex_);
        handlers_.erase(handler);
    }
    Result<HotKeyRef> registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, HotKeyID id) override {
        auto a = core_->call("hotkeys.register", Json{{"keyCode", keyCode}, {"modifiers", modifiers},
                                                      {"signature", id.signature}, {"number", id.number}});
        // A call that failed is reported with its own message or a general one. A refusal by the
        // server, such as a combination already taken, comes in a successful answer and is told
        // apart by its "error" member below.
        if (!a.ok()) return Error(a.message.empty() ? "The window server did not answer." : a.message);
        std::int64_t error = a.result->value("error", std::int64_t(0));
        if (error != 0) return Error("The hot key could not be registered.", error, "hotkeys");
        return a.result->value("ref", std::uint64_t(0));
    }
    void unregisterHotKey(HotKeyRef hotKey) override { (void)core_->call("hotkeys.unregister", Json{{"ref", hotKey}}); }

private:
    std::shared_ptr<ClientCore> core_;
    std::mutex mutex_;
    std::map<HandlerRef, std::function<void(HotKeyID)>> handlers_;
    HandlerRef nextHandler_ = 1;
};

class ClientCursorServices final : public CursorServices, public std::enable_shared_from_this<ClientCursorServices> {
public:
    explicit ClientCursorServices(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}
    // The page arrives on the transport's thread; until it has, and when it
    // cannot be read, the server is asked.
    void listen() {
        std::weak_ptr<ClientCursorServices> weak = weak_from_this();
        core_->setDirectEventHandler("cursor.page", [weak](const Json&, Descriptors&& descriptors) {
            auto self = weak.lock();
            if (!self || descriptors.empty()) return;
            // If the page cannot be adopted, page_ stays empty and readers go on sending requests.
            auto adopted = SharedMemory::adopt(std::move(descriptors[0]), sizeof(PointerPage), 4096);
            if (!adopted) return;
            // The event comes in on another thread than the readers, so page_ is handed over under
            // the mutex.
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->page_ = *adopted;
        });
    }
    // Reads the shared page first and costs a request only when that gives nothing. If the request
    // fails too, the result is a default Point.
    Point pointerLocation() override {
        if (auto read = fromPage()) return read->location;
        auto a = core_->call("cursor.location");
        if (!a.ok()) return {};
        return {a.result->value("x", 0.0), a.result->value("y", 0.0)};
    }
    std::optional<CursorImage> systemCursor(const std::string& name) override {
        return image(core_->call("cursor.system", Json{{"name", name}}));
    }
    std::optional<CursorImage> currentSystemCursor() override { return image(core_->call("cursor.current")); }
    // A failed call gives -1; otherwise the server's own code is passed on, which is 1001 for a
    // property it does not know.
    std::int32_t setConnectionProperty(const std::string& name, bool value) override {
        auto a = core_->call("cursor.set-property", Json{{"name", name}, {"value", value}});
        if (!a.ok()) return -1;
        return a.result->value("error", std::int32_t(0));
    }
    bool setCurrentCursor(const CursorImage& picture) override {
        auto a = core_->call("cursor.set", Json{{"image", cursorImageToJson(picture)}});
        return a.ok() && a.result->value("set", false);
    }
    std::int32_t hideCursor(DisplayID display) override { return errorOf(core_->call("cursor.hide", Json{{"display", display}})); }
    std::int32_t showCursor(DisplayID display) override { return errorOf(core_->call("cursor.show", Json{{"display", display}})); }
    bool isCursorVisible() override {
        auto a = core_->call("cursor.visible");
        // The cursor counts as visible when the server cannot be asked.
        return !a.ok() || a.result->value("visible", true);
    }
    std::int32_t warpPointer(Point location) override {
        auto a = core_->call("cursor.warp", Json{{"x", location.x}, {"y", location.y}});
        // A failed call may still carry the success code, so that case becomes -1 and the caller
        // never takes a failure for a completed move.
        if (!a.ok()) return a.error == DisplayError::success ? -1 : static_cast<std::int32_t>(a.error);
        return a.result->value("error", std::int32_t(0));
    }
    std::uint32_t pressedMouseButtons() override {
        if (auto read = fromPage()) return read->buttons;
        auto a = core_->call("cursor.buttons");
        return a.ok() ? a.result->value("buttons", 0u) : 0u;
    }

private:
    struct PageReading {
        Point location;
        std::uint32_t buttons = 0;
    };
    // The page's values, asking for the page once; none while the
    // connection is gone (the answers are then the failed request's) or the
    // writer stays mid-write.
    std::optional<PageReading> fromPage() {
        if (!core_->isOpen()) return std::nullopt;
        std::shared_ptr<SharedMemory> page;
        bool ask = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            page = page_;
            ask = !page && !asked_;
            // Set under the same lock that reads it, so one thread alone asks for the page. Others
            // arriving meanwhile get nothing here and use a request. It is never reset, so a page
            // that could not be had is not asked for again.
            asked_ = true;
        }
        // The mutex is free during the call because the event handler needs it to store the page
        // before the answer arrives. Holding it here would block that handler.
        if (ask) {
            (void)core_->call("cursor.page");
            std::lock_guard<std::mutex> lock(mutex_);
            page = page_;
        }
        if (!page) return std::nullopt;
        // The local shared_ptr keeps the mapping alive while it is read outside the lock.
        const auto& p = *reinterpret_cast<const PointerPage*>(page->data());
        // The number of attempts is limited so that a writer stopped in the middle of a write
        // cannot hang the reader; the caller then falls back to a request.
        for (int attempt = 0; attempt < 64; ++attempt) {
            const std::uint64_t before = p.sequence.load(std::memory_order_acquire);
            if (before & 1) continue;
            PageReading r{{std::bit_cast<double>(p.x.load(std::memory_order_relaxed)),
                           std::bit_cast<double>(p.y.load(std::memory_order_relaxed))},
                          p.buttons.load(std::memory_order_relaxed)};
            // Keeps the field reads from moving past the second look at the sequence. If it was 4
            // before and is 6 now, the fields may mix two writes and are read again; if it is
            // still 4, they belong together.
            std::atomic_thread_fence(std::memory_order_acquire);
            if (p.sequence.load(std::memory_order_relaxed) == before) return r;
        }
        return std::nullopt;
    }
    std::mutex mutex_;
    std::shared_ptr<SharedMemory> page_;
    bool asked_ = false;

    static std::int32_t errorOf(const ClientCore::Answer& a) {
        if (!a.ok()) return -1;
        return a.result->value("error", std::int32_t(0));
    }
    static std::optional<CursorImage> image(const ClientCore::Answer& a) {
        if (!a.ok() || !a.result->contains("image")) return std::nullopt;
        // cursorImageFromJson throws on a malformed image; callers of this interface get an empty
        // result instead.
        try {
            return cursorImageFromJson(a.result->at("image"));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    std::shared_ptr<ClientCore> core_;
};

}  // namespace

void installPointerClientServices(System& system, const std::shared_ptr<ClientCore>& core) {
    auto hotKeys = std::make_shared<ClientHotKeys>(core);
    // Listening starts before the service is provided, so the event handler is in place by the
    // time an application can register a hot key.
    hotKeys->listen();
    system.provide<HotKeys>(hotKeys);
    auto cursors = std::make_shared<ClientCursorServices>(core);
    cursors->listen();
    system.provide<CursorServices>(cursors);
}

}  // namespace platform::sim
