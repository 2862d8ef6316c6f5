// sync_listing over 100,000 assets (200 pages of 500, payloads shaped like
// the API's) from a loopback server into a freshly migrated database,
// beside DuckDB's own read_json storing the same pages, saved as files,
// with one INSERT OR REPLACE per page into the same table, in the same run.
// Also prints the listing alone (fetch and parse, nothing stored), so the
// share of each part shows. Before timing, the rows both ways stored are
// compared column by column: the peer does the same work as ours.
//
//   build/bin/lrcloud_sync_bench [rounds=3] [ours]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/cloud/api.h"
#include "app/cloud/sync_listing.h"
#include "bench/lrcloud_pages.h"
#include "core/db/gate.h"
#include "core/migrations/migrations.h"

namespace {

using namespace quillo_bench::lrcloud;
namespace api = quillo_tauri::lrcloud::api;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The cast makes the product 64 bits wide, the type that rows returns, so the counts compare
// without a conversion.
constexpr std::int64_t kAssets = static_cast<std::int64_t>(kPages) * kPerPage;

// Gives the same 900-character token whatever the argument, so no token work enters the timings.
struct FixedToken : quillo_tauri::lrcloud::TokenSource {
    quillo_core::lrcloud::ApiResult<std::string> access_token(bool) override { return std::string(900, 't'); }
};

// Being noreturn, it lets callers use a result right after the check that calls it, without an
// else branch.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// Gives each run an empty database with the schema in place. Callers do this before they start
// their clock, so migrations are not part of any rate. The gate of an earlier run on the same path
// must be gone by then, which holds because ours and peer keep theirs as locals.
quillo_core::db::DbGate fresh_db(const fs::path& path) {
    fs::remove(path);
    // DuckDB keeps changes not yet merged into the database in this file beside it. Left behind,
    // it would belong to a database that no longer exists. Removing a file that is not there is no
    // error.
    fs::remove(path.string() + ".wal");
    auto gate = quillo_core::db::DbGate::open(path.string());
    if (!gate) fail("open: " + gate.error().to_string());
    auto w = gate->writer->lock();
    if (auto r = quillo_core::database_migrations::run_migrations(*w); !r) fail("migrate: " + r.error().to_string());
    return std::move(*gate);
}

api::Client client(const Server& s) {
    return api::Client::new_(fmt::format("http://127.0.0.1:{}/v2", s.listener.port()), "bench",
                             std::make_shared<FixedToken>());
}

// Takes the writer's lock itself, so the caller should not be holding it. The two tests differ:
// the first catches a failed query, the second a query that gave no value.
std::int64_t rows(quillo_core::db::DbGate& gate, const std::string& sql) {
    auto w = gate.writer->lock();
    auto n = w->query_i64(sql);
    if (!n || !*n) fail("query failed: " + sql);
    return **n;
}

// Opening the database, migrating it and building the client happen before the clock starts, and
// the count of rows after it stops. The rate therefore covers sync_listing alone: fetching,
// parsing and storing.
double ours(const Server& s, const fs::path& db) {
    auto gate = fresh_db(db);
    auto c = client(s);
    const auto t0 = Clock::now();
    auto r = quillo_tauri::server::lrcloud_source::sync_listing(*gate.writer, c, "cat", api::never(), nullptr);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) fail("sync failed: " + r.error().api.to_string());
    // The count must match exactly, so a sync that reports success but leaves rows out cannot
    // yield a rate.
    if (rows(gate, "SELECT count(*) FROM lrcloud_assets WHERE NOT deleted") != kAssets) fail("sync stored too few");
    return static_cast<double>(kAssets) / secs;
}

// Fetches and parses the same pages as ours but merely counts them. The time ours takes beyond
// this is roughly the cost of storing: at 200,000 assets per second the listing takes 0.5 s, so a
// sync of 1.5 s spends about 1 s on the rest.
double listing_only(const Server& s) {
    auto c = client(s);
    std::size_t count = 0;
    const auto t0 = Clock::now();
    auto r = c.assets("cat", std::nullopt, api::never(), [&](std::vector<api::Asset> page) { count += page.size(); });
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r || count != static_cast<std::size_t>(kAssets)) fail("listing failed");
    return static_cast<double>(count) / secs;
}

