// The database gate: every use of quillo.duckdb goes through it.
//
// One DuckDB instance is shared by every connection. Writes go through the
// single writer connection behind one process-wide mutex (`WriterDb::lock`
// → `WriterGuard`); reads take a connection from a read pool
// (`ReadPool::lock` → `ReadGuard`). Reads never write: a write on a reader
// connection would bypass the writer mutex and end in a DuckDB write
// conflict. TEMP tables are fine on a reader; each reader connection keeps
// its own TEMP schema.
//
// Every guard fingerprints the database file and its write-ahead log
// (`<file>.wal`) when it is taken and again when it is released; when they
// differ, the release moves the data generation (`DataGen`), which tells the
// caches built on the database that their copies are stale.
//
// Lock order (take left before right, never the reverse):
//   removal gate → writer guard or reader guard → taxonomy mutex.
// Mirrors and progress records are locked alone, never while waiting for
// anything else. A guard is held for a few statements or one transaction,
// never across file I/O, model runs or keyword delivery.
//
// Failure policy. C++ mutexes are not poisoned by a holder that fails: a
// guard released while its connection is still inside a transaction opened
// with `Connection::begin` (an early return, or an exception unwinding
// through the holder) rolls that transaction back and writes a durable log
// line, so the next holder always starts from committed data and no half
// done write survives. Transactions must be opened with `begin()` or
// `db::Transaction`; a "BEGIN" sent as plain SQL text is not tracked.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/db/data_gen.h"
#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::db {

// ------------------------------------------------------------ guards

class WriterDb;
class ReadPool;

// Exclusive use of the writer connection until destroyed (or `release()`d).
// The guard must not outlive its WriterDb.
class WriterGuard {
public:
    WriterGuard(WriterGuard&& o) noexcept;
    WriterGuard& operator=(WriterGuard&&) = delete;
    WriterGuard(const WriterGuard&) = delete;
    WriterGuard& operator=(const WriterGuard&) = delete;
    ~WriterGuard() { release(); }

    Connection& conn() { return *conn_; }
    Connection& operator*() { return *conn_; }
    Connection* operator->() { return conn_; }

    // Ends the exclusive use now: rolls back an open transaction, applies the
    // writer rule of DataGen and unlocks. Further calls do nothing.
    void release() noexcept;

    // Says what this hold writes, for the caches that can keep what it did
    // not touch. A holder that describes one change must describe every
    // change it makes while it holds the writer; a hold that describes none
    // is taken to have changed anything.
    void describe(ChangeNote note);

private:
    friend class WriterDb;
    WriterGuard(WriterDb* owner, std::unique_lock<std::mutex> lock);

    WriterDb* owner_;
    std::unique_lock<std::mutex> lock_;
    Connection* conn_;
    Fingerprint taken_;
    int uncaught_at_take_;
    std::chrono::steady_clock::time_point taken_at_;
    std::optional<ChangeNotes> notes_;
};

// Exclusive use of one reader connection until destroyed (or `release()`d).
// The guard must not outlive its ReadPool.
class ReadGuard {
public:
    ReadGuard(ReadGuard&& o) noexcept;
    ReadGuard& operator=(ReadGuard&&) = delete;
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() { release(); }

    Connection& conn() { return *conn_; }
    Connection& operator*() { return *conn_; }
    Connection* operator->() { return conn_; }

    // Gives the connection back now (rolling back an open transaction and
    // applying the reader rule of DataGen). Further calls do nothing.
    void release() noexcept;

private:
    friend class ReadPool;
    ReadGuard(ReadPool* owner, std::unique_lock<std::mutex> lock, Connection* conn);

    ReadPool* owner_;
    std::unique_lock<std::mutex> lock_;
    Connection* conn_;
    Fingerprint taken_;
    DataGen::ReaderMark mark_;
    int uncaught_at_take_;
};

// ------------------------------------------------------------ writer and pools

