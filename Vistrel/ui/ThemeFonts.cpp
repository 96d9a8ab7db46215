/*
 * Chooses and builds the fonts for the interface, using bundled Inter instances when the theme
 * belongs to the Quenlix family and the system font otherwise. The first request for an Inter font
 * registers the files from the first usable candidate folder; the outcome and the fonts built are
 * kept in one process-wide state. Sizes go in and out in points of one pixel, so code that sets or
 * reads a Qt point size has to go through the conversion here.
 */
#include "Vistrel/ui/ThemeFonts.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QScreen>

#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/ui/AppTheme.h"
#include "platform/core/Bundle.h"
#include "platform/core/MainThread.h"

#ifndef VISTREL_THEME_FONT_BUILD_FOLDER
#define VISTREL_THEME_FONT_BUILD_FOLDER ""
#endif

namespace vistrel {

namespace {

constexpr const char* kFontFile = "InterVariable.ttf";

// Registration is tried once, which attempted records; available tells whether it worked. The ids
// allow the instance fonts to be unregistered, and the cache maps a size and weight to a finished
// font.
struct FontState {
    bool attempted = false;
    bool available = false;
    std::vector<int> ids;
    std::map<std::string, QFont> cache;
    bool overrideFolders = false;
    std::vector<std::string> folders;
};

FontState& fonts() {
    static FontState s;
    return s;
}

std::string instanceFamily(int weight) { return "InterVariable W" + std::to_string(weight); }

// Qt point sizes are 1/72 inch at the screen's logical DPI; a point here is a pixel.
double qtPointsPerPoint() {
    // Without a GUI application there is no screen to ask, so sizes pass through unchanged.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return 1.0;
    QScreen* screen = QGuiApplication::primaryScreen();
    const double dpi = screen ? screen->logicalDotsPerInch() : 72.0;
    // At 96 dpi the factor is 0.75: a 13-point request becomes 9.75 Qt points, which Qt draws 13
    // pixels high.
    return dpi > 0 ? 72.0 / dpi : 1.0;
}

// Maps a weight centred on 0 for regular to Qt's named steps. The limits lie between the named
// weights, so a value slightly off still lands on its neighbour: 0.2 and 0.23 both give Medium.
QFont::Weight qtWeight(double weight) {
    if (weight <= -0.7) return QFont::Thin;
    if (weight <= -0.5) return QFont::ExtraLight;
    if (weight <= -0.2) return QFont::Light;
    if (weight < 0.15) return QFont::Normal;
    if (weight < 0.27) return QFont::Medium;
    if (weight < 0.35) return QFont::DemiBold;
    if (weight < 0.5) return QFont::Bold;
    if (weight < 0.6) return QFont::ExtraBold;
    return QFont::Black;
}

bool instancesKnown() {
    return QFontDatabase::families().contains(QString::fromStdString(instanceFamily(340)));
}

bool registerFolder(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(folder) / kFontFile, ec)) return false;
    auto& s = fonts();
    bool ok = QFontDatabase::addApplicationFont(QString::fromStdString((fs::path(folder) / kFontFile).string())) >= 0;
    for (double w : kInterInstanceWeights) {
        const auto path = fs::path(folder) / ("InterVariable-" + std::to_string(static_cast<int>(w)) + ".ttf");
        const int id = QFontDatabase::addApplicationFont(QString::fromStdString(path.string()));
        if (id < 0) ok = false;
        else s.ids.push_back(id);
    }
    // A file that failed to load is forgiven when the family for weight 340 is already in the font
    // database.
    return ok || instancesKnown();
}

int nearestInstance(double axisWeight) {
    int best = 400;
    double distance = 1e9;
    for (double w : kInterInstanceWeights)
        if (std::abs(w - axisWeight) < distance) {
            distance = std::abs(w - axisWeight);
            best = static_cast<int>(w);
        }
    return best;
}

}  // namespace

std::vector<std::string> themeFontCandidateFolders() {
    auto& s = fonts();
    if (s.overrideFolders) return s.folders;
    std::vector<std::string> out{platform::Bundle::main().resourcesPath() + "/Quenlix/Fonts"};
    // The environment variable and the build folder count solely under a foreign bundle
    // identifier, such as a test program's; the application itself looks in its own resources.
    if (!isOwnBundleIdentifier(mainBundleIdentifier())) {
        if (const char* env = std::getenv("VISTREL_THEME_TEST_FONTS"); env && *env) out.emplace_back(env);
        if (*VISTREL_THEME_FONT_BUILD_FOLDER) out.emplace_back(VISTREL_THEME_FONT_BUILD_FOLDER);
    }
    return out;
}

void registerThemeFonts() {
    platform::assertMainThread();
    auto& s = fonts();
    if (s.attempted) return;
    // Set before the search, so a failed search is not repeated on later font requests.
    s.attempted = true;
    for (const std::string& folder : themeFontCandidateFolders())
        if (registerFolder(folder)) {
            s.available = true;
            return;
        }
}

