/*
 * Stores named species lists, converts them and their map areas to and from JSON, and tests
 * species against the active list. Incoming names, items and areas pass through small checking
 * functions before use, and replace_items is the one place where item rows are written, within a
 * transaction its caller has opened. Reads share kListQuery and summary_from_row, which depend on
 * the same column order. The active list is only an id kept in the settings, so active_list_id
 * checks that the list still exists before active_list loads it and builds the lookup sets.
 */
#include "core/species_lists/species_lists.h"

#include <cmath>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "core/migrations/settings.h"
#include "core/text/text.h"

namespace quillo_core::species_lists {

using nlohmann::json;
using taxonomy::trim_unicode;

namespace {

// What a JSON value is, for type errors.
std::string describe(const json& j) {
    // Strings are shown through dump, so they appear quoted and escaped in the message. The
    // default covers the kinds not named here, such as binary.
    switch (j.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", j.get<bool>());
        case json::value_t::string: return fmt::format("string {}", j.dump());
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", j.dump());
        case json::value_t::number_float: return fmt::format("floating point `{}`", j.dump());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

Result<double> read_f64(const json& j) {
    // Integers pass as well as fractions, so 12 reads as 12.0, but the string "12" is refused.
    if (!j.is_number()) return fail("invalid type: {}, expected f64", describe(j));
    return j.get<double>();
}

// Trimmed and cut to its first 80 scalar values (the cut is not trimmed
// again); "empty name" when nothing remains.
Result<std::string> list_name(std::string_view raw) {
    std::string_view t = trim_unicode(raw);
    // Only bytes that start a character are counted, and the loop stops on the first byte of the
    // 81st, so the cut never splits a UTF-8 sequence. With 81 letters of two bytes each, end stops
    // at 160 and 80 letters remain.
    std::size_t chars = 0, end = 0;
    for (; end < t.size(); ++end) {
        if ((static_cast<unsigned char>(t[end]) & 0xC0) == 0x80) continue;  // continuation byte
        if (chars == kMaxNameChars) break;
        ++chars;
    }
    // The limit is above zero, so end is 0 only when the trimmed text is empty.
    if (end == 0) return fail("empty name");
    return std::string(t.substr(0, end));
}

std::string_view list_origin(std::string_view origin) {
    // The result may be a view of the caller's own text, which must therefore outlive its use.
    if (origin == "local" || origin == "gbif") return origin;
    return "manual";
}

// summary_from_row reads these columns by position, so the two must change together. The text ends
// after the table so that callers can append their own WHERE or ORDER BY. The count is taken from
// the stored item rows, not from a column that could go stale.
constexpr std::string_view kListQuery =
    "SELECT l.id, l.name, l.origin, (SELECT count(*) FROM species_list_items i WHERE i.list_id = l.id), "
    "l.area, strftime(l.updated_at, '%Y-%m-%dT%H:%M:%S') FROM species_lists l";

// The replacement itself, inside the caller's transaction.
Result<> replace_items(db::Connection& conn, std::int64_t id, std::span<const ListItem> items) {
    // The old rows go first and the new ones follow, so a failure in between would leave the list
    // empty unless the caller's transaction is undone.
    TRY(conn.execute("DELETE FROM species_list_items WHERE list_id = ?", db::params(id)));
    // Deduplicating before numbering keeps the positions free of gaps: the items A, blank, B, A
    // are stored as A at 0 and B at 1.
    const auto kept = dedup(items);
    auto app = TRY(db::Appender::create(conn, "species_list_items"));
    for (std::size_t i = 0; i < kept.size(); ++i)
        TRY(app.append_row(id, kept[i].node_id, trim_unicode(kept[i].scientific_name), static_cast<std::int64_t>(i)));
    // The appender buffers rows, so it is closed here, where a failed write can still be reported
    // before the caller commits.
    TRY(app.close());
    return ok();
}

}  // namespace

// ---------------------------------------------------------------- Area

Result<Area> Area::validated(const Area& a) {
    // The finite test is needed on its own: every comparison with NaN is false, so the range tests
    // alone would let NaN through.
    const bool finite = std::isfinite(a.south) && std::isfinite(a.west) && std::isfinite(a.north) &&
                        std::isfinite(a.east);
    if (!finite || std::fabs(a.south) > 90 || std::fabs(a.north) > 90 || std::fabs(a.west) > 180 ||
        std::fabs(a.east) > 180)
        return fail("area out of range");
    // Equal edges are refused too, so a point or a line is not a valid area.
    if (!(a.south < a.north) || !(a.west < a.east)) return fail("empty or inverted area");
    return a;
}

std::vector<std::int32_t> Area::cells(const Area& a) {
    std::vector<std::int32_t> out;
    // Callers may pass an area that has not been through validated, so values that are not finite
    // are caught here before any rounding.
    if (!std::isfinite(a.south) || !std::isfinite(a.west) || !std::isfinite(a.north) || !std::isfinite(a.east))
        return out;
    // Bounds stay doubles until they are known to lie on the grid.
    const double lat_from = std::max(std::floor(a.south), -90.0);
    // The last row is the one just below the north edge: from 10.2 to 12.0 gives rows 10 and 11,
    // while a north edge of 12.1 adds row 12. The inner maximum matters when both edges are 10,
    // where the ceiling less one is 9 and would fall below the first row. The cap of 89 is the
    // northernmost row.
    const double lat_to = std::min(std::max(std::ceil(a.north) - 1, std::floor(a.south)), 89.0);
    const double lon_from = std::max(std::floor(a.west), -180.0);
    const double lon_to = std::min(std::max(std::ceil(a.east) - 1, std::floor(a.west)), 179.0);
    // Clamping leaves the bounds crossed when the area lies wholly off the grid, for example with
    // a south edge of 95, and that yields no cells.
    if (lat_from > lat_to || lon_from > lon_to) return out;
    const int la0 = static_cast<int>(lat_from), la1 = static_cast<int>(lat_to);
    const int lo0 = static_cast<int>(lon_from), lo1 = static_cast<int>(lon_to);
    // The whole globe gives 180 rows of 360 columns, 64,800 keys.
    out.reserve(static_cast<std::size_t>(la1 - la0 + 1) * static_cast<std::size_t>(lo1 - lo0 + 1));
    // Column numbers run from 0 to 359, below the row step of 361, so two cells cannot share a
    // key. Latitude 0, longitude 0 gives 90 * 361 + 180 = 32670. These keys are compared with the
    // stored cell keys, so the formula must match the stored data.
    for (int lat = la0; lat <= la1; ++lat)
        for (int lon = lo0; lon <= lo1; ++lon) out.push_back((lat + 90) * 361 + (lon + 180));
    return out;
}

json to_json(const Area& a) {
    return json{{"south", a.south}, {"west", a.west}, {"north", a.north}, {"east", a.east}};
}

Result<Area> area_from_json(const json& j) {
    // Only shape and number types are checked here. Ranges and inverted edges are the business of
    // Area::validated, which this function does not call.
    Area a;
    if (j.is_object()) {
        // Fields are read in this order, so the first one missing or of the wrong type decides the
        // error message.
        const std::pair<const char*, double*> fields[] = {
            {"south", &a.south}, {"west", &a.west}, {"north", &a.north}, {"east", &a.east}};
        for (const auto& [key, dst] : fields) {
            auto it = j.find(key);
            if (it == j.end()) return fail("missing field `{}`", key);
            *dst = TRY(read_f64(*it));
        }
        return a;
    }
    if (j.is_array()) {
        if (j.size() != 4) return fail("invalid length {}, expected struct Area with 4 elements", j.size());
        a.south = TRY(read_f64(j[0]));
        a.west = TRY(read_f64(j[1]));
        a.north = TRY(read_f64(j[2]));
        a.east = TRY(read_f64(j[3]));
        return a;
    }
    return fail("invalid type: {}, expected struct Area", describe(j));
}

Result<Area> area_from_text(std::string_view text) {
    // The parser keeps the last of repeated keys; a repeat is refused instead.
    std::set<std::string, std::less<>> seen;
    // The first repeated key is remembered for the message, since returning false from the
    // callback would drop values instead of reporting an error.
    std::optional<std::string> repeated;
    auto cb = [&](int depth, json::parse_event_t ev, json& parsed) {
        // Depth 1 means a key of the outermost object; repeats inside nested values are ignored.
        // The text {"south":1,"south":2} gives "duplicate field `south`".
        if (depth == 1 && ev == json::parse_event_t::key && parsed.is_string()) {
            const auto& k = parsed.get_ref<const std::string&>();
            if (!seen.insert(k).second && !repeated) repeated = k;
        }
        return true;
    };
    json doc = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
    // Broken JSON is reported before a repeated key, even when the text has both.
    if (doc.is_discarded()) return fail("area is not JSON");
    if (repeated) return fail("duplicate field `{}`", *repeated);
    return area_from_json(doc);
}

std::string area_text(const Area& a) {
    // The ordered type keeps the order of insertion; plain json would sort the keys by name and
    // put "east" first.
    nlohmann::ordered_json j;
    j["south"] = a.south;
    j["west"] = a.west;
    j["north"] = a.north;
    j["east"] = a.east;
    return j.dump();
}

// ---------------------------------------------------------------- items and lists

json to_json(const ListItem& i) { return json{{"nodeId", i.node_id}, {"scientificName", i.scientific_name}}; }

Result<ListItem> list_item_from_json(const json& j) {
    // Both accepted shapes only set these two pointers into j, so the type checks below are
    // written once and serve objects and arrays alike.
    const json* id = nullptr;
    const json* name = nullptr;
    if (j.is_object()) {
        auto a = j.find("nodeId");
        if (a == j.end()) return fail("missing field `nodeId`");
        auto b = j.find("scientificName");
        if (b == j.end()) return fail("missing field `scientificName`");
        id = &*a;
        name = &*b;
    } else if (j.is_array()) {
        if (j.size() != 2) return fail("invalid length {}, expected struct ListItem with 2 elements", j.size());
        id = &j[0];
        name = &j[1];
    } else {
        return fail("invalid type: {}, expected struct ListItem", describe(j));
    }
    ListItem out;
    // The parser holds non-negative integers as unsigned, so a value above INT64_MAX must be
    // refused before the conversion: 9223372036854775808 would otherwise turn into a negative id.
    // A fraction such as 5.0 is refused as well.
    if (id->is_number_integer() && !(id->is_number_unsigned() && id->get<std::uint64_t>() > INT64_MAX))
        out.node_id = id->get<std::int64_t>();
    else
        return fail("invalid type: {}, expected i64", describe(*id));
    // A blank name is accepted at this point; dedup drops the item later, when the list is
    // written.
    if (!name->is_string()) return fail("invalid type: {}, expected a string", describe(*name));
    out.scientific_name = name->get<std::string>();
    return out;
}

json to_json(const ListSummary& s) {
    return json{{"id", s.id},
                {"name", s.name},
                {"origin", s.origin},
                {"count", s.count},
                {"area", s.area ? to_json(*s.area) : json(nullptr)},
                {"updatedAt", s.updated_at}};
}

json to_json(const SpeciesList& l) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    json items = json::array();
    for (const auto& i : l.items) items.push_back(to_json(i));
    return json{{"id", l.id},
                {"name", l.name},
                {"origin", l.origin},
                {"count", l.count},
                {"area", l.area ? to_json(*l.area) : json(nullptr)},
                {"updatedAt", l.updated_at},
                {"items", std::move(items)}};
}

// ---------------------------------------------------------------- pure rules

std::vector<ListItem> dedup(std::span<const ListItem> items) {
    std::vector<ListItem> out;
    std::unordered_set<std::int64_t> seen;
    for (const auto& i : items) {
        if (trim_unicode(i.scientific_name).empty()) continue;
        // The insert is both test and record, so the first item with a usable name wins. For id 5
        // with a blank name, then "Vulpes vulpes", then "Fox", the second item is kept.
        if (!seen.insert(i.node_id).second) continue;
        out.push_back(i);
    }
    return out;
}

std::string norm_name(std::string_view name) {
    std::string joined;
    // Taking words and joining them removes spaces at the ends and doubled ones in a single pass:
    // "  Vulpes   VULPES " becomes "vulpes vulpes". Stored and tested names must both go through
    // this function, or equal names would not meet.
    for (auto w : taxonomy::split_unicode_ws(name)) {
        if (!joined.empty()) joined.push_back(' ');
        joined.append(w);
    }
    return taxonomy::unicode_lower(joined);
}

ActiveList ActiveList::from_items(std::int64_t id, std::string name, std::span<const ListItem> items) {
    ActiveList out;
    out.id = id;
    out.name = std::move(name);
    // The sets take in every item, even those dedup would drop, so a second spelling given for the
    // same node can still match by name. Only the count follows the deduplicated list.
    for (const auto& i : items) {
        out.node_ids.insert(i.node_id);
        out.names.insert(norm_name(i.scientific_name));
    }
    out.count = dedup(items).size();
    return out;
}

bool ActiveList::contains(std::int64_t node_id, std::string_view scientific_name) const {
    // An id match returns early and spares the work of normalising the name.
    if (!node_ids.empty() && node_ids.contains(node_id)) return true;
    return !names.empty() && names.contains(norm_name(scientific_name));
}

std::vector<std::pair<std::size_t, bool>> relegate(std::span<const taxonomy::ResolvedCandidate> candidates,
                                                   const ActiveList& list) {
    // Two groups are filled in one pass and then joined, which keeps the input order within each.
    // With candidates 1 and 3 of four in the list, the result is (1, false), (3, false), (0,
    // true), (2, true).
    std::vector<std::pair<std::size_t, bool>> inside, outside;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (list.contains(candidates[i].node_id, candidates[i].scientific_name))
            inside.emplace_back(i, false);
        else
            outside.emplace_back(i, true);
    }
    inside.insert(inside.end(), outside.begin(), outside.end());
    return inside;
}

// ---------------------------------------------------------------- the database

ListSummary summary_from_row(const db::Row& row) {
    ListSummary s;
    s.id = row.i64(0);
    s.name = row.str(1);
    s.origin = row.str(2);
    s.count = row.i64(3);
    // A bad area text is ignored here so that one damaged value does not stop the whole list from
    // being read. The area is parsed but its ranges are not checked.
    if (auto text = row.opt_str(4))
        if (auto a = area_from_text(*text)) s.area = *a;
    s.updated_at = row.str(5);
    return s;
}

Result<std::vector<ListSummary>> list_lists(db::Connection& conn) {
    auto res = TRY(conn.query(std::string(kListQuery) + " ORDER BY lower(l.name), l.id"));
    std::vector<ListSummary> out;
    for (const auto& r : TRY(res.rows())) out.push_back(summary_from_row(r));
    return out;
}

Result<std::optional<SpeciesList>> get_list(db::Connection& conn, std::int64_t id) {
    auto row = TRY(conn.query_row(std::string(kListQuery) + " WHERE l.id = ?", db::params(id)));
    // A list that does not exist is an empty optional, which callers can tell apart from a failed
    // query.
    if (!row) return std::optional<SpeciesList>{};
    ListSummary s = summary_from_row(*row);
    SpeciesList l{s.id, std::move(s.name), std::move(s.origin), s.count, s.area, std::move(s.updated_at), {}};
    // Sorting by position restores the order in which replace_items stored the entries.
    auto res = TRY(conn.query(
        "SELECT node_id, scientific_name FROM species_list_items WHERE list_id = ? ORDER BY position",
        db::params(id)));
    for (const auto& r : TRY(res.rows())) l.items.push_back(ListItem{r.i64(0), r.str(1)});
    return std::optional<SpeciesList>(std::move(l));
}

Result<bool> exists(db::Connection& conn, std::int64_t id) {
    auto n = TRY(conn.query_i64("SELECT count(*) FROM species_lists WHERE id = ?", db::params(id)));
    // A query without a value counts as no such list, while a failed query is passed on as an
    // error.
    return n.value_or(0) > 0;
}

Result<> write_items(db::Connection& conn, std::int64_t id, std::span<const ListItem> items) {
    auto tx = TRY(db::Transaction::begin(conn));
    // This replaces the rows only: it neither checks that the list exists nor changes updated_at,
    // as update_list does.
    TRY(replace_items(conn, id, items));
    return tx.commit();
}

Result<std::int64_t> create_list(db::Connection& conn, std::string_view name, std::span<const ListItem> items,
                                 std::string_view origin, const std::optional<Area>& area) {
    // The name is checked before the transaction begins, so an empty name fails without touching
    // the database.
    const std::string clean = TRY(list_name(name));
    const std::optional<std::string> area_json = area ? std::optional(area_text(*area)) : std::nullopt;
    auto tx = TRY(db::Transaction::begin(conn));
    // The database assigns the id and RETURNING hands it back, because the item rows below need it
    // as their list_id.
    auto id = TRY(conn.query_i64("INSERT INTO species_lists (name, origin, area) VALUES (?, ?, ?) RETURNING id",
                                 db::params(clean, list_origin(origin), area_json)));
    if (!id) return fail("the new list has no id");
    TRY(replace_items(conn, *id, items));
    TRY(tx.commit());
    return *id;
}

Result<bool> update_list(db::Connection& conn, std::int64_t id, const std::optional<std::string>& name,
                         const std::optional<std::vector<ListItem>>& items) {
    // Existence is tested before the name, so an unknown id with an empty name gives false and not
    // "empty name".
    if (!TRY(exists(conn, id))) return false;
    // With nothing to change, the call succeeds and updated_at stays as it was.
    if (!name && !items) return true;
    std::optional<std::string> clean;
    if (name) clean = TRY(list_name(*name));
    auto tx = TRY(db::Transaction::begin(conn));
    if (clean)
        TRY(conn.execute("UPDATE species_lists SET name = ?, updated_at = now() WHERE id = ?", db::params(*clean, id)));
    // This tests whether items were given, not whether there are some: an empty vector clears the
    // list, and an absent one keeps the old entries.
    if (items) {
        TRY(replace_items(conn, id, *items));
        TRY(conn.execute("UPDATE species_lists SET updated_at = now() WHERE id = ?", db::params(id)));
    }
    TRY(tx.commit());
    return true;
}

Result<bool> delete_list(db::Connection& conn, std::int64_t id) {
    auto tx = TRY(db::Transaction::begin(conn));
    // Leaving here skips the commit, and nothing has been written yet.
    if (!TRY(exists(conn, id))) return false;
    TRY(conn.execute("DELETE FROM species_list_items WHERE list_id = ?", db::params(id)));
    TRY(conn.execute("DELETE FROM species_lists WHERE id = ?", db::params(id)));
    const auto active = database_migrations::get_setting(conn, kActiveListKey);
    // The setting is compared as a number, so text that does not parse never equals the id.
    // Clearing it in the same transaction means the list and the reference to it go together or
    // not at all.
    if (active && database_migrations::parse_setting_i64(*active) == id)
        TRY(database_migrations::set_setting(conn, kActiveListKey, ""));
    TRY(tx.commit());
    return true;
}

Result<bool> set_active(db::Connection& conn, std::optional<std::int64_t> id) {
    if (!id) {
        TRY(database_migrations::set_setting(conn, kActiveListKey, ""));
        return true;
    }
    // The check comes before the write, so an unknown id leaves the previous choice active.
    if (!TRY(exists(conn, *id))) return false;
    TRY(database_migrations::set_setting(conn, kActiveListKey, std::to_string(*id)));
    return true;
}

std::optional<std::int64_t> active_list_id(db::Connection& conn) {
    const auto id = database_migrations::parse_setting_i64(database_migrations::get_setting(conn, kActiveListKey, ""));
    if (!id) return std::nullopt;
    auto e = exists(conn, *id);
    // A failed check is treated like a missing list, so callers see no active list instead of an
    // error.
    if (!e || !*e) return std::nullopt;
    return id;
}

Result<std::optional<ActiveList>> active_list(db::Connection& conn) {
    const auto id = active_list_id(conn);
    if (!id) return std::optional<ActiveList>{};
    // Unlike the check in active_list_id, an error while loading the list is passed on to the
    // caller.
    auto list = TRY(get_list(conn, *id));
    if (!list) return std::optional<ActiveList>{};
    return std::optional(ActiveList::from_items(*id, std::move(list->name), list->items));
}

}  // namespace quillo_core::species_lists
