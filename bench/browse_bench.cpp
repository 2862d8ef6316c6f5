// The photo grid on a large library, each figure beside its peer in the
// same run, on the same file. Each round moves the data generation with a
// write that changes no answer, asks once (the first ask of that
// generation, on warm pages) and then asks again 20 times (the repeated
// ask, answered from the kept answer; goal: p99 under 50 ms):
//
//   first page   GET /browse-shots?limit=100&stats=0 (light rows ranked,
//                then the page's full rows, then JSON) beside DuckDB
//                running the 8-column select of the same filter bare
//                (goal: at most 1.5x);
//   full path    GET /browse-shots?limit=100 with the species count beside
//                DuckDB running the 36-column select bare (at most 1x);
//   options      GET /filter/options beside its twelve statements bare
//                (at most 1.3x);
//   collections  GET /collections over 1,000 collections beside their
//                member queries bare (at most 2x).
//
//   build/bin/browse_bench [DB=~/.cache/quillo-fixtures/listing.duckdb] [rounds=10] [case]
//
// A third argument runs only the case whose name begins with it ("first",
// "full", "options", "collections").
//
// The database comes from tools/gen_listing_db (200,000 photos, 500,000
// boxes); when it is absent one of that size is generated first.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/http/server.h"
#include "app/wiring/routes.h"
#include "app/wiring/state.h"
#include "bench/bench_support.h"
#include "bench/listing_fixture.h"
#include "bench/loopback.h"
#include "bench/repeated_ask.h"
#include "core/browse/browse_filter.h"
#include "core/browse/browse_query.h"
#include "core/migrations/migrations.h"
#include "core/review/card_scope.h"
#include "core/review/collections/file_format.h"
#include "core/review/collections/places.h"

using namespace quillo_tauri::server;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace br = quillo_core::browse;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Repeated asks after each first ask.
constexpr int kRepeats = 20;

