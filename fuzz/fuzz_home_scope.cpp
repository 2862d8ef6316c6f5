// Card scopes from any bytes over a small home index: the query pairs, the
// response cache's key, the scope the routes parse from them, and the
// index's photo and box filters. Nothing may crash or read outside the
// columns; the bitsets cover exactly the rows; a filter gives the same rows
// whatever the index's memo already holds (two scopes never share a memo
// entry), and two different queries never share a cache key.
//
// Input: one byte for the detector floor, then two query texts separated by
// a 0xff byte; within a text, pairs are separated by "\n" and a key ends at
// its first "=". Bytes are taken as they come (no percent decoding), so keys
// and values may hold any byte the router's decoding could give.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "app/home_index/response_cache.h"
#include "core/home_index/home_index.h"
#include "core/review/card_scope.h"

namespace {

namespace hi = quillo_core::home_index;
namespace srv = quillo_tauri::server;
using QueryMap = std::map<std::string, std::string, std::less<>>;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

QueryMap pairs_of(std::string_view text) {
    QueryMap q;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) q.emplace(std::string(line), "");
        else q.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return q;
}

// Five photos and eight boxes with the texts the seeds name, so that the
// fuzzer reaches every facet with values the index knows.
hi::HomeIndex small_index() {
    hi::HomeIndex ix = hi::HomeIndex::empty(1);
    auto s = [&](std::string_view t) { return ix.strs.intern_str(t); };
    const std::uint32_t none = hi::kNone;
    constexpr std::int64_t kDay = 86'400'000;
    ix.photo_id = {1, 2, 3, 4, 5};
    ix.lr_id_text = "12345";
    ix.lr_id_offsets = {0, 1, 2, 3, 4, 5};
    ix.thumb_version = {0, 0, 1, 0, 2};
    ix.catalog = {s("Main"), s("Main"), s("Trips"), none, s("Main")};
    ix.captured_ms = {19'782 * kDay, -1, hi::kMissing, 19'782 * kDay + kDay - 1, -719'162 * kDay};
    ix.has_session_start = {0b00011};
    ix.implausible = {0};
    ix.lens = {s("A"), s("B"), none, s("A"), s("Owl lens")};
    ix.camera = {s("Cam"), none, s("Cam"), s("Other"), s("Cam")};
    ix.country = {s("France"), s("France"), s("Spain"), none, s("Kenya")};
    ix.country_code = {s("FR"), s("FR"), s("ES"), none, s("KE")};
    ix.place = {s("Paris"), s("Lyon"), s("Paris"), none, none};
    ix.place_key = ix.place;
    ix.place_qualified = {s("Paris (France)"), s("Lyon (France)"), s("Paris (Spain)"), none, none};
    ix.lat = {48.8f, 45.7f, NAN, NAN, -1.3f};
    ix.lon = {2.3f, 4.8f, NAN, NAN, 36.8f};
    ix.has_geo = {0b10011};
    ix.rating = {0, 1, 2, 5, 3};
    ix.color_label = {s("red"), none, s("green"), s("red"), none};
    ix.format = {s("JPEG"), s("RAW"), s("RAW"), s("HEIC"), s("")};
    ix.focal_mm = {400.0, 399.5, NAN, 400.6, 35.0};
    ix.rel_dir = {s("2024/a"), s("2024/a/b"), s("2024/ab"), none, s("")};
    ix.session_id = {7, 7, hi::kMissing, 8, 0};
    ix.iso = {400.0, NAN, 100.0, 3200.0, NAN};

    // Boxes: photo 0 has three, photo 1 none, photo 2 two, photo 3 one,
    // photo 4 two.
    ix.det_offsets = {0, 3, 3, 5, 6, 8};
    ix.det_photo = {0, 0, 0, 2, 2, 3, 4, 4};
    ix.det_confidence = {0.9f, 0.4f, NAN, 0.7f, 0.5f, 0.2f, 1.0f, 0.6f};
    using namespace hi::det_flag;
    ix.det_flags = {kIdentified | kValidated, kIdentified, kRejected, kIdentified, 0, kIdentified, kIdentified,
                    kIdentified | kNoAnimalClass};
    ix.species = {s("Parus major"), s("Strix aluco"), none, s("Parus major"), none, s("Canis lupus"),
                  s("Strix aluco"), s("Canis lupus")};
    ix.species_key = ix.species;
    ix.class_key = {s("Aves"), s("Aves"), none, s("Aves"), none, s("Mammalia"), s("Aves"), s("Mammalia")};
    ix.class_keys.assign(8, {none, none, none});
    ix.order = std::vector<std::uint32_t>(8, none);
    ix.common_name = std::vector<std::uint32_t>(8, none);
    ix.breed = {none, none, none, none, none, s("Labrador"), none, s(" Labrador ")};
    ix.breed_lower = {none, none, none, none, none, s("labrador"), none, s(" labrador ")};
    ix.cover_score = {0.5f, 0.5f, 0.1f, NAN, 0.2f, 0.3f, 0.9f, 0.9f};
    ix.aesthetics = std::vector<float>(8, NAN);
    ix.iucn_score = std::vector<float>(8, NAN);
    ix.iucn_code = {0, 3, 0, 1, 0, 2, 3, 0};
    ix.focus_label = {s("sharp"), s("soft"), none, s("blurry"), none, s("sharp"), s("sharp"), none};
    ix.bbox.assign(8, {0.1f, 0.1f, 0.5f, 0.5f});
    ix.top_confidence = {1.0, 0.55, 0.0, 0.6, NAN, 0.61, 0.59, 1.0};
    return ix;
}

// The rows of one scope's filters, as words.
struct Rows {
    bool answered = false;
    hi::Bits photos;
    bool has_mask = false;
    hi::Bits mask;
    bool has_exists = false;
    hi::Bits exists;
    hi::Bits retained;
};

void covers_exactly(const hi::Bits& bits, std::size_t rows) {
    check(bits.size() == (rows + 63) / 64);
    if (rows % 64) check((bits.back() >> (rows % 64)) == 0);
}

Rows rows_of(const hi::HomeIndex& ix, const srv::CardScope& scope, float floor) {
    Rows out;
    if (auto p = ix.photo_set(scope, floor)) {
        out.answered = true;
        out.photos = std::move(*p);
        covers_exactly(out.photos, ix.photo_count());
    }
    if (auto m = ix.det_mask(scope)) {
        out.has_mask = true;
        out.mask = *m;
        covers_exactly(out.mask, ix.det_count());
    }
    if (auto e = ix.exists_det(scope, floor)) {
        out.has_exists = true;
        out.exists = std::move(*e);
        covers_exactly(out.exists, ix.photo_count());
    }
    check(out.has_exists == out.has_mask);
    // A photo kept by the box filter has a kept box that is not rejected.
    if (out.has_exists)
        for (std::size_t r = 0; r < ix.photo_count(); ++r) {
            if (!hi::bit(out.exists, r)) continue;
            bool any = false;
            for (std::uint32_t d = ix.det_offsets[r]; d < ix.det_offsets[r + 1]; ++d)
                any = any || (hi::bit(out.mask, d) && !(ix.det_flags[d] & hi::det_flag::kRejected));
            check(any);
        }
    out.retained = *ix.retained(floor);
    covers_exactly(out.retained, ix.photo_count());
    return out;
}

bool same(const Rows& a, const Rows& b) {
    return a.answered == b.answered && a.photos == b.photos && a.has_mask == b.has_mask && a.mask == b.mask &&
           a.has_exists == b.has_exists && a.exists == b.exists && a.retained == b.retained;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Floors from 0 by steps of 1/200, up to 1.275.
    const float floor = static_cast<float>(data[0]) / 200.0f;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t split = rest.find('\xff');
    const QueryMap qa = pairs_of(rest.substr(0, split));
    const QueryMap qb = split == std::string_view::npos ? QueryMap{} : pairs_of(rest.substr(split + 1));

    for (std::string_view route : {"/stats", "/species-cards"}) {
        const std::string ka = srv::cache_key(route, qa, "0.5|true");
        const std::string kb = srv::cache_key(route, qb, "0.5|true");
        check((ka == kb) == (qa == qb));
        check(srv::cache_key(route, qa, "0.5|false") != ka);
    }

    const srv::CardScope a = srv::CardScope::from_params(qa);
    const srv::CardScope b = srv::CardScope::from_params(qb);
    (void)a.clause();
    (void)a.det_clause("d");

    // Scope a alone on a fresh index, then after b filled the memo of another.
    const hi::HomeIndex fresh = small_index();
    const Rows a_alone = rows_of(fresh, a, floor);
    const hi::HomeIndex warmed = small_index();
    const Rows b_first = rows_of(warmed, b, floor);
    const Rows a_after = rows_of(warmed, a, floor);
    check(same(a_alone, a_after));
    // And b again, now from the memo.
    check(same(b_first, rows_of(warmed, b, floor)));
    return 0;
}
