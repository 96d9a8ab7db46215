/*
 * Counts, cuts and splits UTF-8 text at grapheme boundaries. Counting and prefix cutting answer
 * plain ASCII from its byte count; other text is decoded to a QString and walked with a boundary
 * finder. The finder's positions are UTF-16 units, not bytes, so a cut has to be made on the
 * QString and then converted back. Splitting takes the decoded route for ASCII as well.
 */
#include "CorvaneBetaKit/core/TextCut.h"

#include <QString>
#include <QTextBoundaryFinder>

namespace corvane {

namespace {

// ASCII without CR: one byte is one character (CR LF is one character).
bool isSimpleAscii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80 || c == '\r') return false;
    return true;
}

QString decoded(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

}  // namespace

std::size_t characterCount(std::string_view utf8) {
    if (isSimpleAscii(utf8)) return utf8.size();
    QString text = decoded(utf8);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    std::size_t count = 0;
    while (finder.toNextBoundary() >= 0) ++count;
    return count;
}

std::string prefixCharacters(std::string_view utf8, std::size_t count) {
    if (isSimpleAscii(utf8)) return std::string(utf8.substr(0, count));
    QString text = decoded(utf8);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    std::size_t seen = 0;
    qsizetype end = 0;
    while (seen < count && finder.toNextBoundary() >= 0) {
        end = finder.position();
        ++seen;
    }
    // The finder ran out first, so the cut is the whole text: "é" with a count of 5 leaves seen at
    // 1 and end at 1.
    if (seen < count) end = text.size();
    if (end == text.size() && text.toUtf8().size() == static_cast<qsizetype>(utf8.size())) return std::string(utf8);
    return text.left(end).toStdString();
}

}  // namespace corvane

namespace corvane {

std::vector<std::string> splitCharacters(std::string_view utf8) {
    std::vector<std::string> out;
    QString text = decoded(utf8);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (finder.toNextBoundary() >= 0) {
        qsizetype end = finder.position();
        // The test for end > start keeps empty pieces out of the result.
        if (end > start) out.push_back(text.mid(start, end - start).toStdString());
        start = end;
    }
    return out;
}

}  // namespace corvane
