// GET /tree through the running program over a real scanned library: the
// darknet sample photos taken in by a folder scan, then an eagle validated,
// a dog's box rejected, one box without detector confidence and one below
// the threshold. Every answer is compared with a GROUP BY over the
// database the program leaves behind.
//
// Needs the sample photos, the stand-in detector and engine and the
// taxonomy bootstrap builds; without them the test skips
// (fails under CI or QUILLO_REQUIRE_FIXTURES).
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/gate.h"
#include "core/migrations/migrations.h"
#include "core/migrations/settings.h"
#include "core/support/config.h"
#include "tests/app/http/test_client.h"
#include "tests/app/quillo_process.h"
#include "tests/support/darknet_library.h"

namespace fs = std::filesystem;
namespace db = quillo_core::db;
using nlohmann::json;

namespace {

const fs::path kFixtures = quillo_test::fixtures_dir();
const fs::path kResources = quillo_core::config::resources_root();

// The `own` column in kCounted spells out this same mapping by hand: class aves becomes birds,
// another named class becomes others, and a blank class falls back to animal_class. Change both
// together, or the replies and the expected rows will disagree.
constexpr const char* kGroups = R"({"cls":{"aves":"birds"},"other":"others"})";

// Percent-encodes a value for a query string, so that the `{"` opening kGroups becomes `%7B%22`.
// The text is copied into a std::string before curl_free releases curl's own buffer.
std::string encode(const std::string& s) {
    char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
    std::string out(e);
    curl_free(e);
    return out;
}

// The boxes the tree counts, with their chain, group and section, as the
// test reads them: DuckDB's JSON functions over the stored columns.
constexpr const char* kCounted = R"(
CREATE TEMP TABLE counted AS
WITH b AS (
  SELECT d.*, d.state IN ('validated','overridden') AS dec,
         COALESCE(NULLIF(d.candidates_geo, '[]'), d.candidates) AS t,
         NULLIF(trim(split_part(d.validated_species, '(', 1)), '') AS vname
  FROM detections d
  WHERE (d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ?) AND COALESCE(d.state, '') <> 'rejected'
    AND d.state IS NOT NULL AND d.animal_class IS NOT NULL),
x AS (
  SELECT b.*,
         COALESCE(json_extract_string(t, '$[0].taxonomy.kingdom'), '') AS k,
         COALESCE(json_extract_string(t, '$[0].taxonomy.phylum'), '') AS p,
         COALESCE(json_extract_string(t, '$[0].taxonomy.class'), '') AS c,
         COALESCE(json_extract_string(t, '$[0].taxonomy.order'), '') AS o,
         COALESCE(json_extract_string(t, '$[0].taxonomy.family'), '') AS f,
         COALESCE(json_extract_string(t, '$[0].taxonomy.genus'), '') AS g0,
         COALESCE(json_extract_string(t, '$[0].taxonomy.species'), '') AS s0,
         -- a decision's class: the first candidate spelling its binomial
         (SELECT json_extract_string(e, '$.taxonomy.class')
          FROM (SELECT unnest(CAST(json_extract(COALESCE(b.candidates, '[]'), '$[*]') AS JSON[])) AS e)
          WHERE lower(json_extract_string(e, '$.taxonomy.genus') || ' ' || json_extract_string(e, '$.taxonomy.species'))
                = lower(b.vname) LIMIT 1) AS vclass
  FROM b),
y AS (
  SELECT x.*,
         CASE WHEN dec AND vname IS NOT NULL THEN split_part(vname, ' ', 1) ELSE g0 END AS g,
         CASE WHEN dec AND vname IS NOT NULL THEN vname WHEN g0 <> '' AND s0 <> '' THEN g0 || ' ' || s0
              ELSE s0 END AS s,
         CASE WHEN dec THEN vclass ELSE c END AS gclass,
         CASE WHEN dec AND vname IS NOT NULL THEN vname WHEN g0 <> '' AND s0 <> '' THEN g0 || ' ' || s0
              ELSE NULLIF(trim(split_part(COALESCE(json_extract_string(t, '$[0].label'), ''), '(', 1)), '') END AS key,
         CASE WHEN trim(c) = '' THEN animal_class WHEN lower(trim(c)) = 'aves' THEN 'birds' ELSE 'others' END AS own
  FROM x),
votes AS (
  SELECT key, own, count(*) AS n FROM y WHERE key IS NOT NULL GROUP BY ALL),
won AS (
  SELECT key, own AS section FROM (
    SELECT *, row_number() OVER (PARTITION BY key ORDER BY n DESC, own) AS rk FROM votes) WHERE rk = 1)
SELECT y.*,
       CASE lower(trim(COALESCE(gclass, '')))
         WHEN '' THEN animal_class WHEN 'aves' THEN 'bird' WHEN 'mammalia' THEN 'mammal'
         WHEN 'insecta' THEN 'insect' WHEN 'arachnida' THEN 'insect' WHEN 'reptilia' THEN 'reptiles'
         WHEN 'squamata' THEN 'reptiles' WHEN 'amphibia' THEN 'amphibian' ELSE 'marine animals' END AS grp,
       COALESCE(won.section, y.own) AS section
FROM y LEFT JOIN won ON won.key = y.key
)";

