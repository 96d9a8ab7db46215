#pragma once
// The short "Ready." or "Done" message that fades out on every display once
// a restoration or resize has been revealed: at most 2.5 s, dismissed at
// once by any click, key press or scroll anywhere. Main thread only.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QFont>

#include "platform/core/Duration.h"
#include "platform/events/EventMonitors.h"
#include "platform/ui/View.h"

namespace platform {
class System;
class Timer;
}  // namespace platform

namespace vistrel {

struct DisplayInfo;
class ClickThroughCaptureWindow;

class ReadyNoticeView : public platform::ui::View {
public:
    ReadyNoticeView();

    platform::Seconds elapsed{};  // since the notice appeared
    bool reduceMotion = false;
    std::string message = "Ready.";
    QFont font;

    // The strength of the notice at its elapsed time: 1 at 0, 0.5 at 1 s,
    // 0 from 2.5 s on.
    double strength() const;
    void drawRect(QPainter& painter, const QRectF& dirty) override;
};

class ReadyNotices {
public:
    static constexpr platform::Seconds kLifetime{2.5};
    // Left, right and other mouse-down, key-down and scroll-wheel events.
    static constexpr platform::EventMask kDismissMask = 37749770;

    explicit ReadyNotices(platform::System& system);
    ~ReadyNotices();  // dismisses
    ReadyNotices(const ReadyNotices&) = delete;
    ReadyNotices& operator=(const ReadyNotices&) = delete;

    // Shows `message` centred on every display (the previous notices go first).
    void show(const std::string& message, const std::vector<DisplayInfo>& displays);
    // Removes every notice, the timer and both event monitors.
    void dismiss();

    std::vector<std::unique_ptr<ClickThroughCaptureWindow>> panels;
    std::shared_ptr<platform::Timer> timer;
    std::optional<platform::EventMonitors::MonitorRef> globalInput;
    std::optional<platform::EventMonitors::MonitorRef> localInput;

private:
    platform::System& system_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

// The window numbers of every progress and Ready notice panel now open;
// screenshots of the presentation leave them out.
std::set<std::uint32_t> noticeWindowNumbers();
// Entered by the notice code for each panel it creates, until it closes.
void registerNoticeWindow(const ClickThroughCaptureWindow* window);
void unregisterNoticeWindow(const ClickThroughCaptureWindow* window);

}  // namespace vistrel
