/*
 * Runs one eyedropper pick from start to clean-up. begin() covers the screens with panels, asks
 * the capture service for its windows and displays, and starts a timer that moves the preview and
 * samples the pixel under the pointer. A click or Return leads to commit(), which stops the timer
 * and takes one last sample; Escape, a right click, a change of screens, sleep or a lower CPU mode
 * leads to cancel(). Answers arrive later, so they carry a weak handle to the picker and the
 * generation they were started in, and check both before touching state. cancel() does the
 * tear-down for all endings and empties the callbacks, so an outcome copies its callback first and
 * calls it afterwards.
 */
#include "Vistrel/controls/PixelColourPicker.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/ui/ThemedDrawing.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "platform/core/MainThread.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/permissions/Permissions.h"
#include "platform/ui/Application.h"

namespace vistrel {

namespace {

constexpr std::uint32_t kAllSpacesStationaryAuxiliary = 337;

}  // namespace

// Snaps the point down to the backing pixel grid and turns the upward y axis into a downward one.
// With scale 2, a frame at (0, 0) of height 900 and `mainTop` 900, the point (10.3, 899.2) gives x
// = floor(20.6) / 2 = 10 and y = floor(1.6) / 2 = 0.5, with sides of 0.5.
platform::Rect pixelSampleRect(const platform::ScreenInfo& screen, platform::Point p, double mainTop) {
    // A scale below 1, zero included, counts as 1, so the divisions by `k` stay defined.
    const double k = std::max(screen.backingScaleFactor, 1.0);
    const platform::Rect& f = screen.frame;
    const double top = f.origin.y + f.size.height;
    // The floor is taken relative to the screen's own corner, so the grid lines up with that
    // screen's pixels wherever it sits. `mainTop - top` is how far the screen's top lies below the
    // first screen's, and is negative for one that reaches higher.
    return platform::Rect(f.origin.x + std::floor(k * (p.x - f.origin.x)) / k,
                          mainTop - top + std::floor(k * (top - p.y)) / k, 1 / k, 1 / k);
}

// The image is painted once, on the first call, and the reference stays valid afterwards because
// the cursor is a function-local static.
const platform::CursorImage& eyedropperCursor() {
    static const platform::CursorImage cursor = [] {
        QImage image(28, 28, QImage::Format_RGBA8888_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        // Drawn with the origin at the bottom left, as designed.
        p.translate(0, 28);
        p.scale(1, -1);
        QPainterPath body;
        body.moveTo(3, 3);
        for (QPointF at : {QPointF(5, 10), QPointF(17, 22), QPointF(23, 16), QPointF(11, 4)}) body.lineTo(at);
        body.closeSubpath();
        p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::black);
        p.drawPath(body);
        // The white line is 4 wide and the black one over it 2, which leaves a white rim of 1 on
        // both sides and keeps the shape visible on dark and light backgrounds.
        p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(13, 23), QPointF(24, 12));
        p.setPen(QPen(Qt::black, 2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(13, 23), QPointF(24, 12));
        // Painting has to end before the pixels are copied out of the image.
        p.end();
        platform::CursorImage c;
        c.width = c.height = 28;
        // The tip is drawn at (3, 3) with y pointing up; after the flip it lies at 28 - 3 = 25
        // from the top, which is where the hot spot must be.
        c.hotSpot = platform::Point{3, 25};
        // A row is 28 x 4 = 112 bytes, already a multiple of four, so the copy holds no padding
        // between rows.
        c.pixels.assign(image.constBits(), image.constBits() + image.sizeInBytes());
        return c;
    }();
    return cursor;
}

void PixelPreviewView::drawRect(QPainter& painter, const QRectF&) {
    platform::assertMainThread();
    // Nothing is drawn without a colour, so the preview is empty until the first sample arrives
    // and again after a failed one. The size test guards the three index reads below.
    if (!colour || colour->size() < 3) return;
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath dot;
    // The inset turns the 64-point view into a 50-point circle and keeps the outline, which
    // reaches 1 point beyond the path, inside the view.
    dot.addEllipse(bounds().adjusted(7, 7, -7, -7));
    const auto& c = *colour;
    fillWithShadow(painter, dot, QColor::fromRgbF(float(c[0]), float(c[1]), float(c[2])), 0.35, 5, 0);
    painter.strokePath(dot, QPen(QColor::fromRgbF(1, 1, 1, 0.9f), 2));
}

void PixelPickerView::mouseDown(const platform::ui::Event&) {
    platform::assertMainThread();
    if (auto picker = picker_.lock()) (*picker)->commit();
}

void PixelPickerView::rightMouseDown(const platform::ui::Event&) {
    platform::assertMainThread();
    // cancel() clears the panels, this view's own window among them, so nothing here uses the view
    // after the call.
    if (auto picker = picker_.lock()) (*picker)->cancel();
}

// While the picker exists, other keys are reported as handled too, so they go no further during a
// pick. The result is false only once the picker is gone.
bool PixelPickerView::keyDown(const platform::ui::Event& event) {
    platform::assertMainThread();
    auto picker = picker_.lock();
    if (!picker) return false;
    if (event.key == platform::ui::Key::escape) (*picker)->cancel();
    else if (event.key == platform::ui::Key::returnKey) (*picker)->commit();
    return true;
}

void PixelPickerView::drawRect(QPainter& painter, const QRectF&) {
    platform::assertMainThread();
    painter.fillRect(bounds(), QColor::fromRgbF(0, 0, 0, 0.001f));
}

// `self_` is a shared pointer to a raw `this`; callbacks keep weak copies of it and so can tell
// whether the picker still exists without owning it. The preview window is made once here and kept
// between picks, while the panels are made anew by begin().
PixelColourPicker::PixelColourPicker(platform::System& system, CaptureCPUSettings& cpu)
    : system_(system), cpu_(cpu), self_(std::make_shared<PixelColourPicker*>(this)) {
    preview = std::make_unique<PixelColourPreviewPanel>(platform::Rect(0, 0, 64, 64), platform::ui::style::borderless);
    previewView = new PixelPreviewView();
    previewView->setFrame(QRectF(0, 0, 64, 64));
    preview->setContentView(previewView);
    preview->setOpaque(false);
    preview->setHasShadow(false);
    // The preview sits close to the pointer, so it must let clicks through to the picker panel.
    preview->setIgnoresMouseEvents(true);
    preview->setCollectionBehavior(kAllSpacesStationaryAuxiliary);
    preview->setLevel(999);
    // Almost invisible is the preview's resting state: the window stays ordered in,
    // updatePreview() raises the alpha to 1 and cancel() brings it back to this value.
    preview->setAlphaValue(0.001);
    preview->orderFront();
    std::weak_ptr<PixelColourPicker*> weak = self_;
    auto& centre = system_.notificationCenter();
    // The panels and filters were built for the old set of screens, so a change ends the pick
    // instead of adapting it.
    observers_.push_back(centre.addObserver(platform::kScreenParametersChangedNotification,
                                            [weak](const platform::Notification&) {
                                                if (auto self = weak.lock()) (*self)->cancel();
                                            }));
    // Only a change to a lower mode ends the pick, matching begin(), which refuses to start in
    // such a mode.
    observers_.push_back(centre.addObserver(kCaptureCPUChangedNotification, [weak](const platform::Notification&) {
        if (auto self = weak.lock())
            if (isLowerCPUMode((*self)->cpu_.mode())) (*self)->cancel();
    }));
    observers_.push_back(centre.addObserver(kWorkspaceWillSleepNotification, [weak](const platform::Notification&) {
        if (auto self = weak.lock()) (*self)->cancel();
    }));
}

// Dropping `self_` comes first: from then on a timer tick, a posted task or a capture answer finds
// its weak handle expired and does nothing.
PixelColourPicker::~PixelColourPicker() {
    self_.reset();
    if (timer) timer->cancel();
}

void PixelColourPicker::setCursor(const std::optional<platform::CursorImage>& image) {
    auto* cursor = system_.find<platform::CursorServices>();
    if (cursor && image) cursor->setCurrentCursor(*image);
}

// Starting again replaces a running pick: cancel() ends that one without calling its callbacks.
// Missing screen capture permission is reported through `onFailure`, whereas a lower CPU mode
// returns without calling either callback.
void PixelColourPicker::begin(platform::ui::Window* window, Completion onCompletion, Failure onFailure) {
    platform::assertMainThread();
    cancel();
    if (isLowerCPUMode(cpu_.mode())) return;
    auto* permissions = system_.find<platform::Permissions>();
    if (!permissions || !permissions->preflightScreenCaptureAccess()) {
        if (onFailure) onFailure(kPickPermissionMessage);
        return;
    }
    // Stored after cancel(), which would otherwise empty them again.
    completion = std::move(onCompletion);
    failure = std::move(onFailure);
    returnWindow = window;
    active = true;
    // `active` alone could not tell this pick from the one it replaced, so late answers compare
    // this number as well.
    ++generation;
    auto* screens = system_.find<platform::Screens>();
    for (const platform::ScreenInfo& screen : screens ? screens->screens() : std::vector<platform::ScreenInfo>{}) {
        auto panel = std::make_unique<PixelPickerPanel>(screen.frame, platform::ui::style::borderless);
        auto* view = new PixelPickerView(self_);
        view->setFrame(QRectF(0, 0, screen.frame.size.width, screen.frame.size.height));
        panel->setContentView(view);
        panel->setOpaque(false);
        panel->setHasShadow(false);
        panel->setAcceptsMouseMovedEvents(true);
        panel->setLevel(1001);
        panel->setCollectionBehavior(kAllSpacesStationaryAuxiliary);
        panel->makeFirstResponder(view);
        panel->orderFront();
        panels.push_back(std::move(panel));
    }
    // One panel has to be the key window for Escape and Return to reach a picker view, whichever
    // screen the pointer is on.
    if (!panels.empty()) panels.front()->makeKeyAndOrderFront();
    setCursor(eyedropperCursor());
    previewView->colour.reset();
    previewView->setNeedsDisplay();
    // Called once the panels exist, because their window numbers are among those to be left out of
    // the samples.
    prepareFilters();
    std::weak_ptr<PixelColourPicker*> weak = self_;
    // Polling, rather than following mouse moves, also refreshes the colour when the pointer rests
    // over changing content.
    timer = system_.mainRunLoop().scheduleRepeating(platform::Seconds(1.0 / 30), [weak] {
        if (auto self = weak.lock()) (*self)->updatePreview();
    });
    updatePreview();
}

// Asks once per pick for the windows and displays and stores one filter per display, together with
// the display's frame. Until the answer arrives `filters` is empty: updatePreview() leaves the
// preview hidden, and a commit() ends with the sampling message.
void PixelColourPicker::prepareFilters() {
    const int started = generation;
    std::weak_ptr<PixelColourPicker*> weak = self_;
    auto fail = [weak, started] {
        auto self = weak.lock();
        if (!self || !(*self)->active || (*self)->generation != started) return;
        // Copied because cancel() empties the member. Calling it last also lets the receiver start
        // a new pick from inside it.
        Failure f = (*self)->failure;
        (*self)->cancel();
        if (f) f(kPickPermissionMessage);
    };
    auto* capture = system_.find<platform::capture::ScreenCapture>();
    if (!capture) {
        // Posted rather than called: begin() is still running and would go on to start a timer for
        // a pick that had already been cancelled.
        system_.mainRunLoop().post(fail);
        return;
    }
    platform::capture::ShareableContentOptions options;
    options.excludeDesktopWindows = false;
    options.onScreenWindowsOnly = false;
    capture->getShareableContent(options, [weak, started, fail](platform::Result<platform::capture::ShareableContent> content) {
        auto self = weak.lock();
        if (!self) return;
        PixelColourPicker& picker = **self;
        if (!picker.active || picker.generation != started) return;
        if (!content) {
            fail();
            return;
        }
        // The program's own overlays and the picker's windows stay out of every sample.
        std::set<platform::capture::WindowID> own;
        for (int number : ClickThroughCaptureWindow::allWindowNumbers()) own.insert(std::uint32_t(number));
        for (const auto& panel : picker.panels) own.insert(std::uint32_t(panel->windowNumber()));
        own.insert(std::uint32_t(picker.preview->windowNumber()));
        std::vector<platform::capture::ShareableWindow> excluded;
        for (const auto& w : content->windows)
            if (own.count(w.windowID)) excluded.push_back(w);
        for (const auto& display : content->displays)
            picker.filters[display.displayID] = {platform::capture::ContentFilter::display(display, excluded), display.frame};
        picker.updatePreview();
    });
}

// Frames are half open, so of two screens covering x 0 to 1440 and 1440 to 2880, the point 1440
// belongs to the second alone. `pointer` is left unset when a service is missing, so callers read
// it only after a screen has been returned.
std::optional<platform::ScreenInfo> PixelColourPicker::screenUnderPointer(platform::Point* pointer) const {
    auto* screens = system_.find<platform::Screens>();
    auto* cursor = system_.find<platform::CursorServices>();
    if (!screens || !cursor) return std::nullopt;
    *pointer = cursor->pointerLocation();
    for (const platform::ScreenInfo& screen : screens->screens()) {
        const platform::Rect& f = screen.frame;
        if (pointer->x >= f.origin.x && pointer->x < f.origin.x + f.size.width && pointer->y >= f.origin.y &&
            pointer->y < f.origin.y + f.size.height)
            return screen.displayID == platform::kNoDisplay ? std::nullopt : std::optional(screen);
    }
    return std::nullopt;
}

// The first screen's top edge is the zero line of the top-left coordinates that pixelSampleRect()
// produces; without screens it is 0.
static double mainTopEdge(platform::System& system) {
    auto* screens = system.find<platform::Screens>();
    const auto list = screens ? screens->screens() : std::vector<platform::ScreenInfo>{};
    return list.empty() ? 0 : list.front().frame.origin.y + list.front().frame.size.height;
}

// Runs on each timer tick and once more when the filters arrive. Moving the preview and sampling
// are separate steps: the window follows the pointer even while an earlier sample is still on its
// way.
void PixelColourPicker::updatePreview() {
    platform::assertMainThread();
    if (!active || committing) return;
    // Set again on each pass, not just in begin(), so that a cursor set by something else in the
    // meantime does not stay.
    setCursor(eyedropperCursor());
    platform::Point pointer;
    const auto screen = screenUnderPointer(&pointer);
    if (!screen || !filters.count(screen->displayID)) return;
    const platform::Rect& f = screen->frame;
    // The preview is 64 wide and stands 22 to the right of the pointer, or 22 to its left (64 + 22
    // = 86) where it would cross the right edge. On a screen from 0 to 1440, a pointer at 1360
    // would need 1446, so x becomes 1274.
    double x = pointer.x + 22 + 64 > f.origin.x + f.size.width ? pointer.x - 86 : pointer.x + 22;
    x = std::max(x, f.origin.x);
    // With y pointing up, 76 puts the preview's top 12 below the pointer. Near the bottom it goes
    // 16 above instead: at y = 50 on a screen starting at 0, 50 - 76 is negative, so y becomes 66.
    double y = pointer.y - 76 < f.origin.y ? pointer.y + 16 : pointer.y - 76;
    y = std::min(std::max(y, f.origin.y), f.origin.y + f.size.height - 64);
    preview->setFrame(platform::Rect(x, y, 64, 64));
    preview->setAlphaValue(1);
    preview->orderFront();
    // One preview sample runs at a time; ticks in between only move the window, so slow captures
    // do not pile up.
    if (busy) return;
    busy = true;
    const int started = generation;
    std::weak_ptr<PixelColourPicker*> weak = self_;
    sample(screen->displayID, pixelSampleRect(*screen, pointer, mainTopEdge(system_)),
           [weak, started](std::optional<std::vector<double>> colour) {
               auto self = weak.lock();
               // An outdated answer must leave `busy` alone: cancel() has already cleared it, and
               // by now it may belong to a newer pick.
               if (!self || (*self)->generation != started) return;
               if ((*self)->active) {
                   (*self)->previewView->colour = std::move(colour);
                   (*self)->previewView->setNeedsDisplay();
               }
               (*self)->busy = false;
           });
}

// Takes a fresh sample at the click instead of using the preview's colour, which may come from an
// earlier pointer position. `committing` blocks a second click and further preview updates until
// the answer arrives. With no usable screen under the pointer, the click is ignored and the pick
// goes on.
void PixelColourPicker::commit() {
    platform::assertMainThread();
    if (!active || committing) return;
    platform::Point pointer;
    const auto screen = screenUnderPointer(&pointer);
    if (!screen) return;
    committing = true;
    if (timer) timer->cancel();
    timer.reset();
    const int started = generation;
    std::weak_ptr<PixelColourPicker*> weak = self_;
    sample(screen->displayID, pixelSampleRect(*screen, pointer, mainTopEdge(system_)),
           [weak, started](std::optional<std::vector<double>> colour) {
               auto self = weak.lock();
               if (!self || !(*self)->active || (*self)->generation != started) return;
               PixelColourPicker& picker = **self;
               if (colour) {
                   // Copied before cancel() empties it, and called once the panels are closed and
                   // the earlier window has been brought back.
                   Completion done = picker.completion;
                   picker.cancel();
                   // The one sample serves as both the colour and the source colour.
                   if (done) done(*colour, *colour);
               } else {
                   Failure failed = picker.failure;
                   picker.cancel();
                   if (failed) failed(kPickSampleMessage);
               }
           });
}

// Captures the one-pixel rectangle into a 1 x 1 image. Every failure handled here, from a missing
// filter to an empty buffer, reaches `done` as none.
void PixelColourPicker::sample(platform::DisplayID display, const platform::Rect& rect,
                               std::function<void(std::optional<std::vector<double>>)> done) {
    platform::assertMainThread();
    auto entry = filters.find(display);
    auto* capture = system_.find<platform::capture::ScreenCapture>();
    if (entry == filters.end() || !capture) {
        // Posted, so that on this path `done` runs after the caller has returned, as it does for a
        // capture that answers later.
        system_.mainRunLoop().post([done] { done(std::nullopt); });
        return;
    }
    const platform::Rect& frame = entry->second.second;
    platform::capture::StreamConfiguration configuration;
    configuration.width = configuration.height = 1;
    configuration.showsCursor = false;
    configuration.colourSpaceName = "sRGB";
    configuration.capturesAudio = false;
    // The source rectangle is relative to the display, so the display's global origin is taken
    // off: on a display starting at x = 1440, a global 1500.5 becomes 60.5.
    configuration.sourceRect =
        platform::Rect(rect.origin.x - frame.origin.x, rect.origin.y - frame.origin.y, rect.size.width, rect.size.height);
    capture->captureSampleBuffer(entry->second.first, configuration,
                                 [done](platform::Result<platform::capture::SampleBuffer> result) {
                                     if (!result || !result->imageBuffer || !result->imageBuffer->baseAddress()) {
                                         done(std::nullopt);
                                         return;
                                     }
                                     const std::uint8_t* bgra = result->imageBuffer->baseAddress();
                                     const double a = bgra[3];
                                     // Fully transparent means there is no colour to recover, and
                                     // the divisions below would be by zero.
                                     if (a == 0) {
                                         done(std::nullopt);
                                         return;
                                     }
                                     // The bytes are in the order blue, green, red, alpha.
                                     // Dividing by alpha undoes premultiplication and scales to
                                     // 0-1 in one step: red 100 with alpha 200 gives 0.5. The
                                     // upper bound catches a channel larger than its alpha.
                                     done(std::vector<double>{std::min(bgra[2] / a, 1.0), std::min(bgra[1] / a, 1.0),
                                                              std::min(bgra[0] / a, 1.0)});
                                 });
}

// Does nothing when no pick is running, so callers need not check. The stored callbacks are
// dropped without being called.
void PixelColourPicker::cancel() {
    platform::assertMainThread();
    if (!active) return;
    active = false;
    ++generation;
    filters.clear();
    if (timer) timer->cancel();
    timer.reset();
    // Cleared here because answers from the old generation return early and would leave the flags
    // set, which would block the next pick.
    busy = committing = false;
    preview->setAlphaValue(0.001);
    previewView->colour.reset();
    previewView->setNeedsDisplay();
    for (auto& panel : panels) panel->close();
    panels.clear();
    if (auto* cursor = system_.find<platform::CursorServices>()) setCursor(cursor->systemCursor("arrow"));
    // `returnWindow` is a plain pointer that the picker does not own, and the window may have been
    // destroyed during the pick. It is therefore looked up among the application's windows before
    // it is used.
    const auto windows = platform::ui::Application::shared().windows();
    if (returnWindow && std::find(windows.begin(), windows.end(), returnWindow) != windows.end())
        returnWindow->makeKeyAndOrderFront();
    returnWindow = nullptr;
    completion = nullptr;
    failure = nullptr;
}

}  // namespace vistrel
