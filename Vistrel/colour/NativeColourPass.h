#pragma once
// The native colour pass: grades a captured BGRA frame into the overlay's
// drawable with one compute dispatch, without the imaging layer, or through a
// display's NativeGradeState, which grades only the tiles and colours that
// need it. One pass per renderer; encode() runs on the render queue, the
// completion handler on the GPU's callback thread; `failed` is the only state
// they share.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/colour/NativeGradeState.h"
#include "platform/core/Result.h"
#include "platform/gpu/Device.h"
#include "platform/imaging/Vector.h"

namespace vistrel {

class NativeColourPass : public std::enable_shared_from_this<NativeColourPass> {
public:
    struct Prepared {
        std::shared_ptr<platform::gpu::Buffer> values;
        std::shared_ptr<platform::gpu::Buffer> customs;
        float saturation = 1;
        std::uint32_t active = 0;
        std::uint32_t customCount = 0;
        bool selective = false;
        std::shared_ptr<platform::gpu::Buffer> tone;
        std::uint32_t toneActive = 0;
        // Unique to each prepare() (0 for a state made otherwise): what a
        // NativeGradeState's cached results and kept tiles belong to.
        std::uint64_t generation = 0;
    };

    // The program's source of the exactGrade kernel.
    static const char* exactGradeSource();
    // Compiles the source and builds pipeline 0 (selectiveEnabled false) and
    // 1 (true); the error of the first step that fails.
    static platform::Result<std::shared_ptr<NativeColourPass>> make(std::shared_ptr<platform::gpu::Device> device,
                                                                    std::shared_ptr<platform::gpu::TextureCache> cache);
    // Makes the exactGrade kernel known to library compilation. Idempotent.
    static void registerKernel();

    // None for a non-finite saturation or argument, or when a buffer cannot be made.
    std::optional<Prepared> prepare(const DisplayAdjustment& adjustment, const std::vector<platform::imaging::Vector>& arguments,
                                    const std::vector<platform::imaging::Vector>& customArguments) const;
    // Each vector as four floats; an empty list gives minimumCount zero vectors.
    std::shared_ptr<platform::gpu::Buffer> makeVectorBuffer(const std::vector<platform::imaging::Vector>& vectors,
                                                            std::size_t minimumCount) const;
    // True when the grade was encoded; false leaves the command buffer untouched.
    bool encode(const std::shared_ptr<platform::gpu::PixelBuffer>& pixelBuffer, const std::shared_ptr<platform::gpu::Texture>& drawable,
                const Prepared& prepared, const platform::gpu::ColourSpace& colourSpace,
                const std::shared_ptr<platform::gpu::CommandBuffer>& commandBuffer);
    // The same checks, the same answer and the same picture, graded through
    // the display's state (one per display, see NativeGradeState.h): tiles
    // equal to the state's last frame are left as the drawable holds them
    // when it holds them already, opaque colours already graded under this
    // prepared state are looked up, the rest is graded as above; a state
    // that would gain nothing (an unchanged picture, a state not made by
    // prepare()) takes the plain dispatch and is reset. drawableKey names a
    // drawable that keeps its pixels from one use to the next (the same
    // number each time it is handed out, never another drawable's) and is
    // drawn only through this state; 0 for any other, which is written
    // whole. The state may go while the frame is in flight (the command
    // buffer holds what the work needs). `changes`, when given, is what the
    // caller knows of where the picture changed (NativeGradeState::Changes).
    bool encode(const std::shared_ptr<platform::gpu::PixelBuffer>& pixelBuffer, const std::shared_ptr<platform::gpu::Texture>& drawable,
                const Prepared& prepared, const platform::gpu::ColourSpace& colourSpace,
                const std::shared_ptr<platform::gpu::CommandBuffer>& commandBuffer, NativeGradeState& state, std::uint64_t drawableKey = 0,
                const NativeGradeState::Changes* changes = nullptr);

    bool failed() const;
    const std::shared_ptr<platform::gpu::Device>& device() const { return device_; }

private:
    NativeColourPass() = default;
    // Checks 1 to 11 of encode(): the source texture and whether it is Display P3, or none.
    std::optional<std::pair<std::shared_ptr<platform::gpu::Texture>, bool>> acceptedSource(
        const std::shared_ptr<platform::gpu::PixelBuffer>& pixelBuffer, const std::shared_ptr<platform::gpu::Texture>& drawable,
        const platform::gpu::ColourSpace& colourSpace, const std::shared_ptr<platform::gpu::CommandBuffer>& commandBuffer) const;
    void addCompletion(const std::shared_ptr<platform::gpu::Texture>& source, const std::shared_ptr<platform::gpu::PixelBuffer>& pixelBuffer,
                       const Prepared& prepared, platform::gpu::CommandBuffer& commandBuffer);
    std::shared_ptr<platform::gpu::Device> device_;
    std::shared_ptr<platform::gpu::TextureCache> cache_;
    std::array<std::shared_ptr<platform::gpu::ComputePipelineState>, 2> pipelines_;
    mutable std::mutex lock_;
    bool failed_ = false;
};

}  // namespace vistrel
