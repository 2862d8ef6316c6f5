// The burst stack computation and its cache, each beside its peer in the
// same run:
//   compute   stacks::compute over a generated library (photos of one
//             body a few hundred ms apart, one to three boxes each) and a
//             generated catalog of the same photos with folder stacks;
//   peer      the same reads run bare: DuckDB's grouped query over images
//             and detections, and SQLite's three catalog queries stepped
//             to their last row;
//   hit       current_for_gap answering from its cache;
//   peer      lrcat_fingerprint alone (the file times the key needs);
//   align     one alignment pass over three-frame stacks of one box per
//             frame whose embeddings are stored (the stand-in engine of
//             tools/build_standin_engine, a darknet sample as thumbnail);
//   peer      that engine identifying every box from its thumbnail.
//
//   build/bin/stacks_bench [photos=200000] [rounds=5] [align_stacks=1000]
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/models/species_slot.h"
#include "app/stacks/align.h"
#include "app/stacks/stack_index.h"
#include "app/stacks/stacks_state.h"
#include "app/wiring/state.h"
#include "bench/bench_support.h"
#include "core/db/gate.h"
#include "core/migrations/migrations.h"
#include "core/inference/detector.h"
#include "core/recognition/bioclip/engine.h"
#include "core/stacks/stack_species/embeddings.h"
#include "core/stacks/stacks.h"

