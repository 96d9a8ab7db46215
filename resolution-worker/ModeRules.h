#pragma once
// Pure rules over mode records and the Mac's rendering limits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "resolution-worker/WorkerJson.h"

namespace brannock {

struct RenderingLimits {
    std::string chip;
    std::int64_t maxWidth = 0;
    std::int64_t maxHeight = 0;
    std::int64_t maxPixels = 0;
    Json toJson() const;
};

// Limits from the processor brand text ("Unknown Mac" when unreadable).
RenderingLimits renderingLimitsForBrand(const std::string& brand);

struct PanelSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// What decides the backing scale of a scaled size. Outside a session
// nativeHiDPIOnly is false and there is no panel.
struct ScaleContext {
    bool nativeHiDPIOnly = false;
    bool lowResolution = false;
    std::optional<PanelSize> panel;
    RenderingLimits limits;
};

// 2 (render at twice the size) or 1.
int hidpiScaleFor(std::uint32_t width, std::uint32_t height, const ScaleContext& context);

// Whether `actual` satisfies `wanted` (only the keys present in `wanted`).
bool modeMatches(const Json& actual, const Json& wanted);

// Equal width, height, pixelsWide and pixelsHigh, each present in `a`.
bool sameResolution(const Json& a, const Json& b);

// 32-bit FNV-1a over the UTF-16 code units of `text`; 0 becomes 1.
std::uint32_t identityHash(std::string_view utf8);

// A display of the scaling vendor belongs to exactly the physical display
// whose UUID it hashes; other vendors always pass.
bool ownsVirtualDisplay(std::uint32_t vendor, std::uint32_t serial, const std::string& physicalUUID);

// Refresh rate of a session's virtual modes; 0 or less means none usable.
double chooseRefreshRate(bool native, bool builtIn, double currentRate, double restoreRate, double cap);

// Size check of a scaled size against the limits.
bool withinLimits(std::uint32_t width, std::uint32_t height, const RenderingLimits& limits);

}  // namespace brannock
