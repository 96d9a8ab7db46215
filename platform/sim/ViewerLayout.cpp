/*
 * Lays out one window per display and translates what happens in those windows back into the
 * world's terms. The layout measures the box around all displays, picks one scale that leaves room
 * for the gaps, and records each display's bounds beside its window's frame. Mapping a point back
 * needs only that pair, so the scale and gaps are not kept anywhere. Keys and modifiers are
 * translated by separate functions that must agree on which host key stands for which Mac
 * modifier. Nothing here holds state between calls.
 */
#include "platform/sim/ViewerLayout.h"

#include <algorithm>
#include <cmath>

#include <QtCore/qnamespace.h>

#include "platform/events/KeyCodes.h"

namespace platform::sim {

namespace {

using platform::keys::kCommand;
using platform::keys::kControl;
using platform::keys::kNumericPad;
using platform::keys::kOption;
using platform::keys::kShift;

// Gives the column or row of a coordinate: with lefts 0 and 1920, 1920 is column 1. Exact
// comparison of doubles works because the searched values are copies of the same bounds.
std::size_t indexIn(const std::vector<double>& sorted, double v) {
    return std::size_t(std::lower_bound(sorted.begin(), sorted.end(), v) - sorted.begin());
}

}  // namespace

std::vector<ViewerWindow> layOutViewer(const std::vector<ViewedDisplay>& displays, const Rect& available, Size gap) {
    std::vector<ViewerWindow> windows;
    if (displays.empty()) return windows;
    double x0 = displays[0].bounds.minX(), y0 = displays[0].bounds.minY();
    double x1 = displays[0].bounds.maxX(), y1 = displays[0].bounds.maxY();
    std::vector<double> lefts, tops;
    std::vector<int> repeats(displays.size(), 0);  // displays before with the same bounds
    int mostRepeats = 0;
    for (std::size_t i = 0; i < displays.size(); ++i) {
        const Rect& b = displays[i].bounds;
        x0 = std::min(x0, b.minX()), y0 = std::min(y0, b.minY());
        x1 = std::max(x1, b.maxX()), y1 = std::max(y1, b.maxY());
        // Counts the earlier displays with equal bounds, so the first of a mirror set gets 0, the
        // second 1, and so on.
        for (std::size_t j = 0; j < i; ++j) repeats[i] += displays[j].bounds == b;
        mostRepeats = std::max(mostRepeats, repeats[i]);
        if (repeats[i] == 0) lefts.push_back(b.minX()), tops.push_back(b.minY());
    }
    std::sort(lefts.begin(), lefts.end());
    lefts.erase(std::unique(lefts.begin(), lefts.end()), lefts.end());
    std::sort(tops.begin(), tops.end());
    tops.erase(std::unique(tops.begin(), tops.end()), tops.end());
    // Gaps are in host units and are not scaled, so they are set aside before the scale is chosen.
    // The first display has no repeats and always adds an entry, so size() - 1 cannot wrap.
    // Repeats use gap.height in both directions, matching the shift below.
    const double roomX = gap.width * double(lefts.size() - 1) + gap.height * mostRepeats;
    const double roomY = gap.height * double(tops.size() - 1) + gap.height * mostRepeats;
    const double boxWidth = std::max(1.0, x1 - x0), boxHeight = std::max(1.0, y1 - y0);
    // Two 1920 by 1080 displays side by side, 1940 by 1000 available and a gap of 20 by 40: the
    // box is 3840 by 1080, roomX 20 and roomY 0, giving 1920 / 3840 = 0.5 and 1000 / 1080 = 0.93,
    // so the scale is 0.5.
    double scale = std::min({1.0, (available.width() - roomX) / boxWidth, (available.height() - roomY) / boxHeight});
    // Keeps the scale positive even when the gaps alone exceed the free area; the arrangement then
    // runs past that area, and the max with 0 below pins it to the top left corner.
    scale = std::max(scale, 0.02);
    const double left = available.minX() + std::max(0.0, (available.width() - (boxWidth * scale + roomX)) / 2);
    const double top = available.minY() + std::max(0.0, (available.height() - (boxHeight * scale + roomY)) / 2);
    for (std::size_t i = 0; i < displays.size(); ++i) {
        const Rect& b = displays[i].bounds;
        const double shift = gap.height * repeats[i];
        const double x = left + (b.minX() - x0) * scale + gap.width * double(indexIn(lefts, b.minX())) + shift;
        const double y = top + (b.minY() - y0) * scale + gap.height * double(indexIn(tops, b.minY())) + shift;
        // Both edges are rounded and the size is their difference, so neighbouring edges round
        // alike. From 10.4 to 110.7 gives 10 to 111, a width of 101, where rounding the width
        // 100.3 alone would give 100.
        const double fx = std::round(x), fy = std::round(y);
        const double fw = std::max(1.0, std::round(x + b.width() * scale) - fx);
        const double fh = std::max(1.0, std::round(y + b.height() * scale) - fy);
        windows.push_back({displays[i].id, b, Rect(fx, fy, fw, fh)});
    }
    return windows;
}

Point displayPointAt(const ViewerWindow& window, Point local) {
    // Taken from the rounded frame and not from the layout's scale, so the window's far edge maps
    // exactly to the display's far edge. Bounds 1920 wide in a frame of 960 give 2, and local x
    // 100 lies 200 points in. A frame without extent falls back to 1 instead of dividing by zero.
    const double sx = window.frame.width() > 0 ? window.bounds.width() / window.frame.width() : 1;
    const double sy = window.frame.height() > 0 ? window.bounds.height() / window.frame.height() : 1;
    return {window.bounds.minX() + local.x * sx, window.bounds.minY() + local.y * sy};
}

// With a main height of 1080, y 100 becomes 980, and a point at -50 on a display above the main
// one becomes 1130. Applying it twice gives the point back.
Point inputPointOf(Point global, double mainHeight) { return {global.x, mainHeight - global.y}; }

std::optional<std::uint16_t> macKeyCode(int key, bool keypad) {
    namespace keys = platform::keys;
    // Qt names a printable key by its character (letters in upper case).
    const bool printable = key >= 0x20 && key < 0x7f;
    // The keypad is tried first because its digits share their characters with the main row; a key
    // not found here goes on to the main tables.
    if (keypad) {
        if (printable)
            for (const keys::PrintableKey& k : keys::kKeypadKeys)
                if (k.plain == key) return k.code;
        switch (key) {
        case Qt::Key_Insert: return 0x52;
        case Qt::Key_Comma: return 0x41;
        case Qt::Key_Clear: case Qt::Key_NumLock: return keys::kKeypadClear;
        case Qt::Key_Enter: return keys::kKeypadEnter;
        default: break;  // the keypad's arrows and the like are the main keys'
        }
    }
    if (printable)
        for (const keys::PrintableKey& k : keys::kMainKeys)
            if (k.plain == key || k.shifted == key) return k.code;
    switch (key) {
    // Enter gets here only without the keypad mark and then counts as Return.
    case Qt::Key_Return: case Qt::Key_Enter: return keys::kReturn;
    // Qt reports Shift+Tab as Backtab, though it is the same physical key.
    case Qt::Key_Tab: case Qt::Key_Backtab: return keys::kTab;
    case Qt::Key_Backspace: return keys::kDelete;
    case Qt::Key_Escape: return keys::kEscape;
    // Control, Alt and Meta must be mapped as in macModifierFlags, or a modifier's key code and
    // its flag would name different Mac keys.
    case Qt::Key_Control: return keys::kCommandKey;
    case Qt::Key_Shift: return keys::kShiftKey;
    case Qt::Key_CapsLock: return keys::kCapsLockKey;
    case Qt::Key_Alt: return keys::kOptionKey;
    case Qt::Key_Meta: return keys::kControlKey;
    case Qt::Key_AltGr: return keys::kRightOption;
    case Qt::Key_VolumeUp: return 0x48;
    case Qt::Key_VolumeDown: return 0x49;
    case Qt::Key_VolumeMute: return 0x4A;
    case Qt::Key_F1: return 0x7A;
    case Qt::Key_F2: return 0x78;
    case Qt::Key_F3: return 0x63;
    case Qt::Key_F4: return 0x76;
    case Qt::Key_F5: return 0x60;
    case Qt::Key_F6: return 0x61;
    case Qt::Key_F7: return 0x62;
    case Qt::Key_F8: return 0x64;
    case Qt::Key_F9: return 0x65;
    case Qt::Key_F10: return 0x6D;
    case Qt::Key_F11: return 0x67;
    case Qt::Key_F12: return 0x6F;
    case Qt::Key_F13: return 0x69;
    case Qt::Key_F14: return 0x6B;
    case Qt::Key_F15: return 0x71;
    case Qt::Key_F16: return 0x6A;
    case Qt::Key_F17: return 0x40;
    case Qt::Key_F18: return 0x4F;
    case Qt::Key_F19: return 0x50;
    case Qt::Key_F20: return 0x5A;
    case Qt::Key_Help: case Qt::Key_Insert: return keys::kHelp;
    case Qt::Key_Home: return keys::kHome;
    case Qt::Key_PageUp: return keys::kPageUp;
    case Qt::Key_Delete: return keys::kForwardDelete;
    case Qt::Key_End: return keys::kEnd;
    case Qt::Key_PageDown: return keys::kPageDown;
    case Qt::Key_Left: return keys::kLeftArrow;
    case Qt::Key_Right: return keys::kRightArrow;
    case Qt::Key_Down: return keys::kDownArrow;
    case Qt::Key_Up: return keys::kUpArrow;
    default: return std::nullopt;
    }
}

std::uint64_t macModifierFlags(int m) {
    std::uint64_t flags = 0;
    if (m & Qt::ShiftModifier) flags |= kShift;
    if (m & Qt::ControlModifier) flags |= kCommand;
    if (m & Qt::MetaModifier) flags |= kControl;
    if (m & Qt::AltModifier) flags |= kOption;
    if (m & Qt::KeypadModifier) flags |= kNumericPad;
    return flags;
}

std::uint64_t macModifierFlagOfKey(std::uint16_t keyCode) { return platform::keys::modifierFlagOfKey(keyCode); }

}  // namespace platform::sim