// The page's resources read by DuckDB into typed columns (the schema given,
// not guessed per file), each column taken the way the client reads an
// asset: the same paths, the highest rating, the rendition kinds in ladder
// order, a digest of the develop settings.
std::string peer_sql(const std::string& files) {
    // The argument goes into read_json as it stands, either one quoted path or a bracketed list of
    // them, and doubled braces come out single. An asset counts as deleted if its subtype starts
    // with "deleted_" or is not an image, so "video" does too, while a missing subtype does not.
    // Renditions are filtered from a fixed list, so their order does not depend on the order of
    // the links in the JSON.
    return fmt::format(R"SQL(
INSERT OR REPLACE INTO lrcloud_assets (catalog_id, asset_id, updated, deleted, capture_date, file_name, file_size,
    width, height, latitude, longitude, city, country, iso_country, camera_make, camera_model, lens, rating,
    develop_sig, renditions)
SELECT 'cat', r.id, r.updated,
       coalesce(r.subtype LIKE 'deleted_%' OR r.subtype NOT IN ('image', 'deleted_image'), false),
       r.payload.captureDate, r.payload.importSource.fileName, r.payload.importSource.fileSize,
       r.payload.importSource.originalWidth, r.payload.importSource.originalHeight, r.payload.location.latitude,
       r.payload.location.longitude, r.payload.location.city, r.payload.location.country,
       r.payload.location.isoCountryCode, r.payload.xmp.tiff.Make, r.payload.xmp.tiff.Model, r.payload.xmp.aux.Lens,
       list_max(list_transform(map_values(r.payload.ratings), x -> x.rating)),
       md5(r.payload.develop::VARCHAR),
       array_to_string(list_filter(['thumbnail2x', '640', '1280', '2048'],
                                   k -> list_contains(map_keys(r.links), '/rels/rendition_type/' || k)), ',')
FROM (SELECT unnest(resources) AS r FROM read_json({}, columns = {{resources: 'STRUCT(
    id VARCHAR, subtype VARCHAR, updated VARCHAR, links MAP(VARCHAR, JSON),
    payload STRUCT(captureDate VARCHAR,
        importSource STRUCT(fileName VARCHAR, fileSize BIGINT, originalWidth INTEGER, originalHeight INTEGER),
        location STRUCT(latitude DOUBLE, longitude DOUBLE, city VARCHAR, country VARCHAR, isoCountryCode VARCHAR),
        xmp STRUCT(tiff STRUCT(Make VARCHAR, Model VARCHAR), aux STRUCT(Lens VARCHAR)),
        ratings MAP(VARCHAR, STRUCT(rating INTEGER)), develop JSON))[]'}})))SQL",
                       files);
}

// Makes an SQL string literal without escaping, so the path must not contain a single quote.
std::string quoted(const fs::path& f) { return "'" + f.string() + "'"; }

// One statement per page file (one transaction each, as the sync stores
// them), or one statement over every file at once.
double peer(const fs::path& db, const std::vector<fs::path>& files, bool per_page) {
    // As in ours, the migration stays outside the measured time.
    auto gate = fresh_db(db);
    const auto t0 = Clock::now();
    {
        // The block ends the lock before rows asks for it again below.
        auto w = gate.writer->lock();
        if (per_page) {
            // No transaction is opened around the loop, so each statement commits by itself, 200
            // commits in all.
            for (const auto& f : files)
                if (auto r = w->exec(peer_sql(quoted(f))); !r) fail("peer: " + r.error().to_string());
        } else {
            std::string all = "[";
            // The size is 1 while the text holds just the opening bracket, so the first path gets
            // no comma: two files give ['a', 'b'] once the closing bracket is added.
            for (const auto& f : files) all += (all.size() > 1 ? ", " : "") + quoted(f);
            if (auto r = w->exec(peer_sql(all + "]")); !r) fail("peer: " + r.error().to_string());
        }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (rows(gate, "SELECT count(*) FROM lrcloud_assets WHERE NOT deleted") != kAssets) fail("peer stored too few");
    return static_cast<double>(kAssets) / secs;
}

// Rows both stored with every compared column equal (dates and the develop
// digest are written differently on purpose and left out).
void compare(const fs::path& ours_db, const fs::path& peer_db) {
    // Opens the peer's database as the main one and attaches ours to it as "o", so one query can
    // join the two. Both files must already be filled and closed by their runs.
    auto gate = quillo_core::db::DbGate::open(peer_db.string());
    if (!gate) fail("open peer: " + gate.error().to_string());
    auto w = gate->writer->lock();
    if (auto r = w->exec(fmt::format("ATTACH '{}' AS o (READ_ONLY)", ours_db.string())); !r)
        fail("attach: " + r.error().to_string());
    // A plain = on two NULLs is not true in SQL, so a row counts as agreeing when every compared
    // column has a value on both sides. The generated assets fill them all. For the develop digest
    // it is enough that both sides have one or both lack it. A row missing from either side drops
    // out of the join and lowers the count.
    auto same = w->query_i64(R"SQL(
SELECT count(*) FROM lrcloud_assets p JOIN o.lrcloud_assets q USING (catalog_id, asset_id)
WHERE p.deleted = q.deleted AND p.file_name = q.file_name AND p.file_size = q.file_size AND p.width = q.width
  AND p.height = q.height AND p.latitude = q.latitude AND p.longitude = q.longitude AND p.city = q.city
  AND p.country = q.country AND p.iso_country = q.iso_country AND p.camera_make = q.camera_make
  AND p.camera_model = q.camera_model AND p.lens = q.lens AND p.rating = q.rating AND p.renditions = q.renditions
  AND (p.develop_sig IS NULL) = (q.develop_sig IS NULL))SQL");
    if (!same || !*same) fail("compare failed");
    std::printf("rows agreeing between ours and the peer: %lld of %lld\n", static_cast<long long>(**same),
                static_cast<long long>(kAssets));
    // Anything short of full agreement stops the bench before a round is timed, since the rates
    // would then stand for different work.
    if (**same != kAssets) fail("the peer and ours store different rows");
    (void)w->exec("DETACH o");
}

// Sorts its own copy and takes the middle value, or the upper of the two middle ones: with two
// rounds this is the faster rate. It needs at least one value.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0 and is raised to one round. The word "ours" is looked
    // for in second place, so a round count has to come before it.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    // "ours": sync_listing alone, once, for a profiler.
    const bool ours_alone = argc > 2 && std::string(argv[2]) == "ours";
    Server s;
    std::size_t bytes = 0;
    for (int i = 0; i < kPages; ++i) {
        // Pages go in by number, because serve uses the page number as the index, and all of them
        // are there before any client connects.
        s.answers.push_back(make_page(i, s.listener.port()));
        bytes += s.answers.back().size();
    }
    const auto work = fs::temp_directory_path() / fmt::format("lrcloud-sync-bench-{}", ::getpid());
    fs::create_directories(work);
    std::vector<fs::path> files;
    for (int i = 0; i < kPages; ++i) {
        const std::string& a = s.answers[static_cast<std::size_t>(i)];
        files.push_back(work / fmt::format("p{}.json", i));
        // The copy starts after the first newline, which leaves out the guard line that read_json
        // could not parse. The unnamed stream closes the file at the end of the statement, so it
        // is complete when DuckDB reads it.
        std::ofstream(files.back(), std::ios::binary) << a.substr(a.find('\n') + 1);
    }
    std::printf("%d pages of %d assets, %.1f MiB in all\n", kPages, kPerPage, static_cast<double>(bytes) / (1 << 20));

    const fs::path ours_db = work / "ours.duckdb", peer_db = work / "peer.duckdb";
    // The pages are still generated and written to files first, but no peer or comparison runs, so
    // a profile shows little besides the setup and the sync.
    if (ours_alone) {
        std::printf("sync_listing %.0f assets/s\n", ours(s, ours_db));
        fs::remove_all(work);
        return 0;
    }
    // The rates of these two runs are thrown away; they are here to leave the two databases that
    // compare reads. Later runs delete and rebuild the same files, so the comparison has to come
    // before the rounds. The per-page peer uses the same SQL text and is not compared separately.
    ours(s, ours_db);
    peer(peer_db, files, false);
    compare(ours_db, peer_db);

    std::vector<double> a, l, b, c;
    // All four measurements run in every round, and each one that stores starts from a fresh
    // database, so no round gains from rows left by the one before.
    for (int r = 0; r < rounds; ++r) {
        a.push_back(ours(s, ours_db));
        l.push_back(listing_only(s));
        b.push_back(peer(peer_db, files, false));
        c.push_back(peer(peer_db, files, true));
        std::printf("round %d: sync_listing %.0f assets/s (listing alone %.0f); read_json + INSERT OR REPLACE: "
                    "all files in one statement %.0f assets/s, one statement per page %.0f assets/s\n",
                    r + 1, a.back(), l.back(), b.back(), c.back());
    }
    fs::remove_all(work);
    const double ma = median(a), ml = median(l), mb = median(b), mc = median(c);
    // Dividing the number of assets by a rate gives the seconds: 100,000 assets at 50,000 per
    // second are 2.00 s.
    std::printf("median: sync_listing %.0f assets/s (%.2f s), listing alone %.0f assets/s (%.2f s); read_json "
                "peer in one statement %.0f assets/s (%.2f s), per page %.0f assets/s (%.2f s)\n",
                ma, kAssets / ma, ml, kAssets / ml, mb, kAssets / mb, mc, kAssets / mc);
    // Times are the inverse of rates, so the peer's rate stands on top. With ours at 50,000 and
    // the peer at 100,000 assets per second this prints 2.00x, and a lower figure is better for
    // ours.
    std::printf("sync_listing takes %.2fx the one-statement peer's time (goal: at most 3x), %.2fx the per-page "
                "peer's\n",
                mb / ma, mc / ma);
    return 0;
}
