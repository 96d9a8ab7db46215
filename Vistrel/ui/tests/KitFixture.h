#pragma once
// A fresh interface world per test: the offscreen QApplication, a test
// System (virtual clock, manual loop, temporary defaults), a fresh
// application state, a pointer the test moves and DejaVu Sans as the system font.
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

namespace vistrel::testing {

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
