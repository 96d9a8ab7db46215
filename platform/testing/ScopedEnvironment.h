/*
 * Notes a variable's value, or its absence, before each change and replays the notes at
 * destruction.
 */
#pragma once
// Environment variables a test changes (HOME, XDG_*, …), put back as they
// were when the test's scope ends, failed assertions included.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::testing {

class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void set(const char* name, const std::string& value) {
        remember(name);
        ::setenv(name, value.c_str(), 1);
    }
    void unset(const char* name) {
        remember(name);
        ::unsetenv(name);
    }
    ~ScopedEnvironment() {
        // Newest first, so that a variable changed twice ends at its first value: HOME going from
        // a to b to c is noted as a, b and put back to b, then a.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

private:
    void remember(const char* name) {
        const char* old = ::getenv(name);
        // An absent value means the variable was not set, which is kept apart from set but empty.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace platform::testing
