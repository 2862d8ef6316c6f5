// Finding a source and judging whether it can be reached: the lookups and
// tests the source routes share.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "core/db/duckdb.h"
#include "core/sources/source.h"
#include "app/sources/sources_context.h"

namespace quillo_core::source_health {
class Reachability;
}

namespace quillo_tauri::server::source {

using quillo_core::source::SourceKind;

// What the `catalogs` row of a source says about it.
struct SourceRow {
    std::string kind_text;  // COALESCE(kind, 'lightroom')
    std::optional<std::string> path;
    std::optional<std::string> import_scope;

    SourceKind kind() const { return SourceKind::from_kind(kind_text); }
};

// The row of source `name` on the given connection; none when there is no
// such row or the statement fails.
std::optional<SourceRow> read_source_row(quillo_core::db::Connection& conn, const std::string& name);

// The same on one pooled reader connection.
std::optional<SourceRow> source_kind_path(const SourcesContext& state, const std::string& name);

// The first folder source whose root contains `path` or lies inside it,
// compared by whole path components (a root equal to `path` counts); none
// when there is none or the statement fails.
std::optional<std::string> overlapping_folder_source(quillo_core::db::Connection& conn, const std::string& path);

// Whether the source is known to be out of reach now. A folder with a root
// is probed (at most 150 ms); a probe that has not answered by then counts
// as out of reach. Every other kind, and a folder without a root: false.
// Blocking.
bool source_scan_offline(const SourcesContext& state, SourceKind kind, const std::string& name,
                         const std::optional<std::string>& path);

// --- the entries of the source list -------------------------------------------

// One `catalogs` row as the source list reads it.
struct SourceListRow {
    std::string name;
    std::optional<std::string> path;
    std::int64_t images = 0;  // photos of the source
    std::string kind_text;    // COALESCE(kind, 'lightroom')
};

// What the list knows beside the rows. The caller refreshes the
// reachability of every root before it builds the entries.
struct SourceListContext {
    bool photos_library_answers = false;
    const quillo_core::source_health::Reachability* reachability = nullptr;
    // The Lightroom catalog the plug-in reports while it is connected.
    std::optional<std::string> connected_lr_catalog;
    // The Lightroom catalog the plug-in last reported, connected or not:
    // the entry of that name is the active one.
    std::optional<std::string> last_lr_catalog;
    // Folder sources that have a scan summary.
    std::set<std::string> scanned_folders;
};

// The entry of one row: {"active", "images", "importable", "kind", "name",
// "path", "reachable", "scanned"}; none when the row is left out of the
// list (an empty Lightroom catalog on a missing disk that Lightroom does not
// have open).
std::optional<nlohmann::json> source_list_entry(const SourceListRow& row, const SourceListContext& ctx);

}  // namespace quillo_tauri::server::source
