/*
 * Helpers for wallpaper pictures on disk: finding their paths, reading sizes and dates, comparing
 * contents, decoding thumbnails and listing a folder's pictures in name order. Functions that go
 * through wallpaperFilePath take an absolute path or a file URL alike, while the size, date and
 * comparison functions expect a plain path. A file that cannot be read gives none, or is left out
 * of a list.
 */
#include "Vistrel/wallpaper/WallpaperFiles.h"

#include <QString>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <sys/stat.h>

#include "Vistrel/capture/CaptureSessionSupport.h"
#include "Vistrel/displays/WallpaperSelection.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "Vistrel/scaling/ResolutionWallpaperKeeper.h"
#include "platform/core/Bundle.h"
#include "platform/core/Files.h"
#include "platform/core/System.h"
#include "platform/imaging/ImageFile.h"

namespace vistrel {

namespace {

// Empty parts are kept: "a;;b" gives three parts and an empty text gives one. Callers can
// therefore rely on the number of fields.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

std::string lowercase(std::string text) {
    // The unsigned type matters: tolower is undefined for negative values, which the bytes of
    // UTF-8 text can be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// The Finder's name order: runs of digits by their value, letters without
// regard to case (then accents), the plain text as the last tie-break.
int finderNameOrder(const QString& a, const QString& b) {
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            qsizetype i1 = i, j1 = j;
            while (i1 < a.size() && a[i1].isDigit()) ++i1;
            while (j1 < b.size() && b[j1].isDigit()) ++j1;
            // Leading zeros are dropped down to one digit, then the longer run is the larger
            // number and equal lengths compare digit by digit. For "img9" and "img010" the runs
            // become "9" and "10", so img9 comes first. Nothing is converted to an integer, so a
            // long run cannot overflow.
            QString da = a.mid(i, i1 - i), db = b.mid(j, j1 - j);
            while (da.size() > 1 && da.front() == '0') da.remove(0, 1);
            while (db.size() > 1 && db.front() == '0') db.remove(0, 1);
            if (da.size() != db.size()) return da.size() < db.size() ? -1 : 1;
            if (int c = da.compare(db); c != 0) return c;
            i = i1;
            j = j1;
            continue;
        }
        // Decomposition splits an accented letter into base letter and mark, and only the base is
        // kept. "é" and "e" tie here and are told apart by the plain comparison at the end.
        const QString ca = QString(a[i]).normalized(QString::NormalizationForm_D).left(1).toCaseFolded();
        const QString cb = QString(b[j]).normalized(QString::NormalizationForm_D).left(1).toCaseFolded();
        if (int c = ca.localeAwareCompare(cb); c != 0) return c;
        ++i;
        ++j;
    }
    // One name has run out here, and the one with nothing left comes first: "sea" before "sea 2".
    if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j) ? -1 : 1;
    // Settles names equal so far: "a01" and "a1" have the same value, and the plain text puts
    // "a01" first.
    return a.compare(b);
}

}  // namespace

