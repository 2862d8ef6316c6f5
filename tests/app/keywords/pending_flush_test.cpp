/*
 * Checks the replay of parked keyword rows for one catalog. A flush compares each row with the
 * live marks made after it, then queues the row as stored, queues what is left of it, or drops it
 * as superseded. Queued rows stay in the backlog until the plug-in has answered for everything
 * sent for their photo, and they leave together with the journal entry for the write. The Flush
 * fixture plays both ends: park and mark fill the tables, while taken and confirm stand in for the
 * plug-in.
 */
#include "app/keywords/pending_flush.h"

#include <gtest/gtest.h>

#include "app/bridge/backlog_rows.h"
#include "app/bridge/pending_actions.h"
#include "app/keywords/delivery_state.h"
#include "core/keywords/parked_fate.h"
#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "tests/app/bridge/plugin_fixture.h"

namespace {

namespace kw = quillo_tauri::server::keywords;
namespace bridge = quillo_tauri::server::bridge;
namespace store = quillo_core::store;
using nlohmann::json;
using Names = std::vector<std::string>;

// Removals stored without a root marker are replayed under this root.
const std::string kRoot = "Quillo Tree Of Life";

struct Flush : quillo_test::PluginFixture {
    quillo_tauri::server::KeywordsContext ctx() { return *state; }
    std::int64_t park(const std::string& lr_id, const std::string& catalog, const std::string& op,
                      const std::string& keywords) {
        auto w = state->writer->lock();
        auto id = store::insert_pending_keyword(*w, lr_id, catalog, op, keywords);
        EXPECT_TRUE(id);
        // The EXPECT above records a failed insert; 0 merely lets the test run on.
        return id ? *id : 0;
    }
    // Call order matters in these helpers: a mark affects the rows parked before it, not those
    // parked afterwards.
    void mark(const std::string& lr_id, const std::string& catalog, const std::string& op, Names names) {
        auto w = state->writer->lock();
        store::insert_live_mark(*w, lr_id, catalog, op, names);
    }
    // Emptying the queue acts as the plug-in's fetch, so actions from a second flush are not mixed
    // with those of the first.
    std::vector<json> taken() {
        std::lock_guard lock(state->plugin->queue_mu);
        std::vector<json> out(state->plugin->pending_actions.begin(), state->plugin->pending_actions.end());
        state->plugin->pending_actions.clear();
        return out;
    }
    std::vector<std::int64_t> ids(const std::string& catalog) {
        std::vector<std::int64_t> out;
        for (const auto& r : rows(catalog)) out.push_back(r.id);
        return out;
    }
    // The plug-in's answers: each action confirmed.
    void confirm(const std::vector<json>& actions) {
        {
            // Settling and retiring are two steps. The deliveries lock is released in between,
            // before retire_settled_rows is given the whole plug-in state and the writer.
            std::lock_guard lock(state->plugin->deliveries_mu);
            bridge::settle_flush(state->plugin->deliveries, actions, bridge::FlushOutcome::Confirmed);
        }
        bridge::retire_settled_rows(*state->plugin, *state->writer);
    }
};

// Builds the stored text of a removal made under a root other than the current one.
std::string marked(const std::string& root, Names names) {
    return json(quillo_core::keywords::park_with_root(root, std::move(names))).dump();
}

TEST(PendingFlush, EachRowIsSentAsStoredTrimmedOrDroppedBySupersession) {
    Flush f;
    // The write marked next names the same leaf, Mallard, so replaying this removal would undo a
    // newer edit.
    const auto superseded = f.park("P", "Birds", "remove", R"(["Quillo Tree Of Life","Aves","Mallard"])");
    f.mark("P", "Birds", "write", {kRoot, "Aves", "Mallard"});
    f.park("Q", "Birds", "remove", R"(["a","b","c"])");
    // This mark covers one of the three names, so the removal of a, b and c is trimmed to a and c.
    f.mark("Q", "Birds", "write", {kRoot, "b"});
    f.park("Q", "Birds", "remove", marked("My Birds", {"x", "y"}));
    f.park("P", "Birds", "write", R"(["Quillo Tree Of Life","Aves","Teal"])");
    // An object where a list is expected cannot be replayed; the row is dropped and is not counted
    // as superseded.
    const auto unreadable = f.park("P", "Birds", "write", R"({"not":"a list"})");
    f.park("M", "Mammals", "write", R"(["Quillo Tree Of Life","Fox"])");
    // P's mark was made before this row, so the record is sent as stored. It has no "mark" key,
    // and the action gets an empty one.
    const auto rewrite = f.park("P", "Birds", "rewrite",
                                R"({"keywords":["R|A"],"roots":["R"],"chains":[],"groups":[],"leaves":["A"]})");

    auto report = kw::flush_pending_keywords(f.ctx(), "Birds");
    ASSERT_TRUE(report) << report.error().to_string();
    // Six Birds rows went in: four are sent, for the photos P and Q, one is superseded and the
    // unreadable one appears in no count.
    EXPECT_EQ(kw::flush_reply(report).dump(), R"({"ok":true,"ops":4,"photos":2,"superseded":1})");
    EXPECT_EQ(f.taken(),
              (std::vector<json>{
                  {{"type", "remove_keywords"}, {"lr_id", "Q"}, {"keywords", {"a", "c"}}, {"root", kRoot}},
                  {{"type", "remove_keywords"}, {"lr_id", "Q"}, {"keywords", {"x", "y"}}, {"root", "My Birds"}},
                  {{"type", "write_keywords"}, {"lr_id", "P"}, {"keywords", {kRoot, "Aves", "Teal"}}},
                  {{"type", "rewrite_keywords"},
                   {"lr_id", "P"},
                   {"keywords", {"R|A"}},
                   {"roots", {"R"}},
                   {"chains", json::array()},
                   {"groups", json::array()},
                   {"leaves", {"A"}},
                   {"mark", json::array()}}}));

    // The superseded and unreadable rows left at once; the replayed ones
    // wait for the plug-in, and the other catalog's row is untouched.
    const auto left = f.ids("Birds");
    EXPECT_EQ(left.size(), 4u);
    EXPECT_EQ(std::count(left.begin(), left.end(), superseded), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), unreadable), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), rewrite), 1);
    EXPECT_EQ(f.rows("Mammals").size(), 1u);
    const auto log = quillo_core::read_file(*quillo_core::applog::log_path()).value_or("");
    EXPECT_NE(log.find("[keywords] banner flush \"Birds\": 4 op(s) for 2 photo(s) handed to Lightroom, 1 superseded "
                       "by a newer op (not replayed), 1 op(s) still waiting for other catalogs"),
              std::string::npos)
        << log;
}

