// GET and POST /browse-shots through the running program over a real
// scanned library (the darknet sample photos, an eagle validated, a dog's
// box rejected, a box below the threshold): both
// forms answer alike over a table of parameter sets, and totals and pages,
// the filter panel's values and the photos without animals equal queries
// written here over the database the program leaves behind.
//
// Needs the sample photos, the stand-in detector and engine and the
// taxonomy bootstrap builds; without them the test skips (fails under CI
// or QUILLO_REQUIRE_FIXTURES).
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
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

// curl allocates the escaped text, so it is copied and then released with curl_free. For a length
// of 0 curl measures the string itself, which works for the empty "ids" value because data() ends
// in a zero byte.
std::string encode(const std::string& s) {
    char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
    std::string out(e);
    curl_free(e);
    return out;
}

// Checked before anything is copied or started, so a missing file ends the test early instead of
// failing halfway through the setup.
std::vector<fs::path> needed_files() {
    std::vector<fs::path> needed = quillo_test::darknet_library_fixtures(kFixtures);
    needed.push_back(kFixtures / "taxonomy" / "taxonomy.duckdb");
    return needed;
}

// Builds the home folder the program will start from, in an order that matters: the taxonomy with
// its extra synonym, the config file, a migrated database, the scanned photos, and last the marks
// on single boxes, which need the boxes to exist. Any failure throws, which gtest reports as a
// failed test. The synonym goes into a copy, so the shared fixture stays as it was.
void prepare_library(const fs::path& home) {
    fs::create_directories(home / "data");
    fs::copy_file(kFixtures / "taxonomy" / "taxonomy.duckdb", home / "data" / "taxonomy.duckdb");
    {
        // The bald eagle's former name, a certain rename: the program fills
        // species_current from it when it starts.
        auto tdb = db::Database::open((home / "data" / "taxonomy.duckdb").string());
        if (!tdb) throw std::runtime_error(tdb.error().to_string());
        auto tc = db::Connection::open(*tdb);
        if (!tc) throw std::runtime_error(tc.error().to_string());
        // An INSERT from a SELECT that finds nothing succeeds with no rows. That is why the count
        // is read back below: it must be exactly 1, which rules out a missing eagle as well as a
        // doubled one.
        if (!tc->exec("INSERT INTO taxon_synonyms (synonym_name, node_id, confidence, change_type, source) SELECT "
                      "'Haliaeetus vetus', id, 'certain', 'rename', 'test' FROM nodes WHERE rank = 'species' AND "
                      "scientific_name = 'Haliaeetus leucocephalus'"))
            throw std::runtime_error("rename");
        auto n = tc->query_i64("SELECT count(*) FROM taxon_synonyms WHERE synonym_name = 'Haliaeetus vetus'");
        if (!n || !*n || **n != 1) throw std::runtime_error("the taxonomy has no bald eagle to rename");
    }
    // The stream is a temporary, closed at the end of this statement, so the file is complete on
    // disk before anything later reads it.
    std::ofstream(home / ".quillo-config.json") << json{{"resources_dir", kResources.string()}}.dump();
    auto gate = db::DbGate::open((home / "data" / "quillo.duckdb").string());
    if (!gate) throw std::runtime_error(gate.error().to_string());
    {
        auto w = gate->writer->lock();
        // The tables must exist before the state is built on this gate. The lock lives in its own
        // block so that it is released before the state receives the same gate.
        if (!quillo_core::database_migrations::run_migrations(*w)) throw std::runtime_error("migrations");
    }
    auto built = quillo_tauri::server::ServerState::build(
        {*gate, home / "data", home / "data" / "thumbnails", nullptr, nullptr});
    if (!built) throw std::runtime_error(built.error().to_string());
    auto state = std::move(*built);
    auto lib = quillo_test::build_darknet_library(state, kFixtures, home / "Safari", 2, "Safari");
    // Taken after the library is built, because that step works on the same state, and then held
    // for all the marks below.
    auto w = state.writer->lock();
    auto first_box = [&](const std::string& lr_id) {
        auto id = w->query_i64("SELECT min(d.id) FROM detections d JOIN images i ON i.id = d.image_id WHERE i.lr_id = ?",
                               db::params(lr_id));
        // min() over no rows still returns one row holding NULL, so a photo without boxes shows as
        // an empty value and not as a failed query. Both are checked.
        if (!id || !*id) throw std::runtime_error("no box on " + lr_id);
        return **id;
    };
    auto exec = [&](const std::string& sql, const db::Params& p) {
        if (auto r = w->execute(sql, p); !r) throw std::runtime_error(r.error().to_string());
    };
    // kDarknetPhotos: dog, eagle, giraffe, horses, person.
    // The eagle was validated before its species was renamed.
    exec("UPDATE detections SET state = 'validated', validated_species = 'Haliaeetus vetus (Bald Eagle)' "
         "WHERE id = ?", db::params(first_box(lib.lr_ids[1])));
    // This mark and the next each take one box out of view for a different reason, rejection and a
    // confidence of 0.01 under the floor of 0.3. Other boxes on the same photo stay, so whether
    // the photo still counts as having animals is left to the queries at the end.
    exec("UPDATE detections SET state = 'rejected' WHERE id = ?", db::params(first_box(lib.lr_ids[0])));
    exec("UPDATE detections SET rtdetr_confidence = 0.01 WHERE id = ?", db::params(first_box(lib.lr_ids[3])));
    // The floor is stored in the database, where the program finds it when it starts. The queries
    // further down repeat it as 0.3, so the two must be changed together.
    if (!quillo_core::database_migrations::set_setting(*w, "rtdetr_min_confidence", "0.3"))
        throw std::runtime_error("threshold");
}

}  // namespace

