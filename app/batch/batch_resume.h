// The batch resume store: one row per interrupted batch (the request, the
// models it ran with, its last control) and, for re-analyses, the photos
// already finished, so an identical request after a pause, a cancel or a
// quit goes on where it stopped instead of starting again.
//
// The store never stops a batch: its calls return their errors, and a
// runner whose row cannot be opened runs without resumption.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/batch/batch_state.h"
#include "core/db/duckdb.h"
#include "core/support/error.h"
#include "app/batch/batch_context.h"

namespace quillo_tauri::server::batch_resume {

// A row younger than this (seconds) resumes.
inline constexpr std::int64_t kResumeMaxAge = 2'592'000;

// A loaded model as the key names it; version none shows as "?".
struct LoadedModel {
    std::string name;
    std::optional<std::string> version;
};
// "<detector>|<species>", each "<name>@<version>" or "-" when not loaded.
std::string model_key_of(const std::optional<LoadedModel>& detector, const std::optional<LoadedModel>& species);
std::string model_key(const BatchContext& state);

// Canonical batch keys: compact JSON, keys ascending, lists sorted.
std::string rerun_key(const std::string& scope, const std::optional<std::string>& catalog,
                      const std::vector<std::string>& selection);
std::string lrcat_key(const std::string& name, const std::string& scope, const std::vector<std::string>& selection);
std::string apple_key(const std::string& name, const Albums& albums);
std::string lrcloud_key(const std::string& name, const Albums& albums);

// Compact JSON with object keys in ascending byte order.
std::string canonical_json(const nlohmann::json& v);

// Opens or resumes the row of `key`; the photos already done when it
// resumes, none when it starts fresh. Runs its own transaction (refused
// inside a caller's); an error leaves the rows as they were.
quillo_core::Result<std::optional<std::set<std::string>>> begin(quillo_core::db::Connection& conn,
                                                                const std::string& key, const std::string& kind,
                                                                const nlohmann::json& work,
                                                                const std::string& model_key, std::uint64_t total,
                                                                std::int64_t now);

// `begin` for the direct catalog analysis: the start time in force and
// whether an earlier start was kept.
quillo_core::Result<std::pair<std::int64_t, bool>> begin_since(quillo_core::db::Connection& conn,
                                                               const std::string& key, const std::string& kind,
                                                               const nlohmann::json& work,
                                                               const std::string& model_key, std::int64_t since);

// Records one finished photo of a re-analysis. A failure is returned (the
// caller counts it: a resume would redo that photo).
quillo_core::Result<> mark_done(quillo_core::db::Connection& conn, const std::string& key, const std::string& lr_id);

// Stores the active batch's control in its row (takes the batch lock, then
// the writer lock, never both).
quillo_core::Result<> note_control(const BatchContext& state);

// Closes the bookkeeping of a stopped batch: done deletes its rows,
// cancelled keeps it with "cancel", anything else keeps it with `control`.
quillo_core::Result<> settle(const BatchContext& state, const std::string& key, BatchStatus status,
                             BatchControl control);

// The photos analysed at or after `since` (Unix seconds), of one catalog or of all.
std::set<std::string> analysed_since(quillo_core::db::Connection& conn, const std::string& catalog,
                                     std::int64_t since);
std::set<std::string> analysed_since_in(quillo_core::db::Connection& conn, const std::optional<std::string>& catalog,
                                        std::int64_t since);

}  // namespace quillo_tauri::server::batch_resume
