/*
 * Compares and sorts the application's lists of names, paths, sizes and rectangles. Text takes one
 * of two routes: plain text order compares bytes after normalization, while the localized order
 * asks two collators in turn and settles what they leave tied by plain text. The sort functions
 * hand a strict comparison to stableSort, so a comparison that ignores a field leaves elements
 * differing only there in input order. User wallpapers are paired with their dates before sorting,
 * which keeps file system reads out of the comparison.
 */
#include "Vistrel/foundation/Orderings.h"

#include <QCollator>
#include <QLocale>
#include <QString>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/core/Files.h"

namespace vistrel {

namespace {

bool isAscii(std::string_view text) {
    // The bytes must be read as unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be
    // negative and pass as ASCII.
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

QString qstring(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// UTF-8 byte order is Unicode scalar order, so NFC forms compare as bytes.
std::string nfc(std::string_view text) {
    return qstring(text).normalized(QString::NormalizationForm_C).toStdString();
}

}  // namespace

bool plainTextLess(std::string_view a, std::string_view b) {
    // ASCII text is already in NFC, so the bytes can be compared without converting to QString and
    // back. One non-ASCII text is enough to send both through nfc().
    if (isAscii(a) && isAscii(b)) return a < b;
    return nfc(a) < nfc(b);
}

bool textEquals(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Normalization leaves ASCII unchanged, so two ASCII texts whose bytes differ cannot become
    // equal. Other pairs can: "e" followed by U+0301 equals the single character U+00E9.
    if (isAscii(a) && isAscii(b)) return false;
    return nfc(a) == nfc(b);
}

// The user's locale; the POSIX locale has no collation of its own, so it
// collates as the root (English) one.
static QLocale collationLocale() {
    QLocale locale;
    if (locale.language() == QLocale::C) return QLocale(QLocale::English, QLocale::UnitedStates);
    return locale;
}

bool localizedStandardLess(std::string_view a, std::string_view b) {
    // Collators are not shareable across threads.
    thread_local QCollator folded = [] {
        QCollator c{collationLocale()};
        c.setNumericMode(true);
        c.setCaseSensitivity(Qt::CaseInsensitive);
        return c;
    }();
    // Like folded, this is built on a thread's first call and then kept, so the locale read at
    // that moment stays in use on that thread.
    thread_local QCollator cased = [] {
        QCollator c{collationLocale()};
        c.setNumericMode(true);
        c.setCaseSensitivity(Qt::CaseSensitive);
        return c;
    }();
    const QString qa = qstring(a);
    const QString qb = qstring(b);
    // Case counts only when everything else ties: "a2" sorts before "A10" because 2 is less than
    // 10, and the cased collator is not asked.
    if (int r = folded.compare(qa, qb); r != 0) return r < 0;
    if (int r = cased.compare(qa, qb); r != 0) return r < 0;
    // Separates texts that both collators call equal, so only canonically equivalent texts remain
    // tied.
    return plainTextLess(a, b);
}

std::optional<std::string> firstWord(std::string_view name) {
    std::size_t start = name.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    // For "  Big Sur" start is 2 and end is 5, giving "Big". Without a later space the rest of the
    // name is taken. Tabs and other white space count as part of the word.
    std::size_t end = name.find(' ', start);
    return std::string(name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

void sortLaunchCandidates(std::vector<VistrelLaunchGate::Candidate>& candidates) {
    stableSort(candidates, VistrelLaunchGate::launchedBefore);
}

void scalingPlanStableSort(std::vector<ScalingPlan>& plans) {
    stableSort(plans, [](const ScalingPlan& a, const ScalingPlan& b) { return a.width < b.width; });
}

void sortStrings(std::vector<std::string>& texts,
                 const std::function<bool(const std::string&, const std::string&)>& less) {
    stableSort(texts, less);
}

void sortDisplayInfosByKey(std::vector<DisplayInfo>& displays) {
    stableSort(displays, [](const DisplayInfo& a, const DisplayInfo& b) { return plainTextLess(a.key, b.key); });
}

bool nativeHiDPIPlanBefore(const ScalingPlan& a, const ScalingPlan& b) {
    if (a.width != b.width) return a.width < b.width;
    return a.height < b.height;
}

bool externalSetupScreenBefore(const DisplaySetupScreen& a, const DisplaySetupScreen& b) {
    if (a.panelArea != b.panelArea) return a.panelArea > b.panelArea;
    return plainTextLess(a.key, b.key);
}

void sortURLs(std::vector<std::string>& paths,
              const std::function<bool(const std::string&, const std::string&)>& less) {
    stableSort(paths, less);
}

bool folderImageBefore(const std::string& pathA, const std::string& pathB) {
    // Only the last path component is compared, so files of the same name in different folders
    // tie.
    return localizedStandardLess(platform::files::lastComponent(pathA), platform::files::lastComponent(pathB));
}

bool wallpaperCreatedBefore(const WallpaperFile& a, const WallpaperFile& b) {
    // Lies below any real file date, so undated files come first; two undated files compare equal
    // here and fall through to their names.
    constexpr double distantPast = -1e300;
    const double da = a.created.value_or(distantPast);
    const double db = b.created.value_or(distantPast);
    if (da != db) return da < db;
    return plainTextLess(platform::files::lastComponent(a.path), platform::files::lastComponent(b.path));
}

std::optional<double> fileCreationDate(const std::string& path) {
    struct statx st {};
    // With no flags, statx follows a symbolic link, so a link reports the date of its target.
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &st) != 0) return std::nullopt;
    // The call can succeed on a file system that records no birth time; the returned mask tells
    // whether the field was filled.
    if (!(st.stx_mask & STATX_BTIME)) return std::nullopt;
    return static_cast<double>(st.stx_btime.tv_sec) + st.stx_btime.tv_nsec / 1e9;
}

void sortUserWallpapers(std::vector<std::string>& paths,
                        const std::function<std::optional<double>(const std::string&)>& creationDate) {
    std::vector<WallpaperFile> files;
    files.reserve(paths.size());
    for (std::string& path : paths) {
        // The date has to be read before the next line moves the path's text away.
        std::optional<double> created = creationDate(path);
        files.push_back({std::move(path), created});
    }
    stableSort(files, wallpaperCreatedBefore);
    for (std::size_t i = 0; i < files.size(); ++i) paths[i] = std::move(files[i].path);
}

void sortRecords(std::vector<platform::Rect>& rects) {
    stableSort(rects, [](const platform::Rect& a, const platform::Rect& b) {
        // Rows are told apart by exact value: rectangles at y 10 and 10.5 are in different rows
        // whatever their x.
        if (a.minY() != b.minY()) return a.minY() < b.minY();
        return a.minX() < b.minX();
    });
}

bool folderPaletteBefore(double scoreA, std::int64_t codeA, double scoreB, std::int64_t codeB) {
    if (scoreA != scoreB) return scoreA > scoreB;
    return codeA < codeB;
}

}  // namespace vistrel
