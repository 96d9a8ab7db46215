/*
 * Draws pixel-art mouse cursors and supplies the tools to list, compare and resize cursor bitmaps.
 * One numbering ties it together: a cursor's place in the name list is also its place in the
 * catalogue and the index that selects its drawing. A drawing starts as a mask of set cells, which
 * is then painted with a fill colour and an outline into four-byte pixels. Resizing works on the
 * finished pixels of any cursor within the size limits. The platform class at the end switches one
 * connection property and remembers whether it is on, so that its destructor can turn it off
 * again.
 */
#include "Vistrel/retro/RetroCursorArt.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace vistrel {

using platform::CursorImage;

// The order is a contract with drawGlyph, which picks shapes by position: inserting or moving a
// name would give every later cursor the wrong picture. The list is built once, on the first call.
const std::vector<std::string>& systemCursorNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list = {
            "arrow", "IBeam", "pointingHand", "openHand", "closedHand", "crosshair", "resizeLeftRight",
            "resizeUpDown", "resizeLeft", "resizeRight", "resizeUp", "resizeDown", "dragCopy", "dragLink",
            "operationNotAllowed", "IBeamCursorForVerticalLayout", "contextualMenu", "disappearingItem",
            "zoomIn", "zoomOut", "columnResizeLeft", "columnResizeRight", "columnResize", "rowResizeUp",
            "rowResizeDown", "rowResize"};
        const char* positions[] = {"top", "bottom", "left", "right", "topLeft", "topRight", "bottomLeft", "bottomRight"};
        const char* directions[] = {"inward", "outward", "all"};
        // These 8 x 3 names take positions 26 to 49, with the direction changing fastest.
        // drawGlyph undoes this with a division and a remainder by 3.
        for (const char* p : positions)
            for (const char* d : directions) list.push_back(std::string("frameResize-") + p + "-" + d);
        return list;
    }();
    return names;
}

// Pushes one entry per name, even an empty one, so that a catalogue index stays equal to the name
// index.
std::vector<std::optional<CursorImage>> systemCursorCatalogue(platform::CursorServices& cursors) {
    std::vector<std::optional<CursorImage>> catalogue;
    for (const std::string& name : systemCursorNames()) catalogue.push_back(cursors.systemCursor(name));
    return catalogue;
}

// Accepts only sides of 1 to 160 pixels and a buffer of exactly four bytes per pixel. Later code
// can therefore index the pixels and divide by the height without checking again.
std::optional<RetroCursorBitmap> RetroCursorBitmap::make(const CursorImage& cursor) {
    if (cursor.width < 1 || cursor.width > 160 || cursor.height < 1 || cursor.height > 160) return std::nullopt;
    if (cursor.pixels.size() != std::size_t(4) * cursor.width * cursor.height) return std::nullopt;
    return RetroCursorBitmap{cursor.width, cursor.height, cursor.hotSpot, cursor.pixels};
}

// Sizes and hot spots must agree exactly, while the pixels may differ by a mean of less than 5 per
// byte, alpha included. For 16 x 16 pixels, which is 1024 bytes, the differences must total less
// than 5120. Empty bitmaps match nothing, which also keeps the division from having a zero
// divisor.
bool RetroCursorBitmap::matches(const RetroCursorBitmap& other) const {
    if (width != other.width || height != other.height || hotSpot.x != other.hotSpot.x ||
        hotSpot.y != other.hotSpot.y)
        return false;
    if (pixels.empty() || pixels.size() != other.pixels.size()) return false;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < pixels.size(); ++i) total += std::uint64_t(std::abs(int(pixels[i]) - int(other.pixels[i])));
    return double(total) / double(pixels.size()) < 5.0;
}

