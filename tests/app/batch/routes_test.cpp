/*
 * Checks the batch control, progress and done handlers by direct calls, then their routes over a
 * local HTTP server. A test puts the shared BatchState into a known state, sends one request, and
 * compares both the reply and the state left behind. Much of it turns on who owns the running
 * batch: a plug-in batch ("lr") follows the plug-in's reports, while a local one such as a folder
 * scan must not be moved by them. The echo window, the queue and the breaker live outside
 * BatchState, so resetting the batch does not reset them.
 */
#include "app/batch/routes.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/batch/dispatch.h"
#include "app/batch/plugin_link.h"
#include "app/classify/bounded.h"
#include "app/wiring/routes.h"
#include "app/http/server.h"
#include "tests/app/batch/batch_fixture.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/support/eventually.h"

using namespace quillo_tauri::server;
using namespace quillo_tauri::server::batch;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

struct Routes : quillo_test::batch::BatchFixture {
    // Starts from a default BatchState, so nothing carries over from an earlier case. `more` runs
    // last and under the same lock, so it can override what is set here and should work through
    // the reference it is given.
    void set_batch(std::string kind, BatchStatus status, std::function<void(BatchState&)> more = {}) {
        state.batches->batch.with([&](BatchState& b) {
            b = BatchState{};
            b.kind = std::move(kind);
            b.name = "N";
            b.status = status;
            b.seq = 1000;
            if (more) more(b);
        });
    }
    // Takes the same path as a request: decode, then act. The body must decode, because the result
    // is dereferenced; shapes that are refused are tested on decode_control_body itself. Without
    // `ua` the call stands for a client that sent no User-Agent.
    json control(json body, std::optional<std::string> ua = std::nullopt) {
        auto b = decode_control_body(body);
        EXPECT_TRUE(b) << body.dump();
        return batch_control(state, *b, ua);
    }
};

// Who may cancel what: the plug-in's echoes never cancel a local batch.
TEST_F(Routes, CancelEchoRules) {
    constexpr const char* kLr = "Adobe Lightroom Classic/13.0";
    struct Case {
        const char* what;
        const char* kind;
        std::optional<std::string> ua;
        bool window_open;
        bool recycling;
        bool cancelled;
        bool window_after;  // echo window still/now open
    };
    // From Lightroom, a cancel reaches a plug-in batch or a re-analysis, but not a folder scan or
    // direct analysis, and not a plug-in batch during a planned restart. From the app it goes
    // through unless the echo window is open over a local batch. Cancelling a plug-in batch from
    // the app opens that window, since the plug-in will send a cancel of its own.
    const Case cases[] = {
        {"Lightroom cancel during a folder scan", "folder", kLr, false, false, false, false},
        {"app cancel inside the echo window", "apple", std::nullopt, true, false, false, false},
        {"app cancel of a folder scan", "folder", "Mozilla/5.0", false, false, true, false},
        {"app cancel of a plug-in batch opens the window", "lr", std::nullopt, false, false, true, true},
        {"Lightroom wind-down during a planned restart", "lr", kLr, false, true, false, false},
        {"Lightroom cancel of a re-analysis", "rerun", kLr, false, false, true, false},
        {"direct analysis is a local batch", "lrcat", kLr, false, false, false, false},
    };
    for (const auto& c : cases) {
        set_batch(c.kind, BatchStatus::running, [&](BatchState& b) { b.recycling_lr = c.recycling; });
        // The window is stored as an end time: 20 seconds ahead is open, 0 is closed.
        state.batches->echo_window_until.set(c.window_open ? batch_now() + 20 : 0);
        json out = control({{"action", "cancel"}}, c.ua);
        // An ignored cancel is still answered with ok; the status in the reply is what shows that
        // the batch goes on.
        EXPECT_EQ(out["ok"], true) << c.what;
        auto b = batch();
        EXPECT_EQ(b.status == BatchStatus::cancelled, c.cancelled) << c.what;
        EXPECT_EQ(b.control == BatchControl::cancel, c.cancelled) << c.what;
        EXPECT_EQ(out["batch"]["status"], c.cancelled ? "cancelled" : "running") << c.what;
        // In the second case the window starts open and must end closed: the ignored cancel uses
        // it up.
        EXPECT_EQ(state.batches->echo_window_until.get() > batch_now(), c.window_after) << c.what;
    }
    // The echo closes the window: the user's next cancel goes through.
    set_batch("apple", BatchStatus::running);
    state.batches->echo_window_until.set(batch_now() + 20);
    control({{"action", "cancel"}});
    EXPECT_EQ(batch().status, BatchStatus::running);
    control({{"action", "cancel"}});
    EXPECT_EQ(batch().status, BatchStatus::cancelled);
}

