// DisplayServices over the simulated window server.
#include <map>
#include <mutex>
#include <thread>

#include "platform/core/Notifications.h"
#include "platform/core/System.h"
#include "platform/display/DisplayReadings.h"
#include "platform/sim/ClientServices.h"

namespace platform::sim {

namespace {

// Answers display queries by asking the window server through the core or, while a thread holds a
// reading, from one snapshot fetched ahead. Property getters go through info(), lists and counts
// through list() and count(), and these look at heldHere() before making a call. Configuration
// calls first end the calling thread's reading, so what it reads next reflects the change. mutex_
// guards the held snapshot and the callback table and is not held during a server call or a
// callback. An instance must be owned by a shared_ptr and started after construction, since events
// and readings refer back to it weakly.
class ClientDisplayServices final : public DisplayServices,
                                    public DisplayReadings,
                                    public std::enable_shared_from_this<ClientDisplayServices> {
public:
    explicit ClientDisplayServices(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}

    void start() {
        // weak_from_this() is empty inside a constructor, which is why subscribing is a separate
        // step after make_shared. The capture is weak because the handler lives as long as the
        // core and this object owns the core; a strong capture would close a cycle and neither
        // would be freed.
        std::weak_ptr<ClientDisplayServices> weak = weak_from_this();
        core_->setEventHandler("display.reconfigured", [weak](const Json& event) {
            if (auto self = weak.lock()) self->deliver(event);
        });
    }

    // Fetches the server's state in one round trip and installs it as the reading of the calling
    // thread. Null means no new reading was taken: some thread already holds one, the call failed,
    // the server marked its answer live, or the answer could not be read.
    std::unique_ptr<Reading> holdOneReading() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (reading_) return nullptr;
        }
        auto a = core_->call("display.snapshot");
        if (!a.ok() || a.result->value("live", false)) return nullptr;
        auto snapshot = std::make_shared<Snapshot>();
        try {
            snapshot->thread = std::this_thread::get_id();
            snapshot->online = ids(a.result->at("online"));
            snapshot->active = ids(a.result->at("active"));
            snapshot->main = a.result->at("main").get<DisplayID>();
            for (Json& d : a.result->at("displays")) {
                // The id is copied out before the next line moves the whole info object away.
                const DisplayID id = d.at("info").at("id").get<DisplayID>();
                snapshot->info[id] = std::move(d.at("info"));
                if (d.contains("modes")) snapshot->modes[id] = std::move(d.at("modes"));
            }
        } catch (const std::exception&) {
            return nullptr;  // an answer this client cannot read: every query stays live
        }
        // The lock was free during the call, so another thread may have installed its reading
        // meanwhile. Checking again under the lock that also covers the assignment keeps it to one
        // reading at a time; the snapshot just fetched is then dropped.
        std::lock_guard<std::mutex> lock(mutex_);
        if (reading_) return nullptr;
        reading_ = snapshot;
        return std::make_unique<HeldReading>(weak_from_this(), std::move(snapshot));
    }

    DisplayResult<std::vector<DisplayID>> onlineDisplayList(std::uint32_t maxCount) override { return list("online", maxCount); }
    DisplayResult<std::vector<DisplayID>> activeDisplayList(std::uint32_t maxCount) override { return list("active", maxCount); }
    DisplayResult<std::uint32_t> onlineDisplayCount() override { return count("online"); }
    DisplayResult<std::uint32_t> activeDisplayCount() override { return count("active"); }

    DisplayID mainDisplayID() override {
        if (auto held = heldHere()) return held->main;
        auto a = core_->call("display.main");
        return a.ok() ? a.result->value("display", 0u) : 0;
    }

