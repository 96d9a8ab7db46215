/*
 * Loads the icon appearance configuration, checks the methods Huemont calls on it, and applies
 * states with a read-back. The check runs on each load, so a system whose methods differ is
 * reported as unavailable before any of them is called. Applying sets both values, saves once,
 * then loads the configuration again to see what the system really kept.
 */
#include "folder-colour/IconAppearance.h"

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
    // Compares the first character alone, so "^v" satisfies '^'. The empty check has to come
    // before front().
    if (!signature || signature->returnType.empty() || signature->returnType.front() != method.returnType) return false;
    std::string name = method.selector;
    // Objective-C passes the receiver and the selector as two hidden arguments, and a trailing
    // colon adds one more: "save" has 2, "setIconTintColorName:" has 3.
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

std::optional<FolderColourState> describeFreshConfiguration(platform::FinderTint& finder) {
    std::shared_ptr<platform::IconAppearanceConfiguration> fresh = loadIconAppearanceConfiguration(finder);
    if (!fresh) return std::nullopt;
    return describeFolderColour(finder, *fresh);
}

bool applyFolderColour(const FolderColourState& state, platform::IconAppearanceConfiguration& configuration,
                       platform::FinderTint& finder) {
    if (state.tint > 10) return false;
    if (state.color && !isValidColourComponents(*state.color)) return false;

    std::optional<platform::TintColour> colour;
    if (state.color) colour = platform::TintColour{"sRGB", std::vector<double>(state.color->begin(), state.color->end())};

    // Both values are set before the single save. An error in either setter throws, and the save
    // is not reached.
    raiseOnError(configuration.setIconTintColorName(state.tint));
    raiseOnError(configuration.setOtherIconTintColor(colour));
    raiseOnError(configuration.save());

    // Compares against a newly loaded configuration, not the one just set, so a value changed
    // during the save is noticed. If none loads, the absent state matches nothing and the result
    // is false.
    return folderColoursMatch(describeFreshConfiguration(finder), state);
}

}  // namespace huemont