bool themeFontsAvailable() {
    registerThemeFonts();
    return fonts().available;
}

QFont systemFont(double size, double weight) {
    platform::assertMainThread();
    QFont font = QGuiApplication::font();
    // Qt rejects point sizes of zero or less, hence the floor of 0.1.
    font.setPointSizeF(std::max(size, 0.1) * qtPointsPerPoint());
    font.setWeight(qtWeight(weight));
    font.setItalic(false);
    return font;
}

QFont interFont(double size, double axisWeight) {
    platform::assertMainThread();
    registerThemeFonts();
    auto& s = fonts();
    char key[64];
    // The key is made from the requested values, so 13 at 517 becomes "13:517". %g keeps six
    // significant digits, and requests that agree to that precision share a font.
    std::snprintf(key, sizeof key, "%g:%g", size, axisWeight);
    if (auto it = s.cache.find(key); it != s.cache.end()) return it->second;
    QFont font;
    if (s.available) {
        font = QFont(QString::fromStdString(instanceFamily(nearestInstance(axisWeight))));
        font.setPointSizeF(std::max(size, 0.1) * qtPointsPerPoint());
        // The family name already selects the weight; asking for a heavier one as well could make
        // Qt embolden the glyphs artificially.
        font.setWeight(QFont::Normal);
    } else {
        font = systemFont(size, fontWeight::regular);
    }
    s.cache.emplace(key, font);
    return font;
}

QFont themeFont(double size, double weight) {
    platform::assertMainThread();
    if (!AppTheme::current().isQuenlixFamily()) return systemFont(size, weight);
    // The theme has its own weight ladder: from medium up to semibold gives 500, from semibold up
    // to bold 517, and bold or heavier keeps 600.
    double axis = 600;
    if (weight <= fontWeight::light) axis = 300;
    else if (weight < fontWeight::medium) axis = 340;
    else if (weight < fontWeight::semibold) axis = 500;
    else if (weight < fontWeight::bold) axis = 517;
    return interFont(size, axis);
}

QFont themedFont(const QFont& font) {
    // An Inter font must not be mapped twice. Its instances are set to Normal, so one of weight
    // 517 would read as regular and come back as 340.
    if (!AppTheme::current().isQuenlixFamily() || isInterFont(font)) return font;
    QFont out = themeFont(fontPointSize(font), fontWeightTrait(font));
    out.setItalic(font.italic());
    return out;
}

QFont resizedFont(const QFont& font, double size) {
    QFont out = font;
    out.setPointSizeF(std::max(size, 0.1) * qtPointsPerPoint());
    return out;
}

// Undoes the conversion made when a size is set: 9.75 Qt points at 96 dpi read as 13.
double fontPointSize(const QFont& font) { return font.pointSizeF() / qtPointsPerPoint(); }

double fontWeightTrait(const QFont& font) {
    const int w = font.weight();
    // The limits sit halfway between Qt's steps of 100, so 400 reads as regular and 500 as medium.
    if (w <= 150) return fontWeight::ultraLight;
    if (w <= 250) return fontWeight::thin;
    if (w <= 350) return fontWeight::light;
    if (w <= 450) return fontWeight::regular;
    if (w <= 550) return fontWeight::medium;
    if (w <= 650) return fontWeight::semibold;
    if (w <= 750) return fontWeight::bold;
    if (w <= 850) return fontWeight::heavy;
    return fontWeight::black;
}

bool isInterFont(const QFont& font) { return font.family().startsWith("Inter"); }

double capHeight(const QFont& font) { return QFontMetricsF(font).capHeight(); }
double ascender(const QFont& font) { return QFontMetricsF(font).ascent(); }
// Negative because it is measured upwards from the baseline, while Qt reports the distance below
// it as positive.
double descender(const QFont& font) { return -QFontMetricsF(font).descent(); }
double textWidth(const QFont& font, const std::string& text) {
    return QFontMetricsF(font).horizontalAdvance(QString::fromStdString(text));
}

double wrappedTextHeight(const QFont& font, const std::string& text, double width, double height) {
    // A width of at least 1 keeps the box valid when a view has not been laid out yet.
    const QRectF box(0, 0, std::max(width, 1.0), height);
    return QFontMetricsF(font).boundingRect(box, Qt::TextWordWrap, QString::fromStdString(text)).height();
}

void resetThemeFontsForTesting(std::vector<std::string> folders, bool useFolders) {
    auto& s = fonts();
    // The ids must be used before the state is replaced, since that discards them. The new folders
    // are set afterwards for the same reason, and the next Inter request registers again because
    // attempted is false.
    for (int id : s.ids) QFontDatabase::removeApplicationFont(id);
    s = FontState{};
    s.overrideFolders = useFolders;
    s.folders = std::move(folders);
}

}  // namespace vistrel
