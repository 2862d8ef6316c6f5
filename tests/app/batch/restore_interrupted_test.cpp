/*
 * Writes batch_resume rows as an interrupted run would have left them, calls one of the restore
 * functions, and reads back the queue, the held set, the rows and the log. The count a restore
 * returns is the number of batches it queued, and a queued batch may still be held until the user
 * resumes it. A row can end in three ways: deleted, kept as it was, or kept with its control or
 * work rewritten, so the tests look at the table as well as the queue. Tests that loop over cases
 * share one database and one queue, and empty both between passes.
 */
#include "app/batch/restore_interrupted.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/batch/batch_resume.h"
#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "tests/app/batch/batch_fixture.h"

using namespace quillo_tauri::server;
using nlohmann::json;

namespace {

// Each helper takes its lock in its own scope and hands back copies, so a test holds no lock when
// it calls the restore.
struct Restore : quillo_test::batch::BatchFixture {
    // Read once per test. Row ages are subtracted from it, and a test that passes the same value
    // to the restore can hit an age limit to the second.
    std::uint64_t now = batch_now();

    // The age is in seconds before `now`, so a larger age is an older row. The function returns
    // void because the ASSERT macros need that.
    void row(const std::string& key, const std::string& kind, const std::string& work, const std::string& control,
             std::uint64_t total, std::int64_t age, std::uint64_t done = 0, std::string models = "") {
        // By default the row carries the current model key, so it gets past the check on models.
        // Pass another key to have the row dropped for that reason.
        if (models.empty()) models = batch_resume::model_key(state);
        auto w = state.writer->lock();
        auto r = w->execute("INSERT INTO batch_resume (key, kind, work, model_key, control, total, updated_at) VALUES "
                            "(?, ?, ?, ?, ?, ?, ?)",
                            quillo_core::db::params(key, kind, work, models, control, total,
                                                    static_cast<std::int64_t>(now) - age));
        ASSERT_TRUE(r) << r.error().to_string();
        // Writes distinct ids from p0 up, so done = 3 gives p0, p1 and p2 and the row count equals
        // `done`. Zero writes none.
        for (std::uint64_t i = 0; i < done; ++i)
            ASSERT_TRUE(w->execute("INSERT INTO batch_resume_done (key, lr_id) VALUES (?, ?)",
                                   quillo_core::db::params(key, fmt::format("p{}", i))));
    }
    // A failed query and an absent row both give nullopt; the tests read it as "the row is gone".
    std::optional<std::string> control_of(const std::string& key) {
        auto r = state.read_pool->lock();
        auto c = r->query_str("SELECT control FROM batch_resume WHERE key = ?", quillo_core::db::params(key));
        return c && *c ? std::optional(**c) : std::nullopt;
    }
    std::int64_t done_rows(const std::string& key) {
        auto r = state.read_pool->lock();
        return r->query_i64("SELECT COUNT(*) FROM batch_resume_done WHERE key = ?", quillo_core::db::params(key))
            .value_or(std::optional<std::int64_t>(0))
            .value_or(0);
    }
    // A copy in queue order, front first, so it does not follow later changes to the queue.
    std::vector<QueueEntry> queue() {
        return state.batches->batch_queue.with([](const std::deque<QueueEntry>& q) {
            return std::vector<QueueEntry>(q.begin(), q.end());
        });
    }
    bool held(const std::string& key) {
        return state.batches->paused_on_restore.with([&](const std::set<std::string>& s) { return s.contains(key); });
    }
    // The whole log so far, including the lines of earlier passes of a loop. A search must
    // therefore be specific enough not to match an earlier case.
    std::string log() { return quillo_core::read_file(*quillo_core::applog::log_path()).value_or(""); }
};

constexpr std::int64_t kDay = 86'400;

// None of the six rows is queued, but they part in two. An expired row, unreadable work and a
// changed model key delete the row; a cancelled row, an unknown kind and a scan without a name
// stay with their control unchanged.
TEST_F(Restore, PhaseOneDropsExpiredAndUnreadableRowsAndKeepsCancelledOnes) {
    row("old", "rerun", R"({"scope":"all"})", "run", 10, 31 * kDay, 3);
    row("cancelled", "rerun", R"({"scope":"all"})", "cancel", 10, kDay);
    row("bad", "rerun", "{not json", "run", 10, kDay, 1);
    row("other-models", "rerun", R"({"scope":"all"})", "run", 900, kDay, 120, "rtdetr@1|bioclip@1");
    row("unknown-kind", "mystery", R"({"name":"x"})", "run", 0, kDay);
    row("no-name", "apple", R"({"albums":["a"]})", "run", 0, kDay);
    EXPECT_EQ(restore_interrupted(state), 0u);
    EXPECT_TRUE(queue().empty());
    struct Case {
        const char* key;
        std::optional<std::string> control;
        std::int64_t done;
    };
    // A nullopt control means the row was deleted. The zero counts matter for "old", "bad" and
    // "other-models", which start with 3, 1 and 120 done ids: these must go with their row.
    const Case cases[] = {
        {"old", std::nullopt, 0},        {"cancelled", "cancel", 0},  {"bad", std::nullopt, 0},
        {"other-models", std::nullopt, 0}, {"unknown-kind", "run", 0}, {"no-name", "run", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(control_of(c.key), c.control) << c.key;
        EXPECT_EQ(done_rows(c.key), c.done) << c.key;
    }
    // The line still reports 120/900 although the done ids are gone by the time the test looks.
    EXPECT_NE(log().find(fmt::format("BATCH NOT RESUMED (rerun) — models changed (rtdetr@1|bioclip@1 → {}), 120/900 "
                                     "done before",
                                     batch_resume::model_key(state))),
              std::string::npos);
}

// The rows are dated and restored at one clock reading, so the limit is
// met to the second however long the machine takes between the two.
TEST_F(Restore, ARowUpToThirtyDaysOldComesBack) {
    struct Case {
        const char* what;
        std::int64_t age;
        std::size_t restored;
    };
    // The limit is inclusive: 30 days is 2,592,000 seconds, so an age of 2,592,000 comes back and
    // 2,592,001 does not.
    const Case cases[] = {
        {"an hour short of thirty days", 30 * kDay - 3600, 1},
        {"exactly thirty days", 30 * kDay, 1},
        {"a second past thirty days", 30 * kDay + 1, 0},
    };
    for (const auto& c : cases) {
        row("edge", "rerun", R"({"scope":"all","selection":{"nodes":["d:x"]}})", "run", 10, c.age);
        EXPECT_EQ(restore_interrupted_at(state, nullptr, now), c.restored) << c.what;
        // Being queued does not consume the row, whereas an expired one is deleted. Its presence
        // therefore tells the two outcomes apart.
        EXPECT_EQ(control_of("edge").has_value(), c.restored == 1) << c.what;
        // The key "edge" is used again in the next pass, and a row that was restored is still in
        // the table.
        exec("DELETE FROM batch_resume; DELETE FROM batch_resume_done;");
        state.batches->batch_queue.with([](std::deque<QueueEntry>& q) { q.clear(); });
    }
}

// A restored batch is held when it was paused at the quit, when it covers a whole source, or when
// much is left to do. The cases bracket that last limit: 700 - 150 = 550 left is held, 700 - 250 =
// 450 left is not. Held batches are queued and counted like the others.
TEST_F(Restore, HeldRules) {
    struct Case {
        const char* what;
        std::string kind;
        std::string work;
        std::string control;
        std::uint64_t total, done;
        bool held;
        std::string suffix;
    };
    // Only the member, without the outer braces, which the cases add. The blank node beside a real
    // one must not turn the selection into a whole source.
    const std::string sel = R"("selection":{"nodes":["d:2024"," "]})";
    const std::string whole_suffix = ", paused (whole source or large: waits for « Resume »)";
    // The first case is also a whole source with 780 left, yet expects the short suffix: a pause
    // at the quit takes precedence over the other reasons. An empty album list counts as the whole
    // library, like a missing one.
    const Case cases[] = {
        {"paused at the quit", "rerun", R"({"scope":"all"})", "pause", 900, 120, true, ", paused"},
        {"selection, 550 left", "rerun", "{" + sel + "}", "run", 700, 150, true, whole_suffix},
        {"selection, 450 left", "rerun", "{" + sel + "}", "run", 700, 250, false, ""},
        {"whole source, 450 left", "rerun", R"({"scope":"all"})", "run", 700, 250, true, whole_suffix},
        {"blank nodes are a whole source", "rerun", R"({"selection":{"nodes":[" "]}})", "run", 10, 0, true,
         whole_suffix},
        {"albums", "apple", R"({"name":"Photos","albums":["a","b","c"]})", "run", 0, 0, false, ""},
        {"whole library", "apple", R"({"name":"Photos"})", "run", 0, 0, true, whole_suffix},
        {"empty album list", "lrcloud", R"({"name":"Cloud","albums":[]})", "run", 0, 0, true, whole_suffix},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The loop does not empty the held set, so each case needs a key of its own; otherwise an
        // earlier held case could answer for a later one.
        const std::string key = std::string("k-") + c.what;
        row(key, c.kind, c.work, c.control, c.total, kDay, c.done);
        ASSERT_EQ(restore_interrupted(state), 1u);
        EXPECT_EQ(held(key), c.held);
        auto q = queue();
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0].kind, c.kind);
        // The rerun cases give no label in their work, so they get the default one. Scans are
        // labelled by their name.
        const std::string label = c.kind == "rerun" ? "Re-analysis" : json::parse(c.work)["name"].get<std::string>();
        EXPECT_EQ(q[0].label, label);
        const std::string description = c.kind == "rerun" ? fmt::format("{}/{} done before the quit", c.done, c.total)
                                                          : std::string("interrupted scan");
        // The newline closes the match. Without it, a case that expects no suffix would also
        // accept a line ending in ", paused".
        EXPECT_NE(log().find(fmt::format("BATCH RESTORED ({}) — {}, {}{}\n", c.kind, label, description, c.suffix)),
                  std::string::npos);
        // The row is left for the runner's `begin`, which resumes it.
        EXPECT_EQ(control_of(key), c.control);
        state.batches->batch_queue.with([](std::deque<QueueEntry>& d) { d.clear(); });
        exec("DELETE FROM batch_resume; DELETE FROM batch_resume_done;");
    }
}

