/*
 * Applies saturation, brightness and contrast lazily: outputImage wraps the input in a node, and
 * the node runs the row kernel only when its pixels are evaluated.
 */
#include "platform/imaging/ColourControls.h"

#include "platform/imaging/RowKernels.h"

namespace platform::imaging {
namespace {

class ColourControlsNode final : public ImageNode {
public:
    // The base class is initialised before input_, so the extent is read before the image is moved
    // from.
    ColourControlsNode(Image input, float s, float b, float c)
        : ImageNode(input.extent()), input_(std::move(input)), saturation_(s), brightness_(b), contrast_(c) {}
    void evaluate(Evaluation& e, int x0, int y, int n, PixelSpan out) const override {
        PixelSpan in = e.input(input_, x0, y, n);
        rowKernels().colourControls(in, out, paddedLength(n), saturation_, brightness_, contrast_);
    }

private:
    Image input_;
    float saturation_, brightness_, contrast_;
};

}  // namespace

std::optional<Image> ColourControls::outputImage() const {
    if (!input_ || input_->isEmpty()) return std::nullopt;
    // Neutral settings return the input itself, which saves a node and a pass over each row.
    if (saturation_ == 1 && brightness_ == 0 && contrast_ == 1) return *input_;
    return Image(std::make_shared<ColourControlsNode>(*input_, float(saturation_), float(brightness_), float(contrast_)));
}

}  // namespace platform::imaging
