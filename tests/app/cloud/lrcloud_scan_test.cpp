// The cloud catalog's scan batch through the real batch queue and ingest
// road, against the stand-in service serving JPEG renditions, over a real
// migrated database with the generated detector.
#include "app/cloud/scan.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "app/batch/dispatch.h"
#include "app/cloud/cloud_state.h"
#include "app/cloud/lrcloud_stand_in.h"
#include "app/cloud/source_add.h"
#include "app/analysis/identify_session.h"
#include "app/analysis/skip_log.h"
#include "app/images/thumb_cache.h"
#include "app/runtime/gates.h"
#include "app/models/detector_slot.h"
#include "app/models/species_slot.h"
#include "app/wiring/state.h"
#include "core/db/duckdb.h"
#include "core/inference/session.h"
#include "core/recognition/bioclip/engine.h"
#include "core/store/lrcloud_assets.h"
#include "core/support/atomic_file.h"
#include "support/darknet_library.h"
#include "support/eventually.h"
#include "support/test_support.h"
#include "tests/app/analysis/ingest_support.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/core/decode/image_source/fixtures.h"

namespace {

using namespace quillo_tauri::server;
namespace lrs = quillo_tauri::server::lrcloud_source;
namespace db = quillo_core::db;
namespace fs = std::filesystem;
using quillo_test::eventually;
using quillo_test::LrCloudStandIn;
using CatalogAsset = LrCloudStandIn::CatalogAsset;
using Reply = LrCloudStandIn::Reply;
using Json = nlohmann::json;

struct FixedTokens : quillo_tauri::lrcloud::TokenSource {
    quillo_core::lrcloud::ApiResult<std::string> access_token(bool) override { return std::string("tok"); }
};

// The photo scaled to `side` px on its longer side by Pillow; empty when
// Pillow could not make it.
std::string pillow_scaled(const fs::path& src, const fs::path& dir, int side) {
    const fs::path out = dir / fmt::format("{}-{}.jpg", src.stem().string(), side);
    const std::string cmd = fmt::format(
        "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]).convert('RGB'); "
        "r = {} / max(im.size); im.resize((round(im.width * r), round(im.height * r)), Image.LANCZOS)"
        ".save(sys.argv[2], quality=90)\" '{}' '{}'",
        side, src.string(), out.string());
    if (std::system(cmd.c_str()) != 0) return {};
    return quillo_core::read_file(out).value_or("");
}

std::string animal_jpeg(std::uint32_t w, std::uint32_t h, std::uint8_t level) {
    const auto f = quillo_test::textured_frame(w, h, level);
    const auto b = fixtures::encode_jpeg(f.rgba, w, h);
    return std::string(b.begin(), b.end());
}

CatalogAsset photo(std::string id, std::string updated, Json develop) {
    CatalogAsset a;
    a.id = std::move(id);
    a.updated = std::move(updated);
    a.capture = "2024-03-0" + std::to_string(1 + a.id.back() % 8) + "T10:00:00";
    a.file_name = a.id + ".jpg";
    a.develop = std::move(develop);
    return a;
}

struct LrCloudScanTest : ::testing::Test {
    // Read before the isolated home replaces HOME.
    const fs::path fixtures = quillo_test::fixtures_dir();
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    LrCloudStandIn server;
    ServerState state;
    std::vector<CatalogAsset> assets;

    void SetUp() override {
        state = quillo_test::open_ingest_state(tmp.path());
        quillo_test::load_tiny_detector(state);
        state.lrcloud->connected.set(true);
        state.lrcloud->test_override.set(
            lrs::ClientOverride{server.base() + "/v2", "standin-client", std::make_shared<FixedTokens>()});
        server.on("GET", "/v2/catalog", {Reply::ok(R"({"id":"cat-A"})")});
        for (int i = 1; i <= 4; ++i) {
            assets.push_back(photo("p" + std::to_string(i), "2024-05-01T10:00:0" + std::to_string(i) + "Z",
                                   Json{{"Exposure", i}}));
            server.set_rendition("p" + std::to_string(i), "1280",
                                 animal_jpeg(1280, 853, static_cast<std::uint8_t>(200 + i)));
        }
        // Bytes that are no picture, a photo without renditions, a video.
        assets.push_back(photo("broken", "2024-05-01T10:00:05Z", Json{{"Exposure", 9}}));
        server.set_rendition("broken", "1280", "not a jpeg at all");
        assets.push_back(photo("bare", "2024-05-01T10:00:06Z", nullptr));
        CatalogAsset video = photo("v1", "2024-05-01T10:00:07Z", nullptr);
        video.subtype = "video";
        assets.push_back(video);
        server.set_rendition("v1", "1280", animal_jpeg(1280, 720, 220));
        server.set_catalog("cat-A", assets, 2);
    }
    void TearDown() override {
        ASSERT_TRUE(eventually([&] { return state.batches.use_count() <= 2; }));
    }

