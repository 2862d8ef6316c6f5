/*
 * Runs the dispatcher with real threads: queued work becomes the one active batch, a runner
 * carries it out, and its end starts the next. Every batch has a seq, and a runner may touch the
 * shared state only while its own seq is current. The folder, apple and rerun kinds get runners
 * controlled by the test, so a test decides when a batch ends. The Lightroom tests swap a recorder
 * in for the controller and act as the plug-in through catalog notes and heartbeats. As the work
 * happens on other threads, results are polled for with eventually.
 */
#include "app/batch/dispatch.h"
#include "core/lightroom/catalog_open.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app/batch/plugin_link.h"
#include "app/batch/routes.h"
#include "app/analysis/identify_session.h"
#include "tests/app/bridge/heartbeat_now.h"
#include "tests/app/batch/batch_fixture.h"
#include "tests/core/lightroom/lrcat_tables.h"
#include "tests/support/eventually.h"

using namespace quillo_tauri::server;
using namespace std::chrono_literals;
using nlohmann::json;
using quillo_test::eventually;

namespace {

// A runner that works like the real ones: it rebuilds its batch, then
// checks in between steps until the test lets it finish, the user cancels
// it, or another batch takes over.
struct TestRunners {
    // Guards the three containers below, which runners and the test thread share.
    std::mutex mu;
    std::set<std::uint64_t> finish;              // runner seqs allowed to end
    std::map<std::string, int> started;          // by batch name
    std::map<std::string, std::uint64_t> seq_of;  // runner seq by batch name
    std::atomic<int> in_flight{0};

    BatchRunner runner() {
        // The runner captures this, so the TestRunners object must outlive every call; the
        // fixture's TearDown waits for in_flight to reach 0 for that reason.
        return [this](const BatchContext& state, const QueuedWork&, std::uint64_t seq) {
            // Raised before anything else and lowered on every way out, so 0 means that no runner
            // is inside.
            in_flight++;
            auto own = begin_runner_batch(state, seq, RunnerBatch{});
            // No seq means that the batch is no longer this runner's. It leaves without being
            // counted as started.
            if (!own) {
                in_flight--;
                return;
            }
            std::string name = state.batches->batch.with([](const BatchState& b) { return b.name; });
            {
                std::lock_guard lock(mu);
                started[name]++;
                // Finishing is allowed by seq and not by name, so a permission cannot carry over
                // to a later batch of the same name.
                seq_of[name] = *own;
            }
            for (;;) {
                auto step = runner_checkpoint(state, *own, 1ms);
                // A stale runner leaves without ending anything, because the current batch belongs
                // to another.
                if (step == RunnerStep::stale) break;
                bool may_end = step == RunnerStep::cancel;
                {
                    std::lock_guard lock(mu);
                    // The mutex is held only for this lookup, never across the sleep, so
                    // let_finish can get in between two steps.
                    may_end = may_end || finish.contains(*own);
                }
                if (may_end) {
                    end_runner_batch(state, *own);
                    break;
                }
                std::this_thread::sleep_for(1ms);
            }
            in_flight--;
        };
    }
    void let_finish(const std::string& name) {
        // The seq is known only once the runner has begun, so this waits for it first. The batch
        // must therefore be running or about to start.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mu);
            return seq_of.contains(name);
        })) << name;
        std::lock_guard lock(mu);
        finish.insert(seq_of[name]);
    }
    int starts(const std::string& name) {
        std::lock_guard lock(mu);
        // A name that never started is inserted with 0, so asking about it is fine.
        return started[name];
    }
};

struct Dispatch : quillo_test::batch::BatchFixture {
    TestRunners runners;

    void SetUp() override {
        BatchFixture::SetUp();
        // Runners are registered by the position of the work type in the variant. Lightroom and
        // reacquire work get none, which some tests below rely on.
        for (std::size_t tag : {QueuedWork(FolderScan{}).index(), QueuedWork(AppleScan{}).index(),
                                QueuedWork(Rerun{}).index()})
            register_batch_runner(state, tag, runners.runner());
        // Cuts the wait for a catalog to three checks 5 ms apart, about 15 ms, so tests in which
        // it never appears stay quick.
        state.batches->lr_wait_checks = 3;
        state.batches->lr_wait_interval_ms = 5;
    }
    void TearDown() override {
        // Let every runner leave before the state goes.
        state.batches->batch.with([](BatchState& b) { b.seq = ~0ull; });
        EXPECT_TRUE(eventually([&] { return runners.in_flight.load() == 0; }));
        BatchFixture::TearDown();
    }

