// The direct analysis of a catalog with Lightroom Classic closed, run on a
// real server state over catalogs that tools/make_lrcat builds; the sqlite3
// tool changes the catalog and its previews between runs, as the user's
// Lightroom Classic would.
#include "app/lightroom/direct_run.h"
#include "app/lightroom/lrcat_metadata.h"
#include "app/models/detector_slot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/batch/batch_resume.h"
#include "app/analysis/identify_session.h"
#include "app/batch/batch_state.h"
#include "app/batch/plugin_link.h"
#include "app/runtime/events.h"
#include "app/sources/sources_context.h"
#include "core/lightroom/catalog_open.h"
#include "core/lightroom/previews.h"
#include "core/places/bundled_tables.h"
#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "support/eventually.h"
#include "support/test_support.h"
#include "tests/app/analysis/ingest_support.h"
#include "tests/app/bridge/heartbeat_now.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/core/decode/image_source/fixtures.h"
#include "tests/core/lightroom/lrcat_fixture.h"

namespace {

using namespace quillo_tauri::server;
namespace fs = std::filesystem;
namespace lr = quillo_core::lrcat;
using quillo_test::lrcat::cli_rows;
using quillo_test::lrcat::make_catalog;

struct DirectRunTest : ::testing::Test {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    ServerState state;
    quillo_test::IngestDb db{state};
    fs::path catalog;
    std::uint64_t seq = 100;

    void SetUp() override {
        QUILLO_NEED_FIXTURES(quillo_test::lrcat::missing_lrcat_tools());
        fs::create_directories(tmp.path() / "app");
        state = quillo_test::open_ingest_state(tmp.path() / "app");
        quillo_test::load_tiny_detector(state);
    }
    // A catalog of `photos` photos whose previews are 900 x 600 JPEGs (of a
    // white frame with `white`, which the tiny detector sees boxes in).
    void build_catalog(int photos, std::vector<std::string> extra = {}, bool white = false) {
        const auto f = white ? quillo_test::grey_frame(900, 600, 255) : quillo_test::textured_frame(900, 600, 220);
        const auto jpeg = fixtures::encode_jpeg(f.rgba, 900, 600);
        const fs::path j = tmp.path() / "preview.jpg";
        std::ofstream(j, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()),
                                                 static_cast<std::streamsize>(jpeg.size()));
        std::vector<std::string> args{"--photos", std::to_string(photos), "--lrprev-jpegs", j.string(),
                                      "--lrprev-count", std::to_string(photos)};
        args.insert(args.end(), extra.begin(), extra.end());
        auto c = make_catalog(tmp.path() / "cat", args, "Cat");
        ASSERT_TRUE(c);
        catalog = *c;
    }
    fs::path previews_db() const { return catalog.parent_path() / "Cat Previews.lrdata" / "previews.db"; }

    // Dispatches a Lightroom batch as the dispatcher does and runs it.
    BatchState run(const std::string& scope) {
        ++seq;
        state.batches->batch.with([&](BatchState& b) {
            b = BatchState{};
            b.kind = "lr";
            b.name = "Cat";
            b.status = BatchStatus::running;
            b.seq = seq;
        });
        run_lrcat_scan(SourcesContext(state), LrcatScanArgs{"Cat", catalog.string(), scope, {}, seq});
        return state.batches->batch.get();
    }
    std::set<std::string> stored() {
        std::set<std::string> out;
        auto w = state.writer->lock();
        auto rows = w->query("SELECT lr_id FROM images WHERE catalog = 'Cat'");
        EXPECT_TRUE(rows);
        if (rows)
            (void)rows->for_each([&](const quillo_core::db::Row& r) {
                out.insert(r.str(0));
                return true;
            });
        return out;
    }
    std::vector<std::string> catalog_ids(const std::string& where = "1") {
        std::vector<std::string> out;
        for (const auto& r : cli_rows(catalog, "SELECT id_global FROM Adobe_images WHERE " + where + " ORDER BY id_local"))
            out.push_back(r["id_global"].get<std::string>());
        return out;
    }
};

TEST_F(DirectRunTest, AnalysesEveryPhotoThenOnlyWhatChangedInTheCatalog) {
    build_catalog(24);
    // The photos make_lrcat gives a preview entry, by the previews database itself.
    const auto with_preview = cli_rows(previews_db(), "SELECT imageId, digest FROM ImageCacheEntry");
    std::set<std::string> expected;
    std::map<std::string, std::string> digest_of;
    for (const auto& r : with_preview) {
        auto id = catalog_ids(fmt::format("id_local = {}", r["imageId"].get<int>()));
        ASSERT_EQ(id.size(), 1u);
        expected.insert(id[0]);
        digest_of[id[0]] = r["digest"].get<std::string>();
    }
    const std::uint64_t without = 24 - expected.size();
    ASSERT_GT(without, 0u) << "the fixture must hold photos without pixels";

    BatchState b = run("all");
    EXPECT_EQ(b.status, BatchStatus::done);
    EXPECT_EQ(b.kind, "lrcat");
    EXPECT_EQ(b.total, 24u);
    EXPECT_EQ(b.done, 24u);
    EXPECT_EQ(b.skipped, without);
    EXPECT_EQ(b.sent, 24u - without);
    EXPECT_EQ(b.master_reads, 0u);
    EXPECT_EQ(stored(), expected);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM analysis_skips WHERE catalog = 'Cat' AND reason = 'no_pixels'"),
              static_cast<std::int64_t>(without));
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM sessions WHERE catalog = 'Cat' AND source = 'lr_direct'"), 1);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM images WHERE catalog = 'Cat' AND session_id = "
                       "(SELECT id FROM sessions WHERE source = 'lr_direct')"),
              static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(db.count("SELECT total FROM source_coverage WHERE catalog = 'Cat'"), 24);
    for (const auto& [id, digest] : digest_of)
        EXPECT_EQ(db.str(fmt::format("SELECT develop_sig FROM images WHERE lr_id = '{}'", id)), "d:" + digest) << id;

    // Nothing changed: the ordinary run analyses no stored photo again; only
    // the photos never stored are tried again, and still have no pixels.
    b = run("new");
    EXPECT_EQ(b.status, BatchStatus::done);
    EXPECT_EQ(b.total, without);
    EXPECT_EQ(b.skipped, without);
    EXPECT_EQ(b.sent, 0u);
    EXPECT_EQ(stored(), expected);

    // Lightroom Classic rendered one photo again: a new digest, its preview
    // file renamed with it. Only that photo is analysed again.
    const auto first = with_preview[0];
    const std::string uuid = cli_rows(previews_db(), fmt::format("SELECT uuid FROM ImageCacheEntry WHERE imageId = {}",
                                                                 first["imageId"].get<int>()))[0]["uuid"];
    const std::string old_digest = first["digest"], new_digest = "0badf00d";
    const fs::path companion = previews_db().parent_path();
    fs::rename(*lr::lrprev_path(companion, uuid, old_digest), *lr::lrprev_path(companion, uuid, new_digest));
    ASSERT_TRUE(quillo_test::command_output(
        {"sqlite3", previews_db().string(),
         fmt::format("UPDATE ImageCacheEntry SET digest = '{}' WHERE imageId = {}", new_digest,
                     first["imageId"].get<int>())}));
    b = run("new");
    EXPECT_EQ(b.total, without + 1);
    EXPECT_EQ(b.sent, 1u);
    const std::string changed = catalog_ids(fmt::format("id_local = {}", first["imageId"].get<int>()))[0];
    EXPECT_EQ(db.str(fmt::format("SELECT develop_sig FROM images WHERE lr_id = '{}'", changed)), "d:" + new_digest);
}