double p50(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path source = argc > 1 ? fs::path(argv[1]) : quillo_bench::default_listing_db();
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    const std::string only = argc > 3 ? argv[3] : "";
    auto home = quillo_bench::bench_home("browse-bench");
    if (!home) return 1;
    const fs::path file = *home / "quillo.duckdb";
    if (!quillo_bench::prepare_listing_db(source, file)) return 1;
    auto gate = db::DbGate::open(file.string());
    if (!gate) return 1;
    {
        auto w = gate->writer->lock();
        if (!quillo_core::database_migrations::run_migrations(*w)) return 1;
    }
    auto state = ServerState::build({*gate, *home, *home / "thumbnails", nullptr, nullptr});
    if (!state) return 1;
    const float threshold = 0.5f;
    state->mirrors->rtdetr_min_confidence.set(threshold);
    ServerOptions opt;
    opt.port = 0;
    HttpServer server(build_router(*state), {}, opt);
    auto port = server.start();
    if (!port) return 1;
    const int fd = quillo_bench::connect_to(*port);

    // 1,000 collections of 200 photos each (photos sit in several), as the
    // plug-in's sync leaves them.
    {
        auto w = gate->writer->lock();
        if (!w->exec("INSERT INTO lr_collections (id, catalog, lr_local_id, name, set_path, kind, photo_count) "
                     "SELECT 'Main:' || c, 'Main', CAST(c AS VARCHAR), 'Collection ' || c, 'Sets/' || (c % 9), "
                     "'manual', 200 FROM range(1000) t(c);"
                     "INSERT INTO lr_collection_members (collection_id, lr_id) SELECT 'Main:' || c, 'gen:' || "
                     "((c * 173 + k * 997) % 200000) FROM range(1000) t(c), range(200) u(k)")) {
            std::fprintf(stderr, "could not add the collections\n");
            return 1;
        }
    }

    struct Peer {
        std::string sql;
        db::Params binds;
    };
    struct Case {
        const char* name;
        const char* query;
        std::vector<Peer> peers;  // run one after the other
        const char* goal;
    };
    auto bare = [&](const br::Params& params, const std::string& select) {
        const br::BoundQuery q = br::with_animal_query(select, br::build_browse_filter(params, threshold), std::nullopt);
        return std::vector<Peer>{{q.sql, q.binds}};
    };
    // The twelve statements of the options for an empty scope.
    std::vector<Peer> options;
    {
        auto distinct = [](const std::string& e) {
            return fmt::format("SELECT DISTINCT {0} AS v FROM images i WHERE {0} IS NOT NULL AND {0} <> '' ORDER BY 1",
                               e);
        };
        const std::string ext =
            R"(LOWER(regexp_extract(regexp_extract(i.lr_path, '[^/\\]+$'), '\.([a-zA-Z0-9]+)$', 1)))";
        const std::string boxes =
            "FROM detections d JOIN images i ON i.id = d.image_id WHERE (d.rtdetr_confidence IS NULL OR "
            "d.rtdetr_confidence >= ?) AND COALESCE(d.state, '') <> 'rejected'";
        const db::Params t{db::to_value(threshold)};
        options = {
            {"SELECT DISTINCT i.rating FROM images i WHERE i.rating IS NOT NULL AND i.rating > 0 ORDER BY 1", {}},
            {"SELECT DISTINCT i.focal_mm AS v FROM images i WHERE i.focal_mm > 0 ORDER BY 1", {}},
            {"SELECT CAST(MIN(CAST(i.captured_at AS DATE)) AS VARCHAR), CAST(MAX(CAST(i.captured_at AS DATE)) AS "
             "VARCHAR) FROM images i WHERE i.captured_at IS NOT NULL",
             {}},
            {"SELECT DISTINCT \nCASE WHEN d.iucn_rarity_score >= 0.8499 THEN 'CR' WHEN d.iucn_rarity_score >= 0.6499 "
             "THEN 'EN' WHEN d.iucn_rarity_score >= 0.4499 THEN 'VU' END AS code " +
                 boxes + " AND d.iucn_rarity_score >= 0.4499 ORDER BY 1",
             t},
            {"SELECT DISTINCT d.focus_label_advanced " + boxes +
                 " AND d.focus_label_advanced IS NOT NULL AND d.focus_label_advanced <> '' ORDER BY 1",
             t},
            {distinct("LOWER(i.color_label)"), {}},
            {distinct(quillo_core::collections::format_bucket_of_ext_sql(ext)), {}},
            {distinct("i.lens"), {}},
            {distinct("i.camera_model"), {}},
            {distinct("i.country"), {}},
            {distinct(quillo_core::collections::place_label_sql("i")), {}},
            {distinct("i.catalog"), {}},
        };
    }
    // The member rows of each collection, and the list itself.
    std::vector<Peer> members{{"SELECT id, name, set_path, kind, photo_count FROM lr_collections WHERE catalog = ? "
                               "ORDER BY set_path, name",
                               {db::to_value(std::string("Main"))}}};
    for (int c = 0; c < 1000; ++c)
        members.push_back({"SELECT i.lr_id, i.country_code, d.state, COALESCE(NULLIF(TRIM(d.validated_form),''), "
                           "d.validated_species), COALESCE(NULLIF(d.candidates_geo, '[]'), d.candidates, '[]'), "
                           "i.rating, i.edited, COALESCE(d.aesthetics_score, 0.0), COALESCE(i.thumb_version, 0) FROM "
                           "lr_collection_members m JOIN images i ON i.lr_id = m.lr_id JOIN detections d ON "
                           "d.image_id = i.id WHERE m.collection_id = ?",
                           {db::to_value(fmt::format("Main:{}", c))}});

    const std::vector<Case> cases = {
        {"first page", "/browse-shots?limit=100&stats=0", bare({{"limit", "100"}, {"stats", "0"}}, br::kLightSelect),
         "1.5"},
        {"full path + species", "/browse-shots?limit=100", bare({{"limit", "100"}}, br::kFullDetectionSelect), "1.0"},
        {"options", "/filter/options", options, "1.3"},
        {"collections", "/collections?catalog=Main", members, "2"},
    };
    for (const auto& c : cases) {
        if (!std::string_view(c.name).starts_with(only)) continue;
        const std::string request =
            fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", c.query, *port);
        std::string buf, body;
        std::vector<double> first_ms, repeated_ms, peer_ms;
        std::size_t peer_rows = 0;
        for (int r = 0; r < rounds; ++r) {
            // A first ask of a new generation, then the same ask repeated.
            if (!quillo_bench::move_generation(*gate->writer, *state->data_gen)) return 1;
            const double first = quillo_bench::timed_ask(fd, request, buf, &body);
            if (first < 0) {
                std::fprintf(stderr, "%s: no answer\n", c.query);
                return 1;
            }
            first_ms.push_back(first);
            for (int k = 0; k < kRepeats; ++k) {
                std::string again;
                const double ms = quillo_bench::timed_ask(fd, request, buf, &again);
                if (ms < 0 || again != body) {
                    std::fprintf(stderr, "%s: the repeated ask answered otherwise\n", c.query);
                    return 1;
                }
                repeated_ms.push_back(ms);
            }
            auto reader = gate->read_pool->lock();
            auto t0 = Clock::now();
            peer_rows = 0;
            for (const auto& p : c.peers) {
                auto rows = reader->query(p.sql, p.binds);
                auto all = rows ? rows->rows() : std::unexpected(rows.error());
                if (!all) {
                    std::fprintf(stderr, "%s: %s\n", c.name, all.error().to_string().c_str());
                    return 1;
                }
                peer_rows += all->size();
            }
            peer_ms.push_back(ms_since(t0));
        }
        const double first = p50(first_ms), peer = p50(peer_ms);
        fmt::print("GET {:34} first ask p50 {:8.1f} ms  ({} bytes)\n", c.query, first, body.size());
        fmt::print("    repeated ask ({} x {})         p50 {:8.2f} ms  p99 {:8.2f} ms\n", rounds, kRepeats,
                   quillo_bench::percentile(repeated_ms, 0.5), quillo_bench::percentile(repeated_ms, 0.99));
        fmt::print("DuckDB, {} statement(s) bare (peer)  p50 {:8.1f} ms  ({} rows)\n", c.peers.size(), peer, peer_rows);
        fmt::print("{}: first ask {:.2f}x the peer (goal <= {}x), repeated p99 {:.3f}x\n\n", c.name, first / peer,
                   c.goal, quillo_bench::percentile(repeated_ms, 0.99) / peer);
        if (c.peers.size() > 1 && c.peers.size() <= 12) {
            // Where a peer of several statements spends its time.
            auto reader = gate->read_pool->lock();
            for (std::size_t k = 0; k < c.peers.size(); ++k) {
                const auto t0 = Clock::now();
                auto rows = reader->query(c.peers[k].sql, c.peers[k].binds);
                if (rows) (void)rows->rows();
                fmt::print("    statement {:2}  {:8.1f} ms\n", k + 1, ms_since(t0));
            }
            fmt::print("\n");
        }
        std::fflush(stdout);
    }

    ::close(fd);
    server.stop();
    std::error_code ec;
    fs::remove_all(*home, ec);
    return 0;
}
