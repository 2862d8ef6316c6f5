/*
 * Wraps DuckDB's C API in owning C++ types whose failures come back as Result values. A Database
 * hands out Connections; SQL text becomes a prepared statement, parameters are bound, and the run
 * yields a QueryResult read by rows or by chunks. Failed prepares, runs and appends pass through
 * Connection::note_failure, which marks the open transaction as doomed and reports fatal errors to
 * the handler shared by all connections of that database. Commit refuses a doomed transaction, and
 * runs the work queued with after_commit only once COMMIT has succeeded.
 */
#include "core/db/duckdb.h"
#include "core/db/after_commit.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_core::db {

// Holds the one handler for fatal errors. The Database and the connections opened from it share
// this object, so a handler set after a connection was opened still serves that connection.
class FatalWatch {
public:
    void set(std::function<void(const Error&)> handler) {
        std::lock_guard lock(mu_);
        handler_ = std::move(handler);
    }
    void report(const Error& e) {
        std::function<void(const Error&)> handler;
        {
            std::lock_guard lock(mu_);
            // The handler is copied under the lock and called after it is released. A handler may
            // therefore run long, or call set() itself, without a deadlock on this mutex.
            handler = handler_;
        }
        if (handler) handler(e);
    }

private:
    std::mutex mu_;
    std::function<void(const Error&)> handler_;
};

namespace {

// The error of a failed result, coded when DuckDB says the failure was fatal.
Error result_error(duckdb_result& r, const char* fallback) {
    // The text belongs to the result, so callers build the error before they destroy the result.
    const char* e = duckdb_result_error(&r);
    Error err(e ? e : fallback);
    if (duckdb_result_error_type(&r) == DUCKDB_ERROR_FATAL) err.with_code(std::string(kFatalErrorCode));
    return err;
}

// Seconds-precision and nanosecond timestamps are normalised to microseconds.
constexpr std::int64_t kMicrosPerSecond = 1'000'000;

double hugeint_to_double(const duckdb_hugeint& h) {
    // The value is upper * 2^64 + lower. With upper 1 and lower 5 this gives
    // 18446744073709551616.0: a double has 53 bits of precision, so the 5 is rounded away.
    return static_cast<double>(h.upper) * 18446744073709551616.0 + static_cast<double>(h.lower);
}

// Turns a 128-bit integer into an int64 where it fits and a double where it does not. The value -1
// is stored as upper -1 and lower with all bits set, and the cast of lower gives -1. The value
// 2^63 has upper 0 but lower above INT64_MAX, so it becomes 9223372036854775808.0.
Value hugeint_value(const duckdb_hugeint& h) {
    // Values that fit in 64 bits stay integers (COUNT and SUM results).
    if ((h.upper == 0 && h.lower <= static_cast<std::uint64_t>(INT64_MAX)) ||
        (h.upper == -1 && h.lower >= static_cast<std::uint64_t>(INT64_MIN))) {
        return static_cast<std::int64_t>(h.lower);
    }
    return hugeint_to_double(h);
}

std::string_view read_string(void* data, idx_t row) {
    // The pointer must be to the element in the vector, not to a copy of it: DuckDB keeps short
    // strings inside the duckdb_string_t itself. The returned view lives only as long as the chunk
    // that holds the vector.
    auto* s = static_cast<duckdb_string_t*>(data) + row;
    std::uint32_t len = duckdb_string_t_length(*s);
    const char* p = duckdb_string_t_data(s);
    return {p, len};
}

// Reads one cell of a vector as a Value.
Result<Value> read_cell(duckdb_vector vec, duckdb_logical_type type, idx_t row) {
    std::uint64_t* validity = duckdb_vector_get_validity(vec);
    // DuckDB returns no validity mask when a vector has no nulls, so a null pointer here means
    // that the row is valid.
    if (validity && !duckdb_validity_row_is_valid(validity, row)) return Value{};
    void* data = duckdb_vector_get_data(vec);
    duckdb_type id = duckdb_get_type_id(type);
    switch (id) {
    case DUCKDB_TYPE_BOOLEAN: return Value{static_cast<bool*>(data)[row]};
    case DUCKDB_TYPE_TINYINT: return Value{std::int64_t{static_cast<std::int8_t*>(data)[row]}};
    case DUCKDB_TYPE_SMALLINT: return Value{std::int64_t{static_cast<std::int16_t*>(data)[row]}};
    case DUCKDB_TYPE_INTEGER: return Value{std::int64_t{static_cast<std::int32_t*>(data)[row]}};
    case DUCKDB_TYPE_BIGINT: return Value{static_cast<std::int64_t*>(data)[row]};
    case DUCKDB_TYPE_UTINYINT: return Value{std::int64_t{static_cast<std::uint8_t*>(data)[row]}};
    case DUCKDB_TYPE_USMALLINT: return Value{std::int64_t{static_cast<std::uint16_t*>(data)[row]}};
    case DUCKDB_TYPE_UINTEGER: return Value{std::int64_t{static_cast<std::uint32_t*>(data)[row]}};
    case DUCKDB_TYPE_UBIGINT: {
        std::uint64_t v = static_cast<std::uint64_t*>(data)[row];
        // Values above INT64_MAX would turn negative as int64, so they become doubles and may lose
        // their lowest digits.
        if (v <= static_cast<std::uint64_t>(INT64_MAX)) return Value{static_cast<std::int64_t>(v)};
        return Value{static_cast<double>(v)};
    }
    case DUCKDB_TYPE_HUGEINT: return hugeint_value(static_cast<duckdb_hugeint*>(data)[row]);
    case DUCKDB_TYPE_UHUGEINT: {
        auto u = static_cast<duckdb_uhugeint*>(data)[row];
        if (u.upper == 0 && u.lower <= static_cast<std::uint64_t>(INT64_MAX))
            return Value{static_cast<std::int64_t>(u.lower)};
        return Value{static_cast<double>(u.upper) * 18446744073709551616.0 + static_cast<double>(u.lower)};
    }
    case DUCKDB_TYPE_FLOAT: return Value{double{static_cast<float*>(data)[row]}};
    case DUCKDB_TYPE_DOUBLE: return Value{static_cast<double*>(data)[row]};
    // These three types already count in microseconds, so the stored number is passed on as it is.
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_TZ:
    case DUCKDB_TYPE_TIME:
        return Value{static_cast<std::int64_t*>(data)[row]};
    // A stored 2 becomes 2000000.
    case DUCKDB_TYPE_TIMESTAMP_S: return Value{static_cast<std::int64_t*>(data)[row] * kMicrosPerSecond};
    case DUCKDB_TYPE_TIMESTAMP_MS: return Value{static_cast<std::int64_t*>(data)[row] * 1000};
    // Integer division drops the part below a microsecond and rounds toward zero: 1999 becomes 1
    // and -1999 becomes -1.
    case DUCKDB_TYPE_TIMESTAMP_NS: return Value{static_cast<std::int64_t*>(data)[row] / 1000};
    // A date comes out as DuckDB's day count from 1970-01-01, not as microseconds like the
    // timestamps above.
    case DUCKDB_TYPE_DATE: return Value{std::int64_t{static_cast<std::int32_t*>(data)[row]}};
    case DUCKDB_TYPE_VARCHAR: return Value{std::string(read_string(data, row))};
    case DUCKDB_TYPE_BLOB: {
        auto sv = read_string(data, row);
        return Value{Blob(sv.begin(), sv.end())};
    }
    case DUCKDB_TYPE_DECIMAL: {
        // A decimal is stored as an integer scaled by a power of ten, in a width that depends on
        // its precision. For scale 2 a stored 1234 is divided by 100 and gives 12.34. The outcome
        // is a double, so it is approximate for values with many digits.
        double scale = std::pow(10.0, duckdb_decimal_scale(type));
        switch (duckdb_decimal_internal_type(type)) {
        case DUCKDB_TYPE_SMALLINT: return Value{static_cast<std::int16_t*>(data)[row] / scale};
        case DUCKDB_TYPE_INTEGER: return Value{static_cast<std::int32_t*>(data)[row] / scale};
        case DUCKDB_TYPE_BIGINT: return Value{static_cast<std::int64_t*>(data)[row] / scale};
        case DUCKDB_TYPE_HUGEINT:
            return Value{hugeint_to_double(static_cast<duckdb_hugeint*>(data)[row]) / scale};
        default: break;
        }
        break;
    }
    case DUCKDB_TYPE_ENUM: {
        // An enum cell holds an index into the type's dictionary. The index width depends on the
        // dictionary size, so it is read by the internal type before the text is looked up.
        std::uint64_t idx = 0;
        switch (duckdb_enum_internal_type(type)) {
        case DUCKDB_TYPE_UTINYINT: idx = static_cast<std::uint8_t*>(data)[row]; break;
        case DUCKDB_TYPE_USMALLINT: idx = static_cast<std::uint16_t*>(data)[row]; break;
        case DUCKDB_TYPE_UINTEGER: idx = static_cast<std::uint32_t*>(data)[row]; break;
        default: return fail("unsupported enum storage");
        }
        char* s = duckdb_enum_dictionary_value(type, idx);
        // DuckDB allocates the dictionary text for the caller. It is copied into a std::string
        // first, and then freed with DuckDB's own function.
        std::string out = s ? s : "";
        duckdb_free(s);
        return Value{std::move(out)};
    }
    case DUCKDB_TYPE_SQLNULL: return Value{};
    default: break;
    }
    return fail("unsupported column type {} (cast it in SQL)", static_cast<int>(id));
}

// DuckDB throws when it is handed text that is not UTF-8; such a value is
// refused before it gets there.
bool text_is_utf8(const Value& v) {
    // Only text and lists of text are checked. Blobs may hold arbitrary bytes and pass through the
    // final return, as do numbers and nulls.
    if (const auto* s = std::get_if<std::string>(&v)) return taxonomy::valid_utf8(*s);
    if (const auto* l = std::get_if<TextList>(&v))
        return std::all_of(l->items.begin(), l->items.end(), [](const std::string& s) { return taxonomy::valid_utf8(s); });
    return true;
}

// Builds a DuckDB value from ours. The caller owns what it gets and must release it with
// duckdb_destroy_value, as bind_params and Appender::append do.
duckdb_value make_duck_value(const Value& v) {
    struct Visitor {
        duckdb_value operator()(std::monostate) const { return duckdb_create_null_value(); }
        duckdb_value operator()(bool b) const { return duckdb_create_bool(b); }
        duckdb_value operator()(std::int64_t i) const { return duckdb_create_int64(i); }
        duckdb_value operator()(double d) const { return duckdb_create_double(d); }
        duckdb_value operator()(const std::string& s) const {
            // The length is passed along, so text with a NUL byte inside is not cut short there.
            return duckdb_create_varchar_length(s.data(), s.size());
        }
        duckdb_value operator()(const Blob& b) const { return duckdb_create_blob(b.data(), b.size()); }
        // DuckDB refuses a null item array, which an empty vector may hand
        // out: an empty list is given a pointer to nothing instead.
        static duckdb_value create_list(duckdb_logical_type t, std::vector<duckdb_value>& items) {
            duckdb_value none = nullptr;
            return duckdb_create_list_value(t, items.empty() ? &none : items.data(), items.size());
        }
        duckdb_value operator()(const TextList& l) const {
            std::vector<duckdb_value> items;
            items.reserve(l.items.size());
            for (const auto& s : l.items) items.push_back(duckdb_create_varchar_length(s.data(), s.size()));
            duckdb_logical_type t = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
            duckdb_value out = create_list(t, items);
            duckdb_destroy_logical_type(&t);
            // The list value keeps its own copies, so the items and the logical type are released
            // here and only `out` goes to the caller.
            for (auto& i : items) duckdb_destroy_value(&i);
            return out;
        }
        duckdb_value operator()(const IntList& l) const {
            std::vector<duckdb_value> items;
            items.reserve(l.items.size());
            for (auto i : l.items) items.push_back(duckdb_create_int64(i));
            duckdb_logical_type t = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
            duckdb_value out = create_list(t, items);
            duckdb_destroy_logical_type(&t);
            for (auto& i : items) duckdb_destroy_value(&i);
            return out;
        }
    };
    return std::visit(Visitor{}, v);
}

}  // namespace

