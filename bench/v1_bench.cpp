// The external API beside DuckDB doing the same reads, and the local server
// with a thousand idle long polls held:
//
//   changes   GET /v1/changes pages of 1,000 over 2 million journal rows,
//             beside DuckDB's "WHERE seq > ? ORDER BY seq LIMIT 1000"
//             through its C API (goal: at most 3x)
//   docs      GET /v1/photos pages of 200 of a 100,000-photo source, beside
//             DuckDB running the document's four queries for each photo
//             (goal: at most 2x)
//   match     POST /v1/photos/match with 100 candidates over the same
//             photos, 60 of them named IMG_0001.JPG, beside DuckDB running
//             the same bound queries (goal: at most 1.5x)
//   heartbeat GET /heartbeat under wrk, with 1,000 idle long polls of
//             /v1/changes held and without (goal: at least 0.9x)
//
//   build/bin/v1_bench [changes|docs|match|heartbeat|all] [doc pages=25] [wrk seconds=5]
//
// Each peer runs first, alone on the database file; the server opens the
// file afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <duckdb.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/http/local_auth.h"
#include "app/http/middleware.h"
#include "app/http/server.h"
#include "app/wiring/routes.h"
#include "app/wiring/state.h"
#include "bench/bench_support.h"
#include "bench/loopback.h"
#include "core/db/gate.h"
#include "core/db/open_database.h"
#include "core/migrations/migrations.h"
#include "tools/listing_db.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// The server's middleware, its header check, the client connection and wrk share this one value,
// so a change here reaches both sides.
const std::string kToken = "bench0000-0123456789abcdef0123456789abcdef-v1";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// std::exit doesn't unwind main, so the removal of the temporary folder at its end is not reached
// from here. As the function can't return, callers use the checked value right after the test.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "v1_bench: %s\n", what.c_str());
    std::exit(1);
}

// ------------------------------------------------------------ the peer: DuckDB's C API

// One statement's binds: text, a 64-bit integer, a double or a text list.
struct Bind {
    // Tells run() which one of the members below to bind; the others keep their defaults.
    enum class Kind { text, i64, f64, list } kind;
    std::string text;
    std::int64_t i = 0;
    double f = 0;
    std::vector<std::string> list;
};
// These four fill the members by position (kind, text, i, f, list), so a change in the order of
// Bind's members must be repeated here.
Bind text(std::string s) { return {Bind::Kind::text, std::move(s), 0, 0, {}}; }
Bind i64(std::int64_t v) { return {Bind::Kind::i64, {}, v, 0, {}}; }
Bind f64(double v) { return {Bind::Kind::f64, {}, 0, v, {}}; }
Bind list(std::vector<std::string> v) { return {Bind::Kind::list, {}, 0, 0, std::move(v)}; }

