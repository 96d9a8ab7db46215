/*
 * Turns the retro pointer's style and lease into JSON and back. The style nests inside the lease
 * under "style", so the lease decoder hands that part to the style decoder and fails as a whole
 * when it fails.
 */
#include "Vistrel/retro/RetroCursorLease.h"
#include "platform/core/Json.h"

namespace vistrel {

using platform::json::Json;

Json toJson(const RetroCursorStyle& style) {
    return Json{{"red", style.red}, {"green", style.green}, {"blue", style.blue}, {"classic", style.classic}};
}

Json toJson(const RetroCursorLease& lease) {
    Json value{{"index", lease.index}, {"style", toJson(lease.style)}};
    // Written only when set, so that a lease without the value reads back equal to the one
    // encoded.
    if (lease.nativeHidden) value["nativeHidden"] = *lease.nativeHidden;
    return value;
}

std::optional<RetroCursorStyle> retroCursorStyleFromJson(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto red = platform::json::getDouble(value, "red");
    auto green = platform::json::getDouble(value, "green");
    auto blue = platform::json::getDouble(value, "blue");
    auto classic = platform::json::getBool(value, "classic");
    if (!red || !green || !blue || !classic) return std::nullopt;
    return RetroCursorStyle{*red, *green, *blue, *classic};
}

std::optional<RetroCursorLease> retroCursorLeaseFromJson(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto index = platform::json::getInt64(value, "index");
    // The index is required but not checked for range: -1 passes like a catalogue position.
    if (!index || !value.contains("style")) return std::nullopt;
    auto style = retroCursorStyleFromJson(value["style"]);
    if (!style) return std::nullopt;
    RetroCursorLease lease{*index, *style, std::nullopt};
    // Absent and null both leave the value unset; a present value of the wrong type rejects the
    // whole lease.
    if (value.contains("nativeHidden") && !value["nativeHidden"].is_null()) {
        auto hidden = platform::json::getBool(value, "nativeHidden");
        if (!hidden) return std::nullopt;
        lease.nativeHidden = hidden;
    }
    return lease;
}

}  // namespace vistrel
