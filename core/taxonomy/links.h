// Addresses of a species' pages on the public naturalist sites.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quillo_core::taxonomy {

struct ExternalLinks {
    std::optional<std::string> inat, wikidata, ebird, gbif;
    bool is_bird = false;
    bool operator==(const ExternalLinks&) const = default;
};
// Members sorted by name: "ebird", "gbif", "inat", "isBird", "wikidata".
nlohmann::json to_json(const ExternalLinks& l);

}  // namespace quillo_core::taxonomy