// One connection to the database file, with the statements prepared on it. It owns the C handles,
// so a second use of the same SQL text costs a lookup and not another prepare.
class RawDb {
public:
    explicit RawDb(const fs::path& file) {
        if (duckdb_open(file.c_str(), &db_) != DuckDBSuccess) die("peer: open " + file.string());
        if (duckdb_connect(db_, &con_) != DuckDBSuccess) die("peer: connect");
    }
    // The reverse of the order they were made in: statements belong to the connection and the
    // connection to the database. Closing the database also lets the server open the same file
    // afterwards, so callers end this object's scope first.
    ~RawDb() {
        for (auto& [sql, st] : prepared_) duckdb_destroy_prepare(&st);
        duckdb_disconnect(&con_);
        duckdb_close(&db_);
    }
    // A copy would hold the same raw handles and destroy them a second time.
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    // Runs the statement (prepared once) and reads every value of every
    // row, as a caller turning them into its own values would; the rows.
    std::size_t run(const std::string& sql, const std::vector<Bind>& binds) {
        duckdb_prepared_statement st = prepare(sql);
        // The statement comes from the cache and may still carry the values of its last execution.
        duckdb_clear_bindings(st);
        for (std::size_t k = 0; k < binds.size(); ++k) {
            const auto& b = binds[k];
            // DuckDB numbers parameters from 1, the vector from 0.
            const idx_t at = k + 1;
            duckdb_state s = DuckDBSuccess;
            switch (b.kind) {
                case Bind::Kind::text: s = duckdb_bind_varchar_length(st, at, b.text.data(), b.text.size()); break;
                case Bind::Kind::i64: s = duckdb_bind_int64(st, at, b.i); break;
                case Bind::Kind::f64: s = duckdb_bind_double(st, at, b.f); break;
                // A list is bound as one parameter, which the SQL opens with unnest(?). The
                // elements, the type and the list value are handles the caller must destroy; that
                // is done before the state is tested, so it happens on both outcomes.
                case Bind::Kind::list: {
                    std::vector<duckdb_value> items;
                    for (const auto& t : b.list) items.push_back(duckdb_create_varchar_length(t.data(), t.size()));
                    duckdb_logical_type vt = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
                    duckdb_value l = duckdb_create_list_value(vt, items.data(), items.size());
                    s = duckdb_bind_value(st, at, l);
                    duckdb_destroy_value(&l);
                    duckdb_destroy_logical_type(&vt);
                    for (auto& v : items) duckdb_destroy_value(&v);
                    break;
                }
            }
            if (s != DuckDBSuccess) die("peer: bind " + sql);
        }
        duckdb_result res;
        if (duckdb_execute_prepared(st, &res) != DuckDBSuccess) {
            // The message belongs to the result, so it is copied before the result is destroyed. A
            // failed execution still leaves a result to destroy.
            const std::string err = duckdb_result_error(&res);
            duckdb_destroy_result(&res);
            die("peer: " + err + ": " + sql);
        }
        std::size_t rows = 0;
        const idx_t cols = duckdb_column_count(&res);
        // A null chunk marks the end of the rows. Each chunk is the caller's and is destroyed at
        // the foot of the loop, after its vectors have been read, since they point into it.
        while (duckdb_data_chunk chunk = duckdb_fetch_chunk(res)) {
            const idx_t n = duckdb_data_chunk_get_size(chunk);
            for (idx_t c = 0; c < cols; ++c) {
                duckdb_vector vec = duckdb_data_chunk_get_vector(chunk, c);
                duckdb_logical_type t = duckdb_vector_get_column_type(vec);
                const duckdb_type id = duckdb_get_type_id(t);
                duckdb_destroy_logical_type(&t);
                // DuckDB gives a null mask when no value of the vector is null, so both cases are
                // tested before a row is skipped.
                uint64_t* valid = duckdb_vector_get_validity(vec);
                void* data = duckdb_vector_get_data(vec);
                for (idx_t r = 0; r < n; ++r) {
                    if (valid && !duckdb_validity_row_is_valid(valid, r)) continue;
                    if (id == DUCKDB_TYPE_VARCHAR) {
                        // Adds the length and the first byte, so the string's data is touched and
                        // not just its header.
                        auto* s = static_cast<duckdb_string_t*>(data) + r;
                        sink_ += duckdb_string_t_length(*s) + static_cast<unsigned char>(*duckdb_string_t_data(s));
                    } else if (id == DUCKDB_TYPE_BIGINT) {
                        sink_ += static_cast<std::uint64_t>(static_cast<std::int64_t*>(data)[r]);
                    } else if (id == DUCKDB_TYPE_DOUBLE) {
                        // Floating-point values add 1 when they aren't zero: casting a negative or
                        // a huge one to an unsigned integer would be undefined.
                        sink_ += static_cast<std::uint64_t>(static_cast<double*>(data)[r] != 0);
                    } else if (id == DUCKDB_TYPE_FLOAT) {
                        sink_ += static_cast<std::uint64_t>(static_cast<float*>(data)[r] != 0);
                    } else if (id == DUCKDB_TYPE_BOOLEAN) {
                        sink_ += static_cast<bool*>(data)[r];
                    }
                }
            }
            rows += n;
            duckdb_destroy_data_chunk(&chunk);
        }
        duckdb_destroy_result(&res);
        return rows;
    }
    std::uint64_t sink() const { return sink_; }

private:
    // A linear search by the whole SQL text, short because the benchmarks use few texts: five for
    // the documents, three for the match, one for the journal. The handle returned stays owned by
    // prepared_. The first call for a text prepares it inside the peer's timed stretch.
    duckdb_prepared_statement prepare(const std::string& sql) {
        for (auto& [s, st] : prepared_)
            if (s == sql) return st;
        duckdb_prepared_statement st;
        if (duckdb_prepare(con_, sql.c_str(), &st) != DuckDBSuccess) die("peer: prepare: " + sql);
        prepared_.emplace_back(sql, st);
        return st;
    }

    duckdb_database db_ = nullptr;
    duckdb_connection con_ = nullptr;
    std::vector<std::pair<std::string, duckdb_prepared_statement>> prepared_;
    // Takes something from the values read, so that the reads have a result. It is unsigned, so
    // negative integers and overflow wrap without harm to the count of rows.
    std::uint64_t sink_ = 0;
};

// ------------------------------------------------------------ the server