TEST(PendingFlush, ReplayedRowsLeaveOnlyOnceThePluginSettlesTheirPhoto) {
    Flush f;
    f.park("P", "Birds", "remove", R"(["Quillo Tree Of Life","Old"])");
    f.park("P", "Birds", "write", R"(["Quillo Tree Of Life","New"])");
    f.park("Q", "Birds", "write", R"(["Quillo Tree Of Life","Other"])");
    // This mark names nothing that P's rows touch, so both are still sent. It is here to show that
    // marks go once their photo has no rows left.
    f.mark("P", "Birds", "write", {kRoot, "Unrelated"});
    ASSERT_TRUE(kw::flush_pending_keywords(f.ctx(), "Birds"));
    auto sent = f.taken();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(f.rows("Birds").size(), 3u);

    // A second flush before any answer replays them again (harmless) and
    // loses nothing.
    ASSERT_TRUE(kw::flush_pending_keywords(f.ctx(), "Birds"));
    sent = f.taken();
    ASSERT_EQ(sent.size(), 3u);

    // Rows are retired by photo, not by action: with one of P's two operations confirmed, neither
    // of P's rows may leave yet.
    f.confirm({sent[0]});  // one of P's two: P's rows stay
    EXPECT_EQ(f.rows("Birds").size(), 3u);
    f.confirm({sent[1], sent[2]});
    EXPECT_TRUE(f.rows("Birds").empty());
    EXPECT_TRUE(f.marks("Birds").empty());  // photos without rows keep no marks
}

