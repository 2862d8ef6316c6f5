/*
 * Runs the stacks apply handler directly, without HTTP, on photos timed to fall into one stack.
 * Each test makes frames, gives them boxes with or without a decision, applies from one frame, and
 * compares the JSON reply with the decisions then stored. The frames' times come from a counter in
 * the fixture, so the order in which a test creates them is their order in time.
 */
#include "app/stacks/apply.h"

#include <gtest/gtest.h>

#include "app/stacks/stacks_state.h"
#include "tests/app/review/batch_validate_fixture.h"

namespace {

using namespace quillo_tauri::server;
using nlohmann::json;

// Folder photos of one body 400 ms apart, so that they form one time stack
// per animal count.
struct StacksApply : ::testing::Test, batch_validate_test::Photos {
    // Frames land at 0, 400 and 800 ms after 07:30:12. GoogleTest builds a new fixture for each
    // test, so the count starts at zero every time.
    int frames = 0;
    std::int64_t frame(const std::string& lr_id) {
        const auto id = photo(lr_id);
        auto w = state.writer->lock();
        EXPECT_TRUE(w->execute("UPDATE images SET camera_model = 'EOS R5', captured_at = TIMESTAMP '2024-05-01 "
                               "07:30:12' + INTERVAL (?) MILLISECOND WHERE id = ?",
                               quillo_core::db::params(400 * frames++, id)));
        return id;
    }
    // Takes the usual decision delivery but replaces its keyword batch with a stub that returns an
    // empty report.
    BatchValidateServices services() {
        auto s = batch_validate_services(state, decision_delivery(state));
        s.deliver.keywords_batch = [](const BatchKeywords&) { return BatchKeywordsReport{}; };
        return s;
    }
    Response apply(const std::string& lr_id) {
        return stacks::handle_stacks_apply(state, state, services(), {lr_id});
    }
    json ok(const std::string& lr_id) {
        auto r = apply(lr_id);
        EXPECT_EQ(r.status, 200u) << r.body;
        return json::parse(r.body);
    }
};

TEST_F(StacksApply, TheMiddleFramesSpeciesReachesTheNeighboursOfItsCount) {
    const auto p1 = frame("f1"), p2 = frame("f2"), p3 = frame("f3");
    const auto b1 = box(p1, "Ardea alba");  // a single box takes the species whatever its own label
    const auto b2 = box(p2, "Ardea cinerea", 0.9f, "validated", "Ardea cinerea");
    const auto b3 = box(p3, "Ardea cinerea");
    const json r = ok("f2");
    EXPECT_EQ(r["ok"], true);
    // The frame applied from is not counted: f2 is the source, f1 and f3 are the two that change.
    EXPECT_EQ(r["frames"], 2);
    EXPECT_EQ(r["validated"], 2);
    EXPECT_EQ(r["skipped"], 0);
    EXPECT_EQ(r["affected"], json({b1, b3}));
    ASSERT_EQ(r["applied"].size(), 1u);
    EXPECT_EQ(r["applied"][0]["species"], "Ardea cinerea");
    EXPECT_EQ(r["applied"][0]["ids"], json({b1, b3}));
    EXPECT_FALSE(r["applied"][0]["taxonomy"].is_null());
    // 23 characters cover "validated|Ardea cinerea", so whatever follows in the decision text is
    // not compared.
    for (const auto id : {b1, b3}) EXPECT_EQ(decision(id).substr(0, 23), "validated|Ardea cinerea") << id;
    EXPECT_EQ(decision(b2).substr(0, 23), "validated|Ardea cinerea");
}

TEST_F(StacksApply, AFrameWithAnotherCountIsLeftAlone) {
    // A time run splits by count: the two-box frame is in no stack of the
    // decided frame. (Within one catalog stack it is marked and skipped by
    // the batch validation: BatchValidateStacks.)
    const auto p1 = frame("f1"), p2 = frame("f2"), p3 = frame("f3");
    const auto b1 = box(p1, "Ardea cinerea");
    box(p2, "Ardea cinerea", 0.9f, "validated", "Ardea cinerea");
    const auto b3a = box(p3, "Ardea cinerea"), b3b = box(p3, "Ardea cinerea");
    const json r = ok("f2");
    EXPECT_EQ(r["frames"], 1);
    EXPECT_EQ(r["validated"], 1);
    EXPECT_EQ(r["affected"], json({b1}));
    EXPECT_EQ(decision(b3a).substr(0, 9), "to_review");
    EXPECT_EQ(decision(b3b).substr(0, 9), "to_review");
}

TEST_F(StacksApply, TwoSpeciesRunInByteOrder) {
    const auto p1 = frame("f1"), p2 = frame("f2");
    // The Corvus box is created first, yet Ardea must come first in the reply, so the order
    // follows the names and not the ids.
    const auto a1 = box(p1, "Corvus corone"), a2 = box(p1, "Ardea cinerea");
    box(p2, "Ardea cinerea", 0.9f, "validated", "Ardea cinerea");
    // An overridden box counts as decided and passes on its species like a validated one.
    box(p2, "Corvus corone", 0.9f, "overridden", "Corvus corone");
    const json r = ok("f2");
    ASSERT_EQ(r["applied"].size(), 2u) << r.dump();
    EXPECT_EQ(r["applied"][0]["species"], "Ardea cinerea");
    EXPECT_EQ(r["applied"][1]["species"], "Corvus corone");
    EXPECT_EQ(r["applied"][0]["ids"], json({a2}));
    EXPECT_EQ(r["applied"][1]["ids"], json({a1}));
    // Two boxes were decided but both lie on f1, so validated is 1: it counts photos here, not
    // boxes.
    EXPECT_EQ(r["validated"], 1);
    EXPECT_EQ(r["frames"], 1);
}

TEST_F(StacksApply, NothingToCarryAnswersZerosAndAnUndecidedFrameIsRefused) {
    const auto p1 = frame("f1"), p2 = frame("f2");
    box(p1, "Ardea cinerea");
    box(p2, "Ardea cinerea");
    const auto lone = photo("lone");  // no capture time: in no stack
    box(lone, "Ardea cinerea", 0.9f, "validated", "Ardea cinerea");
    const std::string zeros = R"({"affected":[],"frames":0,"ok":true,"skipped":0,"validated":0})";
    EXPECT_EQ(apply("lone").body, zeros);
    auto refused = apply("f1");
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, R"({"error":"not_identified"})");
    // f1 was refused just above for having no decision. With stacks off the same request answers
    // zeros, so the setting takes precedence over that refusal.
    state.stacks->settings.enabled = false;
    EXPECT_EQ(apply("f1").body, zeros);
}

}  // namespace
