#include "core/share/recap.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/review/collections/binomial.h"
#include "core/review/collections/detection_taxonomy.h"
#include "core/share/top_candidate.h"
#include "core/share/travel_stats.h"
#include "core/taxonomy/taxonomy_db.h"

namespace quillo_core::share {
namespace {

// The year a capture text starts with: four digits, or a sign and three.
std::optional<std::int32_t> year_of(const std::optional<std::string>& text) {
    if (!text || text->size() < 4) return std::nullopt;
    std::string_view head(text->data(), 4);
    const bool sign = head[0] == '+' || head[0] == '-';
    for (std::size_t i = sign ? 1 : 0; i < 4; ++i)
        if (head[i] < '0' || head[i] > '9') return std::nullopt;
    std::int32_t v = 0;
    std::from_chars(head.data() + (head[0] == '+' ? 1 : 0), head.data() + 4, v);
    return v;
}

struct SpeciesEntry {
    std::string name;
    std::int64_t count = 0;
    float rarity = 0.0f;
};

}  // namespace

RecapYear parse_recap_year(std::string_view text) {
    if (text == "all") return {true, std::nullopt};
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return {};
    std::int32_t v = 0;
    // from_chars takes a '-' but not a '+'.
    const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
    const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return {};
    return {true, v};
}

Result<std::optional<RecapStats>> recap_stats(db::Connection& conn, std::optional<std::int32_t> year) {
    // The database keeps one box per photo and counts the kept boxes by
    // what each tally reads, so only the distinct values come back: a scan
    // of every box otherwise spends most of its time carrying rows out.
    //
    // The kept box is the one the rows in box order would leave: a
    // confirmed box before an unconfirmed one, then the higher focus (0 when
    // absent), the earlier box on a tie. A focus that is not a number never
    // holds its place, so the box after the photo's last such focus starts
    // afresh; when none follows, that box itself stays.
    //
    // Four sets of counts: by country text, by place label, by the year a
    // capture text starts with, and by what names a species and its class
    // (whether the box is decided, its validated text, its candidates and
    // its rarity).
    std::string sql = fmt::format(
        "WITH b AS (SELECT i.id AS pid, d.id AS did, i.country AS country, {} AS place, "
        "COALESCE(d.state IN ('validated', 'overridden'), FALSE) AS dec, d.validated_species AS vs, "
        "COALESCE(d.candidates, '[]') AS cand, COALESCE(CAST(d.focus_score AS DOUBLE), 0.0) AS focus, "
        "CAST(COALESCE(d.iucn_rarity_score, 0.0) AS DOUBLE) AS rarity, "
        "substr(CAST(i.captured_at AS VARCHAR), 1, 4) AS yr "
        "FROM detections d JOIN images i ON d.image_id = i.id WHERE i.lr_id IS NOT NULL{}), "
        "n AS (SELECT *, max(did) FILTER (WHERE isnan(focus)) OVER w AS last_nan, max(did) OVER w AS last_box "
        "FROM b WINDOW w AS (PARTITION BY pid)), "
        "k AS (SELECT * FROM n WHERE last_nan IS NULL OR did > last_nan OR (did = last_nan AND did = last_box) "
        "QUALIFY row_number() OVER (PARTITION BY pid ORDER BY dec DESC, focus DESC, did) = 1) "
        "SELECT GROUPING(country), GROUPING(place), GROUPING(yr), country, place, yr, dec, vs, cand, rarity, "
        "count(*) FROM k GROUP BY GROUPING SETS ((country), (place), (yr), (dec, vs, cand, rarity))",
        place_label_sql(),
        year ? " AND i.captured_at IS NOT NULL AND YEAR(i.captured_at) = ?" : "");
    db::Params p;
    if (year) p.emplace_back(static_cast<std::int64_t>(*year));
    auto res = conn.query(sql, p);
    if (!res) return std::unexpected(res.error());

    enum Set { by_country, by_place, by_year, by_box };
    struct BoxGroup {
        bool decided = false;
        std::optional<std::string> validated;
        std::string candidates;
        float rarity = 0.0f;
        std::int64_t count = 0;
    };
    std::vector<BoxGroup> boxes;
    std::set<std::string> countries;
    std::unordered_map<std::string, std::int64_t> spots;
    std::optional<std::int32_t> latest;
    std::int64_t captures = 0;
    auto text = [](const db::Row& r, std::size_t col) { return r.opt_str(col); };
    auto read = res->for_each([&](const db::Row& r) {
        const bool g_country = r.opt_i64(0).value_or(1) == 0, g_place = r.opt_i64(1).value_or(1) == 0,
                   g_year = r.opt_i64(2).value_or(1) == 0;
        const Set set = g_country ? by_country : g_place ? by_place : g_year ? by_year : by_box;
        const std::int64_t n = r.opt_i64(10).value_or(0);
        switch (set) {
            case by_country:
                if (auto c = text(r, 3); c && !c->empty()) countries.insert(std::move(*c));
                break;
            case by_place:
                if (auto pl = text(r, 4); pl && !pl->empty()) spots[*pl] += n;
                break;
            case by_year:
                if (auto y = year_of(text(r, 5)); y && (!latest || *y > *latest)) latest = y;
                break;
            case by_box:
                captures += n;
                boxes.push_back({r.opt_bool(6).value_or(false), text(r, 7), text(r, 8).value_or("[]"),
                                 static_cast<float>(r.opt_f64(9).value_or(0.0)), n});
                break;
        }
        return true;
    });
    if (!read) return std::unexpected(read.error());
    if (captures == 0) return std::optional<RecapStats>{};

    RecapStats out;
    out.year = year ? *year : latest.value_or(0);

    // The names and class of each distinct box, read once.
    std::unordered_map<std::string, std::int64_t> classes;
    std::map<std::string, SpeciesEntry> species;
    for (const BoxGroup& g : boxes) {
        const std::string_view state = g.decided ? "validated" : "";
        const auto candidates = candidates_of(top_candidate(g.candidates));
        if (auto cls = collections::class_of_from(candidates); !cls.empty()) classes[cls] += g.count;
        if (auto sci = collections::binomial_from(state, g.validated, candidates)) {
            auto it = species.find(*sci);
            if (it == species.end()) {
                auto label = collections::species_label_from(state, g.validated, candidates).second;
                it = species.emplace(*sci, SpeciesEntry{label.value_or(*sci), 0, g.rarity}).first;
            }
            it->second.count += g.count;
            if (g.rarity > it->second.rarity) it->second.rarity = g.rarity;
        }
    }

    out.captures = captures;
    for (const auto& [sci, _] : species)
        if (!rank_level::base_name(sci)) ++out.species;
    out.countries = static_cast<std::int64_t>(countries.size());

    for (const auto& [label, n] : classes) out.category_counts.push_back({label, n});
    std::sort(out.category_counts.begin(), out.category_counts.end(), [](const LabelCount& a, const LabelCount& b) {
        return a.count != b.count ? a.count > b.count : a.label < b.label;
    });
    if (out.category_counts.size() > kRecapCategories) out.category_counts.resize(kRecapCategories);
    if (!out.category_counts.empty()) out.top_category = out.category_counts.front().label;

    // `species` is in byte order, so a strict comparison keeps the smaller
    // name on a tie.
    const std::pair<const std::string, SpeciesEntry>* top = nullptr;
    const std::pair<const std::string, SpeciesEntry>* rarest = nullptr;
    for (const auto& e : species) {
        if (!top || e.second.count > top->second.count) top = &e;
        if (!rarest) {
            rarest = &e;
            continue;
        }
        const float a = e.second.rarity, b = rarest->second.rarity;
        const bool comparable = !std::isnan(a) && !std::isnan(b);
        if (comparable && a != b) {
            if (a > b) rarest = &e;
        } else if (e.second.count > rarest->second.count) {
            rarest = &e;
        }
    }
    if (top) out.top_species = SpeciesCount{top->first, top->second.name, top->second.count};
    if (rarest) out.rarest_species = SpeciesCount{rarest->first, rarest->second.name, rarest->second.count};

    const std::pair<const std::string, std::int64_t>* spot = nullptr;
    for (const auto& e : spots)
        if (!spot || e.second > spot->second || (e.second == spot->second && e.first < spot->first)) spot = &e;
    if (spot) out.favourite_spot = spot->first;
    return std::optional<RecapStats>{std::move(out)};
}

}  // namespace quillo_core::share