// Two rows go through one restore: the first checks that each stored field reaches the queue
// entry, the second that unusable optional parts are dropped without losing the batch. The second
// row is one second newer and is expected behind the first.
TEST_F(Restore, RerunWorkComesBackAsQueued) {
    row("r", "rerun",
        R"({"label":"Safari","scope":"unvalidated","catalog":"Safari","reason":"model update",)"
        R"("selection":{"nodes":["d:a"]},"queued_at":1700000000,"queued_models":"m|n",)"
        R"("chain":{"id":"c1","step":2,"of":3}})",
        "run", 10, kDay);
    row("r9", "rerun", R"({"scope":"all","selection":{"nodes":["d:b"]},"queued_at":5,"chain":{"id":"c","step":1,"of":9}})",
        "run", 10, kDay - 1);
    ASSERT_EQ(restore_interrupted(state), 2u);
    auto q = queue();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].label, "Safari");
    ASSERT_TRUE(q[0].chain);
    EXPECT_EQ(*q[0].chain, (BatchChain{"c1", 2, 3}));
    const auto& r = std::get<Rerun>(q[0].work);
    EXPECT_EQ(r.scope, "unvalidated");
    EXPECT_EQ(r.catalog, "Safari");
    EXPECT_EQ(r.reason, "model update");
    EXPECT_EQ(r.selection, std::vector<std::string>{"d:a"});
    // The stored work names neither ids nor a reset, so both must come back empty and false.
    EXPECT_TRUE(r.lr_ids.empty());
    EXPECT_FALSE(r.reset);
    EXPECT_EQ(r.queued_at, 1700000000u);
    EXPECT_EQ(r.queued_models, "m|n");
    // A chain out of bounds is dropped; a stamp without its models counts for nothing.
    EXPECT_FALSE(q[1].chain);
    EXPECT_FALSE(std::get<Rerun>(q[1].work).queued_models);
}

