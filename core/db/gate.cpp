#include "app/runtime/data_gen.h"

#include "core/migrations/migrations.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/support/applog.h"

namespace quillo_tauri::server {

namespace {

// The instant the process started, as near as static initialisation gets.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

FileStamp stamp_of(const std::string& file) {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) return {};
    return FileStamp{
        .exists = true,
        .mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
        .size = static_cast<std::uint64_t>(st.st_size),
    };
}

bool in_memory(const std::string& path) { return path.empty() || path == ":memory:"; }

// A guard given back while its connection is still inside a transaction:
// the holder failed or returned early, so nothing of it may survive.
void roll_back_abandoned(db::Connection& conn, const char* which, int uncaught_at_take) noexcept {
    if (!conn.in_transaction()) return;
    conn.rollback();
    const bool unwinding = std::uncaught_exceptions() > uncaught_at_take;
    quillo_core::applog::durable(
        fmt::format("database gate: {} released inside an open transaction{}; transaction rolled back",
                    which, unwinding ? " while an exception was unwinding" : ""));
}

}  // namespace

Fingerprint fingerprint_of(const std::filesystem::path& db_file) {
    const std::string file = db_file.string();
    if (in_memory(file)) return {};
    return Fingerprint{.db = stamp_of(file), .wal = stamp_of(file + ".wal")};
}

std::int64_t monotonic_ms() {
    const auto since = std::chrono::steady_clock::now() - kProcessStart;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count() + 1'000'000;
}

// ------------------------------------------------------------ DataGen

thread_local bool BACKGROUND_WRITES = false;

DataGen::DataGen() : clock_(monotonic_ms) {}

DataGen::DataGen(Clock clock) : clock_(clock ? std::move(clock) : Clock(monotonic_ms)) {}

bool DataGen::in_flood() const {
    const std::int64_t last = last_write_ms();
    if (last == 0) return false;
    const std::int64_t burst = burst_start_ms();
    return now_ms() - last <= kFloodRecentMs && last - burst >= kFloodBurstMs;
}

void DataGen::note_write() {
    const std::int64_t now = now_ms();
    const std::int64_t previous = last_write_ms_.exchange(now, std::memory_order_acq_rel);
    // A write after a quiet spell starts a new burst.
    if (previous == 0 || now - previous > kBurstGapMs) burst_start_ms_.store(now, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_release);
}

void DataGen::note_writer_change(bool background) {
    // Both counts move before the generation, so a reader that sees the new
    // generation also sees them.
    if (background) background_generation_.fetch_add(1, std::memory_order_release);
    writer_write_count_.fetch_add(1, std::memory_order_release);
    note_write();
}

void DataGen::note_reader_change() { note_write(); }

// ------------------------------------------------------------ WriterGuard

WriterGuard::WriterGuard(WriterDb* owner, std::unique_lock<std::mutex> lock)
    : owner_(owner),
      lock_(std::move(lock)),
      conn_(&owner->conn_),
      taken_(fingerprint_of(owner->file_)),
      uncaught_at_take_(std::uncaught_exceptions()) {}

WriterGuard::WriterGuard(WriterGuard&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)),
      lock_(std::move(o.lock_)),
      conn_(std::exchange(o.conn_, nullptr)),
      taken_(o.taken_),
      uncaught_at_take_(o.uncaught_at_take_) {}

void WriterGuard::release() noexcept {
    WriterDb* owner = std::exchange(owner_, nullptr);
    if (!owner) return;
    roll_back_abandoned(*conn_, "writer guard", uncaught_at_take_);
    // Compared before unlocking, so the change is the holder's own.
    if (fingerprint_of(owner->file_) != taken_) owner->data_gen_->note_writer_change(BACKGROUND_WRITES);
    conn_ = nullptr;
    lock_.unlock();
}

// ------------------------------------------------------------ ReadGuard

ReadGuard::ReadGuard(ReadPool* owner, std::unique_lock<std::mutex> lock, db::Connection* conn)
    : owner_(owner),
      lock_(std::move(lock)),
      conn_(conn),
      taken_(fingerprint_of(owner->file_)),
      uncaught_at_take_(std::uncaught_exceptions()) {}