namespace {

using Rgb = std::array<std::uint8_t, 3>;

std::uint8_t component(double c) {
    // Written as a negated test so that NaN also gives 0. Full intensity maps to 242 rather than
    // 255, and 0.5 gives 121.
    if (!(c > 0)) return 0;
    return std::uint8_t(std::lround(std::min(c, 1.0) * 242));
}

// Paints a mask: set → fill, unset next to a set one → outline.
CursorImage paint(const std::vector<bool>& mask, int width, int height, int scale, platform::Point hotSpot,
                  const Rgb& fill, const Rgb& outline) {
    // The hot spot is stored as given, not multiplied by the scale, so callers pass it in output
    // pixels.
    CursorImage image;
    image.width = width * scale;
    image.height = height * scale;
    image.hotSpot = hotSpot;
    // Pixels that are neither fill nor outline keep these zeros and stay fully transparent.
    image.pixels.assign(std::size_t(4) * image.width * image.height, 0);
    // Cells outside the mask read as unset. Without the bounds test, a neighbour lookup at the
    // left or right edge would wrap into the adjacent row.
    auto at = [&](int x, int y) { return x >= 0 && y >= 0 && x < width && y < height && mask[y * width + x]; };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const Rgb* colour = nullptr;
            if (at(x, y)) {
                colour = &fill;
            } else {
                // Looks at all eight neighbours, so the outline also closes around diagonal
                // corners. It is one mask cell thick, hence two pixels at scale 2.
                for (int dy = -1; dy <= 1 && !colour; ++dy)
                    for (int dx = -1; dx <= 1 && !colour; ++dx)
                        if ((dx || dy) && at(x + dx, y + dy)) colour = &outline;
            }
            if (!colour) continue;
            for (int sy = 0; sy < scale; ++sy)
                for (int sx = 0; sx < scale; ++sx) {
                    std::uint8_t* p = &image.pixels[std::size_t(4) * ((y * scale + sy) * image.width + x * scale + sx)];
                    p[0] = (*colour)[0];
                    p[1] = (*colour)[1];
                    p[2] = (*colour)[2];
                    p[3] = 255;
                }
        }
    return image;
}

// A 22 x 22 cell canvas. Drawing is confined to cells 1 to 20, and anything beyond is dropped
// silently, which leaves a free cell on each side for the outline that paint adds.
struct Grid {
    std::vector<bool> cells = std::vector<bool>(22 * 22, false);
    void set(int x, int y) {
        if (x >= 1 && x <= 20 && y >= 1 && y <= 20) cells[y * 22 + x] = true;
    }
    // Bresenham's line with both ends included. Width 2 also sets the cells to the right, below
    // and diagonally below, so the stroke grows right and down instead of being centred; other
    // widths draw a single cell.
    void line(int x0, int y0, int x1, int y1, int width = 1) {
        int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
        int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
        int error = dx + dy;
        while (true) {
            set(x0, y0);
            if (width == 2) {
                set(x0 + 1, y0);
                set(x0, y0 + 1);
                set(x0 + 1, y0 + 1);
            }
            if (x0 == x1 && y0 == y1) break;
            // Both tests use the error from before the step, so one pass can move in x and y
            // together. From (5, 17) to (17, 5) each step is diagonal.
            int e2 = 2 * error;
            if (e2 >= dy) {
                error += dy;
                x0 += sx;
            }
            if (e2 <= dx) {
                error += dx;
                y0 += sy;
            }
        }
    }
    // Fills by the even-odd rule, counting the edges crossed to the right of each cell. The
    // outline is then drawn on top, because the strict comparison leaves some border cells out.
    void polygon(const std::vector<std::pair<int, int>>& points) {
        const std::size_t n = points.size();
        for (int y = 0; y < 22; ++y)
            for (int x = 0; x < 22; ++x) {
                int crossings = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    auto [ax, ay] = points[i];
                    auto [bx, by] = points[(i + 1) % n];
                    // Skips edges that do not cross this row. Horizontal edges always fall out
                    // here, so the division below never has a zero divisor, and a vertex shared by
                    // two edges is not counted twice.
                    if ((y < ay) == (y < by)) continue;
                    double cx = ax + double(y - ay) * (bx - ax) / double(by - ay);
                    if (cx > x) ++crossings;
                }
                if (crossings % 2) set(x, y);
            }
        for (std::size_t i = 0; i < n; ++i)
            line(points[i].first, points[i].second, points[(i + 1) % n].first, points[(i + 1) % n].second);
    }
    // The direction (u, v) has components of -1, 0 or 1, with y growing downwards. For (1, 0) the
    // shaft runs from x 4 to 16, and the positive head has its tip at (18, 10) and its base
    // corners at (14, 13) and (14, 7). The shaft keeps its full length when a head is left out.
    void doubleArrow(int u, int v, bool positiveHead, bool negativeHead) {
        line(10 - 6 * u, 10 - 6 * v, 10 + 6 * u, 10 + 6 * v, 2);
        if (positiveHead)
            polygon({{10 + 8 * u, 10 + 8 * v}, {10 + 4 * u - 3 * v, 10 + 4 * v + 3 * u}, {10 + 4 * u + 3 * v, 10 + 4 * v - 3 * u}});
        if (negativeHead)
            polygon({{10 - 8 * u, 10 - 8 * v}, {10 - 4 * u - 3 * v, 10 - 4 * v + 3 * u}, {10 - 4 * u + 3 * v, 10 - 4 * v - 3 * u}});
    }
    // Text column 0 lands in cell column 2. Reading stops at 19 characters, the last of which
    // would fall in cell 20, the rightmost that can be set.
    void rows(const std::vector<const char*>& text, int firstRow) {
        for (std::size_t r = 0; r < text.size(); ++r)
            for (int c = 0; c < 19 && text[r][c]; ++c)
                if (text[r][c] == '#') set(c + 2, firstRow + int(r));
    }
    // The tip is cell (3, 2), which becomes pixel (6, 4) after doubling; the glyphs built on this
    // arrow use that as their hot spot.
    void arrowP() { polygon({{3, 2}, {3, 15}, {7, 11}, {10, 17}, {12, 16}, {9, 10}, {15, 10}}); }
    // Joins any number of points into a closed, unfilled outline; the crosshair uses it with four.
    void octagon(const std::vector<std::pair<int, int>>& points, int width) {
        for (std::size_t i = 0; i < points.size(); ++i)
            line(points[i].first, points[i].second, points[(i + 1) % points.size()].first,
                 points[(i + 1) % points.size()].second, width);
    }
};

