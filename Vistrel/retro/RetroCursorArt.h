#pragma once
// Cursor images of the retro pointer: the catalogue of recognisable system
// cursors, the RGBA snapshot of a cursor and its fuzzy comparison, the
// pixel-art glyph of every catalogue entry, and the window-server switch that
// lets a background process set the cursor. Main thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/cursor/CursorServices.h"

namespace vistrel {

inline constexpr std::size_t kSystemCursorCount = 50;

// The system cursor names of the catalogue, in catalogue order.
const std::vector<std::string>& systemCursorNames();
// The catalogue's cursors, made anew on each call; an entry the system does
// not have is none.
std::vector<std::optional<platform::CursorImage>> systemCursorCatalogue(platform::CursorServices& cursors);

struct RetroCursorBitmap {
    int width = 0;
    int height = 0;
    platform::Point hotSpot;
    std::vector<std::uint8_t> pixels;  // RGBA, premultiplied, rows top to bottom

    // None unless both sides are 1...160 pixels and the bytes are complete.
    static std::optional<RetroCursorBitmap> make(const platform::CursorImage& cursor);
    // Same size and hot spot and a mean absolute byte difference below 5;
    // bitmaps without bytes match nothing.
    bool matches(const RetroCursorBitmap& other) const;
};

// The pixel-art cursor for a catalogue position; none for other positions.
std::optional<platform::CursorImage> pixelArtCursorImage(std::int64_t index, bool classic, double red, double green,
                                                         double blue);

// The cursor resized by nearest neighbour to `height` points (the width in
// proportion, at least 1; the hot spot scaled and rounded); a cursor without
// a bitmap comes back unchanged.
platform::CursorImage scaledRetroCursor(const platform::CursorImage& cursor, int height);
// The retro pointer's height for a display `height` points high: 24 from
// 1080 points up, 48 from 540 points down (and for no height), in between
// in proportion.
int retroCursorPointSize(double displayHeight);

// The window server's pointer functions the retro pointer needs: the
// connection property "SetsCursorInBackground" (turned off again when this
// object goes while it is on) and whether the system cursor is visible.
// Without cursor services the platform is inert.
class RetroCursorPlatform {
public:
    explicit RetroCursorPlatform(platform::CursorServices* cursors) : cursors_(cursors) {}
    ~RetroCursorPlatform();
    RetroCursorPlatform(const RetroCursorPlatform&) = delete;
    RetroCursorPlatform& operator=(const RetroCursorPlatform&) = delete;
    bool setCursorInBackground(bool on);
    // The property and the visibility query exist.
    bool available() const { return cursors_ != nullptr; }
    // Whether the system cursor is visible; none when the query is missing.
    std::optional<bool> cursorIsVisible() const;
    bool enabled() const { return enabled_; }
    platform::CursorServices* cursors() const { return cursors_; }

private:
    platform::CursorServices* cursors_;
    bool enabled_ = false;
};

}  // namespace vistrel
