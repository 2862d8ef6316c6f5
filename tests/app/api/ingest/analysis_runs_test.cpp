// Analysis runs through the running server: opening, reading, the four
// actions, the idle expiry in several time zones, and the hold while an
// application batch is running.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "app/api/ingest/analysis_runs.h"
#include "core/support/guarded.h"
#include "tests/app/api/v1_fixture.h"

namespace {

using namespace quillo_test::v1api;
using quillo_tauri::server::BatchState;
using quillo_tauri::server::BatchStatus;
using nlohmann::json;

// Drives runs over HTTP as a host would, and reads or alters the api_runs table directly where a
// request would itself change what is being checked.
struct Runs : V1Fixture {
    // The content type is sent only when one is given, so most requests here go without it.
    quillo_test::Reply post(const std::string& path, const std::string& body, const std::string& type = "") {
        quillo_test::Client c(port);
        std::vector<std::string> h = auth();
        if (!type.empty()) h.push_back("Content-Type: " + type);
        return c.request("POST", path, h, body);
    }
    std::string open(const std::string& body = "") {
        auto r = post("/v1/analysis/runs", body);
        EXPECT_EQ(r.status, 201) << r.body;
        return body_of(r).value("runId", "");
    }
    // Not a neutral look: reading a run refreshes its last_seen and sweeps idle runs first. Use
    // stored_state to see a row untouched.
    json run(const std::string& id) {
        auto r = get("/v1/analysis/runs/" + id);
        EXPECT_EQ(r.status, 200) << r.body;
        return body_of(r);
    }
    // Expects 200 even for an action that does not apply; the reply then shows the unchanged
    // state.
    json act(const std::string& id, const std::string& action) {
        auto r = post("/v1/analysis/runs/" + id + "/" + action, "");
        EXPECT_EQ(r.status, 200) << r.body;
        return body_of(r);
    }
    // The state in the table, which can differ from the one in a reply: "waiting" is shown but not
    // stored. Empty when there is no such run.
    std::string stored_state(const std::string& id) {
        return query_str("SELECT state FROM api_runs WHERE id = ?", quillo_core::db::params(id)).value_or("");
    }
    // last_seen as DuckDB counts it from the epoch (UTC microseconds).
    std::int64_t last_seen_us(const std::string& id) {
        return query_i64("SELECT epoch_us(last_seen) FROM api_runs WHERE id = ?", quillo_core::db::params(id));
    }
    // Puts last_seen `seconds` before the present, by DuckDB's own UTC clock.
    void idle_for(const std::string& id, int seconds) {
        // Call this after any request on the same run that refreshes last_seen, or the age set
        // here is lost.
        auto w = state.writer->lock();
        auto r = w->execute(
            "UPDATE api_runs SET last_seen = make_timestamp(epoch_us(now()) - ? * 1000000) WHERE id = ?",
            quillo_core::db::params(std::int64_t{seconds}, id));
        ASSERT_TRUE(r) << r.error().to_string();
    }
    void batch(BatchStatus s) {
        state.batches->batch.with([s](BatchState& b) { b.status = s; });
    }
};

TEST_F(Runs, OpeningWithAnEmptyBodyGivesTheDefaultRun) {
    // A form feed counts as blank in a body that is otherwise empty, yet the next test has it
    // refused after "{}", where JSON's own rules for white space apply.
    for (const std::string body : {"", " \t\r\n\f", "{}"}) {
        SCOPED_TRACE(json(body).dump());
        auto r = post("/v1/analysis/runs", body);
        ASSERT_EQ(r.status, 201) << r.body;
        const auto j = body_of(r);
        const std::string id = j.value("runId", "");
        ASSERT_EQ(id.size(), 16u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        // Members in name order, as the reply writes them.
        EXPECT_EQ(r.body, R"({"catalog":null,"client":"vantor","control":"run","done":0,"runId":")" + id +
                              R"(","state":"active","total":null})");
        EXPECT_EQ(query_i64("SELECT done FROM api_runs WHERE id = ?", quillo_core::db::params(id)), 0);
    }
}

