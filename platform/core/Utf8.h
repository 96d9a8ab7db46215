#pragma once
// Strict UTF-8: the one reading of bytes as text that every program of the
// bundle shares, so a line one side accepts is never refused by the other.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::utf8 {

// U+FFFD, what an invalid or truncated sequence reads as.
inline constexpr std::uint32_t kReplacement = 0xFFFD;

// The code point that starts at `bytes[at]`, and how many bytes it took.
// An overlong form, a surrogate, a value past U+10FFFF, a stray continuation
// byte or a sequence cut short reads as U+FFFD of one byte, so a walk never
// skips the valid text after it.
struct Decoded {
    std::uint32_t codePoint = kReplacement;
    std::size_t length = 1;
    bool valid = false;
};
Decoded decodeAt(std::string_view bytes, std::size_t at);

// True when every byte belongs to a well-formed sequence.
bool isValid(std::string_view bytes);

// `bytes` with each maximal ill-formed subsequence (the longest start of a
// sequence that could still have been well formed, else one byte) replaced
// by one U+FFFD, the Unicode standard's recommended count: text for a log
// line or a process path, whatever the bytes were.
std::string repaired(std::string_view bytes);

// Calls `visit(codePoint)` for each code point, U+FFFD for each invalid byte.
template <typename Visit>
void forEachCodePoint(std::string_view bytes, Visit&& visit) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Decoded d = decodeAt(bytes, i);
        visit(d.codePoint);
        i += d.length;
    }
}

}  // namespace platform::utf8
