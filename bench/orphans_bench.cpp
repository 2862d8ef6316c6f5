// GET /orphans as a user meets it: the built program started on a library
// of 100,000 photos stored for a catalog whose file (made by the sqlite3
// tool) holds 100,000 photos, 300 of the stored ones deleted from it. Beside
// it, in the same run, its two peers: the sqlite3 tool listing the file's
// id_global set, and DuckDB's own query of the stored ids. Goal: the route
// within twice the sum of the two, the medians of seven runs each compared.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/db/gate.h"
#include "core/migrations/migrations.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPhotos = 100'000;
// Has to divide kPhotos so that the integer step gives this count: 100,000 / 300 is 333, and 333 *
// 300 = 99,900 is the last multiple within range, so exactly 300 rows are deleted.
constexpr int kGone = 300;
// Handed to the program through its environment and used again in the request URL.
constexpr int kPort = 18933;
// Runs of the route and of each peer; the medians are compared.
constexpr int kRounds = 7;

// For seven runs this is the fourth smallest value; an empty list gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A file that does not exist yet reads as an empty string, which the start-up wait below relies
// on.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Makes one shell word of any text. A single quote inside closes the word, adds an escaped quote
// and opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The exit status is dropped and a failed popen looks like empty output, so callers judge a
// command by the text it printed.
std::string capture(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Home {
    fs::path dir;
    // `dir` stays empty when mkdtemp fails; the benchmark checks for that before it builds
    // anything.
    Home() {
        std::string tmpl = (fs::temp_directory_path() / "quillo-orphans-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) dir = tmpl;
    }
    // Runs on every early return of the benchmark as well. The error_code overload keeps a failed
    // removal from throwing out of the destructor.
    ~Home() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

// Makes both sides of the comparison: the catalog file through the sqlite3 tool, then the
// program's own database. False at the first step that fails.
bool build_library(const fs::path& home, const fs::path& cat) {
    // Ids run from p1 to p100000 in step with id_local, so the DELETE takes p333, p666 and so on
    // up to p99900 and leaves 99,700 rows.
    const std::string sql = fmt::format(
        "CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, id_global TEXT); "
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < {}) "
        "INSERT INTO Adobe_images (id_global) SELECT 'p' || x FROM c; "
        "DELETE FROM Adobe_images WHERE id_local % {} = 0;",
        kPhotos, kPhotos / kGone);
    if (std::system(("sqlite3 " + quote(cat.string()) + " " + quote(sql)).c_str()) != 0) return false;
    // The file keeps 100,000 photos: the deleted ones are replaced by photos
    // the application never stored.
    const std::string refill = fmt::format(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < {}) "
        "INSERT INTO Adobe_images (id_global) SELECT 'new' || x FROM c;",
        kPhotos - std::stoi(capture("sqlite3 " + quote(cat.string()) + " 'SELECT COUNT(*) FROM Adobe_images'")));
    // The count of 99,700 makes the refill add new1 to new300. Their prefix keeps them from
    // matching a stored id, so the 300 deleted photos stay orphans.
    if (std::system(("sqlite3 " + quote(cat.string()) + " " + quote(refill)).c_str()) != 0) return false;

    // The same folder is given to the program as QUILLO_DATA_DIR.
    fs::create_directories(home / "data");
    auto gate = quillo_core::db::DbGate::open((home / "data" / "quillo.duckdb").string());
    if (!gate) return false;
    auto w = gate->writer->lock();
    // Must come before the inserts, which need the tables it creates.
    if (!quillo_core::database_migrations::run_migrations(*w)) return false;
    if (!w->execute("INSERT INTO catalogs (name, path, kind) VALUES ('Birds', ?, 'lightroom')",
                    quillo_core::db::params(cat.string())))
        return false;
    // DuckDB's range leaves out its upper end, hence kPhotos + 1 to reach p100000. 'Birds' has to
    // match the catalog row above and the route's query.
    if (!w->exec(fmt::format("INSERT INTO images (lr_id, catalog, lr_path) SELECT 'p' || x, 'Birds', "
                             "'/photos/p' || x || '.jpg' FROM range(1, {}) t(x)",
                             kPhotos + 1)))
        return false;
    return static_cast<bool>(
        w->exec("INSERT INTO detections (image_id, state) SELECT id, 'validated' FROM images WHERE id % 2 = 0"));
}

// DuckDB's own query of the stored ids, every id read out.
double duckdb_ids_seconds(const fs::path& home, std::size_t& n) {
    auto gate = quillo_core::db::DbGate::open((home / "data" / "quillo.duckdb").string());
    if (!gate) return -1;
    auto r = gate->read_pool->lock();
    // Opening the database and taking the connection stay outside the time; only the query and
    // copying out its ids are measured.
    const auto t = Clock::now();
    auto rows = r->query("SELECT lr_id FROM images WHERE catalog = ?", quillo_core::db::params(std::string("Birds")));
    if (!rows) return -1;
    std::vector<std::string> ids;
    (void)rows->for_each([&](const quillo_core::db::Row& row) {
        ids.push_back(row.str(0));
        return true;
    });
    // Lets the caller check that all the rows arrived; a failure is told by the negative return
    // instead.
    n = ids.size();
    return seconds_since(t);
}

// Starts the `quillo` that lies in the same folder as this benchmark. Returns -1 on failure;
// otherwise the caller must stop the child and wait for it.
pid_t start_program(const fs::path& home) {
    const std::string exe = (fs::read_symlink("/proc/self/exe").parent_path() / "quillo").string();
    // This is the child's whole environment: nothing is inherited from the benchmark's. HOME
    // points into the temporary folder, so the token file is looked for there too.
    std::vector<std::string> env_s{"HOME=" + home.string(), "QUILLO_DATA_DIR=" + (home / "data").string(),
                                   "PATH=/usr/bin:/bin", "QUILLO_PORT=" + std::to_string(kPort)};
    std::vector<char*> envp;
    // These pointers refer into the strings of env_s, which must stay unchanged until the spawn.
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe_arg = exe;
    char* argv[] = {exe_arg.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string err = (home / "quillo.stderr").string();
    // Standard error goes to a file because the caller polls it for the line that says the server
    // is listening.
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so anything but 0 is a failure.
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

void BM_OrphansOverHttp(benchmark::State& state) {
    // Declared first and so destroyed last, after the locals that use the folder.
    Home home;
    const fs::path cat = home.dir / "Birds.lrcat";
    if (home.dir.empty() || !build_library(home.dir, cat)) return state.SkipWithError("cannot build the library");

    // The peers, before the program holds the database; each is run as
    // often as the route and its median kept, so one slow run on a shared
    // machine does not decide the ratio.
    std::vector<double> duck_runs, sqlite_runs;
    for (int k = 0; k < kRounds; ++k) {
        std::size_t stored = 0;
        const double duck_s = duckdb_ids_seconds(home.dir, stored);
        // All 100,000 are still stored here, since the deletions touched only the catalog file.
        if (duck_s < 0 || stored != static_cast<std::size_t>(kPhotos))
            return state.SkipWithError("DuckDB query failed");
        duck_runs.push_back(duck_s);
        // The time covers starting the sqlite3 process and reading its output through the pipe, as
        // the route's time covers starting curl.
        const auto t = Clock::now();
        const std::string listed = capture("sqlite3 -readonly " + quote(cat.string()) +
                                           " 'SELECT id_global FROM Adobe_images WHERE id_global IS NOT NULL'");
        sqlite_runs.push_back(seconds_since(t));
        // One line per id; the refill brought the file back to kPhotos rows.
        if (std::count(listed.begin(), listed.end(), '\n') != kPhotos)
            return state.SkipWithError("sqlite3 listing failed");
    }
    const double duck_s = median(duck_runs), sqlite_s = median(sqlite_runs);

    const pid_t pid = start_program(home.dir);
    if (pid <= 0) return state.SkipWithError("cannot start the program");
    const auto up_until = Clock::now() + std::chrono::seconds(120);
    // Running out of the 120 seconds only ends the wait. The requests then yield no count, and the
    // check after the loop reports it.
    while (slurp(home.dir / "quillo.stderr").find("listening on") == std::string::npos && Clock::now() < up_until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string token = slurp(home.dir / ".local/share/quillo/local-api-token");
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    // The header holds a space, so it has to be quoted as one shell word. Each request may take up
    // to 600 seconds.
    const std::string get = "curl -s -m 600 -H " + quote("X-Quillo-Token: " + token) +
                            " 'http://127.0.0.1:" + std::to_string(kPort) + "/orphans?catalog=Birds'";

    std::vector<double> route_runs;
    std::size_t count = 0;
    for (auto _ : state) {
        const auto t = Clock::now();
        // With exceptions turned off, a reply that is not JSON becomes a discarded value, which is
        // no object and so counts as 0 below. Parsing is part of the measured time.
        const json got = json::parse(capture(get), nullptr, false);
        route_runs.push_back(seconds_since(t));
        count = got.is_object() ? got.value("count", std::size_t{0}) : 0;
        // Reports the same clock reading that enters the median, as UseManualTime requires.
        state.SetIterationTime(route_runs.back());
    }
    const double route_s = median(route_runs);
    ::kill(pid, SIGTERM);
    // Reaps the child, so it has exited before `home` removes the folder it was working in.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Checked only once the child is gone, so this early return leaves no process behind. The
    // count is that of the last request.
    if (count != static_cast<std::size_t>(kGone)) return state.SkipWithError("the route did not list the 300 orphans");
    state.counters["orphans"] = static_cast<double>(count);
    state.counters["route_s"] = route_s;
    state.counters["sqlite3_s"] = sqlite_s;
    state.counters["duckdb_s"] = duck_s;
    // The goal is at most 2: a route of 0.12 s beside peers of 0.05 s and 0.03 s gives 1.5.
    state.counters["route_over_peers"] = route_s / (sqlite_s + duck_s);
}

}  // namespace

// The fixed iteration count gives the route as many runs as each peer, instead of a number chosen
// by the library.
BENCHMARK(BM_OrphansOverHttp)->Iterations(kRounds)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_MAIN();
