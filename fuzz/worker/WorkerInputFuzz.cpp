// Fuzzes what reaches a scaling session from outside: the bytes of its
// standard input (split into command lines) and the bytes of its request file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "resolution-worker/SessionRequest.h"
#include "resolution-worker/protocol/Commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);

    brannock::protocol::CommandLines input;
    brannock::protocol::PortraitInput portrait;
    // Two reads, split in the middle, as a pipe may deliver them.
    for (std::string_view read : {bytes.substr(0, size / 2), bytes.substr(size / 2)}) {
        input.append(read);
        (void)portrait.append(read);
    }
    std::string line;
    while (input.next(line)) (void)brannock::protocol::decodeCommand(line);

    if (auto request = brannock::decodeSessionRequest(bytes)) (void)brannock::resumePosition(*request);
    return 0;
}
