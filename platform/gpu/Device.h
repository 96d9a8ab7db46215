#pragma once
// The GPU objects the renderer uses, run on the CPU: a device with a worker
// pool, command queues whose command buffers execute in commit order on the
// queue's own thread (completion handlers run there too, never on the
// committing thread), buffers, BGRA8 and RGBA16F textures, textures made from
// pixel buffers without a copy, and compute pipelines of registered C++
// kernels. Every failure the callers handle can be injected (GpuFailures).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Duration.h"
#include "platform/core/Result.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/gpu/WorkerPool.h"

namespace platform {
class Clock;
}

namespace platform::gpu {

enum class PixelFormat : std::uint32_t { invalid = 0, rgba8Unorm = 70, bgra8Unorm = 80, rgba16Float = 115 };
std::size_t bytesPerPixel(PixelFormat format);

enum TextureUsage : std::uint32_t { shaderRead = 1, shaderWrite = 2, renderTarget = 4 };
enum class StorageMode { shared, managed, privateStorage };

struct TextureDescriptor {
    PixelFormat pixelFormat = PixelFormat::bgra8Unorm;
    int width = 0;
    int height = 0;
    std::uint32_t usage = TextureUsage::shaderRead;
    StorageMode storage = StorageMode::shared;
};

// A two-dimensional texture in CPU memory, rows top to bottom.
class Texture {
public:
    Texture(const TextureDescriptor& descriptor, std::shared_ptr<std::uint8_t[]> storage, std::size_t bytesPerRow,
            std::shared_ptr<void> keepAlive = nullptr);
    PixelFormat pixelFormat() const { return descriptor_.pixelFormat; }
    int width() const { return descriptor_.width; }
    int height() const { return descriptor_.height; }
    std::uint32_t usage() const { return descriptor_.usage; }
    std::size_t bytesPerRow() const { return bytesPerRow_; }
    std::uint8_t* row(int y) const { return storage_.get() + bytesPerRow_ * static_cast<std::size_t>(y); }

private:
    TextureDescriptor descriptor_;
    std::shared_ptr<std::uint8_t[]> storage_;
    std::size_t bytesPerRow_;
    std::shared_ptr<void> keepAlive_;  // the pixel buffer a cache texture was made from
};

class Buffer {
public:
    explicit Buffer(std::size_t length);
    std::uint8_t* contents() const { return data_.get(); }
    std::size_t length() const { return length_; }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t length_;
};

// Switches that make the next calls fail, as a real device can.
struct GpuFailures {
    std::atomic<bool> noCommandQueue{false};
    std::atomic<bool> noCommandBuffer{false};
    std::atomic<bool> libraryCompileFails{false};
    std::atomic<bool> pipelineFails{false};
    std::atomic<bool> noComputeEncoder{false};
    std::atomic<bool> commandBufferError{false};
    std::atomic<bool> noTextureCache{false};
    std::atomic<bool> textureCacheFails{false};
    std::atomic<bool> bufferAllocationFails{false};
};

struct Size3 {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::uint32_t depth = 1;
};

// What a compute kernel sees of its bindings during one dispatch (and a
// render stage of its own, RenderPipeline.h).
class ComputeArguments {
public:
    Texture* texture(int index) const;
    // The bytes bound at index (buffer or inline bytes) and their length; null when none.
    const std::uint8_t* bytes(int index, std::size_t* length = nullptr) const;
    // The value at index when at least sizeof(T) x count bytes are bound, else null.
    template <class T>
    const T* as(int index, std::size_t count = 1) const {
        std::size_t length = 0;
        const std::uint8_t* p = bytes(index, &length);
        return p && length >= sizeof(T) * count ? reinterpret_cast<const T*>(p) : nullptr;
    }
    bool booleanConstant(int index) const;
    Size3 grid() const { return grid_; }

private:
    friend class ComputeCommandEncoder;
    friend class CommandBuffer;
    friend class RenderCommandEncoder;
    std::map<int, std::shared_ptr<Texture>> textures_;
    struct Binding {
        std::shared_ptr<Buffer> buffer;
        std::size_t offset = 0;
        std::vector<std::uint8_t> inlineBytes;
    };
    std::map<int, Binding> buffers_;
    std::map<int, bool> constants_;
    Size3 grid_;
};

// A kernel processes the grid region [x0, x1) x [y0, y1); it must not allocate per thread.
using ComputeKernel = void (*)(const ComputeArguments& arguments, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                               std::uint32_t y1);

struct ComputeFunctionDefinition {
    std::string name;
    std::vector<int> booleanConstants;  // indices of the Boolean function constants it needs
    ComputeKernel kernel = nullptr;
};
// Makes a kernel known to library compilation ("kernel void <name>(" in a source). Any thread.
void registerComputeFunction(ComputeFunctionDefinition definition);

class FunctionConstantValues {
public:
    void setBoolean(bool value, int index) { values_[index] = value; }
    const std::map<int, bool>& values() const { return values_; }

private:
    std::map<int, bool> values_;
};

struct RenderFunctionDefinition;

class Function {
public:
    const std::string& name() const { return definition_.name; }
    // A vertex or fragment function of a render pipeline (RenderPipeline.h); else a kernel.
    const std::shared_ptr<const RenderFunctionDefinition>& renderDefinition() const { return render_; }

private:
    friend class Library;
    friend class Device;
    friend class ComputeCommandEncoder;
    ComputeFunctionDefinition definition_;
    std::shared_ptr<const RenderFunctionDefinition> render_;
    std::map<int, bool> constants_;
};

class Library {
public:
    Result<std::shared_ptr<Function>> makeFunction(const std::string& name, const FunctionConstantValues& constants) const;

private:
    friend class Device;
    std::vector<ComputeFunctionDefinition> functions_;
    std::vector<std::shared_ptr<const RenderFunctionDefinition>> renderFunctions_;
};

class ComputePipelineState {
public:
    std::uint32_t threadExecutionWidth() const { return 32; }
    std::uint32_t maxTotalThreadsPerThreadgroup() const { return 1024; }
    const Function& function() const { return function_; }

private:
    friend class Device;
    Function function_;
};

class CommandBuffer;
class Device;
class MetalDrawable;
class RenderCommandEncoder;
struct RenderPassDescriptor;
struct RenderPipelineDescriptor;
class RenderPipelineState;

class ComputeCommandEncoder {
public:
    void setComputePipelineState(std::shared_ptr<ComputePipelineState> pipeline);
    void setTexture(std::shared_ptr<Texture> texture, int index);
    void setBuffer(std::shared_ptr<Buffer> buffer, std::size_t offset, int index);
    void setBytes(const void* bytes, std::size_t length, int index);
    void dispatchThreads(Size3 grid, Size3 threadsPerThreadgroup);
    void endEncoding();

private:
    friend class CommandBuffer;
    explicit ComputeCommandEncoder(CommandBuffer& buffer) : buffer_(buffer) {}
    CommandBuffer& buffer_;
    std::shared_ptr<ComputePipelineState> pipeline_;
    ComputeArguments arguments_;
    bool ended_ = false;
};

enum class CommandBufferStatus { notEnqueued, enqueued, committed, scheduled, completed, error };

class CommandQueue;

class CommandBuffer : public std::enable_shared_from_this<CommandBuffer> {
public:
    using Handler = std::function<void(CommandBuffer&)>;
    ~CommandBuffer();

