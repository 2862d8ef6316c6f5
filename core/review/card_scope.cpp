/*
 * Turns the filters of a request into SQL conditions and the values for their placeholders.
 * from_params reads the query texts into a CardScope; clause() then writes the photo conditions on
 * alias i and det_clause() the box conditions on a given alias, while binds() and det_binds() list
 * the values. Placeholders are positional, so each pair must test the same fields in the same
 * order. full_clause() feeds retained_cte(), whereas exists_det_clause() asks whether a photo has
 * a matching box. check_date_bounds belongs before the main statement, whose CASTs fail on a text
 * that is not a date.
 */
#include "core/review/card_scope.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/review/species_key.h"
#include "core/review/collections/box_conditions.h"
#include "core/review/collections/file_format.h"
#include "core/review/collections/places.h"
#include "core/taxonomy/species_current.h"
#include "core/text/text.h"

namespace quillo_tauri::server {

namespace db = quillo_core::db;
namespace collections = quillo_core::collections;
using quillo_core::taxonomy::trim_unicode;

namespace {

using Query = std::map<std::string, std::string, std::less<>>;

std::optional<std::string_view> lookup(const Query& q, std::string_view key) {
    auto it = q.find(key);
    if (it == q.end()) return std::nullopt;
    return std::string_view(it->second);
}

// "a| |b|" → ["a", "b"]: pieces trimmed, empty ones dropped, order kept.
std::vector<std::string> split_list(std::optional<std::string_view> value) {
    std::vector<std::string> out;
    if (!value) return out;
    std::string_view rest = *value;
    for (;;) {
        const std::size_t bar = rest.find('|');
        // With no bar left, substr(0, npos) takes the whole rest, so the last piece runs through
        // the same code before the return.
        std::string_view piece = trim_unicode(rest.substr(0, bar));
        if (!piece.empty()) out.emplace_back(piece);
        if (bar == std::string_view::npos) return out;
        rest.remove_prefix(bar + 1);
    }
}

// Trimming only decides whether the text is blank; the value returned keeps its surrounding
// spaces.
std::optional<std::string> non_blank(std::optional<std::string_view> v) {
    if (!v || trim_unicode(*v).empty()) return std::nullopt;
    return std::string(*v);
}

// A signed decimal number ("+3", "-2", "12", "0.5" for floating types),
// nothing else.
template <class T>
std::optional<T> parse_number(std::string_view s) {
    // std::from_chars accepts a minus but no plus, so the plus is removed here. The next sign is
    // checked because "+-3" would otherwise be read as -3.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
    }
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character it cannot use: "12mm" gives 12 with p before the end
    // and is refused. A value too large for T sets ec and is refused as well.
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// "op:n" split at the first colon, both parts trimmed; n within [lo, hi].
std::optional<std::pair<ScopeOp, std::int32_t>> parse_criterion(std::optional<std::string_view> value,
                                                                std::int32_t lo, std::int32_t hi) {
    if (!value) return std::nullopt;
    std::string_view v = trim_unicode(*value);
    // No operator contains a colon, so the first one is the separator: ">=:3" gives Ge and 3. A
    // missing colon, an unknown operator or a number out of range, such as ">=:6" for a rating of
    // 1 to 5, gives none, and the condition is left out.
    const std::size_t colon = v.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto op = parse_scope_op(trim_unicode(v.substr(0, colon)));
    auto n = parse_number<std::int32_t>(trim_unicode(v.substr(colon + 1)));
    if (!op || !n || *n < lo || *n > hi) return std::nullopt;
    return std::pair{*op, *n};
}

// Three values give "?,?,?". Zero would give "IN ()", which is not valid SQL, so callers test that
// the list is not empty first.
std::string placeholders(std::size_t n) {
    std::string out;
    for (std::size_t k = 0; k < n; ++k) out += k ? ",?" : "?";
    return out;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool all_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Characters that LIKE would read as wildcards, escaped with "\".
std::string like_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        // The backslash is escaped too because it is the ESCAPE character in clause(): "May_1"
        // becomes "May\_1" and matches only a real underscore.
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

// ------------------------------------------------------------ values

std::string_view scope_op_sql(ScopeOp op) {
    // An operator cannot be a placeholder, so it is pasted into the SQL text. Going through the
    // enum means that one of these fixed texts gets there, not the request's own.
    switch (op) {
        case ScopeOp::Ge: return ">=";
        case ScopeOp::Gt: return ">";
        case ScopeOp::Eq: return "=";
        case ScopeOp::Le: return "<=";
        case ScopeOp::Lt: return "<";
    }
    return "=";
}

std::optional<ScopeOp> parse_scope_op(std::string_view s) {
    if (s == ">=") return ScopeOp::Ge;
    if (s == ">") return ScopeOp::Gt;
    if (s == "=") return ScopeOp::Eq;
    if (s == "<=") return ScopeOp::Le;
    if (s == "<") return ScopeOp::Lt;
    return std::nullopt;
}

db::Params to_params(const ScopeBinds& binds) {
    db::Params out;
    out.reserve(binds.size());
    for (const auto& b : binds)
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                // The alternatives are folded into three kinds: text, double and 64-bit integer. A
                // float is widened as it is, so 0.1f arrives as about 0.1000000015 and not as the
                // double 0.1.
                if constexpr (std::is_same_v<T, std::string>) out.emplace_back(v);
                else if constexpr (std::is_floating_point_v<T>) out.emplace_back(static_cast<double>(v));
                else out.emplace_back(static_cast<std::int64_t>(v));
            },
            b);
    return out;
}

void append_binds(ScopeBinds& out, const ScopeBinds& more) { out.insert(out.end(), more.begin(), more.end()); }

std::optional<std::string> normalize_bound(std::optional<std::string_view> bound, bool upper) {
    if (!bound) return std::nullopt;
    std::string_view b = *bound;
    // Only the shape "YYYY-MM" is completed; a full date or any other text goes on unchanged. The
    // month's value is not checked here: "2024-13" becomes "2024-13-31" as an upper bound, which
    // check_date_bounds refuses.
    if (b.size() != 7 || b[4] != '-' || !all_digits(b.substr(0, 4)) || !all_digits(b.substr(5, 2)))
        return std::string(b);
    if (!upper) return fmt::format("{}-01", b);
    const int year = (b[0] - '0') * 1000 + (b[1] - '0') * 100 + (b[2] - '0') * 10 + (b[3] - '0');
    const int month = (b[5] - '0') * 10 + (b[6] - '0');
    // The upper bound is inclusive, so it needs the month's real last day: "2024-02" gives
    // "2024-02-29" and "2023-02" gives "2023-02-28".
    int day = 31;
    if (month == 4 || month == 6 || month == 9 || month == 11) day = 30;
    else if (month == 2) day = is_leap(year) ? 29 : 28;
    return fmt::format("{}-{:02}", b, day);
}

std::optional<std::pair<ScopeOp, std::int32_t>> parse_count_criterion(std::optional<std::string_view> value) {
    return parse_criterion(value, 0, 999);
}

// The fragment itself adds two placeholders, first the detection floor and then the count, and
// binds() supplies them in that order. The subquery depends only on i.id, so it counts boxes of
// the whole photo, whatever box conditions the scope has.
std::string photo_count_sql(std::string_view aggregate, ScopeOp op) {
    return fmt::format(
        " AND (SELECT {} FROM detections dn WHERE dn.image_id = i.id AND (dn.rtdetr_confidence IS NULL OR "
        "dn.rtdetr_confidence >= ?) AND {}) {} ?",
        aggregate, collections::identified_sql_for("dn"), scope_op_sql(op));
}

// ------------------------------------------------------------ parsing

CardScope CardScope::from_parts(std::optional<std::string_view> catalog, std::optional<std::string_view> from,
                                std::optional<std::string_view> to, std::optional<std::string_view> places,
                                std::optional<std::string_view> lens, std::optional<std::string_view> camera) {
    CardScope s;
    s.catalog = non_blank(catalog);
    if (auto f = non_blank(from)) s.from = normalize_bound(*f, false);
    if (auto t = non_blank(to)) s.to = normalize_bound(*t, true);
    s.places = split_list(places);
    s.lens = split_list(lens);
    s.camera = split_list(camera);
    return s;
}

CardScope CardScope::from_params(const Query& q) {
    CardScope s = from_parts(lookup(q, "catalog"), lookup(q, "from"), lookup(q, "to"), lookup(q, "places"),
                             lookup(q, "lens"), lookup(q, "camera"));
    auto trimmed = [&](std::string_view key) -> std::optional<std::string_view> {
        auto v = lookup(q, key);
        if (!v) return std::nullopt;
        return trim_unicode(*v);
    };
    // Appended whole, without splitting at "|", so clause() treats the country as one more entry
    // of the places list.
    if (auto c = trimmed("country"); c && !c->empty()) s.places.emplace_back(*c);
    s.fams = split_list(lookup(q, "fams"));
    s.rating = parse_criterion(lookup(q, "rating"), 1, 5);
    // Lower case because clause() compares with LOWER(color_label).
    for (auto& c : split_list(lookup(q, "colors"))) s.colors.push_back(quillo_core::taxonomy::unicode_lower(c));
    if (auto f = trimmed("format"); f && !f->empty()) s.format = std::string(*f);

    if (auto op = trimmed("focal_op")) {
        auto num = [&](std::string_view key) -> std::optional<double> {
            auto v = trimmed(key);
            return v ? parse_number<double>(*v) : std::nullopt;
        };
        // Each kind needs focal_min; "between" also needs focal_max, with min not above max. A
        // text that is not a number, or a pair such as 200 and 70, leaves focal unset, so photos
        // are not filtered by it.
        const auto min = num("focal_min");
        if (*op == ">" && min) s.focal = FocalCond{FocalCond::Kind::Above, *min, 0};
        else if (*op == "<" && min) s.focal = FocalCond{FocalCond::Kind::Below, *min, 0};
        else if (*op == "=" && min) s.focal = FocalCond{FocalCond::Kind::Near, *min, 0};
        else if (*op == "between") {
            const auto max = num("focal_max");
            if (min && max && *min <= *max) s.focal = FocalCond{FocalCond::Kind::Between, *min, *max};
        }
    }
    if (auto d = trimmed("dir"); d && !d->empty()) s.dir = std::string(*d);
    if (auto v = trimmed("session")) s.session = parse_number<std::int64_t>(*v);
    for (auto& sp : split_list(lookup(q, "species")))
        s.species.push_back(quillo_core::species_current::current_name(std::move(sp)));
    s.breeds = split_list(lookup(q, "breeds"));
    s.text_places = split_list(lookup(q, "text_places"));
    for (const auto& c : split_list(lookup(q, "iucn"))) {
        std::string up = quillo_core::taxonomy::unicode_upper(c);
        // Other codes are dropped: "cr|LC" leaves only "CR". If none remains, the list is empty
        // and the condition disappears instead of matching nothing. The focus labels below follow
        // the same rule.
        if (up == "CR" || up == "EN" || up == "VU") s.iucn.push_back(std::move(up));
    }
    for (const auto& c : split_list(lookup(q, "focus"))) {
        std::string low = quillo_core::taxonomy::unicode_lower(c);
        if (low == "soft" || low == "blurry" || low == "sharp") s.focus.push_back(std::move(low));
    }
    s.individuals = parse_count_criterion(lookup(q, "individuals"));
    s.species_count = parse_count_criterion(lookup(q, "species_count"));
    // A value of 0, above 1 or unreadable leaves ident_conf unset, which means no confidence
    // condition at all.
    if (auto v = trimmed("ident_conf"))
        if (auto f = parse_number<float>(*v); f && *f > 0.0f && *f <= 1.0f) s.ident_conf = *f;
    return s;
}

CardScope CardScope::with_window(const CardScope& window, const CardScope& filters) {
    // Starting from a copy of the window keeps its catalog, dates, places, lens and camera. The
    // fields assigned below are replaced even when they are empty in filters, so a rating set in
    // the window does not survive filters without one.
    CardScope s = window;
    s.rating = filters.rating;
    s.colors = filters.colors;
    s.format = filters.format;
    s.focal = filters.focal;
    s.dir = filters.dir;
    s.session = filters.session;
    s.species = filters.species;
    s.breeds = filters.breeds;
    s.text_places = filters.text_places;
    s.iucn = filters.iucn;
    s.focus = filters.focus;
    s.individuals = filters.individuals;
    s.species_count = filters.species_count;
    s.fams = filters.fams;
    return s;
}

CardScope CardScope::without_period() const {
    CardScope s = *this;
    s.from.reset();
    s.to.reset();
    return s;
}

// ------------------------------------------------------------ photo conditions

std::string CardScope::clause() const {
    // Each part starts with " AND ", so the text must follow an existing condition, and an empty
    // scope adds nothing. A new part needs its value at the same position in binds().
    std::string out;
    if (catalog) out += " AND i.catalog = ?";
    // Comparing dates rather than times keeps a photo taken at 18:00 on the last day inside the
    // upper bound. A photo without captured_at gives NULL and drops out as soon as either bound is
    // set.
    if (from) out += " AND CAST(i.captured_at AS DATE) >= CAST(? AS DATE)";
    if (to) out += " AND CAST(i.captured_at AS DATE) <= CAST(? AS DATE)";
    if (!lens.empty()) out += fmt::format(" AND i.lens IN ({})", placeholders(lens.size()));
    if (!camera.empty()) out += fmt::format(" AND i.camera_model IN ({})", placeholders(camera.size()));
    if (!places.empty()) out += " AND " + collections::places_match_sql(places);
    // A photo without a rating counts as 0, so "<=:2" includes it and ">=:1" does not.
    if (rating) out += fmt::format(" AND COALESCE(i.rating, 0) {} ?", scope_op_sql(rating->first));
    if (!colors.empty())
        out += fmt::format(" AND LOWER(COALESCE(i.color_label, '')) IN ({})", placeholders(colors.size()));
    if (format)
        out += fmt::format(" AND {} = ?",
                           collections::format_bucket_of_ext_sql(collections::file_ext_sql("i.lr_path")));
    if (focal) {
        switch (focal->kind) {
            case FocalCond::Kind::Above: out += " AND i.focal_mm > ?"; break;
            case FocalCond::Kind::Below: out += " AND i.focal_mm < ?"; break;
            // The tolerance lets 50 match a stored 49.7 or 50.4.
            case FocalCond::Kind::Near: out += " AND ABS(i.focal_mm - ?) <= 0.5"; break;
            case FocalCond::Kind::Between: out += " AND i.focal_mm BETWEEN ? AND ?"; break;
        }
    }
    // The folder and everything below it; "_" and "%" in folder names are
    // ordinary characters, not patterns.
    if (dir) out += " AND (COALESCE(i.rel_dir, '') = ? OR COALESCE(i.rel_dir, '') LIKE ? ESCAPE '\\')";
    if (session) out += " AND i.session_id = ?";
    if (individuals) out += photo_count_sql("COUNT(*)", individuals->first);
    if (species_count)
        out += photo_count_sql(fmt::format("COUNT(DISTINCT {})", species_key_sql("dn")), species_count->first);
    return out;
}

ScopeBinds CardScope::binds(float floor) const {
    // The floor comes first for the confidence test that stands ahead of the clause in
    // retained_cte(); clause() itself has no placeholder for it there.
    ScopeBinds b{floor};
    if (catalog) b.emplace_back(*catalog);
    if (from) b.emplace_back(*from);
    if (to) b.emplace_back(*to);
    for (const auto& l : lens) b.emplace_back(l);
    for (const auto& c : camera) b.emplace_back(c);
    if (!places.empty())
        for (auto& p : collections::places_match_binds(places)) b.emplace_back(std::move(p));
    if (rating) b.emplace_back(rating->second);
    for (const auto& c : colors) b.emplace_back(c);
    if (format) b.emplace_back(*format);
    if (focal) {
        // For Above, Below and Near, min carries the single value.
        b.emplace_back(focal->min);
        if (focal->kind == FocalCond::Kind::Between) b.emplace_back(focal->max);
    }
    if (dir) {
        b.emplace_back(*dir);
        // Only the LIKE value is escaped; the equality before it needs the plain text. For "a_b"
        // the two values are "a_b" and "a\_b/%", and the slash keeps a sibling folder "a_bc" out.
        b.emplace_back(like_escape(*dir) + "/%");
    }
    if (session) b.emplace_back(*session);
    if (individuals) {
        // The floor is bound again because photo_count_sql has its own confidence test ahead of
        // the count.
        b.emplace_back(floor);
        b.emplace_back(individuals->second);
    }
    if (species_count) {
        b.emplace_back(floor);
        b.emplace_back(species_count->second);
    }
    return b;
}

// ------------------------------------------------------------ box conditions

bool CardScope::has_det_conditions() const {
    // Must name each field that det_clause() reads. A scope whose only condition were absent from
    // this list would get an empty exists_det_clause() and so no filter.
    return !species.empty() || !breeds.empty() || !text_places.empty() || !iucn.empty() || !focus.empty() ||
           ident_conf.has_value();
}

std::string CardScope::det_clause(std::string_view a) const {
    std::string out;
    // Species, breeds and text places widen one another: a box that meets one of them passes this
    // part. Bands, focus and confidence then narrow the result. The brackets are needed because
    // AND binds tighter than OR.
    std::vector<std::string> subject;
    if (!species.empty())
        subject.push_back(fmt::format("({}) IN ({})", species_key_sql(a), placeholders(species.size())));
    if (!breeds.empty()) subject.push_back(fmt::format("lower({}.breed) IN ({})", a, placeholders(breeds.size())));
    if (!text_places.empty()) subject.push_back(collections::places_match_sql(text_places));
    if (!subject.empty()) out += fmt::format(" AND ({})", fmt::join(subject, " OR "));

    std::vector<std::string> bands;
    for (const auto& code : iucn) {
        // The lower limit of one band is the open upper limit of the next, so they do not overlap:
        // 0.9 is CR, 0.7 is EN, 0.5 is VU, and a NULL score is in none. The limits are written
        // into the text, so det_binds() has no values for iucn.
        if (code == "CR") bands.push_back(fmt::format("{0}.iucn_rarity_score >= {1}", a, "0.8499"));
        else if (code == "EN")
            bands.push_back(fmt::format("({0}.iucn_rarity_score >= {1} AND {0}.iucn_rarity_score < {2})", a, "0.6499",
                                        "0.8499"));
        else if (code == "VU")
            bands.push_back(fmt::format("({0}.iucn_rarity_score >= {1} AND {0}.iucn_rarity_score < {2})", a, "0.4499",
                                        "0.6499"));
    }
    if (!bands.empty()) out += fmt::format(" AND ({})", fmt::join(bands, " OR "));

    if (!focus.empty()) out += fmt::format(" AND {}.focus_label_advanced IN ({})", a, placeholders(focus.size()));
    // TRY: a candidate list that is not JSON has no confidence; it must not
    // fail the statement.
    if (ident_conf)
        out += fmt::format(
            " AND ({0}.state IN ('validated','overridden') OR TRY_CAST(TRY(json_extract(COALESCE(NULLIF({0}.candidates_geo, "
            "'[]'), {0}.candidates, '[]'), '$[0].confidence')) AS DOUBLE) >= ?)",
            a);
    return out;
}

ScopeBinds CardScope::det_binds() const {
    ScopeBinds b;
    for (const auto& s : species) b.emplace_back(s);
    // Lowered here because det_clause() compares with lower(breed), while from_params keeps the
    // breeds as they were written.
    for (const auto& br : breeds) b.emplace_back(quillo_core::taxonomy::unicode_lower(br));
    if (!text_places.empty())
        for (auto& p : collections::places_match_binds(text_places)) b.emplace_back(std::move(p));
    for (const auto& f : focus) b.emplace_back(f);
    // Last, as its placeholder is last in det_clause(). Validated and overridden boxes pass
    // without it; for the others it is compared with the first candidate's confidence, and a box
    // with no candidate gives NULL and drops out.
    if (ident_conf) b.emplace_back(static_cast<double>(*ident_conf));
    return b;
}

// Its values are those of binds() after the leading floor, followed by det_binds().
std::string CardScope::full_clause() const { return clause() + det_clause("d"); }

std::string CardScope::exists_det_clause() const {
    if (!has_det_conditions()) return {};
    // The enclosing statement must offer the photo as i. A NULL state is turned into an empty text
    // because NULL <> 'rejected' is not true and would drop a box that has no state yet.
    return fmt::format(
        " AND EXISTS (SELECT 1 FROM detections dd WHERE dd.image_id = i.id AND (dd.rtdetr_confidence IS NULL OR "
        "dd.rtdetr_confidence >= ?) AND COALESCE(dd.state, '') <> 'rejected'{})",
        det_clause("dd"));
}

ScopeBinds CardScope::exists_det_binds(float floor) const {
    if (!has_det_conditions()) return {};
    // Both functions ask has_det_conditions(), so text and values are empty together. Otherwise
    // the floor goes first, for the confidence test on dd that precedes the box conditions.
    ScopeBinds b{floor};
    append_binds(b, det_binds());
    return b;
}

// ------------------------------------------------------------ species cards

// JSON is read through TRY: one stored text that is not JSON must not fail
// every card of the library.
std::string retained_cte(const CardScope& scope) {
    // candidates_geo wins unless it is NULL or the empty list "[]". det_clause() makes the same
    // choice, so the confidence filter and the card look at the same candidate.
    const std::string shown = "COALESCE(NULLIF(d.candidates_geo,'[]'), d.candidates)";
    const std::string key_ii = collections::place_key_sql("ii");
    // A place key shared by photos of several countries is told apart by
    // its country code.
    const std::string ambiguous = fmt::format(
        "SELECT {0} FROM images ii WHERE COALESCE(ii.country_code, '') <> '' GROUP BY {0} "
        "HAVING COUNT(DISTINCT upper(ii.country_code)) > 1",
        key_ii);
    // The extracted lists count from 1 in path order: top_j_[4] is the class, [5] the family, [6]
    // the common name and [7] the confidence, so a path inserted in the middle shifts them.
    // Validated class, family and order go before the candidate's. In cscore, rating 3, edited and
    // aesthetics 6.5 give 300 + 10 + 6.5 = 316.5. The text ends after r, for a SELECT to follow;
    // its values are binds(floor), then det_binds().
    return fmt::format(
        "\nWITH r AS (SELECT "
        "TRY(json_extract_string({shown}, ['$[0].taxonomy.genus','$[0].taxonomy.species','$[0].label',"
        "'$[0].taxonomy.class','$[0].taxonomy.family','$[0].commonName','$[0].confidence'])) AS top_j_, "
        "TRY(json_extract_string(d.validated_taxonomy, ['$.class','$.family'])) AS vt_j_, "
        "{sci} AS sci, "
        "COALESCE(NULLIF(TRIM(vt_j_[1]), ''), NULLIF(TRIM(top_j_[4]), '')) AS cls, "
        "COALESCE(NULLIF(TRIM(vt_j_[2]), ''), NULLIF(TRIM(top_j_[5]), '')) AS fam, "
        "COALESCE(NULLIF(TRIM(TRY(json_extract_string(d.validated_taxonomy, '$.order'))), ''), "
        "NULLIF(TRIM(TRY(json_extract_string({shown}, '$[0].taxonomy.order'))), '')) AS ord, "
        "top_j_[6] AS nm, "
        "d.breed AS breed, d.animal_class AS acls, d.state AS state, "
        "i.lr_id AS lr_id, COALESCE(i.thumb_version, 0) AS tv, CAST(i.captured_at AS DATE) AS day, "
        "COALESCE(i.rating, 0) * 100.0 + CASE WHEN i.edited THEN 10.0 ELSE 0.0 END + COALESCE(d.aesthetics_score, "
        "0.0) AS cscore, "
        "COALESCE(i.rating, 0) AS rating, COALESCE(d.aesthetics_score, 0.0) AS aes, "
        "COALESCE(d.iucn_rarity_score, 0.0) AS iucn, "
        "d.bbox_x AS bx, d.bbox_y AS by_, d.bbox_w AS bw, d.bbox_h AS bh, "
        "i.catalog AS cat, d.image_id AS iid, d.id AS did, "
        "CASE WHEN COALESCE(i.country_code, '') <> '' AND i.place_k_ IN ({ambiguous}) "
        "THEN i.place_k_ || ' (' || upper(i.country_code) || ')' ELSE i.place_k_ END AS pk, "
        "CASE WHEN d.state IN ('validated','overridden') THEN 1.0 ELSE TRY_CAST(top_j_[7] AS DOUBLE) END AS conf "
        "FROM detections d JOIN (SELECT i.*, {key} AS place_k_ FROM images i) i ON d.image_id = i.id "
        "WHERE (d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ?) AND COALESCE(d.state, '') <> 'rejected'"
        "{clause})",
        fmt::arg("shown", shown), fmt::arg("sci", species_key_from_top_sql()), fmt::arg("ambiguous", ambiguous),
        fmt::arg("key", collections::place_key_sql("i")), fmt::arg("clause", scope.full_clause()));
}

// ------------------------------------------------------------ dates

quillo_core::Result<> check_date_bounds(db::Connection& conn, const CardScope& scope) {
    for (const auto* bound : {&scope.from, &scope.to}) {
        if (!*bound) continue;
        // TRY_CAST gives NULL where CAST would fail, so a bound such as "yesterday", which
        // normalize_bound leaves unchanged, yields 0 here instead of breaking the main statement.
        auto ok = conn.query_i64("SELECT CAST(TRY_CAST(? AS DATE) IS NOT NULL AS BIGINT)", db::params(**bound));
        // A failed query keeps its own error with added context; the code bad_date is set only for
        // a text that is not a date, so a caller can tell the two apart.
        if (!ok) return std::unexpected(std::move(ok).error().context("check date bound"));
        if (ok->value_or(0) == 0)
            return std::unexpected(quillo_core::Error(fmt::format("invalid date: {}", **bound)).with_code("bad_date"));
    }
    return {};
}

}  // namespace quillo_tauri::server