// The program's routes and middleware over a database file, on a loopback port.
class Served {
public:
    // Migrates the file, builds the state, then the router over it, then starts listening. A
    // failure at one of these steps ends the program, so an object that exists has a server
    // listening on port_.
    Served(const fs::path& data, const fs::path& file) {
        using namespace quillo_tauri::server;
        auto gate = quillo_core::db::DbGate::open(file.string());
        if (!gate) die("server: " + gate.error().to_string());
        {
            // The writer is held for the migrations alone and is released at the end of this
            // block, before the state is built on the same gate.
            auto w = gate->writer->lock();
            if (!quillo_core::database_migrations::run_migrations(*w)) die("server: migrations");
        }
        auto s = ServerState::build({*gate, data, data / "thumbnails", nullptr, nullptr});
        if (!s) die("server: " + s.error().to_string());
        state_ = std::move(*s);
        MiddlewareConfig mc;
        mc.origins = ShellOrigins(false);
        mc.token = kToken;
        // Request records are dropped here, so no log output is added to the measured time.
        mc.on_request = [](const RequestRecord&) {};
        ServerOptions opt;
        // Port 0 has the system pick a free one; start() returns the port that was taken.
        opt.port = 0;
        opt.stop_grace = std::chrono::milliseconds(500);
        opt.header_check = local_auth::header_check(kToken);
        // The router is built from state_, so state_ must be filled by now. mc is moved from and
        // isn't usable after this line.
        server_ = std::make_unique<HttpServer>(build_router(state_), standard_middleware(std::move(mc)), opt);
        auto p = server_->start();
        if (!p) die("server: start: " + p.error().message);
        port_ = *p;
    }
    // The server goes first, as its routes were built over the state; the state is released once
    // no server is left to use it.
    ~Served() {
        server_.reset();
        state_ = {};
    }
    std::uint16_t port() const { return port_; }

private:
    quillo_tauri::server::ServerState state_;
    std::unique_ptr<quillo_tauri::server::HttpServer> server_;
    std::uint16_t port_ = 0;
};

// One keep-alive connection speaking HTTP/1.1 with the token.
class Conn {
public:
    // The connection is opened once and kept for the object's life, so the timed loops pay for
    // requests and not for connects.
    explicit Conn(std::uint16_t port) : port_(port), fd_(quillo_bench::connect_to(port)) {}
    ~Conn() { ::close(fd_); }
    std::string get(const std::string& target) { return send("GET", target, ""); }
    std::string post(const std::string& target, const std::string& body) { return send("POST", target, body); }

private:
    std::string send(const char* method, const std::string& target, const std::string& body) {
        // A request without a body carries no content headers, which is how get() uses it. The
        // blank line that ends the headers is added in both cases.
        std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Quillo-Token: {}\r\n", method, target,
                                      port_, kToken);
        if (!body.empty())
            req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
        req += "\r\n" + body;
        // The whole request must go out in one write; a shorter count is treated as a failure and
        // isn't resumed.
        if (::write(fd_, req.data(), req.size()) != static_cast<ssize_t>(req.size())) die("write");
        std::string out;
        // buf_ belongs to the connection and is handed to each read on it. The callers parse what
        // comes back as JSON, so out has to be the response's body.
        if (!quillo_bench::read_response(fd_, buf_, &out)) die("connection closed: " + target);
        return out;
    }
    std::uint16_t port_;
    int fd_;
    std::string buf_;
};

// The ratio is ours over the peer's, in seconds, so smaller is better and at_most is true for
// times: 0.6 s against 0.3 s gives 2.00, which meets a goal of 3.0 and misses one of 1.5.
void print_pair(const std::string& what, double ours, double peer, double goal, bool at_most) {
    const double ratio = ours / peer;
    fmt::print("{}\n  ours: {:.3f} s\n  peer: {:.3f} s\n  ratio: {:.2f} (goal {} {:.1f}) {}\n", what, ours, peer, ratio,
               at_most ? "<=" : ">=", goal, (at_most ? ratio <= goal : ratio >= goal) ? "met" : "MISSED");
}

// Makes a migrated database, lets fill add its rows and returns the path. The connection and the
// database are locals, so both are closed on return and the caller can open the file again, as the
// peer or as the server.
fs::path fresh_db(const fs::path& dir, const std::string& name,
                  const std::function<quillo_core::Result<>(quillo_core::db::Connection&)>& fill) {
    const fs::path file = dir / name;
    auto database = quillo_core::db::open_database(file.string());
    if (!database) die(database.error().to_string());
    auto conn = quillo_core::db::Connection::open(*database);
    if (!conn) die(conn.error().to_string());
    if (auto m = quillo_core::database_migrations::run_migrations(*conn); !m) die(m.error().to_string());
    if (auto f = fill(*conn); !f) die(f.error().to_string());
    // Moves the log's contents into the database file, so whoever opens it first doesn't pay for
    // replaying the fill.
    if (auto c = conn->exec("CHECKPOINT"); !c) die(c.error().to_string());
    return file;
}

