#include "platform/core/Utf8.h"

namespace platform::utf8 {

namespace {

// The sequence that starts at `bytes[at]`, by the standard's table of
// well-formed sequences (the second byte's range rules out overlong forms,
// surrogates and values past U+10FFFF): its length when it is well formed,
// else the length of its maximal ill-formed start, at least one byte.
struct Sequence {
    std::size_t length = 1;
    bool valid = false;
};

Sequence sequenceAt(std::string_view bytes, std::size_t at) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead < 0x80) return {1, true};
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        else if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        else if (lead == 0xF4) high = 0x8F;
    } else {
        return {};
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (at + k >= bytes.size()) return {k, false};
        const auto next = static_cast<unsigned char>(bytes[at + k]);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return {k, false};
    }
    return {length, true};
}

}  // namespace

Decoded decodeAt(std::string_view bytes, std::size_t at) {
    const Sequence sequence = sequenceAt(bytes, at);
    if (!sequence.valid) return {};
    const auto lead = static_cast<unsigned char>(bytes[at]);
    static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    std::uint32_t cp = lead & kLeadBits[sequence.length];
    for (std::size_t k = 1; k < sequence.length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(bytes[at + k]) & 0x3F);
    return {cp, sequence.length, true};
}

bool isValid(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Sequence sequence = sequenceAt(bytes, i);
        if (!sequence.valid) return false;
        i += sequence.length;
    }
    return true;
}

std::string repaired(std::string_view bytes) {
    static constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Sequence sequence = sequenceAt(bytes, i);
        if (sequence.valid) out.append(bytes, i, sequence.length);
        else out += kReplacementBytes;
        i += sequence.length;
    }
    return out;
}

}  // namespace platform::utf8
