#include "core/db/data_gen.h"

#include <chrono>
#include <string>
#include <utility>

#include <sys/stat.h>

namespace quillo_core::db {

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

void DataGen::note_write(std::shared_ptr<const ChangeNotes> notes) {
    const std::int64_t now = now_ms();
    const std::int64_t previous = last_write_ms_.exchange(now, std::memory_order_acq_rel);
    // A write after a quiet spell starts a new burst.
    if (previous == 0 || now - previous > kBurstGapMs) burst_start_ms_.store(now, std::memory_order_release);
    // Logged first: whoever sees the new generation finds its entry.
    std::lock_guard lock(log_mu_);
    const std::uint64_t next = generation_.load(std::memory_order_relaxed) + 1;
    try {
        log_.push_back({next, std::move(notes)});
        if (log_.size() > kChangeLogSize) log_.pop_front();
    } catch (...) {
        log_.clear();  // no memory for the entry: no move before this one can be vouched for
    }
    generation_.store(next, std::memory_order_release);
}

void DataGen::note_writer_change(bool background, std::optional<ChangeNotes> notes) {
    // Both counts move before the generation, so a reader that sees the new
    // generation also sees them.
    if (background) background_generation_.fetch_add(1, std::memory_order_release);
    writer_write_count_.fetch_add(1, std::memory_order_release);
    // A hold that said it changed nothing is no description of what it did.
    std::shared_ptr<const ChangeNotes> described;
    try {
        if (notes && !notes->empty()) described = std::make_shared<const ChangeNotes>(std::move(*notes));
    } catch (...) {
        described = nullptr;  // no memory for the notes: the move stays, undescribed
    }
    note_write(std::move(described));
}

void DataGen::note_reader_change() { note_write(nullptr); }

void DataGen::writer_took(const Fingerprint& taken) {
    std::lock_guard lock(writer_mu_);
    recent_holds_.push_back({++holds_, taken, std::nullopt, BACKGROUND_WRITES});
    if (recent_holds_.size() > kHoldsKept) recent_holds_.pop_front();
}

void DataGen::writer_released(const Fingerprint& taken, const Fingerprint& left, bool background,
                              std::optional<ChangeNotes> notes) {
    std::lock_guard lock(writer_mu_);
    if (left != taken) note_writer_change(background, std::move(notes));
    if (!recent_holds_.empty() && !recent_holds_.back().left) {
        recent_holds_.back().left = left;
        recent_holds_.back().background = background;
    }
}

std::pair<Fingerprint, DataGen::ReaderMark> DataGen::reader_took(const std::filesystem::path& db_file) {
    std::lock_guard lock(writer_mu_);
    const bool in_hold = !recent_holds_.empty() && !recent_holds_.back().left;
    return {fingerprint_of(db_file), ReaderMark{holds_, in_hold}};
}

DataGen::ReaderMark DataGen::reader_mark() {
    std::lock_guard lock(writer_mu_);
    return {holds_, !recent_holds_.empty() && !recent_holds_.back().left};
}

bool DataGen::holds_account_for(const Fingerprint& taken, const ReaderMark& mark, const Fingerprint& now,
                                bool& all_background) const {
    all_background = true;
    // The first hold that can have changed what the reader saw: the one it
    // took the files in, or the next.
    const std::uint64_t first = mark.in_hold ? mark.holds : mark.holds + 1;
    if (first == 0 || holds_ < first) return false;  // no hold since: someone else changed the files
    if (recent_holds_.empty() || recent_holds_.front().index > first) return false;  // too many to vouch for
    const Fingerprint* at = mark.in_hold ? nullptr : &taken;
    for (const Hold& h : recent_holds_) {
        if (h.index < first) continue;
        // A change between two holds (or before the first) is no hold's.
        if (at && h.start != *at) return false;
        if (!h.left) {
            // Still held: its release moves the generation for what it did,
            // and what the reader saw of it counts as that hold does.
            if (h.start != now && !h.background) all_background = false;
            return true;
        }
        if (*h.left != h.start && !h.background) all_background = false;
        at = &*h.left;
    }
    return at && *at == now;
}

void DataGen::note_reader_release(const Fingerprint& taken, const ReaderMark& mark,
                                  const std::function<Fingerprint()>& now) {
    if (now() == taken) return;
    std::lock_guard lock(writer_mu_);
    // The generation moves either way, as for any change a reader sees; a
    // change the writer's holds account for is described as adding nothing
    // to what they say.
    std::shared_ptr<const ChangeNotes> notes;
    bool all_background = false;
    if (holds_account_for(taken, mark, now(), all_background)) {
        try {
            notes = std::make_shared<const ChangeNotes>();
        } catch (...) {
            notes = nullptr;  // no memory for the notes: the move stays, undescribed
        }
        // Moved before the generation, as a writer's own count is.
        if (all_background) background_generation_.fetch_add(1, std::memory_order_release);
    }
    note_write(std::move(notes));
}

std::optional<std::vector<std::shared_ptr<const ChangeNotes>>> DataGen::changes_between(std::uint64_t from,
                                                                                       std::uint64_t to) const {
    std::vector<std::shared_ptr<const ChangeNotes>> out;
    if (to <= from) return out;
    std::lock_guard lock(log_mu_);
    if (log_.empty() || log_.front().generation > from + 1 || log_.back().generation < to) return std::nullopt;
    for (const auto& e : log_) {
        if (e.generation <= from) continue;
        if (e.generation > to) break;
        if (!e.notes) return std::nullopt;
        out.push_back(e.notes);
    }
    return out;
}

}  // namespace quillo_core::db
