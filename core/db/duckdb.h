// A thin RAII layer over DuckDB's C API.
//
// Ownership is explicit: Database owns the instance, Connection one
// connection, Statement one prepared statement, QueryResult one result.
// Outside values are always bound (`Value`), never spliced into SQL text.
//
// A failed statement aborts a DuckDB transaction. A `Transaction` rolls back
// when it leaves scope uncommitted, and `commit()` fails if any statement of
// the transaction failed, so no caller can answer success for a write that
// did not commit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <duckdb.h>

#include "core/support/error.h"

namespace quillo_core::db {

using Blob = std::vector<std::uint8_t>;

// A list bound as one parameter (for "x IN (SELECT unnest(?))" and friends).
struct TextList {
    std::vector<std::string> items;
};
struct IntList {
    std::vector<std::int64_t> items;
};

// A value bound to a statement or read from a result. Integers of every
// width read as int64; timestamps as microseconds since the epoch; dates as
// days since the epoch; decimals and floats as double.
using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string, Blob, TextList,
                           IntList>;

// Conversions of ordinary C++ values to Value, used by the variadic helpers.
inline Value to_value(std::nullptr_t) { return std::monostate{}; }
inline Value to_value(std::nullopt_t) { return std::monostate{}; }
inline Value to_value(bool v) { return v; }
inline Value to_value(const char* v) { return std::string(v); }
inline Value to_value(std::string_view v) { return std::string(v); }
inline Value to_value(const std::string& v) { return v; }
inline Value to_value(std::string&& v) { return std::move(v); }
inline Value to_value(const Blob& v) { return v; }
inline Value to_value(const TextList& v) { return v; }
inline Value to_value(const IntList& v) { return v; }
inline Value to_value(const Value& v) { return v; }
template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Value to_value(T v) {
    return static_cast<std::int64_t>(v);
}
template <class T>
    requires std::is_floating_point_v<T>
Value to_value(T v) {
    return static_cast<double>(v);
}
template <class T>
Value to_value(const std::optional<T>& v) {
    if (!v) return std::monostate{};
    return to_value(*v);
}

using Params = std::vector<Value>;

template <class... Args>
Params params(Args&&... args) {
    Params p;
    p.reserve(sizeof...(Args));
    (p.push_back(to_value(std::forward<Args>(args))), ...);
    return p;
}

// One row of a result, with typed accessors. Out-of-range columns and type
// mismatches are programmer errors and read as null/zero.
class Row {
public:
    explicit Row(std::vector<Value> values) : values_(std::move(values)) {}

    std::size_t size() const { return values_.size(); }
    const Value& at(std::size_t col) const;
    bool is_null(std::size_t col) const;

    std::optional<std::int64_t> opt_i64(std::size_t col) const;
    std::optional<double> opt_f64(std::size_t col) const;
    std::optional<bool> opt_bool(std::size_t col) const;
    std::optional<std::string> opt_str(std::size_t col) const;
    // A text cell read where it lies (valid while the row is): none when
    // NULL or not text. For rows too many to copy every text of.
    std::optional<std::string_view> opt_text(std::size_t col) const;
    std::optional<Blob> opt_blob(std::size_t col) const;

    std::int64_t i64(std::size_t col, std::int64_t dflt = 0) const { return opt_i64(col).value_or(dflt); }
    double f64(std::size_t col, double dflt = 0) const { return opt_f64(col).value_or(dflt); }
    bool boolean(std::size_t col, bool dflt = false) const { return opt_bool(col).value_or(dflt); }
    std::string str(std::size_t col, std::string dflt = {}) const {
        return opt_str(col).value_or(std::move(dflt));
    }

private:
    friend class QueryResult;  // refills one row in place while it streams
    std::vector<Value> values_;
};

namespace detail {
struct ChunkColumn;
}

// A chunk of a result, read where it lies: texts are views into the chunk,
// valid while it is, and no cell is copied into a Value. For results of
// hundreds of thousands of rows that are read once and kept whole while
// they are ordered. Reads convert as Row's do; a cell of a type that cannot
// be read as asked reads as none.
class Chunk {
public:
    Chunk(Chunk&& o) noexcept;
    Chunk& operator=(Chunk&& o) noexcept;
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;
    ~Chunk();

