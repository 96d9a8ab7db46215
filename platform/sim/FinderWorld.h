#pragma once
// The Finder concern of the simulated world: the icon appearance
// configuration of the logged-in user (theme, tint index, custom tint
// colour), shared by every process, with the probes a program makes before
// it uses the configuration, each removable, and knobs for saves that the
// system does not take as asked. All methods expect the world's lock held.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/Scenario.h"
#include "platform/sim/World.h"

namespace platform::sim {

struct SimTintColour {
    std::string space = "sRGB";
    std::vector<double> components;
};

struct SimMethodSignature {
    std::string returns;
    int arguments = 2;
};

class FinderWorld final : public Concern {
public:
    // What a save commits.
    enum class SaveMode {
        commit,  // what was asked
        ignore,  // nothing: the earlier settings stay
        shift,   // a different colour than asked (the first component moved by 0.25)
    };

    explicit FinderWorld(World& world);
    void loadScenario(const ScenarioField& root);

    std::uint32_t theme = 0;
    std::uint32_t tint = 0;
    std::optional<SimTintColour> colour;

    bool skyLight = true;          // the framework loads
    bool workspaceMethod = true;   // the workspace answers currentIconAppearanceConfiguration
    bool configuration = true;     // ... with a configuration rather than none
    std::map<std::string, SimMethodSignature> signatures;  // of the configuration's methods

    SaveMode saveMode = SaveMode::commit;
    int saveModeRemaining = -1;  // saves the mode still applies to; -1 for all

    // Commits a save as the current save mode says.
    void save(std::uint32_t tint, std::optional<SimTintColour> colour);
    Json settings() const;       // {"theme", "tint", "color"}
    Json configurationSnapshot() const;
    void describe(Json& state) const override;

    static Json toJson(const std::optional<SimTintColour>& colour);
    // null, [r, g, b, a] (sRGB) or {"space", "components"}; throws BadRequest.
    static std::optional<SimTintColour> colourFromJson(const Json& value);

private:
    World& world_;
};

}  // namespace platform::sim