// ------------------------------------------------------------------ Row

const Value& Row::at(std::size_t col) const {
    // A column past the end reads as null, so the getters below answer nullopt instead of reading
    // outside the row. The null is static because a reference to it is returned.
    static const Value kNull;
    return col < values_.size() ? values_[col] : kNull;
}

bool Row::is_null(std::size_t col) const { return std::holds_alternative<std::monostate>(at(col)); }

// Numbers and booleans convert, text is not parsed. A double loses its fraction toward zero, so
// 3.9 gives 3 and -3.9 gives -3.
std::optional<std::int64_t> Row::opt_i64(std::size_t col) const {
    const Value& v = at(col);
    if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (auto* d = std::get_if<double>(&v)) {
        // NaN and the infinities have no integer value, and casting them would be undefined
        // behaviour.
        if (!std::isfinite(*d)) return std::nullopt;
        return static_cast<std::int64_t>(*d);
    }
    if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
    return std::nullopt;
}

// Unlike opt_i64, this does not convert booleans: a boolean cell gives nullopt.
std::optional<double> Row::opt_f64(std::size_t col) const {
    const Value& v = at(col);
    if (auto* d = std::get_if<double>(&v)) return *d;
    if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    return std::nullopt;
}

std::optional<bool> Row::opt_bool(std::size_t col) const {
    const Value& v = at(col);
    if (auto* b = std::get_if<bool>(&v)) return *b;
    // A nonzero integer counts as true, so 0 gives false and -1 gives true. Doubles and text give
    // nullopt.
    if (auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
    return std::nullopt;
}

// Integers are written in decimal and blob bytes are taken over unchanged. Doubles and booleans
// give nullopt.
std::optional<std::string> Row::opt_str(std::size_t col) const {
    const Value& v = at(col);
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (auto* b = std::get_if<Blob>(&v)) return std::string(b->begin(), b->end());
    return std::nullopt;
}

std::optional<std::string_view> Row::opt_text(std::size_t col) const {
    // The view points into this row's own string. Within for_each the row is refilled for the next
    // record, so a callback that wants to keep the text must copy it.
    if (const auto* s = std::get_if<std::string>(&at(col))) return std::string_view(*s);
    return std::nullopt;
}

std::optional<Blob> Row::opt_blob(std::size_t col) const {
    const Value& v = at(col);
    if (auto* b = std::get_if<Blob>(&v)) return *b;
    if (auto* s = std::get_if<std::string>(&v)) return Blob(s->begin(), s->end());
    return std::nullopt;
}

// ------------------------------------------------------------------ QueryResult

QueryResult::QueryResult(duckdb_result r) : valid_(true), result_(r) {}

// The C struct is copied as plain data, and valid_ alone says which object must destroy it.
// Clearing it in the source keeps the result from being freed twice.
QueryResult::QueryResult(QueryResult&& o) noexcept : valid_(std::exchange(o.valid_, false)), result_(o.result_) {}

QueryResult& QueryResult::operator=(QueryResult&& o) noexcept {
    if (this != &o) {
        // The result held so far is released first, since overwriting result_ would lose the only
        // handle to it.
        if (valid_) duckdb_destroy_result(&result_);
        valid_ = std::exchange(o.valid_, false);
        result_ = o.result_;
    }
    return *this;
}

QueryResult::~QueryResult() {
    if (valid_) duckdb_destroy_result(&result_);
}

std::size_t QueryResult::column_count() const {
    // The C API takes a non-const pointer even for questions like this one, hence the const_cast
    // here and in the two methods below.
    return valid_ ? duckdb_column_count(const_cast<duckdb_result*>(&result_)) : 0;
}

std::string QueryResult::column_name(std::size_t col) const {
    if (!valid_) return {};
    const char* n = duckdb_column_name(const_cast<duckdb_result*>(&result_), col);
    return n ? n : "";
}

std::int64_t QueryResult::rows_changed() const {
    return valid_ ? static_cast<std::int64_t>(duckdb_rows_changed(const_cast<duckdb_result*>(&result_))) : 0;
}

namespace detail {

// One column of a chunk, looked up once per chunk rather than per cell.
struct ChunkColumn {
    // The type is an owned handle that ChunkColumns frees. The last three fields point into the
    // current chunk, and read_chunk sets them anew for each chunk.
    duckdb_logical_type type;
    duckdb_type id;
    duckdb_vector vec;
    void* data;
    std::uint64_t* validity;
};

}  // namespace detail

namespace {

using detail::ChunkColumn;

// Reads one cell into `dst`, reusing the storage of the text it held: a
// streamed result reads every cell of every row through here.
Result<> fill_cell(Value& dst, const ChunkColumn& col, idx_t row) {
    if (col.validity && !duckdb_validity_row_is_valid(col.validity, row)) {
        // A null replaces whatever the cell held, so no value of the previous row can show
        // through.
        dst = std::monostate{};
        return ok();
    }
    switch (col.id) {
    case DUCKDB_TYPE_VARCHAR: {
        const std::string_view text = read_string(col.data, row);
        // assign() keeps the capacity the string has already grown to. A text column therefore
        // stops allocating once it has met its longest value, as long as no null comes between.
        if (auto* held = std::get_if<std::string>(&dst))
            held->assign(text);
        else
            dst.emplace<std::string>(text);
        return ok();
    }
    case DUCKDB_TYPE_BIGINT:
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_TZ:
        dst = static_cast<std::int64_t*>(col.data)[row];
        return ok();
    case DUCKDB_TYPE_INTEGER: dst = std::int64_t{static_cast<std::int32_t*>(col.data)[row]}; return ok();
    case DUCKDB_TYPE_DOUBLE: dst = static_cast<double*>(col.data)[row]; return ok();
    case DUCKDB_TYPE_FLOAT: dst = double{static_cast<float*>(col.data)[row]}; return ok();
    case DUCKDB_TYPE_BOOLEAN: dst = static_cast<bool*>(col.data)[row]; return ok();
    default: break;
    }
    // The less common types go through read_cell, which builds a new Value. A type it cannot read
    // ends the whole read with an error.
    dst = TRY(read_cell(col.vec, col.type, row));
    return ok();
}

}  // namespace

namespace {

// The result's column types, freed with it.
struct ChunkColumns {
    std::vector<ChunkColumn> cols;
    explicit ChunkColumns(duckdb_result& result) : cols(duckdb_column_count(&result)) {
        for (std::size_t c = 0; c < cols.size(); ++c) {
            // The types are the same for every chunk of a result, so they are fetched once here.
            // Each is a handle that the destructor has to free.
            cols[c].type = duckdb_column_logical_type(&result, c);
            cols[c].id = duckdb_get_type_id(cols[c].type);
        }
    }
    // A copy would free the same type handles a second time.
    ChunkColumns(const ChunkColumns&) = delete;
    ChunkColumns& operator=(const ChunkColumns&) = delete;
    ~ChunkColumns() {
        for (auto& x : cols) duckdb_destroy_logical_type(&x.type);
    }
};

// Frees a chunk on every way out of a scope. It accepts null, because the read-ahead loop creates
// the guard before it has a chunk to put in.
struct ChunkGuard {
    duckdb_data_chunk c;
    ~ChunkGuard() {
        if (c) duckdb_destroy_data_chunk(&c);
    }
};

}  // namespace

// Hands every row of `chunk` to `fn` through `row`, refilled in place;
// false when `fn` asked to stop.
Result<bool> QueryResult::read_chunk(duckdb_data_chunk chunk, ChunkColumn* cols, Row& row,
                                     const std::function<bool(const Row&)>& fn) {
    // The row sets the column count, so `cols` must have at least as many entries. Both callers
    // size the row from the same ChunkColumns.
    const std::size_t ncol = row.values_.size();
    const idx_t n = duckdb_data_chunk_get_size(chunk);
    // The vectors belong to this chunk, so the pointers of the previous chunk are replaced before
    // a cell is read.
    for (std::size_t c = 0; c < ncol; ++c) {
        cols[c].vec = duckdb_data_chunk_get_vector(chunk, c);
        cols[c].data = duckdb_vector_get_data(cols[c].vec);
        cols[c].validity = duckdb_vector_get_validity(cols[c].vec);
    }
    for (idx_t r = 0; r < n; ++r) {
        for (std::size_t c = 0; c < ncol; ++c) {
            // Rows before the failing one have already been given to `fn` by then. A caller that
            // stores what it sees must expect a partial set along with the error.
            auto filled = fill_cell(row.values_[c], cols[c], r);
            if (!filled)
                return std::unexpected(std::move(filled).error().context(fmt::format("column {}", column_name(c))));
        }
        if (!fn(row)) return false;
    }
    return true;
}

// Reads the result to its end on the calling thread, one chunk at a time. Fetching uses the result
// up: chunks taken here are not seen by a later read of the same QueryResult.
Result<> QueryResult::for_each(const std::function<bool(const Row&)>& fn) {
    if (!valid_) return ok();
    ChunkColumns types(result_);
    // One row, refilled for each row: the callback sees it only while it runs.
    Row row{std::vector<Value>(types.cols.size())};
    while (true) {
        duckdb_data_chunk chunk = duckdb_fetch_chunk(result_);
        if (!chunk) {
            // A streamed result meets its errors while it is read.
            if (const char* e = duckdb_result_error(&result_); e && *e) return fail("{}", e);
            break;
        }
        ChunkGuard cg{chunk};
        // A stop asked for by the callback counts as success. Only failures to fetch or to read a
        // cell become errors.
        if (!TRY(read_chunk(chunk, types.cols.data(), row, fn))) return ok();
    }
    return ok();
}

// Does the same as for_each, but a second thread fetches chunks while this one runs `fn`. The two
// meet in `ahead`: the fetcher waits while four chunks are queued, the reader waits while none
// are. `fn` runs on the calling thread only.
Result<> QueryResult::for_each_read_ahead(const std::function<bool(const Row&)>& fn) {
    if (!valid_) return ok();
    ChunkColumns types(result_);
    Row row{std::vector<Value>(types.cols.size())};

    // The chunks fetched and not yet read, at most a few: the result is
    // read as fast as it is computed, never collected whole.
    constexpr std::size_t kAhead = 4;
    struct Ahead {
        // Guards the fields below. Both sides wait on the one condition variable, so each change
        // to the queue or the flags is followed by a notify.
        std::mutex mu;
        std::condition_variable cv;
        std::deque<duckdb_data_chunk> chunks;
        bool done = false, stop = false;
        std::string error;
    } ahead;
    std::jthread fetcher([this, &ahead] {
        ::pthread_setname_np(::pthread_self(), "qdb-ahead");
        std::string error;
        try {
            while (true) {
                {
                    std::unique_lock lock(ahead.mu);
                    // Only this thread adds to the queue, so the room found here is still there at
                    // the push below and the queue never exceeds kAhead.
                    ahead.cv.wait(lock, [&] { return ahead.stop || ahead.chunks.size() < kAhead; });
                    if (ahead.stop) break;
                }
                // The fetch can take long, so it runs without the lock and the reader can go on
                // emptying the queue meanwhile.
                duckdb_data_chunk chunk = duckdb_fetch_chunk(result_);
                if (!chunk) {
                    if (const char* e = duckdb_result_error(&result_); e && *e) error = e;
                    break;
                }
                std::lock_guard lock(ahead.mu);
                ahead.chunks.push_back(chunk);
                ahead.cv.notify_all();
            }
        } catch (const std::exception& ex) {
            // An exception that left the thread function would end the process, so it is turned
            // into text that the reader returns as an error.
            error = fmt::format("reading the result ahead: {}", ex.what());
        } catch (...) {
            error = "reading the result ahead failed";
        }
        // The error is stored under the same lock as `done`, so a reader that sees `done` also
        // sees the reason.
        std::lock_guard lock(ahead.mu);
        ahead.done = true;
        ahead.error = std::move(error);
        ahead.cv.notify_all();
    });
    // Stops the fetcher and frees what it fetched, however the reading ends.
    struct Finish {
        Ahead& a;
        std::jthread& t;
        // Runs before `fetcher` and `ahead` are destroyed, because it is declared after them. A
        // fetch in progress is not broken off: the join waits for it to return, and the queue is
        // freed only after that, when nobody can add to it.
        ~Finish() {
            {
                std::lock_guard lock(a.mu);
                a.stop = true;
                a.cv.notify_all();
            }
            t.join();
            for (auto& c : a.chunks) duckdb_destroy_data_chunk(&c);
        }
    } finish{ahead, fetcher};

    while (true) {
        ChunkGuard cg{nullptr};
        {
            std::unique_lock lock(ahead.mu);
            ahead.cv.wait(lock, [&] { return !ahead.chunks.empty() || ahead.done; });
            // The queue is looked at before the error. Chunks fetched before a failure are still
            // delivered, and only then is the failure returned.
            if (ahead.chunks.empty()) {
                if (!ahead.error.empty()) return fail("{}", ahead.error);
                return ok();
            }
            cg.c = ahead.chunks.front();
            ahead.chunks.pop_front();
            // Taking a chunk has made room, which a fetcher waiting on a full queue must learn.
            ahead.cv.notify_all();
        }
        if (!TRY(read_chunk(cg.c, types.cols.data(), row, fn))) return ok();
    }
}

// ------------------------------------------------------------------ Chunk

Chunk::Chunk(duckdb_data_chunk chunk)
    : chunk_(chunk), cols_(duckdb_data_chunk_get_column_count(chunk)), size_(duckdb_data_chunk_get_size(chunk)) {
    // The chunk is owned from here on, and the column lookups are done once so that the getters
    // can index straight into the data. The pointers in a Column stay good when the Chunk is
    // moved, because they point into DuckDB's memory and not into this object.
    for (std::size_t c = 0; c < cols_.size(); ++c) {
        Column& col = cols_[c];
        col.vec = duckdb_data_chunk_get_vector(chunk, c);
        col.type = duckdb_vector_get_column_type(col.vec);
        col.id = duckdb_get_type_id(col.type);
        col.data = duckdb_vector_get_data(col.vec);
        col.validity = duckdb_vector_get_validity(col.vec);
    }
}

Chunk::Chunk(Chunk&& o) noexcept
    : chunk_(std::exchange(o.chunk_, nullptr)), cols_(std::exchange(o.cols_, {})), size_(std::exchange(o.size_, 0)) {}

Chunk& Chunk::operator=(Chunk&& o) noexcept {
    if (this != &o) {
        // The types and chunk held so far are freed before the new ones take their place.
        release();
        chunk_ = std::exchange(o.chunk_, nullptr);
        cols_ = std::exchange(o.cols_, {});
        size_ = std::exchange(o.size_, 0);
    }
    return *this;
}

// Can run more than once: cols_ is emptied and duckdb_destroy_data_chunk sets the handle to null.
// A moved-from Chunk has neither, so its destructor frees nothing.
void Chunk::release() {
    for (auto& c : cols_) duckdb_destroy_logical_type(&c.type);
    cols_.clear();
    if (chunk_) duckdb_destroy_data_chunk(&chunk_);
}

Chunk::~Chunk() { release(); }

bool Chunk::valid(std::size_t col, std::size_t row) const {
    // A cell outside the chunk is treated like a null. The getters depend on this check before
    // they index into raw memory.
    if (col >= cols_.size() || row >= size_) return false;
    const Column& c = cols_[col];
    return !c.validity || duckdb_validity_row_is_valid(c.validity, row);
}

// Reads a cell of a type the getters have no direct path for. Callers must have passed valid()
// first. A type that read_cell refuses yields null here, so no error is reported.
Value Chunk::slow(std::size_t col, std::size_t row) const {
    auto v = read_cell(cols_[col].vec, cols_[col].type, row);
    return v ? std::move(*v) : Value{};
}

std::optional<std::int64_t> Chunk::opt_i64(std::size_t col, std::size_t row) const {
    if (!valid(col, row)) return std::nullopt;
    const Column& c = cols_[col];
    switch (c.id) {
    case DUCKDB_TYPE_BIGINT:
    case DUCKDB_TYPE_TIMESTAMP:
    // These types are stored as 64-bit integers and can be returned as they lie in the vector.
    case DUCKDB_TYPE_TIMESTAMP_TZ: return static_cast<std::int64_t*>(c.data)[row];
    case DUCKDB_TYPE_INTEGER: return static_cast<std::int32_t*>(c.data)[row];
    // Text is never converted to a number, here or in Row. Answering at once avoids copying the
    // string just to reject it.
    case DUCKDB_TYPE_VARCHAR: return std::nullopt;
    default: break;
    }
    // A one-cell Row applies the same conversions as Row::opt_i64. A SMALLINT of 7 takes this road
    // and gives 7, and a DOUBLE of 2.5 gives 2.
    return Row({slow(col, row)}).opt_i64(0);
}

std::optional<double> Chunk::opt_f64(std::size_t col, std::size_t row) const {
    if (!valid(col, row)) return std::nullopt;
    const Column& c = cols_[col];
    switch (c.id) {
    case DUCKDB_TYPE_DOUBLE: return static_cast<double*>(c.data)[row];
    case DUCKDB_TYPE_FLOAT: return double{static_cast<float*>(c.data)[row]};
    case DUCKDB_TYPE_BIGINT: return static_cast<double>(static_cast<std::int64_t*>(c.data)[row]);
    case DUCKDB_TYPE_INTEGER: return static_cast<double>(static_cast<std::int32_t*>(c.data)[row]);
    case DUCKDB_TYPE_VARCHAR: return std::nullopt;
    default: break;
    }
    return Row({slow(col, row)}).opt_f64(0);
}

std::optional<bool> Chunk::opt_bool(std::size_t col, std::size_t row) const {
    if (!valid(col, row)) return std::nullopt;
    const Column& c = cols_[col];
    switch (c.id) {
    case DUCKDB_TYPE_BOOLEAN: return static_cast<bool*>(c.data)[row];
    case DUCKDB_TYPE_VARCHAR: return std::nullopt;
    default: break;
    }
    return Row({slow(col, row)}).opt_bool(0);
}

std::optional<std::string_view> Chunk::opt_text(std::size_t col, std::size_t row) const {
    if (!valid(col, row) || cols_[col].id != DUCKDB_TYPE_VARCHAR) return std::nullopt;
    // Nothing is copied: the view points into the chunk and ends with it. A caller that keeps the
    // text longer than the Chunk must copy it.
    return read_string(cols_[col].data, row);
}

std::optional<std::vector<std::optional<std::string_view>>> Chunk::list_texts(std::size_t col, std::size_t row,
                                                                              std::size_t max) const {
    // nullopt means that the cell is null, out of range or not a list. An empty list gives an
    // empty vector instead, so the two can be told apart.
    if (!valid(col, row) || cols_[col].id != DUCKDB_TYPE_LIST) return std::nullopt;
    // All lists of a column share one child vector, and each cell stores where its part begins and
    // how long it is. With offset 5, length 3 and max 2, the loop reads child entries 5 and 6.
    const auto entry = static_cast<duckdb_list_entry*>(cols_[col].data)[row];
    duckdb_vector child = duckdb_list_vector_get_child(cols_[col].vec);
    std::vector<std::optional<std::string_view>> out;
    if (!child) return out;
    duckdb_logical_type child_type = duckdb_vector_get_column_type(child);
    // A list of another element type still gives one entry per element, but each is nullopt. The
    // child data is then never read as strings.
    const bool texts = duckdb_get_type_id(child_type) == DUCKDB_TYPE_VARCHAR;
    duckdb_destroy_logical_type(&child_type);
    void* data = duckdb_vector_get_data(child);
    std::uint64_t* validity = duckdb_vector_get_validity(child);
    const std::size_t n = std::min<std::size_t>(entry.length, max);
    out.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        const idx_t at = entry.offset + k;
        if (!texts || (validity && !duckdb_validity_row_is_valid(validity, at)))
            out.emplace_back(std::nullopt);
        else
            out.emplace_back(read_string(data, at));
    }
    return out;
}