// The plug-in acknowledges replayed writes: their rows leave the backlog and
// the journal records the photos written, together. When the journal cannot
// be written the rows stay, to be replayed, rather than the writes being lost.
TEST(PendingFlush, AcknowledgedRowsLeaveOnlyWithTheirJournalRows) {
    Flush f;
    f.park("P", "Birds", "write", R"(["Quillo Tree Of Life","Teal"])");
    f.park("Q", "Birds", "write", R"(["Quillo Tree Of Life","Heron"])");
    // Plays one full round: flush, move the queued actions in flight under fresh ids, then
    // acknowledge them all. It returns how many were confirmed.
    auto hand_out_and_ack = [&] {
        EXPECT_TRUE(kw::flush_pending_keywords(f.ctx(), "Birds"));
        bridge::AckBody ack;
        {
            // What an acknowledged poll hands out.
            std::lock_guard lock(f.state->plugin->deliveries_mu);
            auto& d = f.state->plugin->deliveries;
            for (auto& a : f.taken()) {
                // Ids continue from the shared counter, so the second round cannot reuse an id
                // from the first.
                const std::uint64_t id = ++d.last_ack_id;
                d.in_flight.push_back({id, std::move(a), 1, id});
                ack.ids.push_back(id);
            }
        }
        EXPECT_EQ(ack.ids.size(), 2u);
        // The deliveries lock has been released by now, as acknowledge works on the same
        // deliveries.
        return bridge::acknowledge(*f.state, ack).confirmed;
    };
    auto journalled = [&] {
        auto w = f.state->writer->lock();
        // Counting distinct photos gives the same result if a photo's write is journalled more
        // than once.
        auto n = w->query_i64("SELECT COUNT(DISTINCT lr_id) FROM changes WHERE kind = 'metadata_written'");
        EXPECT_TRUE(n && *n);
        // A failed query returns -1, which cannot be mistaken for a real count.
        return n && *n ? **n : -1;
    };

    std::string changes_ddl;
    {
        auto w = f.state->writer->lock();
        // The table's own definition is saved before the drop, so it can be recreated later
        // without copying the schema into this test.
        auto ddl = w->query_str("SELECT sql FROM duckdb_tables() WHERE table_name = 'changes'");
        ASSERT_TRUE(ddl && *ddl);
        changes_ddl = **ddl;
        ASSERT_TRUE(w->exec("DROP TABLE changes"));
    }
    // The plug-in's confirmation still counts when the journal cannot be written; what changes is
    // that the rows stay.
    EXPECT_EQ(hand_out_and_ack(), 2u);
    EXPECT_EQ(f.rows("Birds").size(), 2u) << "rows left the backlog without their journal rows";
    const auto log = quillo_core::read_file(*quillo_core::applog::log_path()).value_or("");
    EXPECT_NE(log.find("2 settled backlog row(s) kept, to be replayed"), std::string::npos) << log;

    {
        auto w = f.state->writer->lock();
        ASSERT_TRUE(w->exec(changes_ddl));
    }
    // The kept rows are sent again in the second round, and with the journal back they can leave.
    EXPECT_EQ(hand_out_and_ack(), 2u);
    EXPECT_TRUE(f.rows("Birds").empty());
    EXPECT_EQ(journalled(), 2);
}

TEST(PendingFlush, ARewriteWithLaterLiveWritesIsPlannedAgain) {
    Flush f;
    f.park("M", "Mammals", "rewrite",
           R"({"keywords":["R|Fox"],"roots":["R"],"chains":[],"groups":[],"leaves":["Fox"],"mark":[]})");
    // This mark is later than the row, so the stored record is out of date and is worked out anew
    // instead of being replayed.
    f.mark("M", "Mammals", "write", {kRoot, "Fox"});
    // The photo has no decided box left: nothing to write, so the row is superseded.
    auto report = kw::flush_pending_keywords(f.ctx(), "Mammals");
    // flush_reply takes the result whether it succeeded or not, so a failed flush would show up
    // here as a different reply.
    EXPECT_EQ(kw::flush_reply(report).dump(), R"({"ok":true,"ops":0,"photos":0,"superseded":1})");
    EXPECT_TRUE(f.taken().empty());
    EXPECT_TRUE(f.rows("Mammals").empty());
}

TEST(PendingFlush, UnreadableLiveMarksFailTheFlushAndKeepEveryRow) {
    Flush f;
    f.park("P", "Birds", "remove", R"(["Quillo Tree Of Life","Mallard"])");
    {
        auto w = f.state->writer->lock();
        // With the marks table away, the flush cannot know which rows newer edits have outdated.
        ASSERT_TRUE(w->exec("ALTER TABLE keyword_live_marks RENAME TO keyword_live_marks_away"));
    }
    auto report = kw::flush_pending_keywords(f.ctx(), "Birds");
    ASSERT_FALSE(report);
    const auto reply = kw::flush_reply(report);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_NE(reply["error"].get<std::string>().find("live marks"), std::string::npos);
    // The failure comes before anything is queued; replaying blindly could undo a later edit,
    // while keeping the row allows another try.
    EXPECT_TRUE(f.taken().empty());
    EXPECT_EQ(f.rows("Birds").size(), 1u);
}

TEST(PendingFlush, AnEmptyCatalogAnswersZeroAndStillReplacesTheTracker) {
    Flush f;
    {
        std::lock_guard lock(f.state->plugin->deliveries_mu);
        // A tracker left from another catalog, with an operation for P still outstanding.
        f.state->plugin->deliveries.flush = bridge::FlushTrack{"Old", {{"P", 1}}, 1, 0, 0, 0, {}, {}};
    }
    auto report = kw::flush_pending_keywords(f.ctx(), "Birds");
    EXPECT_EQ(kw::flush_reply(report).dump(), R"({"ok":true,"ops":0,"photos":0,"superseded":0})");
    std::lock_guard lock(f.state->plugin->deliveries_mu);
    ASSERT_TRUE(f.state->plugin->deliveries.flush);
    EXPECT_EQ(f.state->plugin->deliveries.flush->catalog, "Birds");
    // The new tracker starts empty, so P's unanswered operation from "Old" is not carried into the
    // Birds flush.
    EXPECT_TRUE(f.state->plugin->deliveries.flush->outstanding.empty());
}

}  // namespace
