#pragma once
// The built-in colour-controls filter ("CIColorControls"): saturation,
// brightness and contrast of an image in the working space. Saturation mixes
// each pixel with its Rec. 709 luminance; brightness adds; contrast scales
// about 0.5. Not thread-safe; one filter is reused by one thread.
#include <memory>
#include <optional>

#include "platform/imaging/Image.h"

namespace platform::imaging {

class ColourControls {
public:
    static constexpr const char* kName = "CIColorControls";
    static std::shared_ptr<ColourControls> make() { return std::make_shared<ColourControls>(); }

    void setInputImage(std::optional<Image> image) { input_ = std::move(image); }
    void setSaturation(double v) { saturation_ = v; }
    void setBrightness(double v) { brightness_ = v; }
    void setContrast(double v) { contrast_ = v; }
    const std::optional<Image>& inputImage() const { return input_; }

    // None without an input image.
    std::optional<Image> outputImage() const;

private:
    std::optional<Image> input_;
    double saturation_ = 1;
    double brightness_ = 0;
    double contrast_ = 1;
};

}  // namespace platform::imaging
