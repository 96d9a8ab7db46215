/*
 * Holds the saved presets in memory and mirrors them to the defaults. The constructor reads the
 * stored array; save(), update(), rename() and deletePreset() change `saved` and then have
 * persist() rewrite the whole array. New names pass through validatedName(), which compares
 * against presets(), a sorted copy with the neutral preset in front, so `saved` itself keeps its
 * order. The alert for saving under a changed name is put together here too.
 */
#include "Vistrel/controls/PresetLibrary.h"

#include <QString>
#include <QTextBoundaryFinder>

#include "Vistrel/foundation/Orderings.h"
#include "platform/core/Defaults.h"
#include "platform/core/MainThread.h"
#include "platform/core/Uuid.h"

namespace vistrel {
namespace plist = platform::plist;

namespace {

QString qstring(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

}  // namespace

std::vector<plist::Dictionary> presetDictionaries(const plist::Array& stored) {
    std::vector<plist::Dictionary> out;
    for (const plist::Value& element : stored)
        if (const plist::Dictionary* dictionary = element.asDictionary()) out.push_back(*dictionary);
    return out;
}

std::size_t graphemeCount(const std::string& text) {
    const QString q = qstring(text);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, q);
    // toNextBoundary() returns -1 past the end, so empty text counts 0. An "e" followed by a
    // combining accent counts 1, although it takes two UTF-16 units.
    std::size_t count = 0;
    while (finder.toNextBoundary() > 0) ++count;
    return count;
}

bool equalIgnoringCase(const std::string& a, const std::string& b) {
    return QString::compare(qstring(a), qstring(b), Qt::CaseInsensitive) == 0;
}

std::string trimmedName(const std::string& name) { return qstring(name).trimmed().toStdString(); }

// An entry without a text id, a text name or an adjustment dictionary is skipped, and the rest
// still load. Names are taken as stored, without the checks of validatedName().
PresetLibrary::PresetLibrary(platform::Defaults& store) : defaults(store) {
    std::optional<plist::Array> stored = defaults.array(kColourPresetsKey);
    if (!stored) return;
    for (const plist::Dictionary& entry : presetDictionaries(*stored)) {
        auto text = [&](const char* key) -> const std::string* {
            auto it = entry.find(key);
            return it == entry.end() ? nullptr : it->second.asString();
        };
        const std::string* id = text("id");
        const std::string* name = text("name");
        auto adjustment = entry.find("adjustment");
        // The neutral id is reserved for the built-in preset that presets() adds; a stored entry
        // using it would appear as a second one.
        if (!id || *id == kNeutralPresetID || !name || adjustment == entry.end() || !adjustment->second.asDictionary())
            continue;
        saved.push_back({*id, *name, DisplayAdjustment::fromPropertyList(*adjustment->second.asDictionary())});
    }
}

const BoostPreset& PresetLibrary::neutralPreset() {
    static const BoostPreset neutral{kNeutralPresetID, "Neutral (no changes)", DisplayAdjustment()};
    return neutral;
}

std::vector<BoostPreset> PresetLibrary::presets() const {
    platform::assertMainThread();
    std::vector<BoostPreset> sorted = saved;
    stableSort(sorted, PresetOrder{});
    // Inserted after the sort, so the neutral preset stays first whatever the other names are.
    sorted.insert(sorted.begin(), neutralPreset());
    return sorted;
}

// The result points into `saved`, so it must not be kept across a save or a deletion, which can
// move the elements.
const BoostPreset* PresetLibrary::savedPreset(const std::string& id) const {
    platform::assertMainThread();
    for (const BoostPreset& preset : saved)
        if (preset.id == id) return &preset;
    return nullptr;
}

// The loop covers the neutral preset too, so its full name "Neutral (no changes)" is refused as
// well as the bare word. rename() passes the preset's own id, which lets "Warm" become "warm"
// without clashing with itself.
std::optional<std::string> PresetLibrary::validatedName(const std::string& name,
                                                        const std::optional<std::string>& excludingID) const {
    platform::assertMainThread();
    const std::string trimmed = trimmedName(name);
    const std::size_t length = graphemeCount(trimmed);
    // Measured after trimming, so a name made of white space alone is refused as empty.
    if (length == 0 || length > kPresetNameLimit) return std::nullopt;
    if (equalIgnoringCase(trimmed, "Neutral")) return std::nullopt;
    for (const BoostPreset& preset : presets()) {
        if (excludingID && preset.id == *excludingID) continue;
        if (equalIgnoringCase(trimmed, preset.name)) return std::nullopt;
    }
    return trimmed;
}

std::optional<std::string> PresetLibrary::save(const std::string& name, const DisplayAdjustment& adjustment) {
    platform::assertMainThread();
    auto accepted = validatedName(name);
    if (!accepted) return std::nullopt;
    std::string id = platform::Uuid::generate().toString();
    saved.push_back({id, *accepted, adjustment});
    persist();
    return id;
}

// An unknown id changes nothing and writes nothing.
void PresetLibrary::update(const std::string& id, const DisplayAdjustment& adjustment) {
    platform::assertMainThread();
    for (BoostPreset& preset : saved) {
        if (preset.id != id) continue;
        preset.adjustment = adjustment;
        persist();
        return;
    }
}

// A refused name leaves the preset as it was, with no sign to the caller.
void PresetLibrary::rename(const std::string& id, const std::string& name) {
    platform::assertMainThread();
    auto accepted = validatedName(name, id);
    if (!accepted) return;
    for (BoostPreset& preset : saved) {
        if (preset.id != id) continue;
        preset.name = *accepted;
        persist();
        return;
    }
}

void PresetLibrary::deletePreset(const std::string& id) {
    platform::assertMainThread();
    std::erase_if(saved, [&](const BoostPreset& preset) { return preset.id == id; });
    persist();
}

// Writes the full list in saved order, under the same three keys that the constructor reads.
void PresetLibrary::persist() {
    platform::assertMainThread();
    plist::Array stored;
    for (const BoostPreset& preset : saved)
        stored.emplace_back(plist::Dictionary{{"id", preset.id}, {"name", preset.name}, {"adjustment", preset.adjustment.propertyList()}});
    defaults.set(kColourPresetsKey, plist::Value(std::move(stored)));
}

AlertContent makePresetSaveAlert(const std::string& currentName, const std::string& newName, bool canSaveAsNew) {
    AlertContent alert;
    alert.messageText = "Save changes as \u201C" + newName + "\u201D?";
    alert.informativeText = "Save as New keeps \u201C" + currentName +
                            "\u201D and saves your adjustments as a new preset. Replace Original overwrites it.";
    // The order is fixed: the button indices used below refer to it, and so do the response codes.
    alert.buttons = {"Save as New", "Replace Original", "Cancel"};
    alert.escapeButton = 2;
    if (!canSaveAsNew) {
        alert.buttons[0].enabled = false;
        alert.buttons[0].help = "A separate preset needs a different name. Cancel and enter a new name to keep both.";
        alert.informativeText += "\n\nTo keep both presets, cancel and enter a different name.";
        // Moves the default away from the disabled button to Cancel, so that confirming by
        // keyboard does not overwrite the original.
        alert.defaultButton = 2;
    }
    return alert;
}

}  // namespace vistrel
