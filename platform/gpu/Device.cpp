/*
 * Runs GPU-style work on the CPU: library source is only scanned for function names, which are
 * then looked up among functions registered beforehand in C++. A compute dispatch becomes a
 * closure stored in its command buffer; commit hands the buffer to its queue, whose single thread
 * executes buffers in the order submitted and spreads each dispatch over the device's worker pool.
 * The registries are shared by the whole process under one mutex, and a function has to be
 * registered before a library that names it is made. The device's failure switches are read at the
 * point of use and make creation calls or execution fail on demand.
 */
#include "platform/gpu/Device.h"

#include "platform/gpu/AlignedBytes.h"
#include "platform/gpu/MetalLayer.h"
#include "platform/gpu/RenderPipeline.h"
#include "platform/gpu/WorkProgress.h"

#include <algorithm>
#include <cstring>
#include <regex>

#include "platform/core/Clock.h"

namespace platform::gpu {
namespace {

// The mutex and both maps are function-local statics, built at first use, so a static initialiser
// in another source file can register functions whatever the initialisation order.
std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, ComputeFunctionDefinition>& registry() {
    static std::map<std::string, ComputeFunctionDefinition> r;
    return r;
}
std::map<std::string, std::shared_ptr<const RenderFunctionDefinition>>& renderRegistry() {
    static std::map<std::string, std::shared_ptr<const RenderFunctionDefinition>> r;
    return r;
}
std::atomic<bool> systemDefaultAvailable{true};

// Start and end times of command buffers come from the system clock even when the device was given
// its own; progress intervals are measured with the device's clock.
HostTime hostNow() { return SystemClock::shared().hostReading(); }

}  // namespace

// 0 marks a format that has no texture storage; Device::makeTexture refuses such a format.
std::size_t bytesPerPixel(PixelFormat format) {
    switch (format) {
        case PixelFormat::rgba8Unorm:
        case PixelFormat::bgra8Unorm: return 4;
        case PixelFormat::rgba16Float: return 8;
        default: return 0;
    }
}

// What keepAlive refers to lives at least as long as the texture; TextureCache passes the pixel
// buffer whose storage the texture uses.
Texture::Texture(const TextureDescriptor& descriptor, std::shared_ptr<std::uint8_t[]> storage, std::size_t bytesPerRow,
                 std::shared_ptr<void> keepAlive)
    : descriptor_(descriptor), storage_(std::move(storage)), bytesPerRow_(bytesPerRow), keepAlive_(std::move(keepAlive)) {}

// At least one byte is allocated, so even a length of 0 has storage behind it, while length_ keeps
// the requested size. The trailing () zeroes the bytes.
Buffer::Buffer(std::size_t length) : data_(new std::uint8_t[std::max<std::size_t>(length, 1)]()), length_(length) {}

Texture* ComputeArguments::texture(int index) const {
    auto it = textures_.find(index);
    return it == textures_.end() ? nullptr : it->second.get();
}

// A bound buffer takes precedence over inline bytes. A 256-byte buffer bound at offset 64 gives a
// length of 192; an offset equal to the length is accepted and gives 0, and one beyond it gives
// null. On null, *length is left as it was.
const std::uint8_t* ComputeArguments::bytes(int index, std::size_t* length) const {
    auto it = buffers_.find(index);
    if (it == buffers_.end()) return nullptr;
    const Binding& b = it->second;
    if (b.buffer) {
        if (b.offset > b.buffer->length()) return nullptr;
        if (length) *length = b.buffer->length() - b.offset;
        return b.buffer->contents() + b.offset;
    }
    if (length) *length = b.inlineBytes.size();
    return b.inlineBytes.data();
}

// An index without a value reads as false. For the constants a definition declares,
// Library::makeFunction has already insisted on a value.
bool ComputeArguments::booleanConstant(int index) const {
    auto it = constants_.find(index);
    return it != constants_.end() && it->second;
}

void registerComputeFunction(ComputeFunctionDefinition definition) {
    std::lock_guard<std::mutex> lock(registryMutex());
    // Registering a name again replaces the entry; libraries made earlier keep the definition they
    // copied.
    registry()[definition.name] = std::move(definition);
}

void registerRenderFunction(RenderFunctionDefinition definition) {
    std::lock_guard<std::mutex> lock(registryMutex());
    // The name is copied first because the right side of the assignment below is evaluated before
    // the left and moves the whole definition away, its name included.
    std::string name = definition.name;
    renderRegistry()[name] = std::make_shared<const RenderFunctionDefinition>(std::move(definition));
}

Result<std::shared_ptr<Function>> Library::makeFunction(const std::string& name, const FunctionConstantValues& constants) const {
    // Compute functions are searched first, so a kernel wins over a render function of the same
    // name. The constants are not used for render functions.
    auto it = std::find_if(functions_.begin(), functions_.end(), [&](const auto& f) { return f.name == name; });
    if (it == functions_.end()) {
        for (const auto& render : renderFunctions_) {
            if (render->name != name) continue;
            auto f = std::make_shared<Function>();
            f->definition_.name = name;
            f->render_ = render;
            return f;
        }
        return Error("Function " + name + " was not found in the library", 1, "gpu");
    }
    // Only presence is checked: a constant set to false counts as set.
    for (int index : it->booleanConstants) {
        if (!constants.values().count(index))
            return Error("Function " + name + " has a function constant at index " + std::to_string(index) + " that was not set", 2, "gpu");
    }
    auto f = std::make_shared<Function>();
    f->definition_ = *it;
    f->constants_ = constants.values();
    return f;
}

void ComputeCommandEncoder::setComputePipelineState(std::shared_ptr<ComputePipelineState> pipeline) { pipeline_ = std::move(pipeline); }
void ComputeCommandEncoder::setTexture(std::shared_ptr<Texture> texture, int index) { arguments_.textures_[index] = std::move(texture); }
// Binding shares the buffer, so bytes written to it between encoding and execution are what the
// kernel sees. Any earlier binding at this index, inline bytes included, is replaced.
void ComputeCommandEncoder::setBuffer(std::shared_ptr<Buffer> buffer, std::size_t offset, int index) {
    arguments_.buffers_[index] = {std::move(buffer), offset, {}};
}
// The bytes are copied here, so the caller's memory may go away as soon as this returns.
void ComputeCommandEncoder::setBytes(const void* bytes, std::size_t length, int index) {
    ComputeArguments::Binding b;
    b.inlineBytes.assign(static_cast<const std::uint8_t*>(bytes), static_cast<const std::uint8_t*>(bytes) + length);
    arguments_.buffers_[index] = std::move(b);
}

// Takes a snapshot of the pipeline and bindings, so later set calls on this encoder affect only
// later dispatches. Nothing fails at this point: a missing pipeline or a bad group size turns up
// as the command buffer's error when it executes.
void ComputeCommandEncoder::dispatchThreads(Size3 grid, Size3 group) {
    auto pipeline = pipeline_;
    ComputeArguments arguments = arguments_;
    arguments.grid_ = grid;
    if (pipeline) arguments.constants_ = pipeline->function().constants_;
    buffer_.addWork([pipeline, arguments = std::move(arguments), group](WorkerPool& pool) -> Status {
        if (!pipeline) return Error("No compute pipeline state set", 3, "gpu");
        // Widened before multiplying, since a group of 65536 x 65536 x 1 would wrap to 0 in 32
        // bits. The group size is only validated; the split of the work below does not depend on
        // it.
        std::uint64_t threads = std::uint64_t(group.width) * group.height * group.depth;
        if (threads == 0 || threads > pipeline->maxTotalThreadsPerThreadgroup())
            return Error("Invalid threadgroup size", 4, "gpu");
        Size3 grid = arguments.grid();
        // An empty grid succeeds without calling the kernel, but only after the group size has
        // passed its check.
        if (grid.width == 0 || grid.height == 0 || grid.depth == 0) return Status::success();
        ComputeKernel kernel = pipeline->function().definition_.kernel;
        // Bands of a few rows keep the last worker's tail short.
        constexpr std::uint32_t kBand = 4;
        // Rounds up: 10 rows make (10 + 3) / 4 = 3 bands, covering rows 0-4, 4-8 and 8-10 with the
        // end excluded. The min below cuts the last band to the grid.
        std::size_t bands = (grid.height + kBand - 1) / kBand;
        pool.parallelFor(bands, [&](std::size_t i) {
            std::uint32_t y0 = static_cast<std::uint32_t>(i) * kBand;
            kernel(arguments, 0, y0, grid.width, std::min(grid.height, y0 + kBand));
        });
        return Status::success();
    });
}

// The dispatches are already in the command buffer; this only lets the buffer open its next
// encoder.
void ComputeCommandEncoder::endEncoding() {
    ended_ = true;
}

// The buffer holds its queue, so a queue cannot be destroyed while one of its buffers is still
// alive.
CommandBuffer::CommandBuffer(std::shared_ptr<Device> device, std::shared_ptr<CommandQueue> queue)
    : device_(std::move(device)), queue_(std::move(queue)) {}

CommandBuffer::~CommandBuffer() = default;

// The buffer owns the encoder, and making the next compute encoder destroys the previous one, so
// the returned pointer must not be kept beyond that. Null once the buffer is committed or while an
// encoder is open.
ComputeCommandEncoder* CommandBuffer::makeComputeCommandEncoder() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (device_->failures().noComputeEncoder) return nullptr;
    if (status_ != CommandBufferStatus::notEnqueued) return nullptr;
    if (encoderOpen()) return nullptr;
    encoder_.reset(new ComputeCommandEncoder(*this));
    return encoder_.get();
}

