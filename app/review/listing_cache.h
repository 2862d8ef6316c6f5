// What pages of GET /detections are made of, kept between requests: the
// ordered boxes of each filter, the rendered record ("card") of each box,
// and whole rendered pages.
//
// Everything held was computed at one stamp: the database generation and
// the version of the species-number table. A request carries the stamp it
// read before it read any data; a newer stamp empties the cache, so a page
// read after a write never comes from before it. A request with an older
// stamp neither reads nor fills the cache.
//
// When every write between the two stamps said what it changed (rows of
// `detections` and their columns; see `db::WriterGuard::describe`), only
// what those writes can have changed goes: the cards of the rows written,
// the box lists whose filter names a column written, and the pages. A write
// that said nothing, or to another table, still empties everything.
//
// Each of the three stores is least-recently-used with a cap on entries and
// one on bytes; the defaults hold at most 32 + 96 + 24 = 152 MB. Beside them
// sit the key texts, the photos' facts and the boxes' numbers (see
// `KeyTexts`), about 300 bytes a photo and 60 a box (86 MiB at 200,000
// photos and 500,000 boxes), and the copy of
// every box's triage values (see `TriageSnapshot`), about 80 bytes a box and
// a photo (54 MiB there).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/db/data_gen.h"
#include "core/db/duckdb.h"

namespace quillo_tauri::server::detections {

class TriageSnapshot;

struct ListingStamp {
    std::uint64_t generation = 0;  // the database's data generation
    std::uint64_t numbers = 0;     // the species-number table's version
    bool operator==(const ListingStamp&) const = default;
};

// A listed box and the photo it sits on.
struct ListedBox {
    std::int64_t id = 0;
    std::int64_t image_id = 0;
};
using ListedBoxes = std::vector<ListedBox>;

// A box's full and compact records as reply text. A box whose row makes no
// record (no photo identifier, no animal class) has `listed` false and is
// left out of pages, as an uncached listing leaves it out.
struct Card {
    bool listed = false;
    std::string full;
    std::string compact;
};

// The texts of a card that DuckDB reads slowest by key, held for every photo
// and box: each photo's identifier, two paths and place label, and each
// box's breed. Texts unique to each row are stored compressed in long runs
// that a read by key decodes from their start (about 50 us a row and
// column in a library of 200,000 photos, where the page's other columns
// cost a few us), and the place label is worked out by a pattern. Breeds
// are few, so only the boxes that have one are held.
//
// Beside them, each photo's other columns of the record ("facts": camera,
// capture, catalog and place columns), so that a page reads its photos from
// memory and only its boxes by key: a read by key costs about 2 ms a
// statement before any column (the key list is joined), and each float
// column decodes a whole vector for every row. Texts are kept once however
// many photos share them; each photo holds 8 bytes a column.
//
// And each box's numbers (its float and whole-number columns of the record,
// `RecordSplit::box_numbers`), for the same reason: 4 bytes a column, about
// 29 MiB at 500,000 boxes.
class KeyTexts {
public:
    struct PhotoTexts {
        std::optional<std::string_view> lr_id, lr_path, thumbnail_path, place_label;
    };
    // Rows in any order; a NULL is a none. `facts` are the photo's values
    // in the same column order for every photo (none: the photo has none
    // held); values of a kind other than none, a boolean, an integer, a
    // number or a text, or a column whose kind changes from photo to photo,
    // leave the facts unusable (`complete` false).
    void add_photo(std::int64_t id, const PhotoTexts& texts, std::span<const quillo_core::db::Value> facts = {});
    void add_breed(std::int64_t box, std::string_view breed);
    // A box's numbers, in the same column order for every box: each a none,
    // a boolean, a whole number of 32 bits or a number a float holds
    // exactly. Anything else, or a column whose kind changes from box to
    // box, leaves every box's numbers unusable (`box_numbers` answers false)
    // without touching the rest.
    void add_box_numbers(std::int64_t box, std::span<const quillo_core::db::Value> numbers);
    // Orders what was added for the lookups; nothing may be added after.
    void finish();

