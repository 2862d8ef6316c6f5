// A Lightroom Classic batch over a 50,000-photo catalog through the running
// program and the stand-in plug-in: the catalog is written with the sqlite3
// command-line tool, which also lists the photo ids the batch must hand
// out; the plug-in is told the token and the count, pages the ids, sends
// photos to /identify and ends its run with the batch routes. A later
// arming retires the token. What the program stored is read through DuckDB
// after a clean stop.
//
// Needs the sample photos, the stand-in models and the built taxonomy (see
// plugin_program.h), and /usr/bin/sqlite3.
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/app/bridge/plugin_program.h"
#include "tests/core/lightroom/lrcat_tables.h"

namespace {

namespace fs = std::filesystem;
namespace db = quillo_core::db;
using nlohmann::json;
using Fake = quillo_test::FakePlugin;

constexpr int kBirds = 50'000;  // photos under the first root folder
constexpr int kOther = 37;      // under the second
constexpr int kSent = 20;       // photos the plug-in sends to /identify

const char* const kDarknet[] = {"eagle.jpg", "dog.jpg", "giraffe.jpg", "horses.jpg", "kite.jpg", "person.jpg"};

// Lines a command prints on its standard output.
std::vector<std::string> output_lines(const std::string& command) {
    std::vector<std::string> lines;
    FILE* f = ::popen(command.c_str(), "r");
    if (!f) return lines;
    std::string line;
    std::array<char, 4096> buf{};
    while (std::fgets(buf.data(), static_cast<int>(buf.size()), f)) {
        line += buf.data();
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            lines.push_back(std::move(line));
            line.clear();
        }
    }
    if (!line.empty()) lines.push_back(line);
    EXPECT_EQ(::pclose(f), 0) << command;
    return lines;
}

