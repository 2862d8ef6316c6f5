// The keyword tree of a hostile catalog imported as a thesaurus draft: each
// figure the peak resident memory of a child process that does only that
// work, beside its peers in the same run:
//   ours   the import road as POST /thesaurus/import takes it
//          (thesaurus::import_draft_reply over a registered catalog of
//          `keywords` keywords in one parent cycle and `leaves` leaves
//          hanging from it, the leaves' paths 64 ancestors each, resolved on
//          the fixtures' taxonomy and merged with the empty stored
//          thesaurus), its answer written out piece by piece and dropped
//          (goal: under 256 MiB);
//   base   the same state opened with nothing imported: the database, its
//          read pool and the taxonomy handle the import needs;
//   peers  the sqlite3 command-line tool printing the catalog's keyword
//          rows to /dev/null (the bare size of the rows read), and SQLite
//          alone walking the same paths over the same file: one recursive
//          query, bounded to 64 steps, whose rows are counted and dropped
//          (the least any reader of those paths holds).
//
//   build/bin/thesaurus_tree_bench [keywords=1000000] [leaves=200000]
//
// The catalog and the database are built in a temporary folder and removed
// at the end.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "app/taxonomy/taxonomy_context.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "app/taxonomy/thesaurus_routes.h"
#include "bench/bench_support.h"
#include "core/db/gate.h"
#include "core/migrations/migrations.h"
#include "core/taxonomy/taxonomy_db.h"

namespace fs = std::filesystem;
namespace th = quillo_tauri::server::thesaurus;

namespace {

void must(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
}

void build_catalog(const fs::path& path, long keywords, long leaves) {
    sqlite3* db = nullptr;
    must(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "sqlite open");
    auto exec = [&](const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::fprintf(stderr, "%s: %s\n", sql.c_str(), err ? err : "?");
            std::exit(1);
        }
    };
    exec("CREATE TABLE AgLibraryKeyword (id_local INTEGER PRIMARY KEY, parent INTEGER, name TEXT);"
         "CREATE TABLE AgLibraryKeywordSynonym (id_local INTEGER PRIMARY KEY, keyword INTEGER, name TEXT);"
         "CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, id_global TEXT);");
    // Keyword i under i+1, the last under the first: one cycle of them all;
    // leaf j under keyword 1 + j*7 % keywords.
    exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
                     "INSERT INTO AgLibraryKeyword SELECT i, CASE WHEN i = {0} THEN 1 ELSE i + 1 END, "
                     "'keyword ' || i FROM n",
                     keywords));
    exec(fmt::format("WITH RECURSIVE n(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM n WHERE j + 1 < {1}) "
                     "INSERT INTO AgLibraryKeyword SELECT {0} + 1 + j, 1 + (j * 7) % {0}, 'leaf ' || j FROM n",
                     keywords, leaves));
    // As a catalog has it: children found by their parent.
    exec("CREATE INDEX kw_parent ON AgLibraryKeyword (parent)");
    sqlite3_close(db);
}

