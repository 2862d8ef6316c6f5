// What metadata write-back needs to know of a photo's place.
#pragma once

#include <optional>
#include <string>

namespace quillo_core::metadata_sync {

struct LocationFacts {
    std::optional<double> lat;
    std::optional<double> lon;
    std::optional<std::string> country;
    std::optional<std::string> country_code;
    // Placed by hand, and by no trip.
    bool manual = false;
    // Placed at its country's centre (accuracy 500,000 m): only the country
    // is known.
    bool country_level = false;
    bool operator==(const LocationFacts&) const = default;
};

}  // namespace quillo_core::metadata_sync