// Gives the next chunk, an empty optional at the end, or an error. DuckDB returns null both at the
// end and on failure, so the result's error text decides which of the two it was.
Result<std::optional<Chunk>> QueryResult::next_chunk() {
    if (!valid_) return std::optional<Chunk>{};
    duckdb_data_chunk chunk = duckdb_fetch_chunk(result_);
    if (!chunk) {
        // A streamed result meets its errors while it is read.
        if (const char* e = duckdb_result_error(&result_); e && *e) return fail("{}", e);
        return std::optional<Chunk>{};
    }
    return std::optional<Chunk>(Chunk(chunk));
}

// Collects all remaining chunks in memory. If a fetch fails midway, the chunks gathered so far are
// freed and only the error is returned.
Result<std::vector<Chunk>> QueryResult::chunks() {
    std::vector<Chunk> out;
    if (!valid_) return out;
    while (true) {
        duckdb_data_chunk chunk = duckdb_fetch_chunk(result_);
        if (!chunk) {
            // A streamed result meets its errors while it is read.
            if (const char* e = duckdb_result_error(&result_); e && *e) return fail("{}", e);
            break;
        }
        out.push_back(Chunk(chunk));
    }
    return out;
}

Result<std::vector<Row>> QueryResult::rows() {
    std::vector<Row> out;
    TRY(for_each([&](const Row& r) {
        // The row must be copied, because for_each refills the same Row object for the next
        // record.
        out.push_back(r);
        return true;
    }));
    return out;
}

