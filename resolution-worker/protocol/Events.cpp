/*
 * Turns a parsed JSON object into the session event its "event" text names, and gives a decoded
 * event's name back.
 */
#include "resolution-worker/protocol/Events.h"

namespace brannock::protocol {

namespace {

// Tries the types in the order given; a name none of them has, such as "resize-result", ends as an
// OtherEvent carrying it.
template <class E, class... Rest>
SessionEvent decodeAs(std::string_view name, const Json& object) {
    if (name == E::name) return fromJson<E>(object);
    if constexpr (sizeof...(Rest) > 0) return decodeAs<Rest...>(name, object);
    else return OtherEvent{std::string(name)};
}

}  // namespace

std::optional<SessionEvent> decodeSessionEvent(const Json& object) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find("event");
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return decodeAs<Starting, BootstrapDetached, MirrorResult, Ready, Kept, ConnectionLost, ConnectionRestored,
                    ExternalMirrorEvidence, Error, Stopped>(it->get_ref<const std::string&>(), object);
}

std::string_view eventName(const SessionEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string_view {
            // This name is a member, so the view lasts only as long as `event`; the others are
            // static.
            if constexpr (std::is_same_v<std::decay_t<decltype(e)>, OtherEvent>) return e.name;
            else return std::decay_t<decltype(e)>::name;
        },
        event);
}

}  // namespace brannock::protocol
