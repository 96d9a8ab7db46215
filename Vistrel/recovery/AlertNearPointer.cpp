#include "Vistrel/recovery/AlertNearPointer.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QMessageBox>
#include <QPointer>

#include "Vistrel/ui/WindowPlacement.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/cursor/CursorServices.h"
#include "platform/display/Screens.h"

namespace vistrel {

namespace {

// The pointer and the visible frames in the interface windows' coordinates
// (top-left origin of the first screen, y down).
void placeNearPointer(platform::System& system, QMessageBox& box) {
    auto* screens = system.find<platform::Screens>();
    auto* cursor = system.find<platform::CursorServices>();
    if (!screens || !cursor) return;
    std::vector<platform::ScreenInfo> list = screens->screens();
    if (list.empty()) return;
    const platform::Rect first = list.front().frame;
    std::vector<platform::Rect> frames;
    for (const auto& screen : list) frames.push_back(platform::flippedFrame(screen.visibleFrame, first));
    platform::Point pointer = cursor->pointerLocation();
    platform::Rect at = platform::flippedFrame(platform::Rect(pointer.x, pointer.y, 0, 0), first);
    // The whole window with its frame once shown; before that its laid-out size.
    QSize size = box.isVisible() ? box.frameGeometry().size() : box.size();
    platform::Point origin =
        clampedWindowOrigin({double(size.width()), double(size.height())}, at.origin, frames);
    box.move(int(origin.x), int(origin.y));
}

}  // namespace

int runAlertNearPointer(platform::System& system, const AlertContent& alert) {
    QMessageBox box;
    box.setIcon(QMessageBox::Warning);
    box.setText(QString::fromStdString(alert.messageText));
    box.setInformativeText(QString::fromStdString(alert.informativeText));
    std::vector<QPushButton*> buttons;
    for (const std::string& title : alert.buttons)
        buttons.push_back(box.addButton(QString::fromStdString(title), QMessageBox::AcceptRole));
    if (!buttons.empty()) box.setDefaultButton(buttons.front());
    box.adjustSize();
    placeNearPointer(system, box);
    QPointer<QMessageBox> guard(&box);
    system.mainRunLoop().post([&system, guard] {
        if (!guard || !guard->isVisible()) return;
        placeNearPointer(system, *guard);
        guard->raise();
        guard->activateWindow();
    });
    box.exec();
    for (std::size_t i = 0; i < buttons.size(); ++i)
        if (box.clickedButton() == buttons[i]) return kAlertFirstButtonReturn + int(i);
    return 0;
}

}  // namespace vistrel
