#include "app/sources/folder_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/batch/dispatch.h"
#include "app/heartbeat/routes.h"
#include "app/models/species_slot.h"
#include "app/review/photo_ids.h"
#include "app/runtime/settings_mirrors.h"
#include "app/wiring/heartbeat_members.h"
#include "app/images/thumb_cache.h"
#include "app/analysis/file_ingest.h"
#include "app/sources/folder_ingest.h"
#include "app/analysis/identify_session.h"
#include "app/sources/photo_removal.h"
#include "core/db/duckdb.h"
#include "core/sources/path_text.h"
#include "core/sources/source_scan/plan.h"
#include "support/eventually.h"
#include "tests/app/analysis/ingest_support.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/core/decode/image_source/fixtures.h"

namespace {

using namespace quillo_tauri::server;
namespace db = quillo_core::db;
namespace fs = std::filesystem;
namespace scan = quillo_core::source_scan;
using quillo_test::eventually;

// A JPEG the tiny detector finds animals in (a light, textured frame).
fixtures::Bytes animal_jpeg(std::uint8_t level) {
    const auto f = quillo_test::textured_frame(900, 600, level);
    return fixtures::encode_jpeg(f.rgba, 900, 600);
}

struct FolderScanTest : ::testing::Test {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    ServerState state;
    fs::path root;
    std::string source = "Birds";

    void SetUp() override {
        state = quillo_test::open_ingest_state(tmp.path());
        use_source("Birds");
    }
    // Scans go to source `name`, rooted at a folder of its own.
    void use_source(const std::string& name) {
        source = name;
        root = tmp / ("photos-" + name);
        fs::create_directories(root);
        auto w = state.writer->lock();
        ASSERT_TRUE(w->execute("INSERT INTO catalogs (name, path, kind) VALUES (?, ?, 'folder')",
                               db::params(source, root.string())));
    }
    // A running scan holds a copy of the state, the batch slice included
    // (the runner table keeps the rest of the state, never that slice).
    bool runners_gone() { return state.batches.use_count() <= 1; }
    void TearDown() override {
        ASSERT_TRUE(eventually([&] { return runners_gone(); }));
    }

    void exec(const std::string& sql) {
        auto w = state.writer->lock();
        auto r = w->exec(sql);
        ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
    }
    std::int64_t count(const std::string& sql, const db::Params& p = {}) {
        auto w = state.writer->lock();
        auto r = w->query_i64(sql, p);
        EXPECT_TRUE(r) << sql;
        return r && *r ? **r : -1;
    }
    std::string str(const std::string& sql, const db::Params& p = {}) {
        auto w = state.writer->lock();
        auto r = w->query_str(sql, p);
        EXPECT_TRUE(r) << sql;
        return r && *r ? **r : std::string("<null>");
    }
    void write(const fs::path& p, const fixtures::Bytes& b) {
        fs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    BatchState batch() {
        return state.batches->batch.with([](const BatchState& b) { return b; });
    }
    // Queues a scan of the whole folder and waits until its batch settles.
    BatchState scan_now(bool full = false, std::vector<std::string> selection = {}) {
        queue_folder_scan(state, source, root.string(), full, std::move(selection));
        EXPECT_TRUE(eventually([&] {
            auto b = batch();
            return b.status == BatchStatus::done || b.status == BatchStatus::cancelled ||
                   b.status == BatchStatus::paused;
        }));
        // The pool task lets go of the state once the runner returned; a
        // refused scan's runner waits for the user instead.
        if (batch().status != BatchStatus::paused) {
            EXPECT_TRUE(eventually([&] { return runners_gone(); }));
        }
        return batch();
    }
    // Another batch takes over: a waiting runner leaves.
    void release_refused() {
        state.batches->batch.with([](BatchState& b) {
            b.seq = ~0ull;
            b.status = BatchStatus::idle;
        });
        ASSERT_TRUE(eventually([&] { return runners_gone(); }));
    }
    std::string lr_id_at(const fs::path& p) {
        return str("SELECT lr_id FROM images WHERE lr_path = ?", db::params(p.string()));
    }
    std::int64_t photos() { return count("SELECT COUNT(*) FROM images WHERE catalog = ?", db::params(source)); }
    // A photo row the source already holds for the file at `p`, as a scan
    // would have stored it (no pixels read).
    void hold(const fs::path& p, const std::string& lr_id, const std::string& catalog) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        auto w = state.writer->lock();
        auto r = w->execute(
            "INSERT INTO images (lr_id, lr_path, catalog, rel_dir, file_mtime, file_size, file_ino) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            db::params(lr_id, p.string(), catalog, scan::rel_dir_of(root.string(), p.string()),
                       static_cast<std::int64_t>(st.st_mtime), static_cast<std::int64_t>(st.st_size),
                       static_cast<std::int64_t>(st.st_ino)));
        ASSERT_TRUE(r) << r.error().to_string();
    }
    // `n` small files the source already holds.
    void hold_files(int n) {
        for (int i = 0; i < n; ++i) {
            auto p = root / fmt::format("p{:02}.jpg", i);
            write(p, {0xFF, 0xD8, static_cast<std::uint8_t>(i)});
            hold(p, fmt::format("fp:known-{}-{:02}", source, i), source);
        }
    }
};

