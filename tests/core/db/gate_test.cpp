#include "core/db/gate.h"

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "support/test_support.h"

using namespace quillo_core::db;
namespace db = quillo_core::db;

namespace {

struct GateFixture : ::testing::Test {
    quillo_test::IsolatedHome home;  // the durable log lands in the temp folder
    quillo_test::TempDir dir;
    DbGate gate;

    void SetUp() override {
        auto g = DbGate::open((dir / "quillo.duckdb").string());
        ASSERT_TRUE(g) << g.error().to_string();
        gate = std::move(*g);
        auto w = gate.writer->lock();
        ASSERT_TRUE(w->exec("CREATE TABLE t (x INTEGER)"));
    }

    std::int64_t rows_in_t() {
        auto r = gate.read_pool->lock();
        auto n = r->query_i64("SELECT count(*) FROM t");
        EXPECT_TRUE(n) << n.error().to_string();
        return n ? n->value_or(-1) : -1;
    }

    std::string durable_log() {
        auto p = quillo_core::applog::log_path();
        if (!p) return {};
        auto text = quillo_core::read_file(*p);
        return text ? *text : std::string();
    }
};

// Runs `fn` on another thread and waits for it (try_lock of a mutex the
// calling thread owns is undefined, so the probes run elsewhere).
template <class F>
auto on_other_thread(F fn) {
    decltype(fn()) out{};
    std::thread([&] { out = fn(); }).join();
    return out;
}

TEST_F(GateFixture, WriteMovesGenerationPureReadDoesNot) {
    DataGen& dg = *gate.data_gen;
    const auto g0 = dg.generation();
    const auto w0 = dg.writer_write_count();
    const auto last0 = dg.last_write_ms();
    EXPECT_NE(last0, 0);  // the fixture's CREATE TABLE

    {  // reads on a reader, a TEMP table included, change no file
        auto r = gate.read_pool->lock();
        ASSERT_TRUE(r->query_i64("SELECT count(*) FROM t"));
        ASSERT_TRUE(r->exec("CREATE TEMP TABLE scratch AS SELECT 1 AS y"));
    }
    {  // a read under the writer guard is still a read
        auto w = gate.writer->lock();
        ASSERT_TRUE(w->query_i64("SELECT count(*) FROM t"));
    }
    EXPECT_EQ(dg.generation(), g0);
    EXPECT_EQ(dg.last_write_ms(), last0);

    {
        auto w = gate.writer->lock();
        ASSERT_TRUE(w->execute("INSERT INTO t VALUES (?)", db::params(1)));
    }
    EXPECT_EQ(dg.generation(), g0 + 1);
    EXPECT_EQ(dg.writer_write_count(), w0 + 1);
    EXPECT_EQ(dg.background_generation(), 0u);
    EXPECT_GE(dg.last_write_ms(), last0);
    EXPECT_LE(dg.burst_start_ms(), dg.last_write_ms());

    // A checkpoint rewrites the files: it counts as a change too.
    EXPECT_EQ(checkpoint_if_free(*gate.writer).value_or(false), true);
    EXPECT_EQ(dg.generation(), g0 + 2);
}

TEST_F(GateFixture, ReaderSeesChangeMadeWhileHeldWithoutWriterCounts) {
    DataGen& dg = *gate.data_gen;
    auto r = gate.read_pool->lock();
    {
        BackgroundWritesScope bg;
        auto w = gate.writer->lock();
        ASSERT_TRUE(w->execute("INSERT INTO t VALUES (1)"));
    }
    const auto g = dg.generation();
    const auto b = dg.background_generation();
    const auto wc = dg.writer_write_count();
    r.release();
    EXPECT_EQ(dg.generation(), g + 1);
    // What the reader saw was the background hold's write alone: its move
    // counts as a background one, and never as a writer's write.
    EXPECT_EQ(dg.background_generation(), b + 1);
    EXPECT_EQ(dg.writer_write_count(), wc);
    r.release();  // a second release does nothing
    EXPECT_EQ(dg.generation(), g + 1);
}

// A reader held over a described write still moves the generation when it
// is released, and the moves stay described, on the real files: held before
// the write, during it, and taken while the writer holds.
TEST_F(GateFixture, AReaderOverADescribedWriteKeepsTheMovesDescribed) {
    DataGen& dg = *gate.data_gen;
    const auto g0 = dg.generation();
    {
        auto r = gate.read_pool->lock();
        auto w = gate.writer->lock();
        w.describe({"t", {"x"}, {1}});
        ASSERT_TRUE(w->execute("INSERT INTO t VALUES (1)"));
        auto during = gate.read_pool->lock();  // taken after the change, inside the hold
        ASSERT_TRUE(during->query_i64("SELECT count(*) FROM t"));
        r.release();  // the change is inside a hold that began with this reader
        w.release();
    }
    EXPECT_GE(dg.generation(), g0 + 2);
    EXPECT_TRUE(dg.changes_between(g0, dg.generation()));
    const auto g1 = dg.generation();
    {
        auto r = gate.read_pool->lock();
        {
            auto w = gate.writer->lock();
            w.describe({"t", {"x"}, {2}});
            ASSERT_TRUE(w->execute("INSERT INTO t VALUES (2)"));
        }
    }  // released after the hold, the files as it left them
    EXPECT_EQ(dg.generation(), g1 + 2);
    EXPECT_TRUE(dg.changes_between(g1, g1 + 2));
    // An undescribed write over a reader is undescribed still.
    const auto g2 = dg.generation();
    {
        auto r = gate.read_pool->lock();
        auto w = gate.writer->lock();
        ASSERT_TRUE(w->execute("INSERT INTO t VALUES (3)"));
    }
    EXPECT_FALSE(dg.changes_between(g2, dg.generation()));
}

TEST_F(GateFixture, BackgroundFlagMovesBackgroundGeneration) {
    DataGen& dg = *gate.data_gen;
    EXPECT_FALSE(BACKGROUND_WRITES);
    {
        BackgroundWritesScope bg;
        EXPECT_TRUE(BACKGROUND_WRITES);
        {
            BackgroundWritesScope off(false);
            EXPECT_FALSE(BACKGROUND_WRITES);
        }
        EXPECT_TRUE(BACKGROUND_WRITES);  // the inner scope restored it
        auto w = gate.writer->lock();
        ASSERT_TRUE(w->execute("INSERT INTO t VALUES (1)"));
    }
    EXPECT_FALSE(BACKGROUND_WRITES);
    EXPECT_EQ(dg.background_generation(), 1u);
    EXPECT_EQ(dg.writer_write_count(), 2u);  // the fixture's CREATE TABLE and this insert

    // The flag is per thread: another thread's write is not background.
    std::thread([&] {
        auto w = gate.writer->lock();
        ASSERT_TRUE(w->execute("INSERT INTO t VALUES (2)"));
    }).join();
    EXPECT_EQ(dg.background_generation(), 1u);
    EXPECT_EQ(dg.writer_write_count(), 3u);
}

TEST_F(GateFixture, OpenTransactionIsRolledBackAtRelease) {
    const auto g0 = gate.data_gen->generation();
    {
        auto w = gate.writer->lock();
        ASSERT_TRUE(w->begin());
        ASSERT_TRUE(w->execute("INSERT INTO t VALUES (1)"));
    }  // early exit without commit
    EXPECT_EQ(rows_in_t(), 0);
    EXPECT_NE(durable_log().find("writer guard released inside an open transaction; transaction rolled back"),
              std::string::npos);

    try {
        auto w = gate.writer->lock();
        ASSERT_TRUE(w->begin());
        ASSERT_TRUE(w->execute("INSERT INTO t VALUES (2)"));
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(rows_in_t(), 0);
    EXPECT_NE(durable_log().find("while an exception was unwinding"), std::string::npos);

    // The writer is usable afterwards, with no transaction left open.
    auto w = gate.writer->lock();
    EXPECT_FALSE(w->in_transaction());
    ASSERT_TRUE(w->begin());
    ASSERT_TRUE(w->execute("INSERT INTO t VALUES (3)"));
    ASSERT_TRUE(w->commit());
    w.release();
    EXPECT_EQ(rows_in_t(), 1);
    EXPECT_GE(gate.data_gen->generation(), g0 + 1);
}

TEST_F(GateFixture, WriterTryLockAndCheckpointOnlyWhenFree) {
    {
        auto held = gate.writer->lock();
        EXPECT_FALSE(on_other_thread([&] { return gate.writer->try_lock().has_value(); }));
        auto r = on_other_thread([&] { return checkpoint_if_free(*gate.writer); });
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
    }
    EXPECT_TRUE(on_other_thread([&] { return gate.writer->try_lock().has_value(); }));
    auto r = checkpoint_if_free(*gate.writer);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(*r);
}

TEST_F(GateFixture, WriterLockWaitsForTheHolder) {
    auto held = gate.writer->lock();
    std::atomic<bool> got{false};
    std::thread t([&] {
        auto w = gate.writer->lock();
        got = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got);
    held.release();
    t.join();
    EXPECT_TRUE(got);
}

// Every hold counts once, moved guards included, and for at least as long
// as it was held; a guard released early is not counted again.
TEST_F(GateFixture, WriterHeldCountsEveryHoldOnce) {
    const auto before = gate.writer->held();
    {
        auto w = gate.writer->lock();
        auto moved = std::move(w);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto second = gate.writer->lock();
    second.release();
    second.release();
    if (auto third = gate.writer->try_lock()) third->release();
    const auto after = gate.writer->held();
    EXPECT_EQ(after.holds - before.holds, 3u);
    EXPECT_GE(after.ms - before.ms, 20.0);
}

TEST(ReadPool, DistinctConnectionsRoundRobinAndBlockingWhenExhausted) {
    quillo_test::TempDir dir;
    auto database = db::Database::open((dir / "q.duckdb").string());
    ASSERT_TRUE(database);
    auto shared = std::make_shared<const db::Database>(std::move(*database));
    auto pool = ReadPool::open(shared, 3, std::make_shared<DataGen>());
    ASSERT_TRUE(pool) << pool.error().to_string();
    ReadPool& p = **pool;

    // Uncontended takes rotate through the connections.
    std::vector<duckdb_connection> order;
    for (int i = 0; i < 3; ++i) order.push_back(p.lock()->raw());
    EXPECT_EQ(std::set(order.begin(), order.end()).size(), 3u);

    // Held at once, the guards are distinct connections, each with its own
    // TEMP schema.
    {
        auto a = p.lock();
        auto b = p.lock();
        auto c = p.lock();
        EXPECT_EQ(std::set({a->raw(), b->raw(), c->raw()}).size(), 3u);
        ASSERT_TRUE(a->exec("CREATE TEMP TABLE mine AS SELECT 1 AS v"));
        EXPECT_TRUE(a->query_i64("SELECT v FROM mine"));
        EXPECT_FALSE(b->query_i64("SELECT v FROM mine"));

        // Exhausted: the next taker waits until the connections come back.
        std::atomic<bool> got{false};
        std::thread t([&] {
            auto d = p.lock();
            got = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(got);
        a.release();
        b.release();
        c.release();
        t.join();
        EXPECT_TRUE(got);
    }

    EXPECT_FALSE(ReadPool::open(shared, 0, std::make_shared<DataGen>()));
}

TEST(ReadPool, PoolSizes) {
    const auto n = main_read_pool_size();
    EXPECT_GE(n, 4u);
    EXPECT_LE(n, 8u);
    quillo_test::TempDir dir;
    auto gate = DbGate::open((dir / "q.duckdb").string());
    ASSERT_TRUE(gate) << gate.error().to_string();
    EXPECT_EQ(gate->read_pool->size(), n);
    EXPECT_EQ(gate->interactive_pool->size(), kInteractiveReadPoolSize);
    EXPECT_EQ(gate->read_pool->data_gen(), gate->writer->data_gen());
    EXPECT_EQ(gate->interactive_pool->data_gen(), gate->writer->data_gen());
}

// What a writer says it wrote reaches the generation it moves, and only
// that one: a hold that says nothing, a reader that sees the files change,
// or a move too old to be remembered leaves the caches nothing to go by.
TEST_F(GateFixture, DescribedWritesAreKeptWithTheirGeneration) {
    DataGen& dg = *gate.data_gen;
    const auto g0 = dg.generation();
    {
        auto w = gate.writer->lock();
        w.describe({"t", {"x"}, {1, 2}});
        w.describe({"t", {"x"}, {3}});
        ASSERT_TRUE(w->execute("INSERT INTO t VALUES (1)"));
    }
    ASSERT_EQ(dg.generation(), g0 + 1);
    auto one = dg.changes_between(g0, g0 + 1);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    ASSERT_EQ((*one)[0]->size(), 2u);
    EXPECT_EQ((*(*one)[0])[0].ids, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ((*(*one)[0])[1].ids, (std::vector<std::int64_t>{3}));
    EXPECT_EQ(dg.changes_between(g0 + 1, g0 + 1)->size(), 0u);  // no move, nothing to tell

    {  // described, but nothing written: no move, and the notes go nowhere
        auto w = gate.writer->lock();
        w.describe({"t", {"x"}, {9}});
        ASSERT_TRUE(w->query_i64("SELECT count(*) FROM t"));
    }
    EXPECT_EQ(dg.generation(), g0 + 1);
    {  // a second described write: both moves are told, in order
        auto w = gate.writer->lock();
        w.describe({"t", {"x"}, {4}});
        ASSERT_TRUE(w->execute("INSERT INTO t VALUES (2)"));
    }
    auto two = dg.changes_between(g0, g0 + 2);
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*(*two)[1])[0].ids, (std::vector<std::int64_t>{4}));

    {  // a write that says nothing
        auto w = gate.writer->lock();
        ASSERT_TRUE(w->execute("INSERT INTO t VALUES (3)"));
    }
    EXPECT_FALSE(dg.changes_between(g0, g0 + 3));
    EXPECT_FALSE(dg.changes_between(g0 + 2, g0 + 3));
    EXPECT_TRUE(dg.changes_between(g0, g0 + 2));  // the moves before it are still known

    // A change a reader sees is never described.
    dg.note_reader_change();
    EXPECT_FALSE(dg.changes_between(g0 + 3, g0 + 4));
    // Moves beyond the log's reach are unknown, described or not.
    for (std::size_t k = 0; k < DataGen::kChangeLogSize; ++k)
        dg.note_writer_change(false, ChangeNotes{{"t", {"x"}, {5}}});
    const auto g = dg.generation();
    EXPECT_TRUE(dg.changes_between(g - DataGen::kChangeLogSize, g));
    EXPECT_FALSE(dg.changes_between(g - DataGen::kChangeLogSize - 1, g));
    // Notes that name nothing describe nothing.
    dg.note_writer_change(false, ChangeNotes{});
    EXPECT_FALSE(dg.changes_between(g, g + 1));
}

}  // namespace

namespace {

// One unit of a grouped commit in the tests: what it does with its key.
enum class Unit { insert, count_up, bad_sql, throws, tallied, tallied_bad, batched, batched_bad };

// The item of a batched unit: its key, and whether its row is a bad one.
struct BatchedKey {
    std::string key;
    bool bad = false;
};

struct Submitted {
    std::vector<GroupedOutcome> outcomes;
    std::vector<std::string> committed;  // keys, in the order their commits were announced
};

// Submits the units from one thread each while the test holds the writer,
// so that they all queue, then lets the writer go: they make one group (or
// as many as the cap asks).
Submitted submit_together(WriterDb& writer, const std::vector<std::pair<std::string, Unit>>& units) {
    Submitted out;
    out.outcomes.resize(units.size());
    std::mutex committed_mutex;
    auto held = writer.lock();
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < units.size(); ++i)
        threads.emplace_back([&, i] {
            const auto& [key, kind] = units[i];
            GroupedWrite w;
            w.write = [&key, kind](Connection& c) -> quillo_core::Result<> {
                switch (kind) {
                    case Unit::insert:
                        TRY(c.execute("INSERT INTO g VALUES (?, 1)", params(key)));
                        break;
                    case Unit::count_up:
                        TRY(c.execute("INSERT INTO g VALUES (?, 1) ON CONFLICT (k) DO UPDATE SET n = n + 1",
                                      params(key)));
                        break;
                    case Unit::bad_sql:
                        TRY(c.execute("INSERT INTO g VALUES (?, 1)", params(key)));
                        TRY(c.execute("INSERT INTO g VALUES (?, 'not a number')", params(key + "-2")));
                        break;
                    case Unit::throws:
                        TRY(c.execute("INSERT INTO g VALUES (?, 1)", params(key)));
                        throw std::runtime_error("worker gave up");
                    case Unit::tallied:
                        TRY(c.execute("INSERT INTO g VALUES (?, 1)", params(key)));
                        break;
                    case Unit::tallied_bad:
                    case Unit::batched_bad:
                        TRY(c.execute("INSERT INTO g VALUES (?, 'not a number')", params(key)));
                        break;
                    case Unit::batched:
                        TRY(c.execute("INSERT INTO g VALUES (?, 1)", params(key)));
                        break;
                }
                return {};
            };
            if (kind == Unit::batched || kind == Unit::batched_bad) {
                // One statement for the batch's rows; every batch that runs
                // leaves one row with its size.
                w.batch_key = "b";
                w.batch_item = BatchedKey{key, kind == Unit::batched_bad};
                w.batch_write = [](Connection& c, std::span<const GroupedWrite* const> batch) -> quillo_core::Result<> {
                    std::string sql = "INSERT INTO g VALUES ";
                    quillo_core::db::Params bound;
                    for (std::size_t i = 0; i < batch.size(); ++i) {
                        const auto& item = std::any_cast<const BatchedKey&>(batch[i]->batch_item);
                        sql += i ? ", (?, ?)" : "(?, ?)";
                        bound.push_back(item.key);
                        bound.push_back(item.bad ? quillo_core::db::Value(std::string("not a number"))
                                                 : quillo_core::db::Value(std::int64_t{1}));
                    }
                    TRY(c.execute(sql, bound));
                    TRY(c.execute("INSERT INTO batches VALUES (?)", params(static_cast<std::int64_t>(batch.size()))));
                    return {};
                };
            }
            if (kind == Unit::tallied || kind == Unit::tallied_bad) {
                // Every tally that runs leaves one row with its count.
                w.tally_key = "s";
                w.tally = [](Connection& c, std::int64_t n) -> quillo_core::Result<> {
                    TRY(c.execute("INSERT INTO tallies VALUES (?)", params(n)));
                    return {};
                };
            }
            w.committed = [&, key = key] {
                std::lock_guard lock(committed_mutex);
                out.committed.push_back(key);
            };
            out.outcomes[i] = writer.commit_grouped(std::move(w));
        });
    // Every unit queued behind the held writer (no time is asserted).
    while (writer.grouped_pending() < units.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    held.release();
    for (auto& t : threads) t.join();
    return out;
}

}  // namespace

TEST_F(GateFixture, GroupedCommitsKeepEachUnitAllOrNothing) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Unit>> units;
        std::vector<bool> landed;   // per unit: reported committed
        std::string rows;           // the table afterwards, "k=n" sorted
        std::size_t group_size;     // of every unit that landed
        std::string tallies;        // the counts of the tallies that ran, sorted
        std::string batches = "";   // the sizes of the batches committed, sorted
    } cases[] = {
        {"one group for every queued unit",
         {{"a", Unit::insert}, {"b", Unit::insert}, {"c", Unit::insert}},
         {true, true, true}, "a=1 b=1 c=1", 3, ""},
        {"a failing statement: the others land on their own",
         {{"a", Unit::insert}, {"b", Unit::bad_sql}, {"c", Unit::insert}},
         {true, false, true}, "a=1 c=1", 1, ""},
        {"the same key twice in one group, as one after the other",
         {{"a", Unit::count_up}, {"a", Unit::count_up}},
         {true, true}, "a=2", 2, ""},
        {"a unit that throws leaves nothing half-written",
         {{"a", Unit::insert}, {"b", Unit::throws}, {"c", Unit::insert}},
         {true, false, true}, "a=1 c=1", 1, ""},
        {"a lone unit", {{"a", Unit::insert}}, {true}, "a=1", 1, ""},
        {"the tallies of one key run once for the group, with their number",
         {{"a", Unit::tallied}, {"b", Unit::insert}, {"c", Unit::tallied}},
         {true, true, true}, "a=1 b=1 c=1", 3, "2"},
        {"a failing unit: the others tally one by one, it not at all",
         {{"a", Unit::tallied}, {"b", Unit::tallied_bad}, {"c", Unit::tallied}},
         {true, false, true}, "a=1 c=1", 1, "1 1"},
        {"the units of one batch key in one call, the others on their own",
         {{"a", Unit::batched}, {"b", Unit::insert}, {"c", Unit::batched}, {"d", Unit::batched}},
         {true, true, true, true}, "a=1 b=1 c=1 d=1", 4, "", "3"},
        {"a failing batch: its units land alone, through their own writes",
         {{"a", Unit::batched}, {"b", Unit::batched_bad}, {"c", Unit::batched}},
         {true, false, true}, "a=1 c=1", 1, "", ""},
        {"a lone batched unit takes its own write", {{"a", Unit::batched}}, {true}, "a=1", 1, "", ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        {
            auto w = gate.writer->lock();
            ASSERT_TRUE(w->exec("DROP TABLE IF EXISTS g; CREATE TABLE g (k TEXT PRIMARY KEY, n INTEGER); "
                                "DROP TABLE IF EXISTS tallies; CREATE TABLE tallies (n INTEGER); "
                                "DROP TABLE IF EXISTS batches; CREATE TABLE batches (n INTEGER)"));
        }
        auto got = submit_together(*gate.writer, tc.units);
        std::vector<std::string> want_committed;
        for (std::size_t i = 0; i < tc.units.size(); ++i) {
            EXPECT_EQ(got.outcomes[i].result.has_value(), tc.landed[i]) << "unit " << i;
            if (tc.landed[i]) {
                EXPECT_EQ(got.outcomes[i].group_size, tc.group_size) << "unit " << i;
                want_committed.push_back(tc.units[i].first);
            }
        }
        std::sort(want_committed.begin(), want_committed.end());
        std::sort(got.committed.begin(), got.committed.end());
        EXPECT_EQ(got.committed, want_committed);  // announced once each, only when committed

        auto r = gate.read_pool->lock();
        auto rows = r->query_str("SELECT string_agg(k || '=' || n, ' ' ORDER BY k) FROM g");
        ASSERT_TRUE(rows);
        EXPECT_EQ(rows->value_or(""), tc.rows);
        auto counts = r->query_str("SELECT string_agg(n::VARCHAR, ' ' ORDER BY n) FROM tallies");
        ASSERT_TRUE(counts);
        EXPECT_EQ(counts->value_or(""), tc.tallies);
        auto batches = r->query_str("SELECT string_agg(n::VARCHAR, ' ' ORDER BY n) FROM batches");
        ASSERT_TRUE(batches);
        EXPECT_EQ(batches->value_or(""), tc.batches);
        EXPECT_FALSE(gate.writer->lock()->in_transaction());
    }
}

TEST_F(GateFixture, GroupedCommitsTakeAtMostTheCapPerGroup) {
    {
        auto w = gate.writer->lock();
        ASSERT_TRUE(w->exec("CREATE TABLE g (k TEXT PRIMARY KEY, n INTEGER)"));
    }
    std::vector<std::pair<std::string, Unit>> units;
    for (std::size_t i = 0; i < kMaxGroupedWrites + 8; ++i) units.emplace_back(fmt::format("k{}", i), Unit::insert);
    auto got = submit_together(*gate.writer, units);
    std::map<std::size_t, std::size_t> sizes;  // group size -> units
    for (const auto& o : got.outcomes) {
        ASSERT_TRUE(o.result);
        ++sizes[o.group_size];
    }
    EXPECT_EQ(sizes, (std::map<std::size_t, std::size_t>{{8, 8}, {kMaxGroupedWrites, kMaxGroupedWrites}}));
    EXPECT_EQ(**gate.read_pool->lock()->query_i64("SELECT count(*) FROM g"), std::int64_t(kMaxGroupedWrites + 8));
}

TEST_F(GateFixture, QueuedWritesWaitForASettleAndGoInOneGroup) {
    {
        auto w = gate.writer->lock();
        ASSERT_TRUE(w->exec("CREATE TABLE g (k TEXT PRIMARY KEY, n INTEGER)"));
    }
    auto unit = [](std::string key, std::vector<std::string>* committed) {
        GroupedWrite w;
        w.write = [key](Connection& c) -> quillo_core::Result<> {
            TRY(c.execute("INSERT INTO g VALUES (?, 1)", params(key)));
            return {};
        };
        w.committed = [key, committed] { committed->push_back(key); };
        return w;
    };
    auto rows = [&] { return **gate.read_pool->lock()->query_i64("SELECT count(*) FROM g"); };
    std::vector<std::string> committed;
    {
        QueuedWrite a(unit("a", &committed)), b(unit("b", &committed)), c(unit("c", &committed));
        gate.writer->enqueue_grouped(a);
        gate.writer->enqueue_grouped(b);
        gate.writer->enqueue_grouped(c);
        // Handed in, not written: nobody has settled yet.
        EXPECT_EQ(gate.writer->grouped_pending(), 3u);
        EXPECT_EQ(rows(), 0);
        // Settling one writes the queue as one group; the others are known at once.
        const auto got_b = gate.writer->settle_grouped(b);
        ASSERT_TRUE(got_b.result);
        EXPECT_EQ(got_b.group_size, 3u);
        EXPECT_EQ(rows(), 3);
        EXPECT_EQ(gate.writer->grouped_pending(), 0u);
        for (auto* q : {&a, &c}) {
            const auto got = gate.writer->settle_grouped(*q);
            ASSERT_TRUE(got.result);
            EXPECT_EQ(got.group_size, 3u);
            EXPECT_EQ(got.wait_ms, 0.0);  // nobody waited for them
        }
        EXPECT_EQ(committed, (std::vector<std::string>{"a", "b", "c"}));

        // A write left unsettled is settled, so committed, when it goes.
        {
            QueuedWrite d(unit("d", &committed));
            gate.writer->enqueue_grouped(d);
        }
        EXPECT_EQ(rows(), 4);
        EXPECT_EQ(gate.writer->grouped_pending(), 0u);

        // One never queued has no outcome to wait for.
        QueuedWrite e(unit("e", &committed));
        EXPECT_FALSE(gate.writer->settle_grouped(e).result);
    }
    EXPECT_EQ(rows(), 4);
}
