/*
 * Turns a string map of browse parameters into one plain filter value. Small parsers each read a
 * single value and answer "none", or a default, when it is malformed, so a bad parameter costs
 * only its own field and does not stop the build. The card scope is built first from the same map,
 * because it decides whether the species name is used and later supplies the clauses and binds
 * copied in at the end.
 */
#include "core/browse/browse_filter.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include "core/taxonomy/species_current.h"
#include "core/text/text.h"

namespace quillo_core::browse {

namespace {

using quillo_core::taxonomy::trim_unicode;

// The returned view points into the map's own string, so it holds only while the parameters live
// and stay unchanged. An absent key gives none, while a key with an empty value gives an empty
// view; callers rely on that difference.
std::optional<std::string_view> lookup(const Params& p, std::string_view key) {
    auto it = p.find(key);
    if (it == p.end()) return std::nullopt;
    return std::string_view(it->second);
}

// The value as received, when there is one and it is not empty.
std::optional<std::string> non_empty(const Params& p, std::string_view key) {
    auto v = lookup(p, key);
    if (!v || v->empty()) return std::nullopt;
    return std::string(*v);
}

// An integer of ASCII digits after one optional sign; a "-" only for signed
// types. Overflow and any other character give none.
template <class T>
std::optional<T> strict_integer(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    std::string_view s = *value;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        if (negative && !std::is_signed_v<T>) return std::nullopt;
        s.remove_prefix(1);
    }
    // Catches both an empty value and a lone sign, which would otherwise pass the digit check and
    // read as 0.
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    // Accumulated towards the sign so that the type's minimum still reads.
    T v = 0;
    for (char c : s) {
        const T d = static_cast<T>(c - '0');
        if (negative) {
            // Tested before multiplying, since signed overflow is undefined. For 32 bits and v =
            // -214748364, the digit 8 gives the limit -214748364 and passes, reaching -2147483648;
            // the digit 9 gives -214748363 and is refused.
            if (v < (std::numeric_limits<T>::min() + d) / 10) return std::nullopt;
            v = static_cast<T>(v * 10 - d);
        } else {
            if (v > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
            v = static_cast<T>(v * 10 + d);
        }
    }
    return v;
}

// A finite decimal number ("0.5", "-1", "+2e-1").
std::optional<float> decimal_float(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    std::string_view s = *value;
    // std::from_chars takes a leading minus but no plus, so one plus is removed here.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return std::nullopt;
    float v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // The end pointer must reach the end of the text, so "0.5x" gives none. The finite test is
    // needed because from_chars also reads "inf" and "nan".
    if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Split on ",", pieces trimmed, empty pieces dropped.
std::vector<std::string> comma_list(std::optional<std::string_view> value) {
    std::vector<std::string> out;
    if (!value) return out;
    std::string_view rest = *value;
    for (;;) {
        const std::size_t comma = rest.find(',');
        std::string_view piece = trim_unicode(rest.substr(0, comma));
        if (!piece.empty()) out.emplace_back(piece);
        // Checked after the piece is stored, so the text behind the last comma is kept: "a, ,b"
        // gives "a" and "b".
        if (comma == std::string_view::npos) return out;
        rest.remove_prefix(comma + 1);
    }
}

std::optional<float> iucn_word(std::string_view w) {
    if (w == "threatened" || w == "vu") return 0.5f;
    if (w == "cr") return 0.9f;
    if (w == "en") return 0.7f;
    return std::nullopt;
}

// The numbers must match BrowseOrder. Words are compared exactly, so "Oldest" falls back to 0,
// newest first.
std::uint8_t order_mode(std::optional<std::string_view> w) {
    if (!w) return 0;
    if (*w == "oldest") return 1;
    if (*w == "rating") return 2;
    if (*w == "rarity") return 3;
    if (*w == "best" || *w == "aesthetic") return 4;
    return 0;
}

bool non_blank(std::optional<std::string_view> v) { return v && !trim_unicode(*v).empty(); }

}  // namespace

AnimalsFilter AnimalsFilter::parse(std::optional<std::string_view> value) {
    if (!value) return With;
    std::string w(trim_unicode(*value));
    for (char& c : w)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (w == "all") return All;
    if (w == "without") return Without;
    return With;
}

BrowseFilter build_browse_filter(const Params& params, float threshold) {
    using quillo_tauri::server::CardScope;
    const CardScope scope = CardScope::from_params(params);

    BrowseFilter f;
    if (auto g = lookup(params, "groups")) f.groups = collections::GearGroupMap::from_json(*g);
    f.classes = comma_list(lookup(params, "classes"));
    f.ids = comma_list(lookup(params, "ids"));

    // Kept as the raw view because the threshold rule below tests it even when the name is not
    // taken into the filter.
    const auto species = lookup(params, "species");
    if (species && !species->empty() && species->find('|') == std::string_view::npos && scope.breeds.empty() &&
        scope.text_places.empty())
        f.species = species_current::current_name(std::string(*species));
    if (auto b = lookup(params, "breed")) {
        const std::string_view t = trim_unicode(*b);
        if (!t.empty()) f.breed = std::string(t);
    }

    f.session = strict_integer<std::int64_t>(lookup(params, "session"));
    f.since_days = strict_integer<std::int64_t>(lookup(params, "since_days"));
    f.min_rating = strict_integer<std::int32_t>(lookup(params, "min_rating"));
    // The unsigned type makes "-5" give none, so no limit is set.
    f.limit = strict_integer<std::size_t>(lookup(params, "limit"));

    f.color = non_empty(params, "color");
    const auto iucn = lookup(params, "iucn");
    f.iucn_min = iucn ? iucn_word(*iucn) : std::nullopt;
    // A known word wins over the number: "cr" with iucn_min 0.2 gives 0.9, while an unknown word
    // falls back to 0.2.
    if (!f.iucn_min) f.iucn_min = decimal_float(lookup(params, "iucn_min"));
    f.iucn_max = decimal_float(lookup(params, "iucn_max"));

    f.focus = non_empty(params, "focus");
    f.country_code = non_empty(params, "country_code");
    f.lens = non_empty(params, "lens");
    f.camera = non_empty(params, "camera");
    f.country = non_empty(params, "country");
    f.place = non_empty(params, "place");
    f.from = non_empty(params, "from");
    f.to = non_empty(params, "to");
    f.catalog = non_empty(params, "catalog");
    f.dir = non_empty(params, "dir");

    f.order = order_mode(lookup(params, "order"));
    // An absent parameter leaves the default true; a present but empty one turns it off.
    if (auto v = lookup(params, "identified")) f.identified = !(v->empty() || *v == "0" || *v == "false");
    f.animals = AnimalsFilter::parse(lookup(params, "animals"));

    f.keep_threshold = lookup(params, "threshold") == std::optional<std::string_view>("keep") ||
                       (non_blank(lookup(params, "ids")) && non_blank(species));

    f.scope_clause = scope.clause();
    f.scope_binds = scope.binds(threshold);
    // Needs at least one bind, with the threshold first; the rest keep their order to match the
    // clause's placeholders.
    f.scope_binds.erase(f.scope_binds.begin());  // the threshold: the browse query binds it itself
    f.det_clause = scope.det_clause("d");
    f.det_binds = scope.det_binds();
    f.families = scope.fams;
    // Comes from the caller; the "threshold" parameter can only set the keep flag.
    f.threshold = threshold;
    return f;
}

}  // namespace quillo_core::browse