ReadGuard::ReadGuard(ReadGuard&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)),
      lock_(std::move(o.lock_)),
      conn_(std::exchange(o.conn_, nullptr)),
      taken_(o.taken_),
      uncaught_at_take_(o.uncaught_at_take_) {}

void ReadGuard::release() noexcept {
    ReadPool* owner = std::exchange(owner_, nullptr);
    if (!owner) return;
    roll_back_abandoned(*conn_, "reader guard", uncaught_at_take_);
    if (fingerprint_of(owner->file_) != taken_) owner->data_gen_->note_reader_change();
    conn_ = nullptr;
    lock_.unlock();
}

// ------------------------------------------------------------ WriterDb

WriterDb::WriterDb(Private, std::shared_ptr<const db::Database> database, std::shared_ptr<DataGen> data_gen,
                   db::Connection conn)
    : database_(std::move(database)),
      data_gen_(std::move(data_gen)),
      file_(database_->path()),
      conn_(std::move(conn)) {}

Result<std::shared_ptr<WriterDb>> WriterDb::open(std::shared_ptr<const db::Database> database,
                                                 std::shared_ptr<DataGen> data_gen) {
    if (!database || !data_gen) return quillo_core::fail("writer: database or data generation missing");
    auto conn = TRY_CTX("open writer connection", db::Connection::open(*database));
    return std::make_shared<WriterDb>(Private{}, std::move(database), std::move(data_gen), std::move(conn));
}

WriterGuard WriterDb::lock() { return WriterGuard(this, std::unique_lock(mutex_)); }

std::optional<WriterGuard> WriterDb::try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return WriterGuard(this, std::move(lock));
}

// ------------------------------------------------------------ ReadPool

ReadPool::ReadPool(Private, std::shared_ptr<const db::Database> database, std::shared_ptr<DataGen> data_gen)
    : database_(std::move(database)), data_gen_(std::move(data_gen)), file_(database_->path()) {}

Result<std::shared_ptr<ReadPool>> ReadPool::open(std::shared_ptr<const db::Database> database,
                                                 std::size_t size, std::shared_ptr<DataGen> data_gen) {
    if (!database || !data_gen) return quillo_core::fail("read pool: database or data generation missing");
    if (size == 0) return quillo_core::fail("read pool: size must be at least 1");
    auto pool = std::make_shared<ReadPool>(Private{}, std::move(database), std::move(data_gen));
    pool->slots_.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        auto slot = std::make_unique<Slot>();
        slot->conn = TRY_CTX(fmt::format("open reader connection {}", i), db::Connection::open(*pool->database_));
        pool->slots_.push_back(std::move(slot));
    }
    return pool;
}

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

std::size_t main_read_pool_size() {
    const unsigned n = std::thread::hardware_concurrency();
    if (n == 0) return 4;
    return std::clamp<std::size_t>(n, 4, 8);
}

// ------------------------------------------------------------ DbGate

Result<DbGate> DbGate::open(const std::string& path, const db::OpenOptions& opts, DataGen::Clock clock) {
    // Recovers a file whose log cannot be replayed after a crash mid-ALTER.
    auto database = TRY(quillo_core::database_migrations::open_database(path, opts));
    DbGate gate;
    gate.database = std::make_shared<const db::Database>(std::move(database));
    gate.data_gen = std::make_shared<DataGen>(std::move(clock));
    gate.writer = TRY(WriterDb::open(gate.database, gate.data_gen));
    gate.read_pool = TRY_CTX("main read pool", ReadPool::open(gate.database, main_read_pool_size(), gate.data_gen));
    gate.interactive_pool =
        TRY_CTX("interactive read pool", ReadPool::open(gate.database, kInteractiveReadPoolSize, gate.data_gen));
    return gate;
}

Result<bool> checkpoint_if_free(WriterDb& writer) {
    auto guard = writer.try_lock();
    if (!guard) return false;
    TRY_CTX("checkpoint", guard->conn().exec("CHECKPOINT"));
    return true;
}

}  // namespace quillo_tauri::server
