#pragma once
// Render pipelines of registered C++ vertex and fragment functions, and the
// render passes that draw with them into a BGRA8 texture (a drawable's).
//
// A vertex function places vertex i in clip space (x and y from -1 to 1, y
// up) with up to kMaxVaryings values; the rasteriser fills every pixel whose
// centre lies inside a triangle and interpolates the values linearly. A
// fragment function shades one span of a row at a time: it gets the values
// at the centre of the span's first pixel and their change per pixel to the
// right, and writes `count` BGRA8 pixels, so it can run without a call per
// pixel. Spans are tiles of a few rows by a few hundred pixels, shaded on the
// device's workers; a function must not allocate. A fragment function with a
// block entry shades square blocks instead, spans only where a block is cut
// by a triangle's edge.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/gpu/Device.h"

namespace platform::gpu {

inline constexpr int kMaxVaryings = 4;

struct VertexOutput {
    float x = 0;
    float y = 0;
    float varyings[kMaxVaryings] = {};
};

using VertexFunction = VertexOutput (*)(const ComputeArguments& arguments, std::uint32_t vertexID);
// `out` holds `count` pixels, each blue, green, red, alpha from the low byte up.
using FragmentFunction = void (*)(const ComputeArguments& arguments, const float* varyings, const float* step,
                                  std::uint32_t count, std::uint32_t* out);
// The same for a whole block of `width` x `height` pixels that lies inside the
// triangle: the values at the centre of its top-left pixel and their change
// per pixel to the right and downwards; row r of the block starts at
// out + r * pitch. A fragment function may offer one, so a picture can be read
// in blocks (a turned copy reads rows of the source while it writes columns).
using FragmentBlockFunction = void (*)(const ComputeArguments& arguments, const float* varyings, const float* stepX,
                                       const float* stepY, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t* out, std::size_t pitch);

enum class RenderStage { vertex, fragment };

struct RenderFunctionDefinition {
    std::string name;
    RenderStage stage = RenderStage::vertex;
    VertexFunction vertex = nullptr;
    FragmentFunction fragment = nullptr;
    int varyingCount = 0;  // vertex functions: how many values they pass on
    // Fragment functions: blocks wholly inside a triangle go here when set
    // (blocks of kFragmentBlockSide pixels a side, smaller at the edges).
    FragmentBlockFunction fragmentBlock = nullptr;
};
inline constexpr int kFragmentBlockSide = 64;
// Makes a vertex or fragment function known to library compilation. Any thread.
void registerRenderFunction(RenderFunctionDefinition definition);

struct RenderPipelineDescriptor {
    std::shared_ptr<Function> vertexFunction;
    std::shared_ptr<Function> fragmentFunction;
    PixelFormat colourAttachmentPixelFormat = PixelFormat::bgra8Unorm;
};

class RenderPipelineState {
public:
    const RenderFunctionDefinition& vertex() const { return *vertex_; }
    const RenderFunctionDefinition& fragment() const { return *fragment_; }
    PixelFormat pixelFormat() const { return format_; }

private:
    friend class Device;
    std::shared_ptr<const RenderFunctionDefinition> vertex_;
    std::shared_ptr<const RenderFunctionDefinition> fragment_;
    PixelFormat format_ = PixelFormat::bgra8Unorm;
};

enum class LoadAction { dontCare, load, clear };

struct ClearColour {
    double red = 0, green = 0, blue = 0, alpha = 0;
};

struct RenderPassDescriptor {
    struct ColourAttachment {
        std::shared_ptr<Texture> texture;
        LoadAction loadAction = LoadAction::clear;
        ClearColour clearColour;
    };
    ColourAttachment colourAttachment;
};

enum class PrimitiveType { triangle };

class RenderCommandEncoder {
public:
    void setRenderPipelineState(std::shared_ptr<RenderPipelineState> pipeline);
    void setVertexBytes(const void* bytes, std::size_t length, int index);
    void setFragmentTexture(std::shared_ptr<Texture> texture, int index);
    void setFragmentBytes(const void* bytes, std::size_t length, int index);
    // Draws `count` vertices from `start` as triangles (three at a time).
    void drawPrimitives(PrimitiveType type, std::uint32_t start, std::uint32_t count);
    void endEncoding();

private:
    friend class CommandBuffer;
    RenderCommandEncoder(CommandBuffer& buffer, RenderPassDescriptor descriptor)
        : buffer_(buffer), pass_(std::move(descriptor)) {}
    CommandBuffer& buffer_;
    RenderPassDescriptor pass_;
    std::shared_ptr<RenderPipelineState> pipeline_;
    ComputeArguments vertexArguments_;
    ComputeArguments fragmentArguments_;
    bool loaded_ = false;  // the load action has been recorded
    bool ended_ = false;
};

}  // namespace platform::gpu