// What GET /tree must answer, from the counted boxes (of one section when
// given): its rows, its breakdown keyed by group, and its four stats.
struct Expected {
    // Starts as an empty array because a default json is null, which would not compare equal to a
    // reply of `[]`. The comparison covers order as well as content.
    json rows = json::array();
    // Keyed by group name, so groups with equal totals compare equal in whatever order the reply
    // lists them. The test checks the descending order separately.
    std::map<std::string, json> breakdown;
    json stats;
};

// Needs the temp table `counted` on this same connection. Without a section it covers every
// counted box. A failed query is recorded with EXPECT and a partly filled result is returned,
// since gtest's ASSERT macros cannot be used in a function that returns a value.
Expected expected_tree(db::Connection& c, const std::optional<std::string>& section) {
    Expected e;
    const std::string where = section ? " WHERE section = ?" : "";
    const db::Params binds = section ? db::params(*section) : db::Params{};
    // The join replaces an outdated species name with its current one, and a rank left blank in
    // species_current falls back to the box's own. A box with neither kingdom nor species gives no
    // row here, though the breakdown query below still counts it.
    auto rows = c.query(
        "SELECT COALESCE(NULLIF(sc.kingdom, ''), k), COALESCE(NULLIF(sc.phylum, ''), p), "
        "COALESCE(NULLIF(sc.class, ''), c), COALESCE(NULLIF(sc.order_name, ''), o), "
        "COALESCE(NULLIF(sc.family, ''), f), COALESCE(NULLIF(sc.genus, ''), g), COALESCE(sc.current_name, s), "
        "count(*) FILTER (WHERE dec), count(*) FILTER (WHERE NOT dec) "
        "FROM (SELECT * FROM counted" + where + ") z LEFT JOIN species_current sc ON sc.old_name = z.s "
        "WHERE k <> '' OR s <> '' GROUP BY ALL",
        binds);
    EXPECT_TRUE(rows) << rows.error().to_string();
    if (!rows) return e;
    auto all = rows->rows();
    EXPECT_TRUE(all);
    if (!all) return e;
    std::vector<std::vector<std::string>> chains;
    // GROUP BY ALL returns each seven-rank chain once, so plain assignment loses nothing. The map
    // then supplies the sort order that the reply's rows must have.
    std::map<std::vector<std::string>, std::pair<std::int64_t, std::int64_t>> counts;
    for (const auto& r : *all) {
        std::vector<std::string> chain;
        // Columns 0 to 6 are the ranks from kingdom to species; 7 and 8 are the decided and
        // undecided counts.
        for (std::size_t k = 0; k < 7; ++k) chain.push_back(r.str(k));
        counts[chain] = {r.i64(7), r.i64(8)};
    }
    std::set<std::string> species, families, orders, classes;
    for (const auto& [chain, n] : counts) {  // std::map: byte-wise, rank by rank
        e.rows.push_back({{"kingdom", chain[0]}, {"phylum", chain[1]}, {"className", chain[2]},
                          {"orderName", chain[3]}, {"family", chain[4]}, {"genus", chain[5]},
                          {"speciesName", chain[6]}, {"vCount", n.first}, {"uvCount", n.second}});
        // A name such as "Parus sp." stops at the genus, so it keeps its row but is not counted as
        // a species. Its family, order and class still count below.
        if (!chain[6].empty() && !chain[6].ends_with(" sp.")) species.insert(chain[6]);
        if (!chain[4].empty()) families.insert(chain[4]);
        if (!chain[3].empty()) orders.insert(chain[3]);
        if (!chain[2].empty()) classes.insert(chain[2]);
    }
    // Here uvCount takes only boxes in state to_review, while the rows count every undecided box.
    // The total covers all states, so it can exceed vCount plus uvCount.
    auto groups = c.query("SELECT grp, count(*) FILTER (WHERE dec), count(*) FILTER (WHERE state = 'to_review'), "
                          "count(*) FROM counted" + where + " GROUP BY grp",
                          binds);
    EXPECT_TRUE(groups) << groups.error().to_string();
    if (!groups) return e;
    EXPECT_TRUE(groups->for_each([&](const db::Row& r) {
        e.breakdown[r.str(0)] = {{"class", r.str(0)}, {"vCount", r.i64(1)}, {"uvCount", r.i64(2)},
                                 {"total", r.i64(3)}};
        return true;
    }));
    // The class stat is the larger of two counts. Classes Aves and Mammalia with groups bird,
    // mammal and manual give max(2, 3) = 3; Insecta and Arachnida share the group insect, so there
    // the two classes win over one group.
    e.stats = {{"species", species.size()},
               {"families", families.size()},
               {"orders", orders.size()},
               {"classes", std::max(classes.size(), e.breakdown.size())}};
    return e;
}

