#pragma once
// Small value types shared by the controls window's classes.
#include <string>

namespace vistrel {

// The sections of the controls panel; `simple` is shown as `detailed`.
enum class ControlsMode { simple, manage, detailed, retro };

// What the preset popup and its pull-down ask for.
struct PresetAction {
    enum class Kind { select, save, update, rename, deletePreset };
    Kind kind = Kind::select;
    std::string id;  // the chosen preset of `select`

    static PresetAction select(std::string id) { return {Kind::select, std::move(id)}; }
    static PresetAction make(Kind kind) { return {kind, {}}; }
    bool operator==(const PresetAction&) const = default;
};

}  // namespace vistrel
