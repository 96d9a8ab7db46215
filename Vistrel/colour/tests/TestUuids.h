#pragma once
#include <cstdio>
#include <string>

namespace vistrel {

// A well-formed custom-colour identifier that differs by `i`.
inline std::string uuid(int i) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", i);
    return text;
}

}  // namespace vistrel
