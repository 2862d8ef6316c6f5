// The data generation: how the caches built on quillo.duckdb learn that their
// copies are stale.
//
// Every guard of the database gate (core/db/gate.h) fingerprints the database
// file and its write-ahead log (`<file>.wal`) when it is taken and again when
// it is released; when they differ, the release moves the data generation,
// and the writes' timing tells whether they come in a flood.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace quillo_core::db {

// ------------------------------------------------------------ fingerprints

// What is known of one file: whether it exists, its modification time in
// nanoseconds and its size. The size catches writes that a coarse clock
// leaves with the same time.
struct FileStamp {
    bool exists = false;
    std::int64_t mtime_ns = 0;
    std::uint64_t size = 0;
    bool operator==(const FileStamp&) const = default;
};

struct Fingerprint {
    FileStamp db;
    FileStamp wal;
    bool operator==(const Fingerprint&) const = default;
};

// The fingerprint of a database file and of its write-ahead log beside it.
// An empty path or ":memory:" (no files) gives a fingerprint that never
// changes.
Fingerprint fingerprint_of(const std::filesystem::path& db_file);

// ------------------------------------------------------------ change notes

// What a write changed, as its writer knows it: `columns` of the rows of
// `table` whose `id` is in `ids`. A write described by notes changed nothing
// else, so a copy that reads none of it is still current after it.
struct ChangeNote {
    std::string table;
    std::vector<std::string> columns;
    std::vector<std::int64_t> ids;
};
using ChangeNotes = std::vector<ChangeNote>;

// ------------------------------------------------------------ data generation

// Milliseconds of the monotonic clock since the process started, plus
// 1,000,000, so that 0 is free to mean "never".
std::int64_t monotonic_ms();

// The data-generation state shared by the writer and the read pools.
class DataGen {
public:
    // Returns monotonic milliseconds (never 0); injected by tests.
    using Clock = std::function<std::int64_t()>;

    // A write this close to the previous one continues the same burst.
    static constexpr std::int64_t kBurstGapMs = 1'500;
    // A flood: the last write at most this old ...
    static constexpr std::int64_t kFloodRecentMs = 1'500;
    // ... in a burst that has lasted at least this long.
    static constexpr std::int64_t kFloodBurstMs = 3'000;

    DataGen();
    explicit DataGen(Clock clock);

    // Moves each time a released guard finds that the database files changed
    // (acquire load: what was written before the move is visible).
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
    // Moves, just before `generation`, only for changes seen by a writer
    // guard released on a thread marked by `BACKGROUND_WRITES`, and for a
    // reader's sight of changes that such holds wholly account for: a long
    // read that overlapped a background pass's commit adds no write of its
    // own, so it must not count as a foreground one.
    std::uint64_t background_generation() const {
        return background_generation_.load(std::memory_order_acquire);
    }
    // Moves, just before `generation`, for every change seen by a writer
    // guard (never for one seen by a reader guard).
    std::uint64_t writer_write_count() const {
        return writer_write_count_.load(std::memory_order_acquire);
    }
    // Monotonic milliseconds of the last write and of the start of the
    // current burst of writes; 0 before the first write.
    std::int64_t last_write_ms() const { return last_write_ms_.load(std::memory_order_acquire); }
    std::int64_t burst_start_ms() const { return burst_start_ms_.load(std::memory_order_acquire); }

    // True while writes come in a continuous burst: the last write is at most
    // 1,500 ms old and the burst has lasted at least 3,000 ms.
    bool in_flood() const;

    // The current time of this state's clock.
    std::int64_t now_ms() const { return clock_(); }

    // The release rules, applied by the guards when the fingerprint changed.
    // `notes`, when given, describe everything the released hold changed.
    void note_writer_change(bool background, std::optional<ChangeNotes> notes = std::nullopt);
    void note_reader_change();

    // The writer's holds, so that a reader can tell the writer's own
    // changes from others: a hold starts where the files were at `taken`
    // and ends where they are at `left`; a hold that changed them moves the
    // generation (as `note_writer_change`). A hold is taken as a background
    // one when `BACKGROUND_WRITES` is set on the taking thread, and counts as
    // what its release says once released.
    void writer_took(const Fingerprint& taken);
    void writer_released(const Fingerprint& taken, const Fingerprint& left, bool background,
                         std::optional<ChangeNotes> notes);