// ------------------------------------------------------------ changes

constexpr std::int64_t kJournalRows = 2'000'000;
// The peer's SQL below spells this number out as LIMIT 1000, so the two must change together, or
// the peer's pages would overlap or leave gaps and its count of rows would be off.
constexpr std::int64_t kFeedPage = 1000;

void bench_changes(const fs::path& dir) {
    const fs::path file = fresh_db(dir, "changes.duckdb", [](quillo_core::db::Connection& c) {
        // The range excludes its end, hence the + 1: seq runs from 1 to 2,000,000 without gaps.
        // Row 7 is photo gen:7, kind 7 % 3 + 1 = 2 (lists count from 1, so detections_changed),
        // revision 1, payload {"n":7}; row 100,000 is gen:0 at revision 2 with no payload. The
        // doubled braces are fmt's escape for single ones.
        return c.exec(fmt::format(
            "INSERT INTO changes (seq, changed_at, lr_id, catalog, kind, rev, payload) "
            "SELECT i, TIMESTAMP '2024-01-01 00:00:00' + to_seconds(i), 'gen:' || (i % 100000), 'Main', "
            "['analysis_done', 'detections_changed', 'location_changed'][i % 3 + 1], i // 100000 + 1, "
            "CASE WHEN i % 7 = 0 THEN '{{\"n\":' || i || '}}' END FROM range(1, {} + 1) t(i)",
            kJournalRows));
    });
    double peer = 0;
    {
        RawDb raw(file);
        const std::string sql =
            "SELECT seq, strftime(changed_at, '%Y-%m-%dT%H:%M:%S'), lr_id, catalog, kind, rev, payload "
            "FROM changes WHERE seq > ? ORDER BY seq LIMIT 1000";
        const auto t0 = Clock::now();
        std::size_t rows = 0;
        // The next start is computed, not read from the page, which works because seq has no gaps:
        // since = 0 reads 1 to 1,000, and the last of the 2,000 pages starts after 1,999,000.
        for (std::int64_t since = 0; since < kJournalRows; since += kFeedPage) rows += raw.run(sql, {i64(since)});
        peer = seconds_since(t0);
        // A wrong count would mean the peer did less or more work than the server, so the
        // comparison is abandoned.
        if (rows != static_cast<std::size_t>(kJournalRows)) die("peer read " + std::to_string(rows) + " rows");
    }
    double ours = 0;
    {
        Served served(dir, file);
        Conn conn(served.port());
        // The server is already up and the connection open, so neither start counts. What does
        // count, beside the server's work, is the loopback transfer and the client's parsing of
        // the JSON.
        const auto t0 = Clock::now();
        std::int64_t since = 0, rows = 0;
        for (;;) {
            const json page = json::parse(conn.get(fmt::format("/v1/changes?since={}&limit={}", since, kFeedPage)));
            rows += static_cast<std::int64_t>(page["changes"].size());
            // Unlike the peer, this follows the server's own cursor and stops when it says there
            // is no more, as a client would.
            since = page["next"].get<std::int64_t>();
            if (!page["more"].get<bool>()) break;
        }
        ours = seconds_since(t0);
        // Checked after the clock is read; a page dropped or sent twice shows here.
        if (rows != kJournalRows) die("feed read " + std::to_string(rows) + " rows");
    }
    print_pair(fmt::format("GET /v1/changes, {} pages of {} over {} journal rows", kJournalRows / kFeedPage, kFeedPage,
                           kJournalRows),
               ours, peer, 3.0, true);
}

// ------------------------------------------------------------ the 100,000-photo source

constexpr std::int64_t kPhotos = 100'000;