std::vector<std::string> split_lines(const std::string& body) {
    std::vector<std::string> out;
    if (body.empty()) return out;
    std::size_t at = 0;
    for (;;) {
        const auto nl = body.find('\n', at);
        out.push_back(body.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return out;
}

// The photo ids under root folder `root`, as sqlite3 lists them in byte order.
std::vector<std::string> sqlite_ids(const fs::path& catalog, int root) {
    return output_lines(fmt::format(
        "/usr/bin/sqlite3 -batch '{}' 'SELECT i.id_global FROM Adobe_images i JOIN AgLibraryFile f ON f.id_local = "
        "i.rootFile JOIN AgLibraryFolder d ON d.id_local = f.folder WHERE d.rootFolder = {} ORDER BY i.id_global'",
        catalog.string(), root));
}

// What the plug-in saw and answered while it ran one "analyze_catalog".
struct Analysis {
    std::string token;
    std::uint64_t count = 0;
    std::string scope;
    std::vector<std::size_t> pages;  // ids per page
    std::vector<std::string> ids;
    long stale_status = 0;  // the previous run's token asked again
    std::string stale_body = "-";
    std::vector<long> identified;  // /identify statuses
    std::string batch_done, processing_done;
};

}  // namespace

TEST(LrBatchProcess, AFiftyThousandPhotoCatalogPagesItsIdsAndEndsThroughTheBatchRoutes) {
    std::vector<fs::path> needed{"/usr/bin/sqlite3"};
    const fs::path fx = quillo_test::fixtures_dir();
    for (const char* f : kDarknet) needed.push_back(fx / "darknet" / f);
    QUILLO_NEED_FIXTURES(quillo_test::PluginProgram::missing(needed));

    quillo_test::PluginProgram run("lrbatch");
    ASSERT_TRUE(run.up()) << run.stderr_text();

    // The catalog: the tree tables, two root folders, 50,000 photos in three
    // folders of the first and a few in the second; ids in no particular order.
    const fs::path catalog = run.home / "Birds.lrcat";
    {
        std::ofstream sql(run.home / "catalog.sql");
        sql << "BEGIN;\n" << quillo_test::lrcat::kTreeSchema
            << "INSERT INTO AgLibraryRootFolder VALUES (1, 'Birds', '/P/Birds/'), (2, 'Other', '/P/Other/');\n"
               "INSERT INTO AgLibraryFolder VALUES (1, 1, ''), (2, 1, '2024/'), (3, 1, '2024/May/'), (4, 2, '');\n"
            << fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
                           "INSERT INTO AgLibraryFile SELECT i, CASE WHEN i > {1} THEN 4 ELSE 1 + i % 3 END FROM n;\n"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
                           "INSERT INTO Adobe_images SELECT i, upper(hex(randomblob(6))) || '-' || i, i, NULL FROM n;\n",
                           kBirds + kOther, kBirds)
            << "COMMIT;\n";
    }
    ASSERT_EQ(std::system(fmt::format("/usr/bin/sqlite3 -batch '{}' < '{}'", catalog.string(),
                                      (run.home / "catalog.sql").string())
                              .c_str()),
              0);
    const std::vector<std::string> birds = sqlite_ids(catalog, 1);
    const std::vector<std::string> other = sqlite_ids(catalog, 2);
    ASSERT_EQ(birds.size(), static_cast<std::size_t>(kBirds));
    ASSERT_EQ(other.size(), static_cast<std::size_t>(kOther));

    std::vector<std::string> jpegs;
    for (const char* f : kDarknet) jpegs.push_back(quillo_test::read_bytes_of(fx / "darknet" / f));

    // The plug-in: the first run pages every id and sends twenty photos; the
    // second first asks again with the first run's token.
    std::mutex mu;
    std::vector<Analysis> runs;
    Fake plugin(run.port(), run.auth(), "Birds", 5);
    plugin.on("analyze_catalog", [&](const json& action, quillo_test::PluginPoller& c) {
        Analysis a;
        a.token = action.value("selection_token", "");
        a.count = action.value("selection_count", std::uint64_t{0});
        a.scope = action.value("scope", "");
        std::string previous;
        {
            std::lock_guard lock(mu);
            if (!runs.empty()) previous = runs.front().token;
        }
        if (!previous.empty()) {
            auto stale = c.client.request("GET", "/lr-scope/ids?token=" + previous, c.with_auth({}));
            a.stale_status = stale.status;
            a.stale_body = stale.body;
        }
        while (a.ids.size() < a.count) {
            auto page = c.client.request("GET", fmt::format("/lr-scope/ids?token={}&offset={}", a.token, a.ids.size()),
                                         c.with_auth({}));
            if (page.status != 200) break;
            const auto got = split_lines(page.body);
            if (got.empty()) break;
            a.pages.push_back(got.size());
            a.ids.insert(a.ids.end(), got.begin(), got.end());
        }
        if (previous.empty()) {
            for (int i = 0; i < kSent && i < static_cast<int>(a.ids.size()); ++i) {
                auto r = run.identify(c.client, a.ids[i], "Birds", jpegs[i % jpegs.size()],
                                      {{"index", std::to_string(i + 1)}, {"total", std::to_string(kSent)}});
                a.identified.push_back(r.status);
            }
        }
        a.batch_done = c.client.request("POST", "/batch/done", c.with_auth({}), {}, 60000).body;
        a.processing_done = c.client.request("POST", "/processing/done", c.with_auth({}), {}).body;
        std::lock_guard lock(mu);
        runs.push_back(std::move(a));
    });
    plugin.start();
    ASSERT_TRUE(Fake::wait_for([&] { return plugin.heartbeats() > 0; }, std::chrono::seconds(20)));

    // The plug-in tells where its catalog lies when it asks to show a photo.
    const json opened = run.post("/open-in-quillo",
                                 {{"lr_ids", {birds[0]}}, {"catalog", "Birds"}, {"catalog_path", catalog.string()}});
    ASSERT_EQ(opened.value("ok", false), true) << opened.dump();

    auto start_batch = [&](const std::string& node) {
        const json started = run.post(
            "/batch/control",
            {{"action", "start_lr"}, {"catalog", "Birds"}, {"scope", "all"}, {"selection", {{"nodes", {node}}}}});
        EXPECT_EQ(started.value("ok", false), true) << started.dump();
    };
    auto runs_done = [&](std::size_t n) {
        return Fake::wait_for(
            [&] {
                std::lock_guard lock(mu);
                return runs.size() >= n;
            },
            std::chrono::seconds(300));
    };

    start_batch("f:1");
    ASSERT_TRUE(runs_done(1)) << run.stderr_text();
    Analysis first;
    {
        std::lock_guard lock(mu);
        first = runs[0];
    }
    EXPECT_FALSE(first.token.empty());
    EXPECT_EQ(first.count, static_cast<std::uint64_t>(kBirds));
    EXPECT_EQ(first.scope, "all");
    EXPECT_EQ(first.pages, (std::vector<std::size_t>{20'000, 20'000, 10'000}));
    EXPECT_TRUE(first.ids == birds) << "the ids handed out are not sqlite3's list of the folder";
    EXPECT_EQ(first.identified, std::vector<long>(kSent, 200));
    EXPECT_EQ(json::parse(first.batch_done, nullptr, false), (json{{"ok", true}})) << first.batch_done;
    EXPECT_EQ(json::parse(first.processing_done, nullptr, false), (json{{"ok", true}})) << first.processing_done;
    json b = run.get("/batch");
    EXPECT_EQ(b["kind"], "lr") << b.dump();
    EXPECT_EQ(b["name"], "Birds") << b.dump();
    EXPECT_EQ(b["status"], "done") << b.dump();
    EXPECT_EQ(b["total"], kSent) << b.dump();
    EXPECT_EQ(b["done"], kSent) << b.dump();

    // A new arming: the first token is refused, the new one pages the
    // second folder's photos.
    start_batch("f:2");
    ASSERT_TRUE(runs_done(2)) << run.stderr_text();
    Analysis second;
    {
        std::lock_guard lock(mu);
        second = runs[1];
    }
    EXPECT_NE(second.token, first.token);
    EXPECT_EQ(second.stale_status, 409);
    EXPECT_EQ(second.stale_body, "");
    EXPECT_EQ(second.count, static_cast<std::uint64_t>(kOther));
    EXPECT_EQ(second.ids, other);
    EXPECT_TRUE(quillo_test::wait_for_text(
        run.program->proc.err, fmt::format("/lr-scope/ids: jeton périmé ({} demandé, {} armé)", first.token, second.token),
        std::chrono::seconds(5)));
    EXPECT_TRUE(Fake::wait_for([&] { return run.get("/batch")["status"] == "done"; }, std::chrono::seconds(30)));
    EXPECT_TRUE(plugin.refusals().empty());
    plugin.stop();
    ASSERT_EQ(run.stop(), 0) << run.stderr_text();

    // The twenty photos sent are stored under the catalog, and no other.
    auto gate = db::DbGate::open(run.db_file().string());
    ASSERT_TRUE(gate) << gate.error().to_string();
    auto w = gate->writer->lock();
    auto q = w->query("SELECT lr_id FROM images WHERE catalog = 'Birds'");
    ASSERT_TRUE(q);
    std::set<std::string> stored;
    (void)q->for_each([&](const db::Row& row) {
        stored.insert(row.str(0));
        return true;
    });
    EXPECT_EQ(stored, std::set<std::string>(birds.begin(), birds.begin() + kSent));
}
