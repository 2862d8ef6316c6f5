// The development routes over HTTP: the metrics document and its reset,
// trace lines, the stress-test switch.
#include "app/diagnostics/dev_routes.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "app/analysis/skip_log.h"
#include "app/batch/batch_state.h"
#include "app/http/test_client.h"
#include "app/http/test_server.h"
#include "app/runtime/perf.h"
#include "app/runtime/settings_mirrors.h"
#include "app/wiring/state.h"
#include "core/migrations/migrations.h"
#include "core/migrations/settings.h"
#include "core/support/applog.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;
using namespace quillo_tauri::server;

// Serves the routes over real HTTP on a migrated database in a temporary directory. Each test gets
// its own state, so metrics and skips start empty.
struct DevRoutes : ::testing::Test {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    std::optional<ServerState> state;
    quillo_test::TestServer served;
    std::optional<quillo_test::Client> client;

    void SetUp() override {
        auto gate = quillo_core::db::DbGate::open((tmp / "q.duckdb").string());
        ASSERT_TRUE(gate);
        {
            // The writer lock ends with this block, before ServerState::build receives the same
            // gate.
            auto w = gate->writer->lock();
            ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        }
        std::filesystem::create_directories(tmp / "thumbnails");
        auto s = ServerState::build({*gate, tmp.path(), tmp / "thumbnails", nullptr, nullptr});
        ASSERT_TRUE(s) << s.error().to_string();
        state.emplace(std::move(*s));
        served = quillo_test::serve_routes(*state);
        // Port 0 means that nothing is being served, and the client would have no one to talk to.
        ASSERT_NE(served.port, 0);
        client.emplace(served.port);
    }
    // Stops the server while the state and the directories it works on still exist.
    void TearDown() override { served.server.reset(); }

    // Parsing with exceptions off turns a malformed body into a discarded value, so the comparison
    // fails and the test reports it.
    json get(const std::string& path) { return json::parse(client->request("GET", path).body, nullptr, false); }
    // Takes the body as raw text, so a test can also send JSON of the wrong shape.
    long trace(const std::string& body) {
        return client->request("POST", "/debug/client-trace", {"Content-Type: application/json"}, body).status;
    }
    static std::string log_text() {
        auto path = quillo_core::applog::log_path();
        std::ifstream in(path.value_or(""));
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

// The whole document with nothing measured. It is compared as one value, so an added, missing or
// renamed field fails too.
const json kEmpty = json::parse(R"({
  "lastLrId": null, "lastPhoto": [], "aggregate": [],
  "skips": {"total": 0, "counts": [], "recent": []},
  "speed": {"windowSecs": 20.0, "imagesPerSec": null, "etaMinutes": null, "remaining": 0},
  "bioclipCompute": {"accelerator": "CPU", "anePct": 0.0, "gpuPct": 0.0, "cpuPct": 0.0, "encodeMs": 0.0, "cpuMs": 0.0}
})");

TEST_F(DevRoutes, MetricsSplitNamesSortThemAndResetToEmpty) {
    // Set by hand because the accelerator and the percentages below depend on it.
    state->mirrors->coreml_enabled.set(false);
    EXPECT_EQ(get("/dev/metrics"), kEmpty);

    state->perf->with([](PerfMetrics& m) {
        m.last_lr_id = "P1";
        m.last_photo = {{"quillo:bioclip_encode", 30.0}, {"plain", 2.5}};
        // The names cover one colon, two colons, a leading colon and none.
        for (const char* name : {"quillo:bioclip_encode", "a:b:c", ":lead", "plain"}) m.stages[name].add(30.0);
        // A second sample for this stage: 30 and 10 give count 2, mean 20, max 30 and total 40.
        m.stages["quillo:bioclip_encode"].add(10.0);
        m.stages["quillo:bioclip_search"].add(20.0);
    });
    // Done exceeds the total by two, so a plain subtraction would give -2 remaining.
    state->batches->batch.with([](BatchState& b) { b.total = 3, b.done = 5; });
    // Ids 0 to 4 are too_small and the other 200 are read_error. The list of recent skips keeps
    // 200, so it loses just the first five, while the total and the counts still include them.
    for (int i = 0; i < 205; ++i)
        state->skip_log->add({"id" + std::to_string(i), "/p/" + std::to_string(i), i < 5 ? "too_small" : "read_error",
                              "folder"});

    const json m = get("/dev/metrics");
    EXPECT_EQ(m["lastLrId"], "P1");
    EXPECT_EQ(m["lastPhoto"], json::parse(R"([{"bucket": "quillo", "task": "bioclip_encode", "ms": 30.0},
                                              {"bucket": "quillo", "task": "plain", "ms": 2.5}])"));
    std::vector<std::pair<std::string, std::string>> names;
    for (const auto& a : m["aggregate"]) names.emplace_back(a["bucket"], a["task"]);
    // Names split at the first colon: "a:b:c" gives "a" and "b:c", ":lead" an empty bucket, and
    // "plain" falls under "quillo". Rows are sorted by bucket, then by task.
    EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{{"", "lead"},
                                                                       {"a", "b:c"},
                                                                       {"quillo", "bioclip_encode"},
                                                                       {"quillo", "bioclip_search"},
                                                                       {"quillo", "plain"}}));
    // Index 2 is the encode stage because of the sort order checked above.
    const json encode = m["aggregate"][2];
    EXPECT_EQ(encode["count"], 2);
    EXPECT_EQ(encode["mean"], 20.0);
    EXPECT_EQ(encode["max"], 30.0);
    EXPECT_EQ(encode["total"], 40.0);
    // CoreML off: all on the CPU.
    EXPECT_EQ(m["bioclipCompute"], json::parse(R"({"accelerator": "CPU", "anePct": 0.0, "gpuPct": 0.0,
                                                   "cpuPct": 100.0, "encodeMs": 40.0, "cpuMs": 20.0})"));
    // More done than announced: nothing left, no estimate.
    EXPECT_EQ(m["speed"]["remaining"], 0);
    EXPECT_TRUE(m["speed"]["etaMinutes"].is_null());
    EXPECT_EQ(m["skips"]["total"], 205);
    EXPECT_EQ(m["skips"]["counts"], json::parse(R"([{"reason": "read_error", "count": 200},
                                                    {"reason": "too_small", "count": 5}])"));
    // Asserted because index 199 is read below. The newest skip comes first, from id204 down to
    // id5.
    ASSERT_EQ(m["skips"]["recent"].size(), 200u);
    EXPECT_EQ(m["skips"]["recent"][0],
              json({{"lrId", "id204"}, {"reason", "read_error"}, {"source", "/p/204"}, {"label", "folder"}}));
    EXPECT_EQ(m["skips"]["recent"][199]["lrId"], "id5");

    auto reset = client->request("POST", "/dev/metrics");
    EXPECT_EQ(reset.status, 200);
    EXPECT_EQ(json::parse(reset.body), json({{"ok", true}}));
    // CoreML is still off, yet cpuPct is back at 0: the share counts only once there are samples.
    EXPECT_EQ(get("/dev/metrics"), kEmpty);
}

