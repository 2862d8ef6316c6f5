// The heartbeat's members read memory only: the progress record, the active
// batch and its idle time, the cached classification backlog and the model
// slots. What needs the disk or the database is fetched on the blocking pool
// and shows in a later answer.
#include <gtest/gtest.h>

#include "app/places/geo_backfills.h"

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/analysis/heartbeat_progress.h"
#include "app/analysis/identify_session.h"
#include "app/batch/batch_state.h"
#include "app/classify/backlog.h"
#include "app/heartbeat/routes.h"
#include "app/models/model_readiness.h"
#include "app/models/species_slot.h"
#include "app/wiring/heartbeat_members.h"
#include "core/sources/source_health.h"
#include "support/eventually.h"
#include "tests/app/analysis/ingest_support.h"
#include "tests/app/wiring/state_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace heartbeat = quillo_tauri::server::heartbeat;
using namespace quillo_tauri::server;
using nlohmann::json;
using quillo_test::eventually;

constexpr std::uint64_t kNow = 1'800'000'000;

struct HeartbeatMembersTest : ingest_test::StateFixture {
    json progress() {
        json out = json::object();
        add_heartbeat_progress(state, kNow, out);
        return out;
    }
    void set_batch(BatchStatus status, std::string root, std::uint64_t started_at, std::string halted = {},
                   std::uint64_t icloud_waiting = 0) {
        state.batches->batch.with([&](BatchState& b) {
            b = BatchState{};
            b.status = status;
            b.kind = "folder";
            b.source_path = std::move(root);
            b.started_at = started_at;
            b.halted = std::move(halted);
            b.icloud_waiting = icloud_waiting;
        });
    }
    void set_progress(std::uint64_t updated_at) {
        state.identify->processing_progress.with([&](ProcessingProgress& p) { p.updated_at = updated_at; });
    }
};

TEST_F(HeartbeatMembersTest, ProgressRecordIsShownAsItStands) {
    EXPECT_EQ(progress(), (json{{"filename", nullptr},
                                {"current", 0},
                                {"total", 0},
                                {"rerunActive", false},
                                {"idleFor", nullptr},
                                {"waiting", nullptr}}));

    state.identify->processing_progress.with([](ProcessingProgress& p) {
        p.label = "1500 files scanned \u00B7 12 photos found";
        p.max_index = 7;
        p.total = 40;
        p.rerun_active = true;
        p.updated_at = kNow - 3;
    });
    set_batch(BatchStatus::running, "", kNow - 100);
    const json out = progress();
    EXPECT_EQ(out["filename"], "1500 files scanned \u00B7 12 photos found");
    EXPECT_EQ(out["current"], 7);
    EXPECT_EQ(out["total"], 40);
    EXPECT_EQ(out["rerunActive"], true);
    EXPECT_EQ(out["idleFor"], 3);
    EXPECT_EQ(out["waiting"], nullptr);
}

