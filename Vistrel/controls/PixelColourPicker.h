#pragma once
// The eyedropper: while a pick runs every screen is covered by a nearly
// transparent panel that takes the click and shows the eyedropper cursor,
// and a round preview of the pixel under the pointer follows it. Pixels are
// read from the desktop without the program's own overlay windows, so the
// colour is the one before any colour filter. Results of a cancelled or
// restarted pick (an older generation) are dropped. Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/controls/SelectiveColourView.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "platform/capture/ScreenCapture.h"
#include "platform/core/Notifications.h"
#include "platform/cursor/CursorServices.h"
#include "platform/display/Screens.h"
#include "platform/ui/Window.h"

namespace platform {
class System;
class Timer;
}  // namespace platform

namespace vistrel {

class CaptureCPUSettings;
class PixelColourPicker;

inline constexpr const char* kPickPermissionMessage = "Screen Recording access is needed to pick a colour from your displays.";
inline constexpr const char* kPickSampleMessage =
    "The colour could not be sampled. Please check Screen Recording access and try the eyedropper again.";

// One backing pixel under `point` (screens' convention) on `screen`, in the
// global top-left coordinates of capture; `mainTop` is the first screen's top edge.
platform::Rect pixelSampleRect(const platform::ScreenInfo& screen, platform::Point point, double mainTop);
// The eyedropper cursor (28 x 28, hot spot at the tip).
const platform::CursorImage& eyedropperCursor();

class PixelPreviewView final : public platform::ui::View {
public:
    using View::View;
    std::optional<std::vector<double>> colour;
    void drawRect(QPainter& painter, const QRectF& dirty) override;
};

class PixelPickerView final : public platform::ui::View {
public:
    explicit PixelPickerView(std::weak_ptr<PixelColourPicker*> picker) : picker_(std::move(picker)) {}
    bool acceptsFirstResponder() const override { return true; }
    void mouseDown(const platform::ui::Event& event) override;
    void rightMouseDown(const platform::ui::Event& event) override;
    bool keyDown(const platform::ui::Event& event) override;
    // Black at alpha 0.001, so the panel takes the clicks.
    void drawRect(QPainter& painter, const QRectF& dirty) override;

private:
    std::weak_ptr<PixelColourPicker*> picker_;
};

class PixelPickerPanel final : public platform::ui::Window {
public:
    using Window::Window;
    bool canBecomeKeyWindow() const override { return true; }
    platform::Rect constrainFrameRect(platform::Rect frame) const override { return frame; }
};

class PixelColourPreviewPanel final : public platform::ui::Window {
public:
    using Window::Window;
    bool canBecomeKeyWindow() const override { return false; }
    platform::Rect constrainFrameRect(platform::Rect frame) const override { return frame; }
};

class PixelColourPicker final : public ColourPicking {
public:
    PixelColourPicker(platform::System& system, CaptureCPUSettings& cpu);
    ~PixelColourPicker() override;
    PixelColourPicker(const PixelColourPicker&) = delete;
    PixelColourPicker& operator=(const PixelColourPicker&) = delete;

    bool active = false;
    std::unique_ptr<PixelColourPreviewPanel> preview;
    PixelPreviewView* previewView = nullptr;
    std::vector<std::unique_ptr<PixelPickerPanel>> panels;
    std::shared_ptr<platform::Timer> timer;
    bool busy = false;
    bool committing = false;
    std::map<platform::DisplayID, std::pair<platform::capture::ContentFilter, platform::Rect>> filters;
    int generation = 0;
    Completion completion;
    Failure failure;
    platform::ui::Window* returnWindow = nullptr;

    void begin(platform::ui::Window* window, Completion completion, Failure failure);
    void start(platform::ui::Window* window, Completion c, Failure f) override { begin(window, std::move(c), std::move(f)); }
    void cancel() override;
    void commit();
    void updatePreview();
    // Reads one pixel of a display; none when it cannot.
    void sample(platform::DisplayID display, const platform::Rect& rect,
                std::function<void(std::optional<std::vector<double>>)> done);

private:
    std::optional<platform::ScreenInfo> screenUnderPointer(platform::Point* pointer) const;
    void prepareFilters();
    void setCursor(const std::optional<platform::CursorImage>& image);

    platform::System& system_;
    CaptureCPUSettings& cpu_;
    std::vector<platform::ObserverToken> observers_;
    std::shared_ptr<PixelColourPicker*> self_;
};

}  // namespace vistrel
