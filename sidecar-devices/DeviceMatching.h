#pragma once
// Pairing USB iPads with Sidecar devices, and the order and reply of the list.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pallwick {

using Json = nlohmann::json;

// Precomposed, trimmed of whitespace and newlines at both ends, lower-cased.
std::string normalisedDeviceName(const std::string& name);

// The one record among `sidecar` with the USB record's normalised name and
// exactly its model; none when no record or more than one qualifies.
std::optional<Json> sidecarMatches(const Json& usbRecord, const std::vector<Json>& sidecar);

// The Sidecar record to reconnect at start-up: with a requested identifier
// the matched record that carries it, otherwise the one matched record that
// was used recently (none when there are several).
std::optional<Json> matchUSBiPadsToSidecar(const std::vector<Json>& usb, const std::vector<Json>& known,
                                           const std::vector<Json>& recent,
                                           const std::optional<std::string>& requested);

// The Finder's order of names (case-insensitive, numbers by value), then the
// "id" texts. Negative, zero or positive.
int compareDeviceRecords(const Json& lhs, const Json& rhs);

// The --list reply.
Json makeDeviceListReply(const std::optional<std::vector<Json>>& usb, bool sidecarDisplayOnline);

}  // namespace pallwick