const std::vector<const char*> kPointingHand = {
    ".....##...........", "....####..........", "....####..........", "....####..........", "....####..........",
    "....####.##.......", "....##########....", "....############..", ".##.#############.", "#################.",
    ".################.", "..###############.", "...##############.", "....############..", "....############..",
    ".....##########...", ".....##########..."};
const std::vector<const char*> kOpenHand = {
    ".....##...........", "..##.##.##........", "..##.##.##.##.....", "..##.##.##.##.....", "..##.##.##.##.....",
    "..##.##.##.##.....", "..###########.....", "...##########.....", "##.##########.....", "#############.....",
    ".############.....", "..###########.....", "...##########.....", "....#########.....", "....#########.....",
    ".....#######......"};
const std::vector<const char*> kClosedHand = {
    "....##########....", "...############...", "..##############..", "..##############..", "..##############..",
    "################..", "################..", ".###############..", "..##############..", "...############...",
    "....##########....", "....##########...."};

// Draws the shape for a catalogue index and returns false when there is none, including index 0,
// which pixelArtCursorImage draws itself. The hot spot is in doubled pixels, so the default (22,
// 22) is the middle of the 44 x 44 result.
bool drawGlyph(std::int64_t index, Grid& g, platform::Point& hot) {
    hot = {22, 22};
    switch (index) {
    case 1:
        for (int y = 3; y <= 19; ++y) g.set(10, y), g.set(11, y);
        for (int x = 7; x <= 14; ++x) g.set(x, 3), g.set(x, 18);
        return true;
    case 2: g.rows(kPointingHand, 2); hot = {16, 4}; return true;
    case 3: g.rows(kOpenHand, 2); return true;
    case 4: g.rows(kClosedHand, 5); return true;
    case 5:
        for (int i = 3; i <= 18; ++i) g.set(i, 10), g.set(10, i);
        g.octagon({{8, 8}, {12, 8}, {12, 12}, {8, 12}}, 1);
        return true;
    case 6: g.doubleArrow(1, 0, true, true); return true;
    case 7: g.doubleArrow(0, 1, true, true); return true;
    case 8: g.doubleArrow(1, 0, false, true); return true;
    case 9: g.doubleArrow(1, 0, true, false); return true;
    case 10: g.doubleArrow(0, 1, false, true); return true;
    case 11: g.doubleArrow(0, 1, true, false); return true;
    case 12: g.arrowP(); g.line(15, 13, 15, 19); g.line(12, 16, 18, 16); hot = {6, 4}; return true;
    case 13:
        g.arrowP();
        g.line(12, 14, 16, 14), g.line(12, 14, 12, 18), g.line(12, 18, 16, 18);
        g.line(16, 12, 19, 12), g.line(19, 12, 19, 16), g.line(16, 16, 19, 16);
        hot = {6, 4};
        return true;
    case 14:
        g.octagon({{7, 2}, {14, 2}, {19, 7}, {19, 14}, {14, 19}, {7, 19}, {2, 14}, {2, 7}}, 2);
        g.line(5, 17, 17, 5, 2);
        return true;
    case 15:
        for (int x = 3; x <= 19; ++x) g.set(x, 10), g.set(x, 11);
        for (int y = 7; y <= 14; ++y) g.set(3, y), g.set(18, y);
        return true;
    case 16:
        g.arrowP();
        g.line(13, 13, 19, 13), g.line(13, 16, 19, 16), g.line(13, 19, 19, 19);
        hot = {6, 4};
        return true;
    case 17:
        g.line(3, 3, 5, 3), g.line(3, 3, 3, 5), g.line(17, 3, 19, 3), g.line(17, 3, 17, 5);
        g.line(3, 17, 5, 17), g.line(3, 17, 3, 19), g.line(17, 17, 19, 17), g.line(17, 17, 17, 19);
        for (int y = 8; y <= 13; ++y)
            for (int x = 8; x <= 13; ++x) g.set(x, y);
        return true;
    case 18:
    case 19:
        g.octagon({{6, 2}, {12, 2}, {16, 6}, {16, 12}, {12, 16}, {6, 16}, {2, 12}, {2, 6}}, 1);
        g.line(14, 14, 19, 19, 2);
        g.line(5, 9, 13, 9);
        // Both magnifiers share the horizontal bar, and only index 18 gets the vertical one that
        // makes a plus. The hot spot (18, 18) is the lens centre, cell (9, 9), doubled.
        if (index == 18) g.line(9, 5, 9, 13);
        hot = {18, 18};
        return true;
    case 20:
    case 21:
    case 22:
        // Index 20 keeps only the left head, 21 only the right one, and 22 both.
        g.doubleArrow(1, 0, index != 20, index != 21);
        g.line(9, 3, 9, 18), g.line(12, 3, 12, 18);
        return true;
    case 23:
    case 24:
    case 25:
        // The same scheme turned upright: 23 points up, 24 down, and 25 both ways.
        g.doubleArrow(0, 1, index != 23, index != 24);
        g.line(3, 9, 18, 9), g.line(3, 12, 18, 12);
        return true;
    default: break;
    }
    if (index >= 26 && index < std::int64_t(kSystemCursorCount)) {
        const int n = int(index - 26);
        // Recovers position and direction from the name order. Index 38 gives n = 12, so p = 4
        // (topLeft) and d = 0 (inward): the vector is (-1, -1) and only the negative head is
        // drawn, pointing down and right towards the middle of the frame.
        const int p = std::min(n / 3, 7), d = n % 3;
        static const int dirs[8][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
        g.doubleArrow(dirs[p][0], dirs[p][1], d != 0, d != 1);
        return true;
    }
    return false;
}

}  // namespace