TEST_F(Routes, PauseResumeAndUnknownActions) {
    // With no batch running, a pause sets the control but leaves the status idle.
    json out = control({{"action", "pause"}});
    EXPECT_EQ(out["ok"], true);
    EXPECT_EQ(batch().status, BatchStatus::idle);
    EXPECT_EQ(batch().control, BatchControl::pause);
    EXPECT_TRUE(out["queue"].is_array());
    EXPECT_TRUE(out["batch"].contains("chain"));

    // Resuming must clear the halt message along with the status, or the running batch would still
    // show why it had stopped.
    set_batch("folder", BatchStatus::paused, [](BatchState& b) {
        b.control = BatchControl::pause;
        b.halted = "BATCH PAUSED";
    });
    control({{"action", "resume"}});
    EXPECT_EQ(batch().status, BatchStatus::running);
    EXPECT_EQ(batch().halted, "");

    // Action names are case-sensitive. An unknown one decodes well and is refused by
    // batch_control, with a reply that holds just these two fields; the control stays at run from
    // the resume above.
    EXPECT_EQ(control({{"action", "Pause"}}), json({{"ok", false}, {"error", "unknown action: Pause"}}));
    EXPECT_EQ(batch().control, BatchControl::run);
}

TEST_F(Routes, StartLrNeedsACatalogAndReArmsTheBreaker) {
    // The breaker starts tripped to show that start_lr re-arms it even when the request itself is
    // then refused. A catalog of blanks counts as none.
    state.classify_breaker->open = true;
    state.classify_breaker->timeouts = 3;
    json out = control({{"action", "start_lr"}, {"catalog", "   "}});
    EXPECT_EQ(out["ok"], false);
    EXPECT_EQ(out["error"], "no_catalog");
    EXPECT_FALSE(out["batch"].contains("chain"));
    EXPECT_FALSE(state.classify_breaker->open);
    EXPECT_EQ(state.classify_breaker->timeouts, 0u);

    // The same request twice while another batch runs: one queue entry.
    set_batch("folder", BatchStatus::running);
    // With the folder scan running, start_lr can only queue, which makes the duplicate visible.
    json body = {{"action", "start_lr"}, {"catalog", "Cat"}, {"chain", {{"id", "c"}, {"step", 1}, {"of", 2}}}};
    auto first = control(body);
    auto second = control(body);
    ASSERT_EQ(second["queue"].size(), 1u);
    // Equal queues mean that the repeat neither added an entry nor altered the first one.
    EXPECT_EQ(first["queue"], second["queue"]);
    EXPECT_EQ(second["queue"][0]["label"], "Cat");
    EXPECT_EQ(second["queue"][0]["kind"], "lr");

    // The plug-in's catalog stands in when the body names none.
    note_lr_catalog(state, "FromPlugin", std::nullopt);
    // The entry for "Cat" is still ahead in the queue, hence back().
    out = control({{"action", "start_lr"}});
    EXPECT_EQ(out["queue"].back()["label"], "FromPlugin");
}

