#pragma once
// The Finder's icon appearance configuration: theme, folder tint index and a
// custom tint colour, reached through the workspace of the logged-in user.
//
// A configuration object is a snapshot: the setters change only that object,
// and save() commits its settings so that configurations loaded afterwards
// (by any process) see them. Every call that returns an Error stands for an
// exception the system raised. Main thread only; nothing is called back.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Result.h"

namespace platform {

// A colour as the system keeps it: components (alpha last) in a named
// colour space ("sRGB", "gray", "displayP3", ...).
struct TintColour {
    std::string colourSpace;
    std::vector<double> components;
    bool operator==(const TintColour&) const = default;
};

class IconAppearanceConfiguration {
public:
    // A method's signature as the runtime reports it: the type encoding of
    // the return value ("I" unsigned 32-bit, "^" a reference, "v" nothing,
    // "@" an object) and the argument count including the two implicit ones
    // (receiver and selector).
    struct MethodSignature {
        std::string returnType;
        int argumentCount = 0;
    };

    virtual ~IconAppearanceConfiguration();

    // The signature of `selector`, or nullopt when the object has no such method.
    virtual std::optional<MethodSignature> methodSignature(const std::string& selector) const = 0;

    virtual Result<std::uint32_t> iconAppearanceTheme() = 0;
    virtual Result<std::uint32_t> iconTintColorName() = 0;
    // The custom tint colour; nullopt for none.
    virtual Result<std::optional<TintColour>> otherIconTintColor() = 0;
    virtual Status setIconTintColorName(std::uint32_t index) = 0;
    virtual Status setOtherIconTintColor(const std::optional<TintColour>& colour) = 0;
    // Commits this object's settings.
    virtual Status save() = 0;
};

class FinderTint {
public:
    virtual ~FinderTint();

    // Loads the private framework that carries the configuration class.
    // False when it cannot be loaded.
    virtual bool loadSkyLight() = 0;
    // Whether the workspace answers currentIconAppearanceConfiguration.
    virtual bool workspaceRespondsToCurrentIconAppearanceConfiguration() = 0;
    // A freshly loaded configuration; a null pointer when the workspace has none.
    virtual Result<std::shared_ptr<IconAppearanceConfiguration>> currentIconAppearanceConfiguration() = 0;
    // The colour converted to sRGB with the default rendering intent and no
    // options; nullopt when it cannot be converted.
    virtual std::optional<TintColour> convertToSRGB(const TintColour& colour) = 0;
};

// Conversion that the simulation and the fakes share: sRGB passes through,
// gray (white, alpha) expands to (w, w, w, alpha); other spaces do not convert.
std::optional<TintColour> convertTintColourToSRGB(const TintColour& colour);

}  // namespace platform
