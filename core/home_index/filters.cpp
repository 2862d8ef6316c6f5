// The card scope over the home index: each facet is a bitset over the rows,
// kept in the index's memo, and the scope's answer their intersection.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/home_index/home_index.h"
#include "core/review/card_scope.h"
#include "core/text/text.h"

namespace quillo_core::home_index {

using quillo_tauri::server::CardScope;
using quillo_tauri::server::FocalCond;
using quillo_tauri::server::ScopeOp;

namespace {

constexpr std::int64_t kDayMs = 86'400'000;

// A memo key. Every part enters with its length, so that no two different
// scopes share a key whatever bytes their texts hold.
class MemoKey {
public:
    explicit MemoKey(std::string_view word) : s_(word) {}
    // "ab" enters as a marker, then "2:ab". The length says where the text ends, so a marker byte
    // inside the text cannot pass for a new part.
    MemoKey& part(std::string_view v) {
        s_ += '\x01';
        s_ += std::to_string(v.size());
        s_ += ':';
        s_ += v;
        return *this;
    }
    // The item count comes first, so items cannot shift from one list into the next unnoticed. The
    // order of the items enters too: the same values in another order give a second key with an
    // equal bitset, which costs memory but not correctness.
    MemoKey& list(const std::vector<std::string>& items) {
        s_ += '\x01';
        s_ += std::to_string(items.size());
        for (const auto& v : items) {
            s_ += '\x02';
            s_ += std::to_string(v.size());
            s_ += ':';
            s_ += v;
        }
        return *this;
    }
    const std::string& text() const { return s_; }

private:
    std::string s_;
};

// These names go into memo keys, so they must differ from one another: two operators with the same
// name would share one bitset and answer each other's scopes.
std::string_view op_name(ScopeOp op) {
    switch (op) {
        case ScopeOp::Ge: return "Ge";
        case ScopeOp::Gt: return "Gt";
        case ScopeOp::Eq: return "Eq";
        case ScopeOp::Le: return "Le";
        case ScopeOp::Lt: return "Lt";
    }
    return "";
}

std::string_view focal_name(FocalCond::Kind k) {
    switch (k) {
        case FocalCond::Kind::Above: return "Gt";
        case FocalCond::Kind::Below: return "Lt";
        case FocalCond::Kind::Near: return "Eq";
        case FocalCond::Kind::Between: return "Between";
    }
    return "";
}

bool holds(ScopeOp op, std::int64_t value, std::int64_t criterion) {
    switch (op) {
        case ScopeOp::Ge: return value >= criterion;
        case ScopeOp::Gt: return value > criterion;
        case ScopeOp::Eq: return value == criterion;
        case ScopeOp::Le: return value <= criterion;
        case ScopeOp::Lt: return value < criterion;
    }
    return false;
}

// Keeps an open bound apart from any day number in the key: "None" against, for example,
// "Some(19723)" for 2024-01-01.
std::string opt_day(std::optional<std::int64_t> d) { return d ? fmt::format("Some({})", *d) : "None"; }

Bits clear_bits(std::size_t n) { return Bits((n + 63) / 64, 0); }

// Sets the bit of every row for which `pass(row)` holds. Each word is
// gathered without a branch per row.
template <class Pass>
Bits rows_where(std::size_t n, Pass&& pass) {
    // Bits past the last row stay zero in the final word. Row 70 is bit 6 of word 1. The braces
    // around `pass(r)` need a bool; a predicate returning a plain int would not compile.
    Bits b = clear_bits(n);
    for (std::size_t w = 0; w < b.size(); ++w) {
        const std::size_t first = w * 64, last = std::min(n, first + 64);
        std::uint64_t word = 0;
        for (std::size_t r = first; r < last; ++r) word |= std::uint64_t{pass(r)} << (r - first);
        b[w] = word;
    }
    return b;
}

// Texts the index does not know are dropped, since no row can hold them. The result may therefore
// be empty for a filter that was set, and callers must read that as "no row matches", not as "no
// filter". Sorting is needed for the binary search in `among`.
std::vector<std::uint32_t> ids_of(const Strs& strs, const std::vector<std::string>& texts) {
    std::vector<std::uint32_t> ids;
    for (const auto& t : texts)
        if (auto id = strs.id(t)) ids.push_back(*id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Rows without a value carry kNone and match no list.
bool among(const std::vector<std::uint32_t>& ids, std::uint32_t id) {
    return id != kNone && std::binary_search(ids.begin(), ids.end(), id);
}

// A box without a confidence (NaN) passes any floor.
bool passes_floor(float confidence, float floor) { return std::isnan(confidence) || confidence >= floor; }

}  // namespace

// Reads exactly ten characters, year-month-day, as a day number that is 0 for 1970-01-01. Anything
// else gives none, including days the calendar lacks: "2024-02-29" is accepted, "2023-02-29" is
// not.
std::optional<std::int64_t> parse_day(std::string_view t) {
    if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
    // Reads `len` characters from `at` as a number whose first character may be a sign. The calls
    // below allow a plus in all three fields and a minus only in the year. The dashes between the
    // fields were checked before.
    auto digits = [&](std::size_t at, std::size_t len, bool sign_allowed, bool minus_allowed)
        -> std::optional<std::int64_t> {
        std::int64_t v = 0;
        bool negative = false;
        for (std::size_t k = 0; k < len; ++k) {
            const char ch = t[at + k];
            if (k == 0 && sign_allowed && (ch == '+' || (minus_allowed && ch == '-'))) {
                negative = ch == '-';
                if (len == 1) return std::nullopt;
                continue;
            }
            if (ch < '0' || ch > '9') return std::nullopt;
            v = v * 10 + (ch - '0');
        }
        return negative ? -v : v;
    };
    auto y = digits(0, 4, true, true);
    auto m = digits(5, 2, true, false);
    auto d = digits(8, 2, true, false);
    // The month must be known to lie in 1 to 12 before it indexes kDays, and both values must be
    // positive before the casts to unsigned.
    if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1) return std::nullopt;
    const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int last = *m == 2 && leap ? 29 : kDays[*m - 1];
    if (*d > last) return std::nullopt;
    return days_from_civil(*y, static_cast<std::uint32_t>(*m), static_cast<std::uint32_t>(*d));
}

namespace {

// The memoised bitset of `key`, computed by `compute` on a miss. The mutex
// is never held while a bitset is computed.
template <class Compute>
std::shared_ptr<const Bits> memoised(const FilterMemo& memo, const std::string& key, Compute&& compute) {
    {
        // The lock covers the lookup alone. Two threads that miss the same key may both compute
        // it; the results are equal, so it does not matter which one stays. `key` must name
        // everything `compute` depends on besides the index itself, or a later scope gets the
        // wrong rows.
        std::lock_guard lock(memo.mu);
        if (auto it = memo.map.find(key); it != memo.map.end()) return it->second;
    }
    auto bits = std::make_shared<const Bits>(compute());
    std::lock_guard lock(memo.mu);
    // A full memo is emptied as a whole instead of evicting single entries. Bitsets still in use
    // survive, because their holders share ownership.
    if (memo.map.size() >= kMemoLimit) memo.map.clear();
    memo.map.insert_or_assign(key, bits);
    return bits;
}

}  // namespace

// A row matches when a text equals its country or its place. Texts shaped like "Paris (France)"
// are also compared with the qualified place; they stay in the first list too, so a plain name
// that happens to have this shape is still found.
Bits HomeIndex::places_set(const std::vector<std::string>& places) const {
    const std::vector<std::uint32_t> all = ids_of(strs, places);
    std::vector<std::string> qualified_texts;
    for (const auto& p : places)
        if (!p.empty() && p.ends_with(')') && p.find(" (") != std::string::npos) qualified_texts.push_back(p);
    const std::vector<std::uint32_t> qualified = ids_of(strs, qualified_texts);
    return rows_where(photo_count(), [&](std::size_t r) {
        return (!all.empty() && (among(all, country[r]) || among(all, place[r]))) ||
               (!qualified.empty() && among(qualified, place_qualified[r]));
    });
}

// Collects one bitset per facet that is set and intersects them; a scope without photo facets
// yields every photo. None means the index cannot answer the scope, which differs from an answer
// with no rows. Conditions on boxes, such as species or focus, are not applied here but in
// det_mask. The floor affects only the two count facets.
std::optional<Bits> HomeIndex::photo_set(const CardScope& scope, float floor) const {
    const std::size_t n = photo_count();
    std::vector<std::shared_ptr<const Bits>> facets;
    // `compute` runs inside this call, if at all, so the lambdas below may capture locals and the
    // scope by reference.
    auto facet = [&](const MemoKey& key, auto&& compute) { facets.push_back(memoised(memo, key.text(), compute)); };
    auto ids_facet = [&](const char* word, const std::vector<std::string>& texts,
                         const std::vector<std::uint32_t>& column) {
        facet(MemoKey(word).list(texts), [&] {
            const auto ids = ids_of(strs, texts);
            // The filter was set but none of its texts is known, so no photo matches.
            if (ids.empty()) return clear_bits(n);
            if (ids.size() == 1) return rows_where(n, [&](std::size_t r) { return column[r] == ids[0]; });
            return rows_where(n, [&](std::size_t r) { return among(ids, column[r]); });
        });
    };
    // As above for a single text: an unknown one matches no row.
    auto one_id_facet = [&](const char* word, const std::string& text, const std::vector<std::uint32_t>& column) {
        facet(MemoKey(word).part(text), [&] {
            const auto id = strs.id(text);
            return rows_where(n, [&](std::size_t r) { return id && column[r] == *id; });
        });
    };
    // Counts of a photo's identified boxes above the floor (individuals) or
    // of their distinct species.
    auto count_facet = [&](const char* word, std::pair<ScopeOp, std::int32_t> crit, bool distinct) {
        // The floor is part of the key because it changes which boxes are counted.
        facet(MemoKey(word).part(fmt::format("{}", floor)).part(fmt::format("{}{}", op_name(crit.first), crit.second)),
              [&] {
                  std::vector<std::uint32_t> seen;
                  return rows_where(n, [&](std::size_t r) {
                      std::int64_t count = 0;
                      seen.clear();
                      // Boxes of species A, A and B count as 3 individuals and 2 species. An
                      // identified box without a species is an individual but adds no species. A
                      // photo without boxes counts 0, so it passes "Lt 1".
                      for (std::uint32_t d = det_offsets[r]; d < det_offsets[r + 1]; ++d) {
                          if (!(det_flags[d] & det_flag::kIdentified) || !passes_floor(det_confidence[d], floor))
                              continue;
                          if (!distinct) {
                              ++count;
                          } else if (species[d] != kNone &&
                                     std::find(seen.begin(), seen.end(), species[d]) == seen.end()) {
                              seen.push_back(species[d]);
                              ++count;
                          }
                      }
                      return holds(crit.first, count, crit.second);
                  });
              });
    };

    if (scope.catalog) one_id_facet("cat", *scope.catalog, catalog);
    if (scope.from || scope.to) {
        std::optional<std::int64_t> from, to;
        // A bound that cannot be read makes the whole scope unanswerable; ignoring it would
        // silently widen the period.
        if (scope.from && !(from = parse_day(*scope.from))) return std::nullopt;
        if (scope.to && !(to = parse_day(*scope.to))) return std::nullopt;
        facet(MemoKey("period").part(opt_day(from)).part(opt_day(to)), [&] {
            // The capture's day (rounded towards minus infinity, so that
            // days before 1970 are whole) lies within the bounds exactly
            // when its instant lies within [from's midnight, the midnight
            // after to).
            const std::int64_t lo = from ? *from * kDayMs : kMissing + 1;
            // The end day is included whole: 2024-01-01 is day 19723, so instants below 19724 *
            // 86,400,000 = 1,704,153,600,000 pass. Photos without a capture time fail any period,
            // even one with a single bound.
            const std::int64_t hi = to ? (*to + 1) * kDayMs : std::numeric_limits<std::int64_t>::max();
            return rows_where(n, [&](std::size_t r) {
                const std::int64_t ms = captured_ms[r];
                return ms != kMissing && ms >= lo && ms < hi;
            });
        });
    }
    if (!scope.lens.empty()) ids_facet("lens", scope.lens, lens);
    if (!scope.camera.empty()) ids_facet("camera", scope.camera, camera);
    if (!scope.places.empty())
        facet(MemoKey("places").list(scope.places), [&] { return places_set(scope.places); });
    if (scope.rating) {
        const auto [op, value] = *scope.rating;
        facet(MemoKey("rating").part(fmt::format("{}{}", op_name(op), value)), [&] {
            // One loop per operator, so that no row decides it again.
            auto where = [&](auto&& cmp) { return rows_where(n, [&](std::size_t r) { return cmp(rating[r]); }); };
            switch (op) {
                case ScopeOp::Ge: return where([&](std::int32_t v) { return v >= value; });
                case ScopeOp::Gt: return where([&](std::int32_t v) { return v > value; });
                case ScopeOp::Eq: return where([&](std::int32_t v) { return v == value; });
                case ScopeOp::Le: return where([&](std::int32_t v) { return v <= value; });
                case ScopeOp::Lt: return where([&](std::int32_t v) { return v < value; });
            }
            return clear_bits(n);
        });
    }
    if (!scope.colors.empty()) ids_facet("colors", scope.colors, color_label);
    if (scope.format) one_id_facet("format", *scope.format, format);
    if (scope.focal) {
        const FocalCond f = *scope.focal;
        const bool between = f.kind == FocalCond::Kind::Between;
        facet(MemoKey("focal")
                  .part(focal_name(f.kind))
                  .part(fmt::format("{}", f.min))
                  .part(between ? fmt::format("Some({:.1f})", f.max) : "None"),
              [&] {
                  // A NaN focal length fails every comparison.
                  auto where = [&](auto&& cmp) {
                      return rows_where(n, [&](std::size_t r) { return cmp(focal_mm[r]); });
                  };
                  switch (f.kind) {
                      case FocalCond::Kind::Above: return where([&](double v) { return v > f.min; });
                      case FocalCond::Kind::Below: return where([&](double v) { return v < f.min; });
                      // Half a millimetre either way, ends included: 50 accepts 49.5 to 50.5.
                      case FocalCond::Kind::Near: return where([&](double v) { return std::abs(v - f.min) <= 0.5; });
                      case FocalCond::Kind::Between:
                          return where([&](double v) { return f.min <= v && v <= f.max; });
                  }
                  return clear_bits(n);
              });
    }
    if (scope.dir) {
        const std::string& dir = *scope.dir;
        // The SQL form matches these characters literally; the index leaves
        // such folders to it.
        if (dir.find_first_of("%_\\") != std::string::npos) return std::nullopt;
        facet(MemoKey("dir").part(dir), [&] {
            return rows_where(n, [&](std::size_t r) {
                // Takes the folder itself and what lies below it. The slash test keeps "2024b" out
                // of "2024" while "2024/may" passes, and the size test before it keeps the index
                // within the text.
                const std::string_view d = strs.text(rel_dir[r]);
                return d == dir || (d.size() > dir.size() && d.starts_with(dir) && d[dir.size()] == '/');
            });
        });
    }
    if (scope.session)
        facet(MemoKey("session").part(std::to_string(*scope.session)),
              [&] { return rows_where(n, [&](std::size_t r) { return session_id[r] == *scope.session; }); });
    if (scope.individuals) count_facet("individuals", *scope.individuals, false);
    if (scope.species_count) count_facet("species_count", *scope.species_count, true);

    // Starts with every row set, then clears the bits past the last row: for 70 rows the second
    // word keeps its low 6 bits. With no facets nothing else would clear them, and they would read
    // as photos that do not exist. For zero rows there is no last word, and the remainder test
    // skips it.
    Bits out((n + 63) / 64, ~std::uint64_t{0});
    if (n % 64) out.back() = (std::uint64_t{1} << (n % 64)) - 1;
    for (const auto& f : facets) {
        // Words a shorter facet does not have count as zero, so rows it does not cover drop out.
        const std::size_t words = std::min(out.size(), f->size());
        for (std::size_t w = 0; w < words; ++w) out[w] &= (*f)[w];
        for (std::size_t w = words; w < out.size(); ++w) out[w] = 0;
    }
    return out;
}

// Marks the boxes that meet the scope's conditions on species, breed, place text, conservation
// status, focus and identification confidence. Null means that no such condition is set, so
// callers must treat it as "every box passes". Rejected boxes and the confidence floor are not
// considered here; callers test those themselves.
std::shared_ptr<const Bits> HomeIndex::det_mask(const CardScope& scope) const {
    if (scope.species.empty() && scope.breeds.empty() && scope.text_places.empty() && scope.iucn.empty() &&
        scope.focus.empty() && !scope.ident_conf)
        return nullptr;
    const std::string conf = scope.ident_conf ? fmt::format("Some({})", *scope.ident_conf) : "None";
    MemoKey key("det");
    key.list(scope.species).list(scope.breeds).list(scope.text_places).list(scope.iucn).list(scope.focus).part(conf);
    return memoised(memo, key.text(), [&] {
        const auto species_ids = ids_of(strs, scope.species);
        std::vector<std::string> lowered;
        // The index column holds lower-case breeds, so the scope's texts are lowered the same way
        // before the lookup.
        for (const auto& b : scope.breeds) lowered.push_back(taxonomy::unicode_lower(b));
        const auto breed_ids = ids_of(strs, lowered);
        // Place texts describe photos, so they are resolved to photo rows once, and each box is
        // then looked up through its photo.
        std::optional<Bits> place_rows;
        if (!scope.text_places.empty()) place_rows = places_set(scope.text_places);
        std::vector<std::uint8_t> codes;
        for (const auto& c : scope.iucn) {
            if (c == "CR") codes.push_back(1);
            else if (c == "EN") codes.push_back(2);
            else if (c == "VU") codes.push_back(3);
        }
        const auto focus_ids = ids_of(strs, scope.focus);
        // Species, breeds and place texts are alternatives: with a species and a place set, a box
        // passes when either fits. The conditions after them must hold in addition.
        const bool group = !scope.species.empty() || !scope.breeds.empty() || !scope.text_places.empty();
        return rows_where(det_count(), [&](std::size_t d) {
            if (group && !(among(species_ids, species[d]) || among(breed_ids, breed_lower[d]) ||
                           (place_rows && bit(*place_rows, det_photo[d]))))
                return false;
            if (!codes.empty() && std::find(codes.begin(), codes.end(), iucn_code[d]) == codes.end()) return false;
            // Tests the scope's list, not the ids found: when none of its labels is known, every
            // box is turned away.
            if (!scope.focus.empty() && !among(focus_ids, focus_label[d])) return false;
            // As the SQL form: a validated box, or a top candidate at least
            // this sure (validated boxes read 1.0).
            if (scope.ident_conf && !(top_confidence[d] >= static_cast<double>(*scope.ident_conf))) return false;
            return true;
        });
    });
}

// Marks photos with at least one box that is in the mask, is not rejected and passes the floor;
// one box has to meet all three. None means that the scope sets no condition on boxes, unlike
// photo_set, where it means that the index cannot answer.
std::optional<Bits> HomeIndex::exists_det(const CardScope& scope, float floor) const {
    auto mask = det_mask(scope);
    if (!mask) return std::nullopt;
    return rows_where(photo_count(), [&](std::size_t r) {
        for (std::uint32_t d = det_offsets[r]; d < det_offsets[r + 1]; ++d)
            if (bit(*mask, d) && !(det_flags[d] & det_flag::kRejected) && passes_floor(det_confidence[d], floor))
                return true;
        return false;
    });
}

// Marks photos with at least one identified box above the floor. It depends on nothing in the
// scope, so the floor alone makes the key and different scopes share the result.
std::shared_ptr<const Bits> HomeIndex::retained(float floor) const {
    return memoised(memo, MemoKey("retained").part(fmt::format("{}", floor)).text(), [&] {
        return rows_where(photo_count(), [&](std::size_t r) {
            for (std::uint32_t d = det_offsets[r]; d < det_offsets[r + 1]; ++d)
                if ((det_flags[d] & det_flag::kIdentified) && passes_floor(det_confidence[d], floor)) return true;
            return false;
        });
    });
}

}  // namespace quillo_core::home_index