// ------------------------------------------------------------------ Statement

Statement::Statement(Statement&& o) noexcept
    : conn_(std::exchange(o.conn_, nullptr)), st_(std::exchange(o.st_, nullptr)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        // The statement held so far is destroyed before its handle is overwritten. The connection
        // is only borrowed and is not touched.
        if (st_) duckdb_destroy_prepare(&st_);
        conn_ = std::exchange(o.conn_, nullptr);
        st_ = std::exchange(o.st_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    if (st_) duckdb_destroy_prepare(&st_);
}

std::size_t Statement::param_count() const { return st_ ? duckdb_nparams(st_) : 0; }

namespace {

// Gives the statement exactly one value per parameter. Both the cached path of Connection::query
// and Statement::bind_all use it.
Result<> bind_params(duckdb_prepared_statement st, const Params& p) {
    const std::size_t count = st ? duckdb_nparams(st) : 0;
    if (p.size() != count) return fail("statement takes {} parameters, {} given", count, p.size());
    // Values from an earlier run are dropped, so a kept statement cannot run with a mix of old and
    // new ones.
    duckdb_clear_bindings(st);
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (!text_is_utf8(p[i])) return fail("bind parameter {}: text is not valid UTF-8", i + 1);
        duckdb_value v = make_duck_value(p[i]);
        // DuckDB numbers parameters from 1, so p[0] goes to parameter 1. The value is destroyed
        // whether or not the bind succeeds.
        duckdb_state state = duckdb_bind_value(st, i + 1, v);
        duckdb_destroy_value(&v);
        if (state != DuckDBSuccess) {
            const char* e = duckdb_prepare_error(st);
            return fail("bind parameter {}: {}", i + 1, e ? e : "type mismatch");
        }
    }
    return ok();
}

}  // namespace

