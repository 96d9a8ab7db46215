/*
 * Loads the source picture once at a capped size, then for each display works out its share of the
 * union of all frames, draws that share into a bitmap of the display's output size and writes it
 * as a JPEG. The results gather in one GiantWallpaperPrepared value, which is returned only if
 * every crop succeeds. The topology signature is stored with the files so that a later step can
 * tell whether the arrangement still matches. The folder palette comes last because it is read
 * back from a finished crop file.
 */
#include "Vistrel/wallpaper/GiantWallpaperPreparation.h"

#include <QImageWriter>
#include <QPainter>

#include "Vistrel/capture/CaptureGeometry.h"
#include "Vistrel/restoration/DisplayTopology.h"
#include "Vistrel/displays/WallpaperSelection.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "Vistrel/wallpaper/WallpaperCancellation.h"
#include "Vistrel/wallpaper/WallpaperFiles.h"
#include "platform/core/Files.h"
#include "platform/spaces/DesktopPictures.h"

namespace vistrel {

namespace {

platform::Error cocoa(std::int64_t code, const std::string& message) {
    return platform::Error(message, code, platform::kCocoaErrorDomain);
}

}  // namespace

platform::Result<GiantWallpaperPrepared> prepareGiantWallpaper(const std::string& source,
                                                              const std::vector<DisplayInfo>& displays,
                                                              const std::string& folder,
                                                              const std::shared_ptr<WallpaperCancellation>& token,
                                                              std::uint32_t mainDisplayID) {
    const platform::Error corrupt = cocoa(kFileReadCorruptFileError, "The wallpaper picture could not be read.");
    // A null token means the work cannot be stopped. With a token, a stop seen here gives the
    // corrupt-file error, while one seen inside the loop gives the cancelled error.
    if (displays.empty() || (token && token->stopped())) return corrupt;
    auto picture = imageThumbnail(source, kWallpaperSourcePixelSize);
    if (!picture) return corrupt;
    const QImage& image = *picture;
    const double iw = image.width(), ih = image.height();
    if (auto made = platform::files::createFolders(folder); !made) return made.error();

    GiantWallpaperPrepared prepared;
    const platform::Rect u = displayUnion(displays);
    for (std::size_t i = 0; i < displays.size(); ++i) {
        if (token && token->stopped()) return cocoa(kUserCancelledError, "The wallpaper preparation was cancelled.");
        const DisplayInfo& display = displays[i];
        const platform::Rect c = wallpaperCropRect({iw, ih}, display.frame, u);
        // Written as a negated comparison so that a NaN size is refused along with zero and
        // negative ones.
        if (!(c.width() > 0) || !(c.height() > 0)) return corrupt;
        const platform::Size out = captureOutputSize(display);
        QImage crop(int(out.width), int(out.height), QImage::Format_RGB32);
        // Qt hands back a null image when a dimension is not positive or the memory cannot be had.
        if (crop.isNull()) return corrupt;
        {
            // The crop rectangle maps exactly onto the bitmap, each axis scaled on its own.
            QPainter painter(&crop);
            painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
            painter.drawImage(QRectF(0, 0, out.width, out.height), image,
                              QRectF(c.minX(), c.minY(), c.width(), c.height()));
        }
        // Named by position, so a second run into the same folder overwrites the files of the
        // first. The painter's scope has closed by here, so drawing has ended before the bitmap is
        // encoded.
        const std::string file = platform::files::join(folder, "display-" + std::to_string(i) + ".jpg");
        QImageWriter writer(QString::fromStdString(file), "jpeg");
        writer.setQuality(kWallpaperCropQuality);
        if (!writer.write(crop)) return cocoa(kFileWriteUnknownError, "The wallpaper crop could not be written.");
        prepared.files[display.key] = fileURLText(file);
    }
    prepared.signature = displayTopologySignature(displays);
    prepared.source = source;
    for (const DisplayInfo& d : displays) {
        // Matches on either the display's own ID or its capture ID, and the first match ends the
        // search. With no match, both palette fields stay empty and the preparation still
        // succeeds.
        if (d.id != mainDisplayID && d.captureID.value_or(0) != mainDisplayID) continue;
        if (auto it = prepared.files.find(d.key); it != prepared.files.end()) prepared.folderPaletteFile = it->second;
        break;
    }
    if (prepared.folderPaletteFile) prepared.folderPalette = extractFolderPalette(*prepared.folderPaletteFile);
    return prepared;
}

}  // namespace vistrel
