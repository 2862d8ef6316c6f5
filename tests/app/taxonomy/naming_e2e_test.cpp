// The naming routes on the real program, with the taxonomy that
// tools/fetch_taxonomy_data builds from WordNet, CLDR and GeoNames, over
// HTTP with the installation's token. Skipped without that taxonomy
// (failing under CI).
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/duckdb.h"
#include "core/support/atomic_file.h"
#include "core/taxonomy/overview.h"
#include "tests/app/http/test_client.h"
#include "tests/app/quillo_process.h"
#include "tests/core/taxonomy/real_taxonomy_fixture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The tests count this phrase in the program's error output to tell how often the overview was
// really computed, so a change to the wording of that log line breaks their counts.
constexpr const char* kComputed = "[taxonomy] overview computed in ";

// Facts of the built taxonomy the checks compare against, read straight
// from its files.
struct Facts {
    std::int64_t eagle = 0;
    // Stays 0 when the eagle's bioclip_catalog_id is NULL.
    std::int64_t eagle_catalog = 0;
    double city_lat = 0, city_lon = 0;
};

// Gives nothing when a database can't be opened, the eagle is missing or there is no place. Both
// databases are locals, gone before the caller starts the program on the same files.
std::optional<Facts> read_facts(const fs::path& dir) {
    namespace db = quillo_core::db;
    db::OpenOptions ro;
    // DuckDB lets several processes read one file but only one write it, so a read-only open
    // leaves the built taxonomy unchanged and usable by others.
    ro.read_only = true;
    Facts f;
    {
        auto d = db::Database::open((dir / "taxonomy.duckdb").string(), ro);
        if (!d) return std::nullopt;
        auto c = db::Connection::open(*d);
        auto row = c->query_row(
            "SELECT id, bioclip_catalog_id FROM nodes WHERE scientific_name = 'Haliaeetus leucocephalus'");
        // The outer test covers a query that failed, the inner one a query that found no row.
        if (!row || !*row) return std::nullopt;
        f.eagle = (*row)->i64(0);
        f.eagle_catalog = (*row)->opt_i64(1).value_or(0);
    }
    auto d = db::Database::open((dir / "geo.duckdb").string(), ro);
    if (!d) return std::nullopt;
    auto c = db::Connection::open(*d);
    // Places without a population go last, and the name breaks ties, so repeated runs pick the
    // same city.
    auto row = c->query_row("SELECT lat, lon FROM geo_places ORDER BY population DESC NULLS LAST, name LIMIT 1");
    if (!row || !*row) return std::nullopt;
    f.city_lat = (*row)->f64(0);
    f.city_lon = (*row)->f64(1);
    return f;
}

// A home whose data folder holds the built taxonomy (linked, not copied).
void link_taxonomy(const fs::path& home, const fs::path& taxonomy_dir) {
    // A link's relative target would be resolved from home/data, so taxonomy_dir has to be
    // absolute. create_symlink throws when the link exists, so a home can be linked only once.
    fs::create_directories(home / "data");
    fs::create_symlink(taxonomy_dir / "taxonomy.duckdb", home / "data" / "taxonomy.duckdb");
    fs::create_symlink(taxonomy_dir / "geo.duckdb", home / "data" / "geo.duckdb");
}

fs::path overview_dir(const fs::path& home) { return home / ".local/share/quillo/taxonomy-overview"; }

// Overlapping matches count too, as the search resumes one character after each hit: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

using quillo_test::Program;

TEST(NamingRealProgram, AncestorsPlacesAndTheOverviewCache) {
    const fs::path taxonomy_dir = quillo_test::real_taxonomy_file().parent_path();
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({taxonomy_dir / "taxonomy.duckdb", taxonomy_dir / "geo.duckdb"},
                                                      "run tools/fetch_taxonomy_data"));
    auto facts = read_facts(taxonomy_dir);
    ASSERT_TRUE(facts) << "the built taxonomy lacks the bald eagle or a city";
    // A new home has no cached overview, which the count of one computation further down depends
    // on.
    quillo_test::TempDir home;
    link_taxonomy(home.path(), taxonomy_dir);
    Program p(home.path(), "naming");
    ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
    auto c = p.client();

    // The bald eagle's lineage runs from Animalia down to the eagle itself.
    auto r = c.get(fmt::format("/taxonomy/{}/ancestors", facts->eagle), {p.auth});
    ASSERT_EQ(r.status, 200) << r.body;
    const json taxa = json::parse(r.body)["taxa"];
    // With two taxa or more, front() and back() below are different entries.
    ASSERT_GE(taxa.size(), 2u) << r.body;
    EXPECT_EQ(taxa.front()["name"], "Animalia");
    EXPECT_EQ(taxa.back()["id"], facts->eagle);
    EXPECT_EQ(taxa.back()["name"], "Haliaeetus leucocephalus");
    EXPECT_EQ(c.get(fmt::format("/taxonomy/{}/ancestors", facts->eagle)).status, 401) << "the token is required";

    // At the point of a GeoNames city, resolution answers that place.
    r = c.request("POST", "/taxonomy/resolve-candidates", {p.auth, "Content-Type: application/json"},
                  json{{"candidates", {{{"catalogId", facts->eagle_catalog}, {"confidence", 0.9}}}},
                       {"lat", facts->city_lat},
                       {"lon", facts->city_lon}}
                      .dump());
    ASSERT_EQ(r.status, 200) << r.body;
    const json resolved = json::parse(r.body);
    // The request gave no accuracy, and the answer must say so with an explicit null, since the
    // objects are compared whole. The coordinates must come back exactly: nlohmann/json writes
    // enough digits for a double to survive the round trip.
    EXPECT_EQ(resolved["place"],
              (json{{"lat", facts->city_lat}, {"lon", facts->city_lon}, {"accuracyM", nullptr}, {"ring", 1}}));
    // resolved is const, where operator[] can't add a missing element, so index 0 needs a list
    // that isn't empty.
    ASSERT_FALSE(resolved["candidates"].empty()) << r.body;
    EXPECT_EQ(resolved["candidates"][0]["node_id"], facts->eagle);

    // Two first overview requests at once: computed once, both answered alike.
    std::string first, second;
    {
        // Each thread uses a client of its own. The closing brace joins both, so first and second
        // are complete before they are read.
        std::jthread a([&] { first = p.client().get("/taxonomy/overview", {p.auth}).body; });
        std::jthread b([&] { second = p.client().get("/taxonomy/overview", {p.auth}).body; });
    }
    ASSERT_TRUE(json::accept(first)) << first;
    EXPECT_EQ(json::parse(first), json::parse(second));
    // Equal bodies could also come from two separate computations; the single log line rules that
    // out.
    EXPECT_EQ(count_of(quillo_test::slurp(p.proc.err), kComputed), 1u) << quillo_test::slurp(p.proc.err);

    // A truncated cache file is computed again and written whole.
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(overview_dir(home.path()))) files.push_back(e.path());
    // One file exactly: the cache itself, with no temporary file left beside it.
    ASSERT_EQ(files.size(), 1u);
    auto text = quillo_core::read_file(files[0]);
    ASSERT_TRUE(text);
    // Keeps the first third, so 3000 bytes would become 1000: a file that exists and starts
    // correctly but breaks off.
    ASSERT_TRUE(quillo_core::write_file_atomic(files[0], std::string_view(*text).substr(0, text->size() / 3)));
    r = c.get("/taxonomy/overview", {p.auth});
    ASSERT_EQ(r.status, 200) << r.body;
    // The step from 1 to 2 shows that the damaged file was not served and that the answer did not
    // come from memory.
    EXPECT_EQ(count_of(quillo_test::slurp(p.proc.err), kComputed), 2u);
    EXPECT_TRUE(quillo_core::taxonomy::overview_from_cache_text(*quillo_core::read_file(files[0])));
}

