#include "platform/sim/ViewerLayout.h"

#include <algorithm>
#include <cmath>

#include <QtCore/qnamespace.h>

namespace platform::sim {

namespace {

// NSEventModifierFlags.
constexpr std::uint64_t kCapsLock = 1u << 16;
constexpr std::uint64_t kShift = 1u << 17;
constexpr std::uint64_t kControl = 1u << 18;
constexpr std::uint64_t kOption = 1u << 19;
constexpr std::uint64_t kCommand = 1u << 20;
constexpr std::uint64_t kNumericPad = 1u << 21;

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
        for (std::size_t j = 0; j < i; ++j) repeats[i] += displays[j].bounds == b;
        mostRepeats = std::max(mostRepeats, repeats[i]);
        if (repeats[i] == 0) lefts.push_back(b.minX()), tops.push_back(b.minY());
    }
    std::sort(lefts.begin(), lefts.end());
    lefts.erase(std::unique(lefts.begin(), lefts.end()), lefts.end());
    std::sort(tops.begin(), tops.end());
    tops.erase(std::unique(tops.begin(), tops.end()), tops.end());
    const double roomX = gap.width * double(lefts.size() - 1) + gap.height * mostRepeats;
    const double roomY = gap.height * double(tops.size() - 1) + gap.height * mostRepeats;
    const double boxWidth = std::max(1.0, x1 - x0), boxHeight = std::max(1.0, y1 - y0);
    double scale = std::min({1.0, (available.width() - roomX) / boxWidth, (available.height() - roomY) / boxHeight});
    scale = std::max(scale, 0.02);
    const double left = available.minX() + std::max(0.0, (available.width() - (boxWidth * scale + roomX)) / 2);
    const double top = available.minY() + std::max(0.0, (available.height() - (boxHeight * scale + roomY)) / 2);
    for (std::size_t i = 0; i < displays.size(); ++i) {
        const Rect& b = displays[i].bounds;
        const double shift = gap.height * repeats[i];
        const double x = left + (b.minX() - x0) * scale + gap.width * double(indexIn(lefts, b.minX())) + shift;
        const double y = top + (b.minY() - y0) * scale + gap.height * double(indexIn(tops, b.minY())) + shift;
        const double fx = std::round(x), fy = std::round(y);
        const double fw = std::max(1.0, std::round(x + b.width() * scale) - fx);
        const double fh = std::max(1.0, std::round(y + b.height() * scale) - fy);
        windows.push_back({displays[i].id, b, Rect(fx, fy, fw, fh)});
    }
    return windows;
}

Point displayPointAt(const ViewerWindow& window, Point local) {
    const double sx = window.frame.width() > 0 ? window.bounds.width() / window.frame.width() : 1;
    const double sy = window.frame.height() > 0 ? window.bounds.height() / window.frame.height() : 1;
    return {window.bounds.minX() + local.x * sx, window.bounds.minY() + local.y * sy};
}

Point inputPointOf(Point global, double mainHeight) { return {global.x, mainHeight - global.y}; }