// Follows one row through three launches: refused while the previews are missing, then restored,
// then given up because nothing was analysed in between. The row's kind is "lrcat", but the queue
// entry it becomes has kind "lr".
TEST_F(Restore, DirectAnalysisNeedsItsCatalogAndProgress) {
    const auto cat = tmp / "Cat.lrcat";
    std::ofstream(cat) << "x";
    exec(fmt::format("INSERT INTO catalogs (name, path, kind) VALUES ('Cat', '{}', 'lightroom')", cat.string()));
    row("lost", "lrcat", R"({"name":"Cat","scope":"new","since":0})", "run", 0, kDay);
    EXPECT_EQ(restore_interrupted(state), 0u);
    // The refusal leaves the row runnable, which is what lets the next restore pick it up once the
    // previews exist.
    EXPECT_EQ(control_of("lost"), "run");
    EXPECT_NE(log().find("BATCH NOT RESUMED (lrcat) — Cat: the direct analysis cannot run"), std::string::npos);

    // The previews folder sits beside the catalog and takes its stem: Cat.lrcat goes with "Cat
    // Previews.lrdata".
    std::filesystem::create_directories(tmp / "Cat Previews.lrdata");
    std::ofstream(tmp / "Cat Previews.lrdata" / "previews.db") << "x";
    ASSERT_EQ(restore_interrupted(state), 1u);
    auto q = queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].kind, "lr");
    EXPECT_EQ(std::get<LightroomBatch>(q[0].work).catalog, "Cat");
    {
        // The block gives the read connection back before the next restore runs.
        auto r = state.read_pool->lock();
        auto work = r->query_str("SELECT work FROM batch_resume WHERE key = 'lost'");
        ASSERT_TRUE(work && *work);
        // The restore stamps the row with the number done at that moment. The next launch compares
        // against it: 0 then and 0 now means no progress, so the row is cancelled.
        EXPECT_EQ(json::parse(**work)["restored_at_done"], 0);
    }
    // The next launch finds nothing analysed since: the row is given up.
    EXPECT_EQ(restore_interrupted(state), 0u);
    EXPECT_EQ(control_of("lost"), "cancel");
    EXPECT_NE(log().find("BATCH NOT RESUMED (lrcat) — Cat: no progress since the last launch resumed it (0 done)"),
              std::string::npos);
}

