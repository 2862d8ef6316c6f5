/*
 * Keeps what the listing has already worked out (ordered boxes, rendered cards, whole pages, key
 * texts, triage values) so that a later request at the same stamp can take it from memory. Nearly
 * every cache call locks one mutex and passes its stamp to `Stores::admit`, which refuses an older
 * stamp and, for a newer one, drops what the writes in between can have changed before anything is
 * read or stored. Boxes, cards and pages sit in `Lru` maps; key texts and triage values are single
 * shared snapshots. `KeyTexts` is filled by its add methods, closed once by `finish`, and then
 * searched by id. Values are handed out as shared pointers to const or as copies, so dropping an
 * entry never disturbs a request still using it.
 */
#include "app/review/listing_cache.h"

#include "app/review/columnar.h"
#include "app/review/record.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <list>
#include <mutex>
#include <unordered_map>

namespace quillo_tauri::server::detections {

namespace {

// Whether the key texts hold what a write of this box column changes: a
// box's breed or one of its numbers.
bool key_texts_read_box_column(std::string_view column) {
    const auto& held = full_record_split().box_number_columns;
    return column == "breed" || std::find(held.begin(), held.end(), column) != held.end();
}

// Bookkeeping of one entry beside its value: the list node, the map node
// and the key's copy.
constexpr std::size_t kEntryOverhead = 96;

// A least-recently-used map capped on entries and on bytes. `cost` is the
// size of a value; the key's size and a fixed overhead are added.
template <class K, class V>
class Lru {
public:
    Lru(std::size_t max_entries, std::size_t max_bytes) : max_entries_(max_entries), max_bytes_(max_bytes) {}

    // A hit moves its node to the front, so even a lookup changes the map and needs the owner's
    // lock. Splicing keeps list iterators valid, so `index_` needs no update. The pointer returned
    // is good until the entry is replaced or pushed out.
    const V* find(const K& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second);
        return &it->second->value;
    }

    void put(const K& key, V value, std::size_t cost) {
        // A value of 1,000 bytes under a 40-byte text key counts as 1,000 + 40 + 96 = 1,136.
        cost += key_bytes(key) + kEntryOverhead;
        // A refused value changes nothing: an earlier entry under the same key stays as it was.
        if (cost > max_bytes_ || max_entries_ == 0) return;  // would push out everything else
        // The old entry goes first, cost included; otherwise `bytes_` would count the key twice
        // and `emplace` would keep the iterator to the old node. The list node is erased before
        // the map node because `it` is what leads to it.
        if (auto it = index_.find(key); it != index_.end()) {
            bytes_ -= it->second->cost;
            order_.erase(it->second);
            index_.erase(it);
        }
        order_.push_front(Entry{key, std::move(value), cost});
        index_.emplace(key, order_.begin());
        bytes_ += cost;
        // Evicts from the least recently used end. The new entry is at the front and fits both
        // caps by itself, so the loop ends before reaching it. The map node goes first, since its
        // key is read from the list node that `pop_back` destroys.
        while (order_.size() > max_entries_ || bytes_ > max_bytes_) {
            bytes_ -= order_.back().cost;
            index_.erase(order_.back().key);
            order_.pop_back();
        }
    }

    void erase(const K& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return;
        bytes_ -= it->second->cost;
        order_.erase(it->second);
        index_.erase(it);
    }
    template <class Pred>
    void erase_if(Pred pred) {
        // The list is walked rather than the map, because erasing a list node hands back the next
        // one and leaves the recency order of the rest alone. The key lives in that node, so the
        // index is cleared of it first.
        for (auto it = order_.begin(); it != order_.end();) {
            if (!pred(it->key)) {
                ++it;
                continue;
            }
            bytes_ -= it->cost;
            index_.erase(it->key);
            it = order_.erase(it);
        }
    }

    void clear() {
        index_.clear();
        order_.clear();
        bytes_ = 0;
    }
    std::size_t size() const { return order_.size(); }
    std::size_t bytes() const { return bytes_; }

private:
    static std::size_t key_bytes(const std::string& k) { return k.size(); }
    static std::size_t key_bytes(std::int64_t) { return 0; }

    // The key is kept here as well as in `index_`, so that eviction can get from the list's end to
    // the map node. The stored cost is the full one, so what is subtracted later equals what was
    // added.
    struct Entry {
        K key;
        V value;
        std::size_t cost;
    };
    std::size_t max_entries_, max_bytes_;
    std::list<Entry> order_;
    std::unordered_map<K, typename std::list<Entry>::iterator> index_;
    std::size_t bytes_ = 0;
};

}  // namespace

