// The Photos library source through the real program: the library is the
// manifest stand-in (QUILLO_PHOTOS_STANDIN) holding Debian's darknet sample
// photos, added and scanned over the local API with the installation's
// token, then read back from the program's own database.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/images/thumb_cache.h"
#include "core/db/duckdb.h"
#include "core/db/gate.h"
#include "core/migrations/migrations.h"
#include "core/support/config.h"
#include "support/darknet_library.h"
#include "support/test_support.h"
#include "tests/app/http/test_client.h"
#include "tests/app/quillo_process.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct AppleSourceProcess : ::testing::Test {
    quillo_test::TempDir home;
    fs::path fx = quillo_test::fixtures_dir();
    fs::path manifest;

    // The data folder made ready: the sample photos are smaller than the
    // 800 px below which photos are skipped by default.
    void prepare(const json& assets) {
        fs::create_directories(home / "data");
        std::ofstream(home / ".quillo-config.json")
            << json{{"resources_dir", quillo_core::config::resources_root().string()}}.dump();
        manifest = home / "photos-standin.json";
        std::ofstream(manifest) << json{{"assets", assets}}.dump();
        auto gate = quillo_core::db::DbGate::open((home / "data" / "quillo.duckdb").string());
        ASSERT_TRUE(gate) << gate.error().to_string();
        auto w = gate->writer->lock();
        ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        ASSERT_TRUE(w->exec("INSERT INTO settings (key, value) VALUES ('skip_small_images', '0')"));
    }
    std::optional<std::string> missing() {
        std::vector<fs::path> needed{quillo_core::config::resources_root() / "models" / "01ef96.pak"};
        for (const char* p : quillo_test::kDarknetPhotos) needed.push_back(fx / "darknet" / p);
        return quillo_test::missing_fixture(needed);
    }

    quillo_test::Proc start(const std::string& name, std::vector<std::string> env = {}) {
        env.push_back("QUILLO_PHOTOS_STANDIN=" + manifest.string());
        return quillo_test::start_quillo(home.path(), name, {}, std::move(env));
    }
    std::string auth() { return "X-Quillo-Token: " + quillo_test::read_token(home.path()); }
    quillo_test::Client client() { return quillo_test::Client(static_cast<std::uint16_t>(quillo_test::test_port())); }

    json post(const std::string& path, const json& body) {
        auto r = client().request("POST", path, {auth(), "Content-Type: application/json"}, body.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false);
    }
    static std::size_t occurrences(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    // Waits until the program's `nth` Photos batch has ended.
    json settled(const quillo_test::Proc& p, std::size_t nth = 1) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        for (;;) {
            auto r = client().get("/batch", {auth()});
            json b = json::parse(r.body, nullptr, false);
            if (b.is_object() && b.value("kind", "") == "apple" && !b.value("active", true) &&
                occurrences(quillo_test::slurp(p.err), "BATCH DONE (apple)") >= nth)
                return b;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << b.dump() << "\n" << quillo_test::slurp(p.err);
                return b;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // A Photos library on disk (its Photos.sqlite written by the fixture
    // tool through the sqlite3 CLI) with `sql` run in it; none without the tool.
    std::optional<fs::path> photos_db(const std::string& sql) {
        const fs::path tool = fs::path(QUILLO_SOURCE_DIR) / "tools" / "make_photos_library";
        const fs::path script = home / "photos-db.sql";
        std::ofstream(script) << sql;
        const std::string cmd = fmt::format("'{}' '{}' lib < '{}' > /dev/null", tool.string(), home.path().string(),
                                            script.string());
        if (std::system(cmd.c_str()) != 0) return std::nullopt;
        return home / "lib.photoslibrary";
    }
    // The first record of each photo in the program's detection listing.
    std::map<std::string, json> listed_photos() {
        auto r = client().get("/detections?catalog=Apple%20Photos&min_conf=0", {auth()});
        EXPECT_EQ(r.status, 200) << r.body;
        const json listing = json::parse(r.body, nullptr, false);
        std::map<std::string, json> out;
        if (listing.is_object() && listing.contains("detections"))
            for (const auto& d : listing["detections"]) out.emplace(d.value("lrId", ""), d);
        return out;
    }
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> out;
        auto gate = quillo_core::db::DbGate::open((home / "data" / "quillo.duckdb").string());
        EXPECT_TRUE(gate);
        if (!gate) return out;
        auto w = gate->writer->lock();
        auto q = w->query(sql);
        EXPECT_TRUE(q) << sql;
        if (q)
            (void)q->for_each([&](const quillo_core::db::Row& r) {
                out.push_back(r.str(0, "NULL"));
                return true;
            });
        return out;
    }
};

