// The shooting facts a source gives for many photos of one catalog at once
// (direct catalog scans, the metadata refresh batch), stored in a few
// statements instead of one update per photo.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/db/duckdb.h"
#include "core/decode/image_source/photo_meta.h"
#include "core/store/source_metadata.h"
#include "core/support/error.h"

namespace quillo_core::geo {
class GeoIndex;
}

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

// Stores `facts` on the photos of `catalog` (the rules are
// `store::apply_source_facts`'s) and, when photos moved and the country
// index is loaded, fills the countries the moves left empty. The caller holds
// the writer; the first failing statement's error is returned.
quillo_core::Result<quillo_core::store::SourceFactsOutcome> apply_source_metadata_with(
    quillo_core::db::Connection& conn, const quillo_core::geo::GeoIndex* geo_index, std::string_view catalog,
    const std::map<std::string, SourceFacts>& facts, bool overwrite_labels);

}  // namespace quillo_tauri::server
