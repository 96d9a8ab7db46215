#pragma once
// One run of the folder colour tool: the option word and its arguments in,
// one reply object and an exit status out.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "folder-colour/FolderColourState.h"
#include "platform/core/Json.h"

namespace platform {
class FinderTint;
}

namespace huemont {

struct FolderColourReply {
    Json body;
    int exitCode = 0;
};

// Runs `arguments` (the program path first). `finder` may be null: the
// configuration is then unavailable. The restore record lives under
// `applicationSupport`. Never throws.
FolderColourReply runFolderColourCommand(const std::vector<std::string>& arguments, platform::FinderTint* finder,
                                         const std::string& applicationSupport);

// Writes the object as compact JSON with sorted keys and a newline, then
// flushes; writes nothing when it cannot be serialised.
void printFolderColourReply(const Json& body, std::FILE* out = stdout);

// A colour component argument: a complete decimal number, finite, 0 through 1.
std::optional<double> parseColourComponent(const std::string& text);

}  // namespace huemont