TEST_F(AppleSourceProcess, AddingTheLibraryScansItThroughTheProgram) {
    QUILLO_NEED_FIXTURES(missing());
    json assets = json::array();
    int n = 0;
    for (const char* p : quillo_test::kDarknetPhotos)
        assets.push_back({{"id", fmt::format("{}/L0/001", p)},
                          {"file", (fx / "darknet" / p).string()},
                          {"modified", 1700000000 + n++},
                          {"location", {-1.25, 36.75}}});
    // Only in iCloud: the fast render finds nothing on this machine.
    assets[1]["cloud_only"] = true;
    prepare(assets);
    // Photos' own database describes two of them, with facts of its own
    // (not those in the files), so where each photo's facts came from shows.
    const auto library = photos_db(R"(
INSERT INTO ZASSET (Z_PK, ZUUID, ZKIND) VALUES (1, 'eagle.jpg', 0), (2, 'horses.jpg', 0);
INSERT INTO ZEXTENDEDATTRIBUTES (ZASSET, ZCAMERAMAKE, ZCAMERAMODEL, ZLENSMODEL, ZFOCALLENGTH, ZISO, ZAPERTURE,
  ZSHUTTERSPEED, ZDATECREATED) VALUES
 (1, 'NIKON CORPORATION', 'NIKON Z 9', 'NIKKOR Z 180-600mm f/5.6-6.3 VR', 600.0, 3200, 6.3, 0.0005, 700000000.0),
 (2, 'OM Digital Solutions', 'OM-1', NULL, 300.0, 1600, 4.0, 0.001, 710000000.5);
)");
    QUILLO_NEED_FIXTURES(library ? std::nullopt : std::optional<std::string>("sqlite3 CLI"));

    auto p = start("first", {"QUILLO_APPLE_LIBRARY=" + library->string()});
    ASSERT_TRUE(quillo_test::wait_for_text(p.err, "listening on", std::chrono::seconds(120))) << quillo_test::slurp(p.err);
    const json added = post("/source/add", {{"kind", "apple"}});
    ASSERT_EQ(added.value("ok", false), true) << added;
    EXPECT_EQ(added["name"], "Apple Photos");
    json b = settled(p);
    EXPECT_EQ(b["status"], "done") << b;
    EXPECT_EQ(b["total"], 5) << b;
    EXPECT_EQ(b["done"], 5) << b;
    EXPECT_EQ(b["halted"], "") << b;

    // The camera facts of each listed photo: Photos' database's, as the
    // sqlite3 CLI reads them, for the two it describes; the file's, as
    // exiftool reads them, for the others.
    const auto listed = listed_photos();
    auto captured = [](const json& v) -> json {
        if (!v.is_string()) return nullptr;
        std::string t = v.get<std::string>().substr(0, 19);
        for (char& ch : t)
            if (ch == 'T') ch = ' ';
        return t;
    };
    auto text = [](const json& v) -> json { return v.is_null() ? json(nullptr) : json(v.is_string() ? v.get<std::string>() : v.dump()); };
    const auto db_rows = quillo_test::command_output(
        {"sqlite3", "-json", "file:" + (*library / "database/Photos.sqlite").string() + "?immutable=1",
         "SELECT a.ZUUID AS uuid, e.ZCAMERAMAKE AS Make, e.ZCAMERAMODEL AS Model, e.ZLENSMODEL AS LensModel, "
         "e.ZISO AS ISO, strftime('%Y-%m-%d %H:%M:%S', e.ZDATECREATED + 978307200, 'unixepoch') AS DateTimeOriginal "
         "FROM ZASSET a JOIN ZEXTENDEDATTRIBUTES e ON e.ZASSET = a.Z_PK"});
    ASSERT_TRUE(db_rows);
    std::map<std::string, json> peer;  // lr_id → the peer's facts
    for (const auto& row : json::parse(*db_rows)) peer["ap:" + row["uuid"].get<std::string>() + "/L0/001"] = row;
    const std::set<std::string> from_db{"ap:eagle.jpg/L0/001", "ap:horses.jpg/L0/001"};
    std::size_t db_seen = 0, bytes_seen = 0;
    const std::string log = quillo_test::slurp(p.err);
    for (const auto& [lr_id, d] : listed) {
        SCOPED_TRACE(lr_id);
        const bool db = from_db.contains(lr_id);
        (db ? db_seen : bytes_seen) += 1;
        EXPECT_NE(log.find(fmt::format("src={} lr_id={}", db ? "db" : "bytes", lr_id)), std::string::npos);
        json want;
        if (db) {
            want = peer.at(lr_id);
        } else {
            const std::string file = lr_id.substr(3, lr_id.find('/') - 3);
            auto out = quillo_test::command_output({"exiftool", "-j", "-Make", "-Model", "-LensModel", "-ISO",
                                                    "-DateTimeOriginal", (fx / "darknet" / file).string()});
            ASSERT_TRUE(out) << "exiftool";
            want = json::parse(*out).at(0);
            if (want.contains("DateTimeOriginal")) {
                std::string t = want["DateTimeOriginal"];
                t[4] = t[7] = '-';
                want["DateTimeOriginal"] = t;
            }
        }
        auto field = [&](const char* k) { return want.contains(k) ? text(want[k]) : json(nullptr); };
        EXPECT_EQ(text(d["cameraMake"]), field("Make"));
        EXPECT_EQ(text(d["cameraModel"]), field("Model"));
        EXPECT_EQ(text(d["lens"]), field("LensModel"));
        EXPECT_EQ(text(d["iso"]), field("ISO"));
        EXPECT_EQ(captured(d["capturedAt"]), field("DateTimeOriginal"));
    }
    EXPECT_GE(db_seen, 1u);
    EXPECT_GE(bytes_seen, 1u);

    // An unchanged library: nothing to analyse.
    const json again = post("/source/scan", {{"name", "Apple Photos"}});
    ASSERT_EQ(again.value("ok", false), true) << again;
    b = settled(p, 2);
    EXPECT_EQ(b["status"], "done") << b;
    EXPECT_EQ(b["total"], 0) << b;
    EXPECT_EQ(kill(p.pid, SIGTERM), 0);
    quillo_test::wait_exit(p.pid);

    const std::string err = quillo_test::slurp(p.err);
    EXPECT_EQ(occurrences(err, "BATCH STARTED (apple) — \"Apple Photos\""), 1u) << err;
    EXPECT_NE(err.find("stage=apple_icloud_fetch"), std::string::npos);

    EXPECT_EQ(rows("SELECT lr_id FROM images WHERE catalog = 'Apple Photos' ORDER BY lr_id"),
              (std::vector<std::string>{"ap:dog.jpg/L0/001", "ap:eagle.jpg/L0/001", "ap:giraffe.jpg/L0/001",
                                        "ap:horses.jpg/L0/001", "ap:person.jpg/L0/001"}));
    EXPECT_EQ(rows("SELECT COALESCE(import_scope, 'NULL') FROM catalogs WHERE kind = 'apple'"),
              (std::vector<std::string>{"NULL"}));
    // Animals were found in the sample photos (the eagle, the dog, the horses...).
    EXPECT_GT(std::stoi(rows("SELECT COUNT(*)::VARCHAR FROM detections d JOIN images i ON i.id = d.image_id "
                             "WHERE i.catalog = 'Apple Photos'")
                            .at(0)),
              0);
    EXPECT_EQ(rows("SELECT COUNT(*)::VARCHAR FROM batch_resume"), (std::vector<std::string>{"0"}));
}

