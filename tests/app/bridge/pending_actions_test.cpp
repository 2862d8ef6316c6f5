/*
 * Plays the Lightroom plug-in and the interface against a running server and checks the queue of
 * actions between them. Actions enter through push_action, the interface's route or the window
 * command, and leave through polls. A poll with acknowledgement keeps an action until it is
 * confirmed, dropped or parked for its catalog. Heartbeats tell the server which catalog is open
 * and whether the plug-in is connected. Tests that look into the shared plug-in state directly
 * take queue_mu or heartbeat_mu, because server threads use it too.
 */
#include "app/bridge/pending_actions.h"

#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "app/batch/plugin_link.h"
#include "core/support/applog.h"
#include "tests/app/analysis/plugin_client.h"
#include "tests/app/bridge/plugin_fixture.h"
#include "tests/app/http/test_server.h"
#include "tests/support/eventually.h"

namespace {

namespace bridge = quillo_tauri::server::bridge;
using nlohmann::json;
using quillo_test::write_kw;

// The order of the members matters: the base class provides state, the server is started on it,
// the client needs the server's port and the poller uses the client. They are destroyed in
// reverse, so the server goes before the state it serves.
struct PluginServer : quillo_test::PluginFixture {
    quillo_test::TestServer server = quillo_test::serve_routes(*state);
    quillo_test::Client client{server.port};
    quillo_test::PluginPoller plugin{client};

    // Goes straight to the queue and past the HTTP route, so a test can also queue kinds the
    // interface may not, such as remove_keywords.
    void push(json action) { bridge::push_action(*state->plugin, std::move(action)); }
};

TEST(EscapeBraces, OnlyInsideStrings) {
    EXPECT_EQ(bridge::escape_braces_in_json_strings(R"({"a":["x{y}","\"{"],"b":{}})"),
              R"({"a":["x\u007by\u007d","\"\u007b"],"b":{}})");
}

TEST(PendingActions, WithoutAcknowledgementActionsAreHandedOnce) {
    PluginServer f;
    ASSERT_NE(f.server.port, 0);
    f.push(write_kw("P", {"R", "Brace {x}"}));
    f.push({{"lr_id", "P"}, {"lr_ids", json::array()}, {"type", "open_in_lr"}});
    auto raw = f.client.request("GET", "/pending-actions");
    ASSERT_EQ(raw.status, 200);
    // Searched in the raw body, because parsing would decode the escapes and hide whether they
    // were sent.
    EXPECT_NE(raw.body.find("Brace \\u007bx\\u007d"), std::string::npos) << raw.body;
    auto actions = json::parse(raw.body)["actions"];
    ASSERT_EQ(actions.size(), 2u);
    // This request did not ask for acknowledgement, so the actions carry no id and handing them
    // out already removes them: the next poll gets an empty list.
    EXPECT_FALSE(actions[0].contains("ack_id"));
    EXPECT_EQ(f.plugin.poll(false), json::array());
    EXPECT_EQ(f.client.request("GET", "/pending-actions?wait=x").status, 400);
}

TEST(PendingActions, AWaitingPollAnswersWithTheFirstActionPushed) {
    PluginServer f;
    // The poll blocks in its own thread while the test pushes. The future of std::async waits in
    // its destructor, so the thread cannot outlive f, which it uses by reference.
    auto poll = std::async(std::launch::async, [&] { return f.plugin.poll(true, 60); });
    // Pushed until the poll has taken it (the poll may not be waiting yet).
    json got;
    // The action is pushed once, on the eleventh pass after about 550 ms, to give the poll time to
    // start waiting. The loop ends when the poll has returned or something is queued, and at the
    // latest after 400 passes of 50 ms, or 20 s.
    for (int i = 0; i < 400 && f.queued() == 0 && poll.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (i == 10) f.push(write_kw("P", {"R", "Leaf"}));
    }
    got = poll.get();
    ASSERT_EQ(got.size(), 1u) << got.dump();
    // Ids start at 1 for a new state, so the first action handed out with acknowledgement gets 1.
    EXPECT_EQ(got[0]["ack_id"], 1);
    // On an empty queue a short wait ends with nothing.
    EXPECT_EQ(quillo_test::PluginPoller{f.client}.poll(false, 1), json::array());
}