    std::size_t size() const { return size_; }
    std::optional<std::int64_t> opt_i64(std::size_t col, std::size_t row) const;
    std::optional<double> opt_f64(std::size_t col, std::size_t row) const;
    std::optional<bool> opt_bool(std::size_t col, std::size_t row) const;
    std::optional<std::string_view> opt_text(std::size_t col, std::size_t row) const;
    // The first `max` elements of a LIST cell whose elements are texts,
    // each none when NULL; the list itself is none when the cell is NULL or
    // not a list. The views live as long as the chunk.
    std::optional<std::vector<std::optional<std::string_view>>> list_texts(std::size_t col, std::size_t row,
                                                                          std::size_t max) const;

private:
    friend class QueryResult;
    explicit Chunk(duckdb_data_chunk chunk);
    // A cell of a type without a fast path, as a Row would hold it.
    Value slow(std::size_t col, std::size_t row) const;
    bool valid(std::size_t col, std::size_t row) const;
    void release();

    struct Column {
        duckdb_logical_type type;
        duckdb_type id;
        duckdb_vector vec;
        void* data;
        std::uint64_t* validity;
    };
    duckdb_data_chunk chunk_ = nullptr;
    std::vector<Column> cols_;
    std::size_t size_ = 0;
};

// A materialised or streamed result.
class QueryResult {
public:
    QueryResult() = default;
    explicit QueryResult(duckdb_result r);
    QueryResult(QueryResult&&) noexcept;
    QueryResult& operator=(QueryResult&&) noexcept;
    QueryResult(const QueryResult&) = delete;
    QueryResult& operator=(const QueryResult&) = delete;
    ~QueryResult();

    std::size_t column_count() const;
    std::string column_name(std::size_t col) const;
    std::int64_t rows_changed() const;

    // Streams the rows chunk by chunk; the callback may stop by returning false.
    Result<> for_each(const std::function<bool(const Row&)>& fn);
    // The same, while a helper thread fetches the next chunks, so the
    // database computes rows while the callback reads the ones before: for
    // results of hundreds of thousands of rows whose reading costs about as
    // much as computing them. The callback runs on the calling thread.
    Result<> for_each_read_ahead(const std::function<bool(const Row&)>& fn);
    // Reads every remaining row.
    Result<std::vector<Row>> rows();
    // Reads every remaining chunk, kept as the database gave it.
    Result<std::vector<Chunk>> chunks();
    // The next chunk, none at the end. A chunk owns its data: it may be
    // handed to another thread and outlive the result. An error met while
    // the rows are produced is an error here, never a short end.
    Result<std::optional<Chunk>> next_chunk();

private:
    Result<bool> read_chunk(duckdb_data_chunk chunk, detail::ChunkColumn* cols, Row& row,
                            const std::function<bool(const Row&)>& fn);

    bool valid_ = false;
    duckdb_result result_{};
};

class Connection;
class StatementCache;

class Statement {
public:
    Statement() = default;
    Statement(Connection* conn, duckdb_prepared_statement st) : conn_(conn), st_(st) {}
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    std::size_t param_count() const;
    // Binds parameters 1..n in order, replacing earlier bindings.
    Result<> bind_all(const Params& p);
    Result<QueryResult> execute();
    // The rows are produced while they are read instead of being collected
    // first (large results); the connection runs nothing else until the
    // result is read or dropped, and `for_each` reports errors met on the way.
    Result<QueryResult> execute_streaming();

private:
    Connection* conn_ = nullptr;
    duckdb_prepared_statement st_ = nullptr;
};

struct OpenOptions {
    bool read_only = false;
    std::optional<int> threads;
    std::optional<std::string> max_memory;  // e.g. "2GB"
};

// The code of an error after which DuckDB has invalidated the instance:
// every later statement of every connection fails until the process opens
// the database again.
inline constexpr std::string_view kFatalErrorCode = "db_fatal";

// Receives the fatal errors of one database; shared by its connections.
class FatalWatch;

class Database {
public:
    Database() = default;
    // Opens (or creates) a database file; "" or ":memory:" opens in memory.
    // A file held by another process fails with code "db_locked".
    static Result<Database> open(const std::string& path, const OpenOptions& opts = {});
    Database(Database&&) noexcept;
    Database& operator=(Database&&) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    duckdb_database raw() const { return db_; }
    const std::string& path() const { return path_; }

