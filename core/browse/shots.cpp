/*
 * Turns grid rows, one per box, into shots, one per photo, and counts distinct species. Rows are
 * read by column position, grouped by photo and put in box order; a representative row then
 * supplies the photo's own fields and sort keys, and photos are ordered and cut to the limit
 * before shots are built. The species counts take another path: they read as little of the
 * candidate JSON as they can and share large inputs over threads. A row keeps its parsed
 * candidates once made, so two threads must not read the same row.
 */
#include "core/browse/shots.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <numeric>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/review/collections/binomial.h"
#include "core/review/collections/detection_taxonomy.h"
#include "core/taxonomy/species_current.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_core::browse {

namespace {

using nlohmann::json;
using quillo_core::taxonomy::trim_unicode;

// ------------------------------------------------------------ reading a row

bool is_text_or_null(const db::Value& v) {
    return std::holds_alternative<std::string>(v) || std::holds_alternative<std::monostate>(v);
}

std::optional<std::string> text_at(const db::Row& r, std::size_t col) {
    if (const auto* s = std::get_if<std::string>(&r.at(col))) return *s;
    return std::nullopt;
}

// Whole numbers arrive as a different type from floating ones, so both are accepted; anything
// else, NULL included, gives none.
std::optional<double> number_at(const db::Row& r, std::size_t col) {
    const db::Value& v = r.at(col);
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    return std::nullopt;
}

std::optional<float> f32_at(const db::Row& r, std::size_t col) {
    if (auto d = number_at(r, col)) return static_cast<float>(*d);
    return std::nullopt;
}

std::optional<std::int64_t> int_at(const db::Row& r, std::size_t col) {
    if (const auto* i = std::get_if<std::int64_t>(&r.at(col))) return *i;
    return std::nullopt;
}

std::optional<bool> bool_at(const db::Row& r, std::size_t col) {
    if (const auto* b = std::get_if<bool>(&r.at(col))) return *b;
    return std::nullopt;
}

// NULL, zero and negative values become 0, which also keeps a negative number from wrapping to a
// huge unsigned one.
std::uint64_t version_at(const db::Row& r, std::size_t col) {
    const auto v = int_at(r, col);
    return v && *v > 0 ? static_cast<std::uint64_t>(*v) : 0;
}

// ------------------------------------------------------------ candidates

bool is_decided(std::string_view state) { return state == "validated" || state == "overridden"; }

// The pointer leads into the parse that `raw` keeps, so it is valid only while that row lives and
// is not moved or assigned to. Null when the list is empty or its first element is not an object.
const json* top_candidate(const ShotRaw& raw) {
    const json& list = raw.parsed_candidates();
    if (list.empty() || !list[0].is_object()) return nullptr;
    return &list[0];
}

const json* top_taxonomy(const ShotRaw& raw) {
    const json* top = top_candidate(raw);
    if (!top) return nullptr;
    auto it = top->find("taxonomy");
    return it != top->end() && it->is_object() ? &*it : nullptr;
}

// Class, order and family of a taxonomy object: those that are non-blank
// texts, trimmed.
std::vector<std::string> ranks_of(const json& taxonomy) {
    std::vector<std::string> out;
    if (!taxonomy.is_object()) return out;
    for (const char* key : {"class", "order", "family"}) {
        auto it = taxonomy.find(key);
        if (it == taxonomy.end() || !it->is_string()) continue;
        const std::string_view t = trim_unicode(it->get_ref<const std::string&>());
        if (!t.empty()) out.emplace_back(t);
    }
    return out;
}

// A decided box takes its ranks from the validated taxonomy. When that text is not JSON, or holds
// no usable rank, the top candidate's ranks stand in; an undecided box goes there directly.
std::vector<std::string> species_ranks(const ShotRaw& raw) {
    if (is_decided(raw.state) && raw.validated_taxonomy) {
        const json doc = json::parse(*raw.validated_taxonomy, nullptr, false);
        if (!doc.is_discarded()) {
            auto ranks = ranks_of(doc);
            if (!ranks.empty()) return ranks;
        }
    }
    if (const json* t = top_taxonomy(raw)) return ranks_of(*t);
    return {};
}

std::pair<std::optional<std::string>, std::optional<std::string>> label_of(const ShotRaw& raw) {
    return collections::species_label_from(raw.state, raw.validated, raw.parsed_candidates());
}

// ------------------------------------------------------------ comparisons

// Numbers above NaN; two NaNs alike. Larger first when `descending`.
std::weak_ordering by_score(float a, float b, bool descending) {
    const bool an = std::isnan(a), bn = std::isnan(b);
    // NaN has to be handled before the plain comparisons: "==" and ">" are both false for it, so
    // it would count as the smaller value against every number from either side and break the
    // ordering a sort needs.
    if (an || bn) {
        if (an && bn) return std::weak_ordering::equivalent;
        // The NaN ranks lowest: last when descending, first when ascending.
        return (an == descending) ? std::weak_ordering::greater : std::weak_ordering::less;
    }
    if (a == b) return std::weak_ordering::equivalent;
    // Example: a = 0.9 and b = 0.4. Descending, both sides are true, so a comes first; ascending,
    // they differ and a comes after b.
    return ((a > b) == descending) ? std::weak_ordering::less : std::weak_ordering::greater;
}

// Capture texts byte-wise; a photo without one after every photo with one.
std::weak_ordering by_capture(const std::optional<std::string_view>& a, const std::optional<std::string_view>& b,
                              bool descending) {
    // `descending` plays no part here, so undated photos come last whether the list runs newest or
    // oldest first.
    if (!a || !b) {
        if (!a && !b) return std::weak_ordering::equivalent;
        return a ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    const auto c = a->compare(*b);
    if (c == 0) return std::weak_ordering::equivalent;
    // Example: "2024-01-02" against "2024-03-01" compares below 0. Ascending gives less, so
    // January leads; descending gives greater.
    return ((c < 0) != descending) ? std::weak_ordering::less : std::weak_ordering::greater;
}

// The operands are swapped, so the larger value counts as less and sorts first. Callers also pass
// bools, which become 0 and 1, so true precedes false.
std::weak_ordering higher_first(std::int64_t a, std::int64_t b) { return b <=> a; }

// No rating counts as 0 and values outside 0 to 5 are pulled in, so -1 ties with an unrated photo
// and 7 with a 5.
int clamped_rating(const std::optional<std::int32_t>& r) { return std::clamp(r.value_or(0), 0, 5); }

}  // namespace

// ------------------------------------------------------------ rows

const nlohmann::json& ShotRaw::parsed_candidates() const {
    // Parsed on first use and kept, although the method is const. Changing `candidates` afterwards
    // does not renew the parse. Invalid JSON, or JSON that is no array, is kept as an empty array,
    // so callers need to test for emptiness but not for type.
    if (!parsed_) {
        json doc = json::parse(candidates, nullptr, false);
        parsed_ = doc.is_array() ? std::move(doc) : json::array();
    }
    return *parsed_;
}

// Columns are read by position, so the query's select list and the indexes here must change
// together. The type check covers the first eight columns; a later one of an unexpected type is
// treated like NULL and leaves its field unset or at 0. The error texts and the note on column 9
// count from 1, the code from 0.
Result<ShotRaw> shot_raw_from_row(const db::Row& r) {
    if (r.size() < 8) return fail("grid row: {} columns, at least 8 expected", r.size());
    // Photo id, state and candidate text are dereferenced without a test below, so a NULL in one
    // of them has to fail here.
    for (std::size_t col : {0u, 5u, 7u})
        if (!std::holds_alternative<std::string>(r.at(col))) return fail("grid row: column {} is not text", col + 1);
    for (std::size_t col : {1u, 2u, 3u, 4u, 6u})
        if (!is_text_or_null(r.at(col))) return fail("grid row: column {} is not text", col + 1);

    ShotRaw s;
    s.lr_id = *text_at(r, 0);
    s.location = text_at(r, 1);
    s.country = text_at(r, 2);
    s.country_code = text_at(r, 3);
    s.captured_at = text_at(r, 4);
    s.state = *text_at(r, 5);
    s.validated = text_at(r, 6);
    s.candidates = *text_at(r, 7);
    // Column 9 (the focus score) is selected but not read.
    if (auto v = int_at(r, 9);
        v && *v >= std::numeric_limits<std::int32_t>::min() && *v <= std::numeric_limits<std::int32_t>::max())
        s.rating = static_cast<std::int32_t>(*v);
    s.color_label = text_at(r, 10);
    s.gear.camera_make = text_at(r, 11);
    s.gear.camera_model = text_at(r, 12);
    s.gear.lens = text_at(r, 13);
    s.gear.focal_mm = number_at(r, 14);
    s.gear.iso = text_at(r, 15);
    s.gear.aperture = text_at(r, 16);
    s.gear.shutter_speed = text_at(r, 17);
    s.iucn_rarity = f32_at(r, 18).value_or(0.0f);
    {
        auto x = f32_at(r, 19), y = f32_at(r, 20), w = f32_at(r, 21), h = f32_at(r, 22);
        // A box needs all four numbers; with one missing the row has no box at all.
        if (x && y && w && h) s.bbox = Bbox{*x, *y, *w, *h};
    }
    s.animal_class = text_at(r, 23);
    s.lr_path = text_at(r, 24);
    s.aesthetics = f32_at(r, 25).value_or(0.0f);
    s.edited = bool_at(r, 26);
    s.catalog = text_at(r, 27);
    s.detection_id = int_at(r, 28);
    s.thumb_version = version_at(r, 29);
    s.display_version = version_at(r, 30);
    s.rtdetr_confidence = f32_at(r, 31);
    s.breed = text_at(r, 32);
    s.breed_prob = f32_at(r, 33);
    s.focus_label = text_at(r, 34);
    s.validated_taxonomy = text_at(r, 35);
    return s;
}

// ------------------------------------------------------------ one photo

OrderView order_view(const ShotRaw& raw) {
    // `captured_at` is a view into `raw`, so the row must stay alive, unmoved and unchanged for as
    // long as the result is compared.
    OrderView v;
    v.rating = raw.rating;
    v.lr_id = raw.lr_id;
    if (raw.captured_at) v.captured_at = std::string_view(*raw.captured_at);
    v.iucn_rarity = raw.iucn_rarity;
    v.aesthetics = raw.aesthetics;
    v.edited = raw.edited;
    return v;
}

// Mode 0 is newest first, 1 oldest first, 2 by rating, 3 by rarity; other values sort by rating,
// then edited, then aesthetics. Modes past 1 fall back to newest first, and the photo id settles
// what is left, so photos with different ids do not tie. Ratings are compared unclamped here,
// unlike in the choice of a representative.
std::weak_ordering order_photos(std::uint8_t mode, const OrderView& a, const OrderView& b) {
    std::weak_ordering c = std::weak_ordering::equivalent;
    switch (mode) {
        case 0: c = by_capture(a.captured_at, b.captured_at, true); break;
        case 1: c = by_capture(a.captured_at, b.captured_at, false); break;
        case 2:
            c = higher_first(a.rating.value_or(0), b.rating.value_or(0));
            if (c == 0) c = by_capture(a.captured_at, b.captured_at, true);
            break;
        case 3:
            c = by_score(a.iucn_rarity, b.iucn_rarity, true);
            if (c == 0) c = by_capture(a.captured_at, b.captured_at, true);
            break;
        default:
            c = higher_first(a.rating.value_or(0), b.rating.value_or(0));
            if (c == 0) c = higher_first(a.edited.value_or(false), b.edited.value_or(false));
            if (c == 0) c = by_score(a.aesthetics, b.aesthetics, true);
            if (c == 0) c = by_capture(a.captured_at, b.captured_at, true);
            break;
    }
    if (c != 0) return c;
    return a.lr_id <=> b.lr_id;
}

// Returns positions in `photos`, not photos. Example: ratings 2, 5, 5 with equal capture times and
// ids "c", "b", "a" give 2, 1 in mode 2 with a limit of 2, because the tie between the two fives
// goes to the smaller id.
std::vector<std::uint32_t> first_in_order(const std::vector<OrderView>& photos, std::uint8_t mode,
                                          std::optional<std::size_t> limit) {
    std::vector<std::uint32_t> order(photos.size());
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    // The position decides between equal photos, so the order is total and
    // a partial sort gives the stable sort's first places.
    auto before = [&](std::uint32_t a, std::uint32_t b) {
        const auto c = order_photos(mode, photos[a], photos[b]);
        return c < 0 || (c == 0 && a < b);
    };
    // A limit above the number of photos is cut to it, which keeps the iterator below in range; a
    // limit of 0 gives an empty list.
    const std::size_t keep = limit ? std::min(*limit, order.size()) : order.size();
    if (keep == order.size()) {
        std::sort(order.begin(), order.end(), before);
    } else {
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(), before);
        order.resize(keep);
    }
    return order;
}

