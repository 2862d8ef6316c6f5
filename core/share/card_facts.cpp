/*
 * Scores share cards and finds first sightings by running library queries on the caller's
 * connection. For cards, it loads the counted detections of the requested photos, picks one per
 * photo, tallies the picked species and the countries, then passes each pick with its tallies to
 * the point calculation. The order matters, since the species tally is limited to the species just
 * picked. First sightings take a single query over the scope with its period removed. Nothing is
 * kept between calls.
 */
#include "core/share/card_facts.h"

#include <cmath>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "core/review/collections/species_key.h"
#include "core/share/card_points.h"
#include "core/text/text.h"

namespace quillo_core::share {
namespace {

using quillo_tauri::server::CardScope;

// Expects the detections table under the alias `d`. COALESCE keeps rows with a NULL state, because
// a bare NULL comparison would drop them. A row with candidates '[]' still counts when it has a
// validated species or a confirmed state.
constexpr std::string_view kIdentified =
    "(((d.candidates IS NOT NULL AND d.candidates NOT IN ('', '[]', 'null')) OR d.validated_species IS NOT NULL OR "
    "d.state IN ('validated','overridden')) AND COALESCE(d.state, '') <> 'rejected')";
constexpr std::string_view kNotRejected = "COALESCE(d.state, '') <> 'rejected'";

// Holds exactly one placeholder, the confidence floor, so each query must bind the floor at the
// position where it inserts this text. Detections without a confidence pass whatever the floor.
std::string card_filter() {
    return fmt::format("(d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ?) AND {} AND {}", kIdentified,
                       kNotRejected);
}

// NULL stays absent instead of becoming 0, which lets the scoring tell a missing fact from a low
// one.
std::optional<float> opt_f32(const db::Row& r, std::size_t col) {
    const auto v = r.opt_f64(col);
    if (!v) return std::nullopt;
    return static_cast<float>(*v);
}

// Runs a read whose rows are used up to the first failure: a statement
// that cannot be prepared or read gives the rows before it (none at all).
void read_rows(db::Connection& conn, const std::string& sql, const db::Params& p,
               const std::function<void(const db::Row&)>& fn) {
    auto res = conn.query(sql, p);
    if (!res) return;
    (void)res->for_each([&](const db::Row& r) {
        fn(r);
        return true;
    });
}

// Ranks an absent or non-finite area as 0, so NaN never reaches the comparison in `choose`.
float area_of(const CardFactsDet& d) {
    return d.box_area && std::isfinite(*d.box_area) ? *d.box_area : 0.0f;
}

// The detection scored for one photo: with a hint, the largest box among the
// hinted species' rows from its first one on; otherwise the largest box. A
// later row wins an equal area.
const CardFactsDet* choose(const std::vector<const CardFactsDet*>& rows, const std::optional<std::string>& hint) {
    // With areas 0.5 for A, 0.1 for B and 0.2 for B, hint B starts at the second row and returns
    // the third; no hint returns the first. A hint that matches no row acts like no hint.
    std::size_t from = 0;
    bool hinted = false;
    if (hint) {
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i]->species && *rows[i]->species == *hint) {
                from = i;
                hinted = true;
                break;
            }
    }
    const CardFactsDet* best = nullptr;
    for (std::size_t i = from; i < rows.size(); ++i) {
        if (hinted && rows[i]->species != rows[from]->species) continue;
        // The `!best` test lets a row of area 0 be picked, so a non-empty list gives a result.
        if (!best || area_of(*rows[i]) >= area_of(*best)) best = rows[i];
    }
    return best;
}

// "unknown" in any letter case, not trimmed.
bool is_unknown_label(std::string_view s) { return taxonomy::ascii_lower(s) == "unknown"; }

}  // namespace