std::optional<std::uint16_t> macKeyCode(int key, bool keypad) {
    if (keypad) {
        switch (key) {
        case Qt::Key_0: case Qt::Key_Insert: return 0x52;
        case Qt::Key_1: return 0x53;
        case Qt::Key_2: return 0x54;
        case Qt::Key_3: return 0x55;
        case Qt::Key_4: return 0x56;
        case Qt::Key_5: return 0x57;
        case Qt::Key_6: return 0x58;
        case Qt::Key_7: return 0x59;
        case Qt::Key_8: return 0x5B;
        case Qt::Key_9: return 0x5C;
        case Qt::Key_Period: case Qt::Key_Comma: return 0x41;
        case Qt::Key_Asterisk: return 0x43;
        case Qt::Key_Plus: return 0x45;
        case Qt::Key_Clear: case Qt::Key_NumLock: return 0x47;
        case Qt::Key_Slash: return 0x4B;
        case Qt::Key_Enter: return 0x4C;
        case Qt::Key_Minus: return 0x4E;
        case Qt::Key_Equal: return 0x51;
        default: break;  // the keypad's arrows and the like are the main keys'
        }
    }
    switch (key) {
    case Qt::Key_A: return 0x00;
    case Qt::Key_S: return 0x01;
    case Qt::Key_D: return 0x02;
    case Qt::Key_F: return 0x03;
    case Qt::Key_H: return 0x04;
    case Qt::Key_G: return 0x05;
    case Qt::Key_Z: return 0x06;
    case Qt::Key_X: return 0x07;
    case Qt::Key_C: return 0x08;
    case Qt::Key_V: return 0x09;
    case Qt::Key_B: return 0x0B;
    case Qt::Key_Q: return 0x0C;
    case Qt::Key_W: return 0x0D;
    case Qt::Key_E: return 0x0E;
    case Qt::Key_R: return 0x0F;
    case Qt::Key_Y: return 0x10;
    case Qt::Key_T: return 0x11;
    case Qt::Key_1: case Qt::Key_Exclam: return 0x12;
    case Qt::Key_2: case Qt::Key_At: return 0x13;
    case Qt::Key_3: case Qt::Key_NumberSign: return 0x14;
    case Qt::Key_4: case Qt::Key_Dollar: return 0x15;
    case Qt::Key_6: case Qt::Key_AsciiCircum: return 0x16;
    case Qt::Key_5: case Qt::Key_Percent: return 0x17;
    case Qt::Key_Equal: case Qt::Key_Plus: return 0x18;
    case Qt::Key_9: case Qt::Key_ParenLeft: return 0x19;
    case Qt::Key_7: case Qt::Key_Ampersand: return 0x1A;
    case Qt::Key_Minus: case Qt::Key_Underscore: return 0x1B;
    case Qt::Key_8: case Qt::Key_Asterisk: return 0x1C;
    case Qt::Key_0: case Qt::Key_ParenRight: return 0x1D;
    case Qt::Key_BracketRight: case Qt::Key_BraceRight: return 0x1E;
    case Qt::Key_O: return 0x1F;
    case Qt::Key_U: return 0x20;
    case Qt::Key_BracketLeft: case Qt::Key_BraceLeft: return 0x21;
    case Qt::Key_I: return 0x22;
    case Qt::Key_P: return 0x23;
    case Qt::Key_Return: case Qt::Key_Enter: return 0x24;
    case Qt::Key_L: return 0x25;
    case Qt::Key_J: return 0x26;
    case Qt::Key_Apostrophe: case Qt::Key_QuoteDbl: return 0x27;
    case Qt::Key_K: return 0x28;
    case Qt::Key_Semicolon: case Qt::Key_Colon: return 0x29;
    case Qt::Key_Backslash: case Qt::Key_Bar: return 0x2A;
    case Qt::Key_Comma: case Qt::Key_Less: return 0x2B;
    case Qt::Key_Slash: case Qt::Key_Question: return 0x2C;
    case Qt::Key_N: return 0x2D;
    case Qt::Key_M: return 0x2E;
    case Qt::Key_Period: case Qt::Key_Greater: return 0x2F;
    case Qt::Key_Tab: case Qt::Key_Backtab: return 0x30;
    case Qt::Key_Space: return 0x31;
    case Qt::Key_QuoteLeft: case Qt::Key_AsciiTilde: return 0x32;
    case Qt::Key_Backspace: return 0x33;
    case Qt::Key_Escape: return 0x35;
    case Qt::Key_Control: return 0x37;  // Command
    case Qt::Key_Shift: return 0x38;
    case Qt::Key_CapsLock: return 0x39;
    case Qt::Key_Alt: return 0x3A;      // Option
    case Qt::Key_Meta: return 0x3B;     // Control
    case Qt::Key_AltGr: return 0x3D;    // right Option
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
    case Qt::Key_Help: case Qt::Key_Insert: return 0x72;
    case Qt::Key_Home: return 0x73;
    case Qt::Key_PageUp: return 0x74;
    case Qt::Key_Delete: return 0x75;
    case Qt::Key_End: return 0x77;
    case Qt::Key_PageDown: return 0x79;
    case Qt::Key_Left: return 0x7B;
    case Qt::Key_Right: return 0x7C;
    case Qt::Key_Down: return 0x7D;
    case Qt::Key_Up: return 0x7E;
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

std::uint64_t macModifierFlagOfKey(std::uint16_t keyCode) {
    switch (keyCode) {
    case 0x37: case 0x36: return kCommand;
    case 0x38: case 0x3C: return kShift;
    case 0x39: return kCapsLock;
    case 0x3A: case 0x3D: return kOption;
    case 0x3B: case 0x3E: return kControl;
    default: return 0;
    }
}

}  // namespace platform::sim