namespace {

// The representative among `n` rows, the k-th read through `at(k)`.
template <class At>
std::size_t representative_by(std::size_t n, At at) {
    // Starts with the first row and changes only for a strictly better one, so among full ties the
    // earliest row wins and the order of the rows matters. With no rows the answer is still 0,
    // which is then not a valid index.
    std::size_t kept = 0;
    for (std::size_t k = 1; k < n; ++k) {
        const ShotRaw& a = at(k);
        const ShotRaw& b = at(kept);
        std::weak_ordering c = higher_first(clamped_rating(a.rating), clamped_rating(b.rating));
        if (c == 0) c = higher_first(a.edited.value_or(false), b.edited.value_or(false));
        // Example: two rows rated 4, neither edited, one validated with aesthetics 0.3 and one
        // undecided with 0.9. The validated row wins here and the scores are not compared.
        if (c == 0) c = higher_first(is_decided(a.state), is_decided(b.state));
        if (c == 0) c = by_score(a.aesthetics, b.aesthetics, true);
        if (c < 0) kept = k;
    }
    return kept;
}

bool before_in_box_order(const ShotRaw& a, const ShotRaw& b) {
    // Rows with a box id come first, by ascending id. Two without one compare as equal, so the
    // stable sorts that use this keep them in their incoming order.
    if (a.detection_id.has_value() != b.detection_id.has_value()) return a.detection_id.has_value();
    return a.detection_id && *a.detection_id < *b.detection_id;
}

}  // namespace