// Call with mutex_ held. Compute and render encoders count together, so only one of either kind is
// open at a time.
bool CommandBuffer::encoderOpen() const {
    return (encoder_ && !encoder_->ended_) || (renderEncoder_ && !renderEncoder_->ended_);
}

RenderCommandEncoder* CommandBuffer::makeRenderCommandEncoder(const RenderPassDescriptor& descriptor) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ != CommandBufferStatus::notEnqueued || encoderOpen() || !descriptor.colourAttachment.texture)
        return nullptr;
    renderEncoder_.reset(new RenderCommandEncoder(*this, descriptor));
    return renderEncoder_.get();
}

void CommandBuffer::addWork(std::function<Status(WorkerPool&)> work) {
    std::lock_guard<std::mutex> lock(mutex_);
    work_.push_back(std::move(work));
}

// execute takes the list once, when the work has ended, so a handler must be added before then to
// be called.
void CommandBuffer::addCompletedHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.push_back(std::move(handler));
}

void CommandBuffer::addProgressHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    // execute hands the list to one Progress object as work starts; a handler arriving after
    // commit is dropped silently.
    if (status_ == CommandBufferStatus::notEnqueued) progressHandlers_.push_back(std::move(handler));
}

// The buffer's progress while its work runs on the queue's thread and the
// pool: the first report of each interval calls the handlers.
class CommandBuffer::Progress final : public WorkProgress {
public:
    // The interval counts from construction, so work shorter than kProgressInterval makes no
    // report.
    Progress(CommandBuffer& buffer, std::vector<Handler> handlers)
        : buffer_(buffer), handlers_(std::move(handlers)), lastReport_(buffer.device().clock().hostReading()) {}
    void advanced() override {
        if (handlers_.empty()) return;
        const HostTime now = buffer_.device().clock().hostReading();
        HostTime last = lastReport_.load(std::memory_order_relaxed);
        // Several threads can pass the time test with the same last value, but only one of them
        // wins the exchange and goes on to call the handlers, on its own thread.
        if (now - last < kProgressInterval || !lastReport_.compare_exchange_strong(last, now)) return;
        for (auto& handler : handlers_) handler(buffer_);
    }

private:
    CommandBuffer& buffer_;
    const std::vector<Handler> handlers_;
    std::atomic<HostTime> lastReport_;
};

