#pragma once
// Result<T>: a value or an Error. Operations that can fail return one; no
// exceptions cross module boundaries.
#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform {

struct Error {
    std::string message;               // user-facing text, exactly as worded where it is shown
    std::optional<std::int64_t> code;  // platform or protocol code, when there is one
    std::string domain;                // the error's domain ("posix", "sim", ...), may be empty

    Error() = default;
    explicit Error(std::string text) : message(std::move(text)) {}
    Error(std::string text, std::int64_t errorCode, std::string errorDomain = {})
        : message(std::move(text)), code(errorCode), domain(std::move(errorDomain)) {}

    // An error made from errno: message is strerror, domain "posix".
    static Error fromErrno(int err, const std::string& context = {});
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    // Anything T is made from (a string literal for Result<std::string>, ...).
    template <typename U,
              std::enable_if_t<!std::is_same_v<std::decay_t<U>, T> && !std::is_same_v<std::decay_t<U>, Error> &&
                                   !std::is_same_v<std::decay_t<U>, Result> && std::is_constructible_v<T, U&&>,
                               int> = 0>
    Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(state_); }
    const T& value() const& { assert(ok()); return std::get<0>(state_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { assert(!ok()); return std::get<1>(state_); }

    T valueOr(T fallback) const& { return ok() ? std::get<0>(state_) : std::move(fallback); }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}
    static Result success() { return Result(); }

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { assert(!ok()); return *error_; }

private:
    std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace platform
