#include "core/browse/browse_query.h"

#include <algorithm>
#include <chrono>
#include <compare>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <numeric>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/browse/image_filters.h"
#include "core/review/collections/binomial.h"
#include "core/review/collections/box_conditions.h"
#include "core/review/collections/detection_taxonomy.h"
#include "core/review/collections/places.h"
#include "core/review/collections/sections.h"
#include "core/text/text.h"

namespace quillo_core::browse {

namespace coll = quillo_core::collections;
using quillo_tauri::server::ScopeBinds;

namespace {

const std::string kShownCandidates = "COALESCE(NULLIF(d.candidates_geo, '[]'), d.candidates, '[]')";

void append(db::Params& out, const ScopeBinds& binds) {
    auto p = quillo_tauri::server::to_params(binds);
    out.insert(out.end(), std::make_move_iterator(p.begin()), std::make_move_iterator(p.end()));
}

bool threshold_applies(const BrowseFilter& f) { return (f.ids.empty() || f.keep_threshold) && f.threshold; }

bool is_none_word(std::string_view s) {
    if (s.size() != 4) return false;
    for (std::size_t k = 0; k < 4; ++k) {
        char c = s[k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != "none"[k]) return false;
    }
    return true;
}

// The candidates are read through TRY: one malformed text would fail the
// whole statement, where that box only fails to match.
constexpr std::string_view kSpeciesExists =
    " AND EXISTS (SELECT 1 FROM (SELECT ? AS nm UNION SELECT old_name FROM species_current WHERE current_name = ?) "
    "names_ WHERE COALESCE(NULLIF(TRIM(d.validated_form),''), d.validated_species) LIKE names_.nm || '%' OR "
    "(COALESCE(TRY(json_extract_string(COALESCE(NULLIF(d.candidates_geo,'[]'), d.candidates),'$[0].taxonomy.genus')),'') "
    "|| ' ' || COALESCE(TRY(json_extract_string(COALESCE(NULLIF(d.candidates_geo,'[]'), "
    "d.candidates),'$[0].taxonomy.species')),'')) = names_.nm OR TRY(json_extract_string(COALESCE(NULLIF(d.candidates_geo,"
    "'[]'), d.candidates),'$[0].taxonomy.species')) = names_.nm )";

// The photo facts of the light rows that rank a first page; the texts are
// views into the result's chunks, which outlive the ranking.
struct LightRow {
    std::string_view lr_id;
    std::optional<std::int64_t> detection_id;
    std::string_view state;
    std::optional<std::string_view> captured_at;
    std::optional<std::int32_t> rating;
    float rarity = 0;
    float aesthetics = 0;
    std::optional<bool> edited;
};

bool decided(std::string_view state) { return state == "validated" || state == "overridden"; }

// The representative's key: clamped rating, edited, decided, aesthetics (a
// NaN below every score, two NaNs alike). Less when `a` is better.
std::weak_ordering representative_key(int ra, bool ea, bool da, float aa, int rb, bool eb, bool db_, float ab) {
    ra = std::clamp(ra, 0, 5);
    rb = std::clamp(rb, 0, 5);
    if (ra != rb) return rb <=> ra;
    if (ea != eb) return ea ? std::weak_ordering::less : std::weak_ordering::greater;
    if (da != db_) return da ? std::weak_ordering::less : std::weak_ordering::greater;
    const bool an = std::isnan(aa), bn = std::isnan(ab);
    if (an || bn) {
        if (an && bn) return std::weak_ordering::equivalent;
        return an ? std::weak_ordering::greater : std::weak_ordering::less;
    }
    if (aa == ab) return std::weak_ordering::equivalent;
    return aa > ab ? std::weak_ordering::less : std::weak_ordering::greater;
}

// True when the later light row `a` replaces the kept `b`: strictly better,
// or equal and of an earlier box, as the page's rows in box order decide.
bool better_light(const LightRow& a, const LightRow& b) {
    const auto c = representative_key(a.rating.value_or(0), a.edited.value_or(false), decided(a.state), a.aesthetics,
                                      b.rating.value_or(0), b.edited.value_or(false), decided(b.state), b.aesthetics);
    if (c != 0) return c < 0;
    if (a.detection_id.has_value() != b.detection_id.has_value()) return a.detection_id.has_value();
    return a.detection_id && *a.detection_id < *b.detection_id;
}

// The photo of each light row: an open-addressing table of positions in
// `photos`, each beside half of its id's hash so that probing seldom
// touches the rows or their texts. Its slots are small and can be fetched
// ahead of their rows: the table is too large for the cache, and a
// node-based map spent more time chasing memory than the rest of the
// ranking together.
class PhotoSlots {
public:
    // Sized once for `rows` rows: never full, however many of them are
    // distinct photos.
    explicit PhotoSlots(std::size_t rows) {
        std::size_t n = 16;
        while (n < rows + rows / 4 + 1) n <<= 1;
        slots_.assign(n, Slot{kEmpty, 0});
        mask_ = n - 1;
    }