// Waits for the creation of a temporary sibling (".<name>.tmp-…") in the
// folder `fd` watches; false when none came within `limit`.
bool wait_for_temporary_file(int fd, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The events are read in place through an inotify_event pointer, hence the alignment. One
    // event needs at most 16 bytes plus a name of 256, so several fit.
    alignas(inotify_event) char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd pfd{fd, POLLIN, 0};
        // Waking every 100 ms lets the loop check its deadline even when nothing happens. A
        // timeout and an interrupted poll both just try again.
        if (::poll(&pfd, 1, 100) <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A failed read gives -1, and the loop body is then skipped.
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
            if (ev->len > 0 && std::string_view(ev->name).find(".tmp-") != std::string_view::npos) return true;
            // Events vary in size, as len counts the name with its padding: a 16-byte header with
            // len 32 puts the next event 48 bytes on.
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
    return false;
}

TEST(NamingRealProgram, KilledWhileWritingTheOverviewLeavesNoBrokenFile) {
    const fs::path taxonomy_dir = quillo_test::real_taxonomy_file().parent_path();
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({taxonomy_dir / "taxonomy.duckdb", taxonomy_dir / "geo.duckdb"},
                                                      "run tools/fetch_taxonomy_data"));
    quillo_test::TempDir home;
    link_taxonomy(home.path(), taxonomy_dir);
    constexpr int kRounds = 10;
    // Each round kills the program the moment its temporary file appears,
    // that is while the overview is being written; the round cut the write
    // when that file is still there after the kill.
    int cut = 0;
    for (int round = 0; round < kRounds; ++round) {
        const fs::path dir = overview_dir(home.path());
        std::error_code ec;
        // The last round may have left a finished cache, which would spare the program the write
        // this round waits for. The folder is made again at once because inotify can only watch
        // one that exists.
        fs::remove_all(dir, ec);
        fs::create_directories(dir);
        const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        // Watching starts before the program does, so the kernel queues the creation event even if
        // it comes before the wait begins.
        ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_CREATE), 0);
        Program p(home.path(), "kill-" + std::to_string(round));
        ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
        // The request blocks until the overview is ready, so it runs on its own thread while this
        // one watches the folder.
        std::jthread request([&] { p.client().get("/taxonomy/overview", {p.auth}); });
        const bool writing = wait_for_temporary_file(watch, std::chrono::seconds(120));
        // The kill comes before the join because it drops the connection and so frees the waiting
        // request. Both come before the ASSERT, which would leave the test at once.
        p.stop(SIGKILL);
        request.join();
        ::close(watch);
        ASSERT_TRUE(writing) << "round " << round << ": the overview was never written\n"
                             << quillo_test::slurp(p.proc.err);
        bool left_temporary = false;
        // If the program finished the file before the kill landed, the folder holds a complete
        // overview. Any file without the temporary mark must therefore parse, whichever side won.
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().filename().string().find(".tmp-") != std::string::npos) {
                left_temporary = true;
                continue;
            }
            auto bytes = quillo_core::read_file(e.path());
            ASSERT_TRUE(bytes) << e.path();
            EXPECT_TRUE(quillo_core::taxonomy::overview_from_cache_text(*bytes))
                << "round " << round << ": " << e.path();
        }
        if (left_temporary) ++cut;
    }
    std::printf("rounds whose kill cut the write: %d of %d\n", cut, kRounds);
    // Rounds where the write finished first prove little, so at least 5 of the 10 must have been
    // cut; 4 would fail the test.
    EXPECT_GE(cut, kRounds / 2) << "too few kills landed while the file was being written";
}

}  // namespace