    // Called on the failing thread with each error of code kFatalErrorCode
    // that a connection of this database meets, including connections
    // opened before it was set. Replaces the previous handler.
    void on_fatal(std::function<void(const Error&)> handler) const;

private:
    friend class Connection;
    duckdb_database db_ = nullptr;
    std::string path_;
    std::shared_ptr<FatalWatch> fatal_;
};

class Connection {
public:
    Connection();
    static Result<Connection> open(const Database& db);
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs SQL text without parameters (may hold several statements).
    Result<> exec(std::string_view sql);
    Result<Statement> prepare(std::string_view sql);
    // Binds and runs one statement. An INSERT of bound values is kept once
    // prepared and reused by later calls with the same text on this
    // connection (the most recently used `kStatementCacheSize` texts), so a
    // hot insert pays DuckDB's parse and plan once per connection; a
    // statement that reads tables is planned afresh on every call.
    Result<QueryResult> query(std::string_view sql, const Params& p = {});
    // Runs a statement and returns the number of rows it changed.
    Result<std::int64_t> execute(std::string_view sql, const Params& p = {});
    // The first row, if any.
    Result<std::optional<Row>> query_row(std::string_view sql, const Params& p = {});
    // The first column of the first row; none when there is no row or it is NULL.
    Result<std::optional<std::int64_t>> query_i64(std::string_view sql, const Params& p = {});
    Result<std::optional<std::string>> query_str(std::string_view sql, const Params& p = {});

    // Transaction state, maintained by Transaction (and by begin/commit/rollback).
    Result<> begin();
    Result<> commit();
    void rollback() noexcept;
    bool in_transaction() const { return in_tx_; }

    // Interrupts the statement running on this connection (from another thread).
    void interrupt() noexcept;

    duckdb_connection raw() const { return conn_; }

    // The number of prepared statements `query` keeps per connection.
    static constexpr std::size_t kStatementCacheSize = 64;
    // How many statements `query` kept after preparing them, and how many
    // times it reused a kept one, since the connection opened.
    struct StatementCacheStats {
        std::uint64_t prepared = 0;
        std::uint64_t reused = 0;
    };
    StatementCacheStats statement_cache_stats() const;

    // Called by statements and results on every failure: marks a failure
    // inside a transaction and passes fatal errors to the database's handler.
    void note_failure(const Error& e);

private:
    void close() noexcept;

    duckdb_connection conn_ = nullptr;
    std::shared_ptr<FatalWatch> fatal_;
    // Owns raw prepared handles, never Statement objects: those point at
    // their Connection, which moves.
    std::unique_ptr<StatementCache> cache_;
    bool in_tx_ = false;
    std::optional<Error> tx_failure_;
};

// Scoped transaction: rolls back unless commit() succeeded.
class Transaction {
public:
    static Result<Transaction> begin(Connection& conn);
    Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction() { rollback(); }

    Result<> commit();
    void rollback() noexcept;

private:
    explicit Transaction(Connection* c) : conn_(c) {}
    Connection* conn_ = nullptr;
};

// Appends rows to a table far faster than INSERT statements.
class Appender {
public:
    static Result<Appender> create(Connection& conn, const std::string& table,
                                   const std::string& schema = "");
    Appender(Appender&&) noexcept;
    Appender& operator=(Appender&&) = delete;
    Appender(const Appender&) = delete;
    ~Appender();

    // Narrows the rows to the named columns, in the order of the calls; the
    // other columns take their defaults (sequences and now() included).
    // Call before the first row.
    Result<> add_column(const std::string& column);

    Result<> append(const Value& v);
    Result<> end_row();
    template <class... Args>
    Result<> append_row(Args&&... args) {
        for (const auto& v : params(std::forward<Args>(args)...)) TRY(append(v));
        return end_row();
    }
    // Flushes and closes; errors (constraint violations) surface here.
    Result<> close();

private:
    Appender(Connection* c, duckdb_appender a) : conn_(c), app_(a) {}
    Result<> check(duckdb_state st, const char* what);
    Connection* conn_ = nullptr;
    duckdb_appender app_ = nullptr;
};

// SQL literal and identifier quoting, for the rare place where a value
// cannot be bound (ATTACH, PRAGMA, DDL defaults).
std::string quote_literal(std::string_view s);
std::string quote_ident(std::string_view s);

// The DuckDB library version, e.g. "v1.4.5".
std::string library_version();

}  // namespace quillo_core::db