// A run started right after launch, while the detector's load is still
// held, waits for it: once it has loaded, every photo ends with its boxes.
// A run with no detector at all stores none of its photos as analysed, so
// the next ordinary run analyses them. The previews are textured: a
// uniform one of a raw photo is a preview never rendered, which the
// blank-frame gate turns away before any detector is asked.
TEST_F(DirectRunTest, PhotosAreAnalysedOnlyByALoadedDetector) {
    build_catalog(8);
    std::set<std::string> with_pixels;
    for (const auto& r : cli_rows(previews_db(), "SELECT imageId FROM ImageCacheEntry"))
        with_pixels.insert(catalog_ids(fmt::format("id_local = {}", r["imageId"].get<int>()))[0]);
    ASSERT_FALSE(with_pixels.empty());
    auto unload = [&] {
        std::lock_guard lock(state.detector_slot->mu);
        state.detector_slot->session.reset();
    };
    auto without_boxes = [&] {
        return db.count("SELECT COUNT(*) FROM images i WHERE catalog = 'Cat' AND NOT EXISTS "
                        "(SELECT 1 FROM detections d WHERE d.image_id = i.id)");
    };

    // No detector and none loading: nothing is stored as analysed.
    unload();
    BatchState b = run("all");
    EXPECT_EQ(b.status, BatchStatus::done);
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM analysis_skips WHERE catalog = 'Cat' AND reason = "
                       "'detector_not_loaded'"),
              static_cast<std::int64_t>(with_pixels.size()));

    // The launch load is held while a run starts, then ends.
    mark_detector_load_pending(*state.detector_slot);
    std::thread runner([&] { b = run("new"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_TRUE(stored().empty());
    quillo_test::load_tiny_detector(state);
    {
        std::lock_guard lock(state.detector_slot->mu);
        state.detector_slot->load_pending = false;
    }
    state.detector_slot->load_ended.notify_all();
    runner.join();
    EXPECT_EQ(b.status, BatchStatus::done);
    EXPECT_EQ(stored(), with_pixels);
    EXPECT_EQ(without_boxes(), 0);
}

TEST_F(DirectRunTest, RetiresDeletedPhotosOnlyFromATrustedPlausibleRead) {
    build_catalog(6, {"--no-previews"});
    const auto ids = catalog_ids();
    ASSERT_EQ(ids.size(), 6u);
    struct Case {
        const char* name;
        std::size_t in_catalog;  // stored photos the catalog still holds
        std::size_t gone;        // stored photos deleted from it
        const char* hold;        // "wal", "lock" or ""
        bool retired;
    };
    const Case cases[] = {
        {"9 known, all deleted: below the proportion floor", 0, 9, "", true},
        {"10 known, 5 deleted: implausible", 5, 5, "", false},
        {"10 known, 4 deleted", 6, 4, "", true},
        {"a write-ahead log beside the catalog", 6, 4, "wal", false},
        {"the catalog held open by Lightroom Classic", 6, 4, "lock", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db.exec("DELETE FROM detections; DELETE FROM images; DELETE FROM changes");
        std::set<std::string> kept, gone;
        for (std::size_t i = 0; i < c.in_catalog; ++i) kept.insert(ids[i]);
        for (std::size_t i = 0; i < c.gone; ++i) gone.insert(fmt::format("DELETED-{}", i));
        for (const auto& id : kept) db.exec(fmt::format("INSERT INTO images (lr_id, catalog) VALUES ('{}', 'Cat')", id));
        for (const auto& id : gone) db.exec(fmt::format("INSERT INTO images (lr_id, catalog) VALUES ('{}', 'Cat')", id));
        db.exec("INSERT INTO detections (image_id, state) SELECT id, 'validated' FROM images");

        const fs::path wal = lr::wal_path_of(catalog);
        std::optional<quillo_test::lrcat::Holder> holder;
        if (std::string_view(c.hold) == "wal") std::ofstream(wal) << "";
        if (std::string_view(c.hold) == "lock") {
            holder.emplace(catalog, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                                    "UPDATE Adobe_images SET rating = 5 WHERE id_local = 1; COMMIT;");
            ASSERT_TRUE(holder->ok());
        }
        const BatchState b = run("new");
        holder.reset();
        fs::remove(wal);
        EXPECT_EQ(b.status, BatchStatus::done);

        const std::set<std::string> now = stored();
        for (const auto& id : kept) EXPECT_TRUE(now.contains(id)) << id;
        for (const auto& id : gone) EXPECT_EQ(now.contains(id), !c.retired) << id;
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM changes WHERE kind = 'photo_removed'"),
                  c.retired ? static_cast<std::int64_t>(c.gone) : 0);
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM detections WHERE image_id NOT IN (SELECT id FROM images)"), 0);
    }
}

}  // namespace

namespace {

// With the analysis dump on, each analysed photo leaves its frame, the
// detector's 576 x 576 view and 224 x 224 crops of its strongest boxes as
// PNGs, which Pillow reads back: the view is Pillow's own bilinear resize
// of the frame, and the crops as many as the row's confidences allow.
TEST_F(DirectRunTest, AnalysisDumpWritesTheFrameTheDetectorViewAndTheCropsAsPngs) {
    build_catalog(2, {}, true);
    state.mirrors->diag_dump.set(true);
    EXPECT_EQ(run("all").status, BatchStatus::done);
    const fs::path dir = tmp.path() / "app" / "analysis_diag";
    ASSERT_TRUE(fs::exists(dir / "analysis_diag.csv"));

    const char* script = R"(
import csv, json, os, re, sys
from PIL import Image, ImageChops
d = sys.argv[1]
rows = list(csv.DictReader(open(os.path.join(d, 'analysis_diag.csv'), newline='', encoding='utf-8')))
out = []
for r in rows:
    frame = Image.open(os.path.join(d, r['frame_png'])); frame.load()
    key = r['frame_png'][len('direct_frame_'):-len('.png')]
    view = Image.open(os.path.join(d, 'direct_rtdetr_' + key + '.png')); view.load()
    want = frame.resize((576, 576), Image.BILINEAR)
    diff = ImageChops.difference(view.convert('RGBA'), want.convert('RGBA')).getextrema()
    confs = [float(c) for c in r['all_confs'].split(';') if c]
    crops = sorted(n for n in os.listdir(d) if n.startswith('direct_bioclip_' + key + '_det'))
    crop_facts = []
    for n in crops:
        im = Image.open(os.path.join(d, n)); im.load()
        crop_facts.append([int(re.match(r'.*_det(\d+)_', n).group(1)), im.size[0], im.size[1], im.mode,
                           [e[0] for e in im.convert('RGB').getextrema()]])
    out.append({'tag': r['tag'], 'mode': frame.mode, 'frame': [frame.size[0], frame.size[1]],
                'row_size': [int(r['frame_w']), int(r['frame_h'])], 'frame_min': [e[0] for e in frame.convert('RGB').getextrema()],
                'view': [view.size[0], view.size[1], view.mode], 'view_diff': max(e[1] for e in diff),
                'confs': confs, 'crops': crop_facts})
print(json.dumps(out))
)";
    auto printed = quillo_test::command_output({"/usr/bin/python3", "-c", script, dir.string()});
    ASSERT_TRUE(printed) << "python3-pil is missing";
    const auto got = nlohmann::json::parse(*printed);
    ASSERT_EQ(got.size(), 2u) << *printed;
    for (const auto& photo : got) {
        SCOPED_TRACE(photo.dump());
        EXPECT_EQ(photo["tag"], "direct");
        EXPECT_EQ(photo["mode"], "RGBA");
        EXPECT_EQ(photo["frame"], photo["row_size"]);
        // The 900 x 600 preview, turned upright by the catalog's orientation.
        auto sides = photo["frame"].get<std::vector<int>>();
        std::sort(sides.begin(), sides.end());
        EXPECT_EQ(sides, (std::vector<int>{600, 900}));
        EXPECT_EQ(photo["frame_min"], nlohmann::json::parse("[255, 255, 255]")) << "the white preview, unchanged";
        EXPECT_EQ(photo["view"], nlohmann::json::parse("[576, 576, \"RGBA\"]"));
        EXPECT_EQ(photo["view_diff"], 0) << "the view is the frame resized bilinearly";
        // Crops: the strongest boxes first, six at most, none below 0.2.
        std::size_t want = 0;
        for (const auto& c : photo["confs"]) {
            if (want == 6 || c.get<double>() < 0.2) break;
            ++want;
        }
        ASSERT_GT(want, 0u) << "the tiny detector sees boxes in a white frame";
        ASSERT_EQ(photo["crops"].size(), want);
        for (std::size_t i = 0; i < want; ++i) {
            const auto& c = photo["crops"][i];
            EXPECT_EQ(c[0], i);
            EXPECT_EQ(c[1], 224);
            EXPECT_EQ(c[2], 224);
            EXPECT_EQ(c[3], "RGBA");
            EXPECT_EQ(c[4], nlohmann::json::parse("[255, 255, 255]"));
        }
    }
}

TEST(DirectRunPlan, EachScopeSelectsItsPhotos) {
    // Photo k has id "Gk" and local id k; 1..4 have previews with digest "abd".
    using quillo_tauri::server::plan_direct_run;
    using quillo_tauri::server::StoredSig;
    std::vector<lr::LrcatPhoto> photos;
    lr::PreviewIndex previews;
    for (int k = 1; k <= 6; ++k) {
        lr::LrcatPhoto p;
        p.id_local = k;
        p.id_global = fmt::format("G{}", k);
        p.rejected = k == 6;
        photos.push_back(p);
        if (k <= 4) previews[k] = lr::PreviewEntry{"AAAA-1", "abd", std::nullopt};
    }
    const std::unordered_map<std::string, StoredSig> stored{
        {"G1", {"d:abc", std::nullopt}},  // analysed directly, preview changed since
        {"G2", {"d:abd", std::nullopt}},  // analysed directly, same preview
        {"G3", {"plugin-sig", "abc"}},     // sent by the plug-in, digest differs
        {"G5", {"d:abc", std::nullopt}},  // no preview entry now
        {"G6", {std::nullopt, std::nullopt}},
    };
    auto ids = [](const std::vector<lr::LrcatPhoto>& v) {
        std::string out;
        for (const auto& p : v) out += (out.empty() ? "" : ",") + p.id_global;
        return out;
    };
    struct Case {
        std::string scope;
        bool skip_rejected;
        std::string analyse, metadata;
        std::uint64_t unchanged;
    };
    const Case cases[] = {
        {"all", false, "G1,G2,G3,G4,G5,G6", "", 0},
        {"all", true, "G1,G2,G3,G4,G5", "", 0},
        // G4 is new; G1's preview changed; G3's signature is not ours to compare.
        {"new", false, "G1,G4", "", 4},
        {"", true, "G1,G4", "", 3},
        {"metadata", false, "", "G1,G2,G3,G5,G6", 6},
        {"metadata", true, "", "G1,G2,G3,G5", 5},
        {"refresh", false, "G1,G3,G4", "G2,G5,G6", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scope + (c.skip_rejected ? " skip rejected" : ""));
        const auto plan = plan_direct_run(c.scope, photos, c.skip_rejected, c.skip_rejected ? 1 : 0, previews, stored);
        EXPECT_EQ(ids(plan.analyse), c.analyse);
        EXPECT_EQ(ids(plan.metadata), c.metadata);
        EXPECT_EQ(plan.unchanged, c.unchanged);
    }
    // Without any stored row every photo is new to the ordinary run.
    EXPECT_EQ(ids(plan_direct_run("new", photos, false, 0, previews, {}).analyse), "G1,G2,G3,G4,G5,G6");
}

}  // namespace

