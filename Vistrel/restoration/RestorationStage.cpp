/*
 * Turns a stage into its text key and back; the reverse lookup searches through the forward
 * switch, so the two directions cannot disagree.
 */
#include "Vistrel/restoration/RestorationStage.h"

namespace vistrel {

std::string_view toString(RestorationStage stage) {
    switch (stage) {
    case RestorationStage::discovery: return "discovery";
    case RestorationStage::resolution: return "resolution";
    case RestorationStage::layout: return "layout";
    case RestorationStage::wallpaper: return "wallpaper";
    case RestorationStage::filter: return "filter";
    case RestorationStage::settling: return "settling";
    }
    // Reached only by a value outside the enumerators, which then reads as discovery.
    return "discovery";
}

std::optional<RestorationStage> restorationStageFromString(std::string_view raw) {
    for (RestorationStage stage : kRestorationStages)
        if (toString(stage) == raw) return stage;
    return std::nullopt;
}

}  // namespace vistrel
