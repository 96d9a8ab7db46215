/*
 * Detects a picture that has stopped following its counterpart, by comparing coarse fingerprints
 * over successive updates. CaptureFingerprint shrinks an image to ten by ten RGB cells, and
 * difference gives the share of cells that differ. Both checks keep a pair of baselines and hand
 * their changes to verdict, which reports true from the third mismatch in a row. The baselines
 * move only when verdict renews them, so slow changes add up instead of slipping through between
 * two updates.
 */
#include "Vistrel/capture/CaptureContentCheck.h"

#include <algorithm>
#include <cstdlib>

#include "platform/core/Json.h"
#include "platform/gpu/Lanes.h"
#include "platform/imaging/Context.h"
#include "platform/imaging/Image.h"
#include "platform/imaging/PixelFormats.h"

namespace vistrel {

namespace {
constexpr int kSide = 10;
// Of 100 cells, one changed cell is 0.01 and is ignored; two are 0.02 and count as movement.
constexpr double kMoved = 0.015;   // a picture that changed
// Reached at 12 differing cells of 100.
constexpr double kApart = 0.12;    // two pictures that disagree
// One probe's verdict once the baselines exist: a moved picture renews them;
// otherwise the other side moving on counts a mismatch, stale on the third.
template <class Renew>
bool verdict(bool moved, double otherChange, int& mismatches, bool& consistent, Renew renew) {
    // Movement is tested first, so it clears earlier mismatches even when the other side has
    // changed a lot.
    if (moved) {
        renew();
        mismatches = 0;
        consistent = true;
        return false;
    }
    if (otherChange >= kApart) {
        consistent = false;
        ++mismatches;
        // The first two mismatches return false, the third and those after it true, until a
        // renewal or a small change clears the count.
        return mismatches > 2;
    }
    mismatches = 0;
    consistent = true;
    return false;
}

}  // namespace

CaptureFingerprint::CaptureFingerprint(const platform::imaging::Image& image, const platform::imaging::Context& context) {
    const platform::imaging::Rect extent = image.extent();
    // Written as negations so that NaN sizes are turned away too. The fingerprint then stays
    // empty, which difference treats as wholly different.
    if (!(extent.width > 0) || !(extent.height > 0)) return;
    const double sx = kSide / extent.width, sy = kSide / extent.height;
    // The shift is in scaled units: an image 100 wide starting at x = 200 has a scale of 0.1 and a
    // shift of -20, which brings it to 0 to 10.
    const auto small = image.transformed(sx, sy, -extent.x * sx, -extent.y * sy);
    const std::vector<float> linear = context.renderLinear(small, platform::imaging::Rect{0, 0, kSide, kSide});
    if (linear.size() < std::size_t(kSide * kSide * 4)) return;
    // One row at a time through the stored-pixel encoder (planes padded to whole lanes).
    constexpr int kPadded = (kSide + platform::gpu::kLaneCount - 1) / platform::gpu::kLaneCount * platform::gpu::kLaneCount;
    // Zeroed because the encoder works in whole lanes and may read the padding past the tenth
    // pixel.
    float r[kPadded] = {}, g[kPadded] = {}, b[kPadded] = {}, a[kPadded] = {};
    std::uint8_t bgra[kPadded * 4];
    rgb.reserve(kSide * kSide * 3);
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            const float* p = &linear[std::size_t(y * kSide + x) * 4];
            r[x] = p[0], g[x] = p[1], b[x] = p[2], a[x] = p[3];
        }
        platform::imaging::encodeBGRA8Row({r, g, b, a}, kSide, platform::imaging::SourceEncoding::sRGB, bgra);
        for (int x = 0; x < kSide; ++x) {
            // The encoder writes blue first; the cells are kept as red, green, blue, and alpha is
            // dropped.
            rgb.push_back(bgra[x * 4 + 2]);
            rgb.push_back(bgra[x * 4 + 1]);
            rgb.push_back(bgra[x * 4]);
        }
    }
}

