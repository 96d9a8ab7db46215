/*
 * Shows a captured display turned by a quarter turn and sends gestures on the picture back to that
 * display as mouse and scroll events. A captured frame passes from the receiver to frameArrived,
 * which stores it under a lock and queues a redraw on the main run loop; draw then renders the
 * newest frame, and the GPU's completion handler frees its place in gate_ and reports to the
 * callbacks. The shading functions exist twice, as Metal source and as C++ functions registered
 * under the same names, and both must compute the same turn. Gestures go through map to a global
 * point and through post to the system, with down_ and lastPoint_ recording a held button so that
 * it can be released at any moment. make must come before start, and after stop neither frames nor
 * gestures have an effect.
 */
#include "Vistrel/displays/PortraitSurface.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/capture/ScreenCapture.h"
#include "platform/core/Dispatch.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/events/EventPosting.h"
#include "platform/gpu/MetalLayer.h"
#include "platform/gpu/RenderPipeline.h"
#include "platform/permissions/Permissions.h"

namespace vistrel {

namespace gpu = platform::gpu;
using platform::Point;

namespace {

// The turning shader. Vertex: one triangle over the whole drawable, passing
// the texture position (u left to right, v top to bottom). Fragment: the
// captured picture at (v, 1 - u) for a clockwise turn, (1 - v, u) otherwise.
constexpr const char* kShaderSource = R"(
#include <metal_stdlib>
using namespace metal;
struct VertexOut { float4 position [[position]]; float2 uv; };
vertex VertexOut vertexMain(uint vid [[vertex_id]]) {
    float2 p = vid == 1 ? float2(3, -1) : (vid == 2 ? float2(-1, 3) : float2(-1, -1));
    VertexOut out;
    out.position = float4(p, 0, 1);
    out.uv = float2((p.x + 1) / 2, (1 - p.y) / 2);
    return out;
}
fragment float4 fragmentMain(VertexOut in [[stage_in]], texture2d<float> frame [[texture(0)]],
                             constant uint &turn [[buffer(0)]]) {
    constexpr sampler s(coord::normalized, address::clamp_to_edge, filter::linear);
    float2 at = turn == 0 ? float2(in.uv.y, 1 - in.uv.x) : float2(1 - in.uv.y, in.uv.x);
    return frame.sample(s, at);
}
)";

// The C++ twin of the shader's vertex function. Ids 0, 1 and 2 give (-1, -1), (3, -1) and (-1, 3),
// a triangle that contains the whole square from -1 to 1. Its varyings run past the picture at the
// far corners (u is 2 at id 1, v is -1 at id 2), so that they span exactly 0 to 1 over the visible
// part.
gpu::VertexOutput vertexMain(const gpu::ComputeArguments&, std::uint32_t vid) {
    gpu::VertexOutput out;
    out.x = vid == 1 ? 3.f : -1.f;
    out.y = vid == 2 ? 3.f : -1.f;
    out.varyings[0] = (out.x + 1) / 2;
    out.varyings[1] = (1 - out.y) / 2;
    return out;
}

// Blends two BGRA8 pixels, `w` of 256 towards q, two channels per step.
inline std::uint32_t lerp(std::uint32_t p, std::uint32_t q, std::uint32_t w) {
    // Two channels share a word with eight free bits above each. The largest sum is 255 * 256 =
    // 65280, which fits in 16 bits, so nothing carries into the neighbour. With p = 100, q = 200
    // and w = 64 a channel becomes (100 * 192 + 200 * 64) >> 8 = 125.
    const std::uint32_t rb = (((p & 0x00FF00FFu) * (256 - w) + (q & 0x00FF00FFu) * w) >> 8) & 0x00FF00FFu;
    // Alpha and green are moved down first, because alpha multiplied in its own place would
    // overflow 32 bits.
    const std::uint32_t ag = ((((p >> 8) & 0x00FF00FFu) * (256 - w) + ((q >> 8) & 0x00FF00FFu) * w) >> 8) & 0x00FF00FFu;
    return rb | (ag << 8);
}

// Bilinear, clamp to edge, normalised coordinates. The sample position moves
// linearly along a span, so it is stepped in 16.16 fixed point with 8-bit
// weights: a sample at a pixel centre is that pixel exactly, and a span whose
// every sample is a centre (the turned frame at its own size) is a plain gather.
void fragmentMain(const gpu::ComputeArguments& arguments, const float* values, const float* step, std::uint32_t count,
                  std::uint32_t* out) {
    gpu::Texture* frame = arguments.texture(0);
    const std::uint32_t* turn = arguments.as<std::uint32_t>(0);
    // An empty span has to leave here, as count - 1 is unsigned further down and would wrap to a
    // huge number. A span without a usable texture becomes transparent black.
    if (!frame || frame->pixelFormat() != gpu::PixelFormat::bgra8Unorm || count == 0) {
        std::fill(out, out + count, 0u);
        return;
    }
    const int width = frame->width(), height = frame->height();
    const bool clockwise = !turn || *turn == 0;
    const double w = width, h = height;
    // values holds u and v at the span's first pixel, step their change from one pixel to the
    // next.
    const double u = values[0], v = values[1], du = step[0], dv = step[1];
    // Source pixel coordinates (centres at whole numbers) at the span's start and per pixel.
    const double x0 = (clockwise ? v : 1 - v) * w - 0.5, dx = (clockwise ? dv : -dv) * w;
    const double y0 = (clockwise ? 1 - u : u) * h - 0.5, dy = (clockwise ? -du : du) * h;
    // The start snapped to the weights' 1/256 grid, so float noise in the
    // interpolated values does not push a centre off its pixel.
    const std::int64_t fx0 = std::llround(x0 * 256) * 256, fdx = std::llround(dx * 65536);
    const std::int64_t fy0 = std::llround(y0 * 256) * 256, fdy = std::llround(dy * 65536);
    const std::size_t pitch = frame->bytesPerRow() / 4;
    const auto* base = reinterpret_cast<const std::uint32_t*>(frame->row(0));
    const std::int64_t n = count - 1;
    auto whole = [](std::int64_t f) { return (f & 0xFFFF) == 0; };
    // The position moves in a straight line, so if the first and the last sample lie inside the
    // frame, those between do too and the copy below needs no clamping.
    const std::int64_t lastX = (fx0 + n * fdx) >> 16, lastY = (fy0 + n * fdy) >> 16;
    if (whole(fx0) && whole(fdx) && whole(fy0) && whole(fdy) && (fx0 >> 16) >= 0 && (fx0 >> 16) < width &&
        lastX >= 0 && lastX < width && (fy0 >> 16) >= 0 && (fy0 >> 16) < height && lastY >= 0 && lastY < height) {
        const std::int64_t sx = fdx >> 16, sy = fdy >> 16;
        const std::uint32_t* p = base + (fy0 >> 16) * std::int64_t(pitch) + (fx0 >> 16);
        // For a clockwise turn at the frame's own size sx is 0 and sy is -1, so moving one pixel
        // right in the output moves one row up in the source.
        const std::int64_t stride = sy * std::int64_t(pitch) + sx;
        for (std::uint32_t i = 0; i < count; ++i, p += stride) out[i] = *p;
        return;
    }
    std::int64_t fx = fx0, fy = fy0;
    for (std::uint32_t i = 0; i < count; ++i, fx += fdx, fy += fdy) {
        // The shift rounds down for negative positions too: -0.5 gives index -1 with weight 128.
        // Both neighbours then clamp to pixel 0, and blending a pixel with itself returns it
        // unchanged, which is the clamp to edge.
        const std::int64_t ix = fx >> 16, iy = fy >> 16;
        const auto wx = static_cast<std::uint32_t>((fx >> 8) & 0xFF), wy = static_cast<std::uint32_t>((fy >> 8) & 0xFF);
        const int xa = static_cast<int>(std::clamp<std::int64_t>(ix, 0, width - 1));
        const int xb = static_cast<int>(std::clamp<std::int64_t>(ix + 1, 0, width - 1));
        const int ya = static_cast<int>(std::clamp<std::int64_t>(iy, 0, height - 1));
        const int yb = static_cast<int>(std::clamp<std::int64_t>(iy + 1, 0, height - 1));
        const std::uint32_t* r0 = base + std::size_t(ya) * pitch;
        const std::uint32_t* r1 = base + std::size_t(yb) * pitch;
        // Blends along x in the upper and the lower row first, then between the two results along
        // y.
        out[i] = lerp(lerp(r0[xa], r0[xb], wx), lerp(r1[xa], r1[xb], wx), wy);
    }
}

// Four pixels side by side, as one value the compiler keeps in a vector register.
using FourPixels = std::uint32_t __attribute__((vector_size(16)));

// Copied with memcpy because a run can start at any pixel, so its address need not be a multiple
// of 16.
FourPixels loadFour(const std::uint32_t* p) {
    FourPixels v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void storeFour(std::uint32_t* p, FourPixels v) { std::memcpy(p, &v, sizeof v); }

// A 4 x 4 piece of a turn: column c of the output is the four pixels at
// from + c * alongX onwards (forwards) or backwards from there, so the
// reads and writes are whole runs of four and the turn is done in registers.
void turnFour(const std::uint32_t* from, std::ptrdiff_t alongX, bool forwards, std::uint32_t* to,
              std::ptrdiff_t pitch) {
    FourPixels column[4];
    for (std::ptrdiff_t c = 0; c < 4; ++c) {
        // A backwards run ends at the column's first pixel, so it is loaded from three pixels
        // earlier and reversed. Element 0 is then the top of the column in both directions.
        const FourPixels run = loadFour(from + c * alongX - (forwards ? 0 : 3));
        column[c] = forwards ? run : __builtin_shufflevector(run, run, 3, 2, 1, 0);
    }
    // The eight shuffles transpose the piece. With columns a to d, ab0 is a0 b0 a1 b1 and cd0 is
    // c0 d0 c1 d1; their first halves joined give the output row a0 b0 c0 d0, their second halves
    // a1 b1 c1 d1.
    const FourPixels ab0 = __builtin_shufflevector(column[0], column[1], 0, 4, 1, 5);
    const FourPixels ab1 = __builtin_shufflevector(column[0], column[1], 2, 6, 3, 7);
    const FourPixels cd0 = __builtin_shufflevector(column[2], column[3], 0, 4, 1, 5);
    const FourPixels cd1 = __builtin_shufflevector(column[2], column[3], 2, 6, 3, 7);
    storeFour(to, __builtin_shufflevector(ab0, cd0, 0, 1, 4, 5));
    storeFour(to + pitch, __builtin_shufflevector(ab0, cd0, 2, 3, 6, 7));
    storeFour(to + 2 * pitch, __builtin_shufflevector(ab1, cd1, 0, 1, 4, 5));
    storeFour(to + 3 * pitch, __builtin_shufflevector(ab1, cd1, 2, 3, 6, 7));
}

// A block of the turned picture. Where every sample is a pixel centre (the
// frame at its own size) the block is a turned copy, done in 4 x 4 pieces
// turned in registers; otherwise each row is shaded as a span.
void fragmentBlockMain(const gpu::ComputeArguments& arguments, const float* values, const float* stepX,
                       const float* stepY, std::uint32_t width, std::uint32_t height, std::uint32_t* out,
                       std::size_t pitch) {
    gpu::Texture* frame = arguments.texture(0);
    const std::uint32_t* turn = arguments.as<std::uint32_t>(0);
    // The general path, which also deals with a missing texture and an empty block through the
    // checks in fragmentMain. Each row's start is multiplied out from the block's start instead of
    // added up, so rounding errors do not grow from row to row.
    auto byRows = [&] {
        float row[2] = {values[0], values[1]};
        for (std::uint32_t r = 0; r < height; ++r) {
            row[0] = values[0] + static_cast<float>(r) * stepY[0];
            row[1] = values[1] + static_cast<float>(r) * stepY[1];
            fragmentMain(arguments, row, stepX, width, out + r * pitch);
        }
    };
    if (!frame || frame->pixelFormat() != gpu::PixelFormat::bgra8Unorm || width == 0 || height == 0) return byRows();
    const bool clockwise = !turn || *turn == 0;
    const double w = frame->width(), h = frame->height();
    const double u = values[0], v = values[1];
    // Source pixel coordinates at the first pixel, per pixel right and per pixel down.
    const double x0 = (clockwise ? v : 1 - v) * w - 0.5, y0 = (clockwise ? 1 - u : u) * h - 0.5;
    const double xdx = (clockwise ? stepX[1] : -stepX[1]) * w, xdy = (clockwise ? stepY[1] : -stepY[1]) * w;
    const double ydx = (clockwise ? -stepX[0] : stepX[0]) * h, ydy = (clockwise ? -stepY[0] : stepY[0]) * h;
    // Whole source pixels as the span sampler tests them: positions on its
    // 1/256 grid, steps in 16.16 fixed point.
    auto whole = [](double value, double one, double& integral) {
        // Rounds to the grid and accepts the value if no fraction is left. On the 1/256 grid 7.001
        // becomes 1792 = 7 * 256 and counts as 7, while 7.01 becomes 1795 and sends the block to
        // the row path.
        const std::int64_t f = std::llround(value * one);
        integral = std::floor(static_cast<double>(f) / one);
        return static_cast<double>(f) == integral * one;
    };
    double sx = 0, sy = 0, ax = 0, ay = 0, bx = 0, by = 0;
    if (!whole(x0, 256, sx) || !whole(y0, 256, sy) || !whole(xdx, 65536, ax) || !whole(ydx, 65536, ay) ||
        !whole(xdy, 65536, bx) || !whole(ydy, 65536, by))
        return byRows();
    const double lastX = width - 1.0, lastY = height - 1.0;
    // Positions are linear in column and row, so the four corners bound the whole block. With the
    // corners inside the frame, the copies below cannot read outside it and do no clamping.
    for (double cx : {0.0, lastX})
        for (double cy : {0.0, lastY}) {
            const double px = sx + cx * ax + cy * bx, py = sy + cx * ay + cy * by;
            if (px < 0 || px >= w || py < 0 || py >= h) return byRows();
        }
    const auto sourcePitch = static_cast<std::ptrdiff_t>(frame->bytesPerRow() / 4);
    const auto* origin = reinterpret_cast<const std::uint32_t*>(frame->row(static_cast<int>(sy))) +
                         static_cast<std::ptrdiff_t>(sx);
    // The distance in the source's pixel array for one step right in the output, and on the next
    // line for one step down. Either may be negative, depending on the turn.
    const std::ptrdiff_t alongX = static_cast<std::ptrdiff_t>(ay) * sourcePitch + static_cast<std::ptrdiff_t>(ax);
    const std::ptrdiff_t alongY = static_cast<std::ptrdiff_t>(by) * sourcePitch + static_cast<std::ptrdiff_t>(bx);
    const auto rowPitch = static_cast<std::ptrdiff_t>(pitch);
    // Pixel (c, r) of the block is origin[c * alongX + r * alongY]; a turn
    // reads each source row (alongY is one pixel either way) into a column.
    const std::uint32_t fourRows = std::abs(alongY) == 1 ? height / 4 * 4 : 0;
    const std::uint32_t fourColumns = fourRows ? width / 4 * 4 : 0;
    for (std::uint32_t r = 0; r < fourRows; r += 4)
        for (std::uint32_t c = 0; c < fourColumns; c += 4)
            turnFour(origin + static_cast<std::ptrdiff_t>(c) * alongX + static_cast<std::ptrdiff_t>(r) * alongY, alongX,
                     alongY > 0, out + static_cast<std::ptrdiff_t>(r) * rowPitch + c, rowPitch);
    // Copies what the 4 x 4 pieces left over. In a block 7 wide and 10 high, rows 0 to 7 still
    // need columns 4 to 6, and rows 8 and 9 need all seven.
    for (std::uint32_t r = 0; r < height; ++r) {
        std::uint32_t* to = out + static_cast<std::ptrdiff_t>(r) * rowPitch;
        const std::uint32_t* from = origin + static_cast<std::ptrdiff_t>(r) * alongY;
        for (std::uint32_t c = r < fourRows ? fourColumns : 0; c < width; ++c)
            to[c] = from[static_cast<std::ptrdiff_t>(c) * alongX];
    }
}

void registerShader() {
    // makePipeline can run many times in a process; the flag keeps the registration to one, and
    // concurrent callers wait until it is finished.
    static std::once_flag once;
    std::call_once(once, [] {
        // The names must match the functions in kShaderSource and the ones makePipeline asks for.
        gpu::registerRenderFunction({"vertexMain", gpu::RenderStage::vertex, vertexMain, nullptr, 2});
        gpu::registerRenderFunction(
            {"fragmentMain", gpu::RenderStage::fragment, nullptr, fragmentMain, 0, fragmentBlockMain});
    });
}

}  // namespace

// The stream's output and delegate; holds the surface weakly.
class PortraitSurface::Receiver final : public platform::capture::StreamOutput, public platform::capture::StreamDelegate {
public:
    explicit Receiver(std::weak_ptr<PortraitSurface> surface) : surface_(std::move(surface)) {}
    void didOutputSampleBuffer(platform::capture::Stream&, const platform::capture::SampleBuffer& sample,
                               platform::capture::OutputType type) override {
        if (type != platform::capture::OutputType::screen || !sample.valid || !sample.imageBuffer) return;
        // A sample with another status is dropped, so the last complete picture stays the newest
        // one.
        if (sample.status != static_cast<std::int64_t>(platform::capture::FrameStatus::complete)) return;
        if (auto surface = surface_.lock()) surface->frameArrived(sample.imageBuffer);
    }
    void streamDidStopWithError(platform::capture::Stream&, const platform::Error& error) override {
        if (auto surface = surface_.lock()) surface->streamStopped(error.message);
    }

private:
    // The surface owns its receiver, so a strong pointer here would form a cycle and neither would
    // ever be freed.
    std::weak_ptr<PortraitSurface> surface_;
};

platform::Result<std::shared_ptr<gpu::RenderPipelineState>> PortraitSurface::makePipeline(gpu::Device& device) {
    // Registers the C++ functions before the library that names them is made.
    registerShader();
    auto library = device.makeLibrary(kShaderSource);
    if (!library) return library.error();
    auto vertex = (*library)->makeFunction("vertexMain", {});
    auto fragment = (*library)->makeFunction("fragmentMain", {});
    if (!vertex) return vertex.error();
    if (!fragment) return fragment.error();
    gpu::RenderPipelineDescriptor descriptor;
    descriptor.vertexFunction = *vertex;
    descriptor.fragmentFunction = *fragment;
    // Must equal the pixel format of the layer set in make, whose drawables this pipeline renders
    // into.
    descriptor.colourAttachmentPixelFormat = gpu::PixelFormat::bgra8Unorm;
    return device.makeRenderPipelineState(descriptor);
}

platform::Result<std::shared_ptr<PortraitSurface>> PortraitSurface::make(platform::System& system, platform::DisplayID sourceID,
                                                               PortraitTurn turn, const platform::Rect& frame,
                                                               double scale) {
    // The constructor is private, out of reach for std::make_shared, hence the plain new.
    std::shared_ptr<PortraitSurface> surface(new PortraitSurface(system, sourceID, turn, frame));
    auto device = gpu::Device::systemDefault();
    if (device) surface->commandQueue_ = device->makeCommandQueue();
    if (!device || !surface->commandQueue_)
        return platform::Error("The operation couldn\u2019t be completed. (Metal error 1.)", 1, "Metal");
    auto pipeline = makePipeline(*device);
    if (!pipeline) return pipeline.error();
    surface->pipeline_ = *pipeline;
    surface->cache_ = gpu::TextureCache::create(device);
    auto& layer = surface->layer_;
    layer = gpu::MetalLayer::make();
    layer->setDevice(device);
    layer->setPixelFormat(gpu::PixelFormat::bgra8Unorm);
    layer->setFramebufferOnly(true);
    // The same number as the frames gate_ admits; change the two together.
    layer->setMaximumDrawableCount(2);
    layer->setOpaque(true);
    const double s = std::max(scale, 1.0);
    layer->setContentsScale(s);
    // A drawable has whole pixels: a frame 1023 wide at scale 1.5 would be 1534.5 and becomes
    // 1534.
    layer->setDrawableSize({std::floor(frame.width() * s), std::floor(frame.height() * s)});
    // Made last, because the receiver needs a weak pointer and none exists until a shared_ptr owns
    // the surface.
    surface->receiver_ = std::make_shared<Receiver>(surface);
    return surface;
}

// The origin of the frame is dropped, since gesture locations are measured from the view's own top
// left corner.
PortraitSurface::PortraitSurface(platform::System& system, platform::DisplayID source, PortraitTurn turn,
                                 const platform::Rect& frame)
    : mapping{turn}, sourceID(source), system_(system), bounds_(0, 0, frame.width(), frame.height()),
      captureQueue_(system.makeQueue("SidecarPortrait.frames")) {}

// Without this, a surface destroyed in the middle of a drag would leave the mouse button pressed
// for the whole system. It posts through system_, so the System must still exist here.
PortraitSurface::~PortraitSurface() { releaseButton(); }

// Works in stages, each begun in the callback of the one before: list the displays, make the
// stream with its output, start the capture. Each way out reports to completion.
void PortraitSurface::start(std::function<void(platform::Status)> completion) {
    auto* capture = system_.find<platform::capture::ScreenCapture>();
    if (!capture) {
        completion(platform::Error("The operation couldn\u2019t be completed. (Sidecar error 2.)", 2, "Sidecar"));
        return;
    }
    platform::capture::ShareableContentOptions options;
    options.excludeDesktopWindows = false;
    options.onScreenWindowsOnly = true;
    // The callbacks hold the surface weakly, so a pending start does not keep it alive.
    std::weak_ptr<PortraitSurface> weak = weak_from_this();
    capture->getShareableContent(options, [weak, capture, completion](platform::Result<platform::capture::ShareableContent> content) {
        auto self = weak.lock();
        if (!self) return completion(platform::Status::success());
        if (!content) return completion(content.error());
        // Points into content, so it is valid only within this callback.
        const platform::capture::ShareableDisplay* display = nullptr;
        for (const auto& d : content->displays)
            if (d.displayID == self->sourceID) display = &d;
        if (self->stopped_ || !display)
            return completion(platform::Error("The operation couldn\u2019t be completed. (Sidecar error 2.)", 2, "Sidecar"));
        platform::capture::StreamConfiguration configuration;
        configuration.width = display->width;
        configuration.height = display->height;
        if (auto* displays = self->system_.find<platform::DisplayServices>())
            if (auto mode = displays->currentMode(self->sourceID)) {
                // The mode's pixel size replaces the display's listed size when it is known. A
                // capture at full pixel size lets a drawable of the matching turned size take the
                // plain copy in fragmentBlockMain.
                configuration.width = static_cast<int>(mode->pixelWidth);
                configuration.height = static_cast<int>(mode->pixelHeight);
            }
        configuration.minimumFrameInterval = platform::Seconds(1.0 / 60);
        configuration.queueDepth = 3;
        configuration.showsCursor = true;
        configuration.capturesAudio = false;
        // Has to agree with the bgra8Unorm texture draw makes from each buffer; the C++ fragment
        // functions sample no other format.
        configuration.pixelFormat = gpu::PixelBufferFormat::bgra32;
        configuration.colourSpaceName = gpu::ColourSpace::sRGB().name();
        auto stream = capture->makeStream(platform::capture::ContentFilter::display(*display), configuration, self->receiver_);
        if (!stream) return completion(platform::Error("The stream could not be made.", 1, platform::capture::kScreenCaptureErrorDomain));
        if (platform::Status added = stream->addStreamOutput(self->receiver_, platform::capture::OutputType::screen, self->captureQueue_);
            !added.ok())
            return completion(added);
        // Stored before the capture starts, so that a stop during the start finds the stream.
        self->stream_ = stream;
        // The callback holds the stream itself, which keeps it alive for the reply even when stop
        // has already let go of stream_.
        stream->startCapture([weak, stream, completion](platform::Status started) {
            auto surface = weak.lock();
            if (!started.ok()) return completion(started);
            if (!surface || surface->stopped_) {
                // Stopped while the start was under way: end the capture that just began.
                stream->stopCapture([](platform::Status) {});
                return completion(platform::Status::success());
            }
            completion(platform::Status::success());
        });
    });
}

void PortraitSurface::frameArrived(std::shared_ptr<gpu::PixelBuffer> buffer) {
    bool queue = false;
    {
        std::lock_guard<std::mutex> lock(bufferLock_);
        buffer_ = std::move(buffer);
        // Frames that come faster than the main loop turns share one redraw: if three arrive
        // before it runs, the first queues it and the third is drawn.
        queue = !redrawPending_;
        redrawPending_ = true;
    }
    if (!queue) return;
    std::weak_ptr<PortraitSurface> weak = weak_from_this();
    system_.mainRunLoop().post([weak] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard<std::mutex> lock(self->bufferLock_);
            // Cleared before drawing. A frame that arrives during draw then queues a redraw of its
            // own instead of counting on one that has already read the buffer.
            self->redrawPending_ = false;
        }
        if (!self->stopped_) self->draw();
    });
}

