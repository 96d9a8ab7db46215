#pragma once
// The built-in scenarios, generated at configure time from scenarios/*.json.
#include <string_view>
#include <vector>

namespace platform::sim {

struct ScenarioCatalogueEntry {
    std::string_view name;  // file name without ".json"
    std::string_view text;
};
const std::vector<ScenarioCatalogueEntry>& scenarioCatalogue();

}  // namespace platform::sim
