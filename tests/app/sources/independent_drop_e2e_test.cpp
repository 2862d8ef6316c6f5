// Dropped files through the real program: quillo is started on a fresh data
// folder; copies of Debian's darknet sample photos, a text file and a hidden
// file are dropped through POST /source/independent/add with the
// installation's token; the drop is followed on GET /batch until it ends.
// GET /source/independent/last-drop must then list the stored photos with
// the ones identified; the same drop again must store nothing; a photo
// re-encoded in place by ImageMagick must be read again under its identifier.
//
// Needs the sample photos, the stand-in detector and engine installed by
// scripts/bootstrap, the taxonomy it built and ImageMagick's `convert`;
// without them the test skips (fails under CI or QUILLO_REQUIRE_FIXTURES).
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/gate.h"
#include "core/migrations/migrations.h"
#include "core/support/config.h"
#include "support/test_support.h"
#include "tests/app/http/test_client.h"
#include "tests/app/quillo_process.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kConvert = "/usr/bin/convert";

// Runs a command by its argument vector; its exit status.
int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(IndependentDropEndToEnd, SamplePhotosDroppedThroughTheApiAreStoredOnceAndReadAgainWhenEdited) {
    const fs::path fx = quillo_test::fixtures_dir();
    const fs::path resources = quillo_core::config::resources_root();
    const std::vector<std::string> photos{"dog.jpg", "eagle.jpg", "giraffe.jpg", "horses.jpg"};
    std::vector<fs::path> needed{resources / "models" / "01ef96.pak",
                                 resources / "models" / "BioCLIP2ImageEncoder_fp16.onnx",
                                 fx / "taxonomy" / "taxonomy.duckdb", kConvert};
    for (const auto& f : photos) needed.push_back(fx / "darknet" / f);
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture(needed));

    quillo_test::TempDir home;
    fs::create_directories(home / "data");
    fs::copy_file(fx / "taxonomy" / "taxonomy.duckdb", home / "data" / "taxonomy.duckdb");
    std::ofstream(home / ".quillo-config.json") << json{{"resources_dir", resources.string()}}.dump();
    const fs::path desk = home / "Desktop";
    fs::create_directories(desk);
    std::vector<std::string> paths;
    for (const auto& f : photos) {
        fs::copy_file(fx / "darknet" / f, desk / f);
        paths.push_back((desk / f).string());
    }
    std::ofstream(desk / "notes.txt") << "field notes\n";
    std::ofstream(desk / ".hidden") << "x";
    paths.push_back((desk / "notes.txt").string());
    paths.push_back((desk / ".hidden").string());
    {
        // The samples are under the size below which photos are skipped.
        auto gate = quillo_core::db::DbGate::open((home / "data" / "quillo.duckdb").string());
        ASSERT_TRUE(gate) << gate.error().to_string();
        auto w = gate->writer->lock();
        ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        ASSERT_TRUE(w->exec("INSERT INTO settings (key, value) VALUES ('skip_small_images', '0')"));
    }
    quillo_test::Proc p = quillo_test::start_quillo(home.path(), "drop");
    ASSERT_TRUE(quillo_test::wait_for_text(p.err, "listening on", std::chrono::seconds(120)))
        << quillo_test::slurp(p.err);
    const std::string auth = "X-Quillo-Token: " + quillo_test::read_token(home.path());
    quillo_test::Client c(static_cast<std::uint16_t>(quillo_test::test_port()));

    auto post = [&](const std::string& route, const json& body) {
        auto r = c.request("POST", route, {auth, "Content-Type: application/json"}, body.dump());
        EXPECT_EQ(r.status, 200) << route << ": " << r.body;
        return json::parse(r.body);
    };
    auto get = [&](const std::string& route) {
        auto r = c.get(route, {auth});
        EXPECT_EQ(r.status, 200) << route << ": " << r.body;
        return json::parse(r.body);
    };
    // Drops the paths and waits until the drop's batch is over.
    auto drop = [&](const std::vector<std::string>& dropped) {
        const json reply = post("/source/independent/add", json{{"paths", dropped}});
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        for (;;) {
            const json batch = get("/batch");
            // The add request starts its batch before it answers.
            if (batch.value("kind", "") == "independent" && !batch.value("active", true)) {
                EXPECT_EQ(batch["status"], "done") << batch.dump();
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << batch.dump() << "\n" << quillo_test::slurp(p.err);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return reply;
    };

    // The drop, classified first as the interface does.
    const json sorted = post("/source/classify-drop", json{{"paths", paths}});
    EXPECT_EQ(sorted["files"].size(), paths.size()) << sorted.dump();
    const json first = drop(paths);
    EXPECT_EQ(first["count"], paths.size());
    EXPECT_EQ(first["alreadyKnown"], 0);

    const json last = get("/source/independent/last-drop");
    ASSERT_EQ(last["ok"], true) << last.dump();
    ASSERT_TRUE(last["sessionId"].is_number()) << last.dump();
    EXPECT_EQ(last["count"], photos.size()) << last.dump() << "\n" << quillo_test::slurp(p.err);
    EXPECT_GE(last["identified"].get<int>(), 3) << last.dump();
    for (const auto& id : last["lrIds"]) EXPECT_TRUE(id.get<std::string>().starts_with("if:")) << id;

    // The stored photos show in the listing under their own names.
    auto listed = c.get("/detections?catalog=__independent_files__", {auth});
    ASSERT_EQ(listed.status, 200) << listed.body;
    for (const auto& f : {"eagle.jpg", "giraffe.jpg", "horses.jpg"})
        EXPECT_NE(listed.body.find(f), std::string::npos) << f;

    // The same drop again: every photo known, nothing stored, no new session.
    const json again = drop(paths);
    EXPECT_EQ(again["alreadyKnown"], photos.size()) << again.dump();
    const json last_again = get("/source/independent/last-drop");
    EXPECT_EQ(last_again["sessionId"], last["sessionId"]);
    EXPECT_EQ(last_again["lrIds"], last["lrIds"]);

    // One photo re-encoded in place: read again under its identifier.
    ASSERT_EQ(run({kConvert, (desk / "eagle.jpg").string(), "-quality", "70", (desk / "eagle.jpg").string()}), 0);
    const json edited = drop({(desk / "eagle.jpg").string()});
    EXPECT_EQ(edited["alreadyKnown"], 0);
    EXPECT_EQ(get("/source/independent/last-drop")["lrIds"], last["lrIds"]);
    const std::string log = quillo_test::slurp(home / ".local/state/quillo/quillo-scan-perf.log");
    EXPECT_NE(log.find("eagle.jpg déjà connu (if:"), std::string::npos) << log;
    EXPECT_NE(log.find("pixels changés : Some(true)"), std::string::npos) << log;

    kill(p.pid, SIGTERM);
    EXPECT_EQ(quillo_test::wait_exit(p.pid), 0) << quillo_test::slurp(p.err);
}
