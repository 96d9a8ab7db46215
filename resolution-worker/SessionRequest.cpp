#include "resolution-worker/SessionRequest.h"

#include <cmath>

#include "platform/display/RectJson.h"

namespace brannock {

std::optional<SessionRequest> decodeSessionRequest(std::string_view bytes) {
    auto parsed = platform::json::parse(bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& r = *parsed;
    SessionRequest request;
    request.displayID = u32(r, "displayID");
    request.uuid = text(r, "uuid");
    request.monitorName = text(r, "monitorName");
    request.width = u32(r, "width");
    request.height = u32(r, "height");
    if (isObjectMember(r, "restoreMode")) request.restoreMode = r["restoreMode"];
    request.native = flag(r, "native");
    request.nativeHiDPIOnly = flag(r, "nativeHiDPIOnly");
    request.lowResolution = flag(r, "lowResolution");
    request.refreshRateCap = number(r, "refreshRateCap");
    if (isObjectMember(r, "resumeFrame")) {
        const Json& frame = r["resumeFrame"];
        bool complete = true;
        for (const char* key : {"x", "y", "width", "height"})
            complete = complete && frame.contains(key) && frame[key].is_number();
        if (complete) request.resumeFrame = frame.get<platform::Rect>();
    }
    return request;
}

std::optional<std::pair<double, double>> resumePosition(const SessionRequest& request) {
    if (!request.resumeFrame) return std::nullopt;
    const platform::Rect& f = *request.resumeFrame;
    if (f.width() != request.width || f.height() != request.height) return std::nullopt;
    const double x = f.minX(), y = f.minY();
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) >= 100000 || std::fabs(y) >= 100000) return std::nullopt;
    return std::make_pair(roundHalfAway(x), roundHalfAway(y));
}

}  // namespace brannock