namespace {

TEST_F(DirectRunTest, MetadataScopeCopiesTheCatalogsValuesInTranchesAndKeepsPlacesSetByHand) {
    build_catalog(2500, {"--no-previews", "--folders", "20"});
    // Every photo is known, with a position; the sqlite3 tool then gives the
    // catalog new ratings and removes every position.
    {
        const auto ids = catalog_ids();
        ASSERT_EQ(ids.size(), 2500u);
        auto w = state.writer->lock();
        auto app = quillo_core::db::Appender::create(w.conn(), "images");
        ASSERT_TRUE(app);
        for (const char* col : {"lr_id", "catalog", "lat", "lon", "country", "rating"}) ASSERT_TRUE(app->add_column(col));
        for (const auto& id : ids) ASSERT_TRUE(app->append_row(id, std::string("Cat"), 10.0, 20.0, std::string("Chad"), 1));
        ASSERT_TRUE(app->close());
    }
    db.exec("INSERT INTO detections (image_id, state, candidates_geo) SELECT id, 'to_review', '[]' FROM images");
    const std::string manual = catalog_ids("id_local = 1")[0], trip = catalog_ids("id_local = 2")[0];
    db.exec(fmt::format("UPDATE images SET location_manual = TRUE WHERE lr_id = '{}'", manual));
    db.exec(fmt::format("UPDATE images SET trip_id = 7 WHERE lr_id = '{}'", trip));
    ASSERT_TRUE(quillo_test::command_output(
        {"sqlite3", catalog.string(),
         "UPDATE Adobe_images SET rating = 1 + id_local % 5; DELETE FROM AgHarvestedExifMetadata"}));

    auto rx = state.events->subscribe();
    const BatchState b = run("metadata");
    EXPECT_EQ(b.status, BatchStatus::done);
    EXPECT_EQ(b.total, 2500u);
    EXPECT_EQ(b.done, 2500u);
    std::size_t data_changed = 0;
    for (auto r = rx.try_recv(); r.status == Received::Status::Event; r = rx.try_recv())
        data_changed += std::holds_alternative<UIEvent::DataChanged>(r.event->value) ? 1 : 0;
    // One per tranche (1000, 1000, 500) and one at the end of the run.
    EXPECT_EQ(data_changed, 4u);

    // The catalog's values, by the sqlite3 tool.
    std::map<std::string, int> rating_of;
    for (const auto& r : cli_rows(catalog, "SELECT id_global, rating FROM Adobe_images"))
        rating_of[r["id_global"].get<std::string>()] = r["rating"].get<int>();
    std::size_t checked = 0;
    {
        auto w = state.writer->lock();
        auto rows = w->query("SELECT lr_id, rating, lat IS NULL, country IS NULL FROM images WHERE catalog = 'Cat'");
        ASSERT_TRUE(rows);
        ASSERT_TRUE(rows->for_each([&](const quillo_core::db::Row& r) {
            const std::string id = r.str(0);
            EXPECT_EQ(r.opt_i64(1), rating_of.at(id)) << id;
            const bool kept = id == manual || id == trip;
            EXPECT_EQ(r.opt_bool(2), !kept) << id;
            ++checked;
            return true;
        }));
    }
    EXPECT_EQ(checked, 2500u);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM detections WHERE candidates_geo IS NOT NULL"), 2);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM images WHERE catalog = 'Cat' AND session_id IS NOT NULL"), 0)
        << "nothing was analysed";
}

}  // namespace

