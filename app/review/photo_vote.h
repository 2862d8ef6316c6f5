// The photo vote on the database: run right after fresh candidates were
// stored for the boxes of one photo, it rewrites the displayed list
// (`candidates_geo`) of a nearly tied box that its similar neighbours
// clearly settle, marking the list with "photoVote".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/recognition/bioclip/engine.h"
#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::database_migrations {
class SettingsRegistry;
}

namespace quillo_tauri::server {

// One classified box of the photo.
struct VoteEntry {
    std::int64_t detection_id = 0;
    std::string animal_class;
    std::vector<quillo_core::bioclip::SpeciesResult> candidates;  // best first; the first carries the embedding
};

// The setting that turns the vote on ("1").
inline constexpr std::string_view kPhotoVoteSetting = "photo_vote_enabled";

// Runs the vote for one photo on the caller's writer connection (the caller
// holds the writer lock and may be inside a transaction); the number of
// boxes rewritten. Nothing happens with fewer than three boxes, with the
// setting off, or for a photo with a place of its own. A failed statement
// ends the vote with its error: inside a transaction it has aborted it, and
// the caller's commit fails too.
quillo_core::Result<std::size_t> photo_vote_apply(quillo_core::db::Connection& conn, std::string_view lr_id,
                                                  std::span<const VoteEntry> entries,
                                                  std::span<const std::int64_t> stored_ids);

// Registers the setting with the settings routes: a boolean, off by
// default; storing false clears every voted list.
void register_photo_vote_setting(quillo_core::database_migrations::SettingsRegistry& registry);

// Every voted list falls back to the classifier's list; the number of rows
// changed, none on error.
std::optional<std::int64_t> photo_vote_clear(quillo_core::db::Connection& conn);

}  // namespace quillo_tauri::server
