#pragma once
// The one update window: its panel, the rule of reuse, its height by stage
// keeping the top edge, and what closing means (a running task stops, an
// offer counts as declined). Main thread.
#include <memory>

namespace platform::ui {
struct MenuItem;
}

#include "CorvaneBetaKit/core/BetaConfiguration.h"
#include "CorvaneBetaKit/updates/UpdateModel.h"

namespace corvane {

class BetaPanel;
class UpdateView;

inline constexpr int kUpdateWindowWidth = 520;
inline constexpr int kUpdateCompactHeight = 240;
inline constexpr int kUpdateTallHeight = 520;

class UpdateWindowController {
public:
    explicit UpdateWindowController(std::shared_ptr<UpdateModel> model);
    ~UpdateWindowController();

    // Opens the window in `stage`, or brings the open one forward (and puts
    // it in `stage` unless it is downloading or installing); the model shown.
    static std::shared_ptr<UpdateModel> show(const BetaConfiguration& configuration, UpdateModel::Stage stage);
    static UpdateWindowController* current();
    // Closes the open window (tests).
    static void closeCurrent();

    const std::shared_ptr<UpdateModel>& model() const { return model_; }
    BetaPanel* window() const { return panel_.get(); }
    UpdateView* view() const { return view_; }

    // Refuses while installing.
    bool windowShouldClose() const;
    void windowWillClose();
    // 520 × 240 content points when compact, else 520 × 520, top edge kept.
    void fitWindowHeight(bool compact);

private:
    std::shared_ptr<UpdateModel> model_;
    std::unique_ptr<BetaPanel> panel_;
    UpdateView* view_ = nullptr;
};

// The command after the application's About item: "Check for Beta Update…",
// opening the update window and checking.
struct BetaUpdateCommands {
    std::unique_ptr<platform::ui::MenuItem> makeItem() const;
};

}  // namespace corvane