namespace {

TEST_F(DirectRunTest, ARestoredRunStartsPausedAndAResumedOneSkipsWhatWasAnalysedSinceTheRequest) {
    build_catalog(24);
    const std::string key = batch_resume::lrcat_key("Cat", "all", {});
    state.batches->paused_on_restore.with([&](std::set<std::string>& keys) { keys.insert(key); });

    // Restored after a quit: it waits paused, and a cancel ends it with its
    // resume record kept.
    ++seq;
    state.batches->batch.with([&](BatchState& b) {
        b = BatchState{};
        b.kind = "lr";
        b.status = BatchStatus::running;
        b.seq = seq;
    });
    std::thread runner([&] { run_lrcat_scan(SourcesContext(state), LrcatScanArgs{"Cat", catalog.string(), "all", {}, seq}); });
    EXPECT_TRUE(quillo_test::eventually([&] {
        const BatchState b = state.batches->batch.get();
        return b.status == BatchStatus::paused && b.total == 24;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(state.batches->batch.get().done, 0u) << "nothing is analysed while paused";
    state.batches->batch.with([](BatchState& b) { b.control = BatchControl::cancel; });
    runner.join();
    BatchState b = state.batches->batch.get();
    EXPECT_EQ(b.status, BatchStatus::cancelled);
    EXPECT_LT(b.done, b.total);
    EXPECT_EQ(db.count(fmt::format("SELECT COUNT(*) FROM batch_resume WHERE key = '{}'", key)), 1);

    // Five photos were analysed since the request began (by the plug-in, say):
    // the resumed run counts them as done and analyses the others.
    const auto ids = catalog_ids();
    for (int i = 0; i < 5; ++i)
        db.exec(fmt::format("INSERT INTO images (lr_id, catalog, analyzed_at) VALUES ('{}', 'Cat', CAST(now() AS "
                            "TIMESTAMP))",
                            ids[static_cast<std::size_t>(i)]));
    b = run("all");
    EXPECT_EQ(b.status, BatchStatus::done);
    EXPECT_EQ(b.resumed_from, 5u);
    EXPECT_EQ(b.done, 24u);
    std::string five;
    for (int i = 0; i < 5; ++i) five += fmt::format("{}'{}'", i ? "," : "", ids[static_cast<std::size_t>(i)]);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM images WHERE session_id IS NULL AND lr_id IN (" + five + ")"), 5)
        << "the photos analysed since the request are not analysed again";
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM images WHERE catalog = 'Cat' AND session_id IS NOT NULL"),
              static_cast<std::int64_t>(19 - b.skipped));
    EXPECT_EQ(db.count(fmt::format("SELECT COUNT(*) FROM batch_resume WHERE key = '{}'", key)), 0)
        << "a finished run loses its resume record";
}

}  // namespace

namespace {

// The IPTC place, country code and country a "metadata" run copies from the
// catalog, set by the sqlite3 tool as Lightroom Classic stores them.
struct MetadataPlaces : DirectRunTest {
    struct Iptc {
        std::optional<std::string> location{}, city{}, state{}, country{}, code{};
        bool gps = false;
    };
    static std::string lit(const std::optional<std::string>& v) {
        if (!v) return "NULL";
        std::string out = "'";
        for (char c : *v) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    }
    // Replaces every photo's IPTC fields and positions: photo k (id_local
    // k + 1) gets iptc[k]; the others none.
    void set_iptc(const std::vector<Iptc>& iptc) {
        std::string sql =
            "DELETE FROM AgHarvestedIptcMetadata; DELETE FROM AgInternedIptcCountry; "
            "DELETE FROM AgInternedIptcIsoCountryCode; DELETE FROM AgInternedIptcCity; "
            "DELETE FROM AgInternedIptcLocation; DELETE FROM AgInternedIptcState; DELETE FROM AgHarvestedExifMetadata;";
        auto ref = [&](const char* table, int id, const std::optional<std::string>& v) {
            if (!v) return std::string("NULL");
            sql += fmt::format("INSERT INTO {} VALUES ({}, {});", table, id, lit(v));
            return std::to_string(id);
        };
        for (std::size_t k = 0; k < iptc.size(); ++k) {
            const auto& c = iptc[k];
            const int image = static_cast<int>(k) + 1;
            const std::string country = ref("AgInternedIptcCountry", image, c.country);
            const std::string code = ref("AgInternedIptcIsoCountryCode", image, c.code);
            const std::string city = ref("AgInternedIptcCity", image, c.city);
            const std::string location = ref("AgInternedIptcLocation", image, c.location);
            const std::string state = ref("AgInternedIptcState", image, c.state);
            sql += fmt::format("INSERT INTO AgHarvestedIptcMetadata VALUES ({}, {}, {}, {}, {}, {});", image, country,
                               code, city, location, state);
            if (c.gps)
                sql += fmt::format("INSERT INTO AgHarvestedExifMetadata (image, gpsLatitude, gpsLongitude, hasGPS) "
                                   "VALUES ({}, 48.85, 2.35, 1);",
                                   image);
        }
        ASSERT_TRUE(quillo_test::command_output({"sqlite3", catalog.string(), sql}));
    }
    // The canonical name and code of `alias`, read from the bundled
    // country-alias table ("code TAB canonical TAB alias" lines).
    static std::pair<std::string, std::string> alias_entry(std::string_view alias) {
        std::string_view text = quillo_core::geo::country_aliases_table();
        while (!text.empty()) {
            const auto nl = text.find('\n');
            std::string_view line = text.substr(0, nl);
            text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
            const auto a = line.find('\t'), b = line.find('\t', a + 1);
            if (a == std::string_view::npos || b == std::string_view::npos) continue;
            if (line.substr(b + 1) == alias)
                return {std::string(line.substr(a + 1, b - a - 1)), std::string(line.substr(0, a))};
        }
        ADD_FAILURE() << "no alias " << alias;
        return {};
    }
};

TEST_F(MetadataPlaces, TheRunStoresEachPhotosIptcPlaceCountryAndCode) {
    ASSERT_FALSE(quillo_core::geo::country_aliases_table().empty()) << "this build carries no geography tables";
    using O = std::optional<std::string>;
    struct Case {
        const char* name;
        Iptc iptc;
        bool manual = false;
        O stored_code;
        O location, country, code;  // expected
    };
    const auto france = alias_entry("France"), spain = alias_entry("Espagne"), germany = alias_entry("Deutschland");
    const std::vector<Case> cases = {
        {"location first, code filled upper-cased, country trimmed",
         {" Jardin des Plantes ", "Paris", O(), " France ", "fr"}, false, O(), "Jardin des Plantes", france.first,
         france.second},
        {"blank location gives the city", {"   ", "Lyon", "Rh\xc3\xb4ne"}, false, O(), "Lyon", O(), O()},
        {"placeholder road name gives the city", {"Unnamed Road", "Arles"}, false, O(), "Arles", O(), O()},
        {"state names a photo without a point", {O(), O(), "Bretagne"}, false, O(), "Bretagne", O(), O()},
        {"state never names a photo with a point", {O(), O(), "Bretagne", "France", "FR", true}, false, O(), O(),
         france.first, france.second},
        {"no IPTC text clears the old place", {}, false, O(), O(), O(), O()},
        {"a stored code stays and names the country", {O(), O(), O(), "Espagne", "fr"}, false, "ES", O(),
         spain.first, spain.second},
        {"placed by hand: nothing touched", {"Elsewhere", O(), O(), "France", "FR"}, true, "TD", "Mine", "Chad", "TD"},
        {"an alias gives the country and its code", {O(), O(), O(), "Deutschland"}, false, O(), O(), germany.first,
         germany.second},
    };
    build_catalog(static_cast<int>(cases.size()), {"--no-previews", "--folders", "2"});
    std::vector<Iptc> iptc;
    for (const auto& c : cases) iptc.push_back(c.iptc);
    set_iptc(iptc);
    const auto ids = catalog_ids();
    ASSERT_EQ(ids.size(), cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& c = cases[k];
        db.exec(fmt::format("INSERT INTO images (lr_id, catalog, location, country, country_code, location_manual, "
                            "lat, lon) VALUES ({}, 'Cat', {}, {}, {}, {}, {}, {})",
                            lit(ids[k]), c.manual ? "'Mine'" : lit("old " + std::to_string(k)),
                            c.manual ? "'Chad'" : "NULL", lit(c.stored_code), c.manual ? "TRUE" : "FALSE",
                            c.iptc.gps ? "48.85" : "NULL", c.iptc.gps ? "2.35" : "NULL"));
    }

    EXPECT_EQ(run("metadata").status, BatchStatus::done);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& c = cases[k];
        const std::string where = " FROM images WHERE lr_id = " + lit(ids[k]);
        EXPECT_EQ(db.str("SELECT location" + where), c.location) << c.name;
        EXPECT_EQ(db.str("SELECT country" + where), c.country) << c.name;
        EXPECT_EQ(db.str("SELECT country_code" + where), c.code) << c.name;
    }
}

// A point the catalog gives: a photo placed by a trip leaves it, a photo
// whose point moved loses its country, city and box verdicts and takes the
// country of its new point; a photo at the same point and one placed by
// hand keep what they have.
TEST_F(MetadataPlaces, ACatalogPointMovesTripAndOldPositionsAndKeepsTheOthers) {
    ASSERT_FALSE(quillo_core::geo::country_aliases_table().empty()) << "this build carries no geography tables";
    using O = std::optional<std::string>;
    struct Case {
        const char* name;
        const char* stored;  // the columns after lr_id and catalog, as SQL values
        std::string catalog = "Cat";
        // Expected: point, trip, hand flag, place, country, code, city, verdict kept.
        double lat, lon;
        bool trip, manual;
        O location, country, code, city;
        bool verdict;
    };
    // Columns: lat, lon, trip_id, location_manual, location, country, country_code, geo_city,
    // pre_trip_location, pre_trip_country, pre_trip_country_code.
    const std::vector<Case> cases = {
        {"on a trip: leaves it for the catalog's point",
         "10, 20, 7, TRUE, 'Trip spot', 'Tripland', 'TL', 'Trip city', 'Before', 'Chad', 'TD'", "Cat", 48.85, 2.35,
         false, false, O(), "France", "FR", O(), false},
        {"moved: country from the new point, city and verdicts cleared",
         "10, 20, NULL, FALSE, 'Old', 'Chad', 'TD', 'Ndjamena', NULL, NULL, NULL", "Cat", 48.85, 2.35, false, false,
         O(), "France", "FR", O(), false},
        {"same point: nothing derived again",
         "48.85, 2.35, NULL, FALSE, 'Old', 'Somewhere', 'ZZ', 'Paris', NULL, NULL, NULL", "Cat", 48.85, 2.35, false,
         false, O(), "Somewhere", "ZZ", "Paris", true},
        {"placed by hand: keeps its point",
         "10, 20, NULL, TRUE, 'Mine', 'Chad', 'TD', 'Ndjamena', NULL, NULL, NULL", "Cat", 10, 20, false, true, "Mine",
         "Chad", "TD", "Ndjamena", true},
    };
    build_catalog(4, {"--no-previews", "--folders", "2"});
    set_iptc({{.gps = true}, {.gps = true}, {.gps = true}, {.gps = true}});
    const auto ids = catalog_ids();
    ASSERT_EQ(ids.size(), 4u);
    auto id_of = [&](std::size_t k) { return ids[k]; };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        db.exec(fmt::format("INSERT INTO images (lr_id, catalog, lat, lon, trip_id, location_manual, location, country, "
                            "country_code, geo_city, pre_trip_location, pre_trip_country, pre_trip_country_code) "
                            "VALUES ({}, {}, {})",
                            lit(id_of(k)), lit(cases[k].catalog), cases[k].stored));
        db.exec(fmt::format("INSERT INTO detections (image_id, state, candidates_geo) SELECT id, 'to_review', '[]' "
                            "FROM images WHERE lr_id = {} AND catalog = {}",
                            lit(id_of(k)), lit(cases[k].catalog)));
    }

    EXPECT_EQ(run("metadata").status, BatchStatus::done);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        const std::string where = fmt::format(" FROM images WHERE lr_id = {} AND catalog = {}", lit(id_of(k)), lit(c.catalog));
        EXPECT_EQ(db.count("SELECT COUNT(*)" + where + fmt::format(" AND abs(lat - {}) < 1e-4 AND abs(lon - {}) < 1e-4",
                                                                  c.lat, c.lon)),
                  1);
        EXPECT_EQ(db.count("SELECT COUNT(*)" + where + " AND trip_id IS NOT NULL"), c.trip ? 1 : 0);
        EXPECT_EQ(db.count("SELECT COUNT(*)" + where + " AND location_manual"), c.manual ? 1 : 0);
        EXPECT_EQ(db.count("SELECT COUNT(*)" + where +
                           " AND pre_trip_location IS NULL AND pre_trip_country IS NULL AND pre_trip_country_code IS NULL"),
                  1);
        EXPECT_EQ(db.str("SELECT location" + where), c.location);
        EXPECT_EQ(db.str("SELECT country" + where), c.country);
        EXPECT_EQ(db.str("SELECT country_code" + where), c.code);
        EXPECT_EQ(db.str("SELECT geo_city" + where), c.city);
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM detections WHERE candidates_geo IS NOT NULL AND image_id IN (SELECT id" +
                           where + ")"),
                  c.verdict ? 1 : 0);
    }
}