// Runs `work` in a child; its peak resident memory in MiB, or -1.
double peak_mib_of(const std::function<void()>& work) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        work();
        std::fflush(nullptr);
        ::_exit(0);
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The peak resident memory of the sqlite3 tool printing the keyword rows to
// /dev/null, in MiB, or -1 when the tool cannot be run.
double sqlite_cli_peak_mib(const fs::path& catalog) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) ::_exit(127);
        ::execlp("sqlite3", "sqlite3", "-readonly", catalog.c_str(),
                 "SELECT id_local, parent, name FROM AgLibraryKeyword", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// What the thesaurus import reaches, over a fresh database in `dir` where
// the catalog is registered as `name`.
struct ImportState {
    quillo_core::db::DbGate gate;
    quillo_tauri::server::TaxonomyContext ctx;
};

ImportState open_state(const fs::path& dir, const fs::path& catalog, const std::string& name) {
    fs::create_directories(dir);
    auto gate = quillo_core::db::DbGate::open((dir / "quillo.duckdb").string());
    must(gate.has_value(), "open database");
    {
        auto w = gate->writer->lock();
        must(quillo_core::database_migrations::run_migrations(*w).has_value(), "migrations");
        must(w->query("INSERT INTO catalogs (name, path, kind) VALUES (?, ?, 'lightroom')",
                      quillo_core::db::params(name, catalog.string()))
                 .has_value(),
             "register catalog");
    }
    auto tax = quillo_core::taxonomy::TaxonomyDb::open(quillo_bench::fixtures() / "taxonomy" / "taxonomy.duckdb");
    must(tax.has_value(), "open the fixtures' taxonomy (scripts/bootstrap builds it)");
    ImportState s{std::move(*gate), {}};
    s.ctx.writer = s.gate.writer;
    s.ctx.read_pool = s.gate.read_pool;
    s.ctx.taxonomy = std::make_shared<quillo_tauri::server::TaxonomySlot>();
    quillo_tauri::server::install_taxonomy(*s.ctx.taxonomy, std::move(*tax), *s.gate.writer);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const long keywords = argc > 1 ? std::atol(argv[1]) : 1'000'000;
    const long leaves = argc > 2 ? std::atol(argv[2]) : 200'000;
    const auto home = quillo_bench::bench_home("thesaurus-tree");
    must(home.has_value(), "mkdtemp");
    const fs::path dir = *home;
    const fs::path catalog = dir / "hostile.lrcat";
    build_catalog(catalog, keywords, leaves);
    const std::string name = "Hostile";

    const double base = peak_mib_of([&] {
        auto s = open_state(dir / "base", catalog, name);
        std::printf("base: state opened\n");
    });
    const double ours = peak_mib_of([&] {
        auto s = open_state(dir / "ours", catalog, name);
        auto answer = th::import_draft_reply(s.ctx, {"lrcat", std::nullopt, name});
        if (auto* failed = std::get_if<nlohmann::json>(&answer)) {
            std::printf("ours: failed: %s\n", failed->dump().c_str());
            std::exit(1);
        }
        // Taken piece by piece, as the server writes it to the socket; the
        // counts and the page's first record kept to show.
        auto& stream = *std::get<std::shared_ptr<quillo_tauri::server::BodyStream>>(answer);
        std::size_t bytes = 0;
        std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a of the answer, to tell two runs' answers apart
        std::string head;
        for (auto piece = stream.next(); !piece.empty(); piece = stream.next()) {
            if (head.size() < 120) head += piece.substr(0, 120 - head.size());
            bytes += piece.size();
            for (unsigned char c : piece) hash = (hash ^ c) * 0x100000001b3ull;
        }
        std::printf("ours: %zu bytes answered (%zu announced), FNV-1a %016llx: %s...\n", bytes, stream.size(),
                    static_cast<unsigned long long>(hash), head.c_str());
    });
    const double cli = sqlite_cli_peak_mib(catalog);
    const double peer = peak_mib_of([&] {
        sqlite3* db = nullptr;
        must(sqlite3_open_v2(("file:" + catalog.string() + "?immutable=1").c_str(), &db,
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK,
             "peer open");
        const char* sql =
            "WITH RECURSIVE up(leaf, at, depth, path) AS ("
            " SELECT k.id_local, k.parent, 0, k.name FROM AgLibraryKeyword k"
            " WHERE NOT EXISTS (SELECT 1 FROM AgLibraryKeyword c WHERE c.parent = k.id_local)"
            " UNION ALL SELECT u.leaf, p.parent, u.depth + 1, p.name || '|' || u.path"
            " FROM up u JOIN AgLibraryKeyword p ON p.id_local = u.at WHERE u.depth < 64)"
            " SELECT path FROM up WHERE depth = 64";
        sqlite3_stmt* st = nullptr;
        must(sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK, "peer prepare");
        long rows = 0;
        while (sqlite3_step(st) == SQLITE_ROW) ++rows;
        sqlite3_finalize(st);
        sqlite3_close(db);
        std::printf("peer: %ld paths of 64 ancestors\n", rows);
    });
    std::printf("keywords %ld in one cycle, leaves %ld\n", keywords, leaves);
    std::printf("peak  ours (import draft) %8.1f MiB   base (state, no import) %8.1f MiB   goal < 256 MiB\n", ours,
                base);
    std::printf("      peers: sqlite3 tool printing the keyword rows %8.1f MiB   SQLite recursive path query %8.1f MiB\n",
                cli, peer);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return ours > 0 && ours < 256 ? 0 : 1;
}
