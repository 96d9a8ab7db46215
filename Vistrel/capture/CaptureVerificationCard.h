#pragma once
// The moving test card of a verification run: twelve cells whose colours
// shift every tick and the tick number, so a frozen capture or a stalled
// presentation shows in the picture. Main thread only.
#include <memory>

class QImage;
class QPainter;

namespace platform {
class ServerWindow;
}

namespace vistrel {

class CaptureVerificationCard {
public:
    int tick = 0;

    // The sRGB colour (0...1 each) of the cell in `row` (0...2, counted from
    // the bottom) and `column` (0...3) at `tick`.
    struct Colour {
        double red, green, blue;
    };
    static Colour cellColour(int row, int column, int tick);

    // Draws the card over a `width` x `height` point area (top-left origin).
    void draw(QPainter& painter, int width, int height) const;
    QImage render(int width, int height) const;
    // Draws the card into the window's content at the window's size.
    void display(platform::ServerWindow& window) const;
};

}  // namespace vistrel
