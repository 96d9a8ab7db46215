#pragma once
// One piece of tester feedback. The record keeps any length; the report cuts
// and the form limits.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct BetaFeedback {
    enum class Kind { problem, confusing, idea, love };
    enum class Severity { minor, annoying, blocking };

    static constexpr int summaryLimit = 200;
    static constexpr int detailsLimit = 20000;

    Kind kind = Kind::problem;
    std::optional<Severity> severity;
    std::string summary;
    std::string details;
    std::string email;
    bool includeDiagnostics = false;
    bool afterCrash = false;

    // Field by field in declaration order; texts compare canonically (NFC).
    bool operator==(const BetaFeedback& other) const;
};

// Pure properties of a record. The summary on one line: every line break a
// blank (CR LF gives two), horizontal white space trimmed at both ends.
std::string trimmedSummary(const BetaFeedback& feedback);
// No address, or one shaped like an address once trimmed.
bool hasValidEmail(const BetaFeedback& feedback);
// A summary of 1 to 200 characters, details of at most 20000 and a valid address.
bool canSend(const BetaFeedback& feedback);

// Raw values and titles. fromString is exact and case-sensitive.
std::string_view toString(BetaFeedback::Kind kind);
std::string_view toString(BetaFeedback::Severity severity);
std::string_view title(BetaFeedback::Kind kind);
std::string_view title(BetaFeedback::Severity severity);
std::optional<BetaFeedback::Kind> kindFromString(std::string_view raw);
std::optional<BetaFeedback::Severity> severityFromString(std::string_view raw);
inline constexpr std::array<BetaFeedback::Kind, 4> allKinds{BetaFeedback::Kind::problem, BetaFeedback::Kind::confusing,
                                                            BetaFeedback::Kind::idea, BetaFeedback::Kind::love};
inline constexpr std::array<BetaFeedback::Severity, 3> allSeverities{
    BetaFeedback::Severity::minor, BetaFeedback::Severity::annoying, BetaFeedback::Severity::blocking};

}  // namespace corvane
