// The insect index and breed modules: their status and their installs
// through the download runner, against the loopback file server.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/classify/module_routes.h"
#include "app/models/model_downloads.h"
#include "core/models/install.h"
#include "photo_fixture.h"
#include "support/eventually.h"
#include "support/file_server.h"

namespace {

using namespace quillo_tauri::server;
namespace models = quillo_core::models;
namespace fs = std::filesystem;
using nlohmann::json;
using quillo_test::FileServer;

// A manifest row served by the test server, with the served file's size
// and digest.
json row(const std::string& id, const std::string& file, const std::string& install_as, const std::string& role,
         const fs::path& content) {
    // Size and digest are read from the content, so that file must exist before the row is made.
    // The served path and the install name are given apart, which lets a test break either one.
    return {{"id", id},
            {"file", file},
            {"install_as", install_as},
            {"version", "1"},
            {"role", role},
            {"backend", "any"},
            {"size", fs::file_size(content)},
            {"sha256", *models::sha256_file(content)}};
}

json body(const Response& r) { return json::parse(r.body); }

// The engine is not loaded at the start, so a test can check the answers without one and then call
// load_engine. tmp belongs to a base class and is therefore ready when the folder members below
// are built from it.
struct Modules : ::testing::Test, quillo_test::PhotoFixture {
    FileServer server;
    fs::path models_dir = tmp / "models";
    fs::path insect_shard = tmp / "insect.usearch";

