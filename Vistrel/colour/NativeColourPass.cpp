/*
 * Turns a display adjustment into GPU constants and grades captured frames with them, through
 * either a plain compute dispatch or a display's tile-keeping state. make() has to come first,
 * since it registers the kernel and builds both pipelines; prepare() then packs one adjustment
 * into buffers and flags that encode() can use for many frames. Both encode() overloads start with
 * acceptedSource() and finish with addCompletion(), whose handler sets the failure flag that makes
 * later frames be refused. The constants are decoded in two places, exactGradeKernel for the
 * dispatch and frameGrade for the stateful route, and the two have to agree for both routes to
 * draw the same picture.
 */
#include "Vistrel/colour/NativeColourPass.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "Vistrel/colour/CurvePoints.h"
#include "Vistrel/colour/GradeKernels.h"

namespace vistrel {
namespace gpu = platform::gpu;
using platform::imaging::Vector;

namespace {

// The constants of one frame's grade, from the prepared values as bound.
struct FrameGrade {
    // Built from a raw pointer into the tone buffer's contents, so that buffer has to stay alive
    // as long as this is in use.
    grade::ExactUniforms uniforms;
    grade::GradeArguments arguments;
    grade::PickedTargets targets;
};

// Shared by all passes in the process, so two prepare() calls never get the same number, even on
// different passes.
std::atomic<std::uint64_t> lastGeneration{0};

// Grades the threads [x0, x1) by [y0, y1). The indices read here are the ones encode() binds and
// the signature in exactGradeSource() declares; change all three together.
void exactGradeKernel(const gpu::ComputeArguments& a, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) {
    gpu::Texture* source = a.texture(0);
    gpu::Texture* destination = a.texture(1);
    const auto* values = a.as<float[4]>(0, 14);
    const auto* saturation = a.as<float>(1);
    const auto* profile = a.as<std::uint32_t>(2);
    const auto* active = a.as<std::uint32_t>(3);
    const auto* customCount = a.as<std::uint32_t>(5);
    const auto* tone = a.as<float>(6, 12);
    const auto* toneActive = a.as<std::uint32_t>(7);
    if (!source || !destination || !values || !saturation || !profile || !active || !customCount || !tone || !toneActive) return;
    // The cap comes before the length asked of the customs buffer. A count of 3 asks for 6 vectors
    // and a count of 40 becomes 16 and asks for 32, while 0 still asks for 2, which is what
    // makeVectorBuffer() supplies for an empty list.
    std::uint32_t count = std::min<std::uint32_t>(*customCount, 16);
    const auto* customs = a.as<float[4]>(4, std::max<std::uint32_t>(2, 2 * count));
    if (!customs) return;
    // Threads outside the destination do nothing.
    x1 = std::min<std::uint32_t>(x1, static_cast<std::uint32_t>(std::min(destination->width(), source->width())));
    y1 = std::min<std::uint32_t>(y1, static_cast<std::uint32_t>(std::min(destination->height(), source->height())));
    if (x0 >= x1 || y0 >= y1) return;
    // Constant 0 is selectiveEnabled, fixed per pipeline in make(), so the choice arrives with the
    // pipeline and not through a buffer. The values are positional and follow the same order as in
    // frameGrade().
    grade::ExactUniforms u{*saturation, *profile, *active, count, tone, *toneActive, a.booleanConstant(0)};
    grade::GradeArguments args = grade::GradeArguments::from(values);
    grade::PickedTargets targets = grade::PickedTargets::from(customs, static_cast<int>(count));
    grade::gradeKernels().exactGrade(*source, *destination, u, args, targets, x0, y0, x1, y1);
}

// As exactGradeKernel reads its bindings; none when a buffer is too short.
std::optional<FrameGrade> frameGrade(const NativeColourPass::Prepared& p, std::uint32_t profile) {
    // Lengths are compared in bytes: the 14 argument vectors are 56 floats, so that buffer needs
    // at least 224 bytes.
    auto floats = [](const std::shared_ptr<gpu::Buffer>& b, std::size_t count) -> const float* {
        return b && b->length() >= count * sizeof(float) ? reinterpret_cast<const float*>(b->contents()) : nullptr;
    };
    std::uint32_t count = std::min<std::uint32_t>(p.customCount, 16);
    const float* values = floats(p.values, 4 * 14);
    const float* customs = floats(p.customs, 4 * std::max<std::uint32_t>(2, 2 * count));
    const float* tone = floats(p.tone, 12);
    if (!values || !customs || !tone) return std::nullopt;
    // selective is taken from the prepared state here, while the kernel gets it from its pipeline;
    // they agree because encode() picks the pipeline by this same flag.
    FrameGrade f{{p.saturation, profile, p.active, count, tone, p.toneActive, p.selective},
                 grade::GradeArguments::from(reinterpret_cast<const float(*)[4]>(values)),
                 grade::PickedTargets::from(reinterpret_cast<const float(*)[4]>(customs), static_cast<int>(count))};
    return f;
}

bool finiteVector(const Vector& v) {
    for (int i = 0; i < 4; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

}  // namespace

// The kernel's name has to match the one given in registerKernel() and looked up in make().
const char* NativeColourPass::exactGradeSource() {
    return "#include <metal_stdlib>\n"
           "using namespace metal;\n"
           "constant bool selectiveEnabled [[function_constant(0)]];\n"
           "kernel void exactGrade(texture2d<float, access::read> source [[texture(0)]],\n"
           "                       texture2d<float, access::write> destination [[texture(1)]],\n"
           "                       constant float4 *values [[buffer(0)]], constant float &saturation [[buffer(1)]],\n"
           "                       constant uint &profile [[buffer(2)]], constant uint &active [[buffer(3)]],\n"
           "                       constant float4 *customs [[buffer(4)]], constant uint &customCount [[buffer(5)]],\n"
           "                       constant float4 *tone [[buffer(6)]], constant uint &toneActive [[buffer(7)]],\n"
           "                       uint2 gid [[thread_position_in_grid]]);\n";
}

void NativeColourPass::registerKernel() {
    static std::once_flag once;
    // call_once lets several threads create passes at the same time while the function is
    // registered a single time.
    std::call_once(once, [] { gpu::registerComputeFunction({"exactGrade", {0}, &exactGradeKernel}); });
}

platform::Result<std::shared_ptr<NativeColourPass>> NativeColourPass::make(std::shared_ptr<gpu::Device> device,
                                                                           std::shared_ptr<gpu::TextureCache> cache) {
    // Has to precede makeLibrary(), which needs to know the kernel when it compiles the source.
    registerKernel();
    if (!device || !cache) return platform::Error("no Metal device or texture cache");
    auto library = device->makeLibrary(exactGradeSource());
    if (!library.ok()) return library.error();
    // The constructor is private, which rules out make_shared. The pass has to be owned by a
    // shared_ptr, because addCompletion() relies on weak_from_this().
    auto pass = std::shared_ptr<NativeColourPass>(new NativeColourPass());
    pass->device_ = device;
    pass->cache_ = std::move(cache);
    for (int i = 0; i < 2; ++i) {
        gpu::FunctionConstantValues constants;
        // Index 0 gets false and index 1 true, the order in which encode() indexes pipelines_ by
        // prepared.selective.
        constants.setBoolean(i == 1, 0);
        auto function = (*library)->makeFunction("exactGrade", constants);
        if (!function.ok()) return function.error();
        auto pipeline = device->makeComputePipelineState(**function);
        if (!pipeline.ok()) return pipeline.error();
        pass->pipelines_[i] = *pipeline;
    }
    return pass;
}

std::shared_ptr<gpu::Buffer> NativeColourPass::makeVectorBuffer(const std::vector<Vector>& vectors, std::size_t minimumCount) const {
    std::vector<float> floats;
    if (vectors.empty()) {
        floats.assign(4 * minimumCount, 0.0f);
    } else {
        for (const auto& v : vectors)
            for (int i = 0; i < 4; ++i) {
                float f = static_cast<float>(v[i]);
                // Tested after the conversion to float, so a value too large for a float is
                // refused as well, not only one that was already infinite or NaN.
                if (!std::isfinite(f)) return nullptr;
                floats.push_back(f);
            }
    }
    if (floats.empty()) return nullptr;
    return device_->makeBuffer(floats.data(), floats.size() * sizeof(float));
}

std::optional<NativeColourPass::Prepared> NativeColourPass::prepare(const DisplayAdjustment& adjustment, const std::vector<Vector>& arguments,
                                                                    const std::vector<Vector>& customArguments) const {
    float s = adjustment.saturationScale();
    if (!std::isfinite(s)) return std::nullopt;
    for (const auto& v : arguments)
        if (!finiteVector(v)) return std::nullopt;
    for (const auto& v : customArguments)
        if (!finiteVector(v)) return std::nullopt;
    // The result is read as twelve floats, three vectors of four: i = 1 takes elements 4 to 7. It
    // must never be shorter than that.
    std::vector<float> curve = normalizedCurvePoints(adjustment.effectiveCurvePoints());
    std::vector<Vector> toneVectors;
    for (int i = 0; i < 3; ++i) toneVectors.emplace_back(curve[4 * i], curve[4 * i + 1], curve[4 * i + 2], curve[4 * i + 3]);

    Prepared p;
    p.values = makeVectorBuffer(arguments, 14);
    p.customs = makeVectorBuffer(customArguments, 2);
    p.tone = makeVectorBuffer(toneVectors, 3);
    if (!p.values || !p.customs || !p.tone) return std::nullopt;
    // With no arguments the values buffer still holds 14 zero vectors, so the kernel's length
    // check passes; this flag is what tells that case from real arguments.
    p.active = arguments.empty() ? 0 : 1;
    p.selective = false;
    // Vectors 5 to 12 exist only from a size of 13 on. One non-zero x, y or z among them selects
    // the selective pipeline; w is not looked at. Absolute values are summed so that components
    // such as 0.2 and -0.2 don't cancel out.
    if (arguments.size() >= 13)
        for (int i = 5; i <= 12; ++i)
            if (std::fabs(arguments[i].x()) + std::fabs(arguments[i].y()) + std::fabs(arguments[i].z()) > 0) p.selective = true;
    // Each target takes two vectors and an odd one left over is not counted: 5 vectors give 2
    // targets.
    p.customCount = static_cast<std::uint32_t>(customArguments.size() / 2);
    p.saturation = s;
    // Looks at the adjustment's own curve, whereas the tone buffer is filled from the effective
    // one. With a retro filter on, the flag stays 0 whatever the curve is.
    p.toneActive = adjustment.retro.filter == RetroFilter::off && normalizedCurvePoints(adjustment.curvePoints) != defaultCurvePoints() ? 1 : 0;
    // The added 1 makes the first number 1, keeping 0 for states not made here. Relaxed order is
    // enough because only uniqueness matters; no other data is published through the counter.
    p.generation = lastGeneration.fetch_add(1, std::memory_order_relaxed) + 1;
    return p;
}

bool NativeColourPass::failed() const {
    std::lock_guard<std::mutex> lock(lock_);
    return failed_;
}

std::optional<std::pair<std::shared_ptr<gpu::Texture>, bool>> NativeColourPass::acceptedSource(
    const std::shared_ptr<gpu::PixelBuffer>& pixelBuffer, const std::shared_ptr<gpu::Texture>& drawable, const gpu::ColourSpace& colourSpace,
    const std::shared_ptr<gpu::CommandBuffer>& commandBuffer) const {
    namespace att = gpu::attachment;
    using Key = gpu::PixelBufferAttachment;
    // Nothing in the class clears the flag, so after one failed command buffer this pass refuses
    // every later frame and a new pass is needed.
    if (failed()) return std::nullopt;
    if (!drawable || !pixelBuffer || !commandBuffer) return std::nullopt;
    if (drawable->pixelFormat() != gpu::PixelFormat::bgra8Unorm) return std::nullopt;
    if (!(colourSpace == gpu::ColourSpace::deviceRGB())) return std::nullopt;
    if (pixelBuffer->format() != gpu::PixelBufferFormat::bgra32) return std::nullopt;
    if (pixelBuffer->width() != drawable->width() || pixelBuffer->height() != drawable->height()) return std::nullopt;
    std::optional<gpu::ColourSpace> space = pixelBuffer->colourSpace();
    if (!space || !(*space == gpu::ColourSpace::displayP3() || *space == gpu::ColourSpace::sRGB())) return std::nullopt;
    bool p3 = *space == gpu::ColourSpace::displayP3();
    // A missing attachment is accepted, but one that is present must be a string equal to the
    // expected one; a value of another type is refused.
    auto textIs = [&](Key key, const char* expected) {
        const gpu::AttachmentValue* v = pixelBuffer->attachment(key);
        if (!v) return true;
        const std::string* text = std::get_if<std::string>(v);
        return text && *text == expected;
    };
    if (!textIs(Key::alphaChannelMode, att::premultipliedAlpha)) return std::nullopt;
    if (!textIs(Key::transferFunction, att::transferSRGB)) return std::nullopt;
    if (!textIs(Key::colourPrimaries, p3 ? att::primariesP3D65 : att::primariesBT709)) return std::nullopt;
    // Here mere presence is enough to refuse, whatever the value.
    if (pixelBuffer->attachment(Key::gammaLevel) || pixelBuffer->attachment(Key::logTransferFunction)) return std::nullopt;
    // Comes last so that no texture is made for a frame that the other checks turn down.
    auto source = cache_->makeTexture(pixelBuffer, gpu::PixelFormat::bgra8Unorm, drawable->width(), drawable->height(), 0,
                                      gpu::TextureUsage::shaderRead);
    if (!source.ok()) return std::nullopt;
    return std::make_pair(*source, p3);
}

void NativeColourPass::addCompletion(const std::shared_ptr<gpu::Texture>& source, const std::shared_ptr<gpu::PixelBuffer>& pixelBuffer,
                                     const Prepared& prepared, gpu::CommandBuffer& commandBuffer) {
    std::weak_ptr<NativeColourPass> weak = weak_from_this();
    // The handler never reads this tuple. Capturing it keeps the texture, the pixel buffer and the
    // prepared buffers alive for as long as the command buffer holds the handler. The pass itself
    // is held weakly, so a frame in flight does not prolong its life.
    auto keep = std::make_shared<std::tuple<std::shared_ptr<gpu::Texture>, std::shared_ptr<gpu::PixelBuffer>, Prepared>>(
        source, pixelBuffer, prepared);
    commandBuffer.addCompletedHandler([weak, keep](gpu::CommandBuffer& buffer) {
        if (buffer.status() != gpu::CommandBufferStatus::error) return;
        if (auto pass = weak.lock()) {
            std::lock_guard<std::mutex> lock(pass->lock_);
            pass->failed_ = true;
        }
    });
}

bool NativeColourPass::encode(const std::shared_ptr<gpu::PixelBuffer>& pixelBuffer, const std::shared_ptr<gpu::Texture>& drawable,
                              const Prepared& prepared, const gpu::ColourSpace& colourSpace,
                              const std::shared_ptr<gpu::CommandBuffer>& commandBuffer) {
    auto accepted = acceptedSource(pixelBuffer, drawable, colourSpace, commandBuffer);
    if (!accepted) return false;
    const auto& [source, p3] = *accepted;
    gpu::ComputeCommandEncoder* encoder = commandBuffer->makeComputeCommandEncoder();
    if (!encoder) return false;

    const auto& pipeline = pipelines_[prepared.selective ? 1 : 0];
    encoder->setComputePipelineState(pipeline);
    encoder->setTexture(source, 0);
    encoder->setTexture(drawable, 1);
    encoder->setBuffer(prepared.values, 0, 0);
    encoder->setBytes(&prepared.saturation, sizeof prepared.saturation, 1);
    std::uint32_t profile = p3 ? 1 : 0;
    encoder->setBytes(&profile, sizeof profile, 2);
    encoder->setBytes(&prepared.active, sizeof prepared.active, 3);
    encoder->setBuffer(prepared.customs, 0, 4);
    encoder->setBytes(&prepared.customCount, sizeof prepared.customCount, 5);
    encoder->setBuffer(prepared.tone, 0, 6);
    encoder->setBytes(&prepared.toneActive, sizeof prepared.toneActive, 7);
    // Dividing by the width already chosen keeps w * h within the pipeline's limit: a limit of 64
    // with w = 16 gives h = 4, and a limit of 512 gives 32, cut to 16.
    std::uint32_t w = std::min<std::uint32_t>(pipeline->threadExecutionWidth(), 16);
    std::uint32_t h = std::min<std::uint32_t>(pipeline->maxTotalThreadsPerThreadgroup() / w, 16);
    encoder->dispatchThreads({static_cast<std::uint32_t>(drawable->width()), static_cast<std::uint32_t>(drawable->height()), 1}, {w, h, 1});
    encoder->endEncoding();
    addCompletion(source, pixelBuffer, prepared, *commandBuffer);
    return true;
}

bool NativeColourPass::encode(const std::shared_ptr<gpu::PixelBuffer>& pixelBuffer, const std::shared_ptr<gpu::Texture>& drawable,
                              const Prepared& prepared, const gpu::ColourSpace& colourSpace,
                              const std::shared_ptr<gpu::CommandBuffer>& commandBuffer, NativeGradeState& state,
                              std::uint64_t drawableKey, const NativeGradeState::Changes* changes) {
    auto accepted = acceptedSource(pixelBuffer, drawable, colourSpace, commandBuffer);
    if (!accepted) return false;
    const std::uint32_t profile = accepted->second ? 1 : 0;
    auto grade = frameGrade(prepared, profile);
    // Output equal to the input (or a state not made by prepare()): nothing
    // to keep, and the drawable no longer holds what the state drew.
    bool copies = prepared.active == 0 && prepared.saturation == 1.0f && profile == 0 && prepared.customCount == 0 && prepared.toneActive == 0;
    if (!grade || copies || prepared.generation == 0) {
        // The plain overload runs the acceptance checks again and may still fail. The state is
        // reset only after it succeeds, since on failure the drawable was not redrawn and the kept
        // record still holds.
        if (!encode(pixelBuffer, drawable, prepared, colourSpace, commandBuffer)) return false;
        state.reset();
        return true;
    }
    // The grade runs as work of its own in the command buffer; the encoder only stands for the compute pass it replaces.
    gpu::ComputeCommandEncoder* encoder = commandBuffer->makeComputeCommandEncoder();
    if (!encoder) return false;
    encoder->endEncoding();
    auto frame = std::make_shared<FrameGrade>(*grade);
    std::shared_ptr<gpu::Texture> source = accepted->first;
    std::optional<NativeGradeState::Changes> known;
    // Copied because the work runs later, when the caller's object may be gone.
    if (changes) known = *changes;
    // Captures the shared core and not the state, which may be destroyed before this runs. The
    // epoch is read at encoding time: a reset() in between raises it, and gradeFrame() then draws
    // the frame but keeps nothing of it. tone is held because the uniforms were built from a
    // pointer into it. The pixel buffer's address serves only for comparing identity and is never
    // dereferenced by gradeFrame().
    commandBuffer->addWork([core = state.core_, source, drawable, frame, drawableKey, epoch = state.epoch(), tone = prepared.tone,
                            generation = prepared.generation, buffer = pixelBuffer.get(), known = std::move(known)](gpu::WorkerPool& pool) {
        NativeGradeState::gradeFrame(*core, pool, source, *drawable, drawableKey, epoch, generation, frame->uniforms, frame->arguments,
                                     frame->targets, buffer, known ? &*known : nullptr);
        return platform::Status::success();
    });
    // Also needed on this route, so that an error in the command buffer marks the pass as failed
    // just as after a plain dispatch.
    addCompletion(source, pixelBuffer, prepared, *commandBuffer);
    return true;
}

}  // namespace vistrel