TEST_F(Routes, ControlBodyShapes) {
    // Each of these is refused at decoding: no action, a negative queue id, a chain without its
    // step and length, and a node that is not a string.
    EXPECT_FALSE(decode_control_body(json::object()));
    EXPECT_FALSE(decode_control_body({{"action", "dequeue"}, {"queue_id", -1}}));
    EXPECT_FALSE(decode_control_body({{"action", "start_lr"}, {"chain", {{"id", "x"}}}}));
    EXPECT_FALSE(decode_control_body({{"action", "start_lr"}, {"selection", {{"nodes", {1}}}}}));
    // A chain is taken as sent, without the range checks of queued chains.
    auto b = decode_control_body({{"action", "start_lr"}, {"chain", {{"id", ""}, {"step", 0}, {"of", 0}}}});
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->chain);
    EXPECT_FALSE(b->selection);
}

// Reports count only for a plug-in batch, and enumeration counts only while that batch is running
// with no total yet.
TEST_F(Routes, ProgressChangesOnlyAPluginBatch) {
    set_batch("lr", BatchStatus::running, [](BatchState& b) {
        b.total = 40;
        b.done = 7;
        b.sent = 3;
        b.skipped = 2;
    });
    // A total of 0 does not erase the 40, and a done of 5 does not pull the 7 back. The sent and
    // skipped counts are taken as reported, even when that lowers them to 0.
    batch_progress(state, 0, 5, 0, 0);
    auto b = batch();
    EXPECT_EQ(b.total, 40u);
    EXPECT_EQ(b.done, 7u);
    EXPECT_EQ(b.sent, 0u);
    EXPECT_EQ(b.skipped, 0u);
    // With a real total and a higher done, both are taken: 40 becomes 50 and 7 becomes 9.
    batch_progress(state, 50, 9, 1, 8);
    b = batch();
    EXPECT_EQ(b.total, 50u);
    EXPECT_EQ(b.done, 9u);

    set_batch("folder", BatchStatus::running);
    batch_progress(state, 50, 9, 1, 8);
    EXPECT_EQ(batch().total, 0u);

    // Enumeration progress: only a running plug-in batch still counting.
    set_batch("lr", BatchStatus::paused);
    batch_scan_progress(state, 3, 10);
    EXPECT_EQ(batch().scanned, 0u);
    // A known total means that counting is over, so a late enumeration report must change nothing.
    set_batch("lr", BatchStatus::running, [](BatchState& b) { b.total = 5; });
    batch_scan_progress(state, 3, 10);
    EXPECT_EQ(batch().scanned, 0u);
    set_batch("lr", BatchStatus::running);
    batch_scan_progress(state, 3, 10);
    EXPECT_EQ(batch().scanned, 3u);
    EXPECT_EQ(batch().scan_total, 10u);
    EXPECT_GT(batch().scan_at, 0u);
}

TEST_F(Routes, DoneSettlesOnlyAPluginBatch) {
    note_lr_catalog(state, "Cat", std::nullopt);
    // Makes p0 to p111, 112 images in the active catalog. The one in another catalog below must
    // stay out of the count.
    exec("INSERT INTO images (lr_id, catalog) SELECT 'p' || i::VARCHAR, 'Cat' FROM range(112) t(i)");
    exec("INSERT INTO images (lr_id, catalog) VALUES ('other', 'Elsewhere')");
    EXPECT_EQ(analyzed_count_active(state), 112u);

    // On completion, done is worked out from the database and not from the reports: 112 analysed
    // minus the baseline of 100 gives 12, replacing the 3.
    set_batch("lr", BatchStatus::running, [](BatchState& b) {
        b.done = 3;
        b.baseline = 100;
    });
    EXPECT_EQ(batch_done(state), json({{"ok", true}}));
    EXPECT_EQ(batch().status, BatchStatus::done);
    EXPECT_EQ(batch().done, 12u);

    // A late end of loop must not turn a cancelled batch into a finished one, nor touch its count.
    set_batch("lr", BatchStatus::cancelled, [](BatchState& b) { b.done = 3; });
    batch_done(state);
    EXPECT_EQ(batch().status, BatchStatus::cancelled);
    EXPECT_EQ(batch().done, 3u);

    // During a planned restart the plug-in's loop ends although the batch has not, so the batch
    // must stay running, and the reply says that the call was ignored.
    set_batch("lr", BatchStatus::running, [](BatchState& b) { b.recycling_lr = true; });
    EXPECT_EQ(batch_done(state), json({{"ok", true}, {"ignored", "lr restart in progress"}}));
    EXPECT_EQ(batch().status, BatchStatus::running);

    // A stray end of loop while a folder scan runs leaves the scan alone.
    set_batch("folder", BatchStatus::running, [](BatchState& b) { b.done = 2; });
    EXPECT_EQ(batch_done(state), json({{"ok", true}}));
    EXPECT_EQ(batch().status, BatchStatus::running);
    EXPECT_EQ(batch().done, 2u);
}

