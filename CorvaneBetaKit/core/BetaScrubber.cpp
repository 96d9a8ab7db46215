/*
 * Takes out of a text what could point to the user or the computer. current() collects this
 * machine's own names and ids, and scrub() replaces them, together with whatever looks like a user
 * folder, an email address or a network address. The replacements run one after another on the
 * same text, so their order matters: a longer or more specific match has to come before one that
 * would break it up. scrubLogLine() uses the strict form of scrub() as a test and swaps the pieces
 * it would change for a plain word.
 */
#include "CorvaneBetaKit/core/BetaScrubber.h"

#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <pwd.h>
#include <unistd.h>

#include "platform/core/Files.h"
#include "platform/core/System.h"

namespace corvane {

namespace {

constexpr auto kUnicode = QRegularExpression::UseUnicodePropertiesOption;

// Shared patterns, compiled once on first use.
const QRegularExpression& userFolderPattern() {
    // The name ends at a slash, blank, quote, angle bracket or colon, so "/Users/abc/notes"
    // becomes "/Users/[user]/notes". The shared folder names nobody and stays, but a longer name
    // such as "Shareduser" is still replaced.
    static const QRegularExpression pattern(QStringLiteral("/U[s]ers/(?!Shared(?:/|\\b))[^/\\s\"'<>:]+"), kUnicode);
    return pattern;
}
// User folders on Linux.
const QRegularExpression& homeFolderPattern() {
    static const QRegularExpression pattern(QStringLiteral("/h[o]me/[^/\\s\"'<>:]+"), kUnicode);
    return pattern;
}
const QRegularExpression& emailPattern() {
    static const QRegularExpression pattern(QStringLiteral("[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}"), kUnicode);
    return pattern;
}
// The checks on both sides keep six pairs from being cut out of a longer run of hex groups, which
// may be an IPv6 address.
const QRegularExpression& macPattern() {
    static const QRegularExpression pattern(
        QStringLiteral("(?<![0-9A-Fa-f:])[0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2}){5}(?![0-9A-Fa-f:])"), kUnicode);
    return pattern;
}
// Three forms: eight full groups, a "::" after one to six groups, and a leading "::". A zone such
// as "%eth0" goes with the address. A clock time like 10:15:30 has neither eight groups nor "::"
// and stays.
const QRegularExpression& ipv6Pattern() {
    static const QRegularExpression pattern(
        QStringLiteral("(?<![\\w:.])(?:(?:[0-9A-Fa-f]{1,4}:){7}[0-9A-Fa-f]{1,4}|(?:[0-9A-Fa-f]{1,4}:){1,6}:(?:[0-9A-"
                       "Fa-f]{1,4}:){0,5}[0-9A-Fa-f]{1,4}|::(?:[0-9A-Fa-f]{1,4}:){0,6}[0-9A-Fa-f]{1,4})(?:%\\w+)?(?![\\w:"
                       ".])"),
        kUnicode);
    return pattern;
}
// Each part is limited to 0 to 255. A full stop may follow, as at the end of a sentence, but not a
// dot with a digit, so 1.2.3.4.5 is left whole.
const QRegularExpression& ipv4Pattern() {
    static const QRegularExpression pattern(
        QStringLiteral("(?<![\\w.])(?:(?:25[0-5]|2[0-4]\\d|1?\\d?\\d)\\.){3}(?:25[0-5]|2[0-4]\\d|1?\\d?\\d)(?!\\w|\\.\\d)"),
        kUnicode);
    return pattern;
}

QString scrubberString(const std::string& text) { return QString::fromStdString(text); }

// Longest first; equal lengths keep their order.
std::vector<std::string> longestFirst(std::vector<std::string> values) {
    // Compares lengths in UTF-16 units, the same measure scrub() uses for its minimum lengths.
    std::stable_sort(values.begin(), values.end(),
                     [](const std::string& a, const std::string& b) { return scrubberString(a).size() > scrubberString(b).size(); });
    return values;
}

// The replacement texts hold no backslash, so Qt's replace inserts them as they are.
void replaceAll(QString& text, const QRegularExpression& pattern, const QString& replacement) {
    text.replace(pattern, replacement);
}

// Returns an empty text for a file that cannot be read as well as for a blank one, and current()
// then adds no id.
std::string readSmallSystemFile(const std::string& path) {
    auto bytes = platform::files::readSystemFile(path, 4096);
    if (!bytes) return {};
    std::string text = *bytes;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return text;
}

}  // namespace

BetaScrubber BetaScrubber::current() {
    BetaScrubber scrubber;
    scrubber.home = platform::System::current().paths().home;
    // getpwuid_r places the entry's strings in this buffer, so it has to live until they have been
    // copied.
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        scrubber.userName = found->pw_name ? found->pw_name : "";
        std::string gecos = found->pw_gecos ? found->pw_gecos : "";
        // The full name ends at the first comma: "Given Family,Room 4" gives "Given Family".
        // Without a comma the whole field is taken.
        scrubber.fullName = gecos.substr(0, gecos.find(','));
    }
    // Zero-filled and passed as one byte shorter, so the name ends in a zero even if it was cut to
    // fit.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0]) {
        std::string name = host;
        scrubber.computerNames.push_back(name);
        // "desk.lan" yields "desk.lan", "desk" and "desk.local".
        std::string local = name.substr(0, name.find('.'));
        scrubber.computerNames.push_back(local);
        scrubber.computerNames.push_back(local + ".local");
    }
    if (std::string id = readSmallSystemFile("/etc/machine-id"); !id.empty()) scrubber.hardwareIDs.push_back(id);
    if (std::string serial = readSmallSystemFile("/sys/class/dmi/id/product_serial"); !serial.empty())
        scrubber.hardwareIDs.push_back(serial);
    return scrubber;
}

