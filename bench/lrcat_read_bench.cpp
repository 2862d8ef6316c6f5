// Reading a 100,000-photo Lightroom Classic catalog (2,000 folders, 500
// collections, 300 imports, 150,000 keyword links), each reader beside the sqlite3 command-line tool
// running the same statements into /dev/null in the same run: the
// difference is the readers' own work (strict rows, text forms, paths).
// The catalog is built once by tools/make_lrcat (QUILLO_MAKE_LRCAT names
// another copy of it).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_support.h"
#include "core/lightroom/audit.h"
#include "core/lightroom/catalog_open.h"
#include "core/lightroom/catalog_tree.h"
#include "core/lightroom/facts.h"
#include "core/lightroom/photos.h"
#include "core/lightroom/sqlite_rows.h"
#include "core/text/text.h"

// posix_spawnp takes the child's environment as an argument, and POSIX leaves this declaration to
// the program. Passing it on gives python3 and sqlite3 the same variables as the benchmark.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace lr = quillo_core::lrcat;

// Goes to the generator only. The readers' results are checked against the number of photos the
// fixture listed, not against this constant.
constexpr int kPhotos = 100000;

// Runs a program and waits; its standard output goes to /dev/null.
bool run(std::vector<std::string> args) {
    // The arguments come by value because posix_spawnp wants mutable char pointers: argv points
    // into these strings, which must stay unchanged until the spawn returns.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptor 1 alone is redirected, so what the program writes to standard error still shows
    // in the benchmark's own output.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Looks the program up on PATH. Failure comes back as an error number in rc, not through
    // errno.
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    // rc is tested first because pid names no child after a failed spawn. An exit code counts only
    // if the program ended by itself, so death by a signal is a failure too.
    return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

fs::path make_lrcat_tool() {
    // A variable that is set but empty counts as unset.
    if (const char* t = std::getenv("QUILLO_MAKE_LRCAT"); t && *t) return t;
    // build/bin/<bench> in the checkout.
    return fs::canonical("/proc/self/exe").parent_path().parent_path().parent_path() / "tools" / "make_lrcat";
}

// globals and locals run in parallel: index i is the same photo in both, in the order of the
// listing. The readers and the scripts take their ids from these same vectors, so both sides ask
// for the same photos.
struct Fixture {
    fs::path catalog;
    std::vector<std::string> globals;
    std::vector<std::int64_t> locals;
    std::unordered_set<std::string> known;  // every other photo
    fs::path enumeration_sql, keyword_sql, makes_sql, tree_sql;
};

// The script of chunked statements a batched reader runs, ids written as
// literals (the tool binds nothing).
template <class Id>
void write_chunks(const fs::path& file, const std::string& head, const std::vector<Id>& ids, const std::string& pre = "") {
    // `head` must end with the open parenthesis of an IN list, since each chunk closes it with
    // ");". The ids 7 and 9 give head followed by 7,9); while text ids give 'a','b'); and are
    // quoted without escaping, so they may hold no apostrophe. `pre` is written once, before the
    // first chunk.
    std::ofstream out(file);
    out << pre;
    for (auto chunk : lr::chunks_of(std::span<const Id>(ids), lr::kIdsPerStatement)) {
        out << head;
        bool first = true;
        for (const auto& id : chunk) {
            if constexpr (std::is_same_v<Id, std::string>)
                out << (first ? "'" : ",'") << id << "'";
            else
                out << (first ? "" : ",") << id;
            first = false;
        }
        out << ");\n";
    }
}

const Fixture* fixture() {
    // Built on the first call and kept for the whole process. A failure is kept as well: later
    // calls return null at once instead of running the generator again. Each benchmark calls this
    // before its timing loop, so the build is never measured.
    static std::optional<Fixture> f = []() -> std::optional<Fixture> {
        auto home = quillo_bench::bench_home("lrcat-read");
        if (!home) return std::nullopt;
        Fixture x;
        if (!run({"python3", make_lrcat_tool().string(), home->string(), "--name", "Bench", "--photos",
                  std::to_string(kPhotos), "--folders", "2000", "--keywords", "3000", "--keyword-links", "150000",
                  "--collections", "500", "--imports", "300", "--no-previews"})) {
            std::fprintf(stderr, "tools/make_lrcat failed\n");
            return std::nullopt;
        }
        x.catalog = *home / "Bench.lrcat";
        auto conn = lr::open_catalog(x.catalog);
        if (!conn) return std::nullopt;
        auto listing = lr::enumerate_photos(conn->get());
        if (!listing) return std::nullopt;
        for (const auto& p : listing->photos) {
            x.globals.push_back(p.id_global);
            x.locals.push_back(p.id_local);
        }
        x.enumeration_sql = *home / "enumeration.sql";
        // The temporary stream closes at the end of the statement, so the script is complete on
        // disk before sqlite3 reads it.
        std::ofstream(x.enumeration_sql) << lr::enumeration_sql() << ";\n";
        x.keyword_sql = *home / "keywords.sql";
        // The keyword table is read whole, once, by the leading statement; the links between
        // photos and keywords then follow in chunks of global ids.
        write_chunks(x.keyword_sql,
                     "SELECT i.id_global, CAST(ki.tag AS INTEGER) FROM AgLibraryKeywordImage ki JOIN Adobe_images i ON "
                     "i.id_local = ki.image WHERE i.id_global IN (",
                     x.globals, "SELECT CAST(id_local AS INTEGER), name, CAST(parent AS INTEGER) FROM AgLibraryKeyword;\n");
        // Takes indexes 0, 2, 4 and so on: 50,000 ids when the listing holds 100,000.
        for (std::size_t i = 0; i < x.globals.size(); i += 2) x.known.insert(x.globals[i]);
        x.tree_sql = *home / "tree.sql";
        std::ofstream(x.tree_sql)
            << "SELECT CAST(id_local AS INTEGER), id_global FROM Adobe_images;\n"
               "SELECT CAST(f.folder AS INTEGER), CAST(i.id_local AS INTEGER) FROM AgLibraryFile f JOIN Adobe_images i "
               "ON i.rootFile = f.id_local;\n"
               "SELECT CAST(id_local AS INTEGER), COALESCE(name,''), COALESCE(absolutePath,'') FROM AgLibraryRootFolder;\n"
               "SELECT CAST(rootFolder AS INTEGER), COALESCE(pathFromRoot,''), CAST(id_local AS INTEGER) FROM "
               "AgLibraryFolder;\n"
               "SELECT CAST(id_local AS INTEGER), COALESCE(name,''), parent, COALESCE(creationId,''), "
               "COALESCE(CAST(systemOnly AS INTEGER), 0) FROM AgLibraryCollection;\n"
               "SELECT CAST(collection AS INTEGER), CAST(image AS INTEGER) FROM AgLibraryCollectionImage;\n"
               "SELECT CAST(\"import\" AS INTEGER), CAST(image AS INTEGER) FROM AgLibraryImportImage;\n"
               "SELECT CAST(id_local AS INTEGER), COALESCE(name,''), COALESCE(importDate,'') FROM AgLibraryImport;\n"
               "SELECT COUNT(*) FROM Adobe_images;\n";
        x.makes_sql = *home / "makes.sql";
        // These ids are integers, so write_chunks leaves them unquoted.
        write_chunks(x.makes_sql, "SELECT image, xmp FROM Adobe_AdditionalMetadata WHERE image IN (", x.locals);
        return x;
    }();
    // The pointer is into the static object and stays valid between benchmarks.
    return f ? &*f : nullptr;
}

// Each iteration starts a new sqlite3 process, so its start-up and its opening of the catalog are
// part of the figure. The work happens in a child: wall-clock time includes it, but the
// benchmark's own CPU time does not.
void cli(benchmark::State& state, const fs::path& script) {
    const Fixture* f = fixture();
    if (!f) return state.SkipWithError("no catalog");
    for (auto _ : state)
        if (!run({"sqlite3", "-readonly", f->catalog.string(), ".read " + script.string()}))
            return state.SkipWithError("sqlite3 failed");
}

void BM_EnumeratePhotos(benchmark::State& state) {
    const Fixture* f = fixture();
    if (!f) return state.SkipWithError("no catalog");
    for (auto _ : state) {
        // Opened inside the loop, as the sqlite3 process also opens the catalog on every
        // iteration.
        auto conn = lr::open_catalog(f->catalog);
        auto listing = lr::enumerate_photos(conn->get());
        if (!listing || listing->photos.size() != f->globals.size()) return state.SkipWithError("short listing");
        benchmark::DoNotOptimize(listing->photos.data());
    }
    state.counters["photos"] = static_cast<double>(f->globals.size());
}
// Without a fixture the path passed here is never used, because cli checks the fixture again and
// skips first.
void BM_EnumeratePhotos_Sqlite3Cli(benchmark::State& state) { cli(state, fixture() ? fixture()->enumeration_sql : ""); }

void BM_ReadKeywordPaths(benchmark::State& state) {
    const Fixture* f = fixture();
    if (!f) return state.SkipWithError("no catalog");
    std::size_t paths = 0;
    for (auto _ : state) {
        auto conn = lr::open_catalog(f->catalog);
        auto p = lr::read_keyword_paths(conn->get(), f->globals);
        if (!p) return state.SkipWithError("keyword paths failed");
        // Reset on each pass, so the counter shows the paths of one read and not the sum over the
        // iterations.
        paths = 0;
        for (const auto& [id, list] : *p) paths += list.size();
    }
    state.counters["paths"] = static_cast<double>(paths);
}
void BM_ReadKeywordPaths_Sqlite3Cli(benchmark::State& state) { cli(state, fixture() ? fixture()->keyword_sql : ""); }

void BM_ReadCameraMakes(benchmark::State& state) {
    const Fixture* f = fixture();
    if (!f) return state.SkipWithError("no catalog");
    std::size_t makes = 0;
    for (auto _ : state) {
        auto conn = lr::open_catalog(f->catalog);
        auto m = lr::read_camera_makes(conn->get(), f->locals);
        if (!m) return state.SkipWithError("camera makes failed");
        makes = m->size();
    }
    state.counters["makes"] = static_cast<double>(makes);
}
void BM_ReadCameraMakes_Sqlite3Cli(benchmark::State& state) { cli(state, fixture() ? fixture()->makes_sql : ""); }

void BM_ReadTree(benchmark::State& state) {
    const Fixture* f = fixture();
    if (!f) return state.SkipWithError("no catalog");
    std::size_t nodes = 0;
    for (auto _ : state) {
        auto conn = lr::open_catalog(f->catalog);
        auto tree = lr::read_tree(conn->get(), f->known);
        // The total must cover all listed photos, not just the half in `known`.
        if (!tree || tree->total != f->globals.size()) return state.SkipWithError("tree failed");
        // Counts the entries of the three top-level lists only, without descending into them.
        nodes = tree->folders.size() + tree->collections.size() + tree->imports.size();
    }
    state.counters["top_nodes"] = static_cast<double>(nodes);
}
void BM_ReadTree_Sqlite3Cli(benchmark::State& state) { cli(state, fixture() ? fixture()->tree_sql : ""); }

}  // namespace

// Three iterations in each of three repetitions make nine reads, with mean, median and deviation
// reported over the repetitions. Each reader is registered just before its sqlite3 counterpart,
// which puts the two results side by side.
BENCHMARK(BM_EnumeratePhotos)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(false);
BENCHMARK(BM_EnumeratePhotos_Sqlite3Cli)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);
BENCHMARK(BM_ReadKeywordPaths)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);
BENCHMARK(BM_ReadKeywordPaths_Sqlite3Cli)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);
BENCHMARK(BM_ReadCameraMakes)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);
BENCHMARK(BM_ReadCameraMakes_Sqlite3Cli)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);
BENCHMARK(BM_ReadTree)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);
BENCHMARK(BM_ReadTree_Sqlite3Cli)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);
BENCHMARK_MAIN();
