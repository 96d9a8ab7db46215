#pragma once
// A fresh interface world per test: the offscreen QApplication, a test
// System (virtual clock, manual loop, temporary defaults), a fresh
// application state, a pointer the test moves and DejaVu Sans as the system
// font; and a key window holding one view.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>

#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "platform/core/Defaults.h"
#include "platform/core/Notifications.h"
#include "platform/testing/TestSystem.h"
#include "platform/ui/Application.h"
#include "platform/ui/UiTesting.h"
#include "platform/ui/Window.h"

namespace vistrel::testing {

// A key window of the view's size with `view` (owned by the window) filling it.
template <typename V>
V* showInWindow(platform::ui::Window& window, V* view) {
    const platform::Rect frame = window.frame();
    view->setFrame(QRectF(0, 0, frame.size.width, frame.size.height));
    window.contentView()->addSubview(view);
    window.makeKeyAndOrderFront();
    return view;
}

class KitTest : public ::testing::Test {
protected:
    KitTest() {
        platform::ui::testing::ensureQtApplication();
        QApplication::setFont(QFont("DejaVu Sans"));
        platform::ui::Application::resetShared();
        resetThemeStateForTesting();
        pointer = &platform::ui::testing::providePointer(system);
    }
    ~KitTest() override { platform::ui::Application::resetShared(); }

    void setTheme(ThemeChoice theme, AppearanceChoice appearance, int step = 0) {
        appDefaults().set(kThemeKey, toString(theme));
        appDefaults().set(kAppearanceKey, toString(appearance));
        appDefaults().set(kTextSizeStepKey, step);
        resetThemeStateForTesting();
    }

    // Counts posts of a notification while the test runs.
    int* count(const char* name) {
        counters_.push_back(std::make_unique<int>(0));
        int* counter = counters_.back().get();
        tokens_.push_back(system.notificationCenter().addObserver(name, [counter](const platform::Notification&) { ++*counter; }));
        return counter;
    }

    platform::testing::TestSystem system;
    platform::ui::testing::SettablePointer* pointer = nullptr;

private:
    std::vector<std::unique_ptr<int>> counters_;
    std::vector<platform::ObserverToken> tokens_;
};

}  // namespace vistrel::testing
