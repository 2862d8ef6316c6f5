// The cloud scan of 1,000 assets whose 1280 px renditions the stand-in
// service serves on loopback, beside the folder scan of the same JPEG files
// from disk, in the same run, each into a fresh library with the stand-in
// detector and species engine that scripts/bootstrap builds. The files are
// Debian's darknet photos scaled to 1280 px by ImageMagick's convert, each
// copy made distinct by a comment of its own. Prints photos per second for
// each and the cloud scan's time over the folder scan's (goal: at most 1.2).
// A fast road must not be a road that does less: once both scans are over,
// DuckDB itself compares the two libraries, and the bench fails unless every
// photo's boxes (scores, species, breeds, all but ids and times) and their
// embeddings are the same from the cloud as from the folder.
//
//   build/bin/lrcloud_scan_bench [photos=1000]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/batch/batch_state.h"
#include "app/cloud/cloud_state.h"
#include "app/cloud/source_add.h"
#include "app/models/detector_slot.h"
#include "app/models/species_slot.h"
#include "app/sources/folder_scan.h"
#include "app/wiring/state.h"
#include "bench/bench_support.h"
#include "core/db/duckdb.h"
#include "core/db/gate.h"
#include "core/inference/session.h"
#include "core/migrations/migrations.h"
#include "core/recognition/bioclip/engine.h"
#include "tests/app/cloud/lrcloud_stand_in.h"

