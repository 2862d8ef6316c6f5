/*
 * Checks what happens to keyword actions that were sent to the plug-in but not confirmed. They are
 * stored as rows to replay later, and live operations that came after them are stored as marks, so
 * that a replay can tell what is out of date. The number beside each action or live operation is
 * its place in the order sent, and rows and marks are written in that order. The tests also cover
 * the listener, the progress of a running flush and the return to the queue when storing fails.
 */
#include "app/keywords/park_unconfirmed.h"

#include <gtest/gtest.h>

#include "app/keywords/delivery_state.h"
#include "core/keywords/parked_fate.h"
#include "tests/app/bridge/plugin_fixture.h"

namespace {

namespace kw = quillo_tauri::server::keywords;
namespace bridge = quillo_tauri::server::bridge;
using nlohmann::json;
using quillo_test::remove_kw;
using quillo_test::write_kw;
using Names = std::vector<std::string>;

TEST(ParkedRowOf, TranslatesEachKindOfAction) {
    const std::string root = "Quillo Tree Of Life";
    struct Case {
        const char* name;
        json action;
        std::optional<std::pair<std::string, std::string>> row;
    };
    // This is the JSON escape as it appears in the stored text, not the control character itself,
    // because the rows are compared as strings.
    const std::string marker = "\\u001froot:";
    // A removal under the current root is stored as a plain list; under another root the list
    // starts with a marker entry naming that root. " Quillo Tree Of Life " trims to the current
    // root, so just ["a"] is stored, while an empty root still gets a bare marker.
    const Case cases[] = {
        {"write", write_kw("P", {"R", "Leaf"}), {{"write", R"(["R","Leaf"])"}}},
        {"removal under the current root, trimmed", remove_kw("P", {"a"}, " Quillo Tree Of Life "),
         {{"remove", R"(["a"])"}}},
        {"removal under another root", remove_kw("P", {"a"}, "Old Root"),
         {{"remove", "[\"" + marker + "Old Root\",\"a\"]"}}},
        {"removal without a root", remove_kw("P", {"a"}, ""), {{"remove", "[\"" + marker + "\",\"a\"]"}}},
        {"rewrite keeps the record's key order",
         {{"type", "rewrite_keywords"}, {"lr_id", "P"}, {"keywords", {"k"}}, {"roots", {"r"}}, {"chains", json::array()},
          {"groups", json::array()}, {"leaves", {"l"}}, {"mark", {3}}},
         {{"rewrite", R"({"keywords":["k"],"roots":["r"],"chains":[],"groups":[],"leaves":["l"],"mark":[3]})"}}},
        {"location", {{"type", "write_location"}, {"lr_id", "P"}}, {{"location", "[]"}}},
        {"fields", {{"type", "write_fields"}, {"lr_id", "P"}}, {{"fields", "[]"}}},
        {"open_in_lr is never parked", {{"type", "open_in_lr"}, {"lr_id", "P"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto row = kw::parked_row_of(c.action, root);
        ASSERT_EQ(row.has_value(), c.row.has_value());
        // An action that is not parked has no row to compare, and reading the empty optional would
        // be undefined.
        if (!row) continue;
        EXPECT_EQ(row->op, c.row->first);
        EXPECT_EQ(row->keywords, c.row->second);
    }
}

struct Parking : quillo_test::PluginFixture {
    quillo_tauri::server::KeywordsContext ctx() { return *state; }
    void park(std::vector<bridge::UnconfirmedAction> a, std::vector<bridge::LiveOp> l) {
        kw::park_unconfirmed_keywords_ordered(ctx(), std::move(a), std::move(l));
    }
};

TEST(ParkUnconfirmed, LiveOpsAfterAParkedActionAreMarkedAfterItsRow) {
    Parking f;
    std::vector<json> heard;
    // The listener copies the actions because the span is merely a view of someone else's storage.
    f.state->keyword_delivery->set_parked_listener([&](std::span<const json> a) { heard.assign(a.begin(), a.end()); });
    // Still queued for P: comes after everything parked in this pass.
    bridge::push_action(*f.state->plugin, remove_kw("P", {"R", "Queued"}, "Quillo Tree Of Life"));
    bridge::push_action(*f.state->plugin, write_kw("M", {"R", "Other photo"}));

    // The write for P was sent as 7. The removal at 9 therefore gets a mark, the write at 3 does
    // not, and Q gets none as it has no row here.
    f.park({{write_kw("P", {"R", "Aves", "Leaf"}), 7}, {{{"type", "open_in_lr"}, {"lr_id", "P"}}, 8}},
           {{"P", "remove", 9, {"R", "Aves", "Leaf"}},   // confirmed after the parked write
            {"P", "write", 3, {"R", "Early"}},           // taken before it: no mark
            {"Q", "write", 10, {"R", "Not parked"}}});  // a photo not parked here

    // The listener hears of both actions, even though open_in_lr gets no row.
    EXPECT_EQ(heard.size(), 2u);
    auto rows = f.rows("Birds");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].lr_id, "P");
    EXPECT_EQ(rows[0].op, "write");
    EXPECT_EQ(rows[0].keywords, R"(["R","Aves","Leaf"])");
    auto marks = f.marks("Birds");
    ASSERT_EQ(marks.size(), 1u);
    const auto& p = marks.at("P");
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].op, "remove");
    // Row ids and mark seqs are compared directly, so they must grow together: first the row, then
    // the removal, then the action still queued.
    EXPECT_GT(p[0].seq, rows[0].id);
    EXPECT_EQ(p[1].keywords, (Names{"R", "Queued"}));
    EXPECT_GT(p[1].seq, p[0].seq);
    // The replay then drops the write: a later removal names its leaf.
    auto fate = quillo_core::keywords::parked_fate(rows[0].id, "write", Names{"R", "Aves", "Leaf"}, p);
    EXPECT_TRUE(std::holds_alternative<quillo_core::keywords::fate::Superseded>(fate));
    EXPECT_EQ(f.queued(), 2u);  // the queue itself is left as it was
}

