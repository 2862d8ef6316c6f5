// The keyword tree of a hostile catalog read into thesaurus leaves: each
// figure the peak resident memory of a child process that does only that
// work, beside its peer in the same run:
//   ours   lrcat::read_keyword_tree and thesaurus::leaves_from_tree over a
//          catalog of `keywords` keywords in one parent cycle and `leaves`
//          leaves hanging from it (the leaves' paths: 64 ancestors each),
//          then the draft answer's counts and first page
//          (goal: under 256 MiB);
//   peer   SQLite alone walking the same paths over the same file: one
//          recursive query, bounded to 64 steps, whose rows are counted
//          and dropped (the least any reader of those paths holds).
//
//   build/bin/thesaurus_tree_bench [keywords=1000000] [leaves=200000]
//
// The catalog is built in a temporary folder and removed at the end.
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

#include "app/taxonomy/thesaurus_routes.h"
#include "core/lightroom/catalog_open.h"
#include "core/lightroom/keyword_tree.h"
#include "core/thesaurus/thesaurus_file.h"

namespace fs = std::filesystem;
namespace th = quillo_core::thesaurus;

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
         "CREATE TABLE AgLibraryKeywordSynonym (id_local INTEGER PRIMARY KEY, keyword INTEGER, name TEXT);");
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

}  // namespace

int main(int argc, char** argv) {
    const long keywords = argc > 1 ? std::atol(argv[1]) : 1'000'000;
    const long leaves = argc > 2 ? std::atol(argv[2]) : 200'000;
    std::string tmpl = (fs::temp_directory_path() / "quillo-thesaurus-tree-XXXXXX").string();
    must(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    const fs::path dir = tmpl;
    const fs::path catalog = dir / "hostile.lrcat";
    build_catalog(catalog, keywords, leaves);

    const double ours = peak_mib_of([&] {
        auto cat = quillo_core::lrcat::open_sqlite_immutable(catalog);
        must(cat.has_value(), "open catalog");
        auto tree = quillo_core::lrcat::read_keyword_tree(cat->get());
        must(tree.has_value(), "read tree");
        th::TreeRepairs repairs;
        auto found = th::leaves_from_tree(tree->nodes, tree->synonyms, &repairs);
        *tree = {};
        // What the draft answer carries of them: its first page.
        std::size_t segments = 0;
        for (std::size_t k = 0; k < found.size() && k < quillo_tauri::server::thesaurus::kDraftFirstPage; ++k)
            segments += found[k].segments.size();
        std::printf("ours: %zu leaves, %zu cycle(s) cut, %zu segments in the first page\n", found.size(),
                    repairs.cycles, segments);
    });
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
    std::printf("peak  ours %8.1f MiB   peer (SQLite recursive query) %8.1f MiB   goal < 256 MiB\n", ours, peer);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
