/*
 * Compares feedback records, names their kinds and severities, and decides whether one may be
 * sent. canSend() is the gate: it measures the cleaned-up summary from trimmedSummary(), the
 * details as typed, and asks hasValidEmail() about the address. The functions keep no record state
 * and change nothing in the record, so a caller can run them after every keystroke.
 */
#include "CorvaneBetaKit/core/BetaFeedback.h"

#include <QRegularExpression>
#include <QString>

#include "CorvaneBetaKit/core/TextCut.h"

namespace corvane {

namespace {

bool canonicallyEqual(const std::string& a, const std::string& b) {
    // Equal bytes skip the Unicode work. Otherwise both texts are composed first, so "é" as one
    // code point equals "e" followed by a combining accent.
    if (a == b) return true;
    return QString::fromUtf8(a).normalized(QString::NormalizationForm_C) ==
           QString::fromUtf8(b).normalized(QString::NormalizationForm_C);
}

}  // namespace

bool BetaFeedback::operator==(const BetaFeedback& other) const {
    return kind == other.kind && severity == other.severity && canonicallyEqual(summary, other.summary) &&
           canonicallyEqual(details, other.details) && canonicallyEqual(email, other.email) &&
           includeDiagnostics == other.includeDiagnostics && afterCrash == other.afterCrash;
}

std::string_view toString(BetaFeedback::Kind kind) {
    switch (kind) {
        case BetaFeedback::Kind::problem: return "problem";
        case BetaFeedback::Kind::confusing: return "confusing";
        case BetaFeedback::Kind::idea: return "idea";
        case BetaFeedback::Kind::love: return "love";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "problem";
}

std::string_view toString(BetaFeedback::Severity severity) {
    switch (severity) {
        case BetaFeedback::Severity::minor: return "minor";
        case BetaFeedback::Severity::annoying: return "annoying";
        case BetaFeedback::Severity::blocking: return "blocking";
    }
    return "minor";
}

std::string_view title(BetaFeedback::Kind kind) {
    switch (kind) {
        case BetaFeedback::Kind::problem: return "Problem";
        case BetaFeedback::Kind::confusing: return "Confusing";
        case BetaFeedback::Kind::idea: return "Idea";
        case BetaFeedback::Kind::love: return "Love it";
    }
    return "Problem";
}

std::string_view title(BetaFeedback::Severity severity) {
    switch (severity) {
        case BetaFeedback::Severity::minor: return "Minor";
        case BetaFeedback::Severity::annoying: return "Annoying";
        case BetaFeedback::Severity::blocking: return "Stops me working";
    }
    return "Minor";
}

// Searches through toString(), so the spelling has one home: "idea" is found, while "Idea" gives
// nothing. A new kind must also join `allKinds`, or its name is never recognised here.
std::optional<BetaFeedback::Kind> kindFromString(std::string_view raw) {
    for (auto kind : allKinds)
        if (toString(kind) == raw) return kind;
    return std::nullopt;
}

std::optional<BetaFeedback::Severity> severityFromString(std::string_view raw) {
    for (auto severity : allSeverities)
        if (toString(severity) == raw) return severity;
    return std::nullopt;
}

namespace {

bool isFeedbackNewline(char16_t c) { return c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r' || c == 0x85 || c == 0x2028 || c == 0x2029; }

}  // namespace

std::string trimmedSummary(const BetaFeedback& feedback) {
    QString text = QString::fromStdString(feedback.summary);
    // Breaks turn into blanks before the trimming, so those at the ends go too: "\nHi\r\n" becomes
    // " Hi  " and then "Hi".
    for (qsizetype i = 0; i < text.size(); ++i)
        if (isFeedbackNewline(text[i].unicode())) text[i] = u' ';
    // Horizontal white space at both ends.
    qsizetype start = 0, end = text.size();
    auto horizontal = [](QChar c) { return c == u'\t' || (c.isSpace() && !isFeedbackNewline(c.unicode())); };
    while (start < end && horizontal(text[start])) ++start;
    while (end > start && horizontal(text[end - 1])) --end;
    return text.mid(start, end - start).toStdString();
}

bool hasValidEmail(const BetaFeedback& feedback) {
    QString email = QString::fromStdString(feedback.email).trimmed();
    // The address is optional, so an empty or blank one counts as valid.
    if (email.isEmpty()) return true;
    static const QRegularExpression pattern(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]{2,}$"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    return pattern.match(email).hasMatch();
}

bool canSend(const BetaFeedback& feedback) {
    std::string summary = trimmedSummary(feedback);
    if (summary.empty()) return false;
    // The limits are inclusive: 200 characters pass, 201 don't. Blanks at the ends of the summary
    // don't count, those in the details do.
    if (characterCount(summary) > static_cast<std::size_t>(BetaFeedback::summaryLimit)) return false;
    if (characterCount(feedback.details) > static_cast<std::size_t>(BetaFeedback::detailsLimit)) return false;
    return hasValidEmail(feedback);
}

}  // namespace corvane
