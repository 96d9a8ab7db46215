#pragma once
// The geometry and input words of `vistrel-sim view`, kept apart from its
// windows so they can be checked on their own: where each display's window
// goes on the host screen, which global point of the world lies under a
// point of a window, and the simulated key codes and modifier flags of the
// host's keys (the Mac's virtual key codes and event flags, as the world's
// input events carry them).
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/display/DisplayTypes.h"

namespace platform::sim {

struct ViewedDisplay {
    DisplayID id = 0;
    Rect bounds;  // global points, top-left origin
};

struct ViewerWindow {
    DisplayID id = 0;
    Rect bounds;  // the display's global points
    Rect frame;   // the window's content on the host screen (host coordinates)
};

// The displays' windows arranged as the displays are, all scaled by one
// factor (at most 1 host unit per point) so that the arrangement fits
// `available` (the host screen's free area) and centred in it. Each column
// and row of displays after the first is moved on by `gap` (room for window
// frames); a display with the same bounds as one before it (a mirror set)
// is moved on by `gap.height` both ways.
std::vector<ViewerWindow> layOutViewer(const std::vector<ViewedDisplay>& displays, const Rect& available, Size gap);

// The global point (points, top-left origin) under `local` (host units from
// the window's top-left corner). Points beyond the window (a drag that left
// it) map beyond the display the same way.
Point displayPointAt(const ViewerWindow& window, Point local);

// A global point in the screen convention of the world's input events: y up
// from the bottom of the main display, whose height is `mainHeight`.
Point inputPointOf(Point global, double mainHeight);

// The Mac virtual key code of a Qt key (Qt::Key; `keypad` when Qt marks it
// a keypad key), none for keys the simulated keyboard lacks. Letters and
// symbols are placed as on the ANSI layout; shifted symbols give their
// key's code. The host's Control key is the Mac's Command, its Meta (the
// Super key) the Mac's Control and Alt the Option key, as platform/ui reads
// them.
std::optional<std::uint16_t> macKeyCode(int qtKey, bool keypad);

// The Mac event flags of Qt keyboard modifiers (Qt::KeyboardModifiers), with
// the same host-to-Mac modifier mapping.
std::uint64_t macModifierFlags(int qtModifiers);
// The flag a modifier key (a macKeyCode) holds down; 0 for other keys.
std::uint64_t macModifierFlagOfKey(std::uint16_t keyCode);

}  // namespace platform::sim
