// The shooting facts a source gives for many photos of one catalog at once
// (the catalog refresh of a direct run, the metadata refresh batch), planned
// by one set of rules and stored in a few statements instead of one update
// per photo.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/db/duckdb.h"
#include "core/decode/image_source/photo_meta.h"
#include "core/places/country_index.h"
#include "core/store/source_metadata.h"
#include "core/support/error.h"

namespace quillo_tauri::server {

// What the source says of one photo: its EXIF-like facts, and its colour
// label text when it has one.
struct SourceFacts {
    quillo_core::image_source::PhotoMeta meta;
    std::optional<std::string> color_label;
};

// The facts as stored: a point only when both coordinates are finite, on
// the globe and not exactly (0, 0) (which sources write for "no GPS");
// aperture and shutter in their canonical text, a blank serial none, the
// rating clamped to 0..5, the label one of the known colours or none.
quillo_core::store::SourceFactsRow source_facts_row(const std::string& lr_id, const SourceFacts& facts);

// What a source says of one photo of a refresh, as it is to be stored: its
// facts, whether it holds no usable position (a position it removed), and
// its place texts (the place with and without a point, the country code
// and the country).
struct CatalogValues {
    quillo_core::store::SourceFactsRow facts;
    bool no_gps = false;
    std::optional<std::string> place_with_point, place_without_point, code, country;
};

// The country of each point looked up during a refresh: photos share a
// handful of points, and a point far from every outline costs a search of
// every country's edges.
using PointCountries = std::unordered_map<std::uint64_t, quillo_core::geo::GeoResult>;

// Some photos with the values they are to be stored with: the facts and
// positions alone, and the same with the place texts and countries on top.
struct TranchePlan {
    std::vector<quillo_core::store::RefreshedPhoto> facts_only;
    std::vector<quillo_core::store::RefreshedPhoto> with_places;
    quillo_core::store::SourceFactsOutcome outcome;
};

// The rules of a metadata refresh, for every source that refreshes known
// photos: computes their stored values from one read of what is stored
// (`stored`, each photo's values in `values` by lr_id), in the order the
// rules build on each other: the facts; a trip placement undone where the
// source now gives its own point; a point that moved (its country, code,
// city and verdicts cleared, the country found again from the point when
// the index is given); a position the source no longer holds cleared (for
// `no_gps`); then, with `places`, the place text, the missing code and a
// changed country in its canonical form. A photo placed by hand keeps its
// point and its place. `with_places` stays empty without `places`.
TranchePlan plan_tranche(const quillo_core::geo::GeoIndex* geo_index, PointCountries& lookups,
                         const std::vector<quillo_core::store::StoredPlace>& stored,
                         const std::unordered_map<std::string, CatalogValues>& values, bool places);

// Stores `facts` on the photos of `catalog` by the refresh's rules
// (`plan_tranche`, without place texts and without clearing a position a
// source read photo by photo does not give) and, when photos moved and the
// country index is loaded, fills the countries still empty. With
// `overwrite_labels` the source's rating and label replace the stored ones
// (an absent one clears it); without, an absent one keeps the stored value.
// The caller holds the writer; the first failing statement's error is
// returned.
quillo_core::Result<quillo_core::store::SourceFactsOutcome> apply_source_metadata_with(
    quillo_core::db::Connection& conn, const quillo_core::geo::GeoIndex* geo_index, std::string_view catalog,
    const std::map<std::string, SourceFacts>& facts, bool overwrite_labels);

}  // namespace quillo_tauri::server
