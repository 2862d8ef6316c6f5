// The user's species lists: named sets of species expected in a place, kept
// in the application database (`species_lists`, `species_list_items`), with
// at most one list active (the setting `active_species_list`).
//
// Entries key on the taxonomy node id and keep the scientific name as
// written, so a list survives a rebuild of the taxonomy that renumbers
// nodes: membership matches by node id or by normalised name.
//
// Every write (`create_list`, `update_list`, `delete_list`, `write_items`)
// runs in one transaction of its own on the caller's connection, so a
// failure leaves the list as it was: never emptied, never half-written. The
// connection must not be inside a transaction already. Callers hold the
// writer lock for reads too.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/duckdb.h"
#include "core/support/error.h"
#include "core/taxonomy/types.h"

namespace quillo_core::species_lists {

// The setting holding the active list's id as decimal text ("" for none).
inline constexpr std::string_view kActiveListKey = "active_species_list";
// Longest list name kept, in Unicode scalar values.
inline constexpr std::size_t kMaxNameChars = 80;

// A map rectangle in degrees.
struct Area {
    double south = 0, west = 0, north = 0, east = 0;

    // The same area, or "area out of range" / "empty or inverted area". A
    // rectangle across the 180° meridian (west > east) is refused.
    static Result<Area> validated(const Area& a);
    // The range-cell keys ((lat + 90) * 361 + lon + 180) of the one-degree
    // cells the area touches, row by row from the south, west to east. A
    // north or east edge on a whole degree does not reach the next cell; an
    // area smaller than a cell gives the cell of its south-west corner. An
    // area holding a value that is not finite has no cells.
    static std::vector<std::int32_t> cells(const Area& a);

    bool operator==(const Area&) const = default;
};
// Reply form: an object with "east", "north", "south", "west".
nlohmann::json to_json(const Area& a);
// Reads an object with the four number keys (others ignored) or an array of
// four numbers in the order south, west, north, east.
Result<Area> area_from_json(const nlohmann::json& j);
// Reads an area from JSON text; a key repeated in the object is an error.
Result<Area> area_from_text(std::string_view text);
// The stored form: keys in the order south, west, north, east.
std::string area_text(const Area& a);

// One entry of a list.
struct ListItem {
    std::int64_t node_id = 0;
    std::string scientific_name;
    bool operator==(const ListItem&) const = default;
};
// {"nodeId", "scientificName"}.
nlohmann::json to_json(const ListItem& i);
Result<ListItem> list_item_from_json(const nlohmann::json& j);

// One list without its items.
struct ListSummary {
    std::int64_t id = 0;
    std::string name;
    std::string origin;
    std::int64_t count = 0;
    std::optional<Area> area;
    std::string updated_at;
    bool operator==(const ListSummary&) const = default;
};
nlohmann::json to_json(const ListSummary& s);

// One list with its items in order.
struct SpeciesList {
    std::int64_t id = 0;
    std::string name;
    std::string origin;
    std::int64_t count = 0;
    std::optional<Area> area;
    std::string updated_at;
    std::vector<ListItem> items;
};
nlohmann::json to_json(const SpeciesList& l);

// The active list, prepared for membership tests. Rebuilt per request.
struct ActiveList {
    std::int64_t id = 0;
    std::string name;
    std::unordered_set<std::int64_t> node_ids;
    std::unordered_set<std::string> names;  // norm_name of every item's name
    std::size_t count = 0;                  // distinct entries (dedup)

    static ActiveList from_items(std::int64_t id, std::string name, std::span<const ListItem> items);
    // By node id first, then by normalised scientific name.
    bool contains(std::int64_t node_id, std::string_view scientific_name) const;
};

// ---- pure rules

// Items without a blank name or an already kept node id, in input order and
// unchanged. The blank test comes first, so a blank item claims no id.
std::vector<ListItem> dedup(std::span<const ListItem> items);
// Runs of Unicode white space become one space, the ends are dropped, and
// the text is lower-cased (full Unicode mapping).
std::string norm_name(std::string_view name);
// (candidate index, outside) for every candidate: those in the list first,
// then those outside, each group in input order. Nothing is dropped.
std::vector<std::pair<std::size_t, bool>> relegate(std::span<const taxonomy::ResolvedCandidate> candidates,
                                                   const ActiveList& list);

// ---- the database

// All lists ordered by lower(name), then id.
Result<std::vector<ListSummary>> list_lists(db::Connection& conn);
Result<std::optional<SpeciesList>> get_list(db::Connection& conn, std::int64_t id);
Result<bool> exists(db::Connection& conn, std::int64_t id);
// The new list's id. The name is trimmed and cut to 80 characters ("empty
// name" when nothing remains); an origin other than "local" or "gbif" is
// stored as "manual"; the area is stored as given.
Result<std::int64_t> create_list(db::Connection& conn, std::string_view name, std::span<const ListItem> items,
                                 std::string_view origin, const std::optional<Area>& area);
// False, writing nothing, when the list does not exist. Items present (an
// empty sequence included) replace the old ones; origin and area never change.
Result<bool> update_list(db::Connection& conn, std::int64_t id, const std::optional<std::string>& name,
                         const std::optional<std::vector<ListItem>>& items);
// Deletes the list with its items and clears the active list when it was
// this one. False when the list did not exist.
Result<bool> delete_list(db::Connection& conn, std::int64_t id);
// Replaces the items of a list: deduplicated, names trimmed, positions 0..n-1.
Result<> write_items(db::Connection& conn, std::int64_t id, std::span<const ListItem> items);

// Stores the active list (none clears it). False, leaving the setting, when
// the given list does not exist.
Result<bool> set_active(db::Connection& conn, std::optional<std::int64_t> id);
// The active list's id; none when the setting is not a number, names no
// list, or cannot be checked. The setting is never repaired.
std::optional<std::int64_t> active_list_id(db::Connection& conn);
Result<std::optional<ActiveList>> active_list(db::Connection& conn);

// One row of (id, name, origin, count, area text, updated_at text). Area text
// that does not read as an area gives no area.
ListSummary summary_from_row(const db::Row& row);

}  // namespace quillo_core::species_lists
