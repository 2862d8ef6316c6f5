#include "core/store/pending_keywords.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/support/applog.h"

namespace quillo_core::store {

namespace {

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

std::string names_json(std::span<const std::string> names) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& n : names) arr.push_back(n);
    return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void insert_live_mark(db::Connection& conn, std::string_view lr_id, std::string_view catalog, std::string_view op,
                      std::span<const std::string> names) {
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
    auto w = writer.lock();
    auto n = w->query_i64("SELECT COUNT(*) FROM pending_keywords WHERE lr_id = ? AND catalog = ?",
                          db::params(lr_id, catalog));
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
        out[*lr_id].push_back({*op, string_array(*keywords), *seq});
    }
    return out;
}

Result<std::int64_t> insert_pending_keyword(db::Connection& conn, std::string_view lr_id, std::string_view catalog,
                                            std::string_view op, std::string_view keywords) {
    auto id = TRY_CTX("park keyword operation",
                      conn.query_i64("INSERT INTO pending_keywords (lr_id, catalog, op, keywords) VALUES (?, ?, ?, ?) "
                                     "RETURNING id",
                                     db::params(lr_id, catalog, op, keywords)));
    if (!id) return fail("park keyword operation: no id returned");
    return *id;
}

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
        out.push_back({*id, *lr_id, std::string(catalog), *op, *keywords});
    }
    return out;
}

Result<> rebuild_pending_keywords_keeping(db::Connection& conn, const database_migrations::SqlCondition& keep) {
    return database_migrations::rebuild_table_keeping(conn, "pending_keywords", keep);
}

Result<> prune_live_marks(db::Connection& conn) {
    TRY(conn.exec("DELETE FROM keyword_live_marks WHERE NOT EXISTS (SELECT 1 FROM pending_keywords p "
                  "WHERE p.lr_id = keyword_live_marks.lr_id AND p.catalog = keyword_live_marks.catalog)"));
    return ok();
}

database_migrations::SqlCondition keep_all_but(std::span<const std::int64_t> ids) {
    if (ids.empty()) return {"TRUE", {}};
    return {"id NOT IN (SELECT unnest(?))",
            db::params(db::IntList{std::vector<std::int64_t>(ids.begin(), ids.end())})};
}

}  // namespace quillo_core::store
