/*
 * Keeps the keyword operations parked for catalogs and the marks of operations sent live
 * meanwhile. Parking adds rows to pending_keywords, and a live send leaves a mark while the photo
 * still has parked rows there; readers fetch both in number order to tell which is newer. Removal
 * goes through a table rebuild with a keep condition, after which the marks are pruned against the
 * rows that remain. The connection is passed in, except in mark_live_keyword_op, which takes the
 * writer lock itself.
 */
#include "core/store/pending_keywords.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/support/applog.h"

namespace quillo_core::store {

namespace {

// Parsing runs with exceptions off, so broken text gives a discarded value that is no array and
// ends as an empty list. One element that is not a string empties the whole result: ["a", 1] gives
// nothing, not "a".
std::vector<std::string> string_array(std::string_view text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    std::vector<std::string> out;
    if (!j.is_array()) return out;
    for (const auto& e : j) {
        if (!e.is_string()) return {};
        out.push_back(e.get<std::string>());
    }
    return out;
}

// Starting from an explicit array makes no names come out as "[]"; a default JSON value would
// print "null". Invalid UTF-8 in a name is replaced on output, where the library's default is to
// throw.
std::string names_json(std::span<const std::string> names) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& n : names) arr.push_back(n);
    return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void insert_live_mark(db::Connection& conn, std::string_view lr_id, std::string_view catalog, std::string_view op,
                      std::span<const std::string> names) {
    // A rewrite mark carries no names, so whatever the caller passed in `names` is ignored for
    // that op.
    const std::string keywords = op == "rewrite" ? "[]" : names_json(names);
    auto r = conn.execute(
        "INSERT INTO keyword_live_marks (seq, lr_id, catalog, op, keywords) "
        "VALUES (nextval('pending_keywords_id_seq'), ?, ?, ?, ?)",
        db::params(lr_id, catalog, op, keywords));
    if (!r)
        applog::write_stderr(
            fmt::format("[quillo] keyword_live_marks insert {}: {}\n", lr_id, r.error().to_string()));
}

void mark_live_keyword_op(db::WriterDb& writer, std::string_view lr_id, std::string_view catalog,
                          std::string_view op, std::span<const std::string> names) {
    // The lock is held to the end of the function, so the count and the insert are one step for
    // others who use the writer.
    auto w = writer.lock();
    auto n = w->query_i64("SELECT COUNT(*) FROM pending_keywords WHERE lr_id = ? AND catalog = ?",
                          db::params(lr_id, catalog));
    // A failed count, a missing value and zero all end here without a mark.
    if (!n || !*n || **n <= 0) return;
    insert_live_mark(*w, lr_id, catalog, op, names);
}

Result<LiveMarks> load_live_marks(db::Connection& conn, std::string_view catalog) {
    auto rows = TRY_CTX("load keyword_live_marks",
                        TRY(conn.query("SELECT seq, lr_id, op, keywords FROM keyword_live_marks WHERE catalog = ? "
                                       "ORDER BY seq",
                                       db::params(catalog)))
                            .rows());
    LiveMarks out;
    for (const auto& r : rows) {
        auto seq = r.opt_i64(0);
        auto lr_id = r.opt_str(1);
        auto op = r.opt_str(2);
        auto keywords = r.opt_str(3);
        if (!seq || !lr_id || !op || !keywords) continue;
        // Rows arrive by seq and are appended, so each photo's list is in sending order. A mark
        // with an unreadable keywords text still counts, with its op and seq but no names.
        out[*lr_id].push_back({*op, string_array(*keywords), *seq});
    }
    return out;
}

// The keywords text is stored as given, without parsing. The id is left to the column default and
// read back through RETURNING.
Result<std::int64_t> insert_pending_keyword(db::Connection& conn, std::string_view lr_id, std::string_view catalog,
                                            std::string_view op, std::string_view keywords) {
    auto id = TRY_CTX("park keyword operation",
                      conn.query_i64("INSERT INTO pending_keywords (lr_id, catalog, op, keywords) VALUES (?, ?, ?, ?) "
                                     "RETURNING id",
                                     db::params(lr_id, catalog, op, keywords)));
    if (!id) return fail("park keyword operation: no id returned");
    return *id;
}

// Test and insert are one statement, and the row count is the answer: 1 for a new row, 0 when one
// was there. An existing row keeps its id and so its place in the order. The last three parameters
// repeat the first three for the inner SELECT.
Result<bool> park_rebuilt_write(db::Connection& conn, std::string_view lr_id, std::string_view catalog,
                                std::string_view op) {
    auto n = TRY_CTX("park rebuilt write",
                     conn.execute("INSERT INTO pending_keywords (lr_id, catalog, op, keywords) SELECT ?, ?, ?, '[]' "
                                  "WHERE NOT EXISTS (SELECT 1 FROM pending_keywords WHERE lr_id = ? AND catalog = ? "
                                  "AND op = ?)",
                                  db::params(lr_id, catalog, op, lr_id, catalog, op)));
    return n > 0;
}

Result<std::vector<PendingRow>> pending_rows_of(db::Connection& conn, std::string_view catalog) {
    auto rows = TRY_CTX("read pending_keywords",
                        TRY(conn.query("SELECT id, lr_id, op, keywords FROM pending_keywords WHERE catalog = ? "
                                       "ORDER BY id",
                                       db::params(catalog)))
                            .rows());
    std::vector<PendingRow> out;
    for (const auto& r : rows) {
        auto id = r.opt_i64(0);
        auto lr_id = r.opt_str(1);
        auto op = r.opt_str(2);
        auto keywords = r.opt_str(3);
        if (!id || !lr_id || !op || !keywords) continue;
        // The catalog is not among the selected columns; it is filled in from the argument that
        // the query filtered on.
        out.push_back({*id, *lr_id, std::string(catalog), *op, *keywords});
    }
    return out;
}

Result<> rebuild_pending_keywords_keeping(db::Connection& conn, const database_migrations::SqlCondition& keep) {
    return database_migrations::rebuild_table_keeping(conn, "pending_keywords", keep);
}

// Photo and catalog must both match: rows parked for the same photo in another catalog do not keep
// a mark alive. Run it after rows have been removed, since it judges by what the table holds then.
Result<> prune_live_marks(db::Connection& conn) {
    TRY(conn.exec("DELETE FROM keyword_live_marks WHERE NOT EXISTS (SELECT 1 FROM pending_keywords p "
                  "WHERE p.lr_id = keyword_live_marks.lr_id AND p.catalog = keyword_live_marks.catalog)"));
    return ok();
}

// The condition says what stays, so no ids means TRUE and every row is kept. For ids 4 and 9 the
// list is bound as one parameter and all rows but those two stay.
database_migrations::SqlCondition keep_all_but(std::span<const std::int64_t> ids) {
    if (ids.empty()) return {"TRUE", {}};
    return {"id NOT IN (SELECT unnest(?))",
            db::params(db::IntList{std::vector<std::int64_t>(ids.begin(), ids.end())})};
}

// A photo with three parked operations adds 1 to the photos and 3 to the operations of its
// catalog.
Result<std::vector<BacklogCatalog>> backlog_by_catalog(db::Connection& conn) {
    auto rows = TRY_CTX("read the keyword backlog",
                        TRY(conn.query("SELECT catalog, COUNT(DISTINCT lr_id), COUNT(*) FROM pending_keywords "
                                       "GROUP BY catalog ORDER BY catalog"))
                            .rows());
    std::vector<BacklogCatalog> out;
    for (const auto& r : rows) {
        auto name = r.opt_str(0);
        auto photos = r.opt_i64(1);
        auto ops = r.opt_i64(2);
        if (!name || !photos || !ops) continue;
        BacklogCatalog c{*name, std::nullopt, *photos, *ops};
        // A failed lookup and a catalog without a row both leave the path unset; the entry is
        // listed all the same.
        if (auto path = conn.query_str("SELECT path FROM catalogs WHERE name = ?", db::params(*name)); path)
            c.path = std::move(*path);
        out.push_back(std::move(c));
    }
    return out;
}

Result<std::int64_t> clear_backlog(db::Connection& conn, const std::optional<std::string>& catalog) {
    auto count = [&]() -> std::optional<std::int64_t> {
        auto n = conn.query_i64("SELECT COUNT(*) FROM pending_keywords");
        if (n && *n) return **n;
        return std::nullopt;
    };
    // A failed first count reads as 0, which the clamp at the end turns into an answer of 0 rows.
    const std::int64_t before = count().value_or(0);
    // The kept catalog is bound, never written into the statement.
    const database_migrations::SqlCondition keep =
        catalog ? database_migrations::SqlCondition{"catalog <> ?", db::params(*catalog)}
                : database_migrations::SqlCondition{"1=0", {}};
    TRY_CTX("clear the keyword backlog", rebuild_pending_keywords_keeping(conn, keep));
    // If this count fails, `before` stands in and the answer is 0. Normally 12 rows before and 5
    // after give 7.
    const std::int64_t after = count().value_or(before);
    // Pruning has to follow the rebuild, because marks are kept for as long as their parked rows
    // exist. From here on errors are only logged, as the backlog is already cleared.
    if (auto r = prune_live_marks(conn); !r)
        applog::write_stderr(fmt::format("[quillo] keyword_live_marks prune: {}\n", r.error().to_string()));
    if (auto r = conn.exec("CHECKPOINT"); !r)
        applog::write_stderr(fmt::format("[quillo] pending_keywords clear CHECKPOINT error: {}\n", r.error().to_string()));
    return std::max<std::int64_t>(before - after, 0);
}

}  // namespace quillo_core::store
