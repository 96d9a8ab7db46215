/*
 * Paints a synthetic desktop without input files: shapes, shadows and glyph-like marks are blended
 * into a floating-point RGB canvas, which is rounded once, at the end, into an 8-bit BGRA buffer.
 * Later drawing covers earlier drawing, so the order of calls in makeDesktopScene decides what
 * overlaps what. Whatever looks random comes from an integer hash of indices and seeds, so a given
 * size gives the same picture on each run. The noise frame and the tile replacement skip the
 * canvas and work on pixel buffers directly.
 */
#include "bench/support/DesktopScene.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace vistrel::bench {
namespace gpu = platform::gpu;

namespace {

using Colour = std::array<float, 3>;  // encoded 0...255

// Each step can be undone modulo 2^32 (a shifted xor, or a multiplication by an odd constant), so
// different inputs never share an output. Zero maps to zero.
std::uint32_t hash(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

struct Canvas {
    int width, height;
    std::vector<float> pixels;  // r, g, b per pixel

    Canvas(int w, int h) : width(w), height(h), pixels(3 * static_cast<std::size_t>(w) * h) {}
    // Unchecked: x and y must already be inside the canvas. Drawing that may run over an edge goes
    // through blend, which drops such pixels.
    float* at(int x, int y) { return &pixels[3 * (static_cast<std::size_t>(y) * width + x)]; }
    void blend(int x, int y, const Colour& c, float a) {
        if (x < 0 || y < 0 || x >= width || y >= height || a <= 0) return;
        float* p = at(x, y);
        for (int k = 0; k < 3; ++k) p[k] += (c[k] - p[k]) * std::min(a, 1.0f);
    }
    // A rectangle with corners rounded by `radius`, edges antialiased.
    void roundedRect(int x0, int y0, int x1, int y1, float radius, const Colour& c, float alpha = 1) {
        for (int y = std::max(0, y0); y < std::min(height, y1); ++y)
            for (int x = std::max(0, x0); x < std::min(width, x1); ++x) {
                // dx and dy measure from the pixel centre to the rectangle inset by the radius.
                // With x0 = y0 = 0 and radius 20, the corner pixel has dx = dy = 19.5, a distance
                // of 27.6 and so coverage 0; halfway down the left edge dy is 0 and coverage is 1.
                float dx = std::max({float(x0) + radius - (x + 0.5f), (x + 0.5f) - (float(x1) - radius), 0.0f});
                float dy = std::max({float(y0) + radius - (y + 0.5f), (y + 0.5f) - (float(y1) - radius), 0.0f});
                float coverage = std::clamp(radius + 0.5f - std::sqrt(dx * dx + dy * dy), 0.0f, 1.0f);
                blend(x, y, c, alpha * coverage);
            }
    }
    void rect(int x0, int y0, int x1, int y1, const Colour& c, float alpha = 1) { roundedRect(x0, y0, x1, y1, 0, c, alpha); }
    // A soft shadow around a window, darkest at its edge.
    void shadow(int x0, int y0, int x1, int y1, int spread, float strength) {
        for (int y = std::max(0, y0 - spread); y < std::min(height, y1 + spread + spread / 2); ++y)
            for (int x = std::max(0, x0 - spread); x < std::min(width, x1 + spread); ++x) {
                float dx = std::max({float(x0 - x), float(x - x1), 0.0f});
                float dy = std::max({float(y0 - y), float(y - y1 - spread / 2), 0.0f});
                // Distance as a fraction of the spread, faded by a square law: 30 pixels left of a
                // window with spread 60 and strength 0.45, d is 0.5 and black is blended at
                // 0.1125.
                float d = std::sqrt(dx * dx + dy * dy) / spread;
                if (d >= 1 || (dx == 0 && dy == 0)) continue;
                blend(x, y, {0, 0, 0}, strength * (1 - d) * (1 - d));
            }
    }
    void circle(float cx, float cy, float r, const Colour& c) {
        for (int y = int(cy - r - 1); y <= int(cy + r + 1); ++y)
            for (int x = int(cx - r - 1); x <= int(cx + r + 1); ++x) {
                float d = std::hypot(x + 0.5f - cx, y + 0.5f - cy);
                blend(x, y, c, std::clamp(r + 0.5f - d, 0.0f, 1.0f));
            }
    }
};

// Glyph-like marks: two or three antialiased strokes in a 16 x 28 cell.
struct Glyphs {
    static constexpr int kWidth = 16, kHeight = 28, kCount = 48;
    // One 16-wide strip of stacked cells: mark g starts at g * 448, its rows following one
    // another. text() relies on this layout.
    std::vector<float> coverage = std::vector<float>(kCount * kWidth * kHeight);

    Glyphs() {
        for (int g = 0; g < kCount; ++g) {
            int strokes = 2 + static_cast<int>(hash(g * 7 + 1) % 2);
            float seg[3][4];
            for (int s = 0; s < strokes; ++s)
                for (int k = 0; k < 4; ++k) {
                    std::uint32_t h = hash(g * 97 + s * 13 + k);
                    // Even k is an x from 2.5 to 13.5, odd k a y from 6 to 21.6. Strokes reach 1.8
                    // pixels from their line, so they stay within the cell.
                    seg[s][k] = k % 2 == 0 ? 2.5f + float(h % 5) * 2.75f : 6.0f + float(h % 7) * 2.6f;
                }
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; ++x) {
                    float best = 0;
                    for (int s = 0; s < strokes; ++s) {
                        float ax = seg[s][0], ay = seg[s][1], bx = seg[s][2], by = seg[s][3];
                        float px = x + 0.5f - ax, py = y + 0.5f - ay, vx = bx - ax, vy = by - ay;
                        // The nearest point of the stroke, as a fraction of its length; the clamp
                        // gives round ends. Both ends can land on the same spot, and the 1e-3
                        // floor then avoids 0 / 0 and leaves a dot.
                        float t = std::clamp((px * vx + py * vy) / std::max(vx * vx + vy * vy, 1e-3f), 0.0f, 1.0f);
                        float d = std::hypot(px - t * vx, py - t * vy);
                        best = std::max(best, std::clamp(1.8f - d, 0.0f, 1.0f));
                    }
                    coverage[(g * kHeight + y) * kWidth + x] = std::round(best * 16) / 16;  // a rasteriser's coverage steps
                }
        }
    }
};

const Glyphs& glyphs() {
    static const Glyphs g;
    return g;
}

// Lines of words inside a box.
void text(Canvas& c, int x0, int y0, int x1, int y1, const Colour& ink, int lineHeight, std::uint32_t seed, float fill = 0.85f) {
    const Glyphs& g = glyphs();
    int line = 0;
    // Only whole lines are drawn, so a box lower than 28 pixels stays empty, as scaled boxes do in
    // small scenes.
    for (int y = y0; y + Glyphs::kHeight <= y1; y += lineHeight, ++line) {
        // A ragged right margin: in a box 1000 wide with fill 0.85, a hash remainder of 50 ends
        // the line near 700.
        int end = x0 + static_cast<int>((x1 - x0) * (fill - 0.3f * float(hash(seed + line * 31) % 100) / 100));
        int x = x0, n = 0;
        while (x + Glyphs::kWidth <= std::min(end, x1)) {
            // n also advances over spaces. Otherwise the hash would repeat after the first space
            // and the rest of the line would stay blank.
            std::uint32_t h = hash(seed * 1009 + line * 131 + n++);
            if (h % 6 == 0) {  // a space
                x += Glyphs::kWidth;
                continue;
            }
            const float* cov = &g.coverage[(h % Glyphs::kCount) * Glyphs::kWidth * Glyphs::kHeight];
            for (int gy = 0; gy < Glyphs::kHeight; ++gy)
                for (int gx = 0; gx < Glyphs::kWidth; ++gx) c.blend(x + gx, y + gy, ink, cov[gy * Glyphs::kWidth + gx]);
            x += Glyphs::kWidth - 2;
        }
    }
}

// A landscape photograph: sky, three ridges, a lake, film grain.
void desktopPicture(Canvas& c) {
    const float w = float(c.width), h = float(c.height);
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x) {
            float u = x / w, v = y / h;
            Colour col{40 + 180 * v, 90 + 90 * v, 200 - 60 * v};  // sky, warmer towards the horizon
            for (int ridge = 0; ridge < 3; ++ridge) {
                // v grows downwards, and each ridge's mean line is 0.1 lower than the last, so
                // later ridges stand in front. The waves add at most 0.085, which keeps even the
                // lowest line, 0.735, above the lake at 0.8.
                float top = 0.45f + 0.1f * ridge + 0.06f * std::sin(u * (5 + 3 * ridge) + ridge) + 0.025f * std::sin(u * 23 + ridge * 2);
                if (v > top) {
                    float shade = 0.55f + 0.45f * std::sin(u * 40 + v * 9 + ridge) * std::sin(u * 13 - v * 5);
                    col = {60.0f - 15 * ridge + 30 * shade, 80.0f + 20 * ridge + 40 * shade, 70.0f - 10 * ridge + 25 * shade};
                }
            }
            if (v > 0.8f) {  // the lake mirrors the sky
                float ripple = 0.5f + 0.5f * std::sin(v * 400 + std::sin(u * 30) * 3);
                col = {50 + 120 * (1 - v) + 20 * ripple, 100 + 60 * (1 - v) + 15 * ripple, 170 - 20 * ripple};
            }
            // From -3 to 3, one value for all three channels, so the grain changes brightness
            // rather than hue.
            float grain = float(hash(static_cast<std::uint32_t>(y * c.width + x)) % 7) - 3;
            float* p = c.at(x, y);
            for (int k = 0; k < 3; ++k) p[k] = std::clamp(col[k] + grain, 0.0f, 255.0f);
        }
}

