/*
 * Turns image files into same-sized preview pictures, one per filter simulation, and paints the
 * tint wheel pixel by pixel. A request either gets the cached map at once or joins a waiting list,
 * and the first to join starts a load on a background queue. That load touches only its own copy
 * of the folder and posts its map to the main run loop, where deliver fills the cache and then
 * answers the waiting list. The wheel is separate and shares no state with the loader.
 */
#include "Vistrel/retro/RetroThumbnails.h"

#include <QPainter>
#include <cmath>
#include <cstring>

#include "Vistrel/colour/ColourMaths.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/retro/RetroFrames.h"
#include "platform/core/Dispatch.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/imaging/ImageFile.h"
#include "platform/imaging/QtImages.h"

namespace vistrel {
namespace {

constexpr int kWidth = 704, kHeight = 440;

std::optional<QImage> thumbnail(const std::string& path) {
    auto buffer = platform::imaging::readImageFile(path);
    if (!buffer) return std::nullopt;
    QImage source = platform::imaging::pictureFromPixelBuffer(**buffer);
    if (source.isNull()) return std::nullopt;
    // The source's thumbnail: at most 704 pixels on its longer side.
    if (std::max(source.width(), source.height()) > kWidth)
        source = source.scaled(kWidth, kWidth, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QImage out(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // The larger of the two ratios fills the canvas, and the overflow is cut equally on both
    // sides. A 1408 x 1056 source is first reduced to 704 x 528, so s is 1, y starts at -44 and 44
    // rows are lost at the top and at the bottom.
    const double s = std::max(double(kWidth) / source.width(), double(kHeight) / source.height());
    p.drawImage(QRectF((kWidth - s * source.width()) / 2, (kHeight - s * source.height()) / 2, s * source.width(), s * source.height()),
                source);
    p.end();
    return out;
}

}  // namespace

RetroThumbnails::RetroThumbnails(platform::System& system, std::optional<std::string> folder)
    : system_(&system), folder_(std::move(folder)) {}

platform::System& RetroThumbnails::system() const { return system_ ? *system_ : platform::System::current(); }

RetroThumbnailMap RetroThumbnails::load(const std::optional<std::string>& folder) {
    RetroThumbnailMap out;
    for (RetroFilter filter : retroFilterSimulations()) {
        const std::string raw(toString(filter));
        std::optional<QImage> picture;
        if (folder) picture = thumbnail(*folder + "/thumbnail-" + raw + "-v1.png");
        if (picture) out[filter] = std::move(*picture);
        else appLog("retro thumbnail unavailable filter=" + raw);
    }
    return out;
}

void RetroThumbnails::request(std::function<void(const RetroThumbnailMap&)> callback) {
    if (cache_) {
        callback(*cache_);
        return;
    }
    pending_.push_back(std::move(callback));
    // More than one entry means a load is already under way, and its delivery will answer this
    // callback too.
    if (pending_.size() > 1) return;
    if (!queue_) queue_ = system().makeQueue("glowmere.retro.examples");
    // The posted step checks this token on the main loop before it touches the object, so a result
    // that arrives after destruction is dropped.
    std::weak_ptr<int> alive = lifetime_;
    const std::optional<std::string> folder = folder_ ? folder_ : retroFramesFolder();
    platform::RunLoop& loop = system().mainRunLoop();
    queue_->async([this, alive, folder, &loop] {
        RetroThumbnailMap thumbnails = load(folder);
        loop.post([this, alive, thumbnails = std::move(thumbnails)]() mutable {
            if (alive.lock()) deliver(std::move(thumbnails));
        });
    });
}

void RetroThumbnails::deliver(RetroThumbnailMap thumbnails) {
    // Filled before the callbacks run, so one that calls request again is answered from the cache
    // and does not start a second load.
    cache_ = std::move(thumbnails);
    auto waiting = std::move(pending_);
    pending_.clear();
    for (auto& callback : waiting) callback(*cache_);
}

const QImage& retroTintWheelImage() {
    static const QImage wheel = [] {
        QImage image(256, 256, QImage::Format_RGBA8888_Premultiplied);
        auto nint = [](double v) { return static_cast<int>(std::round(v)); };
        for (int e = 0; e < 256; ++e) {
            std::uint8_t* row = image.scanLine(e);
            for (int i = 0; i < 256; ++i) {
                // Samples at pixel centres, with y pointing up although rows run down: column 0
                // gives x = -0.996.
                const double x = (i + 0.5) / 128 - 1, y = 1 - (e + 0.5) / 128;
                const double r = std::sqrt(x * x + y * y);
                // Fades the rim over one pixel: half a pixel inside it, r is 1 - 1/256 and
                // coverage is 0.5.
                const double coverage = std::clamp((1 - r) * 128, 0.0, 1.0);
                double ux = x / std::max(r, 1.0), uy = y / std::max(r, 1.0);
                const double o = std::sqrt(ux * ux + uy * uy);
                if (o > 0.1) {
                    // Stretches 0.1...1 onto 0...1 while keeping the direction: a distance of 0.55
                    // becomes 0.5.
                    const double k = o == 1 ? 1 / o : ((o - 0.1) / 0.9) / o;
                    ux *= k;
                    uy *= k;
                    const double length = std::max(std::sqrt(ux * ux + uy * uy), 1.0);
                    ux /= length;
                    uy /= length;
                } else {
                    ux = uy = 0;
                }
                const auto rgb = wheelRGB(ux, uy);
                // Brightness rises from 0.62 at the centre to 0.88 at the rim.
                const double shade = std::min(r, 1.0) * 0.26 + 0.62;
                // The format is premultiplied, so the colour channels carry the coverage as well
                // as the alpha.
                row[4 * i] = static_cast<std::uint8_t>(nint(coverage * shade * rgb[0] * 255));
                row[4 * i + 1] = static_cast<std::uint8_t>(nint(coverage * shade * rgb[1] * 255));
                row[4 * i + 2] = static_cast<std::uint8_t>(nint(coverage * shade * rgb[2] * 255));
                row[4 * i + 3] = static_cast<std::uint8_t>(nint(coverage * 255));
            }
        }
        return image;
    }();
    return wheel;
}

}  // namespace vistrel