    // Queues a folder scan and dispatches at once. The label also goes into the path, so different
    // labels are different work; the result is 0 when the request was refused.
    std::uint64_t folder(const std::string& label, std::optional<BatchChain> chain = std::nullopt) {
        auto id = enqueue_batch_in_chain(state, "folder", label, FolderScan{false, label, "/p/" + label, {}}, chain);
        try_dispatch_next(state);
        return id;
    }
    // Bodies pass through the decoder first, so the tests cover the JSON form of each action as
    // well as its effect.
    json control(json body, std::optional<std::string> ua = std::nullopt) {
        auto b = batch::decode_control_body(body);
        EXPECT_TRUE(b) << body.dump();
        return batch::batch_control(state, *b, ua);
    }
    bool settles_at(const std::string& status, const std::string& name, std::size_t queued) {
        // Batch and queue are read one after the other, so one poll can catch them mid-change.
        // Polling goes on until status, name and queue length all fit.
        return eventually([&] {
            auto b = batch();
            return status_name(b.status) == status && b.name == name && queue_len() == queued;
        });
    }
};

// The state machine, step by step: each row acts, then waits for the
// state it must settle in.
TEST_F(Dispatch, StateMachineTable) {
    // Declared outside the table because one row sets it and a later row dequeues by it.
    std::uint64_t lr_id = 0;
    struct Row {
        const char* what;
        std::function<void()> act;
        const char* status;
        const char* name;
        std::size_t queued;
    };
    // The order of the rows matters, since each starts where the one before settled. For example,
    // P and B wait behind A (2 queued), A's end starts P (1 left), and cancelling P starts B (none
    // left).
    const std::vector<Row> rows = {
        {"first batch starts at once", [&] { folder("A"); }, "running", "A", 0},
        {"second waits", [&] { enqueue_batch_in_chain(state, "apple", "P", AppleScan{"P", std::nullopt}, std::nullopt); try_dispatch_next(state); }, "running", "A", 1},
        {"work of the running batch is not queued", [&] { EXPECT_EQ(folder("A"), 0u); }, "running", "A", 1},
        {"pause holds it", [&] { control({{"action", "pause"}}); }, "paused", "A", 1},
        {"a paused batch blocks the queue", [&] { folder("B"); }, "paused", "A", 2},
        {"resume", [&] { control({{"action", "resume"}}); }, "running", "A", 2},
        {"its end starts the next", [&] { runners.let_finish("A"); }, "running", "P", 1},
        {"cancel ends it and the next starts", [&] { control({{"action", "cancel"}}); }, "running", "B", 0},
        {"an lr batch without catalog waits for the plug-in",
         [&] {
             // Not dispatched by itself; the folder call on the next line does that, with the lr
             // entry already ahead of C.
             lr_id = enqueue_batch_in_chain(state, "lr", "", LightroomBatch{true, std::nullopt, "all", {}}, std::nullopt);
             folder("C");
         },
         "running", "B", 2},
        {"and holds back what is behind it", [&] { runners.let_finish("B"); }, "done", "B", 2},
        {"dequeuing it lets the queue move", [&] { control({{"action", "dequeue"}, {"queue_id", lr_id}}); }, "running", "C", 0},
        {"clear_queue leaves the active batch", [&] { folder("D"); folder("E"); control({{"action", "clear_queue"}}); }, "running", "C", 0},
        {"end", [&] { runners.let_finish("C"); }, "done", "C", 0},
    };
    for (const auto& r : rows) {
        r.act();
        // A failed row stops the table, as the later rows would only act on a wrong state.
        ASSERT_TRUE(settles_at(r.status, r.name, r.queued))
            << r.what << ": " << batch().to_json().dump() << " queue " << batch_queue_json(state).dump();
    }
    // Pausing and resuming went on with the same run of A, and D was cleared from the queue before
    // it could start.
    EXPECT_EQ(runners.starts("A"), 1);
    EXPECT_EQ(runners.starts("D"), 0);
}

