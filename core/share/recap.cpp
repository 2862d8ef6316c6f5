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

// Where the kept box of a photo lies, and its rank pair.
struct Kept {
    std::uint32_t chunk = 0, row = 0;
    int confirmed = 0;
    float focus = 0.0f;
};

int confirmed_of(std::string_view state) { return state == "validated" || state == "overridden" ? 1 : 0; }

// Whether the kept pair is at least the newcomer's; a focus that is not a
// number never is.
bool holds(const Kept& kept, int confirmed, float focus) {
    if (std::isnan(kept.focus) || std::isnan(focus)) return false;
    if (kept.confirmed != confirmed) return kept.confirmed > confirmed;
    return kept.focus >= focus;
}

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
    // The photo's row id last: it keys the photos without hashing texts.
    std::string sql = fmt::format(
        "SELECT i.lr_id, i.country, {} AS location, d.state, d.validated_species, COALESCE(d.candidates, '[]'), "
        "d.focus_score, COALESCE(d.iucn_rarity_score, 0.0), CAST(i.captured_at AS VARCHAR), i.id "
        "FROM detections d JOIN images i ON d.image_id = i.id WHERE 1=1",
        place_label_sql());
    db::Params p;
    if (year) {
        sql += " AND i.captured_at IS NOT NULL AND YEAR(i.captured_at) = ?";
        p.emplace_back(static_cast<std::int64_t>(*year));
    }
    auto res = conn.query(sql, p);
    if (!res) return std::unexpected(res.error());

    // The rows stay in the chunks the database gave: each box is ranked
    // where it lies, and only the kept boxes are read whole.
    const auto chunks = res->chunks();
    if (!chunks) return std::unexpected(chunks.error());

    // One box per photo: a confirmed one first, then the sharpest. A photo
    // is keyed by its row id, one to one with its unique lr_id.
    std::unordered_map<std::int64_t, Kept> kept;
    for (std::uint32_t c = 0; c < chunks->size(); ++c) {
        const db::Chunk& ch = (*chunks)[c];
        for (std::uint32_t r = 0; r < ch.size(); ++r) {
            if (!ch.opt_text(0, r)) continue;
            const auto focus = ch.opt_f64(6, r);
            Kept next{c, r, confirmed_of(ch.opt_text(3, r).value_or(std::string_view{})),
                      focus ? static_cast<float>(*focus) : 0.0f};
            auto [it, fresh] = kept.try_emplace(ch.opt_i64(9, r).value_or(0), next);
            if (!fresh && !holds(it->second, next.confirmed, next.focus)) it->second = next;
        }
    }
    if (kept.empty()) return std::optional<RecapStats>{};

    // The kept boxes as rows.
    auto text = [](const db::Chunk& ch, std::size_t col, std::size_t row) -> std::optional<std::string> {
        if (auto t = ch.opt_text(col, row)) return std::string(*t);
        return std::nullopt;
    };
    std::vector<RecapRaw> rows;
    rows.reserve(kept.size());
    for (const auto& [_, k] : kept) {
        const db::Chunk& ch = (*chunks)[k.chunk];
        const std::size_t r = k.row;
        RecapRaw raw{std::string(*ch.opt_text(0, r)), text(ch, 1, r), text(ch, 2, r), text(ch, 3, r).value_or(""),
                     text(ch, 4, r), text(ch, 5, r).value_or("[]"), std::nullopt,
                     static_cast<float>(ch.opt_f64(7, r).value_or(0.0)), text(ch, 8, r)};
        if (auto f = ch.opt_f64(6, r)) raw.focus = static_cast<float>(*f);
        rows.push_back(std::move(raw));
    }

    RecapStats out;
    if (year) out.year = *year;
    else {
        std::optional<std::int32_t> latest;
        for (const auto& r : rows)
            if (auto y = year_of(r.captured_at); y && (!latest || *y > *latest)) latest = y;
        out.year = latest.value_or(0);
    }

    std::set<std::string> countries;
    std::unordered_map<std::string, std::int64_t> classes, spots;
    std::map<std::string, SpeciesEntry> species;
    for (const RecapRaw& r : rows) {
        if (r.country && !r.country->empty()) countries.insert(*r.country);
        const auto candidates = candidates_of(top_candidate(r.candidates));
        if (auto cls = collections::class_of_from(candidates); !cls.empty()) ++classes[cls];
        if (r.place && !r.place->empty()) ++spots[*r.place];
        if (auto sci = collections::binomial_from(r.state, r.validated_species, candidates)) {
            auto it = species.find(*sci);
            if (it == species.end()) {
                auto label = collections::species_label_from(r.state, r.validated_species, candidates).second;
                it = species.emplace(*sci, SpeciesEntry{label.value_or(*sci), 0, r.rarity}).first;
            }
            ++it->second.count;
            if (r.rarity > it->second.rarity) it->second.rarity = r.rarity;
        }
    }

    out.captures = static_cast<std::int64_t>(rows.size());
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