// The status changes under the lock, so a second commit does nothing and the buffer is queued
// once.
void CommandBuffer::commit() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_ != CommandBufferStatus::notEnqueued) return;
        status_ = CommandBufferStatus::committed;
    }
    // Counted before submitting, because the queue's thread may finish the buffer, and lower the
    // count, before submit returns.
    ++device_->inFlight_;
    queue_->submit(shared_from_this());
}

// Runs on the queue's thread. Work and handlers are swapped out under the lock and called without
// it, so a handler can call status() or error() without deadlocking on mutex_.
void CommandBuffer::execute() {
    std::vector<std::function<Status(WorkerPool&)>> work;
    std::vector<Handler> progressHandlers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = CommandBufferStatus::scheduled;
        work.swap(work_);
        progressHandlers.swap(progressHandlers_);
        start_ = hostNow();
    }
    std::optional<Error> failure;
    // This failure skips the work but not the ending below, so handlers still run and waiters
    // still wake.
    if (device_->failures().commandBufferError) {
        failure = Error("Command buffer execution failed due to an error during execution", 5, "gpu");
    } else {
        Progress progress(*this, std::move(progressHandlers));
        WorkProgress::Scope scope(&progress);
        for (auto& w : work) {
            Status s = w(device_->workers());
            if (!s.ok()) {
                // The first failing item decides the buffer's error, and the items after it do not
                // run.
                failure = s.error();
                break;
            }
            progress.advanced();
        }
    }
    std::vector<Handler> handlers;
    std::vector<std::shared_ptr<MetalDrawable>> presents;
    {
        // End time, error and status change under one lock, so whoever sees a finished status also
        // finds the matching error and end time.
        std::lock_guard<std::mutex> lock(mutex_);
        end_ = hostNow();
        error_ = failure;
        status_ = failure ? CommandBufferStatus::error : CommandBufferStatus::completed;
        handlers.swap(handlers_);
        presents.swap(presents_);
    }
    // Drawables are presented only after success, and before the completed handlers run.
    if (!failure)
        for (auto& d : presents) d->present();
    presents.clear();
    for (auto& h : handlers) h(*this);
    // What the handlers hold goes before the buffer counts as done: a waiter
    // that sees it done (waitUntilCompleted, buffersInFlight() == 0) may go on
    // to end what those captures refer to.
    handlers.clear();
    // Lowered before handled_ is set, so a thread returning from waitUntilCompleted no longer
    // finds this buffer in the count.
    --device_->inFlight_;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handled_ = true;
        finished_.notify_all();
    }
}