TEST_F(Dispatch, ConcurrentCallersStartOneBatch) {
    enqueue_batch_in_chain(state, "folder", "Only", FolderScan{false, "Only", "/p", {}}, std::nullopt);
    std::vector<std::thread> threads;
    // All eight race for a single entry. Taking it from the queue and making it active has to be
    // one step, or two callers could start it.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { try_dispatch_next(state); });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(eventually([&] { return runners.starts("Only") == 1; }));
    // Gives a wrong second start time to show up before the count is checked again.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runners.starts("Only"), 1);
    EXPECT_EQ(queue_len(), 0u);
}

TEST_F(Dispatch, KindWithoutRunnerEndsAndTheNextStarts) {
    enqueue_batch_in_chain(state, "reacquire", "Cat", ReacquireFiles{"Cat", {"a"}}, std::nullopt);
    // The kind says lr but the work is a reacquire without a runner. Both such entries must end by
    // themselves, or After would never become active.
    enqueue_batch_in_chain(state, "lr", "Cat", ReacquireLightroom{"Cat", {"a"}}, std::nullopt);
    folder("After");
    ASSERT_TRUE(settles_at("running", "After", 0));
    runners.let_finish("After");
    ASSERT_TRUE(settles_at("done", "After", 0));
}

TEST_F(Dispatch, RunnerMarksTheServerRunInTheProgressRecord) {
    folder("A");
    // Waits for the runner and not for the running status: starts is counted after
    // begin_runner_batch has returned, so the progress record is filled in by then.
    ASSERT_TRUE(eventually([&] { return runners.starts("A") == 1; }));
    auto p = state.identify->processing_progress.get();
    EXPECT_TRUE(p.rerun_active);
    EXPECT_EQ(p.label, "A");
    runners.let_finish("A");
    ASSERT_TRUE(settles_at("done", "A", 0));
    p = state.identify->processing_progress.get();
    EXPECT_FALSE(p.rerun_active);
    // Ending the batch resets the record, so the time of the last update is 0 again.
    EXPECT_EQ(p.updated_at, 0u);
}

// Each entry brings its own chain. When B takes over, the shown step changes from 1 to 2 along
// with the batch.
TEST_F(Dispatch, ChainFollowsTheBatch) {
    folder("A", BatchChain{"w", 1, 2});
    ASSERT_TRUE(settles_at("running", "A", 0));
    EXPECT_EQ(batch_json(state)["chain"], json({{"id", "w"}, {"step", 1}, {"of", 2}}));
    folder("B", BatchChain{"w", 2, 2});
    runners.let_finish("A");
    ASSERT_TRUE(settles_at("running", "B", 0));
    EXPECT_EQ(batch_json(state)["chain"]["step"], 2);
}

TEST_F(Dispatch, StaleRunnerNeverTouchesTheNextBatch) {
    folder("Old");
    ASSERT_TRUE(settles_at("running", "Old", 0));
    // Taken while Old is still current; after the cancel it stands for a runner that is late to
    // notice.
    auto old_seq = batch().seq;
    control({{"action", "cancel"}});
    folder("New");
    ASSERT_TRUE(settles_at("running", "New", 0));
    // Whatever the old runner does late, the new batch is left alone.
    EXPECT_FALSE(end_runner_batch(state, old_seq));
    EXPECT_EQ(begin_runner_batch(state, old_seq, RunnerBatch{}), std::nullopt);
    EXPECT_EQ(runner_checkpoint(state, old_seq), RunnerStep::stale);
    // Without the seq check this would end New with the reason "late", so status and halted are
    // both checked below.
    halt_lr_dispatch(state, old_seq, "late");
    auto b = batch();
    EXPECT_EQ(b.status, BatchStatus::running);
    EXPECT_EQ(b.halted, "");
}

