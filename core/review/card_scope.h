// The card scope: the interface's photo filters, parsed once, turned into
// SQL conditions with positional placeholders and the matching bind values.
//
// Callers write their own SELECT over `images i` (and `detections d` when
// they read boxes) and append the scope's conditions. The contract every
// caller relies on: placeholders appear in exactly the order in which the
// bind lists give their values.
//
//  - A statement over boxes has the detector floor
//    "(d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ?)" as its only
//    placeholder before the scope's conditions, appends `full_clause()` (or
//    `clause()` and `det_clause("d")`), and binds `binds(floor)` followed by
//    `det_binds()`.
//  - A statement over photos only appends `clause()` then
//    `exists_det_clause()`, and binds `binds(floor)` without its first value,
//    followed by `exists_det_binds(floor)`.
//
// No filter value ever enters the SQL text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_tauri::server {

// Comparison operator of a criterion, in the order of its SQL texts.
enum class ScopeOp { Ge, Gt, Eq, Le, Lt };
std::string_view scope_op_sql(ScopeOp op);
// ">=", ">", "=", "<=", "<" exactly; anything else is none.
std::optional<ScopeOp> parse_scope_op(std::string_view s);

struct FocalCond {
    enum class Kind { Above, Below, Near, Between } kind = Kind::Above;
    double min = 0;
    double max = 0;  // Between only
    bool operator==(const FocalCond&) const = default;
};

// A typed bind value: text, REAL, DOUBLE, INTEGER or BIGINT.
using ScopeBind = std::variant<std::string, float, double, std::int32_t, std::int64_t>;
using ScopeBinds = std::vector<ScopeBind>;

// The values as the database layer binds them (floats widened exactly).
quillo_core::db::Params to_params(const ScopeBinds& binds);
// Appends `more` to `out`.
void append_binds(ScopeBinds& out, const ScopeBinds& more);

struct CardScope {
    std::optional<std::int64_t> session;
    std::optional<FocalCond> focal;
    std::vector<std::string> lens;
    std::vector<std::string> camera;
    std::vector<std::string> places;
    std::vector<std::string> fams;  // carried for the dashboards; not rendered here
    std::vector<std::string> colors;
    std::vector<std::string> species;
    std::vector<std::string> breeds;
    std::vector<std::string> text_places;
    std::vector<std::string> iucn;
    std::vector<std::string> focus;
    std::optional<std::string> catalog;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::string> format;
    std::optional<std::string> dir;
    std::optional<float> ident_conf;
    std::optional<std::pair<ScopeOp, std::int32_t>> rating;
    std::optional<std::pair<ScopeOp, std::int32_t>> individuals;
    std::optional<std::pair<ScopeOp, std::int32_t>> species_count;
    bool breed_cards = false;  // set by the species-card route only

    // Builds a scope from a request's query map; never fails: a malformed or
    // out-of-range value leaves its filter out, unknown keys are ignored.
    static CardScope from_params(const std::map<std::string, std::string, std::less<>>& query);
    // Catalog, bounds and "|"-separated place, lens and camera lists.
    static CardScope from_parts(std::optional<std::string_view> catalog, std::optional<std::string_view> from,
                                std::optional<std::string_view> to, std::optional<std::string_view> places,
                                std::optional<std::string_view> lens, std::optional<std::string_view> camera);
    // The window's period, catalog and place lists with the filters' other fields.
    static CardScope with_window(const CardScope& window, const CardScope& filters);
    CardScope without_period() const;

    // Photo conditions over `i`, each starting with " AND ".
    std::string clause() const;
    // The detector floor (REAL), then the values of `clause` in order.
    ScopeBinds binds(float floor) const;
    // Box conditions over `alias`, each starting with " AND ".
    std::string det_clause(std::string_view alias) const;
    ScopeBinds det_binds() const;
    // `clause()` followed by `det_clause("d")`.
    std::string full_clause() const;
    // The box conditions as one EXISTS sub-query for photo-only statements;
    // empty when the scope has no box condition.
    std::string exists_det_clause() const;
    ScopeBinds exists_det_binds(float floor) const;
    bool has_det_conditions() const;

    bool operator==(const CardScope&) const = default;
};

// "YYYY-MM" becomes the month's first day (lower) or last day (upper); any
// other text passes unchanged.
std::optional<std::string> normalize_bound(std::optional<std::string_view> bound, bool upper);
// "op:n" with n a 32-bit integer within 0..999.
std::optional<std::pair<ScopeOp, std::int32_t>> parse_count_criterion(std::optional<std::string_view> value);
// One per-photo count condition: the floor (REAL) then the number (INTEGER).
std::string photo_count_sql(std::string_view aggregate, ScopeOp op);
// "\nWITH r AS (...)": one row per box that passes the floor, is not
// rejected and matches the scope, with the columns of the species cards.
// Placeholders: the floor, then those of `full_clause`.
std::string retained_cte(const CardScope& scope);

// Checks that the date bounds are dates the database reads; an error with
// code "bad_date" (a refused request, not a failed query) otherwise.
quillo_core::Result<> check_date_bounds(quillo_core::db::Connection& conn, const CardScope& scope);

}  // namespace quillo_tauri::server