TEST(PendingActions, APollThatTimedOutLeavesNothingHoldingTheState) {
    std::optional<PluginServer> f;
    f.emplace();
    // Two polls in turn that end on their timeout: the second one's entry
    // was not cleared by a push that never came either.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(f->plugin.poll(true, 1), json::array());
    {
        // waiting_polls belongs to the queue's data and is read under its mutex. The block
        // releases the lock before the server is taken down.
        std::lock_guard lock(f->state->plugin->queue_mu);
        EXPECT_TRUE(f->state->plugin->waiting_polls.empty());
    }
    // With the server gone, only the state itself holds its slices.
    f->server.server.reset();
    // This copy is an owner itself, so a count of 2 means the copy and the state. Anything above
    // that is a leftover holder, such as a poll that kept the state alive. The check is repeated
    // for a while because other threads may let go a little later.
    auto batches = f->state->batches;
    EXPECT_TRUE(quillo_test::eventually([&] { return batches.use_count() <= 2; })) << batches.use_count();
}

// An action polled with acknowledgement but not confirmed is handed out again on the next poll.
// Rounds 1 to 5 hand the write out, and the sixth poll parks it as a row of its catalog instead.
TEST(PendingActions, FiveUnconfirmedHandOutsAreParkedWithTheirLiveMarks) {
    PluginServer f;
    f.push(write_kw("P", {"R", "Aves", "Leaf"}));
    std::uint64_t first = 0;
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE(round);
        auto got = f.plugin.poll(true);
        if (round == 1) {
            // A newer removal of the same photo, confirmed while the write is not.
            f.push({{"keywords", {"R", "Aves", "Leaf"}}, {"lr_id", "P"}, {"type", "remove_keywords"}});
            // The first id is the baseline for the later rounds, so this round skips the checks
            // below.
            first = got[0]["ack_id"];
            continue;
        }
        ASSERT_GE(got.size(), 1u);
        // A repeated hand-out gets a new, higher id rather than its old one.
        EXPECT_GT(got[0]["ack_id"].get<std::uint64_t>(), first);
        if (round == 2) {
            // The write was pushed first and stays in front, so got[1] is the removal. Only that
            // one is confirmed, which leaves the write to run through its remaining rounds.
            ASSERT_EQ(got.size(), 2u);
            EXPECT_EQ(f.plugin.ack({got[1]["ack_id"].get<std::uint64_t>()}),
                      json({{"confirmed", 1}, {"dropped", 0}, {"ok", true}, {"parked", 0}}));
        }
    }
    EXPECT_TRUE(f.rows("Birds").empty());
    // The sixth poll gives the write up: parked, not handed out.
    EXPECT_EQ(f.plugin.poll(true), json::array());
    auto rows = f.rows("Birds");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].op, "write");
    EXPECT_EQ(rows[0].keywords, R"(["R","Aves","Leaf"])");
    // The confirmed removal remains as a mark on photo P. Its seq is higher than the id of the
    // parked row although the write was parked later, so the two numbers keep the order of pushing
    // and show the removal as the newer one.
    auto marks = f.marks("Birds");
    ASSERT_EQ(marks.at("P").size(), 1u);
    EXPECT_EQ(marks.at("P")[0].op, "remove");
    EXPECT_GT(marks.at("P")[0].seq, rows[0].id);
}

// The second list passed to ack names actions whose photo the plug-in could not find. What happens
// to them depends on whether the photo belongs to the open catalog.
TEST(PendingActions, MissingPhotosAreDroppedOrParkedForTheirOwnCatalog) {
    PluginServer f;
    ASSERT_EQ(f.plugin.heartbeat("Birds").status, 200);
    EXPECT_EQ(f.plugin.ack({}), json({{"confirmed", 0}, {"dropped", 0}, {"ok", true}, {"parked", 0}}));
    f.push(write_kw("P", {"R", "Leaf"}));
    f.push(write_kw("M", {"R", "Leaf"}));
    auto got = f.plugin.poll(true);
    ASSERT_EQ(got.size(), 2u);
    // Hand-outs follow the order of pushing, so the first id belongs to P and the second to M. In
    // the call below, 999 was never handed out and is counted nowhere: three ids give one dropped
    // and one parked.
    const std::uint64_t p = got[0]["ack_id"], m = got[1]["ack_id"];
    // The open catalog comes from the heartbeat: P belongs to it, M does not.
    EXPECT_EQ(f.plugin.ack({}, {p, m, 999}), json({{"confirmed", 0}, {"dropped", 1}, {"ok", true}, {"parked", 1}}));
    EXPECT_EQ(f.plugin.poll(true), json::array());
    auto rows = f.rows("Mammals");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].lr_id, "M");
    // P was dropped, not parked, so its catalog has no row.
    EXPECT_TRUE(f.rows("Birds").empty());
    EXPECT_EQ(f.client.request("POST", "/pending-actions/ack", {"Content-Type: application/json"}, R"({"ids": [-1]})")
                  .status,
              422);
}

