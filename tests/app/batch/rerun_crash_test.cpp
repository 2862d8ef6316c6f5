// Crash safety of a re-analysis through the real program: quillo re-analyses
// a library of 300 copies of Debian's darknet photos (taken in by a folder
// scan) and is SIGKILLed ten times at random points, relaunched after each.
// Every launch must queue the interrupted batch again by itself (held when
// it covers the whole library or more than 500 photos remain), skip the
// photos already finished, and end with every photo holding the boxes of one
// uninterrupted run and every box the user decided on still there.
//
// Needs the sample photos, the stand-in models bootstrap installs and the
// taxonomy it built; without them the test skips (fails under CI).
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/analysis/persist.h"
#include "app/batch/batch_resume.h"
#include "app/images/thumb_cache.h"
#include "core/db/gate.h"
#include "core/inference/detector.h"
#include "core/inference/session.h"
#include "core/migrations/migrations.h"
#include "core/support/atomic_file.h"
#include "core/support/config.h"
#include "tests/app/http/test_client.h"
#include "tests/app/quillo_process.h"
#include "tests/support/darknet_library.h"
#include "tests/support/eventually.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Read before the test moves HOME.
const fs::path kFixtures = quillo_test::fixtures_dir();
const fs::path kResources = quillo_core::config::resources_root();

constexpr int kCopies = 60;  // five sample photos each: 300 photos
// Under the sanitizers each round costs several times as much: fewer kills,
// the large round still among them.
constexpr int kKills = quillo_test::kSanitized ? 6 : 10;
// Copies 1 to kDecidedCopies carry the user's decisions; the others none.
constexpr int kDecidedCopies = 20;

namespace db = quillo_core::db;