// The refresh reads the stored photos once and reuses that read from
// tranche to tranche; a write made by someone else in between (here while
// the batch waits paused before its first tranche) must be what the
// tranches then build on: a point set by hand is kept, and a verdict a box
// gained since is cleared when its photo's point moves.
TEST_F(MetadataPlaces, AWriteWhileTheRefreshWaitsIsWhatItsTranchesBuildOn) {
    constexpr int kPhotos = 2500;  // three tranches
    std::vector<lr::LrcatPhoto> photos;
    for (int i = 0; i < kPhotos; ++i) {
        lr::LrcatPhoto p;
        p.id_local = i + 1;
        p.id_global = fmt::format("G{}", i);
        p.rating = 3;
        p.gps_lat = 48.85f;
        p.gps_lon = 2.35f;
        photos.push_back(std::move(p));
    }
    db.exec(fmt::format("INSERT INTO images (lr_id, catalog, rating, lat, lon) SELECT 'G' || i, 'Cat', 0, 10, 20 "
                        "FROM range({}) t(i)",
                        kPhotos));
    // One photo of the first tranche and one of the last: placed by hand,
    // and given a box with a verdict, once the refresh has read the photos.
    const std::vector<std::string> manual = {"G5", "G2400"}, verdict = {"G6", "G2401"};

    ++seq;
    state.batches->batch.with([&](BatchState& b) {
        b = BatchState{};
        b.kind = "lr";
        b.name = "Cat";
        b.status = BatchStatus::running;
        b.control = BatchControl::pause;
        b.seq = seq;
    });
    state.identify->processing_progress.with([](ProcessingProgress& p) { p.updated_at = 0; });
    std::optional<bool> ended;
    std::thread refresh([&] {
        ended = refresh_lrcat_metadata(SourcesContext(state),
                                       {"Cat", (tmp.path() / "none.lrcat").string(), seq, false}, photos);
    });
    // Outside the "metadata" scope only the pause stamps the progress: the
    // refresh has read the photos and waits before its first tranche.
    const bool waiting = quillo_test::eventually(
        [&] { return state.identify->processing_progress.get().updated_at != 0; });
    if (waiting) {
        for (const auto& id : manual)
            db.exec(fmt::format("UPDATE images SET location_manual = TRUE, lat = 1, lon = 2 WHERE lr_id = '{}'", id));
        for (const auto& id : verdict)
            db.exec(fmt::format("INSERT INTO detections (image_id, state, candidates_geo) SELECT id, 'to_review', '[]' "
                                "FROM images WHERE lr_id = '{}'",
                                id));
    }
    state.batches->batch.with([](BatchState& b) { b.control = BatchControl::run; });
    refresh.join();
    ASSERT_TRUE(waiting) << "the refresh never waited on the pause";
    EXPECT_EQ(ended, true);

    for (const auto& id : manual) {
        SCOPED_TRACE(id);
        EXPECT_EQ(db.count(fmt::format("SELECT COUNT(*) FROM images WHERE lr_id = '{}' AND lat = 1 AND lon = 2 "
                                       "AND location_manual AND rating = 3",
                                       id)),
                  1);
    }
    for (const auto& id : verdict) {
        SCOPED_TRACE(id);
        EXPECT_EQ(db.count(fmt::format("SELECT COUNT(*) FROM detections d JOIN images i ON i.id = d.image_id "
                                       "WHERE i.lr_id = '{}' AND d.candidates_geo IS NULL",
                                       id)),
                  1);
    }
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM images WHERE catalog = 'Cat' AND abs(lat - 48.85) < 1e-4 "
                       "AND abs(lon - 2.35) < 1e-4 AND rating = 3"),
              kPhotos - 2);
}

