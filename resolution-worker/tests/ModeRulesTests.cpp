/*
 * Tests the rules for choosing a mode: rendering limits by chip name, the 2x or 1x decision, the
 * comparison of modes, the hash that ties a virtual display to a monitor, and the refresh rate.
 * All are called with plain values and need no fixture. The limits feed the scale decision through
 * ScaleContext.
 */
#include <gtest/gtest.h>

#include "resolution-worker/ModeRules.h"

using namespace brannock;

TEST(RenderingLimits, ChipTable) {
    struct Row {
        const char* brand;
        std::int64_t maxWidth, maxHeight, maxPixels;
    } rows[] = {
        {"Apple M2 Pro", 10240, 6144, 55296000}, {"Apple M1 Max", 10240, 6144, 55296000},
        {"Apple M3 Ultra", 10240, 6144, 55296000}, {"Apple M2", 6144, 6144, 21233664},
        {"Unknown Mac", 6144, 6144, 21233664}, {"Intel Pro", 6144, 6144, 21233664},
        {"Apple M2 pro", 6144, 6144, 21233664},
    };
    // The larger limits need both the chip family and a tier word with a capital letter. A tier
    // word after another maker's name, or one in lower case, gets the smaller limits, as does an
    // unknown name.
    for (const Row& row : rows) {
        RenderingLimits l = renderingLimitsForBrand(row.brand);
        EXPECT_EQ(l.maxWidth, row.maxWidth) << row.brand;
        EXPECT_EQ(l.maxHeight, row.maxHeight) << row.brand;
        EXPECT_EQ(l.maxPixels, row.maxPixels) << row.brand;
        EXPECT_EQ(l.chip, row.brand);
    }
}

TEST(HiDPIScale, DecisionOrder) {
    ScaleContext plain;
    plain.limits = renderingLimitsForBrand("Apple M2");
    plain.panel = PanelSize{3840, 2160};
    // Doubled, this is 6016 by 3384: within 6144 each way, and its 20358144 pixels stay under the
    // limit of 21233664.
    EXPECT_EQ(hidpiScaleFor(3008, 1692, plain), 2);
    EXPECT_EQ(hidpiScaleFor(3200, 1800, plain), 1);  // 6400 > maxWidth
    EXPECT_EQ(hidpiScaleFor(3840, 2000, plain), 1);  // not smaller than the panel

    ScaleContext low = plain;
    low.lowResolution = true;
    EXPECT_EQ(hidpiScaleFor(1920, 1080, low), 1);
    // Asking for native HiDPI only takes precedence over low resolution when both are set.
    low.nativeHiDPIOnly = true;
    EXPECT_EQ(hidpiScaleFor(1920, 1080, low), 2);

    ScaleContext zeroPanel = plain;
    // A panel of size 0 is a known size that no mode is smaller than, so the scale is 1. An unset
    // panel skips that comparison and allows 2.
    zeroPanel.panel = PanelSize{0, 0};
    EXPECT_EQ(hidpiScaleFor(1920, 1080, zeroPanel), 1);
    zeroPanel.panel.reset();
    EXPECT_EQ(hidpiScaleFor(1920, 1080, zeroPanel), 2);
}

TEST(ModeMatches, OnlyWantedKeysAreCompared) {
    Json actual{{"width", 1920}, {"height", 1080}, {"pixelsWide", 3840}, {"pixelsHigh", 2160}, {"refreshRate", 59.95}};
    EXPECT_TRUE(modeMatches(actual, Json{{"width", 1920.0}, {"height", 1080}}));
    // The rates differ by 0.05, which is tolerated; the 0.15 in the next case is not.
    EXPECT_TRUE(modeMatches(actual, Json{{"width", 1920}, {"height", 1080}, {"refreshRate", 60}}));
    EXPECT_FALSE(modeMatches(actual, Json{{"width", 1920}, {"height", 1080}, {"refreshRate", 60.1}}));
    EXPECT_FALSE(modeMatches(actual, Json{{"width", 1920}, {"height", 1080}, {"pixelsWide", 1920}}));
    // Width and height are required in the wanted mode; the other keys may be left out.
    EXPECT_FALSE(modeMatches(actual, Json{{"width", 1920}}));
    EXPECT_FALSE(modeMatches(Json::object(), Json{{"width", 1920}, {"height", 1080}}));
}

TEST(IdentityHash, Utf16UnitsAndZeroReplacement) {
    EXPECT_EQ(identityHash(""), 2166136261u);
    EXPECT_EQ(identityHash("a"), 0xe40c292cu);
    // U+00E9 is one UTF-16 unit (0x00E9), not its two UTF-8 bytes.
    std::uint32_t h = 2166136261u;
    // The unit is mixed in before the multiplication, which wraps at 32 bits. Swapping the two
    // steps would give a different hash.
    h ^= 0xE9;
    h *= 16777619u;
    EXPECT_EQ(identityHash("\xC3\xA9"), h);
    // A character outside the basic plane is two surrogate units.
    h = 2166136261u;
    for (std::uint16_t unit : {0xD83D, 0xDE00}) {
        h ^= unit;
        h *= 16777619u;
    }
    EXPECT_EQ(identityHash("\xF0\x9F\x98\x80"), h);
    // A display from another vendor is not subject to the check, so its serial does not matter.
    EXPECT_TRUE(ownsVirtualDisplay(1234, 0, ""));
    EXPECT_TRUE(ownsVirtualDisplay(22100, identityHash("UUID-1"), "UUID-1"));
    EXPECT_FALSE(ownsVirtualDisplay(22100, identityHash("UUID-1"), "UUID-2"));
    EXPECT_FALSE(ownsVirtualDisplay(22100, 1, ""));
}

TEST(RefreshRateChoice, CapCurrentAndBuiltInFallback) {
    // A positive cap limits faster rates, lets a slower one such as 50 through, and is itself used
    // when no rate is known.
    EXPECT_EQ(chooseRefreshRate(false, false, 144, 144, 60), 60);
    EXPECT_EQ(chooseRefreshRate(false, false, 50, 50, 60), 50);
    EXPECT_EQ(chooseRefreshRate(false, false, 0, 0, 60), 60);
    EXPECT_EQ(chooseRefreshRate(false, false, 75, 75, 0), 75);
    EXPECT_EQ(chooseRefreshRate(false, true, 0, 0, 0), 60);   // built-in panel without rates
    EXPECT_EQ(chooseRefreshRate(false, false, 0, 0, 0), 0);   // no usable rate
    EXPECT_EQ(chooseRefreshRate(true, true, 0, 0, 0), 0);     // native sessions keep 0
}
