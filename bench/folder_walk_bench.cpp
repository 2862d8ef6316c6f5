// Rescanning an unchanged folder source: the walk and the plan over a tree
// of 100,000 files, beside `find -printf '%s %T@ %i\n'` over the same tree in
// the same run (find reads the same facts: one listing per folder and one
// lstat per file). Goal: walk + plan at most half of find's time (the
// walk lists folders on several threads).
//
// The scope picker of the same tree: GET /source/scope/tree through the real
// route on a local server (the walk, the tree and its JSON), beside the same
// `find` in the same run.
//
// The tree (generated once per run in a temporary folder, removed at exit):
// 200 folders of 500 files each: JPEG and NEF photos (every NEF with an XMP
// sidecar) and a tenth of other files the walk ignores.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "app/http/server.h"
#include "app/wiring/routes.h"
#include "app/wiring/state.h"
#include "bench/loopback.h"
#include "core/db/gate.h"
#include "core/migrations/migrations.h"
#include "core/sources/source_scan/plan.h"
#include "core/sources/source_scan/walk.h"

namespace fs = std::filesystem;
using namespace quillo_core::source_scan;

namespace {

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 500;

class Tree {
public:
    Tree() {
        std::string tmpl = (fs::temp_directory_path() / "quillo-walk-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) return;
        root_ = tmpl;
        for (int d = 0; d < kFolders; ++d) {
            const fs::path dir = root_ / fmt_dir(d);
            fs::create_directories(dir);
            for (int f = 0; f < kFilesPerFolder; ++f) {
                std::string name;
                switch (f % 10) {
                    case 0: name = "IMG_" + std::to_string(f) + ".NEF"; break;
                    case 1: name = "IMG_" + std::to_string(f - 1) + ".xmp"; break;  // sidecar of the NEF above
                    case 2: name = "notes_" + std::to_string(f) + ".txt"; break;
                    default: name = "DSC_" + std::to_string(f) + ".JPG"; break;
                }
                const int fd = ::open((dir / name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
                if (fd >= 0) {
                    const std::string body(static_cast<std::size_t>(f % 7), 'x');
                    (void)::write(fd, body.data(), body.size());
                    ::close(fd);
                }
            }
        }
    }
    ~Tree() {
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }

private:
    static std::string fmt_dir(int d) { return "trip_" + std::to_string(d / 20) + "/day_" + std::to_string(d); }
    fs::path root_;
};

const Tree& tree() {
    static const Tree t;
    return t;
}

// The rows a first scan would have stored for the tree.
std::vector<KnownFile> known_of(const WalkOutcome& w) {
    std::vector<KnownFile> known;
    known.reserve(w.files.size());
    for (const ScannedFile& s : w.files) {
        known.push_back(KnownFile{
            .lr_id = ingest_of(s).lr_id,
            .path = s.path,
            .sidecar_sig = s.sidecar ? std::optional(sidecar_sig_of(s.sidecar)) : std::nullopt,
            .dop_sig = s.dop ? std::optional(sidecar_sig_of(s.dop)) : std::nullopt,
            .mtime = s.mtime,
            .size = s.size,
            .ino = s.ino,
            .dxo_pending = false,
        });
    }
    return known;
}

void BM_WalkAndPlanUnchanged(benchmark::State& state) {
    const Tree& t = tree();
    if (t.root().empty()) {
        state.SkipWithError("cannot create the tree");
        return;
    }
    const std::vector<KnownFile> known = known_of(walk_source_checked(t.root().string(), {}));
    std::uint64_t entries_scanned = 0;
    for (auto _ : state) {
        WalkOutcome w = walk_source_checked(t.root().string(), {}, [&](const std::string&, std::uint64_t) {
            entries_scanned += 500;
        });
        const CollapsedWalk c = collapse_raw_jpeg_pairs(known, std::move(w.files));
        const ScanPlan plan = plan_scan(known, c.files);
        if (plan.unchanged != known.size() || !plan.ingest.empty()) state.SkipWithError("tree changed");
        benchmark::DoNotOptimize(plan);
    }
    state.counters["photos"] = static_cast<double>(known.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFolders * kFilesPerFolder);
}
BENCHMARK(BM_WalkAndPlanUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The planning half alone, over one walk taken before timing.
void BM_CollapseAndPlanOnly(benchmark::State& state) {
    const Tree& t = tree();
    const WalkOutcome w = walk_source_checked(t.root().string(), {});
    const std::vector<KnownFile> known = known_of(w);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<ScannedFile> files = w.files;
        state.ResumeTiming();
        const CollapsedWalk c = collapse_raw_jpeg_pairs(known, std::move(files));
        benchmark::DoNotOptimize(plan_scan(known, c.files));
    }
}
BENCHMARK(BM_CollapseAndPlanOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_PlanOnly(benchmark::State& state) {
    const Tree& t = tree();
    const WalkOutcome w = walk_source_checked(t.root().string(), {});
    const std::vector<KnownFile> known = known_of(w);
    for (auto _ : state) benchmark::DoNotOptimize(plan_scan(known, w.files));
}
BENCHMARK(BM_PlanOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_WalkOnly(benchmark::State& state) {
    const Tree& t = tree();
    for (auto _ : state) benchmark::DoNotOptimize(walk_source_checked(t.root().string(), {}));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFolders * kFilesPerFolder);
}
BENCHMARK(BM_WalkOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// A server over a fresh database holding the tree as the folder source
// "Tree"; none when it cannot be started.
struct ScopeServer {
    fs::path data;
    std::optional<quillo_tauri::server::ServerState> state;
    std::unique_ptr<quillo_tauri::server::HttpServer> server;
    std::uint16_t port = 0;

    explicit ScopeServer(const fs::path& root) {
        std::string tmpl = (fs::temp_directory_path() / "quillo-scope-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) return;
        data = tmpl;
        auto gate = quillo_core::db::DbGate::open((data / "quillo.duckdb").string());
        if (!gate) return;
        {
            auto w = gate->writer->lock();
            if (!quillo_core::database_migrations::run_migrations(*w)) return;
            if (!w->execute("INSERT INTO catalogs (name, path, kind) VALUES ('Tree', ?, 'folder')",
                            quillo_core::db::params(root.string())))
                return;
        }
        auto built = quillo_tauri::server::ServerState::build({*gate, data, data / "thumbnails", nullptr, nullptr});
        if (!built) return;
        state.emplace(std::move(*built));
        quillo_tauri::server::ServerOptions opt;
        opt.port = 0;
        server = std::make_unique<quillo_tauri::server::HttpServer>(quillo_tauri::server::build_router(*state),
                                                                    std::vector<quillo_tauri::server::Middleware>{},
                                                                    opt);
        auto started = server->start();
        if (started) port = *started;
    }
    ~ScopeServer() {
        server.reset();
        state.reset();
        std::error_code ec;
        if (!data.empty()) fs::remove_all(data, ec);
    }
};

void BM_ScopeTreeRoute(benchmark::State& state) {
    const Tree& t = tree();
    static ScopeServer s(t.root());
    if (s.port == 0) {
        state.SkipWithError("cannot start the server");
        return;
    }
    const int fd = quillo_bench::connect_to(s.port);
    const std::string request = "GET /source/scope/tree?name=Tree HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::string buf, body;
    for (auto _ : state) {
        if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
            !quillo_bench::read_response(fd, buf, &body)) {
            state.SkipWithError("request failed");
            break;
        }
        if (body.find("\"total\":") == std::string::npos) state.SkipWithError("no tree in the reply");
    }
    ::close(fd);
    state.counters["reply_bytes"] = static_cast<double>(body.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFolders * kFilesPerFolder);
}
BENCHMARK(BM_ScopeTreeRoute)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The reference: find printing size, mtime and inode of every entry.
void BM_FindPrintf(benchmark::State& state) {
    const Tree& t = tree();
    const std::string cmd = "find '" + t.root().string() + "' -printf '%s %T@ %i\\n' >/dev/null";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("find failed");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFolders * kFilesPerFolder);
}
BENCHMARK(BM_FindPrintf)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
