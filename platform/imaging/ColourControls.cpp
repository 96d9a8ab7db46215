#include "platform/imaging/ColourControls.h"

#include "platform/gpu/Lanes.h"

namespace platform::imaging {
namespace {

using namespace platform::gpu;

PLATFORM_KERNEL_CLONES
void colourControlsRow(PixelSpan in, PixelSpan out, int count, float saturation, float brightness, float contrast) {
    bool simple = brightness == 0 && contrast == 1;
    for (int i = 0; i < count; i += kLaneCount) {
        FloatLanes r = loadLanes(in.r + i), g = loadLanes(in.g + i), b = loadLanes(in.b + i), a = loadLanes(in.a + i);
        if (!simple) {
            FloatLanes inv = select(a > 0.0f, 1.0f / a, FloatLanes{});
            r *= inv;
            g *= inv;
            b *= inv;
        }
        // Mixing premultiplied values with their luminance equals mixing the
        // straight colour: both are linear in the colour.
        FloatLanes y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
        r = y + (r - y) * saturation;
        g = y + (g - y) * saturation;
        b = y + (b - y) * saturation;
        if (!simple) {
            r = ((r + brightness) - 0.5f) * contrast + 0.5f;
            g = ((g + brightness) - 0.5f) * contrast + 0.5f;
            b = ((b + brightness) - 0.5f) * contrast + 0.5f;
            r *= a;
            g *= a;
            b *= a;
        }
        storeLanes(out.r + i, r);
        storeLanes(out.g + i, g);
        storeLanes(out.b + i, b);
        storeLanes(out.a + i, a);
    }
}

class ColourControlsNode final : public ImageNode {
public:
    ColourControlsNode(Image input, float s, float b, float c)
        : ImageNode(input.extent()), input_(std::move(input)), saturation_(s), brightness_(b), contrast_(c) {}
    void evaluate(Evaluation& e, int x0, int y, int n, PixelSpan out) const override {
        PixelSpan in = e.input(input_, x0, y, n);
        colourControlsRow(in, out, paddedLength(n), saturation_, brightness_, contrast_);
    }

private:
    Image input_;
    float saturation_, brightness_, contrast_;
};

}  // namespace

std::optional<Image> ColourControls::outputImage() const {
    if (!input_ || input_->isEmpty()) return std::nullopt;
    if (saturation_ == 1 && brightness_ == 0 && contrast_ == 1) return *input_;
    return Image(std::make_shared<ColourControlsNode>(*input_, float(saturation_), float(brightness_), float(contrast_)));
}

}  // namespace platform::imaging