// Polls `cond` until it holds or `limit` passes.
bool within(std::chrono::seconds limit, const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct Library {
    std::vector<std::string> lr_ids;              // copy after copy, in sample order
    std::map<std::int64_t, std::string> decided;  // box id -> its state
    // Photos the user decided on after a run had replaced their boxes: the
    // fresh boxes beside that decision stay as that run left them.
    std::set<std::string> decided_later;
};

struct Program {
    fs::path home;
    quillo_test::Proc proc;
    std::string auth;
    std::unique_ptr<quillo_test::Client> client;

    json get(const std::string& path) {
        auto r = client->get(path, {auth});
        return r.status == 200 ? json::parse(r.body, nullptr, false) : json();
    }
    json post(const std::string& path, const json& body) {
        auto r = client->request("POST", path, {auth, "Content-Type: application/json"}, body.dump());
        return r.status == 200 ? json::parse(r.body, nullptr, false) : json();
    }
    // Waits until `ready` holds for GET /batch, up to `limit`.
    json batch_when(const std::function<bool(const json&)>& ready, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        json b;
        while (std::chrono::steady_clock::now() < end) {
            b = get("/batch");
            if (b.is_object() && ready(b)) return b;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "batch never reached the awaited state: " << b.dump() << "\n"
                      << quillo_test::slurp(proc.err).substr(0, 20000);
        return json();
    }
};

Program launch(const fs::path& home, const std::string& name) {
    Program p{home, quillo_test::start_quillo(home, name), "", nullptr};
    EXPECT_TRUE(quillo_test::wait_for_text(p.proc.err, "listening on", std::chrono::seconds(120)))
        << quillo_test::slurp(p.proc.err);
    p.auth = "X-Quillo-Token: " + quillo_test::read_token(home);
    p.client = std::make_unique<quillo_test::Client>(static_cast<std::uint16_t>(quillo_test::test_port()));
    return p;
}

void sigkill(Program& p) {
    ::kill(p.proc.pid, SIGKILL);
    ::waitpid(p.proc.pid, nullptr, 0);
}

// The library: a real folder scan of the copies, then the user's decisions
// on the first copies: an eagle validated, a dog rejected, a giraffe's box
// deleted (its zone refused) and a box drawn by hand on the horses.
Library build_library(const fs::path& home) {
    Library lib;
    auto gate = db::DbGate::open((home / "data" / "quillo.duckdb").string());
    if (!gate) throw std::runtime_error(gate.error().to_string());
    {
        auto w = gate->writer->lock();
        if (!quillo_core::database_migrations::run_migrations(*w)) throw std::runtime_error("migrations");
    }
    auto built = quillo_tauri::server::ServerState::build(
        {*gate, home / "data", home / "data" / "thumbnails", nullptr, nullptr});
    if (!built) throw std::runtime_error(built.error().to_string());
    auto state = std::move(*built);
    auto scanned = quillo_test::build_darknet_library(state, kFixtures, home / "Safari", kCopies, "Safari");
    lib.lr_ids = scanned.lr_ids;
    auto w = state.writer->lock();
    auto exec = [&](const std::string& sql) {
        if (auto r = w->exec(sql); !r) throw std::runtime_error(r.error().to_string());
    };
    auto first_box = [&](const std::string& lr_id) {
        auto id = w->query_i64("SELECT min(d.id) FROM detections d JOIN images i ON i.id = d.image_id WHERE i.lr_id = ?",
                               db::params(lr_id));
        if (!id || !*id) throw std::runtime_error("no box on " + lr_id);
        return **id;
    };
    for (int k = 0; k < kDecidedCopies; ++k) {
        const auto& dog = lib.lr_ids[k * 5 + 0];
        const auto& eagle = lib.lr_ids[k * 5 + 1];
        const auto& giraffe = lib.lr_ids[k * 5 + 2];
        const auto& horses = lib.lr_ids[k * 5 + 3];
        const auto validated = first_box(eagle);
        exec(fmt::format("UPDATE detections SET state = 'validated', validated_species = 'Haliaeetus "
                         "leucocephalus' WHERE id = {}",
                         validated));
        lib.decided[validated] = "validated";
        const auto rejected = first_box(dog);
        exec(fmt::format("UPDATE detections SET state = 'rejected' WHERE id = {}", rejected));
        lib.decided[rejected] = "rejected";
        const auto deleted = first_box(giraffe);
        exec(fmt::format("INSERT INTO detection_refusals (lr_id, bbox_x, bbox_y, bbox_w, bbox_h) SELECT '{}', bbox_x, "
                         "bbox_y, bbox_w, bbox_h FROM detections WHERE id = {}; DELETE FROM detections WHERE id = {}",
                         giraffe, deleted, deleted));
        const std::int64_t manual = 1'000'000 + k;
        exec(fmt::format("INSERT INTO detections (id, image_id, bbox_x, bbox_y, bbox_w, bbox_h, animal_class, state, "
                         "candidates, manual) SELECT {}, id, 2, 2, 9, 9, 'mammal', 'to_review', '[]', TRUE FROM images "
                         "WHERE lr_id = '{}'",
                         manual, horses));
        lib.decided[manual] = "to_review";
    }
    w.release();
    // Tasks of the scan hold copies of the state; they end before the
    // program takes the database over.
    if (!quillo_test::eventually([&] { return state.batches.use_count() <= 1; }))
        throw std::runtime_error("the scan's tasks did not end");
    return lib;
}

// What the database holds between two runs, read while no program runs.
struct Snapshot {
    std::set<std::string> done;                   // marked done under the batch's key
    std::map<std::string, std::string> analysed;  // lr_id -> analyzed_at text
    std::int64_t refusals = 0;
};

struct Db {
    std::optional<db::DbGate> gate;
    explicit Db(const fs::path& home) {
        auto g = db::DbGate::open((home / "data" / "quillo.duckdb").string());
        if (!g) throw std::runtime_error(g.error().to_string());
        gate.emplace(std::move(*g));
    }
    std::vector<db::Row> rows(const std::string& sql, const db::Params& params = {}) {
        auto w = gate->writer->lock();
        auto q = w->query(sql, params);
        if (!q) throw std::runtime_error(q.error().to_string());
        auto r = q->rows();
        if (!r) throw std::runtime_error(r.error().to_string());
        return std::move(*r);
    }
    void exec(const std::string& sql) {
        auto w = gate->writer->lock();
        if (auto r = w->exec(sql); !r) throw std::runtime_error(r.error().to_string());
    }
};

Snapshot snapshot(Db& d, const std::string& key) {
    Snapshot s;
    for (const auto& row : d.rows("SELECT lr_id FROM batch_resume_done WHERE key = ?", db::params(key)))
        s.done.insert(row.str(0));
    for (const auto& row : d.rows("SELECT lr_id, CAST(analyzed_at AS VARCHAR) FROM images"))
        s.analysed[row.str(0)] = row.opt_str(1).value_or("");
    s.refusals = d.rows("SELECT COUNT(*) FROM detection_refusals")[0].i64(0);
    return s;
}

void expect_decisions_kept(Db& d, const Library& lib) {
    for (const auto& [id, st] : lib.decided) {
        auto found = d.rows("SELECT state FROM detections WHERE id = ?", db::params(id));
        ASSERT_EQ(found.size(), 1u) << "decided box " << id << " lost";
        EXPECT_EQ(found[0].str(0), st) << "decided box " << id;
    }
}

// The undecided boxes of a photo as one text: class, corners and candidates,
// sorted, so two photos analysed alike compare equal.
std::string undecided_of(Db& d, const std::string& lr_id) {
    std::vector<std::string> boxes;
    for (const auto& row :
         d.rows("SELECT d.animal_class, d.bbox_x, d.bbox_y, d.bbox_w, d.bbox_h, COALESCE(d.candidates, ''), "
                "COALESCE(d.insect_gated, FALSE) FROM detections d JOIN images i ON i.id = d.image_id WHERE i.lr_id = "
                "? AND d.state = 'to_review' AND NOT COALESCE(d.manual, FALSE)",
                db::params(lr_id)))
        boxes.push_back(fmt::format("{} {:.2f} {:.2f} {:.2f} {:.2f} {} {}", row.str(0), row.f64(1), row.f64(2),
                                    row.f64(3), row.f64(4), row.boolean(6), row.str(5)));
    std::sort(boxes.begin(), boxes.end());
    std::string out;
    for (const auto& b : boxes) out += b + "\n";
    return out;
}

// The fresh boxes an uninterrupted run stores for a photo: what the
// detector finds on its thumbnail, less those over a box the user decided
// on or a zone they deleted.
std::set<std::string> expected_corners(Db& d, quillo_core::inference::ModelSession& detector, const fs::path& thumbs,
                                       const std::string& lr_id) {
    auto row = d.rows("SELECT id, thumbnail_path FROM images WHERE lr_id = ?", db::params(lr_id));
    EXPECT_EQ(row.size(), 1u);
    if (row.empty()) return {};
    const auto path = quillo_tauri::server::images::thumb_read_path(thumbs, lr_id, row[0].opt_str(1));
    auto bytes = quillo_core::read_file(path);
    EXPECT_TRUE(bytes) << path;
    if (!bytes) return {};
    auto frame = quillo_core::inference::decode_jpeg_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    EXPECT_TRUE(frame);
    if (!frame) return {};
    auto fresh = quillo_core::inference::run_rtdetr_sync(detector, frame->rgba, frame->width, frame->height);
    EXPECT_TRUE(fresh);
    if (!fresh) return {};
    std::set<std::string> out;
    auto w = d.gate->writer->lock();
    for (const auto& box : quillo_tauri::server::fresh_boxes_not_over_preserved(*w, row[0].i64(0), *fresh))
        out.insert(fmt::format("{} {:.2f} {:.2f} {:.2f} {:.2f}", box.get().className, box.get().x1, box.get().y1,
                               box.get().x2 - box.get().x1, box.get().y2 - box.get().y1));
    return out;
}

std::set<std::string> stored_corners(Db& d, const std::string& lr_id) {
    std::set<std::string> out;
    for (const auto& row : d.rows("SELECT d.animal_class, d.bbox_x, d.bbox_y, d.bbox_w, d.bbox_h FROM detections d "
                                  "JOIN images i ON i.id = d.image_id WHERE i.lr_id = ? AND d.state = 'to_review' AND "
                                  "NOT COALESCE(d.manual, FALSE)",
                                  db::params(lr_id)))
        out.insert(fmt::format("{} {:.2f} {:.2f} {:.2f} {:.2f}", row.str(0), row.f64(1), row.f64(2), row.f64(3),
                               row.f64(4)));
    return out;
}

// What the program and the library need: the sample photos, the stand-in
// models bootstrap installs and the taxonomy it built.
std::vector<fs::path> needed_files() {
    std::vector<fs::path> needed = quillo_test::darknet_library_fixtures(kFixtures);
    needed.push_back(kResources / "models" / "01ef96.pak");
    needed.push_back(kResources / "models" / "BioCLIP2ImageEncoder_fp16.onnx");
    needed.push_back(kFixtures / "taxonomy" / "taxonomy.duckdb");
    return needed;
}

// A home for the program (its data folder with the taxonomy, the installed
// models as its resources) holding the library.
Library prepare_library(const fs::path& home) {
    fs::create_directories(home / "data");
    fs::copy_file(kFixtures / "taxonomy" / "taxonomy.duckdb", home / "data" / "taxonomy.duckdb");
    std::ofstream(home / ".quillo-config.json") << json{{"resources_dir", kResources.string()}}.dump();
    return build_library(home);
}

// Both models loaded, as the heartbeat reports them.
bool models_ready(Program& p) {
    return within(std::chrono::seconds(120), [&] {
        json h = p.get("/heartbeat");
        return h.is_object() && h["modelReady"] == true && h["bioclipReady"] == true;
    });
}

// Every folder of the library, picked one by one.
std::vector<std::string> every_folder() {
    std::vector<std::string> nodes;
    for (int k = 1; k <= kCopies; ++k) nodes.push_back(fmt::format("d:k{}", k));
    return nodes;
}

}  // namespace

TEST(RerunCrashSafety, KilledTenTimesTheRestoreResumesItAndEveryPhotoEndsAsOneRunLeavesIt) {
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture(needed_files()));
    quillo_test::IsolatedHome isolated;
    quillo_test::TempDir home;
    Library lib = prepare_library(home.path());
    ASSERT_EQ(lib.lr_ids.size(), std::size_t{kCopies} * 5);

    const std::vector<std::string> nodes = every_folder();
    const std::string key = quillo_tauri::server::batch_resume::rerun_key("all", std::string("Safari"), nodes);
    std::mt19937 rng(20261219);

    // The first launch: the re-analysis of every folder of the source, asked
    // for once both models are ready.
    Program p = launch(home.path(), "run0");
    ASSERT_TRUE(models_ready(p));
    json queued = p.post("/rerun", {{"catalog", "Safari"}, {"scope", "all"}, {"selection", {{"nodes", nodes}}}});
    ASSERT_EQ(queued["ok"], true) << queued.dump();

    std::uint64_t resumed = 0;
    Snapshot before;
    for (int round = 0; round < kKills; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::uint64_t target = std::min<std::uint64_t>(resumed + 3 + rng() % 25, lib.lr_ids.size() - 3);
        // The kill lands within about one photo's time after the target, as
        // this round measures it from the photos it saw done: the photos
        // kept after the target are then still to do, however fast or loaded
        // the machine runs.
        std::optional<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> first_seen;
        const json at_target = p.batch_when(
            [&](const json& b) {
                if (b["kind"] != "rerun") return false;
                const auto done = b["done"].get<std::uint64_t>();
                if (!first_seen) first_seen.emplace(std::chrono::steady_clock::now(), done);
                return done >= target;
            },
            std::chrono::seconds(300));
        ASSERT_TRUE(at_target.is_object() && first_seen);
        const std::uint64_t photos_seen = at_target["done"].get<std::uint64_t>() - first_seen->second;
        const auto per_photo =
            photos_seen == 0 ? std::chrono::milliseconds(150)
                             : std::chrono::duration_cast<std::chrono::milliseconds>(
                                   (std::chrono::steady_clock::now() - first_seen->first) / photos_seen);
        RecordProperty("photo_ms" + std::to_string(round), static_cast<int>(per_photo.count()));
        std::this_thread::sleep_for(
            std::chrono::milliseconds(rng() % static_cast<unsigned long>(std::max<long>(1, per_photo.count()))));
        sigkill(p);

        Snapshot now;
        {
            Db d(home.path());
            now = snapshot(d, key);
            expect_decisions_kept(d, lib);
            // No zone the user deleted comes back, and none is forgotten.
            EXPECT_EQ(now.refusals, kDecidedCopies);
            // The photos finished before the last launch were not taken again.
            for (const auto& id : before.done) {
                EXPECT_TRUE(now.done.contains(id)) << id;
                EXPECT_EQ(now.analysed[id], before.analysed[id]) << id << " re-analysed after it was done";
            }
            // The user decides on one more box between two runs.
            auto undecided = d.rows("SELECT d.id, i.lr_id FROM detections d JOIN images i ON i.id = d.image_id WHERE "
                                    "d.state = 'to_review' AND NOT COALESCE(d.manual, FALSE) AND i.lr_id IN (SELECT "
                                    "lr_id FROM batch_resume_done) ORDER BY d.id LIMIT 1");
            if (!undecided.empty()) {
                d.exec(fmt::format("UPDATE detections SET state = 'validated' WHERE id = {}", undecided[0].i64(0)));
                lib.decided[undecided[0].i64(0)] = "validated";
                lib.decided_later.insert(undecided[0].str(1));
            }
            // One relaunch finds more than 500 photos left: held.
            if (round == kKills / 2) d.exec(fmt::format("UPDATE batch_resume SET total = total + 600 WHERE key = "
                                                        "'{}'",
                                                        key));
        }
        const bool large = round == kKills / 2;
        const std::uint64_t total_row = lib.lr_ids.size() + (large ? 600 : 0);
        ASSERT_GT(now.done.size(), before.done.size()) << "no photo finished in this round";

        p = launch(home.path(), fmt::format("run{}", round + 1));
        const std::string restored =
            fmt::format("BATCH RESTORED (rerun) — Safari, {}/{} done before the quit{}", now.done.size(), total_row,
                        large ? ", paused (whole source or large: waits for « Resume »)" : "");
        ASSERT_TRUE(quillo_test::wait_for_text(p.proc.err, restored, std::chrono::seconds(120)))
            << restored << "\n" << quillo_test::slurp(p.proc.err);
        ASSERT_TRUE(quillo_test::wait_for_text(p.proc.err, "BATCH STARTED (rerun, reason=", std::chrono::seconds(60)));
        json b = p.batch_when([&](const json& j) { return j["kind"] == "rerun" && j["total"] != 0; },
                              std::chrono::seconds(60));
        resumed = b["resumedFrom"].get<std::uint64_t>();
        EXPECT_GE(resumed, now.done.size()) << b.dump();
        EXPECT_EQ(b["total"], lib.lr_ids.size());
        if (large) {
            EXPECT_EQ(b["status"], "paused") << b.dump();
            // Held: nothing is taken until the user resumes.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_EQ(p.get("/batch")["done"], b["done"]);
            ASSERT_EQ(p.post("/batch/control", {{"action", "resume"}})["ok"], true);
        } else {
            EXPECT_EQ(b["status"], "running") << b.dump();
        }
        before = std::move(now);
    }

    // The last launch runs the batch to its end.
    json end = p.batch_when([&](const json& b) { return b["kind"] == "rerun" && b["status"] == "done"; },
                            std::chrono::seconds(600));
    EXPECT_EQ(end["done"], lib.lr_ids.size());
    // The batch shows done before its resume rows are cleared; the pool's
    // last line comes after.
    EXPECT_TRUE(quillo_test::wait_for_text(p.proc.err, fmt::format("rerun complete: {} images", lib.lr_ids.size()),
                                           std::chrono::seconds(60)));
    ::kill(p.proc.pid, SIGTERM);
    EXPECT_EQ(quillo_test::wait_exit(p.proc.pid), 0);

    Db d(home.path());
    expect_decisions_kept(d, lib);
    // The last launch, too, left the photos done before it alone.
    const Snapshot last = snapshot(d, key);
    for (const auto& id : before.done)
        EXPECT_EQ(last.analysed.at(id), before.analysed.at(id)) << id << " re-analysed after it was done";
    EXPECT_TRUE(d.rows("SELECT key FROM batch_resume").empty());
    EXPECT_TRUE(d.rows("SELECT key FROM batch_resume_done").empty());
    // Every photo holds the boxes one uninterrupted run gives it: the
    // detector's fresh boxes that overlap nothing decided, no more, no fewer
    // (a run cut short leaves none twice and none stale) ...
    auto detector = quillo_core::inference::load_rtdetr_from_file(kFixtures / "detector" / "centernet-animals.onnx",
                                                                   false);
    ASSERT_TRUE(detector);
    for (const auto& id : lib.lr_ids) {
        if (lib.decided_later.contains(id)) continue;
        EXPECT_EQ(stored_corners(d, id), expected_corners(d, *detector, home / "data" / "thumbnails", id)) << id;
    }
    // ... and named as every other copy of the same picture without a
    // decision is: the runs cut short named their boxes like the others.
    for (int sample = 0; sample < 5; ++sample) {
        std::optional<std::string> reference;
        for (int k = kDecidedCopies; k < kCopies; ++k) {
            const auto& id = lib.lr_ids[k * 5 + sample];
            if (lib.decided_later.contains(id)) continue;
            const std::string boxes = undecided_of(d, id);
            if (!reference) reference = boxes;
            EXPECT_EQ(boxes, *reference) << id;
        }
    }
}

