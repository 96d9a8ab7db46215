#pragma once
// The two text-size buttons ("A" smaller and larger), their group, the
// appearance button, and the app-wide + / - keys. Main thread only.
#include <optional>

#include "Vistrel/ui/AppTheme.h"
#include "platform/core/Notifications.h"
#include "platform/ui/Button.h"
#include "platform/ui/Event.h"

namespace vistrel {

class TextSizeButton : public platform::ui::Button {
public:
    explicit TextSizeButton(int direction);
    int direction() const { return direction_; }
    void changeSize();
    void drawRect(QPainter& painter, const QRectF& dirty) override;

private:
    int direction_;
};

class TextSizeControl : public platform::ui::View {
public:
    explicit TextSizeControl(const QRectF& frame = {});
    TextSizeButton& smaller() const { return *smaller_; }
    TextSizeButton& larger() const { return *larger_; }
    void refresh();
    void layout() override;

private:
    TextSizeButton* smaller_;
    TextSizeButton* larger_;
    platform::ObserverToken observer_;
};

class AppearanceButton : public platform::ui::Button {
public:
    explicit AppearanceButton(const QRectF& frame = {});
    void cycle();
    void refresh();
    void drawRect(QPainter& painter, const QRectF& dirty) override;
    // The symbol of an appearance choice.
    static const char* symbolName(AppearanceChoice choice);
};

// What the + / - monitor does with a key: pass it on, or step and swallow.
enum class TextSizeKeyAction { pass, larger, smaller };
struct TextSizeKeyContext {
    bool modalRunning = false;
    bool applicationActive = true;
    bool hasKeyWindow = true;
    bool keyWindowHasSheet = false;
    bool eventInKeyWindow = true;  // no window, or the key window
    bool firstResponderEditable = false;
};
TextSizeKeyAction textSizeKeyAction(const platform::ui::Event& event, const TextSizeKeyContext& context);
// The context of an event from the application's state.
TextSizeKeyContext currentTextSizeKeyContext(const platform::ui::Event& event);

// Installs the process's + / - key monitor once; later calls do nothing.
void installTextSizeKeyMonitor();
bool textSizeKeyMonitorInstalled();
// Forgets the monitor (tests, after resetting the application).
void resetTextSizeKeyMonitorForTesting();

}  // namespace vistrel
