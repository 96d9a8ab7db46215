/*
 * Keeps kernel definitions in two locked tables by name, and turns a kernel's source text and
 * arguments into an image that runs the registered C++ function. Making a kernel parses the
 * declaration in the source, finds the definition of that name and copies its function out, so a
 * definition has to be registered first. Applying one sorts the arguments into images and vectors
 * and builds a lazy image; the function runs later, a row segment at a time. General kernels get a
 * node of their own that prepares a sampler per image, while warp kernels become a position map
 * for the shared warp images.
 */
#include "platform/imaging/GeneralKernel.h"

#include <cmath>
#include <map>
#include <mutex>

#include "platform/imaging/FramePaths.h"
#include "platform/imaging/KernelSource.h"

namespace platform::imaging {
namespace {

// One table per kind of kernel, so a general and a warp kernel may share a name. `mutex` guards
// `entries` for registering and looking up alike.
template <class Definition>
struct Registry {
    std::mutex mutex;
    std::map<std::string, Definition> entries;
};
// A function-local static is built at the first call, so static initialisers elsewhere can
// register kernels whatever order they run in.
Registry<GeneralKernelDefinition>& generalRegistry() {
    static Registry<GeneralKernelDefinition> r;
    return r;
}
Registry<WarpKernelDefinition>& warpRegistry() {
    static Registry<WarpKernelDefinition> r;
    return r;
}

// Inputs whose region of interest for a one-row destination stays within
// that row are read row by row as the destination is evaluated, through the
// tile's evaluation (so they stream with the rest of the recipe). Any other
// input kept in memory is sampled where it is; the rest are read into memory
// a few rows at a time, the rows of a segment's region of interest made
// before its kernel runs.
class GeneralKernelNode final : public ImageNode {
public:
    // Sorts the inputs by trying the region of interest on one row at mid-height: row 50 for y 0
    // and height 101. A region that grows the row by 2 each way covers 48 to 53 and fails; no
    // `roi` gives the row itself and passes. No other row is tried, so a `roi` has to treat all
    // rows alike.
    GeneralKernelNode(Rect extent, GeneralKernelFunction function, std::vector<Image> images, RegionOfInterest roi,
                      std::vector<std::array<float, 4>> vectors)
        : ImageNode(extent), function_(function), images_(std::move(images)), roi_(std::move(roi)), vectors_(std::move(vectors)) {
        const Rect probe{extent.x, std::floor(extent.y + extent.height / 2), extent.width, 1};
        for (std::size_t i = 0; i < images_.size(); ++i) {
            const Rect r = region(static_cast<int>(i), probe);
            rowLocal_.push_back(r.y >= probe.y && r.y + r.height <= probe.y + 1 && std::isfinite(r.x) && std::isfinite(r.width));
        }
    }

