/*
 * Stands in for the system's tint store in memory. Each request for the configuration hands out a
 * new object with its own copy of `saved`; setters change that copy, and a save commits it back,
 * passing through `onSave` when one is set. An apply's read-back therefore sees what was
 * committed, not what was asked for. Tests break single steps by changing the public members
 * between runs.
 */
#pragma once
// An in-memory Finder tint store with the knobs the tests turn.
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/finder/FinderTint.h"

namespace huemont::testing {

// The tests fill this by position as theme, tint, colour, so the order of the members matters.
struct FakeFinderSettings {
    std::uint32_t theme = 1;
    std::uint32_t tint = 0;
    std::optional<platform::TintColour> colour;
};

class FakeFinderTint final : public platform::FinderTint {
public:
    FakeFinderSettings saved;
    bool workspaceResponds = true;
    bool configurationExists = true;
    // Return type and argument count per selector, by default just what
    // loadIconAppearanceConfiguration requires. Erasing or changing one entry makes the load give
    // null.
    std::map<std::string, platform::IconAppearanceConfiguration::MethodSignature> signatures{
        {"iconAppearanceTheme", {"I", 2}},   {"iconTintColorName", {"I", 2}},
        {"otherIconTintColor", {"^v", 2}},   {"save", {"v", 2}},
        {"setIconTintColorName:", {"v", 3}}, {"setOtherIconTintColor:", {"v", 3}},
    };
    // What a save commits, given what the configuration asked for.
    std::function<FakeFinderSettings(const FakeFinderSettings&)> onSave;
    // Every call of a configuration raises once this is set.
    bool raise = false;
    // Counts saves that did not raise; zero after a run proves that nothing was committed.
    int saves = 0;

    bool loadSkyLight() override { return true; }
    bool workspaceRespondsToCurrentIconAppearanceConfiguration() override { return workspaceResponds; }
    platform::Result<std::shared_ptr<platform::IconAppearanceConfiguration>> currentIconAppearanceConfiguration() override {
        // A successful result holding null, not an error: the command then answers 3 instead of 5.
        if (!configurationExists) return std::shared_ptr<platform::IconAppearanceConfiguration>();
        return std::shared_ptr<platform::IconAppearanceConfiguration>(std::make_shared<Configuration>(*this));
    }
    std::optional<platform::TintColour> convertToSRGB(const platform::TintColour& colour) override {
        return platform::convertTintColourToSRGB(colour);
    }

    // Changes the store directly, without a save or a count, just as a change made outside Huemont
    // would.
    void setSRGB(std::uint32_t tint, std::optional<std::array<double, 4>> colour) {
        saved.tint = tint;
        saved.colour.reset();
        if (colour) saved.colour = platform::TintColour{"sRGB", {(*colour)[0], (*colour)[1], (*colour)[2], (*colour)[3]}};
    }

private:
    // Holds a reference to the fake that made it, so the fake has to outlive each configuration it
    // hands out.
    class Configuration final : public platform::IconAppearanceConfiguration {
    public:
        explicit Configuration(FakeFinderTint& owner) : owner_(owner), settings_(owner.saved) {}
        // Does not look at `raise`, so the signature check still passes and the failure shows up
        // at the first real read.
        std::optional<platform::IconAppearanceConfiguration::MethodSignature> methodSignature(const std::string& selector) const override {
            auto it = owner_.signatures.find(selector);
            if (it == owner_.signatures.end()) return std::nullopt;
            return it->second;
        }
        platform::Result<std::uint32_t> iconAppearanceTheme() override {
            if (owner_.raise) return platform::Error("raised");
            return settings_.theme;
        }
        platform::Result<std::uint32_t> iconTintColorName() override {
            if (owner_.raise) return platform::Error("raised");
            return settings_.tint;
        }
        platform::Result<std::optional<platform::TintColour>> otherIconTintColor() override {
            if (owner_.raise) return platform::Error("raised");
            return settings_.colour;
        }
        platform::Status setIconTintColorName(std::uint32_t index) override {
            if (owner_.raise) return platform::Error("raised");
            settings_.tint = index;
            return {};
        }
        platform::Status setOtherIconTintColor(const std::optional<platform::TintColour>& colour) override {
            if (owner_.raise) return platform::Error("raised");
            settings_.colour = colour;
            return {};
        }
        platform::Status save() override {
            if (owner_.raise) return platform::Error("raised");
            ++owner_.saves;
            // The committed values go to the store alone; `settings_` keeps what was asked.
            // Reading this same object back would hide what `onSave` changed.
            owner_.saved = owner_.onSave ? owner_.onSave(settings_) : settings_;
            return {};
        }

    private:
        FakeFinderTint& owner_;
        FakeFinderSettings settings_;
    };
};

}  // namespace huemont::testing
