/*
 * Turns a Lightroom collection's membership into listing summaries and into grid shots. For the
 * listing, the collections are read first, then the boxes of each one's photos; these are cut to
 * one best row per photo, from which species, countries and covers are taken. The grid path
 * instead keeps the identified boxes, groups them by photo and builds one shot from each group.
 * Both paths share the same membership join and the same SQL for the shown species and candidates.
 */
#include "core/browse/collections.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "core/review/collections/binomial.h"
#include "core/review/collections/box_conditions.h"
#include "core/review/collections/places.h"
#include "core/taxonomy/taxonomy_db.h"

namespace quillo_core::browse {

namespace coll = quillo_core::collections;

namespace {

// Geo candidates win unless they are NULL or the text '[]', then the plain candidates, then '[]',
// so the result is never NULL.
constexpr std::string_view kShown = "COALESCE(NULLIF(d.candidates_geo, '[]'), d.candidates, '[]')";
constexpr std::string_view kSpecies = "COALESCE(NULLIF(TRIM(d.validated_form),''), d.validated_species)";
// Inner joins: a member without an image row or without boxes yields no row. The text ends inside
// its WHERE, so a caller can append " AND ..." and must bind the collection id.
constexpr std::string_view kMembersJoin =
    " FROM lr_collection_members m JOIN images i ON i.lr_id = m.lr_id JOIN detections d ON d.image_id = i.id"
    " WHERE m.collection_id = ?";

std::optional<std::int32_t> rating_of(const db::Row& r, std::size_t col) {
    const auto v = r.opt_i64(col);
    // The range is tested before the cast, so an oversized value becomes "no rating" instead of
    // wrapping to a false one.
    if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

bool reviewed(std::string_view state) { return state == "validated" || state == "overridden"; }

// NaN below every number, equal to another NaN.
std::weak_ordering score_order(float a, float b) {
    // NaN has to be settled first: `<` and `>` are both false for it, so it would tie with 0.2 and
    // 0.9 alike and break the ordering that sorting relies on.
    const bool na = std::isnan(a), nb = std::isnan(b);
    if (na && nb) return std::weak_ordering::equivalent;
    if (na) return std::weak_ordering::less;
    if (nb) return std::weak_ordering::greater;
    if (a < b) return std::weak_ordering::less;
    if (a > b) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
}

nlohmann::json parse_array(const std::string& text) {
    // With exceptions off, malformed text gives a discarded value, which is no array and so
    // becomes an empty candidate list.
    auto j = nlohmann::json::parse(text, nullptr, false);
    return j.is_array() ? j : nlohmann::json::array();
}

}  // namespace

// Greater means the better cover; the first differing part decides. Ratings are clamped, so 7 ties
// with 5, and a missing rating or -1 counts as 0. `representative_key` in the browse query has the
// opposite sense, where less is better.
std::weak_ordering cover_key_compare(const DetRow& a, const DetRow& b) {
    const int ra = std::clamp(a.rating.value_or(0), 0, 5), rb = std::clamp(b.rating.value_or(0), 0, 5);
    if (auto c = ra <=> rb; c != 0) return c;
    if (auto c = a.edited <=> b.edited; c != 0) return c;
    if (auto c = reviewed(a.state) <=> reviewed(b.state); c != 0) return c;
    return score_order(a.aesthetics, b.aesthetics);
}

// Reads boxes without the identified condition that `collection_shots` applies, and in no set
// order: callers needing a stable result must sort or break ties by `detection_id`. The callback
// reads columns by position, so the select list and the indexes must change together.
Result<std::vector<DetRow>> member_detections(db::Connection& conn, const std::string& collection_id) {
    const std::string sql =
        fmt::format("SELECT i.lr_id, i.country_code, d.state, {}, {}, i.rating, i.edited, "
                    "COALESCE(d.aesthetics_score, 0.0), COALESCE(i.thumb_version, 0), d.id{}",
                    kSpecies, kShown, kMembersJoin);
    auto res = TRY(conn.query(sql, db::params(collection_id)));
    std::vector<DetRow> out;
    TRY(res.for_each([&](const db::Row& r) {
        auto lr_id = r.opt_str(0);
        auto state = r.opt_str(2);
        auto candidates = r.opt_str(4);
        // The country code and species may be NULL, but never of another type.
        const bool code_ok = r.is_null(1) || r.opt_str(1).has_value();
        const bool species_ok = r.is_null(3) || r.opt_str(3).has_value();
        // An unusable row is left out and the read goes on; one bad box doesn't fail the
        // collection.
        if (!lr_id || !state || !candidates || !code_ok || !species_ok) return true;
        DetRow d;
        d.lr_id = std::move(*lr_id);
        d.country_code = r.opt_str(1);
        d.state = std::move(*state);
        d.species = r.opt_str(3);
        d.candidates = std::move(*candidates);
        d.rating = rating_of(r, 5);
        d.edited = r.opt_bool(6).value_or(false);
        d.aesthetics = static_cast<float>(r.opt_f64(7).value_or(0.0));
        d.thumb_version = std::max<std::int64_t>(0, r.opt_i64(8).value_or(0));
        d.detection_id = r.opt_i64(9).value_or(0);
        out.push_back(std::move(d));
        return true;
    }));
    return out;
}

Result<std::vector<CollectionRow>> list_collections(db::Connection& conn, const std::optional<std::string>& catalog,
                                                    const std::function<void(std::size_t)>& after_each) {
    // One snapshot for the collections and every one's members: a sync that
    // commits meanwhile is wholly before or wholly after the listing.
    std::optional<db::Transaction> snapshot;
    // DuckDB has no nested transactions, so a caller's open one is used as it is. Otherwise the
    // snapshot lives until the function returns, covering the member reads below.
    if (!conn.in_transaction()) snapshot.emplace(TRY_CTX("collections snapshot", db::Transaction::begin(conn)));
    std::string sql = "SELECT id, name, set_path, kind, photo_count FROM lr_collections";
    db::Params binds;
    if (catalog) {
        sql += " WHERE catalog = ? ORDER BY set_path, name";
        binds.push_back(db::to_value(*catalog));
    } else {
        sql += " ORDER BY set_path, name";
    }
    auto res = TRY(conn.query(sql, binds));
    std::vector<CollectionRow> rows;
    TRY(res.for_each([&](const db::Row& r) {
        auto id = r.opt_str(0), name = r.opt_str(1), set_path = r.opt_str(2), kind = r.opt_str(3);
        auto count = r.opt_i64(4);
        if (!id || !name || !set_path || !kind || !count) return true;
        CollectionRow c;
        c.id = std::move(*id);
        c.name = std::move(*name);
        c.set_path = std::move(*set_path);
        c.kind = std::move(*kind);
        c.total_photos = *count;
        rows.push_back(std::move(c));
        return true;
    }));

    std::size_t done = 0;
    for (auto& c : rows) {
        auto dets = TRY(member_detections(conn, c.id));
        if (after_each) after_each(++done);
        // The best row of each photo: the best cover key, and of equal keys
        // the earlier box, whatever order the join hands the rows over in.
        std::unordered_map<std::string, std::size_t> best_of;
        std::vector<std::size_t> best;  // in order of first appearance
        for (std::size_t k = 0; k < dets.size(); ++k) {
            // The map holds a position in `best`, not in `dets`. For rows A, B, A, `best` is [0,
            // 1]; if the third row beats the first it becomes [2, 1], and A keeps its place.
            auto [it, fresh] = best_of.try_emplace(dets[k].lr_id, best.size());
            if (fresh) {
                best.push_back(k);
            } else if (const auto c = cover_key_compare(dets[k], dets[best[it->second]]);
                       c > 0 || (c == 0 && dets[k].detection_id < dets[best[it->second]].detection_id)) {
                best[it->second] = k;
            }
        }
        std::set<std::string> species;
        std::map<std::string, std::uint64_t> countries;
        for (std::size_t k : best) {
            const DetRow& d = dets[k];
            // Species come from each photo's best row alone, so a second species in another box of
            // the same photo isn't counted here. Names for which `base_name` returns a value are
            // left out.
            if (auto b = coll::binomial_from(d.state, d.species, parse_array(d.candidates));
                b && !rank_level::base_name(*b))
                species.insert(std::move(*b));
            if (d.country_code && !d.country_code->empty()) ++countries[*d.country_code];
        }
        std::vector<std::size_t> order = best;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            // Best first, hence `> 0`. Each photo appears once, so the id settles any tie and the
            // covers don't depend on row order.
            if (auto c = cover_key_compare(dets[a], dets[b]); c != 0) return c > 0;
            return dets[a].lr_id < dets[b].lr_id;
        });
        for (std::size_t k = 0; k < order.size() && k < 4; ++k)
            c.covers.push_back({dets[order[k]].lr_id, dets[order[k]].thumb_version});
        // Of equally frequent codes the smallest wins (the map is ordered).
        std::uint64_t most = 0;
        // The strict `>` keeps the first code reached: with DE 3 and FR 3, DE stays. Without any
        // code the country remains unset.
        for (const auto& [code, n] : countries)
            if (n > most) {
                most = n;
                c.country_code = code;
            }
        // Counts photos that have a usable box row, so it can differ from `total_photos`, which is
        // the stored count.
        c.photos = best.size();
        c.species = species.size();
    }
    return rows;
}