// Idle time runs from the last progress, or from the start before any; only
// a running or paused batch has one.
TEST_F(HeartbeatMembersTest, IdleTimeOfTheActiveBatch) {
    struct Case {
        const char* name;
        BatchStatus status;
        std::uint64_t started_at;
        std::uint64_t updated_at;
        json idle;
    } cases[] = {
        {"running, progressed 10 s ago", BatchStatus::running, kNow - 100, kNow - 10, 10},
        {"paused, progressed 50 s ago", BatchStatus::paused, kNow - 100, kNow - 50, 50},
        {"no progress yet: from the start", BatchStatus::running, kNow - 40, 0, 40},
        {"progress of an earlier batch", BatchStatus::running, kNow - 5, kNow - 300, 5},
        {"stamp ahead of the clock", BatchStatus::running, kNow - 5, kNow + 20, 0},
        {"done", BatchStatus::done, kNow - 100, kNow - 10, nullptr},
        {"idle", BatchStatus::idle, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_batch(c.status, "", c.started_at);
        set_progress(c.updated_at);
        EXPECT_EQ(progress()["idleFor"], c.idle);
    }
}

// "waiting" says "source" once the idle batch's root is known to be gone;
// the probe runs off the answering thread, so a later answer shows it.
TEST_F(HeartbeatMembersTest, AnIdleBatchWaitsOnAnUnreachableSource) {
    const fs::path gone = tmp / "unplugged";
    const fs::path here = tmp / "here";
    fs::create_directories(here);
    struct Case {
        const char* name;
        BatchStatus status;
        fs::path root;
        std::uint64_t idle;
        std::string halted;
        std::uint64_t icloud_waiting;
        bool waits;
    } cases[] = {
        {"paused, root gone, idle 30 s", BatchStatus::paused, gone, 30, "", 0, true},
        {"running, root gone, idle 60 s", BatchStatus::running, gone, 60, "", 0, true},
        {"root gone, idle 29 s", BatchStatus::paused, gone, 29, "", 0, false},
        {"root present", BatchStatus::paused, here, 60, "", 0, false},
        {"halted by the breaker", BatchStatus::paused, gone, 60, "ingest breaker", 0, false},
        {"waiting for iCloud", BatchStatus::running, gone, 60, "", 2, false},
        {"no source folder", BatchStatus::running, "", 60, "", 0, false},
        {"done", BatchStatus::done, gone, 60, "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_batch(c.status, c.root.string(), kNow - 1000, c.halted, c.icloud_waiting);
        set_progress(kNow - c.idle);
        if (c.waits) {
            EXPECT_TRUE(eventually([&] { return progress()["waiting"] == "source"; })) << progress().dump();
        } else {
            // Give a probe every chance to answer before reading.
            const std::vector<std::string> roots{c.root.string()};
            state.reachability->refresh(roots, std::chrono::seconds(1));
            EXPECT_EQ(progress()["waiting"], nullptr);
        }
    }
}

// Rows for the backlog: two photos wait for species identification, one
// is named already.
void fill_backlog(ingest_test::StateFixture& fx) {
    fx.exec("INSERT INTO images (id, lr_id, catalog, thumbnail_path) VALUES (1, 'a', 'Main', '/t/a'), "
            "(2, 'b', 'Main', '/t/b'), (3, 'c', 'Main', '/t/c')");
    fx.exec("INSERT INTO detections (image_id, state, rtdetr_confidence, candidates) VALUES "
            "(1, 'to_review', 0.9, NULL), (2, 'to_review', 0.9, '[]'), "
            "(3, 'to_review', 0.9, '[{\"label\":\"x\"}]')");
}

TEST_F(HeartbeatMembersTest, BacklogIsTheLastCountAndIsCountedAgainWhenStale) {
    fill_backlog(*this);
    auto pending = [&] {
        json out = json::object();
        add_heartbeat_backlog(state, out);
        return out.at("bioclipPending");
    };
    // Never counted: unknown, and a count is started.
    EXPECT_EQ(pending(), nullptr);
    ASSERT_TRUE(eventually([&] { return pending() == 2; }));

    // A fresh count is answered as it stands, without counting again.
    exec("UPDATE detections SET candidates = '[{\"label\":\"y\"}]' WHERE image_id = 1");
    EXPECT_EQ(pending(), 2);
    EXPECT_FALSE(state.species->backlog_counting.load());

    // Once stale it is counted again.
    state.species->backlog_counted_at.store(0);
    EXPECT_TRUE(eventually([&] { return pending() == 1; }));
}

TEST_F(HeartbeatMembersTest, ModelReadinessFollowsTheSlots) {
    auto models = [&] {
        json out = json::object();
        add_heartbeat_models(state, out);
        return out;
    };
    EXPECT_EQ(models(), (json{{"modelReady", false}, {"bioclipReady", false}}));
    quillo_test::load_tiny_detector(state);
    EXPECT_EQ(models(), (json{{"modelReady", true}, {"bioclipReady", false}}));
}

// The program's heartbeat carries every member once, after its own fields.
TEST_F(HeartbeatMembersTest, TheComposedAnswerCarriesEveryMember) {
    register_heartbeat_members(state);
    Request req;
    req.path = "/heartbeat";
    const json out = heartbeat::build(state, req);
    std::vector<std::string> keys;
    for (const auto& [k, v] : out.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"bioclipPending", "bioclipReady", "current", "dbFatal", "filename",
                                              "geoCityDone", "geoCityGen", "geoCityTodo", "idleFor", "lrStalled", "modelReady",
                                              "rerunActive", "status", "total", "waiting"}));
    EXPECT_EQ(out["status"], "ok");
    // The place-label task's progress, as it publishes it.
    state.geo_city->gen = 3;
    state.geo_city->todo = 2000;
    state.geo_city->done = 500;
    const json later = heartbeat::build(state, req);
    EXPECT_EQ(later["geoCityGen"], 3);
    EXPECT_EQ(later["geoCityTodo"], 2000);
    EXPECT_EQ(later["geoCityDone"], 500);
}

}  // namespace