// The smallest rectangle around all displays. Frames from 0 to 1440 and from -1920 to 0 across
// give x -1920 and width 3360. No displays give a default rectangle.
platform::Rect displayUnion(const std::vector<DisplayInfo>& displays) {
    if (displays.empty()) return {};
    double x0 = displays.front().frame.minX(), y0 = displays.front().frame.minY();
    double x1 = displays.front().frame.maxX(), y1 = displays.front().frame.maxY();
    for (const DisplayInfo& d : displays) {
        x0 = std::min(x0, d.frame.minX());
        y0 = std::min(y0, d.frame.minY());
        x1 = std::max(x1, d.frame.maxX());
        y1 = std::max(y1, d.frame.maxY());
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

// The side and pixel limits work together: a picture 32768 wide may be at most 8192 high to stay
// within 268,435,456 pixels. A requested size of zero or less is raised to 1.
platform::imaging::ImageReadLimits wallpaperReadLimits(int maxPixelSize) {
    platform::imaging::ImageReadLimits limits;
    limits.maxBytes = 512ull << 20;
    limits.maxSide = 32768;
    limits.maxPixels = 268'435'456;
    limits.maxDeliveredSide = std::max(maxPixelSize, 1);
    return limits;
}

std::optional<std::string> wallpaperFilePath(const std::string& url) {
    // A plain path is returned untouched, so a "%20" in it stays as written.
    if (!url.empty() && url.front() == '/') return url;
    return fileURLPath(url);
}

bool wallpaperFileExists(const std::string& url) {
    auto path = wallpaperFilePath(url);
    return path && platform::files::exists(*path);
}

// Follows links, so a link to a picture gives the picture's size. Anything but a regular file
// gives none.
std::optional<std::uint64_t> wallpaperFileSize(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return std::uint64_t(info.st_size);
}

// Unlike the size, the date is given for folders too.
std::optional<double> wallpaperFileModificationDate(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return double(info.st_mtim.tv_sec) + double(info.st_mtim.tv_nsec) / 1e9;
}

// None means the files could not be compared, which is not the same as false for different
// contents.
std::optional<bool> wallpaperFilesEqual(const std::string& a, const std::string& b) {
    if (!wallpaperFileSize(a) || !wallpaperFileSize(b)) return std::nullopt;
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) return std::nullopt;
    std::vector<char> ba(1 << 16), bb(1 << 16);
    while (true) {
        fa.read(ba.data(), std::streamsize(ba.size()));
        fb.read(bb.data(), std::streamsize(bb.size()));
        if (fa.gcount() != fb.gcount()) return false;
        if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
        // A short read marks the end of the file. A file of exactly 65,536 bytes fills the first
        // read without reaching it, so a second read of 0 bytes ends the loop.
        if (fa.gcount() == 0 || fa.eof() || fb.eof()) return fa.eof() == fb.eof();
    }
}

std::string standardizedWallpaperURL(const std::string& url) { return standardizedFileURL(url); }

std::optional<QImage> imageThumbnail(const std::string& url, int maxPixelSize) {
    auto path = wallpaperFilePath(url);
    if (!path) return std::nullopt;
    auto image = platform::imaging::readPictureFile(*path, wallpaperReadLimits(maxPixelSize));
    if (!image) return std::nullopt;
    return std::move(*image);
}

// Changes when the file's path or modification time changes. A missing file still gets a
// signature, with time 0, so its appearing later changes the text.
std::string wallpaperFileSignature(const std::string& url) {
    std::string path = wallpaperFilePath(url).value_or(url);
    double seconds = 0;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) seconds = double(info.st_mtim.tv_sec) + double(info.st_mtim.tv_nsec) / 1e9;
    return path + ":" + capture_support::describe(seconds);
}

// Keeps fields 0, 3 and 4 of each record, so "a|1|2|b|c" becomes "a|b|c". Sorting makes the result
// independent of the order of the records. One record without exactly five fields makes the whole
// result none.
std::optional<std::string> topologySignatureIgnoringIDs(const std::string& signature) {
    std::vector<std::string> entries;
    for (const std::string& record : split(signature, ';')) {
        auto fields = split(record, '|');
        if (fields.size() != 5) return std::nullopt;
        entries.push_back(fields[0] + "|" + fields[3] + "|" + fields[4]);
    }
    std::sort(entries.begin(), entries.end());
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? ";" : "") + entries[i];
    return out;
}

std::vector<GiantWallpaperAsset> listFolderImages(const std::optional<std::string>& folder) {
    std::vector<GiantWallpaperAsset> assets;
    if (!folder) return assets;
    std::vector<std::string> names;
    for (const std::string& name : platform::files::listFolder(*folder)) {
        if (name.empty() || name.front() == '.') continue;
        auto dot = name.rfind('.');
        if (dot == std::string::npos) continue;
        // Only the text after the last dot counts, in any case: "Sea.JPG" is taken.
        std::string extension = lowercase(name.substr(dot + 1));
        if (extension == "jpg" || extension == "jpeg" || extension == "png") names.push_back(name);
    }
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return finderNameOrder(QString::fromStdString(a), QString::fromStdString(b)) < 0;
    });
    for (const std::string& name : names) {
        std::string path = platform::files::join(*folder, name);
        auto image = imageThumbnail(path, kWallpaperThumbnailPixelSize);
        // A file that does not decode is left out, so the list can be shorter than the folder.
        if (!image) continue;
        std::string shown = name.substr(0, name.rfind('.'));
        // Removes each "-12K" from the shown name only: "Dune-12K.jpg" is shown as "Dune", while
        // the URL keeps the real file name.
        for (auto at = shown.find("-12K"); at != std::string::npos; at = shown.find("-12K")) shown.erase(at, 4);
        assets.push_back({shown, fileURLText(path), std::move(*image)});
    }
    return assets;
}

std::string wallpaperCopiesRoot() {
    return platform::System::current().paths().applicationSupport() + "/Vistrel/Wallpapers";
}

// None when the bundle has no resources folder; listFolderImages turns that into an empty list.
std::optional<std::string> builtInWallpaperFolder() {
    const platform::Bundle& bundle = platform::Bundle::main();
    if (!platform::files::isDirectory(bundle.resourcesPath())) return std::nullopt;
    return bundle.resourcePath("Wallpapers");
}

}  // namespace vistrel