Result<std::vector<ShotRow>> collection_shots(db::Connection& conn, const std::string& collection_id) {
    // These 18 columns match the start of `kFullDetectionSelect` in order, as `shot_raw_from_row`
    // reads both. The box id serves the ordering but isn't selected.
    const std::string sql = fmt::format(
        "SELECT i.lr_id, {} AS location, i.country, i.country_code, CAST(i.captured_at AS VARCHAR), d.state, {}, "
        "{}, d.focus_score, i.rating, i.color_label, i.camera_make, i.camera_model, i.lens, i.focal_mm, i.iso, "
        "i.aperture, i.shutter_speed{} AND {} ORDER BY d.id",
        coll::place_label_sql("i"), kSpecies, kShown, kMembersJoin, coll::kIdentifiedSql);
    auto res = TRY(conn.query(sql, db::params(collection_id)));
    std::unordered_map<std::string, std::size_t> group_of;
    std::vector<std::vector<ShotRaw>> groups;
    TRY(res.for_each([&](const db::Row& r) {
        auto raw = shot_raw_from_row(r);
        if (!raw) return true;
        auto [it, fresh] = group_of.try_emplace(raw->lr_id, groups.size());
        if (fresh) groups.emplace_back();
        groups[it->second].push_back(std::move(*raw));
        return true;
    }));
    std::vector<ShotRow> shots;
    shots.reserve(groups.size());
    for (auto& g : groups) {
        put_in_box_order(g);
        // The representative is a position in the ordered group, so it is found after the ordering
        // and before the group is moved away.
        const std::size_t rep = representative_of(g);
        shots.push_back(shot_from_rows(std::move(g), rep));
    }
    // Newest first, undated shots last, ties by id. `species_entry` takes its last sighting from
    // the front and its first from the back, so it depends on this order.
    std::stable_sort(shots.begin(), shots.end(), [](const ShotRow& a, const ShotRow& b) {
        if (a.captured_at.has_value() != b.captured_at.has_value()) return a.captured_at.has_value();
        if (a.captured_at && *a.captured_at != *b.captured_at) return *a.captured_at > *b.captured_at;
        return a.lr_id < b.lr_id;
    });
    return shots;
}

nlohmann::json collection_row_json(const CollectionRow& row) {
    // Starts as an explicit array so that a collection without covers gives [] and not null.
    nlohmann::json covers = nlohmann::json::array();
    for (const auto& cv : row.covers) covers.push_back({{"lrId", cv.lr_id}, {"thumbVersion", cv.thumb_version}});
    return {{"id", row.id},
            {"name", row.name},
            {"setPath", row.set_path},
            {"kind", row.kind},
            {"photos", row.photos},
            {"totalPhotos", row.total_photos},
            {"species", row.species},
            {"covers", std::move(covers)},
            {"countryCode", row.country_code ? nlohmann::json(*row.country_code) : nlohmann::json(nullptr)}};
}

}  // namespace quillo_core::browse