    BatchState batch() {
        return state.batches->batch.with([](const BatchState& b) { return b; });
    }
    BatchState settle() {
        EXPECT_TRUE(eventually([&] {
            auto b = batch();
            return (b.kind == "lrcloud" && (b.status == BatchStatus::done || b.status == BatchStatus::cancelled ||
                                            b.status == BatchStatus::paused)) &&
                   !state.identify->processing_progress.with([](const ProcessingProgress& p) { return p.rerun_active; });
        }));
        return batch();
    }
    std::int64_t count(const std::string& sql, const db::Params& p = {}) {
        auto w = state.writer->lock();
        auto r = w->query_i64(sql, p);
        EXPECT_TRUE(r) << sql;
        return r && *r ? **r : -1;
    }
    std::vector<std::string> strings(const std::string& sql) {
        std::vector<std::string> out;
        auto w = state.writer->lock();
        auto rows = w->query(sql);
        EXPECT_TRUE(rows) << sql;
        if (rows)
            (void)rows->for_each([&](const db::Row& r) {
                out.push_back(r.str(0));
                return true;
            });
        return out;
    }
    std::vector<std::string> downloads_since(std::size_t from) {
        auto all = server.rendition_requests();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())),
                                        all.end());
    }
    Json rescan_whole() { return lrs::rescan(state, "Lightroom cloud", true, {}); }
};

}  // namespace

TEST(LrCloudScanRules, WorkerCountFromTheEnvironment) {
    struct Case {
        const char* env;
        std::size_t want;
    } cases[] = {{nullptr, 5}, {"0", 5}, {"17", 5}, {"-3", 5}, {"abc", 5}, {"+4", 4}, {"1", 1},
                 {"16", 16},   {"", 5},  {"4 ", 5}, {"+", 5},  {"004", 5}};
    for (const auto& c : cases) EXPECT_EQ(lrs::lrcloud_workers(c.env, 5), c.want) << (c.env ? c.env : "unset");
}