    std::optional<Uuid> displayUUID(DisplayID display) override {
        Json i = info(display);
        if (!i.contains("uuid") || !i["uuid"].is_string()) return std::nullopt;
        return Uuid::parse(i["uuid"].get<std::string>());
    }
    // These getters rely on info() giving an object even on failure: a missing member falls to the
    // default given here, so an unknown display reads as 0 or false instead of throwing.
    std::uint32_t vendorNumber(DisplayID display) override { return info(display).value("vendor", 0u); }
    std::uint32_t modelNumber(DisplayID display) override { return info(display).value("model", 0u); }
    std::uint32_t serialNumber(DisplayID display) override { return info(display).value("serial", 0u); }
    bool isBuiltin(DisplayID display) override { return info(display).value("builtIn", false); }
    bool isOnline(DisplayID display) override { return info(display).value("online", false); }
    bool isActive(DisplayID display) override { return info(display).value("active", false); }
    bool isMain(DisplayID display) override { return info(display).value("main", false); }

    Rect bounds(DisplayID display) override {
        Json i = info(display);
        if (!i.contains("bounds")) return {};
        try {
            return rectFromJson(i["bounds"]);
        } catch (const BadRequest&) {
            return {};
        }
    }
    double rotation(DisplayID display) override { return info(display).value("rotation", 0.0); }
    Size screenSizeMillimetres(DisplayID display) override {
        Json i = info(display);
        if (!i.contains("sizeMillimetres") || !i["sizeMillimetres"].is_array() || i["sizeMillimetres"].size() != 2) return {};
        return {i["sizeMillimetres"][0].get<double>(), i["sizeMillimetres"][1].get<double>()};
    }

    std::optional<DisplayMode> currentMode(DisplayID display) override {
        Json i = info(display);
        if (!i.contains("mode")) return std::nullopt;
        try {
            return modeFromJson(i["mode"]);
        } catch (const BadRequest&) {
            return std::nullopt;
        }
    }

    // Uses the held snapshot's modes if it has them for this display and asks the server
    // otherwise, as for a display that is known but not online. The snapshot lists duplicates too,
    // so the filter in the loop applies includeDuplicateLowResolution to held and live answers
    // alike.
    std::vector<DisplayMode> allModes(DisplayID display, bool includeDuplicateLowResolution) override {
        std::vector<DisplayMode> modes;
        // Holding this pointer for the whole method keeps `listed` valid even if the reading ends
        // meanwhile.
        const auto held = heldHere();
        const Json* listed = nullptr;  // read in place, not copied
        if (held)
            if (auto it = held->modes.find(display); it != held->modes.end()) listed = &it->second;
        Json live;
        if (!listed) {
            auto a = core_->call("display.modes", Json{{"display", display}, {"duplicates", includeDuplicateLowResolution}});
            if (!a.ok()) return modes;
            live = a.result->value("modes", Json());
            listed = &live;
        }
        try {
            for (const auto& m : *listed) {
                DisplayMode mode = modeFromJson(m);
                if (includeDuplicateLowResolution || !mode.duplicateLowResolution) modes.push_back(mode);
            }
        } catch (const std::exception&) {
            // One unreadable mode empties the result, so a caller gets the full list or none of
            // it, not a part.
            modes.clear();
        }
        return modes;
    }

    DisplayID mirrorsDisplay(DisplayID display) override { return info(display).value("mirrorOf", 0u); }
    bool isInMirrorSet(DisplayID display) override { return info(display).value("inMirrorSet", false); }
    DisplayID primaryDisplay(DisplayID display) override { return info(display).value("primary", display); }

    // Opens a configuration on the server and returns its handle, which the configure, complete
    // and cancel calls below send back as "config". The reading is ended before the call goes out,
    // so it is gone even when the call fails.
    DisplayResult<DisplayConfigRef> beginConfiguration() override {
        endReadingHere();
        auto a = core_->call("display.config.begin");
        if (!a.ok()) return {a.error, 0};
        return {DisplayError::success, a.result->value("config", std::uint64_t(0))};
    }
    DisplayError configureDisplayWithMode(DisplayConfigRef config, DisplayID display, const DisplayMode& mode) override {
        endReadingHere();
        return core_->callForError("display.config.mode", Json{{"config", config}, {"display", display}, {"modeID", mode.modeID}});
    }
    DisplayError configureDisplayOrigin(DisplayConfigRef config, DisplayID display, std::int32_t x, std::int32_t y) override {
        endReadingHere();
        return core_->callForError("display.config.origin", Json{{"config", config}, {"display", display}, {"x", x}, {"y", y}});
    }
    DisplayError configureDisplayMirrorOfDisplay(DisplayConfigRef config, DisplayID display, DisplayID source) override {
        endReadingHere();
        return core_->callForError("display.config.mirror", Json{{"config", config}, {"display", display}, {"source", source}});
    }
    DisplayError completeConfiguration(DisplayConfigRef config, ConfigureOption option) override {
        endReadingHere();
        return core_->callForError("display.config.complete",
                                   Json{{"config", config}, {"permanent", option == ConfigureOption::permanently}});
    }
    DisplayError cancelConfiguration(DisplayConfigRef config) override {
        endReadingHere();
        return core_->callForError("display.config.cancel", Json{{"config", config}});
    }

