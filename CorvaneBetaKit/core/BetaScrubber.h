#pragma once
// Removes what could identify the tester or the machine from every text that
// leaves in a report: the home folder, user folder paths, e-mail, MAC and IP
// addresses, hardware identifiers, computer names and the user's names.
// Gathered fresh for each report; never stored.
#include <string>
#include <vector>

namespace corvane {

struct BetaScrubber {
    std::string home;
    std::string userName;
    std::string fullName;
    std::vector<std::string> computerNames;
    std::vector<std::string> hardwareIDs;

    // This user and machine: the home folder, the login and full name (the
    // user database), the host name and its first label with and without
    // ".local", the machine id and the board serial when readable.
    static BetaScrubber current();

    // Free-text mode (strict false) for what the tester wrote; strict mode
    // also removes the login name and each word of the full name.
    std::string scrub(const std::string& text, bool strict) const;
    // A log line that keeps its shape: stamp, event name, key=value pairs.
    std::string scrubLogLine(const std::string& line) const;
};

}  // namespace corvane