// Many threads queue, steer and dispatch at once; each runner writes its
// progress only into its own batch. No batch starts twice, a cancelled or
// finished batch never comes back, and every write lands where it belongs.
TEST_F(Dispatch, ConcurrentEnqueueAndControlKeepOneBatchAtATime) {
    // 4 producers with 12 batches each make 48 batches of at most 5 steps.
    constexpr int kProducers = 4, kPerProducer = 12, kSteps = 5;
    std::atomic<int> foreign_writes{0};
    std::mutex hist_mu;
    std::map<std::uint64_t, std::uint64_t> done_of;  // runner seq -> steps written
    std::set<std::uint64_t> ended;
    std::set<std::string> names_started;
    std::atomic<int> started_twice{0};
    std::atomic<int> owners{0}, max_owners{0};
    // Takes the place of the folder runner registered in SetUp. It captures the locals of this
    // test by reference, so the test waits for the queue to drain before it ends.
    register_batch_runner<FolderScan>(state, [&](const BatchContext& st, const QueuedWork&, std::uint64_t seq) {
        auto own = begin_runner_batch(st, seq, RunnerBatch{"", "all", {}, "", "", "", kSteps, 0, 0, false});
        if (!own) return;
        {
            // The name of this runner's own batch: once it is cancelled the
            // next batch may already be current, and its name is not ours.
            auto name = st.batches->batch.with(
                [&](const BatchState& b) { return b.seq == *own ? std::optional<std::string>(b.name) : std::nullopt; });
            // Taken only after the batch lock is released. The step below takes hist_mu inside the
            // batch lock, so taking the batch lock while holding hist_mu could deadlock.
            std::lock_guard lock(hist_mu);
            if (name && !names_started.insert(*name).second) started_twice++;
        }
        for (int i = 0; i < kSteps; ++i) {
            auto step = runner_checkpoint(st, *own, 1ms);
            if (step != RunnerStep::run) break;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            st.batches->batch.with([&](BatchState& b) {
                // The seq is checked again under the same lock as the write, because the batch can
                // change between the checkpoint and this point.
                if (b.seq != *own) return;
                // Only the owner of the current batch can be here.
                int now = ++owners;
                max_owners = std::max(max_owners.load(), now);
                b.done++;
                std::lock_guard lock(hist_mu);
                // A step written after this seq was recorded as ended would mean that a finished
                // batch had come back.
                if (ended.contains(*own)) foreign_writes++;
                done_of[*own]++;
                --owners;
            });
        }
        auto final_status = end_runner_batch(st, *own);
        std::lock_guard lock(hist_mu);
        // Only a runner that really ended its own batch gets a status back, so one that was
        // replaced is not recorded as ended.
        if (final_status) ended.insert(*own);
    });

    // A sampler: the active seq only moves forward.
    std::atomic<bool> stop{false};
    std::atomic<int> went_back{0};
    std::thread sampler([&] {
        std::uint64_t last_active = 0;
        while (!stop) {
            state.batches->batch.with([&](const BatchState& b) {
                // Idle and finished states are skipped; only the seqs of active batches are
                // compared, and these may never decrease.
                if (!b.active()) return;
                if (b.seq < last_active) went_back++;
                last_active = b.seq;
            });
            std::this_thread::yield();
        }
    });

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            // Seeded with the producer's number, so each thread makes the same choices on every
            // run, even though the interleaving differs.
            std::mt19937 rng(p);
            for (int i = 0; i < kPerProducer; ++i) {
                std::string label = fmt::format("p{}-{}", p, i);
                enqueue_batch_in_chain(state, "folder", label, FolderScan{false, label, "/x", {}}, std::nullopt);
                try_dispatch_next(state);
                // Of the six values one pauses and then resumes, one cancels and four do nothing.
                // The action hits whichever batch is current, which need not be this producer's
                // own.
                switch (rng() % 6) {
                    case 0: control({{"action", "pause"}}); std::this_thread::sleep_for(1ms); control({{"action", "resume"}}); break;
                    case 1: control({{"action", "cancel"}}); break;
                    default: break;
                }
            }
        });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(eventually([&] {
        // Dispatching inside the wait keeps the queue moving even if the last producer's call came
        // while a batch was active.
        try_dispatch_next(state);
        return queue_len() == 0 && !batch().active();
    })) << batch().to_json().dump();
    stop = true;
    sampler.join();

    EXPECT_EQ(foreign_writes.load(), 0);
    // Exactly 1, so this also proves that at least one step was written.
    EXPECT_EQ(max_owners.load(), 1);
    EXPECT_EQ(went_back.load(), 0);
    EXPECT_EQ(started_twice.load(), 0);
    std::lock_guard lock(hist_mu);
    // A cancelled batch may have fewer steps, but none may have more than the 5 a single run
    // writes.
    for (auto [seq, n] : done_of) EXPECT_LE(n, static_cast<std::uint64_t>(kSteps)) << seq;
}

