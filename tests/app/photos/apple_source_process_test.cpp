// The Photos library source through the real program: the library is the
// manifest stand-in (QUILLO_PHOTOS_STANDIN) holding Debian's darknet sample
// photos, added and scanned over the local API with the installation's
// token, then read back from the program's own database.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

    auto p = start("first");
    ASSERT_TRUE(quillo_test::wait_for_text(p.err, "listening on", std::chrono::seconds(120))) << quillo_test::slurp(p.err);
    const json added = post("/source/add", {{"kind", "apple"}});
    ASSERT_EQ(added.value("ok", false), true) << added;
    EXPECT_EQ(added["name"], "Apple Photos");
    json b = settled(p);
    EXPECT_EQ(b["status"], "done") << b;
    EXPECT_EQ(b["total"], 5) << b;
    EXPECT_EQ(b["done"], 5) << b;
    EXPECT_EQ(b["halted"], "") << b;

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
