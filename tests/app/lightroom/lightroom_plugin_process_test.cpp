// The Lightroom Classic plug-in against the real program: it names its
// open catalog through /identify and its heartbeat, then a rerun of folder,
// collection set and import nodes re-analyses exactly the stored photos the
// catalog designates as the sqlite3 tool reads it; a re-acquisition of
// them is handed to the plug-in on its queue.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/gate.h"
#include "core/inference/detector.h"
#include "core/migrations/migrations.h"
#include "core/support/atomic_file.h"
#include "core/support/config.h"
#include "tests/app/analysis/plugin_client.h"
#include "tests/app/quillo_process.h"
#include "tests/core/lightroom/lrcat_fixture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace lrt = quillo_test::lrcat;
namespace db = quillo_core::db;
using nlohmann::json;

// Read before the test moves HOME.
const fs::path kFixtures = quillo_test::fixtures_dir();
// The same folder is later written into the program's own configuration, so the checks in the test
// and the program under test look at one set of models.
const fs::path kResources = quillo_core::config::resources_root();

// Answers with what is missing, or nothing when the test can run. The catalog tools come first,
// since without them no catalog can be made and the models would not matter.
std::optional<std::string> missing_needs() {
    if (auto m = lrt::missing_lrcat_tools()) return m;
    return quillo_test::missing_fixture({kResources / "models" / "01ef96.pak",
                                         kResources / "models" / "BioCLIP2ImageEncoder_fp16.onnx",
                                         kFixtures / "taxonomy" / "taxonomy.duckdb"});
}

// Encodes 256 x 256 white pixels at three bytes each, 196,608 bytes of 255. A failed encoding
// comes back as an empty string, which the test asserts against before it uses the picture.
std::string white_jpeg() {
    std::vector<std::uint8_t> rgb(std::size_t{256} * 256 * 3, 255);
    auto jpeg = quillo_core::inference::encode_jpeg_rgb(rgb, 256, 256, 90);
    return jpeg ? std::string(jpeg->begin(), jpeg->end()) : std::string();
}