void CommandBuffer::presentDrawable(std::shared_ptr<MetalDrawable> drawable) {
    if (!drawable) return;
    std::lock_guard<std::mutex> lock(mutex_);
    presents_.push_back(std::move(drawable));
}

// Waits for handled_ rather than a finished status, because the status is already final while the
// completed handlers are still running. It must not be called from one of this buffer's own
// completed handlers: handled_ is set only after they return, so the wait would not end.
void CommandBuffer::waitUntilCompleted() {
    std::unique_lock<std::mutex> lock(mutex_);
    // An uncommitted buffer has nothing under way that would wake the waiter, so this returns at
    // once.
    if (status_ == CommandBufferStatus::notEnqueued) return;
    finished_.wait(lock, [this] { return handled_; });
}

CommandBufferStatus CommandBuffer::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}
std::optional<Error> CommandBuffer::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}
HostTime CommandBuffer::gpuStartTime() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return start_;
}
HostTime CommandBuffer::gpuEndTime() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return end_;
}

CommandQueue::CommandQueue(std::shared_ptr<Device> device) : device_(std::move(device)) {
    // The thread captures the shared core and not the queue, so its loop can outlive the queue
    // object.
    thread_ = std::thread([core = core_] { run(core); });
}

CommandQueue::~CommandQueue() {
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->stopping = true;
    }
    core_->wake.notify_all();
    // When the queue's own thread drops the last buffer, and with it the last reference to the
    // queue, this destructor runs on that thread. A thread cannot join itself, so it is detached
    // and leaves its loop through stopping, using its own reference to the core.
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
}

std::shared_ptr<CommandBuffer> CommandQueue::makeCommandBuffer() {
    if (device_->failures().noCommandBuffer) return nullptr;
    return std::shared_ptr<CommandBuffer>(new CommandBuffer(device_, shared_from_this()));
}

void CommandQueue::submit(std::shared_ptr<CommandBuffer> buffer) {
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->pending.push_back(std::move(buffer));
    }
    core_->wake.notify_one();
}