// A repeated id is chosen once per occurrence with that occurrence's own hint, and the later
// result replaces the earlier under the same key.
nlohmann::json card_facts_value(db::Connection& conn, const std::vector<std::string>& ids,
                                const std::vector<std::string>& hints, float floor) {
    nlohmann::json facts = nlohmann::json::object();
    std::vector<std::string> retained;
    for (const auto& id : ids) {
        if (taxonomy::trim_ascii(id).empty()) continue;
        // Kept untrimmed, since the text must match `lr_id` and becomes the key of the answer.
        // Skipped blanks shift the hints: for ids "", "a", the first hint belongs to "a".
        retained.push_back(id);
        if (retained.size() == kCardFactsMaxIds) break;
    }
    if (retained.empty()) return {{"facts", std::move(facts)}};
    const std::string filter = card_filter();
    const double floor_v = static_cast<double>(floor);

    // Query 1: the counted detections of the requested photos.
    std::vector<CardFactsDet> dets;
    {
        // The column order must match both the reads below and the field order of `CardFactsDet`.
        // Sorting by `d.id` within a photo is what gives "later row" its meaning in `choose`.
        const std::string sql = fmt::format(
            "SELECT i.lr_id, {}, d.iucn_rarity_score, d.aesthetics_score, d.focus_label, d.focus_label_advanced, "
            "CAST(d.bbox_w * d.bbox_h AS DOUBLE), CAST(i.captured_at AS VARCHAR), NULLIF(TRIM(i.country), ''), "
            "LOWER(NULLIF(TRIM(i.country), '')) FROM detections d JOIN images i ON i.id = d.image_id "
            "WHERE i.lr_id IN ({}) AND {} ORDER BY i.lr_id, d.id",
            collections::species_key_sql("d"), taxonomy::sql_placeholders(retained.size()), filter);
        db::Params p;
        for (const auto& id : retained) p.emplace_back(id);
        p.emplace_back(floor_v);
        read_rows(conn, sql, p, [&](const db::Row& r) {
            dets.push_back({r.str(0), r.opt_str(1), opt_f32(r, 2), opt_f32(r, 3), r.opt_str(4), r.opt_str(5),
                            opt_f32(r, 6), r.opt_str(7), r.opt_str(8), r.opt_str(9)});
        });
    }
    std::unordered_map<std::string, std::vector<const CardFactsDet*>> by_photo;
    // Stores pointers into `dets`, which must not grow or be reordered from here on.
    for (const auto& d : dets) by_photo[d.photo_id].push_back(&d);

    // One detection per retained id, in request order.
    std::vector<const CardFactsDet*> chosen;
    for (std::size_t i = 0; i < retained.size(); ++i) {
        std::optional<std::string> hint;
        if (i < hints.size()) {
            const auto h = taxonomy::trim_ascii(hints[i]);
            if (!h.empty()) hint = std::string(h);
        }
        const auto it = by_photo.find(retained[i]);
        // A photo without a counted detection gets no entry in the answer.
        if (it == by_photo.end()) continue;
        if (const auto* d = choose(it->second, hint)) chosen.push_back(d);
    }
    if (chosen.empty()) return {{"facts", std::move(facts)}};

    // Query 2: photo count and first dated photo of each chosen species.
    struct SpeciesTally {
        std::int64_t count = 0;
        std::optional<std::string> first;
    };
    std::unordered_map<std::string, SpeciesTally> species;
    std::set<std::string> wanted;
    for (const auto* d : chosen)
        if (d->species) wanted.insert(*d->species);
    if (!wanted.empty()) {
        // The sort key is the capture time to the second followed by the photo id, so two photos
        // taken in the same second are decided by the smaller id. A species with no dated photo
        // gets NULL here.
        const std::string sql = fmt::format(
            "SELECT sp, COUNT(DISTINCT image_id), arg_min(lr_id, strftime(captured_at, '%Y%m%d%H%M%S') || lr_id) "
            "FILTER (WHERE captured_at IS NOT NULL) FROM (SELECT {} AS sp, d.image_id, i.lr_id, i.captured_at "
            "FROM detections d JOIN images i ON i.id = d.image_id WHERE {}) WHERE sp IN ({}) GROUP BY sp",
            collections::species_key_sql("d"), filter, taxonomy::sql_placeholders(wanted.size()));
        // The floor is bound first because the filter sits in the inner select, ahead of the
        // species list.
        db::Params p{floor_v};
        for (const auto& s : wanted) p.emplace_back(s);
        read_rows(conn, sql, p, [&](const db::Row& r) {
            auto sp = r.opt_str(0);
            if (!sp) return;
            species[*sp] = {r.i64(1), r.opt_str(2)};
        });
    }

    // Query 3: photos per country over the whole library. Both sides are
    // lower-cased by the database, so a name outside ASCII finds its group.
    std::unordered_map<std::string, std::int64_t> countries;
    std::int64_t total = 0;
    read_rows(conn,
              fmt::format("SELECT LOWER(NULLIF(TRIM(i.country), '')), COUNT(DISTINCT i.id) FROM detections d "
                          "JOIN images i ON i.id = d.image_id WHERE {} GROUP BY 1",
                          filter),
              db::Params{floor_v}, [&](const db::Row& r) {
                  const std::int64_t n = r.i64(1);
                  // Photos without a country count towards the total but get no entry: with 60 in
                  // one country, 30 in another and 10 without, the first has a share of 0.6.
                  total += n;
                  if (auto c = r.opt_str(0)) countries[*c] = n;
              });

    for (const auto* d : chosen) {
        CardInput in;
        const SpeciesTally* tally = nullptr;
        if (d->species) {
            const auto it = species.find(*d->species);
            if (it != species.end()) tally = &it->second;
        }
        if (tally && tally->count > 0) in.library_count = tally->count;
        // A total of 0, as after a failed query, leaves the share absent and avoids dividing by
        // zero.
        if (d->country_lower && total > 0) {
            const auto it = countries.find(*d->country_lower);
            if (it != countries.end()) in.country_share = static_cast<double>(it->second) / static_cast<double>(total);
        }
        if (d->focus_label && !taxonomy::trim_ascii(*d->focus_label).empty() && !is_unknown_label(*d->focus_label))
            in.focus_label = d->focus_label;
        else
            in.focus_label = d->focus_label_advanced;
        in.iucn = d->rarity;
        in.aesthetics = d->aesthetics;
        in.box_area = d->box_area;
        // Stays absent, not false, when the photo is undated or its species has no first photo.
        if (tally && d->captured_at && tally->first) in.first = *tally->first == d->photo_id;
        facts[d->photo_id] = card_facts_json(card_points(in));
    }
    return {{"facts", std::move(facts)}};
}