TEST(LrCloudScanRules, LargerRenditionOnlyForSmallAnimalsInSmallFrames) {
    using quillo_core::inference::Detection;
    auto box = [](float x1, float y1, float x2, float y2) {
        Detection d;
        d.x1 = x1, d.y1 = y1, d.x2 = x2, d.y2 = y2;
        return d;
    };
    struct Case {
        const char* name;
        std::uint32_t w, h;
        std::vector<Detection> boxes;
        bool want;
    } cases[] = {
        // 1280 x 1000: 250 x 400 px is small on one side.
        {"250x400 in 1280", 1280, 1000, {box(0.1f, 0.1f, 0.1f + 250.f / 1280, 0.5f)}, true},
        {"300x300 in 1280", 1280, 1000, {box(0.0f, 0.0f, 300.f / 1280, 0.3f)}, false},
        {"corners reversed", 1280, 1000, {box(0.5f, 0.5f, 0.5f - 250.f / 1280, 0.1f)}, true},
        {"one small among large", 1280, 1000, {box(0, 0, 0.5f, 0.5f), box(0, 0, 0.1f, 0.1f)}, true},
        {"2048 frame never", 2048, 1365, {box(0, 0, 0.01f, 0.01f)}, false},
        {"portrait 2048 never", 1365, 2048, {box(0, 0, 0.01f, 0.01f)}, false},
        {"no boxes", 1280, 853, {}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(lrs::wants_larger_rendition(c.boxes, c.w, c.h), c.want) << c.name;
}

TEST(LrCloudScanRules, PhotoFactsPreferTheListing) {
    // A rendition whose own EXIF carries an orientation.
    const fixtures::Bytes with_exif =
        fixtures::with_exif(fixtures::encode_jpeg_solid(64, 48), fixtures::exif_orientation_block(6));
    ASSERT_EQ(quillo_core::image_source::metadata_from_bytes(with_exif, "rendition.jpg").orientation, 6);
    quillo_core::lrcloud::model::Asset a;
    a.capture_date = "2024-03-01T10:00:00";
    a.latitude = 45.5;
    a.camera_make = "Make";
    a.rating = 4;
    auto m = lrs::photo_meta(a, with_exif);
    EXPECT_EQ(m.captured_at, "2024-03-01T10:00:00");
    EXPECT_EQ(m.orientation, std::nullopt);
    EXPECT_EQ(m.lat, std::nullopt);  // a latitude without a longitude
    EXPECT_EQ(m.camera_make, "Make");
    EXPECT_EQ(m.rating, 4u);
    a.longitude = 190.0;
    EXPECT_EQ(lrs::photo_meta(a, with_exif).lat, std::nullopt);
    a.longitude = -120.25;
    m = lrs::photo_meta(a, with_exif);
    EXPECT_EQ(m.lat, 45.5f);
    EXPECT_EQ(m.lon, -120.25f);
}

TEST_F(LrCloudScanTest, ScansFollowEditsAndDeletionsAndDownloadOncePerPhoto) {
    ASSERT_EQ(lrs::add_source(state, std::nullopt)["ok"], true);
    BatchState b = settle();
    EXPECT_EQ(b.status, BatchStatus::done);
    EXPECT_TRUE(b.halted.empty()) << b.halted;
    EXPECT_EQ(b.total, 6u);  // the video is never queued
    EXPECT_EQ(b.done, 6u);
    EXPECT_EQ(strings("SELECT lr_id FROM images WHERE catalog = 'Lightroom cloud' ORDER BY lr_id"),
              (std::vector<std::string>{"lc:p1", "lc:p2", "lc:p3", "lc:p4"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE develop_sig IS NULL AND catalog = 'Lightroom cloud'"), 0);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT session_id) FROM images WHERE catalog = 'Lightroom cloud'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE source = 'lrcloud_scan' AND catalog = 'Lightroom cloud'"), 1);
    EXPECT_EQ(strings("SELECT lr_id || ' ' || reason FROM analysis_skips WHERE catalog = 'Lightroom cloud' "
                      "ORDER BY lr_id"),
              (std::vector<std::string>{"lc:bare no_rendition", "lc:broken decode_error"}));
    // Each skip row names the photo by its file name in the listing, and
    // the in-memory log names the source it came from.
    EXPECT_EQ(strings("SELECT lr_id || ' ' || COALESCE(label, '<null>') FROM analysis_skips "
                      "WHERE catalog = 'Lightroom cloud' ORDER BY lr_id"),
              (std::vector<std::string>{"lc:bare bare.jpg", "lc:broken broken.jpg"}));
    std::vector<std::string> in_memory;
    for (const auto& e : skip_log_snapshot(state).entries)
        if (e.lr_id.starts_with("lc:")) in_memory.push_back(e.lr_id + " " + e.label + " " + e.path);
    std::sort(in_memory.begin(), in_memory.end());
    EXPECT_EQ(in_memory, (std::vector<std::string>{"lc:bare lrcloud bare.jpg", "lc:broken lrcloud broken.jpg"}));
    auto first = server.rendition_requests();
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(std::count(first.begin(), first.end(), "p" + std::to_string(i) + "/1280"), 1) << i;
    EXPECT_EQ(std::count(first.begin(), first.end(), "bare/2048"), 1);
    EXPECT_EQ(std::count(first.begin(), first.end(), "v1/1280"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM batch_resume"), 0);

    // Edit one photo, delete another, add one: only the edited and the new
    // photo are downloaded, the deleted one leaves with its cached images.
    const std::string gone_thumb =
        images::thumb_path_for(state.thumbnails_dir, images::cache_key("lc:p2"), false).string();
    ASSERT_TRUE(fs::exists(gone_thumb));
    assets[0].develop = Json{{"Exposure", 42}};
    assets[0].updated = "2024-06-01T00:00:01Z";
    assets[1].subtype = "deleted_image";
    assets[1].updated = "2024-06-01T00:00:02Z";
    assets.push_back(photo("p5", "2024-06-01T00:00:03Z", Json{{"Exposure", 5}}));
    server.set_rendition("p5", "1280", animal_jpeg(1280, 853, 230));
    server.set_catalog("cat-A", assets, 2);
    const std::size_t before = server.rendition_requests().size();
    ASSERT_EQ(rescan_whole()["ok"], true);
    b = settle();
    EXPECT_EQ(b.status, BatchStatus::done);
    auto second = downloads_since(before);
    // The photos without a stored result are tried again.
    EXPECT_EQ(std::count(second.begin(), second.end(), "p1/1280"), 1);
    EXPECT_EQ(std::count(second.begin(), second.end(), "p5/1280"), 1);
    for (const char* unchanged : {"p2/1280", "p3/1280", "p4/1280"})
        EXPECT_EQ(std::count(second.begin(), second.end(), unchanged), 0) << unchanged;
    EXPECT_EQ(strings("SELECT lr_id FROM images WHERE catalog = 'Lightroom cloud' ORDER BY lr_id"),
              (std::vector<std::string>{"lc:p1", "lc:p3", "lc:p4", "lc:p5"}));
    EXPECT_FALSE(fs::exists(gone_thumb));
}

// Readers of aggregates across photos hold the removal gate's shared side;
// a photo retired by the cloud scan waits for them, as every source's
// retirement does, and leaves once they are done.
TEST_F(LrCloudScanTest, RetirementsWaitForTheReadersOfTheRemovalGate) {
    ASSERT_EQ(lrs::add_source(state, std::nullopt)["ok"], true);
    ASSERT_EQ(settle().status, BatchStatus::done);
    ASSERT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = 'lc:p2'"), 1);

    assets[1].subtype = "deleted_image";
    assets[1].updated = "2024-06-01T00:00:02Z";
    server.set_catalog("cat-A", assets, 2);
    {
        auto reading = state.gates->removal_gate.read();
        ASSERT_EQ(rescan_whole()["ok"], true);
        ASSERT_TRUE(eventually([&] { return state.gates->removal_gate.waiting() > 0; }));
        EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = 'lc:p2'"), 1);
    }
    EXPECT_EQ(settle().status, BatchStatus::done);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = 'lc:p2'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE catalog = 'Lightroom cloud'"), 3);
}

// The scan's token source, which throws once, on the first call made from
// the scan's lister thread or from one of its workers (the scan names them
// "lrc-list" and "lrc-<n>"): what a keychain read that throws, or memory
// running out, does mid-scan.
struct ThrowingTokens : quillo_tauri::lrcloud::TokenSource {
    enum class On { nobody, lister, worker };
    std::atomic<On> on{On::nobody};
    quillo_core::lrcloud::ApiResult<std::string> access_token(bool) override {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        const std::string_view thread(name);
        const bool lister = thread == "lrc-list";
        const bool worker = !lister && thread.starts_with("lrc-");
        On armed = lister ? On::lister : worker ? On::worker : On::nobody;
        if (armed != On::nobody && on.compare_exchange_strong(armed, On::nobody))
            throw std::runtime_error("token store unreadable");
        return std::string("tok");
    }
};

// A throw in a cloud scan's lister or in one of its workers ends neither
// the program nor the scan's threads' wait: the batch halts with the reason,
// the photos already stored stay (nothing is retired) and the routes go on
// answering; the resume runs the scan again and takes in the edit the
// failed run did not reach.
TEST_F(LrCloudScanTest, AThrowInTheListerOrAWorkerHaltsTheBatchAndKeepsWhatIsStored) {
    auto tokens = std::make_shared<ThrowingTokens>();
    state.lrcloud->test_override.set(lrs::ClientOverride{server.base() + "/v2", "standin-client", tokens});
    ASSERT_EQ(lrs::add_source(state, std::nullopt)["ok"], true);
    ASSERT_EQ(settle().status, BatchStatus::done);
    const std::vector<std::string> all{"lc:p1", "lc:p2", "lc:p3", "lc:p4"};
    const std::string stored_ids = "SELECT lr_id FROM images WHERE catalog = 'Lightroom cloud' ORDER BY lr_id";
    ASSERT_EQ(strings(stored_ids), all);

    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);
    auto batch_answer = [&] { return Json::parse(client.request("GET", "/batch").body, nullptr, false); };

    const struct {
        const char* name;
        ThrowingTokens::On thrower;
        std::size_t edited;  // the asset edited before the rescan
        int exposure;
    } cases[] = {
        {"a worker throws", ThrowingTokens::On::worker, 0, 71},
        {"the lister throws", ThrowingTokens::On::lister, 1, 72},
    };
    int stamp = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "lc:" + assets[c.edited].id;
        const auto sig = [&] {
            return strings("SELECT COALESCE(develop_sig, '') FROM images WHERE lr_id = '" + id + "'");
        };
        const auto before = sig();
        assets[c.edited].develop = Json{{"Exposure", c.exposure}};
        assets[c.edited].updated = fmt::format("2024-09-0{}T00:00:00Z", ++stamp);
        server.set_catalog("cat-A", assets, 2);
        tokens->on = c.thrower;
        ASSERT_EQ(rescan_whole()["ok"], true);

        ASSERT_TRUE(eventually([&] { return batch().kind == "lrcloud" && batch().status == BatchStatus::paused; }));
        EXPECT_EQ(tokens->on.load(), ThrowingTokens::On::nobody) << "the thread named threw";
        EXPECT_EQ(batch().halted, "scan_thread_error: token store unreadable");
        const Json answer = batch_answer();
        EXPECT_EQ(answer.value("status", ""), "paused") << answer.dump();
        EXPECT_EQ(answer.value("halted", ""), "scan_thread_error: token store unreadable") << answer.dump();
        EXPECT_EQ(strings(stored_ids), all) << "what is stored stays";
        EXPECT_EQ(count("SELECT COUNT(*) FROM batch_resume WHERE kind = 'lrcloud'"), 1);
        if (c.thrower == ThrowingTokens::On::lister) {
            EXPECT_EQ(sig(), before) << "the listing never reached the edit";
        }

        const auto resumed = client.request("POST", "/batch/control", {"Content-Type: application/json"},
                                            Json{{"action", "resume"}}.dump());
        EXPECT_EQ(resumed.status, 200) << resumed.body;
        const BatchState b = settle();
        EXPECT_EQ(b.status, BatchStatus::done);
        EXPECT_EQ(b.halted, "");
        EXPECT_EQ(strings(stored_ids), all);
        EXPECT_NE(sig(), before) << "the resume analysed the edited photo";
        EXPECT_EQ(count("SELECT COUNT(*) FROM batch_resume WHERE kind = 'lrcloud'"), 0);
    }
    served.server->stop();
}

// Asset ids are the service's, not ours: each is requested at its own
// escaped address and its cached images land inside the thumbnail folder.
// "." and ".." would be resolved away on the wire, reaching another address
// of the service: they are never requested and are skipped.
TEST_F(LrCloudScanTest, OddAssetIdsTravelEscapedAndTheirFilesStayInTheThumbnailFolder) {
    struct Case {
        std::string id;
        std::string on_the_wire;  // as Python's urllib.parse.quote_plus(id, safe='*') writes it
    };
    const std::vector<Case> odd = {
        {"a/b", "a%2Fb"},
        {"q?x=1&y", "q%3Fx%3D1%26y"},
        {"../../etc", "..%2F..%2Fetc"},
        {"c:d", "c%3Ad"},
        {"h\xc3\xa9ron \xc3\xa9peiche", "h%C3%A9ron+%C3%A9peiche"},
    };
    std::vector<CatalogAsset> listed;
    int n = 0;
    for (const auto& c : odd) {
        listed.push_back(photo(c.id, fmt::format("2024-05-02T10:00:0{}Z", n), Json{{"Exposure", n}}));
        server.set_rendition(c.id, "1280", animal_jpeg(1280, 853, static_cast<std::uint8_t>(200 + n)));
        ++n;
    }
    for (const std::string dots : {".", ".."}) {
        listed.push_back(photo(dots, fmt::format("2024-05-02T10:00:0{}Z", n++), Json{{"Exposure", n}}));
        server.set_rendition(dots, "1280", animal_jpeg(1280, 853, 240));
    }
    server.set_catalog("cat-A", listed, 500);
    ASSERT_EQ(lrs::add_source(state, std::nullopt)["ok"], true);
    EXPECT_EQ(settle().status, BatchStatus::done);

    std::vector<std::string> targets;
    for (const auto& r : server.requests())
        if (r.target.find("/renditions/") != std::string::npos) targets.push_back(r.target);
    for (const auto& c : odd) {
        EXPECT_EQ(std::count(targets.begin(), targets.end(),
                             "/v2/catalogs/cat-A/assets/" + c.on_the_wire + "/renditions/1280"),
                  1)
            << c.on_the_wire;
        const fs::path thumb = images::thumb_path_for(state.thumbnails_dir, images::cache_key("lc:" + c.id), false);
        EXPECT_TRUE(fs::exists(thumb)) << c.id;
        const auto inside = fs::weakly_canonical(thumb).lexically_relative(fs::weakly_canonical(state.thumbnails_dir));
        EXPECT_FALSE(inside.empty() || *inside.begin() == "..") << thumb;
    }
    EXPECT_EQ(targets.size(), odd.size()) << "a request went to another address of the service";
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE catalog = 'Lightroom cloud'"),
              static_cast<std::int64_t>(odd.size()));
    EXPECT_EQ(strings("SELECT lr_id || ' ' || reason FROM analysis_skips WHERE catalog = 'Lightroom cloud' "
                      "ORDER BY lr_id"),
              (std::vector<std::string>{"lc:. download_error", "lc:.. download_error"}));
}

// A listing that breaks off pauses the batch; the resume runs the scan again
// from its start, so the photos the broken listing never reached are
// analysed before the batch ends as done.
TEST_F(LrCloudScanTest, AResumeAfterABrokenListingRunsTheScanAgain) {
    server.fail_asset_pages_from(2);
    ASSERT_EQ(lrs::add_source(state, std::nullopt)["ok"], true);
    ASSERT_TRUE(eventually([&] { return batch().status == BatchStatus::paused && batch().kind == "lrcloud"; }));
    EXPECT_TRUE(batch().halted.starts_with("lrcloud_unreachable: ")) << batch().halted;

    server.fail_asset_pages_from(std::nullopt);
    state.batches->batch.with([](BatchState& b) {
        b.halted.clear();
        b.control = BatchControl::run;
        b.status = BatchStatus::running;
    });
    BatchState b = settle();
    EXPECT_EQ(b.status, BatchStatus::done);
    EXPECT_EQ(b.done, b.total);
    EXPECT_EQ(strings("SELECT lr_id FROM images WHERE catalog = 'Lightroom cloud' ORDER BY lr_id"),
              (std::vector<std::string>{"lc:p1", "lc:p2", "lc:p3", "lc:p4"}));
}

TEST_F(LrCloudScanTest, FailedOrImplausibleListingsRetireNothing) {
    ASSERT_EQ(lrs::add_source(state, std::nullopt)["ok"], true);
    ASSERT_EQ(settle().status, BatchStatus::done);
    ASSERT_EQ(count("SELECT COUNT(*) FROM images WHERE catalog = 'Lightroom cloud'"), 4);

    // Every photo deleted, then listed: implausible, nothing retired.
    for (auto& a : assets) {
        a.subtype = "deleted_image";
        a.updated = "2024-07-01T00:00:00Z";
    }
    server.set_catalog("cat-A", assets, 2);
    ASSERT_EQ(rescan_whole()["ok"], true);
    EXPECT_EQ(settle().status, BatchStatus::done);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE catalog = 'Lightroom cloud'"), 4);

    // A listing that fails on its second page: the batch pauses with the
    // reason, keeps its resume row and retires nothing.
    assets[0].subtype = "image";
    assets[0].updated = "2024-08-01T00:00:00Z";
    for (auto& a : assets) a.updated = "2024-08-01T00:00:00Z";
    server.set_catalog("cat-A", assets, 2);
    server.fail_asset_pages_from(2);
    ASSERT_EQ(rescan_whole()["ok"], true);
    ASSERT_TRUE(eventually([&] { return batch().status == BatchStatus::paused && batch().kind == "lrcloud"; }));
    EXPECT_TRUE(batch().halted.starts_with("lrcloud_unreachable: ")) << batch().halted;
    EXPECT_EQ(count("SELECT COUNT(*) FROM batch_resume WHERE kind = 'lrcloud'"), 1);
    state.batches->batch.with([](BatchState& b) { b.control = BatchControl::cancel; });
    EXPECT_EQ(settle().status, BatchStatus::cancelled);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE catalog = 'Lightroom cloud'"), 4);
}

// Listings that list nothing: the catalog now answers an empty listing, or
// the account's catalog is another one whose listing is empty (another
// account signed in). Neither is evidence that the photos left the cloud:
// the rescan ends done, downloads nothing and retires nothing.
TEST_F(LrCloudScanTest, ListingsThatListNothingRetireNothing) {
    ASSERT_EQ(lrs::add_source(state, std::nullopt)["ok"], true);
    ASSERT_EQ(settle().status, BatchStatus::done);
    ASSERT_EQ(count("SELECT COUNT(*) FROM images WHERE catalog = 'Lightroom cloud'"), 4);
    const std::string thumb = images::thumb_path_for(state.thumbnails_dir, images::cache_key("lc:p1"), false).string();
    ASSERT_TRUE(fs::exists(thumb));
    const std::int64_t boxes = count("SELECT COUNT(*) FROM detections");

    struct Case {
        const char* name;
        const char* catalog_id;
    };
    for (const Case& c : {Case{"the catalog lists nothing", "cat-A"},
                          Case{"another account's catalog lists nothing", "cat-B"}}) {
        SCOPED_TRACE(c.name);
        server.on("GET", "/v2/catalog", {Reply::ok(Json{{"id", c.catalog_id}}.dump())});
        server.set_catalog(c.catalog_id, {}, 2);
        const std::size_t before = server.rendition_requests().size();
        ASSERT_EQ(rescan_whole()["ok"], true);
        const BatchState b = settle();
        EXPECT_EQ(b.status, BatchStatus::done);
        EXPECT_TRUE(b.halted.empty()) << b.halted;
        // Only the photos without a stored result are tried again.
        const auto again = downloads_since(before);
        for (const char* stored : {"p1", "p2", "p3", "p4"})
            EXPECT_EQ(std::count_if(again.begin(), again.end(),
                                    [&](const std::string& r) { return r.starts_with(std::string(stored) + "/"); }),
                      0)
                << stored;
        EXPECT_EQ(strings("SELECT lr_id FROM images WHERE catalog = 'Lightroom cloud' ORDER BY lr_id"),
                  (std::vector<std::string>{"lc:p1", "lc:p2", "lc:p3", "lc:p4"}));
        EXPECT_EQ(count("SELECT COUNT(*) FROM detections"), boxes);
        EXPECT_TRUE(fs::exists(thumb));
    }
}

// A rescan whose read of the mirror fails, both at its start and before the
// retire, still analyses what the listing brings but removes nothing: an
// unreadable mirror is no proof that a photo left the cloud. Once the
// mirror reads again, the next rescan retires the deleted photo.
TEST_F(LrCloudScanTest, ARescanWhoseMirrorReadFailsRetiresNothing) {
    ASSERT_EQ(lrs::add_source(state, std::nullopt)["ok"], true);
    ASSERT_EQ(settle().status, BatchStatus::done);
    ASSERT_EQ(count("SELECT COUNT(*) FROM images WHERE catalog = 'Lightroom cloud'"), 4);
    const std::string thumb = images::thumb_path_for(state.thumbnails_dir, images::cache_key("lc:p2"), false).string();
    ASSERT_TRUE(fs::exists(thumb));

    assets[1].subtype = "deleted_image";
    assets[1].updated = "2024-06-01T00:00:02Z";
    assets[2].develop = Json{{"Exposure", 77}};
    assets[2].updated = "2024-06-01T00:00:03Z";
    server.set_catalog("cat-A", assets, 2);
    {
        // The pages still store (a boolean goes into text), but every read
        // of the live set fails: text never compares with a boolean.
        auto w = state.writer->lock();
        ASSERT_TRUE(w->exec("ALTER TABLE lrcloud_assets ALTER deleted TYPE VARCHAR"));
        ASSERT_FALSE(quillo_core::store::live_asset_ids(*w, "cat-A"));
        ASSERT_FALSE(quillo_core::store::load_assets(*w, "cat-A"));
    }
    const std::size_t before = server.rendition_requests().size();
    ASSERT_EQ(rescan_whole()["ok"], true);
    EXPECT_EQ(settle().status, BatchStatus::done);
    auto second = downloads_since(before);
    EXPECT_EQ(std::count(second.begin(), second.end(), "p3/1280"), 1) << "the edit was not followed";
    EXPECT_EQ(strings("SELECT lr_id FROM images WHERE catalog = 'Lightroom cloud' ORDER BY lr_id"),
              (std::vector<std::string>{"lc:p1", "lc:p2", "lc:p3", "lc:p4"}));
    EXPECT_TRUE(fs::exists(thumb));

    {
        auto w = state.writer->lock();
        ASSERT_TRUE(w->exec("ALTER TABLE lrcloud_assets ALTER deleted TYPE BOOLEAN"));
    }
    ASSERT_EQ(rescan_whole()["ok"], true);
    EXPECT_EQ(settle().status, BatchStatus::done);
    EXPECT_EQ(strings("SELECT lr_id FROM images WHERE catalog = 'Lightroom cloud' ORDER BY lr_id"),
              (std::vector<std::string>{"lc:p1", "lc:p3", "lc:p4"}));
    EXPECT_FALSE(fs::exists(thumb));
}

TEST_F(LrCloudScanTest, AlbumScansQueueOnlyTheirPhotosAndRetireNothing) {
    server.on("GET", "/v2/catalogs/cat-A/albums/al-1/assets",
              {Reply::ok(R"(while (1) {}
{"resources":[{"asset":{"id":"p3"}},{"asset":{"id":"nowhere"}}]})")});
    // "al-gone" answers 404 (no route): it adds nothing.
    ASSERT_EQ(lrs::add_source(state, std::vector<std::string>{"al-1", "al-gone"})["ok"], true);
    BatchState b = settle();
    EXPECT_EQ(b.status, BatchStatus::done);
    EXPECT_EQ(b.total, 1u);
    EXPECT_EQ(strings("SELECT lr_id FROM images WHERE catalog = 'Lightroom cloud'"),
              (std::vector<std::string>{"lc:p3"}));
    // Albums that hold nothing: nothing queued, nothing retired.
    ASSERT_EQ(lrs::rescan(state, "Lightroom cloud", false, {"ALBUM:"})["ok"], true);
    b = settle();
    EXPECT_EQ(b.status, BatchStatus::done);
    EXPECT_EQ(b.total, 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE catalog = 'Lightroom cloud'"), 1);
}

TEST_F(LrCloudScanTest, LostSignInPausesAndTheResumeAnalysesThePhoto) {
    state.lrcloud->test_override.set(std::nullopt);
    quillo_test::ScopedEnv no_id{"QUILLO_ADOBE_CLIENT_ID", nullptr};
    // The source exists; the client cannot be built at scan time.
    {
        auto w = state.writer->lock();
        ASSERT_TRUE(w->exec("INSERT INTO catalogs (name, path, kind, provider_ref) "
                            "VALUES ('Lightroom cloud', '', 'lrcloud', 'cat-A')"));
    }
    ASSERT_EQ(lrs::rescan(state, "Lightroom cloud", true, {})["ok"], true);
    ASSERT_TRUE(eventually([&] { return batch().status == BatchStatus::paused && batch().kind == "lrcloud"; }));
    EXPECT_EQ(batch().halted, "lrcloud_reauth_required");
    EXPECT_FALSE(state.lrcloud->connected.get());
    // Signed in again: the resume runs the scan from its start.
    state.lrcloud->test_override.set(
        lrs::ClientOverride{server.base() + "/v2", "standin-client", std::make_shared<FixedTokens>()});
    state.batches->batch.with([](BatchState& b) {
        b.halted.clear();
        b.control = BatchControl::run;
        b.status = BatchStatus::running;
    });
    BatchState b = settle();
    EXPECT_EQ(b.status, BatchStatus::done);
    EXPECT_EQ(b.done, 6u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE catalog = 'Lightroom cloud'"), 4);
}

TEST_F(LrCloudScanTest, SignInLostMidScanKeepsThePhotoForTheResume) {
    // One worker: no other download is under way when the batch pauses.
    quillo_test::ScopedEnv one{"QUILLO_LRCLOUD_WORKERS", "1"};
    server.fail_renditions_with(401);
    ASSERT_EQ(lrs::add_source(state, std::nullopt)["ok"], true);
    ASSERT_TRUE(eventually([&] { return batch().status == BatchStatus::paused && batch().kind == "lrcloud"; }));
    EXPECT_EQ(batch().halted, "lrcloud_reauth_required");
    EXPECT_EQ(batch().done, 0u);
    EXPECT_FALSE(state.lrcloud->connected.get());
    EXPECT_GE(count("SELECT COUNT(*) FROM analysis_skips WHERE reason = 'lrcloud_reauth_required'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM batch_resume WHERE kind = 'lrcloud'"), 1);

    // Signed in again and resumed: every photo is analysed, none lost.
    server.fail_renditions_with(std::nullopt);
    state.lrcloud->connected.set(true);
    state.batches->batch.with([](BatchState& b) {
        b.halted.clear();
        b.control = BatchControl::run;
        b.status = BatchStatus::running;
    });
    BatchState b = settle();
    EXPECT_EQ(b.status, BatchStatus::done);
    EXPECT_EQ(b.done, b.total);
    EXPECT_EQ(strings("SELECT lr_id FROM images WHERE catalog = 'Lightroom cloud' ORDER BY lr_id"),
              (std::vector<std::string>{"lc:p1", "lc:p2", "lc:p3", "lc:p4"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM batch_resume WHERE kind = 'lrcloud'"), 0);
}

// A new photo's boxes are named before it is stored, and its commit goes
// behind the worker. A row for the photo made meanwhile (here while its
// larger rendition is asked for) fails that commit whole: the photo is
// downloaded and analysed again, stored once with its boxes, and the batch
// still ends done with every photo counted once.
TEST_F(LrCloudScanTest, APhotoStoredWhileItsCommitWaitsIsAnalysedAgainAndStoredOnce) {
    const fs::path& fx = fixtures;
    auto needed = quillo_test::darknet_library_fixtures(fx);
    needed.emplace_back("/usr/bin/python3");
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture(needed));
    // The stand-in detector and species engine: the real models' road.
    auto detector = quillo_core::inference::load_rtdetr_from_file(fx / "detector" / "centernet-animals.onnx", false);
    ASSERT_TRUE(detector) << detector.error().to_string();
    {
        std::lock_guard lock(state.detector_slot->mu);
        state.detector_slot->session = std::make_shared<quillo_core::inference::ModelSession>(std::move(*detector));
    }
    const fs::path engine_dir = fx / "engine";
    auto engine = quillo_core::bioclip::BioclipEngine::from_file(engine_dir / "encoder.onnx", engine_dir / "index",
                                                                 engine_dir / "catalog.json", false, true,
                                                                 std::nullopt, false);
    ASSERT_TRUE(engine) << engine.error().to_string();
    install_engine(*state.species, std::shared_ptr<quillo_core::bioclip::BioclipEngine>(std::move(*engine)));

    std::vector<CatalogAsset> darknet;
    for (const char* file : quillo_test::kDarknetPhotos) {
        const std::string id = fs::path(file).stem().string();
        const std::string bytes = pillow_scaled(fx / "darknet" / file, tmp.path(), 1280);
        QUILLO_NEED_FIXTURES(bytes.empty() ? std::optional<std::string>("Pillow (python3-pil)") : std::nullopt);
        server.set_rendition(id, "1280", bytes);
        darknet.push_back(photo(id, "2024-05-01T10:00:00Z", Json{{"Exposure", 0}}));
    }
    server.set_catalog("cat-A", darknet, 2);

    // The first photo whose animals are small enough to ask for the larger
    // rendition: its row appears while the worker waits for the answer.
    std::mutex mu;
    std::optional<std::string> raced;
    server.on_rendition_request([&](const std::string& id, const std::string& kind) {
        std::lock_guard lock(mu);
        if (kind != "2048" || raced) return;
        raced = id;
        auto w = state.writer->lock();
        EXPECT_TRUE(w->execute("INSERT INTO images (lr_id, catalog) VALUES (?, 'Lightroom cloud')",
                               db::params("lc:" + id)));
    });
    ASSERT_EQ(lrs::add_source(state, std::nullopt)["ok"], true);
    const BatchState b = settle();
    server.on_rendition_request({});
    EXPECT_EQ(b.status, BatchStatus::done);
    EXPECT_TRUE(b.halted.empty()) << b.halted;
    EXPECT_EQ(b.total, darknet.size());
    EXPECT_EQ(b.done, b.total);
    ASSERT_TRUE(raced) << "no photo asked for its larger rendition";

    const auto downloads = server.rendition_requests();
    EXPECT_EQ(std::count(downloads.begin(), downloads.end(), *raced + "/1280"), 2);
    for (const auto& a : darknet) {
        SCOPED_TRACE(a.id);
        const std::string lr_id = "lc:" + a.id;
        EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = ?", db::params(lr_id)), 1);
        if (a.id != *raced) {
            EXPECT_EQ(std::count(downloads.begin(), downloads.end(), a.id + "/1280"), 1);
        }
    }
    // The raced photo has its boxes, named, and a thumbnail; nothing was
    // recorded as lost.
    EXPECT_GT(count("SELECT COUNT(*) FROM detections d JOIN images i ON i.id = d.image_id WHERE i.lr_id = ? "
                    "AND d.candidates IS NOT NULL",
                    db::params("lc:" + *raced)),
              0);
    EXPECT_TRUE(fs::exists(images::thumb_path_for(state.thumbnails_dir, images::cache_key("lc:" + *raced), false)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_skips WHERE reason = 'persist_error'"), 0);
}