// Polls the condition every 50 ms until it holds or the limit has passed. The condition runs at
// least once, and the deadline is looked at between two calls, so one slow request can outlast the
// limit. The steady clock keeps a change of the system time from cutting the wait short.
bool within(std::chrono::seconds limit, const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace

// Runs in stages that depend on each other: prepare home, catalog and database; work out the
// expected photos with plain SQL; start the program and play the plug-in against it; stop it and
// read the database again. The expectation is computed apart from the program's own resolution of
// nodes, so the two can disagree.
TEST(LrPluginProcess, RerunOfCatalogNodesReanalysesExactlyTheDesignatedPhotos) {
    QUILLO_NEED_FIXTURES(missing_needs());
    quillo_test::IsolatedHome isolated;
    quillo_test::TempDir home;
    auto made = lrt::make_catalog(home / "cat", {"--photos", "120", "--folders", "9", "--collections", "12",
                                                 "--imports", "5", "--no-previews"},
                                  "Birds");
    ASSERT_TRUE(made);
    const fs::path catalog = *made;
    fs::create_directories(home / "data");
    fs::copy_file(kFixtures / "taxonomy" / "taxonomy.duckdb", home / "data" / "taxonomy.duckdb");
    // Has to be on disk before the program starts. The unnamed stream is destroyed at the end of
    // the statement, which flushes and closes the file.
    std::ofstream(home / ".quillo-config.json") << json{{"resources_dir", kResources.string()}}.dump();
    const std::string jpeg = white_jpeg();
    ASSERT_FALSE(jpeg.empty());
    const fs::path thumb = home / "thumb.jpg";
    ASSERT_TRUE(quillo_core::write_file_atomic(thumb, jpeg));

    // Two photos of three are stored, never analysed, each with a thumbnail.
    std::set<std::string> stored;
    {
        // The gate and its writer lock live only in this block. DuckDB lets a single process hold
        // a database file open for writing, so they must be gone before the program starts on the
        // same file.
        auto gate = db::DbGate::open((home / "data" / "quillo.duckdb").string());
        ASSERT_TRUE(gate) << gate.error().to_string();
        auto w = gate->writer->lock();
        ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        ASSERT_TRUE(w->execute("INSERT INTO catalogs (name, path, kind) VALUES ('Birds', ?, 'lightroom')",
                               db::params(catalog.string())));
        std::int64_t id = 0;
        // With a remainder of 0 left out, local ids 1 and 2 are stored and 3 is not. That leaves
        // catalog photos the program has never heard of, which the rerun must not count.
        for (const auto& r : lrt::cli_rows(catalog, "SELECT id_global FROM Adobe_images WHERE id_global IS NOT NULL "
                                                   "AND id_local % 3 <> 0")) {
            const std::string gid = r["id_global"];
            stored.insert(gid);
            // No analysis time is set here, so one found at the end stems from the run of the
            // program.
            ASSERT_TRUE(w->execute("INSERT INTO images (id, lr_id, catalog, thumbnail_path) VALUES (?, ?, 'Birds', ?)",
                                   db::params(++id, gid, thumb.string())));
        }
    }

    // A folder with all below it, a collection set with every collection
    // nested below, an import with the virtual copies of what was gathered.
    const auto folder = lrt::cli_rows(catalog, "SELECT rootFolder, pathFromRoot FROM AgLibraryFolder "
                                               "WHERE pathFromRoot IS NOT NULL ORDER BY id_local LIMIT 1")[0];
    const std::string root = std::to_string(folder["rootFolder"].get<int>());
    std::string prefix = folder["pathFromRoot"].get<std::string>();
    // Keeps the first path component with its slash, as "2024/05/" becomes "2024/". Without a
    // slash, find gives npos, adding 1 wraps to 0, and the prefix is empty: the node then means
    // the whole root folder.
    prefix = prefix.substr(0, prefix.find('/') + 1);
    // One node of each kind: folder as root id and path prefix, collection 1, import 2. The SQL
    // below repeats these ids by hand, so a change here needs the same change there.
    const std::vector<std::string> nodes{"f:" + root + ":" + prefix, "c:1", "i:2"};
    // Builds the expected selection in SQL. UNION instead of UNION ALL drops rows already found,
    // so the recursion over collections ends even if parents formed a loop. Folders are compared
    // with substr, not LIKE, so that an underscore or percent sign in a name is no wildcard. The
    // last SELECT adds copies whose master was picked.
    const std::string photos =
        "WITH RECURSIVE colls(id) AS (SELECT 1 UNION SELECT c.id_local FROM AgLibraryCollection c JOIN colls ON "
        "c.parent = colls.id), "
        "picked(id) AS (SELECT i.id_local FROM Adobe_images i JOIN AgLibraryFile f ON f.id_local = i.rootFile "
        "JOIN AgLibraryFolder d ON d.id_local = f.folder WHERE d.rootFolder = " + root +
        " AND substr(COALESCE(d.pathFromRoot, ''), 1, " + std::to_string(prefix.size()) + ") = '" + prefix + "'"
        " UNION SELECT image FROM AgLibraryCollectionImage WHERE collection IN (SELECT id FROM colls)"
        " UNION SELECT image FROM AgLibraryImportImage WHERE \"import\" = 2) "
        "SELECT id FROM picked UNION SELECT id_local FROM Adobe_images WHERE masterImage IN (SELECT id FROM picked)";
    std::set<std::string> designated;
    for (const auto& r : lrt::cli_rows(catalog, "SELECT id_global FROM Adobe_images WHERE id_local IN (" + photos +
                                                    ") AND id_global IS NOT NULL"))
        designated.insert(r["id_global"].get<std::string>());
    // The rerun can only work on photos that are both designated and stored, so the expectation is
    // the intersection of the two sets.
    std::set<std::string> want;
    for (const auto& id : designated)
        if (stored.contains(id)) want.insert(id);
    // Guards the test data itself: with too few photos the rerun would show little, and if all
    // stored photos were designated, a rerun that ignored the selection would pass as well.
    ASSERT_GT(want.size(), 5u);
    ASSERT_LT(want.size(), stored.size());
    // The photo the plug-in sends: in the catalog, neither stored nor designated.
    std::string sent;
    for (const auto& r : lrt::cli_rows(catalog, "SELECT id_global FROM Adobe_images WHERE id_global IS NOT NULL "
                                               "AND id_local % 3 = 0"))
        if (!designated.contains(r["id_global"].get<std::string>())) {
            sent = r["id_global"].get<std::string>();
            break;
        }
    ASSERT_FALSE(sent.empty());

    quillo_test::Program p(home.path(), "run");
    ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
    quillo_test::Client client = p.client();
    // Any status but 200 gives null and an unreadable body gives a discarded value. Neither is an
    // object, so the polling conditions below simply try again instead of throwing.
    auto get = [&](const std::string& path) {
        auto r = client.get(path, {p.auth});
        return r.status == 200 ? json::parse(r.body, nullptr, false) : json();
    };
    // A refused request is turned into an object with its status and body, so the check of "ok"
    // fails and the dump shows the reason.
    auto post = [&](const std::string& path, const json& body) {
        auto r = client.request("POST", path, {p.auth, "Content-Type: application/json"}, body.dump());
        return r.status == 200 ? json::parse(r.body, nullptr, false) : json{{"status", r.status}, {"body", r.body}};
    };
    // Both models must be loaded before a photo is sent; the standard error of the program is
    // printed if they are not ready in two minutes.
    ASSERT_TRUE(within(std::chrono::seconds(120), [&] {
        json h = get("/heartbeat");
        return h.is_object() && h["modelReady"] == true && h["bioclipReady"] == true;
    })) << quillo_test::slurp(p.proc.err);

    // The plug-in names its catalog with a photo, then keeps beating.
    quillo_test::PluginForm form;
    // The test puts no file at this path; the picture itself travels with the form.
    form.field("lr_id", sent)
        .field("catalog", "Birds")
        .field("catalog_path", catalog.string())
        .field("path", (home / "photos" / "sent.jpg").string());
    form.image = jpeg;
    auto identified = form.post(client, std::nullopt, p.auth);
    ASSERT_EQ(identified.status, 200) << identified.body;
    EXPECT_EQ(json::parse(identified.body)["lr_id"], sent) << identified.body;
    EXPECT_EQ(json::parse(identified.body)["control"], "run") << identified.body;
    quillo_test::PluginPoller plugin{client, p.auth};
    ASSERT_EQ(plugin.heartbeat("Birds").status, 200);

    // The rerun of the three nodes.
    json queued = post("/rerun", {{"catalog", "Birds"}, {"scope", "all"}, {"selection", {{"nodes", nodes}}}});
    ASSERT_EQ(queued["ok"], true) << queued.dump();
    json b;
    // Kind and status are checked together, so a finished batch of another kind does not end the
    // wait.
    ASSERT_TRUE(within(std::chrono::seconds(300), [&] {
        b = get("/batch");
        return b.is_object() && b["kind"] == "rerun" && b["status"] == "done";
    })) << b.dump() << quillo_test::slurp(p.proc.err);
    // Designated photos that are not stored must not be part of the total.
    EXPECT_EQ(b["total"], want.size());

    // The re-acquisition of the same photos goes to the plug-in, which has
    // their catalog open: it is handed "analyze_catalog" with the armed
    // token and count, and the batch runs until the plug-in ends it.
    ASSERT_EQ(plugin.heartbeat("Birds").status, 200);
    // Taken from a set, the ids are free of duplicates, so the armed count can be compared with
    // the size of this list.
    const std::vector<std::string> ids(want.begin(), want.end());
    json reacq = post("/reacquire", {{"lr_ids", ids}});
    ASSERT_EQ(reacq["ok"], true) << reacq.dump();
    json analyze;
    // Other actions on the queue are passed over. The variable starts as null and becomes an
    // object once the wanted action has arrived, which is what ends the wait.
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
        json actions = plugin.poll(false, 2);
        if (actions.is_array())
            for (const auto& a : actions)
                if (a.value("type", "") == "analyze_catalog") analyze = a;
        return analyze.is_object();
    })) << quillo_test::slurp(p.proc.err);
    EXPECT_EQ(analyze["scope"], "reacquire");
    EXPECT_EQ(analyze["selection_count"], ids.size());
    EXPECT_FALSE(analyze["selection_token"].get<std::string>().empty());
    b = get("/batch");
    EXPECT_EQ(b["kind"], "lr") << b.dump();
    EXPECT_EQ(b["status"], "running") << b.dump();
    EXPECT_EQ(post("/batch/done", json::object()).value("ok", false), true);
    ASSERT_TRUE(within(std::chrono::seconds(30), [&] {
        b = get("/batch");
        return b.is_object() && b["status"] == "done";
    })) << b.dump();
    // The program must have ended before its database is opened again below, for the reason given
    // at the first opening.
    ASSERT_EQ(p.stop(), 0);

    // Of the photos stored before, exactly the designated ones were analysed.
    auto gate = db::DbGate::open((home / "data" / "quillo.duckdb").string());
    ASSERT_TRUE(gate) << gate.error().to_string();
    auto w = gate->writer->lock();
    auto q = w->query("SELECT lr_id FROM images WHERE analyzed_at IS NOT NULL");
    ASSERT_TRUE(q);
    std::set<std::string> analysed;
    (void)q->for_each([&](const db::Row& row) {
        // The photo sent through /identify was not stored beforehand and may have been analysed
        // too, so it is kept out of the comparison.
        if (stored.contains(row.str(0))) analysed.insert(row.str(0));
        return true;
    });
    // Equality of the sets catches both a designated photo left out and a stored one analysed
    // without being asked for.
    EXPECT_EQ(analysed, want);
}