void titleBar(Canvas& c, int x0, int y0, int x1, int height, const Colour& colour) {
    c.rect(x0, y0, x1, y0 + height, colour);
    c.circle(x0 + 30, y0 + height / 2.0f, 12, {255, 95, 87});
    c.circle(x0 + 70, y0 + height / 2.0f, 12, {254, 188, 46});
    c.circle(x0 + 110, y0 + height / 2.0f, 12, {40, 200, 64});
}

}  // namespace

std::shared_ptr<gpu::PixelBuffer> makeDesktopScene(int width, int height) {
    Canvas c(width, height);
    desktopPicture(c);
    // The layout is written for 3840 x 2160 and positions scale from there: at width 1920, X(1500)
    // is 750. Glyph cells, bar heights, row pitches and corner radii stay in pixels, so a lower
    // scene holds fewer list rows and terminal lines, not smaller ones.
    const float sx = width / 3840.0f, sy = height / 2160.0f;
    auto X = [&](int v) { return static_cast<int>(v * sx); };
    auto Y = [&](int v) { return static_cast<int>(v * sy); };

    // A list window with a sidebar.
    c.shadow(X(1500), Y(760), X(3200), Y(1860), 60, 0.45f);
    c.roundedRect(X(1500), Y(760), X(3200), Y(1860), 20, {255, 255, 255});
    titleBar(c, X(1500), Y(760), X(3200), 56, {236, 236, 236});
    c.rect(X(1500), Y(760) + 56, X(1880), Y(1860) - 20, {240, 240, 242});
    for (int i = 0; i < 12; ++i) {
        int y = Y(760) + 80 + i * 60;
        c.roundedRect(X(1500) + 30, y + 12, X(1500) + 58, y + 40, 6, {float(40 + 15 * i), float(120 + 9 * i), 230});
        text(c, X(1500) + 72, y + 10, X(1880) - 20, y + 40, {70, 70, 75}, 60, 500 + i, 0.9f);
    }
    // Stops before a row would enter the bottom 20 pixels, where the corners are rounded. At
    // height 2160 that gives 23 rows.
    for (int i = 0; Y(760) + 56 + (i + 1) * 44 < Y(1860) - 20; ++i) {
        int y = Y(760) + 56 + i * 44;
        bool selected = i == 5;
        c.rect(X(1880), y, X(3200), y + 44, selected ? Colour{10, 100, 220} : (i % 2 ? Colour{245, 245, 247} : Colour{255, 255, 255}));
        c.roundedRect(X(1880) + 20, y + 8, X(1880) + 48, y + 36, 4, {90, 160, 240});
        text(c, X(1880) + 64, y + 8, X(3200) - 40, y + 40, selected ? Colour{255, 255, 255} : Colour{30, 30, 30}, 44, 900 + i, 0.6f);
    }

    // A document window: toolbar, a picture and paragraphs.
    c.shadow(X(260), Y(140), X(2160), Y(1640), 70, 0.5f);
    c.roundedRect(X(260), Y(140), X(2160), Y(1640), 20, {255, 255, 255});
    titleBar(c, X(260), Y(140), X(2160), 104, {232, 232, 234});
    c.roundedRect(X(760), Y(140) + 60, X(1660), Y(140) + 96, 10, {255, 255, 255});
    text(c, X(780), Y(140) + 64, X(1500), Y(140) + 96, {110, 110, 110}, 40, 77, 0.7f);
    for (int y = Y(340); y < Y(760); ++y)
        for (int x = X(360); x < X(2060); ++x) {
            float u = float(x - X(360)) / float(X(2060) - X(360)), v = float(y - Y(340)) / float(Y(760) - Y(340));
            c.blend(x, y, {250 - 120 * u, 120 + 100 * v * u, 90 + 150 * u * (1 - v)}, 1);
        }
    text(c, X(360), Y(800), X(2060), Y(860), {20, 20, 20}, 60, 11, 0.6f);
    // Each 150-pixel block takes four lines at a pitch of 36: the fourth ends at 136, a fifth
    // would end at 172.
    for (int p = 0; p < 4; ++p) text(c, X(360), Y(890) + p * 180, X(2060), Y(890) + p * 180 + 150, {45, 45, 48}, 36, 20 + p);
    text(c, X(360), Y(1610) - 60, X(1400), Y(1610), {20, 90, 220}, 36, 99, 0.9f);

    // A terminal, slightly translucent.
    c.shadow(X(2300), Y(180), X(3700), Y(1080), 60, 0.5f);
    c.roundedRect(X(2300), Y(180), X(3700), Y(1080), 20, {30, 32, 36}, 0.93f);
    titleBar(c, X(2300), Y(180), X(3700), 56, {52, 54, 58});
    const Colour inks[] = {{220, 220, 220}, {80, 250, 120}, {250, 220, 90}, {120, 180, 255}};
    // One text call per line gives each its own ink and fill, from 0.4 to just under 0.9, before
    // text() shortens it further.
    for (int line = 0; Y(180) + 80 + (line + 1) * 34 < Y(1080) - 10; ++line)
        text(c, X(2300) + 24, Y(180) + 80 + line * 34, X(3700) - 24, Y(180) + 80 + line * 34 + 30, inks[hash(line) % 4], 34, 3000 + line,
             0.4f + 0.5f * float(hash(line + 5) % 100) / 100);

    // The menu bar and the dock.
    c.rect(0, 0, width, 48, {246, 246, 246}, 0.8f);
    text(c, 30, 10, X(900), 40, {20, 20, 20}, 40, 5, 0.9f);
    text(c, width - X(700), 10, width - 30, 40, {20, 20, 20}, 40, 6, 0.95f);
    int dockWidth = X(1600), dockX = (width - dockWidth) / 2, dockY = height - Y(160);
    c.roundedRect(dockX, dockY, dockX + dockWidth, height - Y(20), 30, {250, 250, 250}, 0.35f);
    for (int i = 0; i < 13; ++i) {
        // Multiplying before dividing keeps rounding from adding up along the row. At width 3840
        // the pitch is 1560 / 13 = 120, which leaves 8 pixels between icons 112 wide.
        int ix = dockX + 20 + i * (dockWidth - 40) / 13, iy = dockY + 12;
        for (int y = iy; y < iy + Y(112); ++y)
            for (int x = ix; x < ix + X(112); ++x) {
                float t = float(y - iy) / Y(112);
                Colour col{float(hash(i) % 200) + 40 * t, float(hash(i + 50) % 200) + 30 * t, float(hash(i + 90) % 200) + 50 * (1 - t)};
                c.blend(x, y, col, 1);
            }
    }

    auto pb = gpu::PixelBuffer::make(width, height);
    pb->setAttachment(gpu::PixelBufferAttachment::colourSpace, gpu::ColourSpace::sRGB());
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = pb->baseAddress() + y * pb->bytesPerRow();
        for (int x = 0; x < width; ++x) {
            const float* p = c.at(x, y);
            // 2 - k turns r, g, b into b, g, r byte order. Adding 0.5 makes the truncating cast
            // round, 127.6 to 128, and the clamp keeps 255.5 within a byte.
            for (int k = 0; k < 3; ++k) row[4 * x + 2 - k] = static_cast<std::uint8_t>(std::clamp(p[k] + 0.5f, 0.0f, 255.0f));
            row[4 * x + 3] = 255;
        }
    }
    return pb;
}