// --- Lightroom batches ---------------------------------------------------------

struct LrDispatch : Dispatch {
    // The values are formatted straight into the SQL, so names and paths given here must not
    // contain a single quote.
    void add_catalog(const std::string& name, const std::string& path) {
        exec(fmt::format("INSERT INTO catalogs (name, path) VALUES ('{}', '{}')", name, path));
    }
    void start_lr(json body) { control(std::move(body)); }
    // Returns a copy made under the queue's mutex, so a test can look at it while other threads
    // add actions.
    std::vector<json> plugin_queue() {
        std::lock_guard lock(state.plugin->queue_mu);
        return {state.plugin->pending_actions.begin(), state.plugin->pending_actions.end()};
    }
};

// The catalog is opened through the catalog-opening procedure: Lightroom
// Classic is launched on the stored file, and the plug-in naming it starts
// the batch.
TEST_F(LrDispatch, OpensTheNamedCatalogThenStartsThePluginBatch) {
    const auto cat = tmp / "Cat.lrcat";
    // A catalog with no root folder 1.
    quillo_test::lrcat::write_tree_catalog(cat, "INSERT INTO AgLibraryRootFolder VALUES (2, 'Disk', '/D/');");
    add_catalog("Cat", cat.string());
    // Stands in for Lightroom starting up: the plug-in reports the catalog and gives a sign of
    // life, which is what the waiting batch looks for.
    lightroom->on_launch([&](const std::string& path) {
        note_lr_catalog(state, "Cat", path);
        quillo_test::plugin_heartbeat(state);
    });
    // With direct analysis off, the batch has to go through the plug-in.
    state.batches->switches.lr_direct_analysis.set(false);
    // The blank node is dropped, which leaves the one selected node checked at the end. The scope
    // metadata reaches the plug-in as refresh.
    start_lr({{"action", "start_lr"}, {"catalog", "Cat"}, {"scope", "metadata"}, {"selection", {{"nodes", {"f:1", "  "}}}}});
    ASSERT_TRUE(eventually([&] { return !plugin_queue().empty(); }));
    // One launch, on the path stored in the catalogs table.
    EXPECT_EQ(lightroom->launches(), std::vector<std::optional<std::string>>{cat.string()});
    // The node designates no photo of the catalog: an empty batch, never the
    // whole catalog.
    EXPECT_EQ(plugin_queue().front(),
              json({{"scope", "refresh"}, {"selection_count", 0}, {"selection_token", ""}, {"type", "analyze_catalog"}}));
    auto b = batch();
    EXPECT_EQ(b.kind, "lr");
    EXPECT_EQ(b.name, "Cat");
    EXPECT_EQ(b.status, BatchStatus::running);
    EXPECT_EQ(b.selection.size(), 1u);
}