TEST_F(AppleSourceProcess, APhotoThatCrashedTheProgramIsSetAsideAfterARestart) {
    QUILLO_NEED_FIXTURES(missing());
    json assets = json::array();
    for (const char* p : {"dog.jpg", "eagle.jpg"})
        assets.push_back({{"id", fmt::format("{}/L0/001", p)}, {"file", (fx / "darknet" / p).string()}, {"modified", 5}});
    assets.push_back({{"id", "bad/L0/001"}, {"file", (fx / "darknet" / "horses.jpg").string()}, {"modified", 5},
                      {"crash", true}});
    prepare(assets);
    // Rendered in the program itself, the crashing asset takes it down.
    const std::vector<std::string> env{"QUILLO_APPLE_HELPER=0", "QUILLO_SCAN_WORKERS=1"};
    {
        auto p = start("crash", env);
        ASSERT_TRUE(quillo_test::wait_for_text(p.err, "listening on", std::chrono::seconds(120)))
            << quillo_test::slurp(p.err);
        const json added = post("/source/add", {{"kind", "apple"}});
        ASSERT_EQ(added.value("ok", false), true) << added;
        const int rc = quillo_test::wait_exit(p.pid);
        EXPECT_EQ(rc, 128 + SIGABRT) << quillo_test::slurp(p.err);
    }
    const std::string journal = quillo_test::slurp(home / "data" / "apple_inflight.log");
    EXPECT_NE(journal.find("S bad/L0/001\n"), std::string::npos) << journal;
    EXPECT_FALSE(journal.ends_with("E\n")) << journal;

    auto p = start("after", env);
    ASSERT_TRUE(quillo_test::wait_for_text(p.err, "listening on", std::chrono::seconds(120))) << quillo_test::slurp(p.err);
    // The interrupted scan may have been queued again at launch; asking once
    // more merges with it.
    const json again = post("/source/scan", {{"name", "Apple Photos"}});
    ASSERT_EQ(again.value("ok", false), true) << again;
    json b = settled(p);
    EXPECT_EQ(b["status"], "done") << b;
    EXPECT_EQ(kill(p.pid, SIGTERM), 0);
    quillo_test::wait_exit(p.pid);

    EXPECT_EQ(quillo_test::slurp(home / "data" / "apple_poison.txt"), "bad/L0/001\n");
    EXPECT_EQ(rows("SELECT reason || ' ' || lr_id FROM analysis_skips WHERE catalog = 'Apple Photos'"),
              (std::vector<std::string>{"render_crash ap:bad/L0/001"}));
    EXPECT_EQ(rows("SELECT lr_id FROM images WHERE catalog = 'Apple Photos' ORDER BY lr_id"),
              (std::vector<std::string>{"ap:dog.jpg/L0/001", "ap:eagle.jpg/L0/001"}));
}