// Appends a text to the arena and returns its place as an offset, which stays right when the arena
// grows and moves. With 10 bytes held, a 5-byte text gives {10, 5}. A none gives the default span,
// whose size is `kNone`; an empty text has size 0 and so stays distinct from a none.
KeyTexts::Span KeyTexts::keep(std::optional<std::string_view> text) {
    if (!text) return {};
    // Past 4 GiB of texts a span cannot count: such texts are not used.
    if (arena_.size() + text->size() >= kNone) {
        // This flag is never lowered again: `complete` answers false from here on, and
        // `photo_facts` refuses every photo.
        overflowed_ = true;
        return {};
    }
    Span s{static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(text->size())};
    arena_ += *text;
    return s;
}

KeyTexts::Span KeyTexts::keep_shared(std::string_view text) {
    if (auto it = shared_.find(std::string(text)); it != shared_.end()) return it->second;
    const Span s = keep(text);
    // A text that did not fit is not remembered, because its span reads as a none.
    if (!overflowed_) shared_.emplace(std::string(text), s);
    return s;
}

// The view points into the arena, so it lasts while this object lives and nothing more is added;
// `finish` may also move the arena.
std::optional<std::string_view> KeyTexts::view(Span s) const {
    if (s.size == kNone) return std::nullopt;
    return std::string_view(arena_).substr(s.at, s.size);
}

// Packs a photo's facts into consecutive 8-byte cells, with their kinds kept once per column. The
// photo itself is pushed last, so one refused midway is never found by a lookup, though its cells
// remain.
void KeyTexts::add_photo(std::int64_t id, const PhotoTexts& t, std::span<const quillo_core::db::Value> facts) {
    Photo photo{id, keep(t.lr_id), keep(t.lr_path), keep(t.thumbnail_path), keep(t.place_label)};
    if (!facts.empty()) {
        // The first photo with facts fixes the number of columns for all the others.
        if (fact_kinds_.empty()) fact_kinds_.assign(facts.size(), 0);
        // `fact_nulls` has 32 bits, one per column, hence the cap. The cell index must stay below
        // `kNone`, which marks a photo without facts.
        if (facts.size() != fact_kinds_.size() || facts.size() > kMaxFacts ||
            facts_.size() + facts.size() >= kNone) {
            overflowed_ = true;
            return;
        }
        photo.facts_at = static_cast<std::uint32_t>(facts_.size());
        for (std::size_t c = 0; c < facts.size(); ++c) {
            const auto& v = facts[c];
            // The kind is the variant's index: 0 none, 1 boolean, 2 integer, 3 number, otherwise
            // text. `photo_facts` switches on the same numbers, so the two must change together
            // with `db::Value`.
            const auto kind = static_cast<std::uint8_t>(v.index());
            std::uint64_t cell = 0;
            if (kind == 0) {
                // A none still takes a zero cell, so column c is always at `facts_at + c`. A none
                // in column 3 sets bit 8 and leaves the column's kind open for a later photo.
                photo.fact_nulls |= std::uint32_t{1} << c;
            } else if (fact_kinds_[c] != 0 && fact_kinds_[c] != kind) {
                overflowed_ = true;  // one column, two kinds: not ours to guess
                return;
            } else if (const bool* b = std::get_if<bool>(&v)) {
                cell = *b ? 1 : 0;
            } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
                cell = static_cast<std::uint64_t>(*i);
            } else if (const double* d = std::get_if<double>(&v)) {
                cell = std::bit_cast<std::uint64_t>(*d);
            } else if (const auto* text = std::get_if<std::string>(&v)) {
                const Span span = keep_shared(*text);
                // Offset in the high half, length in the low: a 7-byte text at 100 is stored as
                // (100 << 32) | 7.
                cell = (std::uint64_t{span.at} << 32) | span.size;
            } else {
                overflowed_ = true;
                return;
            }
            if (kind != 0) fact_kinds_[c] = kind;
            facts_.push_back(cell);
        }
    }
    photos_.push_back(photo);
}

