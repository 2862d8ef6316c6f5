// The geographic prior's shared vocabulary: the photo's place, the range
// class of a candidate, the domestic-species test, and the two steps that
// re-weight and reorder candidates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quillo_core::geo_prior {

// The point of a photo, built only from valid coordinates.
struct Place {
    std::optional<std::int64_t> accuracy_m;
    double lat = 0;
    double lon = 0;
};

// Range class of one candidate; the numbers are stored and compared.
enum class GeoStatus : std::uint8_t {
    present = 0,
    distant = 1,
    unlikely = 2,
    unbadged_damped = 3,
    unbadged = 4,
    domestic = 5,
};

// True for the domestic species; Canis lupus with the breed "wolf" is wild.
bool is_domestic(std::string_view scientific_name, std::optional<std::string_view> breed);

// Multiplies every score by its status factor and renormalises (in place);
// leaves the scores alone when the weights do not sum to a positive number.
void reweight(std::vector<std::tuple<float, GeoStatus, double>>& items);

// The order of positions: by prior score in tiers (a ratio above 3 or a
// non-positive score starts a tier); within a tier a present or domestic
// entry rises past entries with a smaller posterior score.
std::vector<std::size_t> constrained_order(const std::vector<float>& prior,
                                           const std::vector<float>& posterior,
                                           const std::vector<std::pair<GeoStatus, double>>& statuses);

}  // namespace quillo_core::geo_prior
