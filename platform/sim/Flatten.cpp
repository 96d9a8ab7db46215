// Flattening a window's layer tree into one premultiplied BGRA picture.
#include <algorithm>
#include <cmath>
#include <functional>

#include "platform/gpu/PixelBuffer.h"
#include "platform/sim/WindowsWorld.h"

namespace platform::sim {

namespace {

// Paints a window's layer tree into one new pixel buffer. The walk starts at the root and hands
// down a transform, a clip and an opacity; each layer paints its background, then its picture,
// then its sublayers on top. Boxes stay fractional until fill or draw rounds them to pixels, and
// blend puts each pixel over what is already there. Canvas only borrows the buffer's memory, so
// the buffer must outlive it.
struct Canvas {
    std::uint8_t* pixels;
    std::size_t bytesPerRow;
    int width;
    int height;
};

// A rectangle in canvas pixels (not rounded yet).
struct Box {
    double x0, y0, x1, y1;
};

// Boxes that do not meet give an inverted one: 0 to 10 with 20 to 30 yields x0 = 20 and x1 = 10.
// The pixel loops then run zero times.
Box clipped(const Box& a, const Box& b) {
    return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

// Source-over of a premultiplied pixel scaled by `alpha` (0 to 256).
inline void blend(std::uint8_t* d, const std::uint8_t* s, unsigned alpha) {
    // Full opacity is 256, not 255, so the shift loses nothing there: 255 * 256 >> 8 is 255. At
    // 128 the source alpha becomes 127 and 128 parts of the old pixel are kept.
    unsigned sa = (s[3] * alpha) >> 8;
    unsigned keep = 255 - sa;
    for (int c = 0; c < 4; ++c) {
        unsigned src = (s[c] * alpha) >> 8;
        // Adding 127 rounds the division to the nearest value, and the cap stops rounding from
        // wrapping the byte past 255.
        d[c] = static_cast<std::uint8_t>(std::min(255u, src + (d[c] * keep + 127) / 255));
    }
}

void fill(Canvas& canvas, const Box& box, const LayerColour& colour, double opacity) {
    // Both edges round the same way, so boxes that share an edge neither overlap nor leave a gap.
    int x0 = std::max(0, static_cast<int>(std::lround(box.x0))), x1 = std::min(canvas.width, static_cast<int>(std::lround(box.x1)));
    int y0 = std::max(0, static_cast<int>(std::lround(box.y0))), y1 = std::min(canvas.height, static_cast<int>(std::lround(box.y1)));
    double a = std::clamp(colour.alpha, 0.0, 1.0);
    // Bytes go blue, green, red, alpha, with the colours already multiplied by alpha: pure red at
    // alpha 0.5 is 0, 0, 128, 128.
    std::uint8_t s[4] = {static_cast<std::uint8_t>(std::lround(255 * std::clamp(colour.blue, 0.0, 1.0) * a)),
                         static_cast<std::uint8_t>(std::lround(255 * std::clamp(colour.green, 0.0, 1.0) * a)),
                         static_cast<std::uint8_t>(std::lround(255 * std::clamp(colour.red, 0.0, 1.0) * a)),
                         static_cast<std::uint8_t>(std::lround(255 * a))};
    unsigned alpha = static_cast<unsigned>(std::lround(256 * std::clamp(opacity, 0.0, 1.0)));
    for (int y = y0; y < y1; ++y) {
        std::uint8_t* row = canvas.pixels + canvas.bytesPerRow * static_cast<std::size_t>(y);
        for (int x = x0; x < x1; ++x) blend(row + 4 * x, s, alpha);
    }
}

// Draws `picture` stretched over `target`, only inside `clip`.
void draw(Canvas& canvas, const gpu::PixelBuffer& picture, const Box& target, const Box& clip, double opacity) {
    // A picture in another format is skipped, since the loop below reads four bytes per pixel.
    if (picture.format() != gpu::PixelBufferFormat::bgra32 || picture.width() < 1 || picture.height() < 1) return;
    Box area = clipped(target, clip);
    int x0 = std::max(0, static_cast<int>(std::lround(area.x0))), x1 = std::min(canvas.width, static_cast<int>(std::lround(area.x1)));
    int y0 = std::max(0, static_cast<int>(std::lround(area.y0))), y1 = std::min(canvas.height, static_cast<int>(std::lround(area.y1)));
    // The scale comes from the whole target, not the clipped area, so clipping crops the picture
    // and does not squeeze it. The target must have a width and a height, which paint checks
    // before calling.
    double sx = picture.width() / (target.x1 - target.x0), sy = picture.height() / (target.y1 - target.y0);
    unsigned alpha = static_cast<unsigned>(std::lround(256 * std::clamp(opacity, 0.0, 1.0)));
    for (int y = y0; y < y1; ++y) {
        // Takes the picture's pixel under the centre of the canvas pixel: at a scale of 2, row 0
        // reads row 1. Clamping covers edges that rounding pushed just outside.
        int py = std::clamp(static_cast<int>((y + 0.5 - target.y0) * sy), 0, picture.height() - 1);
        const std::uint8_t* src = picture.baseAddress() + picture.bytesPerRow() * static_cast<std::size_t>(py);
        std::uint8_t* row = canvas.pixels + canvas.bytesPerRow * static_cast<std::size_t>(y);
        for (int x = x0; x < x1; ++x) {
            int px = std::clamp(static_cast<int>((x + 0.5 - target.x0) * sx), 0, picture.width() - 1);
            blend(row + 4 * x, src + 4 * px, alpha);
        }
    }
}

}  // namespace

std::shared_ptr<gpu::PixelBuffer> flattenLayers(const SimLayer& root, Size size, const std::optional<LayerColour>& background,
                                                int pixelWidth, int pixelHeight,
                                                const std::function<std::shared_ptr<const gpu::PixelBuffer>(const SimLayer&)>& contentsOf) {
    auto out = gpu::PixelBuffer::make(std::max(pixelWidth, 1), std::max(pixelHeight, 1));
    out->setAttachment(gpu::PixelBufferAttachment::alphaChannelMode, std::string(gpu::attachment::premultipliedAlpha));
    Canvas canvas{out->baseAddress(), out->bytesPerRow(), out->width(), out->height()};
    // Canvas pixels per window point: 800 pixels for 400 points give 2. An empty size falls back
    // to 1 to avoid dividing by zero.
    const double kx = size.width > 0 ? out->width() / size.width : 1, ky = size.height > 0 ? out->height() / size.height : 1;
    const Box whole{0, 0, static_cast<double>(out->width()), static_cast<double>(out->height())};
    if (background) fill(canvas, whole, *background, 1);

    // A layer's bounds map to canvas pixels by scale and offset only (no rotation).
    struct Transform {
        double sx, sy, tx, ty;  // canvas = t + s * layer point
    };
    std::function<void(const SimLayer&, const Transform&, const Box&, double)> paint =
        [&](const SimLayer& layer, const Transform& t, const Box& clip, double opacity) {
            const LayerValues& v = layer.values;
            // Returning here drops the sublayers as well, not just this layer.
            if (v.hidden || opacity <= 0) return;
            Box box{t.tx, t.ty, t.tx + t.sx * v.bounds.width, t.ty + t.sy * v.bounds.height};
            if (v.backgroundColor) fill(canvas, clipped(box, clip), *v.backgroundColor, opacity);
            if (auto picture = contentsOf(layer); picture && box.x1 > box.x0 && box.y1 > box.y0)
                draw(canvas, *picture, box, clip, opacity);
            // Without masksToBounds, sublayers may paint outside this layer, limited only by the
            // clip from above.
            Box inner = v.masksToBounds ? clipped(clip, box) : clip;
            if (inner.x1 <= inner.x0 || inner.y1 <= inner.y0) return;
            std::vector<const SimLayer*> order;
            for (const auto& s : layer.sublayers) order.push_back(&s);
            // Pointers are sorted, so the tree stays as it is. Sublayers with equal zPosition keep
            // their order, the later one on top.
            std::stable_sort(order.begin(), order.end(),
                             [](const SimLayer* a, const SimLayer* b) { return a->values.zPosition < b->values.zPosition; });
            for (const SimLayer* s : order) {
                const LayerValues& c = s->values;
                // The sublayer's anchor sits at its position; it scales about the anchor.
                Transform ct{t.sx * c.scaleX, t.sy * c.scaleY, 0, 0};
                // With a parent scale of 2 at offset 0, position 50, anchor 0.5 and width 40, the
                // offset is 100 - 40 = 60 and the box runs from 60 to 140. At scaleX 0.5 it runs
                // from 80 to 120, around the same centre.
                ct.tx = t.tx + t.sx * c.position.x - ct.sx * c.anchorPoint.x * c.bounds.width;
                ct.ty = t.ty + t.sy * c.position.y - ct.sy * c.anchorPoint.y * c.bounds.height;
                // Opacities multiply down the tree: 0.5 inside 0.5 paints at 0.25. They apply to
                // each layer separately, so overlapping sublayers show through one another.
                paint(*s, ct, inner, opacity * c.opacity);
            }
        };
    // The root fills the window; its own scale applies about its anchor.
    const LayerValues& r = root.values;
    Transform rt{kx * r.scaleX, ky * r.scaleY, 0, 0};
    // The root's position is not used; its anchor is placed at the same fraction of the window.
    // With 400 points, kx 2, anchor 0.5, bounds 400 wide and scaleX 0.5, the offset is 400 - 200 =
    // 200, which centres the box in 800 pixels.
    rt.tx = kx * r.anchorPoint.x * size.width - rt.sx * r.anchorPoint.x * r.bounds.width;
    rt.ty = ky * r.anchorPoint.y * size.height - rt.sy * r.anchorPoint.y * r.bounds.height;
    paint(root, rt, whole, r.opacity);
    return out;
}

}  // namespace platform::sim
