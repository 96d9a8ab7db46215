/*
 * Flattens what a window shows into a list of WindowControl records through two recursive walks,
 * one over the View tree and one over the Qt widget tree. The widget walk hands over to the view
 * walk when it meets a widget that is itself a View, shifting the frames into the same top-level
 * coordinates. Both append to one caller-owned vector, a parent before its children. A recognised
 * control ends its branch, so its inner parts are not listed, while containers are only passed
 * through. Nothing is kept between calls: the list is read afresh from the live widgets, on the
 * main thread.
 */
#include "platform/ui/WindowControls.h"

#include <cmath>
#include <string>

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTabBar>
#include <QTextDocumentFragment>
#include <QTextEdit>

#include "platform/core/MainThread.h"
#include "platform/ui/Button.h"
#include "platform/ui/PopUpButton.h"
#include "platform/ui/Slider.h"
#include "platform/ui/TextField.h"
#include "platform/ui/View.h"

namespace platform::ui {

namespace {

Rect rectOf(const QRectF& r) { return Rect(r.x(), r.y(), r.width(), r.height()); }

// Accessibility roles as the control list names them.
std::string roleName(const std::string& role) {
    // Other roles pass through unchanged ("button", "slider", "group"), so later code must compare
    // with the mapped spelling: "checkbox", not "checkBox".
    if (role == "radioButton") return "radio";
    if (role == "staticText") return "text";
    if (role == "checkBox") return "checkbox";
    if (role == "popUpButton") return "popup";
    if (role == "textField") return "textfield";
    if (role == "tabButton") return "tab";
    if (role == "menuItem") return "menuitem";
    return role;
}

// Fills one record for the view and decides at the end, by its role, whether to list it. A hidden,
// fully transparent or fully clipped view ends the walk for its whole subtree.
void collectViews(View* view, QPointF offset, std::vector<WindowControl>& out) {
    if (!view || view->isHiddenOrHasHiddenAncestor() || view->alphaValue() <= 0) return;
    const QRectF visible = view->visibleRect();
    if (visible.isEmpty()) return;
    // Only the visible part counts: a view 100 points wide with 60 showing gets a frame 60 wide.
    const QRectF frame = view->convertRectToWindow(visible).translated(offset);
    WindowControl control;
    control.frame = rectOf(frame);
    bool leaf = false;
    // Lets a button without a title, such as one with only an icon, still carry a name.
    auto label = [&](const std::string& title) { return title.empty() ? view->accessibilityLabel : title; };
    // The order of the tests matters: a view that is both a pop-up button and a button is listed
    // as a popup. Where no branch sets a role, the view is not listed but its subviews are still
    // walked.
    if (!view->isAccessibilityElement) {
        // Not a control itself; its subviews may be.
    } else if (auto* popUp = dynamic_cast<PopUpButton*>(view)) {
        control.role = "popup";
        const MenuItem* selected = popUp->selectedItem();
        control.title = label(popUp->title());
        if (selected) control.value = selected->title;
        control.enabled = popUp->isEnabled();
        leaf = true;
    } else if (auto* button = dynamic_cast<Button*>(view)) {
        const bool toggle = button->buttonType() == ButtonType::toggle;
        // A role set on the view wins over the button's type, so a toggle marked "radioButton" is
        // listed as "radio".
        control.role = !view->accessibilityRole.empty() ? roleName(view->accessibilityRole) : toggle ? "checkbox" : "button";
        control.title = label(button->title());
        control.enabled = button->isEnabled();
        // Tested before the toggle case, because a tab built from a toggle must also count as
        // selected through its accessibility value. A push button with no accessibility value
        // keeps its value unset.
        if (control.role == "tab") control.value = button->isOn() || view->accessibilityValue == "Selected";
        else if (toggle || control.role == "checkbox" || control.role == "radio") control.value = button->isOn();
        else if (!view->accessibilityValue.empty()) control.value = view->accessibilityValue;
        leaf = true;
    } else if (auto* slider = dynamic_cast<Slider*>(view)) {
        control.role = !view->accessibilityRole.empty() ? roleName(view->accessibilityRole) : "slider";
        control.title = view->accessibilityLabel;
        control.enabled = slider->isEnabled();
        control.value = slider->value();
        leaf = true;
    } else if (auto* field = dynamic_cast<TextField*>(view)) {
        if (field->isEditable()) {
            control.role = "textfield";
            control.title = view->accessibilityLabel;
            control.value = field->text();
        } else {
            // Fixed text is its own title and has no value; an editable field is named by its
            // label and holds its text as the value.
            control.role = "text";
            control.title = field->text().empty() ? view->accessibilityLabel : field->text();
        }
        leaf = true;
    } else if (!view->accessibilityLabel.empty()) {
        // A view of its own kind that names itself: a control to a person all the same.
        control.role = view->accessibilityRole.empty() ? "element" : roleName(view->accessibilityRole);
        control.title = view->accessibilityLabel;
        if (!view->accessibilityValue.empty()) control.value = view->accessibilityValue;
    }
    // A group only holds other controls, and a text without a title has nothing to show; the walk
    // still goes on below a group.
    const bool listed = !control.role.empty() && control.role != "group" && !(control.role == "text" && control.title.empty());
    if (listed) out.push_back(std::move(control));
    if (leaf) return;
    for (View* sub : view->subviews()) collectViews(sub, offset, out);
}

// Qt labels may hold markup: "<b>Hi</b>" is listed as "Hi", while text that does not look like
// markup is kept as it is.
std::string plainText(const QString& text) {
    if (Qt::mightBeRichText(text)) return QTextDocumentFragment::fromHtml(text).toPlainText().toStdString();
    return text.toStdString();
}

// A menu's or button's title: "&" marks a mnemonic, "&&" is a literal "&".
std::string withoutMnemonic(const QString& text) {
    QString out;
    for (int i = 0; i < text.size(); ++i) {
        // Skips the marker and copies the character after it, so "Save && E&xit" becomes "Save &
        // Exit". A lone "&" at the very end has no follower and is kept.
        if (text[i] == '&' && i + 1 < text.size()) ++i;
        out += text[i];
    }
    return out.toStdString();
}

// Falls back from the given text to the accessible name, then to the tooltip. Only the text has
// mnemonics, so only it is stripped; the result may be empty.
std::string nameOf(const QWidget* w, const QString& text) {
    if (!text.isEmpty()) return withoutMnemonic(text);
    if (!w->accessibleName().isEmpty()) return w->accessibleName().toStdString();
    return w->toolTip().toStdString();
}

// Declared ahead because this function and collectChildren call each other.
void collectWidgets(QWidget* widget, QWidget* top, std::vector<WindowControl>& out);

void collectChildren(QWidget* widget, QWidget* top, std::vector<WindowControl>& out) {
    for (QObject* child : widget->children())
        if (child->isWidgetType()) {
            auto* w = static_cast<QWidget*>(child);
            // A child that is a window of its own, such as a dialog or an open menu, is not part
            // of this window's content.
            if (!w->isWindow()) collectWidgets(w, top, out);
        }
}

void collectWidgets(QWidget* widget, QWidget* top, std::vector<WindowControl>& out) {
    if (!widget->isVisibleTo(top)) return;
    const QRect visible = widget->visibleRegion().boundingRect();
    // A widget that is not on screen has an empty visible region whether it is clipped or not, so
    // emptiness counts as clipped only while the widget is visible. Otherwise the full rectangle
    // is used for the frame, which lets a window that is not shown yet be listed.
    if (widget != top && visible.isEmpty() && widget->isVisible()) return;
    const QPoint origin = widget->mapTo(top, QPoint(0, 0));
    const QRectF frame(QRectF(visible.isEmpty() ? widget->rect() : visible).translated(origin));
    // The view walk already counts the view's own position in its superview, so that is taken off
    // the offset: a view at (10, 5) in its parent and at (30, 45) in the top level gets the offset
    // (20, 40).
    if (auto* view = dynamic_cast<View*>(widget)) {
        // An interface view held in a Qt window (a menu item's view).
        collectViews(view, QPointF(origin) - view->frame().topLeft(), out);
        return;
    }
    WindowControl c;
    c.frame = rectOf(frame);
    c.enabled = widget->isEnabled();
    // Menu entries are actions, not child widgets, so their places come from the menu's own
    // geometry.
    if (auto* menu = qobject_cast<QMenu*>(widget)) {
        for (QAction* action : menu->actions()) {
            if (action->isSeparator() || !action->isVisible()) continue;
            const QRect r = menu->actionGeometry(action);
            if (r.isEmpty()) continue;
            WindowControl item;
            item.role = "menuitem";
            item.title = withoutMnemonic(action->text());
            item.frame = rectOf(QRectF(r.translated(origin)));
            item.enabled = action->isEnabled();
            // Set only for checkable entries, so an unchecked entry differs from one that cannot
            // be checked.
            if (action->isCheckable()) item.value = action->isChecked();
            if (!item.title.empty()) out.push_back(std::move(item));
        }
        collectChildren(widget, top, out);  // item views
        return;
    }
    if (auto* tabs = qobject_cast<QTabBar*>(widget)) {
        // The bar draws its tabs itself; returning afterwards leaves out its child buttons, such
        // as the scroll arrows.
        for (int i = 0; i < tabs->count(); ++i) {
            WindowControl tab;
            tab.role = "tab";
            tab.title = withoutMnemonic(tabs->tabText(i));
            tab.frame = rectOf(QRectF(tabs->tabRect(i).translated(origin)));
            tab.enabled = tabs->isTabEnabled(i);
            tab.value = i == tabs->currentIndex();
            out.push_back(std::move(tab));
        }
        return;
    }
    // An editable combo box contains a line edit; as its children are not walked, it is listed
    // once, as a popup.
    if (auto* box = qobject_cast<QComboBox*>(widget)) {
        c.role = "popup";
        c.title = nameOf(widget, QString());
        c.value = box->currentText().toStdString();
    } else if (auto* line = qobject_cast<QLineEdit*>(widget)) {
        c.role = "textfield";
        c.title = nameOf(widget, line->placeholderText());
        // In any other echo mode, such as a password field's, the value stays unset and the typed
        // text does not enter the list.
        if (line->echoMode() == QLineEdit::Normal) c.value = line->text().toStdString();
        c.enabled = widget->isEnabled() && !line->isReadOnly();
    } else if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) {
        c.role = "textfield";
        c.title = nameOf(widget, plain->placeholderText());
        c.value = plain->toPlainText().toStdString();
        c.enabled = widget->isEnabled() && !plain->isReadOnly();
    } else if (auto* rich = qobject_cast<QTextEdit*>(widget)) {
        c.role = rich->isReadOnly() ? "text" : "textfield";
        c.title = rich->isReadOnly() ? rich->toPlainText().toStdString() : nameOf(widget, rich->placeholderText());
        if (!rich->isReadOnly()) c.value = rich->toPlainText().toStdString();
    } else if (qobject_cast<QScrollBar*>(widget)) {
        // A scroll bar is also a QAbstractSlider, so it must be caught before the next test or it
        // would be listed as a slider.
        return;
    } else if (auto* slider = qobject_cast<QAbstractSlider*>(widget)) {
        c.role = "slider";
        c.title = nameOf(widget, QString());
        c.value = static_cast<double>(slider->value());
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        c.role = qobject_cast<QCheckBox*>(widget) ? "checkbox" : qobject_cast<QRadioButton*>(widget) ? "radio" : "button";
        c.title = nameOf(widget, button->text());
        if (button->isCheckable()) c.value = button->isChecked();
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
        c.role = "text";
        c.title = plainText(label->text());
        // A label showing only a picture has no text and is left out.
        if (c.title.empty()) return;
    } else {
        // A widget of no known kind is treated as a container: not listed, but searched.
        collectChildren(widget, top, out);
        return;
    }
    out.push_back(std::move(c));
}

}  // namespace

// A null root gives an empty list.
std::vector<WindowControl> controlsOfViews(View* root, QPointF offset) {
    assertMainThread();
    std::vector<WindowControl> out;
    collectViews(root, offset, out);
    return out;
}

// The widget is passed as its own top, which makes the frames relative to its top-left corner.
std::vector<WindowControl> controlsOfWidgets(QWidget* topLevel) {
    assertMainThread();
    std::vector<WindowControl> out;
    if (topLevel) collectWidgets(topLevel, topLevel, out);
    return out;
}

}  // namespace platform::ui
