// The status bar concern: "statusbar.*", the menu words and the client.
#include <map>
#include <mutex>

#include <QByteArray>

#include "platform/core/System.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/ShellConcerns.h"
#include "platform/statusbar/StatusBar.h"

namespace platform::sim {

namespace {

struct StatusItemRecord {
    ConnectionID owner = 0;
    std::uint64_t clientItem = 0;
    std::string process;
    Json content = Json::object();
};

class StatusBarWorld final : public Concern {
public:
    // In the order the items were added (the menu bar's order).
    std::vector<StatusItemRecord> items;
    void connectionClosed(ConnectionID connection) override {
        std::erase_if(items, [&](const StatusItemRecord& r) { return r.owner == connection; });
    }
    Json listing() const {
        Json list = Json::array();
        for (const auto& r : items) {
            Json entry = r.content;
            entry["owner"] = r.process;
            list.push_back(std::move(entry));
        }
        return list;
    }
    void describe(Json& state) const override { state["statusItems"] = listing(); }
    StatusItemRecord* find(ConnectionID owner, std::uint64_t item) {
        for (auto& r : items)
            if (r.owner == owner && r.clientItem == item) return &r;
        return nullptr;
    }
};

bool visible(const Json& item) { return !item.value("hidden", false) && !item.value("separator", false); }

class ClientStatusBar final : public StatusBar {
public:
    explicit ClientStatusBar(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}

    ItemID addItem(double length, ChooseHandler onChoose) override {
        ItemID id;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            id = next_++;
            handlers_[id] = std::move(onChoose);
        }
        if (!subscribed_) {
            subscribed_ = true;
            std::weak_ptr<Shared> weak = shared_;
            core_->setEventHandler("statusbar.choose", [weak](const Json& event) {
                auto shared = weak.lock();
                if (!shared || !shared->owner) return;
                shared->owner->deliver(event);
            });
        }
        auto answer = core_->call("statusbar.add", Json{{"item", id}, {"length", length}});
        if (!answer.ok()) {
            std::lock_guard<std::mutex> lock(mutex_);
            handlers_.erase(id);
            return 0;
        }
        return id;
    }

    void update(ItemID item, const StatusItemContent& content) override {
        Json c{{"length", content.length},
               {"title", content.title},
               {"template", content.imageIsTemplate},
               {"toolTip", content.toolTip},
               {"accessibilityHelp", content.accessibilityHelp}};
        if (!content.imagePNG.empty())
            c["imagePNG"] = QByteArray(content.imagePNG.data(), qsizetype(content.imagePNG.size())).toBase64().toStdString();
        c["menu"] = content.menu ? *content.menu : Json();
        (void)core_->call("statusbar.update", Json{{"item", item}, {"content", std::move(c)}});
    }

    void removeItem(ItemID item) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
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
            handler = it->second;
        }
        std::vector<std::size_t> path;
        if (event.contains("path") && event["path"].is_array())
            for (const auto& i : event["path"])
                if (i.is_number_unsigned()) path.push_back(i.get<std::size_t>());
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
            if (title == wanted && !exact) exact = i;
            if (title.rfind(wanted, 0) == 0) {
                prefix = i;
                ++prefixes;
            }
        }
        std::optional<std::size_t> chosen = exact ? exact : (prefixes == 1 ? prefix : std::nullopt);
        if (!chosen)
            throw BadRequest(prefixes > 1 ? "\"" + wanted + "\" names more than one menu item"
                                          : "no menu item \"" + wanted + "\"");
        path.push_back(*chosen);
        const Json& item = (*items)[*chosen];
        walked = item.value("title", "");
        items = item.contains("items") ? &item["items"] : nullptr;
        if (&wanted == &titles.back() && !item.value("enabled", true))
            throw BadRequest("the menu item \"" + walked + "\" is disabled");
    }
    if (path.empty()) throw BadRequest("no menu item named");
    return path;
}

std::string menuText(const Json& tree, int indent) {
    std::string out;
    if (!tree.is_object() || !tree.contains("items")) return out;
    for (const auto& item : tree["items"]) {
        out.append(std::size_t(indent), ' ');
        if (item.value("separator", false)) {
            out += "---\n";
            continue;
        }
        out += item.value("checked", false) ? "✓ " : "  ";
        out += item.value("title", "");
        if (item.contains("key")) out += "  ⌘" + item["key"].get<std::string>();
        if (!item.value("enabled", true)) out += "  (disabled)";
        if (item.value("hidden", false)) out += "  (hidden)";
        out += "\n";
        if (item.contains("items")) out += menuText(Json{{"items", item["items"]}}, indent + 4);
    }
    return out;
}

void installStatusBarConcern(World& world, const ScenarioField&) {
    world.addConcern(std::make_unique<StatusBarWorld>());
    auto bar = [](HandlerContext& c) -> StatusBarWorld& { return *c.world.concern<StatusBarWorld>(); };

    world.addHandler("statusbar.add", [bar](HandlerContext& c, const Json& m) {
        std::uint64_t item = requireUInt64(m, "item");
        double length = requireNumber(m, "length");
        StatusBarWorld& state = bar(c);
        if (state.find(c.connection, item)) throw BadRequest("the status item exists");
        StatusItemRecord record{c.connection, item, c.world.processName(c.connection), Json{{"length", length}}};
        state.items.push_back(std::move(record));
        c.world.log("status-item add by=" + c.world.processName(c.connection));
        return Json{{"error", 0}};
    });
    world.addHandler("statusbar.update", [bar](HandlerContext& c, const Json& m) {
        std::uint64_t item = requireUInt64(m, "item");
        const Json& content = requireObject(m, "content");
        StatusItemRecord* record = bar(c).find(c.connection, item);
        if (!record) throw BadRequest("no such status item");
        record->content = content;
        return Json{{"error", 0}};
    });
    world.addHandler("statusbar.remove", [bar](HandlerContext& c, const Json& m) {
        std::uint64_t item = requireUInt64(m, "item");
        StatusBarWorld& state = bar(c);
        auto before = state.items.size();
        std::erase_if(state.items,
                      [&](const StatusItemRecord& r) { return r.owner == c.connection && r.clientItem == item; });
        if (state.items.size() != before) c.world.log("status-item remove by=" + c.world.processName(c.connection));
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
        std::string owner = m.contains("owner") ? requireString(m, "owner") : std::string();
        StatusBarWorld& state = bar(c);
        for (auto& record : state.items) {
            if (!owner.empty() && record.process != owner) continue;
            if (!record.content.contains("menu") || record.content["menu"].is_null()) continue;
            std::vector<std::size_t> indices = resolveMenuPath(record.content["menu"], path);
            Json walked = Json::array();
            const Json* items = &record.content["menu"]["items"];
            for (std::size_t i : indices) {
                walked.push_back((*items)[i].value("title", ""));
                if ((*items)[i].contains("items")) items = &(*items)[i]["items"];
            }
            std::string text;
            for (const auto& w : walked) text += (text.empty() ? "" : " > ") + w.get<std::string>();
            c.world.log("menu-click \"" + text + "\" owner=" + record.process);
            c.world.send(record.owner, Json{{"event", "statusbar.choose"}, {"item", record.clientItem}, {"path", indices}});
            return Json{{"error", 0}, {"chosen", walked}};
        }
        throw BadRequest(owner.empty() ? "no status item has a menu" : "no status item of \"" + owner + "\"");
    });
}

void installStatusBarClientServices(System& system, const std::shared_ptr<ClientCore>& core) {
    system.provide<StatusBar>(std::make_shared<ClientStatusBar>(core));
}

}  // namespace platform::sim