    // The server hands out the id, and the callback is stored under it for deliver() to find. An
    // id of 0 counts as failure, since that is what a reply without a "callback" member reads as.
    DisplayResult<ReconfigurationCallbackID> registerReconfigurationCallback(ReconfigurationCallback callback) override {
        auto a = core_->call("display.callback.register");
        if (!a.ok()) return {a.error, 0};
        ReconfigurationCallbackID id = a.result->value("callback", std::uint64_t(0));
        if (!id) return {DisplayError::failure, 0};
        std::lock_guard<std::mutex> lock(mutex_);
        callbacks_[id] = std::move(callback);
        return {DisplayError::success, id};
    }

    DisplayError removeReconfigurationCallback(ReconfigurationCallbackID id) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!callbacks_.erase(id)) return DisplayError::illegalArgument;
        }
        // Nobody needs the answer; events already on their way are dropped above.
        core_->post("display.callback.remove", Json{{"callback", id}});
        return DisplayError::success;
    }

private:
    // One reading of the server's whole display state ("display.snapshot"),
    // answered as "display.info", "display.modes" (every mode) and the lists would.
    struct Snapshot {
        std::thread::id thread;  // the only thread it answers
        std::vector<DisplayID> online, active;
        DisplayID main = 0;
        std::map<DisplayID, Json> info;   // every known display
        std::map<DisplayID, Json> modes;  // every online display
    };

    // The caller's handle on a reading; destroying it sends queries back to the server. It refers
    // to the services weakly, so it may outlive them.
    class HeldReading final : public Reading {
    public:
        HeldReading(std::weak_ptr<ClientDisplayServices> services, std::shared_ptr<const Snapshot> snapshot)
            : services_(std::move(services)), snapshot_(std::move(snapshot)) {}
        ~HeldReading() override {
            auto services = services_.lock();
            if (!services) return;
            std::lock_guard<std::mutex> lock(services->mutex_);
            // The reading may have been ended already by a configuration call, and another thread
            // may hold a newer one by now. Comparing pointers clears the field just when it still
            // holds this handle's snapshot.
            if (services->reading_ == snapshot_) services->reading_.reset();
        }

    private:
        std::weak_ptr<ClientDisplayServices> services_;
        std::shared_ptr<const Snapshot> snapshot_;
    };

    static std::vector<DisplayID> ids(const Json& list) {
        std::vector<DisplayID> result;
        for (const auto& v : list) result.push_back(v.get<DisplayID>());
        return result;
    }

    // The reading this thread holds, if any.
    std::shared_ptr<const Snapshot> heldHere() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Other threads fall through to live queries. Returning a shared pointer keeps the
        // snapshot alive for the caller after the lock is released.
        if (reading_ && reading_->thread == std::this_thread::get_id()) return reading_;
        return nullptr;
    }

    // A change by the holder outdates its reading: what it reads next is live.
    void endReadingHere() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (reading_ && reading_->thread == std::this_thread::get_id()) reading_.reset();
    }

    // Gives the held entry when there is one, else asks the server, also for a display missing
    // from the snapshot. The result is a copy, so callers may use operator[] on it without
    // touching the snapshot. A failed call gives an empty object so that value() and contains()
    // keep working.
    Json info(DisplayID display) {
        if (auto held = heldHere()) {
            auto it = held->info.find(display);
            if (it != held->info.end()) return it->second;
        }
        auto a = core_->call("display.info", Json{{"display", display}});
        return a.ok() ? *a.result : Json::object();
    }

    DisplayResult<std::vector<DisplayID>> list(const char* kind, std::uint32_t maxCount) {
        if (auto held = heldHere()) {
            std::vector<DisplayID> ids = std::string(kind) == "online" ? held->online : held->active;
            // The live call sends maxCount to the server; here the cut is made locally. With
            // displays 1, 2 and 3 online and maxCount 2, the result is 1 and 2.
            if (ids.size() > maxCount) ids.resize(maxCount);
            return {DisplayError::success, ids};
        }
        auto a = core_->call("display.list", Json{{"kind", kind}, {"max", maxCount}});
        if (!a.ok()) return {a.error, {}};
        std::vector<DisplayID> ids;
        for (const auto& v : a.result->value("displays", Json::array()))
            if (v.is_number_unsigned()) ids.push_back(v.get<DisplayID>());
        return {DisplayError::success, ids};
    }

    DisplayResult<std::uint32_t> count(const char* kind) {
        if (auto held = heldHere())
            return {DisplayError::success, std::uint32_t((std::string(kind) == "online" ? held->online : held->active).size())};
        auto a = core_->call("display.count", Json{{"kind", kind}});
        if (!a.ok()) return {a.error, 0};
        return {DisplayError::success, a.result->value("count", 0u)};
    }

    // Main run loop. Callbacks removed meanwhile are skipped; one removed by
    // an earlier callback of the same notice is skipped too.
    void deliver(const Json& event) {
        DisplayID display = event.value("display", 0u);
        DisplayChangeFlags flags = event.value("flags", 0u);
        std::vector<ReconfigurationCallbackID> ids;
        {
            // The ids are copied first because a callback may register or remove others, which
            // needs the lock free and would disturb a walk over the table. One registered during
            // this notice is not in the copy and waits for the next.
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& [id, cb] : callbacks_) ids.push_back(id);
        }
        for (auto id : ids) {
            ReconfigurationCallback cb;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto it = callbacks_.find(id);
                if (it == callbacks_.end()) continue;
                // A copy is run, not the table's entry, so a callback that removes itself does not
                // destroy the function it is running in. With ids 1, 2 and 3, if 1 removes 2, the
                // lookup for 2 misses and 3 still runs.
                cb = it->second;
            }
            cb(display, flags);
        }
    }

    std::shared_ptr<ClientCore> core_;
    std::mutex mutex_;
    std::map<ReconfigurationCallbackID, ReconfigurationCallback> callbacks_;
    std::shared_ptr<const Snapshot> reading_;  // the one reading held, by the thread it names
};

}  // namespace