// The listing library with every photo in the source "Main", 60 photos
// named IMG_0001.JPG in folders of their own, and file facts on all.
quillo_core::Result<> fill_photos(quillo_core::db::Connection& c) {
    TRY(quillo_tools::fill_listing_db(c, {kPhotos, 250'000}));
    // Sizes and times are derived from the id, so they differ from photo to photo: id 1500 has
    // size 2500 and time 1700001500. The 60 renamed photos are the 1,001st to the 1,060th by id,
    // each in a folder made from its id, so their paths stay distinct. Every third id has an
    // outside reference and every second a render signature: id 6 has both, id 7 neither.
    return c.exec(
        "UPDATE images SET catalog = 'Main', file_size = 1000 + id, file_mtime = 1700000000 + id, "
        "master_w = 6000, master_h = 4000;"
        "UPDATE images SET lr_path = '/photos/dup' || id || '/IMG_0001.JPG' "
        "WHERE id IN (SELECT id FROM images ORDER BY id LIMIT 60 OFFSET 1000);"
        "INSERT INTO external_refs (lr_id, app, ref) SELECT lr_id, 'vantor', 'ref-' || id FROM images "
        "WHERE id % 3 = 0;"
        "INSERT INTO image_render_sigs (lr_id, kind, sig) SELECT lr_id, 'vantor', 'sig-' || id FROM images "
        "WHERE id % 2 = 0;");
}

// The document's four reads of one photo, as the peer runs them.
const std::string kImageSql =
    "SELECT i.lr_id, i.catalog, c.kind, COALESCE(i.rev, 0), i.lr_path, strftime(i.captured_at, '%Y-%m-%dT%H:%M:%S'), "
    "strftime(COALESCE(i.analyzed_at, (SELECT max(d.created_at) FROM detections d WHERE d.image_id = i.id)), "
    "'%Y-%m-%dT%H:%M:%S'), i.lat, i.lon, COALESCE(i.location_manual, FALSE), i.location_accuracy_m, i.country, "
    "i.country_code, i.location, i.frame_basis, i.frame_edited, i.frame_w, i.frame_h, i.frame_geometry "
    "FROM images i LEFT JOIN catalogs c ON c.name = i.catalog WHERE i.lr_id = ?";
// Two parameters: the photo and the lowest confidence. Reviewed or manual detections pass whatever
// their confidence. Others need a confidence that is null or high enough, and then either a
// candidate or species without being rejected, or the insect flag. With 0.5 bound, one to review
// at 0.3 is left out while a validated one at 0.3 stays; one at 0.9 with candidates '[]', no
// species and no flag is left out.
const std::string kDetSql =
    "SELECT d.id, COALESCE(d.bbox_x,0), COALESCE(d.bbox_y,0), COALESCE(d.bbox_w,0), COALESCE(d.bbox_h,0), "
    "COALESCE(d.state,'to_review'), d.validated_species, COALESCE(NULLIF(d.candidates_geo, '[]'), d.candidates, "
    "'[]'), (d.candidates_geo IS NOT NULL AND d.candidates_geo <> '[]'), d.rtdetr_confidence, d.focus_score, "
    "d.focus_label, d.aesthetics_score, COALESCE(d.manual, FALSE), strftime(d.created_at, '%Y-%m-%dT%H:%M:%S') "
    "FROM detections d JOIN images i ON i.id = d.image_id WHERE i.lr_id = ? AND "
    "((d.state IN ('validated', 'overridden', 'rejected') OR COALESCE(d.manual, FALSE)) "
    "OR ((d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ?) "
    "AND ((((d.candidates IS NOT NULL AND d.candidates NOT IN ('', '[]', 'null')) "
    "OR d.validated_species IS NOT NULL OR d.state IN ('validated', 'overridden')) "
    "AND COALESCE(d.state, '') <> 'rejected') "
    "OR COALESCE(d.insect_gated, FALSE)))) ORDER BY d.id";
// Shared by the document and the match benchmarks, in both for one photo at a time.
const std::string kSigSql = "SELECT kind, sig FROM image_render_sigs WHERE lr_id = ?";
const std::string kRefSql = "SELECT app, ref FROM external_refs WHERE lr_id = ?";

void bench_docs(const fs::path& dir, int pages) {
    const fs::path file = fresh_db(dir, "docs.duckdb", fill_photos);
    constexpr std::int64_t kPage = 200;
    double peer = 0;
    {
        RawDb raw(file);
        // The revision is bound as -1, so a photo whose revision is null, read as 0, still passes
        // the test. The start is an id and not an OFFSET, so later pages don't read through the
        // earlier ones.
        const std::string page_sql = "SELECT id, lr_id FROM images WHERE catalog = ? AND COALESCE(rev, 0) > ? "
                                     "AND id > ? ORDER BY id LIMIT ?";
        const auto t0 = Clock::now();
        for (int p = 0; p < pages; ++p) {
            // The page's photos by keyset, then each photo's four reads.
            raw.run(page_sql, {text("Main"), i64(-1), i64(p * kPage), i64(kPage)});
            for (std::int64_t k = 1; k <= kPage; ++k) {
                // The photo's name is computed, not taken from the page just read: page 0 covers
                // gen:0 to gen:199, page 1 gen:200 to gen:399. It relies on the filled library
                // numbering its photos this way.
                const std::string id = "gen:" + std::to_string(p * kPage + k - 1);
                // Four statements for each photo, so the default 25 pages of 200 make 20,000 of
                // them beside the 25 page reads.
                raw.run(kImageSql, {text(id)});
                raw.run(kDetSql, {text(id), f64(0.5)});
                raw.run(kSigSql, {text(id)});
                raw.run(kRefSql, {text(id)});
            }
        }
        peer = seconds_since(t0);
    }
    double ours = 0;
    {
        Served served(dir, file);
        Conn conn(served.port());
        const auto t0 = Clock::now();
        std::int64_t cursor = 0, docs = 0;
        for (int p = 0; p < pages; ++p) {
            const json page =
                json::parse(conn.get(fmt::format("/v1/photos?catalog=Main&cursor={}&limit={}", cursor, kPage)));
            docs += static_cast<std::int64_t>(page["photos"].size());
            // The server's cursor feeds the next request, so the pages can't be asked for in
            // parallel or out of order.
            cursor = page["nextCursor"].get<std::int64_t>();
        }
        ours = seconds_since(t0);
        // Every page must come back full. The source has 100,000 photos, so pages can be at most
        // 100,000 / 200 = 500.
        if (docs != pages * kPage) die("listing gave " + std::to_string(docs) + " documents");
    }
    print_pair(fmt::format("GET /v1/photos, the first {} pages of {} of a {}-photo source", pages, kPage, kPhotos),
               ours, peer, 2.0, true);
}

// ------------------------------------------------------------ match

const std::string kMatchColumns =
    "SELECT i.lr_id, COALESCE(c.kind, 'lightroom'), c.path, i.lr_path, i.file_size, i.file_mtime, "
    "strftime(i.captured_at, '%Y-%m-%dT%H:%M:%S'), i.master_w, i.master_h, COALESCE(i.rev, 0), "
    "strftime(COALESCE(i.analyzed_at, (SELECT max(d.created_at) FROM detections d WHERE d.image_id = i.id)), "
    "'%Y-%m-%dT%H:%M:%S'), i.catalog FROM images i LEFT JOIN catalogs c ON c.name = i.catalog WHERE ";

// A stored photo turned into a candidate. lr_id is the expected answer: it is kept out of the
// request and serves the peer's reads and the count of right matches.
struct Candidate {
    std::string ref;
    std::string lr_id;
    std::string path;  // the photo's stored path
    std::string name;  // its file name
    std::int64_t size = 0, mtime = 0;
};

void bench_match(const fs::path& dir) {
    const fs::path file = fresh_db(dir, "match.duckdb", fill_photos);
    // 100 candidates by path, file name, size and time: the 60 photos
    // named IMG_0001.JPG and 40 others.
    std::vector<Candidate> cands;
    {
        // A connection of its own, closed at the end of this block, before the peer opens the
        // file.
        auto database = quillo_core::db::open_database(file.string());
        if (!database) die(database.error().to_string());
        auto conn = quillo_core::db::Connection::open(*database);
        if (!conn) die(conn.error().to_string());
        auto rows = conn->query(
            "(SELECT lr_id, lr_path, file_size, file_mtime FROM images WHERE lr_path LIKE '%/IMG_0001.JPG' ORDER BY id) "
            "UNION ALL (SELECT lr_id, lr_path, file_size, file_mtime FROM images WHERE lr_path LIKE '/photos/%' "
            "AND lr_path NOT LIKE '%/IMG_0001.JPG' ORDER BY id LIMIT 40)");
        if (!rows) die(rows.error().to_string());
        (void)rows->for_each([&](const quillo_core::db::Row& r) {
            Candidate c;
            // Taken before the push, so the references run from c0 to c99 in the order of the
            // vector.
            c.ref = "c" + std::to_string(cands.size());
            c.lr_id = r.str(0);
            c.path = r.str(1);
            // What follows the last slash; both halves of the query ask for paths that contain
            // one.
            c.name = c.path.substr(c.path.find_last_of('/') + 1);
            c.size = r.i64(2);
            c.mtime = r.i64(3);
            cands.push_back(std::move(c));
            return true;
        });
    }
    // The goal is set for 100 candidates, so a library that yields another number ends the run.
    if (cands.size() != 100) die("match: " + std::to_string(cands.size()) + " candidates");
    double peer = 0;
    {
        RawDb raw(file);
        // Prepares a name for a LIKE on lower(...): letters are lowered and the characters LIKE
        // treats specially get a backslash, so IMG_0001.JPG becomes img\_0001.jpg. Without it the
        // underscore would match any character. The cast to unsigned char is needed because
        // tolower is undefined for negative values.
        auto like_literal = [](const std::string& s) {
            std::string out;
            for (char ch : s) {
                if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
                out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            }
            return out;
        };
        // The candidate's path, then its two names (the file's and the
        // path's last component) for the rest of the 50 rows, then the
        // render signatures of the best photo.
        const std::string named = kMatchColumns + "i.lr_path IN (SELECT unnest(?)) ORDER BY i.id LIMIT ?";
        // In the SQL text the escape character is a single backslash; the second one belongs to
        // the C++ literal.
        const std::string one_name = "lower(i.lr_path) LIKE ? ESCAPE '\\' OR lower(i.lr_path) LIKE ? ESCAPE '\\'";
        // The name test stands twice because a candidate gives two names, its file's and its
        // path's last component. Here they are equal, but both are still tested.
        const std::string by_name = kMatchColumns + "((" + one_name + " OR " + one_name +
                                    ") AND i.lr_id NOT IN (SELECT unnest(?))) ORDER BY i.id LIMIT ?";
        const auto t0 = Clock::now();
        for (const auto& c : cands) {
            // found is the number of rows the path gave, and the search by name below may fill
            // just the rest of the 50.
            const std::size_t found = raw.run(named, {list({c.path}), i64(50)});
            const std::string lit = like_literal(c.name);
            // Each name is tried after a slash and after a backslash; the pattern holds two
            // backslashes, the escape and the character itself. The photo already found by path is
            // excluded. With one found, the limit is 49, so a candidate named IMG_0001.JPG reads
            // 49 of the 59 others.
            raw.run(by_name, {text("%/" + lit), text("%\\\\" + lit), text("%/" + lit), text("%\\\\" + lit),
                              list({c.lr_id}), i64(50 - static_cast<std::int64_t>(found))});
            // The peer is handed the right photo and does no ranking of its own, so the server's
            // scoring shows as part of the ratio.
            raw.run(kSigSql, {text(c.lr_id)});
        }
        peer = seconds_since(t0);
    }
    double ours = 0;
    {
        Served served(dir, file);
        Conn conn(served.port());
        json body = {{"candidates", json::array()}};
        for (const auto& c : cands)
            body["candidates"].push_back({{"ref", c.ref}, {"paths", {c.path}}, {"file", {{"name", c.name}, {"size", c.size}, {"mtime", c.mtime}}}});
        // Serialized before the clock starts; the parsing of the reply is inside it.
        const std::string text_body = body.dump();
        const auto t0 = Clock::now();
        // One request carries all 100 candidates, while the peer runs three statements for each of
        // them.
        const json reply = json::parse(conn.post("/v1/photos/match", text_body));
        ours = seconds_since(t0);
        std::size_t exact_photo = 0;
        // Reply and candidates are compared by position, within the shorter of the two. A match
        // without a photoId reads as null, which equals no name. The count is printed and doesn't
        // end the run.
        for (std::size_t k = 0; k < cands.size() && k < reply["matches"].size(); ++k)
            if (reply["matches"][k].value("photoId", json()) == cands[k].lr_id) ++exact_photo;
        fmt::print("match: {} of {} candidates found their own photo\n", exact_photo, cands.size());
    }
    print_pair("POST /v1/photos/match, 100 candidates over 100,000 photos (60 named IMG_0001.JPG)", ours, peer, 1.5,
               true);
}

// ------------------------------------------------------------ heartbeat beside idle long polls

// wrk's requests per second against /heartbeat for `seconds`.
double wrk_rate(std::uint16_t port, int seconds) {
    // Error output is joined to the normal output, so the messages below can show what wrk said.
    const std::string cmd = fmt::format(
        "wrk -t2 -c64 -d{}s -H 'X-Quillo-Token: {}' http://127.0.0.1:{}/heartbeat 2>&1", seconds, kToken, port);
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) die("wrk");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // The status is nonzero too when the shell can't find wrk.
    if (::pclose(p) != 0) die("wrk failed:\n" + out);
    // wrk prints this line when some answers were refusals; a rate made of those would say nothing
    // about the heartbeat.
    if (out.find("Non-2xx") != std::string::npos) die("wrk saw refusals:\n" + out);
    const auto at = out.find("Requests/sec:");
    if (at == std::string::npos) die("wrk said:\n" + out);
    // 13 is the length of "Requests/sec:"; atof skips the spaces after it and stops at the end of
    // the number.
    return std::atof(out.c_str() + at + 13);
}

void bench_heartbeat(const fs::path& dir, int seconds) {
    rlimit rl{};
    // Client and server share this process, so a held poll takes two descriptors, and 1,000 polls
    // take 2,000 before wrk's connections are added. A process may raise its soft limit up to the
    // hard one without privileges.
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    // Nothing is filled in, so a poll from since=0 finds no journal row to return and is left
    // waiting.
    const fs::path file = fresh_db(dir, "heartbeat.duckdb", [](quillo_core::db::Connection&) -> quillo_core::Result<> {
        return {};
    });
    Served served(dir, file);
    const double alone = wrk_rate(served.port(), seconds);
    // 1,000 long polls at the head of an empty journal: each waits 25 s.
    std::vector<int> polls;
    const std::string poll = fmt::format(
        "GET /v1/changes?since=0&wait=25 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Quillo-Token: {}\r\n\r\n", served.port(),
        kToken);
    // The request is written and its answer isn't read, so the connection stays with the server
    // while the poll waits.
    auto open_poll = [&] {
        const int fd = quillo_bench::connect_to(served.port());
        if (::write(fd, poll.data(), poll.size()) != static_cast<ssize_t>(poll.size())) die("poll write");
        return fd;
    };
    // Looks for a first byte without waiting and without taking it out of the socket, so the same
    // connection can be tested again later with the same result.
    auto answered = [](int fd) {
        char c;
        return ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) > 0;
    };
    // Started before the first poll is opened, so the time tested at the end is at least as long
    // as the oldest poll has waited.
    const auto t0 = Clock::now();
    for (int k = 0; k < 1000; ++k) polls.push_back(open_poll());
    // A burst beyond the request queue's bound is answered 503 at once, as
    // a client would be told to retry: those polls are opened again until
    // all 1,000 are held.
    int reopened = 0;
    // At most 50 rounds of 200 ms, 10 s in total. Polls that were answered are closed and replaced
    // in place, through the reference, so the vector keeps 1,000 entries. A round with none
    // answered ends the loop.
    for (int round = 0; round < 50; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int again = 0;
        for (int& fd : polls)
            if (answered(fd)) {
                ::close(fd);
                fd = open_poll();
                ++again;
            }
        reopened += again;
        if (again == 0) break;
    }
    // Lets the opening of the polls settle before the rate is taken.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double with_polls = wrk_rate(served.port(), seconds);
    int early = 0;
    // Counted before the sockets are closed. A high number means that part of the run had fewer
    // than 1,000 polls waiting.
    for (int fd : polls) early += answered(fd) ? 1 : 0;
    // Past 25 s the polls would have been answered for lack of news and the rate would no longer
    // be one beside idle polls. With the default 5 s for wrk, one quiet round, the pause and the
    // run take about 6.2 s.
    if (seconds_since(t0) >= 25) die("the run outlasted the polls' 25 s wait: give wrk fewer seconds");
    fmt::print("heartbeat: {} poll(s) opened again after a 503, {} answered during the run\n", reopened, early);
    for (int fd : polls) ::close(fd);
    // Without polls again, so a machine whose load changed during the run
    // shows in the two figures without.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double alone_after = wrk_rate(served.port(), seconds);
    // The mean of the runs before and after: 100,000 and 90,000 give 95,000, so 90,000 with the
    // polls held is a ratio of 0.95 and meets the goal.
    const double without = (alone + alone_after) / 2;
    fmt::print("GET /heartbeat under wrk (2 threads, 64 connections, {} s)\n  with 1,000 idle long polls: {:.0f} req/s\n"
               "  without: {:.0f} req/s before, {:.0f} after\n  ratio: {:.2f} (goal >= 0.9) {}\n",
               seconds, with_polls, alone, alone_after, with_polls / without, with_polls / without >= 0.9 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string which = argc > 1 ? argv[1] : "all";
    // atoi gives 0 for text that isn't a number, and max lifts that to 1, as it does a negative
    // count; the loops and wrk thus get at least one page or second.
    const int pages = argc > 2 ? std::max(1, std::atoi(argv[2])) : 25;
    const int wrk_seconds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    auto home = quillo_bench::bench_home("v1");
    if (!home) die("no temporary folder");
    const fs::path dir = *home;
    // The benchmarks run one after the other, each on a database file of its own in this folder,
    // so one doesn't change the data another measures.
    if (which == "changes" || which == "all") bench_changes(dir);
    if (which == "docs" || which == "all") bench_docs(dir, pages);
    if (which == "match" || which == "all") bench_match(dir);
    if (which == "heartbeat" || which == "all") bench_heartbeat(dir, wrk_seconds);
    std::error_code ec;
    // With the error code, a file that can't be removed doesn't throw after the figures have been
    // printed.
    fs::remove_all(dir, ec);
    return 0;
}
