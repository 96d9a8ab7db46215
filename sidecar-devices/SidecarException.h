#pragma once
// An exception a framework raised while Pallwick used it. Thrown and caught
// inside this library only: the run turns it into its exit-5 reply.
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/core/Result.h"

namespace pallwick {

class SidecarException : public std::runtime_error {
public:
    explicit SidecarException(const std::string& what) : std::runtime_error(what) {}
};

template <typename T>
T valueOrRaise(platform::Result<T> result) {
    if (!result.ok()) throw SidecarException(result.error().message);
    return std::move(result).value();
}

inline void raiseOnError(const platform::Status& status) {
    if (!status.ok()) throw SidecarException(status.error().message);
}

}  // namespace pallwick
