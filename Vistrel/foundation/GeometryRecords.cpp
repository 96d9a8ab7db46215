/*
 * Fits saved sizes to the panel and mode a display has now, compares remembered sizes with current
 * ones, and builds arrangement screens from the worker's JSON. The rescaling works on a copy in a
 * fixed order: orientation, restore mode, base size, chosen size, resume size, panel. Later steps
 * rely on what earlier ones left, so the order matters. The aspect test with its rounding
 * allowance decides in most of these steps whether a stored pair may stay. The comparisons only
 * read their arguments and report a result, leaving any action to the caller.
 */
#include "Vistrel/foundation/GeometryRecords.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "Vistrel/foundation/DisplayInventory.h"
#include "platform/core/Json.h"
#include "platform/display/DisplayServices.h"

namespace vistrel {

namespace {

constexpr double kMinSize = 1;
constexpr double kMaxSize = 32768;

// NaN and infinity fail. The lower bound also keeps zero out of the divisions by the panel width
// further down.
bool inRange(double v) { return std::isfinite(v) && v >= kMinSize && v <= kMaxSize; }

using Member = std::optional<double> EnhancedSizeEntry::*;

// Ignores which side is which, so 2560 x 1440 equals 1440 x 2560 and a turned panel counts as the
// same one.
bool sameUnorderedPair(double a1, double a2, double b1, double b2) {
    return std::min(a1, a2) == std::min(b1, b2) && std::max(a1, a2) == std::max(b1, b2);
}

}  // namespace

bool panelSizeMatches(const EnhancedSizeEntry& record, const ScalingDisplay& display) {
    auto rw = record.panelWidth;
    auto rh = record.panelHeight;
    if (!rw || !rh || !display.panelWidth || !display.panelHeight) return false;
    // A reported side of zero or less matches nothing, not even a record that holds the same
    // numbers.
    if (*display.panelWidth <= 0 || *display.panelHeight <= 0) return false;
    return sameUnorderedPair(*rw, *rh, static_cast<double>(*display.panelWidth), static_cast<double>(*display.panelHeight));
}

bool sizeMatchesAspect(double width, double height, std::int64_t aspectWidth, std::int64_t aspectHeight) {
    if (!inRange(width) || !inRange(height) || aspectWidth < 1 || aspectHeight < 1) return false;
    const double aw = static_cast<double>(aspectWidth);
    const double ah = static_cast<double>(aspectHeight);
    // Compares cross products, which avoids a division. Rounding each side moves it by up to half
    // a point, which shifts the difference by at most (aw + ah) / 2; the 0.001 absorbs
    // floating-point error. For 16:9 the limit is 12.501: 1366 x 768 gives |12294 - 12288| = 6 and
    // fits, 1360 x 768 gives 48 and does not.
    return std::fabs(width * ah - height * aw) <= (aw + ah) / 2 + 0.001;
}

EnhancedSizeEntry rescaleGeometryRecord(const EnhancedSizeEntry& input, std::int64_t width, std::int64_t height,
                                        std::int64_t panelWidth, std::int64_t panelHeight, bool panelKnown) {
    const double W = static_cast<double>(width), H = static_cast<double>(height);
    const double PW = static_cast<double>(panelWidth), PH = static_cast<double>(panelHeight);
    // Past this line both the mode and the panel sides are finite and at least 1, which the
    // divisions below depend on.
    if (input.empty() || !inRange(W) || !inRange(H) || !inRange(PW) || !inRange(PH)) return input;
    auto fits = [&](double w, double h) { return sizeMatchesAspect(w, h, panelWidth, panelHeight); };

    EnhancedSizeEntry record = input;

    // Orientation.
    auto bw0 = record.baseWidth;
    auto bh0 = record.baseHeight;
    // The base size alone decides whether the record lies the other way from the panel; a square
    // panel or base has no direction and turns nothing. This must come before the aspect tests: a
    // base of 1440 x 2560 on a 2560 x 1440 panel would fail them and be replaced, though turning
    // it is enough.
    if (PW != PH && bw0 && bh0 && std::isfinite(*bw0) && std::isfinite(*bh0) && *bw0 > 0 && *bh0 > 0 && *bw0 != *bh0 &&
        ((PW > PH) != (*bw0 > *bh0))) {
        static const std::pair<Member, Member> pairs[] = {
            {&EnhancedSizeEntry::baseWidth, &EnhancedSizeEntry::baseHeight},
            {&EnhancedSizeEntry::width, &EnhancedSizeEntry::height},
            {&EnhancedSizeEntry::restoreWidth, &EnhancedSizeEntry::restoreHeight},
            {&EnhancedSizeEntry::restorePixelsWide, &EnhancedSizeEntry::restorePixelsHigh},
            {&EnhancedSizeEntry::resumeWidth, &EnhancedSizeEntry::resumeHeight}};
        // Pairs turn together so that the record stays consistent, but a pair with one side
        // missing is left alone.
        for (const auto& [a, b] : pairs)
            if (record.*a && record.*b) std::swap(record.*a, record.*b);
    }

    // A restore mode that already fits the panel keeps its input values.
    auto rw = input.restoreWidth;
    auto rh = input.restoreHeight;
    // Tests the input, not the turned record. A restore size of 1920 x 1080 was already right for
    // a landscape 16:9 panel even if the base was portrait, and the swap above would have made it
    // 1080 x 1920.
    if (rw && rh && fits(*rw, *rh)) {
        for (Member key : {&EnhancedSizeEntry::restoreWidth, &EnhancedSizeEntry::restoreHeight,
                           &EnhancedSizeEntry::restorePixelsWide, &EnhancedSizeEntry::restorePixelsHigh,
                           &EnhancedSizeEntry::restoreRefreshRate})
            record.*key = input.*key;
    }

    // The record as it now stands.
    const double BW = record.baseWidth.value_or(W);
    const double BH = record.baseHeight.value_or(H);
    double P = record.percent.value_or(100);
    if (!std::isfinite(P)) P = 100;
    // Fixed before the base can change, so the chosen size survives in points and the percentage
    // gives way. Without a stored width it follows from the old base: 1920 at 125 percent gives
    // 2400.
    const double w = record.width.value_or(BW * P / 100);

    // Rebase.
    bool rebased = false;
    auto ipw = input.panelWidth;
    auto iph = input.panelHeight;
    // Needs a known panel and a usable recorded one. Otherwise only the aspect test can cause a
    // rebase.
    const bool panelChanged = panelKnown && ipw && iph && inRange(*ipw) && inRange(*iph) &&
                              !sameUnorderedPair(*ipw, *iph, PW, PH);
    if (panelChanged || !fits(BW, BH)) {
        rebased = true;
        record.baseWidth = W;
        // The mode height is used only if the mode has the panel's aspect. A 1920 x 1200 mode on a
        // 2560 x 1440 panel gets a base height of 1920 * 1440 / 2560 = 1080.
        record.baseHeight = fits(W, H) ? H : std::round(W * PH / PW);
    }

    // Chosen size.
    auto currentHeight = record.height;
    // After a rebase the size is rewritten even if its height was missing. Without one, it changes
    // only when a stored height disagrees with the panel's aspect.
    if (inRange(w) && (rebased || (currentHeight && !fits(w, *currentHeight)))) {
        const double chosen = std::round(w);
        record.width = chosen;
        record.height = std::round(chosen * PH / PW);
        // Measured against the new base: 2400 points on a base of 1600 becomes 150 percent. BW
        // stands in when the record has no base width.
        record.percent = chosen * 100 / record.baseWidth.value_or(BW);
    }

    // Resume size.
    auto uw = record.resumeWidth;
    auto uh = record.resumeHeight;
    if (uw && uh && inRange(*uw) && inRange(*uh) && !fits(*uw, *uh)) {
        // Width and origin stay as stored; only the height follows the panel.
        record.resumeHeight = std::round(*uw * PH / PW);
    }

    // The panel the record is adapted to.
    if (panelKnown) {
        // A later call with the same panel then sees no change. While the panel is unknown the old
        // numbers stay, so a change can still be noticed once it is known.
        record.panelWidth = PW;
        record.panelHeight = PH;
    }
    return record;
}

std::optional<SavedSizeMismatch> firstSavedSizeMismatch(const std::vector<DisplaySetupScreen>& screens,
                                                        const std::vector<DisplayInfo>& displays,
                                                        const std::set<std::string>& excluding,
                                                        const std::optional<std::string>& portraitTargetKey,
                                                        const std::function<bool(std::uint32_t)>& inMirrorSet) {
    for (const DisplaySetupScreen& screen : screens) {
        if (screen.builtIn) continue;
        if (EnhancedSizeEntry::isSet(screen.size.enabled)) continue;
        if (excluding.count(screen.key)) continue;
        if (portraitTargetKey && *portraitTargetKey == screen.key) continue;
        if (!inRange(screen.width) || !inRange(screen.height)) continue;
        // If several displays share the key, the first in the list is taken.
        auto display = std::find_if(displays.begin(), displays.end(),
                                    [&](const DisplayInfo& d) { return d.key == screen.key; });
        if (display == displays.end() || display->captureID) continue;
        // An empty function skips this test, so no display then counts as mirrored.
        if (inMirrorSet && inMirrorSet(display->id)) continue;
        // Rounds both sides first, so 1512.4 against 1512 is no mismatch. The result carries the
        // saved size unrounded.
        if (std::round(display->frame.width()) != std::round(screen.width) ||
            std::round(display->frame.height()) != std::round(screen.height)) {
            return SavedSizeMismatch{screen.key, display->id, screen.width, screen.height};
        }
    }
    return std::nullopt;
}

std::optional<SavedSizeMismatch> firstSavedSizeMismatch(const std::vector<DisplaySetupScreen>& screens,
                                                        const std::vector<DisplayInfo>& displays,
                                                        const std::set<std::string>& excluding,
                                                        const std::optional<std::string>& portraitTargetKey,
                                                        platform::DisplayServices& services) {
    return firstSavedSizeMismatch(screens, displays, excluding, portraitTargetKey,
                                  [&services](std::uint32_t id) { return services.isInMirrorSet(id); });
}

// Goes through the current records, so a desired screen that is not among them does not count as
// unapplied, and an empty list gives true.
bool savedSizesApplied(const std::vector<DisplaySetupScreen>& desired, const std::vector<DisplaySetupScreen>& records) {
    for (const DisplaySetupScreen& current : records) {
        auto match = std::find_if(desired.begin(), desired.end(),
                                  [&](const DisplaySetupScreen& d) { return d.key == current.key; });
        if (match == desired.end() || !EnhancedSizeEntry::isSet(match->size.enabled)) continue;
        // Compares exactly, without rounding. A record without a width falls back on the desired
        // screen's own width.
        if (current.width != match->size.width.value_or(match->width)) return false;
        if (current.height != match->size.height.value_or(match->height)) return false;
    }
    return true;
}

std::optional<ArrangementScreen> ArrangementScreen::fromWorkerDisplay(const platform::json::Json& display,
                                                                      platform::DisplayServices& displays,
                                                                      const platform::Defaults& appDefaults) {
    return fromWorkerDisplay(display, physicalDisplayNames(appDefaults), displays.mainDisplayID());
}

std::optional<ArrangementScreen> ArrangementScreen::fromWorkerDisplay(const platform::json::Json& display,
                                                                      const std::map<std::string, std::string>& physicalNames,
                                                                      std::uint32_t mainDisplay) {
    namespace json = platform::json;
    if (!display.is_object()) return std::nullopt;
    auto uuid = json::getString(display, "uuid");
    auto id = json::getUInt32(display, "id");
    auto x = json::getDouble(display, "x");
    auto y = json::getDouble(display, "y");
    auto mode = display.find("mode");
    if (!uuid || !id || !x || !y || mode == display.end() || !mode->is_object()) return std::nullopt;
    auto width = json::getDouble(*mode, "width");
    auto height = json::getDouble(*mode, "height");
    if (!width || !height) return std::nullopt;

    ArrangementScreen screen;
    screen.key = *uuid;
    screen.id = *id;
    // Accepts a boolean or a number, where anything but 0 means true. A missing or mistyped value
    // leaves false instead of refusing the display.
    if (auto built = display.find("builtIn"); built != display.end()) {
        if (built->is_boolean()) {
            screen.builtIn = built->get<bool>();
        } else if (built->is_number()) {
            screen.builtIn = built->get<double>() != 0;
        }
    }
    auto name = json::getString(display, "name");
    screen.name = name && !name->empty() ? *name : "Display";
    // A remembered name is taken as it stands; the suffix is removed only from the worker's name.
    if (auto remembered = physicalNames.find(screen.key); remembered != physicalNames.end()) {
        screen.name = remembered->second;
    } else {
        // One pass, as a plain replacement of every occurrence.
        static const std::string suffix = " (Vistrel)";
        std::string cleaned;
        std::size_t from = 0;
        // `from` moves past each match, so "Desk (Vistrel) 2 (Vistrel)" becomes "Desk 2".
        for (std::size_t at; (at = screen.name.find(suffix, from)) != std::string::npos; from = at + suffix.size()) {
            cleaned.append(screen.name, from, at - from);
        }
        cleaned.append(screen.name, from, std::string::npos);
        screen.name = std::move(cleaned);
    }
    auto mirrorOf = json::getUInt32(display, "mirrorOf");
    screen.source = mirrorOf && *mirrorOf != 0 ? *mirrorOf : screen.id;
    screen.rect = platform::Rect(*x, *y, *width, *height);
    // Several screens can be main at once: the main display itself and those that mirror it.
    screen.main = screen.source == mainDisplay || screen.id == mainDisplay;
    return screen;
}

}  // namespace vistrel