Result<> Statement::bind_all(const Params& p) { return bind_params(st_, p); }

namespace {

// Runs a bound statement. Without streaming the whole result is computed before this returns. With
// streaming, rows are computed as chunks are fetched, so an error may first appear while the
// result is read.
Result<QueryResult> run_prepared(Connection* conn, duckdb_prepared_statement st, bool streaming) {
    duckdb_result r;
    const duckdb_state state =
        streaming ? duckdb_execute_prepared_streaming(st, &r) : duckdb_execute_prepared(st, &r);
    if (state != DuckDBSuccess) {
        // A failed run also fills `r`. The message is read out of it first, and then it is
        // destroyed, because no QueryResult will take it over.
        Error err = result_error(r, "statement failed");
        duckdb_destroy_result(&r);
        // Tells the connection, so that an open transaction can no longer be committed and a fatal
        // error reaches the handler.
        if (conn) conn->note_failure(err);
        return std::unexpected(std::move(err));
    }
    return QueryResult(r);
}

}  // namespace

Result<QueryResult> Statement::execute() { return run_prepared(conn_, st_, false); }

Result<QueryResult> Statement::execute_streaming() { return run_prepared(conn_, st_, true); }

// ------------------------------------------------------------------ Database

Result<Database> Database::open(const std::string& path, const OpenOptions& opts) {
    duckdb_config config;
    if (duckdb_create_config(&config) != DuckDBSuccess) return fail("cannot create DuckDB config");
    // Nothing is ever downloaded or loaded behind our back.
    duckdb_set_config(config, "autoinstall_known_extensions", "false");
    duckdb_set_config(config, "autoload_known_extensions", "false");
    if (opts.read_only) duckdb_set_config(config, "access_mode", "READ_ONLY");
    if (opts.threads) duckdb_set_config(config, "threads", std::to_string(*opts.threads).c_str());
    if (opts.max_memory) duckdb_set_config(config, "max_memory", opts.max_memory->c_str());

    Database db;
    db.path_ = path;
    db.fatal_ = std::make_shared<FatalWatch>();
    char* err = nullptr;
    // DuckDB takes a null path to mean a database in memory, so an empty path and ":memory:" both
    // become null.
    const char* p = (path.empty() || path == ":memory:") ? nullptr : path.c_str();
    duckdb_state st = duckdb_open_ext(p, &db.db_, config, &err);
    // The config is needed only for the open call and is freed here for both outcomes.
    duckdb_destroy_config(&config);
    if (st != DuckDBSuccess) {
        // DuckDB allocated the message, so it is copied before being freed. The handle is then set
        // to null so that the destructor of `db` has nothing to close.
        std::string msg = err ? err : "cannot open database";
        duckdb_free(err);
        db.db_ = nullptr;
        Error e(msg);
        // DuckDB's wording when another process holds the file lock.
        if (msg.find("Could not set lock on file") != std::string::npos ||
            msg.find("Conflicting lock") != std::string::npos)
            e.with_code("db_locked");
        return std::unexpected(std::move(e).context(fmt::format("open {}", path.empty() ? ":memory:" : path)));
    }
    return db;
}