// Needs `finish` to have sorted the photos. `out` must have exactly one place per column, or
// nothing is written and the answer is false.
bool KeyTexts::photo_facts(std::int64_t id, std::span<quillo_core::db::Value> out) const {
    auto it = std::lower_bound(photos_.begin(), photos_.end(), id, [](const Photo& p, std::int64_t k) { return p.id < k; });
    if (overflowed_ || it == photos_.end() || it->id != id || it->facts_at == kNone || out.size() != fact_kinds_.size())
        return false;
    for (std::size_t c = 0; c < out.size(); ++c) {
        const std::uint64_t cell = facts_[it->facts_at + c];
        // The null bit is tested before the kind, since a none's zero cell would otherwise come
        // back as false, 0 or an empty text.
        if (it->fact_nulls & (std::uint32_t{1} << c)) {
            out[c] = std::monostate{};
            continue;
        }
        switch (fact_kinds_[c]) {
            case 1: out[c] = cell != 0; break;
            case 2: out[c] = static_cast<std::int64_t>(cell); break;
            case 3: out[c] = std::bit_cast<double>(cell); break;
            // Texts land here. A column whose kind is still 0 held nothing but nones, so the null
            // test above has already dealt with it.
            default: {
                const Span span{static_cast<std::uint32_t>(cell >> 32), static_cast<std::uint32_t>(cell)};
                // Copied out of the arena, so the value may outlive this object.
                out[c] = std::string(*view(span));
            }
        }
    }
    return true;
}

void KeyTexts::add_breed(std::int64_t box, std::string_view breed) { breeds_.push_back({box, keep(breed)}); }

// Packs like `add_photo`, but into 4-byte cells and with a flag of its own: one number that does
// not fit gives up the numbers of every box, while photos and breeds stay usable.
void KeyTexts::add_box_numbers(std::int64_t box, std::span<const quillo_core::db::Value> numbers) {
    if (boxes_unusable_) return;
    if (box_kinds_.empty()) box_kinds_.assign(numbers.size(), 0);
    // The same limits as for facts: 32 null bits, and an index that fits 32 bits.
    if (numbers.size() != box_kinds_.size() || numbers.size() > kMaxFacts ||
        box_cells_.size() + numbers.size() >= kNone) {
        boxes_unusable_ = true;
        return;
    }
    BoxNumbers row{box, static_cast<std::uint32_t>(box_cells_.size()), 0};
    for (std::size_t c = 0; c < numbers.size(); ++c) {
        const auto& v = numbers[c];
        const auto kind = static_cast<std::uint8_t>(v.index());
        std::uint32_t cell = 0;
        bool fits = true;
        if (kind == 0) {
            row.nulls |= std::uint32_t{1} << c;
        } else if (box_kinds_[c] != 0 && box_kinds_[c] != kind) {
            fits = false;
        } else if (const bool* b = std::get_if<bool>(&v)) {
            cell = *b ? 1 : 0;
        } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
            // 3,000,000,000 is refused here. A -1 is kept as the bits 0xFFFFFFFF and gets its sign
            // back in `box_numbers`.
            fits = *i >= INT32_MIN && *i <= INT32_MAX;
            cell = static_cast<std::uint32_t>(static_cast<std::int32_t>(*i));
        } else if (const double* d = std::get_if<double>(&v)) {
            // Bit for bit, so that a NaN's payload and a negative zero come
            // back as they were read.
            const float f = static_cast<float>(*d);
            // 0.5 passes. The double 0.1 does not, because it comes back from a float as about
            // 0.1000000015.
            fits = std::bit_cast<std::uint64_t>(static_cast<double>(f)) == std::bit_cast<std::uint64_t>(*d);
            cell = std::bit_cast<std::uint32_t>(f);
        } else {
            fits = false;
        }
        if (!fits) {
            boxes_unusable_ = true;
            return;
        }
        if (kind != 0) box_kinds_[c] = kind;
        box_cells_.push_back(cell);
    }
    boxes_.push_back(row);
}

// A false answer leaves `out` untouched, because every check comes before the first write. Like
// the other lookups it relies on the order made by `finish`.
bool KeyTexts::box_numbers(std::int64_t box, std::span<quillo_core::db::Value> out) const {
    if (boxes_unusable_ || out.size() != box_kinds_.size()) return false;
    auto it = std::lower_bound(boxes_.begin(), boxes_.end(), box, [](const BoxNumbers& b, std::int64_t k) { return b.box < k; });
    if (it == boxes_.end() || it->box != box) return false;
    for (std::size_t c = 0; c < out.size(); ++c) {
        const std::uint32_t cell = box_cells_[it->at + c];
        if (it->nulls & (std::uint32_t{1} << c)) {
            out[c] = std::monostate{};
            continue;
        }
        switch (box_kinds_[c]) {
            case 1: out[c] = cell != 0; break;
            // Through the signed 32-bit type first; widening the unsigned cell directly would turn
            // -1 into 4,294,967,295.
            case 2: out[c] = std::int64_t{static_cast<std::int32_t>(cell)}; break;
            default: out[c] = static_cast<double>(std::bit_cast<float>(cell)); break;
        }
    }
    return true;
}

