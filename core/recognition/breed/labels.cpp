/*
 * Holds the breed list and decides when a breed may be shown for a species. The list is parsed
 * from embedded JSON; known_labels keeps one parsed copy, which canonical_label searches.
 * dog_card_breed applies the display rule to values in memory and dog_card_breed_sql expresses it
 * for a query, so a change to one needs the same change in the other.
 */
#include "core/recognition/breed/labels.h"

#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text/text.h"

namespace quillo_core::breed {
namespace {

constexpr std::string_view kEmbeddedList =
#include "core/recognition/breed/breed_list.inc"
    ;

// An empty string is refused too, since it would leave a bare ".breed" in the query.
bool sql_fragment_ok(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

Result<std::vector<std::string>> parse_embedded_labels() {
    std::vector<std::string> out;
    try {
        auto doc = nlohmann::json::parse(kEmbeddedList);
        // Throws when the JSON is not an array of strings; the handler below covers that as well
        // as broken syntax.
        out = doc.get<std::vector<std::string>>();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(Error(e.what()).context("liste des races embarquée"));
    }
    if (out.empty()) return fail("liste des races vide");
    return out;
}

std::span<const std::string> known_labels() {
    static const std::vector<std::string> labels = [] {
        auto r = parse_embedded_labels();
        // The parse error is dropped here, and with an empty list canonical_label finds no match.
        return r ? std::move(*r) : std::vector<std::string>{};
    }();
    return labels;
}

std::optional<std::string> canonical_label(std::string_view text) {
    const auto t = taxonomy::trim_ascii(text);
    if (t.empty()) return std::nullopt;
    for (const auto& label : known_labels()) {
        // Returns the list's own spelling, not the caller's.
        if (taxonomy::iequals_ascii(label, t)) return label;
    }
    return std::nullopt;
}

std::string pretty_label(std::string_view label) {
    std::string out(label);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // "shih-tzu mix" becomes "Shih-Tzu Mix"; letters that are already capitals and bytes
        // outside a-z are left alone.
        const bool start = i == 0 || out[i - 1] == ' ' || out[i - 1] == '-';
        if (start && out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 'a' + 'A');
    }
    return out;
}

bool is_dog(std::string_view species) {
    const auto t = taxonomy::trim_ascii(species);
    constexpr std::string_view kDog = "Canis lupus";
    if (!t.starts_with(kDog)) return false;
    if (t.size() == kDog.size()) return true;
    const char next = t[kDog.size()];
    // Checking the next character keeps a longer word such as "Canis lupusx" out while "Canis
    // lupus familiaris" passes.
    return next == ' ' || next == '(';
}

std::optional<std::string> dog_card_breed(std::string_view species, const std::optional<std::string>& breed,
                                          bool enabled) {
    if (!enabled || !is_dog(species) || !breed) return std::nullopt;
    const auto t = taxonomy::trim_ascii(*breed);
    if (t.empty()) return std::nullopt;
    // "wolf" in any ASCII case marks an animal that is not to be shown with a dog breed.
    if (taxonomy::iequals_ascii(t, "wolf")) return std::nullopt;
    return std::string(t);
}

std::string dog_card_breed_sql(std::string_view alias, std::string_view species_expr, bool enabled) {
    // The typed NULL keeps the column in the result, with a text type, when the feature is off.
    if (!enabled) return "CAST(NULL AS VARCHAR)";
    // Both come from our own code; refuse anything that could end the
    // expression, open a literal or start a comment.
    const bool expr_ok = !species_expr.empty() && species_expr.find_first_of(";'\"") == std::string_view::npos &&
                         species_expr.find("--") == std::string_view::npos &&
                         species_expr.find("/*") == std::string_view::npos;
    // The alias is held to identifier characters; the species expression may also contain dots,
    // brackets and spaces, as in a qualified column or a function call.
    if (!sql_fragment_ok(alias) || !expr_ok)
        throw std::invalid_argument("dog_card_breed_sql: alias or species expression not from our code");
    // There is no ELSE, so a row that fails any condition yields NULL, the counterpart of nullopt
    // above.
    return fmt::format(
        "CASE WHEN ({} = '{}' OR {} LIKE '{} %' OR {} LIKE '{}(%') AND NULLIF(TRIM({}.breed), '') IS NOT NULL AND "
        "lower(TRIM({}.breed)) <> '{}' THEN TRIM({}.breed) END",
        species_expr, "Canis lupus", species_expr, "Canis lupus", species_expr, "Canis lupus", alias, alias, "wolf",
        alias);
}

}  // namespace quillo_core::breed