    // Asks the memory for the slot where `h` starts probing.
    void prefetch(std::size_t h) const { __builtin_prefetch(&slots_[h & mask_]); }

    // The position of `lr_id` (whose hash is `h`) among `photos`, and
    // whether it is new there: a new id takes `photos.size()`, which the
    // caller then appends.
    std::pair<std::uint32_t, bool> find_or_add(std::string_view lr_id, std::size_t h,
                                               const std::vector<LightRow>& photos) {
        const auto tag = static_cast<std::uint32_t>(h >> 32);
        for (std::size_t at = h & mask_;; at = (at + 1) & mask_) {
            Slot& s = slots_[at];
            if (s.photo == kEmpty) {
                s = {static_cast<std::uint32_t>(photos.size()), tag};
                return {s.photo, true};
            }
            if (s.tag == tag && photos[s.photo].lr_id == lr_id) return {s.photo, false};
        }
    }

private:
    struct Slot {
        std::uint32_t photo;
        std::uint32_t tag;  // the hash's high half; its low bits pick the slot
    };
    static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
};

std::optional<std::int32_t> rating_of(std::optional<std::int64_t> v) {
    if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

std::string ms(std::chrono::steady_clock::duration d) {
    return fmt::format("{:.1f}ms", std::chrono::duration<double, std::milli>(d).count());
}

}  // namespace

const std::string kFullDetectionSelect = fmt::format(
    "SELECT i.lr_id, {} AS location, i.country, i.country_code, CAST(i.captured_at AS VARCHAR), d.state, "
    "COALESCE(NULLIF(TRIM(d.validated_form),''), d.validated_species), {}, d.focus_score, i.rating, "
    "i.color_label, i.camera_make, i.camera_model, i.lens, i.focal_mm, i.iso, i.aperture, i.shutter_speed, "
    "COALESCE(d.iucn_rarity_score, 0.0), d.bbox_x, d.bbox_y, d.bbox_w, d.bbox_h, d.animal_class, i.lr_path, "
    "COALESCE(d.aesthetics_score, 0.0), i.edited, i.catalog, d.id, COALESCE(i.thumb_version, 0), "
    "COALESCE(i.display_version, 0), d.rtdetr_confidence, d.breed, d.breed_prob, d.focus_label_advanced, "
    "d.validated_taxonomy",
    coll::place_label_sql("i"), kShownCandidates);

const std::string kEmptyImageSelect = fmt::format(
    "SELECT i.lr_id, {} AS location, i.country, i.country_code, CAST(i.captured_at AS VARCHAR), '' AS state, "
    "NULL AS validated_species, '[]' AS candidates, NULL AS focus_score, i.rating, i.color_label, i.camera_make, "
    "i.camera_model, i.lens, i.focal_mm, i.iso, i.aperture, i.shutter_speed, 0.0 AS iucn_rarity_score, "
    "NULL AS bbox_x, NULL AS bbox_y, NULL AS bbox_w, NULL AS bbox_h, NULL AS animal_class, i.lr_path, "
    "0.0 AS aesthetics_score, i.edited, i.catalog, NULL AS detection_id, COALESCE(i.thumb_version, 0), "
    "COALESCE(i.display_version, 0), NULL AS rtdetr_confidence, NULL AS breed, NULL AS breed_prob, "
    "NULL AS focus_label_advanced",
    coll::place_label_sql("i"));

namespace {

// The boxes that make a grid row: a row without its photo's id or its
// state is not read as one.
constexpr std::string_view kGridRowsOnly = " AND i.lr_id IS NOT NULL AND d.state IS NOT NULL";

}  // namespace

const std::string kLightSelect =
    "SELECT i.lr_id, d.id, d.state, CAST(i.captured_at AS VARCHAR), i.rating, COALESCE(d.iucn_rarity_score, 0.0), "
    "COALESCE(d.aesthetics_score, 0.0), i.edited";

BoundQuery with_animal_query(std::string_view select, const BrowseFilter& f,
                             const std::optional<std::vector<std::string>>& restrict) {
    BoundQuery q;
    q.sql = fmt::format("{}\n         FROM detections d JOIN images i ON d.image_id = i.id WHERE 1=1", select);
    if (f.identified) q.sql += fmt::format(" AND {}", coll::kIdentifiedSql);
    if (threshold_applies(f)) {
        q.sql += " AND (d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ?)";
        q.binds.push_back(db::to_value(*f.threshold));
    }
    // One bound list, however many ids: a selection of 100,000 photos stays
    // one parameter.
    if (!f.ids.empty()) {
        q.sql += " AND i.lr_id IN (SELECT unnest(?))";
        q.binds.push_back(db::TextList{f.ids});
    }
    if (f.iucn_min) {
        q.sql += " AND COALESCE(d.iucn_rarity_score, 0.0) >= ?";
        q.binds.push_back(db::to_value(*f.iucn_min));
    }
    if (f.iucn_max) {
        q.sql += " AND COALESCE(d.iucn_rarity_score, 0.0) <= ?";
        q.binds.push_back(db::to_value(*f.iucn_max));
    }
    if (f.focus) {
        q.sql += " AND d.focus_label_advanced = ?";
        q.binds.push_back(*f.focus);
    }
    if (!f.det_clause.empty()) {
        q.sql += f.det_clause;
        append(q.binds, f.det_binds);
    }
    {
        ScopeBinds image;
        push_image_filters(q.sql, image, f);
        append(q.binds, image);
    }
    if (f.species) {
        q.sql += kSpeciesExists;
        q.binds.push_back(*f.species);
        q.binds.push_back(*f.species);
    }
    if (f.breed) {
        if (is_none_word(*f.breed)) {
            q.sql += " AND (NULLIF(TRIM(d.breed), '') IS NULL OR lower(TRIM(d.breed)) = 'wolf')";
        } else {
            q.sql += " AND TRIM(d.breed) = ?";
            q.binds.push_back(std::string(taxonomy::trim_unicode(*f.breed)));
        }
    }
    if (restrict) {
        q.sql += " AND i.lr_id IN (SELECT unnest(?))";
        q.binds.push_back(db::TextList{*restrict});
    }
    return q;
}

namespace {

// The light columns, then the species columns of a box as the grid row
// holds them. A decided box whose shown name holds a letter before any "("
// is named by it alone, so its candidates are not read: an empty text
// stands for them.
constexpr std::size_t kLightColumns = 8;
const std::string kShownValidated = "COALESCE(NULLIF(TRIM(d.validated_form),''), d.validated_species)";
const std::string kLightSpeciesSelect = fmt::format(
    "{0}, d.state, {1}, CASE WHEN d.state IN ('validated','overridden') AND "
    "regexp_matches(split_part({1}, '(', 1), '[A-Za-z]') THEN '' ELSE {2} END",
    kLightSelect, kShownValidated, kShownCandidates);

// The full rows of `q` after the passes in memory.
Result<std::vector<ShotRaw>> raws_of(db::Connection& conn, const BrowseFilter& f, const BoundQuery& q) {
    const bool profile = std::getenv("QUILLO_PROFILE_BROWSE") != nullptr;
    const auto start = std::chrono::steady_clock::now();

    std::vector<ShotRaw> rows;
    {
        auto res = conn.query(q.sql, q.binds);
        if (!res) return std::unexpected(std::move(res).error());
        auto st = res->for_each_read_ahead([&](const db::Row& r) {
            if (auto raw = shot_raw_from_row(r)) rows.push_back(std::move(*raw));
            return true;
        });
        if (!st) return std::unexpected(std::move(st).error());
    }
    const std::size_t fetched = rows.size();
    const auto fetched_at = std::chrono::steady_clock::now();

    if (!f.classes.empty()) {
        std::erase_if(rows, [&](const ShotRaw& r) {
            const std::string g = coll::group_for_detection_from(r.state, r.validated, r.parsed_candidates(),
                                                                 r.animal_class.value_or(""), r.validated_taxonomy);
            return std::find(f.classes.begin(), f.classes.end(), g) == f.classes.end();
        });
    }
    if (!f.families.empty()) {
        std::erase_if(rows, [&](const ShotRaw& r) {
            auto group_by_ranks = [&] {
                const auto ranks = coll::taxonomy_ranks_for_detection_from(r.state, r.validated, r.parsed_candidates(),
                                                                           r.validated_taxonomy);
                return f.groups.group_of(ranks ? ranks->first : std::string(), ranks ? ranks->second : std::string(),
                                         r.animal_class.value_or(""));
            };
            const std::string g =
                f.section_map ? coll::section_of(*f.section_map,
                                                 coll::binomial_from(r.state, r.validated, r.parsed_candidates()),
                                                 group_by_ranks)
                              : group_by_ranks();
            return std::find(f.families.begin(), f.families.end(), g) == f.families.end();
        });
    }
    if (f.species) {
        std::erase_if(rows, [&](const ShotRaw& r) {
            auto [sci, label] = coll::species_label_from(r.state, r.validated, r.parsed_candidates());
            return !label || sci != f.species;
        });
    }

    if (profile) {
        std::vector<std::string> quoted;
        for (const auto& c : f.classes) quoted.push_back(fmt::format("\"{}\"", c));
        const std::string line = fmt::format(
            "[browse] sql+fetch {} ({} rows) → {} after group/species filters, total {} | species={} classes=[{}] "
            "ids={}\n",
            ms(fetched_at - start), fetched, rows.size(), ms(std::chrono::steady_clock::now() - start),
            f.species ? fmt::format("\"{}\"", *f.species) : std::string("none"), fmt::join(quoted, ", "),
            f.ids.size());
        std::fputs(line.c_str(), stderr);
    }
    return rows;
}

}  // namespace

Result<std::vector<ShotRaw>> with_animal_raws_restricted(db::Connection& conn, const BrowseFilter& f,
                                                         const std::optional<std::vector<std::string>>& restrict) {
    return raws_of(conn, f, with_animal_query(kFullDetectionSelect, f, restrict));
}

Result<std::vector<ShotRaw>> browse_filtered_raws(db::Connection& conn, const BrowseFilter& f) {
    std::vector<ShotRaw> rows;
    if (f.animals != AnimalsFilter::Without) {
        auto with = with_animal_raws_restricted(conn, f, std::nullopt);
        if (!with) return with;
        rows = std::move(*with);
        if (f.animals == AnimalsFilter::With || f.species) return rows;
    } else if (f.species) {
        return rows;
    }
    if (!f.classes.empty() || !f.families.empty() || f.iucn_min || f.iucn_max || f.focus || !f.det_clause.empty())
        return rows;

    std::string sub = "SELECT 1 FROM detections d WHERE d.image_id = i.id";
    db::Params binds;
    if (f.identified) sub += fmt::format(" AND {}", coll::kIdentifiedSql);
    if (threshold_applies(f)) {
        sub += " AND (d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ?)";
        binds.push_back(db::to_value(*f.threshold));
    }
    std::string sql = fmt::format("{}\n         FROM images i WHERE 1=1 AND NOT EXISTS ({})", kEmptyImageSelect, sub);
    if (!f.ids.empty()) {
        sql += " AND i.lr_id IN (SELECT unnest(?))";
        binds.push_back(db::TextList{f.ids});
    }
    {
        ScopeBinds image;
        push_image_filters(sql, image, f);
        append(binds, image);
    }
    auto res = conn.query(sql, binds);
    if (!res) return std::unexpected(std::move(res).error());
    auto st = res->for_each([&](const db::Row& r) {
        if (auto raw = shot_raw_from_row(r)) rows.push_back(std::move(*raw));
        return true;
    });
    if (!st) return std::unexpected(std::move(st).error());
    return rows;
}

Result<BrowseAnswer> browse_shots_and_species(db::Connection& conn, const BrowseFilter& f, bool want_species,
                                              std::optional<std::uint64_t> known_species) {
    BrowseAnswer out;
    const bool first_page =
        f.limit && f.classes.empty() && f.families.empty() && !f.species && f.animals == AnimalsFilter::With;
    if (!first_page) {
        auto got = browse_filtered_raws(conn, f);
        if (!got) return std::unexpected(std::move(got).error());
        auto& rows = *got;
        if (want_species) out.species = distinct_species_from_raws(rows);
        auto [shots, total] = shots_from_raws_with_total(std::move(rows), f);
        out.shots = std::move(shots);
        out.total = total;
        return out;
    }

    // Both reads see one snapshot when they can: the page's boxes are then
    // known to pass the filter, and their full rows are fetched by id alone,
    // which spares the database the filter's columns over every box.
    std::optional<db::Transaction> snapshot;
    if (!conn.in_transaction())
        if (auto tx = db::Transaction::begin(conn)) snapshot.emplace(std::move(*tx));

    // Rank the photos from their light rows, one kept row per photo; every
    // kept box is noted with its photo, so that the page's full rows can be
    // fetched by their box ids.
    std::vector<LightRow> photos;
    std::vector<std::pair<std::uint32_t, std::int64_t>> boxes;  // photo index, box id
    // Every chunk is kept while the photos are ranked: the rows' texts are
    // read where they lie instead of copied, row by row, into strings.
    std::vector<db::Chunk> chunks;
    // The species are counted from the same rows, so their three columns
    // come with the light ones: one read of the boxes instead of two. The
    // count, when it runs on its own thread, ends before the chunks go.
    const bool count_species = want_species && !known_species;
    std::future<std::uint64_t> species_count;
    {
        BoundQuery q = with_animal_query(count_species ? kLightSpeciesSelect : kLightSelect, f, std::nullopt);
        // The count of species is taken over the rows the full read keeps
        // (a box without a state makes no grid row), so with it the photos
        // are ranked from those rows alone: the page and the total then
        // equal the full read's.
        if (want_species) q.sql += kGridRowsOnly;
        auto res = conn.query(q.sql, q.binds);
        if (!res) return std::unexpected(std::move(res).error());
        auto got = res->chunks();
        if (!got) return std::unexpected(std::move(got).error());
        chunks = std::move(*got);
        // The species are counted while the photos are ranked and their page
        // is read; both only read the chunks. Without a thread to be had,
        // they are counted below.
        if (count_species) {
            try {
                species_count = std::async(std::launch::async,
                                           [&chunks] { return distinct_species_from_chunks(chunks, kLightColumns); });
            } catch (const std::system_error&) {
            }
        }
        std::size_t rows = 0;
        for (const auto& c : chunks) rows += c.size();
        PhotoSlots at(rows);
        photos.reserve(rows);
        boxes.reserve(rows);
        std::vector<std::size_t> hashes;
        for (const auto& c : chunks) {
            // Every row's slot is asked for before the first is read.
            hashes.resize(c.size());
            for (std::size_t r = 0; r < c.size(); ++r) {
                hashes[r] = std::hash<std::string_view>{}(c.opt_text(0, r).value_or(std::string_view()));
                at.prefetch(hashes[r]);
            }
            for (std::size_t r = 0; r < c.size(); ++r) {
                auto id = c.opt_text(0, r);
                if (!id) continue;
                auto score = [&](std::size_t col) { return static_cast<float>(c.opt_f64(col, r).value_or(0.0)); };
                LightRow l{*id,          c.opt_i64(1, r), c.opt_text(2, r).value_or(""), c.opt_text(3, r),
                           rating_of(c.opt_i64(4, r)), score(5), score(6), c.opt_bool(7, r)};
                const auto [photo, fresh] = at.find_or_add(l.lr_id, hashes[r], photos);
                if (l.detection_id) boxes.emplace_back(photo, *l.detection_id);
                if (fresh) photos.push_back(l);
                else if (better_light(l, photos[photo])) photos[photo] = l;
            }
        }
    }
    std::vector<OrderView> views(photos.size());
    for (std::size_t k = 0; k < photos.size(); ++k) {
        const LightRow& l = photos[k];
        OrderView& v = views[k];
        v.rating = l.rating;
        v.lr_id = l.lr_id;
        v.captured_at = l.captured_at;
        v.iucn_rarity = l.rarity;
        v.aesthetics = l.aesthetics;
        v.edited = l.edited;
    }
    out.total = photos.size();
    if (want_species && known_species) out.species = known_species;
    else if (count_species && !species_count.valid()) out.species = distinct_species_from_chunks(chunks, kLightColumns);
    const std::vector<std::uint32_t> ranked = first_in_order(views, f.order, *f.limit);
    if (ranked.empty()) {
        if (species_count.valid()) out.species = species_count.get();
        return out;
    }

    std::vector<std::string> page;
    page.reserve(ranked.size());
    std::vector<bool> on_page(photos.size(), false);
    for (std::uint32_t k : ranked) {
        page.push_back(std::string(photos[k].lr_id));
        on_page[k] = true;
    }
    // The page's photos, and of them the boxes the light pass kept: the
    // same rows, found without reading every box's texts.
    db::IntList page_boxes;
    for (const auto& [photo, box] : boxes)
        if (on_page[photo]) page_boxes.items.push_back(box);
    BoundQuery q;
    if (snapshot && !page_boxes.items.empty()) {
        // The ids as a list of constants, which the database finds through
        // the key's index instead of reading every box; they are integers
        // read from the database itself.
        q.sql = fmt::format("{}\n         FROM detections d JOIN images i ON d.image_id = i.id WHERE d.id IN ({})",
                            kFullDetectionSelect, fmt::join(page_boxes.items, ", "));
    } else {
        if (snapshot) {
            q.sql = fmt::format(
                "{}\n         FROM detections d JOIN images i ON d.image_id = i.id WHERE d.id IN (SELECT unnest(?))",
                kFullDetectionSelect);
        } else {
            q = with_animal_query(kFullDetectionSelect, f, page);
            q.sql += " AND d.id IN (SELECT unnest(?))";
        }
        q.binds.push_back(std::move(page_boxes));
    }
    auto rows = raws_of(conn, f, q);
    if (!rows) return std::unexpected(std::move(rows).error());
    snapshot.reset();
    if (species_count.valid()) out.species = species_count.get();
    std::unordered_map<std::string, std::vector<ShotRaw>> by_photo;
    for (auto& r : *rows) by_photo[r.lr_id].push_back(std::move(r));

    out.shots.reserve(ranked.size());
    for (std::uint32_t k : ranked) {
        const LightRow& p = photos[k];
        auto it = by_photo.find(std::string(p.lr_id));
        if (it == by_photo.end() || it->second.empty()) continue;
        auto& group = it->second;
        put_in_box_order(group);
        std::optional<std::size_t> rep;
        for (std::size_t k = 0; k < group.size() && !rep; ++k)
            if (p.detection_id && group[k].detection_id == p.detection_id) rep = k;
        const std::size_t at = rep ? *rep : representative_of(group);
        out.shots.push_back(shot_from_rows(std::move(group), at));
    }
    return out;
}

}  // namespace quillo_core::browse