void PortraitSurface::streamStopped(const std::string& message) {
    // An error that arrives after stop is not reported.
    if (stopped_) return;
    if (onFailure) onFailure(message);
}

bool PortraitSurface::takeGate() {
    int free = gate_.load();
    // Takes a place without waiting. A failed exchange, even a spurious one, reloads free, so the
    // loop tests the current count again and gives up at 0.
    while (free > 0)
        if (gate_.compare_exchange_weak(free, free - 1)) return true;
    return false;
}

void PortraitSurface::draw() {
    // With two frames in flight the call returns at once, and the newest frame stays in buffer_
    // for the next draw. From here on a place in the gate is held, and each way out must give it
    // back.
    if (stopped_ || !takeGate()) return;
    std::shared_ptr<gpu::PixelBuffer> buffer;
    {
        std::lock_guard<std::mutex> lock(bufferLock_);
        // A reference of its own lets the capture queue replace buffer_ while this frame is being
        // drawn.
        buffer = buffer_;
    }
    // Each step is tried only if the one before succeeded, so the single test of encoder covers
    // them all. Without a picture no drawable is taken from the layer.
    std::shared_ptr<gpu::MetalDrawable> drawable = buffer ? layer_->nextDrawable() : nullptr;
    std::shared_ptr<gpu::CommandBuffer> commands = drawable ? commandQueue_->makeCommandBuffer() : nullptr;
    std::shared_ptr<gpu::Texture> texture;
    if (commands && cache_)
        if (auto made = cache_->makeTexture(buffer, gpu::PixelFormat::bgra8Unorm, buffer->width(), buffer->height(), 0))
            texture = *made;
    gpu::RenderPassDescriptor pass;
    if (drawable) pass.colourAttachment = {drawable->texture(), gpu::LoadAction::clear, {0, 0, 0, 1}};
    gpu::RenderCommandEncoder* encoder = texture ? commands->makeRenderCommandEncoder(pass) : nullptr;
    if (!encoder) {
        // Nothing was committed, so no completion handler will run to give the place back.
        ++gate_;
        return;
    }
    // Read anew for each draw, which is how a changed turn takes effect. It must stay four bytes
    // wide, the size of the shader's uint.
    const std::uint32_t turn = static_cast<std::uint32_t>(mapping.turn);
    encoder->setRenderPipelineState(pipeline_);
    encoder->setFragmentTexture(texture, 0);
    encoder->setFragmentBytes(&turn, sizeof turn, 0);
    encoder->drawPrimitives(gpu::PrimitiveType::triangle, 0, 3);
    encoder->endEncoding();
    std::weak_ptr<PortraitSurface> weak = weak_from_this();
    // The GPU's thread can complete the frame after the surface and the System
    // are gone (at exit): the post then goes nowhere.
    std::shared_ptr<platform::RunLoopPoster> loop = system_.mainRunLoop().poster();
    // The handler keeps the frame and its texture alive until the GPU is done.
    commands->addCompletedHandler([weak, loop, buffer, texture](gpu::CommandBuffer& done) {
        const bool completed = done.status() == gpu::CommandBufferStatus::completed;
        // The place is freed right here on the GPU's thread, which the atomic count allows, while
        // the callbacks are posted to the main loop because they and stopped_ belong to the main
        // thread.
        if (auto self = weak.lock()) ++self->gate_;
        loop->post([weak, completed] {
            auto self = weak.lock();
            if (!self || self->stopped_) return;
            if (completed) {
                // Moved out and cleared before the call, so it runs once even if it draws again or
                // assigns a new callback.
                auto first = std::move(self->onFirstFrame);
                self->onFirstFrame = nullptr;
                if (first) first();
            } else if (self->onFailure) {
                self->onFailure("The rotated image could not be rendered.");
            }
        });
    });
    // Both the completion handler and the presentation must be set up before commit, after which a
    // command buffer takes no more work.
    commands->presentDrawable(drawable);
    commands->commit();
}

