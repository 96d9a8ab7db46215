/*
 * Finds the regular lattice of enlarged source pixels in captured frames and holds a steady lock
 * on it. Each observe() call updates the tracking key and portrait state, consults the fullscreen
 * memory, returns the lock it has and, when one is due, queues a sample. The sample measures its
 * frame without the tracker's lock: neighbouring rows and columns are compared to build two edge
 * profiles, and each is searched for a period. Its result is then folded into the lock under the
 * mutex, unless a reset has raised the generation since it was queued. Only one sample is in
 * flight at a time.
 */
#include "Vistrel/retro/ArcadeGridTracker.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

#include "Vistrel/foundation/AppLog.h"
#include "platform/core/Dispatch.h"
#include "platform/core/System.h"
#include "platform/gpu/PixelBuffer.h"

namespace vistrel {
namespace {

constexpr const char* kQueueLabel = "Vistrel.arcade-pixel-grid";

// Short periods get a lower bar, because edge positions spread evenly over one profile entry
// already reduce the coherence to sin(x)/x. At period 2 that is 0.637, so the bar is about 0.605;
// from 3 upwards it is a flat 0.86.
bool accepted(double score, double period) {
    if (period < 3) {
        const double x = std::numbers::pi / period;
        return score > 0.95 * std::sin(x) / x;
    }
    return score > 0.86;
}

// Matching of one axis of g against the reference r.
bool axisMatches(double rPitch, double rBoundary, double gPitch, double gBoundary) {
    // An axis without a pitch matches only another with the same value. The negated form also
    // sends NaN here, where the comparison fails.
    if (!(rPitch > 0) || !(gPitch > 0)) return rPitch == gPitch;
    // A relative pitch difference against a fraction of the capture size, as the lock has always compared them.
    if (!(std::fabs(rPitch - gPitch) / std::min(rPitch, gPitch) < std::min(0.35 * rPitch, 0.025))) return false;
    // Boundaries repeat with the pitch, so the distance is taken around the circle. With a pitch
    // of 0.01, boundaries 0.0002 and 0.0099 differ by 0.0097 but lie only 0.0003 apart, within the
    // 0.0015 allowed.
    const double e = std::fmod(std::fabs(rBoundary - gBoundary), rPitch);
    return std::min(e, rPitch - e) < 0.15 * rPitch;
}
// The tolerances come from r, so argument order matters: pass the new measurement first and the
// held grid second.
bool gridMatches(const ArcadeSourceGrid& g, const ArcadeSourceGrid& r) {
    return axisMatches(r.pitch, r.boundary, g.pitch, g.boundary) &&
           axisMatches(r.horizontalPitch, r.horizontalBoundary, g.horizontalPitch, g.horizontalBoundary);
}

// to_chars gives the shortest text that reads back as the same double and writes no terminator, so
// the end comes from result.ptr.
std::string shortest(double v) {
    char text[64];
    auto result = std::to_chars(text, text + sizeof text, v);
    return std::string(text, result.ptr);
}

}  // namespace

// Wraps the positions around a circle of one period and adds them as weighted vectors; the length
// of the sum is the score. Positions 1, 5 and 9 with period 4 all point the same way, giving score
// 1 and phase 1. The period must not be 0, and totalWeight must be the sum of the weights for the
// score to stay within 0...1.
GridCoherence gridCoherence(const std::vector<double>& positions, const std::vector<double>& weights, double period,
                            double totalWeight) {
    double c = 0, s = 0;
    for (std::size_t k = 0; k < positions.size(); ++k) {
        const double angle = 2 * std::numbers::pi * positions[k] / period;
        c += weights[k] * std::cos(angle);
        s += weights[k] * std::sin(angle);
    }
    GridCoherence out;
    out.score = totalWeight > 0 ? std::sqrt(c * c + s * s) / totalWeight : 0;
    // atan2 gives half a turn either way; this moves it into 0...1. A quarter turn backwards,
    // -0.25, becomes 0.75, which is phase 3 for period 4.
    double turn = std::atan2(s, c) / (2 * std::numbers::pi) + 1;
    turn -= std::floor(turn);
    out.phase = period * turn;
    // Rounding can bring the product up to the period itself, which is the same place as 0.
    if (out.phase >= period) out.phase = 0;
    return out;
}

// Picks the local peaks of the profile, then looks for the period at which they line up best: a
// coarse sweep first, a fine one around its winner, and a final threshold.
std::optional<PixelGridPeriod> detectPixelGridPeriod(const std::vector<double>& p) {
    const std::size_t n = p.size();
    if (n < 240) return std::nullopt;
    const double peak = *std::max_element(p.begin(), p.end());
    if (!(peak > 0.006)) return std::nullopt;
    // Peaks must reach 8% of the strongest one, but not less than 0.003, so a faint profile
    // doesn't turn its noise into edges.
    const double threshold = std::max(0.08 * peak, 0.003);
    double total = 0;
    for (double v : p) total += v;
    std::vector<double> positions, weights;
    double peakEnergy = 0;
    for (std::size_t i = 1; i + 1 < n; ++i) {
        // The uneven comparison makes a flat top of equal entries count once, at its last entry.
        if (p[i] >= threshold && p[i] >= p[i - 1] && p[i] > p[i + 1]) {
            double s = p[i - 1] + p[i] + p[i + 1];
            if (s < 1e-6) s = 1e-6;
            // Shifts the peak towards its stronger neighbour for a position finer than one entry:
            // 0.01, 0.05, 0.04 gives 0.03 / 0.10, so 0.3 to the right.
            const double offset = std::clamp((p[i + 1] - p[i - 1]) / s, -0.5, 0.5);
            positions.push_back(double(i) + offset);
            // The square root keeps a few strong edges from dominating: four times the strength
            // counts only twice.
            weights.push_back(std::sqrt(p[i]));
            peakEnergy += p[i];
        }
    }
    // A lattice needs at least 18 peaks, spread over more than 40% of the profile and holding over
    // 34% of its total. The size test must stay first, as back() and front() need a non-empty
    // vector.
    if (positions.size() < 18 || !(positions.back() - positions.front() > 0.4 * double(n)) ||
        !(peakEnergy / std::max(total, 1e-4) > 0.34))
        return std::nullopt;
    // Thins the peaks evenly to 512, which bounds the cost of the sweeps; of 1024 peaks, each
    // second one stays.
    if (positions.size() > 512) {
        std::vector<double> keptPositions, keptWeights;
        const std::size_t count = positions.size();
        for (std::size_t j = 0; j < 512; ++j) {
            const std::size_t index = count * j / 512;
            keptPositions.push_back(positions[index]);
            keptWeights.push_back(weights[index]);
        }
        positions = std::move(keptPositions);
        weights = std::move(keptWeights);
    }
    // Summed after the thinning, so that scores are relative to the weights still in use.
    double W = 0;
    for (double w : weights) W += w;
    // At least 120 periods must fit into the profile: 1080 entries allow periods up to 9, and from
    // 7680 on the cap of 64 applies.
    const double maxPeriod = std::min(double(n) / 120, 64.0);
    if (maxPeriod < 2) return std::nullopt;
    PixelGridPeriod best{2, 0, 0};
    // A lattice of period 8 lines up equally well at 4, so score alone can't tell them apart. A
    // candidate therefore wins either by a clear margin or, if its score is acceptable, by being
    // longer at nearly the same score.
    auto consider = [&](double candidate) {
        if (candidate < 2 || candidate > maxPeriod) return;
        const GridCoherence c = gridCoherence(positions, weights, candidate, W);
        if (c.score > best.score + 0.012 ||
            (accepted(c.score, candidate) && c.score >= best.score - 0.008 && candidate > best.period))
            best = {candidate, c.phase, c.score};
    };
    for (int k = 0;; ++k) {
        const double T = 2 + 0.125 * k;
        if (T > maxPeriod) break;
        double G = 0, M = 0;
        for (std::size_t i = 1; i < positions.size(); ++i) {
            const double g = positions[i] - positions[i - 1];
            const double m = std::round(g / T);
            if (m >= 1 && m <= 8) {
                G += g;
                M += m;
            }
        }
        // Refines T from the gaps themselves, using those of about 1 to 8 periods. For T = 4 and
        // gaps 4.2, 8.4 and 4.2 the counts are 1, 2 and 1, so R = 16.8 / 4 = 4.2, a value the
        // 0.125 grid would miss.
        const double R = M > 0 ? G / M : T;
        consider(T);
        consider(R);
    }
    // The fine sweep stays within one coarse step of the winner and takes the plain maximum; the
    // preference for longer periods has already been settled.
    const double start = std::max(best.period - 0.125, 2.0), end = std::min(best.period + 0.125, maxPeriod);
    for (int k = 0;; ++k) {
        const double T = start + 0.005 * k;
        if (T > end) break;
        const GridCoherence c = gridCoherence(positions, weights, T, W);
        if (c.score > best.score) best = {T, c.phase, c.score};
    }
    // The sweeps only rank candidates against each other, so the best of a poor set still has to
    // meet an absolute bar.
    const bool passes = best.period < 3 ? best.score >= 0.95 * std::sin(std::numbers::pi / best.period) / (std::numbers::pi / best.period)
                                        : best.score >= 0.86;
    if (!passes) return std::nullopt;
    return best;
}

std::optional<ArcadeSourceGrid> measureArcadeGrid(const platform::gpu::PixelBuffer& buffer, RetroFilter filter) {
    if (buffer.format() != platform::gpu::PixelBufferFormat::bgra32 || !buffer.baseAddress()) return std::nullopt;
    const int width = buffer.width(), height = buffer.height();
    if (width < 320 || width > 16384 || height < 240 || height > 16384) return std::nullopt;
    double x0 = 0, regionWidth = width;
    // In a wide capture only the centred picture area is measured. For 1920x1080 and a 3:4 picture
    // that is 810 columns from 555 on; the inset of 2 below leaves out the edges at its borders
    // and gives columns 557 to 1363.
    if (width > height) {
        const double aspect = filter == RetroFilter::arcadeLandscape ? 4.0 / 3.0 : 3.0 / 4.0;
        regionWidth = std::min(aspect * height, double(width));
        x0 = width / 2.0 - regionWidth / 2;
    }
    const int left = std::max(static_cast<int>(std::trunc(x0)) + 2, 0);
    const int right = std::min(static_cast<int>(std::trunc(x0 + regionWidth)) - 2, width - 1);
    const int columns = right - left;
    if (columns <= 100) return std::nullopt;
    const std::uint8_t* base = buffer.baseAddress();
    const std::size_t stride = buffer.bytesPerRow();
    // The largest difference of the three colour bytes, scaled to 0...1. The fourth byte, alpha,
    // is left out, and a change in one channel alone counts in full.
    auto d = [&](int row, int column, int row2, int column2) {
        const std::uint8_t* a = base + row * stride + 4 * std::size_t(column);
        const std::uint8_t* b = base + row2 * stride + 4 * std::size_t(column2);
        int m = 0;
        for (int k = 0; k < 3; ++k) m = std::max(m, std::abs(int(a[k]) - int(b[k])));
        return m / 255.0;
    };
    std::vector<double> rowProfile(height, 0.0), columnProfile(columns, 0.0);
    int sampleColumns[32], sampleRows[24];
    // Samples the middle of 32 equal bands, so the lines spread over the whole region; the rows
    // below do the same with 24.
    for (int i = 0; i < 32; ++i) sampleColumns[i] = left + static_cast<int>(std::floor((columns - 1) * (2.0 * i + 1) / 64));
    for (int j = 0; j < 24; ++j) sampleRows[j] = static_cast<int>(std::floor((height - 1) * (2.0 * j + 1) / 48));
    // Entry r holds the change between rows r - 1 and r, so a peak marks the first row of a new
    // source pixel. Entry 0 has no predecessor and stays 0.
    for (int r = 1; r < height; ++r) {
        double sum = 0;
        for (int c : sampleColumns) sum += d(r, c, r - 1, c);
        rowProfile[r] = sum / 32;
    }
    for (int k = 1; k < columns; ++k) {
        double sum = 0;
        for (int row : sampleRows) sum += d(row, left + k, row, left + k - 1);
        columnProfile[k] = sum / 24;
    }
    const auto rows = detectPixelGridPeriod(rowProfile);
    if (!rows) return std::nullopt;
    const auto cols = detectPixelGridPeriod(columnProfile);
    if (!cols) return std::nullopt;
    // Source pixels are expected to be roughly square; very different periods mean that one axis
    // locked on to something else.
    const double ratio = cols->period / rows->period;
    if (ratio < 0.55 || ratio > 1.8) return std::nullopt;
    ArcadeSourceGrid g;
    g.pitch = rows->period / height;
    // The phase counts from row 0, the boundary from the opposite edge. With height 1080, period
    // 4.5 and phase 1.5, 1078.5 modulo 4.5 leaves 3 rows.
    g.boundary = std::fmod(height - rows->phase, rows->period) / height;
    g.horizontalPitch = cols->period / width;
    // The column profile starts at left, which has to be added back before wrapping: left 557,
    // phase 2 and period 4 give 3.
    g.horizontalBoundary = std::fmod(left + cols->phase, cols->period) / width;
    g.confidence = std::min(rows->score, cols->score);
    return g;
}

std::optional<ArcadeSourceGrid> ArcadeFullscreenGrids::rememberedGrid(const Key& key, std::optional<bool> portrait,
                                                                      const std::optional<ArcadeSourceGrid>& offering, bool replace) {
    std::lock_guard<std::mutex> guard(lock_);
    auto shown = active_.find(key.display);
    // Memory is neither read nor written unless the key's Space exists and is the one its display
    // shows now.
    if (!live_.count(key.space) || shown == active_.end() || shown->second != key.space) return std::nullopt;
    // Only a definite yes qualifies a key; a no or a missing answer doesn't take the qualification
    // away.
    if (portrait == true) qualified_.insert(key);
    const bool held = grids_.count(key) > 0;
    // A held grid is overwritten only on replace, and an empty offering leaves it in place.
    if (!(held && !replace) && qualified_.count(key) && offering) grids_[key] = *offering;
    auto it = grids_.find(key);
    if (it == grids_.end()) return std::nullopt;
    return it->second;
}

// live_ has to be assigned before the erasures, which test against it. Spaces that exist but
// aren't shown keep their grids for when they return; those that are gone lose both grid and
// qualification.
void ArcadeFullscreenGrids::setSpaces(std::map<std::string, std::string> active, std::set<std::string> live) {
    std::lock_guard<std::mutex> guard(lock_);
    active_ = std::move(active);
    live_ = std::move(live);
    std::erase_if(qualified_, [this](const Key& k) { return !live_.count(k.space); });
    std::erase_if(grids_, [this](const auto& entry) { return !live_.count(entry.first.space); });
}

std::optional<std::string> ArcadeFullscreenGrids::activeSpace(const std::string& display) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = active_.find(display);
    if (it == active_.end() || !live_.count(it->second)) return std::nullopt;
    return it->second;
}