nlohmann::json first_seen_value(db::Connection& conn, const CardScope& scope, float floor) {
    nlohmann::json out = nlohmann::json::object();
    if (scope.species.empty()) return {{"firstSeen", std::move(out)}};
    // Dropping the period keeps a date filter from making a later capture look like the first.
    const CardScope all_time = scope.without_period();
    const std::string sql = fmt::format(
        "SELECT {} AS sp, CAST(MIN(i.captured_at) AS VARCHAR) AS first FROM detections d JOIN images i ON "
        "i.id = d.image_id WHERE i.captured_at IS NOT NULL AND {} AND "
        "(d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ?) AND {}{} GROUP BY sp",
        collections::species_key_sql("d"), kIdentified, kNotRejected, all_time.full_clause());
    auto binds = all_time.binds(floor);
    // Binds follow placeholder order: the floor's comes before the scope clause, and the detection
    // binds go last.
    quillo_tauri::server::append_binds(binds, all_time.det_binds());
    read_rows(conn, sql, quillo_tauri::server::to_params(binds), [&](const db::Row& r) {
        auto sp = r.opt_str(0);
        auto first = r.opt_str(1);
        if (sp && first) out[*sp] = *first;
    });
    return {{"firstSeen", std::move(out)}};
}

}  // namespace quillo_core::share