// The interface's POST /pending-action: which kinds it may queue, and where.
TEST(PendingActions, InterfaceQueuesOnlyItsOwnKinds) {
    PluginServer f;
    // A value that no request in this test uses, so a size of 1200 in the result can only come
    // from this setting.
    f.state->mirrors->thumbnail_size.set(1200);
    auto post = [&](const std::string& body) {
        auto r = f.client.request("POST", "/pending-action", {"Content-Type: application/json"}, body);
        return std::pair{r.status, r.body};
    };
    // A readable action of a kind not allowed here still answers with status 200 and carries the
    // refusal in its body. Status 422 is kept for bodies that cannot be read as an action.
    const json refused = {{"error", "action_not_allowed"}, {"ok", false}};
    const json ok = {{"ok", true}};
    const std::pair<std::string, bool> cases[] = {
        {R"({"type":"write_keywords","lr_id":"P","keywords":["a"]})", true},
        {R"({"type":"sync_metadata"})", true},
        {R"({"type":"sync_collections"})", true},
        {R"({"type":"remove_keywords","lr_id":"P","keywords":["a"]})", false},
        {R"({"type":"analyze_catalog","scope":"all"})", false},
        {R"({"type":"dump_selection"})", false},
    };
    std::size_t queued = 0;
    for (const auto& [body, allowed] : cases) {
        SCOPED_TRACE(body);
        auto [status, text] = post(body);
        EXPECT_EQ(status, 200);
        EXPECT_EQ(json::parse(text), allowed ? ok : refused);
        if (allowed) ++queued;
        // Compared after each case, so a refused action that was queued anyway shows up at once.
        EXPECT_EQ(f.queued(), queued);
    }
    // A rendering the user waits for goes first, at the thumbnail size and the screen's priority.
    EXPECT_EQ(json::parse(post(R"({"type":"request_hires","lr_id":"Q","size":0,"prio":"background"})").second), ok);
    EXPECT_EQ(json::parse(post(R"({"type":"request_hires","lr_id":"P","size":640})").second), ok);
    auto got = f.plugin.poll(false);
    // Three allowed actions from the table and two renderings make five. Both renderings go to the
    // front, so the later one, P, comes before Q, and the write queued first is only third.
    ASSERT_EQ(got.size(), queued + 2);
    EXPECT_EQ(got[0], json({{"lr_id", "P"}, {"prio", "screen"}, {"size", 640}, {"type", "request_hires"}}));
    // The size 0 that was sent is replaced by the thumbnail size, and the priority "background" by
    // "screen". P above keeps its own 640.
    EXPECT_EQ(got[1], json({{"lr_id", "Q"}, {"prio", "screen"}, {"size", 1200}, {"type", "request_hires"}}));
    EXPECT_EQ(got[2]["type"], "write_keywords");
    // What is not an action is refused by the JSON reader, and nothing is queued.
    EXPECT_EQ(post(R"({"type":"write_keywords","lr_id":"P"})").first, 422);
    EXPECT_EQ(post(R"({"type":"open_in_lr","lr_id":"P","lr_id":"Q"})").first, 422);
    EXPECT_EQ(f.queued(), 0u);
}

TEST(PendingActions, ShowingAPhotoIsLoggedAndBringsLightroomForward) {
    PluginServer f;
    // Atomic because the callback may run on a server thread while the test reads the count here.
    std::atomic<int> forward{0};
    f.state->plugin->set_bring_forward([&] { ++forward; });
    // Queued beforehand so that the log line has one action to report as already pending. The
    // request below sends an empty lr_ids, yet the log counts 1 photo, the one in lr_id.
    f.push(write_kw("P", {"R", "Leaf"}));
    auto r = f.client.request("POST", "/pending-action", {"Content-Type: application/json"},
                              R"({"type":"open_in_lr","lr_id":"P","lr_ids":[]})");
    EXPECT_EQ(r.status, 200);
    std::size_t logged = 0;
    // Without a log path nothing is counted, and the expectation of exactly one line fails rather
    // than being skipped.
    if (const auto log = quillo_core::applog::log_path()) {
        std::ifstream in(*log);
        for (std::string line; std::getline(in, line);)
            logged += line.find("[open-in-lr] selection queued for the plug-in (lr_id=P, 1 photo(s)), 1 action(s) "
                                "already pending") != std::string::npos;
    }
    EXPECT_EQ(logged, 1u);
    EXPECT_EQ(forward.load(), 1);
}