// A selection the catalog cannot be read for ends the batch with the
// reason: no action reaches the plug-in, nothing is armed.
TEST_F(LrDispatch, ASelectionTheCatalogCannotBeReadForEndsTheBatchWithTheReason) {
    struct Case {
        const char* what;
        std::string file;
        std::function<void(const std::filesystem::path&)> write;
        std::string sqlite_says;
    };
    // The first file is no SQLite database; the second is one but lacks the folder tables. They
    // fail at different points and must end the batch in the same way.
    const Case cases[] = {
        {"a file that is no database", "Text.lrcat",
         [](const std::filesystem::path& p) {
             std::ofstream(p.string()) << "this is not a database, only text that fills more than one page of bytes";
         },
         "file is not a database"},
        {"a catalog without its folder tables", "Bare.lrcat",
         [](const std::filesystem::path& p) {
             quillo_test::lrcat::run_sql(p, "CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, id_global TEXT);"
                                            "INSERT INTO Adobe_images VALUES (1, 'p01');");
         },
         "no such table"},
    };
    state.batches->switches.lr_direct_analysis.set(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto cat = tmp / c.file;
        c.write(cat);
        const std::string name = cat.stem().string();
        add_catalog(name, cat.string());
        // With the catalog already reported and the plug-in alive, no launch is needed and the
        // batch gets as far as resolving its selection.
        note_lr_catalog(state, name, cat.string());
        quillo_test::plugin_heartbeat(state);
        start_lr({{"action", "start_lr"}, {"catalog", name}, {"selection", {{"nodes", {"f:1"}}}}});
        ASSERT_TRUE(eventually([&] {
            auto b = batch();
            // The name is part of the condition because the finished batch of the previous case is
            // still shown at first.
            return b.name == name && b.status == BatchStatus::done && !b.halted.empty();
        })) << batch().to_json().dump();
        const auto b = batch();
        EXPECT_TRUE(b.halted.starts_with("source_io_error: resolve failed on \"" + cat.string() + "\"")) << b.halted;
        EXPECT_NE(b.halted.find(c.sqlite_says), std::string::npos) << b.halted;
        EXPECT_EQ(b.kind, "lr");
        EXPECT_TRUE(plugin_queue().empty());
        // An armed scope would outlast the failed batch, so it must still be off.
        EXPECT_FALSE(state.identify->lr_scope_armed.get());
    }
}

// A catalog the plug-in has open but whose file this program does not know
// cannot turn a selection into photos: the batch ends with the reason, no
// empty batch is handed over and reported done.
TEST_F(LrDispatch, ASelectionOnACatalogWithoutAKnownFileEndsTheBatchWithTheReason) {
    state.batches->switches.lr_direct_analysis.set(false);
    add_catalog("Pathless", "");
    // The stored path is empty and the plug-in reports none either, so there is no file in which
    // to look up the node.
    note_lr_catalog(state, "Pathless", std::nullopt);
    quillo_test::plugin_heartbeat(state);
    start_lr({{"action", "start_lr"}, {"catalog", "Pathless"}, {"selection", {{"nodes", {"f:1"}}}}});
    ASSERT_TRUE(eventually([&] {
        auto b = batch();
        return b.name == "Pathless" && b.status == BatchStatus::done && !b.halted.empty();
    })) << batch().to_json().dump();
    EXPECT_EQ(batch().halted, "source_not_found: no catalog path");
    EXPECT_TRUE(plugin_queue().empty());
    EXPECT_FALSE(state.identify->lr_scope_armed.get());
}

TEST_F(LrDispatch, UnstartableBatchesEndHaltedAndTheQueueMoves) {
    const auto known = tmp / "Known.lrcat";
    // The content does not matter, since no selection is given and the file only has to exist.
    std::ofstream(known.string()) << "x";
    add_catalog("Known", known.string());
    add_catalog("Folder", (tmp / "Folder.lrcat").string());
    // The path exists but is a directory, which must be refused before any launch, just like a
    // missing catalog.
    std::filesystem::create_directories(tmp / "Folder.lrcat");
    struct Case {
        const char* what;
        std::string catalog;
        std::optional<std::string> launch_error;
        std::string halted;
        std::size_t launches;
    };
    // The last column is the number of launches expected. Only Known, an existing file, gets as
    // far as a launch; in its second case the launch works but no plug-in reports, so the wait
    // runs out.
    const Case cases[] = {
        {"no catalogs row", "Nowhere", std::nullopt, "source_not_found: Nowhere", 0},
        {"a folder named like a catalog", "Folder", std::nullopt, "source_not_found: " + (tmp / "Folder.lrcat").string(),
         0},
        {"Lightroom cannot start", "Known", "no open", "lr_launch_failed: no open", 1},
        {"catalog never shows up", "Known", std::nullopt, "source_not_found: Known", 1},
    };
    state.batches->switches.lr_direct_analysis.set(false);
    for (const auto& c : cases) {
        lightroom->set_launch_result(c.launch_error);
        // The recorder keeps every launch of the test, so each case counts only what it adds.
        const std::size_t before = lightroom->launches().size();
        start_lr({{"action", "start_lr"}, {"catalog", c.catalog}});
        ASSERT_TRUE(eventually([&] {
            auto b = batch();
            // The reason is compared too, because two cases in a row use the catalog Known and the
            // old batch would otherwise pass for the new one.
            return b.name == c.catalog && b.status == BatchStatus::done && b.halted == c.halted;
        })) << c.what << ": " << batch().to_json().dump();
        EXPECT_EQ(lightroom->launches().size(), before + c.launches) << c.what;
    }
    lightroom->set_launch_result(std::nullopt);
    // A halted start hands over to what waits behind it.
    start_lr({{"action", "start_lr"}, {"catalog", "Nowhere"}});
    folder("Behind");
    ASSERT_TRUE(settles_at("running", "Behind", 0));
}

