/*
 * Shows a fading message in the middle of each given display and takes it away after a fixed
 * lifetime or at the first matching input event. A call to show replaces what is up, builds one
 * panel per display, and starts a shared timer that passes the elapsed time to the views, which
 * turn it into opacity. The timer, the input monitors and the destructor all end in dismiss, which
 * may run repeatedly. Panels are also listed in a registry that supplies their window numbers for
 * exclusion. Everything runs on the main thread.
 */
#include "Vistrel/restoration/ReadyNotices.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <QFontMetricsF>
#include <QPainter>

#include "Vistrel/foundation/DisplayRecords.h"
#include "Vistrel/restoration/PresentationWindow.h"
#include "Vistrel/restoration/ResolutionNoticeView.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "Vistrel/ui/HoverLift.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "platform/core/Clock.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"

namespace vistrel {
namespace {

// Holds plain pointers that noticeWindowNumbers follows, so a window must be unregistered before
// it is destroyed.
std::set<const ClickThroughCaptureWindow*>& noticeWindows() {
    static std::set<const ClickThroughCaptureWindow*> windows;
    return windows;
}

}  // namespace

void registerNoticeWindow(const ClickThroughCaptureWindow* window) {
    // A static local runs its initialiser once, so the source is added with the first notice and
    // not again for later ones.
    static const bool registered = [] {
        registerExcludedWindowSource(noticeWindowNumbers);
        return true;
    }();
    (void)registered;
    noticeWindows().insert(window);
}

void unregisterNoticeWindow(const ClickThroughCaptureWindow* window) { noticeWindows().erase(window); }

std::set<std::uint32_t> noticeWindowNumbers() {
    std::set<std::uint32_t> numbers;
    // Numbers are read at the time of the query and not stored at registration.
    for (const auto* window : noticeWindows()) numbers.insert(static_cast<std::uint32_t>(window->windowNumber()));
    return numbers;
}

ReadyNoticeView::ReadyNoticeView() : font(systemFont(46, fontWeight::semibold)) {}

double ReadyNoticeView::strength() const {
    const double t = std::max(elapsed, platform::Seconds(0)) / ReadyNotices::kLifetime;
    // Falls fastest at the start: 1 at t = 0, 0.5 / 1.25 = 0.4 at half the lifetime, 0 at the end.
    // A negative elapsed time counts as 0, and times past the end stay at 0.
    return std::max((1 - t) / (1 + 0.5 * t), 0.0);
}

void ReadyNoticeView::drawRect(QPainter& painter, const QRectF&) {
    const double a = strength();
    if (a <= 0) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QString text = QString::fromStdString(message);
    const QFontMetricsF metrics(font);
    const QSizeF size(metrics.horizontalAdvance(text), metrics.height());
    const QRectF textRect(bounds().center().x() - size.width() / 2, bounds().center().y() - size.height() / 2,
                          size.width(), size.height());
    drawSoftShadow(painter, textRect.adjusted(-8, -1, 8, 1), 0.3 * a);
    painter.setFont(font);
    // The text's own shadow: black at 25 % of the strength, blur radius 4.
    QColor shade(0, 0, 0);
    // The shadow is drawn three times at small offsets in place of a real blur, so each pass gets
    // a third of the strength: at full strength about 0.083, adding up to roughly 0.25 where they
    // overlap.
    shade.setAlphaF(static_cast<float>(0.25 * a / 3));
    painter.setPen(shade);
    for (const QPointF offset : {QPointF(-1.5, -1), QPointF(1.5, -1), QPointF(0, 0.5)})
        painter.drawText(textRect.translated(offset), Qt::AlignLeft | Qt::AlignTop, text);
    QColor white(255, 255, 255);
    white.setAlphaF(static_cast<float>(a));
    painter.setPen(white);
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignTop, text);
    painter.restore();
}

ReadyNotices::ReadyNotices(platform::System& system) : system_(system) {}

ReadyNotices::~ReadyNotices() { dismiss(); }

void ReadyNotices::show(const std::string& message, const std::vector<DisplayInfo>& displays) {
    platform::assertMainThread(system_.mainRunLoop());
    dismiss();
    // Comes after dismiss, so an empty list still clears a notice that is showing.
    if (displays.empty()) return;
    const bool reduce = reduceMotionEnabled();
    for (const DisplayInfo& display : displays) {
        // On a 1920 x 1080 display the panel is 760 x 440, inset by 580 and 320. A smaller display
        // is covered to its own size with no inset.
        const double w = std::min(display.frame.width(), 760.0);
        const double h = std::min(display.frame.height(), 440.0);
        const platform::Rect frame(display.frame.minX() + (display.frame.width() - w) / 2,
                                   display.frame.minY() + (display.frame.height() - h) / 2, w, h);
        auto panel = makePresentationWindow({frame, kNoticeWindowLevel, false});
        auto view = std::make_unique<ReadyNoticeView>();
        view->setFrame(QRectF(0, 0, w, h));
        view->reduceMotion = reduce;
        view->message = message;
        view->setAccessibleName(QString::fromStdString(message));
        // The panel takes over the view, so later code reaches it through contentView.
        panel->setContentView(view.release());
        panel->setTitle(message);
        // Registered before it appears, so a query cannot miss a notice that is on screen.
        registerNoticeWindow(panel.get());
        panel->orderFrontRegardless();
        panels.push_back(std::move(panel));
    }
    const platform::HostTime shown = system_.clock().hostReading();
    std::weak_ptr<int> alive = lifetime_;
    timer = system_.mainRunLoop().scheduleRepeating(platform::Seconds(1.0 / 24), [this, alive, shown] {
        // The token expires with this object, so it is tested before a member is touched.
        if (alive.expired()) return;
        const platform::Seconds elapsed = system_.clock().hostReading() - shown;
        if (elapsed >= kLifetime) {
            dismiss();
            // Leaves at once, as dismiss has cleared the panels and dropped this timer.
            return;
        }
        for (const auto& panel : panels)
            if (auto* view = dynamic_cast<ReadyNoticeView*>(panel->contentView())) {
                view->elapsed = elapsed;
                view->setNeedsDisplay();
            }
    });
    // Without this service the notice still ends through the timer.
    if (auto* monitors = system_.find<platform::EventMonitors>()) {
        platform::RunLoop* loop = &system_.mainRunLoop();
        // Dismissing removes the monitors, so it runs after the handler returns.
        auto later = [this, alive, loop] {
            loop->post([this, alive] {
                if (!alive.expired()) dismiss();
            });
        };
        globalInput = monitors->addGlobalMonitor(kDismissMask, [later](const platform::InputEvent&) { later(); });
        localInput = monitors->addLocalMonitor(kDismissMask, [later](const platform::InputEvent& event) {
            later();
            // Returning the event passes it on, so the click or key that ends the notice still
            // does its usual work.
            return std::optional<platform::InputEvent>(event);
        });
    }
}

void ReadyNotices::dismiss() {
    platform::assertMainThread(system_.mainRunLoop());
    if (timer) timer->cancel();
    timer.reset();
    for (auto& panel : panels) {
        // Must come before clear destroys the panels, or the registry would keep dangling
        // pointers.
        unregisterNoticeWindow(panel.get());
        panel->orderOut();
    }
    panels.clear();
    if (auto* monitors = system_.find<platform::EventMonitors>()) {
        if (globalInput) monitors->removeMonitor(*globalInput);
        if (localInput) monitors->removeMonitor(*localInput);
    }
    // Forgetting the handles keeps a repeated dismiss from removing the same monitor twice.
    globalInput.reset();
    localInput.reset();
}

}  // namespace vistrel