// ---- Forwarding ----------------------------------------------------------------------------------

std::optional<Point> PortraitSurface::map(Point location) {
    auto* displays = system_.find<platform::DisplayServices>();
    if (stopped_ || !displays || !displays->isOnline(sourceID)) return std::nullopt;
    // The display's bounds are asked for each time, so events still land correctly after it has
    // been moved in the arrangement.
    return mapping.sourcePoint(location, bounds_, displays->bounds(sourceID));
}

void PortraitSurface::post(int type, Point at, std::int32_t wheel1, std::int32_t wheel2) {
    const auto eventType = static_cast<platform::EventType>(type);
    // A scroll leaves lastPoint_ alone, as that is where a held button will be released.
    if (eventType != platform::EventType::scrollWheel) lastPoint_ = at;
    auto* permissions = system_.find<platform::Permissions>();
    auto* posting = system_.find<platform::EventPosting>();
    // Without the permission the event is dropped silently; the callers still update down_ as if
    // it had been posted.
    if (!permissions || !posting || !permissions->isProcessTrusted()) return;
    posting->post({eventType, at, wheel1, wheel2, kPortraitEventTag});
}

void PortraitSurface::releaseButton() {
    // Makes repeated calls harmless, so any path that might interrupt a drag can call this without
    // checking.
    if (!down_) return;
    post(static_cast<int>(platform::EventType::leftMouseUp), lastPoint_);
    down_ = false;
}

