/*
 * Collects the diagnostics document from a real ServerState, built on a temporary database and an
 * isolated home folder, and checks the JSON together with the list of parts it could not read. A
 * test first changes the state or the database through the fixture, then collects with the short
 * budgets below and compares the result. Where a part has to look busy or late, the test thread
 * holds a lock or a gate, or plants a file that blocks, and the collection runs on another thread.
 * Such holds must last until the collection has returned, while locks taken only to set a value
 * must be gone before it starts.
 */
#include "tests/app/bridge/heartbeat_now.h"
#include "app/diagnostics/diagnostics_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "app/analysis/identify_session.h"
#include "app/analysis/stall_watchdog.h"
#include "app/batch/batch_state.h"
#include "app/bridge/lr_crash_watchdog.h"
#include "app/bridge/lr_plugin_install.h"
#include "app/runtime/gates.h"
#include "app/runtime/plugin_state.h"
#include "app/runtime/settings_mirrors.h"
#include "app/wiring/state.h"
#include "core/migrations/migrations.h"
#include "core/support/applog.h"
#include "tests/support/test_support.h"

namespace {

using nlohmann::json;
using namespace quillo_tauri::server;
using quillo_test::IsolatedHome;
using quillo_test::TempDir;

// Short budgets keep a late part from holding the test for the real 5 s.
const DiagnosticsBudget kQuick{std::chrono::milliseconds(3'000), std::chrono::milliseconds(400),
                               std::chrono::milliseconds(400)};

// Members are destroyed in reverse order, so the state goes before the folders that hold its
// database, thumbnails and log. The state is optional because it can only be built in SetUp, once
// the database is open.
struct SnapshotFixture : ::testing::Test {
    IsolatedHome home;
    TempDir tmp;
    std::optional<ServerState> state;

    void SetUp() override {
        auto gate = quillo_core::db::DbGate::open((tmp / "q.duckdb").string());
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test dereferences an
        // empty state.
        ASSERT_TRUE(gate);
        {
            // The inner block gives the writer back before the server state is built from the same
            // gate.
            auto w = gate->writer->lock();
            ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
            // Starts from an empty table whatever the migrations put there: two tests compare the
            // whole sources object, with a total of 0 in one and 3 in the other.
            ASSERT_TRUE(w->exec("DELETE FROM catalogs"));
        }
        std::filesystem::create_directories(tmp / "thumbnails");
        auto s = ServerState::build({*gate, tmp.path(), tmp / "thumbnails", nullptr, nullptr});
        ASSERT_TRUE(s) << s.error().to_string();
        state.emplace(std::move(*s));
    }

    // Locks the writer for this one statement only, so the collection that follows finds it free.
    void exec(const std::string& sql) {
        auto w = state->writer->lock();
        ASSERT_TRUE(w->exec(sql)) << sql;
    }

    // Builds a new context from the current state on each call, so a test that collects in a loop
    // sees what it has just changed.
    DiagnosticsSnapshot collect() { return collect_diagnostics_bounded(DiagnosticsContext(*state), kQuick); }

    // Collects on another thread while `hold` keeps some locks of this one.
    template <class Hold>
    DiagnosticsSnapshot collect_while(Hold hold) {
        // A std::mutex must not be tried again by the thread that owns it, hence the second
        // thread. get() waits for the collection, and the locks are dropped only afterwards, when
        // this function returns.
        auto locks = hold();
        return std::async(std::launch::async, [this] { return collect(); }).get();
    }
};

TEST_F(SnapshotFixture, BusyValuesAreNullAndLabelledInReadOrder) {
    auto& s = *state;
    // Gives the progress a value first, so the null expected below stands for a held lock and not
    // for progress nobody had set.
    s.identify->processing_progress.with([](ProcessingProgress& p) { p.total = 10; });
    auto snap = collect_while([&] {
        // The heartbeat's lock also keeps the reported catalog's name and path.
        struct Held {
            // Returning this aggregate moves the locks out to collect_while, which releases them
            // together. Braced initialisers run from left to right, so the locks are taken in the
            // order written.
            std::unique_lock<std::mutex> a, b, d, e, f, g;
        } h{s.mirrors->rtdetr_min_confidence.hold(),
            std::unique_lock(s.plugin->heartbeat_mu),
            s.identify->processing_progress.hold(),
            s.batches->batch.hold(),
            s.lr_crash_stats->hold(),
            s.mirrors->thumbnail_size.hold()};
        return h;
    });
    // The threshold is tried twice: for the backlog count, then in "settings".
    const std::vector<std::string> want = {"settings.rtdetrMinConfidence", "lightroom.heartbeat",
                                           "lightroom.catalog",            "lightroom.catalogPath",
                                           "processing",
                                           "batch",                        "lightroom.crashRecovery",
                                           "settings.rtdetrMinConfidence", "settings.thumbnailSize"};
    // The comparison is exact, so the position and the repetition of a label both count. Six locks
    // give nine labels: three from the heartbeat's, two from the threshold's and one from each of
    // the other four.
    EXPECT_EQ(snap.partial, want);
    const json& d = snap.document;
    EXPECT_EQ(d["partial"], json(want));
    // An unreadable heartbeat turns the two flags into false, while the age and the catalog path
    // become null.
    EXPECT_EQ(d["lightroom"]["connected"], false);
    EXPECT_TRUE(d["lightroom"]["heartbeatAgeSecs"].is_null());
    EXPECT_EQ(d["lightroom"]["pluginOutdated"], false);
    EXPECT_TRUE(d["lightroom"]["catalogPath"].is_null());
    EXPECT_TRUE(d["lightroom"]["crashRecovery"].is_null());
    EXPECT_TRUE(d["processing"].is_null());
    EXPECT_TRUE(d["batch"].is_null());
    EXPECT_TRUE(d["settings"]["rtdetrMinConfidence"].is_null());
    EXPECT_TRUE(d["settings"]["thumbnailSize"].is_null());
    // What was free is read as usual.
    EXPECT_EQ(d["settings"]["autoWriteKeywords"], true);
    EXPECT_EQ(d["dbTimedOut"], false);
    // The backlog still comes out as a number although its threshold was busy.
    EXPECT_TRUE(d["bioclipPending"].is_number_integer());
}

TEST_F(SnapshotFixture, FreeStateGivesEveryKeyAndSortedText) {
    auto& s = *state;
    s.mirrors->rtdetr_min_confidence.set(0.35f);
    const auto now = unix_secs_now();
    {
        // The braces end this lock before collect(), which reads the same heartbeat on this very
        // thread.
        std::lock_guard lock(s.plugin->heartbeat_mu);
        s.plugin->lr_heartbeat_at = now + 5;  // a clock ahead: age 0
    }
    s.plugin_setup->bundled_version.set("1.4.0");
    quillo_test::set_reported_name(s, "Birds");
    s.identify->processing_progress.with([&](ProcessingProgress& p) {
        p.total = 12, p.max_index = 7, p.updated_at = now - 3, p.label = "a.jpg";
    });
    auto snap = collect();
    EXPECT_TRUE(snap.partial.empty());
    const json& d = snap.document;
    // nlohmann::json keeps object keys sorted, so the loop below meets them alphabetically and
    // this list has to be in that order. A key added to or dropped from the top level must be
    // changed here too.
    const std::vector<std::string> top = {"app",          "batch",           "bioclipClassifyTimeouts",
                                          "bioclipHangBreakerOpen", "bioclipPending", "bioclipPermitsFree",
                                          "coremlPolicy", "dbTimedOut",      "identifyInflight",
                                          "ingestInflight", "ingestPermitsCap", "ingestPermitsFree",
                                          "lightroom",    "models",          "partial",
                                          "persistPermitsFree", "processing", "settings",
                                          "thumbnailsDir"};
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, top);
    // The widened single-precision value, not the shortest text of 0.35.
    EXPECT_NE(d.dump().find("\"rtdetrMinConfidence\":0.3499999940395355"), std::string::npos) << d.dump();
    EXPECT_EQ(d["lightroom"]["heartbeatAgeSecs"], 0);
    EXPECT_EQ(d["lightroom"]["connected"], true);
    EXPECT_EQ(d["lightroom"]["catalog"], "Birds");
    // A connected plug-in that reports no version is older than the bundled one.
    EXPECT_EQ(d["lightroom"]["pluginOutdated"], true);
    // Works on a copy, so the one member that moves with the clock can be checked with a margin
    // and removed before the rest is compared exactly.
    json processing = d["processing"];
    const auto ago = processing["lastAtAgoSecs"].get<int>();
    EXPECT_TRUE(ago == 3 || ago == 4) << ago;  // a second may tick meanwhile
    processing.erase("lastAtAgoSecs");
    // The progress comes out under other names: max_index 7 as current and the label as filename.
    EXPECT_EQ(processing, json({{"active", true}, {"current", 7}, {"filename", "a.jpg"}, {"rerunActive", false},
                                {"total", 12}}));
    EXPECT_EQ(d["batch"]["chain"], nullptr);
    // Holds only when the test runs on Linux, where the version next to it is null.
    EXPECT_EQ(d["app"]["os"], "linux");
    EXPECT_TRUE(d["app"]["osVersion"].is_null());
    EXPECT_EQ(d["app"]["crashReports"], json::array());
    EXPECT_EQ(d["app"]["sources"], json({{"emptyOnes", json::array()}, {"list", json::array()},
                                         {"total", 0}, {"withImages", 0}}));
    EXPECT_EQ(d["models"]["modelReady"], false);
    EXPECT_TRUE(d["models"]["detector"].is_null());
    // No work is running here, so these are the idle numbers of free permits.
    EXPECT_EQ(d["persistPermitsFree"], 4);
    EXPECT_EQ(d["bioclipPermitsFree"], 3);
    EXPECT_EQ(d["thumbnailsDir"], (tmp / "thumbnails").string());
}

TEST_F(SnapshotFixture, HeartbeatAgeDecidesConnected) {
    struct Row {
        const char* name;
        std::optional<std::int64_t> offset;  // heartbeat minus now
        bool bundled;
        bool connected;
        bool outdated;
    };
    // An age of 25 seconds is connected and one of 30 is not. The clock only moves on before the
    // reading, which leaves the 30 row on its side and gives the 25 row some room. Outdated needs
    // both a connected plug-in and a known bundled version, so a single row expects it.
    const Row rows[] = {
        {"none", std::nullopt, true, false, false},
        {"fresh", -25, true, true, true},
        {"thirty seconds old", -30, true, false, false},
        {"unknown bundled version", -1, false, true, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto& s = *state;
        {
            std::lock_guard lock(s.plugin->heartbeat_mu);
            s.plugin->lr_heartbeat_at.reset();
            if (r.offset) s.plugin->lr_heartbeat_at = unix_secs_now() + *r.offset;
        }
        s.plugin_setup->bundled_version.set(r.bundled ? std::optional<std::string>("2.0") : std::nullopt);
        const json lr = collect().document["lightroom"];
        EXPECT_EQ(lr["connected"], r.connected);
        EXPECT_EQ(lr["pluginOutdated"], r.outdated);
    }
}

TEST_F(SnapshotFixture, SourcesCountPhotosPerSourceInNameOrder) {
    // Inserted out of name order on purpose of the sorting check, with one NULL kind, which is
    // reported as "lightroom".
    exec("INSERT INTO catalogs (name, kind) VALUES ('Zoo', 'folder'), ('Birds', NULL), ('Empty', 'apple')");
    // Photo 'd' names a catalog that has no row of its own, so it must appear in no count.
    exec("INSERT INTO images (lr_id, catalog) VALUES ('a', 'Birds'), ('b', 'Birds'), ('c', 'Zoo'), ('d', 'Other')");
    const json src = collect().document["app"]["sources"];
    // Zoo went in first and comes out last. Three catalogs give the total, Birds and Zoo make up
    // withImages, and Empty stands both in the full list and in emptyOnes.
    EXPECT_EQ(src, json({{"emptyOnes", json::array({{{"kind", "apple"}, {"name", "Empty"}}})},
                         {"list", json::array({{{"images", 2}, {"kind", "lightroom"}, {"name", "Birds"}},
                                               {{"images", 0}, {"kind", "apple"}, {"name", "Empty"}},
                                               {{"images", 1}, {"kind", "folder"}, {"name", "Zoo"}}})},
                         {"total", 3},
                         {"withImages", 2}}));
}

TEST_F(SnapshotFixture, HeldRemovalGateLeavesTheDatabaseOutAndSaysSo) {
    auto& s = *state;
    // Held for writing until release() below, so the database part cannot get in before its time
    // runs out.
    auto removal = s.gates->removal_gate.write();
    const auto snap = std::async(std::launch::async, [this] { return collect(); }).get();
    const json& d = snap.document;
    EXPECT_EQ(snap.partial, std::vector<std::string>{"database"});
    EXPECT_EQ(d["dbTimedOut"], true);
    EXPECT_TRUE(d["app"]["sources"].is_null());
    EXPECT_TRUE(d["bioclipPending"].is_null());
    removal.release();  // the abandoned part now ends on its own

    auto log = quillo_core::applog::log_path();
    ASSERT_TRUE(log);
    std::ifstream in(*log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The search starts behind the duration, which varies, and includes the newline, so nothing
    // may follow the list of parts.
    EXPECT_NE(text.find(" ms — TIMED OUT, sent without them · partial (busy or slow): database\n"), std::string::npos)
        << text;
}

TEST_F(SnapshotFixture, LateFilesPartLeavesItsMembersEmptyAndSaysSo) {
    // The logged panic gives the files part something to find. The first collection proves it is
    // found when nothing blocks, so its absence later is due to the missed deadline.
    quillo_core::applog::durable("PANIC at src/x.rs:1: boom");
    const auto free = collect();
    ASSERT_EQ(free.document["app"]["recentPanics"].size(), 1u) << free.document["app"];

    // A crash report that is a FIFO nobody writes to: reading it waits until
    // a writer comes, so the files part misses its deadline.
    const auto reports = home.path() / "Library" / "Logs" / "DiagnosticReports";
    std::filesystem::create_directories(reports);
    const auto fifo = reports / "Quillo-2026-01-01-000000.ips";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto started = std::chrono::steady_clock::now();
    const auto snap = std::async(std::launch::async, [this] { return collect(); }).get();
    const auto took = std::chrono::steady_clock::now() - started;
    // Open the FIFO for writing and close it: the abandoned reader sees its end.
    const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // A non-blocking open for writing fails at once when nobody reads the FIFO, so a negative
    // descriptor is accepted here.
    if (w >= 0) ::close(w);

    EXPECT_EQ(snap.partial, std::vector<std::string>{"files"});
    const json& app = snap.document["app"];
    // Lists of a late part come out as empty arrays, not as null, even for the panic that was
    // found a moment ago.
    EXPECT_EQ(app["recentPanics"], json::array());
    EXPECT_EQ(app["crashReports"], json::array());
    EXPECT_TRUE(app["osVersion"].is_null());
    EXPECT_EQ(snap.document["lightroom"]["crashReports"], json::array());
    EXPECT_EQ(snap.document["partial"], json::array({"files"}));
    // What the database part read is there.
    EXPECT_EQ(snap.document["dbTimedOut"], false);
    EXPECT_TRUE(app["sources"].is_object());
    // Given up on at the files budget, well before the whole one.
    EXPECT_LT(took, kQuick.total);
}

TEST_F(SnapshotFixture, ChainShowsOnlyForItsOwnBatch) {
    auto& s = *state;
    s.batches->batch.with([](BatchState& b) { b.kind = "folder", b.name = "Trip", b.status = BatchStatus::running; });
    struct Row {
        const char* kind;
        const char* label;
        bool shown;
    };
    // The kind and the label must both match the running batch; the second and third rows each
    // differ in one of them.
    for (const Row r : {Row{"folder", "Trip", true}, Row{"folder", "Other", false}, Row{"apple", "Trip", false}}) {
        SCOPED_TRACE(std::string(r.kind) + " " + r.label);
        s.batches->active_chain.set(ActiveChain{r.kind, r.label, BatchChain{"c1", 2, 3}});
        const json chain = collect().document["batch"]["chain"];
        // BatchChain{"c1", 2, 3} is read as step 2 of 3.
        EXPECT_EQ(chain, r.shown ? json({{"id", "c1"}, {"of", 3}, {"step", 2}}) : json(nullptr));
    }
}

TEST_F(SnapshotFixture, InflightKeepsTheTwentyFourOldestStages) {
    auto& s = *state;
    const auto now = unix_secs_now();
    // 7 and 30 share no factor, so the thirty ages are 100 to 129, each once: key 1 gets 107 and
    // key 17 gets 129. The cut therefore has to follow age and not key, dropping the six youngest,
    // 100 to 105, and leaving 129 down to 106.
    s.ingest_tasks->tasks.with([&](std::map<std::uint64_t, IngestInflight>& m) {
        // Keys in one order, stage ages in another: age = (i * 7) % 30 + 100.
        for (std::uint64_t i = 0; i < 30; ++i)
            m[i] = IngestInflight{"p" + std::to_string(i), "detect", now - ((i * 7) % 30 + 100), now - 500};
    });
    const json list = collect().document["ingestInflight"];
    ASSERT_EQ(list.size(), 24u);
    EXPECT_EQ(list[0]["stageAgeSecs"], 129);
    EXPECT_EQ(list[23]["stageAgeSecs"], 106);
    EXPECT_EQ(list[0]["taskAgeSecs"], 500);
    // The first and last ages are fixed above; this checks the order of those between them.
    for (std::size_t i = 1; i < list.size(); ++i)
        EXPECT_GE(list[i - 1]["stageAgeSecs"].get<int>(), list[i]["stageAgeSecs"].get<int>());
}

}  // namespace
