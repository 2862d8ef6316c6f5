// Re-analysis throughput: photos per second through a rerun batch (read
// the stored thumbnail, decode, detector, replace the undecided boxes, name
// the fresh ones, mark the photo done) over a library of the Debian sample
// photos as thumbnails, with the stand-in detector and species engine that
// scripts/bootstrap builds. Beside it, in the same run, the decode-only rate
// of the same thumbnail files by libjpeg-turbo's `djpeg` (one process per
// file, as the command-line tool runs), the floor any re-analysis pays.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/batch/batch_state.h"
#include "app/batch/dispatch.h"
#include "app/models/detector_slot.h"
#include "app/models/species_slot.h"
#include "app/wiring/state.h"
#include "bench/bench_support.h"
#include "core/db/gate.h"
#include "core/inference/session.h"
#include "core/migrations/migrations.h"
#include "core/recognition/bioclip/engine.h"

// Times whole rerun batches and, as a reference, a separate decoder process per thumbnail, over
// one temporary library that both benchmarks share. The first benchmark to ask builds that
// library: database and schema, then server state, then models, then image rows with their
// thumbnail files. When a step of the setup fails, its message is kept in the library and both
// benchmarks skip with it. The batch side queues a job, starts the dispatcher and polls the shared
// batch state until that job has ended; the reference side spawns a child and waits for it before
// the next.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace srv = quillo_tauri::server;

constexpr int kCopies = 8;  // of each sample photo

