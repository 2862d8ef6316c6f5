// The insect index installed through the real program: quillo starts on a
// private copy of the stand-in models, a second stand-in shard is served as
// "index-insect" by the loopback server, and POST /models/insect-index
// installs it: two fragments, the boxes the insect gate held back released,
// and the classification backlog resumed over them.
//
// Needs the stand-in detector and engine installed by scripts/bootstrap and
// the taxonomy it built; without them the test skips (fails under CI or
// QUILLO_REQUIRE_FIXTURES).
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/gate.h"
#include "core/migrations/migrations.h"
#include "core/support/config.h"
#include "support/file_server.h"
#include "support/test_support.h"
#include "tests/app/http/test_client.h"
#include "tests/app/quillo_process.h"
#include "tests/core/models/archive_fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;

TEST(InsectIndexEndToEnd, AServedShardIsInstalledAndTheHeldBoxesAreTakenUp) {
    const fs::path fx = quillo_test::fixtures_dir();
    const fs::path resources = quillo_core::config::resources_root();
    const fs::path shard_src = fx / "engine" / "index";
    const std::vector<fs::path> needed{resources / "models" / "01ef96.pak",
                                       resources / "models" / "BioCLIP2ImageEncoder_fp16.onnx",
                                       resources / "models" / "f30b72.usearch", resources / "model-pack.key",
                                       fx / "taxonomy" / "taxonomy.duckdb", fx / "darknet" / "eagle.jpg", shard_src};
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture(needed));

    quillo_test::TempDir home;
    // A private copy of the installed models: the install writes beside them.
    const fs::path own = home / "resources";
    fs::create_directories(own / "models");
    for (const char* f : {"01ef96.pak", "BioCLIP2ImageEncoder_fp16.onnx", "f30b72.usearch"})
        fs::copy_file(resources / "models" / f, own / "models" / f);
    fs::copy_file(resources / "model-pack.key", own / "model-pack.key");
    fs::create_directories(home / "data");
    fs::copy_file(fx / "taxonomy" / "taxonomy.duckdb", home / "data" / "taxonomy.duckdb");
    std::ofstream(home / ".quillo-config.json") << json{{"resources_dir", own.string()}}.dump();

    // The second stand-in shard, zipped as it is published.
    fs::path shard;
    for (const auto& e : fs::directory_iterator(shard_src))
        if (e.path().extension() == ".usearch") shard = e.path();
    ASSERT_FALSE(shard.empty());
    const fs::path src = home / "publish";
    fs::create_directories(src);
    fs::copy_file(shard, src / "c1d9a4.usearch");
    ASSERT_TRUE(models_test::zip_entries(src, src / "insects.zip", "c1d9a4.usearch"));
    auto row = models_test::resource_for(src / "insects.zip", "index-insect", "c1d9a4.usearch", "1",
                                         quillo_core::models::Role::Index);
    quillo_test::FileServer server;
    server.serve_file(row.file, src / "insects.zip");
    server.serve_bytes("manifest.json",
                       json{{"resources",
                             {{{"id", row.id}, {"file", row.file}, {"install_as", row.install_as},
                               {"version", row.version}, {"model_version", "2.5"}, {"role", "index"},
                               {"backend", "any"}, {"size", row.size}, {"sha256", *row.sha256}}}}}
                           .dump());

    {
        // One photo with two insect boxes the gate held back.
        auto gate = quillo_core::db::DbGate::open((home / "data" / "quillo.duckdb").string());
        ASSERT_TRUE(gate) << gate.error().to_string();
        auto w = gate->writer->lock();
        ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        fs::copy_file(fx / "darknet" / "eagle.jpg", home / "eagle.jpg");
        ASSERT_TRUE(w->exec(fmt::format("INSERT INTO images (id, lr_id, catalog, thumbnail_path, rev) "
                                        "VALUES (1, 'fp:eagle', 'cat', '{}', 0)",
                                        (home / "eagle.jpg").string())));
        for (int id : {1, 2})
            ASSERT_TRUE(w->exec(fmt::format(
                "INSERT INTO detections (id, image_id, bbox_x, bbox_y, bbox_w, bbox_h, animal_class, "
                "rtdetr_confidence, state, candidates, insect_gated) VALUES ({}, 1, {}, 0.1, 0.4, 0.8, 'insect', "
                "0.9, 'to_review', '[]', TRUE)",
                id, id == 1 ? 0.05 : 0.5)));
    }

    quillo_test::Proc p = quillo_test::start_quillo(home.path(), "insects", {},
                                                    {"QUILLO_MODEL_DOWNLOAD_URL=" + server.base()});
    ASSERT_TRUE(quillo_test::wait_for_text(p.err, "listening on", std::chrono::seconds(120)))
        << quillo_test::slurp(p.err);
    const std::string auth = "X-Quillo-Token: " + quillo_test::read_token(home.path());
    quillo_test::Client c(static_cast<std::uint16_t>(quillo_test::test_port()));

    // The engine loads after the server is up.
    json status;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    for (;;) {
        auto r = c.get("/models/insect-index", {auth});
        ASSERT_EQ(r.status, 200) << r.body;
        status = json::parse(r.body);
        if (!status["present"].is_null()) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << quillo_test::slurp(p.err);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(status["present"], false);
    EXPECT_EQ(status["gateArmed"], true);
    EXPECT_EQ(status["gatedCount"], 2);

    auto r = c.request("POST", "/models/insect-index", {auth}, "");
    ASSERT_EQ(r.status, 200) << r.body << "\n" << quillo_test::slurp(p.err);
    EXPECT_EQ(json::parse(r.body), json({{"ok", true}, {"shards", 2}, {"freed", 2}}));
    EXPECT_EQ(models_test::sha256sum(own / "models" / "c1d9a4.usearch"), models_test::sha256sum(shard));

    auto after = json::parse(c.get("/models/insect-index", {auth}).body);
    EXPECT_EQ(after["present"], true);
    EXPECT_EQ(after["gateArmed"], false);
    EXPECT_EQ(after["gatedCount"], 0);
    // The released photo goes through the classification backlog.
    EXPECT_TRUE(quillo_test::wait_for_text(p.err, "bioclip resume: reclassifying 1 image(s)", std::chrono::seconds(60)))
        << quillo_test::slurp(p.err);
    EXPECT_TRUE(quillo_test::wait_for_text(p.err, "bioclip resume complete (1 image(s))", std::chrono::seconds(120)))
        << quillo_test::slurp(p.err);

    kill(p.pid, SIGTERM);
    quillo_test::wait_exit(p.pid);
}
