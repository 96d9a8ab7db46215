#include "Vistrel/retro/RetroChain.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "Vistrel/colour/CurvePoints.h"

namespace vistrel {
namespace {

namespace imaging = platform::imaging;
using imaging::Image;
using imaging::KernelParameter;
using imaging::ParameterType;

float encodeSRGB(float c) {
    c = std::max(c, 0.0f);
    return c < 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1 / 2.4f) - 0.055f;
}
float decodeSRGB(float c) {
    c = std::max(c, 0.0f);
    return c < 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

void filterCrossfadeRow(const imaging::ColourKernelCall& call) {
    const imaging::PixelSpan& o = call.samples[0];
    const imaging::PixelSpan& f = call.samples[1];
    const float amount = call.vectors[0][0];
    for (int i = 0; i < call.count; ++i) {
        call.out.r[i] = o.r[i] + (f.r[i] - o.r[i]) * amount;
        call.out.g[i] = o.g[i] + (f.g[i] - o.g[i]) * amount;
        call.out.b[i] = o.b[i] + (f.b[i] - o.b[i]) * amount;
        call.out.a[i] = 1;
    }
}

void retroPreviewToneRow(const imaging::ColourKernelCall& call) {
    const imaging::PixelSpan& p = call.samples[0];
    float points[12];
    for (int v = 0; v < 3; ++v)
        for (int k = 0; k < 4; ++k) points[4 * v + k] = call.vectors[v][k];
    for (int i = 0; i < call.count; ++i) {
        const float alpha = p.a[i];
        const float inverse = alpha > 0 ? 1 / alpha : 0;
        float c[3] = {std::clamp(encodeSRGB(p.r[i] * inverse), 0.0f, 1.0f), std::clamp(encodeSRGB(p.g[i] * inverse), 0.0f, 1.0f),
                      std::clamp(encodeSRGB(p.b[i] * inverse), 0.0f, 1.0f)};
        const float y = 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
        const float x = std::clamp(y, 0.0f, 1.0f) * 11;
        const int segment = std::min(static_cast<int>(std::floor(x)), 10);
        const float target = points[segment] + (points[segment + 1] - points[segment]) * (x - segment);
        const float peak = std::max({c[0], c[1], c[2]});
        const float scale = target < y ? target / std::max(y, 0.00001f) : std::min(1.0f, (1 - target) / std::max(peak - y, 0.00001f));
        float* out[3] = {call.out.r, call.out.g, call.out.b};
        for (int k = 0; k < 3; ++k) out[k][i] = decodeSRGB(std::clamp(target + (c[k] - y) * scale, 0.0f, 1.0f)) * alpha;
        call.out.a[i] = alpha;
    }
}

bool parametersAre(const std::vector<KernelParameter>& p, std::vector<ParameterType> types) {
    if (p.size() != types.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
        if (p[i].type != types[i]) return false;
    return true;
}

void registerRetroKernels() {
    static std::once_flag once;
    std::call_once(once, [] {
        imaging::registerColourKernel(
            {"filterCrossfade",
             [](const auto& p) { return parametersAre(p, {ParameterType::sample, ParameterType::sample, ParameterType::float1}); },
             &filterCrossfadeRow, nullptr});
        imaging::registerColourKernel({"retroPreviewTone",
                                       [](const auto& p) {
                                           return parametersAre(p, {ParameterType::sample, ParameterType::vec4, ParameterType::vec4,
                                                                    ParameterType::vec4});
                                       },
                                       &retroPreviewToneRow, nullptr});
    });
}

std::optional<imaging::ColourKernel> compile(const char* source) {
    registerRetroKernels();
    auto kernel = imaging::ColourKernel::make(source);
    if (!kernel.ok()) return std::nullopt;
    return std::move(kernel).value();
}

constexpr const char* kFilterCrossfadeSource =
    "kernel vec4 filterCrossfade(__sample original, __sample filtered, float amount) {\n"
    "    return vec4(mix(original.rgb, filtered.rgb, amount), 1.0);\n"
    "}\n";

constexpr const char* kRetroPreviewToneSource =
    "vec3 encodeColour(vec3 c) { c = max(c, vec3(0.0));\n"
    "    return mix(12.92 * c, 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, step(vec3(0.0031308), c)); }\n"
    "vec3 decodeColour(vec3 c) { c = max(c, vec3(0.0));\n"
    "    return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), step(vec3(0.04045), c)); }\n"
    "kernel vec4 retroPreviewTone(__sample pixel, vec4 a, vec4 b, vec4 c) {\n"
    "    vec4 straight = unpremultiply(pixel);\n"
    "    vec3 colour = clamp(encodeColour(straight.rgb), 0.0, 1.0);\n"
    "    float y = dot(colour, vec3(0.2126, 0.7152, 0.0722));\n"
    "    float points[12] = float[](a.x, a.y, a.z, a.w, b.x, b.y, b.z, b.w, c.x, c.y, c.z, c.w);\n"
    "    float x = clamp(y, 0.0, 1.0) * 11.0; int i = min(int(floor(x)), 10);\n"
    "    float target = mix(points[i], points[i + 1], x - float(i));\n"
    "    float peak = max(colour.r, max(colour.g, colour.b));\n"
    "    float scale = target < y ? target / max(y, 0.00001) : min(1.0, (1.0 - target) / max(peak - y, 0.00001));\n"
    "    return premultiply(vec4(decodeColour(clamp(target + (colour - y) * scale, 0.0, 1.0)), straight.a));\n"
    "}\n";

bool isRasterFilter(RetroFilter filter) {
    switch (filter) {
        case RetroFilter::greenTerminal:
        case RetroFilter::amberTerminal:
        case RetroFilter::colourCRT:
        case RetroFilter::monochromeTV:
        case RetroFilter::vhs: return true;
        default: return false;
    }
}

// The plain glass warp over the picture's own size, over black.
Image glassWarp(const Image& image, double curvature) {
    const imaging::Rect e = image.extent();
    const double w = e.width, h = e.height, ox = e.x, oy = e.y;
    const imaging::Rect region{e.x - 0.17 * w, e.y - 0.17 * h, w * 1.34, h * 1.34};
    Image warped = image.warped(e, region, [=](double x, double y, double& sx, double& sy) {
        const double qx = (x - ox) / w * 2 - 1, qy = (y - oy) / h * 2 - 1;
        const double cx = qx * (1 + 0.16 * curvature * qy * qy), cy = qy * (1 + 0.16 * curvature * qx * qx);
        sx = ox + (cx + 1) * 0.5 * w;
        sy = oy + (cy + 1) * 0.5 * h;
    });
    if (warped.isEmpty()) return image;
    return warped.composited(Image::constantColour(0, 0, 0, 1).cropped(e)).cropped(e);
}

}  // namespace

const std::optional<imaging::ColourKernel>& filterCrossfadeKernel() {
    static const std::optional<imaging::ColourKernel> kernel = compile(kFilterCrossfadeSource);
    return kernel;
}

const std::optional<imaging::ColourKernel>& retroPreviewToneKernel() {
    static const std::optional<imaging::ColourKernel> kernel = compile(kRetroPreviewToneSource);
    return kernel;
}

Image applyBrightnessMapping(const Image& image, const DisplayAdjustment& adjustment) {
    const std::vector<float> points = normalizedCurvePoints(adjustment.effectiveCurvePoints());
    if (points == defaultCurvePoints() || image.isEmpty()) return image;
    const auto& kernel = retroPreviewToneKernel();
    if (!kernel) return image;
    using imaging::Vector;
    auto mapped = kernel->apply(image.extent(), {image, Vector(points[0], points[1], points[2], points[3]),
                                                 Vector(points[4], points[5], points[6], points[7]),
                                                 Vector(points[8], points[9], points[10], points[11])});
    return mapped ? *mapped : image;
}

Image applyRetroFilter(const Image& image, const RetroFrameArguments& arguments) {
    const RetroSettings& retro = arguments.adjustment.retro;
    if (retro.filter == RetroFilter::off) {
        if (!arguments.brightnessMapping) return image;
        return applyBrightnessMapping(image, arguments.adjustment);
    }
    Image picture = image;
    if (arguments.brightnessMapping) picture = applyBrightnessMapping(picture, arguments.adjustment);
    const double persistence = retro.value(RetroControl::persistence);
    if (arguments.motionAllowed && persistence > 0 && arguments.persistence) picture = arguments.persistence(picture, persistence);
    return applyRetroCurvature(picture, retro.filter == RetroFilter::arcadePortrait, retro.filter == RetroFilter::arcadeLandscape,
                               arguments.logical.width, false, retro.value(RetroControl::curvature));
}

platform::Rect arcadeOpeningRect(double space, bool nested, const platform::Rect& rect, double aspect) {
    const double w = rect.width(), h = rect.height();
    if (!(w > h)) return rect;
    const double p = nested ? 1 : w / std::max(space, 1.0);
    const double width = std::min(aspect * h, w);
    const double x = rect.minX() + (w - width) / 2 - 4 * p;
    const double x0 = std::max(x, rect.minX()), x1 = std::min(x + width + 8 * p, rect.maxX());
    return platform::Rect(x0, rect.minY(), std::max(0.0, x1 - x0), h);
}

Image applyRetroCurvature(const Image& image, bool portraitArcade, bool landscapeArcade, double space, bool nested, double curvature) {
    if (!(curvature > 0) || image.isEmpty()) return image;
    const imaging::Rect e = image.extent();
    if ((portraitArcade || landscapeArcade) && e.width > e.height) {
        const double aspect = landscapeArcade ? 4.0 / 3.0 : 3.0 / 4.0;
        const double cropWidth = std::min(aspect * e.height, e.width);
        const imaging::Rect crop{e.x + (e.width - cropWidth) / 2, e.y, cropWidth, e.height};
        Image moved = image.cropped(crop).transformed(1, 1, -crop.x, -crop.y);
        Image bent = applyRetroCurvature(moved, false, false, space, true, curvature);
        const platform::Rect opening = arcadeOpeningRect(space, nested, platform::Rect(e.x, e.y, e.width, e.height), aspect);
        Image placed = bent.transformed(opening.width() / crop.width, 1, 0, 0).transformed(1, 1, opening.minX(), crop.y);
        if (placed.isEmpty()) return image;
        return placed.composited(image).cropped(e);
    }
    return glassWarp(image, curvature);
}

platform::Size retroDrawableSize(const std::optional<platform::Size>& raster, bool rasterUnknown, RetroFilter filter,
                                 platform::Size expected) {
    if (isRasterFilter(filter) && !rasterUnknown && raster && std::isfinite(raster->width) && std::isfinite(raster->height) &&
        raster->width > 0 && raster->height > 0)
        return {std::max(raster->width, expected.width), std::max(raster->height, expected.height)};
    return expected;
}

Image scaleImage(const Image& image, double width, double height) {
    const imaging::Rect e = image.extent();
    if (image.isEmpty() || (e.width == width && e.height == height)) return image;
    return image.transformed(width / e.width, height / e.height, 0, 0).cropped({0, 0, width, height});
}

}  // namespace vistrel
