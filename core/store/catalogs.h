// Rows of `catalogs`, the registered photo sources, as other areas read them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/duckdb.h"
#include "core/sources/vantor_link.h"
#include "core/support/error.h"

namespace quillo_core::store {

struct CatalogRow {
    std::string path;  // empty when none is stored
    std::string kind;  // "lightroom" when none is stored
};

// The source registered under exactly `name`, or none.
Result<std::optional<CatalogRow>> catalog_row(db::Connection& conn, std::string_view name);

// One source as the source list reads it.
struct ListedSource {
    std::string name;
    std::optional<std::string> path;
    std::string kind;  // "lightroom" when none is stored
};
// Every registered source.
Result<std::vector<ListedSource>> listed_sources(db::Connection& conn);
// Distinct photos per source name, for photos that name one.
Result<std::map<std::string, std::int64_t>> photo_counts_by_source(db::Connection& conn);
// One source with its photo rows, as the diagnostics list it.
struct SourceSize {
    std::string name;
    std::string kind;  // "lightroom" when none is stored
    std::int64_t images = 0;
};
// Every registered source in ascending name order (byte order), each with
// the number of `images` rows that name it.
Result<std::vector<SourceSize>> source_sizes(db::Connection& conn);
// The sources a folder scan summarised.
Result<std::set<std::string>> scanned_sources(db::Connection& conn);

// Points source `name` at `path`: a new row has no kind (read as
// "lightroom"); an existing row keeps its kind and its last-seen time.
Result<> relink_source(db::Connection& conn, std::string_view name, std::string_view path);

// Who declared a source through the external API, its links (JSON text)
// and whether its scans are armed (true when unset).
struct DeclaredSource {
    std::optional<std::string> declared_by;
    std::optional<std::string> links;
    bool scan_armed = true;
};
Result<std::map<std::string, DeclaredSource>> declared_sources(db::Connection& conn);

// Every registered source as a declaration is resolved against it, in the
// database's order.
Result<std::vector<vantor_link::KnownCatalog>> known_catalogs(db::Connection& conn);

// Whether a source is registered under exactly `name`.
Result<bool> catalog_exists(db::Connection& conn, std::string_view name);

// The text of a source's `links` column: none when the source has no row
// or the column is NULL.
Result<std::optional<std::string>> links_text(db::Connection& conn, std::string_view name);
// Replaces a source's `links` column; false when no row has that name.
Result<bool> store_links(db::Connection& conn, std::string_view name, std::string_view links);

// A source a declaration creates; `declared_by` is "vantor".
struct NewDeclaredSource {
    std::string name;
    std::string path;
    std::string kind;
    std::optional<std::string> provider_ref;
    bool scan_armed = true;
};
Result<> insert_declared_source(db::Connection& conn, const NewDeclaredSource& row);

}  // namespace quillo_core::store
