// The iPad concern: "usb.*" and "sidecar.*" for programs, "admin.ipad*" and
// "admin.sidecar-*" for vistrel-sim.
#include "platform/sim/SidecarWorld.h"

#include <functional>

#include "platform/core/Uuid.h"
#include "platform/sim/DisplayWorld.h"
#include "platform/sim/ToolConcerns.h"

namespace platform::sim {

namespace {

// Function names that "usb.probe" can report. missingFunctions is compared with these by exact
// text, so a name not in this table can be stored there but changes nothing in the probe's answer.
const char* const kMobileDeviceFunctions[] = {
    "AMDCreateDeviceList", "AMDeviceGetInterfaceType",     "AMDeviceConnect",    "AMDeviceIsPaired",
    "AMDeviceCopyValue",   "AMDeviceCopyDeviceIdentifier", "AMDeviceDisconnect",
};

// Used when a connect is told to fail and no error text was given. The three escaped bytes are the
// UTF-8 form of the curly apostrophe; the "t" after them is no hex digit, so the last escape ends
// where it should.
const char* const kDefaultConnectError = "The operation couldn\xe2\x80\x99t be completed. (SidecarCore.SidecarError error 1.)";

// Dereferences the lookup unchecked, which the handlers can do because installSidecarConcern adds
// the concern before it registers them.
SidecarWorld& sidecar(HandlerContext& c) { return *c.world.concern<SidecarWorld>(); }

// Finds the iPad an admin request names in its "ipad" field and throws BadRequest for an unknown
// key. The reference points into the ipads vector, so it must not be kept across anything that
// adds an iPad.
SimIPad& ipadArg(HandlerContext& c, const Json& m) {
    std::string key = requireString(m, "ipad");
    SimIPad* ipad = sidecar(c).find(key);
    if (!ipad) throw BadRequest("no iPad \"" + key + "\"");
    return *ipad;
}

// One iPad as the admin requests see it. Numbers and flags become the words the scenario uses, so
// interfaceType 1 reads "usb" and any other value "network".
Json ipadState(const SimIPad& i) {
    Json j{{"key", i.key},
           {"name", i.name},
           {"model", i.model},
           {"deviceClass", i.deviceClass},
           {"usbIdentifier", i.usbIdentifier},
           {"sidecarIdentifier", i.sidecarIdentifier},
           {"attached", i.attached},
           {"interface", i.interfaceType == 1 ? "usb" : "network"},
           {"paired", i.paired},
           {"knownToSidecar", i.knownToSidecar},
           {"recent", i.recent},
           {"offersAdditionalDisplay", i.offersAdditionalDisplay},
           {"display", i.display},
           {"connectsAs", i.mirrors ? "mirror" : "extend"},
           {"connected", i.connected}};
    // An iPad without a device type has no "deviceType" field at all, rather than a null one.
    if (i.deviceType) j["deviceType"] = *i.deviceType;
    return j;
}

// A manager request ("connect" or "disconnect") answered at once; unless it
// hangs, `work` runs after the connect delay (the world locked) and its
// error text, or none, goes to the asking connection as the completion event.
Json answerLater(HandlerContext& c, const Json& m, const std::string& verb, const std::string& outcome,
                 std::function<std::optional<std::string>(SidecarWorld&, const std::string&)> work) {
    // Both fields are read before anything is scheduled, so a request that lacks one throws here
    // and no completion event follows it.
    std::string key = requireString(m, "device");
    std::uint64_t request = requireUInt64(m, "request");
    c.world.log("sidecar " + verb + "-request ipad=" + key + " outcome=" + outcome);
    // A hanging request is accepted like the others, but nothing is scheduled: no event comes and
    // the iPad stays as it was.
    if (outcome == "hang") return Json{{"accepted", true}};
    // The callback runs after this handler has returned, so it takes copies of the connection,
    // request number and key, and a World pointer, instead of holding on to c.
    World* world = &c.world;
    ConnectionID connection = c.connection;
    const std::string event = verb == "connect" ? "sidecar.connected" : "sidecar.disconnected";
    // Disconnects wait for connectDelay too. The iPad is passed on as a key, not a pointer, so
    // work looks it up in the state that holds when the delay ends.
    c.world.schedule(sidecar(c).connectDelay, [world, connection, request, key, verb, event, work] {
        SidecarWorld* state = world->concern<SidecarWorld>();
        if (!state) return;
        // Stays null on success, so the event then carries "error": null; a failure replaces it
        // with an object holding the message.
        Json error = nullptr;
        if (auto problem = work(*state, key)) {
            error = Json{{"message", *problem}};
            world->log("sidecar " + verb + " failed ipad=" + key);
        }
        // Sent after work has changed the state, so a program that reacts to the event by asking
        // for displays or devices already sees the result. The request number lets it match the
        // event to its call.
        world->send(connection, Json{{"event", event}, {"request", request}, {"error", error}});
    });
    return Json{{"accepted", true}};
}

}  // namespace

// Fills the concern from the scenario. Each iPad is checked completely before it joins the list,
// and it refers to a display of the same scenario, so the displays have to be loaded first.
void SidecarWorld::loadScenario(const ScenarioField& root) {
    mobileDevice = root.booleanOr("mobileDevice", true);
    sidecarCore = root.booleanOr("sidecarCore", true);
    connectDelay = Seconds(root.numberOr("sidecarConnectDelay", 0.3));
    // Both ends are allowed: 0 completes without a wait and 60 still passes, while 60.5 or -1 is
    // refused.
    if (connectDelay < Seconds::zero() || connectDelay > Seconds(60)) root["sidecarConnectDelay"].fail("expected 0 to 60 seconds");
    if (!root.has("ipads")) return;
    ScenarioField list = root["ipads"];
    // Without a display concern this is null, and then the first iPad in the list fails with "no
    // display with key".
    DisplayWorld* displays = world_.concern<DisplayWorld>();
    for (std::size_t n = 0; n < list.size(); ++n) {
        ScenarioField f = list.at(n);
        f.requireObject();
        SimIPad ipad;
        ipad.key = f["key"].string();
        // The iPad being read is not in the list yet, so a match is an earlier entry. Keys must be
        // unique because find() stops at the first match and a second iPad with the same key could
        // not be reached.
        if (find(ipad.key)) f["key"].fail("another iPad has this key");
        ipad.name = f["name"].string();
        // Passing the field's own value as the fallback keeps the defaults in SimIPad the single
        // place where they are set.
        ipad.model = f.stringOr("model", ipad.model);
        ipad.deviceClass = f.stringOr("deviceClass", ipad.deviceClass);
        // Built from the key when the scenario gives none, so it differs between iPads: the key
        // "mini" yields "00008103-mini".
        ipad.usbIdentifier = f.stringOr("usbIdentifier", "00008103-" + ipad.key);
        ipad.sidecarIdentifier = f["sidecarIdentifier"].string();
        // The identifier must parse as a UUID unless the scenario says it is plain text. The flag
        // is kept with the iPad, since sidecarDevices() passes it on to the program.
        if (!Uuid::parse(ipad.sidecarIdentifier) && !f.booleanOr("identifierIsText", false))
            f["sidecarIdentifier"].fail("expected UUID text (or set identifierIsText)");
        ipad.identifierIsText = f.booleanOr("identifierIsText", false);
        ipad.attached = f.booleanOr("attached", true);
        std::string interface = f.stringOr("interface", "usb");
        if (interface != "usb" && interface != "network") f["interface"].fail("expected \"usb\" or \"network\"");
        ipad.interfaceType = interface == "usb" ? 1 : 2;
        ipad.paired = f.booleanOr("paired", true);
        ipad.knownToSidecar = f.booleanOr("knownToSidecar", true);
        ipad.recent = f.booleanOr("recent", false);
        ipad.offersAdditionalDisplay = f.booleanOr("offersAdditionalDisplay", true);
        // Three cases: an absent field keeps the default "iPad", an explicit null leaves the iPad
        // without a type, and text replaces the default.
        if (f.has("deviceType")) {
            if (f["deviceType"].value.is_null()) ipad.deviceType.reset();
            else ipad.deviceType = f["deviceType"].string();
        }
        std::string connectsAs = f.stringOr("connectsAs", "mirror");
        if (connectsAs != "mirror" && connectsAs != "extend") f["connectsAs"].fail("expected \"mirror\" or \"extend\"");
        ipad.mirrors = connectsAs == "mirror";
        ipad.connected = f.booleanOr("connected", false);

        // Every iPad must name a display of the scenario. The lines below use the pointer without
        // another test, so they rely on fail() not returning.
        std::string displayKey = f["display"].string();
        const SimDisplay* display = displays ? displays->resolve(Json(displayKey)) : nullptr;
        if (!display) f["display"].fail("no display with key \"" + displayKey + "\"");
        if (display->vendor != kSidecarVendorNumber) f["display"].fail("not a Sidecar display (vendor 1633775724)");
        // connect() plugs the display in and disconnect() unplugs it, so the starting state has to
        // agree with that: "connected": true needs an online display, and false an offline one.
        if (display->online != ipad.connected)
            f["display"].fail(ipad.connected ? "a connected iPad's display must be online"
                                             : "the display of an iPad that is not connected must be \"online\": false");
        // The scenario's display key is resolved once; from here on the iPad refers to its display
        // by id.
        ipad.display = display->id;
        ipads.push_back(std::move(ipad));
    }
}

// Looks through the list in order and returns null for an unknown key. The pointer goes into the
// vector and is lost if the vector grows.
SimIPad* SidecarWorld::find(const std::string& key) {
    for (SimIPad& ipad : ipads)
        if (ipad.key == key) return &ipad;
    return nullptr;
}

// Returns the first connected iPad in list order, or null. connect() uses it to refuse a second
// iPad while one is connected.
SimIPad* SidecarWorld::connectedIPad() {
    for (SimIPad& ipad : ipads)
        if (ipad.connected) return &ipad;
    return nullptr;
}

// Makes the iPad's display come up and then marks the iPad connected. Success is an empty result;
// each refusal returns its text before the iPad's own fields are touched, so a failed connect can
// be tried again.
std::optional<std::string> SidecarWorld::connect(SimIPad& ipad) {
    // Tested before the search for another iPad, because connectedIPad() would find this very iPad
    // and the message would speak of another one.
    if (ipad.connected) return std::string("The iPad is already connected.");
    if (connectedIPad()) return std::string("Another iPad is connected.");
    if (!ipad.attached || !ipad.knownToSidecar) return std::string("The iPad is not reachable.");
    // The display concern is known to exist here, since loadScenario() accepts an iPad only with a
    // display resolved through it.
    DisplayWorld& displays = *world_.concern<DisplayWorld>();
    DisplayID as = 0;
    if (displays.plug(ipad.display, false, as) != DisplayError::success)
        return std::string("The iPad's display could not come up.");
    // Set only after the display has been plugged in. The recent mark outlasts the connection:
    // disconnect() leaves it, so the iPad stays in "recentDevices" as long as Sidecar knows it.
    ipad.connected = true;
    ipad.recent = true;
    world_.log("sidecar connect ipad=" + ipad.key + " display=" + std::to_string(ipad.display));
    // Read after the plug, when the new display already counts. If display 5 comes up and the main
    // display is 1, then 5 mirrors 1; if 5 is itself the main display, or there is none (0), no
    // mirroring is set up.
    DisplayID main = displays.mainDisplay();
    // The result is dropped on purpose: the iPad remains connected even if the mirroring is not
    // applied.
    if (ipad.mirrors && main != 0 && main != ipad.display)
        (void)displays.applyChanges({DisplayChange{DisplayChange::Kind::mirror, ipad.display, 0, 0, 0, main}});
    return std::nullopt;
}

// Does nothing for an iPad that is not connected, so "admin.ipad-detach" can call it without a
// test of its own.
void SidecarWorld::disconnect(SimIPad& ipad) {
    if (!ipad.connected) return;
    ipad.connected = false;
    DisplayWorld& displays = *world_.concern<DisplayWorld>();
    // The display may already have gone offline by another route, so it is unplugged only if it is
    // still online.
    if (displays.online(ipad.display)) (void)displays.unplug(ipad.display);
    world_.log("sidecar disconnect ipad=" + ipad.key);
}

// A null list means that asking for the devices failed, while an empty array means that it worked
// and no iPad is attached.
Json SidecarWorld::usbDevices() const {
    if (deviceListFails) return Json{{"devices", nullptr}};
    Json devices = Json::array();
    for (std::size_t i = 0; i < ipads.size(); ++i) {
        const SimIPad& ipad = ipads[i];
        if (!ipad.attached) continue;
        // "ref" is the position in the whole iPad list, not in this answer. With a detached iPad
        // at 0 and an attached one at 1, the only entry returned has ref 1.
        devices.push_back(Json{{"ref", i},
                               {"interfaceType", ipad.interfaceType},
                               {"connectResult", ipad.connectResult},
                               {"paired", ipad.paired},
                               {"identifier", ipad.usbIdentifier},
                               {"values", {{"DeviceName", ipad.name},
                                           {"ProductType", ipad.model},
                                           {"DeviceClass", ipad.deviceClass}}}});
    }
    return Json{{"devices", devices}};
}

Json SidecarWorld::sidecarDevices(const std::string& list) const {
    Json devices = Json::array();
    for (const SimIPad& ipad : ipads) {
        // "recentDevices" is a subset of "devices", while "connectedDevices" looks at the
        // connection alone, so a connected iPad is listed even after knownToSidecar is cleared.
        // Being attached plays no part in any of them, and an unknown list name gives an empty
        // array.
        bool listed = list == "devices"           ? ipad.knownToSidecar
                      : list == "recentDevices"   ? ipad.knownToSidecar && ipad.recent
                      : list == "connectedDevices" ? ipad.connected
                                                   : false;
        if (!listed) continue;
        Json device{{"key", ipad.key},
                    {"identifier", ipad.sidecarIdentifier},
                    {"identifierIsText", ipad.identifierIsText},
                    {"name", ipad.name},
                    {"model", ipad.model},
                    {"offersAdditionalDisplay", ipad.offersAdditionalDisplay}};
        if (ipad.deviceType) device["deviceType"] = *ipad.deviceType;
        devices.push_back(device);
    }
    return devices;
}

// Everything an admin request can inspect. "deviceList" is the reverse of deviceListFails, so the
// framework fields have the same names and sense that "admin.sidecar-frameworks" accepts.
Json SidecarWorld::state() const {
    Json list = Json::array();
    for (const SimIPad& ipad : ipads) list.push_back(ipadState(ipad));
    Json missing = Json::array();
    for (const std::string& name : missingFunctions) missing.push_back(name);
    return Json{{"ipads", list},
                {"frameworks", {{"mobileDevice", mobileDevice},
                                {"missingFunctions", missing},
                                {"deviceList", !deviceListFails},
                                {"sidecarCore", sidecarCore},
                                {"sharedManager", sharedManager},
                                {"connectMethod", connectMethod},
                                {"disconnectMethod", disconnectMethod}}},
                {"nextConnect", nextConnect.outcome},
                {"nextDisconnect", nextDisconnect}};
}

void SidecarWorld::describe(Json& s) const { s["sidecar"] = state(); }

// Adds the concern, loads its scenario and then registers the handlers. The handlers capture
// nothing and find the concern again through their context on every request.
void installSidecarConcern(World& world, const ScenarioField& scenario) {
    SidecarWorld& concern = world.addConcern(std::make_unique<SidecarWorld>(world));
    concern.loadScenario(scenario);

    // ---- The mobile device framework --------------------------------------
    world.addHandler("usb.probe", [](HandlerContext& c, const Json&) {
        SidecarWorld& s = sidecar(c);
        Json functions = Json::array();
        // With the framework absent the list stays empty, whatever missingFunctions holds.
        if (s.mobileDevice)
            for (const char* name : kMobileDeviceFunctions)
                if (!s.missingFunctions.count(name)) functions.push_back(name);
        return Json{{"framework", s.mobileDevice}, {"functions", functions}};
    });
    world.addHandler("usb.devices", [](HandlerContext& c, const Json&) { return sidecar(c).usbDevices(); });

    // ---- The Sidecar display manager ---------------------------------------
    world.addHandler("sidecar.probe", [](HandlerContext& c, const Json&) {
        SidecarWorld& s = sidecar(c);
        // The manager exists only if the framework does, hence both flags. The two method flags
        // are reported as set, even when there is no manager.
        return Json{{"framework", s.sidecarCore}, {"manager", s.sidecarCore && s.sharedManager},
                    {"connect", s.connectMethod}, {"disconnect", s.disconnectMethod}};
    });
    world.addHandler("sidecar.devices", [](HandlerContext& c, const Json& m) {
        std::string list = requireString(m, "list");
        // Refused here because sidecarDevices() would answer an unknown name with an empty list,
        // which looks like having no devices.
        if (list != "devices" && list != "recentDevices" && list != "connectedDevices")
            throw BadRequest("field \"list\" names no device list");
        return Json{{"devices", sidecar(c).sidecarDevices(list)}};
    });
    // Both answer at once; the completion follows as the event
    // {"event": "sidecar.connected" | "sidecar.disconnected", "request": n, "error": null | {"message"}}
    // to the asking connection, after the display has come up or gone.
    world.addHandler("sidecar.connect", [](HandlerContext& c, const Json& m) {
        SidecarWorld& s = sidecar(c);
        // Thrown before the prepared outcome is taken, so that outcome still waits for the next
        // connect that gets this far.
        if (!s.connectMethod) throw BadRequest("the manager does not connect devices");
        // Takes the prepared outcome and puts the default back at once, not when the delay ends,
        // so a second connect sent during the delay does not get the same outcome.
        SidecarWorld::NextConnect outcome = s.nextConnect;
        s.nextConnect = SidecarWorld::NextConnect{};
        return answerLater(c, m, "connect", outcome.outcome, [outcome](SidecarWorld& state, const std::string& key) {
            // A prepared failure skips state.connect(), so neither the iPad nor its display
            // changes. "succeed" only means that nothing is forced: connect() can still refuse,
            // and its text then goes into the event.
            if (outcome.outcome == "fail")
                return std::optional<std::string>(outcome.error.empty() ? kDefaultConnectError : outcome.error);
            SimIPad* ipad = state.find(key);
            // An unknown device is reported in the completion event, not as a BadRequest, because
            // the request has long been accepted.
            if (!ipad) return std::optional<std::string>("No such device.");
            return state.connect(*ipad);
        });
    });
    world.addHandler("sidecar.disconnect", [](HandlerContext& c, const Json& m) {
        SidecarWorld& s = sidecar(c);
        if (!s.disconnectMethod) throw BadRequest("the manager does not disconnect devices");
        std::string outcome = s.nextDisconnect;
        // One-shot in the same way as nextConnect: reset when the request arrives, before the
        // delay starts.
        s.nextDisconnect = "succeed";
        return answerLater(c, m, "disconnect", outcome, [outcome](SidecarWorld& state, const std::string& key) {
            if (outcome == "fail") return std::optional<std::string>("The device could not be disconnected.");
            SimIPad* ipad = state.find(key);
            // Judged when the delay ends: an iPad that was detached in the meantime is no longer
            // connected and gets this error.
            if (!ipad || !ipad->connected) return std::optional<std::string>("The iPad is not connected.");
            state.disconnect(*ipad);
            return std::optional<std::string>();
        });
    });

    // ---- vistrel-sim -------------------------------------------------------
    world.addHandler("admin.ipads", [](HandlerContext& c, const Json&) { return sidecar(c).state(); });
    world.addHandler("admin.ipad-attach", [](HandlerContext& c, const Json& m) {
        SimIPad& ipad = ipadArg(c, m);
        // Attaching only makes the iPad reachable; it does not connect it. The event is broadcast
        // even if the iPad was attached before.
        ipad.attached = true;
        c.world.log("usb attach ipad=" + ipad.key);
        c.world.broadcast(Json{{"event", "usb.attached"}, {"ipad", ipad.key}});
        return Json{{"error", 0}};
    });
    world.addHandler("admin.ipad-detach", [](HandlerContext& c, const Json& m) {
        SimIPad& ipad = ipadArg(c, m);
        // The connection goes first, while the iPad is still attached, so whoever hears
        // "usb.detached" finds its Sidecar display gone. No "sidecar.disconnected" event is sent,
        // as that one only answers a program's own request.
        sidecar(c).disconnect(ipad);
        ipad.attached = false;
        c.world.log("usb detach ipad=" + ipad.key);
        c.world.broadcast(Json{{"event", "usb.detached"}, {"ipad", ipad.key}});
        return Json{{"error", 0}};
    });
    world.addHandler("admin.ipad-connect", [](HandlerContext& c, const Json& m) {
        SimIPad& ipad = ipadArg(c, m);
        // Connects at once: the delay, the prepared outcome and the connectMethod flag apply to
        // "sidecar.connect" alone. A refusal comes back as the error of this request.
        if (auto problem = sidecar(c).connect(ipad)) throw BadRequest(*problem);
        return Json{{"error", 0}, {"display", ipad.display}};
    });
    world.addHandler("admin.ipad-disconnect", [](HandlerContext& c, const Json& m) {
        SimIPad& ipad = ipadArg(c, m);
        // disconnect() would return silently here, so the test is what tells the caller that
        // nothing was connected.
        if (!ipad.connected) throw BadRequest("iPad \"" + ipad.key + "\" is not connected");
        sidecar(c).disconnect(ipad);
        return Json{{"error", 0}};
    });
    // {"ipad", "paired"?, "recent"?, "knownToSidecar"?, "offersAdditionalDisplay"?,
    //  "name"?, "interface"?: "usb" | "network", "connectResult"?}
    world.addHandler("admin.ipad-set", [](HandlerContext& c, const Json& m) {
        SimIPad& ipad = ipadArg(c, m);
        // All edits go to a copy that replaces the iPad at the end, so a bad field changes
        // nothing. With "paired": false and "interface": "wifi", the interface check throws and
        // the iPad stays paired.
        SimIPad next = ipad;
        if (m.contains("paired")) next.paired = requireBool(m, "paired");
        if (m.contains("recent")) next.recent = requireBool(m, "recent");
        if (m.contains("knownToSidecar")) next.knownToSidecar = requireBool(m, "knownToSidecar");
        if (m.contains("offersAdditionalDisplay")) next.offersAdditionalDisplay = requireBool(m, "offersAdditionalDisplay");
        if (m.contains("name")) next.name = requireString(m, "name");
        if (m.contains("connectResult")) next.connectResult = requireInt32(m, "connectResult");
        if (m.contains("interface")) {
            std::string interface = requireString(m, "interface");
            if (interface != "usb" && interface != "network") throw BadRequest("field \"interface\" is \"usb\" or \"network\"");
            next.interfaceType = interface == "usb" ? 1 : 2;
        }
        ipad = next;
        c.world.log("ipad set ipad=" + ipad.key);
        return ipadState(ipad);
    });
    // {"outcome": "succeed" | "fail" | "hang", "error"?: text}: the next connect only.
    world.addHandler("admin.sidecar-next-connect", [](HandlerContext& c, const Json& m) {
        std::string outcome = requireString(m, "outcome");
        if (outcome != "succeed" && outcome != "fail" && outcome != "hang")
            throw BadRequest("field \"outcome\" is none of \"succeed\", \"fail\", \"hang\"");
        // The error text is accepted with each outcome but used only by "fail"; left out, it is
        // empty and the default text is sent.
        SidecarWorld::NextConnect next{outcome, m.contains("error") ? requireString(m, "error") : std::string()};
        sidecar(c).nextConnect = next;
        return Json{{"error", 0}};
    });
    // {"outcome": "succeed" | "fail" | "hang"}: the next disconnect only.
    world.addHandler("admin.sidecar-next-disconnect", [](HandlerContext& c, const Json& m) {
        std::string outcome = requireString(m, "outcome");
        if (outcome != "succeed" && outcome != "fail" && outcome != "hang")
            throw BadRequest("field \"outcome\" is none of \"succeed\", \"fail\", \"hang\"");
        // Replaces an outcome that has not been used yet; outcomes do not queue up.
        sidecar(c).nextDisconnect = outcome;
        return Json{{"error", 0}};
    });
    // {"mobileDevice"?, "sidecarCore"?, "sharedManager"?, "connectMethod"?, "disconnectMethod"?,
    //  "deviceList"?: bools, "missingFunctions"?: [names]}
    world.addHandler("admin.sidecar-frameworks", [](HandlerContext& c, const Json& m) {
        SidecarWorld& s = sidecar(c);
        // Starts from the present set, which stays if the field is absent. A given array replaces
        // the whole set instead of adding to it, so an empty array makes all functions available
        // again.
        std::set<std::string> missing = s.missingFunctions;
        if (m.contains("missingFunctions")) {
            missing.clear();
            for (const Json& name : requireArray(m, "missingFunctions")) {
                if (!name.is_string()) throw BadRequest("field \"missingFunctions\" holds function names");
                missing.insert(name.get<std::string>());
            }
        }
        // An empty result means the field was not sent, which keeps "leave it alone" apart from an
        // explicit false.
        auto flag = [&](const char* key) -> std::optional<bool> {
            if (!m.contains(key)) return std::nullopt;
            return requireBool(m, key);
        };
        // Every flag is read before the first one is stored, so a value of the wrong type throws
        // while the concern is still unchanged.
        std::optional<bool> mobileDevice = flag("mobileDevice"), sidecarCore = flag("sidecarCore"),
                            sharedManager = flag("sharedManager"), connectMethod = flag("connectMethod"),
                            disconnectMethod = flag("disconnectMethod"),
                            deviceList = flag("deviceList");
        if (mobileDevice) s.mobileDevice = *mobileDevice;
        if (sidecarCore) s.sidecarCore = *sidecarCore;
        if (sharedManager) s.sharedManager = *sharedManager;
        if (connectMethod) s.connectMethod = *connectMethod;
        if (disconnectMethod) s.disconnectMethod = *disconnectMethod;
        if (deviceList) s.deviceListFails = !*deviceList;
        s.missingFunctions = missing;
        return s.state()["frameworks"];
    });
}

}  // namespace platform::sim
