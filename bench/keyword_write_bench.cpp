// The program's keyword write of one photo, the whole road: destination,
// the file's edit lock, stat, lineage edit and atomic rename, stat, the
// guarded re-stamp of the photo's row and its journal entry (one by one,
// and in groups of 50 files committed together). Into 1,000 JPEGs (copies
// of darknet's eagle.jpg, written in place with consent) and into 1,000 new
// sidecars of raw files, each beside exiftool writing the same keywords to
// the same files in one invocation (an argument file), all in one run; and beside the bare floor of the same durability: each file
// read (a new sidecar: looked for), its bytes written to a sibling with
// fsync, renamed over it and the folder flushed, with no database at all.
//
// Durability: every write of the program is flushed (fsync of the file,
// then of its folder, around the rename) and followed by a database update;
// the floor flushes the same way and updates nothing; exiftool flushes
// nothing and updates nothing.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/metadata/file_writes.h"
#include "app/runtime/settings_mirrors.h"
#include "app/wiring/state.h"
#include "bench_support.h"
#include "core/migrations/migrations.h"
#include "core/sources/source_scan/walk.h"
#include "core/support/atomic_file.h"

namespace fs = std::filesystem;
namespace srv = quillo_tauri::server;

namespace {

constexpr int kFiles = 1000;
const std::vector<std::string> kLineage{"Quillo Tree Of Life", "Aves", "Accipitridae", "Haliaeetus leucocephalus"};
const char* kSubject = "-XMP-dc:Subject+=Haliaeetus leucocephalus";
const char* kPath = "-XMP-lr:HierarchicalSubject+=Quillo Tree Of Life|Aves|Accipitridae|Haliaeetus leucocephalus";

// A server state over a fresh database in a temporary folder, whose photo
// rows the benchmarks file under the folder source "F".
struct Library {
    fs::path dir;
    std::optional<srv::ServerState> state;

