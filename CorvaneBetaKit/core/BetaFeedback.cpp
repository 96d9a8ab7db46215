#include "CorvaneBetaKit/core/BetaFeedback.h"

#include <QString>

namespace corvane {

namespace {

bool canonicallyEqual(const std::string& a, const std::string& b) {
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

}  // namespace corvane