// Everything the test reads from the fixtures, checked before any setup so that a missing file is
// reported up front instead of failing halfway through prepare_library.
std::vector<fs::path> needed_files() {
    std::vector<fs::path> needed = quillo_test::darknet_library_fixtures(kFixtures);
    needed.push_back(kFixtures / "taxonomy" / "taxonomy.duckdb");
    return needed;
}

// The library, as the user left it before starting the program.
struct Decided {
    // Detection ids, not photo ids. prepare_library fills the first four by position, so
    // reordering these fields would silently swap which box is which; `drawn` is set afterwards.
    std::int64_t eagle = 0, dog = 0, giraffe = 0, horses = 0, drawn = 0;
};

// Builds the home directory in this process and returns the ids of the altered boxes. The gate,
// state and writer lock are locals, gone on return, which matters because DuckDB does not let a
// second process open a file that one holds for writing. Failures throw, which ends the test
// before the program is started.
Decided prepare_library(const fs::path& home) {
    fs::create_directories(home / "data");
    fs::copy_file(kFixtures / "taxonomy" / "taxonomy.duckdb", home / "data" / "taxonomy.duckdb");
    // The stream is a temporary, so the config file is flushed and closed by the end of this
    // statement.
    std::ofstream(home / ".quillo-config.json") << json{{"resources_dir", kResources.string()}}.dump();
    auto gate = db::DbGate::open((home / "data" / "quillo.duckdb").string());
    if (!gate) throw std::runtime_error(gate.error().to_string());
    {
        // The lock lives only in this block. It is released before the state and the library are
        // built on the same gate, and taken again once they are done.
        auto w = gate->writer->lock();
        if (!quillo_core::database_migrations::run_migrations(*w)) throw std::runtime_error("migrations");
    }
    auto built = quillo_tauri::server::ServerState::build(
        {*gate, home / "data", home / "data" / "thumbnails", nullptr, nullptr});
    if (!built) throw std::runtime_error(built.error().to_string());
    auto state = std::move(*built);
    auto lib = quillo_test::build_darknet_library(state, kFixtures, home / "Safari", 2, "Safari");
    auto w = state.writer->lock();
    auto first_box = [&](const std::string& lr_id) {
        // min() over no rows still returns one row holding NULL, so a photo without boxes shows up
        // as an empty inner value and not as a query error. Both are checked. Taking the lowest id
        // makes the choice repeatable.
        auto id = w->query_i64("SELECT min(d.id) FROM detections d JOIN images i ON i.id = d.image_id WHERE i.lr_id = ?",
                               db::params(lr_id));
        if (!id || !*id) throw std::runtime_error("no box on " + lr_id);
        return **id;
    };
    auto exec = [&](const std::string& sql, const db::Params& p) {
        if (auto r = w->execute(sql, p); !r) throw std::runtime_error(r.error().to_string());
    };
    // kDarknetPhotos: dog, eagle, giraffe, horses, person.
    Decided d{first_box(lib.lr_ids[1]), first_box(lib.lr_ids[0]), first_box(lib.lr_ids[2]), first_box(lib.lr_ids[3])};
    // The common name in parentheses is there to be stripped: kCounted cuts at the "(" and trims,
    // leaving "Haliaeetus leucocephalus", from which it takes the genus "Haliaeetus".
    exec("UPDATE detections SET state = 'validated', validated_species = 'Haliaeetus leucocephalus (Bald Eagle)' "
         "WHERE id = ?", db::params(d.eagle));
    exec("UPDATE detections SET state = 'rejected' WHERE id = ?", db::params(d.dog));
    // A missing confidence passes the threshold filter, unlike the 0.01 set below, which falls
    // under 0.3 and drops the box.
    exec("UPDATE detections SET rtdetr_confidence = NULL WHERE id = ?", db::params(d.giraffe));
    exec("UPDATE detections SET rtdetr_confidence = 0.01 WHERE id = ?", db::params(d.horses));
    // A box drawn by hand, never classified: a group of its own and no
    // chain, so the groups outnumber the classes.
    d.drawn = first_box(lib.lr_ids[5]);
    // With no candidates every rank is blank and there is no key to vote on, so both group and
    // section fall back to 'manual'. The box therefore appears in the unfiltered answers but in
    // neither the birds nor the others one.
    exec("UPDATE detections SET animal_class = 'manual', candidates = '[]', candidates_geo = NULL WHERE id = ?",
         db::params(d.drawn));
    // Has to be stored before the program starts. The test binds the same threshold when it builds
    // `counted`, so the two values must change together.
    if (!quillo_core::database_migrations::set_setting(*w, "rtdetr_min_confidence", "0.3"))
        throw std::runtime_error("threshold");
    return d;
}

}  // namespace