// Moves keep their photo and its decisions, deletions retire the photo and
// its thumbnail, new and re-added files are ingested.
TEST_F(FolderScanTest, RescansFollowMovesRetireDeletesAndIngestNewFiles) {
    quillo_test::load_tiny_detector(state);
    write(root / "a.jpg", animal_jpeg(220));
    write(root / "sub" / "b.jpg", animal_jpeg(210));
    write(root / "c.jpg", animal_jpeg(200));

    auto first = scan_now();
    ASSERT_EQ(first.status, BatchStatus::done) << first.to_json().dump();
    ASSERT_EQ(photos(), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE catalog = ? AND source = 'folder_scan'", db::params(source)),
              1);
    EXPECT_EQ(count("SELECT ingested FROM folder_scan_summary WHERE catalog = ?", db::params(source)), 3);
    const std::string a = lr_id_at(root / "a.jpg");
    const std::string c = lr_id_at(root / "c.jpg");
    ASSERT_GT(count("SELECT COUNT(*) FROM detections d JOIN images i ON i.id = d.image_id WHERE i.lr_id = ?",
                    db::params(a)),
              0);
    const fs::path c_thumb = images::thumb_path_for(state.thumbnails_dir, images::cache_key(c), false);
    ASSERT_TRUE(fs::exists(c_thumb));
    exec(fmt::format("UPDATE detections SET state = 'validated', validated_species = 'Pica pica' "
                     "WHERE image_id = (SELECT id FROM images WHERE lr_id = '{}')",
                     a));

    fs::rename(root / "a.jpg", root / "sub" / "a-renamed.jpg");
    fs::remove(root / "c.jpg");
    write(root / "d.jpg", animal_jpeg(190));

    auto second = scan_now();
    ASSERT_EQ(second.status, BatchStatus::done) << second.to_json().dump();
    EXPECT_EQ(lr_id_at(root / "sub" / "a-renamed.jpg"), a);
    EXPECT_EQ(str("SELECT rel_dir FROM images WHERE lr_id = ?", db::params(a)), "sub");
    EXPECT_GT(count("SELECT COUNT(*) FROM detections d JOIN images i ON i.id = d.image_id "
                    "WHERE i.lr_id = ? AND d.state = 'validated' AND d.validated_species = 'Pica pica'",
                    db::params(a)),
              0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = ?", db::params(c)), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM changes WHERE lr_id = ? AND kind = 'photo_removed'", db::params(c)), 1);
    EXPECT_FALSE(fs::exists(c_thumb));
    EXPECT_NE(lr_id_at(root / "d.jpg"), "<null>");
    EXPECT_EQ(photos(), 3);
    EXPECT_EQ(str("SELECT ingested || '/' || moved || '/' || retired || '/' || unchanged || '/' || photos "
                  "FROM folder_scan_summary WHERE catalog = ?",
                  db::params(source)),
              "1/1/1/1/3");

    // The deleted file comes back: it is a photo again, under a new id.
    write(root / "c.jpg", animal_jpeg(200));
    auto third = scan_now();
    ASSERT_EQ(third.status, BatchStatus::done);
    EXPECT_EQ(photos(), 4);
    EXPECT_NE(lr_id_at(root / "c.jpg"), "<null>");
    EXPECT_EQ(count("SELECT ingested FROM folder_scan_summary WHERE catalog = ?", db::params(source)), 1);
}

