// The running program over a scanned library (the darknet sample photos,
// boxes validated, rejected and below the threshold): its photo documents
// equal the ones a Python reader computes from the rows DuckDB exports
// after a clean stop, its change feed paged by two equals the journal
// DuckDB holds, thirty long polls all answer with a validation made while
// they wait, and cursors ahead of or behind the journal are refused with
// their details.
//
// Needs the sample photos, the stand-in detector and engine and the
// taxonomy bootstrap builds; without them the test skips (fails under CI
// or QUILLO_REQUIRE_FIXTURES).
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/ranges.h>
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

std::vector<fs::path> needed_files() {
    std::vector<fs::path> needed = quillo_test::darknet_library_fixtures(kFixtures);
    needed.push_back(kFixtures / "taxonomy" / "taxonomy.duckdb");
    return needed;
}

// The library the program starts on; the photos' lr_ids in kDarknetPhotos'
// order (dog, eagle, giraffe, horses, person).
std::vector<std::string> prepare_library(const fs::path& home) {
    fs::create_directories(home / "data");
    fs::copy_file(kFixtures / "taxonomy" / "taxonomy.duckdb", home / "data" / "taxonomy.duckdb");
    std::ofstream(home / ".quillo-config.json")
        << json{{"resources_dir", quillo_core::config::resources_root().string()}}.dump();
    auto gate = db::DbGate::open((home / "data" / "quillo.duckdb").string());
    if (!gate) throw std::runtime_error(gate.error().to_string());
    {
        auto w = gate->writer->lock();
        if (!quillo_core::database_migrations::run_migrations(*w)) throw std::runtime_error("migrations");
    }
    auto built = quillo_tauri::server::ServerState::build(
        {*gate, home / "data", home / "data" / "thumbnails", nullptr, nullptr});
    if (!built) throw std::runtime_error(built.error().to_string());
    auto state = std::move(*built);
    auto lib = quillo_test::build_darknet_library(state, kFixtures, home / "Safari", 1, "Safari");
    auto w = state.writer->lock();
    auto first_box = [&](const std::string& lr_id) {
        auto id = w->query_i64("SELECT min(d.id) FROM detections d JOIN images i ON i.id = d.image_id WHERE i.lr_id = ?",
                               db::params(lr_id));
        if (!id || !*id) throw std::runtime_error("no box on " + lr_id);
        return **id;
    };
    auto exec = [&](const std::string& sql, const db::Params& p) {
        if (auto r = w->execute(sql, p); !r) throw std::runtime_error(sql + ": " + r.error().to_string());
    };
    const auto& ids = lib.lr_ids;
    exec("UPDATE detections SET state = 'validated', validated_species = 'Haliaeetus leucocephalus (Bald Eagle)' "
         "WHERE id = ?",
         db::params(first_box(ids[1])));
    exec("UPDATE detections SET state = 'rejected' WHERE id = ?", db::params(first_box(ids[0])));
    // Below the threshold: listed only when decided or drawn by hand.
    exec("UPDATE detections SET rtdetr_confidence = 0.01 WHERE id = ?", db::params(first_box(ids[3])));
    exec("UPDATE detections SET focus_label = 'unknown', aesthetics_score = 0, candidates_geo = '[]', "
         "focus_score = 0.37 WHERE id = ?",
         db::params(first_box(ids[2])));
    exec("INSERT INTO detections (image_id, bbox_x, bbox_y, bbox_w, bbox_h, manual, rtdetr_confidence, "
         "focus_label, aesthetics_score) SELECT id, 0.25, 0.5, 0.125, 0.1, TRUE, 0.02, 'Unknown', 0.71 "
         "FROM images WHERE lr_id = ?",
         db::params(ids[4]));
    exec("UPDATE images SET lat = 45.1, lon = -3.25, location_accuracy_m = 500000, country = 'France', "
         "country_code = 'FR', frame_geometry = '{\"rotation\":90,\"crop\":\"0:0:1:1\"}', frame_w = 1600 "
         "WHERE lr_id = ?",
         db::params(ids[0]));
    exec("UPDATE images SET location_accuracy_m = 499999, location_manual = TRUE, location = 'Brest', "
         "frame_geometry = 'not json', rev = 4 WHERE lr_id = ?",
         db::params(ids[2]));
    exec("INSERT INTO image_render_sigs (lr_id, kind, sig) VALUES (?, 'develop', 'd-1'), (?, 'pixels', 'p-1')",
         db::params(ids[1], ids[1]));
    if (!quillo_core::database_migrations::set_setting(*w, "rtdetr_min_confidence", "0.3"))
        throw std::runtime_error("threshold");
    return ids;
}