// push_lr_action returns the error text, or nullopt once the action is queued. Unlike the
// interface's route it accepts analyze_catalog and remove_keywords.
TEST(PendingActions, WindowCommandQueuesEveryKindAndRefusesWhatDoesNotRead) {
    PluginServer f;
    EXPECT_EQ(bridge::push_lr_action(*f.state->plugin, json{{"type", "write_keywords"}, {"lr_id", "P"}}),
              "invalid action: missing field `keywords`");
    // This is a JSON value of type string, not text to be parsed, so the reader refuses it for not
    // being an object.
    EXPECT_EQ(bridge::push_lr_action(*f.state->plugin, json("analyze_catalog")),
              "invalid action: invalid type: string, expected an object");
    EXPECT_EQ(f.queued(), 0u);
    EXPECT_EQ(bridge::push_lr_action(*f.state->plugin, json{{"type", "analyze_catalog"}, {"scope", "all"}}),
              std::nullopt);
    EXPECT_EQ(bridge::push_lr_action(*f.state->plugin,
                                     json{{"type", "remove_keywords"}, {"lr_id", "P"}, {"keywords", {"a"}}}),
              std::nullopt);
    auto got = f.plugin.poll(false);
    ASSERT_EQ(got.size(), 2u);
    // What is queued is the written form of the action that was read, so the defaults for the
    // selection are filled in although the caller sent only the scope.
    EXPECT_EQ(got[0], json({{"scope", "all"}, {"selection_count", 0}, {"selection_token", ""}, {"type", "analyze_catalog"}}));
    EXPECT_EQ(got[1], json({{"keywords", {"a"}}, {"lr_id", "P"}, {"type", "remove_keywords"}}));
}

