#pragma once
// The frame artwork drawn around the filtered picture, above it in the
// overlay: a bezel cut in a 3 x 3 grid around the screen opening, the side
// panels of an arcade cabinet (with the neighbouring cabinets on ultrawide
// displays), or a user frame. The model keeps eight pieces, the even-odd
// opening mask and the rim; they are drawn with QPainter into the artwork
// layer's picture, cached until the state changes. While the pointer rests
// on the frame the artwork fades out ("pointerFade", 0.3 s). Main thread only.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QRectF>

#include "Vistrel/colour/RetroSettings.h"
#include "platform/display/DisplayTypes.h"

namespace platform {
class Layer;
class NotificationCenter;
class RunLoop;
class Timer;
class ObserverToken;
}  // namespace platform

namespace vistrel {

class UserRetroFrames;

// The glass rectangle inside a frame of that filter.
platform::Rect retroPictureRect(RetroFilter filter, const platform::Rect& frame);
// The screen opening of a bezel style within the bounds.
platform::Rect retroOpeningRect(RetroFilter style, const platform::Rect& bounds);

class RetroSurroundView {
public:
    // What the view reads from its window and the system; tests drive them.
    struct Environment {
        platform::RunLoop* runLoop = nullptr;                         // the main run loop; none: no hover timer
        std::function<std::optional<platform::Point>()> pointer;      // screen coordinates, y up
        std::function<bool()> darkAppearance;                         // systemAppearanceIsDark when empty
        std::function<double()> backingScale;                         // 2 when empty
        UserRetroFrames* userFrames = nullptr;                        // none: a user's frame is never shown
        platform::NotificationCenter* notifications = nullptr;        // where VistrelUserFramesChanged arrives
    };
    struct Piece {
        bool hidden = true;
        platform::Rect frame;   // view coordinates, y up
        QRectF source;          // the cut of the picture, in its pixels (y down)
        bool mirrored = false;  // scaled by -1 horizontally
        bool aspectFill = false;
        int image = 0;          // 0: the frame picture, 1: the neighbours picture
    };

    RetroSurroundView();
    explicit RetroSurroundView(Environment environment);
    ~RetroSurroundView();

    const std::shared_ptr<platform::Layer>& layer() const { return layer_; }
    const std::shared_ptr<platform::Layer>& artworkLayer() const { return artwork_; }
    platform::Rect frame() const { return frame_; }
    void setFrame(const platform::Rect& frame);
    // Where the view lies on the screen and whether its window is visible.
    void setWindow(std::optional<platform::Rect> screenFrame, bool visible = true);

    // Lays the frame out for the settings' frame choice; no frame, no artwork
    // or a frame not wider than tall hides it.
    void update(const RetroSettings& settings);
    // The view's opacity (the capture's colour blend), clamped to 0...1 without
    // animation; the hover timer runs only while it is above 0.
    void setPresentationAmount(double amount);
    // Hides the frame (a stopping capture, or nothing to show) and stops hovering.
    void hideFrame();
    void layout();
    void updateHover();
    // Runs update() again with the settings (the user frames changed).
    void userFramesChanged();

    bool allowsHoverFade = true;
    // The captured picture holds portrait content (set by the renderer's probe).
    bool portraitContentDetected = false;
    // The fullscreen Space the display shows, if any (set by the capture).
    std::function<std::optional<std::string>()> fullscreenSpace;

    // The model, for the overlay and tests.
    bool isVisible() const { return visible_; }
    const std::array<Piece, 8>& pieces() const { return pieces_; }
    std::optional<platform::Rect> opening() const { return opening_; }  // the cut-out (inner path's box)
    double openingRadius() const { return openingRadius_; }
    std::optional<platform::Rect> hoverAperture() const { return hoverAperture_; }
    bool rimShown() const { return rimShown_; }
    bool pointerOverFrame() const { return pointerOverFrame_; }
    double presentationAmount() const { return presentationAmount_; }
    std::optional<RetroFilter> chosen() const { return chosen_; }
    const std::optional<std::string>& chosenCustom() const { return chosenCustom_; }
    const std::vector<std::uint8_t>& alphaPixels() const { return alphaPixels_; }
    bool hoverTimerRunning() const;
    const RetroSettings& settings() const { return settings_; }
    platform::Rect artworkRect() const;
    // The artwork as drawn (bounds x scale pixels), cached until the state changes.
    const QImage& picture();

private:
    // Checked against the environment's loop; a view without one (an
    // offscreen picture) has nothing to check against.
    void assertOnMainThread() const;
    platform::Rect bounds() const { return {0, 0, frame_.width(), frame_.height()}; }
    RetroFilter normalisedStyle(const RetroSettings& s) const;
    bool dark() const;
    void startHoverTracking();
    void stopTimer();
    void setPointerOverFrame(bool over);
    void updateNeighbours();
    void layoutNeighbours();
    void setVisible(bool visible);
    void invalidate();

    Environment environment_;
    std::shared_ptr<platform::Layer> layer_;
    std::shared_ptr<platform::Layer> artwork_;
    std::array<Piece, 8> pieces_{};
    platform::Rect frame_;
    std::optional<platform::Rect> screenFrame_;
    bool windowVisible_ = false;
    bool visible_ = false;
    bool artworkBlack_ = true;
    bool masked_ = true;
    bool rimShown_ = true;
    std::optional<platform::Rect> opening_;
    double openingRadius_ = 0;
    double hoverRadius_ = 0;
    std::shared_ptr<platform::Timer> hoverTimer_;
    std::optional<platform::Rect> hoverAperture_;
    bool pointerOverFrame_ = false;
    std::optional<platform::Point> launchPointer_;
    double presentationAmount_ = 1;
    std::optional<RetroFilter> chosen_;
    std::optional<std::string> chosenCustom_;
    std::vector<std::uint8_t> alphaPixels_;
    RetroSettings settings_;
    QImage image_;       // the frame picture in use
    QImage neighbours_;  // the neighbours picture in use
    QImage picture_;     // the drawn artwork
    bool pictureValid_ = false;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
    std::unique_ptr<platform::ObserverToken> userFramesObserver_;
};

}  // namespace vistrel
