/*
 * Rasterises triangles on the CPU for a render pass. The encoder's setters gather state, and
 * drawPrimitives records a copy of it as work on the command buffer, along with the pass's clear
 * if no draw has taken it yet. When that work runs, setUp turns three vertex outputs into pixel
 * coordinates and one plane per varying, and the covered rows are cut into tiles for the worker
 * pool. Each tile asks span which pixels of a row are inside, then hands them to the fragment
 * function; where there is a block entry, uncut blocks go there instead.
 */
#include "platform/gpu/RenderPipeline.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::gpu {

namespace {

// Tiles of this many rows by this many pixels: small enough that a turned
// read stays within a few cache lines per source row.
constexpr int kTileRows = 16;
constexpr int kTileColumns = 256;

std::uint32_t packColour(const ClearColour& c) {
    auto channel = [](double v) {
        return static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
    };
    // Premultiplied, as the drawable's pictures are.
    const double a = std::clamp(c.alpha, 0.0, 1.0);
    // With red 1 and alpha 0.5, both channels come to 127.5 and round to 128, giving 0x80800000.
    return channel(c.blue * a) | channel(c.green * a) << 8 | channel(c.red * a) << 16 | channel(a) << 24;
}

// Set up once and then only read, so tiles on different threads share it without a lock. Entries
// of a, b and c from varyingCount on are left unset.
struct Triangle {
    double x[3], y[3];  // pixel coordinates, y down
    int varyingCount = 0;
    // Each value as a plane over the pixel coordinates: a x + b y + c.
    double a[kMaxVaryings], b[kMaxVaryings], c[kMaxVaryings];
    double area = 0;
};

// Solves each varying's plane from its values at the three corners. On a 4 by 2 target, corners
// (-1, 1), (1, 1), (-1, -1) land at pixels (0, 0), (4, 0), (0, 2) and area is 8, twice the
// triangle's; values 0, 1, 0 give a = 0.25, b = 0, c = 0, so the first pixel's centre gets 0.125.
std::optional<Triangle> setUp(const VertexOutput (&v)[3], int varyings, int width, int height) {
    Triangle t;
    t.varyingCount = std::clamp(varyings, 0, kMaxVaryings);
    for (int i = 0; i < 3; ++i) {
        t.x[i] = (static_cast<double>(v[i].x) + 1) / 2 * width;
        t.y[i] = (1 - static_cast<double>(v[i].y)) / 2 * height;
    }
    t.area = (t.x[1] - t.x[0]) * (t.y[2] - t.y[0]) - (t.x[2] - t.x[0]) * (t.y[1] - t.y[0]);
    // The planes divide by the area, so corners on one line stop here, as do positions that are
    // infinite or not a number. Either winding passes.
    if (!std::isfinite(t.area) || t.area == 0) return std::nullopt;
    for (int k = 0; k < t.varyingCount; ++k) {
        const double f0 = v[0].varyings[k], f1 = v[1].varyings[k], f2 = v[2].varyings[k];
        t.a[k] = ((f1 - f0) * (t.y[2] - t.y[0]) - (f2 - f0) * (t.y[1] - t.y[0])) / t.area;
        t.b[k] = ((f2 - f0) * (t.x[1] - t.x[0]) - (f1 - f0) * (t.x[2] - t.x[0])) / t.area;
        t.c[k] = f0 - t.a[k] * t.x[0] - t.b[k] * t.y[0];
    }
    return t;
}

// The pixels [first, last] of row `row` whose centres lie inside the triangle
// (edges included); false when none.
bool span(const Triangle& t, int row, int width, int& first, int& last) {
    // Each edge limits x on the row's centre line, and the overlap of the three limits is the
    // span. A centre exactly on an edge two triangles share counts for both, so both shade it.
    const double yc = row + 0.5;
    double lo = -INFINITY, hi = INFINITY;
    const double sign = t.area > 0 ? 1 : -1;
    for (int i = 0; i < 3; ++i) {
        const int j = (i + 1) % 3;
        // The edge function of i -> j at (x, yc) is A x + B, positive inside for sign > 0.
        const double A = -(t.y[j] - t.y[i]) * sign;
        const double B = ((t.y[j] - t.y[i]) * t.x[i] + (yc - t.y[i]) * (t.x[j] - t.x[i])) * sign;
        // A horizontal edge sets no limit on x: the row is wholly on its inner side or wholly
        // outside.
        if (A == 0) {
            if (B < 0) return false;
            continue;
        }
        const double bound = -B / A;
        if (A > 0) lo = std::max(lo, bound);
        else hi = std::min(hi, bound);
    }
    // Pixel p has its centre at p + 0.5: limits 2.3 and 5.5 give pixels 2 to 5. Clamping while
    // still in double keeps the casts to int below in range however far the triangle reaches.
    const double from = std::max(std::ceil(lo - 0.5), 0.0), to = std::min(std::floor(hi - 0.5), width - 1.0);
    if (!(from <= to)) return false;
    first = static_cast<int>(from);
    last = static_cast<int>(to);
    return true;
}

// Rows [y0, y1) of the triangle, cut to the columns [x0, x1], one span a row.
void shadeSpans(const Triangle& t, Texture& target, int y0, int y1, int x0, int x1, const ComputeArguments& arguments,
                FragmentFunction fragment) {
    float values[kMaxVaryings] = {}, step[kMaxVaryings] = {};
    for (int k = 0; k < t.varyingCount; ++k) step[k] = static_cast<float>(t.a[k]);
    for (int y = y0; y < y1; ++y) {
        int first = 0, last = 0;
        if (!span(t, y, target.width(), first, last)) continue;
        // Cutting to the tile's columns keeps neighbouring tiles from writing the same pixel.
        first = std::max(first, x0);
        last = std::min(last, x1);
        if (first > last) continue;
        // Taken from the plane at the cut start, not carried over from a neighbouring tile or row,
        // so no rounding error builds up between them.
        for (int k = 0; k < t.varyingCount; ++k)
            values[k] = static_cast<float>(t.a[k] * (first + 0.5) + t.b[k] * (y + 0.5) + t.c[k]);
        auto* out = reinterpret_cast<std::uint32_t*>(target.row(y)) + first;
        fragment(arguments, values, step, static_cast<std::uint32_t>(last - first + 1), out);
    }
}

// Square blocks over rows [rowBegin, rowEnd): a block wholly inside the
// triangle in one call, a cut one span by span.
void shadeBlocks(WorkerPool& pool, const Triangle& t, Texture& target, int rowBegin, int rowEnd,
                 const ComputeArguments& arguments, FragmentFunction fragment, FragmentBlockFunction block) {
    const int width = target.width();
    const std::size_t pitch = target.bytesPerRow() / sizeof(std::uint32_t);
    // Both counts round up, so the last block may be smaller: 200 columns make 4 blocks, the last
    // from 192 to 199. Tile 5 is then band 1, column 1, starting 64 rows down at x 64.
    const std::size_t bands = static_cast<std::size_t>((rowEnd - rowBegin + kFragmentBlockSide - 1) / kFragmentBlockSide);
    const std::size_t columns = static_cast<std::size_t>((width + kFragmentBlockSide - 1) / kFragmentBlockSide);
    pool.parallelFor(bands * columns, [&](std::size_t tile) {
        const int y0 = rowBegin + static_cast<int>(tile / columns) * kFragmentBlockSide;
        const int y1 = std::min(rowEnd, y0 + kFragmentBlockSide);
        const int x0 = static_cast<int>(tile % columns) * kFragmentBlockSide;
        const int x1 = std::min(width, x0 + kFragmentBlockSide) - 1;
        float values[kMaxVaryings] = {}, step[kMaxVaryings] = {}, down[kMaxVaryings] = {};
        for (int k = 0; k < t.varyingCount; ++k) {
            step[k] = static_cast<float>(t.a[k]);
            down[k] = static_cast<float>(t.b[k]);
        }
        // The triangle is convex, so a block whose first and last rows are
        // inside it is inside it.
        bool whole = true;
        // Both rows must cover x0 to x1, which puts the four corner pixels' centres inside. After
        // the first failure span is not called again.
        for (int y : {y0, y1 - 1}) {
            int first = 0, last = 0;
            whole = whole && span(t, y, width, first, last) && first <= x0 && last >= x1;
        }
        if (whole) {
            for (int k = 0; k < t.varyingCount; ++k)
                values[k] = static_cast<float>(t.a[k] * (x0 + 0.5) + t.b[k] * (y0 + 0.5) + t.c[k]);
            auto* out = reinterpret_cast<std::uint32_t*>(target.row(y0)) + x0;
            block(arguments, values, step, down, static_cast<std::uint32_t>(x1 - x0 + 1),
                  static_cast<std::uint32_t>(y1 - y0), out, pitch);
            return;
        }
        shadeSpans(t, target, y0, y1, x0, x1, arguments, fragment);
    });
}

}  // namespace

