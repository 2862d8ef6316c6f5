// Statements over a catalog connection as the tree and selection readers
// use them: a statement that does not prepare or bind is the catalog's
// error; a row whose value is not of the asked type is skipped by the
// caller; a failed step ends the rows.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/support/error.h"

namespace quillo_core::lrcat::tree_sql {

struct StmtCloser {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

inline Result<Stmt> prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return fail("{}", sqlite3_errmsg(db));
    }
    if (!raw) return fail("empty statement");
    return Stmt(raw);
}

inline Result<> bind_ints(sqlite3* db, sqlite3_stmt* st, std::span<const std::int64_t> ids) {
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (sqlite3_bind_int64(st, static_cast<int>(i + 1), ids[i]) != SQLITE_OK) return fail("{}", sqlite3_errmsg(db));
    return {};
}

// Calls `row` for each row until the rows end or a step fails.
template <class F>
void each_row(sqlite3_stmt* st, F&& row) {
    while (sqlite3_step(st) == SQLITE_ROW) row(st);
}

inline std::optional<std::int64_t> int_at(sqlite3_stmt* st, int col) {
    if (sqlite3_column_type(st, col) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(st, col);
}

// A TEXT value only.
inline std::optional<std::string> text_at(sqlite3_stmt* st, int col) {
    if (sqlite3_column_type(st, col) != SQLITE_TEXT) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
}

inline std::string placeholders(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
    return out;
}

}  // namespace quillo_core::lrcat::tree_sql
