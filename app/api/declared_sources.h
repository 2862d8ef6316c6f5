// Declared sources and their links: the sibling cataloguing application
// tells which photo sources it manages, and which of its own sources each
// stands for (`catalogs.links`, a JSON array of {"app","label","sourceUuid"}).
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/api/api_context.h"
#include "app/http/http.h"
#include "core/db/duckdb.h"
#include "core/sources/vantor_link.h"
#include "core/support/error.h"
#include "core/sync/signal.h"

namespace quillo_tauri::server::v1 {

using quillo_core::vantor_link::HostKind;
using quillo_core::vantor_link::KnownCatalog;

std::string_view host_kind_name(HostKind kind);

// The body of POST /v1/sources/declare.
struct DeclareBody {
    HostKind kind = HostKind::folder;
    std::optional<std::string> catalog_path;
    std::optional<std::string> vantor_source_uuid;
    std::string label;
};
quillo_core::Result<DeclareBody> decode_declare_body(const nlohmann::json& body);

// The body of PUT /v1/sources/{id}/links.
struct LinkSourceBody {
    std::string app = "vantor";
    std::string source_uuid;
    std::string label;
};
quillo_core::Result<LinkSourceBody> decode_link_source_body(const nlohmann::json& body);

// Every registered source; empty when the database cannot be read.
std::vector<KnownCatalog> known_catalogs(quillo_core::db::Connection& conn);
// Whether each stored catalog path is on disk now, probed through a reader
// before any writer is taken; a path not stored reads as absent.
std::function<bool(std::string_view)> catalog_paths_on_disk(quillo_core::db::ReadPool& readers);

// A source's links; empty for no row, a NULL column, text that is not a
// JSON array or a failed read.
std::vector<nlohmann::json> links_of(quillo_core::db::Connection& conn, std::string_view name);

// Makes the source's links hold exactly one element for (app, source_uuid),
// with this label, and journals the new element (`catalog_linked`) with the
// write. True when it changed anything, false when the element was there.
// The write and its journal row commit together (in the caller's open
// transaction, else in one of its own); any failure is an error and leaves
// the links as they were.
quillo_core::Result<bool> upsert_link(quillo_core::db::Connection& writer, quillo_core::sync::Signal& journal_writes,
                                      std::string_view name, std::string_view app, std::string_view source_uuid,
                                      std::string_view label);

// What a declaration gives: the source and whether it was made now.
struct Declared {
    std::string name;
    bool created = false;
};
// Why a declaration gave nothing: the declaration's code ("path_required",
// "vantor_source_uuid_required", "insert_failed") answered 400, or the links
// of an existing source that could not be stored.
struct DeclareRefusal {
    std::string code;
    bool links_not_stored = false;
};

// The source a declaration designates when declaring it would store
// nothing: the source exists as described and its links hold the declared
// uuid with this label already. Reads only, so any connection will do;
// none when only `declare` can settle the declaration (a new source, a
// link to store, a refusal, a failed read).
std::optional<std::string> settled_declaration(quillo_core::db::Connection& conn, const DeclareBody& body,
                                               const std::function<bool(std::string_view)>& path_exists);

// Finds the source a declaration designates or creates it, and records the
// declared uuid among its links; a new source's row, its link and the
// journal row commit in one transaction. `path_exists` tells whether a
// stored catalog path is on disk.
std::expected<Declared, DeclareRefusal> declare(quillo_core::db::Connection& writer,
                                                quillo_core::sync::Signal& journal_writes, const DeclareBody& body,
                                                const std::function<bool(std::string_view)>& path_exists);

// POST /v1/sources/declare and PUT /v1/sources/{id}/links.
Response declare_source(const ApiContext& ctx, const DeclareBody& body);
Response link_source(const ApiContext& ctx, std::string_view id, const LinkSourceBody& body);

}  // namespace quillo_tauri::server::v1