void RenderCommandEncoder::setRenderPipelineState(std::shared_ptr<RenderPipelineState> pipeline) {
    pipeline_ = std::move(pipeline);
}

// Copies the bytes, so the caller may reuse its memory once this returns, though the draw runs
// later.
void RenderCommandEncoder::setVertexBytes(const void* bytes, std::size_t length, int index) {
    auto p = static_cast<const std::uint8_t*>(bytes);
    vertexArguments_.buffers_[index] = {nullptr, 0, std::vector<std::uint8_t>(p, p + length)};
}

void RenderCommandEncoder::setFragmentTexture(std::shared_ptr<Texture> texture, int index) {
    fragmentArguments_.textures_[index] = std::move(texture);
}

void RenderCommandEncoder::setFragmentBytes(const void* bytes, std::size_t length, int index) {
    auto p = static_cast<const std::uint8_t*>(bytes);
    fragmentArguments_.buffers_[index] = {nullptr, 0, std::vector<std::uint8_t>(p, p + length)};
}

void RenderCommandEncoder::drawPrimitives(PrimitiveType, std::uint32_t start, std::uint32_t count) {
    std::shared_ptr<Texture> target = pass_.colourAttachment.texture;
    std::optional<std::uint32_t> clear;
    // Only the pass's first draw carries the clear; a second one would wipe what the first drew.
    if (!loaded_ && pass_.colourAttachment.loadAction == LoadAction::clear) clear = packColour(pass_.colourAttachment.clearColour);
    loaded_ = true;
    buffer_.addWork([pipeline = pipeline_, vertexArguments = vertexArguments_, fragmentArguments = fragmentArguments_,
                     target, clear, start, count](WorkerPool& pool) -> Status {
        // Both checks come before the clear, so a refused draw leaves the attachment untouched.
        if (!pipeline) return Error("No render pipeline state set", 18, "gpu");
        if (target->pixelFormat() != pipeline->pixelFormat())
            return Error("The colour attachment's pixel format does not match the pipeline", 19, "gpu");
        const int width = target->width(), height = target->height();
        if (clear) {
            pool.parallelFor(static_cast<std::size_t>(height), [&](std::size_t y) {
                auto* row = reinterpret_cast<std::uint32_t*>(target->row(static_cast<int>(y)));
                std::fill(row, row + width, *clear);
            });
        }
        const RenderFunctionDefinition& vertex = pipeline->vertex();
        const FragmentFunction fragment = pipeline->fragment().fragment;
        // Vertices left over after the last full three are ignored: a count of 7 draws two
        // triangles.
        for (std::uint32_t first = start; first + 3 <= start + count; first += 3) {
            VertexOutput v[3];
            for (int i = 0; i < 3; ++i) v[i] = vertex.vertex(vertexArguments, first + static_cast<std::uint32_t>(i));
            auto triangle = setUp(v, vertex.varyingCount, width, height);
            if (!triangle) continue;
            const Triangle& t = *triangle;
            // Rows touched by the triangle, cut to the target: y from 10.2 to 20.7 gives rows 10
            // to 20. A triangle above or below the target leaves top at or past bottom and is
            // skipped.
            const double top = std::max(0.0, std::floor(std::min({t.y[0], t.y[1], t.y[2]})));
            const double bottom = std::min<double>(height, std::ceil(std::max({t.y[0], t.y[1], t.y[2]})));
            if (!(top < bottom)) continue;
            const int rowBegin = static_cast<int>(top), rowEnd = static_cast<int>(bottom);
            if (const FragmentBlockFunction block = pipeline->fragment().fragmentBlock) {
                shadeBlocks(pool, t, *target, rowBegin, rowEnd, fragmentArguments, fragment, block);
                continue;
            }
            const std::size_t bands = static_cast<std::size_t>((rowEnd - rowBegin + kTileRows - 1) / kTileRows);
            const std::size_t columns = static_cast<std::size_t>((width + kTileColumns - 1) / kTileColumns);
            // Returns once all tiles are done, so triangles are drawn in order and a later one
            // lands on top.
            pool.parallelFor(bands * columns, [&](std::size_t tile) {
                const int y0 = rowBegin + static_cast<int>(tile / columns) * kTileRows;
                const int x0 = static_cast<int>(tile % columns) * kTileColumns;
                const int x1 = std::min(width, x0 + kTileColumns) - 1;
                shadeSpans(t, *target, y0, std::min(rowEnd, y0 + kTileRows), x0, x1, fragmentArguments, fragment);
            });
        }
        return Status::success();
    });
}

void RenderCommandEncoder::endEncoding() {
    if (!loaded_ && pass_.colourAttachment.loadAction == LoadAction::clear) {
        // A pass without draws still clears its attachment.
        auto target = pass_.colourAttachment.texture;
        const std::uint32_t clear = packColour(pass_.colourAttachment.clearColour);
        buffer_.addWork([target, clear](WorkerPool&) -> Status {
            for (int y = 0; y < target->height(); ++y) {
                auto* row = reinterpret_cast<std::uint32_t*>(target->row(y));
                std::fill(row, row + target->width(), clear);
            }
            return Status::success();
        });
    }
    // Set here as well, so a second call would not record the clear again.
    loaded_ = true;
    ended_ = true;
}

}  // namespace platform::gpu