std::string BetaScrubber::scrub(const std::string& input, bool strict) const {
    QString text = scrubberString(input);
    // Kept to tell whether anything was replaced. Bytes that are not valid UTF-8 do not survive
    // the conversion to QString and back, so an untouched text must not be returned by that way.
    QString original = text;
    // Runs before the folder patterns, which would rewrite the home path so that it no longer
    // matched. The lookahead keeps a home of "/home/ab" from matching inside "/home/abc", and the
    // minimum length passes over a home of just "/".
    if (scrubberString(home).size() >= 2) {
        QRegularExpression pattern(QRegularExpression::escape(scrubberString(home)) + QStringLiteral("(?=[/\\s\"'<>:]|$)"), kUnicode);
        replaceAll(text, pattern, QStringLiteral("~"));
    }
    replaceAll(text, userFolderPattern(), QStringLiteral("/Users/[user]"));
    replaceAll(text, homeFolderPattern(), QStringLiteral("/home/[user]"));
    replaceAll(text, emailPattern(), QStringLiteral("[email removed]"));
    replaceAll(text, macPattern(), QStringLiteral("[address removed]"));
    replaceAll(text, ipv6Pattern(), QStringLiteral("[address removed]"));
    replaceAll(text, ipv4Pattern(), QStringLiteral("[address removed]"));
    for (const std::string& id : longestFirst(hardwareIDs)) {
        if (scrubberString(id).size() >= 6) text.replace(scrubberString(id), QStringLiteral("[id removed]"), Qt::CaseInsensitive);
    }
    // With "desk" first, "desk.local" would end as "[name removed].local"; the longest name goes
    // first to prevent that. Names under three characters are skipped, as they would turn up
    // inside ordinary words.
    for (const std::string& name : longestFirst(computerNames)) {
        if (scrubberString(name).size() >= 3) text.replace(scrubberString(name), QStringLiteral("[name removed]"), Qt::CaseInsensitive);
    }
    // The full name comes before its single words, so where it appears whole it leaves one marker
    // and not one per word.
    std::vector<std::string> names{fullName};
    if (strict) {
        names.push_back(userName);
        QString full = scrubberString(fullName);
        for (const QString& word : full.split(QLatin1Char(' '), Qt::SkipEmptyParts)) names.push_back(word.toStdString());
    }
    for (const std::string& name : names) {
        if (scrubberString(name).size() < 3) continue;
        // Only ASCII letters and digits count as part of a word here, so "sam" is found in
        // "sam_notes" but not in "sample".
        QRegularExpression pattern(
            QStringLiteral("(?<![A-Za-z0-9])") + QRegularExpression::escape(scrubberString(name)) + QStringLiteral("(?![A-Za-z0-9])"),
            kUnicode | QRegularExpression::CaseInsensitiveOption);
        replaceAll(text, pattern, name == userName ? QStringLiteral("[user]") : QStringLiteral("[name removed]"));
    }
    // Nothing identifying: the very bytes that came in.
    if (text == original) return input;
    return text.toStdString();
}

std::string BetaScrubber::scrubLogLine(const std::string& line) const {
    if (scrub(line, true) == line) return line;
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Splits at every blank and keeps empty pieces, so joining them again gives back the same
    // spacing.
    while (true) {
        auto end = line.find(' ', start);
        pieces.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    bool anyPieceChanged = false;
    // Starts at 1 because piece 0 is the stamp, which stays so that the line can still be placed
    // in time.
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        std::string& piece = pieces[i];
        if (scrub(piece, true) == piece) continue;
        anyPieceChanged = true;
        auto equals = piece.find('=');
        // Piece 1 is the event name and goes whole; a later pair keeps its key, so "user=abc"
        // becomes "user=removed". The word has no brackets, unlike the markers of scrub(), so it
        // fits the characters LogStore allows in names and values.
        piece = (i == 1 || equals == std::string::npos) ? "removed" : piece.substr(0, equals) + "=removed";
    }
    // What only the whole line shows (a name that spans a blank): every
    // piece after the stamp goes.
    if (!anyPieceChanged) {
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            pieces[i] = "removed";
        }
    }
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) out += ' ';
        out += pieces[i];
    }
    return out;
}

}  // namespace corvane
