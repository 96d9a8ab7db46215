#pragma once
// The stages of a restoration, in the order they run. The raw values key the
// rate tables, the measured samples and the stage times of the estimate.
#include <array>
#include <optional>
#include <string_view>

namespace vistrel {

enum class RestorationStage { discovery, resolution, layout, wallpaper, filter, settling };

// Every stage in order.
inline constexpr std::array<RestorationStage, 6> kRestorationStages{
    RestorationStage::discovery, RestorationStage::resolution, RestorationStage::layout,
    RestorationStage::wallpaper, RestorationStage::filter,     RestorationStage::settling};

std::string_view toString(RestorationStage stage);
std::optional<RestorationStage> restorationStageFromString(std::string_view raw);

}  // namespace vistrel