// The classic look ignores the colour arguments. Index 0 is painted at scale 1 on a 28 x 44 mask,
// and the other glyphs at scale 2 from the 22 x 22 grid, so all of them are 44 pixels high. An
// index without a glyph yields nothing.
std::optional<CursorImage> pixelArtCursorImage(std::int64_t index, bool classic, double red, double green, double blue) {
    const Rgb fill = classic ? Rgb{24, 27, 28} : Rgb{component(red), component(green), component(blue)};
    const Rgb outline = classic ? Rgb{247, 248, 245} : Rgb{15, 23, 21};
    if (index == 0) {
        static const char* rows[] = {"#", "##", "###", "####", "#####", "######", "#######", "########",
                                     "#########", "##########", "###########", "#######", "###.####", "##..####",
                                     "#....####", "......###", "......####", ".......###", ".......####",
                                     "........###"};
        std::vector<bool> mask(28 * 44, false);
        for (int r = 0; r < 20; ++r)
            for (int c = 0; rows[r][c]; ++c)
                if (rows[r][c] == '#')
                    for (int dy = 0; dy < 2; ++dy)
                        for (int dx = 0; dx < 2; ++dx) {
                            // Each character becomes a 2 x 2 block, shifted by 2 to leave room for
                            // the outline. The tip therefore starts at (2, 2), the hot spot passed
                            // below.
                            int x = 2 * c + 2 + dx, y = 2 * r + 2 + dy;
                            if (x < 28 && y < 44) mask[y * 28 + x] = true;
                        }
        return paint(mask, 28, 44, 1, {2, 2}, fill, outline);
    }
    Grid grid;
    platform::Point hot;
    if (!drawGlyph(index, grid, hot)) return std::nullopt;
    return paint(grid.cells, 22, 22, 2, hot, fill, outline);
}