// Ties go to the earliest row, so the rows must be in box order first (put_in_box_order) to get
// the same choice as shots_from_raws_with_total makes.
std::size_t representative_of(const std::vector<ShotRaw>& rows) {
    return representative_by(rows.size(), [&](std::size_t k) -> const ShotRaw& { return rows[k]; });
}

void put_in_box_order(std::vector<ShotRaw>& rows) {
    if (rows.size() < 2) return;
    std::stable_sort(rows.begin(), rows.end(), before_in_box_order);
}

// Groups the boxes of one photo by species, starting with the representative's. Example: rows
// robin, robin, wren with representative 2 give wren with count 1, then robin with count 2. With
// an index past the end the rows are simply visited in order.
std::vector<ShotSpecies> species_in_photo(const std::vector<ShotRaw>& rows, std::size_t representative) {
    std::vector<ShotSpecies> out;
    auto visit = [&](const ShotRaw& raw) {
        auto [sci, label] = label_of(raw);
        if (!label) return;
        // Boxes with a scientific name match on that alone, so differing labels do not split a
        // species. Boxes without one match on the label, among entries that have no scientific
        // name either.
        auto found = std::find_if(out.begin(), out.end(), [&](const ShotSpecies& e) {
            return sci ? (e.sci && *e.sci == *sci) : (!e.sci && e.name == *label);
        });
        if (found != out.end()) {
            // A repeat raises the count and may add a new breed. Box, breed, probability and ranks
            // stay those of the first box visited, which for the representative's species is the
            // representative itself.
            ++found->count;
            if (raw.breed && std::find(found->breeds.begin(), found->breeds.end(), *raw.breed) == found->breeds.end())
                found->breeds.push_back(*raw.breed);
            return;
        }
        ShotSpecies e;
        e.name = std::move(*label);
        e.sci = std::move(sci);
        e.count = 1;
        e.bbox = raw.bbox;
        e.breed = raw.breed;
        e.breed_prob = raw.breed_prob;
        if (raw.breed) e.breeds.push_back(*raw.breed);
        e.ranks = species_ranks(raw);
        out.push_back(std::move(e));
    };
    if (representative < rows.size()) visit(rows[representative]);
    for (std::size_t k = 0; k < rows.size(); ++k)
        if (k != representative) visit(rows[k]);
    return out;
}