// A place statement that fails costs the tranche's places as a whole, never
// a part of them, and the tranche's other facts are still stored.
TEST_F(MetadataPlaces, FailingPlaceStatementsLeaveEveryPlaceOfTheTrancheAndKeepItsFacts) {
    build_catalog(3, {"--no-previews", "--folders", "2"});
    // Two photos named alike by the catalog break a unique index on the
    // place: the tranche's place update fails.
    set_iptc({{"Same spot"}, {"Same spot"}, {"Own spot"}});
    ASSERT_TRUE(quillo_test::command_output(
        {"sqlite3", catalog.string(), "UPDATE Adobe_images SET rating = 1 + id_local"}));
    const auto ids = catalog_ids();
    ASSERT_EQ(ids.size(), 3u);
    for (std::size_t k = 0; k < ids.size(); ++k)
        db.exec(fmt::format("INSERT INTO images (lr_id, catalog, location, rating) VALUES ({}, 'Cat', 'old {}', 0)",
                            lit(ids[k]), k));
    db.exec("CREATE UNIQUE INDEX one_photo_per_place ON images(location)");

    EXPECT_EQ(run("metadata").status, BatchStatus::done);
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const std::string where = " FROM images WHERE lr_id = " + lit(ids[k]);
        EXPECT_EQ(db.str("SELECT location" + where), "old " + std::to_string(k)) << k;
        EXPECT_EQ(db.i64("SELECT rating" + where), static_cast<std::int64_t>(k) + 2) << k;
    }
}

}  // namespace

