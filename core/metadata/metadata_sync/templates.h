// Field templates ("An image of {common-name-summary} taken on {date}.")
// turned into one photo's text from the photo's facts: its species, grouped
// and counted, and its capture facts. Resolution never fails: tokens that do
// not resolve cleanly become warnings for the preview.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/metadata/metadata_sync/field_config.h"

namespace quillo_core::metadata_sync {

// One identified animal on a photo.
struct Subject {
    std::optional<std::string> taxon_id;
    std::optional<std::string> common_name;
    std::optional<std::string> scientific_name;
    std::optional<std::string> genus;
    std::optional<std::string> family;
    std::optional<std::string> order;
    std::optional<std::string> class_name;
    std::vector<std::string> synonyms;
    // Common names in the alternative languages, by language code.
    std::map<std::string, std::string> alt_common;
    bool operator==(const Subject&) const = default;
};

struct PhotoFacts {
    // One per identified animal; a species may appear several times.
    std::vector<Subject> subjects;
    std::vector<std::string> alt_languages;
    // Already formatted by whoever built the facts.
    std::optional<std::string> date;
    std::optional<std::string> camera;
    std::optional<std::string> lens;
    std::optional<std::string> focal_length;
    std::optional<std::string> location;
};

struct ResolveOptions {
    std::string mixed_label;
    std::map<std::string, std::string> fallbacks;
    MissingPolicy missing = MissingPolicy::Fallback;
    MultiPolicy multi = MultiPolicy::All;
};

struct TokenWarning {
    enum class Kind { Missing, MissingFor, Several, Unknown, NotGlobal };
    Kind kind = Kind::Missing;
    std::string token;
    // The species names (MissingFor) or the distinct values (Several).
    std::vector<std::string> values;
    bool operator==(const TokenWarning&) const = default;
};

std::string_view warning_kind_text(TokenWarning::Kind kind);
// {"kind", "token"} and, for MissingFor and Several, "values".
nlohmann::json warning_json(const TokenWarning& w);

struct Resolution {
    std::vector<TokenWarning> warnings;
    // None only when a missing token under "skipField" stopped the field.
    std::optional<std::string> text;
};

// The subjects of one species: the first one seen stands for all of them.
struct SpeciesGroup {
    Subject subject;
    std::size_t count = 0;
};

using ValueGetter = std::function<std::optional<std::string>(const Subject&)>;

// The subjects grouped by identity (taxon id, else scientific name, else
// common name), the most numerous group first, then by display name; groups
// tied on both keep the order in which they were first seen.
std::vector<SpeciesGroup> groupes(const std::vector<Subject>& subjects);

// A per-species value under the multi-species policy; none when no group
// has one.
std::optional<std::string> single_valued(const std::vector<SpeciesGroup>& groups, const ValueGetter& get,
                                         const ResolveOptions& options);

// "2 × Mallard, 1 × Grey Heron": one item per group with a non-empty value;
// none when there is no item.
std::optional<std::string> resume(const std::vector<SpeciesGroup>& groups, const ValueGetter& get);

// The value of a per-species token for one subject: "common-name",
// "specie", "genus", "family", "order", "class", "synonyms", or the
// common-name token of a language; none for any other token.
std::optional<std::string> token_value(const Subject& s, std::string_view token);
// The synonyms joined with ", "; none when there are none.
std::optional<std::string> synonyms_of(const Subject& s);
// What the summaries list: the scientific name (else the common name), and
// the common name (else the scientific name).
std::optional<std::string> species_summary(const Subject& s);
std::optional<std::string> common_name_summary(const Subject& s);

std::string display_name(const Subject& s);

// Where the next token of a template stands, searching from `from`: the
// token is the text after the last "{" that precedes the first "}" after a
// "{" (in "a{b{c}" it is "c"). `first_open` is npos when no "{" follows;
// `close` is npos when a "{" has no "}" after it.
struct TokenSpan {
    std::size_t first_open = std::string_view::npos;
    std::size_t open = std::string_view::npos;
    std::size_t close = std::string_view::npos;
};
TokenSpan next_token_span(std::string_view template_text, std::size_t from);

Resolution resolve_template(std::string_view template_text, const PhotoFacts& facts,
                            const ResolveOptions& options);

}  // namespace quillo_core::metadata_sync
