// The Photos library readers, each beside its peer in the same run:
//
//   - helper frames: 800 x 533 RGBA frames rendered by the helper child
//     (the built quillo over the manifest stand-in) and read by the parent,
//     beside `dd bs=1M` moving the same number of bytes through a pipe.
//     Goal: at least half of dd's bytes per second.
//   - database facts: AppleMetaDb::bulk of 10,000 identifiers over a
//     100,000-asset Photos.sqlite (tools/make_photos_library), beside the
//     sqlite3 command-line tool running the same SELECT into /dev/null.
//     Goal: at most 1.5 times the tool's time.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/photos/apple_helper.h"
#include "bench/bench_support.h"
#include "core/photos/apple_db.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace helper = quillo_tauri::server::apple_helper;

constexpr std::uint64_t kFrameBytes = 800ull * 533 * 4;
constexpr int kAssets = 100000;
constexpr int kAsked = 10000;

bool run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

fs::path bin_dir() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

// The stand-in library and the helper set up once for the process.
bool helper_ready() {
    static const bool ready = [] {
        auto home = quillo_bench::bench_home("photos-helper");
        if (!home) return false;
        const nlohmann::json manifest = {{"assets", {{{"id", "BENCH/L0/001"}, {"width", 1600}, {"height", 1066}}}}};
        const fs::path path = *home / "standin.json";
        std::ofstream(path) << manifest.dump();
        ::setenv("QUILLO_PHOTOS_STANDIN", path.c_str(), 1);
        helper::HelperSettings s;
        s.exe = bin_dir() / "quillo";
        helper::set_helper_settings_for_tests(s);
        return fs::exists(s.exe);
    }();
    return ready;
}

void BM_HelperFrames800(benchmark::State& state) {
    if (!helper_ready()) return state.SkipWithError("no quillo beside the benchmark");
    if (!helper::render("BENCH/L0/001", 800, false)) return state.SkipWithError("helper failed");  // started
    std::uint64_t frames = 0;
    for (auto _ : state) {
        auto r = helper::render("BENCH/L0/001", 800, false);
        if (!r || !r->frame() || r->frame()->rgba.size() != kFrameBytes) return state.SkipWithError("bad frame");
        ++frames;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(frames * kFrameBytes));
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HelperFrames800)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// dd moving 64 frames' worth of bytes through a pipe, per iteration; wall time
// on both sides, since the work happens in other processes.
void BM_DdPipeSameBytes(benchmark::State& state) {
    constexpr std::uint64_t kFrames = 64;
    const std::uint64_t mib = kFrames * kFrameBytes / (1 << 20);
    const std::string cmd = fmt::format("dd if=/dev/zero bs=1M count={} status=none | dd of=/dev/null bs=1M status=none", mib);
    for (auto _ : state)
        if (!run({"sh", "-c", cmd})) return state.SkipWithError("dd failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib * (1 << 20)));
}
BENCHMARK(BM_DdPipeSameBytes)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

struct Library {
    fs::path dir;
    std::vector<std::string> ids;
};

const Library* library() {
    static const std::optional<Library> lib = []() -> std::optional<Library> {
        auto home = quillo_bench::bench_home("photos-db");
        if (!home) return std::nullopt;
        const fs::path tool = fs::path(QUILLO_BENCH_SOURCE_DIR) / "tools" / "make_photos_library";
        const std::string cmd = fmt::format("'{}' '{}' bench --assets {} < /dev/null > /dev/null", tool.string(),
                                            home->string(), kAssets);
        if (std::system(cmd.c_str()) != 0) return std::nullopt;
        Library l;
        l.dir = *home / "bench.photoslibrary";
        // Every tenth asset, as PhotoKit identifiers.
        for (int i = 1; i <= kAssets && static_cast<int>(l.ids.size()) < kAsked; i += kAssets / kAsked)
            l.ids.push_back(fmt::format("00000000-0000-0000-0000-{:012}/L0/001", i));
        ::setenv("QUILLO_APPLE_LIBRARY", l.dir.c_str(), 1);
        return l;
    }();
    return lib ? &*lib : nullptr;
}

void BM_AppleMetaDbBulk(benchmark::State& state) {
    const Library* lib = library();
    if (!lib) return state.SkipWithError("no library (sqlite3 CLI?)");
    auto db = quillo_core::apple_db::AppleMetaDb::open_for(lib->ids);
    if (!db) return state.SkipWithError("library not chosen");
    for (auto _ : state) {
        auto facts = db->bulk(lib->ids);
        if (facts.size() != lib->ids.size()) return state.SkipWithError("short read");
        benchmark::DoNotOptimize(facts);
    }
    state.counters["ids"] = static_cast<double>(lib->ids.size());
}
BENCHMARK(BM_AppleMetaDbBulk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sqlite3CliSameSelect(benchmark::State& state) {
    const Library* lib = library();
    if (!lib) return state.SkipWithError("no library (sqlite3 CLI?)");
    const std::string uri = "file:" + (lib->dir / "database/Photos.sqlite").string() + "?immutable=1";
    const std::string sql =
        "SELECT a.ZUUID, e.ZCAMERAMAKE, e.ZCAMERAMODEL, e.ZLENSMODEL, e.ZFOCALLENGTH, e.ZISO, e.ZAPERTURE, "
        "e.ZSHUTTERSPEED, e.ZDATECREATED, e.ZLATITUDE, e.ZLONGITUDE FROM ZASSET a JOIN ZEXTENDEDATTRIBUTES e "
        "ON e.ZASSET = a.Z_PK";
    for (auto _ : state)
        if (!run({"sqlite3", uri, sql})) return state.SkipWithError("sqlite3 failed");
}
BENCHMARK(BM_Sqlite3CliSameSelect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
