#pragma once
// How many times longer our own programs take in this build than in a normal
// one. Under AddressSanitizer every memory access is checked, and every
// process start maps the runtimes' shadow memory and ends with a leak scan (a
// worker sub-step of 0.15 s takes over a second), so a time limit that bounds
// real work of a program of ours (a child's time limit, a test's deadline for
// a real process) is multiplied by it. Timed rules (a silence, a recovery
// window, a settle time) are not: they keep their durations in every build.
// 1 in a normal build.

#if defined(__SANITIZE_ADDRESS__)
#define VISTREL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VISTREL_ADDRESS_SANITIZER 1
#endif
#endif

namespace platform {

#ifdef VISTREL_ADDRESS_SANITIZER
inline constexpr double kBuildSlowdown = 5.0;
#else
inline constexpr double kBuildSlowdown = 1.0;
#endif

}  // namespace platform
