/*
 * Runs one folder colour command from argument list to reply. The option and argument count pick
 * an action, then a checked configuration is loaded and the current state, the theme and the
 * restore record are read once and passed to that action. An apply writes the restore record
 * before it touches the configuration, and a restore puts a colour back only while the current
 * state still matches the record's "applied". Exit status 2 means bad arguments, 3 no usable
 * configuration, 4 a step that failed, and 5 an exception.
 */
#include "folder-colour/FolderColourCommand.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "folder-colour/FolderColourException.h"
#include "folder-colour/FolderTintRestore.h"
#include "folder-colour/IconAppearance.h"
#include "platform/core/Files.h"
#include "platform/finder/FinderTint.h"
#include "platform/core/Json.h"

namespace huemont {

namespace {

const char* const kUnsupportedAction = "Unsupported folder-colour action.";
const char* const kInvalidColour = "Invalid folder colour.";
const char* const kUnavailableVersion = "Folder colour is unavailable on this version of macOS.";
const char* const kOriginalNotSaved = "The original folder colour could not be saved.";
const char* const kNotAccepted = "macOS did not accept the folder colour.";
const char* const kNotRestored = "The previous folder colour could not be restored.";
const char* const kRecordNotUpdated = "The folder-colour restore record could not be updated.";
// main.cpp repeats this text for failures outside runFolderColourCommand, so the two have to
// change together.
const char* const kUnavailableNow = "Folder colour is unavailable on this Mac right now.";

FolderColourReply errorReply(const char* text, int exitCode) {
    return FolderColourReply{Json{{"error", text}}, exitCode};
}

enum class Action { status, restore, apply };

// The counts include the program path, so an apply is 5: path, option and three components. A
// wrong count is an unsupported action; the component values are not looked at until runApply.
std::optional<Action> actionFor(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2) return std::nullopt;
    const std::string& option = arguments[1];
    if (option == "--status" && arguments.size() == 2) return Action::status;
    if (option == "--restore" && arguments.size() == 2) return Action::restore;
    if (option == "--apply" && arguments.size() == 5) return Action::apply;
    return std::nullopt;
}

// A state for a reply: null when there is none.
Json stateJson(const std::optional<FolderColourState>& state) { return state ? Json(*state) : Json(nullptr); }

FolderColourReply runRestore(platform::FinderTint& finder, platform::IconAppearanceConfiguration& configuration,
                             const FolderColourState& current, const FolderTintRestoreRead& read,
                             const std::string& path) {
    // Owned means the current state still matches what the record says was applied. After a change
    // from outside it is false, and the user's colour is left alone.
    bool owned = folderColoursMatch(current, read.record.applied);
    if (owned) {
        const std::optional<FolderColourState>& original = read.record.original;
        // Returning here leaves the record as it was, so the original is not lost and a later
        // restore can try again.
        if (!original || !applyFolderColour(*original, configuration, finder)) return errorReply(kNotRestored, 4);
    }
    // Clears the record for an owned and an unowned state alike, so an outdated original cannot
    // come back later. Without a readable file nothing is written, so a restore on a fresh account
    // creates no file.
    if (read.dataRead) {
        if (!platform::files::atomicWrite(path, "{}").ok()) return errorReply(kRecordNotUpdated, 4);
    }
    return FolderColourReply{Json{{"accepted", true}, {"restored", owned}}, 0};
}

// After the system did not take `desired`: put the earlier state back, and
// make the record own whatever Huemont leaves in place so that its
// "original" stays reachable by a later restore.
void recoverFromRejectedApply(platform::FinderTint& finder, platform::IconAppearanceConfiguration& configuration,
                              const FolderColourState& current, const FolderTintRestoreRead& read,
                              FolderTintRestoreRecord record, const std::string& path) {
    // Uses the record as read before this apply; the `record` parameter already names the refused
    // colour as applied.
    bool ownedBefore = folderColoursMatch(current, read.record.applied);
    bool putBack = applyFolderColour(current, configuration, finder);
    if (putBack && !ownedBefore) return;  // the user's own colour is in place again
    // Here either the earlier state was Huemont's own, or putting it back failed. With the state
    // now in place as "applied", the next restore sees it as owned and can return to the original.
    // When no configuration loads, "applied" is left out.
    record.applied = putBack ? std::optional<FolderColourState>(current) : describeFreshConfiguration(finder);
    (void)writeFolderTintRestore(path, record);
}

FolderColourReply runApply(platform::FinderTint& finder, platform::IconAppearanceConfiguration& configuration,
                           const FolderColourState& current, std::uint32_t theme, const FolderTintRestoreRead& read,
                           const std::string& path, const std::vector<std::string>& arguments) {
    double components[3];
    for (int i = 0; i < 3; ++i) {
        // All three components are parsed before the record or the configuration is touched, so
        // one bad value changes nothing.
        std::optional<double> component = parseColourComponent(arguments[2 + i]);
        if (!component) return errorReply(kInvalidColour, 2);
        components[i] = *component;
    }
    // The command takes no alpha, so a valid current colour passes its own on: 0.5 stays 0.5. With
    // no colour, or an invalid one such as alpha 7, it is 1.
    double alpha = 1;
    if (current.color && isValidColourComponents(*current.color)) alpha = (*current.color)[3];
    FolderColourState desired{10, std::array<double, 4>{components[0], components[1], components[2], alpha}};

    FolderTintRestoreRecord record = makeFolderTintRestoreRecord(current, read.record, desired);
    // Written before the apply, so the original is already on disk if the apply fails or throws.
    // If it cannot be saved, the colour is not changed at all.
    if (!writeFolderTintRestore(path, record).ok()) return errorReply(kOriginalNotSaved, 4);

    if (!applyFolderColour(desired, configuration, finder)) {
        recoverFromRejectedApply(finder, configuration, current, read, record, path);
        return errorReply(kNotAccepted, 4);
    }
    return FolderColourReply{
        Json{{"accepted", true}, {"current", stateJson(describeFreshConfiguration(finder))}, {"theme", theme}}, 0};
}

FolderColourReply run(const std::vector<std::string>& arguments, platform::FinderTint* finder,
                      const std::string& applicationSupport) {
    std::optional<Action> action = actionFor(arguments);
    // Checked before the finder, so a wrong option answers 2 even where folder colours are
    // unavailable. Bad components are found later, so there 3 wins over 2.
    if (!action) return errorReply(kUnsupportedAction, 2);

    std::shared_ptr<platform::IconAppearanceConfiguration> configuration =
        finder ? loadIconAppearanceConfiguration(*finder) : nullptr;
    if (!configuration) return errorReply(kUnavailableVersion, 3);

    FolderColourState current = describeFolderColour(*finder, *configuration);
    std::uint32_t theme = valueOrRaise(configuration->iconAppearanceTheme());

    std::string path = folderTintRestorePath(applicationSupport);
    FolderTintRestoreRead read = readFolderTintRestore(path);

    switch (*action) {
    case Action::status:
        return FolderColourReply{Json{{"supported", true},
                                      {"current", current},
                                      {"theme", theme},
                                      {"owned", folderColoursMatch(current, read.record.applied)}},
                                 0};
    case Action::restore:
        return runRestore(*finder, *configuration, current, read, path);
    case Action::apply:
        return runApply(*finder, *configuration, current, theme, read, path, arguments);
    }
    return errorReply(kUnsupportedAction, 2);
}

}  // namespace

std::optional<double> parseColourComponent(const std::string& text) {
    // The C locale's decimal point, whatever locale the process runs in.
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    // strtod stops at the first character it cannot use, so comparing `end` with the full length
    // refuses "0.5x" and text after an embedded NUL. Empty text leaves `end` at `begin`.
    const char* begin = text.c_str();
    char* end = nullptr;
    double value = strtod_l(begin, &end, cLocale);
    if (end == begin || end != begin + text.size()) return std::nullopt;
    // Refuses "nan", "inf" and numbers that overflow to infinity. "-0" passes, because negative
    // zero is not below zero.
    if (!std::isfinite(value) || value < 0 || value > 1) return std::nullopt;
    return value;
}

FolderColourReply runFolderColourCommand(const std::vector<std::string>& arguments, platform::FinderTint* finder,
                                         const std::string& applicationSupport) {
    try {
        return run(arguments, finder, applicationSupport);
    } catch (...) {
        // Turns a FolderColourException, and anything else thrown during the run, into a reply. A
        // throw in the middle of an apply leaves the record it wrote on disk.
        return errorReply(kUnavailableNow, 5);
    }
}

void printFolderColourReply(const Json& body, std::FILE* out) {
    platform::json::writeLine(body, out);
}

}  // namespace huemont