TEST_F(DevRoutes, TraceLinesAreOneLineOfAtMost500Bytes) {
    EXPECT_EQ(trace(json({{"line", std::string(600, 'a')}}).dump()), 204);
    // "é" takes bytes 500 and 501: the cut goes before it.
    EXPECT_EQ(trace(json({{"line", std::string(499, 'b') + "\xc3\xa9" + "tail"}}).dump()), 204);
    // CR and LF each become one blank, which is why the expected line has two after "ok".
    EXPECT_EQ(trace(json({{"line", "ui ok\r\n2026-01-01T00:00:00Z [quillo] PANIC at forged.rs:1"}}).dump()), 204);
    // A line that is no string, or a body that is no object, is still answered with 204 but logs
    // nothing, so five posts leave three trace lines.
    EXPECT_EQ(trace(R"({"line": 5})"), 204);
    EXPECT_EQ(trace(R"(["line"])"), 204);

    const std::string log = log_text();
    // The prefix and the newline pin both ends, so a line of 501 bytes would not match.
    EXPECT_NE(log.find("[trace] " + std::string(500, 'a') + "\n"), std::string::npos);
    EXPECT_NE(log.find("[trace] " + std::string(499, 'b') + "\n"), std::string::npos);
    EXPECT_NE(log.find("[trace] ui ok  2026-01-01T00:00:00Z [quillo] PANIC at forged.rs:1\n"), std::string::npos)
        << log;
    // No line of the log starts with the forged part.
    EXPECT_EQ(log.find("\n2026-01-01T00:00:00Z"), std::string::npos);
    std::size_t traces = 0;
    for (std::size_t p = log.find("[trace] "); p != std::string::npos; p = log.find("[trace] ", p + 1)) ++traces;
    EXPECT_EQ(traces, 3u);
}

TEST_F(DevRoutes, StressTestSwitchFollowsTheQueryAndIsStored) {
    struct Row {
        const char* query;
        bool want;
        std::optional<std::string> stored;
    };
    // "TRUE" shows that case is ignored. A missing query switches on, while a word such as "yes"
    // switches off.
    const Row rows[] = {
        {"?on=TRUE", true, "1"}, {"", true, "1"}, {"?on=yes", false, "0"}, {"?on=1", true, "1"}, {"?on=0", false, "0"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.query);
        EXPECT_EQ(get(std::string("/debug/stress-test-workers") + r.query),
                  json({{"ok", true}, {"stress_test_workers", r.want}}));
        // Locked only after the reply, since the route needs the writer to store the value, and
        // released at the end of each pass for the next request.
        auto w = state->writer->lock();
        EXPECT_EQ(quillo_core::database_migrations::get_setting(*w, "stress_test_workers"), r.stored);
    }
}

TEST_F(DevRoutes, RecentRequestsAndPerfSnapshot) {
    auto journal = client->request("GET", "/debug/recent-requests");
    EXPECT_EQ(journal.status, 200);
    // Only the start is fixed; the rest depends on the requests made so far.
    EXPECT_TRUE(journal.body.starts_with("Last ")) << journal.body;
    auto snap = client->request("POST", "/debug/perf-snapshot");
    EXPECT_EQ(snap.status, 200);
    EXPECT_EQ(json::parse(snap.body), json({{"ok", true}}));
    // The snapshot goes to a log with its own path; the reply itself says only ok, so the file has
    // to be read.
    auto perf = quillo_core::applog::perf_log_path();
    ASSERT_TRUE(perf);
    std::ifstream in(*perf);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("PERF SNAPSHOT batch="), std::string::npos) << text;
}

}  // namespace