namespace {

// Returns the fastest of the rounds, not a median, so a round slowed by other work on the machine
// doesn't count. It needs at least one round: 1e300 is just a start value that the first
// measurement replaces.
double seconds_of(const std::function<void()>& fn, int rounds) {
    double best = 1e300;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// Reads each column of each row as text, so that the peer pays for fetching the values and not
// merely for moving the cursor. The statement is finalized here because sqlite3_close refuses to
// close a connection that still has open statements.
void step_all(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return;
    while (sqlite3_step(st) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(st); ++c) (void)sqlite3_column_text(st, c);
    }
    sqlite3_finalize(st);
}

// One alignment pass beside the engine identifying every box; false when
// the stand-in engine or the sample photo is missing.
bool align_bench(const std::filesystem::path& home, int stack_count, int rounds) {
    namespace db = quillo_core::db;
    const auto fx = quillo_bench::fixtures();
    const auto thumb = fx / "darknet" / "eagle.jpg";
    const auto dir = fx / "engine";
    auto made = quillo_core::bioclip::BioclipEngine::from_file(dir / "encoder.onnx", dir / "index",
                                                               dir / "catalog.json", false, true, std::nullopt, false);
    if (!made || !std::filesystem::exists(thumb)) {
        fmt::print(stderr, "alignment: stand-in engine or {} missing (tools/build_standin_engine)\n", thumb.string());
        return false;
    }
    // Shared ownership lets the peer loop below and the server state use the same loaded engine,
    // so both sides of the ratio run on one model instance.
    std::shared_ptr<quillo_core::bioclip::BioclipEngine> engine = std::move(*made);
    std::filesystem::create_directories(home / "align");
    auto gate = db::DbGate::open((home / "align" / "q.duckdb").string());
    if (!gate) return false;
    {
        // The frame times come from i: photo 4 is in stack 4 // 3 = 1 as frame 4 % 3 = 1, so it
        // lies 10000 + 400 = 10400 ms after the start. All frames share one thumbnail file. The
        // lock ends with this block, before the next one takes the writer again.
        auto w = gate->writer->lock();
        if (!quillo_core::database_migrations::run_migrations(*w)) return false;
        (void)w->exec("INSERT INTO catalogs (name, kind) VALUES ('Walks', 'folder')");
        // Stack s: frames 400 ms apart, stacks 10 s apart, one box a frame.
        (void)w->execute(
            "INSERT INTO images (lr_id, catalog, camera_model, captured_at, thumbnail_path) SELECT 'p' || i, 'Walks', "
            "'EOS R5', TIMESTAMP '2024-05-01 07:00:00' + to_milliseconds((i // 3) * 10000 + (i % 3) * 400), ? "
            "FROM range(?) t(i)",
            db::params(thumb.string(), stack_count * 3));
        (void)w->exec("INSERT INTO detections (image_id, candidates, state, rtdetr_confidence, bbox_x, bbox_y, bbox_w, "
                      "bbox_h, animal_class) SELECT id, '[{\"label\":\"Haliaeetus leucocephalus\",\"confidence\":0.5}]', "
                      "'to_review', 0.9, 0.1, 0.1, 0.6, 0.6, 'bird' FROM images");
    }
    std::vector<std::pair<std::int64_t, std::string>> boxes;
    {
        auto r = gate->writer->lock();
        auto q = r->query("SELECT d.id, i.thumbnail_path FROM detections d JOIN images i ON i.id = d.image_id");
        if (q) (void)q->for_each([&](const db::Row& row) {
            boxes.emplace_back(row.i64(0), row.str(1));
            return true;
        });
    }
    // The peer: every box identified from its thumbnail, read and decoded
    // as the pass would; its embeddings are the ones the pass finds stored.
    std::vector<std::pair<std::int64_t, std::vector<float>>> embeddings;
    // The clock covers reading the file, decoding it and identifying the box, for each box in
    // turn. Storing the embeddings comes after the clock is read and is not part of the figure.
    const auto start = std::chrono::steady_clock::now();
    for (const auto& [id, path] : boxes) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto img = quillo_core::inference::decode_jpeg_bytes(bytes);
        if (!img) return false;
        quillo_core::inference::Detection d;
        d.className = "bird";
        d.classIndex = 1;
        d.confidence = 1.0f;
        // These corners are the box inserted above in another form: x 0.1 with width 0.6 ends at
        // 0.7, and the same holds for y. Change both together, or the stored embeddings would
        // belong to a different crop than the rows describe.
        d.x1 = 0.1f;
        d.y1 = 0.1f;
        d.x2 = 0.7f;
        d.y2 = 0.7f;
        auto got = engine->identify_sync_profiled(img->rgba, img->width, img->height, d, 5);
        if (!got) return false;
        embeddings.emplace_back(id, std::move(got->embedding));
    }
    // The peer is timed over one run, while the pass below reports the best of its rounds.
    const double peer = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    {
        // The embeddings have to be in the database before the passes are timed, as the figure is
        // meant for a pass that finds them stored. They are saved under kEmbeddingModel.
        auto w = gate->writer->lock();
        if (!quillo_core::stack_species::store_embeddings(w.conn(), quillo_core::stack_species::kEmbeddingModel,
                                                           embeddings))
            return false;
    }
    quillo_tauri::server::ServerState::Inputs in{*gate, home / "align", home / "align" / "thumbs", nullptr, nullptr};
    auto state = quillo_tauri::server::ServerState::build(std::move(in));
    if (!state) return false;
    state->stacks->cache.align_running = true;  // only the passes timed here
    quillo_tauri::server::install_engine(*state->species, engine);
    const quillo_tauri::server::StacksContext ctx(*state);
    double best = 1e300;
    std::uint64_t written = 0;
    for (int i = 0; i < rounds; ++i) {
        {
            // Clears the column before each round, so that a later pass doesn't start from the
            // proposals of an earlier one. The reset stays outside the timed part, and its lock is
            // released before align_stacks runs.
            auto w = gate->writer->lock();
            (void)w->exec("UPDATE detections SET candidates_geo = NULL");
        }
        const auto t0 = std::chrono::steady_clock::now();
        // Overwritten in each round, so the count printed is that of the last pass and not a sum.
        written = quillo_tauri::server::stacks::align_stacks(ctx);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    fmt::print("alignment pass, {} three-frame stacks ({} proposals)   {:.3f} s\n", stack_count, written, best);
    fmt::print("  peer: the engine identifying all {} boxes from their thumbnails {:.3f} s   ratio {:.3f}x "
               "(goal <= 0.3x)\n",
               boxes.size(), peer, best / peer);
    // True means that the measurement ran. A ratio above the goal is printed but doesn't change
    // the result, nor the exit code of main.
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int photos = argc > 1 ? std::atoi(argv[1]) : 200000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const int align_stacks = argc > 3 ? std::atoi(argv[3]) : 1000;
    const auto home = quillo_bench::bench_home("stacks");
    if (!home) return 1;
    const auto cat = *home / "lr" / "Bench.lrcat";
    // With the default 200000 photos this asks for a catalog of 100000 photos and 5000 folder
    // stacks. The name and folder given here must agree with the path in cat. Only standard output
    // is silenced, so error messages of the script still show.
    const std::string make = fmt::format(
        "python3 {}/tools/make_lrcat {} --name Bench --photos {} --folder-stacks {} --no-previews --keywords 1 "
        "--keyword-links 1 >/dev/null",
        QUILLO_BENCH_SOURCE_DIR, (*home / "lr").string(), photos / 2, photos / 40);
    if (std::system(make.c_str()) != 0) {
        fmt::print(stderr, "tools/make_lrcat failed\n");
        return 1;
    }
    auto gate = quillo_core::db::DbGate::open((*home / "q.duckdb").string());
    if (!gate) return 1;
    {
        // The writer stays locked while the whole library is seeded and is released at the end of
        // the block, before the server state is built on the same gate.
        auto w = gate->writer->lock();
        if (!quillo_core::database_migrations::run_migrations(*w)) return 1;
        // Half the photos are the catalog's (its global ids), half a folder's.
        sqlite3* db = nullptr;
        // Read-only mode keeps the generated catalog unchanged, and SQLite won't create an empty
        // file in its place.
        sqlite3_open_v2(cat.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        // The number of ids read here also sets the size of the folder half, which gets photos
        // minus that count. The total therefore matches the argument even when it is odd: 200001
        // asks the script for 100000 and leaves 100001 for the folder.
        std::vector<std::string> gids;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT id_global FROM Adobe_images", -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) gids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
        sqlite3_close(db);
        // Only the id and the catalog name are appended for these photos. Their capture time and
        // camera are in the catalog file, where the peer's SQLite queries read them too.
        auto app = quillo_core::db::Appender::create(*w, "images");
        (void)app->add_column("lr_id");
        (void)app->add_column("catalog");
        for (const auto& g : gids) (void)app->append_row(g, "Bench");
        (void)app->close();
        (void)w->execute(
            "INSERT INTO images (lr_id, catalog, camera_model, camera_serial, captured_at, lr_path) SELECT 'f' || i, "
            "'Walks', 'EOS R5', 'S' || (i % 3), TIMESTAMP '2024-05-01 07:00:00' + to_milliseconds(i * 350), "
            "'/walks/IMG_' || i || '.CR3' FROM range(?) t(i)",
            quillo_core::db::params(photos - static_cast<int>(gids.size())));
        (void)w->exec("INSERT INTO detections (image_id, rtdetr_confidence, state, focus_score) SELECT id, "
                      "0.3 + (id % 7) / 10.0, CASE WHEN id % 11 = 0 THEN 'rejected' ELSE 'to_review' END, (id % 13) / 13.0 "
                      "FROM images UNION ALL SELECT id, 0.9, 'to_review', 0.5 FROM images WHERE id % 3 = 0");
        (void)w->execute("INSERT INTO catalogs (name, path, kind) VALUES ('Bench', ?, 'lightroom'), ('Walks', '/walks', "
                         "'folder')",
                         quillo_core::db::params(cat.string()));
    }
    quillo_tauri::server::ServerState::Inputs in{*gate, *home, *home / "thumbs", nullptr, nullptr};
    auto state = quillo_tauri::server::ServerState::build(std::move(in));
    if (!state) return 1;
    state->stacks->cache.align_running = true;  // no alignment pass in the figures
    quillo_tauri::server::StacksContext ctx(*state);

    std::size_t stacks = 0;
    const double ours = seconds_of(
        [&] {
            auto r = state->read_pool->lock();
            auto idx = quillo_core::stacks::compute(r.conn(), 500, 0.5f);
            // A failed computation shows up as 0 stacks in the printed line, since the timing
            // itself goes on.
            stacks = idx ? idx->stacks.size() : 0;
        },
        rounds);
    const double peer = seconds_of(
        [&] {
            {
                // This inner block hands the reader back before the SQLite part begins.
                auto r = state->read_pool->lock();
                // The box conditions stand in the ON clause, so a photo whose boxes are all
                // rejected or below 0.5 still gives a row, with a count of 0. In a WHERE clause it
                // would vanish. The score adds a thousandth of the confidence to the focus, mainly
                // to settle ties: focus 0.5 with confidence 0.9 gives 0.5009.
                auto q = r->query(
                    "SELECT i.lr_id, COALESCE(i.catalog, ''), i.camera_make, i.camera_model, "
                    "CAST(i.captured_at AS VARCHAR), COALESCE(i.lr_path, ''), i.camera_serial, count(d.id), "
                    "max(COALESCE(d.focus_score_advanced, d.focus_score, 0) + 0.001 * COALESCE(d.rtdetr_confidence, 0)), "
                    "bool_or(x.lr_id IS NOT NULL), bool_or(c.lr_id IS NOT NULL) FROM images i LEFT JOIN detections d "
                    "ON d.image_id = i.id AND (d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= 0.5) AND "
                    "COALESCE(d.state, '') <> 'rejected' LEFT JOIN stack_exclusions x ON x.lr_id = i.lr_id LEFT JOIN "
                    "stack_covers c ON c.lr_id = i.lr_id WHERE i.lr_id IS NOT NULL GROUP BY i.lr_id, i.catalog, "
                    "i.camera_make, i.camera_model, i.captured_at, i.lr_path, i.camera_serial");
                // Walks the whole result, so that fetching the rows is part of the peer's time.
                if (q) (void)q->for_each([](const quillo_core::db::Row&) { return true; });
            }
            // Opened and closed within the timed function, so each round of the peer includes the
            // cost of opening the catalog.
            sqlite3* db = nullptr;
            sqlite3_open_v2(cat.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
            // The left joins keep photos outside any folder stack; they come back with a null
            // stack id and position 0.
            step_all(db, "SELECT i.id_global, i.captureTime, s.id_global, CAST(COALESCE(si.position, 0) AS INTEGER) "
                         "FROM Adobe_images i LEFT JOIN AgLibraryFolderStackImage si ON si.image = i.id_local "
                         "LEFT JOIN AgLibraryFolderStack s ON s.id_local = si.stack");
            step_all(db, "SELECT i.id_global, cm.value, f.idx_filename FROM Adobe_images i LEFT JOIN AgLibraryFile f "
                         "ON f.id_local = i.rootFile LEFT JOIN AgHarvestedExifMetadata e ON e.image = i.id_local "
                         "LEFT JOIN AgInternedExifCameraModel cm ON cm.id_local = e.cameraModelRef");
            // Unlike the two queries before it, this one uses inner joins and returns just the
            // photos that have a serial number recorded.
            step_all(db, "SELECT i.id_global, sn.value FROM Adobe_images i JOIN AgHarvestedExifMetadata e ON "
                         "e.image = i.id_local JOIN AgInternedExifCameraSN sn ON sn.id_local = e.cameraSNRef");
            sqlite3_close(db);
        },
        rounds);
    fmt::print("stacks::compute, {} photos ({} stacks)   {:.3f} s\n", photos, stacks, ours);
    fmt::print("  peer: bare DuckDB query + 3 SQLite queries {:.3f} s   ratio {:.2f}x (goal <= 1.5x)\n", peer,
               ours / peer);

    {
        // An untimed first call fills the cache for a gap of 500. The timed calls below must pass
        // the same gap, or the first of them would pay for a computation.
        auto r = state->read_pool->lock();
        (void)quillo_tauri::server::stacks::current_for_gap(ctx, r.conn(), 500);
    }
    // One call is too short to time well, so each round makes 2000 and the result is divided by
    // that number. A round of 0.1 s would mean 50 us a call.
    constexpr int kHits = 2000;
    const double hit = seconds_of(
        [&] {
            auto r = state->read_pool->lock();
            for (int i = 0; i < kHits; ++i) (void)quillo_tauri::server::stacks::current_for_gap(ctx, r.conn(), 500);
        },
        rounds) / kHits;
    // Built like the hit measurement, with one reader lock around the same number of calls, so
    // that the ratio compares only the calls themselves.
    const double fp = seconds_of(
        [&] {
            auto r = state->read_pool->lock();
            for (int i = 0; i < kHits; ++i) (void)quillo_core::stacks::lrcat_fingerprint(r.conn());
        },
        rounds) / kHits;
    fmt::print("cache hit   {:.1f} us\n  peer: lrcat_fingerprint alone {:.1f} us   ratio {:.2f}x (goal <= 2x)\n",
               hit * 1e6, fp * 1e6, hit / fp);
    // Works in its own database under the align folder, so the library measured above is not
    // touched. The result is kept until the temporary folder is removed, and only then decides the
    // exit code.
    const bool aligned = align_bench(*home, align_stacks, rounds);
    std::filesystem::remove_all(*home);
    if (!aligned) return 1;
    return 0;
}
