/*
 * Pairs iPads seen over USB with Sidecar records and builds the sorted device list. The two sides
 * are joined by normalised name and exact model, and an ambiguous pairing yields nothing rather
 * than a guess. sidecarMatches decides for one USB record; matchUSBiPadsToSidecar runs it over the
 * whole list and narrows the result by a requested identifier or by recent use. Records are loose
 * Json, so members are read through a helper that turns a missing or non-string member into empty
 * text. No state is kept between calls.
 */
#include "sidecar-devices/DeviceMatching.h"
#include "platform/core/Json.h"

#include <algorithm>

#include <QString>

namespace pallwick {

namespace {

std::string stringMember(const Json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int sign(int value) { return (value > 0) - (value < 0); }

// Natural order: runs of decimal digits compare by value, everything else
// case-insensitively by code unit.
int compareNames(const QString& lhs, const QString& rhs) {
    // Separate positions, because two digit runs of equal value can differ in length, as "007" and
    // "7" do.
    qsizetype i = 0, j = 0;
    while (i < lhs.size() && j < rhs.size()) {
        if (lhs[i].isDigit() && rhs[j].isDigit()) {
            qsizetype iEnd = i, jEnd = j;
            while (iEnd < lhs.size() && lhs[iEnd].isDigit()) ++iEnd;
            while (jEnd < rhs.size() && rhs[jEnd].isDigit()) ++jEnd;
            QString a = lhs.mid(i, iEnd - i), b = rhs.mid(j, jEnd - j);
            // Digits by value: strip leading zeros, a longer run is larger.
            qsizetype az = 0, bz = 0;
            while (az + 1 < a.size() && a[az].digitValue() == 0) ++az;
            while (bz + 1 < b.size() && b[bz].digitValue() == 0) ++bz;
            // The stripping stops before the last digit, so "000" becomes "0" and not an empty
            // text. For "iPad 9" and "iPad 10" the runs are "9" and "10", and the shorter one
            // sorts first. No integer is built, so a very long run cannot overflow.
            a = a.mid(az);
            b = b.mid(bz);
            if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
            // The lengths are equal here, so the first differing digit decides, as in comparing
            // 128 with 131.
            for (qsizetype k = 0; k < a.size(); ++k) {
                int d = a[k].digitValue() - b[k].digitValue();
                if (d != 0) return sign(d);
            }
            // Equal values: both runs are skipped whole and the comparison goes on behind them.
            i = iEnd;
            j = jEnd;
            continue;
        }
        char32_t a = QChar::toCaseFolded(lhs[i].unicode());
        char32_t b = QChar::toCaseFolded(rhs[j].unicode());
        if (a != b) return a < b ? -1 : 1;
        ++i;
        ++j;
    }
    // At most one name has text left, and it sorts after the name that is its beginning: "iPad"
    // comes before "iPad Pro".
    if (i < lhs.size()) return 1;
    if (j < rhs.size()) return -1;
    return 0;
}

}  // namespace

std::string normalisedDeviceName(const std::string& name) {
    // Form C makes an accented letter equal whether it is stored as one code point or as a letter
    // with a combining mark.
    return QString::fromStdString(name).normalized(QString::NormalizationForm_C).trimmed().toLower().toStdString();
}

std::optional<Json> sidecarMatches(const Json& usbRecord, const std::vector<Json>& sidecar) {
    std::string name = normalisedDeviceName(stringMember(usbRecord, "name"));
    std::string model = stringMember(usbRecord, "model");
    std::optional<Json> match;
    int count = 0;
    for (const Json& record : sidecar) {
        if (normalisedDeviceName(stringMember(record, "name")) != name || stringMember(record, "model") != model)
            continue;
        // The loop goes on after a hit, because a second hit has to turn the answer into none.
        ++count;
        match = record;
    }
    if (count != 1) return std::nullopt;
    return match;
}

std::optional<Json> matchUSBiPadsToSidecar(const std::vector<Json>& usb, const std::vector<Json>& known,
                                           const std::vector<Json>& recent,
                                           const std::optional<std::string>& requested) {
    std::vector<Json> matched;
    for (const Json& usbRecord : usb) {
        std::optional<Json> match = sidecarMatches(usbRecord, known);
        // Two USB records can lead to the same Sidecar record, which must then count once.
        if (match && std::find(matched.begin(), matched.end(), *match) == matched.end()) matched.push_back(*match);
    }
    // An empty identifier counts as no request. A request that matches nothing returns none and
    // does not fall back to recent use.
    if (requested && !requested->empty()) {
        for (const Json& record : matched) {
            if (stringMember(record, "id") == *requested) return record;
        }
        return std::nullopt;
    }
    std::vector<Json> recentMatches;
    for (const Json& record : matched) {
        std::string id = stringMember(record, "id");
        bool isRecent = std::any_of(recent.begin(), recent.end(),
                                    [&](const Json& r) { return stringMember(r, "id") == id; });
        // `matched` drops only records that are equal as a whole; records that differ but share an
        // "id" are reduced to one here, so they don't look like two candidates.
        bool seen = std::any_of(recentMatches.begin(), recentMatches.end(),
                                [&](const Json& r) { return stringMember(r, "id") == id; });
        if (isRecent && !seen) recentMatches.push_back(record);
    }
    if (recentMatches.size() != 1) return std::nullopt;
    return recentMatches.front();
}

int compareDeviceRecords(const Json& lhs, const Json& rhs) {
    int byName = compareNames(QString::fromStdString(stringMember(lhs, "name")),
                              QString::fromStdString(stringMember(rhs, "name")));
    if (byName != 0) return byName;
    // std::string::compare may return a value of any size, so it is reduced to -1, 0 or 1.
    return sign(stringMember(lhs, "id").compare(stringMember(rhs, "id")));
}

Json makeDeviceListReply(const std::optional<std::vector<Json>>& usb, bool sidecarDisplayOnline) {
    // No list at all means unsupported, and this is tested first; an empty list is supported and
    // gives no devices.
    if (!usb) return Json{{"devices", Json::array()}, {"supported", false}};
    if (sidecarDisplayOnline) return Json{{"devices", Json::array()}, {"supported", true}};
    std::vector<Json> devices = *usb;
    std::stable_sort(devices.begin(), devices.end(),
                     [](const Json& a, const Json& b) { return compareDeviceRecords(a, b) < 0; });
    return Json{{"devices", devices}, {"supported", true}};
}

}  // namespace pallwick