// Buffers are taken from the front one at a time and executed without the core's lock, so a
// completed handler may commit another buffer to the same queue.
void CommandQueue::run(std::shared_ptr<Core> core) {
    for (;;) {
        std::shared_ptr<CommandBuffer> next;
        {
            std::unique_lock<std::mutex> lock(core->mutex);
            core->wake.wait(lock, [&] { return core->stopping || !core->pending.empty(); });
            // Stopping alone does not end the loop; it returns only once nothing is pending.
            if (core->pending.empty()) return;
            next = std::move(core->pending.front());
            core->pending.pop_front();
        }
        next->execute();
        // Dropping the last buffer may end the queue itself, from this thread.
        next.reset();
    }
}

Device::Device(DeviceOptions options) : options_(std::move(options)), pool_(std::make_unique<WorkerPool>(options_.workerThreads)) {}

const Clock& Device::clock() const { return options_.clock ? *options_.clock : SystemClock::shared(); }

// Devices must be held by a shared_ptr, as makeCommandQueue calls shared_from_this.
std::shared_ptr<Device> Device::create(DeviceOptions options) { return std::shared_ptr<Device>(new Device(std::move(options))); }

// Availability is checked on every call, but the device is made once, at the first call that
// passes, and kept for the process. Switching availability off and on again therefore gives the
// same device.
std::shared_ptr<Device> Device::systemDefault() {
    if (!systemDefaultAvailable) return nullptr;
    static std::shared_ptr<Device> device = create();
    return device;
}

void Device::setSystemDefaultAvailable(bool available) { systemDefaultAvailable = available; }

std::shared_ptr<CommandQueue> Device::makeCommandQueue() {
    if (failures_.noCommandQueue) return nullptr;
    return std::shared_ptr<CommandQueue>(new CommandQueue(shared_from_this()));
}

std::shared_ptr<Buffer> Device::makeBuffer(std::size_t length) {
    if (length == 0 || failures_.bufferAllocationFails) return nullptr;
    return std::make_shared<Buffer>(length);
}

std::shared_ptr<Buffer> Device::makeBuffer(const void* bytes, std::size_t length) {
    // Goes through the other overload, so a length of 0 and the allocation failure switch give
    // null here too, and nothing is copied.
    auto buffer = makeBuffer(length);
    if (buffer) std::memcpy(buffer->contents(), bytes, length);
    return buffer;
}

std::shared_ptr<Texture> Device::makeTexture(const TextureDescriptor& d) {
    std::size_t bpp = bytesPerPixel(d.pixelFormat);
    if (bpp == 0 || d.width <= 0 || d.height <= 0 || d.width > 16384 || d.height > 16384) return nullptr;
    // Rows are rounded up to a multiple of 64 bytes, which keeps each row aligned like the storage
    // itself: 100 pixels of 4 bytes take 400 bytes and get a stride of 448.
    std::size_t bytesPerRow = (static_cast<std::size_t>(d.width) * bpp + 63) / 64 * 64;
    return std::make_shared<Texture>(d, zeroedAlignedBytes(bytesPerRow * d.height), bytesPerRow);
}

// Function bodies are not compiled. Source containing "kernel void blur(" needs a kernel
// registered as blur, and one unknown name fails the whole library.
Result<std::shared_ptr<Library>> Device::makeLibrary(const std::string& source) {
    if (failures_.libraryCompileFails) return Error("Compiler encountered an internal error", 6, "gpu");
    static const std::regex kernelDecl(R"(kernel\s+void\s+([A-Za-z_][A-Za-z0-9_]*)\s*\()");
    auto library = std::make_shared<Library>();
    // Held to the end of the method, so both scans see the registries in one state.
    std::lock_guard<std::mutex> lock(registryMutex());
    for (auto it = std::sregex_iterator(source.begin(), source.end(), kernelDecl); it != std::sregex_iterator(); ++it) {
        std::string name = (*it)[1];
        auto found = registry().find(name);
        if (found == registry().end()) return Error("program_source: error: unknown kernel '" + name + "'", 7, "gpu");
        library->functions_.push_back(found->second);
    }
    // Captures the stage and the name and skips a one-word return type: "vertex VertexOut quad("
    // gives vertex and quad.
    static const std::regex stageDecl(R"(\b(vertex|fragment)\s+[A-Za-z_][A-Za-z0-9_]*\s+([A-Za-z_][A-Za-z0-9_]*)\s*\()");
    for (auto it = std::sregex_iterator(source.begin(), source.end(), stageDecl); it != std::sregex_iterator(); ++it) {
        const RenderStage stage = (*it)[1] == "vertex" ? RenderStage::vertex : RenderStage::fragment;
        std::string name = (*it)[2];
        auto found = renderRegistry().find(name);
        // The registered function must also be of the declared stage; a fragment function declared
        // as vertex is reported as unknown.
        if (found == renderRegistry().end() || found->second->stage != stage)
            return Error("program_source: error: unknown " + std::string((*it)[1]) + " function '" + name + "'", 7, "gpu");
        library->renderFunctions_.push_back(found->second);
    }
    if (library->functions_.empty() && library->renderFunctions_.empty())
        return Error("program_source: error: no kernel functions", 8, "gpu");
    return library;
}

