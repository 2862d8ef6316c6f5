// The place stage of the ingest road: the country a photo's coordinates lie
// in (unless its source already knows it), and the place its IPTC texts
// name. Both the file road and the plug-in's pushed photos file a photo
// under the same place rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/analysis/ingest_types.h"
#include "core/db/duckdb.h"
#include "core/support/error.h"
#include "app/analysis/analysis_context.h"

namespace quillo_tauri::server {

// A country as stored: its name and its ISO code, each absent when unknown.
struct Country {
    std::optional<std::string> name;
    std::optional<std::string> code;
};

// The country of a frame: the country index's answer for `point` (the
// frame's mappable coordinates, none when it has no usable ones), replaced
// by the country the source already knows. Writes the lookup's timing line
// when the frame carried coordinates.
Country country_of_frame(const AnalysisContext& state, const AcquiredFrame& frame,
                         std::optional<std::pair<float, float>> point, const IngestIdentity& identity,
                         std::string_view lr_id);

// The place the IPTC texts name: the first text that is not blank and not a
// placeholder road name among location, city, and state (the state only for
// a photo without coordinates: with them the nearest-city naming does
// better); none when there is no such text.
std::optional<std::string> iptc_place_text(const std::optional<std::string>& location,
                                           const std::optional<std::string>& city,
                                           const std::optional<std::string>& state, bool has_point);

// The IPTC country code as stored: trimmed and upper-cased; none when blank.
std::optional<std::string> iptc_country_code(const std::optional<std::string>& code);

// The photo's place from its IPTC texts, unless it was placed by hand (then
// nothing, country code included): `images.location` takes the first text
// that is not blank and not a placeholder road name (location, else city,
// else state but only for a photo without coordinates), or is cleared when
// there is none; an empty `country_code` takes the upper-cased code, a
// stored one is kept.
quillo_core::Result<> apply_iptc_place(quillo_core::db::Connection& conn, std::string_view lr_id,
                                       const std::optional<std::string>& location,
                                       const std::optional<std::string>& city,
                                       const std::optional<std::string>& state,
                                       const std::optional<std::string>& country_code);

}  // namespace quillo_tauri::server