Database::Database(Database&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), path_(std::move(o.path_)), fatal_(std::move(o.fatal_)) {}

Database& Database::operator=(Database&& o) noexcept {
    if (this != &o) {
        if (db_) duckdb_close(&db_);
        db_ = std::exchange(o.db_, nullptr);
        path_ = std::move(o.path_);
        fatal_ = std::move(o.fatal_);
    }
    return *this;
}

void Database::on_fatal(std::function<void(const Error&)> handler) const {
    // A moved-from Database has given its watch away, so setting a handler on it does nothing.
    if (fatal_) fatal_->set(std::move(handler));
}

Database::~Database() {
    if (db_) duckdb_close(&db_);
}

// ------------------------------------------------------------------ StatementCache

// The prepared statements of one connection, by SQL text, least recently
// used first out.
class StatementCache {
public:
    StatementCache() = default;
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;
    ~StatementCache() { clear(); }

    // Returns the statement for exactly this SQL text, or null. The cache keeps ownership, so the
    // caller must not destroy what it gets.
    duckdb_prepared_statement find(const std::string& sql) {
        auto it = index_.find(sql);
        if (it == index_.end()) return nullptr;
        // splice moves the entry to the front without copying it and keeps iterators valid, so
        // index_ needs no update.
        order_.splice(order_.begin(), order_, it->second);
        ++stats.reused;
        return it->second->second;
    }

    // Takes ownership of `st`.
    void put(std::string sql, duckdb_prepared_statement st) {
        // Expects that find() has just missed this text, as in Connection::query, so that a text
        // has one entry in the list.
        ++stats.prepared;
        order_.emplace_front(std::move(sql), st);
        index_[order_.front().first] = order_.begin();
        while (order_.size() > Connection::kStatementCacheSize) {
            // The index entry goes first because its key is read from the list node, which
            // pop_back destroys. The statement just added is at the front, so the oldest one is
            // dropped and not the new one.
            index_.erase(order_.back().first);
            duckdb_destroy_prepare(&order_.back().second);
            order_.pop_back();
        }
    }

    void clear() noexcept {
        // The index holds iterators into the list, so it is emptied before the list is.
        index_.clear();
        for (auto& [sql, st] : order_) duckdb_destroy_prepare(&st);
        order_.clear();
    }

    Connection::StatementCacheStats stats;

private:
    // The list runs from most to least recently used and owns the statements. The index only
    // points into it.
    std::list<std::pair<std::string, duckdb_prepared_statement>> order_;
    std::unordered_map<std::string, std::list<std::pair<std::string, duckdb_prepared_statement>>::iterator> index_;
};

// ------------------------------------------------------------------ Connection

Result<Connection> Connection::open(const Database& db) {
    if (!db.raw()) return fail("database is not open");
    Connection c;
    if (duckdb_connect(db.raw(), &c.conn_) != DuckDBSuccess) return fail("cannot connect to database");
    // The watch is shared and not copied, so failures on this connection reach the handler of the
    // database.
    c.fatal_ = db.fatal_;
    c.cache_ = std::make_unique<StatementCache>();
    return c;
}

// ------------------------------------------------------------------ after commit

namespace {

// Work queued for the commit of each connection's open transaction. It is
// kept beside the connections rather than in them so that the Connection
// type keeps its layout; only the thread holding a connection touches its
// entry, the lock guards the table itself.
struct AfterCommitTable {
    std::mutex mu;
    // Keyed by the address of the Connection, so a moved connection must take its entry along
    // through move_after_commit. The `const void*` beside each function is the caller's key and is
    // used only to recognise duplicates.
    std::unordered_map<const Connection*, std::vector<std::pair<const void*, std::function<void()>>>> queued;
};

AfterCommitTable& after_commit_table() {
    // Created at first use, which C++ makes thread-safe for a local static.
    static AfterCommitTable table;
    return table;
}

// Removes and returns the work queued for a connection. commit() runs what it gets, while
// rollback() throws it away.
std::vector<std::pair<const void*, std::function<void()>>> take_after_commit(const Connection* conn) {
    auto& t = after_commit_table();
    std::lock_guard lock(t.mu);
    auto it = t.queued.find(conn);
    if (it == t.queued.end()) return {};
    auto work = std::move(it->second);
    t.queued.erase(it);
    return work;
}

void move_after_commit(const Connection* from, const Connection* to) {
    auto& t = after_commit_table();
    std::lock_guard lock(t.mu);
    // A leftover entry under the target's address is dropped first. emplace does not replace an
    // existing key, so the moved work would otherwise be lost.
    t.queued.erase(to);
    auto it = t.queued.find(from);
    if (it == t.queued.end()) return;
    auto work = std::move(it->second);
    t.queued.erase(it);
    t.queued.emplace(to, std::move(work));
}

// Runs the work in the order it was queued, without holding the table's lock. Each exception is
// caught by itself, so one failing function does not keep the rest from running, and nothing
// escapes this noexcept function.
void run_after_commit(std::vector<std::pair<const void*, std::function<void()>>> work) noexcept {
    for (auto& [key, fn] : work) {
        try {
            fn();
        } catch (const std::exception& e) {
            applog::write_stderr(fmt::format("[quillo] after-commit work threw: {}\n", e.what()));
        } catch (...) {
            applog::write_stderr("[quillo] after-commit work threw\n");
        }
    }
}

}  // namespace

