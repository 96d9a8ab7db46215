#include "resolution-worker/SessionRequest.h"

#include <cmath>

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
    if (isObjectMember(r, "resumeFrame")) request.resumeFrame = r["resumeFrame"];
    return request;
}

std::optional<std::pair<double, double>> resumePosition(const SessionRequest& request) {
    if (!request.resumeFrame) return std::nullopt;
    const Json& f = *request.resumeFrame;
    if (!hasNumber(f, "width") || !hasNumber(f, "height") || !hasNumber(f, "x") || !hasNumber(f, "y"))
        return std::nullopt;
    if (number(f, "width") != request.width || number(f, "height") != request.height) return std::nullopt;
    double x = number(f, "x"), y = number(f, "y");
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) >= 100000 || std::fabs(y) >= 100000) return std::nullopt;
    return std::make_pair(roundHalfAway(x), roundHalfAway(y));
}

}  // namespace brannock