    Modules() : PhotoFixture(false) {
        state.downloads->base = server.base();
        state.downloads->models_dir = models_dir;
        state.downloads->pause = [](std::chrono::seconds) {};
        // The engine's index folder is the models folder, holding the main shard.
        quillo_test::write_engine_files(tmp / "engine");
        // The folder has to exist first, as copy_file does not create it. With this one shard in
        // place an insect install brings the total to 2.
        fs::create_directories(models_dir);
        fs::copy_file(tmp / "engine" / "index" / "species.usearch", models_dir / "f30b72.usearch");
        // Written outside the models folder, so the engine can get it only through a download.
        quillo_test::write_shard(insect_shard, {{0, quillo_test::unit({1, 0})}});
    }
    void load_engine(bool with_breed = false) {
        auto e = quillo_core::bioclip::BioclipEngine::from_file(quillo_test::tiny_models_dir() / "encoder_tiny.onnx",
                                                                models_dir, tmp / "engine" / "catalog.json", false,
                                                                true, std::nullopt, false);
        ASSERT_TRUE(e) << e.error().to_string();
        engine = std::move(*e);
        if (with_breed) {
            auto b = quillo_core::breed::BreedClassifier::load(quillo_test::tiny_models_dir() / "breed_tiny.onnx");
            ASSERT_TRUE(b);
            engine->set_breed(std::move(*b));
        }
        install_engine(*state.species, engine);
        state.species->index_dir.set(models_dir);
    }
    void serve(const std::vector<json>& rows) {
        server.serve_bytes("manifest.json", json{{"resources", rows}}.dump());
    }
    // The default is the name under which the engine takes the shard up. Another name changes just
    // the installed file: the served path and bytes stay the same.
    void serve_insect_index(const std::string& install_as = "c1d9a4.usearch") {
        server.serve_file("shards/c1d9a4.usearch", insect_shard);
        serve({row("index-insect", "shards/c1d9a4.usearch", install_as, "index", insect_shard)});
    }
    // Two insect boxes held back by the gate, one below the threshold.
    void hold_back_insects() {
        // Box 7 spans 0.1 to 0.3 and so lies in the red stripe, which makes it the fox once it is
        // released. The thumbnail gives the backlog the pixels to name it from.
        add_photo("p", 10);
        write_thumbnail("p");
        add_box(10, {7, 0.1f, 0.1f, 0.2f, 0.2f, "insect"}, ", insect_gated", ", TRUE");
        add_box(10, {8, 0.5f, 0.1f, 0.2f, 0.2f, "insect"}, ", insect_gated", ", TRUE");
        exec("UPDATE detections SET rtdetr_confidence = 0.1 WHERE id = 8");
    }
    std::int64_t gated() {
        // Counts held boxes whatever their confidence, so it gives 2 where the status reports 1.
        // The -1 keeps a missing value from reading as none held.
        return rows("SELECT COUNT(*) FROM detections WHERE insect_gated").at(0).opt_i64(0).value_or(-1);
    }
    std::size_t file_requests() {
        std::size_t n = 0;
        // Adds 1 for each request other than the manifest, so 0 means no model file was asked for.
        for (const auto& r : server.requests()) n += r.path != "/manifest.json";
        return n;
    }
};

TEST_F(Modules, InsectIndexStatusWithoutEngineAndWhileItDownloads) {
    hold_back_insects();
    auto s = insect_index_status(state, *state.downloads);
    // Null stands for not known, as there is no engine to ask; it turns to false once one is
    // loaded without the shard.
    EXPECT_EQ(s["present"], nullptr);
    EXPECT_EQ(s["gateArmed"], false);
    EXPECT_EQ(s["gateLoaded"], false);
    EXPECT_EQ(s["gatedCount"], 1);  // the box below the threshold is not counted
    EXPECT_EQ(s["sizeBytes"], 556339377);
    EXPECT_EQ(s["installing"], false);
    EXPECT_EQ(s["phase"], nullptr);
    EXPECT_EQ(s["received"], 0);
    EXPECT_EQ(s["total"], 0);

    load_engine();
    s = insect_index_status(state, *state.downloads);
    EXPECT_EQ(s["present"], false);
    EXPECT_EQ(s["gateArmed"], true);

    // Another model downloading is not the insect index.
    const auto breed = *models::ModelManifest::embedded().by_id("breed");
    const auto insects = *models::ModelManifest::embedded().by_id("index-insect");
    with_progress(*state.downloads, [&](models::DownloadProgress& p) {
        models::progress_change::start_run(p);
        models::progress_change::begin_one_resource(p, breed);
    });
    EXPECT_EQ(insect_index_status(state, *state.downloads)["installing"], false);
    // begin_list puts the insect file in the run before its state and sizes are set by id. One
    // chunk of 400 out of 1000 is then what the status must show.
    with_progress(*state.downloads, [&](models::DownloadProgress& p) {
        models::progress_change::begin_list(p, {insects});
        models::set_file_state(p, "index-insect", "downloading");
        models::progress_change::sizes(p, "index-insect", 1000, 0);
        models::progress_change::chunk(p, "index-insect", 400, 400);
    });
    s = insect_index_status(state, *state.downloads);
    EXPECT_EQ(s["installing"], true);
    EXPECT_EQ(s["phase"], "downloading");
    EXPECT_EQ(s["received"], 400);
    EXPECT_EQ(s["total"], 1000);
    EXPECT_EQ(s["error"], nullptr);
}

TEST_F(Modules, InsectIndexInstallRefusals) {
    hold_back_insects();
    serve_insect_index();
    // No index folder known: nothing is downloaded.
    auto r = install_insect_index(state, *state.downloads);
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(body(r), json({{"error", "bioclip_not_loaded"}}));
    EXPECT_EQ(file_requests(), 0u);

    // A folder known but no engine: the download runs, then the refusal.
    state.species->index_dir.set(models_dir);
    r = install_insect_index(state, *state.downloads);
    EXPECT_EQ(r.status, 409u);
    // The file was fetched, yet both boxes stay held, because the release needs an engine that has
    // the shard.
    EXPECT_EQ(file_requests(), 1u);
    EXPECT_EQ(gated(), 2);
}

TEST_F(Modules, InsectIndexDownloadFailureLeavesTheHeldBoxes) {
    hold_back_insects();
    load_engine();
    // The row is valid except for its path, which the server does not hold, so the 404 ends up in
    // the text of the 502 answer.
    serve({row("index-insect", "shards/missing.usearch", "c1d9a4.usearch", "index", insect_shard)});
    auto r = install_insect_index(state, *state.downloads);
    EXPECT_EQ(r.status, 502u);
    EXPECT_NE(body(r)["error"].get<std::string>().find("HTTP status 404"), std::string::npos) << r.body;
    EXPECT_EQ(gated(), 2);
}

TEST_F(Modules, AnInsectIndexTheEngineDoesNotSeeReleasesNothing) {
    hold_back_insects();
    load_engine();
    // The download itself succeeds here. Both folders in the answer are the same, which leaves the
    // file name as the reason the engine does not find the shard.
    serve_insect_index("other.usearch");
    auto r = install_insect_index(state, *state.downloads);
    EXPECT_EQ(r.status, 500u);
    const auto b = body(r);
    EXPECT_EQ(b["error"], "fragment_not_visible");
    EXPECT_EQ(b["indexDir"], models_dir.string());
    EXPECT_EQ(b["installedTo"], models_dir.string());
    EXPECT_EQ(gated(), 2);
}

TEST_F(Modules, InsectIndexInstallReleasesTheHeldBoxesAndTheBacklogTakesThemUp) {
    hold_back_insects();
    load_engine();
    serve_insect_index();
    auto r = install_insect_index(state, *state.downloads);
    ASSERT_EQ(r.status, 200u) << r.body;
    // The two shards are the main one and the insect one. Freed is 2 since the release also takes
    // the box under the threshold, which the status count leaves out.
    EXPECT_EQ(body(r), json({{"ok", true}, {"shards", 2}, {"freed", 2}}));
    EXPECT_EQ(gated(), 0);
    EXPECT_EQ(*models::sha256_file(models_dir / "c1d9a4.usearch"), *models::sha256_file(insect_shard));
    auto s = insect_index_status(state, *state.downloads);
    EXPECT_EQ(s["present"], true);
    EXPECT_EQ(s["gateArmed"], false);
    // The released box above the threshold is named by the resumed backlog.
    EXPECT_TRUE(quillo_test::eventually([&] {
        return rows("SELECT COUNT(*) FROM detections WHERE id = 7 AND candidates LIKE '%Vulpes%'").at(0).i64(0) == 1;
    }));
}

TEST_F(Modules, BreedStatusCountsWaitingDogsAndTheLoadedLabels) {
    add_photo("p", 10);
    // A dog label among the candidates makes the first box wait, a validated dog species the
    // second. The third has a breed already, so the count is 2.
    add_box(10, quillo_test::kGreenBox, ", candidates", ", '[{\"label\":\"Canis lupus (Wolf)\"}]'");
    add_box(10, quillo_test::kRedBox, ", validated_species", ", 'Canis lupus familiaris'");
    add_box(10, quillo_test::kBlueBox, ", candidates, breed", ", '[{\"label\":\"Canis lupus\"}]', 'wolf'");
    auto s = breed_status(state, *state.downloads);
    EXPECT_EQ(s["loaded"], false);
    EXPECT_EQ(s["dogsWaiting"], 2);
    EXPECT_EQ(s["breeds"], 346);
    EXPECT_EQ(s["sizeBytes"], 103096907);
    EXPECT_EQ(s["installing"], false);
    load_engine(true);
    EXPECT_EQ(breed_status(state, *state.downloads)["loaded"], true);

    const auto labels = breed_labels();
    ASSERT_EQ(labels["labels"].size(), 346u);
    EXPECT_EQ(labels["labels"].front(), "affenpinscher");
    EXPECT_EQ(labels["labels"].back(), "dingo");
    EXPECT_EQ(labels["wolf"], "wolf");
}

TEST_F(Modules, BreedInstall) {
    const fs::path model = quillo_test::tiny_models_dir() / "breed_tiny.onnx";
    server.serve_file("packs/67ace5.onnx", model);
    serve({row("breed", "packs/67ace5.onnx", "67ace5.onnx", "breed", model)});

    // No engine: refused before any download.
    auto r = install_breed(state, *state.downloads);
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(body(r), json({{"error", "bioclip_not_loaded"}}));
    EXPECT_EQ(file_requests(), 0u);

    load_engine();
    r = install_breed(state, *state.downloads);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(body(r), json({{"ok", true}, {"breeds", 346}}));
    // The same engine object is in the state's slot, so the classifier set by the install can be
    // seen here.
    EXPECT_TRUE(engine->breed_loaded());

    // Installed: two more requests answer at once, nothing is fetched again.
    for (int i = 0; i < 2; ++i) {
        r = install_breed(state, *state.downloads);
        EXPECT_EQ(body(r), json({{"ok", true}, {"alreadyInstalled", true}}));
    }
    EXPECT_EQ(file_requests(), 1u);
}

TEST_F(Modules, BreedInstallFailures) {
    load_engine();
    // A download refused while another runs.
    with_progress(*state.downloads, [](models::DownloadProgress& p) { models::progress_change::start_run(p); });
    const fs::path model = quillo_test::tiny_models_dir() / "breed_tiny.onnx";
    server.serve_file("packs/67ace5.onnx", model);
    serve({row("breed", "packs/67ace5.onnx", "67ace5.onnx", "breed", model)});
    auto r = install_breed(state, *state.downloads);
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(body(r), json({{"error", "un telechargement de modele est deja en cours"}}));
    // No real run exists to clear the flag, and while it is set the installs below would be
    // refused too.
    with_progress(*state.downloads, [](models::DownloadProgress& p) { p.active = false; });

    // A file that is no breed model: the load error, and no classifier.
    const fs::path wrong = quillo_test::tiny_models_dir() / "eye_tiny.onnx";
    server.serve_file("packs/67ace5.onnx", wrong);
    serve({row("breed", "packs/67ace5.onnx", "67ace5.onnx", "breed", wrong)});
    r = install_breed(state, *state.downloads);
    EXPECT_EQ(r.status, 500u);
    // rfind from position 0 matches only at the start, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(body(r)["error"].get<std::string>().rfind("load: ", 0), 0u) << r.body;
    EXPECT_FALSE(engine->breed_loaded());

    // Installed under another name than the model file the engine loads.
    fs::remove(models_dir / "67ace5.onnx");
    serve({[&] {
        auto j = row("breed", "packs/67ace5.onnx", "elsewhere.onnx", "breed", model);
        j["version"] = "2";
        return j;
    }()});
    // The served bytes must match the digest in the new row, so the wrong file from the step above
    // is replaced.
    server.serve_file("packs/67ace5.onnx", model);
    r = install_breed(state, *state.downloads);
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(body(r), json({{"error", "breed_not_visible"}, {"installedTo", models_dir.string()}}));
}

}  // namespace