void after_commit(Connection& conn, const void* key, std::function<void()> work) {
    // With no transaction open there is nothing to wait for, so the work runs at once on the
    // calling thread, before this function returns.
    if (!conn.in_transaction()) {
        std::vector<std::pair<const void*, std::function<void()>>> now;
        now.emplace_back(key, std::move(work));
        run_after_commit(std::move(now));
        return;
    }
    auto& t = after_commit_table();
    std::lock_guard lock(t.mu);
    auto& list = t.queued[&conn];
    for (const auto& [k, _] : list)
        if (k == key) return;
    list.emplace_back(key, std::move(work));
}

// ------------------------------------------------------------------ Connection

Connection::Connection() = default;

Connection::Connection(Connection&& o) noexcept
    : conn_(std::exchange(o.conn_, nullptr)),
      fatal_(std::move(o.fatal_)),
      cache_(std::move(o.cache_)),
      in_tx_(std::exchange(o.in_tx_, false)),
      tx_failure_(std::move(o.tx_failure_)) {
    // Queued work is found by address, so it has to move from the old object's address to this
    // one. Otherwise commit() would find nothing to run.
    move_after_commit(&o, this);
}

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        // The target's own transaction is rolled back and its queued work dropped before the new
        // state moves in.
        close();
        conn_ = std::exchange(o.conn_, nullptr);
        fatal_ = std::move(o.fatal_);
        cache_ = std::move(o.cache_);
        in_tx_ = std::exchange(o.in_tx_, false);
        tx_failure_ = std::move(o.tx_failure_);
        move_after_commit(&o, this);
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
    if (!conn_) return;
    // Rolling back needs a live connection, so it comes before the disconnect. It also discards
    // the work queued for the commit.
    if (in_tx_) rollback();
    // The prepared statements go before the connection they belong to.
    cache_.reset();
    duckdb_disconnect(&conn_);
}

Connection::StatementCacheStats Connection::statement_cache_stats() const {
    return cache_ ? cache_->stats : StatementCacheStats{};
}

// The meeting point for failures of prepares, statements and appenders on this connection.
void Connection::note_failure(const Error& e) {
    // Only the first failure is kept, because later statements in an aborted transaction fail
    // merely as a consequence. commit() returns this one.
    if (in_tx_ && !tx_failure_) tx_failure_ = e;
    if (fatal_ && e.code() == kFatalErrorCode) fatal_->report(e);
}

Result<> Connection::exec(std::string_view sql) {
    duckdb_result r;
    // The C API needs text that ends in a NUL, which a string_view does not promise.
    std::string text(sql);
    if (duckdb_query(conn_, text.c_str(), &r) != DuckDBSuccess) {
        Error err = result_error(r, "query failed");
        // The result is freed after failures as well as after success. Rows a query may return are
        // dropped.
        duckdb_destroy_result(&r);
        note_failure(err);
        return std::unexpected(std::move(err));
    }
    duckdb_destroy_result(&r);
    return ok();
}

namespace {

// Prepares one statement that the caller then owns. A failure here also dooms an open transaction,
// even though nothing was run.
Result<duckdb_prepared_statement> prepare_raw(Connection& conn, const std::string& sql) {
    duckdb_prepared_statement st = nullptr;
    if (duckdb_prepare(conn.raw(), sql.c_str(), &st) != DuckDBSuccess) {
        const char* e = duckdb_prepare_error(st);
        Error err(e ? e : "prepare failed");
        // A failed prepare still leaves a handle that holds the message, so the text is read first
        // and the handle is freed after.
        duckdb_destroy_prepare(&st);
        conn.note_failure(err);
        return std::unexpected(std::move(err));
    }
    return st;
}

}  // namespace

Result<Statement> Connection::prepare(std::string_view sql) {
    // A statement prepared here stays out of the cache: it belongs to the caller, who may run it
    // many times.
    auto st = TRY(prepare_raw(*this, std::string(sql)));
    return Statement(this, st);
}

