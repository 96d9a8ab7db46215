#pragma once
// Work of the imaging layer spread over threads. How many threads a picture
// read into memory may use is a property of the calling thread: a context's
// render workers set it to their pool's size, so a read that a general
// kernel or a resampling filter needs is spread as its render is.
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace platform::imaging {

int evaluationConcurrency();
void setEvaluationConcurrency(int threads);
// Runs fn(begin, end) over bands of [0, count), on up to
// evaluationConcurrency() threads (the caller's included), one for every
// `grain` items (16 rows; an item of many rows is worth a thread alone);
// returns when all are done.
// The caller's gpu::WorkProgress is current in every band and hears of each one done.
void forEachBand(int count, const std::function<void(int begin, int end)>& fn, int grain = 16);
// Where [0, count) is cut into bands for `threads` threads that take them in
// turn: each band a share of what is left, long ones first and shorter ones
// after, down to `least` items, so that the bands that end the work are
// short and no thread finishes long after the others. Band i is
// [cuts[i], cuts[i + 1]); cuts[0] = 0 and the last cut is count.
std::vector<int> bandCuts(int count, int threads, int least);

// Float stores of pictures read into memory, kept between renders so that a
// frame does not fault in fresh pages: at least `floats` floats,
// uninitialised; the store goes back to the pool when the last owner lets
// go (the pool keeps at most kPixelStorePoolBytes). Any thread.
inline constexpr std::size_t kPixelStorePoolBytes = std::size_t(2) << 30;
std::shared_ptr<float[]> acquirePixelStore(std::size_t floats);

}  // namespace platform::imaging
