#pragma once
// Alerts and sheets on Qt dialogs, and the save panel. An alert runs modally
// (runModal, a nested loop in which timers keep firing) or as a sheet on a
// window (its completion runs later on the main run loop). Responses are
// 1000 for the first button, 1001 for the second, and so on. Tests install a
// responder that answers at once instead of showing anything, so nothing
// waits for a person. Main thread only.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Result.h"

namespace platform::ui {

class Window;

inline constexpr int kAlertFirstButtonReturn = 1000;
inline constexpr int kAlertSecondButtonReturn = 1001;

class Alert {
public:
    enum class Style { warning, informational, critical };
    std::string messageText;
    std::string informativeText;
    Style style = Style::warning;
    std::vector<std::string> buttons;  // the first is the default; none shows "OK"

    // The platform's alert for an error: its message as the text, "OK".
    static Alert forError(const Error& error);

    // Runs the alert modally and returns the response.
    int runModal() const;
    // Shows the alert as a sheet on `window`; `completion` gets the response
    // on a later pass of the main run loop. While it shows, sheetIsAttached(window).
    void beginSheetModal(Window& window, std::function<void(int response)> completion) const;

    // Answers every alert and sheet with the responder's result instead of
    // showing it; an empty responder shows them again.
    using Responder = std::function<int(const Alert&)>;
    static void setTestResponder(Responder responder);
};

// The open panel: one file (or several) of the allowed content types. The
// only type it knows is "public.image" (the picture files Qt's readers
// decode); none allows every file.
class OpenPanel {
public:
    std::string message;
    std::vector<std::string> allowedContentTypes;
    std::vector<std::string> allowedExtensions;  // without the dot; with the types, either admits a file
    bool allowsMultipleSelection = false;
    bool canChooseDirectories = false;
    bool canChooseFiles = true;
    // The chosen path, or none when the user cancelled.
    std::optional<std::string> runModal();
    // Shows the panel as a sheet on `window`; `completion` gets the response
    // (kModalResponseOK or kModalResponseCancel) and the chosen path on a
    // later pass of the main run loop. While it shows, sheetIsAttached(window).
    void beginSheetModal(Window& window, std::function<void(int response, std::optional<std::string> path)> completion);
    // Answers every panel with the responder's path (none: cancelled).
    using Responder = std::function<std::optional<std::string>(const OpenPanel&)>;
    static void setTestResponder(Responder responder);
};
inline constexpr int kModalResponseOK = 1;
inline constexpr int kModalResponseCancel = 0;

// Whether a sheet is shown on the window, and ending it (with a response
// of its own choosing: the sheet's completion gets 0).
bool sheetIsAttached(const Window& window);
void endSheet(Window& window);

// Whether a modal alert or panel runs now.
bool modalSessionRuns();

class SavePanel {
public:
    std::string title;
    std::string message;
    std::string nameFieldStringValue;
    std::vector<std::string> allowedExtensions;  // without the dot
    // Runs once the panel is on screen, inside its modal loop.
    std::function<void(SavePanel& panel)> whenShown;

    // The chosen path, or none when the user cancelled.
    std::optional<std::string> runModal();

    // While shown: the panel's size and moving its top-left corner (the
    // interface windows' coordinates: top-left origin, y down).
    struct Geometry {
        double x = 0, y = 0, width = 0, height = 0;
    };
    Geometry geometry() const;
    void moveTo(double x, double y);

    using Responder = std::function<std::optional<std::string>(SavePanel&)>;
    static void setTestResponder(Responder responder);

private:
    void* dialog_ = nullptr;  // the QFileDialog while it shows
};


}  // namespace platform::ui