TEST(ParkUnconfirmed, OrdersByOrderSentAndSettlesTheBannerFlush) {
    Parking f;
    {
        std::lock_guard lock(f.state->plugin->deliveries_mu);
        // The running flush waits for one operation each from P and Q.
        f.state->plugin->deliveries.flush = bridge::FlushTrack{"Birds", {{"P", 1}, {"Q", 1}}, 2, 0, 0, 0, {}, {}};
    }
    // The actions are handed over out of order on purpose. Sorted, they give P's row (10), P's
    // mark (15) and Q's row (20), and the id comparisons below check exactly that.
    f.park({{write_kw("Q", {"R", "Second"}), 20}, {remove_kw("P", {"R", "First"}, "Old"), 10}},
           {{"P", "write", 15, {"R", "Between"}}});
    auto rows = f.rows("Birds");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].lr_id, "P");
    EXPECT_EQ(rows[0].keywords, "[\"\\u001froot:Old\",\"R\",\"First\"]");
    EXPECT_EQ(rows[1].lr_id, "Q");
    auto marks = f.marks("Birds");
    ASSERT_EQ(marks.at("P").size(), 1u);
    EXPECT_GT(marks.at("P")[0].seq, rows[0].id);
    EXPECT_LT(marks.at("P")[0].seq, rows[1].id);
    std::lock_guard lock(f.state->plugin->deliveries_mu);
    EXPECT_EQ(f.state->plugin->deliveries.flush->parked, 2u);
    // Parking both operations leaves nothing outstanding, so the flush counts as settled without
    // any confirmation.
    EXPECT_TRUE(f.state->plugin->deliveries.flush->settled());
}

TEST(ParkUnconfirmed, NothingToParkTouchesNothing) {
    Parking f;
    bool heard = false;
    f.state->keyword_delivery->set_parked_listener([&](std::span<const json>) { heard = true; });
    // A live operation alone leaves no mark, since there is no parked row for it to outdate.
    f.park({}, {{"P", "write", 1, {"x"}}});
    EXPECT_FALSE(heard);
    EXPECT_TRUE(f.rows("Birds").empty());
    EXPECT_TRUE(f.marks("Birds").empty());
}

TEST(ParkUnconfirmed, AnActionThatCannotBeParkedGoesBackOnTheQueue) {
    Parking f;
    {
        auto w = f.state->writer->lock();
        // With the table renamed the insert fails. The scope releases the writer before parking
        // needs it.
        ASSERT_TRUE(w->exec("ALTER TABLE pending_keywords RENAME TO pending_keywords_away"));
    }
    f.park({{write_kw("P", {"R", "Leaf"}), 4}}, {});
    std::lock_guard lock(f.state->plugin->queue_mu);
    ASSERT_EQ(f.state->plugin->pending_actions.size(), 1u);
    // The action returns unchanged, so a failed insert does not lose the keywords.
    EXPECT_EQ(f.state->plugin->pending_actions.front(), write_kw("P", {"R", "Leaf"}));
}

}  // namespace
