#pragma once
// The Qt application object of a program whose interface lives in the window
// server's world: Qt runs on its offscreen platform whatever DISPLAY or
// QT_QPA_PLATFORM say, so no window of the program ever shows on the host's
// display; the window server shows them (Window, WindowMirror). Qt's screens
// are laid out as the window server's displays, so Qt places menus, dialogs
// and tool tips on them as it would on a host's screens. Main thread; one per
// process, made before anything else uses Qt.
#include <memory>
#include <string>
#include <vector>

#include "platform/display/DisplayTypes.h"

class QApplication;

namespace platform::ui {

class HostApplication {
public:
    // `screens`: the displays' frames in global points (top-left origin of
    // the main display, y down), the main display first; none: one 1920 x
    // 1080 screen. `argc` and `argv` as main got them.
    HostApplication(int argc, char** argv, const std::vector<Rect>& screens);
    ~HostApplication();
    HostApplication(const HostApplication&) = delete;
    HostApplication& operator=(const HostApplication&) = delete;

    QApplication& application() { return *application_; }

    // The platform argument given to Qt ("offscreen:configfile=..."), for tests.
    static std::string platformArgument(const std::string& configFile);
    // The offscreen platform's configuration for these screens (JSON text).
    static std::string screenConfiguration(const std::vector<Rect>& screens);

private:
    int argc_ = 0;
    std::vector<std::string> arguments_;
    std::vector<char*> argv_;
    std::unique_ptr<QApplication> application_;
};

}  // namespace platform::ui
