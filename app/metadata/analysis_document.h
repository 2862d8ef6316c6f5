// The analysis document of a stored photo, as the running program writes
// it into the photo's files: the rows read under the writer lock, then the
// document built with the taxonomy, this installation's id and the loaded
// models' descriptions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/metadata/metadata_context.h"
#include "core/keywords/analysis_doc.h"

namespace quillo_tauri::server {

using quillo_core::keywords::AnalysisFromDb;

// On `conn` (the writer, held by the caller); none for an unknown photo.
std::optional<AnalysisFromDb> load_analysis_from_db(quillo_core::db::Connection& conn, const MetadataContext& ctx,
                                                    std::string_view lr_id);

// After the writer lock is released: takes the writer briefly for the
// installation id (only the first time it is made), then holds the
// taxonomy for the whole build.
quillo_core::analysis_block::AnalysisDoc analysis_doc_from_parts(const MetadataContext& ctx, std::string_view lr_id,
                                                                 const quillo_core::metadata_sync::PhotoFacts& facts,
                                                                 const AnalysisFromDb& data);

// This installation's id, read on a reader and created under the writer
// lock on first use; none when it can be neither read nor stored.
std::optional<std::string> install_id_of(const MetadataContext& ctx);

}  // namespace quillo_tauri::server
