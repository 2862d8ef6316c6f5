// POST /image-metadata as the plug-in sends it: a body of 1,000 Lightroom
// Classic photos (rating, colour label, point, capture time, camera and
// lens), stored item by item in one transaction each while the writer is
// held for the whole body. Beside it, in the same run, the floor of the
// same database: one transaction per item holding one UPDATE of the same
// columns.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/metadata/image_metadata.h"
#include "app/wiring/state.h"
#include "core/migrations/migrations.h"

namespace fs = std::filesystem;
namespace srv = quillo_tauri::server;
namespace db = quillo_core::db;

namespace {

constexpr int kItems = 1000;

// Holds one temporary database for both benchmarks. A set-up step that fails returns early and
// leaves state empty, which is what each benchmark tests before it runs.
struct Library {
    fs::path dir;
    std::optional<srv::ServerState> state;

    Library() {
        // mkdtemp overwrites the six X characters in place, so it needs this writable string. dir
        // is set only once the folder exists, and an empty dir tells the destructor there is
        // nothing to delete.
        std::string tmpl = (fs::temp_directory_path() / "quillo-meta-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) return;
        dir = tmpl;
        auto gate = db::DbGate::open((dir / "quillo.duckdb").string());
        if (!gate) return;
        {
            auto w = gate->writer->lock();
            if (!quillo_core::database_migrations::run_migrations(*w)) return;
            if (!w->execute("INSERT INTO catalogs (name, path, kind) VALUES ('L', '/lr/L.lrcat', 'lightroom')"))
                return;
            // The ids L:0 to L:999 are the ones the request body and the bare UPDATE use later.
            // With other ids, the UPDATE would match no row and time no real work.
            for (int i = 0; i < kItems; ++i)
                if (!w->execute("INSERT INTO images (lr_id, catalog, lr_path) VALUES (?, 'L', ?)",
                                db::params(fmt::format("L:{}", i), fmt::format("/photos/IMG_{}.CR2", i))))
                    return;
        }
        fs::create_directories(dir / "thumbnails");
        auto built = srv::ServerState::build({*gate, dir, dir / "thumbnails", nullptr, nullptr});
        if (!built) return;
        state.emplace(std::move(*built));
    }
    ~Library() {
        // The state goes first, so that its hold on the database ends before the folder under it
        // is removed. The error_code overload keeps a failed removal from throwing out of the
        // destructor.
        state.reset();
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

// Built on the first call, which both benchmarks make ahead of their timed loop, so migrations and
// the 1,000 inserts stay out of the figures.
Library& library() {
    static Library l;
    return l;
}

// Each round changes every photo's values, so no item is a no-op.
srv::MetadataBody body_for_round(int round) {
    srv::MetadataBody b;
    for (int i = 0; i < kItems; ++i) {
        srv::MetadataItem it;
        it.lr_id = fmt::format("L:{}", i);
        // Stays within 1 to 5 and moves with the round: item 4 gets 1 in round 1 and 2 in round 2.
        it.rating = (i + round) % 5 + 1;
        it.color_label = (i + round) % 2 ? "red" : "green";
        it.path = fmt::format("/photos/IMG_{}.CR2", i);
        // The day stays within 01 to 28: round 27 gives 28 and round 28 gives 01.
        it.captured_at = fmt::format("2024-05-{:02}T10:{:02}:00", round % 28 + 1, i % 60);
        // Item 150 in round 2 gives 45.0 + 0.5 + 0.002, sent as the text "45.50200". The longitude
        // depends on the item alone.
        it.lat = fmt::format("{:.5f}", 45.0 + (i % 100) * 0.01 + round * 0.001);
        it.lon = fmt::format("{:.5f}", 5.0 + (i % 100) * 0.01);
        it.camera_make = "Canon";
        it.camera_model = "EOS R5";
        it.lens = "RF100-500mm F4.5-7.1 L IS USM";
        it.iso = "800";
        it.aperture = "7.1";
        it.shutter_speed = "1/2000";
        it.focal_length = "500";
        b.items.push_back(std::move(it));
    }
    b.done = kItems;
    b.total = kItems;
    return b;
}

void BM_ImageMetadataBody(benchmark::State& state) {
    if (!library().state) return state.SkipWithError("cannot build the server state");
    const srv::MetadataContext ctx{*library().state};
    int round = 0;
    for (auto _ : state) {
        // Formatting the strings of 1,000 items is kept off the clock, leaving the handler's own
        // work.
        state.PauseTiming();
        const auto body = body_for_round(++round);
        state.ResumeTiming();
        const auto reply = srv::handle_image_metadata(ctx, body);
        // A body stored only in part would give a time for less work, so any other count marks the
        // run as failed.
        if (!reply.contains("updated") || reply["updated"] != kItems) state.SkipWithError("items not stored");
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ImageMetadataBody)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The floor: one transaction per item holding one UPDATE of the same columns.
void BM_BareUpdatePerItem(benchmark::State& state) {
    if (!library().state) return state.SkipWithError("cannot build the server state");
    int round = 0;
    for (auto _ : state) {
        ++round;
        // Taken once per round and kept across all 1,000 transactions, so the cost of locking is
        // not paid per item.
        auto w = library().state->writer->lock();
        for (int i = 0; i < kItems; ++i) {
            auto tx = db::Transaction::begin(*w);
            // The conditions run in order: no UPDATE without an open transaction, and no commit
            // after a failed UPDATE.
            if (!tx ||
                !w->execute("UPDATE images SET rating = ?, color_label = ?, lat = ?, lon = ?, camera_make = ?, "
                            "camera_model = ?, lens = ? WHERE lr_id = ?",
                            db::params((i + round) % 5 + 1, (i + round) % 2 ? "red" : "green",
                                       45.0 + (i % 100) * 0.01 + round * 0.001, 5.0 + (i % 100) * 0.01, "Canon",
                                       "EOS R5", "RF100-500mm F4.5-7.1 L IS USM", fmt::format("L:{}", i))) ||
                !tx->commit()) {
                state.SkipWithError("update failed");
                break;
            }
        }
    }
    // Counts photos, not rounds: 3 rounds report 3,000 items, so the two rates compare directly.
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_BareUpdatePerItem)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
