// Fuzzes what reaches a scaling session from outside: the bytes of its
// standard input (split into command lines) and the bytes of its request file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "resolution-worker/SessionCommands.h"
#include "resolution-worker/SessionRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);

    brannock::LineSplitter input;
    // Two reads, split in the middle, as a pipe may deliver them.
    input.append(bytes.substr(0, size / 2));
    input.append(bytes.substr(size / 2));
    std::string line;
    while (input.next(line)) {
        brannock::SessionCommand command = brannock::parseCommand(line);
        if (command.kind == brannock::CommandKind::Resize) (void)brannock::resizeArguments(command.words);
    }

    if (auto request = brannock::decodeSessionRequest(bytes)) (void)brannock::resumePosition(*request);
    return 0;
}
