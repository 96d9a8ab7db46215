#include "folder-colour/IconAppearance.h"

#include <cmath>
#include <string>

#include "folder-colour/FolderColourException.h"
#include "platform/finder/FinderTint.h"

namespace huemont {

namespace {

struct RequiredMethod {
    const char* selector;
    char returnType;
};

constexpr RequiredMethod kRequiredMethods[] = {
    {"iconAppearanceTheme", 'I'},
    {"iconTintColorName", 'I'},
    {"otherIconTintColor", '^'},
    {"save", 'v'},
    {"setIconTintColorName:", 'v'},
    {"setOtherIconTintColor:", 'v'},
};

bool hasRequiredSignature(const platform::IconAppearanceConfiguration& configuration, const RequiredMethod& method) {
    std::optional<platform::IconAppearanceConfiguration::MethodSignature> signature = configuration.methodSignature(method.selector);
    if (!signature || signature->returnType.empty() || signature->returnType.front() != method.returnType) return false;
    std::string name = method.selector;
    int expectedArguments = name.back() == ':' ? 3 : 2;
    return signature->argumentCount == expectedArguments;
}

}  // namespace

std::shared_ptr<platform::IconAppearanceConfiguration> loadIconAppearanceConfiguration(platform::FinderTint& finder) {
    // A failed load is not reported here: the workspace then lacks the method.
    (void)finder.loadSkyLight();
    if (!finder.workspaceRespondsToCurrentIconAppearanceConfiguration()) return nullptr;
    std::shared_ptr<platform::IconAppearanceConfiguration> configuration =
        valueOrRaise(finder.currentIconAppearanceConfiguration());
    if (!configuration) return nullptr;
    for (const RequiredMethod& method : kRequiredMethods) {
        if (!hasRequiredSignature(*configuration, method)) return nullptr;
    }
    return configuration;
}

Json describeFreshConfiguration(platform::FinderTint& finder) {
    std::shared_ptr<platform::IconAppearanceConfiguration> fresh = loadIconAppearanceConfiguration(finder);
    if (!fresh) return nullptr;
    return describeFolderColour(finder, *fresh);
}

bool applyFolderColour(const Json& state, platform::IconAppearanceConfiguration& configuration,
                       platform::FinderTint& finder) {
    if (!state.is_object()) return false;
    auto tintValue = state.find("tint");
    if (tintValue == state.end() || !tintValue->is_number()) return false;
    // The integer value of the number, as the system's number objects give it.
    double tintNumber = std::trunc(tintValue->get<double>());
    if (!(tintNumber >= 0 && tintNumber <= 10)) return false;
    auto colourValue = state.find("color");
    Json colourJson = colourValue == state.end() ? Json(nullptr) : *colourValue;
    if (!colourJson.is_null() && !isValidColourComponents(colourJson)) return false;

    std::optional<platform::TintColour> colour;
    if (!colourJson.is_null()) {
        colour = platform::TintColour{"sRGB", {}};
        for (const Json& component : colourJson) colour->components.push_back(component.get<double>());
    }

    raiseOnError(configuration.setIconTintColorName(static_cast<std::uint32_t>(tintNumber)));
    raiseOnError(configuration.setOtherIconTintColor(colour));
    raiseOnError(configuration.save());

    Json readBack = describeFreshConfiguration(finder);
    return folderColoursMatch(&readBack, &state);
}

}  // namespace huemont