    Library() {
        std::string tmpl = (fs::temp_directory_path() / "quillo-kw-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) return;
        dir = tmpl;
        auto gate = quillo_core::db::DbGate::open((dir / "quillo.duckdb").string());
        if (!gate) return;
        {
            auto w = gate->writer->lock();
            if (!quillo_core::database_migrations::run_migrations(*w)) return;
            if (!w->execute("INSERT INTO catalogs (name, path, kind) VALUES ('F', ?, 'folder')",
                            quillo_core::db::params(dir.string())))
                return;
        }
        fs::create_directories(dir / "thumbnails");
        auto built = srv::ServerState::build({*gate, dir, dir / "thumbnails", nullptr, nullptr});
        if (!built) return;
        state.emplace(std::move(*built));
        state->mirrors->auto_write_keywords_jpeg.set(true);
    }
    ~Library() {
        state.reset();
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }

    // `n` photos in sub-folder `sub`, copies of `source` (empty files when
    // none), each with its row recording the file as a scan would.
    std::vector<fs::path> photos(const std::string& sub, const std::string& ext, const fs::path& source) {
        std::vector<fs::path> out;
        fs::create_directories(dir / sub);
        auto w = state->writer->lock();
        for (int i = 0; i < kFiles; ++i) {
            const fs::path p = dir / sub / ("IMG_" + std::to_string(i) + ext);
            if (source.empty()) std::ofstream(p).put('x');
            else fs::copy_file(source, p, fs::copy_options::overwrite_existing);
            const auto st = quillo_core::source_scan::file_stat(p.string());
            if (!st || !w->execute("INSERT INTO images (lr_id, catalog, lr_path, file_mtime, file_size, file_ino, "
                                   "sidecar_sig) VALUES (?, 'F', ?, ?, ?, ?, 'absent')",
                                   quillo_core::db::params(sub + ":" + std::to_string(i), p.string(),
                                                           static_cast<std::int64_t>(st->mtime),
                                                           static_cast<std::int64_t>(st->size),
                                                           static_cast<std::int64_t>(st->ino))))
                return {};
            out.push_back(p);
        }
        return out;
    }
};

Library& library() {
    static Library l;
    return l;
}

// The writes one by one (`group` 1: each commits its own database work)
// or as the batch callers make them, in groups of `group` files whose
// re-stamps and journal rows commit together.
void write_all(benchmark::State& state, const std::string& sub, const std::vector<fs::path>& files) {
    Library& l = library();
    const srv::MetadataContext ctx{*l.state};
    const auto group = static_cast<std::size_t>(state.range(0));
    for (auto _ : state)
        for (std::size_t start = 0; start < files.size(); start += group) {
            srv::OwnWriteGroup g(ctx);
            for (std::size_t i = start; i < std::min(files.size(), start + group); ++i)
                if (srv::write_keywords_into_file(ctx, sub + ":" + std::to_string(i), "folder", files[i].string(),
                                                  false, kLineage, "", false) != srv::KeywordWrite::Written)
                    state.SkipWithError("write failed");
            if (!g.commit()) state.SkipWithError("group commit failed");
        }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(files.size()));
    state.counters["flushed"] = 1;
}

// exiftool once over an argument file: the tag assignments, then the files
// (or, for new sidecars, one output file per command, joined by -execute).
void exiftool_all(benchmark::State& state, const fs::path& args, std::size_t n) {
    const std::string cmd = "exiftool -q -@ '" + args.string() + "' >/dev/null 2>&1";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("exiftool failed");
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
    state.counters["flushed"] = 0;
}

const fs::path& eagle() {
    static const fs::path p = quillo_bench::fixtures() / "darknet" / "eagle.jpg";
    return p;
}

void BM_WriteKeywordsIntoJpegs(benchmark::State& state) {
    if (!library().state) return state.SkipWithError("cannot build the server state");
    if (!fs::exists(eagle())) return state.SkipWithError("eagle.jpg missing: run scripts/bootstrap");
    const std::string sub = "jpg" + std::to_string(state.range(0));
    const auto files = library().photos(sub, ".jpg", eagle());
    if (files.empty()) return state.SkipWithError("cannot file the photos");
    write_all(state, sub, files);
}

void BM_ExiftoolIntoJpegs(benchmark::State& state) {
    if (!library().state) return state.SkipWithError("cannot build the server state");
    if (!fs::exists(eagle())) return state.SkipWithError("eagle.jpg missing: run scripts/bootstrap");
    const auto files = library().photos("etjpg", ".jpg", eagle());
    if (files.empty()) return state.SkipWithError("cannot file the photos");
    const fs::path args = library().dir / "jpg.args";
    {
        std::ofstream out(args);
        out << "-overwrite_original\n" << kSubject << "\n" << kPath << "\n";
        for (const fs::path& p : files) out << p.string() << "\n";
    }
    exiftool_all(state, args, files.size());
}

// The floor over fresh copies of the same JPEGs: read, rewrite the same
// bytes atomically and flushed.
void BM_BareFloorJpegs(benchmark::State& state) {
    if (!library().state) return state.SkipWithError("cannot build the server state");
    if (!fs::exists(eagle())) return state.SkipWithError("eagle.jpg missing: run scripts/bootstrap");
    const auto files = library().photos("floorjpg", ".jpg", eagle());
    if (files.empty()) return state.SkipWithError("cannot file the photos");
    for (auto _ : state)
        for (const fs::path& p : files) {
            auto bytes = quillo_core::read_file(p);
            if (!bytes || !quillo_core::write_file_atomic(p, *bytes)) state.SkipWithError("rewrite failed");
        }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(files.size()));
    state.counters["flushed"] = 1;
}

void BM_WriteKeywordsIntoSidecars(benchmark::State& state) {
    if (!library().state) return state.SkipWithError("cannot build the server state");
    const std::string sub = "raw" + std::to_string(state.range(0));
    const auto files = library().photos(sub, ".CR2", {});
    if (files.empty()) return state.SkipWithError("cannot file the photos");
    write_all(state, sub, files);
}

// The floor for new sidecars: each looked for, then created atomically and
// flushed with the bytes the program wrote into its first sidecar.
void BM_BareFloorSidecars(benchmark::State& state) {
    if (!library().state) return state.SkipWithError("cannot build the server state");
    auto packet = quillo_core::read_file(library().dir / "raw1" / "IMG_0.xmp");
    if (!packet) return state.SkipWithError("run after the program's sidecar writes");
    const auto files = library().photos("floorraw", ".CR2", {});
    if (files.empty()) return state.SkipWithError("cannot file the photos");
    for (auto _ : state)
        for (fs::path p : files) {
            p.replace_extension(".xmp");
            if (quillo_core::read_file(p)) state.SkipWithError("the sidecar exists already");
            if (!quillo_core::write_file_atomic(p, *packet)) state.SkipWithError("write failed");
        }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(files.size()));
    state.counters["flushed"] = 1;
}

void BM_ExiftoolIntoSidecars(benchmark::State& state) {
    if (!library().state) return state.SkipWithError("cannot build the server state");
    const auto files = library().photos("etraw", ".CR2", {});
    if (files.empty()) return state.SkipWithError("cannot file the photos");
    const fs::path args = library().dir / "raw.args";
    {
        std::ofstream out(args);
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (i) out << "-execute\n";
            fs::path sidecar = files[i];
            sidecar.replace_extension(".xmp");
            out << kSubject << "\n" << kPath << "\n-o\n" << sidecar.string() << "\n";
        }
    }
    exiftool_all(state, args, files.size());
}