// Takes the rows by value because it moves the representative out of them. An index past the end,
// as with no rows, gives a default shot.
ShotRow shot_from_rows(std::vector<ShotRaw> rows, std::size_t representative) {
    ShotRow s;
    if (representative >= rows.size()) return s;
    // Has to run before the next line empties the representative, since it reads that row as well.
    s.species_all = species_in_photo(rows, representative);
    ShotRaw r = std::move(rows[representative]);
    // This and the two lookups after it need the state, the validated text and the kept parse of
    // `r`, so they come before the fields are moved out.
    std::tie(s.sci, s.label) = label_of(r);
    if (const json* t = top_taxonomy(r))
        if (auto it = t->find("class"); it != t->end() && it->is_string()) s.top_class = it->get<std::string>();
    if (const json* top = top_candidate(r))
        if (auto it = top->find("confidence"); it != top->end() && it->is_number()) {
            const double v = it->get<double>();
            if (std::isfinite(v)) s.top_confidence = static_cast<float>(v);
        }
    s.confirmed = is_decided(r.state);
    s.file_name = basename_of(r.lr_path);
    s.dir = dirname_of(r.lr_path);
    s.gear = std::move(r.gear);
    s.detection_id = r.detection_id;
    s.lr_id = std::move(r.lr_id);
    s.location = std::move(r.location);
    s.country = std::move(r.country);
    s.country_code = std::move(r.country_code);
    s.captured_at = std::move(r.captured_at);
    s.color_label = std::move(r.color_label);
    s.focus_label = std::move(r.focus_label);
    s.catalog = std::move(r.catalog);
    s.candidates = std::move(r.candidates);
    s.state = std::move(r.state);
    s.rating = r.rating;
    s.rtdetr_confidence = r.rtdetr_confidence;
    s.thumb_version = r.thumb_version;
    s.display_version = r.display_version;
    s.bbox = r.bbox;
    s.aesthetics = r.aesthetics;
    s.iucn_rarity = r.iucn_rarity;
    s.edited = r.edited;
    return s;
}

// Both separators count, whatever the platform: "C:\a\b.jpg" and "a/b.jpg" give "b.jpg". A path
// that ends in a separator gives an empty name, not none.
std::optional<std::string> basename_of(const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    const std::string_view p = trim_unicode(*path);
    if (p.empty()) return std::nullopt;
    const std::size_t sep = p.find_last_of("/\\");
    if (sep == std::string_view::npos) return std::string(p);
    return std::string(p.substr(sep + 1));
}

// "/a/b.jpg" gives "/a"; a bare file name gives none.
std::optional<std::string> dirname_of(const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    const std::string_view p = trim_unicode(*path);
    if (p.empty()) return std::nullopt;
    const std::size_t sep = p.find_last_of("/\\");
    if (sep == std::string_view::npos) return std::nullopt;
    // For "/b.jpg" the separator itself is the folder; cutting in front of it would give an empty
    // text.
    if (sep == 0) return std::string(p.substr(0, 1));
    return std::string(p.substr(0, sep));
}

// ------------------------------------------------------------ whole results