Result<std::shared_ptr<RenderPipelineState>> Device::makeRenderPipelineState(const RenderPipelineDescriptor& d) {
    if (failures_.pipelineFails) return Error("Render pipeline state could not be created", 9, "gpu");
    // A function that was not given becomes null here and gets the same error as one of the wrong
    // stage or without a callable.
    auto vertex = d.vertexFunction ? d.vertexFunction->renderDefinition() : nullptr;
    auto fragment = d.fragmentFunction ? d.fragmentFunction->renderDefinition() : nullptr;
    if (!vertex || vertex->stage != RenderStage::vertex || !vertex->vertex)
        return Error("Render pipeline needs a vertex function", 15, "gpu");
    if (!fragment || fragment->stage != RenderStage::fragment || !fragment->fragment)
        return Error("Render pipeline needs a fragment function", 16, "gpu");
    if (d.colourAttachmentPixelFormat != PixelFormat::bgra8Unorm)
        return Error("Colour attachment 0 has a pixel format that cannot be rendered", 17, "gpu");
    auto pipeline = std::make_shared<RenderPipelineState>();
    // The pipeline shares the immutable definitions, so registering the same names again later
    // does not change it.
    pipeline->vertex_ = std::move(vertex);
    pipeline->fragment_ = std::move(fragment);
    pipeline->format_ = d.colourAttachmentPixelFormat;
    return pipeline;
}

Result<std::shared_ptr<ComputePipelineState>> Device::makeComputePipelineState(const Function& function) {
    if (failures_.pipelineFails) return Error("Compute pipeline state could not be created", 9, "gpu");
    auto pipeline = std::make_shared<ComputePipelineState>();
    // The pipeline keeps its own copy of the function, constants included, so the caller's
    // Function need not outlive this call.
    pipeline->function_ = function;
    return pipeline;
}

std::shared_ptr<TextureCache> TextureCache::create(std::shared_ptr<Device> device) {
    if (!device || device->failures().noTextureCache) return nullptr;
    return std::shared_ptr<TextureCache>(new TextureCache(std::move(device)));
}

Result<std::shared_ptr<Texture>> TextureCache::makeTexture(const std::shared_ptr<PixelBuffer>& buffer, PixelFormat format, int width,
                                                           int height, int plane, std::uint32_t usage) {
    if (!buffer) return Error("No pixel buffer", 10, "gpu");
    if (device_->failures().textureCacheFails) return Error("Texture cache could not make a texture", 11, "gpu");
    // Only these two pairs fit, and neither converts pixels: the texture reads the bytes exactly
    // as the pixel buffer stores them.
    bool formatFits = (buffer->format() == PixelBufferFormat::bgra32 && format == PixelFormat::bgra8Unorm) ||
                      (buffer->format() == PixelBufferFormat::rgba64Half && format == PixelFormat::rgba16Float);
    if (!formatFits) return Error("Pixel format does not match the pixel buffer", 12, "gpu");
    if (plane != 0) return Error("Plane index out of range", 13, "gpu");
    if (width != buffer->width() || height != buffer->height() || width <= 0 || height <= 0)
        return Error("Texture size does not match the pixel buffer", 14, "gpu");
    TextureDescriptor d{format, width, height, usage, StorageMode::shared};
    // No pixels are copied: the texture is built on the pixel buffer's storage and row stride, and
    // holds the buffer itself as keepAlive.
    return std::make_shared<Texture>(d, buffer->storage(), buffer->bytesPerRow(), buffer);
}

}  // namespace platform::gpu