// Cancel, pause and resume sent over HTTP while the program scans: a
// cancelled scan keeps what it stored, and a quit right after it sets no
// photo aside; a paused one starts no photo once those in hand are done,
// and the resumed one takes up the rest without starting any photo twice. The stand-in library answers each fetch slowly, so the
// scan is still under way when the controls arrive.
TEST_F(AppleSourceProcess, PauseResumeAndCancelOverHttpMidScan) {
    QUILLO_NEED_FIXTURES(missing());
    constexpr int kAssets = 24;
    json assets = json::array();
    for (int i = 0; i < kAssets; ++i)
        assets.push_back({{"id", fmt::format("P{:02}/L0/001", i)},
                          {"file", (fx / "darknet" / quillo_test::kDarknetPhotos[i % 5]).string()},
                          {"modified", 1700000000 + i}});
    prepare(assets);
    std::ofstream(manifest) << json{{"assets", assets}, {"fetch_delay_ms", 150}}.dump();
    const fs::path journal = home / "data" / "apple_inflight.log";
    // Photos started and finished so far, by the scan's own journal.
    struct Marks {
        std::map<std::string, int> started, finished;
    };
    auto marks = [&] {
        Marks m;
        std::istringstream in(quillo_test::slurp(journal));
        std::string tag, id;
        while (in >> tag) {
            if (tag == "E") continue;
            in >> id;
            (tag == "S" ? m.started : m.finished)[id] += 1;
        }
        return m;
    };
    auto batch = [&] { return json::parse(client().get("/batch", {auth()}).body, nullptr, false); };
    auto until = [&](auto&& done, const char* what) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << what << ": " << batch().dump();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    };
    auto control = [&](const char* action) {
        EXPECT_EQ(post("/batch/control", {{"action", action}}).value("ok", true), true) << action;
    };

    auto each_once = [](const Marks& m) {
        for (const auto& [id, n] : m.started) EXPECT_EQ(n, 1) << id << " started twice";
    };

    // A first scan, cancelled after a few photos; the program is quit as
    // soon as the batch says so, while the photos in hand may still render.
    {
        auto p = start("cancel", {"QUILLO_SCAN_WORKERS=2"});
        ASSERT_TRUE(quillo_test::wait_for_text(p.err, "listening on", std::chrono::seconds(120)))
            << quillo_test::slurp(p.err);
        ASSERT_EQ(post("/source/add", {{"kind", "apple"}}).value("ok", false), true);
        ASSERT_TRUE(until([&] { return marks().finished.size() >= 2; }, "two photos done"));
        control("cancel");
        ASSERT_TRUE(until([&] { return batch().value("status", "") == "cancelled"; }, "the cancelled scan"));
        EXPECT_EQ(kill(p.pid, SIGTERM), 0);
        EXPECT_EQ(quillo_test::wait_exit(p.pid), 0);
    }
    const Marks cut = marks();
    each_once(cut);
    EXPECT_LT(cut.started.size(), static_cast<std::size_t>(kAssets));
    const std::size_t stored_first = std::stoul(rows("SELECT COUNT(*)::VARCHAR FROM images WHERE catalog = 'Apple Photos'").at(0));
    EXPECT_LT(stored_first, static_cast<std::size_t>(kAssets));

    // A second scan takes up the rest, paused and resumed on the way.
    auto p = start("controls", {"QUILLO_SCAN_WORKERS=2"});
    ASSERT_TRUE(quillo_test::wait_for_text(p.err, "listening on", std::chrono::seconds(120))) << quillo_test::slurp(p.err);
    ASSERT_EQ(post("/source/scan", {{"name", "Apple Photos"}}).value("ok", false), true);
    // The scan's journal is new once it says it started.
    ASSERT_TRUE(until(
        [&] {
            return occurrences(quillo_test::slurp(p.err), "BATCH STARTED (apple)") >= 1 &&
                   marks().finished.size() >= 1;
        },
        "the second scan under way"));
    control("pause");
    // The photos in hand finish; from then on none starts.
    ASSERT_TRUE(until(
        [&] {
            const Marks m = marks();
            return batch().value("status", "") == "paused" && m.started.size() == m.finished.size();
        },
        "the paused scan settles"));
    const std::size_t held = marks().started.size();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // room for a wrongly started photo to show
    EXPECT_EQ(marks().started.size(), held);
    EXPECT_LT(held, kAssets - stored_first);

    control("resume");
    const json b = settled(p);
    EXPECT_EQ(b["status"], "done") << b;
    // Every photo the cancelled scan left, those in flight at the quit
    // included: none was set aside as a crash suspect.
    EXPECT_EQ(b["done"], kAssets - stored_first) << b;
    const Marks rest = marks();
    each_once(rest);
    EXPECT_EQ(rest.started.size(), kAssets - stored_first);
    EXPECT_EQ(quillo_test::slurp(p.err).find("ecartee(s)"), std::string::npos) << quillo_test::slurp(p.err);
    EXPECT_EQ(rest.started, rest.finished);
    EXPECT_EQ(kill(p.pid, SIGTERM), 0);
    quillo_test::wait_exit(p.pid);
    EXPECT_EQ(rows("SELECT COUNT(*)::VARCHAR FROM batch_resume"), (std::vector<std::string>{"0"}));
    EXPECT_EQ(rows("SELECT COUNT(*)::VARCHAR FROM images WHERE catalog = 'Apple Photos'"),
              (std::vector<std::string>{std::to_string(kAssets)}));
}