std::pair<std::vector<ShotRow>, std::uint64_t> shots_from_raws_with_total(std::vector<ShotRaw> rows,
                                                                          const BrowseFilter& filter) {
    // The rows stay where they are: each photo's rows are found through
    // their positions, one flat list grouped by photo (photos in the order
    // of their first row, each photo's rows in the order they came), and
    // only the photos that make the page are moved into shots.
    std::vector<std::uint32_t> group_of(rows.size());
    std::vector<std::uint32_t> sizes;
    {
        // The keys are views of the ids inside `rows`, so the rows must not move while this map is
        // in use. The block ends its life before the rows are taken apart.
        std::unordered_map<std::string_view, std::uint32_t> at;
        at.reserve(rows.size());
        for (std::size_t k = 0; k < rows.size(); ++k) {
            auto [it, fresh] = at.try_emplace(rows[k].lr_id, static_cast<std::uint32_t>(sizes.size()));
            if (fresh) sizes.push_back(0);
            group_of[k] = it->second;
            ++sizes[it->second];
        }
    }
    const std::size_t groups = sizes.size();
    // Running sums: group g owns the places from start[g] up to, but not including, start[g + 1]
    // in `members`. Example: rows of photos A, B, A give group_of 0, 1, 0, sizes 2, 1, start 0, 2,
    // 3 and members 0, 2, 1. The extra last entry is the end of the last group.
    std::vector<std::uint32_t> start(groups + 1, 0);
    for (std::size_t g = 0; g < groups; ++g) start[g + 1] = start[g] + sizes[g];
    std::vector<std::uint32_t> members(rows.size());
    {
        // The next free place of each group, moved on as it is filled. Going through the rows from
        // first to last keeps each group's rows in their incoming order.
        std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
        for (std::size_t k = 0; k < rows.size(); ++k) members[next[group_of[k]]++] = static_cast<std::uint32_t>(k);
    }
    // Taken before the limit, so a page of 50 shots can still report 1,200 matching photos.
    const std::uint64_t total = groups;
    std::vector<std::size_t> rep(groups);
    std::vector<OrderView> views(groups);
    for (std::size_t g = 0; g < groups; ++g) {
        const auto first = members.begin() + start[g], last = members.begin() + start[g + 1];
        if (last - first > 1)
            std::stable_sort(first, last,
                             [&](std::uint32_t a, std::uint32_t b) { return before_in_box_order(rows[a], rows[b]); });
        // The index is relative to the group's start. It still fits the `photo` vector built
        // below, which is filled in the group's order.
        rep[g] = representative_by(static_cast<std::size_t>(last - first),
                                   [&](std::size_t k) -> const ShotRaw& { return rows[first[k]]; });
        views[g] = order_view(rows[first[rep[g]]]);
    }
    const std::vector<std::uint32_t> order = first_in_order(views, filter.order, filter.limit);
    std::vector<ShotRow> shots;
    shots.reserve(order.size());
    // Moving the rows out makes the entries of `views` unusable, so the order has to be complete
    // by now. Each row belongs to one group and is therefore moved at most once.
    for (std::uint32_t g : order) {
        std::vector<ShotRaw> photo;
        photo.reserve(start[g + 1] - start[g]);
        for (std::uint32_t k = start[g]; k < start[g + 1]; ++k) photo.push_back(std::move(rows[members[k]]));
        shots.push_back(shot_from_rows(std::move(photo), rep[g]));
    }
    return {std::move(shots), total};
}

namespace {

// The first element of a candidate list, alone in a list: what the
// scientific name of a box reads, without building every candidate. A
// text that is not a JSON array gives the empty list, as the full parse
// does; anything but plain whitespace before the "[" takes the full parse.
json first_candidate_only(const std::string& text) {
    // Checking the whole text first lets the scan below do without error handling, and makes a
    // fault after the first element give an empty list too.
    if (!json::accept(text)) return json::array();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t k = 0;
    while (k < text.size() && blank(text[k])) ++k;
    if (k == text.size() || text[k] != '[') {
        json doc = json::parse(text, nullptr, false);
        return doc.is_array() ? doc : json::array();
    }
    ++k;
    while (k < text.size() && blank(text[k])) ++k;
    if (k < text.size() && text[k] == ']') return json::array();
    // The text is valid JSON, so the element ends at the first "," or "]"
    // outside strings and nested values.
    const std::size_t start = k;
    int depth = 0;
    bool in_string = false;
    for (; k < text.size(); ++k) {
        const char c = text[k];
        if (in_string) {
            // Steps over the escaped character as well, so a \" inside a string does not end it.
            if (c == '\\') ++k;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            // A closing bracket at depth 0 is the list's own, so the list has a single element.
            if (depth == 0) break;
            --depth;
        } else if (c == ',' && depth == 0) {
            break;
        }
    }
    // Example: [{"a":[1,2]},{"b":3}] gives [{"a":[1,2]}]. The comma between 1 and 2 is met at
    // depth 2 and passed over; the one after the first "}" is at depth 0 and ends the piece.
    // Blanks left at the end of the piece are accepted by the parser.
    return json::array({json::parse(std::string_view(text).substr(start, k - start))});
}

// A reader of JSON texts in the shape the program writes, which accepts
// only what the JSON parser accepts too: a byte it might read otherwise
// (a NUL, a byte order mark), a number with an exponent or of more than 300
// characters (whose value decides whether the parser takes it), nesting
// deeper than 64 or any other fault stops it, and the caller then asks the
// parser itself.
class PlainJson {
public:
    // Keeps a view and copies nothing, so the text must outlive the reader and every `raw` taken
    // from it.
    explicit PlainJson(std::string_view text) : s_(text) {}

