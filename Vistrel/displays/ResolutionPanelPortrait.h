#pragma once
// What the resolution panel shows and does of the iPad portrait mode; the
// portrait controller gives the real ones (`panelBinding`), and without them
// the group stays hidden. Main thread only.
#include <functional>
#include <string>

namespace vistrel {

struct ResolutionPanelPortrait {
    std::function<bool()> isPortraitOffered = [] { return false; };
    std::function<bool()> runsForSelected = [] { return false; };  // the portrait mode runs for the selected display
    std::function<bool()> processRunning = [] { return false; };
    std::function<bool()> busy = [] { return false; };
    std::function<int()> turn = [] { return 0; };  // 0 clockwise, 1 anticlockwise
    std::function<std::string()> status = [] { return std::string(); };
    // The pop-up's choice: 0 Landscape (stop), 1 clockwise, 2 anticlockwise.
    std::function<void(int)> choose = [](int) {};
    std::function<void()> showTouchTest = [] {};
};

}  // namespace vistrel
