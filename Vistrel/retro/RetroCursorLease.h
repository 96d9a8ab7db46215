#pragma once
// The pointer colour and the lease the retro pointer publishes to the
// recovery guard ("cursor.json").
#include <cstdint>
#include <optional>

#include "platform/core/JsonFwd.h"

namespace vistrel {

struct RetroCursorStyle {
    double red = 0;
    double green = 0;
    double blue = 0;
    bool classic = false;
    bool operator==(const RetroCursorStyle&) const = default;
};

struct RetroCursorLease {
    std::int64_t index = -1;  // catalogue position of the replaced system cursor; -1 none
    RetroCursorStyle style;
    std::optional<bool> nativeHidden;
    bool operator==(const RetroCursorLease&) const = default;
};

// Coded forms. Decoding answers none for anything that is not the record
// (missing or mistyped required keys); unknown keys are ignored and a null
// optional counts as absent.
platform::json::Json toJson(const RetroCursorStyle& style);
platform::json::Json toJson(const RetroCursorLease& lease);
std::optional<RetroCursorStyle> retroCursorStyleFromJson(const platform::json::Json& value);
std::optional<RetroCursorLease> retroCursorLeaseFromJson(const platform::json::Json& value);

}  // namespace vistrel
