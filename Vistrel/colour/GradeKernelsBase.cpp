#define GRADE_KERNELS_GETTER gradeKernelsBase
#include "Vistrel/colour/GradeKernels.inl"

#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace vistrel {
namespace grade {

GradeArguments GradeArguments::from(const float (*v)[4]) {
    GradeArguments a{};
    auto copy = [](float* dst, const float* src) {
        dst[0] = src[0];
        dst[1] = src[1];
        dst[2] = src[2];
    };
    copy(a.dark, v[0]);
    copy(a.mid, v[1]);
    copy(a.light, v[2]);
    copy(a.balance, v[3]);
    copy(a.grey, v[4]);
    a.anyBand = false;
    for (int i = 0; i < 8; ++i) {
        const float* b = v[5 + i];
        bool active = std::fabs(b[0]) + std::fabs(b[1]) + std::fabs(b[2]) >= 0.000001f;
        a.bands[i] = {b[0], b[1], b[2], active};
        a.bandHueStep[i] = b[0] * 0.125f;
        a.bandSaturationFactor[i] = 1.0f + b[1];
        a.bandBrightness[i] = b[2];
        a.anyBand = a.anyBand || active;
        if (active) a.activeBands |= 1u << i;
    }
    copy(a.global, v[13]);
    a.balanceMax = std::fmax(a.balance[0], std::fmax(a.balance[1], a.balance[2]));
    return a;
}

PickedTargets PickedTargets::from(const float (*v)[4], int count) {
    PickedTargets t;
    t.count = std::clamp(count, 0, 16);
    for (int k = 0; k < t.count; ++k) {
        RGB<float> source = decode(RGB<float>{v[2 * k][0], v[2 * k][1], v[2 * k][2]});
        RGB<float> lab = okLab(source);
        t.lab[k][0] = lab.r;
        t.lab[k][1] = lab.g;
        t.lab[k][2] = lab.b;
        for (int i = 0; i < 4; ++i) t.edit[k][i] = v[2 * k + 1][i];
    }
    for (int k = 0; k < 16; ++k)
        for (int numbers = 3; numbers <= 4; ++numbers) {
            int first = k < t.count ? 0 : k;
            while (first < k && std::memcmp(t.edit[k], t.edit[first], numbers * sizeof(float)) != 0) ++first;
            t.sameEdit[numbers - 3][k] = static_cast<std::uint8_t>(first);
        }
    for (int f = 0; f < 2; ++f)
        for (int k = 0; k < 16; ++k) {
            t.editMates[f][k] = 0;
            for (int j = 0; j < 16; ++j)
                if (t.sameEdit[f][j] == t.sameEdit[f][k]) t.editMates[f][k] = static_cast<std::uint16_t>(t.editMates[f][k] | 1u << j);
        }
    return t;
}

namespace {

// The OKLab box of each cell's colours under one profile, in double
// precision: every linear step is taken interval by interval (each end from
// the ends of its inputs by the signs of the coefficients) and the cube
// root is monotonic, so the box holds the conversion of every colour of the
// cell; it is then widened by kLabMargin for the lane maths' rounding (of
// the order of 1e-6 here).
constexpr double kLabMargin = 1e-4;
struct Interval {
    double lo, hi;
};
// In floats: kLabMargin also covers their rounding (below 1e-7 here).
struct CellBox {
    float lo[3], hi[3];
};
// Boxes are taken for the eight halves (per channel) of each cell, which
// hold the picture of the cell's colours much tighter than one box can.
constexpr int kBoxSteps = 64, kBoxWidth = 256 / kBoxSteps;

Interval combine(const double (&row)[3], const Interval (&in)[3]) {
    Interval r{0, 0};
    for (int i = 0; i < 3; ++i) {
        r.lo += row[i] * (row[i] >= 0 ? in[i].lo : in[i].hi);
        r.hi += row[i] * (row[i] >= 0 ? in[i].hi : in[i].lo);
    }
    return r;
}

std::vector<CellBox> cellBoxes(bool displayP3) {
    static constexpr double kP3ToSRGB[3][3] = {{1.2250027656555176, -0.22497552633285522, -0.00002723318539210595},
                                               {-0.042092215269804, 1.042070746421814, 0.00002146464066754561},
                                               {-0.019624916836619377, -0.07860995084047318, 1.0982348918914795}};
    static constexpr double kToLMS[3][3] = {{0.4122214708, 0.5363325363, 0.0514459929},
                                            {0.2119034982, 0.6806995451, 0.1073969566},
                                            {0.0883024619, 0.2817188376, 0.6299787005}};
    static constexpr double kToLab[3][3] = {{0.2104542553, 0.7936177850, -0.0040720468},
                                            {1.9779984951, -2.4285922050, 0.4505937099},
                                            {0.0259040371, 0.7827717662, -0.8086757660}};
    double decodedBytes[256];
    for (int byte = 0; byte < 256; ++byte) {
        const double c = byte / 255.0;
        decodedBytes[byte] = c < 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    }
    auto decoded = [&](int byte) { return decodedBytes[byte]; };
    std::vector<CellBox> boxes(std::size_t{kBoxSteps} * kBoxSteps * kBoxSteps);
    for (std::size_t box = 0; box < boxes.size(); ++box) {
        auto range = [&](int shift) {
            const int first = kBoxWidth * static_cast<int>(box >> shift & (kBoxSteps - 1));
            return Interval{decoded(first), decoded(first + kBoxWidth - 1)};
        };
        Interval o[3] = {range(12), range(6), range(0)};
        if (displayP3) {
            const Interval p3[3] = {o[0], o[1], o[2]};
            for (int i = 0; i < 3; ++i) o[i] = combine(kP3ToSRGB[i], p3);
        }
        Interval root[3];
        for (int i = 0; i < 3; ++i) {
            Interval lms = combine(kToLMS[i], o);
            root[i] = {std::cbrt(std::max(lms.lo, 0.0)), std::cbrt(std::max(lms.hi, 0.0))};
        }
        for (int i = 0; i < 3; ++i) {
            Interval v = combine(kToLab[i], root);
            boxes[box].lo[i] = static_cast<float>(v.lo - kLabMargin);
            boxes[box].hi[i] = static_cast<float>(v.hi + kLabMargin);
        }
    }
    return boxes;
}

// Made once per process and profile, on first use.
const std::vector<CellBox>& boxesFor(std::uint32_t profile) {
    if (profile) {
        static const std::vector<CellBox> p3 = cellBoxes(true);
        return p3;
    }
    static const std::vector<CellBox> srgb = cellBoxes(false);
    return srgb;
}

// The hue of a cell's centre in NearTargets::kClassHues steps, or
// kClassHues where it is nearly grey, as orderKeys classes a texel.
int cellHue(int cell) {
    const int r = 8 * (cell >> 10 & 31) + 4, g = 8 * (cell >> 5 & 31) + 4, b = 8 * (cell & 31) + 4;
    if (std::max({r, g, b}) - std::min({r, g, b}) < 12) return NearTargets::kClassHues;
    const float h = rgbToHSV(RGB<float>{r / 255.0f, g / 255.0f, b / 255.0f}).h;
    return std::min(NearTargets::kClassHues - 1, static_cast<int>(h * NearTargets::kClassHues));
}

std::shared_ptr<NearTargets> buildNearTargets(const PickedTargets& targets, std::uint32_t profile) {
    // The step weighs a target only where the squared distance is below
    // 0.0170; here a target is dropped only above that by more than the
    // rounding of the lane maths' sum of squares.
    constexpr double kReachSquared = 0.0170 + 1e-4;
    const std::vector<CellBox>& boxes = boxesFor(profile);
    auto near = std::make_shared<NearTargets>();
    auto within = [&](const CellBox& box, int k) {
        double gap = 0;
        for (int i = 0; i < 3; ++i) {
            const double t = targets.lab[k][i];
            const double d = std::max({0.0, box.lo[i] - t, t - box.hi[i]});
            gap += d * d;
        }
        return gap <= kReachSquared;
    };
    constexpr int kHalves = kBoxSteps / 32;
    for (int cell = 0; cell < NearTargets::kCells; ++cell) {
        const int r = cell >> 10 & 31, g = cell >> 5 & 31, b = cell & 31;
        const CellBox* parts[kHalves * kHalves * kHalves];
        for (int part = 0; part < kHalves * kHalves * kHalves; ++part)
            parts[part] = &boxes[std::size_t(kHalves * r + part / (kHalves * kHalves)) * kBoxSteps * kBoxSteps +
                                 std::size_t(kHalves * g + part / kHalves % kHalves) * kBoxSteps + std::size_t(kHalves * b + part % kHalves)];
        CellBox hull = *parts[0];
        for (const CellBox* part : parts)
            for (int i = 0; i < 3; ++i) {
                hull.lo[i] = std::min(hull.lo[i], part->lo[i]);
                hull.hi[i] = std::max(hull.hi[i], part->hi[i]);
            }
        // The halves are tried only for targets the whole cell can be near.
        std::uint32_t bits = 0;
        for (int k = 0; k < targets.count; ++k) {
            if (!within(hull, k)) continue;
            for (const CellBox* part : parts)
                if (within(*part, k)) {
                    bits |= 1u << k;
                    break;
                }
        }
        near->entries[cell] = bits | static_cast<std::uint32_t>(__builtin_ctz(bits | 1u << 16) * (NearTargets::kClassHues + 1) + cellHue(cell)) << 16;
    }
    return near;
}

struct NearEntry {
    std::uint32_t profile = 0;
    int count = 0;
    float lab[16][3] = {};
    std::shared_ptr<const NearTargets> near;  // null while being built
    bool same(const PickedTargets& t, std::uint32_t p) const {
        return profile == (p ? 1u : 0u) && count == t.count && std::memcmp(lab, t.lab, sizeof(float) * 3 * std::size_t(t.count)) == 0;
    }
};

}  // namespace

std::shared_ptr<const NearTargets> nearTargets(const PickedTargets& targets, std::uint32_t profile) {
    if (targets.count < 2 || targets.count > 16) return nullptr;
    // The last set this thread used, checked without the lock.
    thread_local NearEntry last;
    if (last.near && last.same(targets, profile)) return last.near;
    static std::mutex mutex;
    static std::vector<NearEntry> kept;  // the few sets in use, newest last
    constexpr std::size_t kKept = 4;
    NearEntry entry;
    entry.profile = profile ? 1u : 0u;
    entry.count = targets.count;
    std::memcpy(entry.lab, targets.lab, sizeof entry.lab);
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const NearEntry& e : kept)
            if (e.same(targets, profile)) {
                if (e.near) last = e;
                return e.near;
            }
        if (kept.size() >= kKept) kept.erase(kept.begin());
        kept.push_back(entry);
    }
    std::shared_ptr<const NearTargets> built = buildNearTargets(targets, profile);
    std::lock_guard<std::mutex> lock(mutex);
    for (NearEntry& e : kept)
        if (e.same(targets, profile)) e.near = built;
    entry.near = built;
    last = entry;
    return built;
}

const GradeKernels& gradeKernels() {
    static const GradeKernels& chosen = platform::gpu::forCpuLaneLevel(gradeKernelsBase, gradeKernelsAvx2, gradeKernelsAvx512);
    return chosen;
}

}  // namespace grade

std::shared_ptr<const void> makeGradeUniforms(const float (*v)[4]) {
    return std::make_shared<grade::GradeArguments>(grade::GradeArguments::from(v));
}

std::shared_ptr<const void> makePickedUniforms(const float (*v)[4], int count) {
    return std::make_shared<grade::PickedTargets>(grade::PickedTargets::from(v, count));
}

}  // namespace vistrel