    // None when the device refuses (injected) or an encoder is still open.
    ComputeCommandEncoder* makeComputeCommandEncoder();
    // A render pass into the descriptor's colour attachment (RenderPipeline.h);
    // none as for compute encoders, or without an attachment.
    RenderCommandEncoder* makeRenderCommandEncoder(const RenderPassDescriptor& descriptor);
    // Work of another framework recorded into this buffer (for example a render
    // of an image); it runs on the queue's thread in order with the dispatches.
    // It returns an error to fail the buffer.
    void addWork(std::function<Status(WorkerPool& pool)> work);
    void addCompletedHandler(Handler handler);
    // Called while the buffer's work runs, each time more of it was done (a
    // loop iteration of its dispatches and renders, a finished piece of work),
    // at most every kProgressInterval seconds of the host clock; on whichever
    // thread did that work, possibly two at once; all before the buffer's
    // drawables are presented and its completed handlers run. Handlers added
    // after commit are not called.
    void addProgressHandler(Handler handler);
    static constexpr platform::Seconds kProgressInterval{0.1};
    // Presents the drawable once the buffer's work has run without error
    // (before the completed handlers); a failed buffer drops it unshown.
    void presentDrawable(std::shared_ptr<MetalDrawable> drawable);
    void commit();
    // Blocks until the buffer completed or failed, its completed handlers have
    // run and been released (with what they captured), and it no longer
    // counts in Device::buffersInFlight().
    void waitUntilCompleted();

    CommandBufferStatus status() const;
    std::optional<Error> error() const;
    // The host clock at the start and end of the execution.
    HostTime gpuStartTime() const;
    HostTime gpuEndTime() const;
    Device& device() const { return *device_; }

private:
    friend class CommandQueue;
    friend class ComputeCommandEncoder;
    class Progress;
    CommandBuffer(std::shared_ptr<Device> device, std::shared_ptr<CommandQueue> queue);
    void execute();

