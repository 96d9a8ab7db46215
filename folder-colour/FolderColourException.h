#pragma once
// An exception the system raised while Huemont used it. Thrown and caught
// inside this library only: the run turns it into its exit-5 reply.
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/core/Result.h"

namespace huemont {

class FolderColourException : public std::runtime_error {
public:
    explicit FolderColourException(const std::string& what) : std::runtime_error(what) {}
};

template <typename T>
T valueOrRaise(platform::Result<T> result) {
    if (!result.ok()) throw FolderColourException(result.error().message);
    return std::move(result).value();
}

inline void raiseOnError(const platform::Status& status) {
    if (!status.ok()) throw FolderColourException(status.error().message);
}

}  // namespace huemont