struct ArcadeGridTracker::Core {
    mutable std::mutex lock;
    std::shared_ptr<platform::DispatchQueue> queue;
    // Not owned when passed in, so the caller's object must outlive the tracker and a sample still
    // running.
    ArcadeFullscreenGrids* grids = nullptr;
    std::unique_ptr<ArcadeFullscreenGrids> ownGrids;  // when none was given
    ArcadeGridLock state;
    std::string key;
    // Raised by each reset; a sample carrying an older number has its result thrown away.
    int generation = 0;
    bool busy = false;
    platform::Uptime nextSample{};
    bool portraitQualified = false;
    int nonPortraitSamples = 0;
    int samples = 0;
    platform::Size sourceSize;

    // The caller must hold the lock. busy is left alone on purpose: a sample still running clears
    // it itself, and until then no second one starts.
    void resetLocked() {
        state = ArcadeGridLock{};
        ++generation;
        nextSample = {};
    }
};

namespace {

// Carries everything the measurement needs, so it can run without the tracker's lock. It owns the
// buffer but refers to the core weakly, so a queued sample doesn't keep a destroyed tracker's
// state alive.
struct ArcadeGridSample {
    std::shared_ptr<const platform::gpu::PixelBuffer> buffer;
    RetroFilter filter;
    std::weak_ptr<ArcadeGridTracker::Core> tracker;
    int generation;
    bool portraitQualified;
    int width, height;
    std::optional<ArcadeFullscreenGrids::Key> fullscreen;
};

void runSample(const ArcadeGridSample& sample) {
    // Measured before the lock is taken, so that observe() doesn't wait for the analysis.
    const std::optional<ArcadeSourceGrid> grid = measureArcadeGrid(*sample.buffer, sample.filter);
    auto core = sample.tracker.lock();
    if (!core) return;
    std::lock_guard<std::mutex> guard(core->lock);
    // Cleared before the generation test; otherwise an outdated sample would return with busy
    // still set and sampling would stop for good.
    core->busy = false;
    if (sample.generation != core->generation) return;
    ++core->samples;
    ArcadeGridLock& s = core->state;
    const std::optional<ArcadeSourceGrid> before = s.current;
    if (!grid) {
        s.candidate.reset();
        s.matches = 0;
        ++s.misses;
        // Three misses in a row drop the lock, but a portrait game keeps it through scenes in
        // which no grid can be found.
        if (s.misses >= 3 && !sample.portraitQualified) s.current.reset();
    } else {
        s.misses = 0;
        // A match confirms the held grid without replacing it, so small measuring differences
        // don't make it wander.
        if (s.current && gridMatches(*grid, *s.current)) {
            s.candidate.reset();
            s.matches = 0;
        } else {
            // Counts measurements in a row that each agree with the one before. The first lock
            // takes two, replacing an existing one takes four, and a miss or a match with the held
            // grid starts the count again.
            s.matches = s.candidate && gridMatches(*grid, *s.candidate) ? s.matches + 1 : 1;
            s.candidate = grid;
            if ((!s.current && s.matches >= 2) || (s.current && s.matches >= 4)) {
                s.current = grid;
                s.candidate.reset();
                s.matches = 0;
            }
        }
    }
    // Offers the lock to the fullscreen memory, overwriting what is stored there only if this
    // sample changed it.
    if (sample.fullscreen)
        core->grids->rememberedGrid(*sample.fullscreen, sample.portraitQualified ? std::optional<bool>(true) : std::nullopt, s.current,
                                    s.current != before);
    if (s.current && s.current != before) {
        const ArcadeSourceGrid& g = *s.current;
        appLog("arcade grid locked capture=" + std::to_string(sample.width) + "x" + std::to_string(sample.height) +
               " columns=" + shortest(sample.width * g.horizontalPitch) + " phase=" + shortest(sample.width * g.horizontalBoundary) +
               " rows=" + shortest(sample.height * g.pitch) + " portrait=" + (sample.portraitQualified ? "true" : "false"));
    }
}

}  // namespace

