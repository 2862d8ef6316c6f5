// The whole road of a folder source through the real program: quillo is
// started on a fresh data folder, a folder holding copies of Debian's darknet
// sample photos is added through the local API with the installation's
// token, the scan is followed on GET /batch until it ends, and the animals
// must come back from GET /detections with their species candidates.
//
// Needs the sample photos, the stand-in detector and engine installed by
// scripts/bootstrap, and the taxonomy it built; without them the test skips
// (fails under CI or QUILLO_REQUIRE_FIXTURES).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/gate.h"
#include "core/support/config.h"
#include "core/migrations/migrations.h"
#include "tests/app/quillo_process.h"
#include "tests/app/http/test_client.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The photos and what each must show.
struct Expected {
    const char* file;
    std::vector<const char*> species;  // each must be the first candidate of some box
};

// The detections of the listing reply, whatever object wraps them.
json detection_list(const json& reply) {
    if (reply.is_array()) return reply;
    if (reply.is_object())
        for (const auto& [key, value] : reply.items())
            if (value.is_array()) return value;
    return json::array();
}

}  // namespace

TEST(FolderSourceEndToEnd, SamplePhotosAddedThroughTheApiAreScannedAndNamed) {
    const fs::path fx = quillo_test::fixtures_dir();
    // Where bootstrap installed the stand-in models for this user.
    const fs::path resources = quillo_core::config::resources_root();
    const std::vector<Expected> expected{
        {"eagle.jpg", {"Haliaeetus leucocephalus"}},
        {"giraffe.jpg", {"Giraffa camelopardalis", "Equus burchelli"}},
        {"horses.jpg", {"Equus caballus"}},
    };
    std::vector<fs::path> needed{resources / "models" / "01ef96.pak",
                                 resources / "models" / "BioCLIP2ImageEncoder_fp16.onnx",
                                 fx / "taxonomy" / "taxonomy.duckdb"};
    for (const auto& e : expected) needed.push_back(fx / "darknet" / e.file);
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture(needed));

    quillo_test::TempDir home;
    fs::create_directories(home / "data");
    fs::copy_file(fx / "taxonomy" / "taxonomy.duckdb", home / "data" / "taxonomy.duckdb");
    std::ofstream(home / ".quillo-config.json") << json{{"resources_dir", resources.string()}}.dump();
    const fs::path photos = home / "Safari";
    fs::create_directories(photos);
    for (const auto& e : expected) fs::copy_file(fx / "darknet" / e.file, photos / e.file);

    {
        // The sample photos are smaller than the 800 pixels below which
        // photos are skipped by default: the database is made ready with
        // that rule off before the program opens it.
        auto gate = quillo_core::db::DbGate::open((home / "data" / "quillo.duckdb").string());
        ASSERT_TRUE(gate) << gate.error().to_string();
        auto w = gate->writer->lock();
        ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        ASSERT_TRUE(w->exec("INSERT INTO settings (key, value) VALUES ('skip_small_images', '0')"));
    }
    quillo_test::Proc p = quillo_test::start_quillo(home.path(), "e2e");
    ASSERT_TRUE(quillo_test::wait_for_text(p.err, "listening on", std::chrono::seconds(120)))
        << quillo_test::slurp(p.err);
    // The folder is added at once: the scan waits for the detector's
    // launch load itself.
    const std::string auth = "X-Quillo-Token: " + quillo_test::read_token(home.path());
    quillo_test::Client c(static_cast<std::uint16_t>(quillo_test::test_port()));

    auto added = c.request("POST", "/source/add", {auth, "Content-Type: application/json"},
                           json{{"path", photos.string()}}.dump());
    ASSERT_EQ(added.status, 200) << added.body;
    ASSERT_EQ(json::parse(added.body).value("ok", false), true) << added.body;
    EXPECT_EQ(json::parse(added.body)["name"], "Safari");

    // The scan is the folder batch of this source; it is over once it is
    // no longer active. The heartbeat is read beside it all along.
    const std::vector<std::string> heartbeat_keys{"status", "dbFatal",  "filename",   "current",
                                                  "total",  "rerunActive", "idleFor", "waiting",
                                                  "bioclipPending", "modelReady", "bioclipReady"};
    auto heartbeat = [&] {
        auto r = c.get("/heartbeat", {auth});
        EXPECT_EQ(r.status, 200) << r.body;
        json h = json::parse(r.body);
        for (const auto& k : heartbeat_keys) EXPECT_TRUE(h.contains(k)) << k << " missing: " << h.dump();
        return h;
    };
    std::vector<json> during;  // the heartbeats of the running scan
    json batch;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (;;) {
        auto r = c.get("/batch", {auth});
        ASSERT_EQ(r.status, 200) << r.body;
        batch = json::parse(r.body);
        if (batch.value("kind", "") == "folder" && batch.value("name", "") == "Safari" &&
            !batch.value("active", true))
            break;
        if (json h = heartbeat(); h["rerunActive"] == true) during.push_back(std::move(h));
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << batch.dump() << "\n" << quillo_test::slurp(p.err);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(batch["status"], "done") << batch.dump();
    EXPECT_EQ(batch["halted"], "") << batch.dump();

    // While the scan ran: an idle time, no wait on the folder (it is
    // there), the total once known, and progress that never goes back.
    ASSERT_FALSE(during.empty()) << "no heartbeat saw the scan running";
    std::uint64_t last = 0;
    bool total_known = false;
    for (const auto& h : during) {
        SCOPED_TRACE(h.dump());
        EXPECT_TRUE(h["idleFor"].is_number_unsigned());
        EXPECT_EQ(h["waiting"], nullptr);
        const auto current = h["current"].get<std::uint64_t>();
        const auto total = h["total"].get<std::uint64_t>();
        if (total == 0) continue;  // still walking the folder or waiting for the detector
        total_known = true;
        EXPECT_EQ(total, expected.size());
        EXPECT_LE(current, total);
        EXPECT_GE(current, last);
        last = current;
    }
    EXPECT_TRUE(total_known) << "no heartbeat of the running scan knew its total";
    // After it: idle, the whole folder counted, both models loaded.
    const json after = heartbeat();
    EXPECT_EQ(after["rerunActive"], false) << after.dump();
    EXPECT_EQ(after["idleFor"], nullptr) << after.dump();
    EXPECT_EQ(after["waiting"], nullptr) << after.dump();
    EXPECT_EQ(after["current"], expected.size()) << after.dump();
    EXPECT_EQ(after["total"], expected.size()) << after.dump();
    EXPECT_EQ(after["modelReady"], true) << after.dump();
    EXPECT_EQ(after["bioclipReady"], true) << after.dump();
    EXPECT_EQ(after["dbFatal"], false) << after.dump();

    // The boxes shown at the detector floor are the ones species
    // identification names (weaker boxes are stored but left unnamed).
    auto listed = c.get("/detections?catalog=Safari", {auth});
    ASSERT_EQ(listed.status, 200) << listed.body;
    std::map<std::string, std::vector<json>> by_file;
    for (const auto& d : detection_list(json::parse(listed.body))) by_file[d.value("filename", "")].push_back(d);

    for (const auto& e : expected) {
        SCOPED_TRACE(e.file);
        const auto& boxes = by_file[e.file];
        ASSERT_FALSE(boxes.empty()) << listed.body.substr(0, 2000) << "\n" << quillo_test::slurp(p.err);
        std::vector<std::string> firsts;
        for (const auto& d : boxes) {
            const bool named = d["candidates"].is_array() && !d["candidates"].empty();
            EXPECT_TRUE(named) << "a " << d.value("animalClass", "?") << " box without candidates";
            if (named) firsts.push_back(d["candidates"][0].dump());
        }
        for (const char* species : e.species) {
            bool named = false;
            for (const auto& f : firsts) named = named || f.find(species) != std::string::npos;
            EXPECT_TRUE(named) << species << " is the first candidate of no box\n" << quillo_test::slurp(p.err);
        }
    }

    kill(p.pid, SIGTERM);
    EXPECT_EQ(quillo_test::wait_exit(p.pid), 0) << quillo_test::slurp(p.err);
}
