/*
 * Hands out the connections of one database as guards: one connection for writing and pools of
 * connections for reading, each behind its own mutex. A guard holds that mutex from the moment it
 * is taken until release(). On the way it records a fingerprint of the database file at the take
 * and has it compared at the release, through the one DataGen that writer and pools share.
 * DbGate::open wires these parts together, and a transaction still open at release is rolled back
 * before the connection passes on.
 */
#include "core/db/gate.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/db/open_database.h"
#include "core/support/applog.h"

namespace quillo_core::db {

namespace {

// A guard given back while its connection is still inside a transaction:
// the holder failed or returned early, so nothing of it may survive.
void roll_back_abandoned(Connection& conn, const char* which, int uncaught_at_take) noexcept {
    if (!conn.in_transaction()) return;
    conn.rollback();
    // Compares counts instead of testing for above zero: a guard taken in a destructor during
    // unwinding starts at 1, and only a count of 2 means a further exception is passing through
    // its own scope.
    const bool unwinding = std::uncaught_exceptions() > uncaught_at_take;
    applog::durable(
        fmt::format("database gate: {} released inside an open transaction{}; transaction rolled back",
                    which, unwinding ? " while an exception was unwinding" : ""));
}

}  // namespace

// ------------------------------------------------------------ WriterGuard

WriterGuard::WriterGuard(WriterDb* owner, std::unique_lock<std::mutex> lock)
    : owner_(owner),
      lock_(std::move(lock)),
      conn_(&owner->conn_),
      taken_(fingerprint_of(owner->file_)),
      uncaught_at_take_(std::uncaught_exceptions()),
      taken_at_(std::chrono::steady_clock::now()) {
    // The lock was acquired before this constructor ran, so the fingerprint is read with the
    // writer mutex already held.
    owner->data_gen_->writer_took(taken_);
}

// Leaves the source without an owner, so its release() returns at once and the hold is reported
// and counted a single time.
WriterGuard::WriterGuard(WriterGuard&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)),
      lock_(std::move(o.lock_)),
      conn_(std::exchange(o.conn_, nullptr)),
      taken_(o.taken_),
      uncaught_at_take_(o.uncaught_at_take_),
      taken_at_(o.taken_at_),
      notes_(std::move(o.notes_)) {}

// notes_ stays empty until the first call, which lets release() pass on the difference between an
// undescribed change and a described one.
void WriterGuard::describe(ChangeNote note) {
    if (!notes_) notes_.emplace();
    notes_->push_back(std::move(note));
}

// Does nothing on a second call. The mutex is unlocked last, because the rollback and the
// fingerprint need the connection and file free of the next writer. The guard keeps a plain
// pointer to its WriterDb, which must outlive it.
void WriterGuard::release() noexcept {
    WriterDb* owner = std::exchange(owner_, nullptr);
    if (!owner) return;
    roll_back_abandoned(*conn_, "writer guard", uncaught_at_take_);
    // Compared before unlocking, so the change is the holder's own.
    // Described or not, this release is where the move happens.
    auto notes = std::exchange(notes_, std::nullopt);
    owner->data_gen_->writer_released(taken_, fingerprint_of(owner->file_), BACKGROUND_WRITES, std::move(notes));
    conn_ = nullptr;
    const auto held = std::chrono::steady_clock::now() - taken_at_;
    // Relaxed order is enough for plain statistics; a reader of both counters may see this time
    // added before the hold is counted.
    owner->held_ns_.fetch_add(static_cast<std::uint64_t>(std::chrono::nanoseconds(held).count()),
                              std::memory_order_relaxed);
    owner->holds_.fetch_add(1, std::memory_order_relaxed);
    lock_.unlock();
}

// ------------------------------------------------------------ ReadGuard

ReadGuard::ReadGuard(ReadPool* owner, std::unique_lock<std::mutex> lock, Connection* conn)
    : owner_(owner),
      lock_(std::move(lock)),
      conn_(conn),
      uncaught_at_take_(std::uncaught_exceptions()) {
    std::tie(taken_, mark_) = owner->data_gen_->reader_took(owner->file_);
}

ReadGuard::ReadGuard(ReadGuard&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)),
      lock_(std::move(o.lock_)),
      conn_(std::exchange(o.conn_, nullptr)),
      taken_(o.taken_),
      mark_(o.mark_),
      uncaught_at_take_(o.uncaught_at_take_) {}

void ReadGuard::release() noexcept {
    ReadPool* owner = std::exchange(owner_, nullptr);
    if (!owner) return;
    roll_back_abandoned(*conn_, "reader guard", uncaught_at_take_);
    // The fingerprint is passed as a callable, so the file is examined only if the DataGen asks
    // for it.
    owner->data_gen_->note_reader_release(taken_, mark_, [&] { return fingerprint_of(owner->file_); });
    conn_ = nullptr;
    lock_.unlock();
}

