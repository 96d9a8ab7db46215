#pragma once
// The vistrel-sim words of the world's concerns: one entry per concern
// (ConcernWords.cpp), so the tool's parsing, printing and usage text come
// from one table.
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/Protocol.h"

namespace platform::sim {

struct ConcernWords {
    const char* usage;  // lines of the usage text
    // The request for a command line of this concern's words; none for other
    // words; throws std::invalid_argument for a bad one.
    std::optional<Json> (*request)(const std::string& command, const std::vector<std::string>& arguments);
    // Whether the word's result is printed (as JSON) without --json.
    bool (*printsResult)(const std::string& command, const std::vector<std::string>& arguments);
    // The text printed for a result without --json, when the word has one
    // (empty: the JSON is printed as above).
    std::string (*text)(const std::string& command, const std::vector<std::string>& arguments,
                        const Json& result) = nullptr;
};

const std::vector<ConcernWords>& concernWords();

}  // namespace platform::sim