namespace {

namespace fs = std::filesystem;
namespace srv = quillo_tauri::server;
namespace lrs = quillo_tauri::server::lrcloud_source;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

struct FixedTokens : quillo_tauri::lrcloud::TokenSource {
    quillo_core::lrcloud::ApiResult<std::string> access_token(bool) override { return std::string("tok"); }
};

// The CPU time the whole process has used so far (every thread, the
// stand-in service's included): beside the wall time, a figure that other
// work on the machine moves much less.
double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The JPEG with a comment segment right after its start marker.
std::string with_comment(const std::string& jpeg, const std::string& text) {
    const std::size_t len = text.size() + 2;
    std::string seg = "\xFF\xFE";
    seg += static_cast<char>(len >> 8);
    seg += static_cast<char>(len & 0xFF);
    seg += text;
    return jpeg.substr(0, 2) + seg + jpeg.substr(2);
}

srv::ServerState library(const fs::path& dir) {
    fs::create_directories(dir / "thumbnails");
    auto gate = quillo_core::db::DbGate::open((dir / "quillo.duckdb").string());
    if (!gate) fail(gate.error().to_string());
    {
        auto w = gate->writer->lock();
        if (auto m = quillo_core::database_migrations::run_migrations(*w); !m) fail(m.error().to_string());
    }
    auto state = srv::ServerState::build({*gate, dir, dir / "thumbnails", nullptr, nullptr});
    if (!state) fail(state.error().to_string());
    const fs::path fx = quillo_bench::fixtures();
    const fs::path engine = fx / "engine";
    auto detector = quillo_core::inference::load_rtdetr_from_file(fx / "detector" / "centernet-animals.onnx", false);
    auto species = quillo_core::bioclip::BioclipEngine::from_file(engine / "encoder.onnx", engine / "index",
                                                                  engine / "catalog.json", false, true, std::nullopt,
                                                                  false);
    if (!detector || !species) fail("the stand-in models did not load (run scripts/bootstrap)");
    {
        std::lock_guard lock(state->detector_slot->mu);
        state->detector_slot->session = std::make_shared<quillo_core::inference::ModelSession>(std::move(*detector));
    }
    srv::install_engine(*state->species, std::move(*species));
    return std::move(*state);
}

// Waits for the batch of `kind` to end; its status and its photos done.
srv::BatchState wait_batch(srv::ServerState& state, const std::string& kind) {
    for (;;) {
        auto b = state.batches->batch.get();
        if (b.kind == kind && !b.active()) return b;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::int64_t photos(srv::ServerState& state, const std::string& catalog) {
    auto w = state.writer->lock();
    auto n = w->query_i64("SELECT count(*) FROM images WHERE catalog = ?", quillo_core::db::params(catalog));
    return n && *n ? **n : -1;
}

// The rows of one library that the other lacks (counted with repeats):
// boxes by photo name (the folder photo's file stem, the cloud asset's id)
// with every column but ids and times, then their embeddings.
void compare_libraries(const fs::path& folder_db, const fs::path& cloud_db) {
    namespace db = quillo_core::db;
    auto mem = db::Database::open(":memory:");
    if (!mem) fail(mem.error().to_string());
    auto conn = db::Connection::open(*mem);
    if (!conn) fail(conn.error().to_string());
    const std::string boxes = "d.* EXCLUDE (id, image_id, session_id, created_at)";
    const std::vector<std::string> setup = {
        fmt::format("ATTACH '{}' AS f (READ_ONLY)", folder_db.string()),
        fmt::format("ATTACH '{}' AS c (READ_ONLY)", cloud_db.string()),
        fmt::format("CREATE TEMP VIEW fd AS SELECT regexp_extract(i.lr_path, '([^/]+)\\.jpg$', 1) AS name, {} "
                    "FROM f.detections d JOIN f.images i ON i.id = d.image_id",
                    boxes),
        fmt::format("CREATE TEMP VIEW cd AS SELECT substr(i.lr_id, 4) AS name, {} "
                    "FROM c.detections d JOIN c.images i ON i.id = d.image_id",
                    boxes),
        "CREATE TEMP VIEW fe AS SELECT regexp_extract(i.lr_path, '([^/]+)\\.jpg$', 1) AS name, d.bbox_x, d.bbox_y, "
        "d.bbox_w, d.bbox_h, e.model, e.dim, e.embedding FROM f.detection_embeddings e "
        "JOIN f.detections d ON d.id = e.detection_id JOIN f.images i ON i.id = d.image_id",
        "CREATE TEMP VIEW ce AS SELECT substr(i.lr_id, 4) AS name, d.bbox_x, d.bbox_y, d.bbox_w, d.bbox_h, e.model, "
        "e.dim, e.embedding FROM c.detection_embeddings e JOIN c.detections d ON d.id = e.detection_id "
        "JOIN c.images i ON i.id = d.image_id",
    };
    for (const auto& sql : setup)
        if (auto r = conn->exec(sql); !r) fail(r.error().to_string());
    auto count = [&](const std::string& sql) {
        auto n = conn->query_i64(sql);
        if (!n || !*n) fail(fmt::format("{}: {}", sql, n ? "no row" : n.error().to_string()));
        return **n;
    };
    const std::int64_t n_boxes = count("SELECT count(*) FROM fd"), n_emb = count("SELECT count(*) FROM fe");
    const std::int64_t differ =
        count("SELECT count(*) FROM (SELECT * FROM fd EXCEPT ALL SELECT * FROM cd)") +
        count("SELECT count(*) FROM (SELECT * FROM cd EXCEPT ALL SELECT * FROM fd)") +
        count("SELECT count(*) FROM (SELECT * FROM fe EXCEPT ALL SELECT * FROM ce)") +
        count("SELECT count(*) FROM (SELECT * FROM ce EXCEPT ALL SELECT * FROM fe)");
    if (differ != 0 || n_boxes == 0)
        fail(fmt::format("the cloud scan stored other boxes than the folder scan: {} rows differ of {} boxes and {} "
                         "embeddings",
                         differ, n_boxes, n_emb));
    std::printf("stored alike by both scans: %lld boxes and %lld embeddings\n", static_cast<long long>(n_boxes),
                static_cast<long long>(n_emb));
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(6, std::atoi(argv[1])) : 1000;
    const fs::path darknet = quillo_bench::fixtures() / "darknet";
    const fs::path work = fs::temp_directory_path() / fmt::format("quillo-lrcloud-scan-bench-{}", ::getpid());
    fs::create_directories(work / "photos");
    // Nothing the scans write lands in the user's home; the fixtures stay.
    if (!std::getenv("QUILLO_FIXTURES")) ::setenv("QUILLO_FIXTURES", quillo_bench::fixtures().c_str(), 1);
    ::setenv("HOME", work.c_str(), 1);

    // The six photos at 1280 px on their long side, then `count` copies.
    std::vector<std::string> bases;
    for (const char* name : {"dog", "eagle", "giraffe", "horses", "kite", "person"}) {
        const fs::path to = work / fmt::format("{}-1280.jpg", name);
        const std::string cmd = fmt::format("/usr/bin/convert '{}' -resize 1280x1280 -quality 90 '{}' 2>/dev/null",
                                            (darknet / (std::string(name) + ".jpg")).string(), to.string());
        if (std::system(cmd.c_str()) != 0) fail("convert failed (ImageMagick, fixtures?)");
        bases.push_back(read_file(to));
    }
    quillo_test::LrCloudStandIn server;
    std::vector<quillo_test::LrCloudStandIn::CatalogAsset> assets;
    std::uint64_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        const std::string jpeg = with_comment(bases[static_cast<std::size_t>(i) % bases.size()], fmt::format("copy {}", i));
        bytes += jpeg.size();
        std::ofstream(work / "photos" / fmt::format("p{:04}.jpg", i), std::ios::binary) << jpeg;
        quillo_test::LrCloudStandIn::CatalogAsset a;
        a.id = fmt::format("p{:04}", i);
        a.updated = fmt::format("2024-05-01T10:{:02}:{:02}Z", i / 60 % 60, i % 60);
        a.capture = "2024-04-01T08:00:00";
        a.file_name = a.id + ".jpg";
        a.develop = nlohmann::json{{"Exposure", i % 5}};
        assets.push_back(a);
        server.set_rendition(a.id, "1280", jpeg);
    }
    server.set_catalog("cat-B", assets, 500);
    server.on("GET", "/v2/catalog", {quillo_test::LrCloudStandIn::Reply::ok(R"({"id":"cat-B"})")});
    std::printf("%d photos of 1280 px, %.1f MiB\n", count, static_cast<double>(bytes) / (1 << 20));

    double folder_s = 0, cloud_s = 0, folder_cpu = 0, cloud_cpu = 0;
    {
        auto state = library(work / "folder-lib");
        {
            auto w = state.writer->lock();
            if (!w->execute("INSERT INTO catalogs (name, path, kind) VALUES ('Bench folder', ?, 'folder')",
                            quillo_core::db::params((work / "photos").string())))
                fail("folder source not stored");
        }
        const auto t0 = Clock::now();
        const double c0 = cpu_seconds();
        srv::queue_folder_scan(state, "Bench folder", (work / "photos").string(), false, {});
        auto b = wait_batch(state, "folder");
        folder_s = std::chrono::duration<double>(Clock::now() - t0).count();
        folder_cpu = cpu_seconds() - c0;
        if (photos(state, "Bench folder") != count) fail(fmt::format("folder scan stored {} photos", photos(state, "Bench folder")));
        std::printf("folder scan: %.1f photos/s (%.2f s, %.1f s of CPU, %llu done)\n", count / folder_s, folder_s,
                    folder_cpu, static_cast<unsigned long long>(b.done));
    }
    {
        auto state = library(work / "cloud-lib");
        state.lrcloud->connected.set(true);
        state.lrcloud->test_override.set(
            lrs::ClientOverride{server.base() + "/v2", "standin-client", std::make_shared<FixedTokens>()});
        const auto t0 = Clock::now();
        const double c0 = cpu_seconds();
        if (lrs::add_source(state, std::nullopt)["ok"] != true) fail("cloud source not added");
        auto b = wait_batch(state, "lrcloud");
        cloud_s = std::chrono::duration<double>(Clock::now() - t0).count();
        cloud_cpu = cpu_seconds() - c0;
        if (photos(state, "Lightroom cloud") != count)
            fail(fmt::format("cloud scan stored {} photos", photos(state, "Lightroom cloud")));
        std::printf("cloud scan: %.1f photos/s (%.2f s, %.1f s of CPU, %llu done)\n", count / cloud_s, cloud_s,
                    cloud_cpu, static_cast<unsigned long long>(b.done));
    }
    std::size_t downloads = 0, others = 0;
    for (const auto& r : server.rendition_requests()) (r.ends_with("/1280") ? downloads : others) += 1;
    std::printf("renditions asked for: %zu of 1280 px and %zu others (not served) for %d photos\n", downloads, others,
                count);
    compare_libraries(work / "folder-lib" / "quillo.duckdb", work / "cloud-lib" / "quillo.duckdb");
    std::printf("the cloud scan takes %.2fx the folder scan's time (goal: at most 1.2x) and %.2fx its CPU time\n",
                cloud_s / folder_s, cloud_cpu / folder_cpu);
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
