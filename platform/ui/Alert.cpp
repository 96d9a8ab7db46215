/*
 * Builds Qt message boxes and file dialogs from plain descriptions and turns their outcome into
 * response codes and paths. A modal call counts itself in modalDepth() while its nested loop runs;
 * a sheet call records itself in sheets() under its window and returns without waiting. When a
 * shown sheet finishes, its handler reads the answer from the dialog, removes the window's entry
 * and posts the completion with copied values. An installed responder is asked before a dialog is
 * built. The responders, the depth and the sheet table are process-wide statics without a lock.
 */
#include "platform/ui/Alert.h"

#include <map>

#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "platform/core/MainThread.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/ui/Window.h"

namespace platform::ui {

namespace {

// Returned by reference so that setTestResponder() can replace it in place; an empty function
// means that real dialogs are shown.
Alert::Responder& alertResponder() {
    static Alert::Responder responder;
    return responder;
}

SavePanel::Responder& panelResponder() {
    static SavePanel::Responder responder;
    return responder;
}

// A count rather than a flag, because a modal dialog can open inside another's nested loop:
// closing the inner of two leaves 1, so modalSessionRuns() still holds.
int& modalDepth() {
    static int depth = 0;
    return depth;
}

OpenPanel::Responder& openPanelResponder() {
    static OpenPanel::Responder responder;
    return responder;
}

// The QPointer turns null when Qt deletes the dialog, and is null from the start when a responder
// answered. The token tells a late handler whether the entry is still its own.
struct SheetEntry {
    QPointer<QDialog> box;
    int token = 0;
};
// Keyed by the window's address, used here only for lookup. Starting another sheet on the same
// window replaces the entry.
std::map<const Window*, SheetEntry>& sheets() {
    static std::map<const Window*, SheetEntry> table;
    return table;
}

// Without a current System the block runs inside this call, not on a later pass.
void post(std::function<void()> block) {
    if (System::hasCurrent()) System::current().mainRunLoop().post(std::move(block));
    else block();
}

// The box with its buttons; the returned list is in button order.
std::vector<QPushButton*> fillBox(QMessageBox& box, const Alert& alert) {
    switch (alert.style) {
        case Alert::Style::warning: box.setIcon(QMessageBox::Warning); break;
        case Alert::Style::informational: box.setIcon(QMessageBox::Information); break;
        case Alert::Style::critical: box.setIcon(QMessageBox::Critical); break;
    }
    box.setText(QString::fromStdString(alert.messageText));
    box.setInformativeText(QString::fromStdString(alert.informativeText));
    // An alert without buttons gets one here, so the list is never empty and front() below is
    // valid.
    std::vector<std::string> titles = alert.buttons.empty() ? std::vector<std::string>{"OK"} : alert.buttons;
    std::vector<QPushButton*> buttons;
    for (const std::string& title : titles)
        buttons.push_back(box.addButton(QString::fromStdString(title), QMessageBox::AcceptRole));
    box.setDefaultButton(buttons.front());
    return buttons;
}

// Turns the button's position into a code: the third button has index 2 and gives 1000 + 2 = 1002.
// A box closed without a click gives 0.
int responseOf(const QMessageBox& box, const std::vector<QPushButton*>& buttons) {
    for (std::size_t i = 0; i < buttons.size(); ++i)
        if (box.clickedButton() == buttons[i]) return kAlertFirstButtonReturn + static_cast<int>(i);
    return 0;
}

}  // namespace

Alert Alert::forError(const Error& error) {
    Alert alert;
    alert.style = Style::critical;
    alert.messageText = error.message;
    return alert;
}

void Alert::setTestResponder(Responder responder) { alertResponder() = std::move(responder); }

int Alert::runModal() const {
    assertMainThread();
    // Returns before modalDepth() is raised, so an answered alert does not count as a modal
    // session.
    if (alertResponder()) return alertResponder()(*this);
    QMessageBox box;
    auto buttons = fillBox(box, *this);
    ++modalDepth();
    box.exec();
    --modalDepth();
    return responseOf(box, buttons);
}

void Alert::beginSheetModal(Window& window, std::function<void(int)> completion) const {
    assertMainThread();
    static int nextToken = 1;
    const int token = nextToken++;
    const Window* key = &window;
    if (alertResponder()) {
        int response = alertResponder()(*this);
        // Recorded although nothing is shown, so that sheetIsAttached() holds until the posted
        // block runs.
        sheets()[key] = SheetEntry{nullptr, token};
        post([key, token, response, completion] {
            auto it = sheets().find(key);
            if (it == sheets().end() || it->second.token != token) return;  // ended meanwhile
            sheets().erase(it);
            if (completion) completion(response);
        });
        return;
    }
    auto* box = new QMessageBox(window.host());
    // No caller frees the box: Qt deletes it after it closes, so the finished handler must read
    // the clicked button before it returns.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    auto buttons = fillBox(*box, *this);
    sheets()[key] = SheetEntry{box, token};
    // The handler keeps no reference to this Alert, which may be gone before the sheet is
    // answered.
    QObject::connect(box, &QMessageBox::finished, box, [box, buttons, key, token, completion](int) {
        int response = responseOf(*box, buttons);
        auto it = sheets().find(key);
        // endSheet() may already have erased the entry, or a newer sheet replaced it. The
        // completion is posted in either case.
        if (it != sheets().end() && it->second.token == token) sheets().erase(it);
        post([completion, response] {
            if (completion) completion(response);
        });
    });
    box->open();
}

bool sheetIsAttached(const Window& window) { return sheets().count(&window) != 0; }

void endSheet(Window& window) {
    auto it = sheets().find(&window);
    if (it == sheets().end()) return;
    // Copied out first, because erasing the entry destroys its pointer.
    QPointer<QDialog> box = it->second.box;
    sheets().erase(it);
    // Closing emits finished, which runs the sheet's own handler. No button was clicked, so an
    // alert reports 0; a file dialog was not accepted, so it reports kModalResponseCancel.
    if (box) box->done(0);
}

bool modalSessionRuns() { return modalDepth() > 0; }

void SavePanel::setTestResponder(Responder responder) { panelResponder() = std::move(responder); }

std::optional<std::string> SavePanel::runModal() {
    if (panelResponder()) return panelResponder()(*this);
    QFileDialog dialog;
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setWindowTitle(QString::fromStdString(title));
    dialog.setLabelText(QFileDialog::LookIn, QString::fromStdString(message));
    dialog.selectFile(QString::fromStdString(nameFieldStringValue));
    QStringList filters;
    // The patterns are joined into one filter: "png" and "jpg" give "*.png *.jpg". An empty list
    // sets no filter.
    for (const std::string& extension : allowedExtensions) filters << QString::fromStdString("*." + extension);
    if (!filters.isEmpty()) dialog.setNameFilter(filters.join(' '));
    // geometry() and moveTo() work through this pointer. It is cleared after exec(), since the
    // dialog lives only in this stack frame.
    dialog_ = &dialog;
    if (whenShown) {
        QPointer<QFileDialog> guard(&dialog);
        // Posted beforehand because exec() returns only once the panel has closed. The guard is
        // tested first: when it is null, runModal() has ended and this panel may be gone too.
        post([this, guard] {
            if (guard && whenShown) whenShown(*this);
        });
    }
    ++modalDepth();
    const int result = dialog.exec();
    --modalDepth();
    dialog_ = nullptr;
    if (result != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().front().toStdString();
}

// Measures the panel with its window frame, as move() does, so a position read here can go back
// into moveTo(). While no panel shows, the result is zeros.
SavePanel::Geometry SavePanel::geometry() const {
    auto* dialog = static_cast<QFileDialog*>(dialog_);
    if (!dialog) return {};
    QRect frame = dialog->frameGeometry();
    return {double(frame.x()), double(frame.y()), double(frame.width()), double(frame.height())};
}

void SavePanel::moveTo(double x, double y) {
    // Fractions are cut off, so 10.7 moves to 10.
    if (auto* dialog = static_cast<QFileDialog*>(dialog_)) dialog->move(int(x), int(y));
}

namespace {

// A file dialog set up as the open panel asks.
void configureOpenDialog(QFileDialog& dialog, const OpenPanel& panel) {
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setLabelText(QFileDialog::LookIn, QString::fromStdString(panel.message));
    dialog.setWindowTitle(QString::fromStdString(panel.message));
    // Directories are offered only when files are ruled out; with both flags set the dialog picks
    // files.
    if (panel.canChooseDirectories && !panel.canChooseFiles) dialog.setFileMode(QFileDialog::Directory);
    else dialog.setFileMode(panel.allowsMultipleSelection ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    QStringList patterns;
    // Other types add no pattern; if the extensions are empty as well, no filter is set.
    for (const std::string& type : panel.allowedContentTypes)
        if (type == "public.image")
            patterns << "*.jpg" << "*.jpeg" << "*.png" << "*.heic" << "*.heif" << "*.tif" << "*.tiff" << "*.gif" << "*.bmp" << "*.webp";
    for (const std::string& extension : panel.allowedExtensions) patterns << QString::fromStdString("*." + extension);
    if (!patterns.isEmpty()) dialog.setNameFilter(patterns.join(' '));
}

}  // namespace

void OpenPanel::setTestResponder(Responder responder) { openPanelResponder() = std::move(responder); }

std::optional<std::string> OpenPanel::runModal() {
    if (openPanelResponder()) return openPanelResponder()(*this);
    QFileDialog dialog;
    configureOpenDialog(dialog, *this);
    ++modalDepth();
    const int result = dialog.exec();
    --modalDepth();
    if (result != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().front().toStdString();
}

void OpenPanel::beginSheetModal(Window& window, std::function<void(int, std::optional<std::string>)> completion) {
    static int nextToken = 1;
    const int token = nextToken++;
    const Window* key = &window;
    if (openPanelResponder()) {
        std::optional<std::string> chosen = openPanelResponder()(*this);
        sheets()[key] = SheetEntry{nullptr, token};
        post([key, token, chosen, completion] {
            auto it = sheets().find(key);
            if (it == sheets().end() || it->second.token != token) return;  // ended meanwhile
            sheets().erase(it);
            // The code follows from the path alone: a path gives 1, none gives 0.
            if (completion) completion(chosen ? kModalResponseOK : kModalResponseCancel, chosen);
        });
        return;
    }
    auto* dialog = new QFileDialog(window.host());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    // The panel's settings are copied into the dialog here and the handler does not refer to the
    // panel, so it need not outlive the sheet.
    configureOpenDialog(*dialog, *this);
    sheets()[key] = SheetEntry{dialog, token};
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, key, token, completion](int result) {
        std::optional<std::string> chosen;
        // Accepted without a selected file leaves the path empty and so counts as cancelled.
        if (result == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
            chosen = dialog->selectedFiles().front().toStdString();
        auto it = sheets().find(key);
        if (it != sheets().end() && it->second.token == token) sheets().erase(it);
        post([completion, chosen] {
            if (completion) completion(chosen ? kModalResponseOK : kModalResponseCancel, chosen);
        });
    });
    dialog->open();
}

}  // namespace platform::ui
