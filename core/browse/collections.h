// The Lightroom collections the plug-in mirrors, as the collection view
// reads them: each collection with figures from its analysed member photos,
// and the shots of one collection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/browse/shots.h"
#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::browse {

// One (member photo, box) pair of a collection.
struct DetRow {
    std::string lr_id;
    std::optional<std::string> country_code;
    std::string state;
    std::optional<std::string> species;  // validated form, else validated species
    std::string candidates;              // JSON text, "[]" when none
    std::optional<std::int32_t> rating;
    bool edited = false;
    float aesthetics = 0;
    std::int64_t thumb_version = 0;
    // The box, which decides between boxes of one photo with equal cover keys.
    std::int64_t detection_id = 0;
};

// Which box makes the better cover: clamped rating, edited, reviewed, then
// aesthetics. A NaN score ranks below every number and equal to another NaN,
// so covers sort under a strict weak order.
std::weak_ordering cover_key_compare(const DetRow& a, const DetRow& b);

struct Cover {
    std::string lr_id;
    std::int64_t thumb_version = 0;
};

struct CollectionRow {
    std::string id, name, set_path, kind;
    std::vector<Cover> covers;  // at most four, best first
    std::optional<std::string> country_code;
    std::int64_t total_photos = 0;
    std::uint64_t photos = 0;
    std::uint64_t species = 0;
};

// The collections of one catalog (every catalog without one), ordered by set
// path then name. Any failed query fails the whole list. `after_each`, when
// given, is called with the number of collections done after each one's
// member query: a test holds the listing open mid-way through it.
Result<std::vector<CollectionRow>> list_collections(db::Connection& conn, const std::optional<std::string>& catalog,
                                                    const std::function<void(std::size_t)>& after_each = {});

// {"id", "name", "setPath", "kind", "photos", "totalPhotos", "species",
// "covers" of {"lrId", "thumbVersion"}, "countryCode" (null when none)}.
nlohmann::json collection_row_json(const CollectionRow& row);

// Every box of every analysed member photo of one collection, in the order
// the database returns them.
Result<std::vector<DetRow>> member_detections(db::Connection& conn, const std::string& collection_id);

// The collection's photos with an identified box, one shot each, newest
// capture first (photos without a capture time last), then by photo id.
Result<std::vector<ShotRow>> collection_shots(db::Connection& conn, const std::string& collection_id);

}  // namespace quillo_core::browse