// ------------------------------------------------------------ WriterDb

WriterDb::WriterDb(Private, std::shared_ptr<const Database> database, std::shared_ptr<DataGen> data_gen,
                   Connection conn)
    : database_(std::move(database)),
      data_gen_(std::move(data_gen)),
      file_(database_->path()),
      conn_(std::move(conn)) {}

Result<std::shared_ptr<WriterDb>> WriterDb::open(std::shared_ptr<const Database> database,
                                                 std::shared_ptr<DataGen> data_gen) {
    if (!database || !data_gen) return fail("writer: database or data generation missing");
    auto conn = TRY_CTX("open writer connection", Connection::open(*database));
    return std::make_shared<WriterDb>(Private{}, std::move(database), std::move(data_gen), std::move(conn));
}

// Covers finished holds only, with nanoseconds turned into milliseconds: 2,500,000 ns reads as
// 2.5.
WriterHeld WriterDb::held() const {
    return {static_cast<double>(held_ns_.load(std::memory_order_relaxed)) / 1e6, holds_.load(std::memory_order_relaxed)};
}

// Blocks until the writer is free. The mutex is not recursive, so a thread that already holds the
// guard must not call this again.
WriterGuard WriterDb::lock() { return WriterGuard(this, std::unique_lock(mutex_)); }

std::optional<WriterGuard> WriterDb::try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return WriterGuard(this, std::move(lock));
}

// ------------------------------------------------------------ ReadPool

ReadPool::ReadPool(Private, std::shared_ptr<const Database> database, std::shared_ptr<DataGen> data_gen)
    : database_(std::move(database)), data_gen_(std::move(data_gen)), file_(database_->path()) {}

Result<std::shared_ptr<ReadPool>> ReadPool::open(std::shared_ptr<const Database> database,
                                                 std::size_t size, std::shared_ptr<DataGen> data_gen) {
    if (!database || !data_gen) return fail("read pool: database or data generation missing");
    if (size == 0) return fail("read pool: size must be at least 1");
    auto pool = std::make_shared<ReadPool>(Private{}, std::move(database), std::move(data_gen));
    pool->slots_.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        auto slot = std::make_unique<Slot>();
        // Reads the pool's own pointer, as the parameter was moved from above. A failure here
        // returns early and drops the pool with the connections opened so far.
        slot->conn = TRY_CTX(fmt::format("open reader connection {}", i), Connection::open(*pool->database_));
        pool->slots_.push_back(std::move(slot));
    }
    return pool;
}

// Starts at the next slot in turn and takes the first free one: with 4 slots and start 2 it tries
// 2, 3, 0, 1. If all are busy it waits for slot 2, even if another frees sooner. open() refuses
// size 0, so the modulo is defined.
ReadGuard ReadPool::lock() {
    const std::size_t n = slots_.size();
    const std::size_t start = next_.fetch_add(1, std::memory_order_relaxed) % n;
    for (std::size_t i = 0; i < n; ++i) {
        Slot& slot = *slots_[(start + i) % n];
        std::unique_lock lock(slot.mutex, std::try_to_lock);
        if (lock.owns_lock()) return ReadGuard(this, std::move(lock), &slot.conn);
    }
    Slot& slot = *slots_[start];
    return ReadGuard(this, std::unique_lock(slot.mutex), &slot.conn);
}

// One connection per hardware thread, kept within 4 to 8: 2 threads give 4, 6 give 6, 16 give 8.
// An unknown count, reported as 0, gives 4.
std::size_t main_read_pool_size() {
    const unsigned n = std::thread::hardware_concurrency();
    if (n == 0) return 4;
    return std::clamp<std::size_t>(n, 4, 8);
}

// ------------------------------------------------------------ DbGate

Result<DbGate> DbGate::open(const std::string& path, const OpenOptions& opts, DataGen::Clock clock) {
    // Recovers a file whose log cannot be replayed after a crash mid-ALTER.
    auto database = TRY(open_database(path, opts));
    DbGate gate;
    gate.database = std::make_shared<const Database>(std::move(database));
    gate.data_gen = std::make_shared<DataGen>(std::move(clock));
    gate.writer = TRY(WriterDb::open(gate.database, gate.data_gen));
    gate.read_pool = TRY_CTX("main read pool", ReadPool::open(gate.database, main_read_pool_size(), gate.data_gen));
    gate.interactive_pool =
        TRY_CTX("interactive read pool", ReadPool::open(gate.database, kInteractiveReadPoolSize, gate.data_gen));
    return gate;
}

// A busy writer is no error: it yields false without waiting. True means the checkpoint ran, and
// its failure is returned as an error.
Result<bool> checkpoint_if_free(WriterDb& writer) {
    auto guard = writer.try_lock();
    if (!guard) return false;
    TRY_CTX("checkpoint", guard->conn().exec("CHECKPOINT"));
    return true;
}

}  // namespace quillo_core::db
