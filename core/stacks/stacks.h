// The burst stacks of the whole collection: the facts of every photo from
// the application database and the Lightroom Classic catalogs, grouped by
// `bursts::group` and indexed for the routes. Only the user's exclusions
// and covers are stored; the rest is recomputed whenever something that
// feeds it changes (see the cache key in app/stacks).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/db/duckdb.h"
#include "core/stacks/bursts.h"
#include "core/support/error.h"
#include "core/support/guarded.h"

namespace quillo_core::stacks {

using bursts::Stack;

// The stack settings, shared by the server state: the settings route writes
// them while readers read without a lock.
struct StackSettings {
    std::atomic<std::int64_t> gap_ms{500};  // always within 50..5000
    std::atomic<bool> enabled{true};

    StackSettings() = default;
    StackSettings(const StackSettings& o) : gap_ms(o.gap_ms.load()), enabled(o.enabled.load()) {}
    StackSettings& operator=(const StackSettings& o) {
        gap_ms = o.gap_ms.load();
        enabled = o.enabled.load();
        return *this;
    }

    // "stacks_enabled" exactly "1" (default on); "stack_gap_ms" as a signed
    // decimal (500 when it does not parse), clamped to 50..5000.
    static StackSettings load(db::Connection& conn);
};

// The gap a setting text stands for: 500 unless it parses, then clamped.
std::int64_t gap_from_text(std::string_view text);

// Hash and equality over any text form, so the maps below are searched by
// a view or a string of any allocator.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct TextEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// Built once, then shared read-only. A large library gives hundreds of
// thousands of map entries: they live in arenas of the index (one per map
// family, as they are filled side by side), so building and dropping an
// index costs a few large allocations, not one per entry and text.
struct StackIndex {
    template <class V>
    using TextMap = std::pmr::unordered_map<std::pmr::string, V, TextHash, TextEq>;

    StackIndex();

    std::shared_ptr<std::pmr::monotonic_buffer_resource> member_arena;  // by_member's entries
    std::shared_ptr<std::pmr::monotonic_buffer_resource> photo_arena;   // catalog_of's and animal_count_of's
    std::vector<Stack> stacks;
    TextMap<std::size_t> by_member;  // member -> position in `stacks`
    TextMap<std::pmr::string> catalog_of;  // every photo that took part
    TextMap<std::uint32_t> animal_count_of;

    const Stack* stack_of(std::string_view lr_id) const;
};

struct StackCache {
    // The one cached index and the key it was computed for.
    Guarded<std::optional<std::pair<std::string, std::shared_ptr<const StackIndex>>>> slot;
    Guarded<std::optional<std::string>> last_failure;
    std::atomic<bool> align_running{false};

    // True when the message differs from the last one noted (so it reaches
    // the durable log once until a success clears it).
    bool note_failure(const std::string& message);
};

// The facts of one catalog photo, keyed by its global id (its lr_id). The
// texts are views into the `CatalogFacts` that holds the entry.
struct LrcatFacts {
    std::optional<std::string_view> capture_time;
    std::optional<std::string_view> stack_id;
    std::optional<std::string_view> model;      // its trimmed text is not empty
    std::optional<std::string_view> serial;     // from serial_key
    std::optional<std::string_view> file_name;  // not empty
    std::int64_t position = 0;
};

// Every photo's facts of one catalog file. A catalog holds a few hundred
// thousand photos: their texts live in one arena that grows in large
// blocks and goes at once, never a text at a time.
class CatalogFacts {
public:
    CatalogFacts();
    const LrcatFacts* find(std::string_view lr_id) const;
    std::size_t size() const { return entries_.size(); }

private:
    friend std::optional<CatalogFacts> read_lrcat_facts(const std::string& path);
    std::string_view keep(std::string_view text);
    // The entry of a photo; `hint` is tried first, as the catalog's queries
    // meet the photos in the same order.
    LrcatFacts* find_from(std::string_view lr_id, std::size_t& hint);

    std::unique_ptr<std::pmr::monotonic_buffer_resource> arena_;
    // The texts of the model and serial queries, read on a second thread.
    std::unique_ptr<std::pmr::monotonic_buffer_resource> side_arena_;
    std::vector<std::pair<std::string_view, LrcatFacts>> entries_;  // in first-seen order
    std::pmr::unordered_map<std::string_view, std::uint32_t> at_;    // id -> position in entries_
};

struct CatalogFile {
    std::string name;
    std::string path;
};

// The Lightroom Classic catalogs and "path:M1:M2;" per catalog: the
// modification times in ms of the file and of its "-wal" (0 when missing).
// A failing listing gives no catalogs.
std::pair<std::vector<CatalogFile>, std::string> lrcat_fingerprint(db::Connection& conn);

// The facts of one catalog file read through its three queries; a catalog
// that does not open gives none, a query that does not prepare adds nothing.
std::optional<CatalogFacts> read_lrcat_facts(const std::string& path);

// Every photo's facts grouped and indexed; the database's error text when
// its query fails.
Result<StackIndex> compute(db::Connection& conn, std::int64_t gap_ms, float threshold);

// Marks the catalog's metadata as written by the current revision; a failed
// write is logged and left.
void mark_meta_rev(db::Connection& conn, std::string_view catalog);

// The revision `mark_meta_rev` writes.
inline constexpr std::int64_t kCurrentMetaRev = 2;

// Whether the interface should introduce stacks: only while they are on by
// their default and the introduction was not seen.
bool stacks_intro_due(db::Connection& conn, bool enabled);

// How a decision on a frame follows to a frame the expansion added.
enum class StackFollow { SameCount, OtherCount };

// Appends to `lr_ids` the other members of their stacks, in the order first
// seen, and returns the mark of each added frame.
std::map<std::string, StackFollow, std::less<>> expand_with(const StackIndex& index,
                                                             std::vector<std::string>& lr_ids);

}  // namespace quillo_core::stacks
