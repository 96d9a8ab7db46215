/*
 * Starts Qt on its offscreen platform with screens shaped like the given displays. The constructor
 * writes the screen layout as JSON to a temporary file, names that file in a platform argument,
 * adds the argument to the program's own, and creates the QApplication from the result. The file
 * is needed only while the QApplication is being constructed.
 */
#include "platform/ui/HostApplication.h"

#include <cmath>

#include <QApplication>

#include "platform/core/Files.h"
#include "platform/core/Json.h"
#include "platform/core/MainThread.h"

namespace platform::ui {

// An empty path gives plain "offscreen", so Qt still starts when the file could not be written.
std::string HostApplication::platformArgument(const std::string& configFile) {
    return configFile.empty() ? std::string("offscreen") : "offscreen:configfile=" + configFile;
}

std::string HostApplication::screenConfiguration(const std::vector<Rect>& screens) {
    std::vector<Rect> list = screens;
    if (list.empty()) list.push_back(Rect(0, 0, 1920, 1080));
    json::Json array = json::Json::array();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Rect& r = list[i];
        // Edges and sizes are rounded separately, and a size is at least 1: a width of 0.4 rounds
        // to 0 and becomes 1.
        array.push_back({{"name", "Display " + std::to_string(i + 1)},
                         {"x", std::lround(r.minX())},
                         {"y", std::lround(r.minY())},
                         {"width", std::max(1L, std::lround(r.width()))},
                         {"height", std::max(1L, std::lround(r.height()))},
                         {"logicalDpi", 96},
                         {"logicalBaseDpi", 96},
                         {"dpr", 1.0}});
    }
    // No frame margins: a window's geometry is its frame, as the window server has it.
    return json::compact(json::Json{{"synchronousWindowSystemEvents", false}, {"windowFrameMargins", false}, {"screens", array}});
}

HostApplication::HostApplication(int argc, char** argv, const std::vector<Rect>& screens) {
    assertMainThread();
    // The screens go to Qt in a private file that lives until Qt has read it.
    std::string configFolder, configFile;
    if (auto folder = files::makeTemporaryFolder("vistrel-qt-screens")) {
        const std::string file = files::join(*folder, "screens.json");
        if (files::createPrivateFile(file, screenConfiguration(screens))) configFolder = *folder, configFile = file;
        else (void)files::removeAll(*folder);
    }
    for (int i = 0; i < argc; ++i) arguments_.emplace_back(argv[i] ? argv[i] : "");
    // The insertion below needs a program name to follow, even when argc is 0.
    if (arguments_.empty()) arguments_.emplace_back("vistrel");
    // The platform argument outranks QT_QPA_PLATFORM; it goes right after the program name.
    arguments_.insert(arguments_.begin() + 1, {"-platform", platformArgument(configFile)});
    // Pointers are taken only after the insertion, which moves the strings. QApplication keeps
    // references to argc and argv, so all three are members, declared before application_ and thus
    // destroyed after it.
    for (std::string& a : arguments_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    argc_ = static_cast<int>(arguments_.size());
    application_ = std::make_unique<QApplication>(argc_, argv_.data());
    if (!configFolder.empty()) (void)files::removeAll(configFolder);
}

HostApplication::~HostApplication() = default;

}  // namespace platform::ui
