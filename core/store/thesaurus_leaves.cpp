/*
 * Moves the keyword thesaurus between a database table and `th::MappedLeaf` values, and looks up
 * keyword paths by scientific name. Lists travel as JSON text in single columns: saving writes
 * them through `dump`, and the two lenient parsers turn them back into vectors on reading. Rows
 * are read by position, so the SELECT list and leaf_of have to agree. Saving replaces the whole
 * table inside one transaction, while each lookup is a single statement that leaves the table as
 * it was.
 */
#include "core/store/thesaurus_leaves.h"

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/text/text.h"

namespace quillo_core::store {

namespace {

namespace th = quillo_core::thesaurus;
using nlohmann::json;

// A JSON array of strings, or an empty list for anything else.
std::vector<std::string> string_list(const std::optional<std::string>& text) {
    if (!text) return {};
    // With exceptions turned off, malformed text parses to a discarded value. That is not an array
    // either, so the next check covers both bad JSON and JSON of another type.
    const json j = json::parse(*text, nullptr, false);
    if (!j.is_array()) return {};
    std::vector<std::string> out;
    out.reserve(j.size());
    for (const auto& item : j) {
        // One element of another type empties the whole list: `["a", 3]` reads as no items, not as
        // `a` alone, so a damaged path never passes for a shorter one.
        if (!item.is_string()) return {};
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::vector<th::Alternative> alternatives(const std::optional<std::string>& text) {
    if (!text) return {};
    const json j = json::parse(*text, nullptr, false);
    if (!j.is_array()) return {};
    std::vector<th::Alternative> out;
    for (const auto& item : j) {
        auto a = th::alternative_from_json(item);
        // All or nothing, as in string_list: one refused element also drops the alternatives
        // already read.
        if (!a) return {};
        out.push_back(std::move(*a));
    }
    return out;
}

// Names read from a catalog may hold bytes that are not UTF-8: they are
// stored as U+FFFD rather than failing the whole save.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string json_list(const std::vector<std::string>& items) { return dump(json(items)); }

// The indexes follow the SELECT list of load_thesaurus, from 0 for `path_key` to 13 for
// `alternatives`. A column added in the middle there shifts every later index here.
th::MappedLeaf leaf_of(const db::Row& r) {
    th::MappedLeaf leaf;
    leaf.path_key = r.str(0);
    leaf.segments = string_list(r.opt_str(1));
    leaf.synonyms = string_list(r.opt_str(2));
    leaf.status = th::parse_status(r.str(3)).value_or(th::Status::unresolved);
    if (const auto m = r.opt_str(4)) leaf.method = th::parse_method(*m);
    leaf.node_id = r.opt_i64(5);
    leaf.scientific = r.opt_str(6);
    leaf.warning = r.opt_str(7);
    leaf.suggestion_node_id = r.opt_i64(8);
    leaf.suggestion = r.opt_str(9);
    leaf.source = r.str(10);
    leaf.form = r.opt_str(11);
    leaf.suggestion_form = r.opt_str(12);
    leaf.alternatives = alternatives(r.opt_str(13));
    return leaf;
}

}  // namespace

Result<std::vector<th::MappedLeaf>> load_thesaurus(db::Connection& conn) {
    auto result = TRY_CTX("read the thesaurus",
                          conn.query("SELECT path_key, segments, synonyms, status, method, node_id, scientific, warning, "
                                     "suggestion_node_id, suggestion, source, form, suggestion_form, alternatives "
                                     "FROM thesaurus_leaves ORDER BY path_key"));
    std::vector<th::MappedLeaf> leaves;
    TRY_CTX("read the thesaurus", result.for_each([&](const db::Row& r) {
        leaves.push_back(leaf_of(r));
        return true;
    }));
    return leaves;
}

Result<> save_thesaurus(db::Connection& conn, std::span<const th::MappedLeaf> leaves) {
    auto tx = TRY_CTX("save the thesaurus", db::Transaction::begin(conn));
    // Deleting after the transaction has begun ties the emptied table to the inserts below: an
    // error in any of them returns before the commit.
    TRY_CTX("save the thesaurus", conn.execute("DELETE FROM thesaurus_leaves"));
    auto insert = TRY_CTX("save the thesaurus",
                          conn.prepare("INSERT INTO thesaurus_leaves (path_key, segments, synonyms, status, method, "
                                       "node_id, scientific, warning, suggestion_node_id, suggestion, source, form, "
                                       "suggestion_form, alternatives) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    std::unordered_set<std::string> written;
    for (const auto& leaf : leaves) {
        if (leaf.segments.empty()) continue;
        // The key of the text as stored, so that two names differing only
        // in bytes that are not UTF-8 stay one leaf.
        std::vector<std::string> segments;
        segments.reserve(leaf.segments.size());
        for (const auto& s : leaf.segments) segments.push_back(taxonomy::utf8_lossy(s));
        std::string key = th::path_key(segments);
        // The set takes a copy of the key, because `key` itself is moved into the bound values
        // below.
        if (!written.insert(key).second) continue;  // the first leaf of a path wins
        // An empty list is stored as NULL, which `alternatives` reads back as an empty list.
        std::optional<std::string> alts;
        if (!leaf.alternatives.empty()) {
            json a = json::array();
            for (const auto& alt : leaf.alternatives) a.push_back(th::to_json(alt));
            alts = dump(a);
        }
        std::optional<std::string> method;
        if (leaf.method) method = std::string(th::method_text(*leaf.method));
        // The fourteen values follow the column order of the INSERT. The segments bound are the
        // cleaned copies the key was computed from, so the key and the stored path agree.
        TRY_CTX("save the thesaurus",
                insert.bind_all(db::params(std::move(key), json_list(segments), json_list(leaf.synonyms),
                                           th::status_text(leaf.status), method, leaf.node_id, leaf.scientific,
                                           leaf.warning, leaf.suggestion_node_id, leaf.suggestion, leaf.source,
                                           leaf.form, leaf.suggestion_form, alts)));
        TRY_CTX("save the thesaurus", insert.execute());
    }
    TRY_CTX("save the thesaurus", tx.commit());
    return {};
}

Result<std::vector<std::vector<std::string>>> thesaurus_paths_for(db::Connection& conn,
                                                                   std::span<const std::string> scientific_names,
                                                                   std::optional<std::string_view> form) {
    std::vector<std::vector<std::string>> paths;
    // Without names the condition would read `IN ()`, which is not valid SQL.
    if (scientific_names.empty()) return paths;
    // The names are bound first and the form is appended after them, in the order of their
    // placeholders: two names and a form make three values, the form last.
    db::Params p(scientific_names.begin(), scientific_names.end());
    std::string sql =
        "SELECT DISTINCT segments FROM thesaurus_leaves WHERE status IN ('resolved', 'manual') AND scientific IN (" +
        taxonomy::sql_placeholders(scientific_names.size()) + ") AND ";
    if (form) {
        sql += "(form IS NULL OR lower(trim(form)) = ?)";
        p.emplace_back(taxonomy::unicode_lower(taxonomy::trim_unicode(*form)));
    } else {
        sql += "form IS NULL";
    }
    // Both DISTINCT and this order work on the stored JSON text, not on the segments one by one.
    sql += " ORDER BY segments";
    auto result = TRY_CTX("read thesaurus paths", conn.query(sql, p));
    TRY_CTX("read thesaurus paths", result.for_each([&](const db::Row& r) {
        auto segments = string_list(r.opt_str(0));
        // A row whose segments are NULL or unreadable is left out rather than returned as an empty
        // path.
        if (!segments.empty()) paths.push_back(std::move(segments));
        return true;
    }));
    return paths;
}

}  // namespace quillo_core::store