namespace {

// A catalog that cannot be listed: refused with nothing retired when no
// plug-in has it open, handed to the plug-in when one does. Either way,
// and when the batch was replaced before the run began, the run leaves
// the progress no longer saying it reads the catalog.
struct DirectRunEnds : DirectRunTest {
    void stored_photo(const std::string& lr_id) {
        db.exec(fmt::format("INSERT INTO images (lr_id, catalog) VALUES ('{}', 'Cat')", lr_id));
    }
    void expect_unannounced() {
        const ProcessingProgress p = state.identify->processing_progress.get();
        EXPECT_FALSE(p.rerun_active);
        EXPECT_NE(p.label, std::optional<std::string>("Reading Lightroom catalog\u2026"));
    }
    std::string scan_log_text() {
        return quillo_core::read_file(*quillo_core::applog::scan_perf_log_path()).value_or("");
    }
};

TEST_F(DirectRunEnds, AnUnreadableCatalogIsRefusedWithItsReasonAndNothingRetired) {
    build_catalog(3, {"--no-previews"});
    // The log folder, as the program makes it at start-up.
    fs::create_directories(quillo_core::applog::scan_perf_log_path()->parent_path());
    const fs::path garbage = tmp.path() / "garbage.lrcat";
    std::ofstream(garbage) << "this is not a database, only text that fills more than one page of bytes";
    const fs::path missing = tmp.path() / "gone" / "Cat.lrcat";
    struct Case {
        const char* name;
        fs::path path;
        std::string halt_prefix;  // the reason, up to the detail the probe or SQLite gives
        std::optional<std::string> detail;
    };
    const Case cases[] = {
        {"a catalog file that is not there", missing, "source_not_found: ", missing.string()},
        {"a file that is no database", garbage, "source_io_error: ", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db.exec("DELETE FROM images");
        for (const auto& id : catalog_ids()) stored_photo(id);
        ++seq;
        state.batches->batch.with([&](BatchState& b) {
            b = BatchState{};
            b.kind = "lr";
            b.status = BatchStatus::running;
            b.seq = seq;
        });
        run_lrcat_scan(SourcesContext(state), LrcatScanArgs{"Cat", c.path.string(), "all", {}, seq});
        const BatchState b = state.batches->batch.get();
        EXPECT_EQ(b.kind, "lrcat");
        EXPECT_EQ(b.status, BatchStatus::done);
        EXPECT_TRUE(b.halted.starts_with(c.halt_prefix)) << b.halted;
        if (c.detail) EXPECT_EQ(b.halted, c.halt_prefix + *c.detail);
        EXPECT_GT(b.halted.size(), c.halt_prefix.size()) << "the reason names its detail";
        EXPECT_NE(scan_log_text().find("lrcat scan \"Cat\" REFUS\u00c9 \u2014 catalogue illisible (" + b.halted +
                                       ") ; rien retir\u00e9"),
                  std::string::npos);
        EXPECT_EQ(stored().size(), 3u) << "nothing is retired";
        expect_unannounced();
    }
}

TEST_F(DirectRunEnds, WithThePluginOnTheCatalogItsQueueTakesTheBatch) {
    build_catalog(5, {"--no-previews"});
    // Without its lens table the catalog cannot be listed, while its
    // folders still designate photos.
    ASSERT_TRUE(quillo_test::command_output({"sqlite3", catalog.string(), "DROP TABLE AgInternedExifLens"}));
    const auto roots = cli_rows(catalog, "SELECT id_local FROM AgLibraryRootFolder ORDER BY id_local LIMIT 1");
    ASSERT_EQ(roots.size(), 1u);
    const int root = roots[0]["id_local"].get<int>();
    const auto designated = cli_rows(catalog, fmt::format("SELECT COUNT(*) AS n FROM Adobe_images i JOIN AgLibraryFile "
                                                          "f ON f.id_local = i.rootFile JOIN AgLibraryFolder d ON "
                                                          "d.id_local = f.folder WHERE d.rootFolder = {}",
                                                          root));
    const int count = designated[0]["n"].get<int>();
    ASSERT_GT(count, 0);
    const std::vector<std::string> selection{fmt::format("f:{}", root)};

    // The plug-in heartbeats with this catalog open.
    note_lr_catalog(state, "Cat", catalog.string());
    note_plugin_seen(state);
    quillo_test::plugin_heartbeat(state, std::string("Cat"));
    ASSERT_TRUE(lr_is_connected(state));
    // The batch's resume rows from an earlier launch.
    const std::string key = batch_resume::lrcat_key("Cat", "all", selection);
    db.exec(fmt::format("INSERT INTO batch_resume (key, kind, work) VALUES ('{}', 'lrcat', '{{}}')", key));
    db.exec(fmt::format("INSERT INTO batch_resume_done (key, lr_id) VALUES ('{}', 'x')", key));

    ++seq;
    state.batches->batch.with([&](BatchState& b) {
        b = BatchState{};
        b.kind = "lr";
        b.status = BatchStatus::running;
        b.seq = seq;
    });
    run_lrcat_scan(SourcesContext(state), LrcatScanArgs{"Cat", catalog.string(), "all", selection, seq});

    const BatchState b = state.batches->batch.get();
    EXPECT_EQ(b.kind, "lr");
    EXPECT_EQ(b.name, "Cat");
    EXPECT_EQ(b.status, BatchStatus::running);
    EXPECT_EQ(b.control, BatchControl::run);
    EXPECT_EQ(b.scope, "all");
    EXPECT_EQ(b.selection, selection);
    EXPECT_TRUE(b.source_path.empty());
    EXPECT_TRUE(b.halted.empty()) << b.halted;
    EXPECT_NE(b.seq, seq);
    EXPECT_EQ(db.count(fmt::format("SELECT COUNT(*) FROM batch_resume WHERE key = '{}'", key)), 0);
    EXPECT_EQ(db.count(fmt::format("SELECT COUNT(*) FROM batch_resume_done WHERE key = '{}'", key)), 0);
    expect_unannounced();

    // The plug-in's poll hands it the action with the armed selection.
    const auto armed = state.identify->lr_scope_armed.get();
    ASSERT_TRUE(armed);
    EXPECT_EQ(armed->second->size(), static_cast<std::size_t>(count));
    auto server = quillo_test::serve_routes(state);
    ASSERT_NE(server.port, 0);
    quillo_test::Client client(server.port);
    const auto r = client.request("GET", "/pending-actions");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(nlohmann::json::parse(r.body)["actions"],
              nlohmann::json::array({{{"type", "analyze_catalog"},
                                      {"scope", "all"},
                                      {"selection_token", armed->first},
                                      {"selection_count", count}}}))
        << r.body;
    server.server->stop();
}

// A selection the catalog cannot be read for is not a selection of no
// photo: whether the listing worked or failed with the plug-in on the
// catalog, the run is refused with the reason, nothing is handed to the
// plug-in, nothing is retired and the batch's resume rows stay.
TEST_F(DirectRunEnds, ASelectionTheCatalogCannotBeReadForRefusesTheRunAndKeepsItsRows) {
    fs::create_directories(quillo_core::applog::scan_perf_log_path()->parent_path());
    struct Case {
        const char* name;
        std::string drop;  // the tables dropped from the catalog
    };
    const Case cases[] = {
        {"the listing works, the collections cannot be read", "DROP TABLE AgLibraryCollectionImage;"},
        {"the listing fails with the plug-in on the catalog",
         "DROP TABLE AgLibraryCollectionImage; DROP TABLE AgInternedExifLens;"},
    };
    const std::vector<std::string> selection{"c:1"};
    const std::string key = batch_resume::lrcat_key("Cat", "all", selection);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build_catalog(3, {"--no-previews"});
        ASSERT_TRUE(quillo_test::command_output({"sqlite3", catalog.string(), c.drop}));
        db.exec("DELETE FROM images; DELETE FROM batch_resume_done; DELETE FROM batch_resume");
        // One stored photo the catalog no longer holds, which a trusted read
        // of the whole listing would retire.
        for (const auto& id : catalog_ids()) stored_photo(id);
        stored_photo("gone");
        db.exec(fmt::format("INSERT INTO batch_resume (key, kind, work) VALUES ('{}', 'lrcat', '{{}}')", key));
        db.exec(fmt::format("INSERT INTO batch_resume_done (key, lr_id) VALUES ('{}', 'x')", key));
        note_lr_catalog(state, "Cat", catalog.string());
        note_plugin_seen(state);
        quillo_test::plugin_heartbeat(state, std::string("Cat"));
        ASSERT_TRUE(lr_is_connected(state));
        {
            std::lock_guard lock(state.plugin->queue_mu);
            state.plugin->pending_actions.clear();
        }
        ++seq;
        state.batches->batch.with([&](BatchState& b) {
            b = BatchState{};
            b.kind = "lr";
            b.status = BatchStatus::running;
            b.seq = seq;
        });
        run_lrcat_scan(SourcesContext(state), LrcatScanArgs{"Cat", catalog.string(), "all", selection, seq});

        const BatchState b = state.batches->batch.get();
        EXPECT_EQ(b.kind, "lrcat");
        EXPECT_EQ(b.seq, seq);
        EXPECT_EQ(b.status, BatchStatus::done);
        EXPECT_TRUE(b.halted.starts_with("source_io_error: resolve failed on \"" + catalog.string() + "\"")) << b.halted;
        EXPECT_NE(b.halted.find("no such table"), std::string::npos) << b.halted;
        EXPECT_NE(scan_log_text().find("lrcat scan \"Cat\" REFUS\u00c9 \u2014 catalogue illisible (" + b.halted +
                                       ") ; rien retir\u00e9"),
                  std::string::npos);
        {
            std::lock_guard lock(state.plugin->queue_mu);
            EXPECT_TRUE(state.plugin->pending_actions.empty());
        }
        EXPECT_FALSE(state.identify->lr_scope_armed.get());
        EXPECT_EQ(stored().size(), 4u) << "nothing is retired";
        EXPECT_EQ(db.count(fmt::format("SELECT COUNT(*) FROM batch_resume WHERE key = '{}'", key)), 1);
        EXPECT_EQ(db.count(fmt::format("SELECT COUNT(*) FROM batch_resume_done WHERE key = '{}'", key)), 1);
        expect_unannounced();
    }
}

// A photo's work that throws (memory running out, an odd record) ends the
// run with the reason: the batch is over and says why, the photos stored
// before stay, the ones not reached are not counted as done, and the
// program goes on: the next run takes up what was left.
TEST_F(DirectRunEnds, AThrowInAPhotosWorkEndsTheRunWithItsReasonAndKeepsWhatWasStored) {
    quillo_test::ScopedEnv one_worker{"QUILLO_SCAN_WORKERS", "1"};
    struct Case {
        const char* name;
        std::size_t throw_at;  // the photo taken up in this place throws
        bool bad_alloc;        // else a runtime error
        std::string reason;
    };
    const Case cases[] = {
        {"the fourth photo meets an odd record", 3, false, "scan_thread_error: odd record"},
        {"memory runs out on the first photo", 0, true, "scan_thread_error: std::bad_alloc"},
    };
    build_catalog(8);
    const auto ids = catalog_ids();
    ASSERT_EQ(ids.size(), 8u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db.exec("DELETE FROM detections; DELETE FROM images");
        ++seq;
        state.batches->batch.with([&](BatchState& b) {
            b = BatchState{};
            b.kind = "lr";
            b.name = "Cat";
            b.status = BatchStatus::running;
            b.seq = seq;
        });
        std::atomic<std::size_t> taken{0};
        run_lrcat_scan(SourcesContext(state), LrcatScanArgs{"Cat", catalog.string(), "all", {}, seq},
                       [&](const lr::LrcatPhoto&) {
                           if (taken++ != c.throw_at) return;
                           if (c.bad_alloc) throw std::bad_alloc();
                           throw std::runtime_error("odd record");
                       });
        const BatchState b = state.batches->batch.get();
        EXPECT_EQ(b.kind, "lrcat");
        EXPECT_EQ(b.status, BatchStatus::done);
        EXPECT_EQ(b.halted, c.reason);
        EXPECT_EQ(b.total, 8u);
        EXPECT_EQ(b.done, c.throw_at) << "only the photos analysed count as done";
        EXPECT_EQ(stored().size(), c.throw_at) << "the photos stored before the throw stay";
        expect_unannounced();

        // The next run takes up the rest.
        const BatchState next = run("new");
        EXPECT_EQ(next.status, BatchStatus::done);
        EXPECT_EQ(next.halted, "");
        EXPECT_EQ(stored(), std::set<std::string>(ids.begin(), ids.end()));
    }
}

TEST_F(DirectRunEnds, ARunWhoseBatchWasReplacedLeavesTheProgressIdle) {
    build_catalog(2, {"--no-previews"});
    state.batches->batch.with([&](BatchState& b) {
        b = BatchState{};
        b.kind = "folder";
        b.status = BatchStatus::running;
        b.seq = seq + 50;  // another batch took the slot
    });
    run_lrcat_scan(SourcesContext(state), LrcatScanArgs{"Cat", catalog.string(), "all", {}, seq});
    EXPECT_EQ(state.batches->batch.get().kind, "folder");
    expect_unannounced();
}

}  // namespace