// The heartbeat names the open catalog, never its path: after a switch the
// path is the one registered for the new name, or unknown, and the routes
// that read the open catalog's files then say there is none rather than
// read the previous catalog.
TEST(PendingActions, ACatalogSwitchTakesTheRegisteredPathOrLeavesItUnknown) {
    PluginServer f;
    auto& plugin = *f.state->plugin;
    {
        // An empty path and a NULL path are both stored, since each has to end up as unknown. The
        // writer is held only for this block and is free again when the heartbeats arrive.
        auto w = f.state->writer->lock();
        ASSERT_TRUE(w->exec("INSERT INTO catalogs (name, path, kind) VALUES ('Birds', '/p/Birds.lrcat', 'lightroom'), "
                            "('Blank', '', 'lightroom'), ('Null', NULL, 'lightroom')"));
    }
    auto beat = [&](const std::string& name) {
        quillo_test::PluginForm form;
        form.field("catalog", name);
        return f.client.request(
            "POST", "/heartbeat",
            {std::string("Content-Type: multipart/form-data; boundary=") + quillo_test::PluginForm::kBoundary},
            form.body());
    };
    auto path = [&] {
        std::lock_guard lock(plugin.heartbeat_mu);
        return plugin.lr_catalog_path;
    };
    // Parsing with exceptions turned off gives a discarded value for an answer that is not JSON,
    // so the comparison fails instead of the test throwing.
    auto scope_count = [&] {
        const auto r = f.client.request("POST", "/lr-scope/count", {"Content-Type: application/json"}, R"({"nodes": []})");
        return json::parse(r.body, nullptr, false);
    };
    const json no_catalog = {{"error", "no_catalog"}, {"ok", false}};
    const struct {
        const char* name;
        std::string reported;
        std::optional<std::string> path;  // expected once the heartbeat is handled
    } cases[] = {
        {"the same catalog keeps its path", "Main", "/p/Main.lrcat"},
        {"a registered catalog takes its stored path", "Birds", "/p/Birds.lrcat"},
        {"back to the first: its registered path", "Main", "/p/Main.lrcat"},
        {"a registered catalog without a path", "Blank", std::nullopt},
        {"a catalog without a path at all", "Null", std::nullopt},
        {"a catalog never registered", "Elsewhere", std::nullopt},
    };
    {
        auto w = f.state->writer->lock();
        ASSERT_TRUE(w->exec("INSERT INTO catalogs (name, path, kind) VALUES ('Main', '/p/Main.lrcat', 'lightroom')"));
    }
    // Sets the starting point, Main with its path, before any heartbeat. The cases build on each
    // other: Blank follows Main, so a path wrongly kept would show as /p/Main.lrcat.
    quillo_tauri::server::note_lr_catalog(*f.state, "Main", std::string("/p/Main.lrcat"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(beat(c.reported).status, 200);
        // A known path may arrive shortly after the heartbeat is answered, so it is waited for. An
        // unknown one is checked at once: the previous catalog's path must already be gone when
        // the answer comes. The dereference in the failure message is evaluated only if a path is
        // there.
        if (c.path) {
            EXPECT_TRUE(quillo_test::eventually([&] { return path() == c.path; })) << path().value_or("(none)");
        } else {
            EXPECT_FALSE(path()) << *path();
            EXPECT_EQ(scope_count(), no_catalog);
        }
        // path() takes the same mutex, so the lock is taken only after its last call in this
        // round.
        std::lock_guard lock(plugin.heartbeat_mu);
        EXPECT_EQ(plugin.lr_catalog, c.reported);
    }
}

TEST(PendingActions, HeartbeatRecordsTheFirstCatalogPartAndTheTime) {
    PluginServer f;
    auto& plugin = *f.state->plugin;
    EXPECT_FALSE(bridge::lr_is_connected(plugin, bridge::unix_now())) << "before any heartbeat";
    // Takes a list of pairs rather than a map, because the cases depend on the order of the parts
    // and on a repeated name.
    auto beat = [&](const std::vector<std::pair<std::string, std::string>>& parts) {
        quillo_test::PluginForm form;
        for (const auto& [k, v] : parts) form.field(k, v);
        return f.client.request(
            "POST", "/heartbeat",
            {std::string("Content-Type: multipart/form-data; boundary=") + quillo_test::PluginForm::kBoundary},
            form.body());
    };
    auto catalog = [&] {
        std::lock_guard lock(plugin.heartbeat_mu);
        return plugin.lr_catalog;
    };
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> parts;
        std::optional<std::string> catalog;
    } cases[] = {
        {"other part first, a second catalog part not read", {{"x", "1"}, {"catalog", "Main"}, {"catalog", "Other"}}, "Main"},
        {"no catalog part keeps the last one", {{"x", "1"}}, "Main"},
        {"an empty catalog is recorded", {{"catalog", ""}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(plugin.heartbeat_mu);
            // Cleared before each heartbeat, so being connected afterwards proves that this one
            // recorded its time and not an earlier one.
            plugin.lr_heartbeat_at.reset();
        }
        auto r = beat(c.parts);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(json::parse(r.body), json({{"status", "ok"}}));
        EXPECT_EQ(catalog(), c.catalog);
        EXPECT_TRUE(bridge::lr_is_connected(plugin, bridge::unix_now()));
    }
    // A JSON body is no heartbeat: refused, nothing recorded.
    {
        std::lock_guard lock(plugin.heartbeat_mu);
        plugin.lr_heartbeat_at.reset();
    }
    EXPECT_EQ(f.client.request("POST", "/heartbeat", {"Content-Type: application/json"}, R"({"catalog":"J"})").status,
              400);
    // Still the empty name recorded by the last case, so the "J" of the refused body was not taken
    // over.
    EXPECT_EQ(catalog(), "");
    EXPECT_FALSE(bridge::lr_is_connected(plugin, bridge::unix_now()));
    // Age: 29 s connected, 30 s not, a time ahead of the clock counts as now.
    {
        std::lock_guard lock(plugin.heartbeat_mu);
        plugin.lr_heartbeat_at = 1000;
    }
    // The current time is passed in, so the limit is tested without waiting: 1029 - 1000 is 29 s,
    // 1030 - 1000 is 30 s, and 900 lies 100 s before the recorded time.
    EXPECT_TRUE(bridge::lr_is_connected(plugin, 1029));
    EXPECT_FALSE(bridge::lr_is_connected(plugin, 1030));
    EXPECT_TRUE(bridge::lr_is_connected(plugin, 900));
}

}  // namespace