// Replies are collected first, then the program is stopped, and only then is its database opened
// and queried for the expected answers.
TEST(TreeRoute, AnswersEqualAGroupByOfTheLibrary) {
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture(needed_files()));
    quillo_test::IsolatedHome isolated;
    quillo_test::TempDir home;
    const Decided boxes = prepare_library(home.path());

    quillo_test::Proc p = quillo_test::start_quillo(home.path(), "tree");
    ASSERT_TRUE(quillo_test::wait_for_text(p.err, "listening on", std::chrono::seconds(120)))
        << quillo_test::slurp(p.err);
    const std::string auth = "X-Quillo-Token: " + quillo_test::read_token(home.path());
    quillo_test::Client client(static_cast<std::uint16_t>(quillo_test::test_port()));
    // `section` repeats the value of `fams` for the SQL side, and `reply` keeps the parsed answer
    // until the program has exited.
    struct Ask {
        std::string query;
        std::optional<std::string> section;
        json reply;
    };
    const std::string groups = "groups=" + encode(kGroups);
    // The catalog query has no section because the whole library was built under Safari, so its
    // answer must equal the unfiltered one.
    std::vector<Ask> asks = {{"", std::nullopt, {}},
                             {"?" + groups, std::nullopt, {}},
                             {"?catalog=Safari&" + groups, std::nullopt, {}},
                             {"?fams=birds&" + groups, "birds", {}},
                             {"?fams=others&" + groups, "others", {}}};
    for (auto& a : asks) {
        auto r = client.get("/tree" + a.query, {auth});
        ASSERT_EQ(r.status, 200) << a.query << ": " << r.body;
        a.reply = json::parse(r.body);
    }
    ::kill(p.pid, SIGTERM);
    // Waiting for the exit also ensures that the program has let go of the database file before it
    // is opened below. A non-zero status fails the test and prints the program's error output.
    EXPECT_EQ(quillo_test::wait_exit(p.pid), 0) << quillo_test::slurp(p.err);

    auto gate = db::DbGate::open((home.path() / "data" / "quillo.duckdb").string());
    ASSERT_TRUE(gate) << gate.error().to_string();
    auto w = gate->writer->lock();
    // The threshold is the 32-bit 0.3 widened to 0.30000001192092896. The table is temporary and
    // exists only on this connection, so every later query has to go through `w`.
    auto made = w->execute(kCounted, db::params(static_cast<double>(0.3f)));
    ASSERT_TRUE(made) << made.error().to_string();
    // The oracle itself: the rejected and the faint box are out, the box
    // without confidence in, the eagle decided.
    for (const auto& [id, want] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {boxes.dog, 0}, {boxes.horses, 0}, {boxes.giraffe, 1}, {boxes.drawn, 1}}) {
        auto n = w->query_i64("SELECT count(*) FROM counted WHERE id = ?", db::params(id));
        ASSERT_TRUE(n && *n);
        EXPECT_EQ(**n, want) << "box " << id;
    }
    // The `AND dec` makes an undecided eagle return no row, which the next check catches.
    auto eagle = w->query_str("SELECT s || '/' || grp FROM counted WHERE id = ? AND dec", db::params(boxes.eagle));
    ASSERT_TRUE(eagle && *eagle);
    EXPECT_EQ(**eagle, "Haliaeetus leucocephalus/bird");

    for (const auto& a : asks) {
        SCOPED_TRACE(a.query);
        const Expected e = expected_tree(*w, a.section);
        // Keeps an empty reply from passing by matching an empty expectation.
        EXPECT_FALSE(e.rows.empty());
        EXPECT_EQ(a.reply["rows"], e.rows);
        EXPECT_EQ(a.reply["stats"], e.stats);
        std::map<std::string, json> breakdown;
        // Starting at the largest value lets the first group pass whatever its total. Equal
        // neighbours are accepted, so 5, 3, 3 passes and 3, 5 fails.
        std::int64_t last = std::numeric_limits<std::int64_t>::max();
        for (const auto& g : a.reply["classBreakdown"]) {
            breakdown[g["class"].get<std::string>()] = g;
            EXPECT_LE(g["total"].get<std::int64_t>(), last) << "breakdown not by total descending";
            last = g["total"].get<std::int64_t>();
        }
        EXPECT_EQ(breakdown, e.breakdown);
        // Uses the length of the reply's own array, since the map above holds one entry per class
        // name and would hide a repeated one.
        EXPECT_GE(a.reply["stats"]["classes"].get<std::size_t>(), a.reply["classBreakdown"].size());
    }
}