// The heartbeat during a real scan: the record's progress moves towards a
// known total, an idle batch whose folder goes away says so, and once the
// scan is over the heartbeat is idle. The writer is held mid-scan to keep
// the scan still: the heartbeat answers all the same, since it reads no
// database.
TEST_F(FolderScanTest, HeartbeatFollowsAScanAndIsIdleAfterIt) {
    quillo_test::load_tiny_detector(state);
    exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('scan_workers', '1')");
    constexpr int kPhotos = 10;
    for (int i = 0; i < kPhotos; ++i) write(root / fmt::format("p{:02}.jpg", i), animal_jpeg(100 + 10 * i));

    std::optional<BatchState> settled;
    {
        // The heartbeat's members and the server keep copies of the state;
        // they go before the fixture checks that the runners let go of it.
        ServerState served_state = state;
        served_state.heartbeat_members = std::make_shared<heartbeat::Members>();
        register_heartbeat_members(served_state);
        auto served = quillo_test::serve_routes(served_state);
        ASSERT_NE(served.port, 0);
        quillo_test::Client client(served.port);
        auto beat = [&] {
            auto r = client.get("/heartbeat");
            EXPECT_EQ(r.status, 200) << r.body;
            return nlohmann::json::parse(r.body);
        };
        Request req;
        req.path = "/heartbeat";

        nlohmann::json before = beat();
        EXPECT_EQ(before["rerunActive"], false);
        EXPECT_EQ(before["idleFor"], nullptr);
        EXPECT_EQ(before["waiting"], nullptr);
        EXPECT_EQ(before["modelReady"], true);
        EXPECT_EQ(before["bioclipReady"], false);

        queue_folder_scan(state, source, root.string(), false, {});
        ASSERT_TRUE(eventually([&] {
            const auto b = heartbeat::build(served_state, req);
            return b["rerunActive"] == true && b["current"].get<std::uint64_t>() >= 1;
        }));
        std::uint64_t held_at = 0;
        {
            auto writer = state.writer->lock();
            const nlohmann::json during = beat();
            held_at = during["current"].get<std::uint64_t>();
            EXPECT_GE(held_at, 1u) << during.dump();
            EXPECT_LT(held_at, static_cast<std::uint64_t>(kPhotos)) << during.dump();
            EXPECT_EQ(during["total"], kPhotos) << during.dump();
            EXPECT_EQ(during["rerunActive"], true);
            ASSERT_TRUE(during["filename"].is_string()) << during.dump();
            EXPECT_TRUE(during["filename"].get<std::string>().starts_with(root.string())) << during.dump();
            ASSERT_TRUE(during["idleFor"].is_number_unsigned()) << during.dump();
            EXPECT_EQ(during["waiting"], nullptr);

            // No progress for a minute, and the batch's root does not
            // answer. (The photo in flight has its file open already, so
            // the root the batch names is moved rather than the folder.)
            const std::string unplugged = (tmp / "unplugged").string();
            state.batches->batch.with([&](BatchState& b) {
                b.started_at -= 120;
                b.source_path = unplugged;
            });
            state.identify->processing_progress.with([](ProcessingProgress& p) { p.updated_at -= 60; });
            EXPECT_TRUE(eventually([&] { return beat()["waiting"] == "source"; })) << beat().dump();
            EXPECT_GE(beat()["idleFor"].get<std::uint64_t>(), 60u);
            state.batches->batch.with([&](BatchState& b) { b.source_path = root.string(); });
        }

        // Released, the scan moves on and ends.
        ASSERT_TRUE(eventually([&] {
            const auto b = batch();
            return b.status == BatchStatus::done || b.status == BatchStatus::cancelled;
        }));
        settled = batch();
        const nlohmann::json after = beat();
        EXPECT_EQ(after["rerunActive"], false) << after.dump();
        EXPECT_EQ(after["idleFor"], nullptr) << after.dump();
        EXPECT_EQ(after["waiting"], nullptr) << after.dump();
        EXPECT_GT(after["current"].get<std::uint64_t>(), held_at) << after.dump();
        EXPECT_EQ(after["total"], kPhotos) << after.dump();

        // The boxes left unnamed (no species identifier here) are the backlog.
        const std::int64_t unnamed = [&] {
            auto r = state.read_pool->lock();
            return detections::count_unclassified_images(*r, state.mirrors->rtdetr_min_confidence.get());
        }();
        EXPECT_GT(unnamed, 0);
        state.species->backlog_counted_at.store(0);
        EXPECT_TRUE(eventually([&] { return beat()["bioclipPending"] == unnamed; })) << beat().dump();
    }
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->status, BatchStatus::done) << settled->to_json().dump();
    EXPECT_EQ(photos(), kPhotos);
}