json body_of(const quillo_test::Reply& r) { return json::parse(r.body, nullptr, false); }

}  // namespace

TEST(V1DocumentsProcess, DocumentsFeedAndLongPollsAgreeWithTheDatabase) {
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture(needed_files()));
    quillo_test::IsolatedHome isolated;
    quillo_test::TempDir home;
    const std::vector<std::string> ids = prepare_library(home.path());

    quillo_test::Program program(home.path(), "documents");
    ASSERT_TRUE(program.up) << quillo_test::slurp(program.proc.err);
    const std::vector<std::string> auth{program.auth};
    auto client = program.client();
    auto get = [&](const std::string& path) {
        auto r = client.request("GET", path, auth);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return r;
    };
    // The program's own passes after start (the species model loading, the
    // candidates re-ranked) change the documents: wait until two listings a
    // second apart agree.
    json listing;
    {
        std::string last;
        bool settled = false;
        for (int k = 0; k < 90 && !settled; ++k) {
            const auto r = get("/v1/photos?catalog=Safari");
            settled = r.body == last;
            last = r.body;
            if (!settled) std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        ASSERT_TRUE(settled) << "the documents kept changing";
        listing = json::parse(last);
    }
    ASSERT_EQ(listing["photos"].size(), ids.size()) << listing.dump();

    // Thirty long polls from the head; a validation lands while they wait.
    // Every one answers with it, not with an empty page at its deadline.
    const std::int64_t head = body_of(get("/v1/health"))["journalHead"];
    std::string giraffe_box;
    for (const auto& p : listing["photos"])
        if (p["photoId"] == ids[2] && !p["detections"].empty()) giraffe_box = p["detections"][0]["detectionId"];
    ASSERT_TRUE(giraffe_box.starts_with("det:")) << listing.dump();
    constexpr int kClients = 30;
    std::vector<quillo_test::Reply> polls(kClients);
    {
        std::vector<std::jthread> clients;
        for (int i = 0; i < kClients; ++i)
            clients.emplace_back([&, i] {
                quillo_test::Client c(static_cast<std::uint16_t>(quillo_test::test_port()));
                polls[i] = c.request("GET", fmt::format("/v1/changes?since={}&wait=25", head), auth, {}, 60000);
            });
        const auto v = client.request("POST", "/detections/" + giraffe_box.substr(4) + "/validate",
                                      {program.auth, "Content-Type: application/json"},
                                      json{{"species", "Giraffa camelopardalis"}}.dump());
        ASSERT_EQ(v.status, 200) << v.body;
    }
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(polls[i].status, 200) << polls[i].body << polls[i].error;
        const json page = body_of(polls[i]);
        ASSERT_FALSE(page["changes"].empty()) << page.dump();
        bool seen = false;
        for (const auto& c : page["changes"]) seen = seen || c["photoId"] == ids[2];
        EXPECT_TRUE(seen) << page.dump();
    }

    // A reference through the route, so the documents carry one.
    const auto linked = client.request("PUT", "/v1/photos/" + ids[1] + "/links",
                                       {program.auth, "Content-Type: application/json"}, R"({"ref":"R-1"})");
    ASSERT_EQ(linked.status, 200) << linked.body;

    // The feed paged by two, following "next".
    std::vector<json> paged;
    std::int64_t since = 0, last_head = 0;
    for (int pages = 0; pages < 1000; ++pages) {
        const json page = body_of(get(fmt::format("/v1/changes?since={}&limit=2", since)));
        ASSERT_LE(page["changes"].size(), 2u);
        for (const auto& c : page["changes"]) paged.push_back(c);
        since = page["next"];
        last_head = page["head"];
        if (!page["more"]) break;
    }
    ASSERT_FALSE(paged.empty());
    ASSERT_EQ(paged.back()["seq"], last_head);

    // Cursors the journal cannot serve, with what the client needs to recover.
    {
        const auto ahead = client.request("GET", fmt::format("/v1/changes?since={}", last_head + 1000), auth);
        EXPECT_EQ(ahead.status, 409) << ahead.body;
        const json a = body_of(ahead)["error"];
        EXPECT_EQ(a["code"], "cursor_ahead") << ahead.body;
        EXPECT_GE(a["details"]["head"].get<std::int64_t>(), last_head) << ahead.body;
        const auto behind = client.request("GET", "/v1/changes?since=-1", auth);
        EXPECT_EQ(behind.status, 410) << behind.body;
        const json b = body_of(behind)["error"];
        EXPECT_EQ(b["code"], "cursor_expired") << behind.body;
        EXPECT_TRUE(b["details"]["purgedUpTo"].is_number_integer()) << behind.body;
        EXPECT_GE(b["details"]["head"].get<std::int64_t>(), last_head) << behind.body;
    }

    // The documents, one request per photo.
    const json health = body_of(get("/v1/health"));
    json served{{"appVersion", health["appVersion"]}, {"installId", health["installId"]}, {"documents", json::object()}};
    for (const auto& id : ids) served["documents"][id] = get("/v1/photos/" + id).body;
    ASSERT_EQ(program.stop(), 0) << quillo_test::slurp(program.proc.err);

    // What DuckDB holds once the program is gone.
    const fs::path exported = home.path() / "exported";
    fs::create_directories(exported);
    {
        auto database = db::Database::open((home.path() / "data" / "quillo.duckdb").string());
        ASSERT_TRUE(database) << database.error().to_string();
        auto conn = db::Connection::open(*database);
        ASSERT_TRUE(conn) << conn.error().to_string();
        std::vector<json> journal;
        auto rows = conn->query("SELECT seq, lr_id, catalog, kind, rev FROM changes WHERE seq <= ? ORDER BY seq",
                                db::params(last_head));
        ASSERT_TRUE(rows) << rows.error().to_string();
        ASSERT_TRUE(rows->for_each([&](const db::Row& r) {
            auto text = [&](int i) { return r.opt_str(i) ? json(*r.opt_str(i)) : json(nullptr); };
            journal.push_back(json{{"seq", *r.opt_i64(0)},
                                   {"photoId", text(1)},
                                   {"catalog", text(2)},
                                   {"kind", text(3)},
                                   {"rev", r.opt_i64(4) ? json(*r.opt_i64(4)) : json(nullptr)}});
            return true;
        }));
        std::vector<json> seen;
        for (const auto& c : paged)
            seen.push_back(json{{"seq", c["seq"]},
                                {"photoId", c["photoId"]},
                                {"catalog", c["catalog"]},
                                {"kind", c["kind"]},
                                {"rev", c["rev"]}});
        EXPECT_EQ(json(seen), json(journal));
        for (const char* table :
             {"images", "catalogs", "detections", "image_render_sigs", "external_refs", "settings"}) {
            // Single-precision columns go out as DuckDB's text of them
            // ("45.1"), so the reader widens them itself rather than
            // trusting a double the JSON writer chose.
            auto reals = conn->query(
                "SELECT column_name FROM information_schema.columns WHERE table_name = ? AND data_type = 'FLOAT'",
                db::params(std::string(table)));
            ASSERT_TRUE(reals) << reals.error().to_string();
            std::vector<std::string> replaced;
            ASSERT_TRUE(reals->for_each([&](const db::Row& r) {
                replaced.push_back(fmt::format("CAST(\"{0}\" AS VARCHAR) AS \"{0}\"", r.str(0)));
                return true;
            }));
            const std::string select =
                replaced.empty() ? fmt::format("SELECT * FROM {}", table)
                                 : fmt::format("SELECT * REPLACE ({}) FROM {}", fmt::join(replaced, ", "), table);
            auto done = conn->exec(fmt::format("COPY ({}) TO '{}' (FORMAT JSON)", select,
                                               (exported / (std::string(table) + ".json")).string()));
            ASSERT_TRUE(done) << table << ": " << done.error().to_string();
        }
    }
    const fs::path served_file = home.path() / "served.json";
    std::ofstream(served_file) << served.dump();
    const auto verdict = quillo_test::command_output(
        {"/usr/bin/python3", std::string(QUILLO_SOURCE_DIR) + "/tests/app/api/v1_document_oracle.py",
         exported.string(), served_file.string()});
    ASSERT_TRUE(verdict);
    EXPECT_EQ(*verdict, fmt::format("ok {}\n", ids.size()));
}
