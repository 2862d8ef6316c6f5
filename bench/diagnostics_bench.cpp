// Problem reports.
//
// The bundle: zip_diagnostics of a full bundle (five 128 KiB logs, a 5 MiB
// crash report and 2 MiB of JSON) beside Debian's `zip -6 -X -q` of the
// same files in the same run. zip also starts a process, reads the files
// and writes its archive; ours works in memory. Goal: at least 0.7 times
// zip's speed (our time at most zip's divided by 0.7).
//
// The snapshot: collect_diagnostics_bounded on a library of 100,000 photos
// (three sources, one box per photo), beside DuckDB running the snapshot's
// two queries (the photo count per source and the classification backlog)
// on a pooled connection of the same database in the same run. Goal: at
// most 1.3 times DuckDB's time.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include "app/diagnostics/diagnostics_snapshot.h"
#include "app/wiring/state.h"
#include "core/db/gate.h"
#include "core/diagnostics/zip_bundle.h"
#include "core/migrations/migrations.h"
#include "core/review/collections/box_conditions.h"

namespace fs = std::filesystem;
namespace dg = quillo_core::diagnostics;
namespace srv = quillo_tauri::server;

namespace {

// Log-like text: lines of words drawn from a small vocabulary with numbers,
// so it compresses about as a real log does.
std::string log_text(std::size_t bytes, unsigned seed) {
    // The arrow takes three bytes in UTF-8, so the text is not pure ASCII.
    static const char* const words[] = {"scan",   "ingest", "photo", "detector", "species", "ms",      "ok",
                                        "batch",  "folder", "write", "keyword",  "queue",   "plugin",  "catalog",
                                        "thumb",  "cache",  "read",  "box",      "cosine",  "preview", "→"};
    // A given seed always yields the same text. The bundle passes 11 to 15 for its five logs, so
    // they differ from each other but not from run to run.
    std::mt19937 rng(seed);
    std::string out;
    out.reserve(bytes + 200);
    while (out.size() < bytes) {
        out += fmt::format("2026-12-28T19:{:02}:{:02}.{:03}Z [quillo] ", rng() % 60, rng() % 60, rng() % 1000);
        // Each line has 4 to 13 words, and about one word in four is followed by a number.
        const int n = 4 + static_cast<int>(rng() % 10);
        for (int i = 0; i < n; ++i) {
            out += words[rng() % std::size(words)];
            out += (rng() % 4 == 0) ? fmt::format(" {} ", rng() % 100000) : " ";
        }
        out += '\n';
    }
    // The loop stops only after reaching or passing the wanted size, so the excess is cut here to
    // make the length exact. The last line may end in the middle of a word.
    out.resize(bytes);
    return out;
}

// JSON-like text of crash reports and diagnostics.
std::string json_text(std::size_t bytes, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out = "{\"threads\":[";
    while (out.size() < bytes) {
        out += fmt::format("{{\"imageOffset\":{},\"symbol\":\"quillo::fn_{}\",\"symbolLocation\":{},\"imageIndex\":{}}},",
                           rng() % 10000000, rng() % 5000, rng() % 4096, rng() % 40);
    }
    // Leaves room for the two closing characters, so the result is exactly `bytes` long. The size
    // must be at least 2, because the unsigned subtraction would wrap below that. The cut can fall
    // inside an object; the text is made to be compressed, not parsed.
    out.resize(bytes - 2);
    out += "]}";
    return out;
}

// Holds the same contents twice: in memory for zip_diagnostics and as files for the zip command.
// The entries are filled first, so the in-memory benchmark can run even when no folder could be
// made; an empty dir tells the peer that it has no files.
struct Bundle {
    std::vector<dg::ZipEntry> entries;
    fs::path dir;
    // Uncompressed total, summed as the files are written: 5 * 131,072 + 5,242,880 + 2,097,152 =
    // 7,995,392 bytes. Both benchmarks derive their throughput from it, so their bytes per second
    // compare directly.
    std::size_t bytes = 0;
    Bundle() {
        for (int i = 0; i < 5; ++i)
            entries.push_back({fmt::format("quillo-log-{}.log", i), log_text(128 * 1024, 11 + i)});
        entries.push_back({"Quillo-2026-12-28-101010.ips", json_text(5 * 1024 * 1024, 3)});
        entries.push_back({"quillo-diagnostics.json", json_text(2 * 1024 * 1024, 4)});
        std::string tmpl = (fs::temp_directory_path() / "quillo-zip-bench-XXXXXX").string();
        // mkdtemp replaces the six X's in place, hence the mutable string. dir is assigned only
        // after success, so the destructor never removes a folder that was not created here.
        if (::mkdtemp(tmpl.data()) == nullptr) return;
        dir = tmpl;
        for (const auto& e : entries) {
            std::ofstream(dir / e.name, std::ios::binary) << e.data;
            bytes += e.data.size();
        }
    }
    ~Bundle() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

// The static is built on first use and destroyed at normal exit, which is when the temporary files
// go away.
const Bundle& bundle() {
    static const Bundle b;
    return b;
}

void BM_ZipDiagnostics(benchmark::State& state) {
    const Bundle& b = bundle();
    std::size_t out = 0;
    for (auto _ : state) {
        auto zip = dg::zip_diagnostics(b.entries);
        if (!zip) {
            state.SkipWithError("zip_diagnostics failed");
            return;
        }
        // Only the size of the last archive is kept, as the input is the same in all iterations.
        out = zip->size();
        benchmark::DoNotOptimize(zip);
    }
    state.counters["archive_bytes"] = static_cast<double>(out);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.bytes));
}
BENCHMARK(BM_ZipDiagnostics)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The peer: Debian's zip at level 6, without extra attributes, over the
// same files.
void BM_ZipPeer(benchmark::State& state) {
    const Bundle& b = bundle();
    if (b.dir.empty()) {
        state.SkipWithError("cannot write the files");
        return;
    }
    // Changing into the folder first makes zip store bare file names, like the entry names of the
    // in-memory bundle. The archive goes one level up, outside the files being packed. It is
    // removed before each run because zip updates an archive that already exists instead of
    // starting a new one. The shell, cd and rm are part of the measured time.
    std::string cmd = "cd '" + b.dir.string() + "' && rm -f ../peer-" + b.dir.filename().string() + ".zip && zip -6 -X -q ../peer-" +
                      b.dir.filename().string() + ".zip";
    for (const auto& e : b.entries) cmd += " '" + e.name + "'";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("zip failed");
    std::error_code ec;
    state.counters["archive_bytes"] =
        static_cast<double>(fs::file_size(b.dir.parent_path() / ("peer-" + b.dir.filename().string() + ".zip"), ec));
    // The archive lies beside the bundle's folder, not in it, so the Bundle destructor would leave
    // it behind.
    fs::remove(b.dir.parent_path() / ("peer-" + b.dir.filename().string() + ".zip"), ec);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.bytes));
}
// Wall time is essential here: the compression happens in a child process, whose work does not
// show in this thread's CPU time.
BENCHMARK(BM_ZipPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Both the number of rows inserted and the total that the peer's query must find.
constexpr int kPhotos = 100'000;

// The constructor returns early at the first step that fails and leaves `state` empty; both
// snapshot benchmarks test that before using anything else. The folder is still removed in that
// case, as soon as dir has been set.
struct Library {
    fs::path dir;
    std::optional<srv::ServerState> state;
    Library() {
        std::string tmpl = (fs::temp_directory_path() / "quillo-snapshot-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) return;
        dir = tmpl;
        auto gate = quillo_core::db::DbGate::open((dir / "quillo.duckdb").string());
        if (!gate) return;
        {
            // The writer is locked for this block only, so it is released before the server state
            // is built on the same gate.
            auto w = gate->writer->lock();
            // The migrations create the tables that the inserts below fill, so they must come
            // first.
            if (!quillo_core::database_migrations::run_migrations(*w)) return;
            // Removes whatever catalogs are present after the migrations, so that the three added
            // next are the only ones to be counted.
            if (!w->exec("DELETE FROM catalogs")) return;
            for (const char* name : {"Birds", "Mammals", "Trips"})
                if (!w->execute("INSERT INTO catalogs (name, path, kind) VALUES (?, '/photos', 'folder')",
                                quillo_core::db::params(std::string(name))))
                    return;
            // range gives i from 0 to 99,999, dealt out by remainder: 33,334 photos go to Birds,
            // and 33,333 each to Mammals and Trips. The catalog texts must equal the names
            // inserted above, as the peer's count matches on them.
            if (!w->execute("INSERT INTO images (lr_id, catalog, lr_path, thumbnail_path) SELECT 'f:' || i, "
                            "CASE i % 3 WHEN 0 THEN 'Birds' WHEN 1 THEN 'Mammals' ELSE 'Trips' END, "
                            "'/photos/IMG_' || i || '.JPG', 't/' || i || '.jpg' FROM range(?) t(i)",
                            quillo_core::db::params(kPhotos)))
                return;
            // A tenth still waits for its species.
            if (!w->exec("INSERT INTO detections (image_id, candidates, state, rtdetr_confidence, bbox_x, bbox_y, "
                         "bbox_w, bbox_h, animal_class) SELECT id, CASE WHEN id % 10 = 0 THEN '[]' ELSE "
                         "'[{\"label\":\"Erithacus rubecula\",\"confidence\":0.8}]' END, 'to_review', 0.9, 0.1, "
                         "0.1, 0.3, 0.3, 'bird' FROM images"))
                return;
        }
        fs::create_directories(dir / "thumbnails");
        auto built = srv::ServerState::build({*gate, dir, dir / "thumbnails", nullptr, nullptr});
        if (built) state.emplace(std::move(*built));
    }
    ~Library() {
        // The state goes first because it holds open connections to the database in this folder.
        // Members are destroyed only after the destructor's body, so without the reset the files
        // would be deleted under an open database.
        state.reset();
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

Library& library() {
    static Library l;
    return l;
}

void BM_Snapshot(benchmark::State& state) {
    Library& l = library();
    if (!l.state) {
        state.SkipWithError("cannot build the library");
        return;
    }
    const srv::DiagnosticsContext ctx(*l.state);
    for (auto _ : state) {
        auto snap = srv::collect_diagnostics_bounded(ctx);
        // A snapshot that left a part out did less work, so its time could not be set against the
        // peer's two full queries.
        if (!snap.partial.empty()) state.SkipWithError("the snapshot skipped a part");
        benchmark::DoNotOptimize(snap);
    }
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The peer: DuckDB running the two queries on a pooled connection.
void BM_SnapshotQueriesPeer(benchmark::State& state) {
    Library& l = library();
    if (!l.state) {
        state.SkipWithError("cannot build the library");
        return;
    }
    // The inner count runs per catalog, so a catalog without photos would still appear, with 0.
    // The count is the third column, read below as index 2.
    const std::string sizes =
        "SELECT c.name, COALESCE(c.kind, 'lightroom'), (SELECT COUNT(*) FROM images i WHERE i.catalog = c.name) "
        "FROM catalogs c ORDER BY c.name";
    // The braces take the condition shared with the application, with d. as its column prefix, so
    // the peer follows that rule when it changes. The question mark is bound to 0.35 below; the
    // library's boxes have confidence 0.9 and pass it, while their '[]' candidates select the
    // waiting tenth.
    const std::string backlog = fmt::format(
        "SELECT COUNT(DISTINCT d.image_id) FROM detections d JOIN images i ON i.id = d.image_id WHERE "
        "i.thumbnail_path IS NOT NULL AND COALESCE(d.manual, FALSE) = FALSE AND (d.rtdetr_confidence IS NULL OR "
        "d.rtdetr_confidence >= ?) AND (d.candidates IS NULL OR d.candidates = '' OR d.candidates = '[]') AND {} AND "
        "COALESCE(d.bioclip_attempts, 0) < 3",
        quillo_core::collections::not_bioclip_gated("d."));
    for (auto _ : state) {
        // Taken from the pool anew in each iteration, so the wait for a connection is part of the
        // peer's time.
        auto conn = l.state->read_pool->lock();
        auto rows = conn.conn().query(sizes);
        if (!rows) state.SkipWithError("sizes failed");
        std::int64_t total = 0;
        (void)rows->for_each([&](const quillo_core::db::Row& r) {
            total += r.i64(2);
            return true;
        });
        auto pending = conn.conn().query_i64(backlog, quillo_core::db::params(0.35));
        // Comparing the total with kPhotos shows that the first query really counted the whole
        // library: 33,334 + 33,333 + 33,333 = 100,000.
        if (!pending || total != kPhotos) state.SkipWithError("backlog failed");
        benchmark::DoNotOptimize(pending);
    }
}
BENCHMARK(BM_SnapshotQueriesPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
