// The sharing computations on a large library, each beside DuckDB running
// the same SELECT bare and reading every row through the C API, in the same
// run, on the same file (goal: at most 1.5x):
//
//   recap    recap_stats over all years
//   top      top_shareable, 200 shots
//   travel   travel_stats over every catalog
//   facts    card_facts_value over 120 photos, beside its three SELECTs
//
//   build/bin/share_bench [photos=100000] [rounds=10] [case]
//
// A third argument (recap, top, travel or facts) runs that case alone.
//
// The library is generated in place by the listing generator of
// tools/listing_db.h: `photos` photos and 2.5 boxes a photo.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.h"
#include "core/db/duckdb.h"
#include "core/db/open_database.h"
#include "core/migrations/migrations.h"
#include "core/places/country_index.h"
#include "core/review/collections/species_key.h"
#include "core/share/card_facts.h"
#include "core/share/recap.h"
#include "core/share/top_shareable.h"
#include "core/share/travel_stats.h"
#include "core/text/text.h"
#include "tools/listing_db.h"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace db = quillo_core::db;
namespace share = quillo_core::share;

namespace {

// Takes its own copy to sort. With an even count it picks the upper of the two middle values: 10
// timings give index 5, the sixth smallest. The list must not be empty, which main ensures by
// running at least one round.
double p50(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// Median time of `rounds` runs. The first run that returns false ends the measurement with -1, and
// the timings taken so far are dropped.
double time_ms(int rounds, const std::function<bool()>& run) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        if (!run()) return -1;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return p50(ms);
}

// The peer: the statement bare, every column of every row read.
bool bare(db::Connection& conn, const std::string& sql, const db::Params& p) {
    auto res = conn.query(sql, p);
    if (!res) return false;
    // Volatile, so the compiler must carry out each update and cannot drop the reads that feed it.
    static volatile std::size_t sink = 0;
    auto read = res->for_each([&](const db::Row& r) {
        sink = sink + r.size() + (r.opt_str(0) ? 1 : 0);
        return true;
    });
    return read.has_value();
}

// The ratio is our time over the peer's: 12 ms beside 8 ms prints 1.50. A peer of zero or less,
// such as the -1 of a failed run, prints 0.00 and avoids a meaningless division.
void report(const char* name, double ours, double peer) {
    fmt::print("{:<8} ours {:9.1f} ms   bare SELECT {:9.1f} ms   ratio {:.2f} (goal <= 1.5)\n", name, ours, peer,
               peer > 0 ? ours / peer : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0 and is raised to the minimum, so `abc` gives 1000
    // photos. In the same way the rounds below never fall under 1.
    const std::int64_t photos = argc > 1 ? std::max(1000L, std::atol(argv[1])) : 100'000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    const std::string only = argc > 3 ? argv[3] : "";
    // With no third argument `only` is empty and each case runs.
    auto runs = [&](const char* name) { return only.empty() || only == name; };
    auto home = quillo_bench::bench_home("share-bench");
    if (!home) return 1;
    const fs::path file = *home / "quillo.duckdb";
    auto database = db::open_database(file.string());
    if (!database) return 1;
    auto conn = db::Connection::open(*database);
    if (!conn || !quillo_core::database_migrations::run_migrations(*conn)) return 1;
    // Integer arithmetic for 2.5 boxes a photo: 100000 photos give 250000 boxes, and an odd count
    // rounds down, 1001 giving 2502.
    fmt::print("generating {} photos and {} boxes\n", photos, photos * 5 / 2);
    // The checkpoint moves the generated rows from the write-ahead log into the database file, so
    // the timed queries read a settled file.
    if (!quillo_tools::fill_listing_db(*conn, {photos, photos * 5 / 2}) ||
        !conn->exec("CHECKPOINT")) {
        std::fprintf(stderr, "could not generate the library\n");
        return 1;
    }
    auto geo = quillo_core::geo::load_bundled();
    // Points into `geo`, which therefore has to stay alive through the travel case. It is null
    // when the bundled index did not load.
    const quillo_core::geo::GeoIndex* geo_index = geo ? &*geo : nullptr;
    // The lowest detector confidence that counts. Both sides get the same value, bound to the `?`
    // of the bare statements and passed to our functions, so they filter boxes alike. 0.5 is exact
    // in float, so widening it to double changes nothing.
    const float floor = 0.5f;

    const std::string recap_sql = fmt::format(
        "SELECT i.lr_id, i.country, {} AS location, d.state, d.validated_species, COALESCE(d.candidates, '[]'), "
        "d.focus_score, COALESCE(d.iucn_rarity_score, 0.0), CAST(i.captured_at AS VARCHAR) "
        "FROM detections d JOIN images i ON d.image_id = i.id WHERE 1=1",
        share::place_label_sql());
    const std::string top_sql =
        "SELECT i.lr_id, i.country, CAST(i.captured_at AS VARCHAR), i.shot_type, d.state, d.validated_species, "
        "COALESCE(d.candidates, '[]'), d.focus_score, COALESCE(d.iucn_rarity_score, 0.0) "
        "FROM detections d JOIN images i ON d.image_id = i.id WHERE 1=1";
    // Keeps a box when its photo has a country, a country code or both coordinates; a latitude
    // alone is not enough. A box without a confidence passes the floor too.
    const std::string travel_sql = fmt::format(
        "SELECT i.lr_id, CAST(i.lat AS DOUBLE), CAST(i.lon AS DOUBLE), i.country, i.country_code, {} AS place, "
        "d.state, d.validated_species, COALESCE(d.candidates, '[]'), d.iucn_rarity_score "
        "FROM detections d JOIN images i ON d.image_id = i.id "
        "WHERE (i.country IS NOT NULL OR i.country_code IS NOT NULL OR (i.lat IS NOT NULL AND i.lon IS NOT NULL)) "
        "AND (d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ?)",
        share::place_label_sql());

    auto& c = *conn;
    // Interleaved, so both sides see the same cache state.
    if (runs("recap")) {
        const double recap_bare = time_ms(rounds, [&] { return bare(c, recap_sql, {}); });
        // The lambda returns whether the call succeeded, so a failed computation shows up as -1
        // and not as a fast time.
        const double recap = time_ms(rounds, [&] { return share::recap_stats(c, std::nullopt).has_value(); });
        report("recap", recap, recap_bare);
    }
    if (runs("top")) {
        const double top_bare = time_ms(rounds, [&] { return bare(c, top_sql, {}); });
        const double top = time_ms(rounds, [&] { return share::top_shareable(c, std::nullopt, 200).has_value(); });
        report("top", top, top_bare);
    }
    if (runs("travel")) {
        const double travel_bare =
            time_ms(rounds, [&] { return bare(c, travel_sql, db::Params{static_cast<double>(floor)}); });
        const double travel =
            time_ms(rounds, [&] { return share::travel_stats(c, geo_index, std::nullopt, floor).has_value(); });
        report("travel", travel, travel_bare);
    }
    // What follows serves the facts case alone, so a run without it removes its folder and ends
    // here.
    if (!runs("facts")) {
        std::error_code ec;
        fs::remove_all(*home, ec);
        return 0;
    }

    // Card facts of 120 photos with boxes: the photos' boxes, then the
    // species they name over the library, then the countries.
    std::vector<std::string> ids;
    {
        // DISTINCT because the join repeats a photo once per box. The ordering makes the choice of
        // 120 photos repeatable for the same library.
        auto res = c.query("SELECT DISTINCT i.lr_id FROM images i JOIN detections d ON d.image_id = i.id "
                           "ORDER BY 1 LIMIT 120");
        if (!res) return 1;
        auto rows = res->rows();
        if (!rows) return 1;
        for (const auto& r : *rows) ids.push_back(r.str(0));
    }
    // Keeps a box that reaches the floor or has no confidence, is not rejected, and has something
    // to name it: candidates, a validated species, or a validated or overridden state. A box at
    // 0.4 is dropped, while one with no confidence and a validated species stays. The text holds
    // one `?`, so each statement that includes it must bind the floor once.
    const std::string filter =
        "(d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ?) AND "
        "(((d.candidates IS NOT NULL AND d.candidates NOT IN ('', '[]', 'null')) OR d.validated_species IS NOT NULL "
        "OR d.state IN ('validated','overridden')) AND COALESCE(d.state, '') <> 'rejected') AND "
        "COALESCE(d.state, '') <> 'rejected'";
    const std::string key = quillo_core::collections::species_key_sql("d");
    // The id placeholders stand before the filter's, so the parameters are the ids first and the
    // floor last.
    const std::string q1 = fmt::format(
        "SELECT i.lr_id, {}, d.iucn_rarity_score, d.aesthetics_score, d.focus_label, d.focus_label_advanced, "
        "CAST(d.bbox_w * d.bbox_h AS DOUBLE), CAST(i.captured_at AS VARCHAR), NULLIF(TRIM(i.country), ''), "
        "LOWER(NULLIF(TRIM(i.country), '')) FROM detections d JOIN images i ON i.id = d.image_id "
        "WHERE i.lr_id IN ({}) AND {} ORDER BY i.lr_id, d.id",
        key, quillo_core::taxonomy::sql_placeholders(ids.size()), filter);
    // Countries are trimmed and lowercased, so ` France` and `france` fall in one group, and blank
    // ones become NULL. A photo with several boxes counts once.
    const std::string q3 = fmt::format(
        "SELECT LOWER(NULLIF(TRIM(i.country), '')), COUNT(DISTINCT i.id) FROM detections d "
        "JOIN images i ON i.id = d.image_id WHERE {} GROUP BY 1",
        filter);
    // The peer has to read the first result, since the species found there decide the text and
    // parameters of the second statement.
    const double facts_bare = time_ms(rounds, [&] {
        db::Params p1;
        for (const auto& id : ids) p1.emplace_back(id);
        p1.emplace_back(static_cast<double>(floor));
        std::vector<std::string> wanted;
        auto r1 = c.query(q1, p1);
        if (!r1) return false;
        if (!r1->for_each([&](const db::Row& r) {
                // Boxes whose species key is NULL add nothing to look up.
                if (auto sp = r.opt_str(1)) wanted.push_back(*sp);
                return true;
            }))
            return false;
        // `unique` drops equal neighbours only, hence the sort before it: B, A, B becomes A, B.
        // The final size sets the number of placeholders in the second statement.
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
        bool ok = true;
        // With no species the list would be an empty `IN ()`, which is not valid SQL. The second
        // statement is then left out and the third still runs.
        if (!wanted.empty()) {
            // Per species, the number of photos and the earliest photo. The id is appended to the
            // time text to settle ties: ids a and b both taken at 2024-05-01 10:00:00 compare as
            // `20240501100000a` and `20240501100000b`, so a wins. The FILTER leaves photos without
            // a capture time out of that choice but not out of the count.
            const std::string q2 = fmt::format(
                "SELECT sp, COUNT(DISTINCT image_id), arg_min(lr_id, strftime(captured_at, '%Y%m%d%H%M%S') || lr_id) "
                "FILTER (WHERE captured_at IS NOT NULL) FROM (SELECT {} AS sp, d.image_id, i.lr_id, i.captured_at "
                "FROM detections d JOIN images i ON i.id = d.image_id WHERE {}) WHERE sp IN ({}) GROUP BY sp",
                key, filter, quillo_core::taxonomy::sql_placeholders(wanted.size()));
            // Here the floor comes first, the reverse of the first statement, because the filter
            // sits in the inner SELECT ahead of the species list.
            db::Params p2{static_cast<double>(floor)};
            for (const auto& w : wanted) p2.emplace_back(w);
            ok = bare(c, q2, p2);
        }
        return ok && bare(c, q3, db::Params{static_cast<double>(floor)});
    });
    const std::vector<std::string> no_hints;
    const double facts = time_ms(rounds, [&] {
        // An empty facts list counts as a failed run, so a call that found nothing cannot pass as
        // a quick one.
        return share::card_facts_value(c, ids, no_hints, floor)["facts"].size() > 0;
    });
    report("facts", facts, facts_bare);
    std::error_code ec;
    fs::remove_all(*home, ec);
    return 0;
}