    void evaluate(Evaluation& e, int x0, int y, int n, PixelSpan out) const override {
        const std::size_t count = images_.size();
        bool anyWhole = false;
        for (std::size_t i = 0; i < count; ++i) anyWhole = anyWhole || !rowLocal_[i];
        // Several threads may arrive here at once: the first sets up the stores while the others
        // wait.
        if (anyWhole)
            std::call_once(once_, [this, count] {
                // Sized for the row inputs too, so that index i means the same image in all the
                // vectors.
                whole_.resize(count);
                partial_.resize(count);
                const Rect all = extent();
                for (std::size_t i = 0; i < count; ++i) {
                    if (rowLocal_[i]) continue;
                    StoredPixels kept;
                    // Asked only to learn whether the pixels lie in memory; for a materialised
                    // input the question itself evaluates it whole.
                    if (images_[i].node()->stored(kept)) {
                        whole_[i] = Sampler::read(images_[i], region(static_cast<int>(i), all));
                        continue;
                    }
                    partial_[i] = std::make_unique<PartialRead>(images_[i], region(static_cast<int>(i), all));
                    whole_[i] = partial_[i]->sampler();
                }
            });
        // The row inputs: those kept in memory are read where they lie, or
        // copied out interleaved at once; every other span is evaluated
        // before any is interleaved, since evaluating one may evaluate other
        // kernels on this thread.
        constexpr std::size_t kMaxInputs = 8;
        Sampler samplers[kMaxInputs];
        PixelSpan spans[kMaxInputs];
        const float* rows[kMaxInputs] = {};
        float* scratch[kMaxInputs] = {};
        bool copied[kMaxInputs] = {};
        int lefts[kMaxInputs] = {}, widths[kMaxInputs] = {};
        const Rect row{double(x0), double(y), double(n), 1};
        for (std::size_t i = 0; i < count && i < kMaxInputs; ++i) {
            if (!rowLocal_[i]) continue;
            const Rect r = images_[i].extent().intersection(region(static_cast<int>(i), row));
            if (r.isEmpty()) continue;
            // Rounded outwards to whole columns: x 2.25 and width 3.5 end at 5.75, giving left 2
            // and width 4.
            lefts[i] = static_cast<int>(std::floor(r.x));
            widths[i] = static_cast<int>(std::ceil(r.x + r.width)) - lefts[i];
            if ((rows[i] = storedRowOf(*images_[i].node(), lefts[i], y, widths[i]))) {
                copied[i] = true;
                continue;
            }
            rows[i] = scratch[i] = e.allocateInterleaved(widths[i]);
            copied[i] = copyRowInterleaved(*images_[i].node(), lefts[i], y, widths[i], scratch[i]);
            // The evaluation remembers spans by node and segment, so one image passed twice over
            // the same columns is evaluated once.
            if (!copied[i]) spans[i] = e.input(images_[i], lefts[i], y, widths[i]);
        }
        for (std::size_t i = 0; i < count && i < kMaxInputs; ++i) {
            if (!rowLocal_[i]) {
                if (partial_[i]) {
                    // The store rows this segment's region of interest covers,
                    // and the row past each side that a bilinear sample at its
                    // very edge blends in.
                    const Sampler& s = whole_[i];
                    // With the store's bottom at 4, a region of y 10 and height 3 asks for store
                    // rows 5 up to 10, which are the image's rows 9 to 13.
                    const Rect r = region(static_cast<int>(i), row);
                    partial_[i]->ensure(static_cast<int>(std::floor(r.y)) - s.bottom() - 1,
                                        static_cast<int>(std::ceil(r.y + r.height)) - s.bottom() + 1);
                }
                samplers[i] = whole_[i];
                continue;
            }
            // The region missed the image. A sampler without pixels still fills the slot, so that
            // later samplers keep their argument's index.
            if (widths[i] <= 0) {
                samplers[i] = Sampler::over(images_[i].extent(), 0, 0, 0, 0, nullptr);
                continue;
            }
            if (!copied[i]) interleaveSpan(spans[i], widths[i], scratch[i]);
            samplers[i] = Sampler::over(images_[i].extent(), lefts[i], y, widths[i], 1, rows[i]);
        }
        // The call points at this function's locals, so a kernel must not keep it after returning.
        GeneralKernelCall call{samplers, static_cast<int>(std::min(count, kMaxInputs)),
                               reinterpret_cast<const float(*)[4]>(vectors_.data()), static_cast<int>(vectors_.size()), x0, y, n, out};
        function_(call);
    }

private:
    // Called again for each segment, on whichever thread evaluates it, so `roi_` must bear
    // concurrent calls.
    Rect region(int index, const Rect& destination) const { return roi_ ? roi_(index, destination) : destination; }
    GeneralKernelFunction function_;
    std::vector<Image> images_;
    RegionOfInterest roi_;
    std::vector<std::array<float, 4>> vectors_;
    std::vector<bool> rowLocal_;
    mutable std::once_flag once_;
    mutable std::vector<Sampler> whole_;
    // Null for row inputs and for those already in memory.
    mutable std::vector<std::unique_ptr<PartialRead>> partial_;
};

// The registered definition a source names, with its declaration.
template <class Definition>
struct Found {
    KernelDeclaration declaration;
    Definition definition;
};
// Checks the kind before the name, then lets the definition judge the parameters; each failure has
// its own error code.
template <class Definition>
Result<Found<Definition>> lookUp(Registry<Definition>& registry, std::string_view source, const char* returnType) {
    auto parsed = parseKernelDeclaration(source);
    if (!parsed) return parsed.error();
    if (parsed->returnType != returnType) return Error("kernel kind does not match: " + parsed->name, 7, "imaging");
    // Held while `accepts` runs, so that callback must not register or make a kernel of the same
    // kind: the mutex is not recursive.
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.entries.find(parsed->name);
    if (it == registry.entries.end()) return Error("unknown kernel: " + parsed->name, 5, "imaging");
    if (it->second.accepts && !it->second.accepts(parsed->parameters))
        return Error("kernel parameters do not match: " + parsed->name, 6, "imaging");
    // A copy, usable after the lock is released and unaffected by a later registration.
    return Found<Definition>{*parsed, it->second};
}

}  // namespace

// A second definition of the same name replaces the first; kernels already made keep the function
// they copied.
void registerGeneralKernel(GeneralKernelDefinition definition) {
    auto& r = generalRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::string name = definition.name;
    r.entries[name] = std::move(definition);
}

void registerWarpKernel(WarpKernelDefinition definition) {
    auto& r = warpRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::string name = definition.name;
    r.entries[name] = std::move(definition);
}

Result<GeneralKernel> GeneralKernel::make(std::string_view source) {
    auto found = lookUp(generalRegistry(), source, "vec4");
    if (!found) return found.error();
    GeneralKernel kernel;
    kernel.name_ = found->declaration.name;
    kernel.parameters_ = found->declaration.parameters;
    kernel.function_ = found->definition.function;
    return kernel;
}

std::optional<Image> GeneralKernel::apply(Rect extent, const RegionOfInterest& roi, const std::vector<KernelArgument>& arguments) const {
    if (!function_ || extent.isEmpty()) return std::nullopt;
    std::vector<Image> images;
    std::vector<std::array<float, 4>> vectors;
    if (!splitKernelArguments(parameters_, arguments, images, vectors)) return std::nullopt;
    // The same limit as `kMaxInputs` in the node, whose fixed arrays would leave further images
    // without a sampler.
    if (images.size() > 8) return std::nullopt;
    // The node keeps its own copy of `roi`; whatever that captures by reference must live as long
    // as the image.
    return Image(std::make_shared<GeneralKernelNode>(extent, function_, std::move(images), roi, std::move(vectors)));
}

Result<WarpKernel> WarpKernel::make(std::string_view source) {
    auto found = lookUp(warpRegistry(), source, "vec2");
    if (!found) return found.error();
    WarpKernel kernel;
    kernel.name_ = found->declaration.name;
    kernel.parameters_ = found->declaration.parameters;
    kernel.function_ = found->definition.function;
    kernel.rows_ = found->definition.rows;
    return kernel;
}

std::optional<Image> WarpKernel::apply(Rect extent, const RegionOfInterest& roi, const Image& image,
                                       const std::vector<KernelArgument>& arguments) const {
    if (!function_ || extent.isEmpty() || image.isEmpty()) return std::nullopt;
    std::vector<Image> images;
    std::vector<std::array<float, 4>> vectors;
    // The sampled image comes as its own parameter, so a declaration that yields further images is
    // refused.
    if (!splitKernelArguments(parameters_, arguments, images, vectors) || !images.empty()) return std::nullopt;
    // Asked once for the whole extent, not per row as for general kernels.
    const Rect region = roi ? roi(0, extent) : extent;
    // The row map is preferred when there is one, though `function_` must be set even then. Both
    // lambdas copy the vectors, since they run after this call has returned.
    Image warped =
        rows_ ? warpedByFloatRows(image, extent, region,
                                  [function = rows_, vectors](int x0, int y, int n, float* sx, float* sy) {
                                      function(reinterpret_cast<const float(*)[4]>(vectors.data()), static_cast<int>(vectors.size()), x0,
                                               y, n, sx, sy);
                                  })
              : warpedByRows(image, extent, region, [function = function_, vectors](int x0, int y, int n, double* sx, double* sy) {
                    const auto* v = reinterpret_cast<const float(*)[4]>(vectors.data());
                    const int count = static_cast<int>(vectors.size());
                    // Positions are pixel centres: x0 = 10 and i = 2 give 12.5.
                    for (int i = 0; i < n; ++i) function(v, count, x0 + i + 0.5, y + 0.5, sx[i], sy[i]);
                });
    if (warped.isEmpty()) return std::nullopt;
    return warped;
}

}  // namespace platform::imaging
