// The geographic prior's own vocabulary: the photo's place as the priors see
// it, the range status of a candidate with its factor and badge, the
// domestic-species test, and the two steps that re-weight and reorder a
// candidate list. Pure: no database, no taxonomy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quillo_core::geo_prior {

// The point of a photo.
struct Place {
    std::optional<std::int64_t> accuracy_m;  // horizontal accuracy; absent when unknown
    double lat = 0;
    double lon = 0;

    // A place only when both coordinates are present and finite, within
    // ±90 / ±180, and not the null point (both below 1e-6 in magnitude):
    // a camera without a fix writes (0, 0).
    static std::optional<Place> make(std::optional<double> lat, std::optional<double> lon,
                                     std::optional<std::int64_t> accuracy_m);

    // The neighbourhood radius in one-degree cells: ceil(accuracy / 111 km)
    // within 1..12, and 1 without a positive accuracy.
    std::int32_t ring() const;
};

// The cell that never counts as range: its south-west corner is (0°, 0°),
// where records without coordinates pile up.
inline constexpr std::int32_t kNullCell = 32670;

// The key of the one-degree cell holding (lat, lon): rows of latitude lie 361
// keys apart while the longitude index runs 0..359.
std::int32_t cell_key(double lat, double lon);

// The geographic status of one candidate.
enum class GeoStatus : std::uint8_t {
    present,          // a range cell lies in the photo's neighbourhood
    distant,          // nearest range cell centre at most 1,000 km away
    unlikely,         // nearest range cell centre farther away
    unbadged_damped,  // no range at all (and not domestic)
    domestic,         // a domestic species: found wherever people are
};

// A status with the distance in km that goes with it (0 when none).
using StatusKm = std::pair<GeoStatus, double>;

// The prior factor of a status: 1, 1/3 or 1/√3, each a single-precision
// value widened to double.
double status_factor(GeoStatus s);
// The badge shown for a status; none for unbadged_damped.
std::optional<std::string> status_badge(GeoStatus s);
// Whether a status keeps its distance (present, distant, unlikely).
bool status_keeps_km(GeoStatus s);
// Whether a candidate of this status may rise in `constrained_order`.
bool status_may_rise(GeoStatus s);
// Rank for choosing the best status of a group: present = domestic (0) <
// distant < unlikely < unbadged_damped.
int status_rank(GeoStatus s);

// True for the domestic species (names compared without ASCII case after
// trimming); "Canis lupus", exactly so written, with the breed "wolf" is wild.
bool is_domestic(std::string_view name, std::optional<std::string_view> breed);

// Multiplies every max(score, 0) by its status factor and renormalises the
// scores to sum 1; leaves them unchanged when the weights do not sum to a
// finite positive number.
void reweight(std::vector<std::tuple<float, GeoStatus, double>>& candidates);

// The order in which to list the candidates, as indices. The classifier's
// order (by `base`, highest first, stable) is cut into runs wherever a score
// is not positive or more than three times smaller than the one before;
// inside a run a present or domestic candidate rises past those with a
// smaller `next` score. A clear classifier lead is therefore never overturned.
// The three lists have the same length.
std::vector<std::size_t> constrained_order(const std::vector<float>& base, const std::vector<float>& next,
                                           const std::vector<StatusKm>& statuses);

// The (catalogue id, confidence) pairs of a stored classifier candidate list,
// with the common name each id carried. Elements whose "catalogId" is not a
// signed 64-bit integer are skipped; a missing confidence counts 0; the first
// non-empty "commonName" of an id is kept.
struct CandidatePairs {
    std::vector<std::pair<std::int64_t, float>> pairs;
    std::map<std::int64_t, std::string> common_names;
};
// None when the text is not a JSON array.
std::optional<CandidatePairs> candidate_pairs(std::string_view candidates_json);
// The same from a parsed array (anything else gives no pairs).
CandidatePairs candidate_pairs(const nlohmann::json& array);

}  // namespace quillo_core::geo_prior
