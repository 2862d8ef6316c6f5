// The derived place columns of `images` that the background geography passes
// keep current: the country code and name computed from a photo's point, and
// the nearest-place label `geo_city` (NULL = to compute, "" = nothing within
// reach, other text = the label). Every function runs on the connection the
// caller holds (the writer); failures are returned.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::store {

struct PlacedPhoto {
    std::int64_t id = 0;
    double lat = 0;
    double lon = 0;
    std::string country_code;            // empty for the photos without one
    std::optional<std::string> country;  // the stored country name
};

// Photos with a point and no country code (NULL or empty).
Result<std::vector<PlacedPhoto>> photos_without_country(db::Connection& conn);

// Photos with a point and a country code that were not placed by hand.
Result<std::vector<PlacedPhoto>> photos_with_automatic_country(db::Connection& conn);

// Sets the code; the name only where it is empty.
Result<> fill_country(db::Connection& conn, std::int64_t id, std::string_view code, std::string_view name);

// Replaces code and name, and queues the photo's place label again (the
// label carries the country).
Result<> replace_country(db::Connection& conn, std::int64_t id, std::string_view code, std::string_view name);

// A country a pass computed for one photo.
struct CountryFix {
    std::int64_t id = 0;
    std::string code;
    std::string name;
};

// `fill_country` for every fix, in one statement over a temporary table, in
// one transaction (the caller's, when one is open): all are written or none.
// The number of photos updated.
Result<std::int64_t> fill_countries(db::Connection& conn, std::span<const CountryFix> fixes);

// `replace_country` for every fix, the same way.
Result<std::int64_t> replace_countries(db::Connection& conn, std::span<const CountryFix> fixes);

// Up to `limit` photos with a point and no label, ordered by half-degree
// cell (so a cell's photos come one after the other), leaving out `skip`.
Result<std::vector<PlacedPhoto>> photos_without_place_label(db::Connection& conn, std::int64_t limit,
                                                            const std::vector<std::int64_t>& skip);

// The number of photos with a point and no label.
Result<std::int64_t> count_photos_without_place_label(db::Connection& conn);

// Queues every photo's label again; the number of labels cleared.
Result<std::int64_t> clear_place_labels(db::Connection& conn);

struct PlaceLabel {
    std::int64_t id = 0;
    std::string label;
};

// Stores the labels in one transaction, in statements of at most 500 rows.
// On failure the transaction is rolled back and nothing is stored.
Result<> write_place_labels(db::Connection& conn, std::span<const PlaceLabel> labels);

// Stores one label on its own.
Result<> write_place_label(db::Connection& conn, const PlaceLabel& label);

}  // namespace quillo_core::store