// Rescans of a 40-photo library, one run of the program each, the library
// changed between them: a listing limited to 3 of the 40 photos and an
// album scope retire nothing (the first says why); a full listing that
// lost one photo and edited another retires the lost one with both its
// cached pictures and analyses the edited one again, alone.
TEST_F(AppleSourceProcess, RescansFollowTheLibraryAndDoubtfulListingsRetireNothing) {
    QUILLO_NEED_FIXTURES(missing());
    constexpr int kAssets = 40;
    json all = json::array();
    for (int i = 0; i < kAssets; ++i)
        all.push_back({{"id", fmt::format("P{:02}/L0/001", i)},
                       {"file", (fx / "darknet" / quillo_test::kDarknetPhotos[i % 5]).string()},
                       {"modified", 1700000000 + i}});
    prepare(all);
    auto library = [&](const json& assets, int status, const json& collections) {
        std::ofstream(manifest) << json{{"assets", assets}, {"status", status}, {"collections", collections}}.dump();
    };
    auto without = [&](int index) {
        json out = all;
        out.erase(static_cast<std::size_t>(index));
        return out;
    };
    auto stored = [&] {
        return std::stoul(rows("SELECT COUNT(*)::VARCHAR FROM images WHERE catalog = 'Apple Photos'").at(0));
    };
    auto cached = [&](const std::string& lr_id, bool display) {
        return quillo_tauri::server::images::thumb_path_for(home / "data" / "thumbnails",
                                                            quillo_tauri::server::images::cache_key(lr_id), display);
    };
    // One run of the program: the request, then the batch it ended with and the program's log.
    auto run = [&](const std::string& name, const std::string& path, const json& body) -> std::pair<json, std::string> {
        auto p = start(name);
        EXPECT_TRUE(quillo_test::wait_for_text(p.err, "listening on", std::chrono::seconds(120)))
            << quillo_test::slurp(p.err);
        const json asked = post(path, body);
        EXPECT_EQ(asked.value("ok", false), true) << asked;
        json b = settled(p);
        EXPECT_EQ(kill(p.pid, SIGTERM), 0);
        quillo_test::wait_exit(p.pid);
        return {b, quillo_test::slurp(p.err)};
    };
    const json scan_all{{"name", "Apple Photos"}};

    auto [first, first_log] = run("full", "/source/add", {{"kind", "apple"}});
    EXPECT_EQ(first["status"], "done") << first;
    EXPECT_EQ(first["done"], kAssets) << first;
    ASSERT_EQ(stored(), static_cast<std::size_t>(kAssets)) << first_log;
    // The scan cached each photo's thumbnail; the display copy comes from
    // a picture pushed later, put in place here.
    for (const char* lr_id : {"ap:P07/L0/001", "ap:P08/L0/001"}) {
        ASSERT_TRUE(fs::exists(cached(lr_id, false))) << cached(lr_id, false);
        fs::create_directories(cached(lr_id, true).parent_path());
        std::ofstream(cached(lr_id, true)) << "jpeg";
    }

    // Limited access: Photos lists only the 3 photos the user shared.
    json three = json::array({all[0], all[1], all[2]});
    library(three, 4, json::array());
    auto [limited, limited_log] = run("limited", "/source/scan", scan_all);
    EXPECT_EQ(limited["status"], "done") << limited;
    EXPECT_EQ(limited["halted"], "source_limited_access: 37/40") << limited;
    EXPECT_NE(limited_log.find("source_limited_access: 37/40"), std::string::npos) << limited_log;
    EXPECT_EQ(stored(), static_cast<std::size_t>(kAssets));

    // An album scope sees only its album: the photo missing from the
    // library stays until a full listing says so.
    library(without(2), 3,
            json::array({{{"id", "album-1"}, {"title", "Birds"}, {"members", json::array({"P01/L0/001"})}}}));
    auto [album, album_log] = run("album", "/source/scan", {{"name", "Apple Photos"}, {"selection", {{"nodes", {"a:album-1"}}}}});
    EXPECT_EQ(album["status"], "done") << album << album_log;
    EXPECT_EQ(album["halted"], "") << album;
    EXPECT_EQ(stored(), static_cast<std::size_t>(kAssets));

    // P07 deleted in Photos, P05 edited there.
    json changed = without(7);
    changed[5]["modified"] = 1800000000;
    library(changed, 3, json::array());
    auto [full, full_log] = run("changed", "/source/scan", scan_all);
    EXPECT_EQ(full["status"], "done") << full;
    EXPECT_EQ(full["halted"], "") << full;
    EXPECT_EQ(full["total"], 1) << full;
    EXPECT_EQ(full["done"], 1) << full;
    EXPECT_EQ(stored(), static_cast<std::size_t>(kAssets - 1));
    EXPECT_EQ(rows("SELECT COUNT(*)::VARCHAR FROM images WHERE lr_id = 'ap:P07/L0/001'"),
              (std::vector<std::string>{"0"}));
    EXPECT_EQ(rows("SELECT file_mtime::VARCHAR FROM images WHERE lr_id = 'ap:P05/L0/001'"),
              (std::vector<std::string>{"1800000000"}));
    for (bool display : {false, true}) {
        EXPECT_FALSE(fs::exists(cached("ap:P07/L0/001", display)));
        EXPECT_TRUE(fs::exists(cached("ap:P08/L0/001", display)));
    }
}

