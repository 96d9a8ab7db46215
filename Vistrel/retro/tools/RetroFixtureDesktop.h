#pragma once
// The fixture desktop every retro look is shown over: windows with text, a
// terminal, colour stripes and a pixel-art game on a desktop picture. Drawn
// with QPainter at any size (the layout scales); needs a Qt GUI application
// for its fonts.
class QImage;

namespace vistrel {

QImage drawRetroFixtureDesktop(int width, int height);

}  // namespace vistrel
