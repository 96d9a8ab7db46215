#pragma once
// The looks the retro benchmarks render over a 3840 x 2160 capture of a
// 1920 x 1080-point display: the terminals, colourCRT, monochromeTV and vhs
// with their preset values and motion, arcadePortrait with a detected grid,
// and a custom filter with every stage on.
#include <initializer_list>
#include <utility>

#include "Vistrel/retro/RetroChain.h"

namespace vistrel::bench {

constexpr int kRetroWidth = 3840;
constexpr int kRetroHeight = 2160;

enum class Look { greenTerminal, amberTerminal, colourCRT, monochromeTV, vhs, arcadePortrait, everyStage };

inline constexpr std::pair<Look, const char*> kLooks[] = {
    {Look::greenTerminal, "greenTerminal"}, {Look::amberTerminal, "amberTerminal"}, {Look::colourCRT, "colourCRT"},
    {Look::monochromeTV, "monochromeTV"},   {Look::vhs, "vhs"},                     {Look::arcadePortrait, "arcadePortrait"},
    {Look::everyStage, "everyStage"}};

inline RetroSettings settingsFor(Look look) {
    switch (look) {
        case Look::greenTerminal: return RetroSettings(RetroFilter::greenTerminal, true);
        case Look::amberTerminal: return RetroSettings(RetroFilter::amberTerminal, true);
        case Look::colourCRT: return RetroSettings(RetroFilter::colourCRT, true);
        case Look::monochromeTV: return RetroSettings(RetroFilter::monochromeTV, true);
        case Look::vhs: {
            RetroSettings s(RetroFilter::vhs, true);
            s.automaticReflections = false;
            return s;
        }
        case Look::arcadePortrait: return RetroSettings(RetroFilter::arcadePortrait, true);
        case Look::everyStage: {
            RetroSettings s(RetroFilter::custom, true);
            using C = RetroControl;
            for (auto [c, v] : std::initializer_list<std::pair<C, double>>{
                     {C::flicker, 0.3}, {C::persistence, 0.2}, {C::brightness, 0.1}, {C::contrast, 0.2}, {C::saturation, 0.1},
                     {C::curvature, 0.3}, {C::reflections, 0.2}, {C::glow, 0.6}, {C::scanlines, 0.5}, {C::mask, 0.4},
                     {C::vignette, 0.5}, {C::vignetteFlicker, 0.3}, {C::beam, 0.3}, {C::chromaBleed, 0.3}, {C::chromaDelay, 0.2},
                     {C::tracking, 0.2}, {C::vhsScan, 0.3}, {C::noise, 0.2}, {C::detunedNoise, 0.2}, {C::ghostOffset, 0.2},
                     {C::ghostIntensity, 0.3}, {C::sharpness, 4}})
                s.setValue(v, c);
            s.originalColours = false;
            s.tint = {0.2, 0.3};
            return s;
        }
    }
    return {};
}

// A frame's arguments for a look; the caller sets the original and the time.
inline RetroFrameArguments argumentsFor(Look look) {
    RetroFrameArguments a;
    a.adjustment.retro = settingsFor(look);
    a.native = {kRetroWidth, kRetroHeight};
    a.raster = a.native;
    a.rasterUnknown = true;
    a.logical = {1920, 1080};
    a.refreshRate = 60;
    a.motionAllowed = look != Look::arcadePortrait;
    a.brightnessMapping = true;
    if (look == Look::arcadePortrait) a.grid = ArcadeSourceGrid{5.0 / kRetroHeight, 0, 1, 5.0 / kRetroWidth, 0};
    return a;
}

}  // namespace vistrel::bench