TEST_F(Routes, DoneStartsTheNextBatch) {
    set_batch("lr", BatchStatus::running, [](BatchState& b) { b.total = 4; });
    // Queued behind the running batch with no chain; the batch_done call is what frees the way for
    // it.
    enqueue_batch_in_chain(state, "apple", "Next", ReacquireApple{"Next", {"a"}}, std::nullopt);
    batch_done(state);
    // The re-acquisition is dispatched; no Photos library can be read here,
    // so its one photo is missing and it ends at once.
    ASSERT_TRUE(quillo_test::eventually([&] {
        // One copy per poll, so the three fields are compared from the same moment.
        auto b = batch();
        return b.name == "Next" && b.kind == "apple" && b.status == BatchStatus::done;
    }));
    EXPECT_EQ(batch().halted, "");
    // Also shows that the total of 4 from the previous batch was not carried over.
    EXPECT_EQ(batch().total, 0u);
}

// Over HTTP: the query readers and the replies.
TEST_F(Routes, OverHttp) {
    // Keep `served` alive for the whole test, as the client talks to its port. Port 0 means that
    // no server is listening.
    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);

    auto fresh = client.get("/batch/processed-ids");
    EXPECT_EQ(fresh.status, 200);
    EXPECT_EQ(json::parse(fresh.body), json({{"count", 0}, {"ids", json::array()}}));
    auto st = json::parse(client.get("/batch").body);
    EXPECT_EQ(st["status"], "idle");
    EXPECT_TRUE(st["chain"].is_null());

    struct Case {
        std::string path;
        long status;
    };
    // Total and done are both required and may not be negative, while the other progress counts
    // may be left out. Accepted calls answer 200 even though no plug-in batch is running to take
    // the numbers.
    const Case cases[] = {
        {"/batch/progress?total=4", 400},
        {"/batch/progress?total=4&done=-1", 400},
        {"/batch/progress?total=4&done=1", 200},
        {"/batch/scan-progress?scanned=1", 400},
        {"/batch/scan-progress?scanned=1&total=2", 200},
    };
    for (const auto& c : cases) {
        auto r = client.request("POST", c.path);
        EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    }
    // Valid JSON without an action gives 422, unlike the 400 of a bad query string.
    auto bad = client.request("POST", "/batch/control", {"Content-Type: application/json"}, R"({"scope":"all"})");
    EXPECT_EQ(bad.status, 422);
    auto ok = client.request("POST", "/batch/control", {"Content-Type: application/json", "User-Agent: Lightroom"},
                             R"({"action":"clear_queue"})");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(json::parse(ok.body)["ok"], true);
    EXPECT_EQ(json::parse(client.request("POST", "/batch/done").body), json({{"ok", true}}));

    // Every batch route needs the local token.
    Router router = build_router(state);
    // Walks the route table itself, so a route added later under /batch is checked without being
    // listed here.
    for (const auto& r : router.routes()) {
        if (r.pattern.starts_with("/batch")) {
            EXPECT_EQ(r.options.access, Access::token) << r.pattern;
        }
    }
}

}  // namespace