RetroCursorPlatform::~RetroCursorPlatform() {
    // Undoes the property only if this object left it on. The result is dropped because a
    // destructor has no way to report it.
    if (cursors_ && enabled_) (void)cursors_->setConnectionProperty("SetsCursorInBackground", false);
}

std::optional<bool> RetroCursorPlatform::cursorIsVisible() const {
    // Without a cursor service the answer is unknown, which callers can tell apart from hidden.
    if (!cursors_) return std::nullopt;
    return cursors_->isCursorVisible();
}

// Nearest-neighbour resize to the given height, with the width following the aspect ratio. A 28 x
// 44 cursor at height 24 becomes 15 wide, and its hot spot (2, 2) moves to (1, 1). A bitmap that
// make rejects, or a height below 1, returns the cursor unchanged.
CursorImage scaledRetroCursor(const CursorImage& cursor, int height) {
    auto bitmap = RetroCursorBitmap::make(cursor);
    if (!bitmap || height < 1) return cursor;
    const int w = bitmap->width, h = bitmap->height;
    const int width = std::max(1, static_cast<int>(std::lround(static_cast<double>(height) / h * w)));
    CursorImage scaled;
    scaled.width = width;
    scaled.height = height;
    scaled.hotSpot = {std::round(cursor.hotSpot.x * height / h), std::round(cursor.hotSpot.y * height / h)};
    scaled.pixels.resize(std::size_t(4) * width * height);
    for (int i = 0; i < height; ++i) {
        // The product is formed in 64 bits so that a large target height cannot overflow it.
        const int sy = std::min(h - 1, static_cast<int>(static_cast<long long>(h) * i / height));
        for (int j = 0; j < width; ++j) {
            const int sx = std::min(w - 1, static_cast<int>(static_cast<long long>(w) * j / width));
            std::memcpy(&scaled.pixels[std::size_t(4) * (i * width + j)], &bitmap->pixels[std::size_t(4) * (sy * w + sx)], 4);
        }
    }
    return scaled;
}

// Smaller displays get larger cursors, between 24 and 48: a height of 1080 or more gives 24, 720
// gives 36, and 540 or less gives 48. The negated test sends NaN and heights below 1 to 48 as
// well.
int retroCursorPointSize(double displayHeight) {
    if (!(displayHeight >= 1)) return 48;
    const double ratio = 1080.0 / displayHeight;
    if (ratio >= 1) return static_cast<int>(std::lround(std::min(ratio, 2.0) * 24));
    return 24;
}

// Returns whether the property is in the requested state, without a call when it already is. The
// flag changes only after the call returns 0, so a failed attempt can be repeated and the
// destructor acts on the last state that was accepted.
bool RetroCursorPlatform::setCursorInBackground(bool on) {
    if (!cursors_) return false;
    if (on == enabled_) return true;
    if (cursors_->setConnectionProperty("SetsCursorInBackground", on) != 0) return false;
    enabled_ = on;
    return true;
}

}  // namespace vistrel
