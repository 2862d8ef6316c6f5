// The home index and the statistics facts built from a large library,
// beside DuckDB running the same query texts to completion (every chunk
// fetched, nothing decoded) on the same file in the same run, and a cold
// five-facet photo filter of the index beside DuckDB counting the photos
// that the scope's SQL conditions keep. Prints p50 per case and its ratio
// to the peer.
//
//   build/bin/home_index_bench [photos=200000] [rounds=5] [DB]
//
// The library has 2.5 boxes per photo. At 200,000 photos the database of
// tools/gen_listing_db is copied (~/.cache/quillo-fixtures/listing.duckdb
// or DB); at any other size, or when it is absent, one of that shape is
// generated in a temporary folder, removed at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/listing_fixture.h"
#include "core/db/open_database.h"
#include "core/home_index/home_index.h"
#include "core/home_index/stats_facts.h"
#include "core/migrations/migrations.h"
#include "core/review/card_scope.h"
#include "tools/listing_db.h"

namespace {

namespace db = quillo_core::db;
namespace hi = quillo_core::home_index;
namespace srv = quillo_tauri::server;
using Clock = std::chrono::steady_clock;

double p50_ms(const std::function<bool()>& run, int rounds) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        if (!run()) return -1;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// DuckDB running a query text as the build streams it, every chunk fetched.
bool drain(db::Connection& conn, const std::string& sql) {
    auto st = hi::prepare_streamed(conn, sql);
    if (!st) return false;
    auto stream = st->execute_streaming();
    if (!stream) return false;
    std::size_t rows = 0;
    for (;;) {
        auto chunk = stream->next_chunk();
        if (!chunk) return false;
        if (!*chunk) break;
        rows += (*chunk)->size();
    }
    return rows > 0;
}

bool generate(const std::filesystem::path& file, std::int64_t photos) {
    fmt::print("database: generating {} photos and {} boxes\n", photos, photos * 5 / 2);
    auto database = db::open_database(file.string());
    if (!database) return false;
    auto conn = db::Connection::open(*database);
    return conn && quillo_core::database_migrations::run_migrations(*conn) &&
           quillo_tools::fill_listing_db(*conn, {photos, photos * 5 / 2}) && conn->exec("CHECKPOINT");
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t photos = argc > 1 ? std::max<std::int64_t>(100, std::atoll(argv[1])) : 200'000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::filesystem::path source = argc > 3 ? std::filesystem::path(argv[3]) : quillo_bench::default_listing_db();
    auto home = quillo_bench::bench_home("home-index");
    if (!home) return 1;
    const auto file = *home / "listing.duckdb";
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{*home};
    const bool ready = photos == 200'000 ? quillo_bench::prepare_listing_db(source, file) : generate(file, photos);
    if (!ready) {
        std::fprintf(stderr, "could not prepare the database\n");
        return 1;
    }
    auto database = db::open_database(file.string());
    if (!database) return 1;
    auto conn = db::Connection::open(*database);
    if (!conn) return 1;

    std::size_t photo_rows = 0, det_rows = 0, fact_rows = 0;
    const double ix_peer = p50_ms(
        [&] { return drain(*conn, hi::photo_query_sql()) && drain(*conn, hi::detection_query_sql()); }, rounds);
    const double ix_ms = p50_ms(
        [&] {
            auto ix = hi::HomeIndex::build(*conn, 1);
            if (!ix) {
                std::fprintf(stderr, "index: %s\n", ix.error().to_string().c_str());
                return false;
            }
            photo_rows = ix->photo_count();
            det_rows = ix->det_count();
            return true;
        },
        rounds);
    const double facts_peer = p50_ms([&] { return drain(*conn, hi::stats_query_sql()); }, rounds);
    const double facts_ms = p50_ms(
        [&] {
            auto facts = hi::StatsFacts::build(*conn, 1);
            if (!facts) {
                std::fprintf(stderr, "facts: %s\n", facts.error().to_string().c_str());
                return false;
            }
            fact_rows = facts->size();
            return true;
        },
        rounds);
    fmt::print("{} photos, {} boxes, {} fact rows; p50 in ms over {} rounds\n", photo_rows, det_rows, fact_rows,
               rounds);
    fmt::print("index build    peer DuckDB both query texts {:>8.1f}   build {:>8.1f} ({:.2f}x, goal <= 1.5x)\n",
               ix_peer, ix_ms, ix_ms / ix_peer);
    fmt::print("facts build    peer DuckDB its query text   {:>8.1f}   build {:>8.1f} ({:.2f}x, goal <= 1.5x)\n",
               facts_peer, facts_ms, facts_ms / facts_peer);

    // A cold filter: the memo is emptied before every round.
    auto ix = hi::HomeIndex::build(*conn, 1);
    if (!ix) return 1;
    srv::CardScope scope;
    scope.catalog = "Main";
    scope.from = "2024-01-01";
    scope.to = "2024-12-31";
    scope.lens = {"RF100-500mm"};
    scope.rating = std::pair{srv::ScopeOp::Ge, 2};
    scope.focal = srv::FocalCond{srv::FocalCond::Kind::Above, 100.0, 0};
    const float floor = 0.5f;
    std::size_t kept = 0;
    const double set_ms = p50_ms(
        [&] {
            {
                std::lock_guard lock(ix->memo.mu);
                ix->memo.map.clear();
            }
            auto bits = ix->photo_set(scope, floor);
            if (!bits) return false;
            kept = 0;
            for (auto w : *bits) kept += static_cast<std::size_t>(__builtin_popcountll(w));
            return true;
        },
        rounds);
    const std::string count_sql = "SELECT COUNT(*) FROM images i WHERE 1=1" + scope.clause() + scope.exists_det_clause();
    srv::ScopeBinds binds = scope.binds(floor);
    binds.erase(binds.begin());
    srv::append_binds(binds, scope.exists_det_binds(floor));
    std::int64_t counted = -1;
    const double count_ms = p50_ms(
        [&] {
            auto n = conn->query_i64(count_sql, srv::to_params(binds));
            if (!n) return false;
            counted = n->value_or(-1);
            return true;
        },
        rounds);
    fmt::print("five facets    peer DuckDB COUNT(*)         {:>8.1f}   photo_set {:>6.2f} ({:.3f}x, goal <= 0.1x)   "
               "{} photos (DuckDB counts {})\n",
               count_ms, set_ms, set_ms / count_ms, kept, counted);
    return kept == static_cast<std::size_t>(counted) ? 0 : 2;
}