    // None when the photo was not read (it came after the texts were).
    std::optional<PhotoTexts> photo(std::int64_t id) const;
    // The photo's facts written into `out` (as many as were added); false
    // when the photo was not read or has none held.
    bool photo_facts(std::int64_t id, std::span<quillo_core::db::Value> out) const;
    // None when the box has no breed.
    std::optional<std::string_view> breed(std::int64_t box) const;
    // The box's numbers written into `out` (as many as were added); false
    // when the box was not read or the numbers are unusable.
    bool box_numbers(std::int64_t box, std::span<quillo_core::db::Value> out) const;
    // False when the boxes' numbers are unusable: no box then has them.
    bool holds_box_numbers() const { return !boxes_unusable_; }
    std::size_t bytes() const;
    // False when the texts were too many to hold (over 4 GiB): they are
    // then not to be used.
    bool complete() const { return !overflowed_; }

private:
    static constexpr std::uint32_t kNone = UINT32_MAX;
    struct Span {
        std::uint32_t at = 0;
        std::uint32_t size = kNone;
    };
    Span keep(std::optional<std::string_view> text);
    // The same text kept once (facts repeat from photo to photo).
    Span keep_shared(std::string_view text);
    std::optional<std::string_view> view(Span s) const;
    struct Photo {
        std::int64_t id;
        Span lr_id, lr_path, thumbnail_path, place_label;
        std::uint32_t facts_at = kNone;  // index of the first in `facts_`
        std::uint32_t fact_nulls = 0;    // a bit for each fact that is none
    };
    static constexpr std::size_t kMaxFacts = 32;
    struct Breed {
        std::int64_t box;
        Span breed;
    };
    std::string arena_;
    bool overflowed_ = false;
    std::vector<Photo> photos_;
    std::vector<Breed> breeds_;
    struct BoxNumbers {
        std::int64_t box;
        std::uint32_t at;     // index of the first in `box_cells_`
        std::uint32_t nulls;  // a bit for each number that is none
    };
    std::vector<BoxNumbers> boxes_;
    // Each box's numbers, `box_kinds_.size()` cells of 4 bytes: a float's
    // bits, a whole number, a boolean as 0 or 1.
    std::vector<std::uint32_t> box_cells_;
    std::vector<std::uint8_t> box_kinds_;  // as `fact_kinds_`
    bool boxes_unusable_ = false;
    // Each photo's facts, `fact_kinds_.size()` cells of 8 bytes: the bits
    // of an integer or a number, a boolean as 0 or 1, a text's span.
    std::vector<std::uint64_t> facts_;
    std::vector<std::uint8_t> fact_kinds_;  // the value's index in `db::Value`; 0 until one is seen
    std::unordered_map<std::string, Span> shared_;  // while adding
};

struct ListingCacheLimits {
    std::size_t id_lists = 8;
    std::size_t id_list_bytes = std::size_t{32} << 20;  // 16 bytes a box: two lists of a 1M-box library
    std::size_t cards = 40'000;
    std::size_t card_bytes = std::size_t{96} << 20;
    std::size_t pages = 128;
    std::size_t page_bytes = std::size_t{24} << 20;
};

// What the stores hold now.
struct ListingCacheUse {
    std::size_t id_lists = 0, id_list_bytes = 0;
    std::size_t cards = 0, card_bytes = 0;
    std::size_t pages = 0, page_bytes = 0;
    std::size_t key_text_bytes = 0;
    std::size_t triage_bytes = 0;
};

// The notes of the generation moves after `from` up to `to` (as
// `db::DataGen::changes_between` gives them); none when not all are known.
using ListingChanges = std::function<std::optional<std::vector<std::shared_ptr<const quillo_core::db::ChangeNotes>>>(
    std::uint64_t from, std::uint64_t to)>;

class ListingCache {
public:
    // A cache that never holds anything when `enabled` is false. Without
    // `changes`, every newer generation empties it.
    explicit ListingCache(bool enabled, ListingCacheLimits limits = {}, ListingChanges changes = {});
    ~ListingCache();
    ListingCache(const ListingCache&) = delete;
    ListingCache& operator=(const ListingCache&) = delete;

    // Whether a database at `path` can back a cache: one in memory has no
    // files, so its generation never moves and a copy could not be known
    // stale.
    static bool can_serve(std::string_view path);

    bool enabled() const { return enabled_; }

    std::optional<std::string> page(const ListingStamp& stamp, const std::string& key);
    void put_page(const ListingStamp& stamp, const std::string& key, std::string body);

    // `key` holds the filter's SQL text: a list survives a described write
    // unless its key names a column written.
    std::shared_ptr<const ListedBoxes> boxes(const ListingStamp& stamp, const std::string& key);
    void put_boxes(const ListingStamp& stamp, const std::string& key, std::shared_ptr<const ListedBoxes> boxes);

    // The cards of `ids`, in their order; null where none is held.
    std::vector<std::shared_ptr<const Card>> cards(const ListingStamp& stamp, std::span<const ListedBox> ids);
    void put_cards(const ListingStamp& stamp,
                   std::vector<std::pair<std::int64_t, std::shared_ptr<const Card>>> cards);

    // The key texts held for `stamp`, if any. They survive writes that
    // touch neither `images` nor the breed of a box.
    std::shared_ptr<const KeyTexts> key_texts(const ListingStamp& stamp);
    void put_key_texts(const ListingStamp& stamp, std::shared_ptr<const KeyTexts> texts);
    // Whether key texts were put at or after `since`: a burst of writes
    // that each take them out would otherwise have them read again for
    // every page.
    bool key_texts_put_since(std::chrono::steady_clock::time_point since) const;

    // The copy of the triage values held for `stamp`, if any. It survives
    // writes that touch no column it holds (`triage_reads_box_column`).
    std::shared_ptr<const TriageSnapshot> triage_snapshot(const ListingStamp& stamp);
    void put_triage_snapshot(const ListingStamp& stamp, std::shared_ptr<const TriageSnapshot> snapshot);

    ListingCacheUse use() const;

private:
    struct Stores;
    bool enabled_;
    std::unique_ptr<Stores> stores_;
};

}  // namespace quillo_tauri::server::detections