std::shared_ptr<gpu::PixelBuffer> makeNoiseFrame(int width, int height, std::uint32_t seed) {
    auto pb = gpu::PixelBuffer::make(width, height);
    pb->setAttachment(gpu::PixelBufferAttachment::colourSpace, gpu::ColourSpace::sRGB());
    std::uint32_t state = hash(seed) | 1;
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(pb->baseAddress() + y * pb->bytesPerRow());
        for (int x = 0; x < width; ++x) {
            // The generator visits all 2^32 states before repeating, but its low bits cycle
            // quickly, the lowest just alternating, so the state is hashed before use.
            state = state * 1664525u + 1013904223u;
            // On a little-endian machine the top byte is the fourth in memory, so this sets alpha
            // to 255.
            row[x] = (hash(state) & 0xffffffu) | 0xff000000u;
        }
    }
    return pb;
}

void replaceTile(gpu::PixelBuffer& frame, int x0, int y0, int size, const gpu::PixelBuffer& from, int fromX, int fromY) {
    // Clipped at the right and bottom of both buffers: at x0 = 1900 in a frame 1920 wide, a size
    // of 64 copies 20 columns. The left and top are not clipped, so the offsets must not be
    // negative.
    int w = std::min({size, frame.width() - x0, from.width() - fromX});
    int h = std::min({size, frame.height() - y0, from.height() - fromY});
    // A negative h ends the loop at once; a negative w has to become 0, as its conversion to
    // size_t would be enormous.
    for (int y = 0; y < h; ++y)
        std::memcpy(frame.baseAddress() + (y0 + y) * frame.bytesPerRow() + 4 * x0, from.baseAddress() + (fromY + y) * from.bytesPerRow() + 4 * fromX,
                    4 * static_cast<std::size_t>(std::max(w, 0)));
}

}  // namespace vistrel::bench