// The controller this system runs with: Lightroom Classic cannot start
// here, so a batch that needs it ends with the reason instead of waiting
// for a plug-in that cannot come, and what is queued behind it runs.
TEST_F(LrDispatch, WithoutLightroomClassicBatchesEndWithTheReason) {
    ASSERT_TRUE(built_lightroom);
    // Puts back the controller the state was built with, so the real refusal is tested and not one
    // set on the recorder.
    state.batches->lightroom.set(built_lightroom);
    state.batches->switches.lr_direct_analysis.set(false);
    const auto cat = tmp / "Cat.lrcat";
    std::ofstream(cat.string()) << "x";
    add_catalog("Cat", cat.string());
    // This row points to a file that is never created, so the batch ends before a launch is tried
    // and names the path instead.
    add_catalog("Moved", (tmp / "Moved.lrcat").string());
    const std::string why = "Lightroom Classic is not available on this platform";
    // The launcher's two attempts on the catalog, each with why it could not run.
    const std::string reason = "`open -b com.adobe.LightroomClassicCC7 " + cat.string() + "`: " + why +
                               "; `open -a Adobe Lightroom Classic " + cat.string() + "`: " + why;
    struct Case {
        const char* what;
        std::string catalog;
        std::string halted;
    };
    const Case cases[] = {
        {"the catalog cannot be opened", "Cat", "lr_launch_failed: " + reason},
        {"the catalog file is gone", "Moved", "source_not_found: " + (tmp / "Moved.lrcat").string()},
    };
    for (const auto& c : cases) {
        start_lr({{"action", "start_lr"}, {"catalog", c.catalog}});
        ASSERT_TRUE(eventually([&] {
            auto b = batch();
            return b.kind == "lr" && b.name == c.catalog && b.status == BatchStatus::done && b.halted == c.halted;
        })) << c.what << ": " << batch().to_json().dump();
    }
    // The ended batch hands over to what waits behind it.
    start_lr({{"action", "start_lr"}, {"catalog", "Cat"}});
    // Shows that a batch ended by a failed launch leaves the dispatcher free for other work.
    folder("Behind");
    ASSERT_TRUE(settles_at("running", "Behind", 0));
}

// With the plug-in on the catalog, the batch waits for the plug-in's poll
// (there is no Lightroom Classic to refuse it): it runs, its action queued.
TEST_F(LrDispatch, WithThePluginOnTheCatalogTheBatchRunsUntilThePluginEndsIt) {
    ASSERT_TRUE(built_lightroom);
    state.batches->lightroom.set(built_lightroom);
    state.batches->switches.lr_direct_analysis.set(false);
    const auto cat = tmp / "Cat.lrcat";
    std::ofstream(cat.string()) << "x";
    add_catalog("Cat", cat.string());
    note_lr_catalog(state, "Cat", cat.string());
    // The note and the heartbeat both come before the start; together they show the plug-in on the
    // right catalog, so the controller is not needed.
    quillo_test::plugin_heartbeat(state);
    start_lr({{"action", "start_lr"}, {"catalog", "Cat"}});
    ASSERT_TRUE(eventually([&] { return !plugin_queue().empty(); }));
    EXPECT_EQ(plugin_queue().front()["type"], "analyze_catalog");
    // Nothing polls for the action in this test, so the batch stays running with no reason set.
    const auto b = batch();
    EXPECT_EQ(b.kind, "lr");
    EXPECT_EQ(b.status, BatchStatus::running) << b.to_json().dump();
    EXPECT_EQ(b.halted, "");
}