    // Where the writer's holds stood when a reader took the files.
    struct ReaderMark {
        std::uint64_t holds = 0;  // holds taken so far
        bool in_hold = false;     // the last of them not yet released
    };
    // The files as a reader takes them and the holds at that moment, read
    // together: a fingerprint read apart from the mark could fall inside a
    // hold the mark does not know of.
    std::pair<Fingerprint, ReaderMark> reader_took(const std::filesystem::path& db_file);
    // The mark alone, for a reader whose fingerprint is known otherwise.
    ReaderMark reader_mark();
    // A reader that took the files at `taken` (with `mark`) finds them at
    // `now`: when they changed, the generation moves (`note_reader_change`),
    // described as changing nothing when the writer's holds account for all
    // of it. They do when every hold since the reader took begins where the
    // one before it ended (the first where the reader found the files,
    // unless the reader took them inside it), and the last is still held or
    // left the files as the reader finds them: a reader may take the files
    // at any point of a hold, and overlap any number of them. Undescribed, a
    // reader that overlapped a described write would take out every copy
    // kept over such writes. `now` is read again under the holds' lock when
    // it differs from `taken`, so that it agrees with them. When every hold
    // that changed the files was a background one, the move counts in
    // `background_generation` too.
    void note_reader_release(const Fingerprint& taken, const ReaderMark& mark,
                             const std::function<Fingerprint()>& now);

    // How many moves of the generation keep what they changed.
    static constexpr std::size_t kChangeLogSize = 512;
    // The notes of every move of the generation after `from` up to `to`, in
    // order; none when one of those moves was not described (a reader saw
    // the files change, or a writer did not say what it wrote) or is too old
    // to be remembered.
    std::optional<std::vector<std::shared_ptr<const ChangeNotes>>> changes_between(std::uint64_t from,
                                                                                  std::uint64_t to) const;

private:
    void note_write(std::shared_ptr<const ChangeNotes> notes);

    Clock clock_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::uint64_t> background_generation_{0};
    std::atomic<std::uint64_t> writer_write_count_{0};
    std::atomic<std::int64_t> last_write_ms_{0};
    std::atomic<std::int64_t> burst_start_ms_{0};

    // The last moves of the generation and their notes (null: undescribed).
    // The generation moves under this lock, after its entry is logged.
    struct Logged {
        std::uint64_t generation;
        std::shared_ptr<const ChangeNotes> notes;
    };
    mutable std::mutex log_mu_;
    std::deque<Logged> log_;

    // Taken before `log_mu_`. The writer's last holds, in order: where each
    // started and where it left the files (none while it is held).
    struct Hold {
        std::uint64_t index;
        Fingerprint start;
        std::optional<Fingerprint> left;
        bool background = false;
    };
    static constexpr std::size_t kHoldsKept = 64;
    // Whether the holds account for the change; `all_background` tells
    // whether every one of them that changed the files was a background one.
    bool holds_account_for(const Fingerprint& taken, const ReaderMark& mark, const Fingerprint& now,
                           bool& all_background) const;
    std::mutex writer_mu_;
    std::uint64_t holds_ = 0;
    std::deque<Hold> recent_holds_;
};

// Set on a thread while it writes in the background (the reclassification
// workers), so its changes also count in `background_generation`.
extern thread_local bool BACKGROUND_WRITES;

// Sets `BACKGROUND_WRITES` on this thread for its lifetime, then restores the
// value it had before.
class BackgroundWritesScope {
public:
    explicit BackgroundWritesScope(bool on = true) : previous_(BACKGROUND_WRITES) {
        BACKGROUND_WRITES = on;
    }
    ~BackgroundWritesScope() { BACKGROUND_WRITES = previous_; }
    BackgroundWritesScope(const BackgroundWritesScope&) = delete;
    BackgroundWritesScope& operator=(const BackgroundWritesScope&) = delete;

private:
    bool previous_;
};

}  // namespace quillo_core::db
