/*
 * Builds a message box from an AlertContent, places it by the pointer, runs it modally and turns
 * the clicked button into a response number. Placement happens twice: before the box is shown,
 * from its laid-out size, and again from a task posted to the main run loop, when the real frame
 * size is known. The box lives on the stack of the running call, so that task reaches it and its
 * text field through guarded pointers.
 */
#include "Vistrel/recovery/AlertNearPointer.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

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
    // Without these services, or with no screens, the box is not moved and Qt's own placement
    // stands.
    if (!screens || !cursor) return;
    std::vector<platform::ScreenInfo> list = screens->screens();
    if (list.empty()) return;
    const platform::Rect first = list.front().frame;
    std::vector<platform::Rect> frames;
    for (const auto& screen : list) frames.push_back(platform::flippedFrame(screen.visibleFrame, first));
    platform::Point pointer = cursor->pointerLocation();
    // The pointer travels as an empty rectangle so that it goes through the same flip as the
    // frames; only its origin is used afterwards.
    platform::Rect at = platform::flippedFrame(platform::Rect(pointer.x, pointer.y, 0, 0), first);
    // The whole window with its frame once shown; before that its laid-out size.
    QSize size = box.isVisible() ? box.frameGeometry().size() : box.size();
    platform::Point origin =
        clampedWindowOrigin({double(size.width()), double(size.height())}, at.origin, frames);
    box.move(int(origin.x), int(origin.y));
}

// Puts the field between the texts and the buttons.
QLineEdit* addTextField(QMessageBox& box, const AlertTextField& field) {
    auto* edit = new QLineEdit(QString::fromStdString(field.text));
    edit->setPlaceholderText(QString::fromStdString(field.placeholder));
    edit->setFixedSize(int(field.width), int(field.height));
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    auto* buttonBox = box.findChild<QDialogButtonBox*>();
    // If the box is not laid out as a grid, the field simply goes to the end of its layout.
    if (!grid || !buttonBox) {
        box.layout()->addWidget(edit);
        return edit;
    }
    int row = 0, column = 0, rowSpan = 1, columnSpan = 1;
    grid->getItemPosition(grid->indexOf(buttonBox), &row, &column, &rowSpan, &columnSpan);
    // The column of the message text, so the field lines up with it.
    int textColumn = 1;
    if (auto* label = box.findChild<QLabel*>("qt_msgbox_label")) {
        int r = 0, c = 0, rs = 1, cs = 1;
        grid->getItemPosition(grid->indexOf(label), &r, &c, &rs, &cs);
        textColumn = c;
    }
    // The field takes over the button box's row and the buttons move one row down with their
    // column and spans kept: buttons found in row 2 end up in row 3, under a field in row 2.
    grid->removeWidget(buttonBox);
    grid->addWidget(edit, row, textColumn, 1, 1);
    grid->addWidget(buttonBox, row + 1, column, rowSpan, columnSpan);
    return edit;
}

}  // namespace

int runAlertNearPointer(platform::System& system, const AlertContent& alert, std::string* accessoryText) {
    QMessageBox box;
    box.setIcon(QMessageBox::Warning);
    box.setText(QString::fromStdString(alert.messageText));
    box.setInformativeText(QString::fromStdString(alert.informativeText));
    if (alert.level > 0) box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    std::vector<QPushButton*> buttons;
    for (const AlertButton& button : alert.buttons) {
        // The buttons share one role, so the role cannot tell them apart; the result comes from
        // comparing pointers with this list, which keeps the order of alert.buttons.
        QPushButton* added = box.addButton(QString::fromStdString(button.title), QMessageBox::AcceptRole);
        added->setEnabled(button.enabled);
        if (!button.help.empty()) {
            added->setToolTip(QString::fromStdString(button.help));
            added->setAccessibleDescription(QString::fromStdString(button.help));
        }
        buttons.push_back(added);
    }
    if (!buttons.empty()) {
        std::size_t chosen = alert.defaultButton.value_or(0);
        // An index past the end falls back to the first button, while an escape index past the end
        // is ignored.
        box.setDefaultButton(buttons[chosen < buttons.size() ? chosen : 0]);
    }
    if (alert.escapeButton && *alert.escapeButton < buttons.size()) box.setEscapeButton(buttons[*alert.escapeButton]);
    QLineEdit* field = alert.accessory ? addTextField(box, *alert.accessory) : nullptr;
    box.adjustSize();
    placeNearPointer(system, box);
    QPointer<QMessageBox> guard(&box);
    QPointer<QLineEdit> fieldGuard(field);
    // Posted before exec(), which does not return until the box closes. If the box is gone or
    // hidden when the task runs, nothing happens.
    system.mainRunLoop().post([&system, guard, fieldGuard] {
        if (!guard || !guard->isVisible()) return;
        placeNearPointer(system, *guard);
        guard->raise();
        guard->activateWindow();
        if (fieldGuard) fieldGuard->setFocus();
    });
    box.exec();
    if (field && accessoryText) *accessoryText = field->text().toStdString();
    for (std::size_t i = 0; i < buttons.size(); ++i)
        if (box.clickedButton() == buttons[i]) return kAlertFirstButtonReturn + int(i);
    return 0;
}

}  // namespace vistrel