// A box validated on a Photos photo files the photo into its species album
// in the folder "Quillo" of the (stand-in) library, which the library's
// state file shows.
TEST_F(AppleSourceProcess, AValidatedBoxFilesThePhotoIntoItsSpeciesAlbum) {
    QUILLO_NEED_FIXTURES(missing());
    json assets = json::array();
    for (const char* p : {"eagle.jpg", "dog.jpg"})
        assets.push_back({{"id", fmt::format("{}/L0/001", p)}, {"file", (fx / "darknet" / p).string()}, {"modified", 7}});
    prepare(assets);
    auto p = start("albums");
    ASSERT_TRUE(quillo_test::wait_for_text(p.err, "listening on", std::chrono::seconds(120))) << quillo_test::slurp(p.err);
    ASSERT_EQ(post("/settings", {{"apple_write_albums", true}}).value("ok", false), true);
    ASSERT_EQ(post("/source/add", {{"kind", "apple"}}).value("ok", false), true);
    EXPECT_EQ(settled(p)["status"], "done");

    // Any box of the eagle photo, from the program's own listing.
    std::vector<std::string> boxes;
    auto r = client().get("/detections?catalog=Apple%20Photos&min_conf=0", {auth()});
    ASSERT_EQ(r.status, 200) << r.body;
    const json listing = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(listing.is_object() && listing.contains("detections")) << r.body;
    for (const auto& d : listing["detections"])
        if (d.value("lrId", "") == "ap:eagle.jpg/L0/001") boxes.push_back(d["id"].dump());
    ASSERT_FALSE(boxes.empty()) << "the detector found the eagle";
    const json validated = post("/detections/" + boxes.front() + "/validate", {{"species", "Haliaeetus leucocephalus"}});
    ASSERT_EQ(validated.value("ok", false), true) << validated;

    // The album edit runs on its own worker: wait for the library's state.
    const fs::path state_file = home / "photos-standin.json.state.json";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    json quillo;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(state_file);
        json st = in ? json::parse(in, nullptr, false) : json();
        if (st.is_object())
            for (const auto& c : st.value("collections", json::array()))
                if (c.value("title", "") == "Quillo" && c.value("folder", false)) quillo = c;
        if (!quillo.is_null()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(kill(p.pid, SIGTERM), 0);
    quillo_test::wait_exit(p.pid);
    ASSERT_TRUE(quillo.is_object()) << quillo_test::slurp(p.err);
    ASSERT_EQ(quillo["children"].size(), 1u) << quillo;
    const json album = quillo["children"][0];
    EXPECT_FALSE(album.value("folder", true));
    EXPECT_FALSE(album.value("title", "").empty());
    EXPECT_EQ(album["members"], json({"eagle.jpg/L0/001"})) << quillo;
    EXPECT_EQ(quillo_test::slurp(p.err).find("apple album write-back"), std::string::npos);
}

}  // namespace
