// The analysis document of one photo (what the analysis block written into
// its files says): one record per detection with its review status and
// taxa, and the photo-level facts.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/duckdb.h"
#include "core/metadata/analysis_block/analysis_block.h"
#include "core/metadata/metadata_sync/templates.h"
#include "core/store/name_choices.h"
#include "core/store/write_back_rows.h"
#include "core/taxonomy/taxonomy_db.h"

namespace quillo_core::keywords {

// What the document needs of the database, read under the writer lock.
struct AnalysisFromDb {
    std::vector<store::AnalysisDetectionRow> rows;
    std::optional<std::string> area_frame;  // "dxoRendering" for a DxO frame
    std::vector<std::string> languages;     // the common-name cascade
    // Loaded only when a row is validated or overridden.
    store::SpeciesNameChoices choices;
};

// Reads photo `lr_id`'s detections on `conn` (held by the caller), with
// `primary` the naming language; none when the photo has no row.
std::optional<AnalysisFromDb> load_analysis_rows(db::Connection& conn, std::string_view lr_id,
                                                 std::string_view primary);
// The same made from the photo's rows read at once and the chosen names,
// read by the caller when a detection is validated or overridden.
std::optional<AnalysisFromDb> analysis_rows_of(const std::optional<store::PhotoWriteBackRows>& rows,
                                               std::string_view primary, const store::SpeciesNameChoices& choices);
// Whether a detection is validated or overridden: the chosen names are
// then needed.
bool needs_name_choices(std::span<const store::AnalysisDetectionRow> rows);

// Who made the document.
struct AnalysisAuthor {
    std::optional<std::string> install_id;
    std::string app_version;
    std::optional<std::string> detector_model;
    std::optional<std::string> species_model;
};

// The document of photo `lr_id` from its rows and its facts (names in the
// naming language): a confirmed row (validated or overridden with a
// species) gets its species' taxon, under the user's chosen name and, for a
// confirmed three-word regional form of that species, as a subspecies; a
// rejected row no taxa; any other row its best matches. Rows left without a
// taxon (and not rejected) are dropped but still counted. The caller holds
// the taxonomy for the whole build; `db` may be null.
analysis_block::AnalysisDoc analysis_doc_from_parts(taxonomy::TaxonomyDb* db, std::string_view lr_id,
                                                    const metadata_sync::PhotoFacts& facts,
                                                    const AnalysisFromDb& data, const AnalysisAuthor& author);

}  // namespace quillo_core::keywords