// Photos named in Latin-1, in a folder named in Latin-1, are read and
// analysed: the stored path is text that reads back to the real bytes.
// (Enough of them that a read failure for each would trip the breaker.)
TEST_F(FolderScanTest, PhotosWhoseNamesAreNotUtf8AreAnalysed) {
    using quillo_core::path_text::path_text;
    quillo_test::load_tiny_detector(state);
    const std::string bytes_root = (tmp / "Oiseaux \xE9t\xE9").string();
    source = "Latin";
    exec("DELETE FROM catalogs");
    {
        auto w = state.writer->lock();
        ASSERT_TRUE(w->execute("INSERT INTO catalogs (name, path, kind) VALUES (?, ?, 'folder')",
                               db::params(source, path_text(bytes_root))));
    }
    std::vector<std::string> files;
    for (int i = 0; i < 26; ++i) files.push_back(fmt::format("{}/photo_\xE9t\xE9_{:02}.jpg", bytes_root, i));
    files.push_back(bytes_root + "/sous-dossier \xAB/photo.jpg");
    files.push_back(bytes_root + "/d\u00E9j\u00E0 UTF-8.jpg");
    for (std::size_t i = 0; i < files.size(); ++i) write(files[i], animal_jpeg(static_cast<std::uint8_t>(180 + i)));

    // The scan is handed the root as the source stores it: as text.
    const auto scan_text_root = [&] {
        queue_folder_scan(state, source, path_text(bytes_root), false, {});
        EXPECT_TRUE(eventually([&] {
            auto b = batch();
            return b.status == BatchStatus::done || b.status == BatchStatus::cancelled ||
                   b.status == BatchStatus::paused;
        }));
        EXPECT_TRUE(eventually([&] { return runners_gone(); }));
        return batch();
    };
    ASSERT_EQ(scan_text_root().status, BatchStatus::done) << batch().to_json().dump();
    EXPECT_EQ(photos(), static_cast<std::int64_t>(files.size()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_skips WHERE catalog = ?", db::params(source)), 0);
    for (const std::string& f : files) {
        const std::string id = str("SELECT lr_id FROM images WHERE lr_path = ?", db::params(path_text(f)));
        ASSERT_NE(id, "<null>") << path_text(f);
        EXPECT_GT(count("SELECT COUNT(*) FROM detections d JOIN images i ON i.id = d.image_id WHERE i.lr_id = ?",
                        db::params(id)),
                  0)
            << path_text(f);
    }
    EXPECT_EQ(str("SELECT rel_dir FROM images WHERE lr_path = ?", db::params(path_text(files[26]))),
              path_text("sous-dossier \xAB"));
    // A path that was UTF-8 already is stored as it always was.
    EXPECT_EQ(str("SELECT rel_dir FROM images WHERE lr_path = ?",
                  db::params(path_text(bytes_root) + "/d\u00E9j\u00E0 UTF-8.jpg")),
              "");

    // The next scan finds every photo where it was.
    ASSERT_EQ(scan_text_root().status, BatchStatus::done);
    EXPECT_EQ(count("SELECT unchanged FROM folder_scan_summary WHERE catalog = ?", db::params(source)),
              static_cast<std::int64_t>(files.size()));
    EXPECT_EQ(photos(), static_cast<std::int64_t>(files.size()));
}

// Links and special files met by the walk land in the source's skip report
// with their reason; the link to a photo of the source adds no second photo,
// and the FIFO (named like a photo) is never opened.
TEST_F(FolderScanTest, WalkSkipsAreReportedAndTheScanGoesOn) {
    quillo_test::load_tiny_detector(state);
    write(root / "a.jpg", animal_jpeg(220));
    write(tmp / "elsewhere" / "x.jpg", animal_jpeg(210));
    fs::create_symlink(root / "a.jpg", root / "alias.jpg");
    fs::create_symlink(tmp / "elsewhere" / "x.jpg", root / "out.jpg");
    fs::create_symlink(root / "loop.jpg", root / "loop.jpg");
    ASSERT_EQ(::mkfifo((root / "pipe.jpg").c_str(), 0600), 0);

    auto done = scan_now();
    ASSERT_EQ(done.status, BatchStatus::done) << done.to_json().dump();
    EXPECT_EQ(photos(), 1);
    EXPECT_NE(lr_id_at(root / "a.jpg"), "<null>");
    EXPECT_EQ(str("SELECT string_agg(reason || ' ' || label, ', ' ORDER BY label) FROM analysis_skips "
                  "WHERE catalog = ? AND lr_id = ''",
                  db::params(source)),
              fmt::format("symlink_loop {}, symlink_outside_source {}, fifo {}", (root / "loop.jpg").string(),
                          (root / "out.jpg").string(), (root / "pipe.jpg").string()));
}

// A scan that cannot trust what it sees applies nothing: the batch pauses
// with the reason and every held photo stays.
// A scan queued while the detector is still loading waits for the load:
// photos stored without boxes would never be analysed again.
TEST_F(FolderScanTest, AScanWaitsForTheDetectorStillLoading) {
    mark_detector_load_pending(*state.detector_slot);
    write(root / "a.jpg", animal_jpeg(220));
    queue_folder_scan(state, source, root.string(), false, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(photos(), 0);
    EXPECT_EQ(batch().status, BatchStatus::running);

    quillo_test::load_tiny_detector(state);
    {
        std::lock_guard lock(state.detector_slot->mu);
        state.detector_slot->load_pending = false;
    }
    state.detector_slot->load_ended.notify_all();
    ASSERT_TRUE(eventually([&] { return batch().status == BatchStatus::done && runners_gone(); }));
    ASSERT_EQ(photos(), 1);
    EXPECT_GT(count("SELECT COUNT(*) FROM detections d JOIN images i ON i.id = d.image_id WHERE i.catalog = ?",
                    db::params(source)),
              0);
}

TEST_F(FolderScanTest, ImplausibleOrUnreadableScansAreRefused) {
    struct Case {
        const char* name;
        int held;
        std::function<void(FolderScanTest&)> change;
        std::string halted;  // prefix; empty: the scan goes through
        std::int64_t photos_after;
    };
    const std::vector<Case> cases = {
        {"every file gone", 3,
         [](FolderScanTest& t) {
             for (int i = 0; i < 3; ++i) fs::remove(t.root / fmt::format("p{:02}.jpg", i));
         },
         "source_vanished: 3", 3},
        {"half of ten gone", 10,
         [](FolderScanTest& t) {
             for (int i = 0; i < 5; ++i) fs::remove(t.root / fmt::format("p{:02}.jpg", i));
         },
         "source_mass_loss: 5/10", 10},
        {"another disk with as many files", 10,
         [](FolderScanTest& t) {
             for (int i = 0; i < 10; ++i)
                 t.write(t.root / fmt::format("other{:02}.jpg", i), {0xFF, 0xD8, 0x01, static_cast<std::uint8_t>(i)});
             for (int i = 0; i < 10; ++i) fs::remove(t.root / fmt::format("p{:02}.jpg", i));
         },
         "source_replaced: 10/10", 10},
        {"four of ten gone", 10,
         [](FolderScanTest& t) {
             for (int i = 0; i < 4; ++i) fs::remove(t.root / fmt::format("p{:02}.jpg", i));
         },
         "", 6},
        {"nine of nine gone while other files remain", 9,
         [](FolderScanTest& t) {
             // Written first, so it cannot reuse a deleted file's inode
             // (a reused inode reads as a move).
             t.write(t.root / "new.jpg", {0xFF, 0xD8, 0x02});
             for (int i = 0; i < 9; ++i) fs::remove(t.root / fmt::format("p{:02}.jpg", i));
         },
         "", 0},
        {"the root is gone", 2, [](FolderScanTest& t) { fs::remove_all(t.root); }, "source_not_found: ", 2},
        {"the known photos cannot be read", 2,
         [](FolderScanTest& t) {
             t.exec("ALTER TABLE images RENAME COLUMN dxo_pending TO dxo_pending_old");
             t.write(t.root / "new.jpg", {0xFF, 0xD8, 0x03});
         },
         "known_photos_unreadable: ", 2},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use_source(fmt::format("case{}", n++));
        hold_files(c.held);
        c.change(*this);

        auto b = scan_now();
        if (std::string(c.name) == "the known photos cannot be read")
            exec("ALTER TABLE images RENAME COLUMN dxo_pending_old TO dxo_pending");
        if (c.halted.empty()) {
            EXPECT_EQ(b.status, BatchStatus::done) << b.to_json().dump();
            EXPECT_EQ(b.halted, "");
        } else {
            EXPECT_EQ(b.status, BatchStatus::paused) << b.to_json().dump();
            EXPECT_EQ(b.control, BatchControl::pause);
            EXPECT_TRUE(b.halted.starts_with(c.halted)) << b.halted;
            // A refusal writes no summary.
            EXPECT_EQ(count("SELECT COUNT(*) FROM folder_scan_summary WHERE catalog = ?", db::params(source)), 0);
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE catalog = ? AND lr_id LIKE 'fp:known%'", db::params(source)),
                  c.photos_after)
            << str("SELECT string_agg(lr_id || ' ' || lr_path, ', ') FROM images WHERE catalog = ?", db::params(source));
        release_refused();
    }
}

// A refused scan holds the queue until the user acts: "resume" scans again
// from the start, "cancel" ends the batch and the next one starts.
TEST_F(FolderScanTest, ARefusedScanWaitsForTheUser) {
    fs::remove_all(root);
    auto b = scan_now();
    ASSERT_EQ(b.status, BatchStatus::paused) << b.to_json().dump();
    EXPECT_TRUE(b.halted.starts_with("source_not_found: ")) << b.halted;

    fs::create_directories(root);
    write(root / "a.jpg", {0x00, 0x01});
    state.batches->batch.with([](BatchState& b) {
        b.control = BatchControl::run;
        b.status = BatchStatus::running;
        b.halted.clear();
    });
    ASSERT_TRUE(eventually([&] { return batch().status == BatchStatus::done && runners_gone(); }))
        << batch().to_json().dump();
    EXPECT_EQ(count("SELECT photos FROM folder_scan_summary WHERE catalog = ?", db::params(source)), 1);

    fs::remove_all(root);
    b = scan_now();
    ASSERT_EQ(b.status, BatchStatus::paused);
    const std::string first = source;
    use_source("Next");
    queue_folder_scan(state, source, root.string(), false, {});
    state.batches->batch.with([](BatchState& b) {
        b.control = BatchControl::cancel;
        b.status = BatchStatus::cancelled;
    });
    ASSERT_TRUE(eventually([&] {
        auto now = batch();
        return now.name == "Next" && now.status == BatchStatus::done && runners_gone();
    })) << batch().to_json().dump();
    EXPECT_EQ(count("SELECT COUNT(*) FROM folder_scan_summary WHERE catalog = ?", db::params(first)), 1);
}

// A file first dropped on the application and later found in the folder
// moves to the folder source with its analysis; it is not ingested again.
TEST_F(FolderScanTest, DroppedFilesAreTakenOverNotIngestedAgain) {
    const fs::path p = root / "trip" / "fox.jpg";
    write(p, {0xFF, 0xD8, 0x09});
    hold(p, "if:fox", std::string(kIndependentCatalog));
    exec("INSERT INTO detections (image_id, state, validated_species) "
         "SELECT id, 'validated', 'Vulpes vulpes' FROM images WHERE lr_id = 'if:fox'");

    auto b = scan_now();
    ASSERT_EQ(b.status, BatchStatus::done) << b.to_json().dump();
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 1);
    EXPECT_EQ(str("SELECT catalog || '|' || rel_dir FROM images WHERE lr_id = 'if:fox'"), "Birds|trip");
    EXPECT_EQ(count("SELECT COUNT(*) FROM detections WHERE validated_species = 'Vulpes vulpes'"), 1);
    // It left its drop session for the scan's own.
    EXPECT_EQ(str("SELECT s.source FROM images i JOIN sessions s ON s.id = i.session_id WHERE i.lr_id = 'if:fox'"),
              "folder_scan");
}

// Only the chosen folder is ingested or retired.
TEST_F(FolderScanTest, ASelectionLimitsIngestAndRetirement) {
    for (int i = 0; i < 2; ++i) {
        write(root / "keep" / fmt::format("k{}.jpg", i), {0xFF, 0xD8, static_cast<std::uint8_t>(i)});
        hold(root / "keep" / fmt::format("k{}.jpg", i), fmt::format("fp:keep{}", i), source);
        write(root / "pick" / fmt::format("s{}.jpg", i), {0xFF, 0xD8, static_cast<std::uint8_t>(10 + i)});
        hold(root / "pick" / fmt::format("s{}.jpg", i), fmt::format("fp:pick{}", i), source);
    }
    fs::remove(root / "keep" / "k0.jpg");
    fs::remove(root / "pick" / "s0.jpg");

    auto b = scan_now(false, {"d:pick"});
    ASSERT_EQ(b.status, BatchStatus::done) << b.to_json().dump();
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = 'fp:keep0'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = 'fp:pick0'"), 0);

    // A selection of nothing but malformed ids never becomes a whole-folder scan.
    auto bad = scan_now(false, {"x:nothing"});
    EXPECT_EQ(bad.status, BatchStatus::done);
    EXPECT_TRUE(bad.halted.starts_with("invalid_selection")) << bad.halted;
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = 'fp:keep0'"), 1);
}

// Excluded folders are neither walked nor retired: their photos are parked.
TEST_F(FolderScanTest, ExcludedFoldersAreSkippedAndTheirPhotosParked) {
    write(root / "a.jpg", {0x00, 0x01});
    write(root / "skip" / "new.jpg", {0x00, 0x02});
    write(root / "skip" / "held.jpg", {0x00, 0x03});
    hold(root / "skip" / "held.jpg", "fp:held", source);
    exec("INSERT INTO source_exclusions (catalog, rel_dir) VALUES ('Birds', 'skip')");

    auto b = scan_now();
    ASSERT_EQ(b.status, BatchStatus::done) << b.to_json().dump();
    // Only a.jpg was tried (and failed to decode).
    EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_skips WHERE catalog = 'Birds'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = 'fp:held'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM parked_images WHERE lr_id = 'fp:held'"), 1);
    EXPECT_EQ(count("SELECT retired FROM folder_scan_summary WHERE catalog = 'Birds'"), 0);
}

// --- the ingest workers ------------------------------------------------------

struct FolderWorkers : FolderScanTest {
    std::uint64_t seq = 0;

    void running_batch() {
        seq = state.batches->batch_seq.fetch_add(1);
        state.batches->batch.with([&](BatchState& b) {
            b = BatchState{};
            b.status = BatchStatus::running;
            b.kind = "folder";
            b.seq = seq;
        });
    }
    std::unique_ptr<FolderIngest> work(int n) {
        auto w = std::make_unique<FolderIngest>(std::vector<std::string>{}, std::chrono::steady_clock::now());
        w->source = source;
        w->session_id = 1;
        w->seq = seq;
        w->offset = 2;
        for (int i = 0; i < n; ++i) {
            auto p = root / fmt::format("broken{}.jpg", i);
            write(p, {0x00, 0x01, static_cast<std::uint8_t>(i)});
            w->items.push_back(scan::IngestItem{fmt::format("fp:b{}", i), p.string(), "", 1, 3, 100u + i});
        }
        w->read_excluded = [] { return quillo_core::Result<std::vector<std::string>>(std::vector<std::string>{}); };
        return w;
    }
    std::int64_t skips() { return count("SELECT COUNT(*) FROM analysis_skips"); }
};

TEST_F(FolderWorkers, EveryItemIsTakenOnceAndAnUndecodableRawFallsBackToItsJpeg) {
    quillo_test::load_tiny_detector(state);
    running_batch();
    auto w = work(10);
    // A RAW that cannot be decoded, with the JPEG of its pair set aside.
    const fs::path raw = root / "pair.NEF", jpeg = root / "pair.jpg";
    write(raw, {0x00, 0x02});
    write(jpeg, animal_jpeg(220));
    struct stat st {};
    ::stat(jpeg.c_str(), &st);
    scan::ScannedFile companion{std::nullopt, std::nullopt, jpeg.string(), "", static_cast<std::uint64_t>(st.st_mtime),
                                static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino)};
    w->items.push_back(scan::IngestItem{"fp:raw", raw.string(), "", 1, 2, 999});
    w->fallbacks.emplace(raw.string(), companion);

    run_folder_ingest_workers(state, *w, 3);

    EXPECT_EQ(count("SELECT COUNT(DISTINCT lr_id) FROM analysis_skips WHERE lr_id LIKE 'fp:b%'"), 10);
    EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_skips WHERE lr_id LIKE 'fp:b%'"), 10);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = ?", db::params(scan::companion_ingest(companion).lr_id)),
              1);
    EXPECT_EQ(batch().done, 2u + 11u);
    auto progress = state.identify->processing_progress.with([](const ProcessingProgress& p) { return p; });
    EXPECT_EQ(progress.max_index, 2u + 11u);
    EXPECT_EQ(progress.total, 2u + 11u);
}