// Sorts the three tables by id for the binary searches. Cells and arena stay where they are, since
// each row carries its own offsets. An id should be added once: with duplicates, which row answers
// is not defined.
void KeyTexts::finish() {
    std::sort(photos_.begin(), photos_.end(), [](const Photo& a, const Photo& b) { return a.id < b.id; });
    std::sort(breeds_.begin(), breeds_.end(), [](const Breed& a, const Breed& b) { return a.box < b.box; });
    std::sort(boxes_.begin(), boxes_.end(), [](const BoxNumbers& a, const BoxNumbers& b) { return a.box < b.box; });
    photos_.shrink_to_fit();
    breeds_.shrink_to_fit();
    if (boxes_unusable_) {
        // With the flag set no lookup reads these any more, so they are emptied before the
        // shrinking below.
        boxes_ = {};
        box_cells_ = {};
    }
    boxes_.shrink_to_fit();
    box_cells_.shrink_to_fit();
    facts_.shrink_to_fit();
    // Needed only by `keep_shared` while adding. `bytes` does not count this map, so its figure is
    // meant for after `finish`.
    shared_ = {};
    arena_.shrink_to_fit();
}

// An outer none means the photo is unknown; a none inside means that its column was NULL. The
// views point into this object, so the caller must keep it alive while using them, and must check
// `complete` first.
std::optional<KeyTexts::PhotoTexts> KeyTexts::photo(std::int64_t id) const {
    auto it = std::lower_bound(photos_.begin(), photos_.end(), id, [](const Photo& p, std::int64_t k) { return p.id < k; });
    if (it == photos_.end() || it->id != id) return std::nullopt;
    return PhotoTexts{view(it->lr_id), view(it->lr_path), view(it->thumbnail_path), view(it->place_label)};
}

std::optional<std::string_view> KeyTexts::breed(std::int64_t box) const {
    auto it = std::lower_bound(breeds_.begin(), breeds_.end(), box, [](const Breed& b, std::int64_t k) { return b.box < k; });
    if (it == breeds_.end() || it->box != box) return std::nullopt;
    return view(it->breed);
}

std::size_t KeyTexts::bytes() const {
    // Capacities rather than sizes, because reserved room takes memory too.
    return sizeof(*this) + arena_.capacity() + photos_.capacity() * sizeof(Photo) + breeds_.capacity() * sizeof(Breed) +
           facts_.capacity() * sizeof(std::uint64_t) + fact_kinds_.capacity() +
           boxes_.capacity() * sizeof(BoxNumbers) + box_cells_.capacity() * sizeof(std::uint32_t) +
           box_kinds_.capacity();
}

// Everything held belongs to the one stamp in `held`. `admit` and `forget_written` take no lock
// themselves: the caller must hold `mu` from `admit` until it has read or stored its value.
struct ListingCache::Stores {
    Stores(const ListingCacheLimits& l, ListingChanges c)
        : changes(std::move(c)),
          boxes(l.id_lists, l.id_list_bytes),
          cards(l.cards, l.card_bytes),
          pages(l.pages, l.page_bytes) {}

    // True when `stamp` may use the stores: the one they hold, or a newer one,
    // which first takes out what the writes in between can have changed.
    // Both parts of a stamp only ever grow.
    bool admit(const ListingStamp& stamp) {
        if (stamp == held) return true;
        // Older in either part is enough to be refused: with generation 7 and numbers 2 held, a
        // stamp of 8 and 1 gets nothing and changes nothing.
        if (stamp.generation < held.generation || stamp.numbers < held.numbers) return false;
        // The change notes cover database writes, not the species-number table, so a new version
        // of that empties everything. `forget_written` is asked only when the numbers match, and
        // its false means that nothing was taken out yet.
        if (stamp.numbers != held.numbers || !forget_written(held.generation, stamp.generation)) {
            boxes.clear();
            cards.clear();
            pages.clear();
            key_texts.reset();
            triage.reset();
        }
        // Reads move the stamp forward as well as puts, so a slower request that still carries the
        // previous stamp is refused from now on.
        held = stamp;
        return true;
    }