// One unit of work (a photo's rows, say) committed in a group.
struct GroupedWrite {
    // Writes the unit on the writer connection, inside the group's open
    // transaction: it neither opens nor ends one, and may run twice (the
    // second time alone) when its group fails.
    std::function<Result<>(Connection&)> write;
    // Runs once the unit is committed, still holding the writer, in the
    // order of the commits; may be empty.
    std::function<void()> committed;
    // A count the unit raises (its session's photos, say), written once per
    // transaction: the units of one group that give the same non-empty
    // `tally_key` are added up, and the first one's `tally` runs once with
    // their number, after every unit's write. A unit written alone runs its
    // own with 1. A failed tally fails the group as a failed write does.
    std::string tally_key{};
    std::function<Result<>(Connection&, std::int64_t count)> tally{};
    // Units written together: in a group, the units that give the same
    // non-empty `batch_key` are written by one call of the first one's
    // `batch_write` with all of them in queue order (each one's
    // `batch_item` tells it what to write), in place of their `write`s; a
    // unit written alone always runs its `write`. So the rows of many units
    // go in one statement per table, and a failed batch fails the group,
    // whose units are then written alone.
    std::string batch_key{};
    std::function<Result<>(Connection&, std::span<const GroupedWrite* const>)> batch_write{};
    std::any batch_item{};
};

// What became of a unit: its commit's result, how long it waited for the
// writer, its share of the time the writer was held for its group, and the
// number of units committed with it (1 when it was written alone).
struct GroupedOutcome {
    Result<> result;
    double wait_ms = 0;
    double held_ms = 0;
    std::size_t group_size = 1;
};

// How long the writer has been held since it was opened, over how many
// holds: what every caller's statements together cost the single writer.
struct WriterHeld {
    double ms = 0;
    std::uint64_t holds = 0;
};

// Units committed per transaction at most.
inline constexpr std::size_t kMaxGroupedWrites = 32;

class WriterDb;

// A grouped write handed to the writer without waiting for it
// (`WriterDb::enqueue_grouped`): it joins the next group any thread writes,
// and `WriterDb::settle_grouped` returns its outcome, writing the queue
// itself when no other thread is. It stays where it is while queued; one
// destroyed unsettled is settled first.
class QueuedWrite {
public:
    explicit QueuedWrite(GroupedWrite unit) : unit_(std::move(unit)) {}
    QueuedWrite(const QueuedWrite&) = delete;
    QueuedWrite& operator=(const QueuedWrite&) = delete;
    ~QueuedWrite();

private:
    friend class WriterDb;
    GroupedWrite unit_;
    WriterDb* writer_ = nullptr;  // set while queued
    // Since when its submitter waits for it: the wait a unit reports runs
    // from there, not from its enqueueing.
    std::chrono::steady_clock::time_point waiting_since_{};
    bool waiting_ = false;
    std::optional<GroupedOutcome> outcome_;
};

// The single writer connection of the database.
class WriterDb {
public:
    static Result<std::shared_ptr<WriterDb>> open(std::shared_ptr<const Database> database,
                                                  std::shared_ptr<DataGen> data_gen);

    // Waits until the writer connection is free and takes it.
    WriterGuard lock();
    // Takes the writer connection only when it is free at once.
    std::optional<WriterGuard> try_lock();

    // Commits `unit` in one transaction with the units other threads submit
    // meanwhile, and returns once its fate is known: a unit reported
    // committed is in the database. The units that queue while a group is
    // being written make the next group (up to kMaxGroupedWrites, first
    // come first served); no group waits for more units than are queued,
    // so a lone unit is committed as soon as the writer is free. Each unit
    // stays all-or-nothing: when a group's transaction fails, it is rolled
    // back and its units are written again one transaction each, so only
    // the failing units fail. Must not be called while holding the writer.
    GroupedOutcome commit_grouped(GroupedWrite unit);
    // `commit_grouped` in two steps, for a submitter with other work to do
    // meanwhile: `enqueue_grouped` queues the unit and returns at once (a
    // group another thread writes meanwhile takes it); `settle_grouped`
    // waits for its fate, leading a group when no thread writes one. A unit
    // is in the database only once settled as committed. Neither may be
    // called while holding the writer.
    void enqueue_grouped(QueuedWrite& write);
    GroupedOutcome settle_grouped(QueuedWrite& write);
    // Units queued for a grouped commit and not yet taken by one.
    std::size_t grouped_pending() const;