    bool at_end() const { return k_ == s_.size(); }
    bool peek(char c) const { return k_ < s_.size() && s_[k_] == c; }
    bool take(char c) {
        if (!peek(c)) return false;
        ++k_;
        return true;
    }
    void blanks() {
        while (k_ < s_.size() && (s_[k_] == ' ' || s_[k_] == '\t' || s_[k_] == '\n' || s_[k_] == '\r')) ++k_;
    }

    // A string; `raw` is its text between the quotes, `escaped` whether it
    // holds an escape (so `raw` is not its value).
    bool string(std::string_view& raw, bool& escaped) {
        if (!take('"')) return false;
        const std::size_t start = k_;
        escaped = false;
        while (k_ < s_.size()) {
            // Unsigned, because a plain char may be signed, and bytes from 0x80 up would then fall
            // under the control-character test.
            const auto c = static_cast<unsigned char>(s_[k_]);
            if (c == '"') {
                raw = s_.substr(start, k_ - start);
                ++k_;
                return true;
            }
            if (c == '\\') {
                escaped = true;
                if (!escape()) return false;
            } else if (c < 0x20) {
                return false;
            } else if (c < 0x80) {
                ++k_;
            } else if (!utf8()) {
                return false;
            }
        }
        return false;
    }

    // Any value, read to its end.
    bool value(int depth = 0) {
        // Checks the syntax and keeps nothing. `depth` is the number of containers the caller
        // counts around this value; its limit bounds the recursion and with it the stack. After a
        // false the position may be anywhere inside the value, so the caller has to give up on the
        // text.
        if (k_ >= s_.size()) return false;
        switch (s_[k_]) {
            case '"': {
                std::string_view raw;
                bool escaped;
                return string(raw, escaped);
            }
            case '[':
                if (depth >= kDeepest) return false;
                ++k_;
                blanks();
                if (take(']')) return true;
                for (;;) {
                    if (!value(depth + 1)) return false;
                    blanks();
                    if (take(']')) return true;
                    if (!take(',')) return false;
                    // A value must follow the comma: in "[1,]" the next round meets "]" and fails.
                    blanks();
                }
            case '{':
                if (depth >= kDeepest) return false;
                ++k_;
                blanks();
                if (take('}')) return true;
                for (;;) {
                    std::string_view key;
                    bool escaped;
                    if (!string(key, escaped)) return false;
                    blanks();
                    if (!take(':')) return false;
                    blanks();
                    if (!value(depth + 1)) return false;
                    blanks();
                    if (take('}')) return true;
                    if (!take(',')) return false;
                    blanks();
                }
            case 't': return word("true");
            case 'f': return word("false");
            case 'n': return word("null");
            // Other stray bytes end here as well; number() refuses what starts with neither "-"
            // nor a digit.
            default: return number();
        }
    }

private:
    static constexpr int kDeepest = 64;

    // What follows the word is left to the caller: in "truex" the "x" is neither a comma nor a
    // closing bracket and fails there.
    bool word(std::string_view w) {
        if (s_.substr(k_, w.size()) != w) return false;
        k_ += w.size();
        return true;
    }

    bool digits() {
        const std::size_t start = k_;
        while (k_ < s_.size() && s_[k_] >= '0' && s_[k_] <= '9') ++k_;
        return k_ > start;
    }

    bool number() {
        const std::size_t start = k_;
        take('-');
        // A leading 0 stands alone: in "012" the number ends after the 0 and the caller then fails
        // on the "1".
        if (take('0')) {
        } else if (k_ < s_.size() && s_[k_] >= '1' && s_[k_] <= '9') {
            digits();
        } else {
            return false;
        }
        if (take('.') && !digits()) return false;
        if (peek('e') || peek('E')) return false;
        return k_ - start <= 300;
    }

    // Reads four hex digits as one number, or gives -1 when fewer are left or one is not a hex
    // digit: "00e9" gives 233.
    int hex4() {
        if (s_.size() - k_ < 4) return -1;
        int v = 0;
        for (int n = 0; n < 4; ++n) {
            const char c = s_[k_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= c - '0';
            else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
            else return -1;
        }
        return v;
    }

    // An escape, its backslash at `k_`; a surrogate only as a whole pair.
    bool escape() {
        ++k_;
        if (k_ >= s_.size()) return false;
        const char c = s_[k_++];
        if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't')
            return true;
        if (c != 'u') return false;
        const int first = hex4();
        // A low surrogate may not come first. After this test, anything outside D800 to DBFF is a
        // whole character, and a high surrogate must be followed at once by a second escape from
        // DC00 to DFFF.
        if (first < 0 || (first >= 0xDC00 && first <= 0xDFFF)) return false;
        if (first < 0xD800 || first > 0xDBFF) return true;
        if (!take('\\') || !take('u')) return false;
        const int second = hex4();
        return second >= 0xDC00 && second <= 0xDFFF;
    }

    // One UTF-8 sequence of two to four bytes, never overlong, never a
    // surrogate, never past U+10FFFF.
    bool utf8() {
        const std::size_t len = quillo_core::taxonomy::utf8_sequence_length(s_, k_);
        if (len < 2) return false;
        k_ += len;
        return true;
    }

    std::string_view s_;
    std::size_t k_ = 0;
};

}  // namespace