TEST_F(Runs, OpeningStoresWhatTheHostGaveAndRefusesBadBodies) {
    // A negative total is kept as given and the unknown member is ignored.
    const std::string id = open(R"({"client":"tool","catalog":"Trips 2024","total":-3,"other":1})");
    const auto j = run(id);
    EXPECT_EQ(j["client"], "tool");
    EXPECT_EQ(j["catalog"], "Trips 2024");
    EXPECT_EQ(j["total"], -3);

    const std::pair<const char*, const char*> bad[] = {
        {"total as text", R"({"total":"3"})"},
        {"fractional total", R"({"total":1.5})"},
        {"repeated member", R"({"client":"a","client":"b"})"},
        {"trailing form feed", "{}\f"},
        {"trailing data", "{} {}"},
        {"not an object", "[1]"},
        {"not JSON", "{"},
    };
    for (const auto& [name, body] : bad) {
        SCOPED_TRACE(name);
        auto r = post("/v1/analysis/runs", body, "application/json");
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(body_of(r)["error"]["code"], "bad_json");
        EXPECT_TRUE(body_of(r)["error"]["details"].is_null());
    }
    // The one row is the run opened at the top; a refused body leaves none behind.
    EXPECT_EQ(query_i64("SELECT count(*) FROM api_runs"), 1);
}

TEST_F(Runs, UnknownRunsAndActions) {
    expect_api_error(get("/v1/analysis/runs/0000000000000000"), 404, "run_not_found", "no run with this id");
    expect_api_error(post("/v1/analysis/runs/0000000000000000/pause", ""), 404, "run_not_found",
                     "no run with this id");
    // The action word is checked first, whatever the run.
    expect_api_error(post("/v1/analysis/runs/0000000000000000/stop", ""), 400, "unknown_action",
                     "pause, resume, cancel or finish");
    const std::string id = open();
    // Action words are matched by case, and a refused one leaves the run as it was.
    expect_api_error(post("/v1/analysis/runs/" + id + "/Pause", ""), 400, "unknown_action",
                     "pause, resume, cancel or finish");
    EXPECT_EQ(stored_state(id), "active");
}