    const std::shared_ptr<DataGen>& data_gen() const { return data_gen_; }

    WriterHeld held() const;

    // Public for make_shared only; use open().
    struct Private {};
    WriterDb(Private, std::shared_ptr<const Database> database, std::shared_ptr<DataGen> data_gen,
             Connection conn);

private:
    friend class WriterGuard;
    std::shared_ptr<const Database> database_;  // outlives the connection
    std::shared_ptr<DataGen> data_gen_;
    std::filesystem::path file_;
    std::mutex mutex_;
    Connection conn_;
    std::atomic<std::uint64_t> held_ns_{0};
    std::atomic<std::uint64_t> holds_{0};

    // The grouped commits: the queue of waiting units and whether a thread
    // is writing a group (the leader, one of the submitters).
    mutable std::mutex group_mutex_;
    std::condition_variable group_cv_;
    std::deque<QueuedWrite*> group_queue_;
    bool group_leader_ = false;
    void write_group(std::vector<QueuedWrite*>& group, WriterGuard& guard, std::vector<GroupedOutcome>& outcomes);
};

// A pool of reader connections.
class ReadPool {
public:
    // `size` connections (at least one).
    static Result<std::shared_ptr<ReadPool>> open(std::shared_ptr<const Database> database,
                                                  std::size_t size, std::shared_ptr<DataGen> data_gen);

    // Hands out one connection: starting at a round-robin index, takes the
    // first free one without waiting; when all are busy, waits for the one at
    // the starting index.
    ReadGuard lock();

    std::size_t size() const { return slots_.size(); }
    const std::shared_ptr<DataGen>& data_gen() const { return data_gen_; }

    WriterHeld held() const;

    // Public for make_shared only; use open().
    struct Private {};
    ReadPool(Private, std::shared_ptr<const Database> database, std::shared_ptr<DataGen> data_gen);

private:
    friend class ReadGuard;
    struct Slot {
        std::mutex mutex;
        Connection conn;
    };
    std::shared_ptr<const Database> database_;  // outlives the connections
    std::shared_ptr<DataGen> data_gen_;
    std::filesystem::path file_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::atomic<std::size_t> next_{0};
};

// Connections of the main read pool: the machine's parallelism kept within
// 4..8, or 4 when it is unknown.
std::size_t main_read_pool_size();
// Connections of the interactive read pool (browsing).
inline constexpr std::size_t kInteractiveReadPoolSize = 4;

// ------------------------------------------------------------ the bundle

// Everything the server state holds of the database, opened for one path.
struct DbGate {
    std::shared_ptr<const Database> database;
    std::shared_ptr<DataGen> data_gen;
    std::shared_ptr<WriterDb> writer;
    std::shared_ptr<ReadPool> read_pool;         // main pool
    std::shared_ptr<ReadPool> interactive_pool;  // browsing

    // Opens the database file (a held file fails with code "db_locked"), the
    // writer connection and both pools, sharing one DataGen. A null clock
    // uses `monotonic_ms`.
    static Result<DbGate> open(const std::string& path, const OpenOptions& opts = {},
                               DataGen::Clock clock = {});
};

// Runs "CHECKPOINT" on the writer connection only when the writer is free at
// once. True when it ran, false when the writer was busy; an error when the
// checkpoint itself failed.
Result<bool> checkpoint_if_free(WriterDb& writer);

}  // namespace quillo_core::db