TEST(BrowseShotsRoute, GetAndPostAgreeWithTheLibrary) {
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture(needed_files()));
    quillo_test::IsolatedHome isolated;
    quillo_test::TempDir home;
    // The gate and the state are locals of this function and are gone when it returns. DuckDB lets
    // only one process hold a file open for writing, so the program could not open the database
    // otherwise.
    prepare_library(home.path());

    quillo_test::Proc p = quillo_test::start_quillo(home.path(), "browse-shots");
    // A failed assertion below must not leave the program running.
    struct StopOnExit {
        pid_t pid;
        // The test for a positive pid matters because kill with -1 signals every process the user
        // may reach, and -1 is the value that disarms this guard. waitpid then collects the killed
        // child so that no zombie remains.
        ~StopOnExit() {
            if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
        }
    } stop{p.pid};
    ASSERT_TRUE(quillo_test::wait_for_text(p.err, "listening on", std::chrono::seconds(120)))
        << quillo_test::slurp(p.err);
    const std::string auth = "X-Quillo-Token: " + quillo_test::read_token(home.path());
    quillo_test::Client client(static_cast<std::uint16_t>(quillo_test::test_port()));
    // The program's own passes after start (the species model loading, the
    // candidates re-ranked) change what the photos show: wait until two
    // answers a second apart agree before comparing the two forms.
    {
        std::string last;
        bool settled = false;
        // The first answer is compared with an empty string, so at least two requests are made
        // before it can settle. The loop gives up after 90 tries and sleeps only between differing
        // answers.
        for (int k = 0; k < 90 && !settled; ++k) {
            const auto r = client.get("/browse-shots", {auth});
            ASSERT_EQ(r.status, 200) << r.body;
            settled = r.body == last;
            last = r.body;
            if (!settled) std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        ASSERT_TRUE(settled) << "the answers kept changing";
    }

    // The replies are looked up by position further down: 0 is the plain grid, 1 the empty id
    // list, 3 without animals, 4 all photos, 8 lean, 9 without stats, 10 a page of one, 11 the
    // eagle and 12 the folder that does not exist. A new ask belongs at the end.
    const std::vector<std::map<std::string, std::string>> asks = {
        {},
        {{"ids", ""}},
        {{"threshold", "keep"}},
        {{"animals", "without"}},
        {{"animals", "all"}, {"order", "oldest"}},
        {{"order", "rating"}},
        {{"order", "rarity"}},
        {{"order", "best"}},
        {{"lean", "1"}},
        {{"stats", "0"}, {"limit", "+20"}},
        {{"limit", "1"}, {"stats", "0"}},
        {{"species", "Haliaeetus leucocephalus"}},
        {{"catalog", "Safari"}, {"dir", "does_not_exist"}},
    };
    std::vector<json> replies;
    for (const auto& params : asks) {
        std::string q;
        // Values are escaped because "+20" would otherwise arrive with a space for its plus; the
        // names are plain words and need nothing.
        for (const auto& [k, v] : params) q += (q.empty() ? "?" : "&") + k + "=" + encode(v);
        const auto got = client.get("/browse-shots" + q, {auth});
        ASSERT_EQ(got.status, 200) << q << ": " << got.body;
        const auto posted =
            client.request("POST", "/browse-shots", {auth, "Content-Type: application/json"}, json(params).dump());
        ASSERT_EQ(posted.status, 200) << q << ": " << posted.body;
        EXPECT_EQ(json::parse(got.body), json::parse(posted.body)) << q;
        replies.push_back(json::parse(got.body));
    }
    const auto number = client.request("POST", "/browse-shots", {auth, "Content-Type: application/json"},
                                       R"({"limit": 20})");
    EXPECT_EQ(number.status, 422) << number.body;
    const auto options = client.get("/filter/options", {auth});
    ASSERT_EQ(options.status, 200) << options.body;
    std::vector<std::string> all_ids;
    // Reply 4 asked for photos with and without animals, so its ids serve as the full list for the
    // next request.
    for (const auto& s : replies[4].at("shots")) all_ids.push_back(s.at("lrId"));
    const auto empty = client.request("POST", "/images/no-detections", {auth, "Content-Type: application/json"},
                                      json{{"ids", [&] {
                                                // The lambda is called on the spot to add an id that
                                                // no photo has. If it came back among the photos
                                                // without animals, the comparison at the end would
                                                // fail.
                                                auto ids = all_ids;
                                                ids.push_back("nobody");
                                                return ids;
                                            }()}}
                                          .dump());
    ASSERT_EQ(empty.status, 200) << empty.body;
    ::kill(p.pid, SIGTERM);
    // The program must end by itself with status 0 after SIGTERM. Waiting for it also frees the
    // database file, which is opened directly below.
    EXPECT_EQ(quillo_test::wait_exit(p.pid), 0) << quillo_test::slurp(p.err);
    // The child has been collected and its pid may be given to another process, so the guard must
    // no longer signal it.
    stop.pid = -1;

    // What the answers must hold, from the database itself.
    auto gate = db::DbGate::open((home.path() / "data" / "quillo.duckdb").string());
    ASSERT_TRUE(gate) << gate.error().to_string();
    auto w = gate->writer->lock();
    // The rule for a box that counts: not rejected, carrying candidates or a decision, and with a
    // confidence that is unknown or at least 0.3. COALESCE is needed because a NULL state compared
    // with 'rejected' gives NULL, which would drop the row. The text starts at FROM so that the
    // queries below can put their own SELECT before it and more conditions after it.
    const std::string kept =
        "FROM detections d JOIN images i ON d.image_id = i.id WHERE COALESCE(d.state, '') <> 'rejected' AND "
        "((d.candidates IS NOT NULL AND d.candidates NOT IN ('', '[]', 'null')) OR d.validated_species IS NOT NULL "
        "OR d.state IN ('validated','overridden')) AND (d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= "
        "0.3::REAL)";
    // Runs a query and collects its first column in row order. A failed query is reported with its
    // text and gives an empty list, so the comparisons after it still run.
    auto ids = [&](const std::string& sql) {
        std::vector<std::string> out;
        auto res = w->query(sql);
        EXPECT_TRUE(res) << sql << ": " << (res ? "" : res.error().to_string());
        if (res) {
            EXPECT_TRUE(res->for_each([&](const db::Row& r) {
                out.push_back(r.str(0));
                return true;
            }));
        }
        return out;
    };
    auto shot_ids = [](const json& reply) {
        std::vector<std::string> out;
        for (const auto& s : reply.at("shots")) out.push_back(s.at("lrId"));
        return out;
    };
    // A photo with two counting boxes would appear twice in the join, hence DISTINCT. The time is
    // selected beside the id only so that the outer query can sort by it; undated photos come last
    // and equal times fall back to the id.
    const auto with = ids("SELECT lr_id FROM (SELECT DISTINCT i.lr_id, i.captured_at " + kept +
                          ") i ORDER BY CAST(captured_at AS VARCHAR) DESC NULLS LAST, lr_id");
    // Without this an empty library would match an empty grid and the comparisons below would
    // prove nothing.
    ASSERT_FALSE(with.empty());
    EXPECT_EQ(shot_ids(replies[0]), with);
    EXPECT_EQ(replies[0].at("total"), with.size());
    EXPECT_EQ(replies[1], (json{{"shots", json::array()}, {"total", 0}, {"species", 0}}));
    // The same rule inside NOT EXISTS, with the joined table renamed from i to i2. If it kept the
    // name i, the closing condition would refer to the inner photo, which the join already makes
    // true, and a single counting box anywhere would rule out all photos.
    const auto without = ids("SELECT i.lr_id FROM images i WHERE NOT EXISTS (SELECT 1 " +
                             std::string(kept).replace(kept.find("JOIN images i ON d.image_id = i.id"),
                                                       std::string("JOIN images i ON d.image_id = i.id").size(),
                                                       "JOIN images i2 ON d.image_id = i2.id") +
                             " AND d.image_id = i.id) ORDER BY CAST(i.captured_at AS VARCHAR) DESC NULLS LAST, "
                             "i.lr_id");
    EXPECT_EQ(shot_ids(replies[3]), without);
    // A photo is either in the first list or in the second, so together they must add up to the
    // total for all photos.
    EXPECT_EQ(replies[4].at("total"), with.size() + without.size());
    EXPECT_TRUE(replies[9].at("species").is_null());
    EXPECT_EQ(replies[10].at("count"), 1);
    EXPECT_EQ(replies[10].at("total"), with.size());
    // The rename reached species_current when the program started.
    EXPECT_EQ(ids("SELECT current_name FROM species_current WHERE old_name = 'Haliaeetus vetus'"),
              std::vector<std::string>{"Haliaeetus leucocephalus"});
    // Validated as the eagle under its current or its former name, or an
    // undecided box whose top candidate is it.
    const auto eagle = ids("SELECT lr_id FROM (SELECT DISTINCT i.lr_id, i.captured_at " + kept +
                           " AND ((d.state IN ('validated', 'overridden') AND (d.validated_species LIKE 'Haliaeetus "
                           "leucocephalus%' OR d.validated_species LIKE 'Haliaeetus vetus%')) OR (d.state NOT IN "
                           "('validated', 'overridden') AND json_extract_string(COALESCE(NULLIF(d.candidates_geo, "
                           "'[]'), d.candidates), '$[0].label') LIKE 'Haliaeetus leucocephalus%'))) i ORDER BY "
                           "CAST(captured_at AS VARCHAR) DESC NULLS LAST, lr_id");
    // The stored name is still the former one: the rename is applied when reading, and the box
    // keeps the text it was validated with. One box was marked in the setup, so one row is
    // expected.
    const auto renamed = ids("SELECT i.lr_id FROM detections d JOIN images i ON i.id = d.image_id WHERE "
                             "d.validated_species = 'Haliaeetus vetus (Bald Eagle)'");
    ASSERT_EQ(renamed.size(), 1u);
    // Makes sure the expected list itself holds the renamed photo, so the comparison with the
    // reply below really covers the former name.
    EXPECT_NE(std::find(eagle.begin(), eagle.end(), renamed[0]), eagle.end());
    // The photo validated under the former name is shown under the current one.
    for (const auto& s : replies[11].at("shots"))
        if (s.at("lrId") == renamed[0]) EXPECT_EQ(s.at("sci"), "Haliaeetus leucocephalus") << s.dump();
    EXPECT_EQ(shot_ids(replies[11]), eagle);
    // The catalog alone would match the library, so a total of 0 shows that both conditions have
    // to hold.
    EXPECT_EQ(replies[12].at("total"), 0);
    for (const auto& s : replies[8].at("shots")) EXPECT_TRUE(s.at("candidates").is_null());

    // The filter panel's values, read here from the same rows.
    const json opt = json::parse(options.body);
    // The comparison with an empty string also removes NULL, since NULL <> '' is not true. The
    // arrays are compared in order, so the panel's sorting is checked too.
    EXPECT_EQ(opt.at("catalogs"), json(ids("SELECT DISTINCT catalog FROM images WHERE catalog <> '' ORDER BY 1")));
    EXPECT_EQ(opt.at("countries"), json(ids("SELECT DISTINCT country FROM images WHERE country <> '' ORDER BY 1")));
    // This rule is wider than the one for the grid: a box needs no candidates and no decision for
    // its focus label to be offered, only to be neither rejected nor below the floor.
    EXPECT_EQ(opt.at("focus"),
              json(ids("SELECT DISTINCT d.focus_label_advanced FROM detections d JOIN images i ON i.id = d.image_id "
                       "WHERE (d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= 0.3::REAL) AND "
                       "COALESCE(d.state, '') <> 'rejected' AND d.focus_label_advanced <> '' ORDER BY 1")));
    // UNION ALL keeps both rows when the first and last day are the same, where UNION would merge
    // them into one and the size check would fail. 'none' stands for a library without dates and
    // is matched with null in the answer.
    const auto dates = ids("SELECT COALESCE(CAST(min(CAST(captured_at AS DATE)) AS VARCHAR), 'none') FROM images "
                           "UNION ALL SELECT COALESCE(CAST(max(CAST(captured_at AS DATE)) AS VARCHAR), 'none') FROM "
                           "images");
    ASSERT_EQ(dates.size(), 2u);
    EXPECT_EQ(opt.at("dateMin").is_null() ? "none" : opt.at("dateMin").get<std::string>(), dates[0]);
    EXPECT_EQ(opt.at("dateMax").is_null() ? "none" : opt.at("dateMax").get<std::string>(), dates[1]);
    // The photos without animals among every photo and an unknown id.
    std::vector<std::string> empty_ids;
    const json empty_reply = json::parse(empty.body);
    for (const auto& e : empty_reply.at("images")) empty_ids.push_back(e.at("lrId"));
    // Both lists are sorted before comparing, so only which photos are named counts here and not
    // their order.
    std::sort(empty_ids.begin(), empty_ids.end());
    auto want_empty = without;
    std::sort(want_empty.begin(), want_empty.end());
    EXPECT_EQ(empty_ids, want_empty) << empty.body << " asked " << testing::PrintToString(all_ids);
}