// A re-analysis of the whole library interrupted by a crash comes back held
// at the next launch: it waits for « Resume » and takes no photo before.
TEST(RerunCrashSafety, AWholeLibraryRerunComesBackHeld) {
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture(needed_files()));
    quillo_test::IsolatedHome isolated;
    quillo_test::TempDir home;
    const Library lib = prepare_library(home.path());

    Program p = launch(home.path(), "first");
    ASSERT_TRUE(models_ready(p));
    ASSERT_EQ(p.post("/rerun", {{"scope", "all"}})["ok"], true);
    p.batch_when([](const json& b) { return b["kind"] == "rerun" && b["done"].get<std::uint64_t>() >= 5; },
                 std::chrono::seconds(300));
    sigkill(p);
    const std::string key = quillo_tauri::server::batch_resume::rerun_key("all", std::nullopt, {});
    std::size_t done = 0;
    {
        Db d(home.path());
        done = snapshot(d, key).done.size();
    }

    p = launch(home.path(), "second");
    const std::string restored =
        fmt::format("BATCH RESTORED (rerun) — Re-analysis, {}/{} done before the quit, paused (whole source or "
                    "large: waits for « Resume »)",
                    done, lib.lr_ids.size());
    ASSERT_TRUE(quillo_test::wait_for_text(p.proc.err, restored, std::chrono::seconds(120)))
        << restored << "\n" << quillo_test::slurp(p.proc.err);
    ASSERT_TRUE(quillo_test::wait_for_text(p.proc.err, "BATCH STARTED (rerun, reason=", std::chrono::seconds(60)));
    json b = p.batch_when([](const json& j) { return j["kind"] == "rerun" && j["status"] == "paused"; },
                          std::chrono::seconds(60));
    EXPECT_EQ(b["control"], "pause");
    EXPECT_GE(b["resumedFrom"].get<std::uint64_t>(), done);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(p.get("/batch")["done"], b["done"]);
    ::kill(p.proc.pid, SIGTERM);
    EXPECT_EQ(quillo_test::wait_exit(p.proc.pid), 0);
}