TEST_F(FolderWorkers, CancelAndAnotherBatchStopTheWorkers) {
    for (const char* how : {"cancel", "another batch"}) {
        SCOPED_TRACE(how);
        running_batch();
        auto w = work(4);
        if (std::string(how) == "cancel")
            state.batches->batch.with([](BatchState& b) { b.control = BatchControl::cancel; });
        else
            running_batch();  // the scan's seq is now stale
        const auto before = skips();
        run_folder_ingest_workers(state, *w, 3);
        EXPECT_EQ(skips(), before);
        EXPECT_EQ(w->next.load(), 0u);
        EXPECT_EQ(batch().done, 0u);
    }
}

TEST_F(FolderWorkers, PausedWorkersClaimNothingUntilResumed) {
    running_batch();
    state.batches->batch.with([](BatchState& b) {
        b.control = BatchControl::pause;
        b.status = BatchStatus::paused;
    });
    auto w = work(5);
    std::jthread runner([&] { run_folder_ingest_workers(state, *w, 2); });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(w->next.load(), 0u);
    state.batches->batch.with([](BatchState& b) {
        b.control = BatchControl::run;
        b.status = BatchStatus::running;
    });
    runner.join();
    EXPECT_EQ(w->finished.load(), 5u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_skips WHERE lr_id LIKE 'fp:b%'"), 5);
}

TEST_F(FolderWorkers, AFolderExcludedDuringTheScanIsSkippedOnceTheListIsReRead) {
    using quillo_core::Result;
    struct Case {
        const char* name;
        std::vector<std::string> before;
        std::function<Result<std::vector<std::string>>()> reread;
    };
    const std::vector<Case> cases = {
        {"newly excluded", {}, [] { return Result<std::vector<std::string>>(std::vector<std::string>{"late"}); }},
        {"a failed re-read keeps the list", {"late"},
         [] { return Result<std::vector<std::string>>(quillo_core::fail("database gone")); }},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        running_batch();
        // Stamped long ago, so the first claim re-reads the list.
        FolderIngest w(c.before, std::chrono::steady_clock::now() - std::chrono::seconds(10));
        w.source = source;
        w.seq = seq;
        w.read_excluded = c.reread;
        for (int i = 0; i < 4; ++i) {
            auto p = root / fmt::format("r{}-{}.jpg", round, i);
            write(p, {0x00, static_cast<std::uint8_t>(i)});
            w.items.push_back(scan::IngestItem{fmt::format("fp:r{}-{}", round, i), p.string(), i < 2 ? "late" : "", 1,
                                               2, 500u + i});
        }
        run_folder_ingest_workers(state, w, 2);
        EXPECT_EQ(w.finished.load(), 4u);
        EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_skips WHERE lr_id LIKE ?",
                        db::params(fmt::format("fp:r{}-%", round))),
                  2);
        ++round;
    }
}

// --- removal -------------------------------------------------------------------

TEST_F(FolderScanTest, RemovalDeletesExactlyTheNamedPhotos) {
    exec("INSERT INTO images (lr_id, catalog) VALUES ('fp:O''Hara', 'Birds'), ('fp:keep', 'Birds')");
    exec("INSERT INTO detections (image_id, state) SELECT id, 'to_review' FROM images");
    auto w = state.writer->lock();
    auto none = remove_images_by_lr_ids(w.conn(), *state.journal_writes, {});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->images, 0u);
    auto r = remove_images_by_lr_ids(w.conn(), *state.journal_writes, {"fp:O'Hara", "fp:absent"});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->images, 1u);
    EXPECT_EQ(r->detections, 1u);
    auto left = w->query_str("SELECT string_agg(lr_id, ',') FROM images");
    ASSERT_TRUE(left && *left);
    EXPECT_EQ(**left, "fp:keep");
    auto journaled = w->query_i64("SELECT COUNT(*) FROM changes WHERE kind = 'photo_removed'");
    ASSERT_TRUE(journaled && *journaled);
    EXPECT_EQ(**journaled, 1);
}

}  // namespace