void PortraitSurface::tapped(const Gesture& g) {
    // A tap during a drag is ignored, because its mouse-up would end the drag's press.
    if (g.state != GestureState::ended || down_ || stopped_) return;
    auto at = map(g.location);
    if (!at) return;
    post(static_cast<int>(platform::EventType::leftMouseDown), *at);
    post(static_cast<int>(platform::EventType::leftMouseUp), *at);
}

void PortraitSurface::dragged(const Gesture& g) {
    auto at = map(g.location);
    // Leaving the view, or the display going offline, ends the drag at its last point. down_ is
    // then false, so later changes and the end post nothing until a new gesture begins.
    if (!at) {
        releaseButton();
        return;
    }
    switch (g.state) {
    case GestureState::began:
        down_ = true;
        post(static_cast<int>(platform::EventType::leftMouseDown), *at);
        break;
    case GestureState::changed:
        if (down_) post(static_cast<int>(platform::EventType::leftMouseDragged), *at);
        break;
    case GestureState::ended:
        if (down_) {
            post(static_cast<int>(platform::EventType::leftMouseUp), *at);
            down_ = false;
        }
        break;
    case GestureState::cancelled:
    case GestureState::failed:
        releaseButton();
        break;
    }
}

void PortraitSurface::scrolled(const Gesture& g) {
    const Point translation = g.translation;
    if (g.state == GestureState::began) {
        // A starting scroll ends a drag that still holds the button, so the display does not see
        // both at once.
        releaseButton();
        lastScroll_ = translation;
        return;
    }
    if (g.state != GestureState::changed) return;
    auto at = map(g.location);
    if (!at) return;
    // The translation is a total since the gesture began, while a wheel event carries a movement:
    // totals of 10 and then 25 give steps of 10 and 15. lastScroll_ moves on only when the
    // location maps, so travel outside the view is added to the next step inside it.
    const Point delta{translation.x - lastScroll_.x, translation.y - lastScroll_.y};
    lastScroll_ = translation;
    const Point movement = mapping.sourceMovement(delta);
    // The first wheel is vertical, the second horizontal, hence y before x. With a clockwise turn
    // a movement of (0, 12) in the view becomes (12, 0), a purely horizontal scroll.
    post(static_cast<int>(platform::EventType::scrollWheel), *at, static_cast<std::int32_t>(std::lround(movement.y)),
         static_cast<std::int32_t>(std::lround(movement.x)));
}

void PortraitSurface::stop() {
    releaseButton();
    stopped_ = true;
    // Dropping the callbacks also releases whatever they captured.
    onFailure = nullptr;
    onFirstFrame = nullptr;
    {
        // The capture queue may be storing a frame at this very moment.
        std::lock_guard<std::mutex> lock(bufferLock_);
        buffer_.reset();
    }
    // Taking the stream out of the member means a second call finds none and posts nothing. The
    // posted function holds the stream until its stop has been requested, even if the surface is
    // gone by then.
    if (auto stream = std::move(stream_)) {
        stream_.reset();
        system_.mainRunLoop().post([stream] { stream->stopCapture([](platform::Status) {}); });
    }
}

}  // namespace vistrel