TEST_F(Runs, ActionsMoveOnlyFromTheStatesTheyApplyTo) {
    // `stored_after` is the state in the table, `shown` the state in the reply, and `control` the
    // word that tells the host what to do next.
    struct Step {
        const char* action;
        const char* stored_after;
        const char* shown;
        const char* control;
    };
    // Repeated steps check that an action already in effect changes nothing. A finished run
    // answers "cancel" like a cancelled one, so the host stops sending in both cases.
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"pause and resume",
         {{"pause", "paused", "paused", "pause"}, {"pause", "paused", "paused", "pause"},
          {"resume", "active", "active", "run"}, {"resume", "active", "active", "run"}}},
        {"cancel is final",
         {{"cancel", "cancelled", "cancelled", "cancel"}, {"resume", "cancelled", "cancelled", "cancel"},
          {"finish", "cancelled", "cancelled", "cancel"}}},
        {"finish from paused",
         {{"pause", "paused", "paused", "pause"}, {"finish", "done", "done", "cancel"},
          {"pause", "done", "done", "cancel"}, {"cancel", "done", "done", "cancel"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = open();
        // The steps share one run, so each starts from the state the step before it left.
        for (const auto& s : c.steps) {
            SCOPED_TRACE(s.action);
            const auto j = act(id, s.action);
            EXPECT_EQ(j["runId"], id);
            EXPECT_EQ(j["state"], s.shown);
            EXPECT_EQ(j["control"], s.control);
            EXPECT_EQ(stored_state(id), s.stored_after);
        }
    }
}

TEST_F(Runs, AnActionThatDoesNotApplyLeavesLastSeenAlone) {
    const std::string id = open();
    idle_for(id, 100);
    const auto before = last_seen_us(id);
    act(id, "resume");  // on an active run: nothing to do
    EXPECT_EQ(last_seen_us(id), before);
    act(id, "pause");  // applies: seen now
    // The pause moves last_seen from 100 s ago to the present, a jump of about 100,000,000
    // microseconds; asking for more than 90,000,000 leaves room for clock differences.
    EXPECT_GT(last_seen_us(id), before + 90'000'000);
}

TEST_F(Runs, ABatchHoldsActiveRunsBack) {
    const std::string id = open();
    batch(BatchStatus::running);
    auto j = run(id);
    EXPECT_EQ(j["state"], "waiting");
    EXPECT_EQ(j["control"], "pause");
    EXPECT_EQ(stored_state(id), "active");  // never stored
    // Actions still work on the stored state during a batch: a paused run is shown as paused, and
    // a resumed one is active in the table but shown waiting.
    EXPECT_EQ(act(id, "pause")["state"], "paused");
    EXPECT_EQ(act(id, "resume")["state"], "waiting");
    batch(BatchStatus::paused);
    EXPECT_EQ(run(id)["state"], "waiting");
    // A new run opened during a batch is shown waiting at once.
    auto r = post("/v1/analysis/runs", "");
    EXPECT_EQ(body_of(r)["state"], "waiting");
    // Once the batch is no longer running or paused, the run shows active again with no action on
    // it, since the hold is worked out at each read.
    for (auto s : {BatchStatus::done, BatchStatus::cancelled, BatchStatus::idle}) {
        batch(s);
        j = run(id);
        EXPECT_EQ(j["state"], "active");
        EXPECT_EQ(j["control"], "run");
    }
}

TEST_F(Runs, FramesCountedPastTheTotal) {
    const std::string id = open(R"({"total":1})");
    {
        auto w = state.writer->lock();
        // A frame outside any run must count for none, so the sum over the table stays at 3.
        quillo_tauri::server::v1_ingest::touch_run(*w, std::nullopt);
        // The total is not a cap: three frames against a total of 1 give done = 3, and the run
        // stays active.
        for (int i = 0; i < 3; ++i) quillo_tauri::server::v1_ingest::touch_run(*w, id);
    }
    const auto j = run(id);
    EXPECT_EQ(j["done"], 3);
    EXPECT_EQ(j["total"], 1);
    EXPECT_EQ(j["state"], "active");
    EXPECT_EQ(query_i64("SELECT sum(done) FROM api_runs"), 3);
}

// The idle rule in the machine's own zone and two others: the database's
// local time must not leak into last_seen. The zone is read once per
// process, so each case wants a process of its own (as CTest runs them).
struct RunsInZone : Runs, ::testing::WithParamInterface<const char*> {
    // Empty when TZ was not set, so that TearDown removes the variable instead of setting it to an
    // empty text.
    std::optional<std::string> saved;
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved = tz;
        // An empty parameter keeps the machine's own zone. The zone must be in place before
        // Runs::SetUp, as it is read once per process.
        if (*GetParam()) setenv("TZ", GetParam(), 1);
        tzset();
        Runs::SetUp();
    }
    void TearDown() override {
        Runs::TearDown();
        if (saved) setenv("TZ", saved->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
};

TEST_P(RunsInZone, IdleRunsExpireAfterSixHundredSeconds) {
    const std::string fresh = open();
    // Reads and counted frames keep a run alive in every zone.
    EXPECT_EQ(run(fresh)["state"], "active");
    // The second read checks what the first one wrote. Local time in Los Angeles is at least 7
    // hours behind UTC, so storing it would make the run look over 25,000 s idle and expire it
    // here.
    EXPECT_EQ(run(fresh)["state"], "active");
    const std::string young = open();
    const std::string old = open();
    const std::string old_paused = open();
    const std::string old_done = open();
    act(old_paused, "pause");
    act(old_done, "finish");
    // Set after the actions, because a pause or finish that applies refreshes last_seen. The ages
    // 599 and 601 lie on either side of the 600 s limit.
    idle_for(young, 599);
    idle_for(old, 601);
    idle_for(old_paused, 601);
    idle_for(old_done, 601);

    // The read of the young run refreshes it; the old one is expired by
    // the sweep before any refresh could revive it.
    EXPECT_EQ(run(young)["state"], "active");
    auto j = run(old);
    EXPECT_EQ(j["state"], "expired");
    EXPECT_EQ(j["control"], "cancel");
    EXPECT_EQ(stored_state(old_paused), "expired");  // swept with the others
    // The sweep takes active and paused runs but leaves a finished one as it is.
    EXPECT_EQ(stored_state(old_done), "done");
    // Expiry is final: resuming answers normally but does not revive the run.
    EXPECT_EQ(act(old, "resume")["state"], "expired");
    EXPECT_EQ(run(young)["state"], "active");
}

TEST_P(RunsInZone, OpeningARunSweepsTheOthers) {
    const std::string old = open();
    idle_for(old, 601);
    open();
    // Checked in the table, since reading the old run over HTTP would sweep it and hide whether
    // the opening had done so.
    EXPECT_EQ(stored_state(old), "expired");
}

INSTANTIATE_TEST_SUITE_P(Zones, RunsInZone, ::testing::Values("", "America/Los_Angeles", "Asia/Tokyo"),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so the empty zone is called Local and the slash in a zone
                             // name is replaced.
                             std::string n = *info.param ? info.param : "Local";
                             for (char& c : n)
                                 if (c == '/') c = '_';
                             return n;
                         });

TEST(RunBody, IdleBound) {
    using quillo_tauri::server::v1_ingest::idle_bound_us;
    EXPECT_EQ(idle_bound_us(1'000'000'000'000), 1'000'000'000'000 - 600'000'000);
    // A time before the epoch counts as zero: -5 gives -600,000,000, not -600,000,005.
    EXPECT_EQ(idle_bound_us(-5), -600'000'000);
}

}  // namespace