// Owns the temporary folder and the state opened on the database in it. `lr_ids` and `thumbs` are
// filled together, so the same index means the same photo in both. An empty `missing` means ready
// to use; otherwise it holds the reason that the benchmarks report when they skip.
struct Library {
    fs::path dir;
    std::optional<srv::ServerState> state;
    std::vector<std::string> lr_ids;
    std::vector<fs::path> thumbs;
    std::string missing;
    ~Library() {
        // The state works on the database under `dir`, so it is torn down before the folder is
        // deleted.
        state.reset();
        std::error_code ec;
        // `dir` is still empty when the fixtures were not found, and then there is no folder to
        // remove. The error code overload keeps a failed removal from throwing out of the
        // destructor.
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

// The function-local static runs the setup once, on the first call. Both benchmarks call this
// ahead of their timing loop, so the setup is not part of any measured time.
Library& library() {
    static Library lib = [] {
        Library l;
        const fs::path fx = quillo_bench::fixtures();
        const fs::path engine = fx / "engine";
        for (const auto& f : {fx / "detector" / "centernet-animals.onnx", engine / "encoder.onnx", fx / "darknet"})
            if (!fs::exists(f)) l.missing = f.string() + " (run scripts/bootstrap)";
        if (!l.missing.empty()) return l;
        // The process id in the name keeps two runs at the same time in separate folders.
        l.dir = fs::temp_directory_path() / fmt::format("quillo-rerun-bench-{}", ::getpid());
        fs::create_directories(l.dir / "thumbnails");
        auto gate = quillo_core::db::DbGate::open((l.dir / "quillo.duckdb").string());
        if (!gate) {
            l.missing = gate.error().to_string();
            return l;
        }
        {
            // The schema has to exist before the state is built and rows are inserted. The block
            // ends the writer lock before the same gate is handed to the state.
            auto w = gate->writer->lock();
            (void)quillo_core::database_migrations::run_migrations(*w);
        }
        auto state = srv::ServerState::build({*gate, l.dir, l.dir / "thumbnails", nullptr, nullptr});
        if (!state) {
            l.missing = state.error().to_string();
            return l;
        }
        l.state = std::move(*state);
        auto detector = quillo_core::inference::load_rtdetr_from_file(fx / "detector" / "centernet-animals.onnx", false);
        auto species = quillo_core::bioclip::BioclipEngine::from_file(engine / "encoder.onnx", engine / "index",
                                                                      engine / "catalog.json", false, true,
                                                                      std::nullopt, false);
        if (!detector || !species) {
            l.missing = "the stand-in models did not load";
            return l;
        }
        {
            // The session is set under the slot's own mutex, the lock that goes with this field.
            std::lock_guard lock(l.state->detector_slot->mu);
            l.state->detector_slot->session = std::make_shared<quillo_core::inference::ModelSession>(std::move(*detector));
        }
        srv::install_engine(*l.state->species, std::move(*species));
        auto w = l.state->writer->lock();
        int id = 1;
        for (const auto& e : fs::directory_iterator(fx / "darknet")) {
            if (e.path().extension() != ".jpg") continue;
            // `id` runs on across photos while `i` restarts: the first photo gets ids 1 to 8 and
            // the files `-0` to `-7`, the second photo ids 9 to 16. Directory order is
            // unspecified, so which photo comes first can differ between machines.
            for (int i = 0; i < kCopies; ++i, ++id) {
                const fs::path to = l.dir / "thumbnails" / fmt::format("{}-{}.jpg", e.path().stem().string(), i);
                fs::copy_file(e.path(), to, fs::copy_options::overwrite_existing);
                const std::string lr_id = fmt::format("fp:{}", id);
                (void)w->execute("INSERT INTO images (id, lr_id, catalog, thumbnail_path, session_id) VALUES (?, ?, "
                                 "'Bench', ?, 1)",
                                 quillo_core::db::params(id, lr_id, to.string()));
                l.lr_ids.push_back(lr_id);
                l.thumbs.push_back(to);
            }
        }
        return l;
    }();
    return lib;
}

// One whole rerun batch of every photo per iteration.
void BM_rerun_photos(benchmark::State& bs) {
    Library& lib = library();
    if (!lib.missing.empty()) {
        bs.SkipWithError(lib.missing.c_str());
        return;
    }
    srv::ServerState& state = *lib.state;
    // Static because the benchmark library may call this function several times, for each argument
    // and while it settles the iteration count. A local counter would start over and repeat
    // earlier reasons.
    static int run = 0;
    for (auto _ : bs) {
        srv::Rerun r;
        r.lr_ids = lib.lr_ids;
        r.concurrency = static_cast<std::uint64_t>(bs.range(0));
        // Each iteration is new work: the queue never folds it into the last.
        r.reason = fmt::format("bench {}", ++run);
        // Read before the job is queued, so that the loop below can tell this batch from one that
        // ended earlier.
        const auto before = state.batches->batch_seq.load();
        srv::enqueue_batch_in_chain(state, "rerun", "Bench", std::move(r), std::nullopt);
        srv::try_dispatch_next(state);
        for (;;) {
            auto b = state.batches->batch.get();
            // All three conditions are needed: a higher sequence number rules out the previous
            // batch, the kind rules out other work, and an inactive batch has ended. The 5 ms
            // sleep bounds how finely the end is seen, which is small beside a batch of many
            // photos.
            if (b.seq > before && b.kind == "rerun" && !b.active()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Iterations times photos, so the reported rate is photos per second and not batches per
    // second.
    bs.SetItemsProcessed(static_cast<std::int64_t>(bs.iterations() * lib.lr_ids.size()));
}
// The arguments are the batch's concurrency, 1 and then 3. Real time is used because this thread
// mostly sleeps while it waits, so its CPU time would say little about the batch.
BENCHMARK(BM_rerun_photos)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: djpeg decoding each thumbnail, one process per file.
void BM_djpeg_thumbnails(benchmark::State& bs) {
    Library& lib = library();
    if (!lib.missing.empty()) {
        bs.SkipWithError(lib.missing.c_str());
        return;
    }
    for (auto _ : bs) {
        for (const auto& file : lib.thumbs) {
            const std::string path = file.string();
            // `posix_spawnp` needs the closing null pointer. `path` is a named local because the
            // array only borrows its characters.
            const char* argv[] = {"djpeg", "-outfile", "/dev/null", path.c_str(), nullptr};
            pid_t pid = 0;
            // Looks the program up in PATH and returns an error number directly, with zero for
            // success.
            if (posix_spawnp(&pid, "djpeg", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
                bs.SkipWithError("djpeg not found (Debian package libjpeg-turbo-progs)");
                return;
            }
            int status = 0;
            // Waiting here keeps one decoder running at a time and reaps each child before the
            // next is started.
            waitpid(pid, &status, 0);
        }
    }
    bs.SetItemsProcessed(static_cast<std::int64_t>(bs.iterations() * lib.thumbs.size()));
}
BENCHMARK(BM_djpeg_thumbnails)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
