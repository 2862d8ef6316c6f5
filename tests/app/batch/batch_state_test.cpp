/*
 * Checks the in-memory side of batches: the JSON shown to clients, the parsing of chains, the
 * comparison of queued work and the rules for entering the queue. The plain tests work on values
 * alone, while the Queue tests use a full server state. Those never call try_dispatch_next, so
 * accepted entries stay waiting and can be counted. An enqueue compares the request with the
 * waiting entries and with the active batch before it hands out a new id.
 */
#include "app/batch/batch_state.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/batch/dispatch.h"
#include "tests/app/batch/batch_fixture.h"

using namespace quillo_tauri::server;
using nlohmann::json;

namespace {

TEST(BatchStateJson, FreshLaunchAndRemaining) {
    BatchState b;
    json j = b.to_json();
    EXPECT_EQ(j["status"], "idle");
    EXPECT_EQ(j["control"], "run");
    EXPECT_EQ(j["active"], false);
    EXPECT_TRUE(j["waiting"].is_null());
    EXPECT_TRUE(j["icloudToDownload"].is_null());
    // Pins the number of fields, so adding or dropping one in to_json must be reflected here.
    EXPECT_EQ(j.size(), 25u);

    b.total = 10;
    // More done than total: remaining is held at 0 instead of going to -2.
    b.done = 12;
    b.icloud_waiting = 1;
    b.icloud_to_download = 4;
    b.selection = {"f:1", "c:2"};
    // A paused batch still counts as active.
    b.status = BatchStatus::paused;
    j = b.to_json();
    EXPECT_EQ(j["remaining"], 0);
    EXPECT_EQ(j["waiting"], "icloud");
    EXPECT_EQ(j["icloudToDownload"], 4);
    EXPECT_EQ(j["selectionNodes"], 2);
    EXPECT_EQ(j["active"], true);
}

// A chain needs an id of 1 to 64 bytes, a length of 2 to 8 and a step from 1 up to that length.
// Whatever else arrives yields no chain, so a malformed one is treated like an absent one.
TEST(BatchChainFromBody, Table) {
    struct Case {
        const char* name;
        json body;
        bool accepted;
    };
    const Case cases[] = {
        {"absent", json::object(), false},
        {"not an object", {{"chain", "x"}}, false},
        {"empty id", {{"chain", {{"id", ""}, {"step", 1}, {"of", 2}}}}, false},
        {"id of 65 bytes", {{"chain", {{"id", std::string(65, 'a')}, {"step", 1}, {"of", 2}}}}, false},
        {"step 0", {{"chain", {{"id", "x"}, {"step", 0}, {"of", 2}}}}, false},
        {"step past of", {{"chain", {{"id", "x"}, {"step", 3}, {"of", 2}}}}, false},
        {"of 9", {{"chain", {{"id", "x"}, {"step", 1}, {"of", 9}}}}, false},
        {"of 1", {{"chain", {{"id", "x"}, {"step", 1}, {"of", 1}}}}, false},
        {"negative step", {{"chain", {{"id", "x"}, {"step", -1}, {"of", 2}}}}, false},
        {"missing of", {{"chain", {{"id", "x"}, {"step", 1}}}}, false},
        {"last of two", {{"chain", {{"id", "x"}, {"step", 2}, {"of", 2}}}}, true},
        {"id of 64 bytes, 8 steps", {{"chain", {{"id", std::string(64, 'a')}, {"step", 8}, {"of", 8}}}}, true},
    };
    for (const auto& c : cases) {
        auto chain = BatchChain::from_body(c.body);
        EXPECT_EQ(chain.has_value(), c.accepted) << c.name;
    }
    auto chain = BatchChain::from_body({{"chain", {{"id", "x"}, {"step", 2}, {"of", 2}}}});
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->to_json(), json({{"id", "x"}, {"step", 2}, {"of", 2}}));
}

