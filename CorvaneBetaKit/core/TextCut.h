#pragma once
// Counting and cutting UTF-8 text by user-perceived characters (grapheme
// clusters), as the kit's limits are stated. Ill-formed sequences are
// repaired with the replacement character.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

std::size_t characterCount(std::string_view utf8);
// The first `count` characters.
std::string prefixCharacters(std::string_view utf8, std::size_t count);

}  // namespace corvane

namespace corvane {
// The characters of `utf8`, each as its UTF-8 text (ill-formed input repaired).
std::vector<std::string> splitCharacters(std::string_view utf8);
}  // namespace corvane
