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
// one on bytes; the defaults hold at most 32 + 96 + 24 = 152 MB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/data_gen.h"

namespace quillo_tauri::server::detections {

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

    ListingCacheUse use() const;

private:
    struct Stores;
    bool enabled_;
    std::unique_ptr<Stores> stores_;
};

}  // namespace quillo_tauri::server::detections