TEST_F(Restore, NothingIsRestoredWhileTheModelsAreMissing) {
    row("r", "rerun", R"({"scope":"all","selection":{"nodes":["d:a"]}})", "run", 10, kDay);
    // A default stop_token can never be asked to stop, so the call has to give up by itself; the
    // one-millisecond wait keeps that short. The row must stay "run" so that a later launch can
    // still restore it.
    restore_interrupted_when_ready(state, resume_rows_at_launch(state), std::stop_token{}, 3,
                                   std::chrono::milliseconds(1));
    EXPECT_TRUE(queue().empty());
    EXPECT_EQ(control_of("r"), "run");
}

// The models load after the server takes requests: a batch the user starts
// meanwhile writes its own row, which the restore must not queue a second
// time beside the batch already running.
TEST_F(Restore, OnlyTheRowsAsTheyStoodAtLaunchComeBack) {
    row("kept", "rerun", R"({"scope":"all","selection":{"nodes":["d:a"]}})", "run", 10, kDay);
    row("rewritten", "rerun", R"({"scope":"all","selection":{"nodes":["d:b"]}})", "run", 10, kDay);
    // Must be taken before the two writes below, since it is what they are compared with.
    const LaunchRows at_launch = resume_rows_at_launch(state);
    ASSERT_EQ(at_launch.size(), 2u);
    row("started-since", "rerun", R"({"scope":"all","selection":{"nodes":["d:c"]}})", "run", 10, 0);
    {
        // The key stays the same and only the date moves, so matching on the key alone would
        // wrongly restore this row. The braces release the writer before the restore.
        auto w = state.writer->lock();
        ASSERT_TRUE(w->execute("UPDATE batch_resume SET updated_at = updated_at + 60 WHERE key = 'rewritten'"));
    }
    ASSERT_EQ(restore_interrupted(state, &at_launch), 1u);
    const auto q = queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(std::get<Rerun>(q[0].work).selection, std::vector<std::string>{"d:a"});
    // The rows of this process's own batches are left as they are.
    EXPECT_EQ(control_of("started-since"), "run");
    EXPECT_EQ(control_of("rewritten"), "run");
}

}  // namespace
