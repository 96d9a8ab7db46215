/*
 * Renders an image by pulling it row by row, in segments of limited width, and handing each
 * segment to a sink. Context::render only checks its arguments and records the work, whose sink
 * encodes into the texture when the command buffer runs; renderLinear does the same walk at once
 * and stores floats. Image rows count upwards and destination rows downwards, so renderRows flips
 * between them.
 */
#include "platform/imaging/Context.h"

#include <algorithm>
#include <cmath>

#include "platform/gpu/Device.h"
#include "platform/imaging/PixelFormats.h"
#include "platform/imaging/Bands.h"

namespace platform::imaging {
namespace {

constexpr int kSegment = 1024;

// One Evaluation per worker thread, kept for the thread's life so rendering
// allocates nothing once warm.
Evaluation& threadEvaluation() {
    thread_local Evaluation evaluation;
    return evaluation;
}

template <class RowSink>
void renderRows(gpu::WorkerPool& pool, const Image& image, int bx, int by, int width, int height, RowSink sink) {
    // Rounds up: a width of 2500 gives 3 segments of 1024, 1024 and 452 pixels.
    int segments = (width + kSegment - 1) / kSegment;
    const int threads = static_cast<int>(pool.concurrency());
    // Bands of rows cut as reads into memory cut them, each worked up the
    // picture row after row: a filter that streams its rows goes on from the
    // row before instead of starting again.
    const std::vector<int> cuts = bandCuts(height, threads, 8);
    pool.parallelFor(cuts.size() - 1, [&](std::size_t band) {
        // The setting belongs to the calling thread, so it is made inside the band, on the worker
        // that evaluates it.
        setEvaluationConcurrency(threads);
        Evaluation& e = threadEvaluation();
        const int first = cuts[band], last = cuts[band + 1];
        // Going from the last row to the first makes y rise: with by = 10 and height = 4, row 3
        // reads y = 10 and row 0 reads y = 13.
        for (int row = last - 1; row >= first; --row) {
            int y = by + height - 1 - row;  // texture rows run top down
            for (int s = 0; s < segments; ++s) {
                int x0 = s * kSegment;
                int n = std::min(kSegment, width - x0);
                e.beginTile();
                PixelSpan span = e.input(image, bx + x0, y, n);
                sink(row, x0, n, span);
            }
        }
    });
}

}  // namespace

Context::Context(std::shared_ptr<gpu::Device> device, ContextOptions options) : device_(std::move(device)), options_(std::move(options)) {}

Status Context::render(const Image& image, std::shared_ptr<gpu::Texture> texture, gpu::CommandBuffer& commandBuffer, Rect bounds,
                       gpu::ColourSpace colourSpace) const {
    if (!texture) return Error("No destination texture", 1, "imaging");
    // Floor rather than a plain cast, which would round negative origins towards zero: -0.5 has to
    // become -1.
    int bx = static_cast<int>(std::floor(bounds.x)), by = static_cast<int>(std::floor(bounds.y));
    int width = std::min(static_cast<int>(bounds.width), texture->width());
    int height = std::min(static_cast<int>(bounds.height), texture->height());
    if (width <= 0 || height <= 0) return Error("Empty render bounds", 2, "imaging");
    gpu::PixelFormat format = texture->pixelFormat();
    if (format != gpu::PixelFormat::bgra8Unorm && format != gpu::PixelFormat::rgba16Float)
        return Error("Unsupported destination pixel format", 3, "imaging");
    SourceEncoding encoding = sourceEncoding(colourSpace);
    // Captured by value because the work runs after this method has returned; the copies keep the
    // image and the texture alive until then.
    commandBuffer.addWork([image, texture, bx, by, width, height, format, encoding](gpu::WorkerPool& pool) -> Status {
        renderRows(pool, image, bx, by, width, height, [&](int row, int x0, int n, PixelSpan span) {
            std::uint8_t* dst = texture->row(row) + gpu::bytesPerPixel(format) * static_cast<std::size_t>(x0);
            if (format == gpu::PixelFormat::bgra8Unorm) encodeBGRA8Row(span, n, encoding, dst);
            else encodeRGBA16FRow(span, n, encoding, dst);
        });
        return Status::success();
    });
    return Status::success();
}

std::vector<float> Context::renderLinear(const Image& image, Rect bounds) const {
    int bx = static_cast<int>(std::floor(bounds.x)), by = static_cast<int>(std::floor(bounds.y));
    // Negative sizes become 0, so the result is then an empty vector.
    int width = std::max(0, static_cast<int>(bounds.width)), height = std::max(0, static_cast<int>(bounds.height));
    std::vector<float> out(4 * static_cast<std::size_t>(width) * height);
    renderRows(device_->workers(), image, bx, by, width, height, [&](int row, int x0, int n, PixelSpan span) {
        // Each segment has its own range of the vector, so bands write without a lock. With a
        // width of 100, row 2 starts at float 800.
        interleaveSpan(span, n, out.data() + 4 * (static_cast<std::size_t>(row) * width + x0));
    });
    return out;
}

}  // namespace platform::imaging