std::shared_ptr<DisplayServices> makeClientDisplayServices(std::shared_ptr<ClientCore> core) {
    auto services = std::make_shared<ClientDisplayServices>(std::move(core));
    services->start();
    return services;
}

// The cast finds out whether the given services can also hold readings, since the parameter names
// just DisplayServices. For an implementation that cannot, DisplayReadings is not provided here.
void provideClientDisplayServices(System& system, const std::shared_ptr<DisplayServices>& services) {
    system.provide<DisplayServices>(services);
    if (auto readings = std::dynamic_pointer_cast<DisplayReadings>(services)) system.provide<DisplayReadings>(readings);
}

void installDisplayClientServices(System& system, const std::shared_ptr<ClientCore>& core) {
    provideClientDisplayServices(system, makeClientDisplayServices(core));
    system.provide<Screens>(makeClientScreens(core));
    system.provide<SafeAreaInsets>(makeClientSafeAreaInsets(core));
    system.provide<GammaTables>(makeClientGammaTables(core));
    system.provide<VirtualDisplays>(makeClientVirtualDisplays(core));
    // The handler keeps a plain pointer and stays registered as long as the core lives, so the
    // system has to outlive the core's event delivery.
    System* target = &system;
    core->setEventHandler("screens.changed", [target](const Json&) {
        target->notificationCenter().post(kScreenParametersChangedNotification);
    });
}

}  // namespace platform::sim