// The grouped write and the floor over the same number of files, in turns
// of one group each (ours, then the floor's), so that the disk's slow
// spells, which swing either side alone from run to run, weigh on both
// alike: `ratio` is ours in files a second over the floor's, summed over
// the run, with each side's time a file beside it and, of ours, what the
// group's commit took (its folder flushes and its database work).
void beside_floor(benchmark::State& state, const std::string& sub, const std::vector<fs::path>& files,
                  const std::vector<fs::path>& floor_files, bool sidecars) {
    Library& l = library();
    const srv::MetadataContext ctx{*l.state};
    constexpr std::size_t kGroup = 50;
    using Clock = std::chrono::steady_clock;
    Clock::duration ours{}, floor{}, commit{};
    std::optional<std::string> packet;
    for (auto _ : state)
        for (std::size_t start = 0; start < files.size(); start += kGroup) {
            const std::size_t end = std::min(files.size(), start + kGroup);
            const auto t0 = Clock::now();
            srv::OwnWriteGroup g(ctx);
            for (std::size_t i = start; i < end; ++i)
                if (srv::write_keywords_into_file(ctx, sub + ":" + std::to_string(i), "folder", files[i].string(),
                                                  false, kLineage, "", false) != srv::KeywordWrite::Written)
                    return state.SkipWithError("write failed");
            const auto tc = Clock::now();
            if (!g.commit()) return state.SkipWithError("group commit failed");
            const auto t1 = Clock::now();
            commit += t1 - tc;
            if (sidecars && !packet) {
                fs::path first = files[0];
                auto written = quillo_core::read_file(first.replace_extension(".xmp"));
                if (!written) return state.SkipWithError("no sidecar written");
                packet = std::move(*written);
            }
            const auto t2 = Clock::now();
            for (std::size_t i = start; i < end; ++i) {
                fs::path p = floor_files[i];
                if (sidecars) {
                    p.replace_extension(".xmp");
                    if (quillo_core::read_file(p)) return state.SkipWithError("the sidecar exists already");
                    if (!quillo_core::write_file_atomic(p, *packet)) return state.SkipWithError("write failed");
                } else {
                    auto bytes = quillo_core::read_file(p);
                    if (!bytes || !quillo_core::write_file_atomic(p, *bytes)) return state.SkipWithError("rewrite failed");
                }
            }
            ours += t1 - t0;
            floor += Clock::now() - t2;
        }
    const double n = static_cast<double>(state.iterations() * static_cast<std::int64_t>(files.size()));
    state.counters["ours_ms"] = std::chrono::duration<double, std::milli>(ours).count() / n;
    state.counters["commit_ms"] = std::chrono::duration<double, std::milli>(commit).count() / n;
    state.counters["floor_ms"] = std::chrono::duration<double, std::milli>(floor).count() / n;
    state.counters["ratio"] = std::chrono::duration<double>(floor).count() / std::chrono::duration<double>(ours).count();
}

void BM_GroupedJpegsBesideFloor(benchmark::State& state) {
    if (!library().state) return state.SkipWithError("cannot build the server state");
    if (!fs::exists(eagle())) return state.SkipWithError("eagle.jpg missing: run scripts/bootstrap");
    const auto files = library().photos("bjpg", ".jpg", eagle());
    const auto floor_files = library().photos("bfloorjpg", ".jpg", eagle());
    if (files.empty() || floor_files.empty()) return state.SkipWithError("cannot file the photos");
    beside_floor(state, "bjpg", files, floor_files, false);
}

void BM_GroupedSidecarsBesideFloor(benchmark::State& state) {
    if (!library().state) return state.SkipWithError("cannot build the server state");
    const auto files = library().photos("braw", ".CR2", {});
    const auto floor_files = library().photos("bfloorraw", ".CR2", {});
    if (files.empty() || floor_files.empty()) return state.SkipWithError("cannot file the photos");
    beside_floor(state, "braw", files, floor_files, true);
}

}  // namespace

BENCHMARK(BM_WriteKeywordsIntoJpegs)->Arg(1)->Arg(50)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ExiftoolIntoJpegs)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_BareFloorJpegs)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_WriteKeywordsIntoSidecars)->Arg(1)->Arg(50)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ExiftoolIntoSidecars)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_BareFloorSidecars)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_GroupedJpegsBesideFloor)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_GroupedSidecarsBesideFloor)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