    // Takes out what the described writes after `from` up to `to` touched;
    // false, with nothing done, when they are not all described or one
    // wrote elsewhere than in boxes.
    bool forget_written(std::uint64_t from, std::uint64_t to) {
        if (!changes) return false;
        // Called with `mu` held, so the callback must not call back into this cache: the mutex is
        // not recursive.
        const auto notes = changes(from, to);
        if (!notes) return false;
        std::vector<std::string_view> columns;
        // All notes are checked before anything is erased, so that returning false never leaves
        // the stores half cleared.
        for (const auto& list : *notes)
            for (const auto& note : *list) {
                if (note.table != "detections") return false;
                for (const auto& c : note.columns) {
                    // The order and the photo join of every list.
                    if (c == "id" || c == "image_id" || c == "created_at") return false;
                    columns.push_back(c);
                }
            }
        // A written box loses its card whichever column was written.
        for (const auto& list : *notes)
            for (const auto& note : *list)
                for (const auto id : note.ids) cards.erase(id);
        if (std::any_of(columns.begin(), columns.end(), key_texts_read_box_column)) key_texts.reset();
        if (std::any_of(columns.begin(), columns.end(), triage_reads_box_column)) triage.reset();
        // A filter that names none of the columns written lists the same boxes.
        boxes.erase_if([&](const std::string& key) {
            // A plain substring search, which can drop too much but not too little as long as keys
            // spell out their columns: a write to `state` also drops a list whose key merely has
            // that word inside a longer name or a value.
            return std::any_of(columns.begin(), columns.end(),
                               [&](std::string_view c) { return key.find(c) != std::string::npos; });
        });
        pages.clear();  // pages are quickly made again from the cards
        return true;
    }

    ListingChanges changes;
    // Mutable so that the const methods can lock it.
    mutable std::mutex mu;
    ListingStamp held;
    Lru<std::string, std::shared_ptr<const ListedBoxes>> boxes;
    Lru<std::int64_t, std::shared_ptr<const Card>> cards;
    Lru<std::string, std::shared_ptr<const std::string>> pages;
    std::shared_ptr<const KeyTexts> key_texts;
    // Not reset when `key_texts` is dropped: `key_texts_put_since` asks when texts were last put,
    // not whether they are still held.
    std::optional<std::chrono::steady_clock::time_point> key_texts_put;
    std::shared_ptr<const TriageSnapshot> triage;
    // Meaningful only while `triage` is set; `use` reports 0 otherwise, so dropping the snapshot
    // need not reset it.
    std::size_t triage_bytes = 0;
};

// The stores are made even for a disabled cache, because `use` and `key_texts_put_since` read them
// without looking at `enabled_`.
ListingCache::ListingCache(bool enabled, ListingCacheLimits limits, ListingChanges changes)
    : enabled_(enabled), stores_(std::make_unique<Stores>(limits, std::move(changes))) {}

// Defined here because `Stores` is incomplete in the header, and destroying the `unique_ptr` needs
// the whole type.
ListingCache::~ListingCache() = default;

bool ListingCache::can_serve(std::string_view path) { return !path.empty() && path != ":memory:"; }

std::optional<std::string> ListingCache::page(const ListingStamp& stamp, const std::string& key) {
    if (!enabled_) return std::nullopt;
    std::shared_ptr<const std::string> body;
    {
        std::lock_guard lock(stores_->mu);
        if (!stores_->admit(stamp)) return std::nullopt;
        // Taking a share of the text under the lock keeps it alive if another thread pushes the
        // page out before the copy below.
        if (auto* hit = stores_->pages.find(key)) body = *hit;
    }
    if (!body) return std::nullopt;
    return *body;  // copied outside the lock
}

void ListingCache::put_page(const ListingStamp& stamp, const std::string& key, std::string body) {
    if (!enabled_) return;
    // Allocated before the lock is taken, to keep the locked part short.
    auto shared = std::make_shared<const std::string>(std::move(body));
    std::lock_guard lock(stores_->mu);
    if (!stores_->admit(stamp)) return;
    stores_->pages.put(key, shared, shared->size());
}

std::shared_ptr<const ListedBoxes> ListingCache::boxes(const ListingStamp& stamp, const std::string& key) {
    if (!enabled_) return nullptr;
    std::lock_guard lock(stores_->mu);
    if (!stores_->admit(stamp)) return nullptr;
    auto* hit = stores_->boxes.find(key);
    return hit ? *hit : nullptr;
}

