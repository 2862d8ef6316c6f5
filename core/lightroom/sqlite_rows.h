// The one way the catalog readers prepare, bind and read SQLite rows.
//
// Catalogs and preview databases are other applications' files, so every
// value is read by its storage class: a column meant to hold an integer
// must hold one, a text column text (or NULL where allowed), and a row
// with any other value is left out and counted, never read as 0 or "".
// Stepping that fails before the last row is reported, so that a caller
// can tell a complete listing from a short one.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/error.h"

namespace quillo_core::lrcat {

struct StmtCloser {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

// A prepared statement, or SQLite's message (missing table or column,
// damaged file, not a database).
Result<Stmt> prepare(sqlite3* db, std::string_view sql);

// Binds 1-based parameters; the error carries SQLite's message.
Result<> bind_text(sqlite3_stmt* st, int index, std::string_view text);
Result<> bind_int(sqlite3_stmt* st, int index, std::int64_t value);

// One row under strict types. Each accessor answers the value when the
// column holds the storage class asked for; otherwise it marks the row
// bad and answers an empty value. Read every column, then ask ok().
class Row {
public:
    explicit Row(sqlite3_stmt* st) : st_(st) {}

    std::int64_t integer(int col);
    std::optional<std::int64_t> integer_or_null(int col);
    std::string text(int col);
    std::optional<std::string> text_or_null(int col);
    // The same without a copy: valid until the statement steps again.
    std::optional<std::string_view> view_or_null(int col);
    // A real or an integer (converted), or NULL.
    std::optional<double> number_or_null(int col);
    // The bytes of a blob, or none for NULL (text or numbers are bad).
    std::optional<std::span<const std::uint8_t>> blob_or_null(int col);

    bool ok() const { return ok_; }

private:
    int type(int col) const { return sqlite3_column_type(st_, col); }
    sqlite3_stmt* st_;
    bool ok_ = true;
};

// How a statement's rows went: rows taken, rows left out (wrong storage
// class or refused by the reader), and SQLite's message when stepping
// failed before the last row.
struct RowsRead {
    std::uint64_t taken = 0;
    std::uint64_t skipped = 0;
    std::optional<std::string> stopped;
    bool complete() const { return !stopped; }
};

// Steps every row, handing each to `take(Row&)`, which answers whether it
// kept the row; a row is counted as skipped when `take` answers false or
// any of its reads was bad.
template <class Take>
RowsRead each_row(sqlite3_stmt* st, Take&& take) {
    RowsRead out;
    for (;;) {
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            out.stopped = sqlite3_errmsg(sqlite3_db_handle(st));
            break;
        }
        Row row(st);
        const bool kept = take(row);
        if (kept && row.ok())
            ++out.taken;
        else
            ++out.skipped;
    }
    return out;
}

// The rows read, or SQLite's message when stepping stopped before the
// last row: for readers whose callers must never take a short listing.
inline Result<RowsRead> whole(RowsRead read) {
    if (read.stopped) return fail("rows read in part ({} rows): {}", read.taken, *read.stopped);
    return read;
}

// Splits `ids` into consecutive chunks of at most `per` (the last shorter).
template <class T>
std::vector<std::span<const T>> chunks_of(std::span<const T> ids, std::size_t per) {
    std::vector<std::span<const T>> out;
    for (std::size_t i = 0; i < ids.size(); i += per) out.push_back(ids.subspan(i, std::min(per, ids.size() - i)));
    return out;
}

}  // namespace quillo_core::lrcat