ArcadeGridTracker::ArcadeGridTracker() : ArcadeGridTracker(nullptr) {}

ArcadeGridTracker::ArcadeGridTracker(std::shared_ptr<platform::DispatchQueue> queue, ArcadeFullscreenGrids* grids)
    : core_(std::make_shared<Core>()) {
    core_->queue = std::move(queue);
    if (!grids) {
        core_->ownGrids = std::make_unique<ArcadeFullscreenGrids>();
        grids = core_->ownGrids.get();
    }
    core_->grids = grids;
}

ArcadeGridTracker::~ArcadeGridTracker() = default;

std::optional<ArcadeSourceGrid> ArcadeGridTracker::observe(std::shared_ptr<const platform::gpu::PixelBuffer> pixelBuffer,
                                                           RetroFilter filter, bool active, const std::optional<std::string>& space,
                                                           std::optional<bool> portrait, platform::Uptime now) {
    if (!pixelBuffer) return std::nullopt;
    Core& c = *core_;
    std::unique_lock<std::mutex> guard(c.lock);
    const int width = pixelBuffer->width(), height = pixelBuffer->height();
    std::optional<std::string> fullscreen;
    // Only the portrait filter uses the fullscreen memory; other filters are tracked as "desktop".
    if (filter == RetroFilter::arcadePortrait && space) fullscreen = c.grids->activeSpace(*space);
    const std::string key = active ? std::string(toString(filter)) + ":" + std::to_string(width) + "x" + std::to_string(height) + ":" +
                                         fullscreen.value_or("desktop")
                                   : "off";
    // A change of filter, capture size, fullscreen Space or activity makes the old lock
    // meaningless, so tracking starts afresh.
    if (key != c.key) {
        c.key = key;
        c.resetLocked();
        c.portraitQualified = false;
        c.nonPortraitSamples = 0;
        c.samples = 0;
        c.sourceSize = {double(width), double(height)};
    }
    // Outside fullscreen, the third no since the last yes ends the portrait state and drops the
    // lock. Missing answers don't count, and testing for exactly 3 keeps further ones from
    // resetting again and again.
    if (filter == RetroFilter::arcadePortrait && portrait) {
        if (*portrait) {
            c.portraitQualified = true;
            c.nonPortraitSamples = 0;
        } else if (!fullscreen && ++c.nonPortraitSamples == 3) {
            c.portraitQualified = false;
            c.resetLocked();
        }
    }
    std::optional<ArcadeFullscreenGrids::Key> memoryKey;
    if (active && fullscreen) {
        memoryKey = ArcadeFullscreenGrids::Key{*space, *fullscreen, width, height};
        // Offers the present lock without replacing a stored one. A grid that comes back fills an
        // empty lock at once, without waiting for two samples, and marks the game as portrait.
        if (auto g = c.grids->rememberedGrid(*memoryKey, portrait, c.state.current, false)) {
            if (!c.state.current) c.state.current = g;
            c.portraitQualified = true;
        }
    }
    const std::optional<ArcadeSourceGrid> result = c.state.current;
    if (!(active && !c.busy && now >= c.nextSample)) return result;
    c.busy = true;
    // Samples come quickly while searching and more rarely once there is a lock to confirm.
    c.nextSample = now + platform::Seconds(c.state.current ? 3.0 : 0.8);
    if (!c.queue)
        c.queue = platform::System::hasCurrent() ? platform::System::current().makeQueue(kQueueLabel) : platform::makeThreadQueue(kQueueLabel);
    ArcadeGridSample sample{std::move(pixelBuffer), filter, core_, c.generation, c.portraitQualified, width, height, memoryKey};
    auto queue = c.queue;
    // The lock is released before queueing because runSample takes the same one; a queue that ran
    // its work inside async() would otherwise deadlock.
    guard.unlock();
    queue->async([sample = std::move(sample)] { runSample(sample); });
    return result;
}

// Turns the stored fractions back into pixels: a pitch of 1/240 at height 1080 reads 4.5. Without
// a lock the four values stay empty.
ArcadeGridTracker::Report ArcadeGridTracker::report() const {
    std::lock_guard<std::mutex> guard(core_->lock);
    const Core& c = *core_;
    Report r;
    r.samples = c.samples;
    r.portraitQualified = c.portraitQualified;
    r.locked = c.state.current.has_value();
    if (c.state.current) {
        r.horizontalPitch = c.state.current->horizontalPitch * c.sourceSize.width;
        r.horizontalBoundary = c.state.current->horizontalBoundary * c.sourceSize.width;
        r.pitch = c.state.current->pitch * c.sourceSize.height;
        r.boundary = c.state.current->boundary * c.sourceSize.height;
    }
    return r;
}

std::string ArcadeGridTracker::key() const {
    std::lock_guard<std::mutex> guard(core_->lock);
    return core_->key;
}

}  // namespace vistrel