    std::shared_ptr<Device> device_;
    std::shared_ptr<CommandQueue> queue_;
    std::vector<std::function<Status(WorkerPool&)>> work_;
    std::vector<Handler> handlers_;
    std::vector<Handler> progressHandlers_;
    std::vector<std::shared_ptr<MetalDrawable>> presents_;
    std::unique_ptr<ComputeCommandEncoder> encoder_;
    std::unique_ptr<RenderCommandEncoder> renderEncoder_;
    bool encoderOpen() const;  // under mutex_
    mutable std::mutex mutex_;
    std::condition_variable finished_;
    CommandBufferStatus status_ = CommandBufferStatus::notEnqueued;
    std::optional<Error> error_;
    bool handled_ = false;  // the completed handlers have run
    HostTime start_{};
    HostTime end_{};
};

class CommandQueue : public std::enable_shared_from_this<CommandQueue> {
public:
    ~CommandQueue();
    // None when the device refuses (injected).
    std::shared_ptr<CommandBuffer> makeCommandBuffer();
    Device& device() const { return *device_; }

private:
    friend class Device;
    friend class CommandBuffer;
    explicit CommandQueue(std::shared_ptr<Device> device);
    void submit(std::shared_ptr<CommandBuffer> buffer);
    // The queue's thread uses only this, so it may outlive the queue (the last
    // buffer can release the queue from that very thread).
    struct Core {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::shared_ptr<CommandBuffer>> pending;
        bool stopping = false;
    };
    static void run(std::shared_ptr<Core> core);

    std::shared_ptr<Device> device_;
    std::shared_ptr<Core> core_ = std::make_shared<Core>();
    std::thread thread_;
};

struct DeviceOptions {
    std::string name = "Simulated GPU";
    unsigned workerThreads = 0;  // 0: every core
    const Clock* clock = nullptr;  // host time that paces progress reports; null: the system's
};

class Device : public std::enable_shared_from_this<Device> {
public:
    static std::shared_ptr<Device> create(DeviceOptions options = {});
    // The process's default device, or none while it is switched off for a test.
    static std::shared_ptr<Device> systemDefault();
    static void setSystemDefaultAvailable(bool available);

    const std::string& name() const { return options_.name; }
    const Clock& clock() const;
    GpuFailures& failures() { return failures_; }
    WorkerPool& workers() { return *pool_; }

    std::shared_ptr<CommandQueue> makeCommandQueue();
    // Command buffers committed on this device whose completed handlers have
    // not all run and been released yet; 0 once its work, what that work
    // posted and what its handlers held are out (a test's run loop waits for
    // this, not for a fixed time). Any thread.
    std::size_t buffersInFlight() const { return inFlight_.load(); }
    // A zeroed buffer, or a copy of the bytes; none for length 0 or an injected failure.
    std::shared_ptr<Buffer> makeBuffer(std::size_t length);
    std::shared_ptr<Buffer> makeBuffer(const void* bytes, std::size_t length);
    std::shared_ptr<Texture> makeTexture(const TextureDescriptor& descriptor);
    // Compiles a source: every "kernel void <name>(" in it must be a registered
    // kernel, every "vertex <type> <name>(" and "fragment <type> <name>(" a
    // registered render function of that stage.
    Result<std::shared_ptr<Library>> makeLibrary(const std::string& source);
    Result<std::shared_ptr<ComputePipelineState>> makeComputePipelineState(const Function& function);
    // Fails for a missing function, a stage mismatch, or a colour format that
    // cannot be rendered (only bgra8Unorm), and on an injected failure.
    Result<std::shared_ptr<RenderPipelineState>> makeRenderPipelineState(const RenderPipelineDescriptor& descriptor);

private:
    friend class CommandBuffer;
    explicit Device(DeviceOptions options);
    DeviceOptions options_;
    std::atomic<std::size_t> inFlight_{0};
    GpuFailures failures_;
    std::unique_ptr<WorkerPool> pool_;
};

// Textures over pixel buffers, sharing their memory (no copy).
class TextureCache {
public:
    // None when the device has no cache (injected).
    static std::shared_ptr<TextureCache> create(std::shared_ptr<Device> device);
    // A texture over plane `plane` of the buffer; an error when the format,
    // size or plane does not fit the buffer, or on an injected failure.
    Result<std::shared_ptr<Texture>> makeTexture(const std::shared_ptr<PixelBuffer>& buffer, PixelFormat format, int width,
                                                 int height, int plane, std::uint32_t usage = TextureUsage::shaderRead);
    Device& device() const { return *device_; }

private:
    explicit TextureCache(std::shared_ptr<Device> device) : device_(std::move(device)) {}
    std::shared_ptr<Device> device_;
};

}  // namespace platform::gpu