// Two works are the same when their deciding fields match. Lists are compared in order here,
// unlike in the resume keys, which sort them.
TEST(MemeTravail, Table) {
    LightroomBatch lr{false, "Cat", "all", {"f:1", "f:2"}};
    LightroomBatch lr_other_order{false, "Cat", "all", {"f:2", "f:1"}};
    // With the first flag set the node list does not count, so f:1 and f:9 still make the same
    // work.
    LightroomBatch lr_nosel_a{true, "Cat", "all", {"f:1"}};
    LightroomBatch lr_nosel_b{true, "Cat", "all", {"f:9"}};
    LightroomBatch lr_nocat{false, std::nullopt, "all", {"f:1", "f:2"}};
    Rerun r1;
    r1.lr_ids = {"a"};
    r1.queued_at = 5;
    r1.queued_models = "x";
    // r2 differs from r1 only in when and with which models it was queued, which must not make it
    // new work; r3 changes the concurrency, which does.
    Rerun r2 = r1;
    r2.queued_at = 9;
    r2.queued_models = std::nullopt;
    Rerun r3 = r1;
    r3.concurrency = 4;
    struct Case {
        const char* name;
        QueuedWork a, b;
        bool same;
    };
    // Picked Google items and independent files are never the same work, not even as identical
    // copies, so repeating such a request queues it again. Absent albums and an empty album list
    // differ, as do works of different types with equal contents.
    const Case cases[] = {
        {"lr identical", lr, lr, true},
        {"lr selection order matters", lr, lr_other_order, false},
        {"lr without selection ignores the list", lr_nosel_a, lr_nosel_b, true},
        {"lr catalog absent vs present", lr, lr_nocat, false},
        {"folder identical", FolderScan{true, "S", "/r", {}}, FolderScan{true, "S", "/r", {}}, true},
        {"folder full differs", FolderScan{true, "S", "/r", {}}, FolderScan{false, "S", "/r", {}}, false},
        {"metadata kind differs", MetadataRefresh{"C", "folder", {}}, MetadataRefresh{"C", "apple", {}}, false},
        {"apple albums none vs empty", AppleScan{"A", std::nullopt}, AppleScan{"A", std::vector<std::string>{}}, false},
        {"apple same albums", AppleScan{"A", std::vector<std::string>{"x"}}, AppleScan{"A", std::vector<std::string>{"x"}},
         true},
        {"cloud same", LrCloudScan{"C", std::nullopt}, LrCloudScan{"C", std::nullopt}, true},
        {"google never", GooglePick{"G", json::object(), ""}, GooglePick{"G", json::object(), ""}, false},
        {"independent never", IndependentFiles{{"/a"}}, IndependentFiles{{"/a"}}, false},
        {"rerun ignores stamp and models", r1, r2, true},
        {"rerun concurrency differs", r1, r3, false},
        {"reacquire files same", ReacquireFiles{"C", {"a", "b"}}, ReacquireFiles{"C", {"a", "b"}}, true},
        {"reacquire apple ids differ", ReacquireApple{"C", {"a"}}, ReacquireApple{"C", {"b"}}, false},
        {"reacquire lr same", ReacquireLightroom{"C", {"a"}}, ReacquireLightroom{"C", {"a"}}, true},
        {"different tags", ReacquireFiles{"C", {"a"}}, ReacquireLightroom{"C", {"a"}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(meme_travail(c.a, c.b), c.same) << c.name;
}

using Queue = quillo_test::batch::BatchFixture;

TEST_F(Queue, DeduplicatesWaitingWorkAndNeverReusesIds) {
    FolderScan f{false, "Src", "/photos", {}};
    auto a = enqueue_batch_in_chain(state, "folder", "Src", f, std::nullopt);
    // A repeated request gets the id of the entry already waiting instead of a second entry.
    auto b = enqueue_batch_in_chain(state, "folder", "Src", f, std::nullopt);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(a, b);
    EXPECT_EQ(queue_len(), 1u);
    // Another label is other work; kinds compare byte for byte in the queue.
    auto c = enqueue_batch_in_chain(state, "folder", "Other", f, std::nullopt);
    EXPECT_EQ(c, 2u);
    // Google picks are always new work.
    auto g1 = enqueue_batch_in_chain(state, "google", "G", GooglePick{"G", json::object(), ""}, std::nullopt);
    auto g2 = enqueue_batch_in_chain(state, "google", "G", GooglePick{"G", json::object(), ""}, std::nullopt);
    EXPECT_NE(g1, g2);
    EXPECT_TRUE(is_queued(state, g2));
    // The newest entry is removed on purpose: an id derived from the highest one still queued
    // would now be handed out twice.
    state.batches->batch_queue.with([&](auto& q) { std::erase_if(q, [&](const QueueEntry& e) { return e.id == g2; }); });
    EXPECT_FALSE(is_queued(state, g2));
    auto next = enqueue_batch_in_chain(state, "independent", "__independent_files__", IndependentFiles{{"/x"}},
                                       BatchChain{"w", 1, 2});
    // Ids run 1, 2, then 3 and 4 for the two picks, so the next is 5 although 4 has left the
    // queue.
    EXPECT_EQ(next, g2 + 1);
    json q = batch_queue_json(state);
    // Left are Src, Other, the first pick and the independent files, in order of arrival.
    ASSERT_EQ(q.size(), 4u);
    EXPECT_EQ(q[0], json({{"id", 1}, {"kind", "folder"}, {"label", "Src"}, {"chain", nullptr}}));
    EXPECT_EQ(q[3]["chain"], json({{"id", "w"}, {"step", 1}, {"of", 2}}));
}

TEST_F(Queue, WorkOfTheActiveBatchIsNotQueuedAgain) {
    Rerun r;
    r.reason = "models";
    // Sets up an active batch without the dispatcher. The work and the batch are both needed,
    // because a request is held against the active work as well as against kind, name and status.
    auto make_active = [&](std::string kind, std::string name, QueuedWork work, BatchStatus status) {
        state.batches->active_work.set(work);
        state.batches->batch.with([&](BatchState& b) {
            // Starting from a default batch keeps values of the previous step from leaking into
            // this one.
            b = BatchState{};
            b.kind = std::move(kind);
            b.name = std::move(name);
            b.status = status;
            b.seq = 77;
        });
    };
    make_active("rerun", "Re-analysis", r, BatchStatus::running);
    // An id of 0 means that nothing was queued, because the running batch already does this work.
    EXPECT_EQ(enqueue_batch_in_chain(state, "rerun", "Re-analysis", r, std::nullopt), 0u);
    EXPECT_EQ(queue_len(), 0u);

    // A direct catalog analysis runs the work of an "lr" entry.
    LightroomBatch lr{false, "Cat", "all", {"f:1"}};
    make_active("lrcat", "Cat", lr, BatchStatus::paused);
    EXPECT_EQ(enqueue_batch_in_chain(state, "lr", "Cat", lr, std::nullopt), 0u);

    // Once the batch is done, the same request queues anew.
    make_active("rerun", "Re-analysis", r, BatchStatus::done);
    // The first accepted request gets id 1, so the refused ones used up no number.
    EXPECT_EQ(enqueue_batch_in_chain(state, "rerun", "Re-analysis", r, std::nullopt), 1u);
}

// Looking for equal work and adding the entry must be one step under the queue's lock. Were they
// apart, two threads could both find nothing and both add, giving more than two entries.
TEST_F(Queue, ConcurrentIdenticalRequestsMakeOneEntry) {
    constexpr int kThreads = 8;
    std::vector<std::uint64_t> ids(kThreads * 2);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread writes only its own two slots of a vector sized beforehand, so the ids
            // need no lock.
            ids[t * 2] = enqueue_batch_in_chain(state, "folder", "Src", FolderScan{false, "Src", "/p", {}}, std::nullopt);
            ids[t * 2 + 1] = enqueue_batch_in_chain(state, "apple", "Photos", AppleScan{"Photos", std::nullopt},
                                                    std::nullopt);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(queue_len(), 2u);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(ids[t * 2], ids[0]);
        EXPECT_EQ(ids[t * 2 + 1], ids[1]);
    }
}

// The chain is kept apart from the batch, along with the kind and name it was started for.
// Comparing both keeps a leftover chain from showing on another batch: lr and lrcat differ even
// with the same name.
TEST_F(Queue, ChainShowsOnlyWhileKindAndNameMatch) {
    state.batches->active_chain.set(ActiveChain{"lr", "Cat", BatchChain{"c", 1, 2}});
    BatchState b;
    b.kind = "lr";
    b.name = "Cat";
    EXPECT_EQ(batch_json(state, b)["chain"], json({{"id", "c"}, {"step", 1}, {"of", 2}}));
    b.kind = "lrcat";
    EXPECT_TRUE(batch_json(state, b)["chain"].is_null());
}

}  // namespace