void ListingCache::put_boxes(const ListingStamp& stamp, const std::string& key,
                             std::shared_ptr<const ListedBoxes> boxes) {
    if (!enabled_ || !boxes) return;
    // Taken before the pointer is moved into `put`, since the order in which arguments are
    // evaluated is not fixed. 1,000 boxes of two 64-bit ids cost 16,000 bytes.
    const std::size_t cost = boxes->size() * sizeof(ListedBox);
    std::lock_guard lock(stores_->mu);
    if (!stores_->admit(stamp)) return;
    stores_->boxes.put(key, std::move(boxes), cost);
}

std::vector<std::shared_ptr<const Card>> ListingCache::cards(const ListingStamp& stamp,
                                                             std::span<const ListedBox> ids) {
    // Sized up front, so the result matches `ids` place for place even when the cache is disabled
    // or the stamp refused; the caller then sees all nulls.
    std::vector<std::shared_ptr<const Card>> out(ids.size());
    if (!enabled_) return out;
    std::lock_guard lock(stores_->mu);
    if (!stores_->admit(stamp)) return out;
    for (std::size_t k = 0; k < ids.size(); ++k)
        if (auto* hit = stores_->cards.find(ids[k].id)) out[k] = *hit;
    return out;
}

// Null cards are skipped, but a card with `listed` false is stored like any other, so that a box
// without a record is also remembered.
void ListingCache::put_cards(const ListingStamp& stamp,
                             std::vector<std::pair<std::int64_t, std::shared_ptr<const Card>>> cards) {
    if (!enabled_) return;
    std::lock_guard lock(stores_->mu);
    if (!stores_->admit(stamp)) return;
    for (auto& [id, card] : cards)
        if (card) {
            const std::size_t cost = sizeof(Card) + card->full.size() + card->compact.size();
            stores_->cards.put(id, std::move(card), cost);
        }
}

std::shared_ptr<const KeyTexts> ListingCache::key_texts(const ListingStamp& stamp) {
    if (!enabled_) return nullptr;
    std::lock_guard lock(stores_->mu);
    if (!stores_->admit(stamp)) return nullptr;
    return stores_->key_texts;
}

void ListingCache::put_key_texts(const ListingStamp& stamp, std::shared_ptr<const KeyTexts> texts) {
    if (!enabled_ || !texts) return;
    std::lock_guard lock(stores_->mu);
    // Noted before the stamp is judged, so texts that arrive too late to be kept still count as a
    // recent reading for `key_texts_put_since`.
    stores_->key_texts_put = std::chrono::steady_clock::now();
    if (!stores_->admit(stamp)) return;
    stores_->key_texts = std::move(texts);
}

// False until the first put; a disabled cache always answers false, because `put_key_texts`
// returns before noting the time.
bool ListingCache::key_texts_put_since(std::chrono::steady_clock::time_point since) const {
    std::lock_guard lock(stores_->mu);
    return stores_->key_texts_put && *stores_->key_texts_put >= since;
}

std::shared_ptr<const TriageSnapshot> ListingCache::triage_snapshot(const ListingStamp& stamp) {
    if (!enabled_) return nullptr;
    std::lock_guard lock(stores_->mu);
    if (!stores_->admit(stamp)) return nullptr;
    return stores_->triage;
}

void ListingCache::put_triage_snapshot(const ListingStamp& stamp, std::shared_ptr<const TriageSnapshot> snapshot) {
    if (!enabled_ || !snapshot) return;
    // Measured before the lock and before the pointer is moved away, then kept for `use`.
    const std::size_t bytes = triage_snapshot_bytes(*snapshot);
    std::lock_guard lock(stores_->mu);
    if (!stores_->admit(stamp)) return;
    stores_->triage = std::move(snapshot);
    stores_->triage_bytes = bytes;
}

ListingCacheUse ListingCache::use() const {
    std::lock_guard lock(stores_->mu);
    // Filled by position, so the values must follow the field order of `ListingCacheUse`. No stamp
    // is admitted here, so asking for the figures never empties anything.
    return {stores_->boxes.size(),
            stores_->boxes.bytes(),
            stores_->cards.size(),
            stores_->cards.bytes(),
            stores_->pages.size(),
            stores_->pages.bytes(),
            stores_->key_texts ? stores_->key_texts->bytes() : 0,
            stores_->triage ? stores_->triage_bytes : 0};
}

}  // namespace quillo_tauri::server::detections
