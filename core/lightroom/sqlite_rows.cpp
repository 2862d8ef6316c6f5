/*
 * Prepares and binds SQLite statements and reads their rows by strict storage class. Row looks at
 * a column's class before touching its value, because SQLite would otherwise convert the value
 * silently. A mismatch clears one flag shared by all accessors of that Row, and nothing sets it
 * again, so one check after the last read covers the whole row.
 */
#include "core/lightroom/sqlite_rows.h"

namespace quillo_core::lrcat {

Result<Stmt> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    // Owned before the result code is checked, so each return path finalizes the statement.
    Stmt st(raw);
    if (rc != SQLITE_OK) return fail("{}", sqlite3_errmsg(db));
    // Blank or comment-only SQL prepares without error but yields no statement.
    if (!st) return fail("empty statement");
    return st;
}

Result<> bind_text(sqlite3_stmt* st, int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so `text` may go away after the call.
    if (sqlite3_bind_text64(st, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        return fail("{}", sqlite3_errmsg(sqlite3_db_handle(st)));
    return {};
}

Result<> bind_int(sqlite3_stmt* st, int index, std::int64_t value) {
    if (sqlite3_bind_int64(st, index, value) != SQLITE_OK) return fail("{}", sqlite3_errmsg(sqlite3_db_handle(st)));
    return {};
}

std::int64_t Row::integer(int col) {
    if (type(col) != SQLITE_INTEGER) {
        ok_ = false;
        return 0;
    }
    return sqlite3_column_int64(st_, col);
}

std::optional<std::int64_t> Row::integer_or_null(int col) {
    if (type(col) == SQLITE_NULL) return std::nullopt;
    // A wrong class gives 0 here, not none; only ok() tells it from a stored 0.
    return integer(col);
}

std::string Row::text(int col) {
    if (type(col) != SQLITE_TEXT) {
        ok_ = false;
        return {};
    }
    // Text is fetched before its length, so that the length is that of the UTF-8 form; using it
    // keeps embedded NULs.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    const int n = sqlite3_column_bytes(st_, col);
    if (!p) {
        // Out of memory while converting: the value cannot be read.
        ok_ = false;
        return {};
    }
    return std::string(p, static_cast<std::size_t>(n));
}

std::optional<std::string> Row::text_or_null(int col) {
    if (type(col) == SQLITE_NULL) return std::nullopt;
    return text(col);
}

std::optional<std::string_view> Row::view_or_null(int col) {
    const int t = type(col);
    if (t == SQLITE_NULL) return std::nullopt;
    const auto* p = t == SQLITE_TEXT ? reinterpret_cast<const char*>(sqlite3_column_text(st_, col)) : nullptr;
    if (!p) {
        ok_ = false;
        return std::nullopt;
    }
    return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col)));
}

std::optional<double> Row::number_or_null(int col) {
    switch (type(col)) {
        case SQLITE_NULL: return std::nullopt;
        case SQLITE_INTEGER: return static_cast<double>(sqlite3_column_int64(st_, col));
        case SQLITE_FLOAT: return sqlite3_column_double(st_, col);
        default: ok_ = false; return std::nullopt;
    }
}

std::optional<std::span<const std::uint8_t>> Row::blob_or_null(int col) {
    const int t = type(col);
    if (t == SQLITE_NULL) return std::nullopt;
    if (t != SQLITE_BLOB) {
        ok_ = false;
        return std::nullopt;
    }
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, col));
    const int n = sqlite3_column_bytes(st_, col);
    // SQLite gives a null pointer for an empty blob, so the length is tested before the pointer.
    if (n == 0) return std::span<const std::uint8_t>();
    if (!p) {
        ok_ = false;
        return std::nullopt;
    }
    return std::span<const std::uint8_t>(p, static_cast<std::size_t>(n));
}

}  // namespace quillo_core::lrcat