TEST_F(LrDispatch, DirectAnalysisWhenThePreviewsExist) {
    auto cat = tmp / "Cat.lrcat";
    std::ofstream(cat.string()) << "x";
    // A previews folder named after the catalog, with its database inside, is what makes direct
    // reading possible. Other.lrcat has none and is refused.
    std::filesystem::create_directories(tmp / "Cat Previews.lrdata");
    std::ofstream((tmp / "Cat Previews.lrdata" / "previews.db").string()) << "x";
    EXPECT_TRUE(quillo_core::lrcat::direct_available(cat));
    EXPECT_FALSE(quillo_core::lrcat::direct_available(tmp / "Other.lrcat"));

    std::atomic<int> direct{0};
    std::string seen_path;
    // The first hook supplies the implicit selection, the second stands in for the scan and the
    // third stays empty.
    register_lr_catalog_hooks(state, LrCatalogHooks{
                                         [](const BatchContext&, const std::string&) {
                                             return std::optional<std::vector<std::string>>({"f:implicit"});
                                         },
                                         [&](const BatchContext& st, const LrcatScanArgs& a) {
                                             // Written before the counter goes up. The test reads
                                             // it only after seeing the count, and the atomic
                                             // counter makes the write visible to its thread.
                                             seen_path = a.path;
                                             // The implicit scope stands in for a named catalog's missing selection.
                                             if (direct == 0) {
                                                 EXPECT_EQ(a.selection, std::vector<std::string>{"f:implicit"});
                                             }
                                             direct++;
                                             // The scan has to end its own batch; otherwise it
                                             // would stay active and block everything queued
                                             // later.
                                             end_runner_batch(st, a.seq);
                                         },
                                         {}});
    // Without a catalog and with the plug-in silent, the lr batch waits at
    // the head unless the last reported catalog can be read directly.
    note_lr_catalog(state, "Cat", cat.string());
    enqueue_batch_in_chain(state, "lr", "Cat", LightroomBatch{true, "Cat", "all", {}}, std::nullopt);
    exec(fmt::format("INSERT INTO catalogs (name, path) VALUES ('Cat', '{}')", cat.string()));
    try_dispatch_next(state);
    ASSERT_TRUE(eventually([&] { return direct.load() == 1; }));
    EXPECT_EQ(seen_path, cat.string());
    // Reading the catalog directly needs no Lightroom, so nothing may have been launched.
    EXPECT_TRUE(lightroom->launches().empty());

    // No catalog named, plug-in silent, direct analysis off: held at the head.
    state.batches->switches.lr_direct_analysis.set(false);
    enqueue_batch_in_chain(state, "lr", "", LightroomBatch{true, std::nullopt, "all", {}}, std::nullopt);
    folder("Behind");
    // Leaves time for a wrong start to show, since there is no event to wait for when nothing
    // should happen.
    std::this_thread::sleep_for(20ms);
    // The lr entry and Behind both wait: the head is not skipped, even though Behind has a runner
    // and could go.
    EXPECT_EQ(queue_len(), 2u);
    EXPECT_EQ(runners.starts("Behind"), 0);
    // With direct analysis back on the head goes.
    state.batches->switches.lr_direct_analysis.set(true);
    // The test dispatches by hand after changing the switch. The last reported catalog then stands
    // in for the missing name, the second scan runs, and its end lets Behind start.
    try_dispatch_next(state);
    ASSERT_TRUE(eventually([&] { return direct.load() == 2; }));
    ASSERT_TRUE(settles_at("running", "Behind", 0));
}

}  // namespace