namespace {

// The name `plain_top_binomial` gives before its current name is looked up.
std::optional<std::optional<std::string>> plain_top_name(std::string_view text) {
    // There are three answers: none at the outer level means the reader cannot decide and a real
    // parse is needed, an empty inner value means the list names nothing, and otherwise the name.
    // The text is read to its end even when the name is already known, since a fault further on
    // would change the answer.
    PlainJson in(text);
    in.blanks();
    if (!in.take('[')) return std::nullopt;
    in.blanks();
    if (in.take(']')) {
        in.blanks();
        if (!in.at_end()) return std::nullopt;
        return std::optional<std::string>();
    }
    // The last member of a name wins, as in the parsed object.
    bool is_object = in.peek('{');
    bool has_taxonomy = false, taxonomy_object = false;
    struct Member {
        bool seen = false, is_string = false, escaped = false;
        std::string_view raw;
    } genus, species;
    if (is_object) {
        in.take('{');
        in.blanks();
        if (!in.take('}')) {
            for (;;) {
                std::string_view key;
                bool escaped;
                // An escaped key might spell "taxonomy" in another way, so the text is left to the
                // parser.
                if (!in.string(key, escaped) || escaped) return std::nullopt;
                in.blanks();
                if (!in.take(':')) return std::nullopt;
                in.blanks();
                if (key == "taxonomy") {
                    has_taxonomy = true;
                    taxonomy_object = in.peek('{');
                    // A repeated "taxonomy" replaces the earlier one whole, so what that one gave
                    // is forgotten, even when the new one is not an object.
                    genus = species = Member{};
                    if (taxonomy_object) {
                        in.take('{');
                        in.blanks();
                        if (!in.take('}')) {
                            for (;;) {
                                std::string_view name;
                                bool name_escaped;
                                if (!in.string(name, name_escaped) || name_escaped) return std::nullopt;
                                in.blanks();
                                if (!in.take(':')) return std::nullopt;
                                in.blanks();
                                Member* m = name == "genus" ? &genus : name == "species" ? &species : nullptr;
                                if (m && in.peek('"')) {
                                    *m = Member{true, true, false, {}};
                                    if (!in.string(m->raw, m->escaped)) return std::nullopt;
                                } else {
                                    // A later value that is no text overrides an earlier text
                                    // under the same key.
                                    if (m) *m = Member{true, false, false, {}};
                                    if (!in.value(2)) return std::nullopt;
                                }
                                in.blanks();
                                if (in.take('}')) break;
                                if (!in.take(',')) return std::nullopt;
                                in.blanks();
                            }
                        }
                    } else if (!in.value(1)) {
                        return std::nullopt;
                    }
                } else if (!in.value(1)) {
                    return std::nullopt;
                }
                in.blanks();
                if (in.take('}')) break;
                if (!in.take(',')) return std::nullopt;
                in.blanks();
            }
        }
    } else if (!in.value()) {
        return std::nullopt;
    }
    in.blanks();
    // The other candidates are read for their syntax alone.
    while (in.take(',')) {
        in.blanks();
        if (!in.value()) return std::nullopt;
        in.blanks();
    }
    if (!in.take(']')) return std::nullopt;
    in.blanks();
    if (!in.at_end()) return std::nullopt;

    // Valid JSON without a species text is a definite "no name", not a case for the parser.
    if (!is_object || !has_taxonomy || !taxonomy_object || !species.is_string) return std::optional<std::string>();
    const bool has_genus = genus.is_string && !genus.raw.empty();
    // A value the name is made of is taken as it is only when it holds no
    // escape.
    if (species.escaped || (has_genus && genus.escaped && !species.raw.empty())) return std::nullopt;
    std::string name;
    // Genus "Corvus" and species "corax" give "Corvus corax". Without a genus the species text
    // stands alone, and an empty species gives no name whatever the genus.
    if (!has_genus || species.raw.empty()) {
        if (species.raw.empty()) return std::optional<std::string>();
        name = std::string(species.raw);
    } else {
        name = std::string(genus.raw) + " " + std::string(species.raw);
    }
    return std::optional<std::string>(std::move(name));
}

}  // namespace

// Adds the current-name lookup to plain_top_name; both kinds of empty answer pass through
// unchanged.
std::optional<std::optional<std::string>> plain_top_binomial(std::string_view text) {
    auto name = plain_top_name(text);
    if (name && *name) **name = species_current::current_name(std::move(**name));
    return name;
}

namespace {

// The scientific name `label_of` gives, parsing as little as it needs: a
// decided box named by its validated species needs no candidate at all.
std::optional<std::string> sci_of(const ShotRaw& r) {
    static const json kNone = json::array();
    // The empty list is passed so that a name found here comes from the validated text. When that
    // yields none, the box goes on to its candidates.
    if (is_decided(r.state) && r.validated)
        if (auto name = collections::binomial_from(r.state, r.validated, kNone)) return name;
    // A parse already kept on the row is used; otherwise none is stored there, so rows do not grow
    // during a count.
    if (r.has_parsed_candidates()) return label_of(r).first;
    if (auto name = plain_top_binomial(r.candidates)) return std::move(*name);
    // Reached when the plain reader gave up, for instance on an escape in the species text.
    return collections::binomial_from(r.state, r.validated, first_candidate_only(r.candidates));
}

}  // namespace