double CaptureFingerprint::difference(const CaptureFingerprint& a, const CaptureFingerprint& b) {
    // Two empty fingerprints also give 1.0, so unreadable pictures never pass as equal.
    if (a.rgb.empty() || b.rgb.empty() || a.rgb.size() != b.rgb.size()) return 1.0;
    const std::size_t cells = a.rgb.size() / 3;
    if (cells == 0) return 1.0;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < cells; ++i) {
        int sum = 0;
        for (std::size_t c = 0; c < 3; ++c) sum += std::abs(int(a.rgb[i * 3 + c]) - int(b.rgb[i * 3 + c]));
        // A cell off by 24 in each channel sums to 72 and still counts as the same; 73 counts as
        // differing.
        if (sum > 72) ++differing;
    }
    return double(differing) / double(cells);
}

bool CaptureContentCheck::update(const CaptureFingerprint& sourceBefore, const CaptureFingerprint& newSource,
                                 const CaptureFingerprint& newReference) {
    // A source that changed between its own two samples cannot be held against the reference, so
    // this counts as movement below.
    const double during = CaptureFingerprint::difference(newSource, sourceBefore);
    const double agreement = CaptureFingerprint::difference(newReference, newSource);
    // The first call only sets the baselines and cannot report a stale picture.
    if (!source || !reference) {
        source = newSource;
        reference = newReference;
        isConsistent = during > kMoved || agreement < kApart;
        return false;
    }
    sourceChange = CaptureFingerprint::difference(newSource, *source);
    referenceChange = CaptureFingerprint::difference(newReference, *reference);
    // A mismatch therefore needs three things at once: a source that stood still, a reference that
    // disagrees with it, and a reference at least 12 cells away from its baseline.
    return verdict(during > kMoved || sourceChange > kMoved || agreement < kApart, referenceChange, mismatches, isConsistent, [&] {
        source = newSource;
        reference = newReference;
    });
}

platform::json::Json CaptureContentCheck::report() const {
    return {{"consistent", isConsistent}, {"mismatches", mismatches}, {"sourceChange", sourceChange}, {"referenceChange", referenceChange}};
}

bool PresentationContentCheck::update(const CaptureFingerprint& newExpected, const CaptureFingerprint& newObserved) {
    // Nothing is counted until a visible picture has been seen, so a dark start is not taken for a
    // frozen output.
    if (!hasConfirmedOutput) {
        bool contrast = false;
        if (!newObserved.rgb.empty()) {
            const auto [low, high] = std::minmax_element(newObserved.rgb.begin(), newObserved.rgb.end());
            contrast = *high >= 25 && *high - *low > 24;
        }
        const bool expectedVisible = std::any_of(newExpected.rgb.begin(), newExpected.rgb.end(), [](std::uint8_t v) { return v >= 25; });
        // The expected picture needs some channel at 25 or more. The observed one must then show
        // contrast of its own or differ from the expected in fewer than 18 of 100 cells.
        if (!(expectedVisible && (contrast || CaptureFingerprint::difference(newObserved, newExpected) < 0.18))) return false;
        hasConfirmedOutput = true;
    }
    // The call that confirms the output carries on to here and sets the first baselines.
    if (!expected || !observed) {
        expected = newExpected;
        observed = newObserved;
        isConsistent = true;
        return false;
    }
    expectedChange = CaptureFingerprint::difference(newExpected, *expected);
    observedChange = CaptureFingerprint::difference(newObserved, *observed);
    // Here the observed side is the one that must move: if the expected picture changes by 12
    // cells or more while the observed one stands still, that is a mismatch.
    return verdict(observedChange > kMoved, expectedChange, mismatches, isConsistent, [&] {
        expected = newExpected;
        observed = newObserved;
    });
}

void PresentationContentCheck::reset() {
    // The revision and the settling time survive a reset; the rest returns to its defaults,
    // baselines and mismatch count included.
    PresentationContentCheck empty;
    empty.revision = revision;
    empty.settleUntil = settleUntil;
    *this = empty;
}

platform::json::Json PresentationContentCheck::report() const {
    return {{"readable", hasConfirmedOutput}, {"consistent", isConsistent}, {"mismatches", mismatches},
            {"expectedChange", expectedChange}, {"observedChange", observedChange}, {"revision", revision}};
}

}  // namespace vistrel