namespace {

// Whether a prepared statement may be kept and run again later: an INSERT of
// bound values only. A plan that reads tables is not kept: DuckDB folds its
// filters against the table statistics of the moment it was made (planned
// while no row held 2, "x = 2" stays false after one is written), and
// running such plans again after the schema changed has met internal errors
// that invalidate the database.
bool reusable(duckdb_prepared_statement st, std::string_view sql) {
    if (duckdb_prepared_statement_type(st) != DUCKDB_STATEMENT_TYPE_INSERT) return false;
    constexpr std::string_view kSelect = "select";
    // The search ignores case and does not parse SQL, so "select" inside a name counts too. An
    // INSERT into a table called selected_items is not kept, which costs only a new prepare on
    // each call.
    auto it = std::search(sql.begin(), sql.end(), kSelect.begin(), kSelect.end(),
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    return it == sql.end();
}

}  // namespace

// Runs SQL with parameters and returns a fully computed result. The statement comes from the cache
// if it is there. A new one is either given to the cache or owned by this call and destroyed at
// its end.
Result<QueryResult> Connection::query(std::string_view sql, const Params& p) {
    std::string text(sql);
    duckdb_prepared_statement st = cache_ ? cache_->find(text) : nullptr;
    if (!st) {
        st = TRY(prepare_raw(*this, text));
        if (cache_ && reusable(st, text)) {
            // The cache owns `st` from here on. It is now the newest entry, so it can still be
            // used below.
            cache_->put(std::move(text), st);
        } else {
            // `owned` frees the statement on every way out, including a failed bind. The result
            // was computed in full, so it can outlive the statement.
            Statement owned(this, st);
            TRY(owned.bind_all(p));
            return owned.execute();
        }
    }
    // A refused bind returns before anything has run. It is not passed to note_failure, so an open
    // transaction can still be committed.
    TRY(bind_params(st, p));
    auto result = run_prepared(this, st, false);
    // A kept statement must not hold the last call's values (blobs) alive.
    duckdb_clear_bindings(st);
    return result;
}

Result<std::int64_t> Connection::execute(std::string_view sql, const Params& p) {
    auto r = TRY(query(sql, p));
    return r.rows_changed();
}

Result<std::optional<Row>> Connection::query_row(std::string_view sql, const Params& p) {
    auto r = TRY(query(sql, p));
    std::optional<Row> out;
    TRY(r.for_each([&](const Row& row) {
        out = row;
        // Stops after the first row; further rows are ignored and not treated as an error. No row
        // at all leaves `out` empty.
        return false;
    }));
    return out;
}

Result<std::optional<std::int64_t>> Connection::query_i64(std::string_view sql, const Params& p) {
    auto row = TRY(query_row(sql, p));
    // No row and a null in the first column both come back as nullopt, so the caller cannot tell
    // them apart.
    if (!row) return std::optional<std::int64_t>{};
    return row->opt_i64(0);
}

Result<std::optional<std::string>> Connection::query_str(std::string_view sql, const Params& p) {
    auto row = TRY(query_row(sql, p));
    if (!row) return std::optional<std::string>{};
    return row->opt_str(0);
}

Result<> Connection::begin() {
    // Transactions do not nest here: a second begin fails and leaves the first one open and
    // unharmed.
    if (in_tx_) return fail("a transaction is already open on this connection");
    TRY(exec("BEGIN TRANSACTION"));
    // Set only after BEGIN has succeeded, so a failed BEGIN leaves the connection outside a
    // transaction.
    in_tx_ = true;
    tx_failure_.reset();
    return ok();
}

Result<> Connection::commit() {
    if (!in_tx_) return fail("no transaction is open");
    // One failed statement is enough to refuse the commit, even if the caller ignored its error.
    // The caller then gets that first error, with the note that everything was rolled back.
    if (tx_failure_) {
        // The error is taken out first because rollback() clears tx_failure_.
        Error e = std::move(*tx_failure_);
        rollback();
        return std::unexpected(std::move(e).context("transaction rolled back"));
    }
    auto r = exec("COMMIT");
    if (!r) {
        rollback();
        return std::unexpected(std::move(r).error().context("commit"));
    }
    // The flag is cleared before the queued work runs. That work may open a new transaction on
    // this connection, and a call to after_commit from within it runs at once.
    in_tx_ = false;
    run_after_commit(take_after_commit(this));
    return ok();
}

void Connection::rollback() noexcept {
    if (!in_tx_) return;
    // The state is cleared whatever ROLLBACK answers, so the connection is ready for a new
    // begin(). The query is sent directly and not through exec(), which would report a failure to
    // note_failure.
    in_tx_ = false;
    tx_failure_.reset();
    (void)take_after_commit(this);
    duckdb_result r;
    duckdb_query(conn_, "ROLLBACK", &r);
    duckdb_destroy_result(&r);
}

// Meant to be called from another thread while a statement runs. The interrupted statement then
// fails like any other, which also dooms an open transaction.
void Connection::interrupt() noexcept {
    if (conn_) duckdb_interrupt(conn_);
}

// ------------------------------------------------------------------ Transaction

Result<Transaction> Transaction::begin(Connection& conn) {
    TRY(conn.begin());
    return Transaction(&conn);
}

Result<> Transaction::commit() {
    if (!conn_) return fail("transaction already ended");
    // The handle is given up before the commit is tried. A failed Connection::commit has already
    // rolled back, so this transaction counts as ended either way.
    Connection* c = std::exchange(conn_, nullptr);
    return c->commit();
}

void Transaction::rollback() noexcept {
    // Does nothing once the transaction has been committed or rolled back, so it may be called
    // again.
    if (Connection* c = std::exchange(conn_, nullptr)) c->rollback();
}

// ------------------------------------------------------------------ Appender

namespace {

// The error an appender holds, coded when DuckDB says it was fatal. A flush
// that meets an invalidated database reports it through the appender alone,
// so the fatal watch must hear of it here as from any statement.
Error appender_error(duckdb_appender a, const char* what) {
    duckdb_error_data data = a ? duckdb_appender_error_data(a) : nullptr;
    const char* e = data && duckdb_error_data_has_error(data) ? duckdb_error_data_message(data) : nullptr;
    // The message belongs to the error data, so it is formatted into our own string before that
    // data is destroyed. With no message the text reads, for example, "append: failed".
    Error err(fmt::format("{}: {}", what, e ? e : "failed"));
    if (data && duckdb_error_data_error_type(data) == DUCKDB_ERROR_FATAL) err.with_code(std::string(kFatalErrorCode));
    if (data) duckdb_destroy_error_data(&data);
    return err;
}

}  // namespace

Result<Appender> Appender::create(Connection& conn, const std::string& table, const std::string& schema) {
    duckdb_appender a = nullptr;
    // An empty schema is passed as null, which leaves it to DuckDB to find the table by its
    // default lookup.
    if (duckdb_appender_create(conn.raw(), schema.empty() ? nullptr : schema.c_str(), table.c_str(), &a) !=
        DuckDBSuccess) {
        // A failed create may still leave a handle that holds the message, so the error is read
        // before the handle is destroyed.
        Error err = appender_error(a, "cannot create appender");
        duckdb_appender_destroy(&a);
        conn.note_failure(err);
        return std::unexpected(std::move(err).context(fmt::format("appender for {}", table)));
    }
    return Appender(&conn, a);
}

Appender::Appender(Appender&& o) noexcept
    : conn_(std::exchange(o.conn_, nullptr)), app_(std::exchange(o.app_, nullptr)) {}

// Nothing here looks at an error. A caller that must know whether its last rows arrived has to
// call close() first.
Appender::~Appender() {
    if (app_) duckdb_appender_destroy(&app_);
}

// The appender calls below pass through here, so a failed append dooms the open transaction just
// as a failed statement does.
Result<> Appender::check(duckdb_state st, const char* what) {
    if (st == DuckDBSuccess) return ok();
    Error err = appender_error(app_, what);
    if (conn_) conn_->note_failure(err);
    return std::unexpected(std::move(err));
}

// Narrows the rows to the columns named this way. Each row then supplies values for those columns
// only, in the order they were added, and DuckDB fills the others with their defaults.
Result<> Appender::add_column(const std::string& column) {
    return check(duckdb_appender_add_column(app_, column.c_str()), "appender column");
}

Result<> Appender::append(const Value& v) {
    // Refused before DuckDB sees the value, so this error is not noted on the connection.
    if (!text_is_utf8(v)) return fail("append: text is not valid UTF-8");
    // Scalars go through the typed calls, which cast to the column's type as
    // the generic one does without building a value object per field; lists
    // take the generic road.
    struct Typed {
        duckdb_appender a;
        duckdb_state operator()(std::monostate) const { return duckdb_append_null(a); }
        duckdb_state operator()(bool b) const { return duckdb_append_bool(a, b); }
        duckdb_state operator()(std::int64_t i) const { return duckdb_append_int64(a, i); }
        duckdb_state operator()(double d) const { return duckdb_append_double(a, d); }
        duckdb_state operator()(const std::string& s) const {
            return duckdb_append_varchar_length(a, s.data(), s.size());
        }
        duckdb_state operator()(const Blob& b) const { return duckdb_append_blob(a, b.data(), b.size()); }
        duckdb_state generic(const Value& v) const {
            duckdb_value dv = make_duck_value(v);
            duckdb_state st = duckdb_append_value(a, dv);
            duckdb_destroy_value(&dv);
            return st;
        }
    };
    const Typed t{app_};
    // The branch is chosen at compile time for each alternative of Value. The two list types take
    // the generic call, the others the overload for their type.
    const duckdb_state st = std::visit(
        [&](const auto& x) -> duckdb_state {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, TextList> || std::is_same_v<X, IntList>)
                return t.generic(v);
            else
                return t(x);
        },
        v);
    return check(st, "append");
}

// Completes the row made by the append() calls since the last one. DuckDB refuses it if the number
// of values does not match the columns.
Result<> Appender::end_row() { return check(duckdb_appender_end_row(app_), "end row"); }

Result<> Appender::close() {
    if (!app_) return ok();
    // Rows are buffered, so errors such as a broken constraint may first show up here. check()
    // reads the error from the appender, which is why the destroy comes after it. A second close()
    // finds no handle and succeeds.
    auto r = check(duckdb_appender_close(app_), "close appender");
    duckdb_appender_destroy(&app_);
    app_ = nullptr;
    return r;
}

// ------------------------------------------------------------------ helpers

std::string quote_literal(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('\'');
    for (char c : s) {
        // A quote inside the text is doubled, as SQL requires: it's becomes 'it''s'.
        if (c == '\'') out.push_back('\'');
        if (c == '\0') continue;  // a NUL cannot appear in SQL text
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

// Works like quote_literal but with double quotes, for table and column names: a"b becomes "a""b".
// The two are not interchangeable, since SQL reads single quotes as a string.
std::string quote_ident(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (char c : s) {
        if (c == '"') out.push_back('"');
        if (c == '\0') continue;
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string library_version() {
    const char* v = duckdb_library_version();
    return v ? v : "unknown";
}

}  // namespace quillo_core::db