namespace {

// The distinct names `names_in(from, to)` gives over `n` items. Reading
// every box's first candidate is most of a whole-library count, and each
// item is read on its own: a large library's items are shared out over a
// few threads (each reads only its own items), their names merged after.
template <class NamesIn>
std::uint64_t distinct_over(std::size_t n, std::size_t per_part, NamesIn names_in) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    // The smallest of the full parts in the input, half the cores and 8. Example: 100 chunks at 12
    // a part on 16 cores give 8 parts; the step is 107 / 8 = 13, so the last part covers chunks 91
    // to 99. With fewer than two parts everything runs on this thread.
    const std::size_t parts = std::min({n / per_part, std::max<std::size_t>(1, cores / 2), std::size_t{8}});
    if (parts < 2) return names_in(0, n).size();
    const std::size_t step = (n + parts - 1) / parts;
    auto part_end = [&](std::size_t p) { return std::min(n, (p + 1) * step); };
    std::vector<std::future<std::unordered_set<std::string>>> pending;
    std::size_t launched = 1;
    try {
        // Part 0 is kept for the calling thread. `launched` rises only after a thread has started,
        // so after a failure it names the first part still to be read.
        for (; launched < parts; ++launched)
            pending.push_back(std::async(std::launch::async, names_in, launched * step, part_end(launched)));
    } catch (const std::system_error&) {
        // No thread to be had: the parts not handed out are read here.
    }
    auto seen = names_in(0, step);
    for (std::size_t p = launched; p < parts; ++p) seen.merge(names_in(p * step, part_end(p)));
    // get() waits for the worker and passes on an exception it threw. If this function is left
    // early, the destructors of these futures wait too, so the rows the workers refer to are not
    // gone while they run.
    for (auto& f : pending) seen.merge(f.get());
    return seen.size();
}

// Both counts use this filter: a missing, empty or rank-level name is not counted as a species.
void add_name(std::unordered_set<std::string>& seen, std::optional<std::string> sci) {
    if (!sci || sci->empty() || rank_level::is_rank_level(*sci)) return;
    seen.insert(std::move(*sci));
}

}  // namespace

std::uint64_t distinct_species_from_raws(const std::vector<ShotRaw>& rows) {
    // Each thread reads only its own rows, so no row's kept parse is
    // touched by two.
    return distinct_over(rows.size(), 25'000, [&rows](std::size_t from, std::size_t to) {
        std::unordered_set<std::string> seen;
        for (std::size_t k = from; k < to; ++k) add_name(seen, sci_of(rows[k]));
        return seen;
    });
}

// `first` is the column of the state; the validated text and the candidates must follow it in that
// order. At DuckDB's usual 2,048 rows a chunk, a part of 12 chunks is 24,576 rows.
std::uint64_t distinct_species_from_chunks(const std::vector<db::Chunk>& chunks, std::size_t first) {
    // About 25,000 rows a part, as for rows read whole.
    return distinct_over(chunks.size(), 12, [&chunks, first](std::size_t from, std::size_t to) {
        std::unordered_set<std::string> seen;
        // The names as read, each looked up for its current name once at
        // the end instead of once a row: the lookup is shared by every
        // thread.
        std::unordered_set<std::string> read;
        // One buffer for the whole part, so looking up a name that is already in the set needs no
        // new allocation once the buffer is long enough.
        std::string name;
        ShotRaw r;
        for (std::size_t c = from; c < to; ++c) {
            const db::Chunk& chunk = chunks[c];
            for (std::size_t row = 0; row < chunk.size(); ++row) {
                auto state = chunk.opt_text(first, row);
                auto candidates = chunk.opt_text(first + 2, row);
                // A row without these texts is not a grid row: it names nothing.
                if (!state || !candidates) continue;
                auto validated = chunk.opt_text(first + 1, row);
                if (is_decided(*state) && validated) {
                    // "Parus major (adult)" is cut to "Parus major"; without a bracket the whole
                    // text is kept. If nothing is left, the row goes on to its candidates.
                    auto v = taxonomy::trim_unicode(validated->substr(0, validated->find('(')));
                    if (!v.empty()) {
                        name.assign(v);
                        read.insert(name);
                        continue;
                    }
                }
                if (auto plain = plain_top_name(*candidates)) {
                    // An empty inner value is an answer too, so the row is finished either way.
                    if (*plain) read.insert(std::move(**plain));
                    continue;
                }
                // The same row object is refilled each time. That works because sci_of does not
                // store a parse on it; a stored one would carry this row's candidates over to the
                // next.
                r.state.assign(*state);
                if (validated) r.validated.emplace(*validated);
                else r.validated.reset();
                r.candidates.assign(*candidates);
                add_name(seen, sci_of(r));
            }
        }
        // Several names as read may share one current name, and `seen` merges them. The rank-level
        // test comes after the lookup, so it applies to the current name.
        for (const auto& n : read) add_name(seen, species_current::current_name(n));
        return seen;
    });
}

}  // namespace quillo_core::browse
